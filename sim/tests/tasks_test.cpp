// Capacity rules, migrations and rebuilds on the array's clock, fault
// injection and the call journal.
#include <functional>

#include "fixture.h"
#include "mvsim/status.h"

namespace {

using namespace arraylib;
namespace st = mvsim::status;

// Sizes in this file count 512-byte blocks, not bytes: kGiB is 1024 * 1024 * 1024 / 512 =
// 2,097,152.
constexpr uint64_t kGiB = 1024ull * 1024 * 1024 / 512;
// The most a 100 GiB drive gives to an array: rounded down to a multiple of 2048 blocks, less
// another 2048. 100 * kGiB is 209,715,200, already a multiple, so only the subtraction shows and
// the result is 209,713,152. The expected capacities are whole multiples of this figure or of
// k200.
constexpr uint64_t k100 = 100 * kGiB / 2048 * 2048 - 2048;
constexpr uint64_t k200 = 200 * kGiB / 2048 * 2048 - 2048;

// Each test starts with free drives and no task rates of its own, since nothing here waits for the
// array clock.
class Capacity : public ArrayTest {
public:
    void SetUp() override { start(free_drives_scenario().c_str()); }
};

// One addArray request and its outcome. wantAxles is looked at only when capacity is nonzero, so
// refused cases leave it 0.
struct CapacityCase {
    uint8_t raid;
    std::vector<uint16_t> drives;  // 0-9 hold 100 GiB, 10-19 200 GiB
    uint16_t axles;                // 0: the array chooses
    uint64_t capacity;             // 0: refused
    uint16_t wantAxles;
};

// Asks for a logical drive of size 0, which makes the array give the largest one the level allows,
// and compares that with the table. The smallest member limits every share, so RAID 0 on {0, 1,
// 10} gives 3 * k100 although drive 10 is larger. Parity costs one drive per axle: RAID 50 on 17
// drives in 2 axles gives 17 - 2 = 15 shares, and on 9 drives in 3 axles 9 - 3 = 6. Six drives in
// 3 axles are refused because two drives per axle are too few for parity, just as RAID 5 refuses
// two.
TEST_F(Capacity, LargestLogicalDrivePerLevel) {
    const CapacityCase cases[] = {
        {kRaid0, {0}, 0, k100, 1},
        {kRaid0, {0, 1, 10}, 0, 3 * k100, 1},
        {kRaidSpan, {10, 11}, 0, 2 * k200, 1},
        {kRaid1, {10, 11}, 0, k200, 1},
        {kRaid1, {0, 10}, 0, k100, 1},
        {kRaid1, {0, 1, 2}, 0, 0, 0},
        {kRaid10, {0, 1, 2, 3}, 0, 2 * k100, 2},
        {kRaid10, {0, 1, 2, 3, 4, 5}, 0, 3 * k100, 2},
        {kRaid10, {0, 1, 2}, 0, 0, 0},
        {kRaid5, {0, 1}, 0, 0, 0},
        {kRaid5, {0, 1, 2}, 0, 2 * k100, 1},
        {kRaid5, {10, 11, 12, 13, 14}, 0, 4 * k200, 1},
        {kRaid5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0, 15 * k100, 1},
        {kRaid5, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, 0, 0},
        {kRaid50, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0, 15 * k100, 2},
        {kRaid50, {0, 1, 2, 3, 4, 5}, 0, 4 * k100, 2},
        {kRaid50, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 3, 6 * k100, 3},
        {kRaid50, {0, 1, 2, 3, 4}, 0, 0, 0},
        {kRaid50, {0, 1, 2, 3, 4, 5}, 3, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "raid 0x" << std::hex << int(c.raid) << std::dec << " on "
                                        << c.drives.size() << " drives");
        uint32_t r = addArray(c.drives, c.raid, 0, 0, 128, c.axles);
        // A refused request leaves no array behind, so there is nothing to check or delete before
        // the next case.
        if (c.capacity == 0) {
            EXPECT_EQ(r, st::kBadRaid);
            continue;
        }
        ASSERT_EQ(r, 0u);
        // The record is read once and kept: its array id is still needed after the logical drive
        // it describes has been deleted.
        auto l = ld(0);
        EXPECT_EQ(LogDrvInfo::Capacity(l.data()), c.capacity);
        EXPECT_EQ(LogDrvInfo::NumAxles(l.data()), c.wantAxles);
        // The cases share drives and all use logical drive 0, so both the logical drive and its
        // array must go before the next case, in that order.
        ASSERT_EQ(delLd(0), 0u);
        ASSERT_EQ(delArray(LogDrvInfo::DiskArrayId(l.data())), 0u);
    }
}

// Pins how RAID 10 lays out its members: the first half of the drive list is one axle and the
// second half the other. Drives {0, 1, 2, 3} become sides {0, 1} and {2, 3}, so drive 0 is
// mirrored by drive 2 and drive 1 by drive 3. The cases with two members down depend on this
// pairing.
TEST_F(Capacity, MirrorSidesAreTheAxles) {
    ASSERT_EQ(addArray({0, 1, 2, 3}, kRaid10, 4, kGiB), 0u);
    auto cfg = arrayCfg(0);
    const uint8_t* e = cfg.data() + DiskArrayCfgReply::kFirstOffset + DiskArrayCfg::kEntriesOffset;
    ASSERT_EQ(LogDrvInArray::NumAxles(e), 2);
    const uint8_t* a0 = e + LogDrvInArray::kFirstAxleOffset;
    // Axle records vary in length with their number of components, so the second is found by
    // stepping over the actual size of the first.
    const uint8_t* a1 = a0 + AxleInfo::SizeFor(AxleInfo::NumComponents(a0));
    EXPECT_EQ(AxleInfo::NumComponents(a0), 2);
    EXPECT_EQ(AxleInfo::ComponentPdId(a1, 0), 2);
    EXPECT_EQ(AxleInfo::AxleNumber(a1), 1);
    // One GiB of data is spread over the two drives of a side, so each component holds half of it;
    // the other side holds the copy.
    EXPECT_EQ(AxleInfo::ComponentSize(a1, 1), kGiB / 2);
}

// The tasks' rates are slow enough that the test's own time adds nothing it could see (a percent
// takes 1,000 s of migration and 500 s of rebuild): each step is the array clock's, moved on by
// the test, never how long the test took to get there on a loaded machine.
constexpr double kMigrationRate = 0.001, kRebuildRate = 0.002;  // percent per second

// The array time a task of `rate` takes to reach `percent`, in milliseconds.
constexpr int64_t TimeFor(double percent, double rate) { return static_cast<int64_t>(percent / rate * 1000); }

// Fixture for work that takes array time. It starts the free-drive scenario at the slow rates
// above, so a test sees a task move only when it calls mvsim_advance_clock.
class Tasks : public ArrayTest {
public:
    void SetUp() override { start(free_drives_scenario(kMigrationRate, kRebuildRate).c_str()); }

