// The changing operations of a drive: hot-spare flags, status, maintenance, and the reread of
// the LUNs that live on a drive after its status changed.
#include "drive.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "identity.h"
#include "lun.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

namespace PDS = arraylib::PhyDrvSettings;

namespace {

// First operational-status words of a drive that is down: only bringing it online applies.
bool DriveIsDown(uint16_t w0) {
    return w0 == arraylib::OpStatus::kDead || w0 == arraylib::OpStatus::kOfflineByRequest ||
           w0 == arraylib::OpStatus::kOfflineFailed;
}

HRESULT MaintenanceAnswer(VDS_MAINTENANCE_OPERATION operation) {
    const int32_t op = static_cast<int32_t>(operation);
    if (op < 1 || op > 5) return E_INVALIDARG;
    return VDS_E_NOT_SUPPORTED;
}

// A drive whose subsystem was dropped by discovery keeps no usable address: the library is not
// asked about subsystem 0.
bool AddressUsable(CMorvaneSubSystem* subsystem) {
    return subsystem != nullptr && (subsystem->AddressWord1() & 0xFFFF) != 0;
}

// The guard and the identity check of a changing operation: the array lock, the provider lock,
// then the drive's record reread. The PD id may name another physical drive by now, and the
// state the operation looks at (flags, status, configuration) may have changed on the array:
// the drive takes over the fresh record before anything is decided.
class DriveChange {
public:
    DriveChange(CMorvaneDrive* drive, CMorvaneSubSystem* subsystem, CMorvaneProvider* provider)
        : m_lock(drive->IsGone() ? nullptr : subsystem, provider) {
        if (drive->IsGone()) {
            m_hr = GoneAlready(RecordKind::PhyDrv, drive->GetDriveId());
            return;
        }
        m_hr = m_lock.Result();
        if (SUCCEEDED(m_hr)) m_hr = drive->Revalidate(m_reply, &m_record);
        if (SUCCEEDED(m_hr)) {
            m_bWasSpare = drive->IsSpare();
            m_hr = drive->Update(m_record);
        }
    }
    HRESULT Result() const { return m_hr; }
    const BYTE* Record() const { return m_record; }
    // Whether the drive was a spare as last read, before the record of this change.
    bool WasSpare() const { return m_bWasSpare; }

private:
    ChangeLock m_lock;
    BYTE m_reply[arraylib::kPhyDrvInfoReplySize] = {};
    const BYTE* m_record = nullptr;
    HRESULT m_hr = E_UNEXPECTED;
    bool m_bWasSpare = false;
};

}  // namespace

