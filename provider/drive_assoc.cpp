// What a drive is associated with: the LUNs that have an extent on it and the drives of its
// configuration. Callers hold the provider lock; each map entry holds one reference.
#include "drive.h"

#include <new>

#include <arraylib/errlog.h>

#include "lun.h"
#include "provider.h"
#include "subsystem.h"

namespace {

const char kDriveSource[] = "provider\\drive";

// False when the key is taken or the node cannot be allocated; the map is unchanged then.
// S_OK when inserted, E_FAIL when the key is there already, E_OUTOFMEMORY.
HRESULT InsertEntry(CPrvR7ObjectMap* map, unsigned key, VDS_OBJECT_TYPE type, CMorvaneBase* object) {
    ObjectTypeAndPtr value;
    value.type = type;
    value.ptr = object;
    try {
        return map->insert({key, value}).second ? S_OK : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT CMorvaneDrive::GetAssociatedLuns(CPrvR7ObjectMap** ppMap) {
    logInfoMsg(m_hLog, "CMorvaneDrive::GetAssociatedLuns() - pd %d", GetDriveId());
    if (ppMap == nullptr) return E_POINTER;
    auto* map = new (std::nothrow) CPrvR7ObjectMap();
    if (map == nullptr) {
        logErrMsg(m_hLog, R7_STATUS_NO_MEMORY, "    new CPrvR7ObjectMap() failed");
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    for (USHORT i = 0; i < m_nExtents && SUCCEEDED(hr); ++i) {
        const VDS_DRIVE_EXTENT& extent = m_Extents[i];
        if (!extent.bUsed) continue;
        if (m_pProvider == nullptr) {
            hr = E_UNEXPECTED;
            break;
        }
        CMorvaneLun* lun = nullptr;
        hr = m_pProvider->GetLun(extent.LunId, &lun);
        if (FAILED(hr)) break;
        if (InsertEntry(map, lun->GetLunId(), VDS_OT_LUN, lun) != S_OK) {
            lun->GetVdsUnknown()->Release();
            hr = E_FAIL;
        }
    }
    if (FAILED(hr)) {
        ReleaseR7ObjectMap(&map);
        return hr;
    }
    *ppMap = map;
    return hr;
}

HRESULT CMorvaneDrive::GetAssociatedDrives(CPrvR7ObjectMap** ppMap) {
    logInfoMsg(m_hLog, "CMorvaneDrive::GetAssociatedDrives() - pd %d", GetDriveId());
    if (ppMap == nullptr) return E_POINTER;
    auto* map = new (std::nothrow) CPrvR7ObjectMap();
    if (map == nullptr) {
        logErrMsg(m_hLog, R7_STATUS_NO_MEMORY, "    new CPrvR7ObjectMap() failed");
        return E_OUTOFMEMORY;
    }
    HRESULT hr = InsertEntry(map, GetDriveId(), VDS_OT_DRIVE, this);
    if (SUCCEEDED(hr)) GetVdsUnknown()->AddRef();

    if (SUCCEEDED(hr) && IsAllocated()) {
        if (m_pSubSystem == nullptr) {
            hr = E_UNEXPECTED;
        } else {
            for (auto& item : m_pSubSystem->m_Drives) {
                if (FAILED(hr)) break;
                logInfoMsg(m_hLog, "%s line %d", kDriveSource, __LINE__);
                auto* drive = static_cast<CMorvaneDrive*>(item.second.ptr);
                if (drive == nullptr || drive == this || drive->GetDriveId() == GetDriveId()) continue;
                if (!drive->IsAllocated() || drive->GetArrayId() != GetArrayId()) continue;
                hr = InsertEntry(map, drive->GetDriveId(), VDS_OT_DRIVE, drive);
                if (SUCCEEDED(hr)) drive->GetVdsUnknown()->AddRef();
            }
        }
    }
    logInfoMsg(m_hLog, "%s line %d", kDriveSource, __LINE__);
    if (FAILED(hr)) {
        ReleaseR7ObjectMap(&map);
        return hr;
    }
    *ppMap = map;
    return hr;
}
