// Capacity and validity of the RAID layouts, and the conversions the
// provider sizes LUNs with.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace arraylib;

namespace {

constexpr std::uint64_t GB = 1024ull * 1024 * 1024 / 512;  // sectors

struct Layout {
  std::uint32_t level;
  std::uint32_t drives;
  std::uint64_t driveSize;  // sectors
  bool supported;
  std::uint16_t autoAxles;        // when supported
  std::uint64_t capacity;         // with the auto axle count; 0 when not supported
};

const Layout kLayouts[] = {
    {kRaid0, 1, 100 * GB, true, 1, 100 * GB},
    {kRaid0, 3, 80 * GB, true, 1, 240 * GB},
    {kRaid0, 0, 80 * GB, false, 0, 0},
    {kRaid1, 2, 146 * GB, true, 1, 146 * GB},
    {kRaid1, 3, 146 * GB, false, 0, 0},
    {kRaid1, 1, 146 * GB, false, 0, 0},
    {kRaid10, 4, 100 * GB, true, 2, 200 * GB},
    {kRaid10, 6, 100 * GB, true, 2, 300 * GB},
    {kRaid10, 5, 100 * GB, false, 0, 0},
    {kRaid10, 2, 100 * GB, false, 0, 0},
    {kRaid5, 2, 100 * GB, false, 0, 0},
    {kRaid5, 3, 80 * GB, true, 1, 160 * GB},
    {kRaid5, 4, 100 * GB, true, 1, 300 * GB},
    {kRaid5, 16, 10 * GB, true, 1, 150 * GB},
    {kRaid5, 17, 10 * GB, false, 0, 0},
    {kRaid50, 17, 10 * GB, true, 2, 150 * GB},
    {kRaid50, 18, 10 * GB, true, 2, 160 * GB},
    {kRaid50, 33, 10 * GB, true, 3, 300 * GB},
    {kRaid50, 6, 10 * GB, true, 2, 40 * GB},
    {kRaid50, 5, 10 * GB, false, 0, 0},
    {kRaidSpan, 2, 10 * GB, true, 1, 20 * GB},
    {kRaid3, 4, 10 * GB, true, 1, 30 * GB},
    {kRaid51, 8, 10 * GB, true, 2, 30 * GB},
    {kRaid51, 7, 10 * GB, false, 0, 0},
    {0x5F, 4, 10 * GB, false, 0, 0},
    {kRaid0, 257, 10 * GB, false, 0, 0},
};

TEST(RaidRules, CapacityAndValidityByLevelAndDriveCount) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(testing::Message() << "level 0x" << std::hex << l.level << std::dec << " on " << l.drives);
    EXPECT_EQ(decod_isSupportedRAIDLevel(l.level, l.drives) != 0, l.supported);
    std::uint16_t axles = 0xBEEF;
    std::uint32_t st = decod_getAutoAxle(l.drives, l.level, &axles);
    if (!l.supported) {
      EXPECT_NE(st, DECOD_OK);
      EXPECT_EQ(axles, 0xBEEF);
      for (std::uint32_t a = 0; a < 4; ++a) EXPECT_FALSE(decod_isValidAxle(l.level, a, l.drives));
      EXPECT_EQ(decod_convertPartitionSizeToLogSize(l.driveSize, l.drives, l.level, 1, 128), 0u);
      EXPECT_EQ(decod_convertLogSizeToPartitionSize(GB, l.drives, l.level, 1, 128), UINT64_MAX);
      continue;
    }
    ASSERT_EQ(st, DECOD_OK);
    EXPECT_EQ(axles, l.autoAxles);
    EXPECT_TRUE(decod_isValidAxle(l.level, axles, l.drives));
    EXPECT_EQ(decod_convertPartitionSizeToLogSize(l.driveSize, l.drives, l.level, axles, 128), l.capacity);
    // The whole capacity takes exactly the drive's space on each member.
    EXPECT_EQ(decod_convertLogSizeToPartitionSize(l.capacity, l.drives, l.level, axles, 128), l.driveSize);
  }
}

TEST(RaidRules, AxleCountsOutsideTheLayoutAreRejected) {
  EXPECT_FALSE(decod_isValidAxle(kRaid10, 1, 4));
  EXPECT_FALSE(decod_isValidAxle(kRaid10, 3, 6));
  EXPECT_FALSE(decod_isValidAxle(kRaid5, 2, 8));
  EXPECT_FALSE(decod_isValidAxle(kRaid0, 0, 4));
  EXPECT_FALSE(decod_isValidAxle(kRaid50, 1, 17));   // a single axle is RAID 5
  EXPECT_FALSE(decod_isValidAxle(kRaid50, 7, 20));   // an axle of fewer than 3 drives
  EXPECT_FALSE(decod_isValidAxle(kRaid50, 2, 33));   // an axle of more than 16 drives
  EXPECT_TRUE(decod_isValidAxle(kRaid50, 3, 20));
  // The provider's first guess for 5 -> 50 on 20 drives is (20 + 15) % 16 = 3.
  EXPECT_EQ(decod_convertPartitionSizeToLogSize(10, 20, kRaid50, 3, 0), 170u);
  EXPECT_EQ(decod_convertPartitionSizeToLogSize(10, 20, kRaid50, 7, 0), 0u);
}

// The provider's parity sizing for new LUNs: D(n) = n - 1 - (n - 1) / 16 data
// drives, RAID 5 up to 16 drives, RAID 50 above; the library must agree.
TEST(RaidRules, AgreesWithTheProvidersParityRule) {
  for (std::uint32_t n = 3; n <= 256; ++n) {
    std::uint32_t level = n > 16 ? kRaid50 : kRaid5;
    std::uint16_t axles = 0;
    ASSERT_EQ(decod_getAutoAxle(n, level, &axles), DECOD_OK) << n;
    std::uint64_t d = n - 1 - (n - 1) / 16;
    EXPECT_EQ(decod_convertPartitionSizeToLogSize(1000, n, level, axles, 0), d * 1000) << n;
  }
}

TEST(RaidRules, ConversionsRoundPartitionsUp) {
  // 3 data drives: 10 sectors need 4 on each member.
  EXPECT_EQ(decod_convertLogSizeToPartitionSize(10, 4, kRaid5, 1, 128), 4u);
  EXPECT_EQ(decod_convertLogSizeToPartitionSize(0, 4, kRaid5, 1, 128), 0u);
  EXPECT_EQ(decod_convertPartitionSizeToLogSize(UINT64_MAX / 2, 4, kRaid5, 1, 128), 0u);  // would overflow
  EXPECT_EQ(decod_getAutoAxle(4, kRaid5, nullptr), DECOD_E_INVALID_ARG);
}

}  // namespace
