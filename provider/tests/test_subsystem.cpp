// The subsystem object: its properties, its queries and the tree it builds and refreshes.
#include <gtest/gtest.h>

#include "tree_fixture.h"

using namespace treetest;

namespace {

// Gives a healthy starting plan that tests copy and then alter. Each drive is listed as id, bus,
// slot and serial, so id 2 sits on bus 1, slot 3, and slot 0 of bus 1 stays empty. Later lookups
// rely on these positions.
SubsystemPlan Base() {
    SubsystemPlan s;
    s.wwn = "2000000000000C0C";
    s.vendor = "V";
    s.model = "M";
    s.alias = "A";
    s.buses = 2;
    s.controllers = {ControllerJson(0, "5000000000000C01", "left"), ControllerJson(1, "5000000000000C02", "right")};
    s.ports = {PortJson(0, "2100000000000001"), PortJson(1, "2100000000000002")};
    s.drives = {DriveJson(0, 0, 0, "SER-A"), DriveJson(1, 0, 1, "SER-B"), DriveJson(2, 1, 3, "SER-C")};
    return s;
}

// Owns the two strings that GetProperties allocates. The struct starts zeroed, so the destructor
// is harmless when the call failed, and it also runs when an ASSERT leaves the test early.
struct Props {
    VDS_SUB_SYSTEM_PROP p{};
    ~Props() {
        CoTaskMemFree(p.pwszFriendlyName);
        CoTaskMemFree(p.pwszIdentification);
    }
};

// Puts two LDs in array 0 across drives 0 and 1, so the plan must contain drives with those ids.
std::string LunArray(const std::string& ld0, const std::string& ld1) {
    return "{\"id\":0,\"drives\":[0,1],\"lds\":[" + ld0 + "," + ld1 + "]}";
}
// The text is joined without escaping, so serial and wwn must not contain quotes or backslashes.
std::string Ld(int id, const std::string& serial, const std::string& wwn) {
    return "{\"id\":" + std::to_string(id) + ",\"raid\":0,\"size\":\"1GB\",\"serial\":\"" + serial +
           "\",\"wwn\":\"" + wwn + "\"}";
}

class SubSystem : public TreeFixture {
protected:
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. With no subsystem
    // it returns null, which is why callers check the pointer with ASSERT_TRUE before using it.
    CComPtr<IVdsSubSystem> LoadOne(const SubsystemPlan& plan) {
        SetScenario(Scenario({plan}));
        EXPECT_EQ(S_OK, Load());
        auto subs = SubSystems();
        EXPECT_EQ(1u, subs.size());
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
};

}  // namespace

TEST_F(SubSystem, PropertiesComeFromTheSubsystemRecord) {
    auto sub = LoadOne(Base());
    ASSERT_TRUE(sub);
    Props pr;
    ASSERT_EQ(S_OK, sub->GetProperties(&pr.p));
    // The friendly name is vendor, model and alias joined by single spaces.
    EXPECT_EQ("V M A", WideToUtf8(pr.p.pwszFriendlyName));
    EXPECT_FALSE(WideToUtf8(pr.p.pwszIdentification).empty());
    EXPECT_EQ(0xBu, pr.p.ulFlags);
    // Eight adjacent bits are set, from 0x2000 up to 0x100000. The trace test expects the same
    // mask as text.
    EXPECT_EQ(0x1FE000u, pr.p.ulStripeSizeFlags);
    EXPECT_EQ(VDS_SSS_ONLINE, pr.p.status);
    EXPECT_EQ(VDS_H_HEALTHY, pr.p.health);
    EXPECT_EQ(2, pr.p.sNumberOfInternalBuses);
    EXPECT_EQ(15, pr.p.sMaxNumberOfSlotsEachBus);
    EXPECT_EQ(2, pr.p.sMaxNumberOfControllers);
    EXPECT_EQ(9, pr.p.sRebuildPriority);
    EXPECT_EQ(E_POINTER, sub->GetProperties(nullptr));
}

TEST_F(SubSystem, ReenumerateRereadsTheRecord) {
    auto plan = Base();
    auto sub = LoadOne(plan);
    ASSERT_TRUE(sub);
    // The id is kept as text before the refresh, to show that a new alias changes the name but not
    // the identity.
    const std::string id = GuidText(IdOf(sub));
    plan.alias = "renamed";
    // Editing the local plan has no effect by itself; the new record reaches the provider through
    // SetScenario, and Reenumerate then picks it up.
    SetScenario(Scenario({plan}));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    Props pr;
    ASSERT_EQ(S_OK, sub->GetProperties(&pr.p));
    EXPECT_EQ("V M renamed", WideToUtf8(pr.p.pwszFriendlyName));
    EXPECT_EQ(id, GuidText(pr.p.id));
}

TEST_F(SubSystem, SubsystemWithoutDrivesOrLdsHasEmptyListsAndSoDoesOneThatLosesAll) {
    SubsystemPlan s;
    s.controllers = {ControllerJson(0, "5000000000000E01")};
    s.ports = {PortJson(0, "2100000000000001"), PortJson(1, "2100000000000002")};
    auto sub = LoadOne(s);
    ASSERT_TRUE(sub);
    EXPECT_EQ(1u, Controllers(sub).size());
    EXPECT_TRUE(Drives(sub).empty());
    EXPECT_TRUE(Luns(sub).empty());
    // The library now reports no controller either.
    s.controllers.clear();
    SetScenario(Scenario({s}));
    // A refresh that finds no controller is still a success: it drops the one built earlier
    // instead of keeping stale objects or reporting an error.
    EXPECT_EQ(S_OK, sub->Reenumerate());
    EXPECT_TRUE(Controllers(sub).empty());
    EXPECT_TRUE(Drives(sub).empty());
    EXPECT_TRUE(Luns(sub).empty());
}

TEST_F(SubSystem, BuildAndRefreshReadEveryController) {
    auto sub = LoadOne(Base());
    ASSERT_TRUE(sub);
    auto first = Controllers(sub);
    ASSERT_EQ(2u, first.size());
    // The kind test of discovery and the revision read ask for the first controller alone; the
    // tree's own read (into its 65535-byte buffer) asks for all of them.
    int treeReads = 0;
    // The journal is read before Reenumerate, so only calls made up to this point are counted.
    for (auto& line : JournalLines("r7_getControllerInfo")) {
        if (line.find("\"size\":65535") == std::string::npos) continue;
        ++treeReads;
        EXPECT_NE(std::string::npos, line.find("\"count\":2")) << line;
    }
    // One query must cover both controllers; a loop asking for them one by one would fail this
    // count or the check on "count" above.
    EXPECT_EQ(1, treeReads);
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto second = Controllers(sub);
    ASSERT_EQ(2u, second.size());
    // Both are found again by their WWN.
    EXPECT_EQ(first[0].p, second[0].p);
    EXPECT_EQ(first[1].p, second[1].p);
}

// Calls Load directly because LoadOne expects success. A failed controller read has to surface as
// E_FAIL from the whole load, not as a subsystem without controllers.
TEST_F(SubSystem, FailedControllerQueryFailsTheBuild) {
    SetScenario(Scenario({Base()}));
    // The discovery's kind test reads the first controller; the build's own read fails.
    FailCall("r7_getControllerInfo", 5, "after", 1);
    EXPECT_EQ(E_FAIL, Load());
    EXPECT_NE(std::string::npos, Trace().find("CMorvaneSubSystem::_InitControllers(), r7_getControllerInfo() failed"));
}

TEST_F(SubSystem, GetDriveFindsTheDriveByBusAndSlot) {
    auto sub = LoadOne(Base());
    ASSERT_TRUE(sub);
    CComPtr<IVdsDrive> drive;
    ASSERT_EQ(S_OK, sub->GetDrive(1, 3, &drive));
    VDS_DRIVE_PROP dp{};
    ASSERT_EQ(S_OK, drive->GetProperties(&dp));
    EXPECT_EQ(1, dp.sInternalBusNumber);
    EXPECT_EQ(3, dp.sSlotNumber);
    // A drive's property struct has its own allocated strings, which Props does not cover, so they
    // are freed by hand.
    CoTaskMemFree(dp.pwszFriendlyName);
    CoTaskMemFree(dp.pwszIdentification);
    // The map's reference, the test's, and none more.
    EXPECT_EQ(2u, RefCount(drive));

    // Covers a negative bus, a negative slot, an empty slot on an existing bus, and bus 2, which
    // is one past the last of the two buses. Each must give "not found" and leave the out pointer
    // null.
    struct { SHORT bus, slot; } misses[] = {{-1, 0}, {0, -1}, {1, 0}, {2, 0}};
    for (auto m : misses) {
        CComPtr<IVdsDrive> none;
        EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, sub->GetDrive(m.bus, m.slot, &none)) << m.bus << "," << m.slot;
        EXPECT_FALSE(none);
    }
    // Drive 0,0 exists, so the error can only come from the null out pointer.
    EXPECT_EQ(E_POINTER, sub->GetDrive(0, 0, nullptr));
}

