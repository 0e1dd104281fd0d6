// What every change of the tree does before it acts on the array: it takes the array's
// configuration lock, then the provider lock, and rereads the record of the thing it changes.
//
// An object stands for one thing on the array, known by what the array keeps for it: a logical
// drive by its WWN and serial number, a physical drive by its model and serial number. The LD
// or PD id is only the address the library knows it under today; another host may delete the
// thing and make a new one under the same id. A change acts only when the record under the id
// still names the object's own thing; otherwise it changes nothing and the object is gone
// (VDS_E_OBJECT_DELETED from then on).
//
// Lock order: the array lock first, the provider lock after it. Nobody waits for the array lock
// while holding the provider lock, so readers are never held up behind another host's lock.
#pragma once

#include <cstdint>
#include <functional>

#include <vds/vds.h>

class CMorvaneProvider;
class CMorvaneSubSystem;

// Seconds the array's configuration lock is asked for (its lease, and the longest wait).
inline constexpr DWORD ARRAY_LOCK_SECONDS = 120;

// The array's configuration lock of one subsystem, given back (with its own token) when the
// guard goes. Waited for only by a thread that holds no provider lock.
class ArrayLock {
public:
    explicit ArrayLock(const CMorvaneSubSystem* pSubSystem) : m_pSubSystem(pSubSystem) {}
    ~ArrayLock() { Release(); }
    ArrayLock(const ArrayLock&) = delete;
    ArrayLock& operator=(const ArrayLock&) = delete;

    // Waits for the lock (r7_lock with ARRAY_LOCK_SECONDS); the library's status as an HRESULT.
    HRESULT Acquire();
    // Takes the lock only if it can be had at once (r7_lock without a wait, its lease
    // ARRAY_LOCK_SECONDS), so a thread that holds the provider lock may ask: true when held now.
    // Another holder, or a call that fails, leaves the caller to go on without it.
    bool TryAcquire();
    void Release();
    bool Held() const { return m_token != 0; }

private:
    // r7_lock on the subsystem's address, waiting up to `waitSeconds` (0: one try; the lease is
    // then the library's own 120 s); the library's status.
    DWORD Take(DWORD waitSeconds);

    const CMorvaneSubSystem* m_pSubSystem;
    DWORD m_address[3] = {0, 0, 0};
    uint64_t m_token = 0;
};

// The guard of one change: the array lock, then the provider lock. Result() fails when either
// could not be had; the provider lock is given back before the array lock.
class ChangeLock {
public:
    ChangeLock(CMorvaneSubSystem* pSubSystem, CMorvaneProvider* pProvider);
    ~ChangeLock();
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

    HRESULT Result() const { return m_hr; }

private:
    ArrayLock m_array;
    CMorvaneProvider* m_pLocked = nullptr;
    HRESULT m_hr = E_UNEXPECTED;
};

enum class RecordKind { LogDrv, PhyDrv };

// Reads the record of one LD or PD by id into reply (kLogDrvInfoReplySize or
// kPhyDrvInfoReplySize bytes). S_OK with *ppRecord null when the array holds nothing under the
// id; the library's error otherwise.
HRESULT ReadRecord(CMorvaneSubSystem* pSubSystem, RecordKind kind, USHORT id, BYTE* reply, const BYTE** ppRecord);

// The identity check of every change, under the provider lock: rereads the record under the id
// and asks `same` whether it names the object's thing. S_OK with *ppRecord pointing at the fresh
// record in reply; VDS_E_OBJECT_DELETED when the array holds another thing or nothing under the
// id; a failed read answers its error (the object is not judged gone on it).
HRESULT CheckIdentity(CMorvaneSubSystem* pSubSystem, RecordKind kind, USHORT id,
                      const std::function<bool(const BYTE*)>& same, BYTE* reply, const BYTE** ppRecord);

// The end of a change the array has made: rereads of the objects it touched that fail (`reread`)
// leave them as last read until the next refresh, and are logged; the change itself is done, and
// the call says so (S_OK) rather than have its caller take it for one that did not happen.
HRESULT ChangeMade(HRESULT reread, const char* change);

// Why an object is gone, for its caller: VDS_E_OBJECT_DELETED, with the reason that the object
// (the LUN of LD `id`, or drive `id`) was found gone by an earlier call, in the thread's error object.
HRESULT GoneAlready(RecordKind kind, USHORT id);
