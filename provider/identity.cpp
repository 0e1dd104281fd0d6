/*
 * Makes sure that a change reaches the object it was meant for, although ids on the array can be
 * reused and other hosts can change it at any time. A ChangeLock takes the array lock and then the
 * provider lock. Under it, Revalidate first checks that the LUN or drive is still the one its
 * subsystem holds, then reads the record under its id and compares identities. An object found
 * missing at either step has its gone flag set, and later calls answer VDS_E_OBJECT_DELETED
 * without asking the array. Read errors are kept apart from absence.
 */
#include "identity.h"

#include <cstring>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "drive.h"
#include "globals.h"
#include "lun.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

namespace {

// "the LUN's logical drive (LD 2)", "drive 7": what a reason says an object stands for.
std::string Named(RecordKind kind, USHORT id) {
    return kind == RecordKind::LogDrv ? "the LUN's logical drive (LD " + IdText(id) + ")" : "drive " + IdText(id);
}

// Publishes the reason and returns the code in one step, so callers can return its result
// directly. The text is built inside the try as well, because joining strings may throw and no
// exception may replace the HRESULT.
HRESULT Gone(RecordKind kind, USHORT id, const char* why) {
    try {
        PublishReason(VDS_E_OBJECT_DELETED, Named(kind, id) + " " + why);
    } catch (...) {
        // A reason that cannot be told is no failure of the call.
    }
    return VDS_E_OBJECT_DELETED;
}

}  // namespace

// Called once the array has accepted a change. A failed reread is logged but still answered with
// S_OK, since reporting a failure would make the caller believe that the change was not made.
HRESULT ChangeMade(HRESULT reread, const char* change) {
    if (FAILED(reread))
        logErrMsg(g_hLog, (uint32_t)reread, "\t%s is made; the objects are reread at the next refresh", change);
    return S_OK;
}

HRESULT GoneAlready(RecordKind kind, USHORT id) {
    return Gone(kind, id, "is no longer on the array: it was deleted, or found gone, before this call");
}

// The address is copied because Release must unlock the same place that was locked, even if the
// subsystem's address words change while the lock is held.
DWORD ArrayLock::Take(DWORD waitSeconds) {
    m_address[0] = m_pSubSystem->AddressWord0();
    m_address[1] = m_pSubSystem->AddressWord1();
    m_address[2] = m_pSubSystem->AddressWord2();
    uint64_t token = 0;
    const DWORD status = r7_lock(m_address[0], m_address[1], m_address[2], waitSeconds, &token);
    // A token of 0 would name no holder at the unlock; the lock is ours all the same.
    if (status == 0) m_token = token != 0 ? token : ~0ull;
    return status;
}