    // Asks for the migration progress of a single array. The percentage is written only when the
    // call returns 0; after a failure *pct keeps what the caller put there.
    uint32_t progress(uint16_t arr, uint16_t* pct) {
        std::vector<uint8_t> req(ListRequest::kSize), buf(kMigrationProgressReplySize);
        ListRequest::SetFirstId(req.data(), arr);
        ListRequest::SetCount(req.data(), 1);
        uint32_t r = r7_getMigrationProgress(0, 1, 0, req.data(), buf.data(), kMigrationProgressReplySize);
        if (r == 0) *pct = MigrationProgress::Percent(buf.data());
        return r;
    }

    // Builds one migration request from a list of (logical drive id, new capacity, new level) and
    // a list of drives to add. Capacity and level each have an "unchanged" value, so a caller can
    // alter one and keep the other. The buffer has the fixed size kSize, so both lists must stay
    // short enough for it.
    uint32_t migrate(uint16_t arr, std::vector<std::tuple<uint16_t, uint64_t, uint16_t>> lds,
                     std::vector<uint16_t> add) {
        std::vector<uint8_t> b(MigrateParam::kSize);
        MigrateParam::SetDiskArrayId(b.data(), arr);
        MigrateParam::SetNumLdCfg(b.data(), static_cast<uint32_t>(lds.size()));
        MigrateParam::SetNumPd(b.data(), static_cast<uint32_t>(add.size()));
        for (size_t j = 0; j < lds.size(); ++j) {
            uint8_t* e = MigrateParam::LdCfg(b.data(), j);
            auto [id, cap, raid] = lds[j];
            MigrateLdCfg::SetLdId(e, id);
            // The expansion flag follows from the capacity: it is set for any value except
            // kCapacityUnchanged, so the two fields cannot contradict each other.
            MigrateLdCfg::SetExpansion(e, cap != MigrateParam::kCapacityUnchanged);
            MigrateLdCfg::SetNewCapacity(e, cap);
            MigrateLdCfg::SetNewRaidLevel(e, raid);
            MigrateLdCfg::SetReserved14(e, 0xFFFFFFFF);
        }
        for (size_t i = 0; i < add.size(); ++i) MigratePdCfg::SetPdId(MigrateParam::PdCfg(b.data(), i), add[i]);
        return r7_migrateDiskArray(0, 1, 0, b.data());
    }
};

// Grows a logical drive from 10 to 30 GiB on its own three drives. While the migration runs the
// old capacity stays visible and the array refuses both a second migration and a deletion as busy;
// the new capacity appears only at the end.
TEST_F(Tasks, GrowthWithinTheArray) {
    ASSERT_EQ(addArray({0, 1, 2}, kRaid5, 0, 10 * kGiB), 0u);
    ASSERT_EQ(migrate(0, {{0, 30 * kGiB, MigrateParam::kRaidUnchanged}}, {}), 0u);
    // Starts at a value the array should not report here, so that the 0 below proves the
    // percentage was really written.
    uint16_t pct = 99;
    ASSERT_EQ(progress(0, &pct), 0u);
    EXPECT_EQ(pct, 0);
    EXPECT_EQ(LogDrvInfo::Capacity(ld(0).data()), 10 * kGiB) << "the old layout until it completes";
    EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, OpStatus::ActMigrating, 0));
    EXPECT_EQ(migrate(0, {{0, 40 * kGiB, MigrateParam::kRaidUnchanged}}, {}), st::kArrayBusy);
    EXPECT_EQ(delLd(0), st::kArrayBusy);

    // 45 percent at 0.001 percent per second is 45,000 s, passed as 45,000,000 ms.
    ASSERT_EQ(mvsim_advance_clock(TimeFor(45, kMigrationRate)), 0u);
    ASSERT_EQ(progress(0, &pct), 0u);
    EXPECT_EQ(pct, 45);
    // 45 + 60 = 105 percent, past the end. A finished migration is no longer reported as 100
    // percent but as no migration at all.
    ASSERT_EQ(mvsim_advance_clock(TimeFor(60, kMigrationRate)), 0u);
    EXPECT_EQ(progress(0, &pct), st::kNoMigration);
    auto l = ld(0);
    EXPECT_EQ(LogDrvInfo::Capacity(l.data()), 30 * kGiB);
    EXPECT_EQ(LogDrvInfo::OpStatus(l.data()), OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, 0, 0));
    // RAID 5 on three drives stores data on the equivalent of two, so 30 GiB takes 30 / 2 = 15 GiB
    // from each member.
    EXPECT_EQ(PhyDrvInfo::UsedSpace(drive(1).data()), 15 * kGiB);
}

