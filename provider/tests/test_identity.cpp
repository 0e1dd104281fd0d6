// Two hosts on one array: a long-lived provider load (host A) holds objects while another load on
// the same array database (host B) deletes, re-creates, masks and spares underneath. An object of
// A stands for the thing it was made for: when its id names another thing, or nothing, a change
// through it changes nothing on the array and answers VDS_E_OBJECT_DELETED.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include <arraylib/r7api.h>

#include "mvsim/mvsim.h"
#include "test_create_common.h"
#include "test_drive_common.h"

using namespace objtest;
using createtest::Finish;
using createtest::JournalCalls;
using createtest::NoHints;
using createtest::Outcome;

namespace {

constexpr ULONGLONG kMiB = 1024ull * 1024;
const char kInitiator[] = "2100001B32A1B2C3";

// Array 0 on drives 0-1 holds LD 2 alone; array 1 on drives 2-3 holds LDs 0 and 1; drives 4-7
// are free. The initiator has an LMM entry that maps LD 0.
std::string HostsScenario(const std::string& extra = "") {
    std::string lmm = std::string("\"lmm\":{\"enabled\":true,\"entries\":[{\"index\":0,\"initiator\":\"") + kInitiator +
                      "\",\"maps\":[{\"ld\":0,\"lun\":0}]}]}";
    return OneSubsystem(DriveList(8),
                        {Array(0, {0, 1}, {Ld(2, "1", "200MiB")}),
                         Array(1, {2, 3}, {Ld(0, "1", "100MiB"), Ld(1, "1", "100MiB")})},
                        extra.empty() ? lmm : lmm + "," + extra);
}

// Library calls that change the array.
bool IsChange(const std::string& call) {
    for (const char* c : {"r7_delLogDrv", "r7_delDiskArray", "r7_addLogDrv", "r7_addDiskArray", "r7_migrateDiskArray",
                          "r7_addLMMEntry", "r7_setLMMEntry", "r7_delLMMEntry", "r7_addSpare", "r7_delSpare",
                          "r7_setPhyDrvSettings", "r7_startRebuild"})
        if (call == c) return true;
    return false;
}

class TwoHosts : public TreeFixture {
protected:
    void TearDown() override {
        m_a.Release();
        m_b.Release();
        TreeFixture::TearDown();
    }
    void Start(const std::string& scenario) {
        SetScenario(scenario);
        ASSERT_EQ(S_OK, Load());
        ASSERT_EQ(S_OK, LoadSecondProvider());
        const CComPtr<IVdsSubSystem> a = SubOf(HwProvider()), b = SubOf(SecondProvider());
        m_a = a;
        m_b = b;
        ASSERT_TRUE(m_a != nullptr && m_b != nullptr);
    }
    static CComPtr<IVdsSubSystem> SubOf(IVdsHwProvider* hw) {
        IEnumVdsObject* e = nullptr;
        EXPECT_EQ(S_OK, hw->QuerySubSystems(&e));
        auto subs = As<IVdsSubSystem>(Drain(e), IID_IVdsSubSystem);
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
    static CComPtr<IVdsLun> LunOf(IVdsSubSystem* sub, int ld) {
        for (auto& l : Luns(sub)) {
            LunProps p;
            if (SUCCEEDED(l->GetProperties(&p.p)) &&
                WideToUtf8(p.p.pwszFriendlyName).rfind("LUN " + std::to_string(ld) + " ", 0) == 0)
                return l;
        }
        return {};
    }
    static CComPtr<IVdsDrive> DriveOf(IVdsSubSystem* sub, int pd) {
        CComPtr<IVdsDrive> d;
        EXPECT_EQ(S_OK, sub->GetDrive((SHORT)(pd / 15), (SHORT)(pd % 15), &d));
        return d;
    }
    static Outcome Create(IVdsSubSystem* sub, ULONGLONG size, std::vector<VDS_OBJECT_ID> drives,
                          const wchar_t* mask = L"") {
        VDS_HINTS hints = NoHints();
        IVdsAsync* async = nullptr;
        EXPECT_EQ(S_OK, sub->CreateLun(VDS_LT_SIMPLE, size, drives.empty() ? nullptr : drives.data(),
                                       (LONG)drives.size(), const_cast<wchar_t*>(mask), &hints, &async));
        if (async == nullptr) return {};
        return Finish(async);
    }
    static std::string MaskOf(IVdsLun* lun) {
        LunProps p;
        EXPECT_EQ(S_OK, lun->GetProperties(&p.p));
        return WideToUtf8(p.p.pwszUnmaskingList);
    }
    // The array-changing calls of the journal after `mark` calls.
    std::vector<std::string> ChangesSince(size_t mark) const {
        auto calls = JournalCalls(Journal());
        std::vector<std::string> out;
        for (size_t i = mark; i < calls.size(); ++i)
            if (IsChange(calls[i])) out.push_back(calls[i]);
        return out;
    }
    size_t JournalSize() const { return JournalCalls(Journal()).size(); }
    bool Registered(const VDS_OBJECT_ID& id, VDS_OBJECT_TYPE type) {
        CComPtr<IUnknown> u;
        return Private()->GetObject(id, type, &u) == S_OK;
    }

    CComPtr<IVdsSubSystem> m_a, m_b;
};

// What host A tries through its stale LUN object, and what host B's LUN must still be after it.
struct StaleCase {
    const char* what;
    std::function<HRESULT(IVdsLun*)> act;
};

HRESULT ExtendAndWait(IVdsLun* lun) {
    CComPtr<IVdsAsync> async;
    HRESULT hr = lun->Extend(100 * kMiB, nullptr, 0, &async);
    if (FAILED(hr) || !async) return hr;
    HRESULT status = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    hr = async->Wait(&status, &out);
    if (out.type == VDS_ASYNCOUT_EXTENDLUN && out.cl.pLunUnk != nullptr) out.cl.pLunUnk->Release();
    return FAILED(hr) ? hr : status;
}

std::vector<StaleCase> StaleCases() {
    return {
        {"Delete", [](IVdsLun* l) { return l->Delete(); }},
        {"SetMask", [](IVdsLun* l) {
             std::wstring list(kInitiator, kInitiator + sizeof(kInitiator) - 1);
             return l->SetMask(const_cast<wchar_t*>(list.c_str()));
         }},
        {"Extend", [](IVdsLun* l) { return ExtendAndWait(l); }},
    };
}

}  // namespace

TEST_F(TwoHosts, AStaleLunChangesNothingWhenItsLdIdNamesAnotherHostsLun) {
    for (const auto& c : StaleCases()) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start(HostsScenario()));
        CComPtr<IVdsLun> stale = LunOf(m_a, 2);
        ASSERT_TRUE(stale);
        const VDS_OBJECT_ID staleId = IdOf(stale);