HRESULT ArrayLock::Acquire() {
    // The lock does not nest: a second Acquire takes nothing more, and a single Release gives it
    // up.
    if (m_token != 0) return S_OK;
    // Only the low 16 bits count: a word of 0x00030000 gives 0 and is refused, whatever its upper
    // half holds.
    if (m_pSubSystem == nullptr || (m_pSubSystem->AddressWord1() & 0xFFFF) == 0) return E_UNEXPECTED;
    const DWORD status = Take(ARRAY_LOCK_SECONDS);
    if (status != 0) {
        logErrMsg(g_hLog, status, "    r7_lock() failed");
        const HRESULT hr = StatusToHResult(status, E_FAIL);
        // A nonzero status must not come out as success, or the caller would go on without the
        // lock.
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

// Asks with a wait of 0 seconds and reports only whether the lock is held. A lock that is not free
// is logged as information, not as an error.
bool ArrayLock::TryAcquire() {
    if (m_token != 0) return true;
    if (m_pSubSystem == nullptr || (m_pSubSystem->AddressWord1() & 0xFFFF) == 0) return false;
    const DWORD status = Take(0);
    if (status != 0) logInfoMsg(g_hLog, "\tthe array lock is not free (status 0x%08x)", static_cast<unsigned>(status));
    return status == 0;
}

void ArrayLock::Release() {
    if (m_token == 0) return;
    // Undoes the substitution made in Take: a library token of 0 is kept as ~0, so that a nonzero
    // m_token can mean "held", and goes back to the library as 0.
    const uint64_t token = m_token == ~0ull ? 0 : m_token;
    // Cleared before the unlock, so a failed unlock is logged once and not tried again by a later
    // Release.
    m_token = 0;
    const DWORD status = r7_unlock(m_address[0], m_address[1], m_address[2], token);
    if (status != 0) logErrMsg(g_hLog, status, "    r7_unlock() failed");
}

// The array lock comes first, so the wait for it, which can last a while, does not keep other
// threads out of the provider. Every failure path gives back what it took, and m_hr holds the
// outcome that callers must check before changing anything.
ChangeLock::ChangeLock(CMorvaneSubSystem* pSubSystem, CMorvaneProvider* pProvider) : m_array(pSubSystem) {
    // Unloaded: the provider lock's own answer, before anything is asked of the array.
    if (pProvider != nullptr && pProvider->IsLockClosed()) {
        m_hr = E_POINTER;
        return;
    }
    // A subsystem that belongs to no provider or to another one is turned away before any lock is
    // taken; m_hr then keeps its initial value.
    if (pSubSystem == nullptr || pProvider == nullptr || pSubSystem->Provider() != pProvider) return;
    m_hr = m_array.Acquire();
    if (FAILED(m_hr)) return;
    m_hr = pProvider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(m_hr)) {
        m_array.Release();
        return;
    }
    // Discovery may have let go of the subsystem, or the provider gone to unload, meanwhile.
    if (pSubSystem->Provider() != pProvider || (pSubSystem->AddressWord1() & 0xFFFF) == 0) {
        pProvider->Unlock();
        m_array.Release();
        m_hr = E_UNEXPECTED;
        return;
    }
    // Set only when both locks are held and the recheck has passed, so the destructor never
    // unlocks a provider that a failure path has already unlocked.
    m_pLocked = pProvider;
}

// Releases in the reverse order of taking. After a failed construction both steps do nothing.
ChangeLock::~ChangeLock() {
    if (m_pLocked != nullptr) m_pLocked->Unlock();
    m_array.Release();
}

// Success with a null *ppRecord means that the array answered but holds nothing under this id;
// callers must test for it. The record lies inside reply, which must have room for the reply size
// of its kind and must outlive the use of the record.
HRESULT ReadRecord(CMorvaneSubSystem* pSubSystem, RecordKind kind, USHORT id, BYTE* reply, const BYTE** ppRecord) {
    *ppRecord = nullptr;
    if (pSubSystem == nullptr || (pSubSystem->AddressWord1() & 0xFFFF) == 0) return E_UNEXPECTED;
    const DWORD w0 = pSubSystem->AddressWord0(), w1 = pSubSystem->AddressWord1(), w2 = pSubSystem->AddressWord2();
    DWORD status = 0;
    const BYTE* record = nullptr;
    if (kind == RecordKind::LogDrv) {
        BYTE request[arraylib::ListRequest::kSize] = {};
        arraylib::ListRequest::SetFirstId(request, id);
        arraylib::ListRequest::SetCount(request, 1);
        status = r7_getLogDrvInfo(w0, w1, w2, request, reply, (uint32_t)arraylib::kLogDrvInfoReplySize);
        if (status != 0) {
            logErrMsg(g_hLog, status, "    r7_getLogDrvInfo() failed");
            return StatusToHResult(status, E_FAIL);
        }
        // The reply starts at the first LD from the id on: another id means none under it.
        if (decod_locateBufferLogDrvInfo(reply, (uint32_t)arraylib::kLogDrvInfoReplySize, id, &record) == 0 &&
            record != nullptr && arraylib::LogDrvInfo::LdId(record) == id)
            *ppRecord = record;
    } else {
        BYTE request[arraylib::InfoRequest::kSize] = {};
        arraylib::InfoRequest::SetFirstId(request, id);
        arraylib::InfoRequest::SetCount(request, 1);
        status = r7_getPhyDrvInfo(w0, w1, w2, request, reply, (uint32_t)arraylib::kPhyDrvInfoReplySize);
        if (status != 0) {
            logErrMsg(g_hLog, status, "    r7_getPhyDrvInfo() failed");
            return StatusToHResult(status, E_FAIL);
        }
        if (decod_locateBufferPhyDrvInfoPrecise(reply, (uint32_t)arraylib::kPhyDrvInfoReplySize, id, 0, &record) ==
                0 &&
            record != nullptr && arraylib::PhyDrvInfo::PdId(record) == id)
            *ppRecord = record;
    }
    return S_OK;
}

// The predicate is called only with a record that was found. A failed read is returned as it is
// and says nothing about whether the object still exists.
HRESULT CheckIdentity(CMorvaneSubSystem* pSubSystem, RecordKind kind, USHORT id,
                      const std::function<bool(const BYTE*)>& same, BYTE* reply, const BYTE** ppRecord) {
    *ppRecord = nullptr;
    const BYTE* record = nullptr;
    const HRESULT hr = ReadRecord(pSubSystem, kind, id, reply, &record);
    if (FAILED(hr)) return hr;
    if (record == nullptr || !same(record)) {
        logInfoMsg(g_hLog, "\t%s %d: the array holds %s under the id now", kind == RecordKind::LogDrv ? "LD" : "PD",
                   (int)id, record == nullptr ? "nothing" : "another one");
        return Gone(kind, id,
                    record == nullptr              ? "is no longer on the array"
                    : kind == RecordKind::LogDrv ? "is no longer on the array: another logical drive has its id now, and is left alone"
                                                   : "is no longer on the array: another drive has its id now, and is left alone");
    }
    *ppRecord = record;
    return S_OK;
}

namespace {

// The shape of both objects' checks: a gone object stays gone, one out of its subsystem's map is
// gone, and then the record under its id must name it.
template <class T>
HRESULT HeldIn(CMorvaneSubSystem* subsystem, T* self, USHORT id, HRESULT (CMorvaneSubSystem::*lookup)(WORD, T**),
               std::atomic<bool>& gone, RecordKind kind) {
    const char* what = kind == RecordKind::LogDrv ? "LD" : "PD";
    if (gone.load()) return GoneAlready(kind, id);
    // Tested before the lookup, so that a subsystem without a usable address gives E_UNEXPECTED
    // and does not mark the object as gone.
    if (subsystem == nullptr || (subsystem->AddressWord1() & 0xFFFF) == 0) return E_UNEXPECTED;
    T* held = nullptr;
    // Finding some object under the id is not enough: after a refresh the map may hold a new
    // object there, and the old one must not act in its place.
    if (SUCCEEDED((subsystem->*lookup)(id, &held)) && held == self) return S_OK;
    logInfoMsg(g_hLog, "\t%s %d: the object is no longer in the tree", what, (int)id);
    gone = true;
    return Gone(kind, id, "is no longer on the array, as a refresh of this provider found");
}

// The held argument is the result of CheckHeld; if it failed, the array is not asked. Only
// VDS_E_OBJECT_DELETED sets the flag, so after other errors a later call can still succeed.
HRESULT RevalidateIn(HRESULT held, CMorvaneSubSystem* subsystem, RecordKind kind, USHORT id,
                     const std::function<bool(const BYTE*)>& same, std::atomic<bool>& gone, BYTE* reply,
                     const BYTE** ppRecord) {
    *ppRecord = nullptr;
    HRESULT hr = held;
    if (SUCCEEDED(hr)) hr = CheckIdentity(subsystem, kind, id, same, reply, ppRecord);
    if (hr == VDS_E_OBJECT_DELETED) gone = true;
    return hr;
}

}  // namespace

HRESULT CMorvaneLun::CheckHeld() {
    return HeldIn(m_pSubSystem, this, GetLunId(), &CMorvaneSubSystem::GetLun, m_bGone, RecordKind::LogDrv);
}

HRESULT CMorvaneLun::Revalidate(BYTE* reply, const BYTE** ppRecord) {
    // Anything but S_OK from the comparison, S_FALSE included, counts as a different logical
    // drive.
    return RevalidateIn(CheckHeld(), m_pSubSystem, RecordKind::LogDrv, GetLunId(),
                        [this](const BYTE* r) { return IsSameLun(r) == S_OK; }, m_bGone, reply, ppRecord);
}

HRESULT CMorvaneDrive::CheckHeld() {
    return HeldIn(m_pSubSystem, this, GetDriveId(), &CMorvaneSubSystem::GetDrive, m_bGone, RecordKind::PhyDrv);
}

HRESULT CMorvaneDrive::Revalidate(BYTE* reply, const BYTE** ppRecord) {
    return RevalidateIn(CheckHeld(), m_pSubSystem, RecordKind::PhyDrv, GetDriveId(),
                        [this](const BYTE* r) { return IsSameDrive(r) == S_OK; }, m_bGone, reply, ppRecord);
}

// Brings the drive up to date only if its record differs from the one last read. An unchanged
// record returns early with *pChanged false; a differing one sets it to true even if Update then
// fails.
HRESULT CMorvaneDrive::Reread(bool* pChanged) {
    if (pChanged != nullptr) *pChanged = false;
    BYTE reply[arraylib::kPhyDrvInfoReplySize] = {};
    const BYTE* record = nullptr;
    HRESULT hr = Revalidate(reply, &record);
    // The failure test must come first: record is null unless Revalidate succeeded.
    if (FAILED(hr) || std::memcmp(record, m_PhyDrvInfo, DRIVE_RECORD_SIZE) == 0) return hr;
    logInfoMsg(g_hLog, "\tPD %d: the array's record differs from the one last read", (int)GetDriveId());
    hr = Update(record);
    // An LD another host made on the drive has no LUN here until a refresh: its extent is left
    // out, and the free space, which the array's configuration gives, is still the drive's.
    if (SUCCEEDED(hr) && FAILED(InitializeExtents()))
        logInfoMsg(g_hLog, "\tPD %d: extents as far as this tree knows its LUNs", (int)GetDriveId());
    if (pChanged != nullptr) *pChanged = true;
    return hr;
}