// Adds a seventeenth drive to an array with two logical drives. One request must bring both to a
// level that can span 17 drives: naming only logical drive 0 with its level unchanged is refused,
// while RAID 50 for both is accepted, with logical drive 1 keeping its size.
TEST_F(Tasks, MigrationOntoAddedDrivesChangesTheLevel) {
    std::vector<uint16_t> sixteen;
    for (uint16_t i = 0; i < 16; ++i) sixteen.push_back(i);
    ASSERT_EQ(addArray(sixteen, kRaid5, 0, 100 * kGiB), 0u);
    ASSERT_EQ(addLd(0, kRaid5, 1, 50 * kGiB), 0u);
    // RAID 5 stops at 16 drives: both LDs become RAID 50 on 17.
    EXPECT_EQ(migrate(0, {{0, 200 * kGiB, MigrateParam::kRaidUnchanged}}, {16}), st::kBadRaid);
    ASSERT_EQ(migrate(0, {{0, 200 * kGiB, kRaid50}, {1, MigrateParam::kCapacityUnchanged, kRaid50}}, {16}), 0u);
    auto added = drive(16);
    EXPECT_EQ(PhyDrvInfo::ConfigState(added.data()), PhyDrvInfo::kConfigMember) << "reserved while it migrates";
    // The shift binds tighter than the mask, so this takes the low four bits of the upper half of
    // the status word, where the current activity is held.
    EXPECT_EQ(PhyDrvInfo::StatusWord(added.data()) >> 16 & 0x0F, OpStatus::ActMigrating);
    // The added drive is already a member, yet the logical drive still spans the old 16 until the
    // migration ends.
    EXPECT_EQ(LogDrvInfo::NumPhyDrv(ld(0).data()), 16);
    ASSERT_EQ(mvsim_advance_clock(TimeFor(100, kMigrationRate)), 0u);
    auto l0 = ld(0), l1 = ld(1);
    EXPECT_EQ(LogDrvInfo::RaidLevel(l0.data()), kRaid50);
    EXPECT_EQ(LogDrvInfo::NumAxles(l0.data()), 2);
    EXPECT_EQ(LogDrvInfo::NumPhyDrv(l0.data()), 17);
    EXPECT_EQ(LogDrvInfo::Capacity(l0.data()), 200 * kGiB);
    EXPECT_EQ(LogDrvInfo::Capacity(l1.data()), 50 * kGiB);
    EXPECT_EQ(LogDrvInfo::RaidLevel(l1.data()), kRaid50);
}

// The logical drive already fills the array at 2 * k100, so one block more cannot fit. Naming
// drive 0, itself a member, as the added drive is refused as in use. With a fourth drive the limit
// becomes (4 - 1) * k100, and exactly that much is accepted.
TEST_F(Tasks, MigrationThatDoesNotFitIsRefused) {
    ASSERT_EQ(addArray({0, 1, 2}, kRaid5, 0, 0), 0u);
    // The whole state is compared, so a refusal that had changed anything at all, such as
    // reserving a drive, would fail the test.
    auto before = state();
    EXPECT_EQ(migrate(0, {{0, 2 * k100 + 1, MigrateParam::kRaidUnchanged}}, {}), st::kNotEnoughSpace);
    EXPECT_EQ(migrate(0, {{0, 2 * k100 + 1, MigrateParam::kRaidUnchanged}}, {0}), st::kDriveInUse);
    EXPECT_EQ(state(), before);
    ASSERT_EQ(migrate(0, {{0, 3 * k100, MigrateParam::kRaidUnchanged}}, {3}), 0u);
}

