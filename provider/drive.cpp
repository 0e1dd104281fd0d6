/*
 * Turns a raw PhyDrvInfo record into the VDS properties of a drive object and ties that object
 * into the provider. Initialize takes the references and registers the drive, then Update copies
 * the record and derives size, position, flags, status and two allocated strings from the copy.
 * _Update fetches a fresh record from the library first and rebuilds the extents afterwards, which
 * Initialize leaves to a later call. Dispose undoes all this, both on a failed Initialize and in
 * the destructor. The COM getters read the shared properties under the provider lock.
 */
#include "drive.h"
#include "refusals.h"

#include <cstdio>
#include <cstring>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "lun.h"
#include "provider.h"
#include "subsystem.h"

namespace PDI = arraylib::PhyDrvInfo;

namespace {
// Widths of the record fields the object reads as text or compares.
constexpr unsigned PD_MODEL_WIDTH = 40;
constexpr unsigned PD_SERIAL_WIDTH = 24;
constexpr unsigned PD_ALIAS_WIDTH = 32;
// Narrow text of the friendly name and the identification before their conversion.
constexpr unsigned DRIVE_TEXT_SIZE = 260;
// Wide strings handed to VDS hold at most 255 characters.
constexpr unsigned DRIVE_WIDE_LIMIT = 256;
}  // namespace

CMorvaneDrive::CMorvaneDrive()
    : CMorvaneBase(VDS_OT_DRIVE), m_pSubSystem(nullptr), m_pProvider(nullptr), m_nExtents(0), m_Extents(nullptr),
      m_pdId(0) {
    logInfoMsg(m_hLog, "CMorvaneDrive::CMorvaneDrive()");
    // Dispose frees the string pointers in m_prop without testing them, so they must be null from
    // the start; CoTaskMemFree ignores null.
    std::memset(&m_prop, 0, sizeof(m_prop));
    std::memset(m_PhyDrvInfo, 0, sizeof(m_PhyDrvInfo));
}

CMorvaneDrive::~CMorvaneDrive() {
    logInfoMsg(m_hLog, "CMorvaneDrive::~CMorvaneDrive() Drive %d", GetDriveId());
    Dispose();
}

USHORT CMorvaneDrive::GetArrayId() const { return PDI::DiskArrayId(m_PhyDrvInfo); }
BYTE CMorvaneDrive::GetConfigState() const { return PDI::ConfigState(m_PhyDrvInfo); }
// The id is atomic, but bus and slot come from the record that Update overwrites, so call this
// under the provider lock.
DrivePlace CMorvaneDrive::Place() const {
    return {GetDriveId(), (int)PDI::Bus(m_PhyDrvInfo), (int)PDI::Slot(m_PhyDrvInfo)};
}
std::string CMorvaneDrive::ReasonWords() const {
    const DrivePlace p = Place();
    return DriveWords(p.id, p.bus, p.slot);
}

HRESULT CMorvaneDrive::Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* provider, CMorvaneSubSystem* subsystem,
                                  const BYTE* info) {
    logInfoMsg(m_hLog, "CMorvaneDrive::Initialize()");
    if (id == nullptr || provider == nullptr || subsystem == nullptr || info == nullptr) {
        Dispose();
        return E_POINTER;
    }
    logInfoMsg(m_hLog, "    subsys %d, drive %d", (int)(subsystem->AddressWord1() & 0xFFFF), (int)PDI::PdId(info));
    // Drops whatever an earlier Initialize left. It also zeroes m_prop, so the id can be set only
    // after it.
    Dispose();

    subsystem->GetVdsUnknown()->AddRef();
    m_pSubSystem = subsystem;
    provider->GetVdsUnknown()->AddRef();
    m_pProvider = provider;
    // The id must be in place before AddObject: Dispose unregisters the drive by m_prop.id, and
    // each extent is stamped with it.
    m_prop.id = *id;

    ObjectTypeAndPtr entry;
    entry.type = VDS_OT_DRIVE;
    entry.ptr = this;
    HRESULT hr = m_pProvider->AddObject(m_prop.id, &entry);
    if (SUCCEEDED(hr)) hr = Update(info);
    // A failed Update also takes the drive out of the registry again, so the caller never gets a
    // half-initialized object that is still registered.
    if (FAILED(hr)) Dispose();
    return hr;
}

