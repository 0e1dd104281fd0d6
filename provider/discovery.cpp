// Discovery of the storage subsystems and the hardware-provider operations on them.

#include "discovery.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <cstring>
#include <tuple>

#include "lun.h"
#include "provider.h"
#include "subsystem.h"

namespace rec = arraylib;

namespace {

constexpr unsigned WWN_TEXT_SIZE = 64;

CMorvaneSubSystem* SubSystemOf(const ObjectTypeAndPtr& entry) {
    return static_cast<CMorvaneSubSystem*>(entry.ptr);
}

// Lets go of a subsystem the provider no longer keeps: its tree is released first, so that
// the children and the subsystem, which hold references on each other, can all be destroyed.
void DropSubSystem(CMorvaneSubSystem* sub) {
    if (sub == nullptr) return;
    sub->Dispose();
    sub->GetVdsUnknown()->Release();
}

// Puts a subsystem (with the reference the caller hands over) under its key. A key still held
// belongs to a subsystem the library no longer reports under that number: it goes. Without
// memory for the entry the new one goes instead.
HRESULT PutSubSystem(CPrvR7ObjectMap& map, unsigned key, const ObjectTypeAndPtr& entry) {
    CPrvR7ObjectMap::iterator it;
    bool inserted = false;
    try {
        std::tie(it, inserted) = map.emplace(key, entry);
    } catch (...) {
        DropSubSystem(SubSystemOf(entry));
        return E_OUTOFMEMORY;
    }
    if (!inserted) {
        CMorvaneSubSystem* old = SubSystemOf(it->second);
        it->second = entry;
        DropSubSystem(old);
    }
    return S_OK;
}

}  // namespace

DWORD CMorvaneProvider::_IsSupportedSubSystem(DWORD word0, DWORD word1) {
    BYTE request[rec::InfoRequest::kSize] = {};
    rec::InfoRequest::SetFirstId(request, 0);
    rec::InfoRequest::SetCount(request, 1);
    BYTE reply[rec::kCtrlInfoReplySize] = {};
    DWORD status = r7_getControllerInfo(word0, word1, 1, request, reply, sizeof reply);
    if (status != 0) return status;
    const uint8_t* ctrl = nullptr;
    status = decod_locateBufferCtrlInfo(reply, sizeof reply, 0, 0, &ctrl);
    if (status != 0) return status;
    if (ctrl == nullptr) return R7_STATUS_UNSUPPORTED_SUBSYSTEM;
    if (rec::CtrlInfo::SubsystemKind(ctrl) != rec::CtrlInfo::kKindServed) return R7_STATUS_UNSUPPORTED_SUBSYSTEM;
    return 0;
}

HRESULT CMorvaneProvider::_InitObjects() {
    logInfoMsg(m_hLog, "CMorvaneProvider::_InitObjects()");
    uint32_t count = 0;
    HRESULT hr = StatusToHResult(r7_getNumberOfSubsystem(&count), VDS_E_INITIALIZED_FAILED);
    if (FAILED(hr) || count == 0) return hr;
    hr = Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    BYTE info[SUBSYS_INFO_BUFFER_SIZE];
    for (uint32_t number = 1; number <= count && number <= 0xFFFF && SUCCEEDED(hr); ++number) {
        std::memset(info, 0, sizeof info);
        DWORD status = r7_getSubsystemInfo(0, number, 0, info);
        if (status == 0) status = _IsSupportedSubSystem(0, number);
        if (status == R7_STATUS_UNSUPPORTED_SUBSYSTEM) continue;
        if (status == 0) {
            CMorvaneSubSystem* sub = nullptr;
            hr = _AddSubSystem(0, number, info + SUBSYS_INFO_RECORD_OFFSET, &sub);
        } else {
            hr = StatusToHResult(status, E_UNEXPECTED);
            logErrMsg(m_hLog, status, "r7_getSubsystemInfo(subsys %d) failed", number);
        }
    }
    Unlock();
    return hr;
}