// The connection is closed and reopened before the clock moves, so the migration can finish only
// from what the array has stored, not from anything held by the session that started it.
TEST_F(Tasks, MigrationSurvivesTheProcessThatStartedIt) {
    ASSERT_EQ(addArray({0, 1}, kRaid0, 0, kGiB), 0u);
    ASSERT_EQ(migrate(0, {{0, 2 * kGiB, MigrateParam::kRaidUnchanged}}, {}), 0u);
    r7_finalize();
    mvsim_use_db(nullptr);   // a new connection, as another process would open
    init();
    ASSERT_EQ(mvsim_advance_clock(TimeFor(100, kMigrationRate)), 0u);
    EXPECT_EQ(LogDrvInfo::Capacity(ld(0).data()), 2 * kGiB);
}

// Walks a manual rebuild from failure to recovery: the failed member makes the logical drive
// critical, a free drive takes its place at once, and the clock then finishes the rebuild.
TEST_F(Tasks, RebuildOntoAReplacement) {
    ASSERT_EQ(addArray({0, 1, 2}, kRaid5, 0, 10 * kGiB), 0u);
    ASSERT_EQ(mvsim_fail_drive(1, 1), 0u);
    EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdCritical, 0, 0));
    EXPECT_EQ(PhyDrvInfo::StatusWord(drive(1).data()),
              OpStatus::MakePhyDrvStatus(1, OpStatus::PdDead, 0, OpStatus::CondFailed));

    std::vector<uint8_t> b(RebuildParam::kSize);
    RebuildParam::SetDiskArrayId(b.data(), 0);
    // The sequence number names the place in the array to fill, the drive id the drive to fill it
    // with. Places count from 0, so 1 is where failed drive 1 stood.
    RebuildParam::SetSeqNo(b.data(), 1);
    // Drive 2 is a healthy member of the same array and so cannot be the replacement; only the id
    // is changed for the accepted request after it.
    RebuildParam::SetPdId(b.data(), 2);
    EXPECT_EQ(r7_startRebuild(0, 1, 0, b.data()), st::kDriveInUse);
    RebuildParam::SetPdId(b.data(), 5);
    ASSERT_EQ(r7_startRebuild(0, 1, 0, b.data()), 0u);
    auto nd = drive(5);
    EXPECT_EQ(PhyDrvInfo::ConfigState(nd.data()), PhyDrvInfo::kConfigMember);
    EXPECT_EQ(PhyDrvInfo::SeqNo(nd.data()), 1);
    EXPECT_EQ(PhyDrvInfo::StatusWord(nd.data()),
              OpStatus::MakePhyDrvStatus(1, OpStatus::PdRebuilding, OpStatus::ActRebuilding, 0));
    EXPECT_EQ(PhyDrvInfo::ConfigState(drive(1).data()), PhyDrvInfo::kConfigFree) << "the failed drive left the array";
    // The logical drive reads as online with a rebuild in progress, not as critical, from the
    // moment the rebuild starts.
    EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, OpStatus::ActRebuilding, 0));
    uint16_t pct;
    EXPECT_EQ(progress(0, &pct), st::kNoMigration) << "a rebuild is not a migration";
    // 100 percent at 0.002 percent per second is 50,000 s of array time.
    ASSERT_EQ(mvsim_advance_clock(TimeFor(100, kRebuildRate)), 0u);
    EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, 0, 0));
    EXPECT_EQ(PhyDrvInfo::StatusWord(drive(5).data()), OpStatus::MakePhyDrvStatus(1, OpStatus::PdOnline, 0, 0));
}