// May run more than once: each pointer is cleared as it is given up, so a second call finds
// nothing to release. The provider goes last because its lock and registry are needed on the way.
void CMorvaneDrive::Dispose() {
    logInfoMsg(m_hLog, "CMorvaneDrive::Dispose() Drive %d", GetDriveId());
    CoTaskMemFree(m_prop.pwszFriendlyName);
    m_prop.pwszFriendlyName = nullptr;
    CoTaskMemFree(m_prop.pwszIdentification);
    m_prop.pwszIdentification = nullptr;
    if (m_pProvider != nullptr) {
        // The last release may come on any thread; the registry is walked under the provider lock.
        const bool locked = SUCCEEDED(m_pProvider->Lock(PROVIDER_LOCK_INFINITE));
        m_pProvider->RemoveObject(m_prop.id);
        if (locked) m_pProvider->Unlock();
    }
    // Wipes the id as well, which is why RemoveObject has to come before it.
    std::memset(&m_prop, 0, sizeof(m_prop));
    if (m_pSubSystem != nullptr) {
        CMorvaneSubSystem* p = m_pSubSystem;
        // The member is cleared before the release, so whatever that release sets off no longer
        // finds the pointer here.
        m_pSubSystem = nullptr;
        p->GetVdsUnknown()->Release();
    }
    if (m_pProvider != nullptr) {
        CMorvaneProvider* p = m_pProvider;
        m_pProvider = nullptr;
        p->GetVdsUnknown()->Release();
    }
    std::memset(m_PhyDrvInfo, 0, sizeof(m_PhyDrvInfo));
    m_pdId = 0;
    _FreeExtents();
}

// info must hold at least DRIVE_RECORD_SIZE bytes. The shortcut for an unchanged record also wants
// both strings present, so an Update that ended without one of them runs in full next time. On a
// failed string conversion the record and the numeric properties are already the new ones.
HRESULT CMorvaneDrive::Update(const BYTE* info) {
    TraceEnter("CMorvaneDrive::Update");
    if (info == nullptr) {
        TraceExit("CMorvaneDrive::Update()", E_POINTER);
        return E_POINTER;
    }
    // Every property comes from the record alone: the same record gives the same drive. Without
    // a trace (whose lines tell each step) nothing is done again for it.
    if (m_hLog == 0 && m_prop.pwszFriendlyName != nullptr && m_prop.pwszIdentification != nullptr &&
        std::memcmp(m_PhyDrvInfo, info, DRIVE_RECORD_SIZE) == 0)
        return S_OK;
    logInfoMsg(m_hLog, "\tpd id %d", (int)PDI::PdId(info));
    std::memcpy(m_PhyDrvInfo, info, DRIVE_RECORD_SIZE);
    m_pdId = PDI::PdId(m_PhyDrvInfo);

    // Capacity counts 512-byte sectors: 2,097,152 of them give 1,073,741,824 bytes.
    m_prop.ullSize = PDI::Capacity(m_PhyDrvInfo) * 512;
    m_prop.sInternalBusNumber = (SHORT)PDI::Bus(m_PhyDrvInfo);
    m_prop.sSlotNumber = (SHORT)PDI::Slot(m_PhyDrvInfo);
    UpdateFlags(m_PhyDrvInfo, &m_prop);
    UpdateStatus(m_PhyDrvInfo, &m_prop);

    char text[DRIVE_TEXT_SIZE];
    CoTaskMemFree(m_prop.pwszFriendlyName);
    m_prop.pwszFriendlyName = nullptr;
    std::memset(text, 0, sizeof(text));
    decod_getStringPhyDrvModel(PDI::Model(m_PhyDrvInfo), text, sizeof(text));
    size_t used = std::strlen(text);
    // Joins model and alias with one space, provided the space and its terminator still fit. A
    // model of 12 characters puts the alias at offset 13 with 247 bytes left; if the alias is
    // empty, the name ends in the space.
    if (used + 1 < sizeof(text)) {
        text[used++] = ' ';
        text[used] = 0;
        decod_getStringAlias(PDI::Alias(m_PhyDrvInfo), (uint32_t)PD_ALIAS_WIDTH, text + used,
                             (uint32_t)(sizeof(text) - used));
    }
    HRESULT hr = CStringToWCString(&m_prop.pwszFriendlyName, text, DRIVE_WIDE_LIMIT);
    // The old identification is replaced only once the friendly name has been made.
    if (SUCCEEDED(hr)) {
        CoTaskMemFree(m_prop.pwszIdentification);
        m_prop.pwszIdentification = nullptr;
        std::memset(text, 0, sizeof(text));
        std::strcpy(text, "S/N: ");
        // The prefix takes 5 characters, which leaves 255 of the 260 bytes for the serial number
        // and its terminator.
        used = std::strlen(text);
        decod_getStringPhyDrvSerialNo(PDI::SerialNo(m_PhyDrvInfo), text + used, (uint32_t)(sizeof(text) - used));
        hr = CStringToWCString(&m_prop.pwszIdentification, text, DRIVE_WIDE_LIMIT);
    }
    TraceExit("CMorvaneDrive::Update()", hr);
    return hr;
}

