// Discovery of the storage subsystems and the hardware-provider operations on them.

#include "discovery.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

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
    // A subsystem without a controller cannot be served; it is passed over like one of
    // another kind, and the others are served.
    uint32_t count = 0;
    status = decod_getBufferCountCtrlInfo(reply, sizeof reply, &count);
    if (status != 0) return status;
    if (count == 0) {
        logInfoMsg(m_hLog, "\tsubsys %d reports no controller: not served", static_cast<int>(word1 & 0xFFFF));
        return R7_STATUS_UNSUPPORTED_SUBSYSTEM;
    }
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
// key of its new number. The pass first reads the record and the controller test of every
// number: a read that fails ends the pass with its mapped status before anything changed. Then
// every record is matched to a known subsystem by its WWN and the keys change all at once, so
// two subsystems that exchanged their numbers never meet each other's key and none is ever
// without one. Then each subsystem found again takes its new address and is refreshed, each new
// one is added, and those that no record names any more are let go.
namespace {

struct SubSystemSeen {
    WORD number;
    BYTE record[SUBSYS_INFO_RECORD_SIZE];
};

}  // namespace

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
    std::vector<SubSystemSeen> seen;
    BYTE info[SUBSYS_INFO_BUFFER_SIZE];
    for (uint32_t number = 1; number <= count && number <= 0xFFFF && SUCCEEDED(hr); ++number) {
        std::memset(info, 0, sizeof info);
        status = r7_getSubsystemInfo(0, number, 0, info);
        if (status != 0) {
            hr = StatusToHResult(status, E_UNEXPECTED);
            logErrMsg(m_hLog, status, "r7_getSubsystemInfo(subsys %d) failed", number);
            break;
        }
        status = _IsSupportedSubSystem(0, number);
        if (status == R7_STATUS_UNSUPPORTED_SUBSYSTEM) continue;
        if (status != 0) {
            // The test could not be read: the subsystem is not known to be gone.
            hr = StatusToHResult(status, E_FAIL);
            logErrMsg(m_hLog, status, "r7_getControllerInfo(subsys %d) failed", number);
            break;
        }
        try {
            seen.emplace_back();
        } catch (...) {
            hr = E_OUTOFMEMORY;
            break;
        }
        seen.back().number = static_cast<WORD>(number);
        std::memcpy(seen.back().record, info + SUBSYS_INFO_RECORD_OFFSET, SUBSYS_INFO_RECORD_SIZE);
    }

    std::vector<CMorvaneSubSystem*> found;
    CPrvR7ObjectMap keyed;
    if (SUCCEEDED(hr)) {
        // _FindSubSystem walks m_SubSystems: there it sees the known subsystems not yet matched.
        // Entries are borrowed until the keyed map takes their references over.
        CPrvR7ObjectMap known;
        known.swap(m_SubSystems);
        try {
            found.assign(seen.size(), nullptr);
            m_SubSystems = known;
            for (size_t i = 0; i < seen.size(); ++i) {
                CMorvaneSubSystem* sub = nullptr;
                if (_FindSubSystem(rec::SubsystemInfo::Wwn(seen[i].record), &sub) != S_OK || sub == nullptr) continue;
                for (auto it = m_SubSystems.begin(); it != m_SubSystems.end(); ++it) {
                    if (SubSystemOf(it->second) != sub) continue;
                    if (keyed.emplace(SubSystemKey(0, seen[i].number), it->second).second) found[i] = sub;
                    m_SubSystems.erase(it);
                    break;
                }
            }
        } catch (...) {
            hr = E_OUTOFMEMORY;
        }
        m_SubSystems.clear();
        if (FAILED(hr)) {
            m_SubSystems.swap(known);
        } else {
            m_SubSystems.swap(keyed);
            keyed.swap(known);  // the old entries, to let go of those not found
        }
    }
    if (SUCCEEDED(hr)) {
        for (size_t i = 0; i < seen.size(); ++i)
            if (found[i]) found[i]->SetAddress(0, seen[i].number);
        for (size_t i = 0; i < seen.size(); ++i) {
            HRESULT step;
            if (found[i]) {
                step = found[i]->RefreshSubSystem(seen[i].record);
            } else {
                CMorvaneSubSystem* added = nullptr;
                step = _AddSubSystem(0, seen[i].number, seen[i].record, &added);
            }
            if (FAILED(step) && SUCCEEDED(hr)) hr = step;
        }
        for (auto& kv : keyed) {
            CMorvaneSubSystem* sub = SubSystemOf(kv.second);
            if (std::find(found.begin(), found.end(), sub) == found.end()) DropSubSystem(sub);
        }
        keyed.clear();
    }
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
    // A LUN that is not ours answers GUID_NULL: the service reads the id whatever the answer.
    if (pLunId != nullptr) *pLunId = GUID{};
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