// Takes the replacement away in three ways during its rebuild. Each must end the rebuild, return
// the logical drive to critical and leave the place open for another drive; only the status word
// left on the lost drive differs.
TEST_F(Tasks, RebuildStopsWhenItsReplacementFailsIsPulledOrGoesOffline) {
    const struct Case {
        const char* what;
        std::function<uint32_t()> away;
        uint32_t status;  // the replacement's status word afterwards
    } cases[] = {
        {"fails", [] { return mvsim_fail_drive(1, 5); },
         OpStatus::MakePhyDrvStatus(1, OpStatus::PdDead, 0, OpStatus::CondFailed)},
        {"is pulled", [] { return mvsim_pull_drive(1, 5); }, OpStatus::MakePhyDrvStatus(1, OpStatus::PdMissing, 0, 0)},
        {"goes offline",
         [] {
             // Through the settings, as the drive object takes a member offline.
             std::vector<uint8_t> req(InfoRequest::kSize), set(kPhyDrvSettingsReplySize);
             InfoRequest::SetFirstId(req.data(), 5);
             InfoRequest::SetCount(req.data(), 1);
             // Reads the current settings first, so the write below changes the control fields and
             // hands the rest back as they were. The local st hides the namespace alias inside
             // this lambda. All returns must have the same type, because the lambda's return type
             // is deduced.
             uint32_t st = r7_getPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize);
             if (st != 0) return st;
             PhyDrvSettings::SetControlTarget(set.data(), 0);
             // The apply bit is added to the request bits already present instead of replacing
             // them.
             PhyDrvSettings::SetControlRequest(set.data(),
                                               PhyDrvSettings::ControlRequest(set.data()) | PhyDrvSettings::kApplyBit);
             return r7_setPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize);
         },
         OpStatus::MakePhyDrvStatus(1, OpStatus::PdDead, 0, OpStatus::CondOfflineByRequest)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case costs two drives, so every one starts from a fresh scenario. It has no global
        // spares, so nothing fills the place by itself.
        reload(free_drives_scenario(kMigrationRate, kRebuildRate));
        ASSERT_EQ(addArray({0, 1, 2}, kRaid5, 0, 10 * kGiB), 0u);
        ASSERT_EQ(mvsim_fail_drive(1, 1), 0u);
        std::vector<uint8_t> b(RebuildParam::kSize);
        RebuildParam::SetDiskArrayId(b.data(), 0);
        RebuildParam::SetSeqNo(b.data(), 1);
        RebuildParam::SetPdId(b.data(), 5);
        ASSERT_EQ(r7_startRebuild(0, 1, 0, b.data()), 0u);
        ASSERT_EQ(c.away(), 0u);
        EXPECT_EQ(PhyDrvInfo::StatusWord(drive(5).data()), c.status);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdCritical, 0, 0));
        // Six times the full rebuild time, 300,000 s: a rebuild that was only paused or slowed
        // would have finished by then.
        ASSERT_EQ(mvsim_advance_clock(6 * TimeFor(100, kRebuildRate)), 0u);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdCritical, 0, 0));
        RebuildParam::SetPdId(b.data(), 6);
        EXPECT_EQ(r7_startRebuild(0, 1, 0, b.data()), 0u) << "the replacement's place takes another";
    }
}

// With a global spare present, losing a member starts the rebuild without any request. The spare
// may be larger than the member it replaces: 20 GiB for 10 GiB here.
TEST_F(Tasks, GlobalSpareTakesOverAFailedMember) {
    reload(R"({"subsystems":[{"wwn":"2000001B4D560001","rebuildRate":50,
      "drives":[{"id":0,"capacity":"10GiB"},{"id":1,"capacity":"10GiB"},{"id":2,"capacity":"20GiB"}],
      "arrays":[{"id":0,"drives":[0,1],"lds":[{"id":0,"raid":1,"size":"5GiB"}]}],
      "spares":[2]}]})");
    // No clock step comes between the pull and the checks, so the spare must take place 0 as part
    // of the pull itself.
    ASSERT_EQ(mvsim_pull_drive(1, 0), 0u);
    auto sp = drive(2);
    EXPECT_EQ(PhyDrvInfo::ConfigState(sp.data()), PhyDrvInfo::kConfigMember);
    EXPECT_EQ(PhyDrvInfo::SeqNo(sp.data()), 0);
    // At 50 percent per second the whole rebuild takes 2 s, or 2000 ms.
    ASSERT_EQ(mvsim_advance_clock(2000), 0u);
    EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, 0, 0));
}

// The free drives of `free_drives_scenario` with drives 5 and 6 as global spares.
std::string with_spares() {
    auto j = nlohmann::json::parse(free_drives_scenario(kMigrationRate, kRebuildRate));
    // The braced numbers become a JSON array, [5, 6].
    j["subsystems"][0]["spares"] = {5, 6};
    return j.dump();
}

// Status words of a logical drive, pairing its state with its current activity. A degraded array
// that migrates shows both facts, whereas one that rebuilds shows online, so kLdDegraded also
// means that no rebuild is running.
const uint32_t kLdMigratingDegraded = OpStatus::MakeLogDrvStatus(OpStatus::LdCritical, OpStatus::ActMigrating, 0);
const uint32_t kLdRebuilding = OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, OpStatus::ActRebuilding, 0);
const uint32_t kLdDegraded = OpStatus::MakeLogDrvStatus(OpStatus::LdCritical, 0, 0);
const uint32_t kLdOnline = OpStatus::MakeLogDrvStatus(OpStatus::LdOnline, 0, 0);
const uint32_t kLdOff = OpStatus::MakeLogDrvStatus(OpStatus::LdOffline, 0, 0);

