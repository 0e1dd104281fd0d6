// Deleting LUNs over the simulated array: the library calls, the drives afterwards, the LUN's
// disappearance from the tree and the registry, and the object's own end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include <comrt/testhooks.h>

#include "mvsim/mvsim.h"
#include "test_drive_common.h"

using namespace objtest;
using nlohmann::json;

namespace {

constexpr ULONGLONG kMiB = 1024ull * 1024;
constexpr ULONGLONG kUsable1GiB = 1024 * kMiB - kMiB;

// Array 0: RAID 5 over drives 0-2 holding LD 0 alone. Array 1: RAID 1 over drives 3-4 holding
// LDs 1 and 2. Drive 5 free.
std::string DeleteScenario() {
    return OneSubsystem(DriveList(6), {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")}),
                                       Array(1, {3, 4}, {Ld(1, "1", "100MiB"), Ld(2, "1", "200MiB")})});
}

class DeleteLun : public TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        SetScenario(DeleteScenario());
        ASSERT_EQ(S_OK, Load());
        auto subs = SubSystems();
        ASSERT_EQ(1u, subs.size());
        m_sub = subs[0];
    }
    void TearDown() override {
        m_sub.Release();
        TreeFixture::TearDown();
    }
    CComPtr<IVdsLun> LunOf(int ld) {
        for (auto& l : Luns(m_sub)) {
            LunProps p;
            if (SUCCEEDED(l->GetProperties(&p.p)) && WideToUtf8(p.p.pwszFriendlyName).rfind("LUN " + std::to_string(ld) + " ", 0) == 0)
                return l;
        }
        ADD_FAILURE() << "no LUN for LD " << ld;
        return {};
    }
    CComPtr<IVdsDrive> DriveAt(int id) {
        CComPtr<IVdsDrive> d;
        EXPECT_EQ(S_OK, m_sub->GetDrive((SHORT)(id / 15), (SHORT)(id % 15), &d));
        return d;
    }
    bool Registered(const VDS_OBJECT_ID& id, VDS_OBJECT_TYPE type) {
        CComPtr<IUnknown> u;
        return Private()->GetObject(id, type, &u) == S_OK;
    }
    bool Listed(const VDS_OBJECT_ID& id) {
        for (auto& l : Luns(m_sub))
            if (SameId(IdOf(l), id)) return true;
        return false;
    }
    std::vector<json> Calls(const std::string& call) const {
        std::vector<json> out;
        for (auto& line : JournalLines(call)) out.push_back(json::parse(line));
        return out;
    }
    static int Count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    CComPtr<IVdsSubSystem> m_sub;
};

TEST_F(DeleteLun, TheOnlyLunOfAnArrayTakesTheArrayWithIt) {
    auto lun = LunOf(0);
    ASSERT_TRUE(lun);
    const VDS_OBJECT_ID id = IdOf(lun);
    for (int pd : {0, 1, 2}) ASSERT_TRUE(ExtentsOf(DriveAt(pd)).at(0).bUsed);

    ASSERT_EQ(S_OK, lun->Delete());
    auto ld = Calls("r7_delLogDrv");
    ASSERT_EQ(1u, ld.size());
    EXPECT_EQ(0, ld[0]["args"]["ldId"]);
    EXPECT_EQ(1, ld[0]["args"]["count"]);
    EXPECT_EQ(16, ld[0]["args"]["blockSize"]);
    auto da = Calls("r7_delDiskArray");
    ASSERT_EQ(1u, da.size());
    EXPECT_EQ(0, da[0]["args"]["arrayId"]);
    EXPECT_EQ(8, da[0]["args"]["blockSize"]);
    EXPECT_EQ(0, da[0]["status"]);
    EXPECT_EQ(1, JournalCount("r7_scanForExistingDevice"));
    EXPECT_LT(ld[0]["seq"].get<long>(), da[0]["seq"].get<long>());

    // Every drive of the array is free now, at once.
    for (int pd : {0, 1, 2}) {
        auto e = ExtentsOf(DriveAt(pd));
        ASSERT_EQ(1u, e.size()) << pd;
        EXPECT_FALSE(e[0].bUsed);
        EXPECT_EQ(kUsable1GiB, e[0].ullSize);
    }
    // The other array is untouched.
    EXPECT_TRUE(ExtentsOf(DriveAt(3)).at(0).bUsed);

    // Gone from the tree and the registry; the object answers its holder from what it was.
    EXPECT_FALSE(Listed(id));
    EXPECT_FALSE(Registered(id, VDS_OT_LUN));
    EXPECT_EQ(2u, Luns(m_sub).size());
    LunProps p;
    EXPECT_EQ(S_OK, lun->GetProperties(&p.p));
    EXPECT_TRUE(SameId(id, p.p.id));
    // A refresh agrees with the array.
    ASSERT_EQ(S_OK, m_sub->Reenumerate());
    EXPECT_EQ(2u, Luns(m_sub).size());
    EXPECT_FALSE(Listed(id));
}

