// Each accessor reads and writes its field at the offset and width the
// contract fixes, little-endian, leaving every other byte alone.
#include "arraylib/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace arraylib;

namespace {

// One row of the field table. An integer row fills `get` and `set` and leaves `addr` and
// `setBytes` null; a byte-range row does the reverse. The test picks its branch by checking `get`
// alone, so a row must supply one complete pair. Plain function pointers are enough because the
// lambdas that fill them capture nothing.
struct Field {
  const char* record;
  const char* field;
  // Counted from the start of the pointer handed to the accessors. For a nested block that is the
  // outer record: `RaidLevel` inside the `LogDrv` of `AddDiskArrayParam` is 0x438 + 0x1A = 0x452.
  std::size_t offset;
  // In bytes. Integer rows use 1, 2, 4 or 8, which the mask arithmetic in the test relies on; byte
  // ranges give the full capacity of the field.
  std::size_t width;
  // Widened to 64 bits so that accessors of every integer width share one signature.
  std::uint64_t (*get)(const std::uint8_t*);
  // Takes 64 bits as well; the row's lambda narrows the value to what the real setter accepts, and
  // the test masks it to the width beforehand so nothing is lost.
  void (*set)(std::uint8_t*, std::uint64_t);
  const std::uint8_t* (*addr)(const std::uint8_t*);
  // Takes a source and its length, which may be shorter or longer than the field; the test
  // exercises both cases.
  void (*setBytes)(std::uint8_t*, const void*, std::size_t);
};

// Builds an integer row from a getter `F` and a setter spelled `SetF`, so both must exist under
// those names. The cast target is taken from the getter's return type, which makes a getter and
// setter that disagree on width show up in the round trip. The `decltype` operand is never
// evaluated.
#define INT(NS, F, OFF, W)                                                                          \
  Field{#NS, #F, OFF, W, [](const std::uint8_t* r) -> std::uint64_t { return NS::F(r); },          \
        [](std::uint8_t* r, std::uint64_t v) { NS::Set##F(r, static_cast<decltype(NS::F(r))>(v)); }, \
        nullptr, nullptr}
// Builds a byte-range row. The two nulls stand in the `get` and `set` slots, and the null `get` is
// what sends the row to the address and copy checks.
#define BYTES(NS, F, OFF, W)                                                                                \
  Field{#NS, #F, OFF, W, nullptr, nullptr, [](const std::uint8_t* r) { return NS::F(r); },              \
        [](std::uint8_t* r, const void* s, std::size_t n) { NS::Set##F(r, s, n); }}
// Accessors that take an index or a sub-block, pinned to one element.
#define INDEXED(NAME, OFF, W, GET, SET)                                                          \
  Field{NAME, "", OFF, W, [](const std::uint8_t* r) -> std::uint64_t { return GET; },          \
        [](std::uint8_t* r, std::uint64_t v) { SET; }, nullptr, nullptr}

// Offsets and widths are written as literals, not taken from the library's constants, so a layout
// change there fails here. Rows may overlap: `StatusWord` of `PhyDrvInfo` covers 0x54 to 0x57 and
// `RebuildFlags` is its third byte, 0x56. Indexed rows spell out base + index * stride + member:
// `AxleInfo.ComponentSize[2]` is 0x18 + 2 * 48 + 0x0C = 0x84. Testing a high index as well as a
// low one pins the stride, not just the base.
const Field kFields[] = {
    INT(SubsystemAddress, Adapter, 0x00, 4),
    INT(SubsystemAddress, Subsystem, 0x04, 4),
    INT(SubsystemAddress, Word2, 0x08, 4),
    INT(InfoRequest, FirstId, 0x00, 4),
    INT(InfoRequest, Count, 0x04, 4),
    INT(InfoRequest, Flag, 0x08, 2),
    INT(CtrlSettingsRequest, FirstId, 0x00, 4),
    INT(CtrlSettingsRequest, Count, 0x04, 4),
    INT(CtrlSettingsRequest, Flag, 0x08, 2),
    INT(ListRequest, FirstId, 0x00, 4),
    INT(ListRequest, Count, 0x04, 4),
    INT(PortRequest, PortNumber, 0x00, 1),
    INT(PortRequest, Info, 0x01, 1),
    BYTES(SubsystemInfo, VendorName, 0x00, 24),
    BYTES(SubsystemInfo, Model, 0x18, 40),
    BYTES(SubsystemInfo, Wwn, 0x78, 8),
    BYTES(SubsystemInfo, Alias, 0xF9, 48),
    INT(SubsystemInfo, NumControllers, 0x12B, 1),
    INT(SubsystemInfo, NumBusesMinus1, 0x16B, 1),
    INT(CtrlInfo, CtrlId, 0x04, 2),
    INT(CtrlInfo, RevisionDigit1, 0x0E, 1),
    INT(CtrlInfo, RevisionDigit2, 0x0F, 1),
    BYTES(CtrlInfo, Wwn, 0x80, 8),
    BYTES(CtrlInfo, Alias, 0x100, 48),
    INT(CtrlInfo, SubsystemKind, 0x132, 1),
    INT(CtrlInfo, Marker, 0x450, 4),
    INT(CtrlInfo, ReplyIndex, 0x454, 2),
    INT(CtrlInfo, ReplyCount, 0x456, 2),
    INT(CtrlInfoShort, CtrlId, 0x04, 2),
    INT(CtrlInfoShort, RevisionDigit1, 0x0E, 1),
    INT(CtrlInfoShort, RevisionDigit2, 0x0F, 1),
    INT(CtrlInfoShort, ReplyCount, 0xCE, 2),
    INT(CtrlSettings, LmmEnabled, 0xE6, 1),
    INT(CtrlSettings, ReplyCount, 0x1BE, 2),
    INT(PhyDrvInfo, PdId, 0x04, 2),
    INT(PhyDrvInfo, DiskArrayId, 0x06, 2),
    INT(PhyDrvInfo, Bus, 0x14, 2),
    INT(PhyDrvInfo, Slot, 0x16, 2),
    INT(PhyDrvInfo, SeqNo, 0x18, 2),
    INT(PhyDrvInfo, Capacity, 0x20, 8),
    INT(PhyDrvInfo, ConfigurableCapacity, 0x30, 8),
    INT(PhyDrvInfo, UsedSpace, 0x38, 8),
    INT(PhyDrvInfo, StatusWord, 0x54, 4),
    INT(PhyDrvInfo, RebuildFlags, 0x56, 1),
    BYTES(PhyDrvInfo, Model, 0x68, 40),
    BYTES(PhyDrvInfo, SerialNo, 0x90, 24),
    BYTES(PhyDrvInfo, Alias, 0xD8, 32),
    INT(PhyDrvInfo, ReplyCount, 0x146, 2),
    INT(PhyDrvSettings, PdId, 0x04, 2),
    INT(PhyDrvSettings, StatusWord, 0x0C, 4),
    INT(PhyDrvSettings, ControlBits, 0x0E, 2),
    INT(PhyDrvSettings, ControlRequest, 0x0E, 1),
    INT(PhyDrvSettings, ControlTarget, 0x0F, 1),
    INT(PhyDrvSettings, ReplyCount, 0x96, 2),
    INT(LogDrvInfo, LdId, 0x00, 2),
    INT(LogDrvInfo, RaidLevel, 0x02, 1),
    INT(LogDrvInfo, OpStatus, 0x04, 4),
    INT(LogDrvInfo, Attributes, 0x08, 4),
    INT(LogDrvInfo, Capacity, 0x0C, 8),
    INT(LogDrvInfo, NumAxles, 0x24, 2),
    INT(LogDrvInfo, NumPhyDrv, 0x26, 2),
    INT(LogDrvInfo, LayoutParam, 0x2C, 4),
    INT(LogDrvInfo, DiskArrayId, 0x30, 2),
    BYTES(LogDrvInfo, Alias, 0x34, 32),
    BYTES(LogDrvInfo, SerialNo, 0x54, 20),
    BYTES(LogDrvInfo, Wwn, 0x68, 8),
    INT(LogDrvInfo, ReplyCount, 0x106, 2),
    INT(DiskArrayCfg, RecordSize, 0x00, 4),
    INT(DiskArrayCfgReply, Marker, 0x00, 4),
    INT(DiskArrayCfgReply, Count, 0x04, 2),
    INT(DiskArrayCfg, Marker, 0x04, 4),
    INT(DiskArrayCfg, ReplyIndex, 0x08, 2),
    INT(DiskArrayCfg, DiskArrayId, 0x20, 2),
    INT(DiskArrayCfg, NumLogDrv, 0x22, 2),
    INT(DiskArrayCfg, MemberSize, 0x28, 8),
    INT(LogDrvInArray, EntrySize, 0x00, 4),
    INT(LogDrvInArray, LdId, 0x04, 2),
    INT(LogDrvInArray, RaidLevel, 0x0C, 1),
    INT(LogDrvInArray, StartSector, 0x10, 8),
    INT(LogDrvInArray, OpStatus, 0x3C, 4),
    INT(LogDrvInArray, NumAxles, 0x44, 2),
    INT(LogDrvInArray, NumPhyDrv, 0x48, 2),
    // The first axle sits inline at 0x88: its first component's size and PD id.
    INDEXED("LogDrvInArray.FirstAxle.ComponentSize[0]", 0xAC, 8,
            AxleInfo::ComponentSize(r + LogDrvInArray::kFirstAxleOffset, 0),
            AxleInfo::SetComponentSize(r + LogDrvInArray::kFirstAxleOffset, 0, v)),
    INDEXED("LogDrvInArray.FirstAxle.ComponentPdId[0]", 0xB4, 2,
            AxleInfo::ComponentPdId(r + LogDrvInArray::kFirstAxleOffset, 0),
            AxleInfo::SetComponentPdId(r + LogDrvInArray::kFirstAxleOffset, 0, std::uint16_t(v))),
    INT(AxleInfo, NumComponents, 0x02, 2),
    INDEXED("AxleInfo.ComponentSize[2]", 0x18 + 2 * 48 + 0x0C, 8, AxleInfo::ComponentSize(r, 2),
            AxleInfo::SetComponentSize(r, 2, v)),
    INDEXED("AxleInfo.ComponentPdId[2]", 0x18 + 2 * 48 + 0x14, 2, AxleInfo::ComponentPdId(r, 2),
            AxleInfo::SetComponentPdId(r, 2, std::uint16_t(v))),
    INT(FreeFragmentList, Count, 0x00, 4),
    INDEXED("FreeFragmentList.EntrySize[0]", 0x10, 8, FreeFragmentList::EntrySize(r, 0),
            FreeFragmentList::SetEntrySize(r, 0, v)),
    INDEXED("FreeFragmentList.EntrySize[30]", 0x10 + 30 * 16, 8, FreeFragmentList::EntrySize(r, 30),
            FreeFragmentList::SetEntrySize(r, 30, v)),
    INT(LmmTable, SizeA, 0x20, 4),
    INT(LmmTable, SizeB, 0x24, 4),
    INT(LmmTable, NumEntries, 0x40, 2),
    BYTES(LmmEntry, InitiatorName, 0x000, 256),
    INT(LmmEntry, Index, 0x100, 2),
    INT(LmmEntry, NumMaps, 0x102, 2),
    INDEXED("LmmEntry.MapLdId[3]", 0x108 + 8 * 3, 2, LmmEntry::MapLdId(r, 3),
            LmmEntry::SetMapLdId(r, 3, std::uint16_t(v))),
    INDEXED("LmmEntry.MapLun[3]", 0x108 + 8 * 3 + 2, 2, LmmEntry::MapLun(r, 3),
            LmmEntry::SetMapLun(r, 3, std::uint16_t(v))),
    BYTES(FcPortInfo, PortWwn, 0xB0, 8),
    INT(FcPortInfo, PortState, 0xD5, 1),
    BYTES(FcPortInfo, SymbolicName, 0xD8, 256),
    INT(FcLoggedInDevices, DeviceCount, 0x44, 4),
    INT(MigrationProgress, Percent, 0x04, 2),
    INT(MigrationProgress, ReplyCount, 0xDE, 2),
    INT(SpareParam, Count, 0x00, 4),
    INT(SpareParam, Dedicated, 0x08, 1),
    INT(SpareParam, Revertible, 0x09, 1),
    INT(SpareParam, Global, 0x0A, 1),
    INT(SpareParam, DedicatedArrayId, 0x0C, 2),
    INT(SpareParam, PdId, 0x28, 4),
    INT(DelSpareParam, Count, 0x00, 4),
    INT(DelSpareParam, SpareId, 0x04, 4),
    INT(DelLogDrvParam, Reserved0, 0x00, 4),
    INT(DelLogDrvParam, Reserved1, 0x04, 4),
    INT(DelLogDrvParam, Count, 0x08, 4),
    INT(DelLogDrvParam, LdId, 0x0C, 4),
    INT(DelDiskArrayParam, Count, 0x00, 4),
    INT(DelDiskArrayParam, DiskArrayId, 0x04, 4),
    INT(DelLmmEntryParam, EntryIndex, 0x00, 4),
    INT(DelLmmEntryParam, Count, 0x04, 4),
    INT(RebuildParam, DiskArrayId, 0x00, 4),
    INT(RebuildParam, SeqNo, 0x04, 4),
    INT(RebuildParam, PdId, 0x08, 4),
    INT(RebuildParam, RebuildType, 0x0C, 4),
    INT(AddLogDrvParam, DiskArrayId, 0x00, 4),
    INT(AddLogDrvParam, Reserved04, 0x04, 4),
    INT(AddLogDrvParam, NumLogDrv, 0x08, 4),
    INT(AddLogDrvParam, InitMode, 0x0C, 4),
    INT(AddLogDrvParam, Reserved10, 0x10, 1),
    INT(AddLogDrvParam, UseMaxSize, 0x11, 1),
    INT(AddLogDrvParam, Online, 0x12, 1),
    INT(AddLogDrvParam, Reserved13, 0x13, 1),
    INT(AddLogDrvParam, Reserved14, 0x14, 1),
    INT(AddLogDrvParam, RaidLevel, 0x1A, 2),
    INT(AddLogDrvParam, NumAxles, 0x1C, 2),
    INT(AddLogDrvParam, LdId, 0x1E, 2),
    INT(AddLogDrvParam, CachePolicy, 0x20, 4),
    INT(AddLogDrvParam, StripeSize, 0x24, 4),
    INT(AddLogDrvParam, Size, 0x30, 8),
    INT(AddDiskArrayParam, Flag0, 0x00, 1),
    INT(AddDiskArrayParam, Flag1, 0x01, 1),
    INT(AddDiskArrayParam, Flag2, 0x02, 1),
    INT(AddDiskArrayParam, NumPhyDrv, 0x38, 4),
    INDEXED("AddDiskArrayParam.PdId[0]", 0x40, 4, AddDiskArrayParam::PdId(r, 0), AddDiskArrayParam::SetPdId(r, 0, std::uint32_t(v))),
    INDEXED("AddDiskArrayParam.PdId[253]", 0x40 + 4 * 253, 4, AddDiskArrayParam::PdId(r, 253),
            AddDiskArrayParam::SetPdId(r, 253, std::uint32_t(v))),
    INDEXED("AddDiskArrayParam.LogDrv.DiskArrayId", 0x438, 4, AddLogDrvParam::DiskArrayId(AddDiskArrayParam::LogDrv(r)),
            AddLogDrvParam::SetDiskArrayId(AddDiskArrayParam::LogDrv(r), std::uint32_t(v))),
    INDEXED("AddDiskArrayParam.LogDrv.RaidLevel", 0x452, 2, AddLogDrvParam::RaidLevel(AddDiskArrayParam::LogDrv(r)),
            AddLogDrvParam::SetRaidLevel(AddDiskArrayParam::LogDrv(r), std::uint16_t(v))),
    INDEXED("AddDiskArrayParam.LogDrv.LdId", 0x456, 2, AddLogDrvParam::LdId(AddDiskArrayParam::LogDrv(r)),
            AddLogDrvParam::SetLdId(AddDiskArrayParam::LogDrv(r), std::uint16_t(v))),
    INDEXED("AddDiskArrayParam.LogDrv.CachePolicy", 0x458, 4, AddLogDrvParam::CachePolicy(AddDiskArrayParam::LogDrv(r)),
            AddLogDrvParam::SetCachePolicy(AddDiskArrayParam::LogDrv(r), std::uint32_t(v))),
    INDEXED("AddDiskArrayParam.LogDrv.StripeSize", 0x45C, 4, AddLogDrvParam::StripeSize(AddDiskArrayParam::LogDrv(r)),
            AddLogDrvParam::SetStripeSize(AddDiskArrayParam::LogDrv(r), std::uint32_t(v))),
    INDEXED("AddDiskArrayParam.LogDrv.Size", 0x468, 8, AddLogDrvParam::Size(AddDiskArrayParam::LogDrv(r)),
            AddLogDrvParam::SetSize(AddDiskArrayParam::LogDrv(r), v)),
    INT(MigrateParam, DiskArrayId, 0x000, 4),
    INT(MigrateParam, NumLdCfg, 0x004, 4),
    INT(MigrateParam, NumPd, 0x008, 4),
    INDEXED("MigrateParam.LdCfg[0].LdId", 0x018, 4, MigrateLdCfg::LdId(MigrateParam::LdCfg(r, 0)),
            MigrateLdCfg::SetLdId(MigrateParam::LdCfg(r, 0), std::uint32_t(v))),
    INDEXED("MigrateParam.LdCfg[1].Expansion", 0x018 + 0x20 + 0x04, 1, MigrateLdCfg::Expansion(MigrateParam::LdCfg(r, 1)),
            MigrateLdCfg::SetExpansion(MigrateParam::LdCfg(r, 1), std::uint8_t(v))),
    INDEXED("MigrateParam.LdCfg[1].NewCapacity", 0x018 + 0x20 + 0x08, 8, MigrateLdCfg::NewCapacity(MigrateParam::LdCfg(r, 1)),
            MigrateLdCfg::SetNewCapacity(MigrateParam::LdCfg(r, 1), v)),
    INDEXED("MigrateParam.LdCfg[1].NewRaidLevel", 0x018 + 0x20 + 0x10, 2, MigrateLdCfg::NewRaidLevel(MigrateParam::LdCfg(r, 1)),
            MigrateLdCfg::SetNewRaidLevel(MigrateParam::LdCfg(r, 1), std::uint16_t(v))),
    INDEXED("MigrateParam.LdCfg[1].NewAxles", 0x018 + 0x20 + 0x12, 2, MigrateLdCfg::NewAxles(MigrateParam::LdCfg(r, 1)),
            MigrateLdCfg::SetNewAxles(MigrateParam::LdCfg(r, 1), std::uint16_t(v))),
    INDEXED("MigrateParam.LdCfg[31].Reserved14", 0x018 + 31 * 0x20 + 0x14, 4, MigrateLdCfg::Reserved14(MigrateParam::LdCfg(r, 31)),
            MigrateLdCfg::SetReserved14(MigrateParam::LdCfg(r, 31), std::uint32_t(v))),
    INDEXED("MigrateParam.PdCfg[0].PdId", 0x418, 4, MigratePdCfg::PdId(MigrateParam::PdCfg(r, 0)),
            MigratePdCfg::SetPdId(MigrateParam::PdCfg(r, 0), std::uint32_t(v))),
    INDEXED("MigrateParam.PdCfg[255].PdId", 0x418 + 255 * 0x10, 4, MigratePdCfg::PdId(MigrateParam::PdCfg(r, 255)),
            MigratePdCfg::SetPdId(MigrateParam::PdCfg(r, 255), std::uint32_t(v))),
    INT(InitParam, LogHandle, 0x00, 4),
    INT(InitParam, Tag, 0x08, 4),
    INT(InitParam, Flag, 0x0C, 1),
    INT(LogHandlerParam, ConsoleOutput, 0x00, 1),
    INT(LogHandlerParam, DebugOutput, 0x01, 1),
    INT(LogHandlerParam, FileOutput, 0x02, 1),
    INT(LogHandlerParam, Reserved03, 0x03, 1),
    INT(LogHandlerParam, Level, 0x05, 1),
    INT(LogHandlerParam, FileSize, 0x06, 2),
    INT(LogHandlerParam, Flags, 0x08, 4),
};

// One size for every row, so it must exceed the end of the furthest field, with a spare byte after
// a byte range. The furthest now is `MigrateParam.PdCfg[255].PdId`, which ends at 0x418 + 255 *
// 0x10 + 4 = 0x140C.
constexpr std::size_t kBuf = 0x2000;
// Differs from every byte the tests write (0x11 to 0x88, 0x3C and 0x00), so a stray write cannot
// pass for untouched memory.
constexpr std::uint8_t kFill = 0xA5;

// Indexed rows carry their whole dotted name in `record` and an empty `field`, so the separator is
// added only when there is a field name to follow it.
std::string Name(const Field& f) { return std::string(f.record) + (f.field[0] ? "::" : "") + f.field; }

// Runs every row through its own accessors and compares the whole buffer, not just the field,
// which is how a write that is too wide or misplaced gets caught. The `ASSERT_EQ` checks leave the
// test at the first bad byte, so later rows are not reached after such a failure.
TEST(Records, EveryFieldSitsAtItsOffsetLittleEndian) {
  for (const Field& f : kFields) {
    // The byte messages below give only an index; this adds the row's name to any failure in the
    // iteration.
    SCOPED_TRACE(Name(f));
    // Fresh for each row, so overlapping fields cannot see each other's values.
    std::vector<std::uint8_t> buf(kBuf, kFill);
    if (f.get) {
      // Eight distinct bytes, lowest first 0x11, 0x22 up to 0x88, so a swapped byte order or a
      // shifted offset changes the result.
      const std::uint64_t pattern = 0x8877665544332211ull;
      // Width 8 is kept apart because shifting a 64-bit value by 64 is undefined. For width 2 the
      // mask is 0xFFFF and the value 0x2211.
      const std::uint64_t value = f.width == 8 ? pattern : pattern & ((1ull << (8 * f.width)) - 1);
      f.set(buf.data(), value);
      for (std::size_t i = 0; i < kBuf; ++i) {
        // Byte k of the field must hold 0x11 * (k + 1): a 4-byte field reads 11 22 33 44 in
        // memory.
        if (i >= f.offset && i < f.offset + f.width)
          ASSERT_EQ(buf[i], std::uint8_t(0x11 * (i - f.offset + 1))) << "byte " << i;
        else
          ASSERT_EQ(buf[i], kFill) << "byte " << i << " touched";
      }
      EXPECT_EQ(f.get(buf.data()), value);
      // Reading sees only the field's own bytes.
      std::vector<std::uint8_t> other(kBuf, 0xFF);
      // With 0xFF all around, a getter that reads too far picks up set bits: a 2-byte field read
      // as 4 bytes would give 0xFFFF005A. A big-endian read of it would give 0x5A00.
      std::memset(other.data() + f.offset, 0, f.width);
      other[f.offset] = 0x5A;
      EXPECT_EQ(f.get(other.data()), 0x5Au);
    } else {
      // The accessor must return a pointer into the record itself, not to a copy.
      EXPECT_EQ(f.addr(buf.data()), buf.data() + f.offset);
      // Four bytes longer than the field, so the same source serves the short copy first and the
      // over-long one afterwards.
      std::vector<std::uint8_t> src(f.width + 4, 0x3C);
      f.setBytes(buf.data(), src.data(), 3);
      for (std::size_t i = 0; i < kBuf; ++i) {
        std::uint8_t want = kFill;
        // Three bytes come from the source and the rest of the field must be zeroed, not left as
        // it was. For the `Wwn` at 0x78 with width 8, 0x78 to 0x7A hold 0x3C and 0x7B to 0x7F hold
        // 0.
        if (i >= f.offset && i < f.offset + f.width) want = i < f.offset + 3 ? 0x3C : 0x00;
        ASSERT_EQ(buf[i], want) << "byte " << i;
      }
      // An over-long source is cut at the field's width.
      f.setBytes(buf.data(), src.data(), src.size());
      // The short copy left this byte at zero, so 0x3C here shows that the second call filled the
      // field to its end.
      EXPECT_EQ(buf[f.offset + f.width - 1], 0x3C);
      // First byte past the field; an uncut copy would have put 0x3C here.
      EXPECT_EQ(buf[f.offset + f.width], kFill);
    }
  }
}

// Covers the setter form that takes a C string without a length, on a 24-byte field at 0x90.
TEST(Records, TextSetterPadsWithZerosAndStopsAtWidth) {
  std::vector<std::uint8_t> rec(PhyDrvInfo::kSize, kFill);
  PhyDrvInfo::SetSerialNo(rec.data(), "SN123");
  EXPECT_EQ(0, std::memcmp(rec.data() + 0x90, "SN123", 5));
  // From the end of the five characters to the end of the field, 0x95 to 0xA7. The record started
  // out as 0xA5, so the zeros must come from the setter.
  for (std::size_t i = 0x95; i < 0x90 + 24; ++i) EXPECT_EQ(rec[i], 0);
  // 36 characters for 24 bytes, so the last 12 must be dropped.
  PhyDrvInfo::SetSerialNo(rec.data(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  // Character 23 of the source is 'N', in the last byte of the field. A full field therefore has
  // no terminating zero, and readers must stop at the width.
  EXPECT_EQ(rec[0x90 + 23], 'N');
  EXPECT_EQ(rec[0x90 + 24], kFill);
}

// The block stores the pointers themselves, not the text, so the strings must outlive any use of
// the block.
TEST(Records, LogHandlerParamPointersAtTheirOffsets) {
  std::uint8_t blk[LogHandlerParam::kSize];
  std::memset(blk, 0, sizeof blk);
  const char* path = "c:\\mvvds10_fc.log";
  const char* name = "MvVDS10";
  LogHandlerParam::SetPath(blk, path);
  LogHandlerParam::SetName(blk, name);
  const char* p;
  // Reads the raw bytes at the literal offset without going through the getter, so a setter and
  // getter that share a wrong offset cannot agree their way past the test. `memcpy` is used
  // because a byte array has no alignment guarantee for a pointer.
  std::memcpy(&p, blk + 0x10, sizeof p);
  // On `const char*`, `EXPECT_EQ` compares addresses, not text, which is what is wanted here.
  EXPECT_EQ(p, path);
  std::memcpy(&p, blk + 0x20, sizeof p);
  EXPECT_EQ(p, name);
  EXPECT_EQ(LogHandlerParam::Path(blk), path);
  EXPECT_EQ(LogHandlerParam::Name(blk), name);
}

// Sizes need their own check because they cannot be worked out from the field table: `InfoRequest`
// and `CtrlSettingsRequest` list the same fields at the same offsets, yet are 16 and 12 bytes.
TEST(Records, SizesOfBlocksAndReplies) {
  // Some rows tie several constants together. An `LmmEntry` with 256 maps takes 0x108 + 8 * 256 =
  // 2312 bytes; with the 72-byte table header that is 0x950 = 2384, the clear block size, and 72 +
  // 128 * 2312 = 296008, the merged table size. The two "end of" rows check that the last nested
  // block finishes exactly where its parent does.
  struct { const char* what; std::size_t have, want; } sizes[] = {
      {"SubsystemInfo reply", kSubsystemInfoReplySize, 0x240},
      {"SubsystemInfo record", SubsystemInfo::kSize, 512},
      {"CtrlInfo", CtrlInfo::kSize, 0x458},
      {"CtrlInfo short", CtrlInfoShort::kSize, 0xD0},
      {"PhyDrvInfo", PhyDrvInfo::kSize, 0x148},
      {"LogDrvInfo", LogDrvInfo::kSize, 0x108},
      {"CtrlSettings", CtrlSettings::kSize, 0x1C0},
      {"PhyDrvSettings", PhyDrvSettings::kSize, 0x98},
      {"MigrationProgress", MigrationProgress::kSize, 0xE0},
      {"FcPortInfo", FcPortInfo::kSize, 0x268},
      {"lists", kListReplySize, 0xFFFF},
      {"LMM entry reply", kLmmEntryReplySize, 0x1000},
      {"LMM merged table", kLmmMergedTableSize, 296008},
      {"LMM clear block", kLmmEntryClearBlockSize, 2384},
      {"InfoRequest", InfoRequest::kSize, 16},
      {"CtrlSettingsRequest", CtrlSettingsRequest::kSize, 12},
      {"ListRequest", ListRequest::kSize, 8},
      {"PortRequest", PortRequest::kSize, 8},
      {"SpareParam", SpareParam::kSize, 80},
      {"DelSpareParam", DelSpareParam::kSize, 8},
      {"DelLogDrvParam", DelLogDrvParam::kSize, 16},
      {"DelDiskArrayParam", DelDiskArrayParam::kSize, 8},
      {"DelLmmEntryParam", DelLmmEntryParam::kSize, 8},
      {"RebuildParam", RebuildParam::kSize, 16},
      {"AddLogDrvParam", AddLogDrvParam::kSize, 104},
      {"AddDiskArrayParam", AddDiskArrayParam::kSize, 1184},
      {"AddDiskArrayParam end of LD", AddDiskArrayParam::kLogDrvOffset + AddLogDrvParam::kSize, 1184},
      {"MigrateParam", MigrateParam::kSize, 5144},
      {"MigrateParam end of PdCfg", MigrateParam::kPdCfgOffset + MigrateParam::kMaxPdCfg * MigratePdCfg::kSize, 5144},
      {"InitParam", InitParam::kSize, 256},
      {"FreeFragmentList", FreeFragmentList::kSize, 520},
      {"LmmEntry with 256 maps + table header", LmmTable::kEntriesOffset + LmmEntry::SizeFor(256), 0x950},
      {"full LMM table", LmmTable::kEntriesOffset + 128 * LmmEntry::SizeFor(256), 0x48448},
  };
  // `EXPECT_EQ` carries on after a mismatch, so one run lists every wrong size by name.
  for (const auto& s : sizes) EXPECT_EQ(s.have, s.want) << s.what;
}

}  // namespace
