// The subsystem object: lifecycle, the build and refresh of its tree, and lookups by library id.

#include "subsystem.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <cstring>
#include <tuple>

#include "controller.h"
#include "drive.h"
#include "lun.h"
#include "provider.h"

namespace rec = arraylib;

namespace {

// One kind of child and how the library lists it.
enum class Kind { Controller, Drive, Lun };

const char* KindStepName(Kind kind, bool refresh) {
    switch (kind) {
    case Kind::Controller:
        return refresh ? "CMorvaneSubSystem::_RefreshControllers" : "CMorvaneSubSystem::_InitControllers";
    case Kind::Drive:
        return refresh ? "CMorvaneSubSystem::_RefreshDrives" : "CMorvaneSubSystem::_InitDrives";
    case Kind::Lun:
        break;
    }
    return refresh ? "CMorvaneSubSystem::_RefreshLuns" : "CMorvaneSubSystem::_InitLuns";
}

void ReleaseEntry(const ObjectTypeAndPtr& entry) {
    if (entry.ptr == nullptr) return;
    entry.ptr->GetVdsUnknown()->Release();
}

// Puts an object (with the reference the caller hands over) under its key. A key that is
// still held belongs to a thing the library no longer reports there: that object goes. When
// the map cannot grow, the object is let go too.
HRESULT PutInMap(CPrvR7ObjectMap& map, unsigned key, VDS_OBJECT_TYPE type, CMorvaneBase* obj) {
    ObjectTypeAndPtr entry;
    entry.type = type;
    entry.ptr = obj;
    CPrvR7ObjectMap::iterator it;
    bool inserted = false;
    try {
        std::tie(it, inserted) = map.emplace(key, entry);
    } catch (...) {
        ReleaseEntry(entry);
        return E_OUTOFMEMORY;
    }
    if (!inserted) {
        logInfoMsg(g_hLog, "\tid %d taken over from an object no longer reported there", key);
        ObjectTypeAndPtr old = it->second;
        it->second = entry;
        ReleaseEntry(old);
    }
    return S_OK;
}

// Puts an entry back under its old key if that is free; else (or without memory) it goes.
void PutBack(CPrvR7ObjectMap& map, unsigned key, const ObjectTypeAndPtr& entry) {
    bool inserted = false;
    try {
        inserted = map.emplace(key, entry).second;
    } catch (...) {
    }
    if (!inserted) ReleaseEntry(entry);
}

}  // namespace

CMorvaneSubSystem::CMorvaneSubSystem() : CMorvaneBase(VDS_OT_SUB_SYSTEM), m_pProvider(nullptr), m_Address{0, 0, 0} {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::CMorvaneSubSystem()");
    std::memset(&m_prop, 0, sizeof m_prop);
    std::memset(m_SubsystemInfo, 0, sizeof m_SubsystemInfo);
    for (auto& w : m_Address) w.store(0);
}

CMorvaneSubSystem::~CMorvaneSubSystem() {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::~CMorvaneSubSystem() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    for (auto& w : m_Address) w.store(0);
    Dispose();
}

HRESULT CMorvaneSubSystem::Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* pProvider, WORD word0,
                                      WORD word1, const BYTE* record) {
    HRESULT hr = S_OK;
    {
        // The trace shows the id being given; the object keeps its own until it is registered.
        VDS_OBJECT_ID previous = m_prop.id;
        if (id) m_prop.id = *id;
        TraceObject("CMorvaneSubSystem::Initialize");
        m_prop.id = previous;
    }
    if (pProvider == nullptr || id == nullptr || record == nullptr) {
        hr = E_POINTER;
    } else {
        Dispose();
        if (word1 == 0) {
            logErrMsg(m_hLog, 260, "    HBA detected but NOT SUPPORTED!!!");
            hr = VDS_E_NOT_SUPPORTED;
        } else {
            pProvider->GetVdsUnknown()->AddRef();
            m_pProvider.store(pProvider);
            m_prop.id = *id;
            ObjectTypeAndPtr entry;
            entry.type = VDS_OT_SUB_SYSTEM;
            entry.ptr = this;
            hr = pProvider->AddObject(m_prop.id, &entry);
            if (SUCCEEDED(hr)) hr = _InitProperties(record);
            if (SUCCEEDED(hr)) {
                m_Address[0] = word0;
                m_Address[1] = word1;
                m_Address[2] = 0;
                hr = _InitObjects();
                if (SUCCEEDED(hr)) LogObject();
            }
        }
    }
    if (FAILED(hr)) Dispose();
    TraceExit("CMorvaneSubsystem::Initialize", hr);
    return hr;
}

