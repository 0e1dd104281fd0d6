// One physical drive of a storage subsystem as a VDS drive object: its properties, its
// extents (which LUN uses which part of it, and what is free) and the answers the subsystem,
// the LUNs and LUN creation ask about it.
#pragma once

#include <atomic>
#include <string>

#include <comrt/atl.h>
#include <vds/vds.h>

#include "base.h"
#include "refusals.h"
#include "objectmap.h"

class CMorvaneProvider;
class CMorvaneSubSystem;

// Bytes of a PhyDrvInfo record that a drive keeps.
inline constexpr size_t DRIVE_RECORD_SIZE = 264;
// LUN extents a drive records; one more entry leaves room for a free fragment.
inline constexpr unsigned DRIVE_MAX_LUN_EXTENTS = 32;
inline constexpr unsigned DRIVE_MAX_EXTENTS = 33;

// Configuration states in the low byte of a drive's status word.
inline constexpr BYTE DRIVE_CONFIG_ARRAY_MEMBER = 1;
inline constexpr BYTE DRIVE_CONFIG_SPARE = 2;
inline constexpr BYTE DRIVE_CONFIG_SPARE_ALT = 4;

class CMorvaneDrive : public CMorvaneBase,
                      public IVdsDrive,
                      public IVdsMaintenance,
                      public CComObjectRootEx<CComMultiThreadModel> {
public:
    CMorvaneDrive();
    ~CMorvaneDrive() override;

    BEGIN_COM_MAP(CMorvaneDrive)
    COM_INTERFACE_ENTRY(IVdsDrive)
    COM_INTERFACE_ENTRY(IVdsMaintenance)
    END_COM_MAP()

    // CMorvaneBase
    const VDS_OBJECT_ID* GetObjectId() override { return &m_prop.id; }
    IUnknown* GetVdsUnknown() override { return static_cast<IVdsDrive*>(this); }

    // Association queries (drive operations): a new map for the caller, one reference per entry.
    virtual HRESULT GetAssociatedDrives(CPrvR7ObjectMap** ppMap);
    virtual HRESULT GetAssociatedLuns(CPrvR7ObjectMap** ppMap);
    // True when both drives belong to one configuration (the same disk array, or both free).
    virtual bool InSameConfiguration(CMorvaneDrive* other);
    // Rereads every LUN with an extent on the drive (after a status change, under the provider lock).
    HRESULT _UpdateAssociatedLuns();

    // Lifecycle, called by the subsystem (under the provider lock) and by the LUN operations.
    HRESULT Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* provider, CMorvaneSubSystem* subsystem,
                       const BYTE* info);
    void Dispose();
    // Takes over a fresh PhyDrvInfo record (the extents are rebuilt separately).
    HRESULT Update(const BYTE* info);
    // Rereads the drive's record from the library, then Update and InitializeExtents.
    HRESULT _Update();
    static void UpdateFlags(const BYTE* info, VDS_DRIVE_PROP* prop);
    static void UpdateStatus(const BYTE* info, VDS_DRIVE_PROP* prop);
    // S_OK when the record names this physical drive (model and serial number), else S_FALSE.
    HRESULT IsSameDrive(const BYTE* info);
    // The identity check of a change (identity.h), under the provider lock: S_OK with the PD's
    // fresh record at *ppRecord (in reply, kPhyDrvInfoReplySize bytes); VDS_E_OBJECT_DELETED,
    // and the drive gone for good, when its PD id names another drive or none.
    HRESULT Revalidate(BYTE* reply, const BYTE** ppRecord);
    // What a sizing or a creation looks at is the drive as it is now, not as the last refresh
    // saw it: another host, the array's console or the array itself may have failed, pulled or
    // used it since. Revalidate, then the fresh record and (when it differs) the extents taken
    // over; *pChanged (may be null) tells whether anything differed. One library read, and one
    // more for a member whose record changed (its array's configuration).
    HRESULT Reread(bool* pChanged);
    bool IsGone() const { return m_bGone.load(); }
    bool IsInTree() override { return CheckHeld() == S_OK; }
    // Without a library call, under the provider lock: VDS_E_OBJECT_DELETED (and gone for good)
    // once the drive is marked gone or a refresh has let it out of its subsystem's map.
    HRESULT CheckHeld();
    bool IsAllocated();
    bool IsSpare();
    // The drive can take data: online with nothing running on it and no failure condition, and
    // not a spare. Only such drives are candidates for a new LUN or an extension.
    bool CanTakeData() const;
    // The drive's own state lets it take data (a spare's state counts too).
    static bool IsUsableState(const BYTE* info);
    // Why a drive cannot take data, in a word ("failed", "missing", "offline", "rebuilding", ...).
    static const char* StateWords(const BYTE* info);

    // Extents. Needs every LUN object of the subsystem in place.
    HRESULT InitializeExtents();
    static void LogExtents(const VDS_DRIVE_EXTENT* extents, ULONG count, bool noIds);
    ULONGLONG GetMaxUnusedExtentSize();

    // Read by the subsystem and the LUN operations (under the provider lock).
    USHORT GetDriveId() const { return m_pdId.load(); }  // the library's PD id, the key in the drive map
    USHORT GetArrayId() const;       // disk array or spare entry the drive belongs to
    // The drive as a refusal's reason names it: "drive 20 (bus 1, slot 5)".
    std::string ReasonWords() const;
    DrivePlace Place() const;
    BYTE GetConfigState() const;     // low byte of the status word
    const BYTE* GetRecord() const { return m_PhyDrvInfo; }
    CMorvaneSubSystem* GetSubSystemObject() const { return m_pSubSystem; }
    CMorvaneProvider* GetProviderObject() const { return m_pProvider; }

    // IVdsDrive
    STDMETHOD(GetProperties)(VDS_DRIVE_PROP* pDriveProp) override;
    STDMETHOD(GetSubSystem)(IVdsSubSystem** ppSubSystem) override;
    STDMETHOD(QueryExtents)(VDS_DRIVE_EXTENT** ppExtentArray, LONG* plNumberOfExtents) override;
    STDMETHOD(SetFlags)(ULONG ulFlags) override;
    STDMETHOD(ClearFlags)(ULONG ulFlags) override;
    STDMETHOD(SetStatus)(VDS_DRIVE_STATUS status) override;

    // IVdsMaintenance
    STDMETHOD(StartMaintenance)(VDS_MAINTENANCE_OPERATION operation) override;
    STDMETHOD(StopMaintenance)(VDS_MAINTENANCE_OPERATION operation) override;
    STDMETHOD(PulseMaintenance)(VDS_MAINTENANCE_OPERATION operation, ULONG ulCount) override;

protected:
    CMorvaneSubSystem* m_pSubSystem;
    VDS_DRIVE_PROP m_prop;
    CMorvaneProvider* m_pProvider;
    BYTE m_PhyDrvInfo[DRIVE_RECORD_SIZE];
    USHORT m_nExtents;
    // The drive's extents (CoTaskMemAlloc'ed, m_nExtents of them; null when there are none):
    // as many as it has, not room for the most a drive can have, since every drive of a
    // subsystem keeps its own.
    VDS_DRIVE_EXTENT* m_Extents;

    // The PD id, also read by trace lines before a method takes the provider lock.
    std::atomic<USHORT> m_pdId;
    // Set once a change found the drive gone (or out of the tree).
    std::atomic<bool> m_bGone{false};

    // The extents' list as InitializeExtents builds it, then kept with SetExtents.
    struct ExtentList {
        VDS_DRIVE_EXTENT items[DRIVE_MAX_EXTENTS];
        USHORT count = 0;
    };
    void _AppendExtent(ExtentList& list, const VDS_OBJECT_ID* lunId, ULONGLONG size, BOOL used);
    // Keeps the list as the drive's extents (the buffer reused when the count is the same).
    HRESULT _SetExtents(const ExtentList& list);
    void _FreeExtents();
};