        // Host B deletes "LD 2" and creates a new LUN, which takes LD id 2.
        CComPtr<IVdsLun> old = LunOf(m_b, 2);
        ASSERT_TRUE(old);
        ASSERT_EQ(S_OK, old->Delete());
        old.Release();
        Outcome made = Create(m_b, 100 * kMiB, {IdOf(DriveOf(m_b, 4))});
        ASSERT_EQ(S_OK, made.status);
        ASSERT_TRUE(made.lun);
        ASSERT_TRUE(LunOf(m_b, 2));
        const VDS_OBJECT_ID newId = IdOf(made.lun);

        const size_t mark = JournalSize();
        EXPECT_EQ(VDS_E_OBJECT_DELETED, c.act(stale));
        EXPECT_EQ(std::vector<std::string>{}, ChangesSince(mark));
        // Known gone from now on: no library call at all.
        const size_t again = JournalSize();
        EXPECT_EQ(VDS_E_OBJECT_DELETED, c.act(stale));
        EXPECT_EQ(again, JournalSize());
        // Not handed out by id any more; its holder still reads what it was.
        EXPECT_FALSE(Registered(staleId, VDS_OT_LUN));
        LunProps p;
        EXPECT_EQ(S_OK, stale->GetProperties(&p.p));
        EXPECT_EQ(200 * kMiB, p.p.ullSize);