HRESULT CMorvaneProvider::_AddSubSystem(DWORD word0, DWORD word1, const BYTE* record,
                                        CMorvaneSubSystem** ppSubSystem) {
    const char* name = "CMorvaneProvider::_AddSubSystem";
    TraceEnter(name);
    char wwn[WWN_TEXT_SIZE] = {};
    decod_getStringWWN(rec::SubsystemInfo::Wwn(record), wwn, sizeof wwn);
    logInfoMsg(m_hLog, "\tsubsys %d WWN = %s", word1, wwn);

    GUID id;
    HRESULT hr = CoCreateGuid(&id);
    CComObject<CMorvaneSubSystem>* sub = nullptr;
    if (SUCCEEDED(hr)) {
        if (FAILED(CComObject<CMorvaneSubSystem>::CreateInstance(&sub)) || sub == nullptr) {
            sub = nullptr;
            logSysErrMsg(m_hLog, "CMorvaneProvider::_AddSubSystem() CComObject::CreateInstance() failed");
            hr = E_OUTOFMEMORY;
        }
    }
    if (sub) {
        // The creation's reference becomes the map's.
        sub->AddRef();
        hr = sub->Initialize(&id, this, static_cast<WORD>(word0), static_cast<WORD>(word1), record);
        if (FAILED(hr)) {
            sub->Release();
        } else {
            ObjectTypeAndPtr entry;
            entry.type = VDS_OT_SUB_SYSTEM;
            entry.ptr = sub;
            hr = PutSubSystem(m_SubSystems, SubSystemKey(word0, word1), entry);
            if (SUCCEEDED(hr) && ppSubSystem) *ppSubSystem = sub;
        }
    }
    TraceExit(name, hr);
    return hr;
}

HRESULT CMorvaneProvider::_FindSubSystem(const BYTE* wwn, CMorvaneSubSystem** ppSubSystem) {
    const char* name = "CMorvaneProvider::_FindSubSystem";
    TraceEnter(name);
    char text[WWN_TEXT_SIZE] = {};
    decod_getStringWWN(wwn, text, sizeof text);
    logInfoMsg(m_hLog, "\tWWN = %s", text);
    HRESULT hr = S_FALSE;
    for (auto& kv : m_SubSystems) {
        CMorvaneSubSystem* sub = SubSystemOf(kv.second);
        if (sub && sub->IsSameSubSystem(wwn) == 0) {
            if (ppSubSystem) *ppSubSystem = sub;
            hr = S_OK;
            break;
        }
    }
    TraceExit(name, hr);
    return hr;
}

HRESULT CMorvaneProvider::_AjustSubSystemInMap(CMorvaneSubSystem* pSubSystem, DWORD word0, DWORD word1) {
    const char* name = "CMorvaneProvider::_AjustSubSystemInMap";
    TraceEnter(name);
    HRESULT hr = E_POINTER;
    if (pSubSystem) {
        hr = AdjustR7ObjectInMap(&m_SubSystems, SubSystemKey(pSubSystem->AddressWord0(), pSubSystem->AddressWord1()),
                                 SubSystemKey(word0, word1));
    }
    TraceExit(name, hr);
    return hr;
}

