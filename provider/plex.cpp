/*
 * Presents one plex of a LUN to VDS: its type, status, size and the drive extents it is made of,
 * all derived from the LD's configuration entry. Initialize() takes references on the provider and
 * the LUN, registers the plex with the provider and builds the extents; Update() derives
 * everything again from a newer entry, and Dispose() undoes it all. Extents are built in one of
 * three ways depending on the RAID level, each ending in _SetExtentFromComponent(). The COM
 * getters copy state out under the provider's lock, while Initialize() and Update() take no lock
 * themselves.
 */
#include "plex.h"

#include <cstring>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "drive.h"
#include "lun.h"
#include "provider.h"
#include "subsystem.h"

namespace LIA = arraylib::LogDrvInArray;
namespace AXL = arraylib::AxleInfo;

namespace {
// Levels whose drives are split between two plexes. _InitializeExtents() halves the drive count
// for them and uses the plex index to choose which part belongs to this plex.
bool IsMirrorLevel(BYTE raid) { return raid == 0x01 || raid == 0x10 || raid == 0x51; }
}  // namespace

// Leaves the plex empty and unregistered; until Initialize() succeeds, the getters work without a
// lock and report zeroed properties or no extents.
CMorvaneLunPlex::CMorvaneLunPlex()
    : CMorvaneBase(VDS_OT_LUN_PLEX), m_pProvider(nullptr), m_pLun(nullptr), m_index(0), m_nExtents(0),
      m_pExtents(nullptr) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::CMorvaneLunPlex()");
    std::memset(&m_prop, 0, sizeof(m_prop));
}

CMorvaneLunPlex::~CMorvaneLunPlex() {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::~CMorvaneLunPlex()");
    Dispose();
}

// S_FALSE is a success code that means no lock was taken because the plex has no provider. Callers
// must therefore compare with S_OK before they unlock; SUCCEEDED() alone would not tell the two
// apart.
HRESULT CMorvaneLunPlex::_Lock() {
    if (m_pProvider == nullptr) return S_FALSE;
    return m_pProvider->Lock(PROVIDER_LOCK_INFINITE);
}

void CMorvaneLunPlex::_Unlock() {
    if (m_pProvider != nullptr) m_pProvider->Unlock();
}

HRESULT CMorvaneLunPlex::Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* provider, CMorvaneLun* lun,
                                    USHORT index, const BYTE* pEntry) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::Initialize() index %d", (int)index);
    if (id == nullptr || provider == nullptr || lun == nullptr || pEntry == nullptr) return E_INVALIDARG;
    // Drops the references, registration and extents of an earlier Initialize(), so a second call
    // does not leak them.
    Dispose();
    provider->GetVdsUnknown()->AddRef();
    m_pProvider = provider;
    lun->GetVdsUnknown()->AddRef();
    m_pLun = lun;
    // The id must be in place before AddObject(), and it must stay there because Dispose()
    // unregisters the plex by it.
    m_prop.id = *id;
    MapType_MorvaneToVDS(pEntry, &m_prop);
    MapStatusHealth_MorvaneToVDS(pEntry, &m_prop);
    m_prop.ulFlags = 0;
    m_prop.sRebuildPriority = LUN_REBUILD_PRIORITY;
    _SetSizes(pEntry);

    ObjectTypeAndPtr entry;
    entry.type = VDS_OT_LUN_PLEX;
    entry.ptr = this;
    HRESULT hr = m_pProvider->AddObject(m_prop.id, &entry);
    // Set before the extents are built, since the mirror levels pick their component or axle by
    // this index.
    m_index = index;
    if (SUCCEEDED(hr)) hr = _InitializeExtents(pEntry);
    // One cleanup for a failure at either step: registration, both references and the extents all
    // go.
    if (FAILED(hr)) Dispose();
    return hr;
}

