// Drives: their properties and extents, from simulator scenarios through the module.
#include "machine.h"
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <comrt/testhooks.h>

#include "test_drive_common.h"

using namespace objtest;

namespace {

// The ull suffix keeps every product built on this constant in 64-bit arithmetic. With it the
// usable size below comes to 1023 MiB, or 1072693248 bytes.
constexpr ULONGLONG kMiB = 1024ull * 1024;
// A 1 GiB drive offers its capacity cut to whole MiB, less one MiB, to disk arrays.
constexpr ULONGLONG kUsable1GiB = 1024 * kMiB - kMiB;

// The tests get a subsystem from LoadScenario, then pick drives out of it with DriveAt.
class DriveTree : public TreeFixture {
protected:
    // The scenario has to be set before Load, which reads it. An empty pointer comes back when no
    // subsystem was found, so callers assert on the result before they use it.
    CComPtr<IVdsSubSystem> LoadScenario(const std::string& json) {
        SetScenario(json);
        EXPECT_EQ(S_OK, Load());
        auto subs = SubSystems();
        EXPECT_EQ(1u, subs.size());
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
    // The drive of a subsystem by its bus and slot.
    static CComPtr<IVdsDrive> DriveAt(IVdsSubSystem* s, int id) {
        // Fifteen slots make a bus, the same split that Drive() writes into the JSON: id 17 is bus
        // 1, slot 2.
        CComPtr<IVdsDrive> d;
        EXPECT_EQ(S_OK, s->GetDrive((SHORT)(id / 15), (SHORT)(id % 15), &d));
        return d;
    }
};

}  // namespace

// ---------------------------------------------------------------- through the module

TEST_F(DriveTree, PropertiesFromTheDriveRecord) {
    // Drive 2 is made a hot spare by the extra "spares" key. Drive 0 has a capacity that is not a
    // whole number of MiB, which shows that the properties give the recorded size, 10240000 bytes,
    // and not the rounded one that extents use.
    auto sub = LoadScenario(OneSubsystem(
        {Drive(0, "AB12", "10000KiB", "MX-1"), Drive(1, "CD34", "1GiB", "MX-2", "fast one"), Drive(2, "EF56")}, {},
        "\"spares\":[2]"));
    ASSERT_TRUE(sub);
    // The friendly name is the model, a space and the alias. The space stays when the alias is
    // empty, hence "MX-1 " with its trailing blank.
    struct Case {
        int id;
        const char* name;
        const char* ident;
        ULONGLONG size;
        ULONG flags;
    } cases[] = {
        {0, "MX-1 ", "S/N: AB12", 10000ull * 1024, 0},
        {1, "MX-2 fast one", "S/N: CD34", 1024 * kMiB, 0},
        {2, "MV-DRIVE ", "S/N: EF56", 1024 * kMiB, VDS_DRF_HOTSPARE},
    };
    for (const auto& c : cases) {
        auto d = DriveAt(sub, c.id);
        ASSERT_TRUE(d);
        // Declared inside the loop so that each pass frees the strings it was given.
        DriveProps pr;
        ASSERT_EQ(S_OK, d->GetProperties(&pr.p));
        EXPECT_EQ(c.name, WideToUtf8(pr.p.pwszFriendlyName));
        EXPECT_EQ(c.ident, WideToUtf8(pr.p.pwszIdentification));
        EXPECT_EQ(c.size, pr.p.ullSize);
        EXPECT_EQ(c.flags, pr.p.ulFlags);
        EXPECT_EQ(c.id / 15, pr.p.sInternalBusNumber);
        EXPECT_EQ(c.id % 15, pr.p.sSlotNumber);
        EXPECT_EQ(VDS_DRS_ONLINE, pr.p.status);
        EXPECT_EQ(VDS_H_HEALTHY, pr.p.health);
        EXPECT_TRUE(SameId(IdOf(d), pr.p.id));

        CComPtr<IVdsSubSystem> owner;
        ASSERT_EQ(S_OK, d->GetSubSystem(&owner));
        EXPECT_TRUE(SameId(IdOf(sub), IdOf(owner)));
    }
    auto d0 = DriveAt(sub, 0);
    EXPECT_EQ(E_POINTER, d0->GetProperties(nullptr));
    EXPECT_EQ(E_POINTER, d0->GetSubSystem(nullptr));
    CComPtr<IVdsMaintenance> m;
    ASSERT_EQ(S_OK, d0->QueryInterface(IID_IVdsMaintenance, reinterpret_cast<void**>(&m)));
    // A known operation is refused as unsupported, while 6, one past Ping, the last value of the
    // enumeration, is refused as a bad argument.
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, m->StartMaintenance(BlinkLight));
    EXPECT_EQ(E_INVALIDARG, m->PulseMaintenance(static_cast<VDS_MAINTENANCE_OPERATION>(6), 1));
}

