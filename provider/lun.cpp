/*
 * Presents one logical drive as a VDS LUN: it keeps a copy of the drive's record, derives the VDS
 * properties from it and answers the IVdsLun calls from those properties. Initialize registers the
 * object and runs the first Update; later calls of Update bring in a newer record, and Dispose
 * undoes it all. Update copies the record first, then maps properties and names, then the
 * identification, then the plexes, and stops at the first step that fails. The provider lock
 * guards the properties against a refresh on another thread. LUN and plexes hold on to each other,
 * so InternalRelease has to notice when only the plexes' references are left.
 */
#include "lun.h"

#include <cstdio>
#include <cstring>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "plex.h"
#include "pass_reads.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

namespace LDI = arraylib::LogDrvInfo;

namespace {
// Widths of the record fields the object reads as text or compares.
constexpr unsigned LD_ALIAS_WIDTH = 32;
// IsSameLun compares the serial number and the WWN over these full widths as raw bytes, so padding
// counts as part of the value.
constexpr unsigned LD_SERIAL_WIDTH = 20;
constexpr unsigned LD_WWN_WIDTH = 8;
// Size in bytes of the buffer in which _InitLunProperties builds the friendly name and the
// identification text.
constexpr unsigned LUN_TEXT_SIZE = 256;
constexpr unsigned LUN_WIDE_LIMIT = 256;
}  // namespace

// Zeroing the properties gives null string pointers, which CoTaskMemFree accepts, so Dispose can
// run on a LUN that was never initialized. The zeroed record gives the id and size getters defined
// bytes to read before the first Update.
CMorvaneLun::CMorvaneLun()
    : CMorvaneBase(VDS_OT_LUN), m_pProvider(nullptr), m_pSubSystem(nullptr), m_ldId(0), m_nPlexRefs(0),
      m_bInitializing(false) {
    logInfoMsg(m_hLog, "CMorvaneLun::CMorvaneLun()");
    std::memset(&m_prop, 0, sizeof(m_prop));
    std::memset(&m_LunInfo, 0, sizeof(m_LunInfo));
    std::memset(m_LogDrvInfo, 0, sizeof(m_LogDrvInfo));
}

// Dispose clears the subsystem and provider pointers as it releases them, so running it here after
// an earlier call gives nothing back twice.
CMorvaneLun::~CMorvaneLun() {
    logInfoMsg(m_hLog, "CMorvaneLun::~CMorvaneLun() Lun %d", GetLunId());
    Dispose();
}

// Read from the kept record each time, so the answer changes as soon as Update copies a new
// record.
USHORT CMorvaneLun::GetArrayId() const { return LDI::DiskArrayId(m_LogDrvInfo); }
// The record counts the stripe in 512-byte blocks: a value of 128 gives 65536 bytes.
ULONG CMorvaneLun::GetStripeSize() const { return LDI::StripeSize(m_LogDrvInfo) * 512; }

// Drops one reference and, when only the plexes' references remain, makes the plexes let go as
// well. With two plexes and one outside reference the count is 3; the outside release leaves 2,
// which equals m_nPlexRefs, so the plexes are released. Without this the LUN and its plexes would
// keep each other alive for ever.
ULONG CMorvaneLun::InternalRelease() noexcept {
    // The count and the plex count are read together under the object's own lock: once this
    // release has left the lock another thread's release may destroy the object, so nothing
    // of it is read after that unless this release has taken the hold below.
    ULONG l;
    bool releasePlexes = false;
    {
        std::lock_guard<std::mutex> guard(m_refLock);
        l = CComObjectRootEx<CComMultiThreadModel>::InternalRelease();
        const LONG plexRefs = m_nPlexRefs.load();
        // During Initialize the count may match the plex count only because the creator has not
        // taken its reference yet, so the flag keeps the plexes from being dropped then.
        if (plexRefs > 0 && (LONG)l == plexRefs && !m_bInitializing.load()) {
            // Keep the object while its plexes let go of it; their releases come back here.
            CComObjectRootEx<CComMultiThreadModel>::InternalAddRef();
            releasePlexes = true;
        }
    }
    if (releasePlexes) {
        // This must run outside m_refLock: the plexes' releases come back into InternalRelease,
        // and std::mutex cannot be taken twice by one thread.
        _ReleasePlexesOnLastOutsideReference();
        // Gives back the temporary hold through the base class, without the plex check. The result
        // replaces the earlier count, so the caller sees 0 when this was the last reference.
        std::lock_guard<std::mutex> guard(m_refLock);
        l = CComObjectRootEx<CComMultiThreadModel>::InternalRelease();
    }
    return l;
}

