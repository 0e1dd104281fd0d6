// Creating LUNs end to end: IVdsSubSystem::CreateLun over simulated arrays, with the array
// library's call journal, the tree afterwards and the asynchronous object's reports.
#include "test_create_common.h"

#include <arraylib/r7api.h>
#include <mvsim/mvsim.h>

#include <algorithm>
#include <atomic>
#include <future>

using namespace createtest;

namespace {

class LunCreation : public TreeFixture {
protected:
    void Start(const Layout& layout) {
        SetScenario(LayoutScenario(layout));
        ASSERT_EQ(S_OK, Load());
        m_subs = SubSystems();
        ASSERT_EQ(1u, m_subs.size());
        m_drives = Drives(m_subs[0]);
    }
    IVdsSubSystem* Sub() { return m_subs[0]; }
    std::vector<VDS_OBJECT_ID> Ids(std::vector<int> named) {
        std::vector<VDS_OBJECT_ID> ids;
        for (int i : named) ids.push_back(IdOf(m_drives.at(i)));
        return ids;
    }
    // Starts a creation; null when CreateLun refused it.
    IVdsAsync* Begin(VDS_LUN_TYPE type, ULONGLONG size, std::vector<int> named = {}, const wchar_t* mask = L"",
                     VDS_HINTS hints = NoHints(), HRESULT expected = S_OK) {
        auto ids = Ids(named);
        std::wstring list = mask;
        IVdsAsync* async = nullptr;
        EXPECT_EQ(expected, Sub()->CreateLun(type, size, ids.empty() ? nullptr : ids.data(),
                                             static_cast<LONG>(ids.size()), list.data(), &hints, &async));
        return async;
    }
    Outcome Create(VDS_LUN_TYPE type, ULONGLONG size, std::vector<int> named = {}, const wchar_t* mask = L"",
                   VDS_HINTS hints = NoHints()) {
        IVdsAsync* async = Begin(type, size, named, mask, hints);
        if (async == nullptr) return {};
        return Finish(async);
    }
    std::vector<json> Calls(const std::string& call) const { return JournalOf(Journal(), call); }

    // The module can unload only once the test holds none of its objects.
    void TearDown() override {
        m_drives.clear();
        m_subs.clear();
        TreeFixture::TearDown();
    }

    std::vector<CComPtr<IVdsSubSystem>> m_subs;
    std::vector<CComPtr<IVdsDrive>> m_drives;
};

VDS_LUN_PROP PropsOf(IVdsLun* lun) {
    VDS_LUN_PROP p{};
    EXPECT_EQ(S_OK, lun->GetProperties(&p));
    return p;
}

ULONGLONG SizeOf(IVdsLun* lun) {
    VDS_LUN_PROP p = PropsOf(lun);
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    CoTaskMemFree(p.pwszUnmaskingList);
    return p.ullSize;
}

std::string MaskOf(IVdsLun* lun) {
    VDS_LUN_PROP p = PropsOf(lun);
    std::string mask = p.pwszUnmaskingList ? WideToUtf8(p.pwszUnmaskingList) : "(null)";
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    CoTaskMemFree(p.pwszUnmaskingList);
    return mask;
}

// The first index of `call` at or after `from` in the journal's call sequence; npos if none.
size_t IndexOf(const std::vector<std::string>& calls, const std::string& call, size_t from = 0) {
    for (size_t i = from; i < calls.size(); ++i)
        if (calls[i] == call) return i;
    return std::string::npos;
}

}  // namespace