TEST_F(DeleteLun, OneOfTwoLunsKeepsTheArrayAndFreesItsSpace) {
    auto first = LunOf(1), second = LunOf(2);
    ASSERT_TRUE(first && second);
    const VDS_OBJECT_ID firstId = IdOf(first), secondId = IdOf(second);
    ASSERT_EQ(S_OK, first->Delete());
    EXPECT_EQ(1, JournalCount("r7_delLogDrv"));
    EXPECT_EQ(0, JournalCount("r7_delDiskArray"));
    for (int pd : {3, 4}) {
        auto e = ExtentsOf(DriveAt(pd));
        ULONGLONG used = 0, unused = 0;
        for (auto& x : e) {
            EXPECT_FALSE(SameId(firstId, x.LunId)) << pd;
            if (x.bUsed) {
                EXPECT_TRUE(SameId(secondId, x.LunId)) << pd;
                used += x.ullSize;
            } else {
                unused += x.ullSize;
            }
        }
        EXPECT_EQ(200 * kMiB, used) << pd;
        EXPECT_EQ(kUsable1GiB - 200 * kMiB, unused) << pd;
    }
    EXPECT_TRUE(Listed(secondId));
    EXPECT_FALSE(Listed(firstId));
}

TEST_F(DeleteLun, AFailingArrayDeletionIsOnlyLogged) {
    auto lun = LunOf(0);
    ASSERT_TRUE(lun);
    const VDS_OBJECT_ID id = IdOf(lun);
    FailCall("r7_delDiskArray", 0x200D, "next");
    MarkTrace();
    ASSERT_EQ(S_OK, lun->Delete());
    EXPECT_EQ(1, JournalCount("r7_delDiskArray"));
    EXPECT_NE(std::string::npos, TraceSinceMark().find("r7_delDiskArray( array id 0 ) failed"));
    EXPECT_NE(std::string::npos, TraceSinceMark().find("CMorvaneLun::Delete(), LD has been deleted successfully"));
    EXPECT_FALSE(Listed(id));
    EXPECT_FALSE(Registered(id, VDS_OT_LUN));
    // The drives are reread all the same: members of an array without logical drives.
    for (int pd : {0, 1, 2}) {
        auto e = ExtentsOf(DriveAt(pd));
        ASSERT_EQ(1u, e.size()) << pd;
        EXPECT_FALSE(e[0].bUsed);
    }
}

TEST_F(DeleteLun, LibraryFailuresLeaveTheLun) {
    auto lun = LunOf(1);
    ASSERT_TRUE(lun);
    const VDS_OBJECT_ID id = IdOf(lun);
    struct Case {
        const char* call;
        uint32_t status;
        HRESULT hr;
        int delLogDrv;  // calls of r7_delLogDrv it leaves in the journal
    } cases[] = {
        {"r7_delLogDrv", 0x2006, VDS_E_OBJECT_DELETED, 1},
        {"r7_delLogDrv", 257, E_OUTOFMEMORY, 2},
        {"r7_delLogDrv", 0x8040, (HRESULT)0x8004240F, 3},
    };
    for (const auto& c : cases) {
        FailCall(c.call, c.status, "next");
        MarkTrace();
        EXPECT_EQ(c.hr, lun->Delete()) << c.status;
        EXPECT_EQ(c.delLogDrv, JournalCount("r7_delLogDrv"));
        EXPECT_NE(std::string::npos, TraceSinceMark().find("CMorvaneLun::Delete(), r7_delLogDrv() failed"));
        EXPECT_TRUE(Listed(id));
        EXPECT_TRUE(Registered(id, VDS_OT_LUN));
    }
    EXPECT_EQ(0, JournalCount("r7_scanForExistingDevice"));
}

