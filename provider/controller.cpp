// The controller object: lifecycle, properties and the commands it refuses.

#include "controller.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <cstdio>
#include <cstring>

#include "pass_reads.h"
#include "provider.h"
#include "subsystem.h"

namespace rec = arraylib;

namespace {
constexpr unsigned CTRL_TEXT_BUFFER_SIZE = 260;
constexpr unsigned CTRL_TEXT_MAX = 256;  // CStringToWCString limit: 255 characters
constexpr unsigned CTRL_ALIAS_WIDTH = 0x30;
constexpr unsigned CTRL_WWN_WIDTH = 8;
}  // namespace

// The zeroing is what lets Initialize call Dispose on a new object: Dispose frees each string
// pointer that is not null, so the records must start with null pointers.
CMorvaneController::CMorvaneController()
    : CMorvaneBase(VDS_OT_CONTROLLER), m_pProvider(nullptr), m_pSubSystem(nullptr) {
    std::memset(&m_prop, 0, sizeof m_prop);
    std::memset(m_PortProp, 0, sizeof m_PortProp);
    std::memset(m_CtrlInfo, 0, sizeof m_CtrlInfo);
    std::memset(m_szRevision, 0, sizeof m_szRevision);
    logInfoMsg(m_hLog, "CMorvaneController::CMorvaneController()");
}

// Covers an object that was never disposed. After an earlier Dispose the pointers are null, so
// this second run releases nothing twice.
CMorvaneController::~CMorvaneController() {
    logInfoMsg(m_hLog, "CMorvaneController::~CMorvaneController()");
    Dispose();
}

// The lookup goes by id but the answer by identity: another controller may hold this id by now, so
// the object found must be this very one. A disposed controller has no subsystem and answers
// false.
bool CMorvaneController::IsInTree() {
    CMorvaneSubSystem* subsystem = m_pSubSystem.load();
    CMorvaneController* held = nullptr;
    return subsystem != nullptr && SUCCEEDED(subsystem->GeController(ControllerId(), &held)) && held == this;
}

WORD CMorvaneController::ControllerId() const { return rec::CtrlInfo::CtrlId(m_CtrlInfo); }

// On success the controller holds one reference on the provider and one on the subsystem, and is
// registered under its id. Every failure, a null argument included, ends in Dispose, so the object
// is left empty and not half filled.
HRESULT CMorvaneController::Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* pProvider,
                                       CMorvaneSubSystem* pSubSystem, const BYTE* ctrlInfo) {
    logInfoMsg(m_hLog, "CMorvaneController::Initialize(subsys %d, ctrl %d)",
               pSubSystem ? static_cast<int>(pSubSystem->AddressWord1() & 0xFFFF) : 0,
               ctrlInfo ? static_cast<int>(rec::CtrlInfo::CtrlId(ctrlInfo)) : 0);
    HRESULT hr;
    if (id == nullptr || pProvider == nullptr || pSubSystem == nullptr || ctrlInfo == nullptr) {
        hr = E_POINTER;
    } else {
        // Must come before the new values are stored, because it wipes m_prop and releases
        // whatever the members still point to.
        Dispose();
        pProvider->GetVdsUnknown()->AddRef();
        m_pProvider.store(pProvider);
        pSubSystem->GetVdsUnknown()->AddRef();
        m_pSubSystem.store(pSubSystem);
        // Set before AddObject, which registers under this id, and needed by Dispose to remove the
        // entry if a later step fails.
        m_prop.id = *id;
        ObjectTypeAndPtr entry;
        entry.type = VDS_OT_CONTROLLER;
        entry.ptr = this;
        hr = pProvider->AddObject(m_prop.id, &entry);
        // Runs after both pointers are stored: the revision and port queries take the subsystem's
        // address from m_pSubSystem.
        if (SUCCEEDED(hr)) hr = Update(ctrlInfo, TRUE);
        if (SUCCEEDED(hr)) return hr;
    }
    Dispose();
    return hr;
}