TEST_F(LunCreation, ArgumentErrorsAreAnsweredAtOnceAndStartNothing) {
    Start({{100, 100}, {}, ""});
    VDS_HINTS hints = NoHints();
    wchar_t empty[] = L"";
    VDS_OBJECT_ID id = IdOf(m_drives[0]);
    VDS_OBJECT_ID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    VDS_OBJECT_ID mixed[] = {id, unknown};
    struct Case {
        const char* what;
        VDS_LUN_TYPE type;
        VDS_OBJECT_ID* ids;
        LONG n;
        LPWSTR list;
        VDS_HINTS* hints;
        bool out;
        HRESULT expected;
    } cases[] = {
        {"no unmasking list", VDS_LT_SIMPLE, nullptr, 0, nullptr, &hints, true, E_INVALIDARG},
        {"no hints", VDS_LT_SIMPLE, nullptr, 0, empty, nullptr, true, E_INVALIDARG},
        {"nowhere to put the async object", VDS_LT_SIMPLE, nullptr, 0, empty, &hints, false, E_INVALIDARG},
        {"negative drive count", VDS_LT_SIMPLE, &id, -1, empty, &hints, true, E_INVALIDARG},
        {"drives counted but not given", VDS_LT_SIMPLE, nullptr, 1, empty, &hints, true, E_INVALIDARG},
        {"no such type", VDS_LT_RAID5, nullptr, 0, empty, &hints, true, E_INVALIDARG},
        {"unknown drive", VDS_LT_SIMPLE, &unknown, 1, empty, &hints, true, VDS_E_OBJECT_NOT_FOUND},
        {"unknown second drive", VDS_LT_STRIPE, mixed, 2, empty, &hints, true, VDS_E_OBJECT_NOT_FOUND},
    };
    for (auto& c : cases) {
        IVdsAsync* async = reinterpret_cast<IVdsAsync*>(0x1);
        EXPECT_EQ(c.expected, Sub()->CreateLun(c.type, kGB, c.ids, c.n, c.list, c.hints, c.out ? &async : nullptr))
            << c.what;
        if (c.out) {
            EXPECT_EQ(nullptr, async) << c.what;
        }
    }
    EXPECT_EQ(std::string::npos, Trace().find("StartCreateLun()"));
    EXPECT_EQ(0, JournalCount("r7_lock"));
}

TEST_F(LunCreation, StripeOfLargestSizeOnThreeFreeDrivesIsOneNewArray) {
    Start({{100, 80, 120}, {}, ""});
    const size_t before = Luns(Sub()).size();
    Outcome o = Create(VDS_LT_STRIPE, 0);
    ASSERT_EQ(S_OK, o.wait);
    EXPECT_EQ(S_OK, o.status);
    EXPECT_EQ(S_OK, o.queried);
    EXPECT_EQ(100u, o.percent);
    ASSERT_TRUE(o.lun);

    const ULONGLONG per = Usable(80 * kGB);
    auto arrays = Calls("r7_addDiskArray");
    ASSERT_EQ(1u, arrays.size());
    const json& args = arrays[0]["args"];
    EXPECT_EQ(json({0, 1, 2}), args["drives"]);
    EXPECT_EQ("0x0", args["ld"]["raid"]);
    EXPECT_EQ(3 * per / kSector, args["ld"]["size"].get<unsigned long long>());
    EXPECT_EQ(0, args["ld"]["useMaxSize"]);
    EXPECT_EQ(128, args["ld"]["stripe"]);
    EXPECT_EQ(0, args["ld"]["ldId"]);
    EXPECT_EQ("0x11", args["ld"]["cachePolicy"]);
    EXPECT_EQ(0u, arrays[0]["status"].get<unsigned>());
    EXPECT_EQ(0u, Calls("r7_addLogDrv").size());

    // The library lock spans the reread of the three drives chosen (one read each: another
    // host may have used or failed one since the tree was read), the choice of the LD id and
    // the creation, and nothing else.
    auto calls = JournalCalls(Journal());
    const size_t lock = IndexOf(calls, "r7_lock"), add = IndexOf(calls, "r7_addDiskArray"),
                 unlock = IndexOf(calls, "r7_unlock");
    ASSERT_NE(std::string::npos, lock);
    ASSERT_LT(lock + 3, add);
    ASSERT_LT(add, unlock);
    EXPECT_EQ(unlock + 1, IndexOf(calls, "r7_getLogDrvInfo", unlock));
    for (size_t i = lock + 1; i < add; ++i)
        EXPECT_EQ(i <= lock + 3 ? "r7_getPhyDrvInfo" : "r7_getLogDrvInfo", calls[i]) << i;
    EXPECT_EQ(1, JournalCount("r7_lock"));
    EXPECT_EQ(1, JournalCount("r7_unlock"));

    // The LUN is in the tree, sized as computed, with its plex and its drives' extents.
    EXPECT_EQ(before + 1, Luns(Sub()).size());
    VDS_LUN_PROP p = PropsOf(o.lun);
    EXPECT_EQ(3 * per, p.ullSize);
    EXPECT_EQ(VDS_LT_STRIPE, p.type);
    EXPECT_EQ(L"", std::wstring(p.pwszUnmaskingList ? p.pwszUnmaskingList : L"(null)"));
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    CoTaskMemFree(p.pwszUnmaskingList);
    IEnumVdsObject* plexes = nullptr;
    ASSERT_EQ(S_OK, o.lun->QueryPlexes(&plexes));
    EXPECT_EQ(1u, Drain(plexes).size());
    for (int d = 0; d < 3; ++d) {
        VDS_DRIVE_EXTENT* extents = nullptr;
        LONG n = 0;
        ASSERT_EQ(S_OK, m_drives[d]->QueryExtents(&extents, &n));
        bool found = false;
        for (LONG i = 0; i < n; ++i)
            if (extents[i].bUsed && extents[i].LunId == IdOf(o.lun)) found = extents[i].ullSize == per;
        CoTaskMemFree(extents);
        EXPECT_TRUE(found) << "drive " << d;
    }
}

