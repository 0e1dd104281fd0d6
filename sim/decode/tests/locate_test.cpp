// Locating records in hand-built replies, including replies that lie about
// their own framing: a bad index or offset is a status, never a read outside
// the buffer.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

using namespace arraylib;

namespace {

using Buf = std::vector<std::uint8_t>;

// Lays records end to end and writes the framing into the last eight bytes of each: marker,
// position in the reply, then the total count. Ids {2, 5, 9} get positions 0, 1, 2 and a count of
// 3 in every record. The id goes through setId because each record type has its own setter for it.
template <typename SetId>
Buf FixedList(std::size_t stride, std::initializer_list<std::uint16_t> ids, SetId setId,
              std::size_t size = kListReplySize) {
  // Zero filling leaves the space behind the last record without a marker. The size must cover all
  // the records, since the loop writes without a bounds check.
  Buf b(size, 0);
  std::uint16_t i = 0;
  for (std::uint16_t id : ids) {
    std::uint8_t* r = b.data() + i * stride;
    setId(r, id);
    detail::Put32(r + stride - 8, kRecordMarker);
    detail::Put16(r + stride - 4, i);
    detail::Put16(r + stride - 2, static_cast<std::uint16_t>(ids.size()));
    ++i;
  }
  return b;
}

// Drive records in a full-size list reply by default; a smaller size lets a test put the end of
// the buffer right behind the last record.
Buf Drives(std::initializer_list<std::uint16_t> ids, std::size_t size = kListReplySize) {
  return FixedList(PhyDrvInfo::kSize, ids, [](std::uint8_t* r, std::uint16_t id) { PhyDrvInfo::SetPdId(r, id); }, size);
}

TEST(LocateList, CountsAndFindsRecordsAtOrAfterAnId) {
  Buf b = Drives({2, 5, 9});
  // A stale record left behind the reply's records in a reused buffer.
  std::uint8_t* stale = b.data() + 3 * PhyDrvInfo::kSize;
  // The stale record gets a valid marker and an id of its own, so it looks genuine by itself. Just
  // the count of 3 in the real records tells a reader to stop before it.
  PhyDrvInfo::SetPdId(stale, 12);
  PhyDrvInfo::SetMarker(stale, kRecordMarker);
  PhyDrvInfo::SetReplyCount(stale, 4);

  std::uint32_t n = 0;
  ASSERT_EQ(decod_getBufferCountPhyDrvInfo(b.data(), kListReplySize, &n), DECOD_OK);
  EXPECT_EQ(n, 3u);
  // Each case is the id to start from, the expected status and the id found. Starting from 3
  // passes over 2 and lands on 5. The value 0x10005 would turn into 5 if it were cut to 16 bits,
  // so it checks that the whole 32-bit id is compared.
  struct { std::uint32_t first; std::uint32_t st; std::uint16_t id; } cases[] = {
      {0, DECOD_OK, 2}, {2, DECOD_OK, 2}, {3, DECOD_OK, 5}, {6, DECOD_OK, 9}, {10, DECOD_E_NOT_FOUND, 0},
      {0x10005, DECOD_E_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    // Starts as null in every round, so the check in the else branch shows that a failed search
    // hands out no pointer.
    const std::uint8_t* rec = nullptr;
    EXPECT_EQ(decod_locateBufferPhyDrvInfo(b.data(), kListReplySize, c.first, 0, &rec), c.st) << c.first;
    if (c.st == DECOD_OK) {
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(PhyDrvInfo::PdId(rec), c.id);
      // A remainder of zero means the pointer is at the start of a record and not somewhere inside
      // one.
      EXPECT_EQ((rec - b.data()) % PhyDrvInfo::kSize, 0);
    } else {
      EXPECT_EQ(rec, nullptr);
    }
  }
  const std::uint8_t* rec = nullptr;
  EXPECT_EQ(decod_locateBufferPhyDrvInfoPrecise(b.data(), kListReplySize, 5, 0, &rec), DECOD_OK);
  EXPECT_EQ(PhyDrvInfo::PdId(rec), 5);
  // Cleared because it still points at drive 5 from the call above, which would spoil the null
  // check at the end.
  rec = nullptr;
  EXPECT_EQ(decod_locateBufferPhyDrvInfoPrecise(b.data(), kListReplySize, 4, 0, &rec), DECOD_E_NOT_FOUND);
  // Id 12 exists in the stale record alone, so finding it would mean the search ran past the
  // count.
  EXPECT_EQ(decod_locateBufferPhyDrvInfoPrecise(b.data(), kListReplySize, 12, 0, &rec), DECOD_E_NOT_FOUND);
  EXPECT_EQ(rec, nullptr);
}

TEST(LocateList, BadFramingAndArgumentsGiveStatuses) {
  // One-record reply in an exactly sized buffer.
  Buf one = Drives({7}, PhyDrvInfo::kSize);
  const std::uint8_t* rec = nullptr;
  // The record ends on the last byte of the buffer, which must still count as fitting.
  EXPECT_EQ(decod_locateBufferPhyDrvInfoPrecise(one.data(), PhyDrvInfo::kSize, 7, 0, &rec), DECOD_OK);
  // The record claims more records than the buffer holds.
  PhyDrvInfo::SetReplyCount(one.data(), 2);
  std::uint32_t n = 0;
  EXPECT_EQ(decod_getBufferCountPhyDrvInfo(one.data(), PhyDrvInfo::kSize, &n), DECOD_E_BAD_RECORD);
  // Starting from id 0 would match drive 7 in the first record, yet the call fails, so the framing
  // is judged before a match is returned.
  EXPECT_EQ(decod_locateBufferPhyDrvInfo(one.data(), PhyDrvInfo::kSize, 0, 0, &rec), DECOD_E_BAD_RECORD);
  // A buffer smaller than one record, a null buffer or out pointer.
  EXPECT_EQ(decod_getBufferCountPhyDrvInfo(one.data(), PhyDrvInfo::kSize - 1, &n), DECOD_E_OUT_OF_RANGE);
  // The null pointer comes with a plausible size, so the status must come from the pointer check.
  EXPECT_EQ(decod_getBufferCountPhyDrvInfo(nullptr, 0xFFFF, &n), DECOD_E_INVALID_ARG);
  EXPECT_EQ(decod_getBufferCountPhyDrvInfo(one.data(), PhyDrvInfo::kSize, nullptr), DECOD_E_INVALID_ARG);
  EXPECT_EQ(decod_locateBufferPhyDrvInfo(one.data(), PhyDrvInfo::kSize, 0, 0, nullptr), DECOD_E_INVALID_ARG);
  // A second record inside the count without its marker.
  Buf two = Drives({1, 2});
  // The first record stays intact and still claims two, so the search for id 2 has to step onto
  // the second one and meet the missing marker there.
  PhyDrvInfo::SetMarker(two.data() + PhyDrvInfo::kSize, 0);
  EXPECT_EQ(decod_locateBufferPhyDrvInfo(two.data(), kListReplySize, 2, 0, &rec), DECOD_E_BAD_RECORD);
  // An empty reply: no records, nothing found.
  Buf empty(kListReplySize, 0);
  // A first record without a marker means a reply with no records, which is a success with a count
  // of zero. That differs from a missing marker inside a claimed count, which is a bad record.
  EXPECT_EQ(decod_getBufferCountPhyDrvInfo(empty.data(), kListReplySize, &n), DECOD_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(decod_locateBufferPhyDrvInfo(empty.data(), kListReplySize, 0, 0, &rec), DECOD_E_NOT_FOUND);
}

// Repeats the basic lookups for the other record types, each built with its own size and id
// setter, to show that the decoders do not share the drive layout.
TEST(LocateList, OtherRecordKindsUseTheirOwnStrideAndId) {
  Buf ctrl = FixedList(CtrlInfo::kSize, {1, 2}, [](std::uint8_t* r, std::uint16_t id) { CtrlInfo::SetCtrlId(r, id); });
  std::uint32_t n = 0;
  ASSERT_EQ(decod_getBufferCountCtrlInfo(ctrl.data(), kListReplySize, &n), DECOD_OK);
  EXPECT_EQ(n, 2u);
  const std::uint8_t* rec = nullptr;
  ASSERT_EQ(decod_locateBufferCtrlInfo(ctrl.data(), kListReplySize, 2, 0, &rec), DECOD_OK);
  // Controller 2 is the second record, so it must lie exactly one CtrlInfo stride into the buffer.
  EXPECT_EQ(rec, ctrl.data() + CtrlInfo::kSize);

  Buf shortCtrl = FixedList(CtrlInfoShort::kSize, {1}, [](std::uint8_t* r, std::uint16_t id) { CtrlInfoShort::SetCtrlId(r, id); },
                            kCtrlInfoShortReplySize);
  // The argument before the out pointer picks the record form: 1 reads the short record, 0 the
  // full one, and 2 is refused. The short reply is too small when it is read as the full form,
  // which gives the out-of-range status on the next call.
  EXPECT_EQ(decod_locateBufferCtrlInfo(shortCtrl.data(), kCtrlInfoShortReplySize, 0, 1, &rec), DECOD_OK);
  EXPECT_EQ(decod_locateBufferCtrlInfo(shortCtrl.data(), kCtrlInfoShortReplySize, 0, 0, &rec), DECOD_E_OUT_OF_RANGE);
  EXPECT_EQ(decod_locateBufferCtrlInfo(shortCtrl.data(), kCtrlInfoShortReplySize, 0, 2, &rec), DECOD_E_INVALID_ARG);

  // Id 0 is a real logical drive here, and ids 1 and 2 are left free for the lookup below.
  Buf lds = FixedList(LogDrvInfo::kSize, {0, 3, 4}, [](std::uint8_t* r, std::uint16_t id) { LogDrvInfo::SetLdId(r, id); });
  ASSERT_EQ(decod_getBufferCountLogDrvInfo(lds.data(), kListReplySize, &n), DECOD_OK);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(decod_locateBufferLogDrvInfo(lds.data(), kListReplySize, 1, &rec), DECOD_OK);
  EXPECT_EQ(LogDrvInfo::LdId(rec), 3);  // the next LD after a free id

  Buf settings = FixedList(PhyDrvSettings::kSize, {6}, [](std::uint8_t* r, std::uint16_t id) { PhyDrvSettings::SetPdId(r, id); },
                           kPhyDrvSettingsReplySize);
  // The settings lookups give back a writable pointer into the caller's buffer, unlike the const
  // one used for the information records.
  std::uint8_t* rw = nullptr;
  ASSERT_EQ(decod_locateBufferPhyDrvSettingsPrecise(settings.data(), kPhyDrvSettingsReplySize, 6, 0, &rw), DECOD_OK);
  EXPECT_EQ(rw, settings.data());
  // The precise form does not fall forward or back to another id, so 7 is not found although 6 is
  // present.
  EXPECT_EQ(decod_locateBufferPhyDrvSettingsPrecise(settings.data(), kPhyDrvSettingsReplySize, 7, 0, &rw), DECOD_E_NOT_FOUND);

  Buf cs = FixedList(CtrlSettings::kSize, {1}, [](std::uint8_t* r, std::uint16_t id) { CtrlSettings::SetCtrlId(r, id); },
                     kCtrlSettingsReplySize);
  // Starting from id 0 finds controller 1, because this form takes the first record at or after
  // the id.
  ASSERT_EQ(decod_locateBufferCtrlSettings(cs.data(), kCtrlSettingsReplySize, 0, 0, &rw), DECOD_OK);
  EXPECT_EQ(rw, cs.data());

  Buf mig = FixedList(MigrationProgress::kSize, {4}, [](std::uint8_t* r, std::uint16_t id) { MigrationProgress::SetDiskArrayId(r, id); },
                      kMigrationProgressReplySize);
  MigrationProgress::SetPercent(mig.data(), 42);
  // Here the third argument is a position and not an id: the record carries array id 4 but is
  // found at 0, and position 1 lies past the end.
  ASSERT_EQ(decod_locateBufferMigrationProg(mig.data(), kMigrationProgressReplySize, 0, &rec), DECOD_OK);
  EXPECT_EQ(MigrationProgress::Percent(rec), 42);
  EXPECT_EQ(decod_locateBufferMigrationProg(mig.data(), kMigrationProgressReplySize, 1, &rec), DECOD_E_OUT_OF_RANGE);
  Buf noMig(kMigrationProgressReplySize, 0);
  // The same position in a zeroed reply gives not found, so an empty reply can be told from a
  // position out of range.
  EXPECT_EQ(decod_locateBufferMigrationProg(noMig.data(), kMigrationProgressReplySize, 0, &rec), DECOD_E_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Disk-array configurations.

struct Ld {
  std::uint16_t id;
  std::uint64_t start;  // sectors on each member
  // The outer list has one element per axle and the inner one per member drive. {{{600, 1}}} is
  // one axle with one component of 600 sectors on drive 1.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint16_t>>> axles;  // {size, pd} per component
};

// Appends a configuration at `pos`; returns its size.
std::size_t PutConfig(Buf& b, std::size_t pos, std::uint16_t index, std::uint16_t arrayId, std::uint64_t member,
                      const std::vector<Ld>& lds) {
  // Nothing here checks that the buffer has room, so callers pass one of the full allocation size.
  std::uint8_t* c = b.data() + pos;
  // Two running offsets are kept: at counts from the start of the configuration, ap below from the
  // start of the current entry.
  std::size_t at = DiskArrayCfg::kEntriesOffset;
  for (const Ld& ld : lds) {
    std::uint8_t* e = c + at;
    LogDrvInArray::SetLdId(e, ld.id);
    LogDrvInArray::SetStartSector(e, ld.start);
    LogDrvInArray::SetNumAxles(e, static_cast<std::uint16_t>(ld.axles.size()));
    std::size_t ap = LogDrvInArray::kFirstAxleOffset;
    for (const auto& axle : ld.axles) {
      std::uint8_t* a = e + ap;
      AxleInfo::SetNumComponents(a, static_cast<std::uint16_t>(axle.size()));
      for (std::size_t j = 0; j < axle.size(); ++j) {
        AxleInfo::SetComponentSize(a, j, axle[j].first);
        AxleInfo::SetComponentPdId(a, j, axle[j].second);
      }
      // An axle's size depends on its number of components, so the next axle can be placed just
      // after this one is laid out.
      ap += AxleInfo::SizeFor(axle.size());
    }
    // Written after the axles because the entry size is their running total. The record size below
    // is set last for the same reason.
    LogDrvInArray::SetEntrySize(e, static_cast<std::uint32_t>(ap));
    at += ap;
  }
  DiskArrayCfg::SetRecordSize(c, static_cast<std::uint32_t>(at));
  DiskArrayCfg::SetMarker(c, kRecordMarker);
  DiskArrayCfg::SetReplyIndex(c, index);
  DiskArrayCfg::SetDiskArrayId(c, arrayId);
  DiskArrayCfg::SetNumLogDrv(c, static_cast<std::uint16_t>(lds.size()));
  DiskArrayCfg::SetMemberSize(c, member);
  // A configuration without logical drives returns kEntriesOffset, the size of its header alone.
  return at;
}

// Gives each test a fresh reply with two chained configurations, array 3 with two logical drives
// and array 9 with none. Tests may damage the buffer freely, since SetUp rebuilds it every time.
class DiskArrayReply : public testing::Test {
 protected:
  void SetUp() override {
    b.assign(kDiskArrayCfgAllocSize, 0);
    DiskArrayCfgReply::SetMarker(b.data(), kRecordMarker);
    DiskArrayCfgReply::SetCount(b.data(), 2);
    // Array 3: two LDs, the later one listed first; a RAID 10 with two axles.
    first = DiskArrayCfgReply::kFirstOffset;
    // LD 7 starts at sector 500 and has two axles of two drives; LD 2 starts at 0 and has one axle
    // of four. Storing the later one first shows which calls keep the stored order and which sort
    // by position.
    firstSize = PutConfig(b, first, 0, 3, 1000,
                          {{7, 500, {{{100, 1}, {100, 2}}, {{100, 3}, {100, 4}}}}, {2, 0, {{{300, 1}, {300, 2}, {300, 3}, {300, 4}}}}});
    // Configurations follow each other without a gap, so the second begins where the size returned
    // for the first one ends.
    second = first + firstSize;
    PutConfig(b, second, 1, 9, 50, {});
  }
  // The offsets below count from the start of this buffer, and firstSize is also the size the
  // decoder is expected to report.
  Buf b;
  std::size_t first = 0, firstSize = 0, second = 0;
};

TEST_F(DiskArrayReply, WalksConfigurationsEntriesAndAxles) {
  const std::uint8_t* cfg = nullptr;
  std::uint32_t size = 0;
  // Offset 0 asks for the first configuration. Later calls pass the offset of the one in hand and
  // get the one after it.
  ASSERT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, 0, &cfg, &size), DECOD_OK);
  EXPECT_EQ(cfg, b.data() + first);
  EXPECT_EQ(size, firstSize);
  EXPECT_EQ(DiskArrayCfg::DiskArrayId(cfg), 3);

  const std::uint8_t* entry = nullptr;
  std::vector<std::uint16_t> ids;
  std::uint32_t offset = 0, st;
  // Offset 0 gives the first entry, and passing back the offset of the entry just returned gives
  // the next. The offset counts from the configuration and not from the reply.
  while ((st = decod_locateBufferNextLogDrvInDiskArray(cfg, size, offset, &entry)) == DECOD_OK) {
    ids.push_back(LogDrvInArray::LdId(entry));
    offset = static_cast<std::uint32_t>(entry - cfg);
  }
  EXPECT_EQ(st, DECOD_E_END);
  // The walk keeps the stored order, 7 before 2, although LD 2 comes first on the disks.
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{7, 2}));

  ASSERT_EQ(decod_locateBufferNextLogDrvInDiskArray(cfg, size, 0, &entry), DECOD_OK);
  const std::uint8_t* axle = nullptr;
  ASSERT_EQ(decod_locateBufferAxleInLogDrv(entry, 1, &axle), DECOD_OK);
  // Axle 1 begins right after axle 0, whose two components set its size. Its second component is
  // on drive 4.
  EXPECT_EQ(axle, entry + LogDrvInArray::kFirstAxleOffset + AxleInfo::SizeFor(2));
  EXPECT_EQ(AxleInfo::ComponentPdId(axle, 1), 4);
  EXPECT_EQ(decod_locateBufferAxleInLogDrv(entry, 2, &axle), DECOD_E_OUT_OF_RANGE);

  const std::uint8_t* next = nullptr;
  ASSERT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, static_cast<std::uint32_t>(first), &next, &size),
            DECOD_OK);
  EXPECT_EQ(DiskArrayCfg::DiskArrayId(next), 9);
  // A configuration without entries ends the walk on the first call, with the same status as
  // running off the last entry.
  EXPECT_EQ(decod_locateBufferNextLogDrvInDiskArray(next, size, 0, &entry), DECOD_E_END);
  EXPECT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, static_cast<std::uint32_t>(second), &next, &size),
            DECOD_E_END);
}

