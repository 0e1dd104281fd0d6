// Start, run and stop of the hardware providers.
#include <host/service.h>

#include "admin.h"

#include <comrt/paths.h>
#include <comrt/win.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <new>

namespace vdshost {
namespace {

// The module COM loads for a class: the default value of its InprocServer32 key.
std::string ModuleOf(const CLSID& clsid) {
    const std::string key = "CLSID\\" + comrt::GuidToString(clsid) + "\\InprocServer32";
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS) return {};
    DWORD type = 0, cb = 0;
    std::string buf;
    // Anything but a non-empty string value leaves buf empty, which LoadProviders takes as "module
    // unknown" and does not track.
    if (RegQueryValueExA(h, nullptr, nullptr, &type, nullptr, &cb) == ERROR_SUCCESS && type == REG_SZ && cb > 0) {
        buf.resize(cb);
        if (RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &cb) != ERROR_SUCCESS)
            buf.clear();
    }
    RegCloseKey(h);
    // Cuts at the first zero, since the size read counts the terminator: "a.dll" arrives as 6
    // bytes and leaves with 5.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// A module that is still loaded and whose DllCanUnloadNow does not agree to go: some of its
// objects outlived the service. (COM may keep an idle module a while before it frees it.)
bool StillLoaded(const std::string& path) {
    // This lookup adds no reference to the module, so the check does not itself keep it loaded.
    HMODULE h = GetModuleHandleA(path.c_str());
    if (h == nullptr) return false;
    using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
    auto canUnload = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(h, "DllCanUnloadNow")));
    return canUnload == nullptr || canUnload() != S_OK;
}

}  // namespace

HRESULT STDMETHODCALLTYPE AdviseSink::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsAdviseSink)) {
        *ppv = static_cast<IVdsAdviseSink*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE AdviseSink::OnNotify(LONG lNumberOfNotifications, VDS_NOTIFICATION* pNotificationArray) {
    // A count of zero is accepted even with a null array.
    if (lNumberOfNotifications < 0 || (lNumberOfNotifications > 0 && !pNotificationArray)) return E_INVALIDARG;
    // Notifications are only counted, not read. The counter is atomic because a provider may call
    // from a thread of its own.
    count_ += lNumberOfNotifications;
    return S_OK;
}

Service::Service() = default;

Service::~Service() { Stop(); }

std::wstring Service::MachineName() {
    char name[256] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || !name[0]) return L"localhost";
    return comrt::Widen(name);
}

long Service::NotificationCount() const { return sink_ ? sink_->Count() : 0; }

// A second Start without a Stop between them returns S_OK at once and ignores loadProviders. When
// Start fails, what was set up so far is undone and started_ stays false, so it can be tried
// again.
HRESULT Service::Start(bool loadProviders) {
    if (started_) return S_OK;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IClassFactory* factory = nullptr;
    HRESULT hr = CreateAdminFactory(&factory);
    if (SUCCEEDED(hr)) {
        hr = CoRegisterClassObject(CLSID_VdsService, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &classCookie_);
        if (FAILED(hr)) {
            factory->Release();
            factory = nullptr;
        }
    }
    if (FAILED(hr)) {
        CoUninitialize();
        return hr;
    }
    // Keeps the creator's reference until Stop releases it.
    classFactory_ = factory;
    // The sink has to exist before any provider is loaded, because each OnLoad is handed this
    // pointer.
    sink_ = new (std::nothrow) AdviseSink();
    if (!sink_) {
        CoRevokeClassObject(classCookie_);
        classFactory_->Release();
        classFactory_ = nullptr;
        CoUninitialize();
        return E_OUTOFMEMORY;
    }
    started_ = true;
    // A provider that fails to load does not fail the start; LoadProviders notes it in failures_.
    if (loadProviders) LoadProviders();
    return S_OK;
}