TEST_F(DeleteLun, AFailedRescanAfterTheDeletionStillTakesTheArrayAndTheLun) {
    // The LD is deleted, then the library's rescan fails (a bus reset): the deletion is done
    // all the same. Its disk array, which held it alone, goes with it; the drives are free; the
    // LUN leaves the tree at once, and a second attempt must not delete whatever takes its id.
    for (const char* call : {"r7_scanForExistingDevice", "r7_discover"}) {
        SCOPED_TRACE(call);
        SetScenario(DeleteScenario());
        ASSERT_EQ(S_OK, m_sub->Reenumerate());
        auto lun = LunOf(0);
        ASSERT_TRUE(lun);
        const VDS_OBJECT_ID id = IdOf(lun);
        const size_t arrays = Calls("r7_delDiskArray").size();
        FailCall(call, 0x2019, "next");
        EXPECT_EQ(S_OK, lun->Delete());
        auto da = Calls("r7_delDiskArray");
        ASSERT_EQ(arrays + 1, da.size());
        EXPECT_EQ(0, da.back()["args"]["arrayId"]);
        EXPECT_EQ(0, da.back()["status"]);
        EXPECT_FALSE(Listed(id));
        EXPECT_FALSE(Registered(id, VDS_OT_LUN));
        for (int pd : {0, 1, 2}) {
            auto e = ExtentsOf(DriveAt(pd));
            ASSERT_EQ(1u, e.size()) << pd;
            EXPECT_FALSE(e[0].bUsed) << pd;
            EXPECT_EQ(kUsable1GiB, e[0].ullSize) << pd;
        }
        EXPECT_EQ(VDS_E_OBJECT_DELETED, lun->Delete());
        // The array as a fresh read shows it: the same LUNs.
        ASSERT_EQ(S_OK, m_sub->Reenumerate());
        EXPECT_EQ(2u, Luns(m_sub).size());
        EXPECT_FALSE(Listed(id));
    }
}