// Every subsystem found again keeps its object (and so its VDS object id) and moves to the
// key of its new number. The known subsystems are set aside first and taken back one by one
// as their WWN is met, so two subsystems that exchanged their numbers never meet each other's
// key; whatever is still aside at the end is no longer reported and is let go.
STDMETHODIMP CMorvaneProvider::Reenumerate() {
    const char* name = "CMorvaneProvider::Reenumerate";
    TraceEnter(name);
    uint32_t count = 0;
    DWORD status = r7_discover(0);
    if (status == 0) status = r7_getNumberOfSubsystem(&count);
    HRESULT hr = StatusToHResult(status, E_FAIL);
    if (SUCCEEDED(hr)) hr = Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) {
        TraceExit(name, hr);
        return hr;
    }
    CPrvR7ObjectMap aside;
    aside.swap(m_SubSystems);
    BYTE info[SUBSYS_INFO_BUFFER_SIZE];
    for (uint32_t number = 1; number <= count && number <= 0xFFFF && SUCCEEDED(hr); ++number) {
        std::memset(info, 0, sizeof info);
        status = r7_getSubsystemInfo(0, number, 0, info);
        if (status != 0) {
            hr = StatusToHResult(status, E_UNEXPECTED);
            logErrMsg(m_hLog, status, "r7_getSubsystemInfo(subsys %d) failed", number);
            continue;
        }
        if (_IsSupportedSubSystem(0, number) != 0) continue;
        const BYTE* record = info + SUBSYS_INFO_RECORD_OFFSET;
        const BYTE* wwn = rec::SubsystemInfo::Wwn(record);

        // _FindSubSystem walks m_SubSystems; the known ones are aside for this pass.
        CMorvaneSubSystem* found = nullptr;
        m_SubSystems.swap(aside);
        HRESULT find = _FindSubSystem(wwn, &found);
        m_SubSystems.swap(aside);
        if (find == S_OK && found) {
            for (auto it = aside.begin(); it != aside.end(); ++it) {
                if (SubSystemOf(it->second) == found) {
                    ObjectTypeAndPtr entry = it->second;
                    aside.erase(it);
                    hr = PutSubSystem(m_SubSystems, SubSystemKey(0, number), entry);
                    break;
                }
            }
            if (SUCCEEDED(hr)) {
                found->SetAddress(0, static_cast<WORD>(number));
                hr = found->RefreshSubSystem(record);
            }
        } else {
            CMorvaneSubSystem* added = nullptr;
            hr = _AddSubSystem(0, number, record, &added);
        }
    }
    if (SUCCEEDED(hr)) {
        for (auto& kv : aside) DropSubSystem(SubSystemOf(kv.second));
    } else {
        // A pass that ended early prunes nothing: the subsystems not reached keep their keys.
        for (auto& kv : aside) {
            bool inserted = false;
            try {
                inserted = m_SubSystems.emplace(kv.first, kv.second).second;
            } catch (...) {
            }
            if (!inserted) DropSubSystem(SubSystemOf(kv.second));
        }
    }
    aside.clear();
    Unlock();
    TraceExit(name, hr);
    return hr;
}

STDMETHODIMP CMorvaneProvider::Refresh() {
    const char* name = "CMorvaneProvider::Refresh";
    TraceEnter(name);
    HRESULT hr = Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) {
        TraceExit(name, hr);
        return hr;
    }
    for (auto& kv : m_SubSystems) {
        CMorvaneSubSystem* sub = SubSystemOf(kv.second);
        if (sub == nullptr) continue;
        hr = sub->RefreshSubSystem(nullptr);
        if (FAILED(hr)) break;
    }
    Unlock();
    TraceExit(name, hr);
    return hr;
}

STDMETHODIMP CMorvaneProvider::QuerySubSystems(IEnumVdsObject** ppEnum) {
    logInfoMsg(m_hLog, "CMorvaneProvider::QuerySubSystems()");
    if (ppEnum == nullptr) return E_POINTER;
    HRESULT hr = Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    hr = QueryR7Objects(&m_SubSystems, ppEnum);
    Unlock();
    return hr;
}

STDMETHODIMP CMorvaneProvider::QueryIfCreatedLun(LPWSTR pwszDevicePath, VDS_LUN_INFORMATION* pVdsLunInformation,
                                                 VDS_OBJECT_ID* pLunId) {
    const char* name = "CMorvaneProvider::QueryIfCreatedLun";
    logInfoMsg(m_hLog, "CMorvaneProvider::QueryIfCreatedLun(%S)", pwszDevicePath ? pwszDevicePath : L"");
    HRESULT hr = S_FALSE;
    if (pVdsLunInformation == nullptr || pLunId == nullptr) {
        hr = E_POINTER;
    } else if (pVdsLunInformation->m_DeviceType == 0) {
        CMorvaneLun::LogLunInfo(pVdsLunInformation);
        // The registry changes under the provider lock; walking it needs the same lock.
        hr = Lock(PROVIDER_LOCK_INFINITE);
        if (SUCCEEDED(hr)) {
            hr = S_FALSE;
            for (auto& kv : m_Objects) {
                if (kv.second.type != VDS_OT_LUN) continue;
                auto* lun = static_cast<CMorvaneLun*>(kv.second.ptr);
                hr = lun ? lun->IdentifyLun(pwszDevicePath, pVdsLunInformation) : E_UNEXPECTED;
                if (hr == S_OK) *pLunId = *lun->GetObjectId();
                if (hr != S_FALSE) break;
            }
            Unlock();
        }
    }
    TraceExit(name, hr);
    return hr;
}

void ReleaseSubSystems(CMorvaneProvider* provider) {
    if (provider == nullptr) return;
    CPrvR7ObjectMap doomed;
    doomed.swap(provider->m_SubSystems);
    for (auto& kv : doomed) DropSubSystem(SubSystemOf(kv.second));
}
