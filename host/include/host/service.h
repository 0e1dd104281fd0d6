// The stand-in for the VDS service: the list of registered hardware providers, IVdsAdmin for
// their registration, and the loading, handing out and unloading of the providers themselves.
//
// Registered providers live under
//   HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\vds\HardwareProviders\{provider id}
// with the REG_SZ values "CLSID" ({...}), "Name", "Version", "VersionId" ({...}) and
// "MachineName" (empty for the local computer), and the REG_DWORD "Type" (2, hardware).
// The provider's own COM class registration (HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32)
// is the provider's business; the service only creates the class through COM.
#pragma once

#include <host/com_ptr.h>
#include <vds/vds.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vdshost {

inline constexpr const char* kProvidersKey = "SYSTEM\\CurrentControlSet\\Services\\vds\\HardwareProviders";

struct RegisteredProvider {
    VDS_OBJECT_ID id{};
    CLSID clsid{};
    std::wstring name;
    std::wstring version;
    GUID versionId{};
    VDS_PROVIDER_TYPE type = VDS_PT_HARDWARE;
};

// The registry's list of providers. Entries that cannot be read are skipped (and reported by
// ReadProviders through `skipped`).
HRESULT ReadProviders(std::vector<RegisteredProvider>* out, std::vector<std::string>* skipped = nullptr);
// VDS_E_ALREADY_REGISTERED when the id is there already.
HRESULT AddProvider(const RegisteredProvider& p);
// VDS_E_OBJECT_NOT_FOUND when the id is not registered.
HRESULT RemoveProvider(const VDS_OBJECT_ID& id);

// One provider the service has loaded. The interface pointers stay valid until Stop().
struct LoadedProvider {
    RegisteredProvider reg;
    ComPtr<IUnknown> unknown;
    ComPtr<IVdsProvider> provider;
    ComPtr<IVdsHwProvider> hwProvider;       // null if the provider does not answer it
    ComPtr<IVdsProviderPrivate> privateItf;  // OnLoad / OnUnload
};

// A provider that could not be brought up, and why.
struct ProviderFailure {
    RegisteredProvider reg;
    HRESULT hr;
    std::string step;  // "CoCreateInstance", "QueryInterface(IVdsProviderPrivate)", "OnLoad", ...
};

class AdviseSink;

class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Makes IVdsAdmin reachable through CLSID_VdsService and, unless told otherwise, loads every
    // registered provider. A provider that fails to load is left out and listed in Failures();
    // Start itself fails only when the service's own class cannot be registered.
    HRESULT Start(bool loadProviders = true);
    // Releases every provider (OnUnload, then the last references), withdraws the class object
    // and frees the modules whose DllCanUnloadNow agrees. Safe to call twice.
    void Stop();
    bool Started() const { return started_; }

    // Unloads and loads the providers again, e.g. after a registration changed.
    HRESULT ReloadProviders();
    // Whether the registered providers have been loaded (by Start, a reload or a registration).
    bool ProvidersLoaded() const { return loaded_; }

    const std::vector<LoadedProvider>& Providers() const { return providers_; }
    const std::vector<ProviderFailure>& Failures() const { return failures_; }

    // Runs a provider module's DllRegisterServer / DllUnregisterServer with the service up, the
    // way an installer does, then reloads the providers. The entry runs in one registry
    // transaction: its two registrations (the service's provider entry and the COM class) reach
    // the registry file together or not at all, whatever kills the process on the way.
    HRESULT RegisterModule(const std::string& path);
    HRESULT UnregisterModule(const std::string& path);
    // A machine's first run: registers the module unless a provider is registered already,
    // deciding under the registry's lock, so that first runs at once on one machine take turns
    // and one of them registers. *registered says whether this call did.
    HRESULT RegisterModuleIfNone(const std::string& path, bool* registered);

    // Provider modules that were still loaded when the service stopped (their DllCanUnloadNow
    // kept answering S_FALSE: some of their objects outlived the service). Empty after a clean stop.
    const std::vector<std::string>& ModulesLeftLoaded() const { return leftLoaded_; }

    // Notifications the providers sent through the callback object.
    long NotificationCount() const;

    // The machine name handed to OnLoad.
    static std::wstring MachineName();

private:
    HRESULT LoadProviders();
    // The entry of the module in one registry transaction (onlyIfNone: unless a provider is
    // registered; *ran says whether the entry ran).
    HRESULT RunEntryWhole(const std::string& path, const char* entry, bool onlyIfNone, bool* ran);
    void UnloadProviders();
    HRESULT RunModuleEntry(const std::string& path, const char* entry);

    bool started_ = false;
    bool loaded_ = false;
    DWORD classCookie_ = 0;
    IUnknown* classFactory_ = nullptr;
    AdviseSink* sink_ = nullptr;
    std::vector<LoadedProvider> providers_;
    std::vector<ProviderFailure> failures_;
    std::vector<std::string> modules_;     // module paths of the providers loaded since Start
    std::vector<std::string> leftLoaded_;
};

// The service's IVdsAdmin, for tests that want to call it directly.
HRESULT CreateAdmin(IVdsAdmin** out);

}  // namespace vdshost