TEST_F(DiskArrayReply, LyingSizesAreRefused) {
  const std::uint8_t* cfg = nullptr;
  std::uint32_t size = 0;
  const std::uint8_t* entry = nullptr;
  // A configuration running past the reply.
  DiskArrayCfg::SetRecordSize(b.data() + first, 0x20000);
  // The claimed 0x20000 bytes reach beyond the reply, so the size in the record must be checked
  // before it is handed to the caller.
  EXPECT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, 0, &cfg, &size), DECOD_E_BAD_RECORD);
  // Put back so that the checks below fail for their own reason and the later lookup can succeed.
  DiskArrayCfg::SetRecordSize(b.data() + first, static_cast<std::uint32_t>(firstSize));
  // A reply shorter than its header, an offset beyond the reply.
  EXPECT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), 8, 0, &cfg, &size), DECOD_E_OUT_OF_RANGE);
  EXPECT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, 0xFFF0, &cfg, &size), DECOD_E_OUT_OF_RANGE);
  // None of the three refused calls may have stored a pointer.
  EXPECT_EQ(cfg, nullptr);
  ASSERT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, 0, &cfg, &size), DECOD_OK);
  // An entry running past its configuration; an offset past the configuration.
  std::uint8_t* e = b.data() + first + DiskArrayCfg::kEntriesOffset;
  // The entry starts kEntriesOffset bytes into the configuration, so a size equal to the whole
  // configuration overruns it by that much.
  LogDrvInArray::SetEntrySize(e, static_cast<std::uint32_t>(firstSize));
  EXPECT_EQ(decod_locateBufferNextLogDrvInDiskArray(cfg, size, 0, &entry), DECOD_E_BAD_RECORD);
  EXPECT_EQ(decod_locateBufferNextLogDrvInDiskArray(cfg, size, size + 100, &entry), DECOD_E_OUT_OF_RANGE);
  // An axle claiming more components than its entry holds.
  LogDrvInArray::SetEntrySize(e, LogDrvInArray::kFirstAxleOffset + 2 * static_cast<std::uint32_t>(AxleInfo::SizeFor(2)));
  // The entry size is right again, with room for two axles of two components, so the false
  // component count is the one thing wrong. The lookup gets just the entry and must measure the
  // axle against the entry's own size.
  AxleInfo::SetNumComponents(e + LogDrvInArray::kFirstAxleOffset, 40);
  const std::uint8_t* axle = nullptr;
  EXPECT_EQ(decod_locateBufferAxleInLogDrv(e, 0, &axle), DECOD_E_BAD_RECORD);
  EXPECT_EQ(axle, nullptr);
  // No configuration at all.
  Buf none(kDiskArrayCfgAllocSize, 0);
  // A zeroed reply holds no configuration, which is not found rather than the end of a walk.
  EXPECT_EQ(decod_locateBufferNextDiskArrayCfg(none.data(), kDiskArrayCfgReplySize, 0, &cfg, &size), DECOD_E_NOT_FOUND);
}

