// The module object: lock count, object map and class factories, and the
// registration of the map's classes.
#include <comrt/atl.h>

namespace {

// The registry script of every class in the map (or of *pCLSID's alone), stopping at the first
// failure.
HRESULT UpdateEachClass(_ATL_OBJMAP_ENTRY* map, const CLSID* pCLSID, BOOL bRegister) noexcept {
    // A module without an object map has nothing to register, which counts as success.
    if (map == nullptr) return S_OK;
    for (_ATL_OBJMAP_ENTRY* e = map; e->pclsid != nullptr; ++e) {
        // A null pCLSID selects the whole map. A CLSID that matches no entry still ends in S_OK,
        // as the loop merely skips past every class.
        if (pCLSID != nullptr && !IsEqualCLSID(*pCLSID, *e->pclsid)) continue;
        if (e->pfnUpdateRegistry == nullptr) continue;
        HRESULT hr = e->pfnUpdateRegistry(bRegister);
        // Entries handled before the failing one keep their changes; nothing here rolls them back.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

CComModule::CComModule() noexcept : m_pObjMap(nullptr), m_hInst(nullptr), m_nLockCnt(0) {}

CComModule::~CComModule() = default;

// The map is used in place, not copied, so it must outlive its use by the module, and an entry
// with a null pclsid must end it. The pfnObjectMain(true) calls run after the mutex is released,
// so they may call methods that take it.
HRESULT CComModule::Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID*) noexcept {
    {
        std::lock_guard<std::mutex> lock(m_csObjMap);
        m_pObjMap = p;
        m_hInst = h;
    }
    if (p != nullptr)
        for (_ATL_OBJMAP_ENTRY* e = p; e->pclsid != nullptr; ++e)
            if (e->pfnObjectMain) e->pfnObjectMain(true);
    return S_OK;
}

// Detaching the map under the mutex makes later GetClassObject calls answer
// CLASS_E_CLASSNOTAVAILABLE and a second Term return early. The releases then run without the
// mutex, and each class loses its cached factory before its pfnObjectMain(false) call.
void CComModule::Term() noexcept {
    _ATL_OBJMAP_ENTRY* map;
    {
        std::lock_guard<std::mutex> lock(m_csObjMap);
        map = m_pObjMap;
        m_pObjMap = nullptr;
    }
    if (map == nullptr) return;
    for (_ATL_OBJMAP_ENTRY* e = map; e->pclsid != nullptr; ++e) {
        if (e->pCF != nullptr) {
            IUnknown* cf = e->pCF;
            e->pCF = nullptr;
            cf->Release();
        }
        if (e->pfnObjectMain) e->pfnObjectMain(false);
    }
}

LONG CComModule::Lock() noexcept { return InterlockedIncrement(&m_nLockCnt); }
LONG CComModule::Unlock() noexcept { return InterlockedDecrement(&m_nLockCnt); }
LONG CComModule::GetLockCount() const noexcept {
    return __atomic_load_n(&m_nLockCnt, __ATOMIC_SEQ_CST);
}

// The first request for a class creates its factory and caches it in pCF, whose reference lasts
// until Term; the caller gets a reference of its own from QueryInterface. The mutex is held
// throughout, so two threads cannot both create the factory, and pfnGetClassObject must not call
// back into a method that locks m_csObjMap.
HRESULT CComModule::GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    std::lock_guard<std::mutex> lock(m_csObjMap);
    if (m_pObjMap == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
    for (_ATL_OBJMAP_ENTRY* e = m_pObjMap; e->pclsid != nullptr; ++e) {
        if (!IsEqualCLSID(*e->pclsid, rclsid)) continue;
        if (e->pfnGetClassObject == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
        if (e->pCF == nullptr) {
            // Asking for IID_IUnknown keeps the cached pointer independent of the interface the
            // first caller wanted.
            HRESULT hr = e->pfnGetClassObject(this, e->pfnCreateInstance, IID_IUnknown,
                                              reinterpret_cast<void**>(&e->pCF));
            if (FAILED(hr)) {
                // Leaves the entry empty so that the next request tries again.
                e->pCF = nullptr;
                return hr;
            }
        }
        return e->pCF->QueryInterface(riid, ppv);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComModule::RegisterServer(BOOL, const CLSID* pCLSID) noexcept {
    _ATL_OBJMAP_ENTRY* map;
    {
        // Only the map pointer is read under the mutex; the registry work runs without it.
        std::lock_guard<std::mutex> lock(m_csObjMap);
        map = m_pObjMap;
    }
    return UpdateEachClass(map, pCLSID, TRUE);
}

HRESULT CComModule::UnregisterServer(BOOL, const CLSID* pCLSID) noexcept {
    _ATL_OBJMAP_ENTRY* map;
    {
        std::lock_guard<std::mutex> lock(m_csObjMap);
        map = m_pObjMap;
    }
    return UpdateEachClass(map, pCLSID, FALSE);
}

HRESULT CComModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                               const _ATL_REGMAP_ENTRY* pMapEntries) noexcept {
    WCHAR path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(m_hInst, path, sizeof path / sizeof path[0]);
    // A result that fills the whole buffer is taken as a truncated path and refused, so a cut-off
    // module path never reaches the registry.
    if (n == 0 || n >= sizeof path / sizeof path[0]) return HRESULT_FROM_WIN32(GetLastError());
    CRegObject ro;
    HRESULT hr = ro.AddReplacement(L"MODULE", path);
    if (FAILED(hr)) return hr;
    if (pMapEntries != nullptr) {
        for (const _ATL_REGMAP_ENTRY* e = pMapEntries; e->szKey != nullptr; ++e) {
            // A null szData becomes an empty replacement. Any failure here returns before the
            // script has run.
            hr = ro.AddReplacement(e->szKey, e->szData ? e->szData : L"");
            if (FAILED(hr)) return hr;
        }
    }
    return bRegister ? ro.ResourceRegister(m_hInst, nResID, "REGISTRY")
                     : ro.ResourceUnregister(m_hInst, nResID, "REGISTRY");
}
