// How a drive's space is used: one extent per logical drive on it, then its free stretches.
#include "drive.h"

#include <cstring>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "lun.h"
#include "pass_reads.h"
#include "provider.h"
#include "subsystem.h"

namespace PDI = arraylib::PhyDrvInfo;

// An entry beyond the 33rd is dropped silently. A null lunId marks free space.
void CMorvaneDrive::_AppendExtent(ExtentList& list, const VDS_OBJECT_ID* lunId, ULONGLONG size, BOOL used) {
    if (list.count >= DRIVE_MAX_EXTENTS) return;
    VDS_DRIVE_EXTENT& e = list.items[list.count++];
    // The list's items start uninitialized; clearing each one gives a free extent an all-zero
    // LunId.
    std::memset(&e, 0, sizeof(e));
    e.id = m_prop.id;
    if (lunId != nullptr) e.LunId = *lunId;
    e.ullSize = size;
    e.bUsed = used;
}

// Pointer and count are reset together, so a null array never goes with a non-zero count.
void CMorvaneDrive::_FreeExtents() {
    CoTaskMemFree(m_Extents);
    m_Extents = nullptr;
    m_nExtents = 0;
}

// Going from 3 extents to 4 frees the old buffer and allocates one for 4; going from 4 to 4
// overwrites it in place. If the allocation fails, the drive is left with no extents, not with the
// old ones.
HRESULT CMorvaneDrive::_SetExtents(const ExtentList& list) {
    if (list.count != m_nExtents || m_Extents == nullptr) {
        _FreeExtents();
        if (list.count == 0) return S_OK;
        m_Extents = static_cast<VDS_DRIVE_EXTENT*>(CoTaskMemAlloc(list.count * sizeof(VDS_DRIVE_EXTENT)));
        if (m_Extents == nullptr) return E_OUTOFMEMORY;
    }
    std::memcpy(m_Extents, list.items, list.count * sizeof(VDS_DRIVE_EXTENT));
    m_nExtents = list.count;
    return S_OK;
}