TEST_F(DiskArrayReply, FreeFragmentsAreTheGapsInOrder) {
  const std::uint8_t* cfg = nullptr;
  std::uint32_t size = 0;
  ASSERT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, 0, &cfg, &size), DECOD_OK);
  // A raw byte buffer of exactly the list's size, read back through the FreeFragmentList
  // accessors.
  std::uint8_t list[FreeFragmentList::kSize];
  ASSERT_EQ(decod_getDiskArrayFreeFragments(cfg, size, list), DECOD_OK);
  // Members of 1000 sectors: LD 2 on [0, 300), LD 7 on [500, 600).
  ASSERT_EQ(FreeFragmentList::Count(list), 2u);
  // The record holds sectors while the list holds bytes, hence the factor of 512. The gap from 300
  // to 500 is 200 sectors and the one from 600 to 1000 is 400. LD 7 has two axles on different
  // drives, yet it takes the same 100 sectors on each member.
  EXPECT_EQ(FreeFragmentList::EntrySize(list, 0), 200u * 512);
  EXPECT_EQ(FreeFragmentList::EntryStart(list, 0), 300u * 512);
  EXPECT_EQ(FreeFragmentList::EntrySize(list, 1), 400u * 512);
  EXPECT_EQ(FreeFragmentList::EntryStart(list, 1), 600u * 512);

  const std::uint8_t* empty = nullptr;
  ASSERT_EQ(decod_locateBufferNextDiskArrayCfg(b.data(), kDiskArrayCfgReplySize, static_cast<std::uint32_t>(first), &empty, &size),
            DECOD_OK);
  ASSERT_EQ(decod_getDiskArrayFreeFragments(empty, size, list), DECOD_OK);
  ASSERT_EQ(FreeFragmentList::Count(list), 1u);
  // Without logical drives the whole member of 50 sectors is one fragment.
  EXPECT_EQ(FreeFragmentList::EntrySize(list, 0), 50u * 512);
}

