// Status words, rebuild eligibility and cache-policy words.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <cstddef>
#include <cstdint>
#include <strings.h>

using namespace arraylib;

namespace {

// N is deduced from the table, so a table can grow without a change here. Codes past its end
// become kUnknown.
template <std::size_t N>
std::uint16_t Lookup(const std::uint16_t (&table)[N], unsigned index) {
  return index < N ? table[index] : OpStatus::kUnknown;
}

// The caller's array must have room for three words; its size is not passed in. Both pointers are
// checked before anything is written.
std::uint32_t Split(std::uint16_t w0, std::uint16_t w1, std::uint16_t w2, std::uint16_t* words,
                    std::uint32_t* count) {
  if (!words || !count) return DECOD_E_INVALID_ARG;
  words[0] = w0;
  words[1] = w1;
  words[2] = w2;
  *count = OpStatus::kWords;
  return DECOD_OK;
}

// Byte 0 is the lowest: for 0x00030201, i = 1 gives 0x02.
unsigned Byte(std::uint32_t word, int i) { return (word >> (8 * i)) & 0xFF; }

void DecodePd(std::uint32_t word, std::uint16_t w[3]) {
  w[0] = Lookup(OpStatus::kPdState, Byte(word, 1));
  // Only the low two bits select the activity, so a byte of 0x06 looks up index 2.
  w[1] = Lookup(OpStatus::kPdActivity, Byte(word, 2) & 0x03);
  w[2] = Lookup(OpStatus::kPdCondition, Byte(word, 3));
}

bool NameIs(const char* name, const char* want) { return strcasecmp(name, want) == 0; }

}  // namespace

extern "C" {

DECODAPI uint32_t decod_getPhyDrvOpStatus(uint32_t statusWord, uint16_t* words, uint32_t* count) {
  std::uint16_t w[3];
  DecodePd(statusWord, w);
  return Split(w[0], w[1], w[2], words, count);
}

// The logical drive's fields start at byte 0, one byte lower than the physical drive's, and its
// activity byte is used unmasked.
DECODAPI uint32_t decod_getLogDrvOpStatus(uint32_t statusWord, uint16_t* words, uint32_t* count) {
  return Split(Lookup(OpStatus::kLdState, Byte(statusWord, 0)), Lookup(OpStatus::kLdActivity, Byte(statusWord, 1)),
               Lookup(OpStatus::kLdCondition, Byte(statusWord, 2)), words, count);
}

// The tests run in a fixed order and the first that fails gives the code: a drive that is both a
// member and offline reports DECOD_E_PD_IN_ARRAY. Online is wanted in the state word, kUnknown in
// the other two.
DECODAPI uint32_t decod_checkPhyDrvForRebuild(uint32_t statusWord) {
  if (Byte(statusWord, 0) == PhyDrvInfo::kConfigMember) return DECOD_E_PD_IN_ARRAY;
  std::uint16_t w[3];
  DecodePd(statusWord, w);
  if (w[0] != OpStatus::kOnline) return DECOD_E_PD_NOT_ONLINE;
  if (w[2] != OpStatus::kUnknown) return DECOD_E_PD_FAILING;
  if (w[1] != OpStatus::kUnknown) return DECOD_E_PD_BUSY;
  return DECOD_OK;
}

// Edits the caller's word in place, so *policy must hold a value beforehand. An unrecognised name
// leaves it as it was.
DECODAPI uint32_t decod_getLogDrvReadPolicy(const char* name, uint32_t* policy) {
  if (!name || !policy) return DECOD_E_INVALID_ARG;
  if (NameIs(name, "ReadCache"))
    *policy |= CachePolicy::kReadCache;
  else if (NameIs(name, "ReadAhead"))
    *policy |= CachePolicy::kReadCache | CachePolicy::kReadAhead;
  else if (NameIs(name, "NoCache"))
    *policy &= ~(CachePolicy::kReadCache | CachePolicy::kReadAhead);
  else
    return DECOD_E_UNSUPPORTED;
  return DECOD_OK;
}

// Clears the old write bits before setting the new one, so the two modes replace each other, while
// bits outside kWriteMask, such as the read policy, survive.
DECODAPI uint32_t decod_getLogDrvWritePolicy(const char* name, uint32_t* policy) {
  if (!name || !policy) return DECOD_E_INVALID_ARG;
  std::uint32_t bit;
  if (NameIs(name, "WriteBack"))
    bit = CachePolicy::kWriteBack;
  else if (NameIs(name, "WriteThru"))
    bit = CachePolicy::kWriteThru;
  else
    return DECOD_E_UNSUPPORTED;
  *policy = (*policy & ~CachePolicy::kWriteMask) | bit;
  return DECOD_OK;
}

}  // extern "C"
