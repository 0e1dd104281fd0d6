// Extending a LUN through the built module over the simulated array: the migration requests in
// the library's call journal, the progress on the array's clock, the tree after the migration,
// the sizing, the cancel rules and the worker beside refreshes on other threads.
//
// The migration rate of these arrays is 0.01 % per second of array time, so a migration moves
// only when a test advances the array's clock.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lun_fixture.h"
#include "mvsim/mvsim.h"

using namespace luntest;
using nlohmann::json;

namespace {

constexpr ULONGLONG kSector = 512;
// "36GB": whole MiB less the reserved MiB, in sectors.
constexpr ULONGLONG kMemberSectors = (36000000000ull / 1048576 - 1) * 2048;

std::string DrivesJson(int count) {
    std::ostringstream o;
    for (int i = 0; i < count; ++i)
        o << (i ? "," : "") << "{\"id\":" << i << ",\"serial\":\"EXT" << i << "\",\"capacity\":\"36GB\"}";
    return o.str();
}

// One subsystem of `drives` drives of 36 GB, with the given arrays and spares.
std::string ExtendScenario(int drives, const std::string& arrays, const std::string& spares = "") {
    return "{\"subsystems\":[{\"wwn\":\"2000001B4D5E0001\",\"buses\":2,\"migrationRate\":0.01,"
           "\"controllers\":[{\"id\":0,\"wwn\":\"2000001B4D5E0010\"}],"
           "\"ports\":[{\"number\":0,\"wwn\":\"2100001B4D5E0010\"},{\"number\":1,\"wwn\":\"2100001B4D5E0011\"}],"
           "\"drives\":[" +
           DrivesJson(drives) + "],\"arrays\":[" + arrays + "],\"spares\":[" + spares + "]}]}";
}

// Array 0 on drives 0-2 with room left: LD 0 (10 GB) and LD 1 (5 GB), both RAID 5.
const std::string kRoomArrays =
    "{\"id\":0,\"drives\":[0,1,2],\"lds\":[{\"id\":0,\"raid\":5,\"size\":\"10GB\",\"alias\":\"ld0\"},"
    "{\"id\":1,\"raid\":5,\"size\":\"5GB\",\"alias\":\"ld1\"}]}";
// Array 0 on drives 0-2 filled by LD 0 (RAID 5).
const std::string kFullArray =
    "{\"id\":0,\"drives\":[0,1,2],\"lds\":[{\"id\":0,\"raid\":5,\"alias\":\"ld0\"}]}";

class Extend : public LunFixture {
protected:
    // The LUNs of the load are held throughout, as the disk service holds what it enumerated.
    void Start(const std::string& scenario) {
        ASSERT_NO_FATAL_FAILURE(LunFixture::Start(scenario));
        m_luns = Luns(m_sub);
    }
    std::vector<json> Migrations() const {
        std::vector<json> out;
        for (auto& line : JournalLines("r7_migrateDiskArray")) out.push_back(json::parse(line));
        return out;
    }
    int StartedMigrations() const {
        int n = 0;
        for (auto& m : Migrations()) n += m["status"] == 0;
        return n;
    }

    bool TraceHas(const std::string& text) const { return TraceSinceMark().find(text) != std::string::npos; }

    // Moves the array's clock on until the migration is over and returns the operation's result.
    HRESULT FinishMigration(IVdsAsync* a) {
        EXPECT_EQ(0u, mvsim_advance_clock(20000 * 1000ll));  // 200 % at 0.01 %/s
        HRESULT hr = E_FAIL;
        VDS_ASYNC_OUTPUT out{};
        EXPECT_EQ(S_OK, a->Wait(&hr, &out));
        EXPECT_EQ(VDS_ASYNCOUT_EXTENDLUN, out.type);
        return hr;
    }
};

}  // namespace

