// The task allocator's test hooks over the system's own allocator. Every module of the process
// allocates through the one COM task allocator, so a malloc spy registered with it sees (and can
// refuse) each CoTaskMemAlloc and CoTaskMemRealloc of every module, as our own allocator does on
// the stand-in. The spy is registered by the first hook a test calls and stays for the process.
#include <objidl.h>

#include <mutex>

#include "../alloc_hooks.h"

using namespace comrt::alloc_hooks;

namespace {

class AllocSpy final : public IMallocSpy {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: the allocator's references do not own it.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    // Returning 0 makes the allocator answer NULL without allocating.
    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override { return ShouldFail() ? 0 : (cbRequest == 0 ? 1 : cbRequest); }
    STDMETHODIMP_(void*) PostAlloc(void* pActual) override {
        if (pActual != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
        return pActual;
    }
    STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL fSpyed) override {
        if (pRequest != nullptr && fSpyed) g_live.fetch_sub(1, std::memory_order_relaxed);
        return pRequest;
    }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    // A realloc to size 0 is a free and not counted; of NULL, an allocation.
    STDMETHODIMP_(SIZE_T) PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL fSpyed) override {
        *ppNewRequest = pRequest;
        m_reallocFreed = false;
        m_reallocNew = pRequest == nullptr;
        if (cbRequest == 0) {
            if (pRequest != nullptr && fSpyed) {
                g_live.fetch_sub(1, std::memory_order_relaxed);
                m_reallocFreed = true;
            }
            return 0;
        }
        if (ShouldFail()) return 0;
        if (pRequest != nullptr && !fSpyed) m_reallocNew = true;  // from now on it is counted
        return cbRequest;
    }
    STDMETHODIMP_(void*) PostRealloc(void* pActual, BOOL) override {
        if (pActual != nullptr && m_reallocNew) g_live.fetch_add(1, std::memory_order_relaxed);
        return pActual;
    }
    STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cbActual, BOOL) override { return cbActual; }
    STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return pRequest; }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

private:
    // The allocator serialises its calls into the spy, so one realloc's state is kept between them.
    bool m_reallocFreed = false;
    bool m_reallocNew = false;
};

AllocSpy g_spy;

void EnsureSpy() {
    static std::once_flag once;
    std::call_once(once, [] { CoRegisterMallocSpy(&g_spy); });
}

}  // namespace

COMRT_FN void comrt_TestFailAlloc(ULONG n, BOOL andAllAfter) {
    EnsureSpy();
    Arm(n, andAllAfter);
}

COMRT_FN void comrt_TestResetAllocFailure(void) { comrt_TestFailAlloc(0, FALSE); }

COMRT_FN LONG comrt_TestLiveBlocks(void) {
    EnsureSpy();
    return g_live.load(std::memory_order_relaxed);
}

COMRT_FN ULONG comrt_TestAllocCalls(void) {
    EnsureSpy();
    return g_calls.load(std::memory_order_relaxed);
}

COMRT_FN void comrt_TestObserveAlloc(comrt_AllocObserver observer) {
    EnsureSpy();
    g_observer.store(observer, std::memory_order_release);
}
