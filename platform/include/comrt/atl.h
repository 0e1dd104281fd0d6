// Helpers for writing COM objects and in-process servers: the object root
// with its interlocked count, CComObject<T> creation, table-driven
// QueryInterface, the module object with its lock count and object map, the
// standard class factory and the registrar that runs ".rgs" registry scripts.
//
// A module that uses CComObject<T> or the object map defines its module
// object, once, in one of its sources:
//     CComModule _Module;
// (_Module has hidden visibility: every module has its own.)
#pragma once

#include "win.h"

#include <climits>
#include <memory>
#include <mutex>
#include <new>

class CComModule;
#if defined(_WIN32)
extern CComModule _Module;
#else
extern CComModule _Module __attribute__((visibility("hidden")));
#endif

// ---------------------------------------------------------------- threading models

class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(volatile LONG* p) noexcept { return (ULONG)InterlockedIncrement(p); }
    static ULONG WINAPI Decrement(volatile LONG* p) noexcept { return (ULONG)InterlockedDecrement(p); }
};

class CComSingleThreadModel {
public:
    static ULONG WINAPI Increment(volatile LONG* p) noexcept {
        LONG v = *p + 1;
        *p = v;
        return (ULONG)v;
    }
    static ULONG WINAPI Decrement(volatile LONG* p) noexcept {
        LONG v = *p - 1;
        *p = v;
        return (ULONG)v;
    }
};

// ---------------------------------------------------------------- interface map

// One row of a class's interface table: the IID and how to reach that
// interface from the object (pThis is the object as the map's class).
typedef IUnknown* (*_ATL_CASTFUNC)(void* pThis);
struct _ATL_INTMAP_ENTRY {
    const IID* piid;  // NULL ends the table
    _ATL_CASTFUNC pfnCast;
};

template <class Itf, class Cls>
IUnknown* _AtlCastTo(void* pThis) noexcept {
    return static_cast<Itf*>(static_cast<Cls*>(pThis));
}
template <class Itf, class Via, class Cls>
IUnknown* _AtlCastVia(void* pThis) noexcept {
    return static_cast<Itf*>(static_cast<Via*>(static_cast<Cls*>(pThis)));
}

// IUnknown is answered with the first row, so every interface of an object
// gives the same IUnknown pointer. E_POINTER for a null ppvObject,
// E_NOINTERFACE (and *ppvObject cleared) for an IID not in the table.
inline HRESULT AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                         void** ppvObject) noexcept {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = nullptr;
    if (pThis == nullptr || pEntries == nullptr || pEntries->piid == nullptr) return E_NOINTERFACE;
    if (IsEqualIID(iid, IID_IUnknown)) {
        IUnknown* p = pEntries->pfnCast(pThis);
        p->AddRef();
        *ppvObject = p;
        return S_OK;
    }
    for (const _ATL_INTMAP_ENTRY* e = pEntries; e->piid != nullptr; ++e) {
        if (IsEqualIID(*e->piid, iid)) {
            IUnknown* p = e->pfnCast(pThis);
            p->AddRef();
            *ppvObject = p;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

// The interface's IID is found by name: COM_INTERFACE_ENTRY(IVdsLun) uses IID_IVdsLun.
#define BEGIN_COM_MAP(x)                                                                            \
public:                                                                                             \
    typedef x _ComMapClass;                                                                         \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppvObject) noexcept {                        \
        return AtlInternalQueryInterface(static_cast<void*>(static_cast<_ComMapClass*>(this)),      \
                                         _GetEntries(), iid, ppvObject);                            \
    }                                                                                               \
    IUnknown* GetUnknown() noexcept {                                                               \
        return _GetEntries()[0].pfnCast(static_cast<void*>(static_cast<_ComMapClass*>(this)));      \
    }                                                                                               \
    static const _ATL_INTMAP_ENTRY* _GetEntries() noexcept {                                        \
        static const _ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(x) {&IID_##x, &_AtlCastTo<x, _ComMapClass>},
#define COM_INTERFACE_ENTRY_IID(iid, x) {&(iid), &_AtlCastTo<x, _ComMapClass>},
// For an interface reached through one of several bases that derive from it.
#define COM_INTERFACE_ENTRY2(x, x2) {&IID_##x, &_AtlCastVia<x, x2, _ComMapClass>},
#define COM_INTERFACE_ENTRY2_IID(iid, x, x2) {&(iid), &_AtlCastVia<x, x2, _ComMapClass>},
#define END_COM_MAP()     \
    {nullptr, nullptr}    \
    }                     \
    ;                     \
    return _entries;      \
    }

// ---------------------------------------------------------------- object root

template <class ThreadModel>
class CComObjectRootEx {
public:
    typedef ThreadModel _ThreadModel;

    CComObjectRootEx() noexcept : m_dwRef(0) {}

    ULONG InternalAddRef() noexcept { return _ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() noexcept { return _ThreadModel::Decrement(&m_dwRef); }

    // Run by CComObject<T>::CreateInstance after construction with the count
    // held at 1 (an AddRef/Release pair inside it does not destroy the
    // object); a failure destroys the object again.
    HRESULT FinalConstruct() { return S_OK; }
    // Run by ~CComObject<T> before the members go.
    void FinalRelease() {}

    static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* pEntries, REFIID iid,
                                                 void** ppvObject) noexcept {
        return AtlInternalQueryInterface(pThis, pEntries, iid, ppvObject);
    }
    // Per-class init/term hook of the object map: called by CComModule::Init
    // (true) and Term (false).
    static void WINAPI ObjectMain(bool /*bStarting*/) {}

    volatile LONG m_dwRef;
};
typedef CComObjectRootEx<CComMultiThreadModel> CComObjectRoot;

// ---------------------------------------------------------------- module object

class CComModule;

// Creates an object: pv is the outer unknown (aggregation is refused).
typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);
// Creates the class factory of a class that creates instances with pfnCreateInstance.
typedef HRESULT(WINAPI _ATL_CLASSFACTORYFUNC)(CComModule* pModule, _ATL_CREATORFUNC* pfnCreateInstance,
                                               REFIID riid, LPVOID* ppv);

// One creatable class of a module.
struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;                                  // NULL ends the map
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);  // runs the class's registry script
    _ATL_CLASSFACTORYFUNC* pfnGetClassObject;             // class-factory creator
    _ATL_CREATORFUNC* pfnCreateInstance;                  // instance creator
    IUnknown* pCF;                                        // the class factory, created once, cached here
    DWORD dwRegister;
    LPCSTR(WINAPI* pfnGetObjectDescription)();
    const void*(WINAPI* pfnGetCategoryMap)();
    void(WINAPI* pfnObjectMain)(bool bStarting);
};

