// The subsystem's VDS description and the IVdsSubSystem methods that read it.

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <cstring>

#include "drive.h"
#include "provider.h"
#include "subsystem.h"

namespace rec = arraylib;

namespace {

// Stripe sizes offered: 8 KiB to 1 MiB (bits 13 to 20).
constexpr ULONG SUBSYS_STRIPE_SIZE_FLAGS = 0x1FE000;
constexpr ULONG SUBSYS_FLAGS = VDS_SF_LUN_MASKING_CAPABLE | VDS_SF_LUN_PLEXING_CAPABLE | VDS_SF_DRIVE_EXTENT_CAPABLE;
// Reported as is in _InitProperties; the slot count is not read from the subsystem's record.
constexpr SHORT SUBSYS_SLOTS_EACH_BUS = 15;
constexpr SHORT SUBSYS_REBUILD_PRIORITY = 9;
constexpr unsigned NAME_BUFFER_SIZE = 256;
constexpr unsigned SUBSYS_ALIAS_WIDTH = 48;
constexpr unsigned SUBSYS_WWN_WIDTH = 8;

}  // namespace

// Fills m_prop from a copy of the record kept in m_SubsystemInfo, which IsSameSubSystem reads
// later. The record must hold at least SUBSYS_INFO_RECORD_SIZE bytes. Strings already in m_prop
// are not freed here, so a repeated call needs _FiniProperties first, as in _RefreshProperties.
// The object id is not set here either.
HRESULT CMorvaneSubSystem::_InitProperties(const BYTE* record) {
    const char* name = "CMorvaneSubSystem::_InitProperties";
    TraceEnter(name);
    std::memcpy(m_SubsystemInfo, record, SUBSYS_INFO_RECORD_SIZE);
    m_prop.ulStripeSizeFlags = SUBSYS_STRIPE_SIZE_FLAGS;
    logInfoMsg(m_hLog, "    stripe sizes = 0x%X", m_prop.ulStripeSizeFlags);
    m_prop.ulFlags = SUBSYS_FLAGS;

    // The friendly name is vendor, model and alias in that order, joined by single spaces in this
    // one buffer.
    char text[NAME_BUFFER_SIZE] = {};
    decod_getStringCustName(rec::SubsystemInfo::VendorName(m_SubsystemInfo), text, sizeof text);
    size_t used = std::strlen(text);
    // There must be room for the space and a terminator. With 254 characters used, the space goes
    // to index 254, the terminator to 255, and the decoder is told it has 1 byte; with 255 used,
    // the part is left out.
    if (used + 1 < sizeof text) {
        text[used++] = ' ';
        // Ends the string here, so text stays valid even if the decoder writes nothing.
        text[used] = 0;
        decod_getStringCustModel(rec::SubsystemInfo::Model(m_SubsystemInfo), text + used,
                                 static_cast<uint32_t>(sizeof text - used));
    }
    used = std::strlen(text);
    if (used + 1 < sizeof text) {
        text[used++] = ' ';
        text[used] = 0;
        decod_getStringAlias(rec::SubsystemInfo::Alias(m_SubsystemInfo), SUBSYS_ALIAS_WIDTH, text + used,
                             static_cast<uint32_t>(sizeof text - used));
    }
    logInfoMsg(m_hLog, "    friendly name: %s", text);
    HRESULT hr = CStringToWCString(&m_prop.pwszFriendlyName, text, NAME_BUFFER_SIZE);
    if (SUCCEEDED(hr)) {
        // The buffer still holds the friendly name; without this, a decoder that wrote nothing
        // would leave that name to be published as the identification.
        text[0] = 0;
        decod_getStringWWN(rec::SubsystemInfo::Wwn(m_SubsystemInfo), text, sizeof text);
        logInfoMsg(m_hLog, "    identification: %s", text);
        hr = CStringToWCString(&m_prop.pwszIdentification, text, NAME_BUFFER_SIZE);
    }
    // Reached only when both strings exist. Status and health are fixed values, not taken from the
    // record; if a string fails during a refresh, they keep the zeros _FiniProperties left.
    if (SUCCEEDED(hr)) {
        m_prop.status = VDS_SSS_ONLINE;
        m_prop.health = VDS_H_HEALTHY;
        m_prop.sMaxNumberOfSlotsEachBus = SUBSYS_SLOTS_EACH_BUS;
        // The record stores the number of buses less one: 0 gives 1 bus, 3 gives 4.
        m_prop.sNumberOfInternalBuses =
            static_cast<SHORT>(static_cast<uint16_t>(rec::SubsystemInfo::NumBusesMinus1(m_SubsystemInfo)) + 1);
        m_prop.sMaxNumberOfControllers = rec::SubsystemInfo::NumControllers(m_SubsystemInfo);
        m_prop.sRebuildPriority = SUBSYS_REBUILD_PRIORITY;
    }
    TraceExit(name, hr);
    return hr;
}