TEST_F(DriveTree, DriveStatesReachTheProperties) {
    // Status and health are separate answers: a drive with a predicted failure stays online but is
    // failing, and a missing one is offline with unknown health.
    struct Case {
        const char* state;
        VDS_DRIVE_STATUS status;
        VDS_HEALTH health;
    } cases[] = {
        {"online", VDS_DRS_ONLINE, VDS_H_HEALTHY},
        {"predictive failure", VDS_DRS_ONLINE, VDS_H_FAILING},
        {"offline", VDS_DRS_OFFLINE, VDS_H_HEALTHY},
        {"failed", VDS_DRS_FAILED, VDS_H_FAILED},
        {"missing", VDS_DRS_OFFLINE, VDS_H_UNKNOWN},
    };
    std::vector<std::string> drives;
    for (int i = 0; i < 5; ++i) {
        std::string d = Drive(i, "ST" + std::to_string(i));
        // Drive() has no parameter for the state, so the closing brace is cut off, the state
        // member added and the brace put back. Drive i carries the state of cases[i].
        drives.push_back(d.substr(0, d.size() - 1) + ",\"state\":\"" + cases[i].state + "\"}");
    }
    auto sub = LoadScenario(OneSubsystem(drives, {}));
    ASSERT_TRUE(sub);
    for (int i = 0; i < 5; ++i) {
        DriveProps pr;
        ASSERT_EQ(S_OK, DriveAt(sub, i)->GetProperties(&pr.p));
        EXPECT_EQ(cases[i].status, pr.p.status) << cases[i].state;
        EXPECT_EQ(cases[i].health, pr.p.health) << cases[i].state;
    }
}

TEST_F(DriveTree, ExtentsOfFreeAndMemberDrives) {
    // Both LDs are RAID 1 over two drives, so each takes its full size on either member. Drive 2
    // stays outside the array.
    auto sub = LoadScenario(OneSubsystem(
        DriveList(3), {Array(0, {0, 1}, {Ld(0, "1", "100MiB"), Ld(1, "1", "200MiB")})}));
    ASSERT_TRUE(sub);
    auto luns = Luns(sub);
    ASSERT_EQ(2u, luns.size());

    // Outside any array: one free extent of the usable capacity.
    auto free = ExtentsOf(DriveAt(sub, 2));
    ASSERT_EQ(1u, free.size());
    EXPECT_EQ(kUsable1GiB, free[0].ullSize);
    EXPECT_FALSE(free[0].bUsed);
    EXPECT_TRUE(SameId(GUID_NULL, free[0].LunId));
    EXPECT_TRUE(SameId(IdOf(DriveAt(sub, 2)), free[0].id));

    // A member: the LDs in the array's order, then the free fragment.
    for (int pd : {0, 1}) {
        // Both sides of the mirror must report the same layout, each under its own drive id.
        auto d = DriveAt(sub, pd);
        auto e = ExtentsOf(d);
        ASSERT_EQ(3u, e.size()) << pd;
        EXPECT_EQ(100 * kMiB, e[0].ullSize);
        EXPECT_TRUE(e[0].bUsed);
        EXPECT_TRUE(SameId(IdOf(luns[0]), e[0].LunId));
        EXPECT_EQ(200 * kMiB, e[1].ullSize);
        EXPECT_TRUE(SameId(IdOf(luns[1]), e[1].LunId));
        // 1023 MiB usable less 100 and 200 MiB leaves 723 MiB.
        EXPECT_EQ(kUsable1GiB - 300 * kMiB, e[2].ullSize);
        EXPECT_FALSE(e[2].bUsed);
        for (auto& x : e) EXPECT_TRUE(SameId(IdOf(d), x.id));
    }
    // The two output pointers are checked separately, so each is passed as null once.
    VDS_DRIVE_EXTENT* a = nullptr;
    LONG n = 0;
    EXPECT_EQ(E_POINTER, DriveAt(sub, 0)->QueryExtents(nullptr, &n));
    EXPECT_EQ(E_POINTER, DriveAt(sub, 0)->QueryExtents(&a, nullptr));
}

TEST_F(DriveTree, UnusedExtentsWithheldWhenConfigured) {
    // The stream is a temporary, closed at the end of this statement, so the settings are on disk
    // before LoadScenario loads the module.
    std::ofstream(mvtest::DriveC(m_dir) + "mvvds10_fc.conf") << "TraceLevel=3\nReportUnusedExtent=0\n";
    auto sub = LoadScenario(OneSubsystem(DriveList(3), {Array(0, {0, 1}, {Ld(0, "1", "100MiB"), Ld(1, "1", "200MiB")})}));
    ASSERT_TRUE(sub);
    auto e = ExtentsOf(DriveAt(sub, 0));
    ASSERT_EQ(2u, e.size());
    EXPECT_TRUE(e[0].bUsed);
    EXPECT_TRUE(e[1].bUsed);

    // The odd starting values prove that the call itself writes null and 0. A free drive with its
    // only extent withheld is still a success, with an empty result.
    VDS_DRIVE_EXTENT* a = reinterpret_cast<VDS_DRIVE_EXTENT*>(1);
    LONG n = -1;
    EXPECT_EQ(S_OK, DriveAt(sub, 2)->QueryExtents(&a, &n));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(0, n);
}