void CMorvaneSubSystem::SetAddress(WORD word0, WORD word1) {
    m_Address[0] = word0;
    m_Address[1] = word1;
}

HRESULT CMorvaneSubSystem::Dispose() {
    TraceObject("CMorvaneSubSystem::Dispose");
    _FnitObjects();
    CMorvaneProvider* provider = m_pProvider.load();
    if (provider) provider->RemoveObject(m_prop.id);
    _FiniProperties();
    if (provider) {
        m_pProvider.store(nullptr);
        provider->GetVdsUnknown()->Release();
    }
    for (auto& w : m_Address) w.store(0);
    return S_OK;
}

HRESULT CMorvaneSubSystem::_LockProvider(CMorvaneProvider** ppLocked) {
    CMorvaneProvider* provider = m_pProvider.load();
    if (provider == nullptr) return E_UNEXPECTED;
    HRESULT hr = provider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    // Discovery may have let go of this subsystem while the caller waited.
    if (m_pProvider.load() != provider) {
        provider->Unlock();
        return E_UNEXPECTED;
    }
    *ppLocked = provider;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Tree

HRESULT CMorvaneSubSystem::_InitObjects() {
    TraceObject("CMorvaneSubSystem::_InitObjects");
    HRESULT hr = _InitControllers();
    if (SUCCEEDED(hr)) hr = _InitDrives();
    if (SUCCEEDED(hr)) hr = _InitLuns();
    if (SUCCEEDED(hr)) hr = _UpdateDriveExtents();
    TraceExit("CMorvaneSubSystem::_InitObjects()", hr);
    return hr;
}

HRESULT CMorvaneSubSystem::_RefreshObjects() {
    TraceObject("CMorvaneSubSystem::_RefreshObjects");
    HRESULT hr = _RefreshControllers();
    if (SUCCEEDED(hr)) hr = _RefreshDrives();
    if (SUCCEEDED(hr)) hr = _RefreshLuns();
    if (SUCCEEDED(hr)) hr = _UpdateDriveExtents();
    TraceExit("CMorvaneSubSystem::_RefreshObjects", hr);
    return hr;
}

HRESULT CMorvaneSubSystem::_FnitObjects() {
    TraceObject("CMorvaneSubSystem::_FnitObjects");
    _FiniLuns();
    _FiniDrives();
    _FiniControllers();
    TraceExit("CMorvaneSubSystem::_FnitObjects()", S_OK);
    return S_OK;
}

HRESULT CMorvaneSubSystem::_ReleaseMap(CPrvR7ObjectMap& map, const char* name) {
    TraceEnter(name);
    // Children released here may call back into the subsystem; they must find the map empty.
    CPrvR7ObjectMap doomed;
    doomed.swap(map);
    for (auto& kv : doomed) ReleaseEntry(kv.second);
    doomed.clear();
    TraceExit(name, S_OK);
    return S_OK;
}

HRESULT CMorvaneSubSystem::_FiniControllers() { return _ReleaseMap(m_Controllers, "CMorvaneSubSystem::_FiniControllers"); }
HRESULT CMorvaneSubSystem::_FiniDrives() { return _ReleaseMap(m_Drives, "CMorvaneSubSystem::_FiniDrives"); }
HRESULT CMorvaneSubSystem::_FiniLuns() { return _ReleaseMap(m_Luns, "CMorvaneSubSystem::_FiniLuns"); }

// Reads the library's list of one kind in batches and hands every located record to onRecord.
// The caller's lock policy is applied per batch when lockEachBatch is set (building).
namespace {

struct ListReader {
    Kind kind;
    bool refresh;
    DWORD w0, w1, w2;
    SHORT buses, slots;  // drives only

    template <class OnRecord>
    HRESULT Run(BYTE* buffer, CMorvaneProvider* lockOwner, OnRecord onRecord) {
        const char* step = KindStepName(kind, refresh);
        HRESULT hr = S_OK;
        DWORD running = 0;
        unsigned total = 0;
        unsigned requested = 0;
        long maxTotal = 0;
        switch (kind) {
        case Kind::Controller:
            requested = refresh ? 2 : 1;
            maxTotal = requested;
            break;
        case Kind::Drive:
            requested = slots > 0 ? static_cast<unsigned>(slots) : 0;
            maxTotal = static_cast<long>(buses) * static_cast<long>(slots);
            break;
        case Kind::Lun:
            requested = TREE_LUN_BATCH;
            maxTotal = TREE_LUN_MAX;
            break;
        }
        bool more = requested > 0;
        while (more && SUCCEEDED(hr)) {
            DWORD status;
            if (kind == Kind::Lun) {
                BYTE request[rec::ListRequest::kSize] = {};
                rec::ListRequest::SetFirstId(request, running);
                rec::ListRequest::SetCount(request, requested);
                status = r7_getLogDrvInfo(w0, w1, w2, request, buffer, TREE_QUERY_BUFFER_SIZE);
            } else {
                BYTE request[rec::InfoRequest::kSize] = {};
                rec::InfoRequest::SetFirstId(request, kind == Kind::Controller ? 0 : running);
                rec::InfoRequest::SetCount(request, requested);
                rec::InfoRequest::SetFlag(request, 0);
                status = kind == Kind::Controller
                             ? r7_getControllerInfo(w0, w1, w2, request, buffer, TREE_QUERY_BUFFER_SIZE)
                             : r7_getPhyDrvInfo(w0, w1, w2, request, buffer, TREE_QUERY_BUFFER_SIZE);
            }
            if (status != 0) {
                const char* fn = kind == Kind::Controller ? "r7_getControllerInfo"
                                 : kind == Kind::Drive    ? "r7_getPhyDrvInfo"
                                                          : "r7_getLogDrvInfo";
                logErrMsg(g_hLog, status, "%s(), %s() failed", step, fn);
                // What the library did not report counts as gone; only the first controller
                // read of a build cannot do without it.
                if (kind == Kind::Controller && !refresh) hr = StatusToHResult(status, E_FAIL);
                break;
            }
            uint32_t count = 0;
            status = kind == Kind::Controller ? decod_getBufferCountCtrlInfo(buffer, TREE_QUERY_BUFFER_SIZE, &count)
                     : kind == Kind::Drive    ? decod_getBufferCountPhyDrvInfo(buffer, TREE_QUERY_BUFFER_SIZE, &count)
                                              : decod_getBufferCountLogDrvInfo(buffer, TREE_QUERY_BUFFER_SIZE, &count);
            if (status != 0) {
                const char* fn = kind == Kind::Controller ? "decod_getBufferCountCtrlInfo"
                                 : kind == Kind::Drive    ? "decod_getBufferCountPhyDrvInfo"
                                                          : "decod_getBufferCountLogDrvInfo";
                logErrMsg(g_hLog, status, "%s(), %s() failed", step, fn);
                hr = StatusToHResult(status, E_FAIL);
                break;
            }
            // A reply never holds more than was asked for; more would be read past the batch.
            if (count > requested) count = requested;
            total += count;
            if (count < requested || kind == Kind::Controller || static_cast<long>(total) >= maxTotal) more = false;
            if (count == 0) break;

            if (lockOwner) {
                hr = lockOwner->Lock(PROVIDER_LOCK_INFINITE);
                if (FAILED(hr)) break;
            }
            for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
                const uint8_t* record = nullptr;
                DWORD first = running;
                if (kind == Kind::Controller)
                    status = decod_locateBufferCtrlInfo(buffer, TREE_QUERY_BUFFER_SIZE, first, 0, &record);
                else if (kind == Kind::Drive)
                    status = decod_locateBufferPhyDrvInfo(buffer, TREE_QUERY_BUFFER_SIZE, first, 0, &record);
                else
                    status = decod_locateBufferLogDrvInfo(buffer, TREE_QUERY_BUFFER_SIZE, first, &record);
                if (status != 0 || record == nullptr) {
                    const char* fn = kind == Kind::Controller ? "decod_locateBufferCtrlInfo"
                                     : kind == Kind::Drive    ? "decod_locateBufferPhyDrvInfo"
                                                              : "decod_locateBufferLogDrvInfo";
                    logErrMsg(g_hLog, status, "%s(), %s() failed", step, fn);
                    hr = StatusToHResult(status, E_FAIL);
                    break;
                }
                WORD id = kind == Kind::Controller ? rec::CtrlInfo::CtrlId(record)
                          : kind == Kind::Drive    ? rec::PhyDrvInfo::PdId(record)
                                                   : rec::LogDrvInfo::LdId(record);
                running = static_cast<DWORD>(id) + 1;
                hr = onRecord(record, id);
            }
            if (lockOwner) lockOwner->Unlock();
        }
        return hr;
    }
};

}  // namespace