TEST_F(LunCreation, TheSizingChoosesTheLevelAndTheDrivesOfTheNewArray) {
    auto MaxDrives = [](ULONG k) {
        VDS_HINTS h = NoHints();
        h.ulMaximumDriveCount = k;
        return h;
    };
    const VDS_HINTS upToThree = MaxDrives(3);
    struct Case {
        const char* what;
        std::vector<unsigned> drives;
        VDS_LUN_TYPE type;
        ULONGLONG size;
        VDS_HINTS hints;
        json used;
        const char* raid;
    } cases[] = {
        {"parity of 250 GB takes all four drives", {100, 100, 100, 100}, VDS_LT_PARITY, 250 * kGB, NoHints(),
         {0, 1, 2, 3}, "0x5"},
        {"a mirror of at most three drives takes two", std::vector<unsigned>(6, 100), VDS_LT_MIRROR, 0, upToThree,
         {0, 1}, "0x1"},
        {"a mirror larger than a drive takes four", {100, 100, 100, 100, 100}, VDS_LT_MIRROR, 150 * kGB, NoHints(),
         {0, 1, 2, 3}, "0x10"},
        {"parity over eighteen drives", std::vector<unsigned>(18, 10), VDS_LT_PARITY, 0, NoHints(),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, "0x50"},
        {"the largest simple LUN takes the largest drive alone", {100, 80, 120}, VDS_LT_SIMPLE, 0, NoHints(), {2},
         "0x0"},
        {"a stripe of at most two drives takes two", {100, 100, 100}, VDS_LT_STRIPE, 0, MaxDrives(2), {0, 1}, "0x0"},
        {"default on two drives is a mirror", {100, 100}, VDS_LT_DEFAULT, 0, NoHints(), {0, 1}, "0x1"},
        {"default on one drive is simple", {100}, VDS_LT_DEFAULT, 0, NoHints(), {0}, "0x0"},
        {"default where parity cannot hold it is a stripe", {100, 100, 100}, VDS_LT_DEFAULT, 250 * kGB, NoHints(),
         {0, 1, 2}, "0x0"},
    };
    Start({{100}, {}, ""});
    for (auto& c : cases) {
        SetScenario(LayoutScenario({c.drives, {}, ""}));
        ASSERT_EQ(S_OK, Sub()->Reenumerate()) << c.what;
        Outcome o = Create(c.type, c.size, {}, L"", c.hints);
        ASSERT_EQ(S_OK, o.status) << c.what;
        ASSERT_TRUE(o.lun) << c.what;
        auto arrays = Calls("r7_addDiskArray");
        ASSERT_FALSE(arrays.empty()) << c.what;
        EXPECT_EQ(c.used, arrays.back()["args"]["drives"]) << c.what;
        EXPECT_EQ(c.raid, arrays.back()["args"]["ld"]["raid"]) << c.what;
        if (c.size != 0) {
            EXPECT_EQ(c.size, SizeOf(o.lun)) << c.what;
        }
    }
}

