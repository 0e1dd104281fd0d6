// Controllers and their Fibre Channel ports.
#include <gtest/gtest.h>

#include "tree_fixture.h"

using namespace treetest;

namespace {

// Checks what a controller object reports about itself and its ports, and which commands it
// refuses, against one simulated subsystem with two controllers, two ports and one drive. Plan()
// returns a new description each time; the fixture loads the provider on it and keeps the
// subsystem and its first controller. Tests that need other controllers edit a copy, set it as the
// scenario and call Reenumerate(), while a port state set with SetPortState() shows at the next
// GetPortProperties() without that step. Some tests also search the trace for the path the
// provider took.
SubsystemPlan Plan() {
    SubsystemPlan s;
    s.wwn = "2000000000000D0D";
    s.controllers = {ControllerJson(0, "5000000000000D01", "left"), ControllerJson(1, "5000000000000D02", "right")};
    s.ports = {PortJson(0, "0C0B0A5501000021", 0, "port-zero"), PortJson(1, "2100000000000002", 3, "port-one")};
    s.drives = {DriveJson(0, 0, 0, "SER-A")};
    return s;
}

// Owns the strings that GetProperties() allocates. Zero initialisation leaves null pointers when a
// call fails, which CoTaskMemFree accepts. Use a new instance for each call, since a second fill
// would overwrite and leak the first strings.
struct CtrlProps {
    VDS_CONTROLLER_PROP p{};
    ~CtrlProps() {
        CoTaskMemFree(p.pwszFriendlyName);
        CoTaskMemFree(p.pwszIdentification);
    }
};
struct PortProps {
    VDS_PORT_PROP p{};
    ~PortProps() {
        CoTaskMemFree(p.pwszFriendlyName);
        CoTaskMemFree(p.pwszIdentification);
    }
};

class Controller : public TreeFixture {
protected:
    // The scenario has to be in place before Load(), which builds the tree from it. A failed
    // ASSERT here skips the test body, but TearDown() still runs, possibly with null pointers,
    // which CComPtr releases harmlessly.
    void SetUp() override {
        TreeFixture::SetUp();
        SetScenario(Scenario({Plan()}));
        ASSERT_EQ(S_OK, Load());
        auto subs = SubSystems();
        ASSERT_EQ(1u, subs.size());
        sub = subs[0];
        // The build reads both controllers; the tests look at the first ("left").
        auto ctrls = Controllers(sub);
        ASSERT_EQ(2u, ctrls.size());
        ctrl = ctrls[0];
    }
    // Both references go before the base class tears down, because the module can unload only when
    // the test holds none of its objects; the members' own destructors would run too late for
    // that.
    void TearDown() override {
        ctrl.Release();
        sub.Release();
        TreeFixture::TearDown();
    }
    CComPtr<IVdsSubSystem> sub;
    CComPtr<IVdsController> ctrl;
};

}  // namespace

TEST_F(Controller, PropertiesAreTheAliasTheWwnAndFixedStates) {
    CtrlProps c;
    ASSERT_EQ(S_OK, ctrl->GetProperties(&c.p));
    EXPECT_EQ("left", WideToUtf8(c.p.pwszFriendlyName));
    EXPECT_FALSE(WideToUtf8(c.p.pwszIdentification).empty());
    EXPECT_EQ(VDS_CS_ONLINE, c.p.status);
    EXPECT_EQ(VDS_H_HEALTHY, c.p.health);
    EXPECT_EQ(2, c.p.sNumberOfPorts);
    EXPECT_EQ(E_POINTER, ctrl->GetProperties(nullptr));

    CComPtr<IVdsSubSystem> owner;
    ASSERT_EQ(S_OK, ctrl->GetSubSystem(&owner));
    EXPECT_EQ(sub.p, owner.p);
}