// A migration keeps the array busy, so a member that fails meanwhile waits for the spare until
// it ends; then the spare takes over and rebuilds, counted from the migration's end.
TEST_F(Tasks, SpareTakesOverAMemberThatFailedWhileTheArrayMigrated) {
    const struct Case {
        const char* what;
        uint32_t (*away)(uint16_t pd);
        bool leap;  // the clock passes the migration's end and the whole rebuild in one step
    } cases[] = {
        {"fails", [](uint16_t pd) { return mvsim_fail_drive(1, pd); }, false},
        {"is pulled", [](uint16_t pd) { return mvsim_pull_drive(1, pd); }, false},
        {"fails, one step", [](uint16_t pd) { return mvsim_fail_drive(1, pd); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reload(with_spares());
        ASSERT_EQ(addArray({0, 1, 2}, kRaid5, 0, 10 * kGiB), 0u);
        ASSERT_EQ(migrate(0, {{0, 30 * kGiB, MigrateParam::kRaidUnchanged}}, {}), 0u);
        ASSERT_EQ(mvsim_advance_clock(TimeFor(40, kMigrationRate)), 0u);
        ASSERT_EQ(c.away(1), 0u);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdMigratingDegraded);
        EXPECT_EQ(PhyDrvInfo::ConfigState(drive(5).data()), PhyDrvInfo::kConfigGlobalSpare) << "busy: no rebuild yet";

        // 40 percent of the migration is done, so 60,000 s remain. The single step adds the full
        // 50,000 s of rebuild, 110,000 s in all, and both tasks must finish in it one after the
        // other. The other branch stops 20,000 s into the rebuild to look at the state between.
        if (c.leap) {
            ASSERT_EQ(mvsim_advance_clock(TimeFor(60, kMigrationRate) + TimeFor(100, kRebuildRate)), 0u);
        } else {
            ASSERT_EQ(mvsim_advance_clock(TimeFor(60, kMigrationRate) + TimeFor(40, kRebuildRate)), 0u);
            auto l = ld(0);
            EXPECT_EQ(LogDrvInfo::Capacity(l.data()), 30 * kGiB);
            EXPECT_EQ(LogDrvInfo::OpStatus(l.data()), kLdRebuilding);
            auto sp = drive(5);
            EXPECT_EQ(PhyDrvInfo::ConfigState(sp.data()), PhyDrvInfo::kConfigMember);
            EXPECT_EQ(PhyDrvInfo::SeqNo(sp.data()), 1);
            EXPECT_EQ(PhyDrvInfo::StatusWord(sp.data()),
                      OpStatus::MakePhyDrvStatus(1, OpStatus::PdRebuilding, OpStatus::ActRebuilding, 0));
            EXPECT_EQ(PhyDrvInfo::ConfigState(drive(6).data()), PhyDrvInfo::kConfigGlobalSpare) << "one spare is enough";
            // The spare stands where drive 1 was, in the middle of the list; it is not appended at
            // the end.
            EXPECT_EQ(state()["subsystems"][0]["arrays"][0]["drives"], nlohmann::json({0, 5, 2}));
            ASSERT_EQ(mvsim_advance_clock(TimeFor(60, kRebuildRate)), 0u);
        }
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdOnline);
        EXPECT_EQ(LogDrvInfo::Capacity(ld(0).data()), 30 * kGiB);
        EXPECT_EQ(PhyDrvInfo::StatusWord(drive(5).data()), OpStatus::MakePhyDrvStatus(1, OpStatus::PdOnline, 0, 0));
    }
}

// Two members down: the data is gone where the level keeps no copy of what both held.
TEST_F(Tasks, TwoMembersDownLoseTheDataOnlyWhereTheLevelDoes) {
    const struct Case {
        uint8_t raid;
        std::vector<uint16_t> drives;
        uint16_t axles;
        // Positions in the drives list, not drive ids. In RAID 10 on six drives, position 1 is
        // mirrored by 1 + 3 = 4, so losing 1 and 4 loses data. RAID 50 on six in 2 axles has
        // parity sets {0, 1, 2} and {3, 4, 5}, each able to lose one member.
        uint16_t first, second;
        uint32_t status;
    } cases[] = {
        {kRaid5, {0, 1, 2, 3}, 0, 0, 3, kLdOff},
        {kRaid1, {0, 1}, 0, 0, 1, kLdOff},
        {kRaid10, {0, 1, 2, 3}, 0, 0, 2, kLdOff},       // both halves of a mirror pair
        {kRaid10, {0, 1, 2, 3}, 0, 0, 3, kLdDegraded},  // one of each pair
        {kRaid10, {0, 1, 2, 3, 4, 5}, 0, 1, 4, kLdOff},
        {kRaid50, {0, 1, 2, 3, 4, 5}, 2, 0, 2, kLdOff},       // one parity set twice
        {kRaid50, {0, 1, 2, 3, 4, 5}, 2, 0, 3, kLdDegraded},  // one in each set
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "RAID 0x" << std::hex << int(c.raid) << std::dec << " on " << c.drives.size()
                                        << ", members " << c.first << " and " << c.second);
        // The scenario without spares is needed here: a spare would start a rebuild after the
        // first failure and hide the degraded state.
        reload(free_drives_scenario(kMigrationRate, kRebuildRate));
        ASSERT_EQ(addArray(c.drives, c.raid, 0, kGiB, 128, c.axles), 0u);
        ASSERT_EQ(mvsim_fail_drive(1, c.drives[c.first]), 0u);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdDegraded);
        // The second member is pulled, not failed, so that putting it back below restores it and
        // leaves just the first one missing.
        ASSERT_EQ(mvsim_pull_drive(1, c.drives[c.second]), 0u);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), c.status);
        ASSERT_EQ(mvsim_insert_drive(1, c.drives[c.second]), 0u);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdDegraded);
    }
}