// Rebuilds the properties from the caller's record or, when it is null, from one read from the
// subsystem. A failed read returns before anything is freed, so the old properties stand; a
// failure in _InitProperties comes after they are gone.
HRESULT CMorvaneSubSystem::_RefreshProperties(const BYTE* record) {
    const char* name = "CMorvaneSubSystem::_RefreshProperties";
    TraceEnter(name);
    BYTE local[SUBSYS_INFO_BUFFER_SIZE] = {};
    const BYTE* fresh = local;
    if (record) {
        // Copied before _FiniProperties clears m_SubsystemInfo, so the bytes survive even if the
        // caller's pointer leads into that member.
        std::memcpy(local, record, SUBSYS_INFO_RECORD_SIZE);
    } else {
        DWORD status = r7_getSubsystemInfo(m_Address[0].load(), m_Address[1].load(), m_Address[2].load(), local);
        if (status != 0) {
            logErrMsg(m_hLog, status, "\tr7_getSubsystemInfo() failed");
            HRESULT hr = StatusToHResult(status, E_FAIL);
            TraceExit(name, hr);
            return hr;
        }
        // The reply carries the record at an offset, whereas a record handed in by the caller
        // starts at its first byte.
        fresh = local + SUBSYS_INFO_RECORD_OFFSET;
    }
    // _FiniProperties zeroes the whole of m_prop, id included; the object must keep its id across
    // a refresh.
    VDS_OBJECT_ID id = m_prop.id;
    _FiniProperties();
    m_prop.id = id;
    HRESULT hr = _InitProperties(fresh);
    TraceExit(name, hr);
    return hr;
}

// Frees the two strings and zeroes m_prop and the record copy. The zeroed pointers make a second
// call harmless: it finds nothing to free. The strings must come from the COM task allocator.
HRESULT CMorvaneSubSystem::_FiniProperties() {
    const char* name = "CMorvaneSubSystem::_FiniProperties";
    TraceEnter(name);
    if (m_prop.pwszFriendlyName) CoTaskMemFree(m_prop.pwszFriendlyName);
    if (m_prop.pwszIdentification) CoTaskMemFree(m_prop.pwszIdentification);
    std::memset(&m_prop, 0, sizeof m_prop);
    std::memset(m_SubsystemInfo, 0, sizeof m_SubsystemInfo);
    TraceExit(name, S_OK);
    return S_OK;
}

// Answers 0 for the same subsystem and 1 for another, like a comparison and not like a boolean. A
// null name counts as another subsystem.
DWORD CMorvaneSubSystem::IsSameSubSystem(const BYTE* wwn) {
    const char* name = "CMorvaneSubSystem::IsSameSubSystem";
    TraceEnter(name);
    DWORD answer = 1;
    if (wwn && std::memcmp(wwn, rec::SubsystemInfo::Wwn(m_SubsystemInfo), SUBSYS_WWN_WIDTH) == 0)
        answer = 0;
    TraceExit(name, static_cast<HRESULT>(answer));
    return answer;
}

