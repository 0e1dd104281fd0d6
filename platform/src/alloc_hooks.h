// The allocation counters behind the task allocator's test hooks (comrt/testhooks.h), shared by
// our own allocator and, on Windows, the spy on the system's.
#pragma once

#include <atomic>

#include <comrt/testhooks.h>

namespace comrt::alloc_hooks {

inline std::atomic<LONG> g_live{0};
inline std::atomic<ULONG> g_failCountdown{0};  // 0: disarmed
inline std::atomic<bool> g_failSticky{false};
inline std::atomic<bool> g_failing{false};
inline std::atomic<ULONG> g_calls{0};  // counted calls, for tests that fail each one in turn
inline std::atomic<comrt_AllocObserver> g_observer{nullptr};

// One counted allocation: whether it is the one (or one of those) that must fail.
inline bool ShouldFail() {
    const ULONG call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (comrt_AllocObserver observe = g_observer.load(std::memory_order_acquire)) observe(call);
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

inline void Arm(ULONG n, BOOL andAllAfter) {
    g_failing.store(false, std::memory_order_release);
    g_failSticky.store(andAllAfter != FALSE, std::memory_order_release);
    g_failCountdown.store(n, std::memory_order_release);
}

}  // namespace comrt::alloc_hooks