HRESULT CMorvaneSubSystem::_InitControllers() {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_InitControllers() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE));
    if (buffer == nullptr) return E_OUTOFMEMORY;
    ListReader reader{Kind::Controller, false, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(), 0, 0};
    HRESULT hr = reader.Run(buffer, m_pProvider.load(),
                            [this](const BYTE* r, WORD) { return _CreateController(r, nullptr); });
    CoTaskMemFree(buffer);
    return hr;
}

HRESULT CMorvaneSubSystem::_InitDrives() {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_InitDrives() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE));
    if (buffer == nullptr) return E_OUTOFMEMORY;
    ListReader reader{         Kind::Drive, false, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(),
                      m_prop.sNumberOfInternalBuses, m_prop.sMaxNumberOfSlotsEachBus};
    HRESULT hr = reader.Run(buffer, m_pProvider.load(),
                            [this](const BYTE* r, WORD) { return _CreateDrive(r, nullptr); });
    CoTaskMemFree(buffer);
    return hr;
}

HRESULT CMorvaneSubSystem::_InitLuns() {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_InitLuns() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE));
    if (buffer == nullptr) return E_OUTOFMEMORY;
    ListReader reader{Kind::Lun, false, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(), 0, 0};
    HRESULT hr =
        reader.Run(buffer, m_pProvider.load(), [this](const BYTE* r, WORD) { return _CreateLun(r, nullptr); });
    CoTaskMemFree(buffer);
    return hr;
}