TEST_F(Controller, KeepsItsObjectWhenTheLibraryRenumbersIt) {
    const std::string id = GuidText(IdOf(ctrl));
    auto plan = Plan();
    // The same controller (same WWN) now comes under id 1, behind another one.
    plan.controllers = {ControllerJson(0, "5000000000000D09", "new"), ControllerJson(1, "5000000000000D01", "left")};
    SetScenario(Scenario({plan}));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto ctrls = Controllers(sub);
    ASSERT_EQ(2u, ctrls.size());
    // Comparing pointers shows that the very same object was kept, not a new one given the old id.
    // It is matched by WWN: 5000000000000D01 moved from id 0 to id 1.
    EXPECT_EQ(ctrl.p, ctrls[1].p);
    EXPECT_EQ(id, GuidText(IdOf(ctrls[1])));
}

TEST_F(Controller, CommandsThatWouldChangeItAreRefused) {
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, ctrl->FlushCache());
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, ctrl->InvalidateCache());
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, ctrl->Reset());
    // The argument is checked before the command is refused: 1, 2, 4 and 5 are known states and
    // give VDS_E_NOT_SUPPORTED, the rest E_INVALIDARG. The 3 lies between known states, so a plain
    // range check from 1 to 5 would fail here.
    struct { int status; HRESULT hr; } cases[] = {{-1, E_INVALIDARG}, {0, E_INVALIDARG}, {1, VDS_E_NOT_SUPPORTED},
                                                  {2, VDS_E_NOT_SUPPORTED}, {3, E_INVALIDARG},
                                                  {4, VDS_E_NOT_SUPPORTED}, {5, VDS_E_NOT_SUPPORTED},
                                                  {6, E_INVALIDARG}};
    for (auto c : cases) EXPECT_EQ(c.hr, ctrl->SetStatus(static_cast<VDS_CONTROLLER_STATUS>(c.status))) << c.status;
}

TEST_F(Controller, AssociatedLunsAreTheSubsystemsLuns) {
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(S_OK, ctrl->QueryAssociatedLuns(&e));
    ASSERT_NE(nullptr, e);
    // The plan has no logical drives, so the list is empty, yet the call must still succeed and
    // hand out an enumerator.
    EXPECT_TRUE(Drain(e).empty());
    EXPECT_EQ(E_POINTER, ctrl->QueryAssociatedLuns(nullptr));
}

TEST_F(Controller, PortsShowTheirWwnReversedAndKeepIdAndNames) {
    PortProps a, b;
    ASSERT_EQ(S_OK, ctrl->GetPortProperties(0, &a.p));
    EXPECT_EQ("port-zero", WideToUtf8(a.p.pwszFriendlyName));
    // The reply holds the WWN least significant byte first (21 00 00 01 55 0a 0b 0c).
    EXPECT_EQ("0c0b0a5501000021", WideToUtf8(a.p.pwszIdentification));
    EXPECT_EQ(VDS_PRS_ONLINE, a.p.status);

    // Only the state changes, with no Reenumerate(), so the second read must fetch it anew while
    // the id and both names stay as they were.
    SetPortState(1, 0, 7);
    ASSERT_EQ(S_OK, ctrl->GetPortProperties(0, &b.p));
    EXPECT_EQ(GuidText(a.p.id), GuidText(b.p.id));
    EXPECT_EQ("port-zero", WideToUtf8(b.p.pwszFriendlyName));
    EXPECT_EQ("0c0b0a5501000021", WideToUtf8(b.p.pwszIdentification));
    EXPECT_EQ(VDS_PRS_FAILED, b.p.status);

    PortProps second;
    ASSERT_EQ(S_OK, ctrl->GetPortProperties(1, &second.p));
    EXPECT_EQ("port-one", WideToUtf8(second.p.pwszFriendlyName));
    EXPECT_NE(GuidText(a.p.id), GuidText(second.p.id));

    PortProps none;
    // With two ports the valid indexes are 0 and 1, so 2 and -1 are the nearest values outside on
    // either side.
    EXPECT_EQ(E_INVALIDARG, ctrl->GetPortProperties(2, &none.p));
    EXPECT_EQ(E_INVALIDARG, ctrl->GetPortProperties(-1, &none.p));
    EXPECT_EQ(E_POINTER, ctrl->GetPortProperties(0, nullptr));
}