// Every plex of an LD holds all of it (a mirror's plexes are whole copies), so a plex is as large
// as its LD and has the LD's stripe size.
void CMorvaneLunPlex::_SetSizes(const BYTE* pEntry) {
    // Capacity counts 512-byte blocks and VDS wants bytes: 2097152 blocks become 1073741824 bytes,
    // which is 1 GiB.
    m_prop.ullSize = LIA::Capacity(pEntry) * 512;
    m_prop.ulStripeSize = m_pLun != nullptr ? m_pLun->GetStripeSize() : 0;
}

// Being found under the index is not enough: the map must hold this very object, so a plex that
// was replaced by another with the same index counts as out of the tree.
bool CMorvaneLunPlex::IsInTree() {
    if (m_pLun == nullptr || !m_pLun->IsInTree()) return false;
    auto it = m_pLun->GetPlexMap()->find(m_index);
    return it != m_pLun->GetPlexMap()->end() && it->second.ptr == this;
}

HRESULT CMorvaneLunPlex::Update(const BYTE* pEntry) {
    static const char kName[] = "CMorvaneLunPlex::Update";
    TraceEnter(kName);
    HRESULT hr = E_INVALIDARG;
    if (pEntry != nullptr) {
        // Status, health and type follow the LD's entry as the extents do: a rebuild, a failed
        // member or a migration changes them.
        MapType_MorvaneToVDS(pEntry, &m_prop);
        MapStatusHealth_MorvaneToVDS(pEntry, &m_prop);
        hr = _InitializeExtents(pEntry);
    }
    // Sizes change only once the extents are rebuilt. When that fails, the plex already has its
    // new type and status but is left with no extents and its old sizes.
    if (SUCCEEDED(hr)) _SetSizes(pEntry);
    TraceExit(kName, hr);
    return hr;
}

// May be called repeatedly: after the first call the provider and LUN pointers are null, so
// nothing is unregistered or released twice.
HRESULT CMorvaneLunPlex::Dispose() {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::Dispose()");
    if (m_pProvider != nullptr) {
        // The last release may come on any thread; the registry is walked under the provider lock.
        const bool locked = SUCCEEDED(m_pProvider->Lock(PROVIDER_LOCK_INFINITE));
        // Must come before m_prop is cleared, which would wipe the id it needs.
        m_pProvider->RemoveObject(m_prop.id);
        if (locked) m_pProvider->Unlock();
    }
    std::memset(&m_prop, 0, sizeof(m_prop));
    // The members are moved to locals and cleared first, and the references are released at the
    // very end, when the plex no longer uses either object. The provider goes last, after the LUN.
    CMorvaneProvider* provider = m_pProvider;
    CMorvaneLun* lun = m_pLun;
    m_pProvider = nullptr;
    m_pLun = nullptr;
    m_index = 0;
    m_nExtents = 0;
    CoTaskMemFree(m_pExtents);
    m_pExtents = nullptr;
    if (lun != nullptr) lun->GetVdsUnknown()->Release();
    if (provider != nullptr) provider->GetVdsUnknown()->Release();
    return S_OK;
}

// The type describes the single plex and not the LD as a whole. Of the mirror levels, 0x01 and
// 0x10 therefore give a stripe and 0x51 gives parity, since mirroring shows in the number of
// plexes.
void CMorvaneLunPlex::MapType_MorvaneToVDS(const BYTE* pEntry, VDS_LUN_PLEX_PROP* prop) {
    const BYTE raid = LIA::RaidLevel(pEntry);
    logInfoMsg(g_hLog, "CMorvaneLunPlex::MapType_MorvaneToVDS() raid level = 0x%x", (unsigned)raid);
    switch (raid) {
    case 0x00:
        // RAID 0 on a single drive has nothing to stripe over and is reported as simple.
        prop->type = LIA::NumPhyDrv(pEntry) == 1 ? VDS_LPT_SIMPLE : VDS_LPT_STRIPE;
        break;
    case 0x01:
    case 0x10:
    case 0x5F:
        prop->type = VDS_LPT_STRIPE;
        break;
    case 0x05:
    case 0x50:
    case 0x51:
    case 0x55:
        prop->type = VDS_LPT_PARITY;
        break;
    default:
        prop->type = VDS_LPT_UNKNOWN;
        break;
    }
}

