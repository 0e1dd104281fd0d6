// The changing operations of a drive: hot-spare flags, status, maintenance and associations.
#include "drive.h"

#include <arraylib/errlog.h>

#include "provider.h"

// Hot spares, status changes and the association queries belong to the drive-operations work,
// which is not built yet; until then they refuse.
STDMETHODIMP CMorvaneDrive::SetFlags(ULONG) { return E_NOTIMPL; }
STDMETHODIMP CMorvaneDrive::ClearFlags(ULONG) { return E_NOTIMPL; }
STDMETHODIMP CMorvaneDrive::SetStatus(VDS_DRIVE_STATUS) { return E_NOTIMPL; }
HRESULT CMorvaneDrive::GetAssociatedDrives(CPrvR7ObjectMap**) { return E_NOTIMPL; }
HRESULT CMorvaneDrive::GetAssociatedLuns(CPrvR7ObjectMap**) { return E_NOTIMPL; }

namespace {
HRESULT MaintenanceAnswer(VDS_MAINTENANCE_OPERATION operation) {
    const int32_t op = static_cast<int32_t>(operation);
    if (op < 1 || op > 5) return E_INVALIDARG;
    return VDS_E_NOT_SUPPORTED;
}
}  // namespace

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