TEST_F(LunCreation, ANamedMemberOfAnArrayWithRoomGetsANewLogicalDriveWithTheFirstFreeId) {
    Start({{100, 100, 100, 100, 100},
           {R"({"id":0,"drives":[0,1,2,3],"lds":[{"id":0,"raid":5,"size":"10GB"},{"id":1,"raid":5,"size":"10GB"},
                {"id":3,"raid":5,"size":"10GB"}]})"},
           ""});
    ASSERT_EQ(3u, Luns(Sub()).size());
    Outcome o = Create(VDS_LT_PARITY, 10 * kGB, {2});
    ASSERT_EQ(S_OK, o.wait);
    ASSERT_EQ(S_OK, o.status);
    ASSERT_TRUE(o.lun);
    EXPECT_EQ(0u, Calls("r7_addDiskArray").size());
    auto lds = Calls("r7_addLogDrv");
    ASSERT_EQ(1u, lds.size());
    const json& args = lds[0]["args"];
    EXPECT_EQ(0, args["arrayId"]);
    EXPECT_EQ(2, args["ldId"]);
    EXPECT_EQ("0x5", args["raid"]);
    EXPECT_EQ(10 * kGB / kSector, args["size"].get<unsigned long long>());
    EXPECT_EQ(0, args["useMaxSize"]);
    EXPECT_EQ(104, args["blockSize"]);
    EXPECT_EQ(4u, Luns(Sub()).size());
    EXPECT_EQ(10 * kGB, SizeOf(o.lun));
}

TEST_F(LunCreation, TheNewLunIsMaskedToTheInitiatorsOfItsList) {
    const std::string lmm = R"(,"lmm":{"enabled":false,"entries":[{"index":0,"initiator":"2100001B32A1B2C9","maps":[]}]})";
    // The whole LMM table is read for the check of the list (none when the list is empty),
    // for the new LUN's list, and again only once the masking has changed it.
    struct Case {
        const wchar_t* list;
        std::string mask;
        size_t tableReads;
    } cases[] = {
        {L"", "", 1},
        {L"2100001b32a1b2c3", kInitiatorA, 3},
        {L"2100001B32A1B2C9;2100001B32A1B2C4", std::string("2100001B32A1B2C9;") + kInitiatorB, 3},
        {L"*", std::string("2100001B32A1B2C9;") + kInitiatorA + ";" + kInitiatorB, 3},
    };
    Start({{100, 100, 100, 100}, {}, lmm});
    for (auto& c : cases) {
        const size_t before = Calls("r7_getLMMTable").size();
        Outcome o = Create(VDS_LT_SIMPLE, kGB, {}, c.list);
        ASSERT_EQ(S_OK, o.wait);
        ASSERT_EQ(S_OK, o.status) << WideToUtf8(c.list);
        ASSERT_TRUE(o.lun);
        EXPECT_EQ(c.mask, MaskOf(o.lun)) << WideToUtf8(c.list);
        auto reads = Calls("r7_getLMMTable");
        size_t whole = 0;  // reads of the table from its first entry, a page at a time
        for (size_t i = before; i < reads.size(); ++i)
            if (reads[i]["args"]["firstIndex"] == 0 && reads[i]["args"]["count"] == 8) ++whole;
        EXPECT_EQ(c.tableReads, whole) << WideToUtf8(c.list);
    }
}

TEST_F(LunCreation, EnforcedFullDriveArraysUseEveryNamedDrive) {
    Start({std::vector<unsigned>(8, 100), {}, ""});
    // Named drives all go into the new array; without names the array gets the one drive used.
    Outcome named = Create(VDS_LT_SIMPLE, kGB, {0, 1, 2, 3});
    ASSERT_EQ(S_OK, named.status);
    Outcome any = Create(VDS_LT_SIMPLE, kGB);
    ASSERT_EQ(S_OK, any.status);
    auto arrays = Calls("r7_addDiskArray");
    ASSERT_EQ(2u, arrays.size());
    EXPECT_EQ(json({0, 1, 2, 3}), arrays[0]["args"]["drives"]);
    EXPECT_EQ(json({4}), arrays[1]["args"]["drives"]);
    EXPECT_EQ(1, arrays[1]["args"]["ld"]["ldId"]);
}