        // Host B's LUN is untouched: there, of its size, unmasked.
        ASSERT_EQ(S_OK, m_b->Reenumerate());
        CComPtr<IVdsLun> mine = LunOf(m_b, 2);
        ASSERT_TRUE(mine);
        EXPECT_TRUE(SameId(newId, IdOf(mine)));
        LunProps q;
        ASSERT_EQ(S_OK, mine->GetProperties(&q.p));
        EXPECT_EQ(100 * kMiB, q.p.ullSize);
        EXPECT_EQ("", MaskOf(mine));
        // Host A's refresh finds it as a new LUN of its own.
        ASSERT_EQ(S_OK, HwProvider()->Refresh());
        CComPtr<IVdsLun> seen = LunOf(m_a, 2);
        ASSERT_TRUE(seen);
        EXPECT_FALSE(SameId(staleId, IdOf(seen)));

        stale.Release();
        seen.Release();
        mine.Release();
        made.lun.Release();
        m_a.Release();
        m_b.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(TwoHosts, ALunARefreshPrunedAnswersDeletedFromEveryChange) {
    ASSERT_NO_FATAL_FAILURE(Start(HostsScenario()));
    CComPtr<IVdsLun> pruned = LunOf(m_a, 2);
    ASSERT_TRUE(pruned);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(S_OK, pruned->QueryPlexes(&e));
    auto plexes = As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex);
    ASSERT_EQ(2u, plexes.size());
    VDS_LUN_PLEX_PROP plexProp{};
    ASSERT_EQ(S_OK, plexes[0]->GetProperties(&plexProp));
    const VDS_OBJECT_ID lunId = IdOf(pruned);
    ASSERT_TRUE(Registered(lunId, VDS_OT_LUN));
    ASSERT_TRUE(Registered(plexProp.id, VDS_OT_LUN_PLEX));

    CComPtr<IVdsLun> other = LunOf(m_b, 2);
    ASSERT_EQ(S_OK, other->Delete());
    other.Release();
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    // Another LUN now takes LD id 2, made by host B.
    ASSERT_EQ(S_OK, Create(m_b, 100 * kMiB, {IdOf(DriveOf(m_b, 4))}).status);

    const size_t mark = JournalSize();
    for (const auto& c : StaleCases()) EXPECT_EQ(VDS_E_OBJECT_DELETED, c.act(pruned)) << c.what;
    ULONGLONG max = 0;
    EXPECT_EQ(VDS_E_OBJECT_DELETED, pruned->QueryMaxLunExtendSize(nullptr, 0, &max));
    EXPECT_EQ(VDS_E_OBJECT_DELETED, pruned->SetStatus(VDS_LS_OFFLINE));
    EXPECT_EQ(std::vector<std::string>{}, ChangesSince(mark));
    EXPECT_FALSE(Registered(lunId, VDS_OT_LUN));
    EXPECT_FALSE(Registered(plexProp.id, VDS_OT_LUN_PLEX));
}

TEST_F(TwoHosts, APrunedControllerIsNotHandedOutById) {
    ASSERT_NO_FATAL_FAILURE(Start(HostsScenario()));
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    auto controllers = Controllers(m_a);
    ASSERT_EQ(2u, controllers.size());
    const VDS_OBJECT_ID gone = IdOf(controllers[1]), kept = IdOf(controllers[0]);
    // The array reports one controller from now on.
    std::string scenario = HostsScenario();
    const std::string second = "," + ControllerJson(1, "5000000000000D02", "right");
    scenario.erase(scenario.find(second), second.size());
    SetScenario(scenario);
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    EXPECT_FALSE(Registered(gone, VDS_OT_CONTROLLER));
    EXPECT_TRUE(Registered(kept, VDS_OT_CONTROLLER));
}

