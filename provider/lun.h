// One logical drive of a storage subsystem as a VDS LUN: its properties, its identification
// data (what the host will see of its disk), its plexes and its unmasking list.
#pragma once

#include <atomic>
#include <mutex>

#include <comrt/atl.h>
#include <vds/vds.h>

#include "base.h"
#include "objectmap.h"

class CMorvaneProvider;
class CMorvaneSubSystem;
class CMorvaneLunPlex;
class CDiskArrayReply;

// Bytes of a LogDrvInfo record that a LUN keeps.
inline constexpr size_t LUN_RECORD_SIZE = 200;

inline constexpr SHORT LUN_REBUILD_PRIORITY = 9;

// What a logical drive's three status words say, for the LUN and for each of its plexes alike:
// whether it is online, offline or unknown, and its health (the rebuild word wins).
enum class LdState { Online, Offline, Unknown };
LdState MapLdStatusWords(const uint16_t w[3], BYTE raid, VDS_HEALTH* health);

class CMorvaneLun : public CMorvaneBase, public IVdsLun, public CComObjectRootEx<CComMultiThreadModel> {
public:
    CMorvaneLun();
    ~CMorvaneLun() override;

    BEGIN_COM_MAP(CMorvaneLun)
    COM_INTERFACE_ENTRY(IVdsLun)
    END_COM_MAP()

    // CMorvaneBase
    void LogObject() override;
    const VDS_OBJECT_ID* GetObjectId() override { return &m_prop.id; }
    IUnknown* GetVdsUnknown() override { return static_cast<IVdsLun*>(this); }

    // Lifecycle, called by the subsystem under the provider lock.
    HRESULT Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* provider, CMorvaneSubSystem* subsystem,
                       const BYTE* info);
    HRESULT Update(const BYTE* info, bool initial);
    HRESULT Dispose();
    // The plexes in the plex map hold references on the LUN. When a release leaves only those,
    // nobody can reach the LUN any more but through its plexes, and the LUN lets the plexes go,
    // so a LUN that its subsystem drops is destroyed exactly once. CComObject<CMorvaneLun>
    // counts through this.
    ULONG InternalRelease() noexcept;
    // S_OK when the record names this LUN's logical drive (WWN and serial number), else S_FALSE.
    HRESULT IsSameLun(const BYTE* info);
    // The identity check of a change (identity.h), under the provider lock: S_OK with the LD's
    // fresh record at *ppRecord (in reply, kLogDrvInfoReplySize bytes); VDS_E_OBJECT_DELETED,
    // and the LUN gone for good, when its LD is no longer the one under its id.
    HRESULT Revalidate(BYTE* reply, const BYTE** ppRecord);
    bool IsGone() const { return m_bGone.load(); }
    bool IsInTree() override { return CheckHeld() == S_OK; }
    // Without a library call, under the provider lock: VDS_E_OBJECT_DELETED (and gone for good)
    // once the LUN is marked gone or a refresh has let it out of its subsystem's map.
    HRESULT CheckHeld();
    // Reads the disk-array configuration of the LD into reply (the running pass's when it has
    // read that array) and points *ppEntry at the LD's LogDrvInArray entry in it; *ppEntry
    // stays as set when absent.
    HRESULT _GetLunConfig(CDiskArrayReply& reply, const BYTE** ppEntry);

    // Mappings of the library's record onto the properties.
    static void MapType_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop);
    static void MapStatusHealth_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop);
    static void MapFlags_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop);
    static void LogHints(const VDS_HINTS* pHints);
    // Cache-policy word of a new logical drive from the caller's hints (never null).
    static DWORD MapCachePolicy_VDSToMorvane(const VDS_HINTS* pHints);
    // Trace of an extension request (lun_extend*.cpp).
    static void LogExtendParameters(ULONGLONG ullNumberOfBytesToAdd, const VDS_OBJECT_ID* pDriveIdArray,
                                    LONG lNumberOfDrives);

    // Identification data.
    HRESULT _InitIdentification();
    // S_OK when the information describes this LUN, S_FALSE when not. Takes the provider lock.
    HRESULT IdentifyLun(LPWSTR pwszDevicePath, const VDS_LUN_INFORMATION* info);
    static HRESULT CopyLunInformation(VDS_LUN_INFORMATION* dst, const VDS_LUN_INFORMATION* src);
    static HRESULT DisposeLunInfo(VDS_LUN_INFORMATION* info);
    static void LogLunInfo(const VDS_LUN_INFORMATION* info);

    // Plexes.
    HRESULT _InitLunPlexes();
    HRESULT _RefreshLunPlexes();
    HRESULT _CreateLunPlexes(const BYTE* pEntry, USHORT count);
    HRESULT _FiniLunPlexes();
    HRESULT AddPlexToMap(CMorvaneLunPlex* pPlex);
    USHORT NumberOfPlexes() const { return m_prop.type == VDS_LT_MIRROR ? 2 : 1; }

    // Unmasking list from the subsystem's LMM table; the provider lock is held by the caller.
    HRESULT UpdateLunMaskList();

    // Deletion and the LUN's associations (lun_delete.cpp); the provider lock is held by the caller.
    // The drives of the disk array of the LUN's first extent, keyed by PD id; a new map for the caller.
    HRESULT QueryDrives(CPrvR7ObjectMap** ppMap);
    // The LUNs on the LUN's disk array (itself included), keyed by LD id; a new map for the caller.
    HRESULT GetAssocaitedLuns(CPrvR7ObjectMap** ppMap);
    // The drives a deletion rereads: those of QueryDrives, the array's members as last read, and
    // the spares (one may have taken a member's place); a new map for the caller.
    HRESULT _DrivesToReread(USHORT arrayId, CPrvR7ObjectMap** ppMap);
    // After the LD is gone: deletes the disk array when its record holds no LD any more, and
    // rereads the drives of the list.
    HRESULT _DeleteLunUpdateDrives(CPrvR7ObjectMap* pDrives, USHORT arrayId);

    // Read by the subsystem and the other objects of the tree (under the provider lock).
    USHORT GetLunId() const { return m_ldId.load(); }  // the LD id, the key in the subsystem's LUN map
    USHORT GetArrayId() const;      // the disk array that holds the LD
    ULONG GetStripeSize() const;    // the LD's stripe size in bytes
    const BYTE* GetRecord() const { return m_LogDrvInfo; }
    // An extension of this LUN's array has started (the worker, under the provider lock); the
    // next read of the LD's record says the same.
    void SetTransitionState(VDS_TRANSITION_STATE state) { m_prop.TransitionState = state; }
    VDS_TRANSITION_STATE GetTransitionState() const { return m_prop.TransitionState; }
    static void MapTransition_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop);
    CMorvaneSubSystem* GetSubSystemObject() const { return m_pSubSystem; }
    CMorvaneProvider* GetProviderObject() const { return m_pProvider; }
    CPrvR7ObjectMap* GetPlexMap() { return &m_Plexes; }

    // IVdsLun
    STDMETHOD(GetProperties)(VDS_LUN_PROP* pLunProp) override;
    STDMETHOD(GetSubSystem)(IVdsSubSystem** ppSubSystem) override;
    STDMETHOD(GetIdentificationData)(VDS_LUN_INFORMATION* pLunInfo) override;
    STDMETHOD(QueryActiveControllers)(IEnumVdsObject** ppEnum) override;
    STDMETHOD(Extend)(ULONGLONG ullNumberOfBytesToAdd, VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                      IVdsAsync** ppAsync) override;
    STDMETHOD(Shrink)(ULONGLONG ullNumberOfBytesToRemove, IVdsAsync** ppAsync) override;
    STDMETHOD(QueryPlexes)(IEnumVdsObject** ppEnum) override;
    STDMETHOD(AddPlex)(VDS_OBJECT_ID lunId, IVdsAsync** ppAsync) override;
    STDMETHOD(RemovePlex)(VDS_OBJECT_ID plexId, IVdsAsync** ppAsync) override;
    STDMETHOD(Recover)(IVdsAsync** ppAsync) override;
    STDMETHOD(SetMask)(LPWSTR pwszUnmaskingList) override;
    STDMETHOD(Delete)() override;
    STDMETHOD(AssociateControllers)(VDS_OBJECT_ID* pActiveControllerIdArray, LONG lNumberOfActiveControllers,
                                    VDS_OBJECT_ID* pInactiveControllerIdArray,
                                    LONG lNumberOfInactiveControllers) override;
    STDMETHOD(QueryHints)(VDS_HINTS* pHints) override;
    STDMETHOD(ApplyHints)(VDS_HINTS* pHints) override;
    STDMETHOD(SetStatus)(VDS_LUN_STATUS status) override;
    STDMETHOD(QueryMaxLunExtendSize)(VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                     ULONGLONG* pullMaxBytesToBeAdded) override;