TEST_F(Extend, ArgumentErrorsAnswerAtOnceWithoutARequest) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(5, kRoomArrays)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    VDS_OBJECT_ID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    VDS_OBJECT_ID known = DriveId(3);
    struct Case {
        ULONGLONG bytes;
        VDS_OBJECT_ID* ids;
        LONG count;
        bool nullAsync;
        HRESULT want;
    } cases[] = {
        {512, nullptr, 0, true, E_POINTER},
        {512, nullptr, 1, false, E_POINTER},
        {512, &known, -1, false, E_INVALIDARG},
        {0, nullptr, 0, false, E_INVALIDARG},
        {~0ull, nullptr, 0, false, E_INVALIDARG},
        {512, &unknown, 1, false, VDS_E_OBJECT_NOT_FOUND},
    };
    for (const Case& c : cases) {
        IVdsAsync* async = reinterpret_cast<IVdsAsync*>(0x1);
        EXPECT_EQ(c.want, lun->Extend(c.bytes, c.ids, c.count, c.nullAsync ? nullptr : &async))
            << "bytes " << c.bytes << " count " << c.count;
        if (!c.nullAsync) {
            EXPECT_EQ(nullptr, async);
        }
    }
    ULONGLONG max = 7;
    EXPECT_EQ(E_INVALIDARG, lun->QueryMaxLunExtendSize(nullptr, 0, nullptr));
    EXPECT_EQ(E_INVALIDARG, lun->QueryMaxLunExtendSize(&known, -1, &max));
    EXPECT_EQ(E_INVALIDARG, lun->QueryMaxLunExtendSize(nullptr, 1, &max));
    EXPECT_EQ(E_INVALIDARG, lun->QueryMaxLunExtendSize(&unknown, 1, &max));
    EXPECT_EQ(0, JournalCount("r7_migrateDiskArray"));
}

TEST_F(Extend, GrowthWithinTheArrayFollowsTheMigrationAndRefreshesTheTree) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(5, kRoomArrays)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    const ULONGLONG neighbourBefore = SizeOf(Lun("ld1"));
    const VDS_OBJECT_ID lunId = IdOf(lun);

    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 1; }));

    // One request: no added drive, one entry for the LUN that grows by one sector; its neighbour
    // keeps its layout and has no entry.
    auto migrations = Migrations();
    ASSERT_EQ(1u, migrations.size());
    const json& args = migrations[0]["args"];
    EXPECT_EQ(0u, args["arrayId"]);
    EXPECT_TRUE(args["addDrives"].empty());
    ASSERT_EQ(1u, args["lds"].size());
    const json& entry = args["lds"][0];
    EXPECT_EQ(0u, entry["ldId"]);
    EXPECT_EQ(1u, entry["expansion"]);
    EXPECT_EQ(before / kSector + 1, entry["capacity"].get<ULONGLONG>());
    EXPECT_EQ("0xFFFF", entry["raid"]);
    EXPECT_EQ(0u, entry["axles"]);

    // The progress follows the array's clock; the migration cannot be cancelled any more.
    ASSERT_EQ(0u, mvsim_advance_clock(3000 * 1000ll));  // 30 %
    ULONG percent = 0;
    ASSERT_TRUE(WaitUntil([&] { return Status(async, &percent) == VDS_E_OPERATION_PENDING && percent >= 30; }));
    EXPECT_LT(percent, 100u);
    EXPECT_EQ(VDS_E_CANCEL_TOO_LATE, async->Cancel());
    EXPECT_EQ(VDS_E_OPERATION_PENDING, Status(async));

    EXPECT_EQ(S_OK, FinishMigration(async));
    EXPECT_EQ(S_OK, Status(async, &percent));
    EXPECT_EQ(100u, percent);
    EXPECT_GE(JournalCount("r7_getMigrationProgress"), 2);

    // Only the grown array is read again: its LDs one record each (ld0 and ld1), its
    // configuration once for their plexes and its drives' extents, the LMM table once.
    {
        const std::string journal = Journal();
        const std::string after = journal.substr(journal.rfind("\"call\":\"r7_getMigrationProgress\""));
        auto calls = [&](const std::string& call) {
            int n = 0;
            for (size_t at = after.find("\"call\":\"" + call + "\""); at != std::string::npos;
                 at = after.find("\"call\":\"" + call + "\"", at + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(2, calls("r7_getLogDrvInfo"));
        EXPECT_EQ(1, calls("r7_getDiskArrayConfig"));
        EXPECT_EQ(1, calls("r7_getLMMTable"));
    }

    // The same LUN object, with its new size, its plex and the drives' extents of the new layout.
    EXPECT_EQ(before + kSector, SizeOf(lun));
    EXPECT_EQ(neighbourBefore, SizeOf(Lun("ld1")));
    EXPECT_TRUE(IsEqualGUID(lunId, IdOf(Lun("ld0"))));
    IEnumVdsObject* plexes = nullptr;
    ASSERT_EQ(S_OK, lun->QueryPlexes(&plexes));
    EXPECT_EQ(1u, Drain(plexes).size());
    VDS_DRIVE_EXTENT* extents = nullptr;
    LONG count = 0;
    ASSERT_EQ(S_OK, Drive(0)->QueryExtents(&extents, &count));
    bool found = false;
    const ULONGLONG perMember = (before / kSector + 1 + 1) / 2 * kSector;  // RAID 5 on 3: half on each
    for (LONG i = 0; i < count; ++i)
        if (extents[i].bUsed && IsEqualGUID(extents[i].LunId, lunId)) {
            found = true;
            EXPECT_EQ(perMember, extents[i].ullSize);
        }
    CoTaskMemFree(extents);
    EXPECT_TRUE(found);
}

TEST_F(Extend, GrowthBeyondAFullArrayAddsTheFirstFreeDrive) {
    // Drive 5 is a spare and is never taken.
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(6, kFullArray, "5")));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1000000000ull, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 1; }));
    auto migrations = Migrations();
    ASSERT_EQ(2u, migrations.size());
    EXPECT_EQ(0x8040u, migrations[0]["status"]);
    EXPECT_TRUE(migrations[0]["args"]["addDrives"].empty());
    const json& args = migrations[1]["args"];
    EXPECT_EQ(json::array({3}), args["addDrives"]);
    ASSERT_EQ(1u, args["lds"].size());
    EXPECT_EQ(before / kSector + 1953125, args["lds"][0]["capacity"].get<ULONGLONG>());
    EXPECT_EQ("0xFFFF", args["lds"][0]["raid"]);

    EXPECT_EQ(S_OK, FinishMigration(async));
    EXPECT_EQ(before + 1000000000ull, SizeOf(lun));
    // Drive 3 is a member now: its extents carry the LUN.
    VDS_DRIVE_EXTENT* extents = nullptr;
    LONG count = 0;
    ASSERT_EQ(S_OK, Drive(3)->QueryExtents(&extents, &count));
    ASSERT_GE(count, 1);
    EXPECT_TRUE(extents[0].bUsed);
    EXPECT_TRUE(IsEqualGUID(IdOf(lun), extents[0].LunId));
    CoTaskMemFree(extents);
}