// Rebuilds the list from the record held now, so call Update first. A drive outside an array gets
// at most one free extent; a member gets one used extent per logical drive of its array, then the
// array's free fragments. A LUN object that cannot be found ends the walk with an error, but the
// extents gathered so far are kept.
HRESULT CMorvaneDrive::InitializeExtents() {
    static const char kName[] = "CMorvaneDrive::InitializeExtents";
    logInfoMsg(m_hLog, "CMorvaneDrive::InitializeExtents() Drive %d", GetDriveId());
    ExtentList extents;
    HRESULT hr = S_OK;

    if (GetConfigState() != DRIVE_CONFIG_ARRAY_MEMBER) {
        // A drive that is failed, missing or offline has no space to offer.
        if (IsUsableState(m_PhyDrvInfo) || IsSpare())
            _AppendExtent(extents, nullptr, PDI::ConfigurableCapacity(m_PhyDrvInfo) * 512, FALSE);
        // An empty list is stored too: it clears the extents of a drive that has since become
        // unusable.
        hr = _SetExtents(extents);
        LogExtents(m_Extents, m_nExtents, true);
        return hr;
    }

    // These two decide below whether the free fragments can be read: a record must have been
    // found, and it must be this drive's array.
    const BYTE* record = nullptr;
    uint32_t recordSize = 0;
    bool foreignRecord = false;
    // The located record points into this reply's buffer, so the reply has to outlive the fragment
    // step further down.
    CDiskArrayReply reply;
    DWORD status = 0;
    if (m_pSubSystem == nullptr || m_pSubSystem->AddressWord1() == 0) {
        hr = E_UNEXPECTED;
    } else if (SUCCEEDED(hr = reply.Read(m_pSubSystem, GetArrayId(), &status))) {
        // Read can succeed while the library reports an error of its own, so the status is checked
        // separately.
        if (status != 0) {
            logErrMsg(m_hLog, status, "    r7_getDiskArrayConfig() failed");
            hr = StatusToHResult(status, E_FAIL);
        } else {
            status = decod_locateBufferNextDiskArrayCfg(reply.Data(), (uint32_t)arraylib::kDiskArrayCfgReplySize, 0,
                                                        &record, &recordSize);
            if (status != 0 || record == nullptr) {
                logErrMsg(m_hLog, status, "    decod_locateBufferNextDiskArrayCfg() failed");
                hr = StatusToHResult(status, E_FAIL);
                // A missing record counts as a failure even if the status maps to success.
                if (SUCCEEDED(hr)) hr = E_FAIL;
                record = nullptr;
            } else if (arraylib::DiskArrayCfg::DiskArrayId(record) != GetArrayId()) {
                logErrMsg(m_hLog, 0, "    expect array %d, found %d", GetArrayId(),
                          arraylib::DiskArrayCfg::DiskArrayId(record));
                hr = E_FAIL;
                // Another array's configuration says nothing about this drive, not even its free space.
                foreignRecord = true;
            } else {
                uint32_t offset = 0;
                unsigned lunExtents = 0;
                for (;;) {
                    const BYTE* entry = nullptr;
                    status = decod_locateBufferNextLogDrvInDiskArray(record, recordSize, offset, &entry);
                    // The walk also ends here after the last logical drive, so hr is left as it
                    // is.
                    if (status != 0 || entry == nullptr) {
                        logErrMsg(m_hLog, status, "    decod_locateBufferNextLogDrvInDiskArray() failed");
                        break;
                    }
                    // The next search continues from the entry just found; without this the loop
                    // would find the same one again.
                    offset = (uint32_t)(entry - record);
                    USHORT ldId = arraylib::LogDrvInArray::LdId(entry);
                    CMorvaneLun* lun = nullptr;
                    HRESULT hrLun = m_pSubSystem->GetLun(ldId, &lun);
                    if (FAILED(hrLun) || lun == nullptr) {
                        logErrMsg(m_hLog, 0x100, "    m_pSubSystem->GetLun(LdId %d) failed", ldId);
                        // A failed lookup ends the walk with its error, while a success without an
                        // object skips just this logical drive.
                        if (FAILED(hrLun)) {
                            hr = hrLun;
                            break;
                        }
                        continue;
                    }
                    // Every LD of an array takes the same space on each member: component 0 of its first axle.
                    ULONGLONG sectors =
                        arraylib::AxleInfo::ComponentSize(entry + arraylib::LogDrvInArray::kFirstAxleOffset, 0);
                    // Converts sectors to bytes: 4,096 sectors become an extent of 2,097,152
                    // bytes.
                    _AppendExtent(extents, lun->GetObjectId(), sectors * 512, TRUE);
                    if (++lunExtents >= DRIVE_MAX_LUN_EXTENTS) break;
                }
            }
        }
    }

    // Free fragments come from the located record of this drive's own array, whatever happened above.
    if (record != nullptr && !foreignRecord) {
        BYTE list[arraylib::FreeFragmentList::kSize] = {};
        // Every member of the array finds the same fragments in the record the pass read once.
        CPassReads* pass = CPassReads::Of(m_pSubSystem);
        // The pass's stored fragment list may be used only if this reply is the very buffer the
        // pass holds for the array, hence the comparison of addresses.
        const bool passRecord = pass != nullptr && reply.Data() == pass->DiskArrayReply(GetArrayId());
        // The outer status still carries the end of the LUN walk, so the fragments get one of
        // their own. It stays 0 when the list comes from the pass.
        DWORD status = 0;
        if (!passRecord || !pass->SmallReply(CPassReads::Small::FreeFragments, GetArrayId(), list, sizeof list)) {
            status = decod_getDiskArrayFreeFragments(record, recordSize, list);
            if (status == 0 && passRecord)
                pass->KeepSmallReply(CPassReads::Small::FreeFragments, GetArrayId(), list, sizeof list);
        }
        if (status == 0) {
            uint32_t count = arraylib::FreeFragmentList::Count(list);
            // The list buffer has a fixed size, so a larger count must not lead the loop past its
            // end.
            if (count > arraylib::FreeFragmentList::kMaxEntries) count = arraylib::FreeFragmentList::kMaxEntries;
            logInfoMsg(m_hLog, "\t found %d free fragments", (int)count);
            // Fragments fill the places the LUNs left: after 3 LUN extents up to 30 fit, after 32
            // just one.
            for (uint32_t i = 0; i < count && extents.count < DRIVE_MAX_EXTENTS; ++i)
                _AppendExtent(extents, nullptr, arraylib::FreeFragmentList::EntrySize(list, i), FALSE);
        } else {
            hr = E_UNEXPECTED;
        }
    } else if (!foreignRecord) {
        // Without a record the result is E_UNEXPECTED, which replaces any more specific code set
        // above.
        hr = E_UNEXPECTED;
    }

    // What was found is kept whatever failed on the way, as before.
    const HRESULT kept = _SetExtents(extents);
    // An earlier error takes precedence over one from storing the list.
    if (SUCCEEDED(hr)) hr = kept;
    LogExtents(m_Extents, m_nExtents, true);
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneDrive::QueryExtents(VDS_DRIVE_EXTENT** ppExtentArray, LONG* plNumberOfExtents) {
    static const char kName[] = "CMorvaneDrive::QueryExtents";
    logInfoMsg(m_hLog, "CMorvaneDrive::QueryExtents() Drive %d", GetDriveId());
    HRESULT hr = S_OK;
    if (ppExtentArray == nullptr || plNumberOfExtents == nullptr) {
        hr = E_POINTER;
        TraceExit(kName, hr);
        return hr;
    }
    CMorvaneProvider* provider = m_pProvider;
    if (provider == nullptr) {
        hr = E_UNEXPECTED;
        TraceExit(kName, hr);
        return hr;
    }
    // Held until the copy is done, so that the count and the array it describes belong together.
    hr = provider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) {
        TraceExit(kName, hr);
        return hr;
    }
    // With three extents, the last one free, and g_bReportUnusedExtent off, two are reported. Only
    // that last entry is held back; free extents before it still show.
    ULONG n = m_nExtents;
    // The last entry is withheld only when it is free: a LUN's extent is always reported.
    if (!g_bReportUnusedExtent && n > 0 && !m_Extents[n - 1].bUsed) --n;
    if (n == 0) {
        *ppExtentArray = nullptr;
        *plNumberOfExtents = 0;
    } else {
        *ppExtentArray = static_cast<VDS_DRIVE_EXTENT*>(CoTaskMemAlloc(n * sizeof(VDS_DRIVE_EXTENT)));
        if (*ppExtentArray == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            // The caller gets its own copy and frees it with CoTaskMemFree.
            std::memcpy(*ppExtentArray, m_Extents, n * sizeof(VDS_DRIVE_EXTENT));
            *plNumberOfExtents = (LONG)n;
            LogExtents(m_Extents, n, true);
        }
    }
    provider->Unlock();
    TraceExit(kName, hr);
    return hr;
}