protected:
    CMorvaneProvider* m_pProvider;
    CMorvaneSubSystem* m_pSubSystem;
    CPrvR7ObjectMap m_Plexes;
    VDS_LUN_PROP m_prop;
    VDS_LUN_INFORMATION m_LunInfo;
    BYTE m_LogDrvInfo[LUN_RECORD_SIZE];

    // The LD id, also read by trace lines before a method takes the provider lock.
    std::atomic<USHORT> m_ldId;
    // Plexes in m_Plexes, each holding one reference on the LUN.
    std::atomic<LONG> m_nPlexRefs;
    // Every release decrements and compares with m_nPlexRefs under this lock, so that exactly
    // one release sees only the plexes' references left, and none reads the object after
    // another may have destroyed it.
    std::mutex m_refLock;
    // Set while Initialize runs: the creator has not taken its reference yet.
    std::atomic<bool> m_bInitializing;
    // Set once a change found the LD gone (or the LUN out of the tree): the object stands for
    // nothing on the array any more.
    std::atomic<bool> m_bGone{false};

    // keepNames: the record is the one the names were made from (they are kept as they are).
    HRESULT _InitLunProperties(const BYTE* info, bool keepNames = false);
    // The identification data held is what _InitIdentification would make now (no trace line).
    bool _SameIdentification();
    void _ReleasePlexesOnLastOutsideReference();
    // The provider lock for a public method; false when there is none to take.
    HRESULT _Lock(bool* pLocked);
    void _Unlock(bool locked);
    HRESULT _HintsRefused(VDS_HINTS* pHints);
    void _FreePropertyStrings();
};
