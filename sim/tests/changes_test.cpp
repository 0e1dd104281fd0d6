// Changes of the array through the r7_* calls: each takes effect in what the
// queries report, and each refusal has its own status and changes nothing.
#include "fixture.h"
#include "mvsim/status.h"

#include <random>
#include <set>

namespace {

using namespace arraylib;
namespace st = mvsim::status;

class Changes : public ArrayTest {};

constexpr uint64_t kGiB = 1024ull * 1024 * 1024 / 512;   // sectors
constexpr uint64_t k100 = 100 * kGiB / 2048 * 2048 - 2048;  // usable sectors of a 100 GiB drive

TEST_F(Changes, NewArrayAndLogicalDrivesShareIt) {
    reload(free_drives_scenario());
    ASSERT_EQ(addArray({3, 1, 2}, kRaid5, 7, 10 * kGiB), 0u);
    auto l = ld(7);
    EXPECT_EQ(LogDrvInfo::Capacity(l.data()), 10 * kGiB);
    uint16_t arr = LogDrvInfo::DiskArrayId(l.data());
    auto d = drive(3);
    EXPECT_EQ(PhyDrvInfo::ConfigState(d.data()), PhyDrvInfo::kConfigMember);
    EXPECT_EQ(PhyDrvInfo::SeqNo(d.data()), 0) << "members in the order of the request";
    EXPECT_EQ(PhyDrvInfo::UsedSpace(d.data()), 5 * kGiB);

    ASSERT_EQ(addLd(arr, kRaid5, 3, 0), 0u) << "as large as the rest of the array";
    auto l3 = ld(3);
    EXPECT_EQ(LogDrvInfo::Capacity(l3.data()), 2 * (k100 - 5 * kGiB));
    EXPECT_EQ(PhyDrvInfo::UsedSpace(drive(1).data()), k100);
    EXPECT_EQ(addLd(arr, kRaid5, 4, 1), st::kNotEnoughSpace);

    // Deleting the first LD leaves a hole that a smaller LD takes.
    ASSERT_EQ(delLd(7), 0u);
    EXPECT_EQ(delArray(arr), st::kArrayNotEmpty);
    ASSERT_EQ(addLd(arr, kRaid0, 9, 3 * kGiB), 0u);
    auto cfg = arrayCfg(arr);
    const uint8_t* e = cfg.data() + DiskArrayCfgReply::kFirstOffset + DiskArrayCfg::kEntriesOffset;
    e += LogDrvInArray::EntrySize(e);
    EXPECT_EQ(LogDrvInArray::LdId(e), 9);
    EXPECT_EQ(LogDrvInArray::StartSector(e), 0u);
    ASSERT_EQ(delLd(9), 0u);
    ASSERT_EQ(delLd(3), 0u);
    EXPECT_EQ(PhyDrvInfo::UsedSpace(drive(1).data()), 0u);
    ASSERT_EQ(delArray(arr), 0u);
    EXPECT_EQ(PhyDrvInfo::ConfigState(drive(1).data()), PhyDrvInfo::kConfigFree);
}

// An array exported and read back holds the identities its LDs were made with, and the counter
// that made them starts again: a new LD still gets a WWN and a serial number no LD holds, so
// that a long-lived provider load never takes it for one it knew.
TEST_F(Changes, ANewLogicalDriveOfAnArrayReadBackHasAnIdentityOfItsOwn) {
    const std::string exported = state().dump();  // the built-in array, LDs 0-2 with their identities
    reload(exported);
    ASSERT_EQ(addArray({6}, kRaid0, 3, kGiB), 0u);
    ASSERT_EQ(addLd(LogDrvInfo::DiskArrayId(ld(3).data()), kRaid0, 4, kGiB), 0u);
    std::set<std::vector<uint8_t>> wwns;
    std::set<std::string> serials;
    for (uint16_t id = 0; id <= 4; ++id) {
        auto l = ld(id);
        ASSERT_EQ(LogDrvInfo::LdId(l.data()), id);
        const uint8_t* w = LogDrvInfo::Wwn(l.data());
        EXPECT_TRUE(wwns.insert(std::vector<uint8_t>(w, w + 8)).second) << "LD " << id;
        const char* sn = reinterpret_cast<const char*>(LogDrvInfo::SerialNo(l.data()));
        EXPECT_TRUE(serials.insert(std::string(sn, strnlen(sn, 20))).second) << "LD " << id;
    }
}

struct Refusal {
    const char* what;
    uint32_t (*call)(Changes&);
    uint32_t status;
};

uint32_t wrong_size_add_ld(Changes&) {
    std::vector<uint8_t> b(AddLogDrvParam::kSize);
    AddLogDrvParam::SetNumLogDrv(b.data(), 1);
    AddLogDrvParam::SetSize(b.data(), 100);
    return r7_addLogDrv(0, 1, 0, b.data(), 100);
}

const Refusal kRefusals[] = {
    {"unknown subsystem", [](Changes& t) { (void)t; std::vector<uint8_t> b(kSubsystemInfoReplySize); return r7_getSubsystemInfo(0, 2, 0, b.data()); }, st::kNoSubsystem},
    {"adapter word not 0", [](Changes&) { std::vector<uint8_t> b(kSubsystemInfoReplySize); return r7_getSubsystemInfo(1, 1, 0, b.data()); }, st::kNoSubsystem},
    {"wrong block size", wrong_size_add_ld, st::kBadSize},
    {"LD id out of range", [](Changes& t) { return t.addArray({6, 7}, kRaid1, 256, kGiB); }, st::kBadId},
    {"LD id in use", [](Changes& t) { return t.addArray({6, 7}, kRaid1, 0, kGiB); }, st::kLdIdInUse},
    {"drive in an array", [](Changes& t) { return t.addArray({0, 6}, kRaid1, 9, kGiB); }, st::kDriveInUse},
    {"spare as a member", [](Changes& t) { return t.addArray({20, 6}, kRaid1, 9, kGiB); }, st::kDriveInUse},
    {"no such drive", [](Changes& t) { return t.addArray({6, 9}, kRaid1, 9, kGiB); }, st::kNoDrive},
    {"drive listed twice", [](Changes& t) { return t.addArray({6, 6}, kRaid1, 9, kGiB); }, st::kBadParam},
    {"RAID 1 on three drives", [](Changes& t) { return t.addArray({6, 7, 15}, kRaid1, 9, kGiB); }, st::kBadRaid},
    {"RAID 5 on two drives", [](Changes& t) { return t.addArray({6, 7}, kRaid5, 9, kGiB); }, st::kBadRaid},
    {"unknown RAID code", [](Changes& t) { return t.addArray({6, 7}, 0x42, 9, kGiB); }, st::kBadRaid},
    {"stripe not a power of two", [](Changes& t) { return t.addArray({6, 7}, kRaid1, 9, kGiB, 100); }, st::kBadParam},
    {"too large", [](Changes& t) { return t.addArray({6, 7}, kRaid0, 9, 1000 * kGiB); }, st::kNotEnoughSpace},
    {"no such array", [](Changes& t) { return t.addLd(5, kRaid0, 9, kGiB); }, st::kNoArray},
    {"delete unknown LD", [](Changes& t) { return t.delLd(9); }, st::kNoLd},
    {"delete array with LDs", [](Changes& t) { return t.delArray(0); }, st::kArrayNotEmpty},
    {"reply buffer too small", [](Changes&) {
         std::vector<uint8_t> req(InfoRequest::kSize), buf(kPhyDrvInfoReplySize);
         InfoRequest::SetCount(req.data(), 2);
         return r7_getPhyDrvInfo(0, 1, 0, req.data(), buf.data(), static_cast<uint32_t>(buf.size()));
     }, st::kBufferTooSmall},
    {"null reply", [](Changes&) {
         std::vector<uint8_t> req(ListRequest::kSize);
         return r7_getLogDrvInfo(0, 1, 0, req.data(), nullptr, 0xFFFF);
     }, st::kNullPointer},
    {"spare of an array member", [](Changes&) {
         std::vector<uint8_t> b(SpareParam::kSize);
         SpareParam::SetCount(b.data(), 1);
         SpareParam::SetGlobal(b.data(), 1);
         SpareParam::SetDedicatedArrayId(b.data(), 0xFFFF);
         SpareParam::SetPdId(b.data(), 1);
         return r7_addSpare(0, 1, 0, b.data(), 80);
     }, st::kDriveInUse},
    {"delete unknown spare", [](Changes&) {
         std::vector<uint8_t> b(DelSpareParam::kSize);
         DelSpareParam::SetCount(b.data(), 1);
         DelSpareParam::SetSpareId(b.data(), 4);
         return r7_delSpare(0, 1, 0, b.data(), 8);
     }, st::kNoSpare},
    {"delete unknown LMM entry", [](Changes&) {
         std::vector<uint8_t> b(DelLmmEntryParam::kSize);
         DelLmmEntryParam::SetEntryIndex(b.data(), 5);
         DelLmmEntryParam::SetCount(b.data(), 1);
         return r7_delLMMEntry(0, 1, 0, b.data());
     }, st::kNoLmmEntry},
    {"LMM index out of range", [](Changes&) {
         std::vector<uint8_t> b(DelLmmEntryParam::kSize);
         DelLmmEntryParam::SetEntryIndex(b.data(), 128);
         DelLmmEntryParam::SetCount(b.data(), 1);
         return r7_delLMMEntry(0, 1, 0, b.data());
     }, st::kBadId},
    {"no migration", [](Changes&) {
         std::vector<uint8_t> req(ListRequest::kSize), buf(kMigrationProgressReplySize);
         ListRequest::SetFirstId(req.data(), 0);
         ListRequest::SetCount(req.data(), 1);
         return r7_getMigrationProgress(0, 1, 0, req.data(), buf.data(), kMigrationProgressReplySize);
     }, st::kNoMigration},
    {"port 2", [](Changes&) {
         std::vector<uint8_t> req(PortRequest::kSize), buf(kFcPortInfoReplySize);
         PortRequest::SetPortNumber(req.data(), 2);
         PortRequest::SetInfo(req.data(), 1);
         return r7_FCGetPortInformation(0, 1, 0, req.data(), buf.data(), kFcPortInfoReplySize);
     }, st::kNoPort},
    {"rebuild onto an online member's place", [](Changes&) {
         std::vector<uint8_t> b(RebuildParam::kSize);
         RebuildParam::SetDiskArrayId(b.data(), 0);
         RebuildParam::SetSeqNo(b.data(), 1);
         RebuildParam::SetPdId(b.data(), 6);
         return r7_startRebuild(0, 1, 0, b.data());
     }, st::kRebuildRefused},
    {"unlock without the lock", [](Changes&) { return r7_unlock(0, 1, 0, 0); }, st::kLockNotHeld},
};

TEST_F(Changes, RefusalsChangeNothing) {
    auto before = state();
    std::set<uint32_t> statuses;
    for (auto& r : kRefusals) {
        EXPECT_EQ(r.call(*this), r.status) << r.what;
        statuses.insert(r.status);
    }
    EXPECT_EQ(state(), before);
    r7_finalize();
    std::vector<uint8_t> b(kSubsystemInfoReplySize);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), st::kNotInitialized);
    init();
}

