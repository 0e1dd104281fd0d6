// The library's RAID rules: which layouts exist for n drives, their axles and
// how many drives' worth of space carries data.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <cstdint>

using namespace arraylib;

namespace {

constexpr std::uint32_t kMaxDrives = 256;

// Six drives give 21 / 16 = 1, raised to 2, and 33 drives give 48 / 16 = 3. With at most
// kMaxDrives drives the result stays within 2 to 16.
std::uint32_t AxlesForGroups(std::uint32_t n) {  // one axle per started group of 16 drives, at least 2
  std::uint32_t a = (n + 15) / 16;
  return a < 2 ? 2 : a;
}

// Looks at level and drive count alone. The axle and capacity rules below build on it, so a new
// level has to be added here first.
bool Supported(std::uint32_t level, std::uint32_t n) {
  if (n == 0 || n > kMaxDrives) return false;
  switch (level) {
    case kRaid0:
    case kRaidSpan: return true;
    case kRaid1: return n == 2;
    case kRaid10: return n >= 4 && n % 2 == 0;
    case kRaid3:
    case kRaid5: return n >= 3 && n <= 16;
    case kRaid50:
    case kRaid55: return n >= 6;
    // Two mirrored halves of at least three drives each, hence six drives and an even number.
    case kRaid51: return n >= 6 && n % 2 == 0;
    default: return false;
  }
}

bool ValidAxles(std::uint32_t level, std::uint32_t a, std::uint32_t n) {
  if (!Supported(level, n)) return false;
  switch (level) {
    case kRaid10:
    case kRaid51: return a == 2;
    case kRaid50:
    // Drives per axle must average 3 to 16. For 20 drives, 6 axles pass because 18 <= 20, while 7
    // fail because 21 > 20.
    case kRaid55: return a >= 2 && 3 * a <= n && n <= 16 * a;
    default: return a == 1;
  }
}

// Drives' worth of data of a valid layout, else 0.
std::uint64_t DataDrives(std::uint32_t level, std::uint32_t a, std::uint32_t n) {
  if (!ValidAxles(level, a, n)) return 0;
  switch (level) {
    case kRaid0:
    case kRaidSpan: return n;
    case kRaid1: return 1;
    case kRaid10: return n / 2;
    case kRaid3:
    case kRaid5: return n - 1;
    // One drive's worth goes to each axle: 12 drives in 3 axles leave 9.
    case kRaid50: return n - a;
    // Half the drives are mirrors and one more is lost inside the half: 8 drives leave 3.
    case kRaid51: return n / 2 - 1;
    // One drive per axle and one more for the whole array: 12 drives in 3 axles leave 8.
    case kRaid55: return n - a - 1;
    default: return 0;
  }
}

}  // namespace

extern "C" {

DECODAPI int32_t decod_isSupportedRAIDLevel(uint32_t raidLevel, uint32_t numDrives) {
  return Supported(raidLevel, numDrives) ? 1 : 0;
}

DECODAPI int32_t decod_isValidAxle(uint32_t raidLevel, uint32_t numAxles, uint32_t numDrives) {
  return ValidAxles(raidLevel, numAxles, numDrives) ? 1 : 0;
}

DECODAPI uint32_t decod_getAutoAxle(uint32_t numDrives, uint32_t raidLevel, uint16_t* numAxles) {
  if (!numAxles) return DECOD_E_INVALID_ARG;
  if (!Supported(raidLevel, numDrives)) return DECOD_E_UNSUPPORTED;
  switch (raidLevel) {
    case kRaid10:
    case kRaid51: *numAxles = 2; break;
    case kRaid50:
    case kRaid55: *numAxles = static_cast<std::uint16_t>(AxlesForGroups(numDrives)); break;
    default: *numAxles = 1; break;
  }
  return DECOD_OK;
}

// Gives the space needed on each drive, rounded up so the logical size still fits: 100 over 3 data
// drives needs 34. UINT64_MAX marks an invalid layout, as 0 is the proper answer for a logical
// size of 0.
DECODAPI uint64_t decod_convertLogSizeToPartitionSize(uint64_t logSize, uint32_t numDrives, uint32_t raidLevel,
                                                      uint32_t numAxles, uint32_t) {
  std::uint64_t d = DataDrives(raidLevel, numAxles, numDrives);
  if (d == 0) return UINT64_MAX;
  return logSize / d + (logSize % d ? 1 : 0);
}

DECODAPI uint64_t decod_convertPartitionSizeToLogSize(uint64_t partitionSize, uint32_t numDrives,
                                                      uint32_t raidLevel, uint32_t numAxles, uint32_t) {
  std::uint64_t d = DataDrives(raidLevel, numAxles, numDrives);
  // Zero covers both an invalid layout and a product too large for 64 bits; testing d first also
  // keeps the division valid.
  if (d == 0 || partitionSize > UINT64_MAX / d) return 0;
  return partitionSize * d;
}

}  // extern "C"