// A rebuild's replacement holds none of the data until it ends: a member of the same array that
// goes down meanwhile counts with the replaced one, by the level's rules.
TEST_F(Tasks, AMemberDownDuringARebuildOfAnotherCountsWithTheReplacedOne) {
    const struct Case {
        uint8_t raid;
        // The RAID 50 cases use drive 7 as their sixth member because 5 and 6 are the spares.
        std::vector<uint16_t> drives;
        uint16_t axles;
        uint16_t first, second;  // sequence numbers: the first one's place the spare takes, then the second fails
        bool survives;
    } cases[] = {
        {kRaid5, {0, 1, 2}, 0, 1, 2, false},
        {kRaid1, {0, 1}, 0, 0, 1, false},
        {kRaid10, {0, 1, 2, 3}, 0, 0, 2, false},
        {kRaid10, {0, 1, 2, 3}, 0, 0, 1, true},
        {kRaid50, {0, 1, 2, 3, 4, 7}, 2, 0, 1, false},
        {kRaid50, {0, 1, 2, 3, 4, 7}, 2, 0, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "RAID 0x" << std::hex << int(c.raid) << std::dec << " on " << c.drives.size()
                                        << ", members " << c.first << " and " << c.second);
        reload(with_spares());
        ASSERT_EQ(addArray(c.drives, c.raid, 0, kGiB, 128, c.axles), 0u);
        const uint16_t replaced = c.drives[c.first], second = c.drives[c.second];
        ASSERT_EQ(mvsim_fail_drive(1, replaced), 0u);
        // The spare takes over at once, since no migration keeps the array busy, and of the two
        // spares it is drive 5. The later checks on drives 5 and 6 rely on that choice.
        ASSERT_EQ(PhyDrvInfo::SeqNo(drive(5).data()), c.first) << "spare 5 took over";
        ASSERT_EQ(mvsim_advance_clock(TimeFor(30, kRebuildRate)), 0u);
        ASSERT_EQ(mvsim_fail_drive(1, second), 0u);
        // Holds in both outcomes: either the first rebuild still occupies the array, or too little
        // is left to rebuild from.
        EXPECT_EQ(PhyDrvInfo::ConfigState(drive(6).data()), PhyDrvInfo::kConfigGlobalSpare);
        if (!c.survives) {
            EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdOff);
            // Nothing is left to rebuild from: the replacement is free again and the replaced
            // drive back in its place, so the array stays offline whatever the clock does.
            EXPECT_EQ(PhyDrvInfo::ConfigState(drive(5).data()), PhyDrvInfo::kConfigFree);
            auto r = drive(replaced);
            EXPECT_EQ(PhyDrvInfo::ConfigState(r.data()), PhyDrvInfo::kConfigMember);
            EXPECT_EQ(PhyDrvInfo::SeqNo(r.data()), c.first);
            ASSERT_EQ(mvsim_advance_clock(TimeFor(100, kRebuildRate)), 0u);
            EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdOff);
            EXPECT_EQ(PhyDrvInfo::ConfigState(drive(6).data()), PhyDrvInfo::kConfigGlobalSpare);
            // One of them back and the other's place can be rebuilt.
            ASSERT_EQ(mvsim_insert_drive(1, second), 0u);
            EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdDegraded);
            continue;
        }
        // The rebuild goes on; when it ends the second spare takes the second place.
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdRebuilding);
        // 35,000 s finish the first rebuild and 5,000 s more carry the second to 10 percent, so
        // the array is still rebuilding but onto drive 6. The 90 percent further down completes
        // it.
        ASSERT_EQ(mvsim_advance_clock(TimeFor(70, kRebuildRate) + TimeFor(10, kRebuildRate)), 0u);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdRebuilding);
        EXPECT_EQ(PhyDrvInfo::StatusWord(drive(5).data()), OpStatus::MakePhyDrvStatus(1, OpStatus::PdOnline, 0, 0));
        auto sp = drive(6);
        EXPECT_EQ(PhyDrvInfo::SeqNo(sp.data()), c.second);
        EXPECT_EQ(PhyDrvInfo::StatusWord(sp.data()),
                  OpStatus::MakePhyDrvStatus(1, OpStatus::PdRebuilding, OpStatus::ActRebuilding, 0));
        ASSERT_EQ(mvsim_advance_clock(TimeFor(90, kRebuildRate)), 0u);
        EXPECT_EQ(LogDrvInfo::OpStatus(ld(0).data()), kLdOnline);
    }
}