TEST_F(LunCreation, AStripeHintOf64KiBTakesExactly4GiBOnOneDrive) {
    Start({{100, 100}, {}, ""});
    VDS_HINTS hints = NoHints();
    hints.ulStripeSize = 65536;
    Outcome o = Create(VDS_LT_SIMPLE, 4ull << 30, {0}, L"", hints);
    ASSERT_EQ(S_OK, o.status);
    ASSERT_TRUE(o.lun);
    auto arrays = Calls("r7_addDiskArray");
    ASSERT_EQ(1u, arrays.size());
    EXPECT_EQ(json({0}), arrays[0]["args"]["drives"]);
    EXPECT_EQ((4ull << 30) / kSector, arrays[0]["args"]["ld"]["size"].get<unsigned long long>());
    EXPECT_EQ(128, arrays[0]["args"]["ld"]["stripe"]);
    EXPECT_EQ(4ull << 30, SizeOf(o.lun));
}

TEST_F(LunCreation, AFailedCreationSaysSoInQueryStatusAndWait) {
    Start({{100, 100, 100}, {}, R"(,"spares":[2])"});
    VDS_HINTS tooWide = NoHints();
    tooWide.ulStripeSize = 0x80000000u;
    struct Case {
        const char* what;
        VDS_LUN_TYPE type;
        ULONGLONG size;
        std::vector<int> named;
        VDS_HINTS hints;
        HRESULT expected;
    } cases[] = {
        {"larger than any drive", VDS_LT_SIMPLE, 1000 * kGB, {}, NoHints(), VDS_E_NOT_ENOUGH_SPACE},
        {"fault tolerant on one drive", VDS_LT_FAULT_TOLERANT, kGB, {1}, NoHints(), VDS_E_NOT_ENOUGH_DRIVE},
        {"stripe unit beyond the LUN", VDS_LT_SIMPLE, kGB, {}, tooWide, E_INVALIDARG},
        {"only a spare named: nothing to try", VDS_LT_SIMPLE, kGB, {2}, NoHints(), VDS_E_NOT_ENOUGH_DRIVE},
    };
    for (auto& c : cases) {
        Outcome o = Create(c.type, c.size, c.named, L"", c.hints);
        EXPECT_EQ(S_OK, o.wait) << c.what;
        EXPECT_EQ(c.expected, o.status) << c.what;
        EXPECT_EQ(c.expected, o.queried) << c.what;
        // Every list was tried: that is not all of the operation done.
        EXPECT_LT(o.percent, 100u) << c.what;
        EXPECT_FALSE(o.lun) << c.what;
    }
    EXPECT_EQ(0, JournalCount("r7_addDiskArray"));
    EXPECT_EQ(0u, Luns(Sub()).size());
}

TEST_F(LunCreation, ProgressGrowsPerFailedListAndTheLibraryLockIsWaitedFor) {
    // List one: an array of two that no simple LUN fits; list two: the free drives.
    Start({{100, 100, 100},
           {R"({"id":0,"drives":[0,1],"lds":[{"id":0,"raid":1,"size":"10GB"}]})"},
           ""});
    uint64_t token = 0;
    ASSERT_EQ(0u, r7_lock(0, 1, 0, 120, &token));
    IVdsAsync* async = Begin(VDS_LT_SIMPLE, 10 * kGB);
    ASSERT_NE(nullptr, async);
    HRESULT status = S_OK;
    ULONG percent = 0;
    // The worker waits for the library lock on the second list.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(S_OK, async->QueryStatus(&status, &percent));
    } while (percent < 55 && status == VDS_E_OPERATION_PENDING);
    EXPECT_EQ(VDS_E_OPERATION_PENDING, status);
    EXPECT_EQ(55u, percent);
    EXPECT_EQ(VDS_E_CANCEL_TOO_LATE, async->Cancel());
    ASSERT_EQ(0u, r7_unlock(0, 1, 0, token));
    Outcome o = Finish(async);
    EXPECT_EQ(S_OK, o.status);
    EXPECT_EQ(100u, o.percent);
    ASSERT_TRUE(o.lun);
    auto arrays = Calls("r7_addDiskArray");
    ASSERT_EQ(1u, arrays.size());
    EXPECT_EQ(json({2}), arrays[0]["args"]["drives"]);
}