TEST_F(Changes, SparesAndDriveSettings) {
    std::vector<uint8_t> b(SpareParam::kSize);
    SpareParam::SetCount(b.data(), 1);
    SpareParam::SetGlobal(b.data(), 1);
    SpareParam::SetDedicatedArrayId(b.data(), 0xFFFF);
    SpareParam::SetPdId(b.data(), 7);
    ASSERT_EQ(r7_addSpare(0, 1, 0, b.data(), 80), 0u);
    auto d = drive(7);
    EXPECT_EQ(PhyDrvInfo::ConfigState(d.data()), PhyDrvInfo::kConfigGlobalSpare);
    std::vector<uint8_t> del(DelSpareParam::kSize);
    DelSpareParam::SetCount(del.data(), 1);
    DelSpareParam::SetSpareId(del.data(), PhyDrvInfo::DiskArrayId(d.data()));
    ASSERT_EQ(r7_delSpare(0, 1, 0, del.data(), 8), 0u);
    EXPECT_EQ(PhyDrvInfo::ConfigState(drive(7).data()), PhyDrvInfo::kConfigFree);

    // Offline and back through the settings, as the drive object does it.
    std::vector<uint8_t> req(InfoRequest::kSize), set(kPhyDrvSettingsReplySize);
    InfoRequest::SetFirstId(req.data(), 1);
    InfoRequest::SetCount(req.data(), 1);
    ASSERT_EQ(r7_getPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), 0u);
    EXPECT_EQ(PhyDrvSettings::PdId(set.data()), 1);
    PhyDrvSettings::SetControlTarget(set.data(), 0);
    PhyDrvSettings::SetControlRequest(set.data(), PhyDrvSettings::ControlRequest(set.data()) | PhyDrvSettings::kApplyBit);
    ASSERT_EQ(r7_setPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), 0u);
    EXPECT_EQ(PhyDrvInfo::StatusWord(drive(1).data()),
              OpStatus::MakePhyDrvStatus(1, OpStatus::PdDead, 0, OpStatus::CondOfflineByRequest));
    EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdCritical, 0, 0));
    EXPECT_EQ(r7_setPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), st::kBadState)
        << "already offline";
    ASSERT_EQ(r7_getPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), 0u);
    PhyDrvSettings::SetControlBits(set.data(), PhyDrvSettings::ControlBits(set.data()) | PhyDrvSettings::kBringOnline);
    ASSERT_EQ(r7_setPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), 0u);
    EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, 0, 0));
}