TEST(DiskArrayFragments, AFullArrayHasNoneAndManyGapsStopAt31) {
  Buf b(kDiskArrayCfgAllocSize, 0);
  // One logical drive covers all 600 sectors. The configuration stands alone without a reply
  // header, because the fragment call takes just the configuration and its size.
  PutConfig(b, 0x10, 0, 1, 600, {{1, 0, {{{600, 1}}}}});
  std::uint8_t list[FreeFragmentList::kSize];
  ASSERT_EQ(decod_getDiskArrayFreeFragments(b.data() + 0x10, DiskArrayCfg::RecordSize(b.data() + 0x10), list), DECOD_OK);
  EXPECT_EQ(FreeFragmentList::Count(list), 0u);

  std::vector<Ld> lds;
  // Each drive takes 5 sectors at every multiple of 10, so a member of 400 sectors has 40 gaps,
  // the last from 395 to 400.
  for (std::uint16_t i = 0; i < 40; ++i) lds.push_back({i, 10u * i, {{{5, 1}}}});
  Buf many(kDiskArrayCfgAllocSize, 0);
  PutConfig(many, 0x10, 0, 1, 400, lds);
  ASSERT_EQ(decod_getDiskArrayFreeFragments(many.data() + 0x10, DiskArrayCfg::RecordSize(many.data() + 0x10), list), DECOD_OK);
  EXPECT_EQ(FreeFragmentList::Count(list), 31u);
  // The first 31 gaps in disk order are kept. The one at position 30 begins behind LD 30, at
  // sector 305.
  EXPECT_EQ(FreeFragmentList::EntryStart(list, 30), (30u * 10 + 5) * 512);
}