STDMETHODIMP CMorvaneDrive::SetFlags(ULONG ulFlags) {
    static const char kName[] = "CMorvaneDrive::SetFlags";
    TraceEnter(kName);
    logInfoMsg(m_hLog, "\tDrive %d, flags = 0x%08XL", GetDriveId(), (unsigned)ulFlags);
    HRESULT hr = S_OK;
    if (ulFlags != VDS_DRF_HOTSPARE) {
        hr = E_INVALIDARG;
    } else {
        DriveChange change(this, m_pSubSystem, m_pProvider);
        if (FAILED(hr = change.Result())) {
        } else if (m_prop.ulFlags == VDS_DRF_HOTSPARE) {
            hr = S_OK;
        } else if (IsAllocated()) {
            // What the array answers for a member (0x2008), without asking it.
            hr = VDS_E_DEVICE_IN_USE;
            PublishReason(hr, ReasonWords() + " is a member of disk array " +
                                  IdText(GetArrayId()) + "; only a free drive can be a spare");
        } else if (IsSpare()) {
            hr = S_OK;
        } else {
            namespace SP = arraylib::SpareParam;
            BYTE param[SP::kSize] = {};
            SP::SetCount(param, 1);
            SP::SetDedicated(param, 0);
            SP::SetRevertible(param, 0);
            SP::SetGlobal(param, 1);
            SP::SetDedicatedArrayId(param, 0xFFFF);
            SP::SetPdId(param, GetDriveId());
            const DWORD status = r7_addSpare(m_pSubSystem->AddressWord0(), m_pSubSystem->AddressWord1(),
                                             m_pSubSystem->AddressWord2(), param, (uint32_t)SP::kSize);
            if (status != 0) {
                logErrMsg(m_hLog, status, "\tr7_addSpare() failed");
                hr = StatusToHResult(status, E_FAIL);
            } else {
                hr = ChangeMade(_Update(), "the hot spare");
            }
        }
    }
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneDrive::ClearFlags(ULONG ulFlags) {
    static const char kName[] = "CMorvaneDrive::ClearFlags";
    TraceObject(kName);
    logInfoMsg(m_hLog, " Drive %d, Flag 0x%X", GetDriveId(), (unsigned)ulFlags);
    HRESULT hr = S_OK;
    if (ulFlags != VDS_DRF_HOTSPARE) {
        hr = E_INVALIDARG;
    } else {
        DriveChange change(this, m_pSubSystem, m_pProvider);
        if (FAILED(hr = change.Result())) {
        } else if (m_prop.ulFlags != VDS_DRF_HOTSPARE || !IsSpare()) {
            // The array may have used the spare meanwhile: the drive's own record says it is none,
            // and no other drive's spare entry is touched.
            hr = S_OK;
            if (change.WasSpare()) {
                logInfoMsg(m_hLog, "\tDrive %d is no longer a spare: nothing to clear", GetDriveId());
                InitializeExtents();
                hr = S_FALSE;
            }
        } else {
            // The drive's own spare entry, from the record just read.
            namespace DSP = arraylib::DelSpareParam;
            BYTE param[DSP::kSize] = {};
            DSP::SetCount(param, 1);
            DSP::SetSpareId(param, arraylib::PhyDrvInfo::DiskArrayId(change.Record()));
            const DWORD status = r7_delSpare(m_pSubSystem->AddressWord0(), m_pSubSystem->AddressWord1(),
                                             m_pSubSystem->AddressWord2(), param, (uint32_t)DSP::kSize);
            hr = status == 0 ? ChangeMade(_Update(), "the hot spare's removal") : StatusToHResult(status, E_FAIL);
        }
    }
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneDrive::SetStatus(VDS_DRIVE_STATUS status) {
    static const char kName[] = "CMorvaneDrive::SetStatus";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    if (status == VDS_DRS_NOT_READY || status == VDS_DRS_FAILED) {
        hr = VDS_E_NOT_SUPPORTED;
    } else if (status != VDS_DRS_ONLINE && status != VDS_DRS_OFFLINE) {
        hr = E_INVALIDARG;
    } else {
        DriveChange change(this, m_pSubSystem, m_pProvider);
        if (FAILED(hr = change.Result())) {
        } else if (status == m_prop.status) {
            hr = S_OK;
        } else if (!IsAllocated() && status == VDS_DRS_OFFLINE) {
            // Only members of a disk array go offline (the array's 0x2018, without asking it). A
            // drive down outside any array (offline when its array was deleted) may come back.
            hr = VDS_E_OPERATION_DENIED;
            PublishReason(hr, ReasonWords() + " is no member of a disk array; only members go offline");
        } else {
            BYTE request[arraylib::InfoRequest::kSize] = {};
            arraylib::InfoRequest::SetFirstId(request, GetDriveId());
            arraylib::InfoRequest::SetCount(request, 1);
            arraylib::InfoRequest::SetFlag(request, 0);
            BYTE settings[arraylib::kPhyDrvSettingsReplySize] = {};
            const DWORD a0 = m_pSubSystem->AddressWord0(), a1 = m_pSubSystem->AddressWord1(),
                        a2 = m_pSubSystem->AddressWord2();
            DWORD st = r7_getPhyDrvSettings(a0, a1, a2, request, settings, (uint32_t)sizeof(settings));
            BYTE* record = nullptr;
            if (st == 0)
                st = decod_locateBufferPhyDrvSettingsPrecise(settings, (uint32_t)sizeof(settings), GetDriveId(), 0,
                                                             &record);
            if (st != 0 || record == nullptr) {
                hr = StatusToHResult(st, E_FAIL);
                if (SUCCEEDED(hr)) hr = E_FAIL;
            } else {
                uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
                uint32_t count = 0;
                decod_getPhyDrvOpStatus(PDS::StatusWord(record), w, &count);
                bool apply = false;
                if (DriveIsDown(w[0])) {
                    if (status == VDS_DRS_ONLINE) {
                        PDS::SetControlBits(record, (uint16_t)(PDS::ControlBits(record) | PDS::kBringOnline));
                        apply = true;
                    }
                } else if (status == VDS_DRS_OFFLINE) {
                    PDS::SetControlTarget(record, 0);
                    PDS::SetControlRequest(record, (uint8_t)(PDS::ControlRequest(record) | PDS::kApplyBit));
                    apply = true;
                }
                if (!apply) {
                    // What the array answers for a request that does not fit the drive's state
                    // (0x2018), without asking it: a drive that is down only comes back online,
                    // one that is up only goes offline.
                    hr = VDS_E_OPERATION_DENIED;
                    PublishReason(hr, ReasonWords() + " is " + StateWords(GetRecord()) +
                                          (status == VDS_DRS_OFFLINE
                                               ? ": it is down already, and can only be brought online"
                                               : ": it is not down, and can only be taken offline"));
                } else {
                    st = r7_setPhyDrvSettings(a0, a1, a2, request, settings, (uint32_t)sizeof(settings));
                    hr = StatusToHResult(st, E_FAIL);
                    if (SUCCEEDED(hr)) {
                        HRESULT reread = _Update();
                        if (SUCCEEDED(reread)) reread = _UpdateAssociatedLuns();
                        hr = ChangeMade(reread, "the status change");
                    }
                }
            }
        }
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneDrive::_UpdateAssociatedLuns() {
    static const char kName[] = "CMorvaneDrive::_UpdateAssociatedLuns";
    TraceEnter(kName);
    CPrvR7ObjectMap* luns = nullptr;
    HRESULT hr = GetAssociatedLuns(&luns);
    if (FAILED(hr)) {
        TraceExit(kName, hr);
        return hr;
    }
    if (!AddressUsable(m_pSubSystem)) hr = E_UNEXPECTED;
    for (auto& item : *luns) {
        if (FAILED(hr)) break;
        auto* lun = static_cast<CMorvaneLun*>(item.second.ptr);
        if (lun == nullptr) continue;
        const USHORT ldId = (USHORT)item.first;
        BYTE request[arraylib::ListRequest::kSize] = {};
        arraylib::ListRequest::SetFirstId(request, ldId);
        arraylib::ListRequest::SetCount(request, 1);
        BYTE reply[arraylib::kLogDrvInfoReplySize] = {};
        DWORD status = r7_getLogDrvInfo(m_pSubSystem->AddressWord0(), m_pSubSystem->AddressWord1(),
                                        m_pSubSystem->AddressWord2(), request, reply, (uint32_t)sizeof(reply));
        const BYTE* record = nullptr;
        if (status == 0) status = decod_locateBufferLogDrvInfo(reply, (uint32_t)sizeof(reply), ldId, &record);
        // A logical drive the library cannot describe just now keeps its last state.
        if (status != 0 || record == nullptr) continue;
        if (arraylib::LogDrvInfo::LdId(record) == ldId)
            hr = lun->Update(record, false);
        else
            hr = E_UNEXPECTED;
    }
    ReleaseR7ObjectMap(&luns);
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneDrive::StartMaintenance(VDS_MAINTENANCE_OPERATION operation) {
    logInfoMsg(m_hLog, "CMorvaneDrive::StartMaintenance() Drive %d", GetDriveId());
    return MaintenanceAnswer(operation);
}

STDMETHODIMP CMorvaneDrive::StopMaintenance(VDS_MAINTENANCE_OPERATION operation) {
    logInfoMsg(m_hLog, "CMorvaneDrive::StopMaintenance() Drive %d", GetDriveId());
    return MaintenanceAnswer(operation);
}

STDMETHODIMP CMorvaneDrive::PulseMaintenance(VDS_MAINTENANCE_OPERATION operation, ULONG) {
    logInfoMsg(m_hLog, "CMorvaneDrive::PulseMaintenance() Drive %d", GetDriveId());
    return MaintenanceAnswer(operation);
}
