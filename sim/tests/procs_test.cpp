// Several processes on one array: what one changes the other sees, changes
// made at the same time are all kept, and the configuration lock holds across
// processes.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "mvsim/status.h"

namespace {

using namespace arraylib;
namespace st = mvsim::status;

class Processes : public ArrayTest {
public:
    // Runs `f` in a child process over the same array; its exit code is f's result.
    template <class F>
    pid_t spawn(F f) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<uint8_t> p(InitParam::kSize);
            InitParam::SetTag(p.data(), InitParam::kTag);
            int code = r7_initialize(p.data()) == 0 ? f() : 99;
            _exit(code);
        }
        return pid;
    }
    static int wait_for(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static std::vector<uint8_t> entry(uint8_t who, int i) {
        std::vector<uint8_t> b(kLmmEntryReplySize);
        LmmTable::SetSizeA(b.data(), static_cast<uint32_t>(8 + LmmEntry::SizeFor(0)));
        LmmTable::SetSizeB(b.data(), static_cast<uint32_t>(8 + LmmEntry::SizeFor(0)));
        LmmTable::SetNumEntries(b.data(), 1);
        uint8_t w[8] = {0x50, who, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)};
        LmmEntry::SetInitiatorName(b.data() + LmmTable::kEntriesOffset, w, 8);
        LmmEntry::SetIndex(b.data() + LmmTable::kEntriesOffset, LmmEntry::kNewIndex);
        return b;
    }
};

TEST_F(Processes, OneChangesTheOtherSees) {
    pid_t pid = spawn([this] { return static_cast<int>(addArray({6, 7}, kRaid1, 9, 1024 * 2048)); });
    ASSERT_EQ(wait_for(pid), 0);
    auto l = ld(9);
    EXPECT_EQ(LogDrvInfo::LdId(l.data()), 9);
    EXPECT_EQ(LogDrvInfo::Capacity(l.data()), 1024u * 2048);
    EXPECT_EQ(PhyDrvInfo::ConfigState(drive(7).data()), PhyDrvInfo::kConfigMember);
}

TEST_F(Processes, SimultaneousChangesAreAllKept) {
    auto adder = [](uint8_t who) {
        return [who] {
            for (int i = 0; i < 40; ++i) {
                auto b = entry(who, i);
                if (r7_addLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize) != 0) return 1;
            }
            return 0;
        };
    };
    pid_t a = spawn(adder(1)), b = spawn(adder(2));
    int fromParent = 0;
    for (int i = 0; i < 40; ++i) {
        auto e = entry(3, i);
        if (i < 6 && r7_addLMMEntry(0, 1, 0, e.data(), kLmmEntryReplySize) == 0) ++fromParent;
    }
    EXPECT_EQ(wait_for(a), 0);
    EXPECT_EQ(wait_for(b), 0);
    EXPECT_EQ(fromParent, 6);
    uint32_t total = 0, next = 0;
    for (;;) {
        auto page = lmm(next, 8);
        uint16_t n = LmmTable::NumEntries(page.data());
        total += n;
        if (n < 8) break;
        const uint8_t* e = page.data() + LmmTable::kEntriesOffset;
        for (int i = 0; i < n - 1; ++i) e += LmmEntry::SizeFor(LmmEntry::NumMaps(e));
        next = LmmEntry::Index(e) + 1u;
    }
    EXPECT_EQ(total, 2u + 80u + 6u);
}

TEST_F(Processes, ThreadsOfOneProcessTakeTurns) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (uint8_t who = 1; who <= 4; ++who)
        threads.emplace_back([who, &failures] {
            for (int i = 0; i < 10; ++i) {
                auto b = entry(who, i);
                if (r7_addLMMEntry(0, 1, 0, b.data(), kLmmEntryReplySize) != 0) ++failures;
                std::vector<uint8_t> req(ListRequest::kSize), buf(kListReplyAllocSize);
                ListRequest::SetCount(req.data(), 8);
                if (r7_getLMMTable(0, 1, 0, req.data(), buf.data(), kListReplySize) != 0) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(state()["subsystems"][0]["lmm"]["entries"].size(), 42u);
}

TEST_F(Processes, ControlCallsTakeTurnsWithLibraryCalls) {
    // A test or console thread changing the array while another thread is inside the library:
    // both share the process's one connection, so neither may see the other's transaction.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (!done) {
            uint32_t st = 0;
            drive(0, &st);
            if (st != 0) ++failures;
        }
    });
    for (int i = 0; i < 40; ++i) {
        if (mvsim_advance_clock(10) != 0) ++failures;
        if (mvsim_load_scenario(nullptr) != 0) ++failures;
    }
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0) << mvsim_last_error();
}