TEST_F(SubSystem, StatusSettersAreRefused) {
    auto sub = LoadOne(Base());
    ASSERT_TRUE(sub);
    // The value is checked before the request is refused: 1, 2, 4 and 5 are accepted as statuses
    // and get "not supported", while 0, 3 and 9 are invalid arguments.
    struct { int status; HRESULT hr; } cases[] = {{0, E_INVALIDARG}, {1, VDS_E_NOT_SUPPORTED}, {2, VDS_E_NOT_SUPPORTED},
                                                  {3, E_INVALIDARG}, {4, VDS_E_NOT_SUPPORTED}, {5, VDS_E_NOT_SUPPORTED},
                                                  {9, E_INVALIDARG}};
    for (auto c : cases) EXPECT_EQ(c.hr, sub->SetStatus(static_cast<VDS_SUB_SYSTEM_STATUS>(c.status))) << c.status;
    VDS_OBJECT_ID id{};
    // Each list is a pointer with a count. Null with count 0 is a valid empty list and reaches the
    // refusal; null with a count above 0 is an invalid argument, in the first list or the second.
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, sub->SetControllerStatus(nullptr, 0, nullptr, 0));
    EXPECT_EQ(E_INVALIDARG, sub->SetControllerStatus(nullptr, 1, nullptr, 0));
    EXPECT_EQ(E_INVALIDARG, sub->SetControllerStatus(&id, 1, nullptr, 2));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, sub->SetControllerStatus(&id, 1, nullptr, 0));
}