std::vector<uint8_t> lmm_block(const uint8_t wwn[8], uint16_t index, std::vector<std::pair<uint16_t, uint16_t>> maps) {
    std::vector<uint8_t> b(kLmmEntryReplySize);
    uint32_t size = static_cast<uint32_t>(8 + LmmEntry::SizeFor(maps.size()));
    LmmTable::SetSizeA(b.data(), size);
    LmmTable::SetSizeB(b.data(), size);
    LmmTable::SetNumEntries(b.data(), 1);
    uint8_t* e = b.data() + LmmTable::kEntriesOffset;
    LmmEntry::SetInitiatorName(e, wwn, 8);
    LmmEntry::SetIndex(e, index);
    LmmEntry::SetNumMaps(e, static_cast<uint16_t>(maps.size()));
    for (size_t i = 0; i < maps.size(); ++i) {
        LmmEntry::SetMapLdId(e, i, maps[i].first);
        LmmEntry::SetMapLun(e, i, maps[i].second);
    }
    return b;
}

TEST_F(Changes, LmmEntriesKeepTheirIndexes) {
    const uint8_t w3[8] = {0x21, 0, 0, 0x1B, 0x32, 0xD4, 0xE5, 0xF6};
    auto b = lmm_block(w3, LmmEntry::kNewIndex, {{1, 0}});
    ASSERT_EQ(r7_addLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize), 0u);
    EXPECT_EQ(r7_addLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize), st::kLmmDuplicate);
    // Deleting entry 0 leaves entries 1 and 2 where they are; a new one takes 0.
    std::vector<uint8_t> del(DelLmmEntryParam::kSize);
    DelLmmEntryParam::SetEntryIndex(del.data(), 0);
    DelLmmEntryParam::SetCount(del.data(), 1);
    ASSERT_EQ(r7_delLMMEntry(0, 1, 0, del.data()), 0u);
    auto t = lmm();
    ASSERT_EQ(LmmTable::NumEntries(t.data()), 2);
    const uint8_t* e = t.data() + LmmTable::kEntriesOffset;
    EXPECT_EQ(LmmEntry::Index(e), 1);
    EXPECT_EQ(LmmEntry::Index(e + LmmEntry::SizeFor(LmmEntry::NumMaps(e))), 2);

    // Set: maps change (kept in LD order), the index stays; a bad map is refused.
    auto s = lmm_block(w3, 2, {{2, 5}, {1, 0}});
    ASSERT_EQ(r7_setLMMEntry(0, 1, 0, s.data(), kLmmEntryReplySize), 0u);
    auto one = lmm(2, 1);
    const uint8_t* e2set = one.data() + LmmTable::kEntriesOffset;
    ASSERT_EQ(LmmEntry::NumMaps(e2set), 2);
    EXPECT_EQ(LmmEntry::MapLdId(e2set, 0), 1);
    EXPECT_EQ(LmmEntry::MapLun(e2set, 1), 5);
    auto dupLun = lmm_block(w3, 2, {{1, 0}, {2, 0}});
    EXPECT_EQ(r7_setLMMEntry(0, 1, 0, dupLun.data(), kLmmEntryReplySize), st::kLmmBadMap);
    auto noLd = lmm_block(w3, 2, {{9, 0}});
    EXPECT_EQ(r7_setLMMEntry(0, 1, 0, noLd.data(), kLmmEntryReplySize), st::kLmmBadMap);
    auto badSizes = lmm_block(w3, 2, {{1, 0}});
    LmmTable::SetSizeA(badSizes.data(), 0x200);
    EXPECT_EQ(r7_setLMMEntry(0, 1, 0, badSizes.data(), kLmmEntryReplySize), st::kBadParam);

    // Deleting an LD takes its maps out of every entry.
    ASSERT_EQ(delLd(2), 0u);
    auto after = lmm(2, 1);
    const uint8_t* e2 = after.data() + LmmTable::kEntriesOffset;
    ASSERT_EQ(LmmEntry::NumMaps(e2), 1);
    EXPECT_EQ(LmmEntry::MapLdId(e2, 0), 1);
}