TEST_F(TwoHosts, ClearingTheSpareFlagOfADriveTheArrayUsedDeletesNoOtherSpare) {
    // Drive 6 is the global spare (entry 0). The array puts it in the place of failed drive 0;
    // host B then makes drive 7 a spare, which gets entry 0.
    ASSERT_NO_FATAL_FAILURE(Start(HostsScenario("\"spares\":[6]")));
    CComPtr<IVdsDrive> used = DriveOf(m_a, 6);
    DriveProps before;
    ASSERT_EQ(S_OK, used->GetProperties(&before.p));
    ASSERT_EQ((ULONG)VDS_DRF_HOTSPARE, before.p.ulFlags);
    ASSERT_EQ(0u, mvsim_fail_drive(1, 0)) << mvsim_last_error();
    ASSERT_EQ(S_OK, DriveOf(m_b, 7)->SetFlags(VDS_DRF_HOTSPARE));

    const size_t mark = JournalSize();
    EXPECT_EQ(S_FALSE, used->ClearFlags(VDS_DRF_HOTSPARE));
    EXPECT_EQ(std::vector<std::string>{}, ChangesSince(mark));
    DriveProps after;
    ASSERT_EQ(S_OK, used->GetProperties(&after.p));
    EXPECT_EQ(0ul, after.p.ulFlags);
    ASSERT_EQ(S_OK, m_b->Reenumerate());
    DriveProps spare;
    ASSERT_EQ(S_OK, DriveOf(m_b, 7)->GetProperties(&spare.p));
    EXPECT_EQ((ULONG)VDS_DRF_HOTSPARE, spare.p.ulFlags);
}

TEST_F(TwoHosts, ADriveWhoseIdNamesAnotherDriveIsNotChanged) {
    ASSERT_NO_FATAL_FAILURE(Start(HostsScenario()));
    CComPtr<IVdsDrive> stale = DriveOf(m_a, 5);
    // Drive 5 is swapped for another physical drive under the same PD id.
    std::vector<std::string> drives = DriveList(8);
    drives[5] = Drive(5, "OTHER");
    SetScenario(OneSubsystem(drives, {Array(0, {0, 1}, {Ld(2, "1", "200MiB")}),
                                      Array(1, {2, 3}, {Ld(0, "1", "100MiB"), Ld(1, "1", "100MiB")})}));
    const size_t mark = JournalSize();
    EXPECT_EQ(VDS_E_OBJECT_DELETED, stale->SetFlags(VDS_DRF_HOTSPARE));
    EXPECT_EQ(VDS_E_OBJECT_DELETED, stale->ClearFlags(VDS_DRF_HOTSPARE));
    EXPECT_EQ(VDS_E_OBJECT_DELETED, stale->SetStatus(VDS_DRS_OFFLINE));
    EXPECT_EQ(std::vector<std::string>{}, ChangesSince(mark));
    EXPECT_FALSE(Registered(IdOf(stale), VDS_OT_DRIVE));
}