// A refresh moves the current objects aside and rebuilds the map from the library's records:
// a matched object moves to the record's id without ever meeting a key that another object
// still holds (ids exchanged, or a new thing under an old thing's id), and whatever is left
// aside at the end was not reported and is released. A failed refresh puts the objects it did
// not reach back under their ids, so nothing is lost that the library did not drop.
template <class Find, class Update, class Create>
static HRESULT RefreshKind(CPrvR7ObjectMap& member, VDS_OBJECT_TYPE type, ListReader& reader, BYTE* buffer,
                           Find find, Update update, Create create) {
    CPrvR7ObjectMap aside;
    aside.swap(member);
    HRESULT hr = reader.Run(buffer, nullptr, [&](const BYTE* record, WORD id) -> HRESULT {
        for (auto it = aside.begin(); it != aside.end(); ++it) {
            if (it->second.ptr == nullptr || !find(it->second.ptr, record)) continue;
            CMorvaneBase* obj = it->second.ptr;
            aside.erase(it);
            HRESULT hr = PutInMap(member, id, type, obj);
            return SUCCEEDED(hr) ? update(obj, record) : hr;
        }
        return create(record);
    });
    if (SUCCEEDED(hr)) {
        for (auto& kv : aside) ReleaseEntry(kv.second);
    } else {
        for (auto& kv : aside) PutBack(member, kv.first, kv.second);
    }
    aside.clear();
    return hr;
}