// The plex map is emptied under the provider lock where it can be had. If the lock fails the
// plexes are still let go, because no later release would do it.
void CMorvaneLun::_ReleasePlexesOnLastOutsideReference() {
    bool locked = false;
    _Lock(&locked);
    _FiniLunPlexes();
    _Unlock(locked);
}

// Without a provider this answers S_OK and leaves *pLocked false, so success alone does not mean
// the lock is held. Callers hand the flag to _Unlock, which then gives back only what was taken.
HRESULT CMorvaneLun::_Lock(bool* pLocked) {
    *pLocked = false;
    if (m_pProvider == nullptr) return S_OK;
    HRESULT hr = m_pProvider->Lock(PROVIDER_LOCK_INFINITE);
    if (SUCCEEDED(hr)) *pLocked = true;
    return hr;
}

void CMorvaneLun::_Unlock(bool locked) {
    if (locked && m_pProvider != nullptr) m_pProvider->Unlock();
}

// Takes a reference on the provider and on the subsystem, registers the LUN under its id and fills
// it from the record. On failure those references and the registry entry stay until Dispose, which
// the destructor runs, so the creator only has to drop the object.
HRESULT CMorvaneLun::Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* provider, CMorvaneSubSystem* subsystem,
                                const BYTE* info) {
    logInfoMsg(m_hLog, "CMorvaneLun::Initialize()");
    if (id == nullptr || provider == nullptr || subsystem == nullptr || info == nullptr) return E_POINTER;
    logInfoMsg(m_hLog, "    subsys %d, logdrv %d", (int)(subsystem->AddressWord1() & 0xFFFF), (int)LDI::LdId(info));
    m_bInitializing = true;
    // Plexes that come and go inside Initialize must not take the count to 0 while the creator
    // may still hold none; the hold is given back below without the plex check.
    CComObjectRootEx<CComMultiThreadModel>::InternalAddRef();
    // Clears whatever an earlier Initialize left. It must come before the new pointers and id are
    // stored, since it would release and erase them.
    Dispose();
    provider->GetVdsUnknown()->AddRef();
    m_pProvider = provider;
    subsystem->GetVdsUnknown()->AddRef();
    m_pSubSystem = subsystem;
    // The id has to be set before AddObject, and must stay unchanged afterwards, because Dispose
    // removes the registry entry by m_prop.id.
    m_prop.id = *id;

    ObjectTypeAndPtr entry;
    entry.type = VDS_OT_LUN;
    entry.ptr = this;
    HRESULT hr = m_pProvider->AddObject(m_prop.id, &entry);
    if (SUCCEEDED(hr)) hr = Update(info, true);
    // The creator drops a LUN whose first update failed; plexes built so far would keep it alive.
    if (FAILED(hr)) _FiniLunPlexes();
    // Cleared before the hold is given back, so that releases from here on check the plex count
    // again. The release below goes to the base class and therefore skips that check itself.
    m_bInitializing = false;
    CComObjectRootEx<CComMultiThreadModel>::InternalRelease();
    return hr;
}

// Setting each pointer to null after freeing lets this run again, and lets a later step fail,
// without a string being freed twice.
void CMorvaneLun::_FreePropertyStrings() {
    CoTaskMemFree(m_prop.pwszFriendlyName);
    m_prop.pwszFriendlyName = nullptr;
    CoTaskMemFree(m_prop.pwszIdentification);
    m_prop.pwszIdentification = nullptr;
    CoTaskMemFree(m_prop.pwszUnmaskingList);
    m_prop.pwszUnmaskingList = nullptr;
}

