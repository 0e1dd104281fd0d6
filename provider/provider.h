// The provider: the one COM object the disk service creates from this module. It owns the
// library session, the provider lock that serialises all work on the object tree and on the
// library, the subsystem map and the registry of every object by VDS object id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>

#include <comrt/atl.h>
#include <comrt/sync.h>
#include <vds/vds.h>

#include "base.h"
#include "guids.h"
#include "objectmap.h"

class CMorvaneSubSystem;
class CMorvaneDrive;
class CMorvaneLun;

inline constexpr DWORD PROVIDER_LOCK_INFINITE = 0xFFFFFFFF;
inline constexpr DWORD PROVIDER_UNLOAD_WAIT_MS = 30000;
// How long OnUnload waits for the workers of creations and extensions to leave. A worker that
// is still out then (blocked in the library, on another host's lock) releases the tree itself
// when it leaves.
inline constexpr DWORD PROVIDER_UNLOAD_WORKER_WAIT_MS = 5000;
inline constexpr UINT PROVIDER_REGISTRY_RESOURCE = 101;

class CMorvaneProvider : public CComObjectRootEx<CComMultiThreadModel>,
                         public CComCoClass<CMorvaneProvider, &CLSID_MorvaneHwProvider>,
                         public CMorvaneBase,
                         public IVdsProvider,
                         public IVdsHwProvider,
                         public IVdsProviderPrivate,
                         public IVdsHwProviderPrivate {
public:
    CMorvaneProvider();
    ~CMorvaneProvider();

    // Runs the registry script (resource PROVIDER_REGISTRY_RESOURCE) with the class id filled in.
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

    BEGIN_COM_MAP(CMorvaneProvider)
    COM_INTERFACE_ENTRY(IVdsProvider)
    COM_INTERFACE_ENTRY(IVdsHwProvider)
    COM_INTERFACE_ENTRY(IVdsProviderPrivate)
    COM_INTERFACE_ENTRY(IVdsHwProviderPrivate)
    END_COM_MAP()

    // CMorvaneBase
    const VDS_OBJECT_ID* GetObjectId() override { return &MORVANE_PROVIDER_ID; }
    IUnknown* GetVdsUnknown() override { return static_cast<IVdsProvider*>(this); }

    // IVdsProvider
    STDMETHOD(GetProperties)(VDS_PROVIDER_PROP* pProviderProp) override;

    // IVdsHwProvider (discovery)
    STDMETHOD(QuerySubSystems)(IEnumVdsObject** ppEnum) override;
    STDMETHOD(Reenumerate)() override;
    STDMETHOD(Refresh)() override;

    // IVdsProviderPrivate
    STDMETHOD(GetObject)(VDS_OBJECT_ID ObjectId, VDS_OBJECT_TYPE type, IUnknown** ppObjectUnk) override;
    STDMETHOD(OnLoad)(LPWSTR pwszMachineName, IUnknown* pCallbackObject) override;
    STDMETHOD(OnUnload)(BOOL bForceUnload) override;

    // IVdsHwProviderPrivate (discovery)
    STDMETHOD(QueryIfCreatedLun)(LPWSTR pwszDevicePath, VDS_LUN_INFORMATION* pVdsLunInformation,
                                 VDS_OBJECT_ID* pLunId) override;

    // Lifecycle.
    HRESULT Initialize();
    HRESULT Dispose();

    // The provider lock: re-entrant on the owning thread. E_POINTER while there is no lock
    // (before OnLoad, after OnUnload); E_FAIL when the wait ends otherwise than by owning it.
    HRESULT Lock(DWORD dwTimeout);
    HRESULT Unlock();

    // The workers of creations and extensions. EnterWorker counts one in, with a reference on
    // the provider, on the caller's thread before the worker starts; false once the provider is
    // unloading. LeaveWorker is the worker's last use of the provider: the last one out after an
    // OnUnload that could not wait for it releases the tree, the library and the lock.
    bool EnterWorker();
    void LeaveWorker();
    // No lock to take (before OnLoad, after OnUnload): Lock answers E_POINTER.
    bool IsLockClosed() const { return !m_hMutex || m_bLockClosed.load(); }
    // Set by OnUnload: a worker ends at its next step instead of changing the array.
    bool IsUnloading() const { return m_bUnloading.load(); }

    // Makes the library rescan and rediscover its devices. Takes no lock.
    HRESULT ReInitializeR7(DWORD dwDelay);

    // Object registry (no references held; entries live from Initialize to Dispose).
    // E_OUTOFMEMORY when the entry cannot be made: the object's Initialize fails with it, so
    // that no object of the tree is missing from the registry.
    HRESULT AddObject(VDS_OBJECT_ID id, const ObjectTypeAndPtr* pEntry);
    void RemoveObject(VDS_OBJECT_ID id);
    // The drive or LUN registered under id, with a reference added for the caller (released
    // through its VDS interface); 0x80042405 for a missing id or another type. Take no lock.
    // GetDrive(id, &pDrive) with a CMorvaneDrive* pDrive, GetLun(id, &pLun) with a CMorvaneLun*:
    // templates only so that the cast is made where the class is complete.
    template <class TDrive>
    HRESULT GetDrive(VDS_OBJECT_ID id, TDrive** ppDrive) {
        return GetTyped(id, VDS_OT_DRIVE, "CMorvaneProvider::GetDrive()", ppDrive);
    }
    template <class TLun>
    HRESULT GetLun(VDS_OBJECT_ID id, TLun** ppLun) {
        return GetTyped(id, VDS_OT_LUN, "CMorvaneProvider::GetLun()", ppLun);
    }
    // The entry's object as IUnknown with one reference for the caller; null for other types.
    IUnknown* GetObjectIUnknown(const ObjectTypeAndPtr* pEntry);
    // An enumerator over the map's objects in key order, reset, with one reference.
    HRESULT QueryR7Objects(CPrvR7ObjectMap* pMap, IEnumVdsObject** ppEnum);

    // Discovery steps.
    HRESULT _InitObjects();
    HRESULT _FiniObjects();
    HRESULT _StartEventThread();
    HRESULT _StopEventThread();
    HRESULT _AddSubSystem(DWORD word0, DWORD word1, const BYTE* record, CMorvaneSubSystem** ppSubSystem);
    HRESULT _FindSubSystem(const BYTE* wwn, CMorvaneSubSystem** ppSubSystem);
    HRESULT _AjustSubSystemInMap(CMorvaneSubSystem* pSubSystem, DWORD word0, DWORD word1);
    DWORD _IsSupportedSubSystem(DWORD word0, DWORD word1);

    // Read by discovery and by the objects that walk the registry under the provider lock.
    // By id, hashed: a discovery registers every object of the tree (thousands), and a tree of
    // ordered nodes was walked from the root at each of them. Nothing walks it in id order.
    std::unordered_map<VDS_OBJECT_ID, ObjectTypeAndPtr, GuidHash, GuidEqual> m_Objects;
    CPrvR7ObjectMap m_SubSystems;
    IUnknown* m_pCallback;
    LPWSTR m_pwszMachineName;
    std::unique_ptr<comrt::RecursiveMutex> m_hMutex;  // null before the first Initialize

private:
    // What unloading releases once no worker is left: the tree, the library session, the lock.
    HRESULT _FinishUnload();

    std::mutex m_workerMutex;
    std::mutex m_finishMutex;
    std::condition_variable m_workersLeft;
    LONG m_nWorkers = 0;           // under m_workerMutex
    bool m_bUnloadDeferred = false;  // under m_workerMutex
    std::atomic<bool> m_bUnloading{false};
    // Closed by unloading; the mutex itself lives as long as the object, since a thread that
    // still holds or waits for it must find it there.
    std::atomic<bool> m_bLockClosed{false};
    // Unloading found the lock held past its wait: the holder's outermost Unlock finishes it.
    std::atomic<bool> m_bFinishAtUnlock{false};
    // Counted among the process's library sessions since Initialize.
    std::atomic<bool> m_bLibrarySession{false};

    HRESULT FindRegistered(const char* traceLine, VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, CMorvaneBase** ppObject);
    template <class T>
    HRESULT GetTyped(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, const char* traceLine, T** ppOut) {
        if (ppOut == nullptr) {
            FindRegistered(traceLine, id, type, nullptr);
            return E_POINTER;
        }
        *ppOut = nullptr;
        CMorvaneBase* object = nullptr;
        const HRESULT hr = FindRegistered(traceLine, id, type, &object);
        if (SUCCEEDED(hr)) *ppOut = static_cast<T*>(object);
        return hr;
    }
};