TEST_F(Extend, Raid5BeyondSixteenDrivesBecomesRaid50WithItsNeighbour) {
    // 16 drives: LD 0 RAID 0 (keeps its layout on more drives), LD 1 RAID 5 (must change), LD 2
    // RAID 5 filling the array (grows). 17 drives give RAID 50 no more data drives than RAID 5
    // on 16, so two drives are added.
    const std::string arrays =
        "{\"id\":0,\"drives\":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],\"lds\":["
        "{\"id\":0,\"raid\":0,\"size\":\"1GB\",\"alias\":\"ld0\"},"
        "{\"id\":1,\"raid\":5,\"size\":\"1GB\",\"alias\":\"ld1\"},"
        "{\"id\":2,\"raid\":5,\"alias\":\"ld2\"}]}";
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(18, arrays)));
    CComPtr<IVdsLun> lun = Lun("ld2");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1000000000ull, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 1; }));
    auto migrations = Migrations();
    ASSERT_EQ(3u, migrations.size());
    EXPECT_EQ(json::array({16}), migrations[1]["args"]["addDrives"]);
    const json& args = migrations[2]["args"];
    EXPECT_EQ(json::array({16, 17}), args["addDrives"]);
    ASSERT_EQ(2u, args["lds"].size());
    const json& neighbour = args["lds"][0];
    EXPECT_EQ(1u, neighbour["ldId"]);
    EXPECT_EQ(0u, neighbour["expansion"]);
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, neighbour["capacity"].get<ULONGLONG>());
    EXPECT_EQ("0x50", neighbour["raid"]);
    EXPECT_EQ(2u, neighbour["axles"]);
    const json& grown = args["lds"][1];
    EXPECT_EQ(2u, grown["ldId"]);
    EXPECT_EQ(1u, grown["expansion"]);
    EXPECT_EQ(before / kSector + 1953125, grown["capacity"].get<ULONGLONG>());
    EXPECT_EQ("0x50", grown["raid"]);
    EXPECT_EQ(2u, grown["axles"]);

    EXPECT_EQ(S_OK, FinishMigration(async));
    EXPECT_EQ(before + 1000000000ull, SizeOf(lun));
    VDS_LUN_PROP p{};
    ASSERT_EQ(S_OK, Lun("ld1")->GetProperties(&p));
    EXPECT_EQ(VDS_LT_PARITY, p.type);
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    CoTaskMemFree(p.pwszUnmaskingList);
}