// Takes over a record of LUN_RECORD_SIZE bytes, which the caller may discard afterwards. A failure
// part way leaves the new record and id in place with only some of the derived data renewed.
HRESULT CMorvaneLun::Update(const BYTE* info, bool initial) {
    static const char kName[] = "CMorvaneLun::Update";
    TraceEnter(kName);
    HRESULT hr = E_POINTER;
    if (info != nullptr) {
        // The names come from the record alone. Without a trace (whose lines tell each step)
        // the same record keeps the names it made; the unmasking list, the identification and
        // the plexes come from other records too and are made again.
        const bool keepNames = !initial && m_hLog == 0 && m_prop.pwszFriendlyName != nullptr &&
                               m_prop.pwszIdentification != nullptr &&
                               std::memcmp(m_LogDrvInfo, info, LUN_RECORD_SIZE) == 0;
        // The comparison for keepNames has to come before this copy; after it the two records
        // would always be equal.
        std::memcpy(m_LogDrvInfo, info, LUN_RECORD_SIZE);
        m_ldId = LDI::LdId(m_LogDrvInfo);
        if (!initial && !keepNames) _FreePropertyStrings();
        hr = _InitLunProperties(m_LogDrvInfo, keepNames);
        // The identification is left alone only when the names were kept and _SameIdentification
        // finds nothing changed. Otherwise the old data is disposed of before it is built again.
        if (SUCCEEDED(hr) && !(keepNames && _SameIdentification())) {
            DisposeLunInfo(&m_LunInfo);
            hr = _InitIdentification();
        }
        // The plexes come last because NumberOfPlexes depends on the type that _InitLunProperties
        // has just set: 2 for a mirror, 1 for anything else.
        if (SUCCEEDED(hr)) hr = initial ? _InitLunPlexes() : _RefreshLunPlexes();
    }
    LogObject();
    TraceExit(kName, hr);
    return hr;
}

// The order matters: the strings are freed while m_prop still points at them, the registry entry
// is removed while m_prop.id is still valid, and only then is m_prop zeroed. The provider is
// released last because the lock and the registry belong to it.
HRESULT CMorvaneLun::Dispose() {
    logInfoMsg(m_hLog, "CMorvaneLun::Dispose() Lun %d", GetLunId());
    _FiniLunPlexes();
    _FreePropertyStrings();
    DisposeLunInfo(&m_LunInfo);
    if (m_pProvider != nullptr) {
        // The last release may come on any thread; the registry is walked under the provider lock.
        const bool locked = SUCCEEDED(m_pProvider->Lock(PROVIDER_LOCK_INFINITE));
        m_pProvider->RemoveObject(m_prop.id);
        if (locked) m_pProvider->Unlock();
    }
    std::memset(&m_prop, 0, sizeof(m_prop));
    if (m_pSubSystem != nullptr) {
        // The member is cleared before the release, so code that the release runs cannot reach the
        // subsystem through this LUN.
        CMorvaneSubSystem* p = m_pSubSystem;
        m_pSubSystem = nullptr;
        p->GetVdsUnknown()->Release();
    }
    if (m_pProvider != nullptr) {
        CMorvaneProvider* p = m_pProvider;
        m_pProvider = nullptr;
        p->GetVdsUnknown()->Release();
    }
    return S_OK;
}

// Both answers are success codes, so callers must compare with S_OK; SUCCEEDED would also accept a
// different drive. A null record answers S_FALSE.
HRESULT CMorvaneLun::IsSameLun(const BYTE* info) {
    static const char kName[] = "CMorvaneLun::IsSameLun";
    TraceEnter(kName);
    HRESULT hr = S_FALSE;
    if (info != nullptr && std::memcmp(LDI::Wwn(info), LDI::Wwn(m_LogDrvInfo), LD_WWN_WIDTH) == 0 &&
        std::memcmp(LDI::SerialNo(info), LDI::SerialNo(m_LogDrvInfo), LD_SERIAL_WIDTH) == 0)
        hr = S_OK;
    TraceExit(kName, hr);
    return hr;
}