TEST_F(Controller, PortStatesMapToPortStatus) {
    // The states do not map in one run: 5 and 7 have their own status among the offline states 3,
    // 4, 6 and 8, and 9 and 12 count as online like 0 to 2.
    struct { int state; VDS_PORT_STATUS status; } table[] = {
        {0, VDS_PRS_ONLINE},  {1, VDS_PRS_ONLINE},    {2, VDS_PRS_ONLINE},  {3, VDS_PRS_OFFLINE},
        {4, VDS_PRS_OFFLINE}, {5, VDS_PRS_NOT_READY}, {6, VDS_PRS_OFFLINE}, {7, VDS_PRS_FAILED},
        {8, VDS_PRS_OFFLINE}, {9, VDS_PRS_ONLINE},    {12, VDS_PRS_ONLINE}};
    for (auto row : table) {
        SetPortState(1, 1, row.state);
        PortProps p;
        ASSERT_EQ(S_OK, ctrl->GetPortProperties(1, &p.p)) << row.state;
        EXPECT_EQ(row.status, p.p.status) << "state " << row.state;
    }
}

TEST_F(Controller, FailedPortReadIsReturnedAndKeepsTheStoredPort) {
    PortProps before;
    ASSERT_EQ(S_OK, ctrl->GetPortProperties(0, &before.p));
    // The fault is set after a good first read and hits one call only: the last read below
    // succeeds without clearing it and must show the same port id.
    FailCall("r7_FCGetPortInformation", 257);
    PortProps failed;
    EXPECT_EQ(E_OUTOFMEMORY, ctrl->GetPortProperties(0, &failed.p));
    EXPECT_NE(std::string::npos, Trace().find("\tr7_FCGetPortInfo() failed"));
    PortProps after;
    ASSERT_EQ(S_OK, ctrl->GetPortProperties(0, &after.p));
    EXPECT_EQ(GuidText(before.p.id), GuidText(after.p.id));
}

TEST_F(Controller, ControllerLetGoByTheMapLivesOnUntilReleased) {
    // The library stops reporting the controller: the map lets it go, the test still holds it.
    auto plan = Plan();
    plan.controllers = {ControllerJson(1, "5000000000000D02", "right")};
    SetScenario(Scenario({plan}));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    ASSERT_EQ(1u, Controllers(sub).size());
    // The one reference left is the test's own, so the map has really dropped the controller.
    EXPECT_EQ(1u, RefCount(ctrl));
    // It is not disposed until its last reference goes, so it still answers from its record.
    CtrlProps c;
    EXPECT_EQ(S_OK, ctrl->GetProperties(&c.p));
}

TEST_F(Controller, TraceLines) {
    const std::string t = Trace();
    for (const char* line : {"CMorvaneController::CMorvaneController()", "CMorvaneController::Initialize(subsys 1, ctrl 0)",
                             "CMorvaneController::Update()", "CMorvaneController::_InitPortProperties()",
                             "CMorvaneController::GetFCPortProperties()", "\tport id = 0, bUpdateOnly = 0",
                             "\tport id = 1, bUpdateOnly = 0", "\tsymbolic name = port-zero",
                             "\tWWN = 0c0b0a5501000021", "CMorvaneController::Update() exit with result 0x00000000L"})
        EXPECT_NE(std::string::npos, t.find(line)) << line;
    // From here only the new call's lines are searched. Loading logs bUpdateOnly = 0 for each
    // port, a later read logs 1. Port 1 has state 3 in the plan, which maps to VDS_PRS_OFFLINE,
    // printed as 4.
    MarkTrace();
    PortProps p;
    ASSERT_EQ(S_OK, ctrl->GetPortProperties(1, &p.p));
    const std::string q = TraceSinceMark();
    for (const char* line : {"CMorvaneController::GetPortProperties()", "\tport id = 1, bUpdateOnly = 1",
                             "\tport state = 3, vds port status = 4",
                             "CMorvaneController::GetPortProperties() exit with result 0x00000000L"})
        EXPECT_NE(std::string::npos, q.find(line)) << line;
}