TEST_F(LunCreation, AFailedNewArrayGivesBackTheLockAndTheNextListIsTried) {
    // List one: free drives 0 and 1; list two: the array of drives 2 and 3 with room.
    Start({{100, 100, 100, 100},
           {R"({"id":0,"drives":[2,3],"lds":[{"id":0,"raid":0,"size":"20GB"}]})"},
           ""});
    FailCall("r7_addDiskArray", 0x8040, false);
    Outcome o = Create(VDS_LT_STRIPE, 10 * kGB);
    ASSERT_EQ(S_OK, o.status);
    ASSERT_TRUE(o.lun);
    auto calls = JournalCalls(Journal());
    std::vector<std::string> changes;
    for (auto& c : calls)
        if (c == "r7_lock" || c == "r7_unlock" || c == "r7_addDiskArray" || c == "r7_addLogDrv") changes.push_back(c);
    EXPECT_EQ((std::vector<std::string>{"r7_lock", "r7_addDiskArray", "r7_unlock", "r7_lock", "r7_addLogDrv",
                                        "r7_unlock"}),
              changes);
    EXPECT_EQ(0x8040u, Calls("r7_addDiskArray")[0]["status"].get<unsigned>());
    EXPECT_EQ(0, Calls("r7_addLogDrv")[0]["args"]["arrayId"]);
    const std::string trace = Trace();
    EXPECT_NE(std::string::npos, trace.find("    r7_addDiskArray() failed"));
    EXPECT_NE(std::string::npos, trace.find("    StartCreateLun_CreateLd() failed"));
}

TEST_F(LunCreation, AStepFailingAfterTheLogicalDriveExistsMakesNoSecondOne) {
    // Two lists that could each take the LUN: the array (drives 0, 1) and the free drives.
    Start({{100, 100, 100, 100},
           {R"({"id":0,"drives":[0,1],"lds":[{"id":0,"raid":0,"size":"20GB"}]})"},
           ""});
    const size_t before = Luns(Sub()).size();
    // The drives cannot be read back after the creation (the library is busy): the LUN is there
    // all the same, and reported, so that a caller that retries makes no duplicate. (A busy
    // library, not "no such drive": the creation rereads the drives it chose before it acts,
    // and drives the array says are gone are not used.)
    FailCall("r7_getPhyDrvInfo", 0x2019, true);
    Outcome o = Create(VDS_LT_STRIPE, 10 * kGB);
    EXPECT_EQ(S_OK, o.wait);
    EXPECT_EQ(S_OK, o.status);
    EXPECT_EQ(o.status, o.queried);
    EXPECT_TRUE(o.lun);
    EXPECT_EQ(1, JournalCount("r7_addLogDrv") + JournalCount("r7_addDiskArray"));
    EXPECT_EQ(before + 1, Luns(Sub()).size());
    ClearFaults();
    ASSERT_EQ(S_OK, Sub()->Reenumerate());
    EXPECT_EQ(before + 1, Luns(Sub()).size());
}

TEST_F(LunCreation, ACancelBeforeTheFirstReportStopsTheWorker) {
    Start({{100, 100, 100, 100}, {}, ""});
    // A refresh holds the provider lock while it waits inside the library (in its first call),
    // so the creation's worker waits before it has looked at anything.
    std::future<HRESULT> refresh;  // waited for after the hold is let go, whatever fails
    CallHold db("r7_getSubsystemInfo");
    MarkTrace();
    refresh = std::async(std::launch::async, [&] { return Sub()->Reenumerate(); });
    ASSERT_TRUE(WaitUntil([&] {
        return mvsim_held_callers() == 1 &&
               TraceSinceMark().find("CMorvaneSubSystem::_RefreshProperties()") != std::string::npos;
    }));
    IVdsAsync* second = Begin(VDS_LT_SIMPLE, kGB);
    ASSERT_NE(nullptr, second);
    HRESULT status = S_OK;
    ULONG percent = 0;
    ASSERT_EQ(S_OK, second->QueryStatus(&status, &percent));
    EXPECT_EQ(VDS_E_OPERATION_PENDING, status);
    EXPECT_EQ(0u, percent);

    const std::string cancelLine = "CMorvaneAsyncCreateLun::CancelWork()";
    std::atomic<HRESULT> cancelled{E_FAIL};
    std::thread canceller([&] { cancelled = second->Cancel(); });
    EXPECT_TRUE(WaitUntil(
        [&] { return TraceSinceMark().find(cancelLine) != std::string::npos || cancelled.load() != E_FAIL; }));
    db.Release();
    canceller.join();
    EXPECT_EQ(S_OK, cancelled.load());
    EXPECT_EQ(S_OK, refresh.get());

    Outcome two = Finish(second);
    EXPECT_EQ(S_OK, two.wait);
    EXPECT_EQ(VDS_E_OPERATION_CANCELED, two.status);
    EXPECT_FALSE(two.lun);
    EXPECT_EQ(0, JournalCount("r7_addDiskArray"));
}