// Sets the plain properties and the unmasking list on every call, and the two names only when
// keepNames is false. The capacity is in 512-byte blocks: 2097152 blocks become 1073741824 bytes,
// or 1 GiB.
HRESULT CMorvaneLun::_InitLunProperties(const BYTE* info, bool keepNames) {
    m_prop.ullSize = LDI::Capacity(info) * 512;
    m_prop.sRebuildPriority = LUN_REBUILD_PRIORITY;
    MapType_MorvaneToVDS(info, &m_prop);
    MapFlags_MorvaneToVDS(info, &m_prop);
    MapStatusHealth_MorvaneToVDS(info, &m_prop);
    MapTransition_MorvaneToVDS(info, &m_prop);

    // Runs before the keepNames return because the list comes from the subsystem's table and can
    // change while the record stays the same.
    HRESULT hr = UpdateLunMaskList();
    if (FAILED(hr) || keepNames) return hr;

    char text[LUN_TEXT_SIZE] = {};
    decod_getStringAlias(LDI::Alias(info), (uint32_t)LD_ALIAS_WIDTH, text, sizeof(text));
    if (text[0] == 0) {
        // A drive without an alias is named after its id and WWN. For id 5 the prefix "LUN 5 - "
        // takes 8 characters, so the WWN is written from text + 8 with 248 bytes left.
        int n = std::snprintf(text, sizeof(text), "LUN %d - ", (int)LDI::LdId(info));
        if (n > 0 && (unsigned)n < sizeof(text))
            decod_getStringWWN(LDI::Wwn(info), text + n, (uint32_t)(sizeof(text) - n));
    }
    CoTaskMemFree(m_prop.pwszFriendlyName);
    m_prop.pwszFriendlyName = nullptr;
    hr = CStringToWCString(&m_prop.pwszFriendlyName, text, LUN_WIDE_LIMIT);
    if (FAILED(hr)) return hr;

    std::memset(text, 0, sizeof(text));
    decod_getStringWWN(LDI::Wwn(info), text, sizeof(text));
    CoTaskMemFree(m_prop.pwszIdentification);
    m_prop.pwszIdentification = nullptr;
    return CStringToWCString(&m_prop.pwszIdentification, text, LUN_WIDE_LIMIT);
}

// Level 0x00 is the one case that also needs the drive count: one drive gives VDS_LT_SIMPLE, four
// give VDS_LT_STRIPE. A level not listed becomes VDS_LT_UNKNOWN and so counts as a single plex.
void CMorvaneLun::MapType_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop) {
    const BYTE raid = LDI::RaidLevel(info);
    logInfoMsg(g_hLog, "CMorvaneLun::MapType_MorvaneToVDS() raid level = 0x%x", (unsigned)raid);
    switch (raid) {
    case 0x00:
        prop->type = LDI::NumPhyDrv(info) == 1 ? VDS_LT_SIMPLE : VDS_LT_STRIPE;
        break;
    case 0x01:
    case 0x10:
    case 0x51:
        prop->type = VDS_LT_MIRROR;
        break;
    case 0x03:
    case 0x05:
    case 0x50:
    case 0x55:
        prop->type = VDS_LT_PARITY;
        break;
    case 0x0A:
        prop->type = VDS_LT_SPAN;
        break;
    default:
        prop->type = VDS_LT_UNKNOWN;
        break;
    }
}

void CMorvaneLun::MapStatusHealth_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop) {
    // The words start at zero, so if the decoder fills nothing in, the first word matches no known
    // state and the LUN shows as unknown rather than online.
    uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
    uint32_t count = DECOD_OP_STATUS_WORDS;
    decod_getLogDrvOpStatus(LDI::OpStatus(info), w, &count);
    logInfoMsg(g_hLog, "CMorvaneLun::MapStatusHealth_MorvaneToVDS(), status: %d, %d, %d", w[0], w[1], w[2]);
    switch (MapLdStatusWords(w, LDI::RaidLevel(info), &prop->health)) {
    case LdState::Online:
        prop->status = VDS_LS_ONLINE;
        break;
    case LdState::Offline:
        prop->status = VDS_LS_OFFLINE;
        break;
    case LdState::Unknown:
        prop->status = VDS_LS_UNKNOWN;
        break;
    }
}