// With bInit TRUE the revision is read and the ports get new ids and names. With FALSE only the
// status of the ports changes, so their ids stay the same across refreshes. A failure does not
// roll back: the new record is already in place, and names may be missing.
HRESULT CMorvaneController::Update(const BYTE* ctrlInfo, BOOL bInit) {
    const char* name = "CMorvaneController::Update";
    TraceEnter(name);
    if (ctrlInfo == nullptr) {
        TraceExit(name, E_POINTER);
        return E_POINTER;
    }
    // Copied first because the alias, the WWN and the controller id are all read from this copy.
    // The caller's record must have CTRL_INFO_KEEP_SIZE readable bytes.
    std::memcpy(m_CtrlInfo, ctrlInfo, CTRL_INFO_KEEP_SIZE);
    if (bInit) {
        _BuildRevision();
    }
    // The names are rebuilt from every record.
    if (m_prop.pwszFriendlyName) CoTaskMemFree(m_prop.pwszFriendlyName);
    if (m_prop.pwszIdentification) CoTaskMemFree(m_prop.pwszIdentification);
    // Cleared at once, so that a conversion failing below cannot leave freed pointers for Dispose
    // to free again.
    m_prop.pwszFriendlyName = nullptr;
    m_prop.pwszIdentification = nullptr;

    char text[CTRL_TEXT_BUFFER_SIZE] = {};
    decod_getStringAlias(rec::CtrlInfo::Alias(m_CtrlInfo), CTRL_ALIAS_WIDTH, text, sizeof text);
    HRESULT hr = CStringToWCString(&m_prop.pwszFriendlyName, text, CTRL_TEXT_MAX);
    if (SUCCEEDED(hr)) {
        // Keeps the alias from passing as the identification should the decoder write nothing.
        text[0] = 0;
        decod_getStringWWN(rec::CtrlInfo::Wwn(m_CtrlInfo), text, sizeof text);
        hr = CStringToWCString(&m_prop.pwszIdentification, text, CTRL_TEXT_MAX);
    }
    if (SUCCEEDED(hr)) {
        // Status and health are fixed answers here; they are not derived from the record.
        m_prop.status = VDS_CS_ONLINE;
        m_prop.health = VDS_H_HEALTHY;
        // Must be set before the port calls below, whose loops stop at this number. It is 0 until
        // here on a new or disposed controller.
        m_prop.sNumberOfPorts = CTRL_PORT_COUNT;
        hr = bInit ? _InitPortProperties() : _RefreshPortProperties();
    }
    TraceExit(name, hr);
    return hr;
}

// Failure is not reported: the text just stays empty and Update goes on. Needs m_pSubSystem for
// the address of the query.
void CMorvaneController::_BuildRevision() {
    std::memset(m_szRevision, 0, sizeof m_szRevision);
    CMorvaneSubSystem* sub = m_pSubSystem.load();
    if (sub == nullptr) return;
    BYTE request[rec::InfoRequest::kSize] = {};
    rec::InfoRequest::SetFirstId(request, 0);
    rec::InfoRequest::SetCount(request, 1);
    rec::InfoRequest::SetFlag(request, 1);
    BYTE reply[CTRL_REVISION_BUFFER_SIZE] = {};
    // The same record for every controller: once per pass.
    CPassReads* pass = CPassReads::Of(sub);
    // Stays 0 when the pass already has the reply, so the decoding below treats a kept reply like
    // one just read.
    DWORD status = 0;
    if (pass == nullptr || !pass->SmallReply(CPassReads::Small::ControllerRevision, 0, reply, sizeof reply)) {
        status = r7_getControllerInfo(sub->AddressWord0(), sub->AddressWord1(), sub->AddressWord2(), request, reply,
                                      sizeof reply);
        if (status == 0 && pass != nullptr)
            pass->KeepSmallReply(CPassReads::Small::ControllerRevision, 0, reply, sizeof reply);
    }
    const uint8_t* record = nullptr;
    if (status == 0) status = decod_locateBufferCtrlInfo(reply, sizeof reply, 0, 1, &record);
    if (status != 0 || record == nullptr) return;
    // The masks keep the low four bits, and each value is printed twice: 0x32 and 0x35 give 2 and
    // 5, hence "2255". No value exceeds 15, so the text has at most eight characters and fits.
    int a = rec::CtrlInfoShort::RevisionDigit1(record) & 0x0F;
    int b = rec::CtrlInfoShort::RevisionDigit2(record) & 0x0F;
    std::snprintf(m_szRevision, sizeof m_szRevision, "%d%d%d%d", a, a, b, b);
}

