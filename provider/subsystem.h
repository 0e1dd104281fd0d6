// One storage subsystem found by discovery, and the tree of its controllers, drives and LUNs.
//
// The subsystem keeps each kind of child in a map keyed by the library's id of the thing. A
// refresh re-reads the library's lists and matches every record to an existing object by that
// object's identity test, so that an object, and with it its VDS object id, survives a
// renumbering by the library. Every map entry holds one reference on its child; every child
// holds one on the subsystem and one on the provider until its own Dispose. The subsystem's
// Dispose releases the children and so breaks that cycle.
//
// Records are the library's byte buffers (SubsystemInfo, CtrlInfo, PhyDrvInfo, LogDrvInfo),
// read through the arraylib accessors.
#pragma once

#include <atomic>
#include <vector>

#include <comrt/atl.h>
#include <vds/vds.h>

#include "base.h"
#include "objectmap.h"

class KeptRefusal;

class CMorvaneProvider;
class CMorvaneController;
class CMorvaneDrive;
class CMorvaneLun;
struct InitiatorEntry;
struct CreateLunArg;
struct ExtendLunArg;
class CMorvaneAsyncCreateLun;
struct TreeRecords;
class ArrayLock;

// Sizes of the SubsystemInfo reply and of the record the subsystem keeps from it.
inline constexpr unsigned SUBSYS_INFO_BUFFER_SIZE = 0x240;
inline constexpr unsigned SUBSYS_INFO_RECORD_OFFSET = 0x40;
inline constexpr unsigned SUBSYS_INFO_RECORD_SIZE = 512;

// The one buffer a build or refresh step reads its lists into.
inline constexpr unsigned TREE_QUERY_BUFFER_SIZE = 0xFFFF;
// Controllers: one query for all of them; a subsystem has two at most.
inline constexpr unsigned TREE_CONTROLLER_MAX = 2;
// Passes of one build or refresh when another host changes the array while it is read.
inline constexpr unsigned TREE_READ_PASSES = 16;
// Logical drives: 16 per query, at most 256 in all.
inline constexpr unsigned TREE_LUN_BATCH = 16;
inline constexpr unsigned TREE_LUN_MAX = 256;

// Key of a subsystem in the provider's map.
inline constexpr unsigned SubSystemKey(DWORD word0, DWORD word1) {
    return ((word1 & 0xFFFF) << 16) + (word0 & 0xFFFF);
}

