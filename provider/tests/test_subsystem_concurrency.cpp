// The tree under rediscovery while other threads read it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "mvsim/mvsim.h"
#include "tree_fixture.h"

using namespace treetest;

namespace {

SubsystemPlan Sub(const std::string& wwn) {
    SubsystemPlan s;
    s.wwn = wwn;
    s.controllers = {ControllerJson(0, "50000000000000" + wwn.substr(14)),
                     ControllerJson(1, "50000000000001" + wwn.substr(14))};
    s.ports = {PortJson(0, "2100000000000001"), PortJson(1, "2100000000000002")};
    s.drives = {DriveJson(0, 0, 0, "SER-" + wwn.substr(12)), DriveJson(1, 0, 1, "SER2-" + wwn.substr(12))};
    return s;
}

class TreeConcurrency : public TreeFixture {};

}  // namespace

TEST_F(TreeConcurrency, ReadersSeeWholeObjectsWhileSubsystemsComeAndGo) {
    const std::string both = Scenario({Sub("20000000000000A1"), Sub("20000000000000B2")});
    const std::string one = Scenario({Sub("20000000000000B2")});
    SetScenario(both);
    ASSERT_EQ(S_OK, Load());
    auto subs = SubSystems();
    ASSERT_EQ(2u, subs.size());
    CComPtr<IVdsController> ctrl = Controllers(subs[0])[0];

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    auto reader = [&](CComPtr<IVdsSubSystem> sub) {
        while (!stop.load()) {
            VDS_SUB_SYSTEM_PROP prop{};
            HRESULT hr = sub->GetProperties(&prop);
            if (hr == S_OK) {
                if (prop.pwszFriendlyName == nullptr || prop.pwszIdentification == nullptr) ++unexpected;
                CoTaskMemFree(prop.pwszFriendlyName);
                CoTaskMemFree(prop.pwszIdentification);
            } else if (hr != E_UNEXPECTED) {
                ++unexpected;
            }
            using Query = HRESULT (STDMETHODCALLTYPE IVdsSubSystem::*)(IEnumVdsObject**);
            for (Query query : {&IVdsSubSystem::QueryControllers, &IVdsSubSystem::QueryDrives,
                                &IVdsSubSystem::QueryLuns}) {
                IEnumVdsObject* e = nullptr;
                hr = (sub.p->*query)(&e);
                if (hr == S_OK)
                    Drain(e);
                else if (hr != E_UNEXPECTED)
                    ++unexpected;
            }
            VDS_PORT_PROP port{};
            hr = ctrl->GetPortProperties(0, &port);
            if (hr == S_OK) {
                CoTaskMemFree(port.pwszFriendlyName);
                CoTaskMemFree(port.pwszIdentification);
            } else if (hr != E_UNEXPECTED && hr != E_FAIL) {
                // The port is read from the library, which may refuse while the array is rewritten.
                ++unexpected;
            }
        }
    };
    for (int pass = 0; pass < 6; ++pass) {
        // The array is rewritten between passes; the passes themselves run beside the readers.
        SetScenario(pass % 2 ? both : one);
        stop = false;
        std::vector<std::thread> readers;
        readers.emplace_back(reader, subs[0]);
        readers.emplace_back(reader, subs[1]);
        EXPECT_EQ(S_OK, HwProvider()->Reenumerate());
        EXPECT_EQ(S_OK, subs[1]->Reenumerate());
        stop = true;
        for (auto& t : readers) t.join();
    }
    EXPECT_EQ(0, unexpected.load());
    // The subsystem that went away on the first pass answers as a disposed object.
    VDS_SUB_SYSTEM_PROP prop{};
    EXPECT_EQ(E_UNEXPECTED, subs[0]->GetProperties(&prop));
    CoTaskMemFree(prop.pwszFriendlyName);
    CoTaskMemFree(prop.pwszIdentification);
    // Its controller, still held here, no longer asks the library about a subsystem it lost.
    VDS_PORT_PROP port{};
    EXPECT_EQ(E_UNEXPECTED, ctrl->GetPortProperties(0, &port));
    CoTaskMemFree(port.pwszFriendlyName);
    CoTaskMemFree(port.pwszIdentification);
    ctrl.Release();
    subs.clear();
    EXPECT_EQ(S_OK, Unload());
}

// The disk service unloads the provider while another of its threads is inside a refresh that a
// slow controller keeps in the library, past the bound OnUnload waits for the provider lock. The
// library must not be finalised under that call, and the tree must not be left behind: the
// refresh ends, and its holder of the lock releases what the unload could not.
TEST_F(TreeConcurrency, AnUnloadBesideARefreshHeldInTheLibraryLeavesTheReleaseToTheRefresh) {
    SetScenario(Scenario({Sub("20000000000000A1")}));
    ASSERT_EQ(S_OK, Load());
    ASSERT_EQ(1u, SubSystems().size());
    MarkTrace();
    std::future<HRESULT> refresh;
    {
        CallHold hold("r7_getSubsystemInfo");
        refresh = std::async(std::launch::async, [&] { return HwProvider()->Refresh(); });
        ASSERT_TRUE(WaitUntil([] { return mvsim_held_callers() == 1; }));
        // OnUnload's own bound is 30 s; two minutes only end a hang.
        auto unload = std::async(std::launch::async, [&] { return Private()->OnUnload(FALSE); });
        ASSERT_EQ(std::future_status::ready, unload.wait_for(std::chrono::minutes(2)));
        EXPECT_EQ(S_OK, unload.get());
        EXPECT_EQ(1u, mvsim_held_callers());
        EXPECT_EQ(0, JournalCount("r7_finalize"));
    }
    EXPECT_EQ(S_OK, refresh.get());
    // The refresh's last library call came before the library was closed.
    const std::string journal = Journal();
    const size_t finalized = journal.find("\"call\":\"r7_finalize\"");
    ASSERT_NE(std::string::npos, finalized);
    EXPECT_EQ(std::string::npos, journal.find("\"call\":\"r7_", finalized + 1));
    EXPECT_NE(std::string::npos, TraceSinceMark().find("CMorvaneProvider::_FiniObjects()"));
    // Nothing of the module is left alive.
    EXPECT_EQ(S_OK, Unload());
}
