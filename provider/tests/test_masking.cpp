// IVdsLun::SetMask through the module over the simulated array: what the LMM table holds
// afterwards, the library calls and rescans that got it there, and the list the LUN reports.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_masking_common.h"

using namespace masktest;

namespace {

class SetMaskTest : public TreeFixture {
protected:
    CComPtr<IVdsSubSystem> LoadScenario(const std::string& json) {
        SetScenario(json);
        EXPECT_EQ(S_OK, Load());
        auto subs = SubSystems();
        EXPECT_EQ(1u, subs.size());
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
    // The LUN of LD id (its identification is the LD's WWN, see Ld()).
    static CComPtr<IVdsLun> LunOf(IVdsSubSystem* s, int ld) {
        char wwn[17];
        std::snprintf(wwn, sizeof wwn, "600000000000%04d", ld);
        for (auto& l : TreeFixture::Luns(s)) {
            LunProps pr;
            if (SUCCEEDED(l->GetProperties(&pr.p)) && WideToUtf8(pr.p.pwszIdentification) == wwn) return l;
        }
        return {};
    }
    static std::string ListOf(IVdsLun* lun) {
        LunProps pr;
        EXPECT_EQ(S_OK, lun->GetProperties(&pr.p));
        EXPECT_NE(nullptr, pr.p.pwszUnmaskingList);
        return WideToUtf8(pr.p.pwszUnmaskingList);
    }
    void Mark() {
        m_mark = Journal().size();
        MarkTrace();
    }
    std::vector<std::string> CallsSinceMark(const std::set<std::string>& which = kChanges) const {
        return Calls(Journal().substr(m_mark), which);
    }
    HRESULT SetMask(IVdsLun* lun, const std::string& list) {
        std::wstring w(list.begin(), list.end());
        return lun->SetMask(w.data());
    }

    size_t m_mark = 0;
};

using Seq = std::vector<std::string>;

TEST_F(SetMaskTest, EmptyListRemovesTheLunFromEveryEntryAndReportsNothing) {
    auto sub = LoadScenario(MaskScenario({Entry(0, kP, {{0, 0}}), Entry(1, kQ, {{2, 0}, {0, 1}}),
                                          Entry(2, kR, {{1, 0}})}));
    ASSERT_TRUE(sub);
    auto lun = LunOf(sub, 0);
    ASSERT_TRUE(lun);
    EXPECT_EQ(kP + ";" + kQ, ListOf(lun));

    Mark();
    EXPECT_EQ(S_OK, SetMask(lun, ""));
    // P's entry held only this LD and goes; Q keeps its other map. Each change is followed by a
    // rescan, and the LMM switch is not touched.
    EXPECT_EQ((Seq{"del 0", "scan 180", "discover", "set 1 2:0", "scan 180", "discover"}), CallsSinceMark());
    EXPECT_EQ((Seq{"1 " + kQ + " 2:0", "2 " + kR + " 1:0"}), ReadLmm().entries);
    EXPECT_EQ("", ListOf(lun));

    // An LD that no entry maps: nothing to change.
    auto unmapped = LunOf(sub, 3);
    ASSERT_TRUE(unmapped);
    Mark();
    EXPECT_EQ(S_OK, SetMask(unmapped, ""));
    EXPECT_EQ(Seq{}, CallsSinceMark());
    EXPECT_EQ("", ListOf(unmapped));
}

TEST_F(SetMaskTest, NewInitiatorGetsAnEntryWithTheLdAsLunZeroAndLmmIsSwitchedOn) {
    auto sub = LoadScenario(MaskScenario({Entry(0, kQ, {{1, 0}})}, /*enabled=*/false));
    ASSERT_TRUE(sub);
    auto lun = LunOf(sub, 0);
    ASSERT_TRUE(lun);

    Mark();
    EXPECT_EQ(S_OK, SetMask(lun, "2100001b32a1b2c3"));
    EXPECT_EQ((Seq{"add 2100001B32A1B2C3 0:0", "scan 180", "discover", "lmm 1", "scan 180", "discover"}),
              CallsSinceMark());
    LmmState st = ReadLmm();
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ((Seq{"0 " + kQ + " 1:0", "1 2100001B32A1B2C3 0:0"}), st.entries);
    EXPECT_EQ("2100001B32A1B2C3", ListOf(lun));
    // The new entry was handed over with the index of a new entry.
    EXPECT_NE(std::string::npos, Journal().find("\"index\":65535")) << Journal();

    // The same list again: nothing to change, and LMM is on already.
    Mark();
    EXPECT_EQ(S_OK, SetMask(lun, kP));
    EXPECT_EQ(Seq{}, CallsSinceMark());
    EXPECT_EQ(Seq{"r7_getControllerSettings"}, CallsSinceMark({"r7_getControllerSettings"}));
}

TEST_F(SetMaskTest, InitiatorMappingLunsZeroOneAndThreeSeesTheLdAsLunTwo) {
    auto sub = LoadScenario(MaskScenario({Entry(0, kP, {{0, 0}, {1, 1}, {3, 3}})}));
    ASSERT_TRUE(sub);
    auto lun = LunOf(sub, 2);
    ASSERT_TRUE(lun);
    Mark();
    EXPECT_EQ(S_OK, SetMask(lun, kP));
    EXPECT_EQ((Seq{"set 0 0:0,1:1,3:3,2:2", "scan 180", "discover"}), CallsSinceMark());
    // The library keeps an entry's maps in LD order.
    EXPECT_EQ((Seq{"0 " + kP + " 0:0,1:1,2:2,3:3"}), ReadLmm().entries);
    EXPECT_EQ(kP, ListOf(lun));
}

TEST_F(SetMaskTest, ReplacingPAndQByQAndRHandlesQThenRThenP) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> pMaps;
        Seq pChange;    // the calls that take the LUN from P
        Seq entries;    // the table afterwards
    } cases[] = {
        {"P maps only this LD: its entry goes", {{0, 0}}, {"del 0"}, {"1 " + kQ + " 0:0", "2 " + kR + " 0:0"}},
        {"P maps another LD too: it keeps that one",
         {{0, 0}, {1, 1}},
         {"set 0 1:1"},
         {"0 " + kP + " 1:1", "1 " + kQ + " 0:0", "2 " + kR + " 0:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sub = LoadScenario(MaskScenario({Entry(0, kP, c.pMaps), Entry(1, kQ, {{0, 0}})}));
        ASSERT_TRUE(sub);
        auto lun = LunOf(sub, 0);
        ASSERT_TRUE(lun);
        ASSERT_EQ(kP + ";" + kQ, ListOf(lun));
        Mark();
        EXPECT_EQ(S_OK, SetMask(lun, kQ + ";" + kR));
        Seq expected = {"add " + kR + " 0:0", "scan 180", "discover"};
        expected.insert(expected.end(), c.pChange.begin(), c.pChange.end());
        expected.insert(expected.end(), {"scan 180", "discover"});
        EXPECT_EQ(expected, CallsSinceMark());
        EXPECT_EQ(c.entries, ReadLmm().entries);
        EXPECT_EQ(kQ + ";" + kR, ListOf(lun));
        lun.Release();
        sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

// A long-lived load sets the list it is given against the LMM table as it is now: initiators
// another host unmasked since this load last read the LUN lose it too, unless the list names them.
TEST_F(SetMaskTest, ALongLivedLoadSetsExactlyTheListGivenWhateverAnotherHostUnmaskedSince) {
    const struct Case {
        std::string list;
        Seq entries;  // the table afterwards
    } cases[] = {
        {kP, {"0 " + kP + " 0:0"}},
        {kR, {"2 " + kR + " 0:0"}},
        {kQ + ";" + kS, {"1 " + kQ + " 0:0", "3 " + kS + " 0:0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        auto sub = LoadScenario(MaskScenario({Entry(0, kP, {{0, 0}}), Entry(1, kQ, {{0, 0}})}));
        ASSERT_TRUE(sub);
        auto lun = LunOf(sub, 0);
        ASSERT_TRUE(lun);
        ASSERT_EQ(kP + ";" + kQ, ListOf(lun));
        {
            // The other host unmasks the LUN to R as well; this load is not refreshed.
            ASSERT_EQ(S_OK, LoadSecondProvider());
            IEnumVdsObject* e = nullptr;
            ASSERT_EQ(S_OK, SecondProvider()->QuerySubSystems(&e));
            auto theirs = As<IVdsSubSystem>(Drain(e), IID_IVdsSubSystem);
            ASSERT_EQ(1u, theirs.size());
            auto their = LunOf(theirs[0], 0);
            ASSERT_TRUE(their);
            ASSERT_EQ(S_OK, SetMask(their, kP + ";" + kQ + ";" + kR));
        }
        UnloadSecondProvider();
        ASSERT_EQ(kP + ";" + kQ, ListOf(lun));

        EXPECT_EQ(S_OK, SetMask(lun, c.list));
        EXPECT_EQ(c.entries, ReadLmm().entries);
        EXPECT_EQ(c.list, ListOf(lun));
        lun.Release();
        sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(SetMaskTest, RefusedListsChangeNothing) {
    std::string many;
    for (int i = 0; i < 129; ++i) many += (i ? ";" : "") + Name(i);
    struct Case {
        std::string list;
        bool null;
        HRESULT hr;
        const char* line;
    } cases[] = {
        {"2100001B32A1B2C", false, E_INVALIDARG, "the initiator name is too long or too short"},
        {"2100001B32A1B2C3F", false, E_INVALIDARG, "the initiator name is too long or too short"},
        {"2100001B32A1B2G3", false, E_INVALIDARG, "invalid initiator name format"},
        {kR + ";21", false, E_INVALIDARG, "the initiator name is too long or too short"},
        {"*", false, VDS_E_NOT_SUPPORTED, " we do not support SetMask(\"*\")"},
        {many, false, VDS_E_CONFIG_LIMIT, "unmasking list contains too many initiators"},
        {"", true, E_POINTER, nullptr},
    };
    auto sub = LoadScenario(MaskScenario({Entry(0, kP, {{0, 0}})}, /*enabled=*/false));
    ASSERT_TRUE(sub);
    auto lun = LunOf(sub, 0);
    ASSERT_TRUE(lun);
    const LmmState before = ReadLmm();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.substr(0, 40));
        Mark();
        EXPECT_EQ(c.hr, c.null ? lun->SetMask(nullptr) : SetMask(lun, c.list));
        if (c.line != nullptr) {
            EXPECT_NE(std::string::npos, TraceSinceMark().find(c.line)) << TraceSinceMark();
        }
        EXPECT_EQ(Seq{}, CallsSinceMark());
        const LmmState after = ReadLmm();
        EXPECT_EQ(before.entries, after.entries);
        EXPECT_FALSE(after.enabled);
        EXPECT_EQ(kP, ListOf(lun));
    }
}

TEST_F(SetMaskTest, ListThatNeedsMoreThan128EntriesIsRefusedBeforeAnythingIsWritten) {
    std::vector<std::string> entries;
    for (int i = 0; i < 126; ++i) entries.push_back(Entry(i, Name(i), {}));
    struct Case {
        int added;
        HRESULT hr;
        size_t entriesAfter;
    } cases[] = {{3, VDS_E_CONFIG_LIMIT, 126}, {2, S_OK, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.added);
        auto sub = LoadScenario(MaskScenario(entries));
        ASSERT_TRUE(sub);
        auto lun = LunOf(sub, 0);
        ASSERT_TRUE(lun);
        std::string list;
        for (int i = 0; i < c.added; ++i) list += (i ? ";" : "") + Name(500 + i);
        Mark();
        EXPECT_EQ(c.hr, SetMask(lun, list));
        const auto calls = CallsSinceMark({"r7_addLMMEntry", "r7_setLMMEntry", "r7_delLMMEntry"});
        EXPECT_EQ(c.hr == S_OK ? (size_t)c.added : 0u, calls.size());
        EXPECT_EQ(c.entriesAfter, ReadLmm().entries.size());
        if (FAILED(c.hr)) {
            EXPECT_NE(std::string::npos, TraceSinceMark().find("can't support 129 lmm tables"));
        }
        lun.Release();
        sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(SetMaskTest, ClearingReadsASecondPageAfterExactlyEightEntries) {
    std::vector<std::string> entries;
    for (int i = 0; i < 7; ++i) entries.push_back(Entry(i, Name(i), {{1, 0}}));
    entries.push_back(Entry(7, Name(7), {{1, 0}, {0, 1}}));
    auto sub = LoadScenario(MaskScenario(entries));
    ASSERT_TRUE(sub);
    auto lun = LunOf(sub, 0);
    ASSERT_TRUE(lun);
    ASSERT_EQ(Name(7), ListOf(lun));
    Mark();
    EXPECT_EQ(S_OK, SetMask(lun, ""));
    std::set<std::string> which = kChanges;
    which.insert("r7_getLMMTable");
    // The clearing reads the first page, changes entry 7, then asks for the page after it; the
    // rebuild of the LUN's list reads the table again.
    EXPECT_EQ((Seq{"get 0/8", "set 7 1:0", "scan 180", "discover", "get 8/8", "get 0/8", "get 8/8"}),
              CallsSinceMark(which));
    EXPECT_EQ("", ListOf(lun));
}

TEST_F(SetMaskTest, LibraryAndRescanFailuresStopTheChangesAndKeepWhatWasDone) {
    struct Case {
        const char* call;
        uint32_t status;
        HRESULT hr;
        Seq calls;
        Seq entries;
        std::string list;  // read back from the array after the failure
    } cases[] = {
        // The entry is not created: nothing to rescan, and S is not tried. A full table is a
        // limit of the array.
        {"r7_addLMMEntry", 0x2010, VDS_E_CONFIG_LIMIT, {"add " + kR + " 0:0 !8208"}, {"0 " + kP + " 1:0"}, ""},
        // R's entry stays; the failed rescan ends the loop before S.
        {"r7_scanForExistingDevice", 5, E_FAIL, {"add " + kR + " 0:0", "scan 180 !5"},
         {"0 " + kP + " 1:0", "1 " + kR + " 0:0"}, kR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        auto sub = LoadScenario(MaskScenario({Entry(0, kP, {{1, 0}})}));
        ASSERT_TRUE(sub);
        auto lun = LunOf(sub, 0);
        ASSERT_TRUE(lun);
        FailCall(c.call, c.status);
        Mark();
        EXPECT_EQ(c.hr, SetMask(lun, kR + ";" + kS));
        ClearFaults();
        EXPECT_EQ(c.calls, CallsSinceMark());
        EXPECT_EQ(c.entries, ReadLmm().entries);
        // The list shows what the array maps after the failure, not what it was before.
        EXPECT_EQ(c.list, ListOf(lun));
        lun.Release();
        sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(SetMaskTest, ReadersSeeTheOldListOrTheNewOneWhileSetMaskRuns) {
    auto sub = LoadScenario(MaskScenario({Entry(0, kQ, {{1, 0}})}));
    ASSERT_TRUE(sub);
    auto lun = LunOf(sub, 0);
    ASSERT_TRUE(lun);
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!done) {
            LunProps pr;
            if (lun->GetProperties(&pr.p) != S_OK) ++odd;
            const std::string list = WideToUtf8(pr.p.pwszUnmaskingList);
            if (list != "" && list != kP) ++odd;
        }
    });
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(S_OK, SetMask(lun, kP));
        EXPECT_EQ(S_OK, SetMask(lun, ""));
    }
    done = true;
    reader.join();
    EXPECT_EQ(0, odd.load());
    EXPECT_EQ((Seq{"0 " + kQ + " 1:0"}), ReadLmm().entries);
}

}  // namespace
