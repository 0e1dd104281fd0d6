// The replies of the default array, read back with the arraylib accessors at
// the offsets the contract gives.
#include "fixture.h"

namespace {

using namespace arraylib;

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class DefaultArray : public ArrayTest {};

// Reads a fixed-width text field. The string is built with the full width, so `f` must have `w`
// readable bytes, then cut at the first NUL. A field filled to its last byte has no NUL: find
// returns npos and the whole width is kept.
std::string text(const uint8_t* f, size_t w) {
    std::string s(reinterpret_cast<const char*>(f), w);
    return s.substr(0, s.find('\0'));
}

TEST_F(DefaultArray, SubsystemRecord) {
    uint32_t n = 0;
    ASSERT_EQ(r7_getNumberOfSubsystem(&n), 0u);
    EXPECT_EQ(n, 1u);
    // Filled with 0xCC so that the zero expected in buf[0] at the end can only come from the call,
    // not from the vector's own initialisation.
    std::vector<uint8_t> buf(kSubsystemInfoReplySize, 0xCC);
    ASSERT_EQ(r7_getSubsystemInfo(0, 1, 0, buf.data()), 0u);
    const uint8_t* r = buf.data() + kSubsystemInfoRecordOffset;
    EXPECT_EQ(text(SubsystemInfo::VendorName(r), 24), "Morvane");
    EXPECT_EQ(text(SubsystemInfo::Model(r), 40), "MV-FC2400");
    EXPECT_EQ(text(SubsystemInfo::Alias(r), 48), "Lab array");
    // Most significant byte first here, unlike the port names in the Fibre Channel replies further
    // down, which are compared in reverse order.
    const uint8_t wwn[8] = {0x20, 0x00, 0x00, 0x1B, 0x4D, 0x56, 0x53, 0x01};
    EXPECT_EQ(std::memcmp(SubsystemInfo::Wwn(r), wwn, 8), 0);
    EXPECT_EQ(SubsystemInfo::NumControllers(r), 2);
    EXPECT_EQ(SubsystemInfo::NumBusesMinus1(r), 1);
    EXPECT_EQ(buf[0], 0) << "bytes before the record are the library's and cleared";
}

TEST_F(DefaultArray, ControllerRecordsAsManyAsAsked) {
    std::vector<uint8_t> req(InfoRequest::kSize), buf(kListReplySize);
    // Expected counts are 1, 2 and 2: asking for more than the two controllers is no error, it
    // just returns both. The 5 has to stay after the 1, because the checks below the loop read the
    // second record from the buffer the last call filled.
    for (uint32_t count : {1u, 2u, 5u}) {
        InfoRequest::SetCount(req.data(), count);
        ASSERT_EQ(r7_getControllerInfo(0, 1, 0, req.data(), buf.data(), kListReplySize), 0u);
        EXPECT_EQ(CtrlInfo::ReplyCount(buf.data()), std::min(count, 2u));
    }
    // Records lie back to back, so the second controller starts one record size in.
    const uint8_t* c1 = buf.data() + CtrlInfo::kSize;
    EXPECT_EQ(CtrlInfo::CtrlId(c1), 1);
    EXPECT_EQ(CtrlInfo::SubsystemKind(c1), 2);
    EXPECT_EQ(text(CtrlInfo::Alias(c1), 48), "Controller B");
    EXPECT_EQ(CtrlInfo::Marker(c1), kRecordMarker);
    EXPECT_EQ(CtrlInfo::ReplyIndex(c1), 1);
    // The revision read of discovery: word 2 is 1, short records.
    InfoRequest::SetCount(req.data(), 1);
    // The request is reused, so the count goes back to 1 before the flag is set; the call's third
    // argument also changes to 1, and the reply size to the short one.
    InfoRequest::SetFlag(req.data(), 1);
    std::vector<uint8_t> small(kCtrlInfoShortReplySize);
    ASSERT_EQ(r7_getControllerInfo(0, 1, 1, req.data(), small.data(), kCtrlInfoShortReplySize), 0u);
    // The mask keeps the low four bits, so the check holds for a plain 3 as well as for the ASCII
    // digit '3' (0x33).
    EXPECT_EQ(CtrlInfoShort::RevisionDigit1(small.data()) & 0xF, 3);
    EXPECT_EQ(CtrlInfoShort::RevisionDigit2(small.data()) & 0xF, 1);
}

TEST_F(DefaultArray, DriveRecords) {
    auto member = drive(2);
    const uint8_t* r = member.data();
    EXPECT_EQ(PhyDrvInfo::PdId(r), 2);
    EXPECT_EQ(PhyDrvInfo::DiskArrayId(r), 0);
    EXPECT_EQ(PhyDrvInfo::Bus(r), 0);
    EXPECT_EQ(PhyDrvInfo::Slot(r), 2);
    EXPECT_EQ(PhyDrvInfo::SeqNo(r), 2);
    EXPECT_EQ(PhyDrvInfo::Capacity(r), 146000000000ull / 512);
    // Whole 2048-sector units, less one unit. The drive has 285156250 sectors; rounding down to a
    // multiple of 2048 gives 285155328, and taking off 2048 leaves 285153280. The integer
    // divisions must run in this order for the rounding to happen.
    EXPECT_EQ(PhyDrvInfo::ConfigurableCapacity(r), 146000000000ull / 512 / 2048 * 2048 - 2048);
    // Only tells a member from a free drive, whose used space is 0 below; the exact figure is
    // worked out in DiskArrayConfiguration.
    EXPECT_GT(PhyDrvInfo::UsedSpace(r), 0u);
    EXPECT_EQ(PhyDrvInfo::ConfigState(r), PhyDrvInfo::kConfigMember);
    EXPECT_EQ(text(PhyDrvInfo::Model(r), 40), "MVD146FC");
    EXPECT_EQ(text(PhyDrvInfo::SerialNo(r), 24), "3KR0A003");
    EXPECT_EQ(PhyDrvInfo::StatusWord(r), OpStatus::MakePhyDrvStatus(1, OpStatus::PdOnline, 0, 0));
    EXPECT_EQ(PhyDrvInfo::ReplyCount(r), 1);

    auto spare = drive(20);
    EXPECT_EQ(PhyDrvInfo::ConfigState(spare.data()), PhyDrvInfo::kConfigGlobalSpare);
    EXPECT_EQ(PhyDrvInfo::DiskArrayId(spare.data()), 0) << "the spare entry's id";
    EXPECT_EQ(text(PhyDrvInfo::Alias(spare.data()), 32), "spare");
    auto free = drive(6);
    EXPECT_EQ(PhyDrvInfo::ConfigState(free.data()), PhyDrvInfo::kConfigFree);
    EXPECT_EQ(PhyDrvInfo::UsedSpace(free.data()), 0u);
    // Asking from an id without a drive gives the next drive.
    auto next = drive(8);
    // A caller must therefore read the id from the record and not assume it got the drive it asked
    // for.
    EXPECT_EQ(PhyDrvInfo::PdId(next.data()), 15);

    std::vector<uint8_t> req(InfoRequest::kSize), buf(kListReplySize);
    // One more than the array holds: the reply counts the 14 records it returned and does not echo
    // the 15 requested.
    InfoRequest::SetCount(req.data(), 15);
    ASSERT_EQ(r7_getPhyDrvInfo(0, 1, 0, req.data(), buf.data(), kListReplySize), 0u);
    EXPECT_EQ(PhyDrvInfo::ReplyCount(buf.data()), 14);
}

TEST_F(DefaultArray, LogicalDriveRecords) {
    auto l = ld(1);
    const uint8_t* r = l.data();
    EXPECT_EQ(LogDrvInfo::LdId(r), 1);
    EXPECT_EQ(LogDrvInfo::RaidLevel(r), kRaid5);
    EXPECT_EQ(LogDrvInfo::Capacity(r), 100000000000ull / 512);
    EXPECT_EQ(LogDrvInfo::NumPhyDrv(r), 4);
    EXPECT_EQ(LogDrvInfo::NumAxles(r), 1);
    EXPECT_EQ(LogDrvInfo::DiskArrayId(r), 0);
    EXPECT_EQ(LogDrvInfo::StripeSize(r), 128u);
    EXPECT_EQ(LogDrvInfo::LayoutParam(r), 128u);
    EXPECT_EQ(LogDrvInfo::Attributes(r) & LogDrvInfo::kAttrWriteThrough, 1u);
    EXPECT_EQ(text(LogDrvInfo::Alias(r), 32), "Files");
    EXPECT_EQ(LogDrvInfo::OpStatus(r), OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, 0, 0));
    EXPECT_FALSE(text(LogDrvInfo::SerialNo(r), 20).empty());
    auto l0 = ld(0);
    // Two logical drives of the same array must not share a name.
    EXPECT_NE(std::memcmp(LogDrvInfo::Wwn(r), LogDrvInfo::Wwn(l0.data()), 8), 0);
    auto mirror = ld(2);
    EXPECT_EQ(LogDrvInfo::RaidLevel(mirror.data()), kRaid1);
    EXPECT_EQ(LogDrvInfo::NumPhyDrv(mirror.data()), 2);
}

