// A minimal in-process server: one class, a registry script resource and
// an entry point that writes what it is told to a journal file.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <comrt/atl.h>

#include "testitf.h"

namespace {
// Opens, appends and closes for each line, so a line is in the file as soon as the call returns.
// Without the variable, or if the file cannot be opened, nothing is written and the module carries
// on.
void Journal(const char* what) {
    const char* path = std::getenv(kJournalEnv);
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", what);
        std::fclose(f);
    }
}
}  // namespace

class CTestThing : public CComObjectRootEx<CComMultiThreadModel>,
                   public CComCoClass<CTestThing, &CLSID_TestThing>,
                   public ITestThing {
public:
    // 101 is the id of the REGISTRY entry in comrt_module_resources below; the two must stay
    // equal.
    DECLARE_REGISTRY_RESOURCEID(101)
    BEGIN_COM_MAP(CTestThing)
    COM_INTERFACE_ENTRY(ITestThing)
    END_COM_MAP()

    STDMETHOD(GetValue)(LONG* pValue) override {
        if (pValue == nullptr) return E_POINTER;
        *pValue = 42;
        return S_OK;
    }
};

CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_TestThing, CTestThing)
END_OBJECT_MAP()

static const char kScript101[] =
    "HKCR\n"
    "{\n"
    "    NoRemove CLSID\n"
    "    {\n"
    "        ForceRemove {7D2B4C81-2D3E-4F40-9BAC-1D2E3F405162} = s 'Test Thing'\n"
    "        {\n"
    "            InprocServer32 = s '%MODULE%'\n"
    "            {\n"
    "                val ThreadingModel = s 'Free'\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "}\n";

// The size leaves out the NUL that ends the literal, and a row of nulls closes the table.
extern "C" COMRT_API const COMRT_RESOURCE comrt_module_resources[] = {
    {"REGISTRY", nullptr, 101, kScript101, sizeof(kScript101) - 1},
    {nullptr, nullptr, 0, nullptr, 0},
};

// The attach is journalled before the failure switch is looked at, so a refused load still leaves
// its line. In that case _Module is not initialised.
extern "C" COMRT_API BOOL DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        Journal("attach");
        if (std::getenv(kFailAttachEnv) != nullptr) return FALSE;
        _Module.Init(ObjectMap, hInstance);
        DisableThreadLibraryCalls(hInstance);
    } else if (reason == DLL_PROCESS_DETACH) {
        Journal("detach");
        _Module.Term();
    }
    return TRUE;
}

extern "C" COMRT_API HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return _Module.GetClassObject(rclsid, riid, ppv);
}

// A lock count above zero answers S_FALSE, which asks the caller to keep the module loaded.
extern "C" COMRT_API HRESULT DllCanUnloadNow() { return _Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

// A worker that keeps the module loaded until it has left the module's code: it waits for
// ReleaseWorker, so a test can drop every other reference on the module first.
namespace {
std::atomic<bool> s_workerMayEnd{false};
void PinnedWorker(void*) {
    Journal("worker start");
    while (!s_workerMayEnd.load()) Sleep(1);
    Journal("worker end");
}
}  // namespace

extern "C" COMRT_API BOOL StartPinnedWorker() {
    HMODULE self = nullptr;
    // With the from-address flag, the second argument is an address inside the module and not a
    // name. The call also adds a reference to the module, and the handle is passed on to the
    // worker.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&PinnedWorker), &self))
        return FALSE;
    // Cleared before the start: left true by an earlier ReleaseWorker, it would let the new worker
    // end at once.
    s_workerMayEnd = false;
    COMRT_WORKER worker = comrt_StartWorker(PinnedWorker, nullptr, self);
    if (worker == nullptr) return FALSE;
    // Nobody joins this worker; the handle is given up here while the thread runs on.
    comrt_DetachWorker(worker);
    return TRUE;
}

extern "C" COMRT_API void ReleaseWorker() { s_workerMayEnd = true; }

extern "C" COMRT_API HRESULT DllRegisterServer() { return _Module.RegisterServer(); }
extern "C" COMRT_API HRESULT DllUnregisterServer() { return _Module.UnregisterServer(); }