void CMorvaneLunPlex::MapStatusHealth_MorvaneToVDS(const BYTE* pEntry, VDS_LUN_PLEX_PROP* prop) {
    uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
    uint32_t count = DECOD_OP_STATUS_WORDS;
    decod_getLogDrvOpStatus(LIA::OpStatus(pEntry), w, &count);
    logInfoMsg(g_hLog, "CMorvaneLunPlex::MapStatusHealth_MorvaneToVDS(), status: %d, %d, %d", w[0], w[1], w[2]);
    // Holds for online and offline alike; only the unknown state below replaces it.
    prop->TransitionState = VDS_TS_STABLE;
    // One call yields both results: the returned state selects the plex status, and the health is
    // written through the pointer.
    switch (MapLdStatusWords(w, LIA::RaidLevel(pEntry), &prop->health)) {
    case LdState::Online:
        prop->status = VDS_LPS_ONLINE;
        break;
    case LdState::Offline:
        prop->status = VDS_LPS_OFFLINE;
        break;
    case LdState::Unknown:
        prop->status = VDS_LPS_UNKNOWN;
        prop->TransitionState = VDS_TS_UNKNOWN;
        break;
    }
}

// Rebuilds the extent array from nothing. The old array is freed before the new one is allocated,
// so after a failure the plex has no extents rather than outdated ones.
HRESULT CMorvaneLunPlex::_InitializeExtents(const BYTE* pEntry) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::_InitializeExtents()");
    const BYTE raid = LIA::RaidLevel(pEntry);
    USHORT count = LIA::NumPhyDrv(pEntry);
    // A plex of a mirror holds half the drives: with 8 drives at level 0x10, each plex gets 4
    // extents.
    if (IsMirrorLevel(raid)) count = (USHORT)(count / 2);

    CoTaskMemFree(m_pExtents);
    m_pExtents = nullptr;
    m_nExtents = 0;
    HRESULT hr = S_OK;
    if (count > 0) {
        m_pExtents = static_cast<VDS_DRIVE_EXTENT*>(CoTaskMemAlloc(count * sizeof(VDS_DRIVE_EXTENT)));
        if (m_pExtents == nullptr) return E_OUTOFMEMORY;
        std::memset(m_pExtents, 0, count * sizeof(VDS_DRIVE_EXTENT));
    }
    // Must be set before the fill step, because _SetExtentFromComponent() refuses an index at or
    // beyond it.
    m_nExtents = count;
    if (raid == 0x01)
        hr = _InitExtentsForMirror(pEntry);
    else if (raid == 0x10 || raid == 0x51)
        hr = _InitExtentsForHybridMirror(pEntry);
    else
        hr = _InitExtentsForOther(pEntry);
    // A partly filled array is thrown away, so QueryExtents() does not hand out zeroed entries
    // after a failed build.
    if (FAILED(hr)) {
        m_nExtents = 0;
        CoTaskMemFree(m_pExtents);
        m_pExtents = nullptr;
    }
    return hr;
}

// Turns one component of an axle into extent i. The drive is looked up in the LUN's subsystem by
// its id, so the drives must be there before the plexes are built; one missing drive fails the
// whole extent list.
HRESULT CMorvaneLunPlex::_SetExtentFromComponent(USHORT i, const BYTE* pComponent) {
    if (i >= m_nExtents || m_pLun == nullptr || m_pLun->GetSubSystemObject() == nullptr) return E_UNEXPECTED;
    const USHORT pdId = arraylib::detail::Get16(pComponent + AXL::kComponentPdIdOffset);
    CMorvaneDrive* drive = nullptr;
    HRESULT hr = m_pLun->GetSubSystemObject()->GetDrive(pdId, &drive);
    if (FAILED(hr)) return hr;
    if (drive == nullptr) return VDS_E_OBJECT_NOT_FOUND;
    VDS_DRIVE_EXTENT& e = m_pExtents[i];
    e.id = *drive->GetObjectId();
    e.LunId = *m_pLun->GetObjectId();
    // Also counted in 512-byte blocks: a component of 1000 blocks is 512000 bytes long.
    e.ullSize = arraylib::detail::Get64(pComponent + AXL::kComponentSizeOffset) * 512;
    e.bUsed = TRUE;
    return S_OK;
}

