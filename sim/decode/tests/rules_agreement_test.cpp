// The decoding library and the array model must size every layout alike: the
// provider plans with the one and the array builds with the other.
#include "arraylib/decode.h"
#include "mvsim/rules.h"

#include <gtest/gtest.h>

namespace {

// Sweeps levels, drive counts and axle counts, and holds every answer of the decoder against the
// model's. A change to the layout rules on one side alone fails here.
TEST(RulesAgreement, DecoderAndArrayModelAnswerAlike) {
  const unsigned levels[] = {0x00, 0x01, 0x03, 0x05, 0x0A, 0x10, 0x50, 0x51, 0x55, 0x5F, 0x02};
  for (unsigned level : levels) {
    // Runs from no drives at all to 258, so both ends of the accepted range are crossed.
    for (unsigned n = 0; n <= 258; ++n) {
      SCOPED_TRACE(testing::Message() << "level 0x" << std::hex << level << std::dec << " n " << n);
      const auto raid = static_cast<std::uint8_t>(level);
      ASSERT_EQ(decod_isSupportedRAIDLevel(level, n) != 0, mvsim::rules::supported(raid, n));
      std::uint16_t a = 0;
      if (decod_getAutoAxle(n, level, &a) == DECOD_OK) {
        ASSERT_EQ(a, mvsim::rules::auto_axles(raid, n));
      } else {
        // The decoder refuses through its status, the model by answering 0 axles.
        ASSERT_EQ(mvsim::rules::auto_axles(raid, n), 0);
      }
      for (std::uint16_t axles = 0; axles <= 20; ++axles) {
        ASSERT_EQ(decod_isValidAxle(level, axles, n) != 0, mvsim::rules::valid_axles(raid, axles, n)) << axles;
        // A prime, so dividing it among two or more data drives leaves a remainder and any
        // difference in rounding shows.
        const std::uint64_t cap = 1000003;
        if (mvsim::rules::valid_axles(raid, axles, n)) {
          ASSERT_EQ(decod_convertLogSizeToPartitionSize(cap, n, level, axles, 128),
                    mvsim::rules::per_drive(cap, raid, axles, n));
          ASSERT_EQ(decod_convertPartitionSizeToLogSize(cap, n, level, axles, 128),
                    mvsim::rules::capacity_of(cap, raid, axles, n));
        }
      }
    }
  }
}

}  // namespace