// Undoes Start in reverse. Providers go first, while COM and the sink they were given are still
// there; the class object is revoked before its reference is dropped. Calling it when not started
// does nothing, so the destructor can call it after an explicit Stop.
void Service::Stop() {
    if (!started_) return;
    UnloadProviders();
    CoRevokeClassObject(classCookie_);
    classCookie_ = 0;
    if (classFactory_) classFactory_->Release();
    classFactory_ = nullptr;
    if (sink_) sink_->Release();
    sink_ = nullptr;
    CoFreeUnusedLibraries();
    CoUninitialize();
    leftLoaded_.clear();
    // Checked only after CoUninitialize, which gives COM its last chance to free the modules;
    // asking earlier would report ones that were about to go.
    for (const auto& m : modules_)
        if (StillLoaded(m)) leftLoaded_.push_back(m);
    modules_.clear();
    started_ = false;
}

// Loads each registered hardware provider on its own: one that fails is recorded with its error
// and the step that failed, and the loop goes on. The result is an error only when the list itself
// cannot be read.
HRESULT Service::LoadProviders() {
    failures_.clear();
    // Set before the list is read, so it says that a load was attempted, not that a provider is
    // running.
    loaded_ = true;
    std::vector<RegisteredProvider> regs;
    HRESULT hr = ReadProviders(&regs);
    if (FAILED(hr)) return hr;
    const std::wstring machine = MachineName();
    for (auto& reg : regs) {
        if (reg.type != VDS_PT_HARDWARE) continue;
        LoadedProvider lp;
        lp.reg = reg;
        const char* step = "CoCreateInstance";
        hr = CoCreateInstance(reg.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                              reinterpret_cast<void**>(lp.unknown.Out()));
        if (SUCCEEDED(hr)) {
            step = "QueryInterface(IVdsProviderPrivate)";
            hr = lp.unknown.As(IID_IVdsProviderPrivate, &lp.privateItf);
        }
        if (SUCCEEDED(hr)) {
            step = "OnLoad";
            // OnLoad takes a writable string, so each provider gets its own copy and cannot change
            // the name the next one sees.
            std::wstring name = machine;
            hr = lp.privateItf->OnLoad(name.data(), static_cast<IVdsAdviseSink*>(sink_));
            if (SUCCEEDED(hr)) {
                step = "QueryInterface(IVdsProvider)";
                hr = lp.unknown.As(IID_IVdsProvider, &lp.provider);
                if (SUCCEEDED(hr)) {
                    // IVdsHwProvider is optional: without it the provider still counts as loaded,
                    // with an empty hwProvider.
                    if (FAILED(lp.unknown.As(IID_IVdsHwProvider, &lp.hwProvider))) lp.hwProvider.Reset();
                } else {
                    // OnLoad has succeeded by now, so it must be paired with OnUnload before the
                    // object is dropped.
                    lp.privateItf->OnUnload(TRUE);
                }
            }
        }
        if (FAILED(hr)) {
            failures_.push_back({reg, hr, step});
            continue;  // lp's references go here; OnUnload is not due after a failed OnLoad
        }
        const std::string module = ModuleOf(reg.clsid);
        // Two classes served by one module are listed once. The list also outlives reloads and is
        // emptied only in Stop, so modules used earlier in the run are checked there too.
        if (!module.empty() && std::find(modules_.begin(), modules_.end(), module) == modules_.end())
            modules_.push_back(module);
        providers_.push_back(std::move(lp));
    }
    return S_OK;
}

void Service::UnloadProviders() {
    // Unloads the most recently loaded provider first.
    while (!providers_.empty()) {
        LoadedProvider lp = std::move(providers_.back());
        providers_.pop_back();
        // The other references go before OnUnload, so that the service's own hold does not count
        // as use of the provider. Only privateItf stays, because the call is made through it.
        lp.hwProvider.Reset();
        lp.provider.Reset();
        lp.unknown.Reset();
        // The service is going away: a provider that cannot unload now is told to anyway.
        if (lp.privateItf->OnUnload(FALSE) == S_FALSE) lp.privateItf->OnUnload(TRUE);
        lp.privateItf.Reset();
    }
    loaded_ = false;
    CoFreeUnusedLibraries();
}

