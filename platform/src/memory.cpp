// The process's one task allocator, with the failure hook tests use.
#include <atomic>
#include <cstdlib>

#include <comrt/testhooks.h>

namespace {
std::atomic<LONG> g_live{0};
std::atomic<ULONG> g_failCountdown{0};  // 0: disarmed
std::atomic<bool> g_failSticky{false};
std::atomic<bool> g_failing{false};
std::atomic<ULONG> g_calls{0};  // counted calls, for tests that fail each one in turn

bool ShouldFail() {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (g_failing.load(std::memory_order_acquire)) return true;
    ULONG n = g_failCountdown.load(std::memory_order_acquire);
    while (n != 0) {
        if (g_failCountdown.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            if (n != 1) return false;
            if (g_failSticky.load(std::memory_order_acquire)) g_failing.store(true, std::memory_order_release);
            return true;
        }
    }
    return false;
}
}  // namespace

COMRT_FN LPVOID CoTaskMemAlloc(SIZE_T cb) {
    if (ShouldFail()) return nullptr;
    void* p = std::malloc(cb == 0 ? 1 : cb);
    if (p != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
    return p;
}

COMRT_FN LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv == nullptr) return CoTaskMemAlloc(cb);
    if (cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    if (ShouldFail()) return nullptr;
    return std::realloc(pv, cb);
}

COMRT_FN void CoTaskMemFree(LPVOID pv) {
    if (pv == nullptr) return;
    std::free(pv);
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

COMRT_FN void comrt_TestFailAlloc(ULONG n, BOOL andAllAfter) {
    g_failing.store(false, std::memory_order_release);
    g_failSticky.store(andAllAfter != FALSE, std::memory_order_release);
    g_failCountdown.store(n, std::memory_order_release);
}

COMRT_FN void comrt_TestResetAllocFailure(void) { comrt_TestFailAlloc(0, FALSE); }

COMRT_FN LONG comrt_TestLiveBlocks(void) { return g_live.load(std::memory_order_relaxed); }

COMRT_FN ULONG comrt_TestAllocCalls(void) { return g_calls.load(std::memory_order_relaxed); }