HRESULT CMorvaneDrive::_Update() {
    static const char kName[] = "CMorvaneDrive::_Update";
    TraceEnter(kName);
    // Stays the answer when the drive has been disposed or its subsystem has no address.
    HRESULT hr = E_UNEXPECTED;
    // A subsystem that discovery dropped keeps no address; the library is not asked about it.
    if (m_pSubSystem != nullptr && m_pSubSystem->AddressWord1() != 0) {
        BYTE request[arraylib::InfoRequest::kSize] = {};
        arraylib::InfoRequest::SetFirstId(request, GetDriveId());
        arraylib::InfoRequest::SetCount(request, 1);
        BYTE reply[arraylib::kPhyDrvInfoReplySize] = {};
        DWORD status = r7_getPhyDrvInfo(m_pSubSystem->AddressWord0(), m_pSubSystem->AddressWord1(),
                                        m_pSubSystem->AddressWord2(), request, reply, sizeof(reply));
        const BYTE* record = nullptr;
        if (status == 0)
            status = decod_locateBufferPhyDrvInfoPrecise(reply, sizeof(reply), GetDriveId(), 0, &record);
        if (status != 0 || record == nullptr) {
            hr = StatusToHResult(status, E_UNEXPECTED);
            // A status of 0 without a record could map to success, but nothing was updated, so the
            // result is forced to a failure.
            if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
        } else {
            hr = Update(record);
            // Must follow Update, because it reads the configuration state and the array id from
            // the record just copied. Its result is not passed on: S_OK here speaks for the
            // properties, not for the extents.
            if (SUCCEEDED(hr)) InitializeExtents();
        }
    }
    TraceExit(kName, hr);
    return hr;
}

// Replaces the flags as a whole: states 2 and 4 give VDS_DRF_HOTSPARE, any other state gives 0.
// IsSpare answers from this flag, not from the record.
void CMorvaneDrive::UpdateFlags(const BYTE* info, VDS_DRIVE_PROP* prop) {
    BYTE state = PDI::ConfigState(info);
    logInfoMsg(g_hLog, "CMorvaneDrive::UpdateFlags(), config flag = 0x%X", (unsigned)state);
    prop->ulFlags = (state == DRIVE_CONFIG_SPARE || state == DRIVE_CONFIG_SPARE_ALT) ? VDS_DRF_HOTSPARE : 0;
}