// Checks the three kinds of fault. "next" hits one call and is then spent, "after" lets the given
// number of calls through and hits the one that follows, and "always" stays until cleared. The
// journal must mark every call that was hit.
TEST_F(Tasks, FaultsFireAsAsked) {
    std::vector<uint8_t> b(kSubsystemInfoReplySize);
    ASSERT_EQ(mvsim_set_fault("r7_getSubsystemInfo", 257, "next", 0), 0u);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), 257u);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), 0u);

    // With a count of 2, calls one and two succeed, the third returns 0x1234 and the fourth
    // succeeds again.
    ASSERT_EQ(mvsim_set_fault("r7_getSubsystemInfo", 0x1234, "after", 2), 0u);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), 0u);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), 0u);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), 0x1234u);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), 0u);

    ASSERT_EQ(mvsim_set_fault("r7_addLogDrv", 0x8040, "always", 0), 0u);
    EXPECT_EQ(addLd(0, kRaid5, 9, kGiB), 0x8040u);
    EXPECT_EQ(addLd(0, kRaid5, 9, kGiB), 0x8040u);
    EXPECT_EQ(state()["subsystems"][0]["arrays"][0]["lds"].size(), 0u) << "a faulted change changes nothing";
    ASSERT_EQ(mvsim_clear_faults(nullptr), 0u);
    // The library is closed first so that the fault can hit a real opening. The failed
    // r7_initialize leaves it closed, which the next call reports as not initialized.
    r7_finalize();
    ASSERT_EQ(mvsim_set_fault("r7_initialize", 0x2019, "next", 0), 0u);
    std::vector<uint8_t> p(InitParam::kSize);
    InitParam::SetTag(p.data(), InitParam::kTag);
    EXPECT_EQ(r7_initialize(p.data()), 0x2019u);
    EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, b.data()), st::kNotInitialized);
    init();
    // A fault needs the full exported name with its r7_ prefix, a known kind and a nonzero status,
    // because 0 would mean success; each line breaks one of these rules.
    EXPECT_EQ(mvsim_set_fault("getSubsystemInfo", 1, "next", 0), st::kBadParam);
    EXPECT_EQ(mvsim_set_fault("r7_finalize", 1, "sometimes", 0), st::kBadParam);
    EXPECT_EQ(mvsim_set_fault("r7_finalize", 0, "next", 0), st::kBadParam);

    auto j = journal();
    size_t faulted = 0;
    // Entries without a fault mark count as false.
    for (auto& l : j) faulted += l.value("fault", false) ? 1 : 0;
    // One 257, one 0x1234, two 0x8040 and one 0x2019. The refused mvsim_set_fault calls add none.
    EXPECT_EQ(faulted, 5u);
}

// Each call is recorded with its decoded arguments, its address and its status, and a refused call
// is recorded just like one that worked.
TEST_F(Tasks, JournalDecodesEveryCall) {
    ASSERT_EQ(addArray({0, 1}, kRaid1, 3, kGiB), 0u);
    EXPECT_EQ(delLd(9), st::kNoLd);
    auto j = journal();
    // Must stop the test when it fails: the index j.size() - 2 below is unsigned and would wrap
    // around on a shorter journal.
    ASSERT_GE(j.size(), 3u);
    EXPECT_EQ(j[0]["call"], "r7_initialize");
    // Counted from the end, so calls made while the fixture starts do not shift the two entries of
    // interest.
    auto& add = j[j.size() - 2];
    EXPECT_EQ(add["call"], "r7_addDiskArray");
    EXPECT_EQ(add["args"]["drives"], nlohmann::json({0, 1}));
    EXPECT_EQ(add["args"]["ld"]["ldId"], 3);
    EXPECT_EQ(add["args"]["ld"]["size"], kGiB);
    EXPECT_EQ(add["address"], nlohmann::json({0, 1, 0}));
    EXPECT_EQ(add["status"], 0);
    auto& del = j.back();
    EXPECT_EQ(del["call"], "r7_delLogDrv");
    EXPECT_EQ(del["args"]["ldId"], 9);
    EXPECT_EQ(del["status"], st::kNoLd);
    size_t needed = 0;
    // With no buffer the call only reports, through its last argument, how much room the journal
    // needs.
    mvsim_read_journal(nullptr, 0, &needed);
    EXPECT_GT(needed, 100u);
}

}  // namespace
