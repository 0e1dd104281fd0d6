#include <atomic>
#include <chrono>
#include <thread>

#include <comrt/sync.h>

#include "fixture.h"

namespace {

// Asks from another thread, without waiting, whether the mutex is free.
DWORD ProbeFromOtherThread(comrt::RecursiveMutex& m) {
    DWORD r = WAIT_FAILED;
    std::thread([&] {
        r = m.Wait(0);
        if (r == WAIT_OBJECT_0) m.Release();
    }).join();
    return r;
}

TEST(RecursiveMutex, OtherThreadsWaitUntilTheOutermostRelease) {
    comrt::RecursiveMutex m;
    ASSERT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(m.Wait(0), WAIT_OBJECT_0);  // the owner takes it again at once
    ASSERT_EQ(m.Wait(100), WAIT_OBJECT_0);
    EXPECT_EQ(ProbeFromOtherThread(m), WAIT_TIMEOUT);
    EXPECT_TRUE(m.Release());
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(ProbeFromOtherThread(m), WAIT_TIMEOUT);
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(ProbeFromOtherThread(m), WAIT_OBJECT_0);
    EXPECT_FALSE(m.Release());  // not owned any more
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
}

TEST(RecursiveMutex, ABlockedWaiterGetsItAfterTheLastRelease) {
    comrt::RecursiveMutex m;
    comrt::AutoResetEvent waiting;
    std::atomic<bool> got{false};
    ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
    ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
    comrt::Thread t;
    ASSERT_TRUE(t.Start([&] {
        EXPECT_FALSE(m.Release());  // a thread that does not own it cannot release it
        waiting.Set();
        EXPECT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
        got = true;
        EXPECT_TRUE(m.OwnedByCurrentThread());
        m.Release();
    }));
    ASSERT_EQ(waiting.Wait(), WAIT_OBJECT_0);
    m.Release();
    EXPECT_FALSE(got.load());
    m.Release();
    EXPECT_TRUE(t.Join());
    EXPECT_TRUE(got.load());
}

TEST(RecursiveMutex, AWaiterGetsItBeforeTheOwnerTakesItAgain) {
    comrt::RecursiveMutex m;
    std::atomic<bool> got{false};
    ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
    comrt::Thread t;
    ASSERT_TRUE(t.Start([&] {
        EXPECT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
        got = true;
        m.Release();
    }));
    // Until the waiter is queued there is nothing to hand over; how long its thread takes to
    // get there is up to the scheduler (bounded by seconds, not rounds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m.WaiterCount() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(m.WaiterCount(), 1u) << "the waiter never reached its Wait";
    // An owner that releases and takes it again at once (a thread refreshing without pause)
    // must let the queued waiter have its turn first: the owner's next Wait returns only after
    // the waiter has had the mutex and given it back.
    m.Release();
    ASSERT_EQ(m.Wait(), WAIT_OBJECT_0);
    EXPECT_TRUE(got.load());
    EXPECT_EQ(m.WaiterCount(), 0u);
    m.Release();
    EXPECT_TRUE(t.Join());
    EXPECT_TRUE(got.load());
}

TEST(RecursiveMutex, TimedWaitAnswersTimeout) {
    comrt::RecursiveMutex m;
    comrt::AutoResetEvent held, done;
    comrt::Thread owner;
    ASSERT_TRUE(owner.Start([&] {
        m.Wait();
        held.Set();
        done.Wait();
        m.Release();
    }));
    held.Wait();
    EXPECT_EQ(m.Wait(20), WAIT_TIMEOUT);
    done.Set();
    EXPECT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
    m.Release();
}

TEST(Event, AutoResetLetsOneWaitThroughPerSet) {
    comrt::AutoResetEvent e;
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);  // created not signalled
    e.Set();
    e.Set();  // a second Set on a signalled event adds nothing
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);

    comrt::Thread t;
    std::atomic<int> passed{0};
    ASSERT_TRUE(t.Start([&] {
        if (e.Wait(INFINITE) == WAIT_OBJECT_0) ++passed;
    }));
    e.Set();
    ASSERT_TRUE(t.Join());
    EXPECT_EQ(passed.load(), 1);
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);  // the waiter consumed it
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
    comrt::Event e(true, false);
    e.Set();
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(e.Wait(0), WAIT_OBJECT_0);
    e.Reset();
    EXPECT_EQ(e.Wait(0), WAIT_TIMEOUT);
}

TEST(Thread, StartsOnceJoinsAndCanBeReused) {
    comrt::Thread t;
    EXPECT_FALSE(t.Joinable());
    EXPECT_EQ(t.Wait(0), WAIT_FAILED);
    EXPECT_FALSE(t.Join());
    comrt::AutoResetEvent go;
    std::atomic<int> runs{0};
    ASSERT_TRUE(t.Start([&] {
        go.Wait();
        ++runs;
    }));
    EXPECT_TRUE(t.Joinable());
    EXPECT_FALSE(t.Start([] {}));  // already running
    EXPECT_EQ(t.Wait(0), WAIT_TIMEOUT);
    go.Set();
    EXPECT_EQ(t.Wait(INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(t.Join());
    EXPECT_FALSE(t.Joinable());
    ASSERT_TRUE(t.Start([&] { ++runs; }));
    EXPECT_TRUE(t.Join());
    EXPECT_EQ(runs.load(), 2);
}

}  // namespace