// Replacement of %szKey% in a registry script (besides %MODULE%).
struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;   // NULL ends a table
    LPCOLESTR szData;
};

class COMRT_API CComModule {
public:
    CComModule() noexcept;
    ~CComModule();
    CComModule(const CComModule&) = delete;
    CComModule& operator=(const CComModule&) = delete;

    // Keeps the map and the instance handle (the module's handle: its path is
    // %MODULE% and its resources hold the registry scripts) and runs each
    // class's ObjectMain(true). plibid is not used.
    HRESULT Init(_ATL_OBJMAP_ENTRY* p, HINSTANCE h, const GUID* plibid = nullptr) noexcept;
    // Releases the cached class factories and runs each ObjectMain(false).
    void Term() noexcept;

    // Interlocked; each returns the new count.
    LONG Lock() noexcept;
    LONG Unlock() noexcept;
    LONG GetLockCount() const noexcept;
    HINSTANCE GetModuleInstance() const noexcept { return m_hInst; }
    HINSTANCE GetResourceInstance() const noexcept { return m_hInst; }

    // The class factory of a class in the map, created on first use and
    // cached; CLASS_E_CLASSNOTAVAILABLE for a CLSID not in the map,
    // E_POINTER for a null ppv.
    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept;

    // Runs the registry script of every class in the map (or of *pCLSID
    // alone), stopping at the first failure. There is no type library.
    HRESULT RegisterServer(BOOL bRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) noexcept;
    HRESULT UnregisterServer(BOOL bUnRegTypeLib = FALSE, const CLSID* pCLSID = nullptr) noexcept;
    HRESULT UnregisterServer(const CLSID* pCLSID) noexcept { return UnregisterServer(FALSE, pCLSID); }

    // Runs the script that is resource nResID of type "REGISTRY" of this
    // module, with %MODULE% the module's full path and pMapEntries' own
    // replacements.
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                       const _ATL_REGMAP_ENTRY* pMapEntries = nullptr) noexcept;

    _ATL_OBJMAP_ENTRY* m_pObjMap;
    HINSTANCE m_hInst;
    volatile LONG m_nLockCnt;

private:
    std::mutex m_csObjMap;
};

// ---------------------------------------------------------------- object creation

// The creatable form of an object class T: its count, its QueryInterface and
// one module lock from construction to destruction.
template <class Base>
class CComObject : public Base {
public:
    typedef Base _BaseClass;

    explicit CComObject(void* = nullptr) { _Module.Lock(); }
    virtual ~CComObject() {
        // Any AddRef/Release pair during FinalRelease must not come back here.
        this->m_dwRef = -(INT32_MAX / 2);
        this->FinalRelease();
        _Module.Unlock();
    }

    STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = this->InternalRelease();
        if (l == 0) delete this;
        return l;
    }
    STDMETHOD(QueryInterface)(REFIID iid, void** ppvObject) override {
        return this->_InternalQueryInterface(iid, ppvObject);
    }

    // A new object with count 0 (the caller takes the first reference).
    // E_POINTER for a null pp, E_OUTOFMEMORY when the object cannot be
    // allocated, else FinalConstruct's failure (the object is destroyed).
    static HRESULT WINAPI CreateInstance(CComObject<Base>** pp) noexcept {
        if (pp == nullptr) return E_POINTER;
        *pp = nullptr;
        CComObject<Base>* p = nullptr;
        try {
            p = new (std::nothrow) CComObject<Base>();
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
        if (p == nullptr) return E_OUTOFMEMORY;
        HRESULT hr;
        p->InternalAddRef();
        try {
            hr = p->FinalConstruct();
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        } catch (...) {
            hr = E_FAIL;
        }
        p->InternalRelease();
        if (FAILED(hr)) {
            delete p;
            return hr;
        }
        *pp = p;
        return S_OK;
    }
};

// The instance creator of an object map entry: no aggregation, a new object
// queried for riid and destroyed again when the query fails.
template <class T1>
class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, LPVOID* ppv) noexcept {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (pv != nullptr) return CLASS_E_NOAGGREGATION;
        T1* p = nullptr;
        HRESULT hr = T1::CreateInstance(&p);
        if (FAILED(hr)) return hr;
        hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete p;
        return hr;
    }
};

// ---------------------------------------------------------------- class factory

// The standard class factory. It is cached in the object map: the map's
// reference does not lock the module, every further reference does (so a
// client holding the factory keeps the module loaded).
class CComClassFactory : public IClassFactory {
public:
    CComClassFactory(CComModule* pModule, _ATL_CREATORFUNC* pfnCreateInstance) noexcept
        : m_dwRef(0), m_pModule(pModule), m_pfnCreateInstance(pfnCreateInstance) {}
    virtual ~CComClassFactory() = default;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppvObject = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override {
        ULONG l = (ULONG)InterlockedIncrement(&m_dwRef);
        if (l == 2) m_pModule->Lock();
        return l;
    }
    STDMETHOD_(ULONG, Release)() override {
        ULONG l = (ULONG)InterlockedDecrement(&m_dwRef);
        if (l == 0)
            delete this;
        else if (l == 1)
            m_pModule->Unlock();
        return l;
    }

    // E_POINTER for a null ppvObject (cleared otherwise), CLASS_E_NOAGGREGATION
    // for an outer unknown, else the instance creator's answer (E_OUTOFMEMORY,
    // E_NOINTERFACE with the object destroyed, S_OK).
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(nullptr, riid, ppvObject);
    }
    // TRUE locks the module, FALSE unlocks it; S_OK.
    STDMETHOD(LockServer)(BOOL fLock) override {
        if (fLock)
            m_pModule->Lock();
        else
            m_pModule->Unlock();
        return S_OK;
    }

private:
    volatile LONG m_dwRef;
    CComModule* m_pModule;
    _ATL_CREATORFUNC* m_pfnCreateInstance;
};

class CComClassFactoryCreator {
public:
    static HRESULT WINAPI CreateInstance(CComModule* pModule, _ATL_CREATORFUNC* pfnCreateInstance, REFIID riid,
                                         LPVOID* ppv) noexcept {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        CComClassFactory* p = new (std::nothrow) CComClassFactory(pModule, pfnCreateInstance);
        if (p == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete p;
        return hr;
    }
};

// ---------------------------------------------------------------- creatable classes

// Base of a class that appears in an object map.
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
public:
    typedef CComClassFactoryCreator _ClassFactoryCreatorClass;
    typedef CComCreator<CComObject<T>> _CreatorClass;
    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    static LPCSTR WINAPI GetObjectDescription() { return nullptr; }
    static const void* WINAPI GetCategoryMap() { return nullptr; }
};

// The registry script of the class is resource x of type "REGISTRY".
#define DECLARE_REGISTRY_RESOURCEID(x)                                  \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) {              \
        return _Module.UpdateRegistryFromResource((UINT)(x), bRegister); \
    }
#define DECLARE_NO_REGISTRY() \
    static HRESULT WINAPI UpdateRegistry(BOOL) { return S_OK; }