// ---------------------------------------------------------------------------
// LMM tables.

Buf Lmm(std::initializer_list<std::uint16_t> mapsPerEntry) {
  Buf t(kLmmEntryReplySize, 0);
  std::size_t pos = LmmTable::kEntriesOffset;
  // Starting at 10 keeps an entry's index apart from its position, so a test notices if the two
  // are mixed up.
  std::uint16_t index = 10;
  for (std::uint16_t n : mapsPerEntry) {
    std::uint8_t* e = t.data() + pos;
    e[0] = static_cast<std::uint8_t>(index);
    LmmEntry::SetIndex(e, index++);
    LmmEntry::SetNumMaps(e, n);
    for (std::uint16_t i = 0; i < n; ++i) LmmEntry::SetMapLun(e, i, i);
    // Entries vary in size with their number of maps, so each one starts where the one before it
    // ends.
    pos += LmmEntry::SizeFor(n);
  }
  LmmTable::SetNumEntries(t.data(), static_cast<std::uint16_t>(mapsPerEntry.size()));
  // Both size fields count the bytes after the table header up to the end of the last entry.
  LmmTable::SetSizeA(t.data(), static_cast<std::uint32_t>(pos - LmmTable::kHeaderSize));
  LmmTable::SetSizeB(t.data(), static_cast<std::uint32_t>(pos - LmmTable::kHeaderSize));
  return t;
}