HRESULT CMorvaneSubSystem::_RefreshControllers() {
    const char* name = "CMorvaneSubSystem::_RefreshControllers";
    TraceEnter(name);
    HRESULT hr = E_OUTOFMEMORY;
    if (BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE))) {
        ListReader reader{Kind::Controller, true, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(), 0, 0};
        hr = RefreshKind(
            m_Controllers, VDS_OT_CONTROLLER, reader, buffer,
            [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneController*>(o)->IsSameController(r) == 0; },
            [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneController*>(o)->Update(r, FALSE); },
            [this](const BYTE* r) { return _CreateController(r, nullptr); });
        CoTaskMemFree(buffer);
    }
    TraceExit(name, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::_RefreshDrives() {
    const char* name = "CMorvaneSubSystem::_RefreshDrives";
    TraceEnter(name);
    HRESULT hr = E_OUTOFMEMORY;
    if (BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE))) {
        ListReader reader{         Kind::Drive, true, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(),
                          m_prop.sNumberOfInternalBuses, m_prop.sMaxNumberOfSlotsEachBus};
        hr = RefreshKind(
            m_Drives, VDS_OT_DRIVE, reader, buffer,
            [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneDrive*>(o)->IsSameDrive(r) == S_OK; },
            [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneDrive*>(o)->Update(r); },
            [this](const BYTE* r) { return _CreateDrive(r, nullptr); });
        CoTaskMemFree(buffer);
    }
    TraceExit(name, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::_RefreshLuns() {
    const char* name = "CMorvaneSubSystem::_RefreshLuns";
    TraceEnter(name);
    HRESULT hr = E_OUTOFMEMORY;
    if (BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE))) {
        ListReader reader{Kind::Lun, true, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(), 0, 0};
        hr = RefreshKind(
            m_Luns, VDS_OT_LUN, reader, buffer,
            [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneLun*>(o)->IsSameLun(r) == S_OK; },
            [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneLun*>(o)->Update(r, false); },
            [this](const BYTE* r) { return _CreateLun(r, nullptr); });
        CoTaskMemFree(buffer);
    }
    TraceExit(name, hr);
    return hr;
}

// Creation of one child from its record; the map takes the creation's reference.
template <class T>
static HRESULT CreateChild(CMorvaneSubSystem* sub, CMorvaneProvider* provider, CPrvR7ObjectMap& map,
                           VDS_OBJECT_TYPE type, WORD id, const BYTE* record, T** ppOut, const char* noObjectMsg,
                           const char* failedMsg) {
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    CComObject<T>* obj = nullptr;
    if (SUCCEEDED(hr)) {
        hr = CComObject<T>::CreateInstance(&obj);
        if (FAILED(hr) || obj == nullptr) {
            obj = nullptr;
            hr = E_OUTOFMEMORY;
            logErrMsg(g_hLog, 257, noObjectMsg);
        }
    }
    if (obj) {
        obj->AddRef();
        hr = obj->Initialize(&guid, provider, sub, record);
    }
    if (SUCCEEDED(hr)) {
        // Held for the caller's pointer until the map has it (or has let it go).
        obj->AddRef();
        HRESULT put = PutInMap(map, id, type, obj);
        if (SUCCEEDED(put) && ppOut) *ppOut = obj;
        obj->Release();
        if (FAILED(put)) hr = put;
        return hr;
    }
    if (obj) obj->Release();
    logInfoMsg(g_hLog, failedMsg);
    return hr;
}

HRESULT CMorvaneSubSystem::_CreateController(const BYTE* ctrlInfo, CMorvaneController** ppController) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_CreateController() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (ctrlInfo == nullptr) return E_POINTER;
    return CreateChild<CMorvaneController>(this, m_pProvider.load(), m_Controllers, VDS_OT_CONTROLLER,
                                           rec::CtrlInfo::CtrlId(ctrlInfo), ctrlInfo, ppController,
                                           "    CComObject<CMorvaneController>::CreateInstance() failed",
                                           "    pCtrl->Initialize() failed");
}

HRESULT CMorvaneSubSystem::_CreateDrive(const BYTE* phyDrvInfo, CMorvaneDrive** ppDrive) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_CreateDrive() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (phyDrvInfo == nullptr) return E_POINTER;
    return CreateChild<CMorvaneDrive>(this, m_pProvider.load(), m_Drives, VDS_OT_DRIVE,
                                      rec::PhyDrvInfo::PdId(phyDrvInfo), phyDrvInfo, ppDrive,
                                      "    CComObject<CMorvaneDrive>::CreateInstance() failed",
                                      "    pDrive->Initialize() failed");
}

HRESULT CMorvaneSubSystem::_CreateLun(const BYTE* logDrvInfo, CMorvaneLun** ppLun) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_CreateLun() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (logDrvInfo == nullptr) return E_POINTER;
    return CreateChild<CMorvaneLun>(
        this, m_pProvider.load(), m_Luns, VDS_OT_LUN, rec::LogDrvInfo::LdId(logDrvInfo), logDrvInfo, ppLun,
        "CMorvaneSubSystem::_CreateLun(), CComObject<CMorvaneLun>::CreateInstance() failed",
        "CMorvaneSubSystem::_CreateLun(), pLun->Initialize() failed");
}

