// What the sizing and the extension tests share: one subsystem loaded from a scenario, its
// drives by PD id and its LUNs by alias, their sizes and transition states read back, the
// journal from the load on, and waits bounded by time.
//
// The arrays of these tests migrate only when a test advances the array's clock; the
// extension's worker reads the progress every few milliseconds (MV_EXTEND_POLL_MS).
#pragma once

#include "machine.h"
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tree_fixture.h"

namespace luntest {

using namespace treetest;

class LunFixture : public TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        mvtest::SetEnv("MV_EXTEND_POLL_MS", "2");
    }
    void TearDown() override {
        m_luns.clear();
        m_sub.Release();
        TreeFixture::TearDown();
        mvtest::UnsetEnv("MV_EXTEND_POLL_MS");
    }

    // Loads the provider over a scenario of one subsystem; the journal counts from here.
    void Start(const std::string& scenario) {
        SetScenario(scenario);
        ASSERT_EQ(S_OK, Load());
        auto subs = SubSystems();
        ASSERT_EQ(1u, subs.size());
        m_sub = subs[0];
        m_journalMark = Journal().size();
    }

    // The LUN whose alias is `alias`.
    CComPtr<IVdsLun> Lun(const std::string& alias) {
        for (auto& l : Luns(m_sub)) {
            VDS_LUN_PROP p{};
            if (FAILED(l->GetProperties(&p))) continue;
            const std::string name = WideToUtf8(p.pwszFriendlyName);
            FreeProp(p);
            if (name == alias) return l;
        }
        ADD_FAILURE() << "no LUN " << alias;
        return nullptr;
    }
    static VDS_LUN_PROP PropOf(IVdsLun* lun) {
        VDS_LUN_PROP p{};
        EXPECT_EQ(S_OK, lun->GetProperties(&p));
        FreeProp(p);
        return p;
    }
    static ULONGLONG SizeOf(IVdsLun* lun) { return PropOf(lun).ullSize; }
    static VDS_TRANSITION_STATE TransitionOf(IVdsLun* lun) { return PropOf(lun).TransitionState; }

    // Drives by PD id (15 slots to a bus).
    CComPtr<IVdsDrive> Drive(int pd) {
        CComPtr<IVdsDrive> d;
        EXPECT_EQ(S_OK, m_sub->GetDrive(static_cast<SHORT>(pd / 15), static_cast<SHORT>(pd % 15), &d));
        return d;
    }
    VDS_OBJECT_ID DriveId(int pd) { return IdOf(Drive(pd)); }
    std::vector<VDS_OBJECT_ID> Ids(const std::vector<int>& pds) {
        std::vector<VDS_OBJECT_ID> ids;
        for (int pd : pds) ids.push_back(DriveId(pd));
        return ids;
    }

    static bool WaitUntil(const std::function<bool()>& done) { return treetest::WaitUntil(done); }
    static HRESULT Status(IVdsAsync* a, ULONG* percent = nullptr) {
        HRESULT hr = E_FAIL;
        ULONG p = 0;
        EXPECT_EQ(S_OK, a->QueryStatus(&hr, &p));
        if (percent) *percent = p;
        return hr;
    }

    // Starts a 1 MiB extension of `lun` and loses sight of its migration (every progress read
    // fails), so the operation ends E_FAIL while the array migrates on. The faults stay set.
    void ExtendAndLoseTheMigration(IVdsLun* lun) {
        FailCall("r7_getMigrationProgress", 0x2019, "always");
        CComPtr<IVdsAsync> async;
        ASSERT_EQ(S_OK, lun->Extend(1048576, nullptr, 0, &async));
        HRESULT hr = S_OK;
        VDS_ASYNC_OUTPUT out{};
        ASSERT_EQ(S_OK, async->Wait(&hr, &out));
        EXPECT_EQ(E_FAIL, hr);
    }

    CComPtr<IVdsSubSystem> m_sub;
    // LUNs a test holds for its whole run; given back before the provider is unloaded.
    std::vector<CComPtr<IVdsLun>> m_luns;
    size_t m_journalMark = 0;

private:
    // The strings of a property record go; its numbers stay readable.
    static void FreeProp(VDS_LUN_PROP& p) {
        CoTaskMemFree(p.pwszFriendlyName);
        CoTaskMemFree(p.pwszIdentification);
        CoTaskMemFree(p.pwszUnmaskingList);
        p.pwszFriendlyName = p.pwszIdentification = p.pwszUnmaskingList = nullptr;
    }
};

}  // namespace luntest
