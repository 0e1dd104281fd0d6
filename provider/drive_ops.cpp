// The changing operations of a drive: hot-spare flags, status, maintenance, and the reread of
// the LUNs that live on a drive after its status changed.
#include "drive.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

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

// The provider lock for a changing operation. The state the operation looks at (flags, status,
// configuration) is rewritten by refreshes under that lock, so it is read only once it is held.
HRESULT LockForChange(CMorvaneProvider* provider) {
    if (provider == nullptr) return E_UNEXPECTED;
    return provider->Lock(PROVIDER_LOCK_INFINITE);
}

// A drive whose subsystem was dropped by discovery keeps no usable address: the library is not
// asked about subsystem 0.
bool AddressUsable(CMorvaneSubSystem* subsystem) {
    return subsystem != nullptr && (subsystem->AddressWord1() & 0xFFFF) != 0;
}

// Before a change goes to the library by PD id: E_UNEXPECTED without an address, 0x80042405 for
// a drive that a refresh has dropped (its PD id may name another physical drive by now).
HRESULT CheckInTree(CMorvaneDrive* drive, CMorvaneSubSystem* subsystem) {
    if (!AddressUsable(subsystem)) return E_UNEXPECTED;
    CMorvaneDrive* held = nullptr;
    if (FAILED(subsystem->GetDrive(drive->GetDriveId(), &held)) || held != drive) return VDS_E_OBJECT_NOT_FOUND;
    return S_OK;
}

}  // namespace

STDMETHODIMP CMorvaneDrive::SetFlags(ULONG ulFlags) {
    static const char kName[] = "CMorvaneDrive::SetFlags";
    TraceEnter(kName);
    logInfoMsg(m_hLog, "\tDrive %d, flags = 0x%08XL", GetDriveId(), (unsigned)ulFlags);
    HRESULT hr = S_OK;
    CMorvaneProvider* provider = m_pProvider;
    if (ulFlags != VDS_DRF_HOTSPARE) {
        hr = E_INVALIDARG;
    } else if (SUCCEEDED(hr = LockForChange(provider))) {
        if (m_prop.ulFlags == VDS_DRF_HOTSPARE) {
            hr = S_OK;
        } else if (IsAllocated()) {
            // What the array answers for a member (0x2008), without asking it.
            hr = VDS_E_DEVICE_IN_USE;
            PublishReason(hr, "drive " + IdText(GetDriveId()) + " is a member of disk array " +
                                  IdText(GetArrayId()) + "; only a free drive can be a spare");
        } else if (IsSpare()) {
            hr = S_OK;
        } else if (SUCCEEDED(hr = CheckInTree(this, m_pSubSystem))) {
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
                hr = _Update();
            }
        }
        provider->Unlock();
    }
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneDrive::ClearFlags(ULONG ulFlags) {
    static const char kName[] = "CMorvaneDrive::ClearFlags";
    TraceObject(kName);
    logInfoMsg(m_hLog, " Drive %d, Flag 0x%X", GetDriveId(), (unsigned)ulFlags);
    HRESULT hr = S_OK;
    CMorvaneProvider* provider = m_pProvider;
    if (ulFlags != VDS_DRF_HOTSPARE) {
        hr = E_INVALIDARG;
    } else if (SUCCEEDED(hr = LockForChange(provider))) {
        if (m_prop.ulFlags != VDS_DRF_HOTSPARE || !IsSpare()) {
            hr = S_OK;
        } else if (SUCCEEDED(hr = CheckInTree(this, m_pSubSystem))) {
            namespace DSP = arraylib::DelSpareParam;
            BYTE param[DSP::kSize] = {};
            DSP::SetCount(param, 1);
            DSP::SetSpareId(param, GetArrayId());
            const DWORD status = r7_delSpare(m_pSubSystem->AddressWord0(), m_pSubSystem->AddressWord1(),
                                             m_pSubSystem->AddressWord2(), param, (uint32_t)DSP::kSize);
            hr = status == 0 ? _Update() : StatusToHResult(status, E_FAIL);
        }
        provider->Unlock();
    }
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneDrive::SetStatus(VDS_DRIVE_STATUS status) {
    static const char kName[] = "CMorvaneDrive::SetStatus";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    CMorvaneProvider* provider = m_pProvider;
    if (status == VDS_DRS_NOT_READY || status == VDS_DRS_FAILED) {
        hr = VDS_E_NOT_SUPPORTED;
    } else if (status != VDS_DRS_ONLINE && status != VDS_DRS_OFFLINE) {
        hr = E_INVALIDARG;
    } else if (SUCCEEDED(hr = LockForChange(provider))) {
        if (status == m_prop.status) {
            hr = S_OK;
        } else if (!IsAllocated()) {
            // Only members of a disk array change their status (the array's 0x2018, without asking it).
            hr = VDS_E_OPERATION_DENIED;
            PublishReason(hr, "drive " + IdText(GetDriveId()) +
                                  " is no member of a disk array; only members go offline and online");
        } else if (SUCCEEDED(hr = CheckInTree(this, m_pSubSystem))) {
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
                    hr = E_UNEXPECTED;
                } else {
                    st = r7_setPhyDrvSettings(a0, a1, a2, request, settings, (uint32_t)sizeof(settings));
                    hr = StatusToHResult(st, E_FAIL);
                    if (SUCCEEDED(hr)) hr = _Update();
                    if (SUCCEEDED(hr)) hr = _UpdateAssociatedLuns();
                }
            }
        }
        provider->Unlock();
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
