// Worker threads that can outlive the module whose routine they run (see win.h).
#include <atomic>
#include <new>
#include <thread>

#include "comrt/win.h"
#include "worker_hooks.h"

struct COMRT_WORKER_ {
    std::thread thread;
};

namespace {

void RunWorker(void (*routine)(void*), void* arg, HMODULE pinnedModule) {
    routine(arg);
    // The routine has returned: nothing of the module is on this stack any more.
    if (pinnedModule != nullptr) FreeLibrary(pinnedModule);
}

}  // namespace

// Takes over the caller's reference on pinnedModule whatever the outcome: the new thread drops it
// after the routine, or this function does on failure.
COMRT_FN COMRT_WORKER comrt_StartWorker(void (*routine)(void*), void* arg, HMODULE pinnedModule) {
    COMRT_WORKER worker = nullptr;
    if (routine != nullptr) {
        try {
            worker = new COMRT_WORKER_;
            worker->thread = std::thread(RunWorker, routine, arg, pinnedModule);
            return worker;
        } catch (...) {
            // Either new threw and worker is still null, or the thread constructor threw and the
            // member holds no thread, so deleting cannot terminate the process.
            delete worker;
        }
    }
    if (pinnedModule != nullptr) FreeLibrary(pinnedModule);
    // Set after FreeLibrary, which may change the last error itself.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

COMRT_FN BOOL comrt_JoinWorker(COMRT_WORKER worker) {
    if (worker == nullptr) return TRUE;
    // A thread cannot wait for its own end. The handle stays valid, so a routine can still detach
    // itself.
    if (worker->thread.get_id() == std::this_thread::get_id()) return FALSE;
    try {
        comrt::worker_hooks::Joining joining;
        worker->thread.join();
    } catch (...) {
        // The handle is not deleted here and still belongs to the caller.
        return FALSE;
    }
    delete worker;
    return TRUE;
}

COMRT_FN void comrt_DetachWorker(COMRT_WORKER worker) {
    if (worker == nullptr) return;
    // Destroying a std::thread that is still joinable calls std::terminate.
    if (worker->thread.joinable()) worker->thread.detach();
    delete worker;
}

COMRT_FN BOOL comrt_IsCurrentWorker(COMRT_WORKER worker) {
    return worker != nullptr && worker->thread.get_id() == std::this_thread::get_id() ? TRUE : FALSE;
}

namespace {
std::atomic<LONG> g_joining{0};
}  // namespace

void comrt::worker_hooks::AddJoining(LONG delta) { g_joining.fetch_add(delta, std::memory_order_acq_rel); }

LONG comrt::worker_hooks::JoiningNow() { return g_joining.load(std::memory_order_acquire); }

COMRT_FN LONG comrt_TestJoiningWorkers(void) { return comrt::worker_hooks::JoiningNow(); }