// Update runs this on each new record, so the record's answer replaces whatever SetTransitionState
// stored in the meantime.
void CMorvaneLun::MapTransition_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop) {
    uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
    uint32_t count = DECOD_OP_STATUS_WORDS;
    decod_getLogDrvOpStatus(LDI::OpStatus(info), w, &count);
    // Every LD of a migrating array is being laid out again: the migration is how a LUN extends.
    prop->TransitionState = w[1] == arraylib::OpStatus::kMigrating ? VDS_TS_EXTENDING : VDS_TS_STABLE;
}

// The first word selects the state, the other two refine the health. For words 0x0002, 0, 0x0005
// the LUN is online, with VDS_H_FAILING_REDUNDANCY at level 0x05 but VDS_H_FAILING at level 0x00,
// which has no redundancy to lose. With 0x8005 as the second word the same LUN is
// VDS_H_REBUILDING.
LdState MapLdStatusWords(const uint16_t w[DECOD_OP_STATUS_WORDS], BYTE raid, VDS_HEALTH* health) {
    switch (w[0]) {
    case 0x0002:
        if (w[1] == 0x8005)
            *health = VDS_H_REBUILDING;
        else if (w[2] == 0x0005)
            *health = (raid == 0x00 || raid == 0x0A) ? VDS_H_FAILING : VDS_H_FAILING_REDUNDANCY;
        else
            *health = VDS_H_HEALTHY;
        return LdState::Online;
    case 0x8032:
        *health = w[2] == 0x0005 ? VDS_H_FAILED_REDUNDANCY_FAILING : VDS_H_FAILED_REDUNDANCY;
        return LdState::Online;
    case 0x8033:
        *health = VDS_H_FAILED;
        return LdState::Offline;
    // Any other first word leaves state and health unknown; health is written on every path, so
    // callers need not preset it.
    default:
        *health = VDS_H_UNKNOWN;
        return LdState::Unknown;
    }
}

// Only bit 0x1 of the attributes is looked at, and the assignment replaces all earlier flags:
// attributes 0x3 set the flag, 0x2 gives 0.
void CMorvaneLun::MapFlags_MorvaneToVDS(const BYTE* info, VDS_LUN_PROP* prop) {
    const uint32_t attributes = LDI::Attributes(info);
    logInfoMsg(g_hLog, "CMorvaneLun::MapFlags_MorvaneToVDS(), LD attrib 0x%X", (unsigned)attributes);
    prop->ulFlags = (attributes & 0x1) ? VDS_LF_WRITE_THROUGH_CACHING_ENABLED : 0;
}

void CMorvaneLun::LogObject() {
    // Leaves before the GUID is formatted when there is no trace, since Update and GetProperties
    // call this every time.
    if (m_hLog == 0) return;
    char text[GUID_TEXT_SIZE];
    FormatGuid(text, &m_prop.id);
    logInfoMsg(m_hLog, "CMorvaneLun::LogObject()");
    logInfoMsg(m_hLog, "    guid: %s", text);
    logInfoMsg(m_hLog, "    logdrv Id: %d", (int)GetLunId());
    logInfoMsg(m_hLog, "    Friendly Name: %S Identification: %S",
               m_prop.pwszFriendlyName ? m_prop.pwszFriendlyName : L"",
               m_prop.pwszIdentification ? m_prop.pwszIdentification : L"");
}

