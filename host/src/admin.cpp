// IVdsAdmin: how providers register with the service, and the class object that hands it out.
#include "admin.h"

#include <host/service.h>

#include <new>

namespace vdshost {
namespace {

// Serves provider registration over COM. The class object's CreateInstance makes a fresh Admin,
// and Admin checks its arguments before passing them to AddProvider or RemoveProvider, which work
// on the stored list. Neither class keeps data beyond its reference count, so instances share
// nothing but that list. An object starts with one reference, owned by its creator, and deletes
// itself when the last one is released.
class Admin final : public IVdsAdmin, private ObjectRoot {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsAdmin)) {
            *ppv = static_cast<IVdsAdmin*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE RegisterProvider(VDS_OBJECT_ID providerId, CLSID providerClsid, LPWSTR pwszName,
                                               VDS_PROVIDER_TYPE type, LPWSTR /*pwszMachineName*/,
                                               LPWSTR pwszVersion, GUID guidVersionId) override {
        // The checks run in order and the first bad argument decides the error: a null id together
        // with an empty name gives VDS_E_INVALID_PROVIDER_ID. Nothing is stored until all of them
        // pass.
        if (IsEqualGUID(providerId, GUID_NULL)) return VDS_E_INVALID_PROVIDER_ID;
        if (IsEqualGUID(providerClsid, GUID_NULL)) return VDS_E_INVALID_PROVIDER_CLSID;
        if (!pwszName || !*pwszName) return VDS_E_INVALID_PROVIDER_NAME;
        if (type != VDS_PT_HARDWARE) {
            // This service hosts hardware providers only.
            return (type == VDS_PT_SOFTWARE || type == VDS_PT_VIRTUALDISK) ? VDS_E_PROVIDER_TYPE_NOT_SUPPORTED
                                                                            : VDS_E_INVALID_PROVIDER_TYPE;
        }
        if (!pwszVersion || !*pwszVersion) return VDS_E_INVALID_PROVIDER_VERSION_STRING;
        if (IsEqualGUID(guidVersionId, GUID_NULL)) return VDS_E_INVALID_PROVIDER_VERSION_GUID;
        // Copying the strings can throw, and an exception must not cross a COM method boundary, so
        // it becomes an HRESULT here.
        try {
            RegisteredProvider p;
            p.id = providerId;
            p.clsid = providerClsid;
            p.name = pwszName;
            p.version = pwszVersion;
            p.versionId = guidVersionId;
            p.type = type;
            // An id that already has an entry is refused, not updated; a new version under the
            // same id needs UnregisterProvider first.
            return AddProvider(p);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

    // Takes away the stored entry only. An instance that the service has already loaded keeps
    // running until the service unloads it.
    HRESULT STDMETHODCALLTYPE UnregisterProvider(VDS_OBJECT_ID providerId) override {
        if (IsEqualGUID(providerId, GUID_NULL)) return VDS_E_INVALID_PROVIDER_ID;
        try {
            return RemoveProvider(providerId);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_UNEXPECTED;
        }
    }
};

class AdminFactory final : public IClassFactory, private ObjectRoot {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Admin has no outer object to delegate to, so it cannot be part of an aggregate.
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        IVdsAdmin* admin = nullptr;
        HRESULT hr = CreateAdmin(&admin);
        if (FAILED(hr)) return hr;
        // QueryInterface takes the caller's reference and Release drops the creator's. On success
        // the count goes 1, 2, 1; for an unsupported riid it goes 1, 0, which deletes the object
        // and leaves *ppv null.
        hr = admin->QueryInterface(riid, ppv);
        admin->Release();
        return hr;
    }
    // No lock count is kept: how long the class object stays available is decided by
    // Service::Start and Service::Stop.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

// On success the caller owns the one reference the object was born with.
HRESULT CreateAdmin(IVdsAdmin** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) Admin();
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CreateAdminFactory(IClassFactory** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) AdminFactory();
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace vdshost