class CMorvaneSubSystem : public CComObjectRootEx<CComMultiThreadModel>,
                          public CMorvaneBase,
                          public IVdsSubSystem {
public:
    CMorvaneSubSystem();
    ~CMorvaneSubSystem();

    BEGIN_COM_MAP(CMorvaneSubSystem)
    COM_INTERFACE_ENTRY(IVdsSubSystem)
    END_COM_MAP()

    // CMorvaneBase
    void LogObject() override;
    const VDS_OBJECT_ID* GetObjectId() override { return &m_prop.id; }
    IUnknown* GetVdsUnknown() override { return static_cast<IVdsSubSystem*>(this); }

    // IVdsSubSystem
    STDMETHOD(GetProperties)(VDS_SUB_SYSTEM_PROP* pSubSystemProp) override;
    STDMETHOD(GetProvider)(IVdsProvider** ppProvider) override;
    STDMETHOD(QueryControllers)(IEnumVdsObject** ppEnum) override;
    STDMETHOD(QueryLuns)(IEnumVdsObject** ppEnum) override;
    STDMETHOD(QueryDrives)(IEnumVdsObject** ppEnum) override;
    STDMETHOD(GetDrive)(SHORT sBusNumber, SHORT sSlotNumber, IVdsDrive** ppDrive) override;
    STDMETHOD(Reenumerate)() override;
    STDMETHOD(SetControllerStatus)(VDS_OBJECT_ID* pOnlineControllerIdArray, LONG lNumberOfOnlineControllers,
                                   VDS_OBJECT_ID* pOfflineControllerIdArray,
                                   LONG lNumberOfOfflineControllers) override;
    // LUN creation, drive replacement and sizing live with their own concerns (subsystem_*.cpp).
    STDMETHOD(CreateLun)(VDS_LUN_TYPE type, ULONGLONG ullSizeInBytes, VDS_OBJECT_ID* pDriveIdArray,
                         LONG lNumberOfDrives, LPWSTR pwszUnmaskingList, VDS_HINTS* pHints,
                         IVdsAsync** ppAsync) override;
    STDMETHOD(ReplaceDrive)(VDS_OBJECT_ID DriveToBeReplaced, VDS_OBJECT_ID ReplacementDrive) override;
    STDMETHOD(SetStatus)(VDS_SUB_SYSTEM_STATUS status) override;
    STDMETHOD(QueryMaxLunCreateSize)(VDS_LUN_TYPE type, VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                     VDS_HINTS* pHints, ULONGLONG* pullMaxLunSize) override;

    // Discovery's side.
    // record: the 512-byte SubsystemInfo record (reply offset 0x40).
    HRESULT Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* pProvider, WORD word0, WORD word1,
                       const BYTE* record);
    void SetAddress(WORD word0, WORD word1);
    // Null record: read it from the library. Takes the provider lock.
    HRESULT RefreshSubSystem(const BYTE* record);
    HRESULT Dispose();
    // 0 when wwn (8 bytes) is this subsystem's WWN, 1 otherwise.
    DWORD IsSameSubSystem(const BYTE* wwn);

    // The address words passed first to every r7_* call about this subsystem.
    DWORD AddressWord0() const { return m_Address[0]; }
    DWORD AddressWord1() const { return m_Address[1]; }
    DWORD AddressWord2() const { return m_Address[2]; }
    const VDS_SUB_SYSTEM_PROP& Properties() const { return m_prop; }
    const BYTE* SubsystemRecord() const { return m_SubsystemInfo; }
    // Counted in the caller's thread only under the provider lock.
    CMorvaneProvider* Provider() const { return m_pProvider.load(); }

    // Lookups by library id for the children: no reference is added.
    HRESULT GetLun(WORD id, CMorvaneLun** ppLun);
    HRESULT GetDrive(WORD id, CMorvaneDrive** ppDrive);
    HRESULT GeController(WORD id, CMorvaneController** ppController);

    // Makes the object of a logical drive that exists in the library (also LUN creation).
    HRESULT _CreateLun(const BYTE* logDrvInfo, CMorvaneLun** ppLun);
    // Rebuilds every drive's extents (also after a LUN extension).
    HRESULT _UpdateDriveExtents();

    // Drive replacement (subsystem_replace.cpp): one rebuild request, then both drives reread.
    HRESULT _ReplaceDrive(CMorvaneDrive* pReplaced, CMorvaneDrive* pReplacement);
    // Rebuild type 0, 1 or 2 of a disk-array member's PhyDrvInfo record; E_UNEXPECTED when none fits.
    static HRESULT _GetRebuildType(const BYTE* phyDrvInfo, DWORD* pType);
    // Drops the LUN of an LD id from the LUN map (the map's reference); under the provider lock.
    HRESULT DeleteLun(WORD ldId);

    // LUN extension by migration of its disk array (lun_extend*.cpp). The worker and
    // QueryMaxLunExtendSize hold the provider lock around these steps.
    HRESULT _StartExtendLunAsync(CMorvaneLun* pLun, ULONGLONG ullNumberOfBytesToAdd, VDS_OBJECT_ID* pDriveIdArray,
                                 LONG lNumberOfDrives, IVdsAsync** ppAsync);
    static DWORD StartExtendLun(ExtendLunArg* pArg);
    HRESULT TryExtendLun(ExtendLunArg* pArg, CPrvR7ObjectMap* pLunList, const USHORT* pCandidates, USHORT k);
    HRESULT GetExtendLunProgress(ExtendLunArg* pArg, ULONG* pulPercent);
    HRESULT UpdateAfterExtendLun(ExtendLunArg* pArg);
    HRESULT ExtendLun_CalculateMaxCapacity(CMorvaneLun* pLun, CPrvR7ObjectMap* pLunList, const USHORT* pCandidates,
                                           USHORT k, ULONGLONG* pullMaxBytesToBeAdded);
    HRESULT ExtendLun_GetCandidateDrives(CMorvaneLun* pLun, VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                         USHORT* pCandidates, ULONG* pCount);
    // The first k extension candidates reread, each once per call (those in `reread` are not):
    // *pChanged when a record differed or a drive is gone, and the caller gets the candidates
    // again, which then leave out a drive that cannot take data. Under the provider lock.
    HRESULT _RereadExtendDrives(const USHORT* pCandidates, ULONG k, std::vector<USHORT>* reread, bool* pChanged);
    static HRESULT ExtendLun_CheckRaidLevels(CMorvaneLun* pLun, CPrvR7ObjectMap* pLunList, USHORT k);
    static void ExtendLun_GetTargetRaid(const BYTE* logDrvInfo, USHORT n, USHORT* pRaid, USHORT* pAxles);

    // LUN-mapping-and-masking table of the subsystem (defined with the LUN objects, lun_lmm.cpp).
    HRESULT GetAllLunMaps(BYTE** ppTable);
    HRESULT _appendLmmTable(BYTE* pAll, BYTE* pPage, USHORT* pIndex, USHORT* pAdded);

    // LUN masking: unmasking lists and the LMM table changes (masking.h, masking*.cpp).
    static HRESULT ParseUnmaskingList(const wchar_t* pwszList, const wchar_t* pwszExisting,
                                      InitiatorEntry** ppEntries, USHORT* pCount);
    static HRESULT ConvertInitiatorNameVDSToMorvane(const wchar_t* pwszName, BYTE* pName);
    HRESULT CheckLunMask(InitiatorEntry* pEntries, USHORT* pCount, BYTE createLun, USHORT ldId);
    HRESULT ApplyLunMask(InitiatorEntry* pEntries, USHORT count, USHORT ldId);
    HRESULT ClearLunMask(USHORT ldId);
    HRESULT _ClearLunMapFromLMMTable(BYTE* pPage, USHORT ldId, USHORT* pLastIndex, USHORT* pCount);
    HRESULT _findLunMapInLmmTable(BYTE* pTable, const BYTE* pName, BYTE** ppEntry);
    HRESULT _fillLunMapEntiresForAllInitiators(BYTE* pTable, InitiatorEntry* pEntries, USHORT* pCount);
    HRESULT _fillLunMapEntriesForLoginInitiators(BYTE* pTable, InitiatorEntry* pEntries, USHORT* pCount);
    HRESULT _fillLunMapEntriesForOnlineInitiators(BYTE* pTable, InitiatorEntry* pEntries, USHORT* pCount);
    static DWORD _addLdToLunMap(BYTE* pEntry, USHORT ldId);

    // LUN sizing (subsystem_size.cpp): the candidate drive lists and the size calculations.
    // The callers hold the provider lock around them.
    HRESULT GetCandidateDriveList(LONG lNumberOfDrives, VDS_OBJECT_ID* pDriveIdArray,
                                  CPrvR7ObjectMap** ppCandidateList);
    HRESULT _AddDriveToCandidateList(CPrvR7ObjectMap* pCandidateList, CMorvaneDrive* pDrive);
    // The named drives of this subsystem reread (CMorvaneDrive::Reread), each once, before a
    // size query works on them: one library read per named free drive, one per member of its
    // disk array for a named member; when one of them joined or left an array, every drive
    // (_RereadEveryDrive). VDS_E_OBJECT_DELETED when one is no longer the drive it stood for;
    // the library's error when a read fails. Drives of other subsystems are left to the
    // candidate lists, which refuse them.
    HRESULT _RereadNamedDrives(LONG lNumberOfDrives, const VDS_OBJECT_ID* pDriveIdArray);
    // Every drive's record and extents read again (one list read per bus, one configuration
    // read per disk array), after a drive was seen to move in the array's configuration.
    HRESULT _RereadEveryDrive();
    // The disk array of a list of its members as it is now (one r7_getDiskArrayConfig; a list of
    // free drives reads nothing): every member's extents built from it, so that room another host
    // freed or took there by deleting or making an LD is sized. *pChanged: a member's largest free
    // extent differs from the tree's. *pMoved: the array is no longer there, so the lists are stale. A configuration that cannot be read leaves the tree's picture.
    HRESULT _RereadListArray(CPrvR7ObjectMap* pDriveList, bool* pChanged, bool* pMoved);
    // The same for every list of a candidate list; *pMoved when any array's drives moved.
    HRESULT _RereadListArrays(CPrvR7ObjectMap* pCandidates, bool* pMoved);
    // Under the array lock, before a creation acts: the drives its sizing chose (`chosen`, a
    // trimmed copy of `pDriveList`) reread, except those in `reread` already. A free drive that
    // can no longer take data leaves `pDriveList` (null: the caller builds its lists anew), or
    // refuses the creation when the caller named it. *pChanged: some record differed, so the
    // list must be sized again.
    // *pMoved (may be null): a member of the list left its array (failed, replaced by a spare,
    // gone), so the lists themselves are stale.
    HRESULT _RereadChosenDrives(CPrvR7ObjectMap* chosen, CPrvR7ObjectMap* pDriveList, BOOL bAllDrives,
                                std::vector<USHORT>* reread, bool* pChanged, bool* pMoved);
    // Whether the drive list can take a LUN now, before any size is worked out: a disk array
    // with a member that cannot take data answers VDS_E_OBJECT_STATUS_FAILED (failed, missing,
    // offline) or VDS_E_ANOTHER_CALL_IN_PROGRESS (rebuilding, migrating); one that holds as many
    // logical drives as an array can, VDS_E_CONFIG_LIMIT.
    HRESULT _CheckListCanTakeLun(CPrvR7ObjectMap* pDriveList);
    // Every logical-drive id the array hands out is in use: no LUN can be created.
    bool _NoFreeLdId() const { return m_Luns.size() >= TREE_LUN_MAX; }
    // Puts what would fit into the worker thread's reason of a creation that lacked space.
    void _ExplainNoSpace(CreateLunArg* pArg);
    // Every LD id is taken: logged, the reason told, VDS_E_CONFIG_LIMIT.
    HRESULT _RefuseNoFreeLdId();
    // A size query's end: with an answer of 0 the reason why (the kept refusal, or no room at
    // all) is left for the caller; S_OK, or the refusal of named drives that are down or busy.
    HRESULT _ExplainNoneFits(VDS_LUN_TYPE type, LONG lNumberOfDrives, VDS_OBJECT_ID* pDriveIdArray, ULONGLONG best,
                             const KeptRefusal& kept);
    static HRESULT _GetMinUnusedExtentSize(CPrvR7ObjectMap* pDriveList, ULONGLONG* pullSize);
    static HRESULT ValidateLunType(VDS_LUN_TYPE type);
    HRESULT _TryCreateLunCalculate(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                   CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, USHORT* pRaidLevel,
                                   ULONGLONG* pullSize, ULONGLONG* pullStripeSize);
    HRESULT _TryCreateLunCalculateSimple(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                         CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, USHORT* pRaidLevel,
                                         ULONGLONG* pullSize, ULONGLONG* pullStripeSize);
    HRESULT _TryCreateLunCalculateMirror(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                         CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, USHORT* pRaidLevel,
                                         ULONGLONG* pullSize, ULONGLONG* pullStripeSize);
    HRESULT _TryCreateLunCalculateStripe(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                         CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, USHORT* pRaidLevel,
                                         ULONGLONG* pullSize, ULONGLONG* pullStripeSize);
    HRESULT _TryCreateLunCalculateParity(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                         CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, USHORT* pRaidLevel,
                                         ULONGLONG* pullSize, ULONGLONG* pullStripeSize);
    HRESULT _TryCreateLunCalculateDefault(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                          CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, USHORT* pRaidLevel,
                                          ULONGLONG* pullSize, ULONGLONG* pullStripeSize);
    HRESULT _TryCreateLunCalculateFaultTolerant(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                                CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                ULONGLONG* pullStripeSize);
    HRESULT _TryCreateLunCalculateNonFaultTolerant(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                                   CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                   USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                   ULONGLONG* pullStripeSize);
    void LogMaxLunSizeParameters(VDS_LUN_TYPE type, VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                 VDS_HINTS* pHints);

    // LUN creation (subsystem_create.cpp). pbLdCreated tells the worker that a logical drive
    // exists, so that a later failing step ends the operation instead of trying another list.
    HRESULT ValidateDriveIdArray(LONG lNumberOfDrives, VDS_OBJECT_ID* pDriveIdArray);
    void LogCreateLunParameters(VDS_LUN_TYPE type, ULONGLONG ullSize, VDS_OBJECT_ID* pDriveIdArray,
                                LONG lNumberOfDrives, LPWSTR pwszUnmaskingList, VDS_HINTS* pHints);
    HRESULT _StartCreateLunAsync(VDS_LUN_TYPE type, ULONGLONG ullSize, VDS_OBJECT_ID* pDriveIdArray,
                                 LONG lNumberOfDrives, LPWSTR pwszUnmaskingList, VDS_HINTS* pHints,
                                 IVdsAsync** ppAsync);
    static DWORD StartCreateLun(CreateLunArg* pArg);
    // S_FALSE from both: the list takes the LUN and the array lock is wanted; the caller takes it
    // without the provider lock and calls again. With pbStale, a list a member of which moved in
    // the array's configuration answers S_OK with *pbStale set and nothing made: the caller
    // builds its lists again (every drive was reread).
    HRESULT _TryCreateLun(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives, CPrvR7ObjectMap* pDriveList,
                          InitiatorEntry* pEntries, USHORT count, VDS_HINTS* pHints, CMorvaneAsyncCreateLun* pAsync,
                          ArrayLock* pArrayLock, BOOL* pbLdCreated, BOOL* pbStale = nullptr);
    HRESULT _TryCreateLunAsync(USHORT raidLevel, ULONGLONG ullSize, ULONGLONG ullStripeSize,
                               CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, InitiatorEntry* pEntries,
                               USHORT count, CMorvaneAsyncCreateLun* pAsync, ArrayLock* pArrayLock,
                               BOOL* pbLdCreated);
    // Deletes a logical drive this creation made (and the disk array made for it) after a later
    // step failed, so that no failure leaves a LUN behind.
    HRESULT _TryCreateLun_TakeBack(USHORT ldId, bool newArray, CPrvR7ObjectMap* pDriveList);
    static DWORD StartCreateLun_GetUnusedLdId(DWORD word0, DWORD word1, DWORD word2, USHORT* pLdId);
    HRESULT _TryCreateLunn_CreateLd(USHORT ldId, USHORT raidLevel, ULONGLONG ullSize, ULONGLONG ullStripeSize,
                                    CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, CMorvaneAsyncCreateLun* pAsync);
    HRESULT _TryCreateLun_AddArray(USHORT ldId, USHORT raidLevel, ULONGLONG ullSize, ULONGLONG ullStripeSize,
                                   CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints, CMorvaneAsyncCreateLun* pAsync);
    HRESULT _TryCreateLun_AddLd(USHORT ldId, USHORT raidLevel, ULONGLONG ullSize, ULONGLONG ullStripeSize,
                                CMorvaneDrive* pDrive, VDS_HINTS* pHints, CMorvaneAsyncCreateLun* pAsync);
    HRESULT _TryCreateLun_CreateLunObject(USHORT ldId, CMorvaneAsyncCreateLun* pAsync);
    HRESULT _TryCreateLun_UpdateDrives(CPrvR7ObjectMap* pDriveList);

    // Read under the provider lock by the children and the LUN operations.
    CPrvR7ObjectMap m_Controllers;
    CPrvR7ObjectMap m_Drives;
    CPrvR7ObjectMap m_Luns;

    // Tree steps. A build or refresh pass reads the three lists whole (_ReadTree) before it
    // changes the tree, and runs again when the array changed underneath while it read
    // (_SyncObjects); see subsystem.cpp.
    HRESULT _InitObjects();
    HRESULT _RefreshObjects();
    HRESULT _FnitObjects();
    HRESULT _SyncObjects(bool refresh);
    HRESULT _ReadTree(bool refresh, TreeRecords* pRecords);
    HRESULT _ApplyTree(bool refresh, const TreeRecords& records);
    HRESULT _BuildKind(const char* line, HRESULT (CMorvaneSubSystem::*apply)(const TreeRecords&),
                       const TreeRecords& records);
    HRESULT _ApplyControllers(const TreeRecords& records);
    HRESULT _ApplyDrives(const TreeRecords& records);
    HRESULT _ApplyLuns(const TreeRecords& records);

    // Without records, a refresh step reads the list of its own kind first.
    HRESULT _InitControllers(const TreeRecords& records);
    HRESULT _RefreshControllers(const TreeRecords* pRecords = nullptr);
    HRESULT _FiniControllers();
    HRESULT _CreateController(const BYTE* ctrlInfo, CMorvaneController** ppController);
    HRESULT _FindController(const BYTE* ctrlInfo, CMorvaneController** ppController);

    HRESULT _InitDrives(const TreeRecords& records);
    HRESULT _RefreshDrives(const TreeRecords* pRecords = nullptr);
    HRESULT _FiniDrives();
    HRESULT _CreateDrive(const BYTE* phyDrvInfo, CMorvaneDrive** ppDrive);
    HRESULT _FindDrive(const BYTE* phyDrvInfo, CMorvaneDrive** ppDrive);

    HRESULT _InitLuns(const TreeRecords& records);
    HRESULT _RefreshLuns(const TreeRecords* pRecords = nullptr);
    HRESULT _FiniLuns();
    HRESULT _FindLun(const BYTE* logDrvInfo, CMorvaneLun** ppLun);

    // Properties.
    HRESULT _InitProperties(const BYTE* record);
    HRESULT _RefreshProperties(const BYTE* record);
    HRESULT _FiniProperties();

private:
    // Takes the provider lock for a public method; E_UNEXPECTED once the subsystem is disposed.
    HRESULT _LockProvider(CMorvaneProvider** ppLocked);
    HRESULT _ReleaseMap(CPrvR7ObjectMap& map, const char* name);

    std::atomic<CMorvaneProvider*> m_pProvider;
    VDS_SUB_SYSTEM_PROP m_prop;
    BYTE m_SubsystemInfo[SUBSYS_INFO_RECORD_SIZE];
    // Written under the provider lock, read by trace lines of unlocked entry points too.
    std::atomic<DWORD> m_Address[3];
};