// FinalConstruct always runs with the count held, and aggregation is always refused.
#define DECLARE_PROTECT_FINAL_CONSTRUCT()
#define DECLARE_NOT_AGGREGATABLE(x)

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, cls)                                                                        \
    {&(clsid), &cls::UpdateRegistry, &cls::_ClassFactoryCreatorClass::CreateInstance,               \
     &cls::_CreatorClass::CreateInstance, nullptr, 0, &cls::GetObjectDescription,                    \
     &cls::GetCategoryMap, &cls::ObjectMain},
#define END_OBJECT_MAP() {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------- registrar

// Runs registry scripts. Syntax, one tree per root (HKCR, HKLM, HKCU or the
// full HKEY_... names):
//     HKCR
//     {
//         NoRemove CLSID
//         {
//             ForceRemove {guid} = s 'Text'
//             {
//                 val Name = s 'text'      (also: d '123' / d '0x1F', b '00FF', e 'text')
//                 InprocServer32 = s '%MODULE%'
//             }
//         }
//         Delete OldKey
//     }
// Names and data may be quoted ('...', '' is a quote); %NAME% is replaced
// by the replacement of that name and %% by %. Register: creates keys and
// sets values; ForceRemove deletes an existing key first; Delete removes a
// key. Unregister: deletes each key with its subtree, except NoRemove keys,
// which stay (their values named in the script and their script subkeys are
// removed). A script is parsed completely before anything is written: a
// malformed one (or one naming an unknown %NAME%) fails with
// DISP_E_EXCEPTION and changes nothing (the reason, with its line, goes to
// stderr). Registry failures are returned as HRESULT_FROM_WIN32.
class COMRT_API CRegObject {
public:
    CRegObject() noexcept;
    ~CRegObject();
    CRegObject(const CRegObject&) = delete;
    CRegObject& operator=(const CRegObject&) = delete;

    HRESULT AddReplacement(LPCOLESTR key, LPCOLESTR item) noexcept;
    HRESULT AddReplacementA(LPCSTR key, LPCSTR item) noexcept;
    HRESULT ClearReplacements() noexcept;

    HRESULT StringRegister(LPCOLESTR bstrData) noexcept;
    HRESULT StringUnregister(LPCOLESTR bstrData) noexcept;
    HRESULT StringRegisterA(LPCSTR data) noexcept;
    HRESULT StringUnregisterA(LPCSTR data) noexcept;
    // The script is resource (nID, szType) of hModule (see FindResourceA).
    HRESULT ResourceRegister(HMODULE hModule, UINT nID, LPCSTR szType) noexcept;
    HRESULT ResourceUnregister(HMODULE hModule, UINT nID, LPCSTR szType) noexcept;

private:
    struct Impl;
    Impl* m_pImpl;
};

// ---------------------------------------------------------------- smart pointer

// Holds one reference on an interface pointer.
template <class T>
class CComPtr {
public:
    CComPtr() noexcept : p(nullptr) {}
    CComPtr(T* lp) noexcept : p(lp) {
        if (p) p->AddRef();
    }
    CComPtr(const CComPtr& o) noexcept : CComPtr(o.p) {}
    CComPtr(CComPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~CComPtr() {
        if (p) p->Release();
    }
    CComPtr& operator=(T* lp) noexcept {
        if (lp) lp->AddRef();
        T* old = p;
        p = lp;
        if (old) old->Release();
        return *this;
    }
    CComPtr& operator=(const CComPtr& o) noexcept { return *this = o.p; }
    CComPtr& operator=(CComPtr&& o) noexcept {
        // operator& hands out the address of the pointer, not of the CComPtr.
        if (this != std::addressof(o)) {
            T* old = p;
            p = o.p;
            o.p = nullptr;
            if (old) old->Release();
        }
        return *this;
    }

    operator T*() const noexcept { return p; }
    T* operator->() const noexcept { return p; }
    // For out-parameters: the pointer must be empty.
    T** operator&() noexcept { return &p; }
    bool operator!() const noexcept { return p == nullptr; }

    void Release() noexcept {
        T* old = p;
        p = nullptr;
        if (old) old->Release();
    }
    void Attach(T* lp) noexcept {
        if (p) p->Release();
        p = lp;
    }
    T* Detach() noexcept {
        T* old = p;
        p = nullptr;
        return old;
    }
    HRESULT CopyTo(T** pp) const noexcept {
        if (pp == nullptr) return E_POINTER;
        *pp = p;
        if (p) p->AddRef();
        return S_OK;
    }
    template <class Q>
    HRESULT QueryInterface(REFIID riid, Q** pp) const noexcept {
        if (p == nullptr) return E_POINTER;
        return p->QueryInterface(riid, reinterpret_cast<void**>(pp));
    }

    T* p;
};
