// The subsystem object: lifecycle, the build and refresh of its tree, and lookups by library id.

#include "subsystem.h"

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "controller.h"
#include "drive.h"
#include "identity.h"
#include "lun.h"
#include "pass_reads.h"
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

// The records of the three lists as one pass read them, each record whole, in the library's
// order. Two reads of an array that nothing changed in between hold the same records.
struct TreeRecords {
    struct List {
        size_t stride = 0;
        std::vector<BYTE> bytes;
        size_t Count() const { return stride != 0 ? bytes.size() / stride : 0; }
        const BYTE* At(size_t i) const { return bytes.data() + i * stride; }
        // The trailer (marker, place in the reply, count of the reply) tells how the list was
        // read in batches, not what it holds.
        bool SameAs(const List& other) const {
            if (Count() != other.Count()) return false;
            for (size_t i = 0; i < Count(); ++i)
                if (std::memcmp(At(i), other.At(i), stride - 8) != 0) return false;
            return true;
        }
    };
    List controllers, drives, luns;
    bool SameAs(const TreeRecords& other) const {
        return controllers.SameAs(other.controllers) && drives.SameAs(other.drives) && luns.SameAs(other.luns);
    }
    void swap(TreeRecords& other) {
        controllers.bytes.swap(other.controllers.bytes);
        drives.bytes.swap(other.drives.bytes);
        luns.bytes.swap(other.luns.bytes);
    }
};

HRESULT CMorvaneSubSystem::_InitObjects() {
    TraceObject("CMorvaneSubSystem::_InitObjects");
    HRESULT hr = _SyncObjects(false);
    TraceExit("CMorvaneSubSystem::_InitObjects()", hr);
    return hr;
}

HRESULT CMorvaneSubSystem::_RefreshObjects() {
    TraceObject("CMorvaneSubSystem::_RefreshObjects");
    HRESULT hr = _SyncObjects(true);
    TraceExit("CMorvaneSubSystem::_RefreshObjects", hr);
    return hr;
}

// A pass reads the three lists whole before it changes anything, so that a list that cannot be
// read leaves every object under its key with its id. Another host may change the array while
// the pass reads it: a record listed may be gone by the time its own details are read (an LD
// whose disk array was deleted, an array holding an LD created after the list was read), and
// one list may be read before a change and the next after it (a drive that is a member of an
// array, and no LD of that array). When the pass fails, the lists are read again; when they
// differ from the ones it worked from, the array changed underneath and the pass runs again on
// the new lists, a bounded number of times.
//
// A host that changes the array faster than a pass reads it would make every pass fail, so the
// lists are read again under the array's configuration lock, which every host of this provider
// changes the array under, and the pass that runs again keeps it: from its list read to its last
// detail nothing changes then. The provider lock is held here, so the array lock is taken only
// when it can be had at once; when another holder has it, the lists are read and the pass runs
// without it, and the next one asks again. Only lists read under the lock that did not change
// mean the failure is the array's answer, and it is returned (but for an LD met that no list
// held, which only a change explains): the same lists read without it may be the same change
// met twice in step.
HRESULT CMorvaneSubSystem::_SyncObjects(bool refresh) {
    TreeRecords records;
    HRESULT hr = _ReadTree(refresh, &records);
    if (FAILED(hr)) return hr;
    ArrayLock held(this);
    for (unsigned pass = 1;; ++pass) {
        hr = _ApplyTree(refresh, records);
        held.Release();
        if (SUCCEEDED(hr) || hr == E_OUTOFMEMORY || pass >= TREE_READ_PASSES) break;
        // A little longer each time, so that the passes do not keep step with a host that
        // changes the array at a steady pace.
        Sleep(pass);
        const bool locked = held.TryAcquire();
        TreeRecords again;
        if (FAILED(_ReadTree(true, &again))) break;
        const bool same = again.SameAs(records);
        // An LD that the details name and the lists did not (the first failure of a pass whose
        // every object was made) was created, and perhaps deleted again, since the lists were
        // read: the array changed even when the lists read now are the same.
        if (locked && same && hr != VDS_E_OBJECT_NOT_FOUND) break;
        const int number = static_cast<int>(m_Address[1].load() & 0xFFFF);
        if (same && hr != VDS_E_OBJECT_NOT_FOUND)
            logInfoMsg(m_hLog,
                       "\tsubsys %d may have changed while it was read (the array lock is held elsewhere): pass %u",
                       number, pass + 1);
        else
            logInfoMsg(m_hLog, "\tsubsys %d changed while it was read: pass %u", number, pass + 1);
        if (locked) logInfoMsg(m_hLog, "\tsubsys %d: pass %u reads under the array lock", number, pass + 1);
        records.swap(again);
    }
    return hr;
}