void CMorvaneLun::LogHints(const VDS_HINTS* p) {
    logInfoMsg(g_hLog, "CMorvaneLun::LogHints()");
    if (g_hLog == 0 || p == nullptr) return;
    logInfoMsg(g_hLog, "    hintmask = 0x%llx, max size = %lld, read size = %d, RAlign = %d",
               (unsigned long long)p->ullHintMask, (long long)p->ullExpectedMaximumSize, (int)p->ulOptimalReadSize,
               (int)p->ulOptimalReadAlignment);
    logInfoMsg(g_hLog, "    WSize = %d, WAlign = %d, maxdrivecount = %d, strip = %d", (int)p->ulOptimalWriteSize,
               (int)p->ulOptimalWriteAlignment, (int)p->ulMaximumDriveCount, (int)p->ulStripeSize);
    logInfoMsg(g_hLog, "    fastCrashRecovery = %d, mostlyreads= %d, opforSeqR = %d, bOpForSeqW = %d",
               (int)p->bFastCrashRecoveryRequired, (int)p->bMostlyReads, (int)p->bOptimizeForSequentialReads,
               (int)p->bOptimizeForSequentialWrites);
    logInfoMsg(g_hLog, "    remapEnable = %d, readbackVerify = %d, writecache = %d, hwchecksum = %d",
               (int)p->bRemapEnabled, (int)p->bReadBackVerifyEnabled, (int)p->bWriteThroughCachingEnabled,
               (int)p->bHardwareChecksumEnabled);
    logInfoMsg(g_hLog, "    yankable = %d, rebuildpriority = %d", (int)p->bIsYankable, (int)p->sRebuildPriority);
}

DWORD CMorvaneLun::MapCachePolicy_VDSToMorvane(const VDS_HINTS* pHints) {
    uint32_t policy = 0;
    decod_getLogDrvReadPolicy("ReadCache", &policy);
    // A hint counts only when its bit in ullHintMask is set; bOptimizeForSequentialReads on its
    // own changes nothing.
    if ((pHints->ullHintMask & VDS_HINT_OPTIMIZEFORSEQUENTIALREADS) && pHints->bOptimizeForSequentialReads)
        decod_getLogDrvReadPolicy("ReadAhead", &policy);
    if (pHints->ullHintMask & VDS_HINT_WRITETHROUGHCACHINGENABLED)
        decod_getLogDrvWritePolicy(pHints->bWriteThroughCachingEnabled ? "WriteBack" : "WriteThru", &policy);
    else
        decod_getLogDrvWritePolicy("WriteBack", &policy);
    return policy;
}

// Finds this drive's entry in the configuration of its disk array. S_OK does not prove that an
// entry was found, so callers set *ppEntry to null first and test it afterwards. The entry points
// into the reply's buffer and is valid only as long as that buffer is.
HRESULT CMorvaneLun::_GetLunConfig(CDiskArrayReply& reply, const BYTE** ppEntry) {
    logInfoMsg(m_hLog, "CMorvaneLun::_GetLunConfig() Lun %d", GetLunId());
    if (ppEntry == nullptr) return E_POINTER;
    if (m_pSubSystem == nullptr || m_pSubSystem->AddressWord1() == 0) return E_UNEXPECTED;
    DWORD status = 0;
    // Two results come back: the HRESULT tells whether the read could be made, and status carries
    // the library's own error.
    HRESULT read = reply.Read(m_pSubSystem, GetArrayId(), &status);
    if (FAILED(read)) return read;
    if (status != 0) {
        logErrMsg(m_hLog, status, "    r7_getDiskArrayConfig() failed");
        return StatusToHResult(status, E_FAIL);
    }
    const BYTE* record = nullptr;
    uint32_t recordSize = 0;
    status = decod_locateBufferNextDiskArrayCfg(reply.Data(), (uint32_t)arraylib::kDiskArrayCfgReplySize, 0, &record,
                                                &recordSize);
    if (status != 0 || record == nullptr) {
        logErrMsg(m_hLog, status, "    decod_locateBufferNextDiskArrayCfg() failed");
        HRESULT hr = StatusToHResult(status, E_FAIL);
        // The decoder may report status 0 and still give no record; E_FAIL then keeps the caller
        // from taking that for success.
        return SUCCEEDED(hr) ? E_FAIL : hr;
    }
    // The reply must be for the array that was asked for; entries of another array would describe
    // other drives.
    if (arraylib::DiskArrayCfg::DiskArrayId(record) != GetArrayId()) {
        logErrMsg(m_hLog, 0x100, "    expect array %d, found %d", GetArrayId(),
                  arraylib::DiskArrayCfg::DiskArrayId(record));
        return E_FAIL;
    }
    uint32_t offset = 0;
    status = 0;
    while (offset < recordSize) {
        const BYTE* entry = nullptr;
        // The walk starts at offset 0 and afterwards passes the offset of the entry just seen,
        // from which the decoder moves on to the next.
        status = decod_locateBufferNextLogDrvInDiskArray(record, recordSize, offset, &entry);
        if (status != 0 || entry == nullptr) break;
        if (arraylib::LogDrvInArray::LdId(entry) == GetLunId()) {
            *ppEntry = entry;
            return S_OK;
        }
        uint32_t next = (uint32_t)(entry - record);
        // A walk that does not move would never end.
        if (next <= offset && offset != 0) break;
        offset = next;
    }
    // The end of the walk is the decoder's end-of-list answer, not a failure.
    if (status == DECOD_E_END || status == DECOD_E_NOT_FOUND) return S_OK;
    return StatusToHResult(status, E_FAIL);
}

