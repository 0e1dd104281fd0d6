// Drive replacement: one rebuild request that moves a disk-array position onto another drive.
// The rebuild itself runs in the subsystem; the drives' and LUNs' states show its progress at
// later refreshes.
#include "subsystem.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "drive.h"
#include "identity.h"
#include "provider.h"
#include "refusals.h"

#include <string>

namespace PDI = arraylib::PhyDrvInfo;

HRESULT CMorvaneSubSystem::_GetRebuildType(const BYTE* phyDrvInfo, DWORD* pType) {
    if (phyDrvInfo == nullptr || pType == nullptr) return E_POINTER;
    // Only a member of a disk array has a position to rebuild.
    if (PDI::ConfigState(phyDrvInfo) != PDI::kConfigMember) {
        PublishReason(VDS_E_OPERATION_DENIED, DriveWords(PDI::PdId(phyDrvInfo), (int)PDI::Bus(phyDrvInfo), (int)PDI::Slot(phyDrvInfo)) +
                                                  " is no member of a disk array: there is nothing to rebuild");
        return VDS_E_OPERATION_DENIED;
    }
    uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
    uint32_t count = DECOD_OP_STATUS_WORDS;
    decod_getPhyDrvOpStatus(PDI::StatusWord(phyDrvInfo), w, &count);
    // A pulled member leaves its position as empty as a dead one: the array rebuilds it alike.
    if (w[0] == arraylib::OpStatus::kDead || w[0] == arraylib::OpStatus::kMissing) {
        *pType = 0;
    } else if (w[2] == arraylib::OpStatus::kPredictiveFailure) {
        *pType = 2;
    } else if (w[0] == arraylib::OpStatus::kOnline && (PDI::RebuildFlags(phyDrvInfo) & PDI::kRebuildType1Bit) != 0) {
        *pType = 1;
    } else {
        // Nothing to rebuild on a member that is up and well.
        PublishReason(VDS_E_MEMBER_IS_HEALTHY, DriveWords(PDI::PdId(phyDrvInfo), (int)PDI::Bus(phyDrvInfo), (int)PDI::Slot(phyDrvInfo)) +
                                                   " is healthy: a failed, failing or missing member can be replaced");
        return VDS_E_MEMBER_IS_HEALTHY;
    }
    return S_OK;
}

STDMETHODIMP CMorvaneSubSystem::ReplaceDrive(VDS_OBJECT_ID DriveToBeReplaced, VDS_OBJECT_ID ReplacementDrive) {
    TraceEnter("CMorvaneSubSystem::ReplaceDrive");
    if (IsEqualGUID(DriveToBeReplaced, ReplacementDrive)) return E_INVALIDARG;
    // The drive objects and the registry are changed by refreshes under the provider lock; the
    // whole replacement, lookups included, runs under it too, inside the array lock, so that no
    // other host changes either drive between their check and the rebuild request.
    CMorvaneProvider* provider = Provider();
    if (provider == nullptr || (AddressWord1() & 0xFFFF) == 0) return E_UNEXPECTED;
    ChangeLock lock(this, provider);
    HRESULT hr = lock.Result();
    if (FAILED(hr)) return hr;
    CMorvaneDrive* replaced = nullptr;
    CMorvaneDrive* replacement = nullptr;
    hr = provider->GetDrive(DriveToBeReplaced, &replaced);
    if (SUCCEEDED(hr)) hr = provider->GetDrive(ReplacementDrive, &replacement);
    // A PD id names a physical drive only on its own subsystem, and only while the drive map still
    // holds that drive under it: a drive of another subsystem, or one a refresh has dropped, would
    // have the rebuild read and write some other drive.
    auto current = [this](CMorvaneDrive* drive) {
        CMorvaneDrive* held = nullptr;
        return drive->GetSubSystemObject() == this && SUCCEEDED(GetDrive(drive->GetDriveId(), &held)) &&
               held == drive;
    };
    if (SUCCEEDED(hr) && (!current(replaced) || !current(replacement))) hr = VDS_E_OBJECT_NOT_FOUND;
    if (SUCCEEDED(hr)) hr = _ReplaceDrive(replaced, replacement);
    if (replacement != nullptr) replacement->GetVdsUnknown()->Release();
    if (replaced != nullptr) replaced->GetVdsUnknown()->Release();
    return hr;
}

HRESULT CMorvaneSubSystem::_ReplaceDrive(CMorvaneDrive* pReplaced, CMorvaneDrive* pReplacement) {
    static const char kName[] = "CMorvaneSubSystem::_ReplaceDrive";
    TraceEnter(kName);
    namespace RP = arraylib::RebuildParam;
    BYTE param[RP::kSize] = {};
    HRESULT hr = S_OK;
    if (pReplaced == nullptr || pReplacement == nullptr) hr = E_POINTER;

    BYTE reply[arraylib::kPhyDrvInfoReplySize] = {};
    const BYTE* record = nullptr;
    // Each drive's record is reread and must still name that drive: its PD id may have passed to
    // another one.
    if (SUCCEEDED(hr)) hr = pReplaced->Revalidate(reply, &record);
    if (SUCCEEDED(hr)) {
        RP::SetDiskArrayId(param, PDI::DiskArrayId(record));
        RP::SetSeqNo(param, PDI::SeqNo(record));
        DWORD type = 0;
        hr = _GetRebuildType(record, &type);
        if (SUCCEEDED(hr)) RP::SetRebuildType(param, type);
    }
    if (SUCCEEDED(hr)) hr = pReplacement->Revalidate(reply, &record);
    if (SUCCEEDED(hr)) {
        RP::SetPdId(param, PDI::PdId(record));
        const DWORD answer = decod_checkPhyDrvForRebuild(PDI::StatusWord(record));
        if (answer != 0) hr = StatusToHResult(answer, E_FAIL);
    }
    if (SUCCEEDED(hr)) {
        logInfoMsg(m_hLog, "\tRebuild param: arr id=%d, seq no=%d, pd id=%d, type=%d", (int)RP::DiskArrayId(param),
                   (int)RP::SeqNo(param), (int)RP::PdId(param), (int)RP::RebuildType(param));
        const DWORD status = r7_startRebuild(AddressWord0(), AddressWord1(), AddressWord2(), param);
        hr = StatusToHResult(status, E_FAIL);
    }
    if (SUCCEEDED(hr)) {
        HRESULT reread = pReplaced->_Update();
        if (SUCCEEDED(reread)) reread = pReplacement->_Update();
        // The LUNs on either drive change with the rebuild: their records, plexes and extents.
        if (SUCCEEDED(reread)) reread = pReplaced->_UpdateAssociatedLuns();
        if (SUCCEEDED(reread)) reread = pReplacement->_UpdateAssociatedLuns();
        hr = ChangeMade(reread, "the rebuild");
    }
    TraceExit(kName, hr);
    return hr;
}