TEST_F(Changes, LmmTableHoldsAtMost128Entries) {
    for (int i = 0; i < 126; ++i) {
        uint8_t w[8] = {0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        auto b = lmm_block(w, LmmEntry::kNewIndex, {});
        ASSERT_EQ(r7_addLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize), 0u) << i;
    }
    uint8_t w[8] = {0x11};
    auto b = lmm_block(w, LmmEntry::kNewIndex, {});
    EXPECT_EQ(r7_addLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize), st::kLmmFull);
    // Pages of 8 by index, as the provider reads them.
    uint32_t seen = 0, next = 0;
    for (;;) {
        auto page = lmm(next, 8);
        uint16_t n = LmmTable::NumEntries(page.data());
        seen += n;
        if (n < 8) break;
        const uint8_t* e = page.data() + LmmTable::kEntriesOffset;
        for (int i = 0; i < n - 1; ++i) e += LmmEntry::SizeFor(LmmEntry::NumMaps(e));
        next = LmmEntry::Index(e) + 1u;
    }
    EXPECT_EQ(seen, 128u);
}

}  // namespace

namespace {

// Blocks of random bytes (with the count fields mostly sane, so the checks
// further in are reached) never crash the library, and a refused one changes
// nothing.
TEST_F(Changes, RandomBlocksAreRefusedCleanly) {
    std::mt19937 rng(12345);
    auto fill = [&](std::vector<uint8_t>& b) {
        for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    };
    using Call = uint32_t (*)(std::vector<uint8_t>&);
    const std::pair<const char*, Call> calls[] = {
        {"addDiskArray", [](std::vector<uint8_t>& b) { return r7_addDiskArray(0, 1, 0, b.data()); }},
        {"addLogDrv", [](std::vector<uint8_t>& b) { return r7_addLogDrv(0, 1, 0, b.data(), AddLogDrvParam::kSize); }},
        {"delLogDrv", [](std::vector<uint8_t>& b) { return r7_delLogDrv(0, 1, 0, b.data(), 16); }},
        {"delDiskArray", [](std::vector<uint8_t>& b) { return r7_delDiskArray(0, 1, 0, b.data(), 8); }},
        {"addSpare", [](std::vector<uint8_t>& b) { return r7_addSpare(0, 1, 0, b.data(), 80); }},
        {"delSpare", [](std::vector<uint8_t>& b) { return r7_delSpare(0, 1, 0, b.data(), 8); }},
        {"startRebuild", [](std::vector<uint8_t>& b) { return r7_startRebuild(0, 1, 0, b.data()); }},
        {"migrate", [](std::vector<uint8_t>& b) { return r7_migrateDiskArray(0, 1, 0, b.data()); }},
        {"addLMMEntry", [](std::vector<uint8_t>& b) { return r7_addLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize); }},
        {"setLMMEntry", [](std::vector<uint8_t>& b) { return r7_setLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize); }},
        {"delLMMEntry", [](std::vector<uint8_t>& b) { return r7_delLMMEntry(0, 1, 0, b.data()); }},
        {"setPhyDrvSettings", [](std::vector<uint8_t>& b) {
             return r7_setPhyDrvSettings(0, 1, 0, b.data(), b.data(), kPhyDrvSettingsReplySize);
         }},
        {"setControllerSettings", [](std::vector<uint8_t>& b) {
             return r7_setControllerSettings(0, 1, 0, b.data(), b.data(), kCtrlSettingsReplySize);
         }},
    };
    for (auto& [name, call] : calls) {
        int refused = 0;
        for (int i = 0; i < 25; ++i) {
            std::vector<uint8_t> b(MigrateParam::kSize);
            fill(b);
            auto before = state();
            uint32_t r = call(b);
            if (r != 0) {
                ++refused;
                EXPECT_EQ(state(), before) << name << " refused with 0x" << std::hex << r << " but changed the array";
            }
        }
        EXPECT_GT(refused, 0) << name;
    }
}

}  // namespace