// Hands out a copy whose three strings belong to the caller, who frees them with CoTaskMemFree. On
// failure the string pointers are null, so there is nothing to free.
HRESULT CMorvaneLun::GetProperties(VDS_LUN_PROP* p) {
    static const char kName[] = "CMorvaneLun::GetProperties";
    TraceEnter(kName);
    logInfoMsg(m_hLog, "\tLun %d", GetLunId());
    if (p == nullptr) {
        TraceExit(kName, E_POINTER);
        return E_POINTER;
    }
    // A refresh on another thread frees and rebuilds the strings; copy them under the provider lock.
    bool locked = false;
    HRESULT hr = _Lock(&locked);
    if (FAILED(hr)) {
        TraceExit(kName, hr);
        return hr;
    }
    LogObject();
    *p = m_prop;
    // The structure copy also copied the LUN's own pointers. They are cleared before any cloning,
    // so the clean-up below can only free clones and never the LUN's strings.
    p->pwszFriendlyName = nullptr;
    p->pwszIdentification = nullptr;
    p->pwszUnmaskingList = nullptr;
    if (m_prop.pwszFriendlyName != nullptr) hr = CloneString(&p->pwszFriendlyName, m_prop.pwszFriendlyName);
    if (SUCCEEDED(hr) && m_prop.pwszIdentification != nullptr)
        hr = CloneString(&p->pwszIdentification, m_prop.pwszIdentification);
    if (SUCCEEDED(hr) && m_prop.pwszUnmaskingList != nullptr)
        hr = CloneString(&p->pwszUnmaskingList, m_prop.pwszUnmaskingList);
    if (FAILED(hr)) {
        CoTaskMemFree(p->pwszFriendlyName);
        CoTaskMemFree(p->pwszIdentification);
        CoTaskMemFree(p->pwszUnmaskingList);
        p->pwszFriendlyName = nullptr;
        p->pwszIdentification = nullptr;
        p->pwszUnmaskingList = nullptr;
    }
    _Unlock(locked);
    TraceExit(kName, hr);
    return hr;
}

// The reference added here belongs to the caller, who has to release it.
HRESULT CMorvaneLun::GetSubSystem(IVdsSubSystem** pp) {
    logInfoMsg(m_hLog, "CMorvaneLun::GetSubSystem() Lun %d", GetLunId());
    if (pp == nullptr) return E_POINTER;
    if (m_pSubSystem == nullptr) return E_UNEXPECTED;
    IVdsSubSystem* p = m_pSubSystem;
    p->AddRef();
    *pp = p;
    return S_OK;
}

// The LUN keeps no controller list of its own: the answer is whatever the subsystem's
// QueryControllers enumerates.
HRESULT CMorvaneLun::QueryActiveControllers(IEnumVdsObject** pp) {
    logInfoMsg(m_hLog, "CMorvaneLun::QueryActiveControllers() Lun %d", GetLunId());
    if (pp == nullptr) return E_POINTER;
    if (m_pSubSystem == nullptr) return E_UNEXPECTED;
    return m_pSubSystem->QueryControllers(pp);
}