TEST(LocateLmm, EntriesFollowEachOtherByTheirMapCount) {
  Buf t = Lmm({1, 3, 0});
  std::uint32_t n = 0;
  ASSERT_EQ(decod_getNumOfLMMEntry(t.data(), &n), DECOD_OK);
  EXPECT_EQ(n, 3u);
  std::uint8_t* e = nullptr;
  ASSERT_EQ(decod_locateBufferLMMEntry(t.data(), 2, &e), DECOD_OK);
  // Reaching position 2 means stepping over an entry with one map and one with three. The entry
  // found there has no maps but still counts, and its index is 10 + 2 = 12.
  EXPECT_EQ(e, t.data() + 0x48 + LmmEntry::SizeFor(1) + LmmEntry::SizeFor(3));
  EXPECT_EQ(LmmEntry::Index(e), 12);
  e = nullptr;
  EXPECT_EQ(decod_locateBufferLMMEntry(t.data(), 3, &e), DECOD_E_OUT_OF_RANGE);
  EXPECT_EQ(e, nullptr);

  // The one-entry table the provider builds for a new initiator.
  Buf fresh(kLmmEntryReplySize, 0);
  LmmTable::SetSizeA(fresh.data(), 0x118);
  LmmTable::SetSizeB(fresh.data(), 0x118);
  LmmTable::SetNumEntries(fresh.data(), 1);
  // The lookup goes by position, so an entry that still carries the new index is found like any
  // other.
  LmmEntry::SetIndex(fresh.data() + 0x48, LmmEntry::kNewIndex);
  LmmEntry::SetNumMaps(fresh.data() + 0x48, 1);
  ASSERT_EQ(decod_locateBufferLMMEntry(fresh.data(), 0, &e), DECOD_OK);
  EXPECT_EQ(e, fresh.data() + 0x48);
}