TEST_F(Extend, NoFreeDriveAndNoRoomIsNotEnoughDrive) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(4, kFullArray, "3")));
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, Lun("ld0")->Extend(1000000000ull, nullptr, 0, &async));
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(S_OK, async->Wait(&hr, &out));
    EXPECT_EQ(VDS_E_NOT_ENOUGH_DRIVE, hr);
    EXPECT_EQ(1, JournalCount("r7_migrateDiskArray"));
    EXPECT_EQ(0, StartedMigrations());
    ULONGLONG max = 1;
    EXPECT_EQ(S_OK, Lun("ld0")->QueryMaxLunExtendSize(nullptr, 0, &max));
    EXPECT_EQ(0u, max);
}

TEST_F(Extend, QueryMaxLunExtendSizeIsWhatAnExtensionAchieves) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(6, kFullArray, "5")));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    VDS_OBJECT_ID drive4 = DriveId(4);
    ULONGLONG all = 0, named = 0;
    // Every free drive but the spare: RAID 5 on 5 drives. Drive 4 alone: RAID 5 on 4.
    ASSERT_EQ(S_OK, lun->QueryMaxLunExtendSize(nullptr, 0, &all));
    ASSERT_EQ(S_OK, lun->QueryMaxLunExtendSize(&drive4, 1, &named));
    EXPECT_EQ(4 * kMemberSectors * kSector - before, all);
    EXPECT_EQ(3 * kMemberSectors * kSector - before, named);

    // One sector more than the answer does not fit on any number of drives.
    {
        CComPtr<IVdsAsync> async;
        ASSERT_EQ(S_OK, lun->Extend(all + kSector, nullptr, 0, &async));
        HRESULT hr = E_FAIL;
        VDS_ASYNC_OUTPUT out{};
        ASSERT_EQ(S_OK, async->Wait(&hr, &out));
        EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, hr);
        EXPECT_EQ(0, StartedMigrations());
    }
    // The answer for drive 4 is exactly what an extension onto drive 4 gets.
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(named, &drive4, 1, &async));
    ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 1; }));
    EXPECT_EQ(json::array({4}), Migrations().back()["args"]["addDrives"]);
    EXPECT_EQ(S_OK, FinishMigration(async));
    EXPECT_EQ(before + named, SizeOf(lun));
    ULONGLONG left = 1;
    ASSERT_EQ(S_OK, lun->QueryMaxLunExtendSize(&drive4, 1, &left));
    EXPECT_EQ(0u, left);  // drive 4 is a member now; nothing to add, no room
}

TEST_F(Extend, CancelWhileTheRequestIsOnItsWayWaitsForItsAnswer) {
    // The request the array takes: the cancel comes too late, and returns without waiting for
    // the migration.
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(5, kRoomArrays)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    MarkTrace();
    // The worker checks its LD under the array lock and then waits, request in hand, inside
    // r7_migrateDiskArray.
    CallHold hold("r7_migrateDiskArray");
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1048576, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return mvsim_held_callers() == 1; }));
    auto cancel = std::async(std::launch::async, [&] { return async->Cancel(); });
    ASSERT_TRUE(WaitUntil([&] { return TraceHas("CMorvaneAsyncExtendLun::CancelWork()"); }));
    // Until the array has answered, the cancel cannot know.
    EXPECT_EQ(std::future_status::timeout, cancel.wait_for(std::chrono::milliseconds(50)));
    hold.Release();
    EXPECT_EQ(VDS_E_CANCEL_TOO_LATE, cancel.get());
    EXPECT_EQ(1, StartedMigrations());
    EXPECT_EQ(VDS_E_OPERATION_PENDING, Status(async));
    EXPECT_EQ(S_OK, FinishMigration(async));
}