template <class T, class Same>
static HRESULT FindChild(CPrvR7ObjectMap& map, T** ppOut, Same same) {
    if (ppOut == nullptr) return E_POINTER;
    for (auto& kv : map) {
        if (kv.second.ptr && same(static_cast<T*>(kv.second.ptr))) {
            *ppOut = static_cast<T*>(kv.second.ptr);
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT CMorvaneSubSystem::_FindController(const BYTE* ctrlInfo, CMorvaneController** ppController) {
    return FindChild<CMorvaneController>(m_Controllers, ppController,
                                         [&](CMorvaneController* c) { return c->IsSameController(ctrlInfo) == 0; });
}

HRESULT CMorvaneSubSystem::_FindDrive(const BYTE* phyDrvInfo, CMorvaneDrive** ppDrive) {
    return FindChild<CMorvaneDrive>(m_Drives, ppDrive,
                                    [&](CMorvaneDrive* d) { return d->IsSameDrive(phyDrvInfo) == S_OK; });
}

HRESULT CMorvaneSubSystem::_FindLun(const BYTE* logDrvInfo, CMorvaneLun** ppLun) {
    return FindChild<CMorvaneLun>(m_Luns, ppLun, [&](CMorvaneLun* l) { return l->IsSameLun(logDrvInfo) == S_OK; });
}

HRESULT CMorvaneSubSystem::_UpdateDriveExtents() {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_UpdateDriveExtents() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    HRESULT hr = S_OK;
    for (auto& kv : m_Drives) {
        if (kv.second.ptr == nullptr) continue;
        hr = static_cast<CMorvaneDrive*>(kv.second.ptr)->InitializeExtents();
        if (FAILED(hr)) break;
    }
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Lookups by library id

template <class T>
static HRESULT LookUp(CPrvR7ObjectMap& map, WORD id, T** ppOut) {
    auto it = map.find(id);
    if (it == map.end() || it->second.ptr == nullptr) return VDS_E_OBJECT_NOT_FOUND;
    *ppOut = static_cast<T*>(it->second.ptr);
    return S_OK;
}

HRESULT CMorvaneSubSystem::GetLun(WORD id, CMorvaneLun** ppLun) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::GetLun() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (ppLun == nullptr) return E_POINTER;
    logInfoMsg(m_hLog, "    to get Lun %d", id);
    return LookUp(m_Luns, id, ppLun);
}

HRESULT CMorvaneSubSystem::GetDrive(WORD id, CMorvaneDrive** ppDrive) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::GetDrive() - subsys %d ctrl %d", (m_Address[1].load() & 0xFFFF),
               (m_Address[0].load() & 0xFFFF));
    if (ppDrive == nullptr) return E_POINTER;
    logInfoMsg(m_hLog, "    to get Drive %d", id);
    return LookUp(m_Drives, id, ppDrive);
}

HRESULT CMorvaneSubSystem::GeController(WORD id, CMorvaneController** ppController) {
    TraceObject("CMorvaneSubSystem::GeController");
    if (ppController == nullptr) return E_POINTER;
    logInfoMsg(m_hLog, "    to get Ctrl %d", id);
    return LookUp(m_Controllers, id, ppController);
}

// ---------------------------------------------------------------------------------------------
// Refresh

HRESULT CMorvaneSubSystem::RefreshSubSystem(const BYTE* record) {
    const char* name = "CMorvaneSubSystem::RefreshSubSystem";
    TraceEnter(name);
    CMorvaneProvider* provider = nullptr;
    HRESULT hr = _LockProvider(&provider);
    if (FAILED(hr)) {
        TraceExit(name, hr);
        return hr;
    }
    hr = _RefreshProperties(record);
    if (SUCCEEDED(hr)) hr = _RefreshObjects();
    provider->Unlock();
    TraceExit(name, hr);
    return hr;
}

STDMETHODIMP CMorvaneSubSystem::Reenumerate() {
    const char* name = "CMorvaneSubSystem::Reenumerate";
    TraceEnter(name);
    logInfoMsg(m_hLog, "\tsubsys %d ctrl %d", (m_Address[1].load() & 0xFFFF), (m_Address[0].load() & 0xFFFF));
    HRESULT hr = RefreshSubSystem(nullptr);
    TraceExit(name, hr);
    return hr;
}