TEST_F(DefaultArray, DiskArrayConfiguration) {
    auto buf = arrayCfg(0);
    const uint8_t* reply = buf.data();
    EXPECT_EQ(DiskArrayCfgReply::Count(reply), 1);
    const uint8_t* cfg = reply + DiskArrayCfgReply::kFirstOffset;
    EXPECT_EQ(DiskArrayCfg::DiskArrayId(cfg), 0);
    EXPECT_EQ(DiskArrayCfg::NumLogDrv(cfg), 2);
    EXPECT_EQ(DiskArrayCfg::NumPhyDrv(cfg), 4);
    // The same 285153280 sectors that a drive reports as its configurable capacity.
    uint64_t member = 146000000000ull / 512 / 2048 * 2048 - 2048;
    EXPECT_EQ(DiskArrayCfg::MemberSize(cfg), member);
    const uint8_t* e = cfg + DiskArrayCfg::kEntriesOffset;
    // Share of the first logical drive on each member. RAID 5 over four drives leaves three for
    // data, and adding 2 before dividing by 3 rounds up: 390625000 sectors become 130208334 per
    // drive.
    uint64_t per0 = (200000000000ull / 512 + 2) / 3;
    EXPECT_EQ(LogDrvInArray::LdId(e), 0);
    EXPECT_EQ(LogDrvInArray::RaidLevel(e), kRaid5);
    EXPECT_EQ(LogDrvInArray::NumPhyDrv(e), 4);
    EXPECT_EQ(LogDrvInArray::NumAxles(e), 1);
    EXPECT_EQ(LogDrvInArray::StartSector(e), 0u);
    const uint8_t* axle = e + LogDrvInArray::kFirstAxleOffset;
    EXPECT_EQ(AxleInfo::NumComponents(axle), 4);
    for (uint16_t j = 0; j < 4; ++j) {
        EXPECT_EQ(AxleInfo::ComponentPdId(axle, j), j);
        EXPECT_EQ(AxleInfo::ComponentSize(axle, j), per0);
    }
    // Read at a raw offset, without the accessor, so that a shift in the layout shows even if the
    // accessors shift with it.
    EXPECT_EQ(detail::Get64(e + 0xAC), per0) << "first component's size inline at 0xAC";
    // Entries vary in length, so the next one is found by the size of the one before it.
    const uint8_t* e1 = e + LogDrvInArray::EntrySize(e);
    EXPECT_EQ(LogDrvInArray::LdId(e1), 1);
    // The second logical drive begins on the members right where the first one's share ends, with
    // no gap.
    EXPECT_EQ(LogDrvInArray::StartSector(e1), per0);
    EXPECT_EQ(DiskArrayCfg::RecordSize(cfg),
              DiskArrayCfg::kHeaderSize + LogDrvInArray::EntrySize(e) + LogDrvInArray::EntrySize(e1));
    // One PD's used space is what the two LDs take on it.
    auto d = drive(0);
    // 130208334 for the first and 65104167 for the second (195312500 / 3, rounded up) make
    // 195312501 sectors.
    EXPECT_EQ(PhyDrvInfo::UsedSpace(d.data()), per0 + (100000000000ull / 512 + 2) / 3);
}