TEST_F(Extend, CancelWhileARefusedAttemptIsOnItsWayStopsTheSearch) {
    // A full array: the first attempt, held in the library, is refused for lack of space; the
    // cancel that came meanwhile ends the search there, and nothing migrates.
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(8, kFullArray)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    MarkTrace();
    CallHold hold("r7_migrateDiskArray");
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1000000000ull, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return mvsim_held_callers() == 1; }));
    auto cancel = std::async(std::launch::async, [&] { return async->Cancel(); });
    ASSERT_TRUE(WaitUntil([&] { return TraceHas("CMorvaneAsyncExtendLun::CancelWork()"); }));
    hold.Release();
    EXPECT_EQ(S_OK, cancel.get());
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(S_OK, async->Wait(&hr, &out));
    EXPECT_EQ(VDS_E_OPERATION_CANCELED, hr);
    auto migrations = Migrations();
    ASSERT_EQ(1u, migrations.size());
    EXPECT_EQ(0x8040u, migrations[0]["status"]);
    EXPECT_EQ(0, StartedMigrations());
    ASSERT_EQ(S_OK, m_sub->Reenumerate());
    EXPECT_EQ(before, SizeOf(lun));
}

TEST_F(Extend, CancelDuringTheAttemptsReturnsOnceTheWorkerHasStopped) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(6, kFullArray, "5")));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    MarkTrace();
    // A refresh holds the provider lock while it waits inside the library (in its first call);
    // the worker cannot start its attempts before the refresh is over.
    std::future<HRESULT> refresh;  // waited for after the hold is let go, whatever fails
    CallHold db("r7_getSubsystemInfo");
    refresh = std::async(std::launch::async, [&] { return m_sub->Reenumerate(); });
    ASSERT_TRUE(WaitUntil([&] {
        return mvsim_held_callers() == 1 && TraceHas("CMorvaneSubSystem::_RefreshProperties()");
    }));
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1000000000ull, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return TraceHas("StartExtendLun()"); }));
    auto cancel = std::async(std::launch::async, [&] {
        HRESULT hr = async->Cancel();
        // When Cancel returns, the worker has ended.
        EXPECT_TRUE(TraceHas("StartExtendLun() thread quit"));
        return hr;
    });
    // The request is raised before this line is written.
    EXPECT_TRUE(WaitUntil([&] { return TraceHas("CMorvaneAsyncExtendLun::CancelWork()"); }));
    db.Release();
    EXPECT_EQ(S_OK, refresh.get());
    EXPECT_EQ(S_OK, cancel.get());
    EXPECT_EQ(VDS_E_OPERATION_CANCELED, Status(async));
    EXPECT_EQ(0, JournalCount("r7_migrateDiskArray"));
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(S_OK, async->Wait(&hr, &out));
    EXPECT_EQ(VDS_E_OPERATION_CANCELED, hr);
}

TEST_F(Extend, ProgressQueryFailureEndsTheOperationButNotTheMigration) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(5, kRoomArrays)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    ASSERT_NO_FATAL_FAILURE(ExtendAndLoseTheMigration(lun));
    ClearFaults();
    EXPECT_EQ(1, StartedMigrations());
    // The array went on migrating; the next refresh shows the outcome.
    ASSERT_EQ(0u, mvsim_advance_clock(20000 * 1000ll));
    ASSERT_EQ(S_OK, m_sub->Reenumerate());
    EXPECT_EQ(before + 1048576, SizeOf(lun));
}

TEST_F(Extend, AFailedRereadAfterTheMigrationEndsTheOperationBelowAHundred) {
    // The array has migrated, the tree cannot be read back: the operation failed, and its
    // progress does not say that all of it was done.
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(5, kRoomArrays)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1048576, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 1; }));
    FailCall("r7_getPhyDrvInfo", 0x2019, true);
    FailCall("r7_getLogDrvInfo", 0x2019, true);
    const HRESULT hr = FinishMigration(async);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    ULONG percent = 100;
    EXPECT_EQ(hr, Status(async, &percent));
    EXPECT_LT(percent, 100u);
    ClearFaults();
    ASSERT_EQ(S_OK, m_sub->Reenumerate());
    EXPECT_EQ(before + 1048576, SizeOf(lun));
}