TEST_F(SubSystem, GetProviderGivesTheProvider) {
    auto sub = LoadOne(Base());
    ASSERT_TRUE(sub);
    CComPtr<IVdsProvider> p;
    ASSERT_EQ(S_OK, sub->GetProvider(&p));
    // COM guarantees a stable pointer for one object only when IUnknown is queried, so both sides
    // are reduced to it before comparing.
    CComPtr<IUnknown> a, b;
    p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    Provider()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    EXPECT_EQ(a.p, b.p);
    EXPECT_EQ(E_POINTER, sub->GetProvider(nullptr));
}

TEST_F(SubSystem, DrivesThatExchangeIdsKeepTheirObjects) {
    auto plan = Base();
    auto sub = LoadOne(plan);
    ASSERT_TRUE(sub);
    CComPtr<IVdsDrive> a, b;
    ASSERT_EQ(S_OK, sub->GetDrive(0, 0, &a));
    ASSERT_EQ(S_OK, sub->GetDrive(0, 1, &b));
    // SER-A goes from id 0 to 1 and SER-B from 1 to 0, while both stay in their slots. A refresh
    // that matched by id would swap the objects, and one that moved entries one at a time could
    // overwrite one drive with the other.
    plan.drives = {DriveJson(1, 0, 0, "SER-A"), DriveJson(0, 0, 1, "SER-B"), DriveJson(2, 1, 3, "SER-C")};
    SetScenario(Scenario({plan}));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    CComPtr<IVdsDrive> a2, b2;
    ASSERT_EQ(S_OK, sub->GetDrive(0, 0, &a2));
    ASSERT_EQ(S_OK, sub->GetDrive(0, 1, &b2));
    EXPECT_EQ(a.p, a2.p);
    EXPECT_EQ(b.p, b2.p);
    EXPECT_EQ(3u, Drives(sub).size());
    // Each is still held by the map once.
    EXPECT_EQ(3u, RefCount(a));
}