// The answer follows memcmp, with 0 for a match, so it must not be tested as a boolean. A null
// record matches nothing.
DWORD CMorvaneController::IsSameController(const BYTE* ctrlInfo) {
    const char* name = "CMorvaneController::IsSameController";
    TraceEnter(name);
    DWORD answer = 1;
    if (ctrlInfo &&
        std::memcmp(rec::CtrlInfo::Wwn(ctrlInfo), rec::CtrlInfo::Wwn(m_CtrlInfo), CTRL_WWN_WIDTH) == 0)
        answer = 0;
    TraceExit(name, static_cast<HRESULT>(answer));
    return answer;
}

// May be called repeatedly: each pointer is cleared once its memory or reference is given up. The
// references on provider and subsystem end here, not only in the destructor, since objects that
// refer to each other would otherwise keep each other alive.
HRESULT CMorvaneController::Dispose() {
    logInfoMsg(m_hLog, "CMorvaneController::Dispose()");
    _FiniPortProperties();
    if (m_prop.pwszFriendlyName) CoTaskMemFree(m_prop.pwszFriendlyName);
    if (m_prop.pwszIdentification) CoTaskMemFree(m_prop.pwszIdentification);
    m_prop.pwszFriendlyName = nullptr;
    m_prop.pwszIdentification = nullptr;
    CMorvaneProvider* provider = m_pProvider.load();
    // Has to precede the memset below, which erases the id the entry is found by.
    if (provider) provider->RemoveObject(m_prop.id);
    std::memset(&m_prop, 0, sizeof m_prop);
    std::memset(m_CtrlInfo, 0, sizeof m_CtrlInfo);
    // The exchange hands the pointer to one caller only, so the reference is released once.
    if (CMorvaneSubSystem* sub = m_pSubSystem.exchange(nullptr)) sub->GetVdsUnknown()->Release();
    if (provider) {
        // Cleared before the release; from here on _LockProvider answers E_UNEXPECTED.
        m_pProvider.store(nullptr);
        provider->GetVdsUnknown()->Release();
    }
    return S_OK;
}

// On S_OK the caller owns the lock and must call Unlock on the returned provider; on failure the
// lock is not held and ppLocked is untouched.
HRESULT CMorvaneController::_LockProvider(CMorvaneProvider** ppLocked) {
    CMorvaneProvider* provider = m_pProvider.load();
    if (provider == nullptr) return E_UNEXPECTED;
    HRESULT hr = provider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    // The controller may have been disposed while this thread waited for the lock, so the pointer
    // is compared again once the lock is held.
    if (m_pProvider.load() != provider) {
        provider->Unlock();
        return E_UNEXPECTED;
    }
    *ppLocked = provider;
    return S_OK;
}

void CMorvaneController::LogObject() {
    if (m_hLog == 0) return;
    char guid[GUID_TEXT_SIZE];
    FormatGuid(guid, &m_prop.id);
    logInfoMsg(m_hLog, "CMorvaneController::LogObject()");
    logInfoMsg(m_hLog, "guid: %s", guid);
    logInfoMsg(m_hLog, "Friendly Name: %S Identification: %S", m_prop.pwszFriendlyName ? m_prop.pwszFriendlyName : L"",
               m_prop.pwszIdentification ? m_prop.pwszIdentification : L"");
}

// The caller receives its own copies of the strings, made under the lock so that an Update cannot
// free them during the copy.
STDMETHODIMP CMorvaneController::GetProperties(VDS_CONTROLLER_PROP* pControllerProp) {
    logInfoMsg(m_hLog, "CMorvaneController::GetProperties()");
    if (pControllerProp == nullptr) return E_POINTER;
    CMorvaneProvider* provider = nullptr;
    HRESULT hr = _LockProvider(&provider);
    if (FAILED(hr)) return hr;
    *pControllerProp = m_prop;
    // The structure copy also took the controller's own string pointers. They are cleared so that
    // a failed clone never leaves the caller with memory that belongs to this object.
    pControllerProp->pwszFriendlyName = nullptr;
    pControllerProp->pwszIdentification = nullptr;
    if (m_prop.pwszFriendlyName) hr = CloneString(&pControllerProp->pwszFriendlyName, m_prop.pwszFriendlyName);
    if (SUCCEEDED(hr) && m_prop.pwszIdentification) {
        hr = CloneString(&pControllerProp->pwszIdentification, m_prop.pwszIdentification);
        // Undoes the first string, so a failure hands out neither.
        if (FAILED(hr)) {
            CoTaskMemFree(pControllerProp->pwszFriendlyName);
            pControllerProp->pwszFriendlyName = nullptr;
        }
    }
    provider->Unlock();
    logInfoMsg(m_hLog, "CMorvaneController::GetProperties() returns %d", hr);
    return hr;
}

