// Discovery: which subsystems get objects, and how they keep them across rediscoveries.
#include <gtest/gtest.h>

#include "tree_fixture.h"

using namespace treetest;

namespace {

// Sub() cuts the last four characters out of this WWN for the alias and the drive serial: "0A0A"
// gives "sub-0A0A" and "SER-0A0A". The two WWNs must therefore differ in that tail for the tests
// to tell the subsystems apart.
constexpr char kWwnA[] = "2000000000000A0A";
constexpr char kWwnB[] = "2000000000000B0B";

// One controller, two ports and one drive. The port WWNs are the same for every plan, so only the
// WWN, the controller WWN and what is cut from the WWN set two plans apart. The WWN needs at least
// 12 characters, or substr throws. Kind 2 is the one the tests expect to be served.
SubsystemPlan Sub(const std::string& wwn, const std::string& ctrlWwn, int kind = 2) {
    SubsystemPlan s;
    s.wwn = wwn;
    s.alias = "sub-" + wwn.substr(12);
    s.controllers = {ControllerJson(0, ctrlWwn, "c0", kind)};
    s.ports = {PortJson(0, "2100000000000001"), PortJson(1, "2100000000000002")};
    s.drives = {DriveJson(0, 0, 0, "SER-" + wwn.substr(12))};
    return s;
}

// Matches do not overlap, as the search resumes after the whole match. The text looked for must
// not be empty: the position would then never advance and the loop never end.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// No SetUp of its own: each test sets its scenario and any failing call first and loads
// afterwards, because the load itself is often what is being tested.
class Discovery : public TreeFixture {};

}  // namespace

TEST_F(Discovery, NoSubsystemLoadsWithoutTakingTheLockAndListsNothing) {
    ASSERT_EQ(S_OK, Load());
    // Counted before SubSystems() is called, so the trace holds the load alone.
    EXPECT_EQ(0u, Count(Trace(), "CMorvaneProvider::Lock("));
    EXPECT_TRUE(SubSystems().empty());
}

TEST_F(Discovery, SubsystemOfAnotherKindIsSkippedWithoutMessage) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01", 3), Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, Load());
    auto subs = SubSystems();
    ASSERT_EQ(1u, subs.size());
    VDS_SUB_SYSTEM_PROP prop{};
    ASSERT_EQ(S_OK, subs[0]->GetProperties(&prop));
    // "0B0B" is the tail of kWwnB, so the object that remains is the scenario's second subsystem
    // and not the skipped first one.
    EXPECT_NE(std::string::npos, WideToUtf8(prop.pwszFriendlyName).find("sub-0B0B"));
    // The strings in the property structure belong to the caller.
    CoTaskMemFree(prop.pwszFriendlyName);
    CoTaskMemFree(prop.pwszIdentification);
    EXPECT_EQ(0u, Count(Trace(), "r7_getSubsystemInfo(subsys"));
}

TEST_F(Discovery, ReenumerateWithoutChangeKeepsObjectsAndRefreshesEachOncePerPass) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01"), Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, Load());
    auto before = SubSystems();
    ASSERT_EQ(2u, before.size());
    for (int pass = 0; pass < 2; ++pass) {
        // Marked anew in each pass: the count of 2 below is one refresh per subsystem, and an
        // unmarked trace would show 4 in the second pass.
        MarkTrace();
        ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
        EXPECT_EQ(2u, Count(TraceSinceMark(), "CMorvaneSubSystem::RefreshSubSystem() exit with result"));
        auto after = SubSystems();
        ASSERT_EQ(2u, after.size());
        for (size_t i = 0; i < 2; ++i) {
            // The references in `before` keep the old objects alive, so an equal address cannot be
            // a new object placed where an old one was freed.
            EXPECT_EQ(before[i].p, after[i].p);
            EXPECT_EQ(GuidText(IdOf(before[i])), GuidText(IdOf(after[i])));
        }
    }
}