// At level 0x01 each component of the first axle is a full copy, so the plex index selects one:
// plex 0 takes component 0 and plex 1 takes component 1.
HRESULT CMorvaneLunPlex::_InitExtentsForMirror(const BYTE* pEntry) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::_InitExtentsForMirror()");
    const BYTE* axle = pEntry + LIA::kFirstAxleOffset;
    const USHORT numPd = AXL::NumComponents(axle);
    if (m_index >= numPd) {
        logErrMsg(m_hLog, 0, "    plex index %d, num pd %d", (int)m_index, (int)numPd);
        return E_UNEXPECTED;
    }
    if (m_nExtents == 0) return E_UNEXPECTED;
    return _SetExtentFromComponent(0, AXL::Component(axle, m_index));
}

// Here each plex is a whole axle: the plex index selects the axle, and all of its components
// become this plex's extents, in order.
HRESULT CMorvaneLunPlex::_InitExtentsForHybridMirror(const BYTE* pEntry) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::_InitExtentsForHybridMirror()");
    const BYTE* axle = nullptr;
    DWORD status = decod_locateBufferAxleInLogDrv(pEntry, m_index, &axle);
    if (status != 0 || axle == nullptr) {
        logErrMsg(m_hLog, status, "    decod_locateBufferAxleInLogDrv() failed");
        HRESULT hr = StatusToHResult(status, E_UNEXPECTED);
        // Covers a lookup that reports status 0 but returns no axle, which might otherwise be
        // passed on as success.
        return SUCCEEDED(hr) ? E_UNEXPECTED : hr;
    }
    const USHORT numPd = AXL::NumComponents(axle);
    // The axle must hold exactly half of the LD's drives, the number the array was allocated for;
    // for 8 drives that is 4.
    if (m_nExtents != numPd) {
        logErrMsg(m_hLog, 0, "    num of comp %d, num pd in axle %d", (int)m_nExtents, (int)numPd);
        return E_UNEXPECTED;
    }
    HRESULT hr = S_OK;
    for (USHORT j = 0; j < m_nExtents && SUCCEEDED(hr); ++j) hr = _SetExtentFromComponent(j, AXL::Component(axle, j));
    return hr;
}

// Without mirroring one plex covers the whole LD, so the components of all axles are strung
// together. Two axles of 3 drives fill extents 0 to 2 and then 3 to 5, which must match a drive
// count of 6.
HRESULT CMorvaneLunPlex::_InitExtentsForOther(const BYTE* pEntry) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::_InitExtentsForOther()");
    HRESULT hr = S_OK;
    USHORT filled = 0;
    const USHORT axles = LIA::NumAxles(pEntry);
    for (USHORT a = 0; a < axles && SUCCEEDED(hr); ++a) {
        const BYTE* axle = nullptr;
        DWORD status = decod_locateBufferAxleInLogDrv(pEntry, a, &axle);
        if (status != 0 || axle == nullptr) {
            hr = StatusToHResult(status, E_UNEXPECTED);
            if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
            logErrMsg(m_hLog, status, "    decod_locateBufferAxleInLogDrv() failed");
            break;
        }
        const USHORT numPd = AXL::NumComponents(axle);
        // Checked for the axle as a whole before any of its extents is written, so the array
        // cannot be overrun.
        if ((unsigned)filled + numPd > m_nExtents) {
            logErrMsg(m_hLog, 0, "    actual (%d) comp devices more than expected (%d)", (int)(filled + numPd),
                      (int)m_nExtents);
            hr = E_UNEXPECTED;
            break;
        }
        for (USHORT j = 0; j < numPd && SUCCEEDED(hr); ++j) {
            hr = _SetExtentFromComponent(filled, AXL::Component(axle, j));
            if (SUCCEEDED(hr)) ++filled;
        }
    }
    // Too few components is an error as well, since the remaining extents would be zeroed and name
    // no drive.
    if (SUCCEEDED(hr) && filled < m_nExtents) {
        logErrMsg(m_hLog, 0, "    actual (%d) comp devices less than expected (%d)", (int)filled, (int)m_nExtents);
        hr = E_UNEXPECTED;
    }
    return hr;
}