TEST_F(DefaultArray, LmmTable) {
    auto t = lmm();
    EXPECT_EQ(LmmTable::NumEntries(t.data()), 2);
    const uint8_t* e0 = t.data() + LmmTable::kEntriesOffset;
    EXPECT_EQ(LmmEntry::NumMaps(e0), 2);
    EXPECT_EQ(LmmEntry::Index(e0), 0);
    const uint8_t name0[8] = {0x21, 0x00, 0x00, 0x1B, 0x32, 0xA1, 0xB2, 0xC3};
    EXPECT_EQ(std::memcmp(LmmEntry::InitiatorName(e0), name0, 8), 0);
    EXPECT_EQ(LmmEntry::MapLdId(e0, 1), 2);
    EXPECT_EQ(LmmEntry::MapLun(e0, 1), 1);
    // An entry's length depends on its number of maps; the first has two, so the step must use
    // that count.
    const uint8_t* e1 = e0 + LmmEntry::SizeFor(2);
    EXPECT_EQ(LmmEntry::Index(e1), 1);
    EXPECT_EQ(LmmTable::SizeA(t.data()), 8 + LmmEntry::SizeFor(2) + LmmEntry::SizeFor(1));
    EXPECT_EQ(LmmTable::SizeB(t.data()), LmmTable::SizeA(t.data()));
    // Entry by index, and an empty page past the last.
    auto one = lmm(1, 1);
    EXPECT_EQ(LmmEntry::Index(one.data() + LmmTable::kEntriesOffset), 1);
    // Spelled out as a number, which pins the size of a one-map entry (0x110) plus the 8 bytes
    // ahead of it independently of SizeFor.
    EXPECT_EQ(LmmTable::SizeA(one.data()), 0x110u + 8);
    auto none = lmm(2, 8);
    EXPECT_EQ(LmmTable::NumEntries(none.data()), 0);
    EXPECT_EQ(LmmTable::SizeA(none.data()), LmmTable::kEmptySize);

    std::vector<uint8_t> req(CtrlSettingsRequest::kSize), set(kCtrlSettingsReplySize);
    CtrlSettingsRequest::SetCount(req.data(), 1);
    ASSERT_EQ(r7_getControllerSettings(0, 1, 0, req.data(), set.data(), kCtrlSettingsReplySize), 0u);
    EXPECT_EQ(CtrlSettings::LmmEnabled(set.data()), 1);
}

