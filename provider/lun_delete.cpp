// Deleting a LUN: its logical drive, its disk array once no logical drive is left on it, the
// drives' new state, and the LUN's place in its subsystem and in the registry. Also the LUN's
// drive list and the LUNs sharing its disk array, which extension uses too.
#include "lun.h"

#include <new>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "drive.h"
#include "identity.h"
#include "lun_extend.h"
#include "plex.h"
#include "provider.h"
#include "subsystem.h"

namespace LDI = arraylib::LogDrvInfo;

namespace {

const char kLunSource[] = "provider\\lun";
// Status written with the failure to find a LUN's drives.
constexpr DWORD kNoDrivesStatus = 0x4020;

}  // namespace

HRESULT CMorvaneLun::Delete() {
    static const char kName[] = "CMorvaneLun::Delete";
    TraceObject(kName);
    const USHORT ldId = GetLunId();
    logInfoMsg(m_hLog, "to delete LD %d", (int)ldId);

    CMorvaneProvider* provider = m_pProvider;
    CMorvaneSubSystem* subsystem = m_pSubSystem;
    if (provider == nullptr || subsystem == nullptr) {
        TraceExit(kName, E_UNEXPECTED);
        return E_UNEXPECTED;
    }
    // The LD id may name another host's logical drive by now: the LD is reread and compared
    // under the array lock, and deleted under it, with the provider lock inside (refreshes on
    // other threads change the LUN map, the drives and the registry under that one).
    if (m_bGone.load()) {
        TraceExit(kName, VDS_E_OBJECT_DELETED);
        return GoneAlready(RecordKind::LogDrv, ldId);
    }
    ChangeLock lock(subsystem, provider);
    HRESULT hr = lock.Result();
    BYTE reply[arraylib::kLogDrvInfoReplySize] = {};
    const BYTE* record = nullptr;
    if (SUCCEEDED(hr)) hr = Revalidate(reply, &record);
    // The disk array comes from the LD's own record, not from what a drive said once.
    const USHORT arrayId = record != nullptr ? LDI::DiskArrayId(record) : 0;
    if (SUCCEEDED(hr)) {
        // A migration another host started shows in the record: the LD is not asked for while
        // its array is laid out again, and the LUN says that it is extending.
        VDS_LUN_PROP fresh{};
        MapTransition_MorvaneToVDS(record, &fresh);
        if (fresh.TransitionState == VDS_TS_EXTENDING) {
            SetTransitionState(VDS_TS_EXTENDING);
            hr = RefuseMigratingArray(arrayId);
        }
    }

    CPrvR7ObjectMap* drives = nullptr;
    if (SUCCEEDED(hr)) hr = _DrivesToReread(arrayId, &drives);
    if (SUCCEEDED(hr)) {
        namespace DLP = arraylib::DelLogDrvParam;
        BYTE param[DLP::kSize] = {};
        DLP::SetCount(param, 1);
        DLP::SetLdId(param, ldId);
        const DWORD status = r7_delLogDrv(subsystem->AddressWord0(), subsystem->AddressWord1(),
                                          subsystem->AddressWord2(), param, (uint32_t)DLP::kSize);
        if (status != 0) {
            logErrMsg(m_hLog, status, "CMorvaneLun::Delete(), r7_delLogDrv() failed");
            hr = StatusToHResult(status, E_FAIL);
        }
    }
    if (SUCCEEDED(hr)) {
        // The LD is gone whatever the rescan answers (a bus reset): its disk array, its drives
        // and the LUN's place in the tree follow, or the array would stay without a logical
        // drive, and the caller would be told that a deleted LUN was not.
        if (FAILED(provider->ReInitializeR7(g_dwReDiscoveryDelay)))
            logErrMsg(m_hLog, 0, "CMorvaneLun::Delete(), the rescan after the deletion failed");
        _DeleteLunUpdateDrives(drives, arrayId);
        ReleaseR7ObjectMap(&drives);
        logInfoMsg(m_hLog, "CMorvaneLun::Delete(), LD has been deleted successfully");
        const VDS_OBJECT_ID id = m_prop.id;
        // The caller's reference keeps this object alive past the map's release. Once every
        // outside reference is gone the LUN lets its plexes go (InternalRelease), so no
        // reference of its own is dropped here.
        m_bGone = true;
        hr = subsystem->DeleteLun(ldId);
        if (SUCCEEDED(hr)) provider->RemoveObject(id);
    }
    ReleaseR7ObjectMap(&drives);
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneLun::_DrivesToReread(USHORT arrayId, CPrvR7ObjectMap** ppMap) {
    // The drives the LUN's plexes name (none: the LUN is not deleted) ...
    HRESULT hr = QueryDrives(ppMap);
    if (FAILED(hr)) return hr;
    // ... and every drive that may hold a position of the array by now: its members as last
    // read, and the spares, one of which the array may have put in a failed member's place.
    for (auto& item : m_pSubSystem->m_Drives) {
        auto* drive = static_cast<CMorvaneDrive*>(item.second.ptr);
        if (drive == nullptr || (*ppMap)->count(item.first) != 0) continue;
        if (!drive->IsSpare() && !(drive->IsAllocated() && drive->GetArrayId() == arrayId)) continue;
        ObjectTypeAndPtr value;
        value.type = VDS_OT_DRIVE;
        value.ptr = drive;
        try {
            (*ppMap)->insert({item.first, value});
        } catch (const std::bad_alloc&) {
            ReleaseR7ObjectMap(ppMap);
            return E_OUTOFMEMORY;
        }
        drive->GetVdsUnknown()->AddRef();
    }
    return S_OK;
}

HRESULT CMorvaneLun::QueryDrives(CPrvR7ObjectMap** ppMap) {
    static const char kName[] = "CMorvaneLun::QueryDrives";
    TraceEnter(kName);
    HRESULT hr = E_FAIL;
    CMorvaneDrive* drive = nullptr;
    auto first = m_Plexes.begin();
    if (ppMap == nullptr) {
        hr = E_POINTER;
    } else if (m_pProvider != nullptr && first != m_Plexes.end() && first->second.ptr != nullptr) {
        auto* plex = static_cast<CMorvaneLunPlex*>(first->second.ptr);
        if (plex->GetExtentCount() > 0 && plex->GetExtents() != nullptr &&
            FAILED(m_pProvider->GetDrive(plex->GetExtents()[0].id, &drive)))
            drive = nullptr;
    }
    if (drive != nullptr) {
        logInfoMsg(m_hLog, "%s line %d", kLunSource, __LINE__);
        hr = drive->GetAssociatedDrives(ppMap);
        logInfoMsg(m_hLog, "%s line %d", kLunSource, __LINE__);
        drive->GetVdsUnknown()->Release();
    } else if (ppMap != nullptr) {
        logErrMsg(m_hLog, kNoDrivesStatus, "CMorvaneLun::QueryDrives() not able to find any drives");
        hr = E_FAIL;
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneLun::_DeleteLunUpdateDrives(CPrvR7ObjectMap* pDrives, USHORT arrayId) {
    static const char kName[] = "CMorvaneLun::_DeleteLunUpdateDrives";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    CMorvaneSubSystem* subsystem = m_pSubSystem;
    if (pDrives == nullptr || subsystem == nullptr) hr = E_POINTER;
    if (SUCCEEDED(hr)) {
        // The array goes with its last logical drive, as its own record tells after the rescan.
        auto* buffer = static_cast<BYTE*>(CoTaskMemAlloc(arraylib::kDiskArrayCfgAllocSize));
        if (buffer == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            BYTE request[arraylib::ListRequest::kSize] = {};
            arraylib::ListRequest::SetFirstId(request, arrayId);
            arraylib::ListRequest::SetCount(request, 1);
            DWORD status = r7_getDiskArrayConfig(subsystem->AddressWord0(), subsystem->AddressWord1(),
                                                 subsystem->AddressWord2(), request, buffer, (uint32_t)arraylib::kDiskArrayCfgReplySize);
            const BYTE* config = nullptr;
            uint32_t size = 0;
            if (status == 0)
                status = decod_locateBufferNextDiskArrayCfg(buffer, (uint32_t)arraylib::kDiskArrayCfgReplySize, 0, &config, &size);
            if (status != 0 || config == nullptr) {
                logErrMsg(m_hLog, status, "    r7_getDiskArrayConfig( array id %d ) failed", (int)arrayId);
            } else if (arraylib::DiskArrayCfg::DiskArrayId(config) == arrayId &&
                       arraylib::DiskArrayCfg::NumLogDrv(config) == 0) {
                namespace DDP = arraylib::DelDiskArrayParam;
                BYTE param[DDP::kSize] = {};
                DDP::SetCount(param, 1);
                DDP::SetDiskArrayId(param, arrayId);
                status = r7_delDiskArray(subsystem->AddressWord0(), subsystem->AddressWord1(),
                                         subsystem->AddressWord2(), param, (uint32_t)DDP::kSize);
                if (status != 0) logErrMsg(m_hLog, status, "    r7_delDiskArray( array id %d ) failed", (int)arrayId);
            }
            CoTaskMemFree(buffer);
        }
    }
    if (SUCCEEDED(hr)) {
        for (auto& item : *pDrives) {
            auto* drive = static_cast<CMorvaneDrive*>(item.second.ptr);
            if (drive == nullptr) continue;
            BYTE reply[arraylib::kPhyDrvInfoReplySize] = {};
            const BYTE* record = nullptr;
            hr = ReadRecord(subsystem, RecordKind::PhyDrv, (USHORT)item.first, reply, &record);
            if (SUCCEEDED(hr) && record == nullptr) hr = E_UNEXPECTED;
            if (FAILED(hr)) {
                logErrMsg(m_hLog, 0, "    drive %d not reread", (int)item.first);
                break;
            }
            hr = drive->Update(record);
            if (FAILED(hr)) {
                logErrMsg(m_hLog, 0, "    pDrive->Update() failed");
            } else {
                hr = drive->InitializeExtents();
                if (FAILED(hr)) logErrMsg(m_hLog, 0, "    pDrive->InitializeExtents() failed");
            }
            if (FAILED(hr)) break;
        }
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneLun::GetAssocaitedLuns(CPrvR7ObjectMap** ppMap) {
    TraceEnter("CMorvaneLun::GetAssocaitedLuns");
    HRESULT hr = S_OK;
    CPrvR7ObjectMap* map = nullptr;
    if (ppMap == nullptr) {
        hr = E_POINTER;
    } else if (m_pSubSystem == nullptr) {
        hr = E_UNEXPECTED;
    } else {
        map = new (std::nothrow) CPrvR7ObjectMap();
        if (map == nullptr) {
            logErrMsg(m_hLog, R7_STATUS_NO_MEMORY, "    new CPrvR7ObjectMap() failed");
            hr = E_OUTOFMEMORY;
        }
    }
    if (map != nullptr) {
        for (auto& item : m_pSubSystem->m_Luns) {
            if (FAILED(hr)) break;
            logInfoMsg(m_hLog, "\t%s %d", kLunSource, __LINE__);
            auto* lun = static_cast<CMorvaneLun*>(item.second.ptr);
            if (lun == nullptr) continue;
            logInfoMsg(m_hLog, "\tld %d", (int)lun->GetLunId());
            if (lun->GetArrayId() != GetArrayId()) continue;
            logInfoMsg(m_hLog, "\tld %d is associated", (int)lun->GetLunId());
            ObjectTypeAndPtr value;
            value.type = VDS_OT_LUN;
            value.ptr = lun;
            bool inserted = false;
            try {
                inserted = map->insert({lun->GetLunId(), value}).second;
            } catch (const std::bad_alloc&) {
                inserted = false;
            }
            if (inserted) {
                logInfoMsg(m_hLog, "\tld %d inserted to the map", (int)lun->GetLunId());
                lun->GetVdsUnknown()->AddRef();
            } else {
                logSysErrMsg(m_hLog, "\tld %d insert failed", (int)lun->GetLunId());
                hr = E_FAIL;
            }
        }
        if (FAILED(hr)) {
            logInfoMsg(m_hLog, "\treleasing map");
            ReleaseR7ObjectMap(&map);
            logInfoMsg(m_hLog, "\tmap released");
        } else {
            *ppMap = map;
        }
    }
    TraceExit("CMorvaneLun::GetAssociatedLuns", hr);
    return hr;
}

HRESULT CMorvaneSubSystem::DeleteLun(WORD ldId) {
    static const char kName[] = "CMorvaneSubSystem::DeleteLun";
    TraceObject(kName);
    HRESULT hr = VDS_E_OBJECT_NOT_FOUND;
    auto it = m_Luns.find(ldId);
    if (it != m_Luns.end()) {
        CMorvaneBase* lun = it->second.ptr;
        m_Luns.erase(it);
        if (lun != nullptr) lun->GetVdsUnknown()->Release();
        hr = S_OK;
    }
    TraceExit(kName, hr);
    return hr;
}
