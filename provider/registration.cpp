// Installing the provider takes two registrations: the disk service must learn that a hardware
// provider of this class exists, and COM must know the class. The service is told first, so a
// refused service registration leaves COM untouched; removal runs in the same order. When the COM
// part fails, both are put back as they were: one without the other would outlive the failure
// (the service listing a provider it cannot create, and every later attempt refused as
// registered already, or as not found).
#include <arraylib/errlog.h>
#include <comrt/atl.h>
#include <comrt/win.h>
#include <vds/vds.h>

#include <new>

#include "export.h"
#include "globals.h"
#include "guids.h"
#include "provider.h"

namespace {

HRESULT CreateServiceAdmin(IVdsAdmin** ppAdmin) {
    *ppAdmin = nullptr;
    return CoCreateInstance(CLSID_VdsService, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsAdmin,
                            reinterpret_cast<void**>(ppAdmin));
}

HRESULT RegisterWithService(IVdsAdmin* pAdmin) {
    WCHAR name[] = L"Morvane VDS HW Provider 1.0 for FC";
    WCHAR version[] = L"1.0";
    return pAdmin->RegisterProvider(MORVANE_PROVIDER_ID, CLSID_MorvaneHwProvider, name, VDS_PT_HARDWARE, nullptr,
                                    version, MORVANE_PROVIDER_VERSION_ID);
}

}  // namespace

HRESULT WINAPI CMorvaneProvider::UpdateRegistry(BOOL bRegister) {
    // The module's registration calls this from code that lets no exception through: one would
    // end the installer's process.
    try {
        // The script names the class by %CLSID% so that guids.h stays the only place it is written.
        WCHAR clsid[40] = {};
        if (StringFromGUID2(CLSID_MorvaneHwProvider, clsid, 40) == 0) return E_UNEXPECTED;
        const _ATL_REGMAP_ENTRY replacements[] = {{L"CLSID", clsid}, {nullptr, nullptr}};
        return _Module.UpdateRegistryFromResource(PROVIDER_REGISTRY_RESOURCE, bRegister, replacements);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

extern "C" MV_EXPORT HRESULT DllRegisterServer() {
    logInfoMsg(g_hLog, "DllRegisterServer()");
    IVdsAdmin* pAdmin = nullptr;
    HRESULT hr = CreateServiceAdmin(&pAdmin);
    if (FAILED(hr)) return hr;

    hr = RegisterWithService(pAdmin);
    if (SUCCEEDED(hr)) {
        hr = _Module.RegisterServer(FALSE);
        if (FAILED(hr)) {
            _Module.UnregisterServer(FALSE);  // whatever part of the class was written
            pAdmin->UnregisterProvider(MORVANE_PROVIDER_ID);
        }
    }
    pAdmin->Release();
    return hr;
}

extern "C" MV_EXPORT HRESULT DllUnregisterServer() {
    logInfoMsg(g_hLog, "DllUnregisterServer()");
    IVdsAdmin* pAdmin = nullptr;
    HRESULT hr = CreateServiceAdmin(&pAdmin);
    if (FAILED(hr)) return hr;

    hr = pAdmin->UnregisterProvider(MORVANE_PROVIDER_ID);
    if (SUCCEEDED(hr)) {
        hr = _Module.UnregisterServer(FALSE);
        if (FAILED(hr)) {
            _Module.RegisterServer(FALSE);  // the class whole again, whatever part was removed
            RegisterWithService(pAdmin);
        }
    }
    pAdmin->Release();
    return hr;
}