// Every kind takes its records even when another kind failed: an object whose key moved must
// also take the record of its new id, or it would answer for another thing. The drives' extents
// follow the LUNs as far as they can; the pass answers its first failure.
HRESULT CMorvaneSubSystem::_ApplyTree(bool refresh, const TreeRecords& records) {
    // Each attempt reads the records its objects share (the LMM table, the disk arrays, the
    // ports) once, and afresh: an attempt after the array changed must not see the last one's.
    CPassReads pass(this);
    HRESULT hr = refresh ? _RefreshControllers(&records) : _InitControllers(records);
    HRESULT step = refresh ? _RefreshDrives(&records) : _InitDrives(records);
    if (SUCCEEDED(hr)) hr = step;
    step = refresh ? _RefreshLuns(&records) : _InitLuns(records);
    if (SUCCEEDED(hr)) hr = step;
    step = _UpdateDriveExtents();
    if (SUCCEEDED(hr)) hr = step;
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

// Reads the library's list of one kind in batches and copies every located record into a list.
// A query that fails ends the read with the library's mapped status: what a failed query did
// not report is not known to be gone.
namespace {

struct ListReader {
    Kind kind;
    bool refresh;
    DWORD w0, w1, w2;
    SHORT buses, slots;  // drives only

    HRESULT Run(BYTE* buffer, TreeRecords::List* out) {
        const char* step = KindStepName(kind, refresh);
        HRESULT hr = S_OK;
        DWORD running = 0;
        unsigned total = 0;
        unsigned requested = 0;
        long maxTotal = 0;
        switch (kind) {
        case Kind::Controller:
            requested = TREE_CONTROLLER_MAX;
            maxTotal = requested;
            out->stride = rec::CtrlInfo::kSize;
            break;
        case Kind::Drive:
            requested = slots > 0 ? static_cast<unsigned>(slots) : 0;
            maxTotal = static_cast<long>(buses) * static_cast<long>(slots);
            out->stride = rec::PhyDrvInfo::kSize;
            break;
        case Kind::Lun:
            requested = TREE_LUN_BATCH;
            maxTotal = TREE_LUN_MAX;
            out->stride = rec::LogDrvInfo::kSize;
            break;
        }
        out->bytes.clear();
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
                hr = StatusToHResult(status, E_FAIL);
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

            for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
                const uint8_t* record = nullptr;
                DWORD first = running;
                if (kind == Kind::Controller)
                    status = decod_locateBufferCtrlInfo(buffer, TREE_QUERY_BUFFER_SIZE, first, 0, &record);
                else if (kind == Kind::Drive)
                    status = decod_locateBufferPhyDrvInfo(buffer, TREE_QUERY_BUFFER_SIZE, first, 0, &record);
                else
                    status = decod_locateBufferLogDrvInfo(buffer, TREE_QUERY_BUFFER_SIZE, first, &record);
                // A record must lie whole inside the reply before it is copied out of it.
                if (status == 0 && record != nullptr &&
                    static_cast<size_t>(record - buffer) + out->stride > TREE_QUERY_BUFFER_SIZE)
                    status = DECOD_E_BAD_RECORD;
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
                try {
                    out->bytes.insert(out->bytes.end(), record, record + out->stride);
                } catch (...) {
                    hr = E_OUTOFMEMORY;
                }
            }
        }
        return hr;
    }
};

}  // namespace

HRESULT CMorvaneSubSystem::_ReadTree(bool refresh, TreeRecords* pRecords) {
    BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE));
    if (buffer == nullptr) return E_OUTOFMEMORY;
    const DWORD w0 = m_Address[0].load(), w1 = m_Address[1].load(), w2 = m_Address[2].load();
    ListReader controllers{Kind::Controller, refresh, w0, w1, w2, 0, 0};
    ListReader drives{Kind::Drive, refresh, w0, w1, w2, m_prop.sNumberOfInternalBuses, m_prop.sMaxNumberOfSlotsEachBus};
    ListReader luns{Kind::Lun, refresh, w0, w1, w2, 0, 0};
    HRESULT hr = controllers.Run(buffer, &pRecords->controllers);
    if (SUCCEEDED(hr)) hr = drives.Run(buffer, &pRecords->drives);
    if (SUCCEEDED(hr)) hr = luns.Run(buffer, &pRecords->luns);
    CoTaskMemFree(buffer);
    return hr;
}

