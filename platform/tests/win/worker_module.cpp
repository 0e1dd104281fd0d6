// A module whose worker outlives the module's last FreeLibrary by its caller: the worker holds
// its own reference and gives it back only as it exits.
#include <comrt/win.h>

namespace {
volatile LONG g_finished = 0;

void Routine(void* go) {
    WaitForSingleObject(static_cast<HANDLE>(go), INFINITE);
    InterlockedExchange(&g_finished, 1);
}
}  // namespace

// Starts a worker that runs until `go` is signalled and then leaves the module.
extern "C" COMRT_DLLEXPORT BOOL StartPinnedWorker(HANDLE go) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&Routine), &self))
        return FALSE;
    COMRT_WORKER worker = comrt_StartWorker(Routine, go, self);
    if (worker == nullptr) return FALSE;
    comrt_DetachWorker(worker);
    return TRUE;
}

extern "C" COMRT_DLLEXPORT LONG WorkerFinished() { return g_finished; }

// Starts a worker that waits for `release` to be set, and waits here for it to end: the wait is
// counted by this module's copy of libcomrt.
extern "C" COMRT_DLLEXPORT BOOL JoinWorkerUntil(HANDLE release) {
    COMRT_WORKER worker = comrt_StartWorker([](void* h) { WaitForSingleObject(static_cast<HANDLE>(h), INFINITE); },
                                            release, nullptr);
    return worker != nullptr && comrt_JoinWorker(worker);
}
