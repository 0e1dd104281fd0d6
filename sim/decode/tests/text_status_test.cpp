// Text fields, status words, rebuild eligibility and cache-policy words.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace arraylib;
using namespace arraylib::OpStatus;

namespace {

TEST(DecodeText, FixedWidthFieldsBecomeTrimmedText) {
  struct Case { const char* field; std::size_t width; std::uint32_t outSize; const char* text; };
  // The last literal is split because a hex escape takes in every hex digit that follows it, and
  // the c would become part of the byte.
  const Case cases[] = {
      {"ACME", 24, 64, "ACME"},
      {"  Disk  Model   ", 16, 64, "Disk  Model"},   // inner blanks stay
      {"0123456789ABCDEFGHIJ", 20, 64, "0123456789ABCDEFGHIJ"},  // full width, no terminator
      {"0123456789ABCDEFGHIJ", 20, 8, "0123456"},   // cut to the caller's buffer
      {"", 32, 64, ""},
      {"        ", 8, 64, ""},
      {"ab\x01" "c", 4, 64, "ab?c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // The field is followed by bytes that must not be read as part of it.
    std::string rec(c.field);
    // Pads a short field with zeros, while one that already fills its width gets none. The tail
    // then follows directly, so for a full-width field the width alone stops the reader.
    rec.resize(c.width, '\0');
    rec += "TAIL";
    // Four guard characters lie behind the size the decoder is told about, and they must come
    // through unchanged.
    std::string out(c.outSize + 4, '#');
    ASSERT_EQ(decod_getStringAlias(rec.data(), static_cast<std::uint32_t>(c.width), out.data(), c.outSize), DECOD_OK);
    EXPECT_STREQ(out.c_str(), c.text);
    EXPECT_EQ(out.substr(c.outSize), "####");
  }
}

// Checks the width built into each decoder, which the caller cannot see or pass.
TEST(DecodeText, EachDecoderKeepsToItsFieldWidth) {
  std::uint8_t rec[0x200];
  // Every byte is printable and none is zero, so the length of the result is the decoder's own
  // width.
  std::memset(rec, 'x', sizeof rec);
  char out[128];
  struct { std::uint32_t (*fn)(const void*, char*, std::uint32_t); std::size_t width; } fns[] = {
      {decod_getStringCustName, 24},    {decod_getStringCustModel, 40},      {decod_getStringPhyDrvModel, 40},
      {decod_getStringPhyDrvSerialNo, 24}, {decod_getStringLogDrvSerialNo, 20},
  };
  for (const auto& f : fns) {
    ASSERT_EQ(f.fn(rec, out, sizeof out), DECOD_OK);
    EXPECT_EQ(std::strlen(out), f.width);
    EXPECT_EQ(f.fn(nullptr, out, sizeof out), DECOD_E_INVALID_ARG);
    EXPECT_EQ(f.fn(rec, out, 0), DECOD_E_INVALID_ARG);
  }
  // The subsystem's vendor and model, appended as the provider does.
  std::uint8_t info[SubsystemInfo::kSize] = {};
  SubsystemInfo::SetVendorName(info, "MORVANE");
  SubsystemInfo::SetModel(info, "FC-R7 16");
  char name[256];
  ASSERT_EQ(decod_getStringCustName(SubsystemInfo::VendorName(info), name, sizeof name), DECOD_OK);
  std::strcat(name, " ");
  std::size_t len = std::strlen(name);
  // The second text starts on the terminator of the first and is given just the space that is
  // left: after eight characters, 248 of the 256 bytes.
  ASSERT_EQ(decod_getStringCustModel(SubsystemInfo::Model(info), name + len, static_cast<std::uint32_t>(sizeof name - len)), DECOD_OK);
  EXPECT_STREQ(name, "MORVANE FC-R7 16");
}

TEST(DecodeText, WwnAndSize) {
  const std::uint8_t wwn[8] = {0x20, 0x00, 0x00, 0x1B, 0x32, 0xA1, 0xB2, 0xC3};
  char out[64];
  ASSERT_EQ(decod_getStringWWN(wwn, out, sizeof out), DECOD_OK);
  EXPECT_STREQ(out, "2000001B32A1B2C3");
  // Five bytes hold four digits and the terminator. The cut text is still reported as a success.
  ASSERT_EQ(decod_getStringWWN(wwn, out, 5), DECOD_OK);
  EXPECT_STREQ(out, "2000");

  // The cases sit on the edges: 1023 is the last value shown in plain bytes and 1024 the first
  // with a unit. The largest value is one byte short of 16 EB and rounds up to it.
  struct { std::uint64_t bytes; const char* text; } sizes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {1536, "1.50 KB"},
      {146ull * 1000 * 1000 * 1000, "135.97 GB"}, {4ull << 40, "4.00 TB"}, {UINT64_MAX, "16.00 EB"},
  };
  for (const auto& s : sizes) {
    // The size is passed as two 32-bit halves, the low one cut out by the cast and the high one by
    // the shift.
    ASSERT_EQ(decod_getStringSize(static_cast<std::uint32_t>(s.bytes), static_cast<std::uint32_t>(s.bytes >> 32), out, sizeof out),
              DECOD_OK);
    EXPECT_STREQ(out, s.text) << s.bytes;
  }
}

// A packed status word gives three codes: the drive's state, its current activity and its
// condition. A part that has nothing to report gives 0.
TEST(DecodeStatus, DriveWordsSplitIntoTheCodesTheProviderMaps) {
  struct Case { std::uint32_t word; std::uint16_t w0, w1, w2; };
  const Case cases[] = {
      {MakePhyDrvStatus(1, PdOnline, ActNone, CondNone), kOnline, 0, 0},
      {MakePhyDrvStatus(1, PdOnline, ActNone, CondPredictiveFailure), kOnline, 0, kPredictiveFailure},
      {MakePhyDrvStatus(1, PdRebuilding, ActRebuilding, CondFailed), kRebuilding, kRebuilding, kConditionFailed},
      {MakePhyDrvStatus(1, PdOnline, ActNone, CondOffline), kOnline, 0, kConditionOffline},
      {MakePhyDrvStatus(1, PdPredictiveFailure, ActNone, CondNone), kPredictiveFailure, 0, 0},
      {MakePhyDrvStatus(1, PdDead, ActNone, CondOfflineByRequest), kDead, 0, kOfflineByRequest},
      {MakePhyDrvStatus(1, PdDead, ActNone, CondOfflineFailed), kDead, 0, kOfflineFailed},
      {MakePhyDrvStatus(0, PdMissing, ActNone, CondNone), kMissing, 0, 0},
      {MakePhyDrvStatus(2, PdStale, ActMigrating, CondNone), kStale, kMigrating, 0},
      {MakePhyDrvStatus(1, PdOfflineByRequest, ActNone, CondNone), kOfflineByRequest, 0, 0},
      {0xFF03FFFFu, kUnknown, kSynchronizing, kUnknown},  // indexes beyond the tables
  };
  for (const Case& c : cases) {
    // Filled with a value no case expects, so a word the decoder failed to write would show.
    std::uint16_t w[3] = {0xAAAA, 0xAAAA, 0xAAAA};
    std::uint32_t n = 0;  // an out-only count: 0 on entry still gets three words
    ASSERT_EQ(decod_getPhyDrvOpStatus(c.word, w, &n), DECOD_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(w[0], c.w0) << std::hex << c.word;
    EXPECT_EQ(w[1], c.w1) << std::hex << c.word;
    EXPECT_EQ(w[2], c.w2) << std::hex << c.word;
  }
  // The rebuild-type-1 flag and the configuration state do not change the codes.
  std::uint16_t a[3], b[3];
  std::uint32_t n;
  // The two words differ in the configuration state, 1 against 0, and in the extra flag, while the
  // remaining parts are equal.
  decod_getPhyDrvOpStatus(MakePhyDrvStatus(1, PdOnline, ActNone, CondNone, PhyDrvInfo::kRebuildType1Bit), a, &n);
  decod_getPhyDrvOpStatus(MakePhyDrvStatus(0, PdOnline, ActNone, CondNone), b, &n);
  EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  EXPECT_EQ(decod_getPhyDrvOpStatus(0, nullptr, &n), DECOD_E_INVALID_ARG);
  EXPECT_EQ(decod_getPhyDrvOpStatus(0, a, nullptr), DECOD_E_INVALID_ARG);
}

TEST(DecodeStatus, LogicalDriveWords) {
  // The same three parts as for physical drives. A failing member is reported as a predictive
  // failure whether the drive is online or critical, and the last case uses 9 in every part to get
  // unknown three times.
  struct Case { std::uint32_t word; std::uint16_t w0, w1, w2; };
  const Case cases[] = {
      {MakeLogDrvStatus(LdOnline, ActNone, LdCondNone), kOnline, 0, 0},
      {MakeLogDrvStatus(LdOnline, ActRebuilding, LdCondMemberFailing), kOnline, kRebuilding, kPredictiveFailure},
      {MakeLogDrvStatus(LdCritical, ActNone, LdCondMemberFailing), kCritical, 0, kPredictiveFailure},
      {MakeLogDrvStatus(LdOffline, ActNone, LdCondNone), kLdOffline, 0, 0},
      {MakeLogDrvStatus(LdOnline, ActMigrating, LdCondNone), kOnline, kMigrating, 0},
      {MakeLogDrvStatus(9, 9, 9), kUnknown, kUnknown, kUnknown},
  };
  for (const Case& c : cases) {
    std::uint16_t w[3];
    std::uint32_t n = 3;
    ASSERT_EQ(decod_getLogDrvOpStatus(c.word, w, &n), DECOD_OK);
    EXPECT_EQ(w[0], c.w0);
    EXPECT_EQ(w[1], c.w1);
    EXPECT_EQ(w[2], c.w2);
  }
}

TEST(DecodeStatus, RebuildTakesOnlyHealthyIdleDrivesOutsideArrays) {
  // Configuration state 1 means the drive is in an array and is refused, while 0, 2 and 4 are
  // accepted. Each refused case has a single reason, so the test does not fix which status wins
  // when several apply.
  struct Case { std::uint32_t word; std::uint32_t st; };
  const Case cases[] = {
      {MakePhyDrvStatus(0, PdOnline, ActNone, CondNone), DECOD_OK},
      {MakePhyDrvStatus(2, PdOnline, ActNone, CondNone), DECOD_OK},
      {MakePhyDrvStatus(4, PdOnline, ActNone, CondNone), DECOD_OK},
      {MakePhyDrvStatus(1, PdOnline, ActNone, CondNone), DECOD_E_PD_IN_ARRAY},
      {MakePhyDrvStatus(0, PdDead, ActNone, CondNone), DECOD_E_PD_NOT_ONLINE},
      {MakePhyDrvStatus(0, PdMissing, ActNone, CondNone), DECOD_E_PD_NOT_ONLINE},
      {MakePhyDrvStatus(0, PdOnline, ActNone, CondPredictiveFailure), DECOD_E_PD_FAILING},
      {MakePhyDrvStatus(0, PdOnline, ActRebuilding, CondNone), DECOD_E_PD_BUSY},
  };
  for (const Case& c : cases) EXPECT_EQ(decod_checkPhyDrvForRebuild(c.word), c.st) << std::hex << c.word;
}

// The read and write policies share one word, and each call must change just its own part and
// leave the other as it was.
TEST(DecodePolicy, PolicyWordsAreUpdatedInPlace) {
  std::uint32_t p = 0;
  ASSERT_EQ(decod_getLogDrvReadPolicy("ReadCache", &p), DECOD_OK);
  ASSERT_EQ(decod_getLogDrvReadPolicy("ReadAhead", &p), DECOD_OK);
  ASSERT_EQ(decod_getLogDrvWritePolicy("WriteBack", &p), DECOD_OK);
  EXPECT_EQ(p, CachePolicy::kReadCache | CachePolicy::kReadAhead | CachePolicy::kWriteBack);
  ASSERT_EQ(decod_getLogDrvWritePolicy("WriteThru", &p), DECOD_OK);
  // Write-through has replaced write-back, and both read bits are still set.
  EXPECT_EQ(p, CachePolicy::kReadCache | CachePolicy::kReadAhead | CachePolicy::kWriteThru);
  ASSERT_EQ(decod_getLogDrvReadPolicy("NoCache", &p), DECOD_OK);
  // NoCache clears both read bits but keeps the write policy.
  EXPECT_EQ(p, CachePolicy::kWriteThru);
  EXPECT_EQ(decod_getLogDrvWritePolicy("Sometimes", &p), DECOD_E_UNSUPPORTED);
  // A name that is not recognised leaves the word as it was.
  EXPECT_EQ(p, CachePolicy::kWriteThru);
  EXPECT_EQ(decod_getLogDrvReadPolicy(nullptr, &p), DECOD_E_INVALID_ARG);
  EXPECT_EQ(decod_getLogDrvReadPolicy("ReadCache", nullptr), DECOD_E_INVALID_ARG);
}

}  // namespace