void CMorvaneSubSystem::LogObject() {
    if (m_hLog == 0) return;
    char guid[GUID_TEXT_SIZE];
    FormatGuid(guid, &m_prop.id);
    logInfoMsg(m_hLog, "CMorvaneSubSystem::LogObject()");
    logInfoMsg(m_hLog, "    guid: %s", guid);
    logInfoMsg(m_hLog, "    Subsystem Id: %d", (m_Address[1].load() & 0xFFFF));
    // Either string is null after _FiniProperties or a failed _InitProperties, so an empty one is
    // printed in its place.
    logInfoMsg(m_hLog, "    Friendly Name: %S Identification: %S",
               m_prop.pwszFriendlyName ? m_prop.pwszFriendlyName : L"",
               m_prop.pwszIdentification ? m_prop.pwszIdentification : L"");
    logInfoMsg(m_hLog, "    Stripe Sizes: 0x%X", m_prop.ulStripeSizeFlags);
}

STDMETHODIMP CMorvaneSubSystem::GetProperties(VDS_SUB_SYSTEM_PROP* prop) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::GetProperties() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (prop == nullptr) return E_POINTER;
    CMorvaneProvider* provider = nullptr;
    HRESULT hr = _LockProvider(&provider);
    if (FAILED(hr)) return hr;
    *prop = m_prop;
    // The structure copy above also copied the object's own string pointers. They are cleared at
    // once so that the caller never gets, or frees, memory that m_prop still owns.
    prop->pwszFriendlyName = nullptr;
    prop->pwszIdentification = nullptr;
    if (m_prop.pwszFriendlyName) hr = CloneString(&prop->pwszFriendlyName, m_prop.pwszFriendlyName);
    if (SUCCEEDED(hr) && m_prop.pwszIdentification) {
        hr = CloneString(&prop->pwszIdentification, m_prop.pwszIdentification);
        // On failure the caller gets no strings at all, so the first clone is taken back. If the
        // first clone fails, the second is not tried.
        if (FAILED(hr)) {
            CoTaskMemFree(prop->pwszFriendlyName);
            prop->pwszFriendlyName = nullptr;
        }
    }
    provider->Unlock();
    return hr;
}

// The caller receives a counted reference and must release it. A subsystem with no provider set
// answers E_UNEXPECTED.
STDMETHODIMP CMorvaneSubSystem::GetProvider(IVdsProvider** ppProvider) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::GetProvider() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (ppProvider == nullptr) return E_POINTER;
    CMorvaneProvider* provider = m_pProvider.load();
    if (provider == nullptr) return E_UNEXPECTED;
    IVdsProvider* face = static_cast<IVdsProvider*>(provider);
    face->AddRef();
    *ppProvider = face;
    return S_OK;
}

STDMETHODIMP CMorvaneSubSystem::QueryControllers(IEnumVdsObject** ppEnum) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::QueryControllers() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (ppEnum == nullptr) return E_POINTER;
    CMorvaneProvider* provider = nullptr;
    HRESULT hr = _LockProvider(&provider);
    if (FAILED(hr)) return hr;
    // The enumeration is built under the provider lock, because refreshes change the object maps
    // under that same lock.
    hr = provider->QueryR7Objects(&m_Controllers, ppEnum);
    provider->Unlock();
    return hr;
}

STDMETHODIMP CMorvaneSubSystem::QueryLuns(IEnumVdsObject** ppEnum) {
    // The line shows the id, which a refresh rewrites: it is read under the lock.
    CMorvaneProvider* provider = nullptr;
    HRESULT hr = _LockProvider(&provider);
    TraceObject("CMorvaneSubSystem::QueryLuns");
    // A null ppEnum takes precedence over a failed lock. No Unlock is due here, since the lock was
    // not obtained.
    if (FAILED(hr)) return ppEnum == nullptr ? E_POINTER : hr;
    if (ppEnum == nullptr) {
        hr = E_POINTER;
    } else {
        hr = provider->QueryR7Objects(&m_Luns, ppEnum);
    }
    provider->Unlock();
    return hr;
}