void CMorvaneDrive::UpdateStatus(const BYTE* info, VDS_DRIVE_PROP* prop) {
    // Zeroed words match no case below, so if the decoder fills in nothing, both status and health
    // stay unknown.
    uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
    uint32_t count = DECOD_OP_STATUS_WORDS;
    decod_getPhyDrvOpStatus(PDI::StatusWord(info), w, &count);
    logInfoMsg(g_hLog, "CMorvaneDrive::UpdateStatus(), OpStatus: %d, %d, %d", w[0], w[1], w[2]);

    VDS_DRIVE_STATUS status = VDS_DRS_UNKNOWN;
    VDS_HEALTH health = VDS_H_UNKNOWN;
    // The first word picks the case and the third refines it; the second is only logged. For
    // example, 0x0002 with 0x8008 in the third word gives offline and failed, with 0x8009 offline
    // but healthy, and with 0 online and healthy.
    switch (w[0]) {
    case 0x0002:
    case 0x8005:
        if (w[2] == 0x0005) {
            status = VDS_DRS_ONLINE;
            health = VDS_H_FAILING;
        } else if (w[2] == 0x8008) {
            status = VDS_DRS_OFFLINE;
            health = VDS_H_FAILED;
        } else if (w[2] == 0x8009) {
            status = VDS_DRS_OFFLINE;
            health = VDS_H_HEALTHY;
        } else {
            status = VDS_DRS_ONLINE;
            health = VDS_H_HEALTHY;
        }
        break;
    case 0x0005:
        status = VDS_DRS_ONLINE;
        health = VDS_H_FAILING;
        break;
    // Without one of the two known third words, this case reports the drive as failed rather than
    // offline.
    case 0x8000:
        if (w[2] == 0x8003) {
            status = VDS_DRS_OFFLINE;
            health = VDS_H_HEALTHY;
        } else if (w[2] == 0x8004) {
            status = VDS_DRS_OFFLINE;
            health = VDS_H_FAILED;
        } else {
            status = VDS_DRS_FAILED;
            health = VDS_H_FAILED;
        }
        break;
    case 0x8001:
        status = VDS_DRS_OFFLINE;
        health = VDS_H_UNKNOWN;
        break;
    case 0x800D:
        status = VDS_DRS_ONLINE;
        health = VDS_H_STALE;
        break;
    default:
        break;
    }
    prop->status = status;
    prop->health = health;
}

// Compares the whole fixed-width fields byte by byte, padding included. PD id, bus and slot play
// no part, so a drive that moved to another slot still matches. S_FALSE is a success code too:
// test the result against S_OK, not with SUCCEEDED.
HRESULT CMorvaneDrive::IsSameDrive(const BYTE* info) {
    static const char kName[] = "CMorvaneDrive::IsSameDrive";
    TraceEnter(kName);
    HRESULT hr = S_FALSE;
    if (info != nullptr && std::memcmp(PDI::Model(info), PDI::Model(m_PhyDrvInfo), PD_MODEL_WIDTH) == 0 &&
        std::memcmp(PDI::SerialNo(info), PDI::SerialNo(m_PhyDrvInfo), PD_SERIAL_WIDTH) == 0)
        hr = S_OK;
    TraceExit(kName, hr);
    return hr;
}

// Answers from the last record taken over; a spare is not allocated, since its state is 2 or 4 and
// not 1.
bool CMorvaneDrive::IsAllocated() {
    logInfoMsg(m_hLog, "CMorvaneDrive::IsAllocated() - pd %d", GetDriveId());
    return GetConfigState() == DRIVE_CONFIG_ARRAY_MEMBER;
}

bool CMorvaneDrive::IsSpare() {
    logInfoMsg(m_hLog, "IsSpare(), m_prop.ulFlags = 0x%08XL", (unsigned)m_prop.ulFlags);
    return (m_prop.ulFlags & VDS_DRF_HOTSPARE) != 0;
}

bool CMorvaneDrive::IsUsableState(const BYTE* info) {
    uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
    uint32_t count = DECOD_OP_STATUS_WORDS;
    // Unlike UpdateStatus, a failed decode is decisive here: a drive whose state cannot be read
    // counts as unusable.
    if (decod_getPhyDrvOpStatus(PDI::StatusWord(info), w, &count) != DECOD_OK) return false;
    // A failing drive is still online, but the array takes no new data onto it.
    return w[0] == arraylib::OpStatus::kOnline && w[1] == arraylib::OpStatus::kUnknown &&
           w[2] == arraylib::OpStatus::kUnknown;
}