TEST_F(Discovery, RenumberedSubsystemKeepsItsObjectAndMovesToItsNewKey) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01"), Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, Load());
    auto before = SubSystems();
    ASSERT_EQ(2u, before.size());
    CComPtr<IVdsSubSystem> second = before[1];
    const std::string id = GuidText(IdOf(second));
    before.clear();

    // With A gone from the front of the list, B moves from number 2 to number 1.
    SetScenario(Scenario({Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
    auto after = SubSystems();
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(second.p, after[0].p);
    EXPECT_EQ(id, GuidText(IdOf(after[0])));
    // Its calls now name subsystem number 1 (key 0x00010000).
    MarkTrace();
    // The id is thrown away; the call is made for the GetProperties line it leaves in the trace.
    IdOf(after[0]);
    EXPECT_NE(std::string::npos, TraceSinceMark().find("CMorvaneSubSystem::GetProperties() - subsys 1 ctrl 0"));
}

TEST_F(Discovery, VanishedSubsystemIsReleasedOnceAndItsTreeWithIt) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01"), Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, Load());
    // The vector is a temporary and drops its references at the end of this statement, which
    // leaves `gone` as the test's only one. The reference count below relies on that.
    CComPtr<IVdsSubSystem> gone = SubSystems()[0];
    SetScenario(Scenario({Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
    ASSERT_EQ(1u, SubSystems().size());
    // Only the test's reference is left: the map's went, and so did those of the children.
    EXPECT_EQ(1u, RefCount(gone));
    VDS_SUB_SYSTEM_PROP prop{};
    EXPECT_EQ(E_UNEXPECTED, gone->GetProperties(&prop));
    // Released before Unload, since an object still held would make it answer S_FALSE.
    gone.Release();
    EXPECT_EQ(S_OK, Unload());
}

TEST_F(Discovery, SubsystemsThatExchangeNumbersBothKeepTheirObjects) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01"), Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, Load());
    auto before = SubSystems();
    ASSERT_EQ(2u, before.size());
    const std::string idA = GuidText(IdOf(before[0])), idB = GuidText(IdOf(before[1]));

    // Both numbers stay in use, so matching by number alone would hand each object the other's
    // subsystem; only the identity of the subsystem gives the right pairs.
    SetScenario(Scenario({Sub(kWwnB, "5000000000000B01"), Sub(kWwnA, "5000000000000A01")}));
    ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
    auto after = SubSystems();
    ASSERT_EQ(2u, after.size());
    // Key order: B is number 1 now, A number 2.
    EXPECT_EQ(before[1].p, after[0].p);
    EXPECT_EQ(before[0].p, after[1].p);
    EXPECT_EQ(idB, GuidText(IdOf(after[0])));
    EXPECT_EQ(idA, GuidText(IdOf(after[1])));
    before.clear();
    after.clear();
    EXPECT_EQ(S_OK, Unload());
}

TEST_F(Discovery, FailedSubsystemReadEndsThePassWithoutPruning) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01"), Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, Load());
    auto before = SubSystems();
    FailCall("r7_getSubsystemInfo", 5);
    EXPECT_EQ(E_UNEXPECTED, HwProvider()->Reenumerate());
    EXPECT_NE(std::string::npos, Trace().find("r7_getSubsystemInfo(subsys 1) failed"));
    // The pass stopped at subsystem 1 and never reached number 2. Dropping whatever the pass had
    // not seen would have lost objects whose subsystems are still there.
    auto after = SubSystems();
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(before[0].p, after[0].p);
    EXPECT_EQ(before[1].p, after[1].p);
}

TEST_F(Discovery, SubsystemWithoutAControllerIsSkippedAndTheOthersLoad) {
    SubsystemPlan bare;
    bare.wwn = kWwnB;
    // The bare plan comes first, so A being listed shows that the skip does not end the pass.
    SetScenario(Scenario({bare, Sub(kWwnA, "5000000000000A01")}));
    ASSERT_EQ(S_OK, Load());
    EXPECT_NE(std::string::npos, Trace().find("\tsubsys 1 reports no controller: not served"));
    auto subs = SubSystems();
    ASSERT_EQ(1u, subs.size());
    // Rediscovery passes it over the same way.
    ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
    auto again = SubSystems();
    ASSERT_EQ(1u, again.size());
    EXPECT_EQ(subs[0].p, again[0].p);
}

TEST_F(Discovery, FailedSubsystemReadFailsTheLoad) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01")}));
    // Set before the load. Status 257 comes back as E_OUTOFMEMORY, where status 5 in the
    // rediscovery test gives E_UNEXPECTED.
    FailCall("r7_getSubsystemInfo", 257);
    EXPECT_EQ(E_OUTOFMEMORY, Load());
}

TEST_F(Discovery, RefreshKeepsTheListAndCallsNoDiscovery) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01")}));
    ASSERT_EQ(S_OK, Load());
    auto before = SubSystems();
    // B is already present when Refresh runs, yet one subsystem is refreshed and listed: Refresh
    // rereads the known objects and leaves newcomers to Reenumerate.
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01"), Sub(kWwnB, "5000000000000B01")}));
    MarkTrace();
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    EXPECT_EQ(1u, Count(TraceSinceMark(), "CMorvaneSubSystem::RefreshSubSystem() exit with result"));
    auto after = SubSystems();
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(before[0].p, after[0].p);
}