// Another host in the middle of a change holds the array database's write lock: a call that
// only reads answers from the last commit beside it, and one that must write all the same (a
// fault to clear) waits for it and then fires, once.
TEST_F(Processes, ReadsGoOnBesideAnotherHostsWriter) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 15000);
    auto hold = [&] {
        EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE subsystem SET alias='uncommitted'", nullptr, nullptr,
                               nullptr), SQLITE_OK);
    };
    auto alias = [&] {
        std::vector<uint8_t> buf(kSubsystemInfoReplySize);
        EXPECT_EQ(r7_getSubsystemInfo(0, 1, 0, buf.data()), 0u);
        const char* text = reinterpret_cast<const char*>(SubsystemInfo::Alias(buf.data() + kSubsystemInfoRecordOffset));
        return std::string(text, strnlen(text, SubsystemInfo::kAliasWidth));
    };
    const std::string before = alias();
    hold();
    // Answered while the lock is held (a call that waited for it would fail at the busy timeout).
    uint32_t st = 1;
    drive(0, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(alias(), before);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);

    ASSERT_EQ(mvsim_set_fault("r7_getPhyDrvInfo", 0x2005, "next", 0), 0u) << mvsim_last_error();
    hold();
    std::atomic<uint32_t> faulted{1};
    std::thread reader([&] {
        uint32_t s = 1;
        drive(0, &s);
        faulted = s;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    reader.join();
    EXPECT_EQ(faulted.load(), 0x2005u);
    drive(0, &st);
    EXPECT_EQ(st, 0u);
    std::vector<uint32_t> statuses;
    for (auto& line : journal())
        if (line["call"] == "r7_getPhyDrvInfo") statuses.push_back(line["status"].get<uint32_t>());
    EXPECT_EQ(statuses, (std::vector<uint32_t>{0, 0x2005, 0}));
    sqlite3_close(other);
}

TEST_F(Processes, LockIsHeldAcrossProcesses) {
    uint64_t token = 0;
    ASSERT_EQ(r7_lock(0, 1, 0, 120, &token), 0u);
    EXPECT_NE(token, 0u);
    pid_t pid = spawn([token] {
        uint64_t mine = 0;
        if (r7_lock(0, 1, 0, 1, &mine) != st::kLockBusy) return 1;
        if (r7_unlock(0, 1, 0, 0) != st::kLockNotHeld) return 2;       // not this process's lock
        if (r7_unlock(0, 1, 0, token + 1) != st::kLockNotHeld) return 3;
        return 0;
    });
    EXPECT_EQ(wait_for(pid), 0);
    ASSERT_EQ(r7_unlock(0, 1, 0, 0), 0u);
    EXPECT_EQ(r7_unlock(0, 1, 0, token), st::kLockNotHeld);

    // A holder that dies without unlocking lets go of the lock.
    pid = spawn([] {
        uint64_t t = 0;
        return r7_lock(0, 1, 0, 120, &t) == 0 ? 0 : 1;
    });
    ASSERT_EQ(wait_for(pid), 0);
    ASSERT_EQ(r7_lock(0, 1, 0, 120, &token), 0u);
    // A waiter gets the lock once the holder gives it back (its lease outlasts the waiter's
    // wait, so that only the release can give it the lock, however slowly this runs).
    pid = spawn([] {
        uint64_t t = 0;
        if (r7_lock(0, 1, 0, 30, &t) != 0) return 1;
        return r7_unlock(0, 1, 0, t) == 0 ? 0 : 2;
    });
    usleep(200 * 1000);
    ASSERT_EQ(r7_unlock(0, 1, 0, token), 0u);
    EXPECT_EQ(wait_for(pid), 0);
}

TEST_F(Processes, LeaseRunsOutWithTheArrayClock) {
    uint64_t token = 0;
    ASSERT_EQ(r7_lock(0, 1, 0, 10, &token), 0u);
    pid_t pid = spawn([] {
        uint64_t t = 0;
        if (r7_lock(0, 1, 0, 0, &t) != st::kLockBusy) return 1;
        if (mvsim_advance_clock(11000) != 0) return 2;
        return r7_lock(0, 1, 0, 0, &t) == 0 ? 0 : 3;
    });
    EXPECT_EQ(wait_for(pid), 0);
    EXPECT_EQ(r7_unlock(0, 1, 0, token), st::kLockNotHeld);
}

}  // namespace