HRESULT CMorvaneLun::Shrink(ULONGLONG, IVdsAsync** pp) {
    logInfoMsg(m_hLog, "CMorvaneLun::Shrink() Lun %d", GetLunId());
    if (pp == nullptr) return E_POINTER;
    return VDS_E_NOT_SUPPORTED;
}

HRESULT CMorvaneLun::AddPlex(VDS_OBJECT_ID, IVdsAsync** pp) {
    logInfoMsg(m_hLog, "CMorvaneLun::AddPlex() Lun %d", GetLunId());
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    return VDS_E_NOT_SUPPORTED;
}

HRESULT CMorvaneLun::RemovePlex(VDS_OBJECT_ID, IVdsAsync** pp) {
    logInfoMsg(m_hLog, "CMorvaneLun::RemovePlex() Lun %d", GetLunId());
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    return VDS_E_NOT_SUPPORTED;
}

HRESULT CMorvaneLun::Recover(IVdsAsync** pp) {
    logInfoMsg(m_hLog, "CMorvaneLun::Recover() Lun %d", GetLunId());
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    return VDS_E_NOT_SUPPORTED;
}

// The arguments are checked before the refusal, so a call with both counts 0, or with a positive
// count and a null array, gets E_INVALIDARG instead of VDS_E_NOT_SUPPORTED.
HRESULT CMorvaneLun::AssociateControllers(VDS_OBJECT_ID* pActive, LONG lActive, VDS_OBJECT_ID* pInactive,
                                          LONG lInactive) {
    logInfoMsg(m_hLog, "CMorvaneLun::AssociateControllers() Lun %d", GetLunId());
    if ((lActive > 0 && pActive == nullptr) || (lInactive > 0 && pInactive == nullptr) ||
        (lActive == 0 && lInactive == 0) || (pActive == nullptr && pInactive == nullptr))
        return E_INVALIDARG;
    return VDS_E_NOT_SUPPORTED;
}

// Shared by QueryHints and ApplyHints, so the trace names ApplyHints for either call.
HRESULT CMorvaneLun::_HintsRefused(VDS_HINTS* pHints) {
    logInfoMsg(m_hLog, "CMorvaneLun::ApplyHints() Lun %d", GetLunId());
    if (pHints == nullptr) return E_INVALIDARG;
    return VDS_E_NOT_SUPPORTED;
}

HRESULT CMorvaneLun::QueryHints(VDS_HINTS* pHints) { return _HintsRefused(pHints); }
HRESULT CMorvaneLun::ApplyHints(VDS_HINTS* pHints) { return _HintsRefused(pHints); }

// No status is ever changed here; the code only picks the refusal. For an online LUN, asking for
// online gives E_INVALIDARG, offline gives VDS_E_NOT_SUPPORTED, and any other value gives
// E_INVALIDARG.
HRESULT CMorvaneLun::SetStatus(VDS_LUN_STATUS s) {
    logInfoMsg(m_hLog, "CMorvaneLun::SetStatus() Lun %d, status = 0x%X", GetLunId(), (unsigned)s);
    bool locked = false;
    HRESULT hr = _Lock(&locked);
    if (FAILED(hr)) return hr;
    const VDS_LUN_STATUS current = m_prop.status;
    // Checked before the request is judged, so a LUN that is gone reports that instead of an
    // argument error. The status is read under the same lock, so both belong to one state of the
    // object.
    hr = CheckHeld();
    _Unlock(locked);
    if (FAILED(hr)) return hr;
    if (s == current) {
        // A request for the status the LUN has is refused as an argument, and says so.
        try {
            // Building the text can throw when memory runs out. The exception is swallowed because
            // it must not leave a COM method, and the caller still gets E_INVALIDARG, only without
            // the reason.
            PublishReason(E_INVALIDARG, std::string("the LUN is ") +
                                            (s == VDS_LS_ONLINE ? "online" : s == VDS_LS_OFFLINE ? "offline" : "so") +
                                            " already");
        } catch (...) {
        }
        return E_INVALIDARG;
    }
    if (s == VDS_LS_ONLINE || s == VDS_LS_OFFLINE) return VDS_E_NOT_SUPPORTED;
    return E_INVALIDARG;
}