TEST_F(DeleteLun, AFailureTheRefusalTableDoesNotKnowStillSaysWhatTheArrayAnswered) {
    // A busy or unreadable array database (0x2019) has no VDS code of its own: the call answers
    // its default, and the caller learns the array's status all the same.
    auto lun = LunOf(1);
    ASSERT_TRUE(lun);
    CComPtr<IVdsDrive> member = DriveAt(0), free = DriveAt(5);
    ASSERT_TRUE(member && free);
    struct Case {
        const char* call;
        std::function<HRESULT()> change;
    } cases[] = {
        {"r7_delLogDrv", [&] { return lun->Delete(); }},
        {"r7_setPhyDrvSettings", [&] { return member->SetStatus(VDS_DRS_OFFLINE); }},
        {"r7_addSpare", [&] { return free->SetFlags(VDS_DRF_HOTSPARE); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        FailCall(c.call, 0x2019, "next");
        EXPECT_EQ(E_FAIL, c.change());
        EXPECT_EQ("the array answered status 0x2019", ReasonOnThisThread(E_FAIL));
    }
}

TEST_F(DeleteLun, ALunDeletedTwiceIsRefusedTheSecondTime) {
    auto lun = LunOf(2);
    ASSERT_TRUE(lun);
    ASSERT_EQ(S_OK, lun->Delete());
    EXPECT_EQ(VDS_E_OBJECT_DELETED, lun->Delete());
    EXPECT_EQ(1, JournalCount("r7_delLogDrv"));
}

TEST_F(DeleteLun, ALunWithoutPlexesIsNotDeleted) {
    auto lun = LunOf(0);
    ASSERT_TRUE(lun);
    const VDS_OBJECT_ID id = IdOf(lun);
    // The LUN becomes a mirror and the refresh runs out of memory while it builds the two new
    // plexes: the first allocation whose failure leaves the LUN without any plex is found by
    // failing each one in turn.
    const std::string mirror = OneSubsystem(DriveList(6), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")}),
                                                           Array(1, {3, 4}, {Ld(1, "1", "100MiB"), Ld(2, "1", "200MiB")})});
    bool bare = false;
    for (ULONG n = 1; n <= 2000 && !bare; ++n) {
        SetScenario(DeleteScenario());
        ASSERT_EQ(S_OK, m_sub->Reenumerate());
        SetScenario(mirror);
        comrt_TestFailAlloc(n, FALSE);
        const HRESULT hr = m_sub->Reenumerate();
        comrt_TestResetAllocFailure();
        IEnumVdsObject* e = nullptr;
        bare = FAILED(hr) && lun->QueryPlexes(&e) == S_OK && Drain(e).empty();
    }
    ASSERT_TRUE(bare);
    ASSERT_TRUE(Listed(id));

    MarkTrace();
    EXPECT_EQ(E_FAIL, lun->Delete());
    EXPECT_NE(std::string::npos, TraceSinceMark().find("CMorvaneLun::QueryDrives() not able to find any drives"));
    EXPECT_EQ(0, JournalCount("r7_delLogDrv"));
    EXPECT_EQ(0, JournalCount("r7_scanForExistingDevice"));
    EXPECT_TRUE(Listed(id));
}

TEST_F(DeleteLun, TheDeletedLunIsDestroyedOnceWhenItsLastHolderLetsGo) {
    auto lun = LunOf(0);
    ASSERT_TRUE(lun);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(S_OK, lun->QueryPlexes(&e));
    auto plexes = As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex);
    ASSERT_EQ(1u, plexes.size());
    CComPtr<IVdsLunPlex> plex = plexes[0];
    plexes.clear();
    const std::string destroyed = "CMorvaneLun::~CMorvaneLun() Lun 0";

    ASSERT_EQ(S_OK, lun->Delete());
    EXPECT_EQ(0, Count(Trace(), destroyed));
    // The caller's reference and the plex's remain.
    lun.Release();
    EXPECT_EQ(0, Count(Trace(), destroyed));
    CComPtr<IVdsLun> back;
    ASSERT_EQ(S_OK, plex->GetLun(&back));
    LunProps p;
    EXPECT_EQ(S_OK, back->GetProperties(&p.p));
    back.Release();
    plex.Release();
    EXPECT_EQ(1, Count(Trace(), destroyed));

    // Nothing of it is left holding the module.
    m_sub.Release();
    EXPECT_EQ(S_OK, Unload());
    EXPECT_EQ(1, Count(Trace(), destroyed));
}

TEST_F(DeleteLun, DeletionIsSerialisedWithRefreshes) {
    auto a = LunOf(0), b = LunOf(1), c = LunOf(2);
    ASSERT_TRUE(a && b && c);
    std::atomic<bool> done{false};
    std::atomic<int> refreshFailures{0};
    std::thread refresher([&] {
        while (!done.load())
            if (FAILED(m_sub->Reenumerate())) ++refreshFailures;
    });
    HRESULT hr[3] = {a->Delete(), b->Delete(), c->Delete()};
    done = true;
    refresher.join();
    for (HRESULT h : hr) EXPECT_EQ(S_OK, h);
    EXPECT_EQ(0, refreshFailures.load());
    EXPECT_EQ(3, JournalCount("r7_delLogDrv"));
    EXPECT_EQ(2, JournalCount("r7_delDiskArray"));
    EXPECT_EQ(0u, Luns(m_sub).size());
    for (int pd = 0; pd < 5; ++pd) {
        auto e = ExtentsOf(DriveAt(pd));
        ASSERT_EQ(1u, e.size()) << pd;
        EXPECT_FALSE(e[0].bUsed) << pd;
    }
}

}  // namespace