TEST_F(Extend, WorkerAndConcurrentRefreshesShareTheTree) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(5, kRoomArrays)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    auto reader = [&] {
        while (!stop.load()) {
            if (FAILED(m_sub->Reenumerate())) ++failures;
            ULONGLONG max = 0;
            // While the array migrates the query is refused, which is no failure.
            const HRESULT hr = lun->QueryMaxLunExtendSize(nullptr, 0, &max);
            if (FAILED(hr) && hr != VDS_E_ANOTHER_CALL_IN_PROGRESS) ++failures;
            Drain([&] {
                IEnumVdsObject* e = nullptr;
                if (FAILED(m_sub->QueryLuns(&e))) ++failures;
                return e;
            }());
        }
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader);
    readers.emplace_back(reader);
    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1048576, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 1; }));
    for (int step = 0; step < 10; ++step) {
        ASSERT_EQ(0u, mvsim_advance_clock(1500 * 1000ll));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(S_OK, async->Wait(&hr, &out));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(before + 1048576, SizeOf(lun));
}

// The array keeps one migration per disk array, and its progress reply names the array, not the
// request. When this operation's migration ends between two reads and another host starts the
// next one on the same array, the next read answers that one's percentage: the operation must
// neither report it (its progress would fall back) nor wait for a migration that is not its own.
TEST_F(Extend, ProgressNeverFallsBackWhenAnotherHostMigratesTheArrayNext) {
    ASSERT_NO_FATAL_FAILURE(Start(ExtendScenario(5, kRoomArrays)));
    CComPtr<IVdsLun> lun = Lun("ld0");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    ASSERT_EQ(S_OK, LoadSecondProvider());
    CComPtr<IVdsLun> theirs;
    {
        IEnumVdsObject* e = nullptr;
        ASSERT_EQ(S_OK, SecondProvider()->QuerySubSystems(&e));
        auto subs = As<IVdsSubSystem>(Drain(e), IID_IVdsSubSystem);
        ASSERT_EQ(1u, subs.size());
        for (auto& l : Luns(subs[0])) {
            VDS_LUN_PROP p{};
            ASSERT_EQ(S_OK, l->GetProperties(&p));
            if (WideToUtf8(p.pwszFriendlyName) == "ld1") theirs = l;
            CoTaskMemFree(p.pwszFriendlyName);
            CoTaskMemFree(p.pwszIdentification);
            CoTaskMemFree(p.pwszUnmaskingList);
        }
    }
    ASSERT_TRUE(theirs);

    CComPtr<IVdsAsync> async;
    ASSERT_EQ(S_OK, lun->Extend(1048576, nullptr, 0, &async));
    ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 1; }));
    ASSERT_EQ(0u, mvsim_advance_clock(5000 * 1000ll));  // 50 %
    ULONG percent = 0;
    ASSERT_TRUE(WaitUntil([&] { return Status(async, &percent) == VDS_E_OPERATION_PENDING && percent >= 50; }));
    const ULONG reported = percent;

    // The worker waits in its next read while its migration ends and the other host's starts.
    CComPtr<IVdsAsync> other;
    {
        CallHold hold("r7_getMigrationProgress");
        ASSERT_TRUE(WaitUntil([&] { return mvsim_held_callers() == 1; }));
        ASSERT_EQ(0u, mvsim_advance_clock(6000 * 1000ll));  // 110 %: over at the array's next call
        ASSERT_EQ(S_OK, theirs->Extend(1048576, nullptr, 0, &other));
        ASSERT_TRUE(WaitUntil([&] { return StartedMigrations() == 2; }));
    }

    // The other migration does not move (the clock stands): only this operation's own end ends it.
    HRESULT status = VDS_E_OPERATION_PENDING;
    ULONG lowest = reported;
    const bool ended = WaitUntil([&] {
        status = Status(async, &percent);
        lowest = std::min(lowest, percent);
        return status != VDS_E_OPERATION_PENDING;
    });
    EXPECT_GE(lowest, reported);
    EXPECT_TRUE(ended) << "the operation follows the other host's migration, at " << percent << " %";
    EXPECT_EQ(S_OK, status);
    EXPECT_EQ(100u, percent);
    EXPECT_EQ(before + 1048576, SizeOf(lun));

    // The other host's migration ends by the clock; both operations are over.
    EXPECT_EQ(S_OK, FinishMigration(other));
    if (!ended) {
        HRESULT hr = E_FAIL;
        VDS_ASYNC_OUTPUT out{};
        EXPECT_EQ(S_OK, async->Wait(&hr, &out));
    }
}
