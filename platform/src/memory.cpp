// The process's one task allocator, with the failure hook tests use.
#include <cstdlib>

#include "alloc_hooks.h"

using namespace comrt::alloc_hooks;

// Allocates, resizes and frees task memory on the C heap, keeping a count of live blocks that
// tests can read and letting tests force a request to fail.
COMRT_FN LPVOID CoTaskMemAlloc(SIZE_T cb) {
    if (ShouldFail()) return nullptr;
    // A request for zero bytes still yields a real block, so null means failure.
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
    // A forced failure leaves the old block untouched and still owned by the caller. Resizing does
    // not change the live count.
    if (ShouldFail()) return nullptr;
    return std::realloc(pv, cb);
}

COMRT_FN void CoTaskMemFree(LPVOID pv) {
    if (pv == nullptr) return;
    std::free(pv);
    g_live.fetch_sub(1, std::memory_order_relaxed);
}

COMRT_FN void comrt_TestFailAlloc(ULONG n, BOOL andAllAfter) { Arm(n, andAllAfter); }

COMRT_FN void comrt_TestResetAllocFailure(void) { comrt_TestFailAlloc(0, FALSE); }

COMRT_FN LONG comrt_TestLiveBlocks(void) { return g_live.load(std::memory_order_relaxed); }

COMRT_FN ULONG comrt_TestAllocCalls(void) { return g_calls.load(std::memory_order_relaxed); }

COMRT_FN void comrt_TestObserveAlloc(comrt_AllocObserver observer) { g_observer.store(observer, std::memory_order_release); }