TEST_F(TwoHosts, ReportedCreationsAreTheLogicalDrivesMade) {
    // Both hosts create at once while the reads after a creation fail: the drives cannot be
    // reread, or no LUN object can be built. Whatever is reported is what the array holds.
    struct Case {
        const char* call;  // failing from the start, every time; null for none
        bool someMade;
    } cases[] = {{nullptr, true}, {"r7_getPhyDrvInfo", true}, {"r7_getDiskArrayConfig", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call ? c.call : "no failure");
        ASSERT_NO_FATAL_FAILURE(Start(HostsScenario()));
        const size_t before = Luns(m_b).size();
        if (c.call) FailCall(c.call, 0x2019, true);
        std::atomic<int> reported{0}, wrong{0};
        auto creator = [&](IVdsSubSystem* sub) {
            for (int i = 0; i < 3; ++i) {
                Outcome o = Create(sub, 50 * kMiB, {});
                if ((o.status == S_OK) != bool(o.lun)) ++wrong;
                if (o.status == S_OK) ++reported;
            }
        };
        std::thread a([&] { creator(m_a); });
        std::thread b([&] { creator(m_b); });
        a.join();
        b.join();
        ClearFaults();
        EXPECT_EQ(0, wrong.load());
        ASSERT_EQ(S_OK, m_b->Reenumerate());
        EXPECT_EQ(before + reported.load(), Luns(m_b).size());
        EXPECT_EQ(c.someMade, reported.load() > 0);
        m_a.Release();
        m_b.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(TwoHosts, ACreationWhoseLunCannotBeBuiltTakesItsLogicalDriveBack) {
    ASSERT_NO_FATAL_FAILURE(Start(HostsScenario()));
    const size_t before = Luns(m_b).size();
    // The new LD's disk-array configuration cannot be read: no LUN object can be made of it.
    FailCall("r7_getDiskArrayConfig", 0x2019, true);
    Outcome o = Create(m_a, 100 * kMiB, {IdOf(DriveOf(m_a, 4))});
    ClearFaults();
    EXPECT_EQ(S_OK, o.wait);
    EXPECT_TRUE(FAILED(o.status));
    EXPECT_FALSE(o.lun);
    EXPECT_EQ(1, JournalCount("r7_addDiskArray"));
    EXPECT_EQ(1, JournalCount("r7_delLogDrv"));
    ASSERT_EQ(S_OK, m_b->Reenumerate());
    EXPECT_EQ(before, Luns(m_b).size());
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    EXPECT_EQ(before, Luns(m_a).size());
}

// One host, the array changing under it by itself: a drive fails and a spare or a replacement
// takes its place.
class ChangingArray : public TwoHosts {};

TEST_F(ChangingArray, APlexFollowsItsLun) {
    ASSERT_NO_FATAL_FAILURE(Start(HostsScenario()));
    CComPtr<IVdsLun> lun = LunOf(m_a, 2);
    ASSERT_TRUE(lun);
    ASSERT_EQ(0u, mvsim_fail_drive(1, 1)) << mvsim_last_error();
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    LunProps p;
    ASSERT_EQ(S_OK, lun->GetProperties(&p.p));
    ASSERT_NE(VDS_H_HEALTHY, p.p.health);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(S_OK, lun->QueryPlexes(&e));
    for (auto& plex : As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex)) {
        VDS_LUN_PLEX_PROP x{};
        ASSERT_EQ(S_OK, plex->GetProperties(&x));
        EXPECT_EQ(p.p.health, x.health);
    }
}

TEST_F(ChangingArray, DeletingTheLunOfARebuiltArrayDeletesThatArray) {
    // The array's first drive fails; either the spare takes its place or the administrator's
    // replacement does, and the rebuild finishes. This session then deletes the array's only LUN.
    for (bool spare : {false, true}) {
        SCOPED_TRACE(spare ? "spare" : "replacement");
        ASSERT_NO_FATAL_FAILURE(Start(HostsScenario(spare ? "\"spares\":[6]" : "")));
        CComPtr<IVdsLun> lun = LunOf(m_a, 2);
        ASSERT_TRUE(lun);
        ASSERT_EQ(0u, mvsim_fail_drive(1, 0)) << mvsim_last_error();
        if (!spare) {
            ASSERT_EQ(S_OK, HwProvider()->Refresh());
            ASSERT_EQ(S_OK, m_a->ReplaceDrive(IdOf(DriveOf(m_a, 0)), IdOf(DriveOf(m_a, 6))));
        }
        ASSERT_EQ(0u, mvsim_advance_clock(3600 * 1000ll));

        const size_t deleted = JournalLines("r7_delDiskArray").size();
        ASSERT_EQ(S_OK, lun->Delete());
        auto arrays = JournalLines("r7_delDiskArray");
        ASSERT_EQ(deleted + 1, arrays.size());
        auto call = nlohmann::json::parse(arrays.back());
        EXPECT_EQ(0, call["args"]["arrayId"]) << arrays.back();
        EXPECT_EQ(0, call["status"]) << arrays.back();
        // The session's drives agree with the array at once: drives 1 and 6 are free.
        for (int pd : {1, 6}) {
            auto extents = ExtentsOf(DriveOf(m_a, pd));
            ASSERT_EQ(1u, extents.size()) << pd;
            EXPECT_FALSE(extents[0].bUsed) << pd;
        }
        lun.Release();
        m_a.Release();
        m_b.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}