TEST_F(SubSystem, DriveReplacedUnderTheSameIdTakesTheKeyInTheSameRefresh) {
    auto plan = Base();
    auto sub = LoadOne(plan);
    ASSERT_TRUE(sub);
    CComPtr<IVdsDrive> old;
    ASSERT_EQ(S_OK, sub->GetDrive(0, 0, &old));
    const std::string oldId = GuidText(IdOf(old));
    // Id, bus and slot stay the same and only the serial differs, so the serial alone marks this
    // as another drive.
    plan.drives[0] = DriveJson(0, 0, 0, "SER-NEW");
    SetScenario(Scenario({plan}));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    CComPtr<IVdsDrive> now;
    ASSERT_EQ(S_OK, sub->GetDrive(0, 0, &now));
    // The test still holds the old drive, so its address cannot have been reused and different
    // pointers really mean different objects.
    EXPECT_NE(old.p, now.p);
    EXPECT_NE(oldId, GuidText(IdOf(now)));
    EXPECT_EQ(3u, Drives(sub).size());
    // The old drive was let go by the map.
    EXPECT_EQ(1u, RefCount(old));
}

TEST_F(SubSystem, LunsThatExchangeIdsKeepTheirObjects) {
    auto plan = Base();
    plan.arrays = {LunArray(Ld(0, "LD-S0", "6000000000000001"), Ld(1, "LD-S1", "6000000000000002"))};
    auto sub = LoadOne(plan);
    ASSERT_TRUE(sub);
    auto before = Luns(sub);
    ASSERT_EQ(2u, before.size());
    // Serial and WWN stay together while the two ids trade places, so LD-S0 now has id 1 and must
    // still be the object it was.
    plan.arrays = {LunArray(Ld(1, "LD-S0", "6000000000000001"), Ld(0, "LD-S1", "6000000000000002"))};
    SetScenario(Scenario({plan}));
    EXPECT_EQ(S_OK, sub->Reenumerate());
    auto after = Luns(sub);
    ASSERT_EQ(2u, after.size());
    // Key order follows the LD ids: the objects swapped places.
    EXPECT_EQ(before[0].p, after[1].p);
    EXPECT_EQ(before[1].p, after[0].p);
}

TEST_F(SubSystem, LunGoneOutsideLeavesAndLunMadeOutsideArrives) {
    auto plan = Base();
    plan.arrays = {LunArray(Ld(0, "LD-S0", "6000000000000001"), Ld(1, "LD-S1", "6000000000000002"))};
    auto sub = LoadOne(plan);
    ASSERT_TRUE(sub);
    auto before = Luns(sub);
    ASSERT_EQ(2u, before.size());
    // One LD leaves and another arrives, so the count stays at 2 and cannot reveal the change; the
    // pointer comparisons below do.
    plan.arrays = {LunArray(Ld(0, "LD-S0", "6000000000000001"), Ld(2, "LD-S2", "6000000000000003"))};
    SetScenario(Scenario({plan}));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto after = Luns(sub);
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(before[0].p, after[0].p);
    EXPECT_NE(before[1].p, after[1].p);
}

TEST_F(SubSystem, TraceLinesOfTheBuild) {
    auto sub = LoadOne(Base());
    ASSERT_TRUE(sub);
    const std::string t = Trace();
    // Each text is searched for literally anywhere in the trace, so spelling, case and leading
    // blanks must match the provider's output exactly, but the order of the lines is not checked.
    for (const char* line : {"CMorvaneProvider::_InitObjects()", "CMorvaneProvider::_AddSubSystem()",
                             "\tsubsys 1 WWN = ", "CMorvaneSubSystem::CMorvaneSubSystem()",
                             "CMorvaneSubSystem::Initialize() OID:", "CMorvaneSubSystem::_InitProperties()",
                             "    stripe sizes = 0x1FE000", "    friendly name: V M A", "    identification: ",
                             "CMorvaneSubSystem::_InitControllers() - subsys 1 ctrl 0",
                             "CMorvaneSubSystem::_CreateController() - subsys 1 ctrl 0",
                             "CMorvaneSubSystem::_InitDrives() - subsys 1 ctrl 0",
                             "CMorvaneSubSystem::_InitLuns() - subsys 1 ctrl 0",
                             "CMorvaneSubSystem::_UpdateDriveExtents() - subsys 1 ctrl 0",
                             "CMorvaneSubSystem::_InitObjects()() exit with result 0x00000000L",
                             "CMorvaneSubSystem::LogObject()", "    Subsystem Id: 1",
                             "    Friendly Name: V M A Identification: ", "    Stripe Sizes: 0x1FE000",
                             "CMorvaneSubsystem::Initialize() exit with result 0x00000000L",
                             "CMorvaneProvider::_AddSubSystem() exit with result 0x00000000L"})
        EXPECT_NE(std::string::npos, t.find(line)) << line;

    // The mark separates the refresh from the build, so lines written during the load cannot
    // satisfy the checks below.
    MarkTrace();
    ASSERT_EQ(S_OK, sub->Reenumerate());
    const std::string r = TraceSinceMark();
    for (const char* line : {"CMorvaneSubSystem::Reenumerate()", "\tsubsys 1 ctrl 0",
                             "CMorvaneSubSystem::RefreshSubSystem()", "CMorvaneSubSystem::_RefreshProperties()",
                             "CMorvaneSubSystem::_RefreshObjects() OID:", "CMorvaneSubSystem::_RefreshControllers()",
                             "CMorvaneSubSystem::_RefreshDrives()", "CMorvaneSubSystem::_RefreshLuns()",
                             "CMorvaneSubSystem::_RefreshObjects() exit with result 0x00000000L",
                             "CMorvaneSubSystem::Reenumerate() exit with result 0x00000000L"})
        EXPECT_NE(std::string::npos, r.find(line)) << line;
}