void CMorvaneDrive::LogExtents(const VDS_DRIVE_EXTENT* extents, ULONG count, bool noIds) {
    // Without a trace the sizes' texts and the ids are not made either.
    if (g_hLog == 0) return;
    logInfoMsg(g_hLog, "CMorvaneDrive::LogExtents(), totally %d extents", (int)count);
    for (ULONG i = 0; i < count; ++i) {
        char size[256] = {};
        // The decoder takes the size as two 32-bit halves, low one first: 5,368,709,120 bytes are
        // passed as 1,073,741,824 and 1.
        decod_getStringSize((uint32_t)(extents[i].ullSize & 0xFFFFFFFFu), (uint32_t)(extents[i].ullSize >> 32), size,
                            sizeof(size));
        logInfoMsg(g_hLog, "Extent: %d, size: %I64u (%s), used: %d", (int)i, extents[i].ullSize, size,
                   (int)extents[i].bUsed);
        if (!noIds) {
            char text[GUID_TEXT_SIZE];
            FormatGuid(text, &extents[i].id);
            logInfoMsg(g_hLog, "  OID    : %s", text);
            FormatGuid(text, &extents[i].LunId);
            logInfoMsg(g_hLog, "  OID Lun: %s", text);
        }
    }
    // The dump covers the whole structures, so the ids appear in it even when noIds is set.
    logDataMsg(g_hLog, extents, (uint32_t)(count * sizeof(VDS_DRIVE_EXTENT)), "Extents in binary");
}

// Gives the largest single free extent, not the sum: free extents of 10 GB and 25 GB yield 25 GB.
// The answer is 0 when nothing is free or the drive is ruled out, and it is only as current as the
// last InitializeExtents.
ULONGLONG CMorvaneDrive::GetMaxUnusedExtentSize() {
    static const char kName[] = "CMorvaneDrive::GetMaxUnusedExtentSize";
    TraceEnter(kName);
    ULONGLONG max = 0;
    // Space on a spare, or on a drive that cannot take data, is no room for a LUN.
    if (m_prop.ulFlags != VDS_DRF_HOTSPARE && IsUsableState(m_PhyDrvInfo)) {
        for (USHORT i = 0; i < m_nExtents; ++i)
            if (!m_Extents[i].bUsed && m_Extents[i].ullSize > max) max = m_Extents[i].ullSize;
    }
    logInfoMsg(m_hLog, "\tpd %d, max extent size = %I64u", GetDriveId(), max);
    TraceExit(kName, S_OK);
    return max;
}

// Two members match when their array ids are equal, and two unallocated drives always match. A
// member and an unallocated drive do not.
bool CMorvaneDrive::InSameConfiguration(CMorvaneDrive* other) {
    logInfoMsg(m_hLog, "CMorvaneDrive::InSameConfiguration() - pd %d", GetDriveId());
    if (other == nullptr) return false;
    // Spares are turned away first; otherwise two of them would pass as unallocated drives and
    // match.
    if (IsSpare() || other->IsSpare()) return false;
    bool mine = IsAllocated();
    if (mine != other->IsAllocated()) return false;
    if (mine) return GetArrayId() == other->GetArrayId();
    return true;
}