TEST_F(DriveTree, LogicalDriveMissingFromTheLunMapEndsTheWalkButKeepsTheFreeSpace) {
    // Only LD 1 exists at first, so the LUN map holds it before the array changes.
    auto sub = LoadScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(1, "1", "200MiB")})}));
    ASSERT_TRUE(sub);
    // LD 0 appears in front of LD 1; its object cannot be made (its disk array cannot be read
    // that once), so the array holds an LD that the LUN map lacks.
    SetScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB"), Ld(1, "1", "200MiB")})}));
    // The fault hits a single call, so the drive's own later read of the array succeeds and meets
    // LD 0 without a LUN.
    FailCall("r7_getDiskArrayConfig", 0x2019, "next");
    // Only text traced after this mark is searched, which keeps output of the first load out of
    // the check.
    MarkTrace();
    EXPECT_EQ(E_FAIL, sub->Reenumerate());
    EXPECT_NE(std::string::npos, TraceSinceMark().find("m_pSubSystem->GetLun(LdId 0) failed"));
    EXPECT_EQ(1u, Luns(sub).size());
    auto e = ExtentsOf(DriveAt(sub, 0));
    // The walk stops at LD 0, so LD 1 gets no extent although its LUN exists. The free space still
    // subtracts both LDs: 1023 - 300 = 723 MiB.
    ASSERT_EQ(1u, e.size());
    EXPECT_FALSE(e[0].bUsed);
    EXPECT_EQ(kUsable1GiB - 300 * kMiB, e[0].ullSize);

    ClearFaults();
    // Without the fault a second pass makes the LUN for LD 0, and the drive is back to two used
    // extents and a free one.
    EXPECT_EQ(S_OK, sub->Reenumerate());
    EXPECT_EQ(3u, ExtentsOf(DriveAt(sub, 0)).size());
}

TEST_F(DriveTree, RefreshedDriveKeepsItsIdAndFollowsItsRecord) {
    // Just the alias varies; model and serial number stay the same, and those are what identify a
    // drive.
    auto json = [](const std::string& alias) { return OneSubsystem({Drive(0, "AB12", "1GiB", "MX-1", alias)}, {}); };
    auto sub = LoadScenario(json(""));
    ASSERT_TRUE(sub);
    // This pointer is taken before the refresh and queried after it, so the new name must reach
    // the existing object and not only a replacement.
    auto d = DriveAt(sub, 0);
    const GUID id = IdOf(d);
    SetScenario(json("renamed"));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    DriveProps pr;
    ASSERT_EQ(S_OK, d->GetProperties(&pr.p));
    EXPECT_EQ("MX-1 renamed", WideToUtf8(pr.p.pwszFriendlyName));
    EXPECT_TRUE(SameId(id, pr.p.id));
}

TEST_F(DriveTree, CopiesThatCannotBeAllocatedLeaveNothingBehind) {
    auto sub = LoadScenario(OneSubsystem(DriveList(1), {}));
    ASSERT_TRUE(sub);
    auto d = DriveAt(sub, 0);
    // GetProperties copies two strings. Failing the first allocation tests the plain case; failing
    // the second requires the first copy to be freed and its pointer cleared.
    for (ULONG n = 1; n <= 2; ++n) {
        const LONG live = comrt_TestLiveBlocks();
        DriveProps pr;
        comrt_TestFailAlloc(n, FALSE);
        EXPECT_EQ(E_OUTOFMEMORY, d->GetProperties(&pr.p)) << n;
        // The failure is switched off before anything else runs, so it cannot reach a later
        // allocation.
        comrt_TestResetAllocFailure();
        EXPECT_EQ(nullptr, pr.p.pwszFriendlyName);
        EXPECT_EQ(nullptr, pr.p.pwszIdentification);
        EXPECT_EQ(live, comrt_TestLiveBlocks()) << n;
    }
    VDS_DRIVE_EXTENT* a = nullptr;
    LONG count = -1;
    comrt_TestFailAlloc(1, FALSE);
    EXPECT_EQ(E_OUTOFMEMORY, d->QueryExtents(&a, &count));
    comrt_TestResetAllocFailure();
    EXPECT_EQ(nullptr, a);
    // On failure the count keeps the caller's value, while the array pointer is null.
    EXPECT_EQ(-1, count);
    // Only the copy failed; the drive's own extent list is intact and can be queried again.
    EXPECT_EQ(1u, ExtentsOf(d).size());
}