STDMETHODIMP CMorvaneController::GetSubSystem(IVdsSubSystem** ppSubSystem) {
    logInfoMsg(m_hLog, "CMorvaneController::GetSubSystem()");
    HRESULT hr;
    CMorvaneSubSystem* sub = m_pSubSystem.load();
    if (ppSubSystem == nullptr) {
        hr = E_POINTER;
    } else if (sub == nullptr) {
        hr = E_UNEXPECTED;
    } else {
        CMorvaneProvider* provider = nullptr;
        hr = _LockProvider(&provider);
        if (SUCCEEDED(hr)) {
            // Read again because the first look was made without the lock, and a Dispose may have
            // come in between.
            sub = m_pSubSystem.load();
            if (sub == nullptr) {
                hr = E_UNEXPECTED;
            } else {
                IVdsSubSystem* face = static_cast<IVdsSubSystem*>(sub);
                // The caller's reference is taken before Unlock, while the subsystem is still held
                // by this controller.
                face->AddRef();
                *ppSubSystem = face;
            }
            provider->Unlock();
        }
    }
    logInfoMsg(m_hLog, "CMorvaneController::GetSubSystem() m_pSubSystem = 0x%X",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(sub)));
    return hr;
}

STDMETHODIMP CMorvaneController::FlushCache() {
    logInfoMsg(m_hLog, "CMorvaneController::FlushCache()");
    return VDS_E_NOT_SUPPORTED;
}

STDMETHODIMP CMorvaneController::InvalidateCache() {
    logInfoMsg(m_hLog, "CMorvaneController::InvalidateCache()");
    return VDS_E_NOT_SUPPORTED;
}

STDMETHODIMP CMorvaneController::Reset() {
    logInfoMsg(m_hLog, "CMorvaneController::Reset()");
    return VDS_E_NOT_SUPPORTED;
}

// Makes no selection of its own: the list is whatever the subsystem's QueryLuns delivers, called
// with the provider lock held.
STDMETHODIMP CMorvaneController::QueryAssociatedLuns(IEnumVdsObject** ppEnum) {
    logInfoMsg(m_hLog, "CMorvaneController::QueryAssociatedLuns()");
    if (ppEnum == nullptr) return E_POINTER;
    CMorvaneProvider* provider = nullptr;
    HRESULT hr = _LockProvider(&provider);
    if (FAILED(hr)) return hr;
    *ppEnum = nullptr;
    CMorvaneSubSystem* sub = m_pSubSystem.load();
    if (sub == nullptr) {
        hr = E_UNEXPECTED;
    } else {
        hr = sub->QueryLuns(ppEnum);
        // Turns a success without an enumerator into an error, so that callers can use the pointer
        // whenever the call succeeds.
        if (SUCCEEDED(hr) && *ppEnum == nullptr) hr = E_FAIL;
    }
    provider->Unlock();
    return hr;
}

// Separates two refusals: a status listed here is valid but cannot be set, whereas any other value
// is a bad argument.
STDMETHODIMP CMorvaneController::SetStatus(VDS_CONTROLLER_STATUS status) {
    logInfoMsg(m_hLog, "CMorvaneController::SetStatus()");
    switch (status) {
    case VDS_CS_ONLINE:
    case VDS_CS_NOT_READY:
    case VDS_CS_OFFLINE:
    case VDS_CS_FAILED:
        return VDS_E_NOT_SUPPORTED;
    default:
        return E_INVALIDARG;
    }
}