STDMETHODIMP CMorvaneLunPlex::GetProperties(VDS_LUN_PLEX_PROP* pPlexProp) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::GetProperties()");
    if (pPlexProp == nullptr) return E_POINTER;
    HRESULT hr = _Lock();
    if (FAILED(hr)) return hr;
    // False when _Lock() returned S_FALSE, in which case there is nothing to unlock.
    const bool locked = hr == S_OK;
    *pPlexProp = m_prop;
    if (locked) _Unlock();
    return S_OK;
}

// The LUN is returned with a reference of its own, which the caller releases. A plex that was
// disposed of has no LUN and gives E_UNEXPECTED, leaving *ppLun unwritten.
STDMETHODIMP CMorvaneLunPlex::GetLun(IVdsLun** ppLun) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::GetLun()");
    if (ppLun == nullptr) return E_POINTER;
    HRESULT hr = _Lock();
    if (FAILED(hr)) return hr;
    const bool locked = hr == S_OK;
    if (m_pLun == nullptr) {
        hr = E_UNEXPECTED;
    } else {
        IVdsLun* p = m_pLun;
        p->AddRef();
        *ppLun = p;
        hr = S_OK;
    }
    if (locked) _Unlock();
    return hr;
}

STDMETHODIMP CMorvaneLunPlex::QueryExtents(VDS_DRIVE_EXTENT** ppExtentArray, LONG* plNumberOfExtents) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::QueryExtents()");
    if (ppExtentArray == nullptr || plNumberOfExtents == nullptr) return E_INVALIDARG;
    // The LUN's refresh rebuilds the extent array; read it under the provider lock.
    HRESULT hr = _Lock();
    if (FAILED(hr)) return hr;
    const bool locked = hr == S_OK;
    hr = S_OK;
    if (m_nExtents == 0 || m_pExtents == nullptr) {
        *plNumberOfExtents = 0;
        *ppExtentArray = nullptr;
    } else {
        // The caller gets its own copy, to be freed with CoTaskMemFree(), so a later rebuild of
        // m_pExtents does not touch it. If this allocation fails, the array pointer is set to null
        // but the count is not written.
        auto* copy = static_cast<VDS_DRIVE_EXTENT*>(CoTaskMemAlloc(m_nExtents * sizeof(VDS_DRIVE_EXTENT)));
        *ppExtentArray = copy;
        if (copy == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            std::memcpy(copy, m_pExtents, m_nExtents * sizeof(VDS_DRIVE_EXTENT));
            *plNumberOfExtents = m_nExtents;
        }
    }
    if (locked) _Unlock();
    return hr;
}

// Both hint methods give the same answer, since hints are not supported on a plex: E_INVALIDARG
// for a null pointer, VDS_E_NOT_SUPPORTED otherwise. The structure is neither read nor filled.
STDMETHODIMP CMorvaneLunPlex::QueryHints(VDS_HINTS* pHints) { return ApplyHints(pHints); }

STDMETHODIMP CMorvaneLunPlex::ApplyHints(VDS_HINTS* pHints) {
    logInfoMsg(m_hLog, "CMorvaneLunPlex::ApplyHints()");
    if (pHints == nullptr) return E_INVALIDARG;
    return VDS_E_NOT_SUPPORTED;
}