TEST_F(LunCreation, CreationsRaceCleanlyWithRefreshesAndReaders) {
    Start({std::vector<unsigned>(8, 50), {}, ""});
    const size_t before = Luns(Sub()).size();
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::thread refresher([&] {
        while (!stop) {
            if (FAILED(Sub()->Reenumerate())) ++unexpected;
            for (auto& d : Drives(Sub())) {
                VDS_DRIVE_EXTENT* e = nullptr;
                LONG n = 0;
                if (d->QueryExtents(&e, &n) != S_OK) ++unexpected;
                CoTaskMemFree(e);
            }
            ULONGLONG size = 0;
            VDS_HINTS h = NoHints();
            if (Sub()->QueryMaxLunCreateSize(VDS_LT_SIMPLE, nullptr, 0, &h, &size) != S_OK) ++unexpected;
        }
    });
    int created = 0;
    for (int i = 0; i < 4; ++i) {
        Outcome o = Create(i % 2 ? VDS_LT_STRIPE : VDS_LT_SIMPLE, 2 * kGB, {}, L"*");
        if (o.status == S_OK && o.lun) ++created;
    }
    stop = true;
    refresher.join();
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(4, created);
    ASSERT_EQ(S_OK, Sub()->Reenumerate());
    EXPECT_EQ(before + 4, Luns(Sub()).size());
}

TEST_F(LunCreation, ADriveARefreshFoundPulledWhileTheWorkerWaitedForTheLockLeavesTheList) {
    // The worker sizes its list, lets go of the provider lock and waits for the array lock,
    // which another host holds; meanwhile a drive of the list is pulled and a refresh reads it
    // so. The creation then goes as one started now would: the drive is not used, and one the
    // caller named is refused with the reason.
    struct Case {
        const char* what;
        std::vector<int> named;
        HRESULT status;
        std::string reason;
    } cases[] = {
        {"drives chosen by the provider", {}, S_OK, ""},
        {"the pulled drive named", {0, 1, 2}, VDS_E_OBJECT_STATUS_FAILED,
         "drive 1 (bus 0, slot 1) is missing and cannot take data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start({{100, 100, 100, 100}, {}, ""});
        const size_t before = Calls("r7_addDiskArray").size();
        uint64_t token = 0;
        ASSERT_EQ(0u, r7_lock(0, 1, 0, 120, &token));
        MarkTrace();
        IVdsAsync* async = Begin(VDS_LT_STRIPE, 40 * kGB, c.named);
        ASSERT_NE(nullptr, async);
        EXPECT_TRUE(WaitUntil([&] {
            return TraceSinceMark().find("CMorvaneSubSystem::_TryCreateLunAsync()") != std::string::npos;
        }));
        ASSERT_EQ(0u, mvsim_pull_drive(1, 1));
        EXPECT_EQ(S_OK, Sub()->Reenumerate());
        ASSERT_EQ(0u, r7_unlock(0, 1, 0, token));
        Outcome o = Finish(async);
        EXPECT_EQ(c.status, o.status);
        // A reason goes with a refusal; after a success the thread's error object is not the
        // operation's (the Windows runtime keeps whatever an earlier call left there).
        if (FAILED(c.status)) EXPECT_EQ(c.reason, ReasonOnThisThread(o.status));
        EXPECT_EQ(c.status == S_OK, bool(o.lun));
        auto arrays = Calls("r7_addDiskArray");
        ASSERT_EQ(before + (c.status == S_OK ? 1u : 0u), arrays.size());
        if (c.status == S_OK) {
            const json& drives = arrays.back()["args"]["drives"];
            EXPECT_EQ(drives.end(), std::find(drives.begin(), drives.end(), json(1))) << drives.dump();
        }
        o.lun.Release();
        m_drives.clear();
        m_subs.clear();
        ASSERT_EQ(S_OK, Unload());
    }
}