// The first match wins, so the order of the tests matters. The words are string literals that the
// caller must not free.
const char* CMorvaneDrive::StateWords(const BYTE* info) {
    namespace OS = arraylib::OpStatus;
    uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
    uint32_t count = DECOD_OP_STATUS_WORDS;
    decod_getPhyDrvOpStatus(PDI::StatusWord(info), w, &count);
    if (w[0] == OS::kMissing) return "missing";
    if (w[0] == OS::kRebuilding || w[1] == OS::kRebuilding) return "rebuilding";
    if (w[1] == OS::kMigrating) return "migrating";
    // Has to precede the next test, which would call every dead drive failed, even one whose third
    // word says it is offline.
    if (w[0] == OS::kDead && (w[2] == OS::kOfflineByRequest || w[2] == OS::kConditionOffline)) return "offline";
    if (w[0] == OS::kDead || w[0] == OS::kOfflineFailed) return "failed";
    if (w[0] == OS::kOfflineByRequest) return "offline";
    // Reached only by drives not already named missing, failed or offline, so a dead drive with a
    // predicted failure is reported as failed.
    if (w[2] == OS::kPredictiveFailure) return "failing";
    if (w[0] == OS::kOnline && w[1] == OS::kUnknown && w[2] == OS::kUnknown) return "online";
    return "not online";
}

bool CMorvaneDrive::CanTakeData() const {
    return (m_prop.ulFlags & VDS_DRF_HOTSPARE) == 0 && IsUsableState(m_PhyDrvInfo);
}

STDMETHODIMP CMorvaneDrive::GetProperties(VDS_DRIVE_PROP* pDriveProp) {
    logInfoMsg(m_hLog, "CMorvaneDrive::GetProperties() Drive %d", GetDriveId());
    if (pDriveProp == nullptr) return E_POINTER;
    CMorvaneProvider* provider = m_pProvider;
    if (provider == nullptr) return E_UNEXPECTED;
    HRESULT hr = provider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    *pDriveProp = m_prop;
    // The structure copy brought along this object's own string pointers. They are cleared at
    // once, so a failed clone cannot leave the caller with memory that the drive will free.
    pDriveProp->pwszFriendlyName = nullptr;
    pDriveProp->pwszIdentification = nullptr;
    hr = S_OK;
    if (m_prop.pwszFriendlyName != nullptr) hr = CloneString(&pDriveProp->pwszFriendlyName, m_prop.pwszFriendlyName);
    if (SUCCEEDED(hr) && m_prop.pwszIdentification != nullptr) {
        hr = CloneString(&pDriveProp->pwszIdentification, m_prop.pwszIdentification);
        if (FAILED(hr)) {
            // A failed call hands out no strings, so the first clone is freed when the second one
            // fails.
            CoTaskMemFree(pDriveProp->pwszFriendlyName);
            pDriveProp->pwszFriendlyName = nullptr;
        }
    }
    provider->Unlock();
    return hr;
}

STDMETHODIMP CMorvaneDrive::GetSubSystem(IVdsSubSystem** ppSubSystem) {
    logInfoMsg(m_hLog, "CMorvaneDrive::GetSubSystem() Drive %d", GetDriveId());
    if (ppSubSystem == nullptr) return E_POINTER;
    // A disposed drive has no provider whose lock could guard the answer.
    CMorvaneProvider* provider = m_pProvider;
    if (provider == nullptr) return E_UNEXPECTED;
    HRESULT hr = provider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    if (m_pSubSystem == nullptr) {
        hr = E_UNEXPECTED;
    } else {
        IVdsSubSystem* p = m_pSubSystem;
        // This reference belongs to the caller, who must release it.
        p->AddRef();
        *ppSubSystem = p;
        hr = S_OK;
    }
    provider->Unlock();
    return hr;
}
