// The COM runtime: apartment bookkeeping, the in-process class table and
// class activation through InprocServer32 modules.
#include <atomic>
#include <mutex>
#include <vector>

#include <comrt/paths.h>

#include "internal.h"

namespace {

struct ThreadInit {
    int count = 0;
    DWORD mode = 0;
};
thread_local ThreadInit t_init;
std::atomic<int> g_initCount{0};

struct ClassEntry {
    DWORD cookie;
    CLSID clsid;
    IUnknown* unk;
};

std::mutex& TableMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}
std::vector<ClassEntry>& Table() {
    static std::vector<ClassEntry>* t = new std::vector<ClassEntry>();
    return *t;
}
DWORD g_nextCookie = 1;  // under TableMutex

struct InprocModule {
    std::string path;
    HMODULE h;
};
// Held while a module is found, loaded and asked for a class object, and
// while unused modules are unloaded, so that no module goes away between
// loading it and the class object's first reference.
std::recursive_mutex& InprocMutex() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}
std::vector<InprocModule>& Inproc() {
    static std::vector<InprocModule>* v = new std::vector<InprocModule>();
    return *v;
}

// The InprocServer32 path of a class, or the HRESULT why there is none.
HRESULT InprocPath(REFCLSID rclsid, std::string* path) {
    std::string key = "CLSID\\" + comrt::GuidToString(rclsid) + "\\InprocServer32";
    HKEY h = nullptr;
    LSTATUS st = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h);
    if (st == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (st != ERROR_SUCCESS) return REGDB_E_READREGDB;
    DWORD type = 0, cb = 0;
    st = RegQueryValueExA(h, nullptr, nullptr, &type, nullptr, &cb);
    std::string buf;
    if (st == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
        buf.resize(cb);
        st = RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb);
    }
    RegCloseKey(h);
    if (st == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (st != ERROR_SUCCESS) return REGDB_E_READREGDB;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return REGDB_E_CLASSNOTREG;
    buf.resize(std::strlen(buf.c_str()));
    if (buf.empty()) return REGDB_E_CLASSNOTREG;
    *path = buf;
    return S_OK;
}

HRESULT FromInprocServer(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    std::string path;
    HRESULT hr = InprocPath(rclsid, &path);
    if (FAILED(hr)) return hr;
    std::lock_guard<std::recursive_mutex> lock(InprocMutex());
    HMODULE h = nullptr;
    for (const InprocModule& m : Inproc())
        if (m.path == path) h = m.h;
    bool loadedNow = false;
    if (h == nullptr) {
        h = LoadLibraryA(path.c_str());
        if (h == nullptr) return CO_E_DLLNOTFOUND;
        loadedNow = true;
    }
    auto getClassObject = reinterpret_cast<PFN_DLLGETCLASSOBJECT>(GetProcAddress(h, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        if (loadedNow) FreeLibrary(h);
        return CO_E_ERRORINDLL;
    }
    if (loadedNow) {
        try {
            Inproc().push_back(InprocModule{path, h});
        } catch (...) {
            FreeLibrary(h);
            return E_OUTOFMEMORY;
        }
    }
    return getClassObject(rclsid, riid, ppv);
}

}  // namespace

COMRT_FN HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    DWORD mode = dwCoInit & COINIT_APARTMENTTHREADED;
    if (t_init.count > 0) {
        if (t_init.mode != mode) return RPC_E_CHANGED_MODE;
        ++t_init.count;
        return S_FALSE;
    }
    t_init.count = 1;
    t_init.mode = mode;
    g_initCount.fetch_add(1);
    return S_OK;
}

COMRT_FN HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

// Frees each loaded in-process module whose DllCanUnloadNow answers S_OK.
static void FreeUnusedModules() {
    std::lock_guard<std::recursive_mutex> lock(InprocMutex());
    auto& mods = Inproc();
    for (auto it = mods.begin(); it != mods.end();) {
        auto canUnload = reinterpret_cast<PFN_DLLCANUNLOADNOW>(GetProcAddress(it->h, "DllCanUnloadNow"));
        if (canUnload != nullptr && canUnload() == S_OK) {
            FreeLibrary(it->h);
            it = mods.erase(it);
        } else {
            ++it;
        }
    }
}

COMRT_FN void CoUninitialize(void) {
    if (t_init.count <= 0) return;
    if (--t_init.count > 0) return;
    if (g_initCount.fetch_sub(1) == 1) FreeUnusedModules();
}

// Without an apartment nothing of COM may be used: as on Windows, where a thread that has not
// entered one is taken into the process's multithreaded apartment only while some thread keeps
// it (we do not tell the two kinds of apartment apart for this).
static bool NoApartment() { return g_initCount.load() == 0; }

COMRT_FN HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD, DWORD, LPDWORD lpdwRegister) {
    if (pUnk == nullptr || lpdwRegister == nullptr) return E_INVALIDARG;
    if (NoApartment()) return CO_E_NOTINITIALIZED;
    std::lock_guard<std::mutex> lock(TableMutex());
    try {
        DWORD cookie = g_nextCookie++;
        Table().push_back(ClassEntry{cookie, rclsid, pUnk});
        pUnk->AddRef();
        *lpdwRegister = cookie;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

COMRT_FN HRESULT CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* unk = nullptr;
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        auto& t = Table();
        for (auto it = t.begin(); it != t.end(); ++it) {
            if (it->cookie == dwRegister) {
                unk = it->unk;
                t.erase(it);
                break;
            }
        }
    }
    if (unk == nullptr) return CO_E_OBJNOTREG;
    unk->Release();
    return S_OK;
}

COMRT_FN HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                  LPVOID* ppv) {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (NoApartment()) return CO_E_NOTINITIALIZED;
    if (pServerInfo != nullptr) return E_NOTIMPL;
    IUnknown* unk = nullptr;
    {
        std::lock_guard<std::mutex> lock(TableMutex());
        for (const ClassEntry& e : Table()) {
            if (IsEqualCLSID(e.clsid, rclsid)) {
                unk = e.unk;
                unk->AddRef();
                break;
            }
        }
    }
    if (unk != nullptr) {
        HRESULT hr = unk->QueryInterface(riid, ppv);
        unk->Release();
        return hr;
    }
    if (dwClsContext & (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)) {
        try {
            return FromInprocServer(rclsid, riid, ppv);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    return REGDB_E_CLASSNOTREG;
}

COMRT_FN HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                  LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    return hr;
}

// Only an apartment has modules to free: outside one, as on Windows, nothing is freed (the
// process's last CoUninitialize has already freed what could go).
COMRT_FN void CoFreeUnusedLibraries(void) {
    if (NoApartment()) return;
    FreeUnusedModules();
}