TEST_F(Discovery, UnloadDestroysEveryObjectOnceTheServiceLetsGo) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01"), Sub(kWwnB, "5000000000000B01")}));
    ASSERT_EQ(S_OK, Load());
    CComPtr<IVdsController> held;
    {
        // The inner scope ends the references of both vectors, so that `held` alone remains when
        // Unload is first tried.
        auto subs = SubSystems();
        auto ctrls = Controllers(subs[0]);
        ASSERT_EQ(1u, ctrls.size());
        held = ctrls[0];
    }
    // A controller still held keeps the module loaded, and nothing else.
    EXPECT_EQ(S_FALSE, Unload());
    held.Release();
    EXPECT_EQ(S_OK, Unload());
}

TEST_F(Discovery, QueryIfCreatedLunAnswersFalseForOtherDevicesAndUnknownLuns) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01")}));
    ASSERT_EQ(S_OK, Load());
    VDS_LUN_INFORMATION info{};
    info.m_version = VER_VDS_LUN_INFORMATION;
    VDS_OBJECT_ID id{};
    wchar_t path[] = L"\\\\?\\disk1";
    info.m_DeviceType = 5;
    // S_FALSE is a success code, so a caller has to compare with S_OK; SUCCEEDED would take this
    // for a recognised LUN.
    EXPECT_EQ(S_FALSE, HwPrivate()->QueryIfCreatedLun(path, &info, &id));
    // Device type 0 gets past the first case, but this scenario has no arrays and the structure
    // names no device, so nothing can match.
    info.m_DeviceType = 0;
    EXPECT_EQ(S_FALSE, HwPrivate()->QueryIfCreatedLun(path, &info, &id));
}

TEST_F(Discovery, QueryIfCreatedLunRecognisesItsOwnLun) {
    auto plan = Sub(kWwnA, "5000000000000A01");
    plan.drives = {DriveJson(0, 0, 0, "SER-0"), DriveJson(1, 0, 1, "SER-1")};
    // A RAID 1 array over both drives with a single logical drive, hence exactly one LUN to
    // recognise.
    plan.arrays = {"{\"id\":0,\"drives\":[0,1],\"lds\":[{\"id\":0,\"raid\":1,\"size\":\"1GB\"}]}"};
    SetScenario(Scenario({plan}));
    ASSERT_EQ(S_OK, Load());
    auto luns = Luns(SubSystems()[0]);
    ASSERT_EQ(1u, luns.size());
    VDS_LUN_INFORMATION info{};
    // The LUN's own description goes back in through QueryIfCreatedLun, which must answer with
    // that LUN's id.
    ASSERT_EQ(S_OK, luns[0]->GetIdentificationData(&info));
    VDS_OBJECT_ID id{};
    wchar_t path[] = L"\\\\?\\disk2";
    EXPECT_EQ(S_OK, HwPrivate()->QueryIfCreatedLun(path, &info, &id));
    EXPECT_EQ(GuidText(IdOf(luns[0])), GuidText(id));
    // What GetIdentificationData handed out belongs to the caller.
    CoTaskMemFree(info.m_szVendorId);
    CoTaskMemFree(info.m_szProductId);
    CoTaskMemFree(info.m_szProductRevision);
    CoTaskMemFree(info.m_szSerialNumber);
    for (ULONG i = 0; i < info.m_deviceIdDescriptor.m_cIdentifiers; ++i)
        CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers[i].m_rgbIdentifier);
    // Freed after the loop, because the array holds the pointers to the identifier buffers. The
    // interconnects below follow the same order.
    CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers);
    for (ULONG i = 0; i < info.m_cInterconnects; ++i) {
        CoTaskMemFree(info.m_rgInterconnects[i].m_pbPort);
        CoTaskMemFree(info.m_rgInterconnects[i].m_pbAddress);
    }
    CoTaskMemFree(info.m_rgInterconnects);
}

TEST_F(Discovery, TraceLinesOfDiscovery) {
    SetScenario(Scenario({Sub(kWwnA, "5000000000000A01")}));
    ASSERT_EQ(S_OK, Load());
    EXPECT_NE(std::string::npos, Trace().find("CMorvaneProvider::_InitObjects()"));
    MarkTrace();
    ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    // Called for its QuerySubSystems trace line; the list is not used.
    SubSystems();
    const std::string t = TraceSinceMark();
    // Each text is looked for on its own, so the order of the lines is not checked.
    for (const char* line : {"CMorvaneProvider::Reenumerate()", "CMorvaneProvider::_FindSubSystem()", "\tWWN = ",
                             "CMorvaneSubSystem::IsSameSubSystem() exit with result 0x00000000L",
                             "CMorvaneProvider::_FindSubSystem() exit with result 0x00000000L",
                             "CMorvaneProvider::Reenumerate() exit with result 0x00000000L",
                             "CMorvaneProvider::Refresh()", "CMorvaneProvider::Refresh() exit with result 0x00000000L",
                             "CMorvaneProvider::QuerySubSystems()"})
        EXPECT_NE(std::string::npos, t.find(line)) << line;
}