// Gives the objects of one kind the records of a list. Every record is first matched to the
// object it names (the kind's identity test) and the keys change all at once, before any object
// is touched: an object never meets a key that another one still holds (ids exchanged, or a new
// thing under a gone thing's id) and is never left without a key. Then every matched object
// takes its record, every other record gets a new object, and the objects that no record names
// (the list was read whole) are let go. An object whose update fails stays under its key; the
// step answers the first failure.
template <class Same, class Update, class Create>
static HRESULT ApplyKind(CPrvR7ObjectMap& member, VDS_OBJECT_TYPE type, const TreeRecords::List& list,
                         WORD (*idOf)(const uint8_t*), Same same, Update update, Create create) {
    const size_t n = list.Count();
    // Whether any key changes: an object matched under another id, one matched by no record,
    // an empty entry. When none does (the usual refresh), the map stays as it is.
    bool rekeyed = false;
    std::vector<CMorvaneBase*> matched;
    std::vector<CMorvaneBase*> kept;  // the matched objects, sorted, for the let-go test below
    CPrvR7ObjectMap keyed;
    try {
        matched.assign(n, nullptr);
        std::vector<ObjectTypeAndPtr> candidates;
        std::vector<unsigned> keys;  // each candidate's key now
        candidates.reserve(member.size());
        keys.reserve(member.size());
        for (auto& kv : member) {
            if (kv.second.ptr == nullptr) {
                rekeyed = true;  // an empty entry goes
                continue;
            }
            candidates.push_back(kv.second);
            keys.push_back(kv.first);
        }
        // A candidate taken is skipped from then on; the search starts at the first one not
        // taken, which (records and objects both in id order) is nearly always the match.
        std::vector<bool> taken(candidates.size(), false);
        constexpr size_t kNone = static_cast<size_t>(-1);
        std::vector<size_t> matchedAt(n, kNone);
        size_t first = 0;
        for (size_t i = 0; i < n; ++i) {
            const BYTE* record = list.At(i);
            while (first < candidates.size() && taken[first]) ++first;
            for (size_t c = first; c < candidates.size(); ++c) {
                if (taken[c] || !same(candidates[c].ptr, record)) continue;
                matchedAt[i] = c;
                if (keys[c] != idOf(record)) rekeyed = true;
                taken[c] = true;
                break;
            }
        }
        // Keys unchanged cannot clash (the map held each once); new keys go in record order, and
        // a record whose id an earlier one took keeps no object. The entry is borrowed: its
        // reference passes to the new map with it.
        for (size_t i = 0; i < n; ++i) {
            if (matchedAt[i] == kNone) continue;
            const ObjectTypeAndPtr& entry = candidates[matchedAt[i]];
            if (!rekeyed || keyed.emplace_hint(keyed.end(), idOf(list.At(i)), entry)->second.ptr == entry.ptr)
                matched[i] = entry.ptr;
        }
        kept.reserve(n);
        for (CMorvaneBase* m : matched)
            if (m != nullptr) kept.push_back(m);
        if (kept.size() != candidates.size() && !rekeyed) {
            // An object no record names goes: the map is made again without it.
            rekeyed = true;
            for (size_t i = 0; i < n; ++i)
                if (matched[i] != nullptr) keyed.emplace_hint(keyed.end(), idOf(list.At(i)), candidates[matchedAt[i]]);
        }
        std::sort(kept.begin(), kept.end());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    CPrvR7ObjectMap previous;
    if (rekeyed) {
        for (auto& kv : keyed) kv.second.type = type;
        previous.swap(member);
        member.swap(keyed);
    } else {
        // Every object keeps its key: the entries are the same; only their type is set anew.
        keyed.clear();
        for (auto& kv : member) kv.second.type = type;
    }

    HRESULT hr = S_OK;
    for (size_t i = 0; i < n; ++i) {
        const BYTE* record = list.At(i);
        HRESULT step = matched[i] != nullptr ? update(matched[i], record) : create(record);
        if (FAILED(step) && SUCCEEDED(hr)) hr = step;
    }
    for (auto& kv : previous) {
        if (kv.second.ptr == nullptr) continue;
        if (!std::binary_search(kept.begin(), kept.end(), kv.second.ptr)) ReleaseEntry(kv.second);
    }
    previous.clear();
    return hr;
}

HRESULT CMorvaneSubSystem::_ApplyControllers(const TreeRecords& records) {
    return ApplyKind(
        m_Controllers, VDS_OT_CONTROLLER, records.controllers, &rec::CtrlInfo::CtrlId,
        [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneController*>(o)->IsSameController(r) == 0; },
        [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneController*>(o)->Update(r, FALSE); },
        [this](const BYTE* r) { return _CreateController(r, nullptr); });
}

HRESULT CMorvaneSubSystem::_ApplyDrives(const TreeRecords& records) {
    return ApplyKind(
        m_Drives, VDS_OT_DRIVE, records.drives, &rec::PhyDrvInfo::PdId,
        [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneDrive*>(o)->IsSameDrive(r) == S_OK; },
        [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneDrive*>(o)->Update(r); },
        [this](const BYTE* r) { return _CreateDrive(r, nullptr); });
}

HRESULT CMorvaneSubSystem::_ApplyLuns(const TreeRecords& records) {
    return ApplyKind(
        m_Luns, VDS_OT_LUN, records.luns, &rec::LogDrvInfo::LdId,
        [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneLun*>(o)->IsSameLun(r) == S_OK; },
        [](CMorvaneBase* o, const BYTE* r) { return static_cast<CMorvaneLun*>(o)->Update(r, false); },
        [this](const BYTE* r) { return _CreateLun(r, nullptr); });
}

// Building: the build's trace line, then the records under the provider lock (discovery holds
// it already; the building steps take it once more, as every step that makes objects does).
HRESULT CMorvaneSubSystem::_BuildKind(const char* line, HRESULT (CMorvaneSubSystem::*apply)(const TreeRecords&),
                                      const TreeRecords& records) {
    logInfoMsg(m_hLog, line, (m_Address[1].load() & 0xFFFF), (m_Address[0].load() & 0xFFFF));
    CMorvaneProvider* provider = m_pProvider.load();
    HRESULT hr = provider ? provider->Lock(PROVIDER_LOCK_INFINITE) : E_UNEXPECTED;
    if (FAILED(hr)) return hr;
    hr = (this->*apply)(records);
    provider->Unlock();
    return hr;
}

HRESULT CMorvaneSubSystem::_InitControllers(const TreeRecords& records) {
    return _BuildKind("CMorvaneSubSystem::_InitControllers() - subsys %d ctrl %d",
                      &CMorvaneSubSystem::_ApplyControllers, records);
}

HRESULT CMorvaneSubSystem::_InitDrives(const TreeRecords& records) {
    return _BuildKind("CMorvaneSubSystem::_InitDrives() - subsys %d ctrl %d", &CMorvaneSubSystem::_ApplyDrives,
                      records);
}

HRESULT CMorvaneSubSystem::_InitLuns(const TreeRecords& records) {
    return _BuildKind("CMorvaneSubSystem::_InitLuns() - subsys %d ctrl %d", &CMorvaneSubSystem::_ApplyLuns, records);
}

// Refreshing, with the provider lock held by the caller. Without records the step reads the
// list of its own kind first (a LUN extension rereads drives and LUNs alone).
template <class Apply>
static HRESULT RefreshStep(const char* name, ListReader reader, TreeRecords::List TreeRecords::*list,
                           const TreeRecords* pRecords, Apply apply) {
    TraceEnter(name);
    HRESULT hr = S_OK;
    TreeRecords own;
    if (pRecords == nullptr) {
        BYTE* buffer = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE));
        hr = buffer ? reader.Run(buffer, &(own.*list)) : E_OUTOFMEMORY;
        CoTaskMemFree(buffer);
        pRecords = &own;
    }
    if (SUCCEEDED(hr)) hr = apply(*pRecords);
    TraceExit(name, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::_RefreshControllers(const TreeRecords* pRecords) {
    ListReader reader{Kind::Controller, true, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(), 0, 0};
    return RefreshStep("CMorvaneSubSystem::_RefreshControllers", reader, &TreeRecords::controllers, pRecords,
                       [this](const TreeRecords& r) { return _ApplyControllers(r); });
}

HRESULT CMorvaneSubSystem::_RefreshDrives(const TreeRecords* pRecords) {
    ListReader reader{Kind::Drive, true, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(),
                      m_prop.sNumberOfInternalBuses, m_prop.sMaxNumberOfSlotsEachBus};
    return RefreshStep("CMorvaneSubSystem::_RefreshDrives", reader, &TreeRecords::drives, pRecords,
                       [this](const TreeRecords& r) { return _ApplyDrives(r); });
}

HRESULT CMorvaneSubSystem::_RefreshLuns(const TreeRecords* pRecords) {
    ListReader reader{Kind::Lun, true, m_Address[0].load(), m_Address[1].load(), m_Address[2].load(), 0, 0};
    return RefreshStep("CMorvaneSubSystem::_RefreshLuns", reader, &TreeRecords::luns, pRecords,
                       [this](const TreeRecords& r) { return _ApplyLuns(r); });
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