TEST_F(SubSystem, DrivesAreReadOneBusOfSlotsAtATimeUpToBusesTimesSlots) {
    auto plan = Base();
    plan.drives.clear();
    // Fills every slot of both buses: drive 17, for example, lands on bus 1, slot 2.
    for (int i = 0; i < 30; ++i) plan.drives.push_back(DriveJson(i, i / 15, i % 15, "SER-" + std::to_string(i)));
    auto sub = LoadOne(plan);
    ASSERT_TRUE(sub);
    EXPECT_EQ(30u, Drives(sub).size());
    std::vector<std::string> batches;
    for (auto& line : JournalLines("r7_getPhyDrvInfo"))
        if (line.find("\"count\":15") != std::string::npos) batches.push_back(line);
    // Two full batches reach 2 buses x 15 slots: no third query.
    ASSERT_EQ(2u, batches.size());
    // The comma after the number closes the match, so 15 would not also match 150.
    EXPECT_NE(std::string::npos, batches[0].find("\"firstId\":0,"));
    EXPECT_NE(std::string::npos, batches[1].find("\"firstId\":15,"));
}

TEST_F(SubSystem, LunsAreReadSixteenAtATimeAndAtMost256) {
    auto plan = Base();
    // The base drives are replaced because each array below uses the one drive that carries its
    // own id.
    plan.drives.clear();
    plan.arrays.clear();
    // 8 arrays of one drive, 32 LDs each: the most logical drives a subsystem holds.
    for (int a = 0; a < 8; ++a) {
        plan.drives.push_back(DriveJson(a, a / 15, a % 15, "SER-" + std::to_string(a)));
        std::string lds;
        for (int j = 0; j < 32; ++j) {
            // Ids run without gaps across the arrays: array 7, LD 31 gives 7 * 32 + 31 = 255, the
            // last of 256.
            int id = a * 32 + j;
            // The std::string makes this a string concatenation; two plain literals cannot be
            // added.
            lds += (j ? "," : "") + std::string("{\"id\":") + std::to_string(id) + ",\"raid\":0,\"size\":\"16MB\"}";
        }
        plan.arrays.push_back("{\"id\":" + std::to_string(a) + ",\"drives\":[" + std::to_string(a) + "],\"lds\":[" +
                              lds + "]}");
    }
    auto sub = LoadOne(plan);
    ASSERT_TRUE(sub);
    EXPECT_EQ(256u, Luns(sub).size());
    std::vector<std::string> batches;
    for (auto& line : JournalLines("r7_getLogDrvInfo"))
        if (line.find("\"count\":16") != std::string::npos) batches.push_back(line);
    // Sixteen full batches make 256 and end the list.
    ASSERT_EQ(16u, batches.size());
    // The last batch starts at 15 * 16 = 240 and covers ids 240 to 255.
    EXPECT_NE(std::string::npos, batches[15].find("\"firstId\":240,"));
}