TEST(LocateLmm, SizesThatDoNotAddUpAreRefused) {
  std::uint8_t* e = nullptr;
  Buf shortA = Lmm({1, 3});
  // Size A now has room for the first entry with its one map but cuts off the second one with
  // three. The first entry can still be located, and just the step to the second fails.
  LmmTable::SetSizeA(shortA.data(), 8 + static_cast<std::uint32_t>(LmmEntry::SizeFor(1)) + 8);
  EXPECT_EQ(decod_locateBufferLMMEntry(shortA.data(), 0, &e), DECOD_OK);
  EXPECT_EQ(decod_locateBufferLMMEntry(shortA.data(), 1, &e), DECOD_E_BAD_RECORD);

  Buf tooManyMaps = Lmm({1});
  // The entry is built with one map and then claims 257, so its stated length no longer agrees
  // with the table.
  LmmEntry::SetNumMaps(tooManyMaps.data() + 0x48, 257);
  EXPECT_EQ(decod_locateBufferLMMEntry(tooManyMaps.data(), 0, &e), DECOD_E_BAD_RECORD);

  Buf huge = Lmm({1});
  // Adding 16 or more to this value wraps a 32-bit sum to a small number, so a careless bounds
  // check would accept it.
  LmmTable::SetSizeA(huge.data(), 0xFFFFFFF0u);
  EXPECT_EQ(decod_locateBufferLMMEntry(huge.data(), 0, &e), DECOD_E_BAD_RECORD);

  std::uint32_t n;
  EXPECT_EQ(decod_getNumOfLMMEntry(nullptr, &n), DECOD_E_INVALID_ARG);
  // The table is still the one with the huge size, so this also shows that the null out pointer is
  // reported ahead of the bad record.
  EXPECT_EQ(decod_locateBufferLMMEntry(huge.data(), 0, nullptr), DECOD_E_INVALID_ARG);
}

}  // namespace