// Replaces every entry in providers_, so pointers into the old list are no longer valid
// afterwards.
HRESULT Service::ReloadProviders() {
    if (!started_) return E_UNEXPECTED;
    UnloadProviders();
    return LoadProviders();
}

HRESULT Service::RunModuleEntry(const std::string& path, const char* entry) {
    // The module records its own path as its server; make that path absolute.
    const std::string mapped = comrt::IsDrivePath(path) ? comrt::MapPath(path) : path;
    std::error_code ec;
    // Resolving the path needs the file to exist, so a missing module is reported here, before any
    // load is tried.
    const std::string full = std::filesystem::canonical(mapped, ec).string();
    if (ec) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    HMODULE module = LoadLibraryA(full.c_str());
    if (!module) {
        DWORD err = GetLastError();
        // A last error of 0 would turn into S_OK and look like success, hence the fallback.
        return HRESULT_FROM_WIN32(err ? err : ERROR_MOD_NOT_FOUND);
    }
    using EntryFn = HRESULT(STDAPICALLTYPE*)();
    auto fn = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
    HRESULT hr = fn ? fn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    // The module is released only after the entry has returned, since its code must stay mapped
    // while it runs.
    FreeLibrary(module);
    return hr;
}

// Runs a module entry inside one registry transaction. *ran becomes true once the entry has been
// attempted, even if it then failed.
HRESULT Service::RunEntryWhole(const std::string& path, const char* entry, bool onlyIfNone, bool* ran) {
    *ran = false;
    LSTATUS st = comrt_RegBeginTransaction();
    if (st != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    HRESULT hr = S_OK;
    // The list is read inside the same transaction as the entry it guards. If the read fails, the
    // entry is skipped and the transaction ends without a commit.
    if (onlyIfNone) {
        std::vector<RegisteredProvider> regs;
        hr = ReadProviders(&regs);
        if (SUCCEEDED(hr) && !regs.empty()) {
            comrt_RegEndTransaction(FALSE);
            return S_OK;
        }
    }
    if (SUCCEEDED(hr)) {
        hr = RunModuleEntry(path, entry);
        *ran = true;
    }
    // A failed entry leaves nothing behind, whatever part of it was made.
    st = comrt_RegEndTransaction(SUCCEEDED(hr) ? TRUE : FALSE);
    // A commit that fails turns success into an error, while an error from the entry itself is
    // kept.
    if (SUCCEEDED(hr) && st != ERROR_SUCCESS) hr = HRESULT_FROM_WIN32(static_cast<DWORD>(st));
    return hr;
}

HRESULT Service::RegisterModule(const std::string& path) {
    if (!started_) return E_UNEXPECTED;
    bool ran = false;
    HRESULT hr = RunEntryWhole(path, "DllRegisterServer", false, &ran);
    // Reloads even after a failed registration; the registration error is then the one returned.
    HRESULT reload = ReloadProviders();
    return FAILED(hr) ? hr : reload;
}

// S_OK with *registered false means that providers were already there. As the flag is also true
// after a failed attempt, read it together with the result.
HRESULT Service::RegisterModuleIfNone(const std::string& path, bool* registered) {
    if (!registered) return E_POINTER;
    *registered = false;
    if (!started_) return E_UNEXPECTED;
    HRESULT hr = RunEntryWhole(path, "DllRegisterServer", true, registered);
    HRESULT reload = ReloadProviders();
    return FAILED(hr) ? hr : reload;
}

HRESULT Service::UnregisterModule(const std::string& path) {
    if (!started_) return E_UNEXPECTED;
    // A provider must not be running while its registration is taken away.
    UnloadProviders();
    bool ran = false;
    HRESULT hr = RunEntryWhole(path, "DllUnregisterServer", false, &ran);
    // Loads again even if the entry failed, so the providers that are still registered come back
    // into service.
    HRESULT reload = LoadProviders();
    return FAILED(hr) ? hr : reload;
}

}  // namespace vdshost