STDMETHODIMP CMorvaneSubSystem::QueryDrives(IEnumVdsObject** ppEnum) {
    const char* name = "CMorvaneSubSystem::QueryDrives";
    logInfoMsg(m_hLog, "CMorvaneSubSystem::QueryDrives() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    HRESULT hr = E_POINTER;
    if (ppEnum) {
        CMorvaneProvider* provider = nullptr;
        hr = _LockProvider(&provider);
        if (SUCCEEDED(hr)) {
            hr = provider->QueryR7Objects(&m_Drives, ppEnum);
            provider->Unlock();
        }
    }
    TraceExit(name, hr);
    return hr;
}

// Looks through the drives for one whose last-read record gives this bus and slot. The loop runs
// to the end, so if two drives report the same place, the later one in map order is returned. When
// none matches, *ppDrive is not written.
STDMETHODIMP CMorvaneSubSystem::GetDrive(SHORT sBusNumber, SHORT sSlotNumber, IVdsDrive** ppDrive) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::GetDrive() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (ppDrive == nullptr) return E_POINTER;
    CMorvaneProvider* provider = nullptr;
    HRESULT hr = _LockProvider(&provider);
    if (FAILED(hr)) return hr;
    // Also serves as the found flag in the loop: once it is a success code, *ppDrive holds a
    // reference that a further match has to release.
    hr = VDS_E_OBJECT_NOT_FOUND;
    for (auto& kv : m_Drives) {
        auto* drive = static_cast<CMorvaneDrive*>(kv.second.ptr);
        if (drive == nullptr) continue;
        const BYTE* info = drive->GetRecord();
        if (static_cast<int>(rec::PhyDrvInfo::Bus(info)) != sBusNumber ||
            static_cast<int>(rec::PhyDrvInfo::Slot(info)) != sSlotNumber)
            continue;
        // Two drives reported in one place: the caller gets one of them, never two references.
        if (SUCCEEDED(hr)) (*ppDrive)->Release();
        IVdsDrive* face = static_cast<IVdsDrive*>(drive);
        face->AddRef();
        *ppDrive = face;
        hr = S_OK;
    }
    provider->Unlock();
    return hr;
}

STDMETHODIMP CMorvaneSubSystem::SetControllerStatus(VDS_OBJECT_ID* pOnlineControllerIdArray,
                                                    LONG lNumberOfOnlineControllers,
                                                    VDS_OBJECT_ID* pOfflineControllerIdArray,
                                                    LONG lNumberOfOfflineControllers) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::SetControllerStatus() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    // An array may be null only when its count is zero or negative. Bad arguments are told apart
    // from the refusal below, which every well-formed call gets.
    if ((lNumberOfOnlineControllers >= 1 && pOnlineControllerIdArray == nullptr) ||
        (lNumberOfOfflineControllers >= 1 && pOfflineControllerIdArray == nullptr))
        return E_INVALIDARG;
    return VDS_E_NOT_SUPPORTED;
}

STDMETHODIMP CMorvaneSubSystem::SetStatus(VDS_SUB_SYSTEM_STATUS status) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::SetStatus() - subsys %d ctrl %d, status = 0x%X", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF), static_cast<unsigned>(status));
    // The listed states are valid but cannot be set, so they answer VDS_E_NOT_SUPPORTED; any other
    // value is a caller's error. Nothing in the object changes either way.
    switch (status) {
    case VDS_SSS_ONLINE:
    case VDS_SSS_NOT_READY:
    case VDS_SSS_OFFLINE:
    case VDS_SSS_FAILED:
        return VDS_E_NOT_SUPPORTED;
    default:
        return E_INVALIDARG;
    }
}