TEST_F(DefaultArray, PortsAndLoggedInInitiators) {
    std::vector<uint8_t> req(PortRequest::kSize), buf(kFcPortInfoReplySize);
    PortRequest::SetPortNumber(req.data(), 1);
    PortRequest::SetInfo(req.data(), 1);
    ASSERT_EQ(r7_FCGetPortInformation(0, 1, 0, req.data(), buf.data(), kFcPortInfoReplySize), 0u);
    // The port name 2100001B4D565311 with its least significant byte first.
    const uint8_t lsbFirst[8] = {0x11, 0x53, 0x56, 0x4D, 0x1B, 0x00, 0x00, 0x21};
    EXPECT_EQ(std::memcmp(FcPortInfo::PortWwn(buf.data()), lsbFirst, 8), 0);
    EXPECT_EQ(FcPortInfo::PortState(buf.data()), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(FcPortInfo::SymbolicName(buf.data())), "MV-FC2400 port 1");

    std::vector<uint8_t> dev(kFcLoggedInDevicesReplySize);
    PortRequest::SetPortNumber(req.data(), 0);
    PortRequest::SetInfo(req.data(), 0);
    ASSERT_EQ(r7_FCGetPortLoggedInDevices(0, 1, 0, req.data(), dev.data(), kFcLoggedInDevicesReplySize), 0u);
    ASSERT_EQ(FcLoggedInDevices::DeviceCount(dev.data()), 2u);
    // 2100001B32A1B2C4 reversed. The logout below takes the same name as text in the usual order.
    const uint8_t second[8] = {0xC4, 0xB2, 0xA1, 0x32, 0x1B, 0x00, 0x00, 0x21};
    EXPECT_EQ(std::memcmp(FcLoggedInDevices::DeviceWwn(dev.data(), 1), second, 8), 0);

    ASSERT_EQ(mvsim_set_port_state(1, 1, 7), 0u);
    ASSERT_EQ(mvsim_logout(1, 0, "2100001B32A1B2C4"), 0u);
    // The request still asks for port 0 from the query above, so both fields are set again before
    // each call.
    PortRequest::SetPortNumber(req.data(), 1);
    PortRequest::SetInfo(req.data(), 1);
    ASSERT_EQ(r7_FCGetPortInformation(0, 1, 0, req.data(), buf.data(), kFcPortInfoReplySize), 0u);
    EXPECT_EQ(FcPortInfo::PortState(buf.data()), 7);
    PortRequest::SetPortNumber(req.data(), 0);
    PortRequest::SetInfo(req.data(), 0);
    ASSERT_EQ(r7_FCGetPortLoggedInDevices(0, 1, 0, req.data(), dev.data(), kFcLoggedInDevicesReplySize), 0u);
    // Two devices before the logout, one after it.
    EXPECT_EQ(FcLoggedInDevices::DeviceCount(dev.data()), 1u);
}

}  // namespace
