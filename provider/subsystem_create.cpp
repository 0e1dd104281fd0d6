// Creating a LUN: IVdsSubSystem::CreateLun checks its arguments and starts a worker through a
// CMorvaneAsyncCreateLun; the worker sizes the LUN on one candidate drive list after the other
// and, on the first that takes it, creates the disk array or the logical drive under the array
// library's lock, brings the new LUN into the tree, refreshes its drives and maps it for the
// initiators of the unmasking list.
//
// The worker holds the provider lock while it builds and checks the candidate lists and
// around each attempt, so that no refresh changes the drive map, the drives' extents or the
// LUN map under it. Once a logical drive exists, the operation ends with the outcome of that
// attempt: a later failing step must not make a second logical drive for the same request.

#include <cstring>
#include <string>
#include <new>
#include <vector>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "async.h"
#include "drive.h"
#include "identity.h"
#include "lun.h"
#include "lun_create.h"
#include "masking.h"
#include "pass_reads.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

namespace rec = arraylib;

namespace {

// A parameter block the array calls invalid carries, in a creation, the caller's stripe size
// whenever the hints name one.
HRESULT CreationRefusal(DWORD status, const VDS_HINTS* pHints) {
    if (status == 0x200B && pHints != nullptr && pHints->ulStripeSize != 0) return VDS_E_INVALID_STRIPE_SIZE;
    return StatusToHResult(status, E_FAIL);
}

// Drives are read back one at a time into a buffer of one record.
constexpr DWORD kPhyDrvReplySize = rec::kPhyDrvInfoReplySize;
constexpr DWORD kLogDrvReplySize = rec::kLogDrvInfoReplySize;

void FillLogDrvBlock(BYTE* block, USHORT ldId, USHORT raidLevel, ULONGLONG ullSize, ULONGLONG ullStripeSize,
                     const VDS_HINTS* pHints) {
    rec::AddLogDrvParam::SetNumLogDrv(block, 1);
    rec::AddLogDrvParam::SetInitMode(block, 1);
    rec::AddLogDrvParam::SetUseMaxSize(block, ullSize == 0 ? 1 : 0);
    rec::AddLogDrvParam::SetOnline(block, 1);
    rec::AddLogDrvParam::SetRaidLevel(block, raidLevel);
    rec::AddLogDrvParam::SetLdId(block, ldId);
    rec::AddLogDrvParam::SetCachePolicy(block, CMorvaneLun::MapCachePolicy_VDSToMorvane(pHints));
    rec::AddLogDrvParam::SetStripeSize(block, static_cast<uint32_t>(ullStripeSize >> 9));
    rec::AddLogDrvParam::SetSize(block, ullSize >> 9);
}

// Whether a drive list, as the tree holds its drives now, is still the list it was built as:
// free drives that can take data, or members of one disk array. A refresh on another thread
// may have found a free drive failed, pulled, made a spare or taken into an array, or a member
// gone from its array, while the creation let go of the provider lock.
bool ListStillStands(CPrvR7ObjectMap* pDriveList) {
    CMorvaneDrive* first = pDriveList->empty() ? nullptr : DriveOfEntry(pDriveList->begin()->second);
    if (first == nullptr) return true;
    const bool free = !first->IsAllocated();
    for (auto& e : *pDriveList) {
        CMorvaneDrive* d = DriveOfEntry(e.second);
        if (d == nullptr) continue;
        if (free ? d->IsAllocated() || !d->CanTakeData() : !d->IsAllocated() || d->GetArrayId() != first->GetArrayId())
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IVdsSubSystem::CreateLun

STDMETHODIMP CMorvaneSubSystem::CreateLun(VDS_LUN_TYPE type, ULONGLONG ullSizeInBytes, VDS_OBJECT_ID* pDriveIdArray,
                                          LONG lNumberOfDrives, LPWSTR pwszUnmaskingList, VDS_HINTS* pHints,
                                          IVdsAsync** ppAsync) {
    static const char kName[] = "CMorvaneSubSystem::CreateLun";
    logInfoMsg(m_hLog, "CMorvaneSubSystem::CreateLun() - subsys %d ctrl %d", AddressWord1() & 0xFFFF,
               AddressWord0() & 0xFFFF);
    HRESULT hr = S_OK;
    if (ppAsync != nullptr) *ppAsync = nullptr;
    if (pwszUnmaskingList == nullptr || pHints == nullptr || ppAsync == nullptr)
        hr = E_INVALIDARG;
    else if (lNumberOfDrives < 0 || (lNumberOfDrives > 0 && pDriveIdArray == nullptr))
        hr = E_INVALIDARG;
    else
        hr = ValidateLunType(type);
    if (SUCCEEDED(hr) && (Provider() == nullptr || AddressWord1() == 0)) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = ValidateDriveIdArray(lNumberOfDrives, pDriveIdArray);
    if (SUCCEEDED(hr)) {
        LogCreateLunParameters(type, ullSizeInBytes, pDriveIdArray, lNumberOfDrives, pwszUnmaskingList, pHints);
        hr = _StartCreateLunAsync(type, ullSizeInBytes, pDriveIdArray, lNumberOfDrives, pwszUnmaskingList, pHints,
                                  ppAsync);
    }
    TraceExit(kName, hr);
    return hr;
}

// No drive list took the LUN: the failure that says most, with its reason; no list at all is too
// few drives.
static HRESULT EndWithoutLun(bool tried, KeptRefusal* pKept, LONG lNumberOfDrives) {
    if (!tried) pKept->Offer(VDS_E_NOT_ENOUGH_DRIVE);
    const HRESULT hr = FAILED(pKept->Result()) ? pKept->Result() : VDS_E_NOT_ENOUGH_DRIVE;
    if (pKept->HasReason()) {
        pKept->Publish(hr);
    } else if (!tried) {
        try {
            PublishReason(hr, lNumberOfDrives > 0 ? "none of the named drives can take a new LUN"
                                                  : "no free drive or disk array can take a new LUN");
        } catch (...) {
        }
    }
    return hr;
}

HRESULT CMorvaneSubSystem::ValidateDriveIdArray(LONG lNumberOfDrives, VDS_OBJECT_ID* pDriveIdArray) {
    if (lNumberOfDrives > 0 && pDriveIdArray == nullptr) return E_INVALIDARG;
    CMorvaneProvider* provider = Provider();
    for (LONG i = 0; i < lNumberOfDrives; ++i) {
        if (provider == nullptr) return E_UNEXPECTED;
        CMorvaneDrive* drive = nullptr;
        HRESULT hr = provider->GetDrive(pDriveIdArray[i], &drive);
        // A drive of another subsystem is not found here either.
        const bool ours = SUCCEEDED(hr) && drive != nullptr && drive->GetSubSystemObject() == this;
        if (drive != nullptr) drive->GetVdsUnknown()->Release();
        if (!ours) return VDS_E_OBJECT_NOT_FOUND;
    }
    return S_OK;
}

void CMorvaneSubSystem::LogCreateLunParameters(VDS_LUN_TYPE type, ULONGLONG ullSize, VDS_OBJECT_ID* pDriveIdArray,
                                               LONG lNumberOfDrives, LPWSTR pwszUnmaskingList, VDS_HINTS* pHints) {
    if (m_hLog == 0) return;
    logInfoMsg(m_hLog, "CMorvaneSubSystem::LogCreateLunParameters()");
    logInfoMsg(m_hLog, "    type %d, size %I64u", (int)type, ullSize);
    logInfoMsg(m_hLog, "    num of drives = %d", (int)lNumberOfDrives);
    for (LONG i = 0; i < lNumberOfDrives && pDriveIdArray != nullptr; ++i) {
        char text[GUID_TEXT_SIZE];
        FormatGuid(text, &pDriveIdArray[i]);
        logInfoMsg(m_hLog, "     drive %s", text);
    }
    if (pwszUnmaskingList != nullptr)
        logInfoMsg(m_hLog, "    unmasking list %S", pwszUnmaskingList);
    else
        logInfoMsg(m_hLog, "    no unmasking list");
    CMorvaneLun::LogHints(pHints);
}

HRESULT CMorvaneSubSystem::_StartCreateLunAsync(VDS_LUN_TYPE type, ULONGLONG ullSize, VDS_OBJECT_ID* pDriveIdArray,
                                                LONG lNumberOfDrives, LPWSTR pwszUnmaskingList, VDS_HINTS* pHints,
                                                IVdsAsync** ppAsync) {
    if (ppAsync == nullptr || pHints == nullptr || pwszUnmaskingList == nullptr) return E_INVALIDARG;
    CComObject<CMorvaneAsyncCreateLun>* async = nullptr;
    CComObject<CMorvaneAsyncCreateLun>::CreateInstance(&async);
    if (async == nullptr) return E_OUTOFMEMORY;
    // The worker's reference.
    async->AddRef();
    HRESULT hr = async->Initialize();
    if (FAILED(hr)) {
        async->Release();
        return hr;
    }

    CreateLunArg arg;
    std::memset(&arg, 0, sizeof(arg));
    if (lNumberOfDrives > 0) {
        arg.pDriveIdArray = static_cast<VDS_OBJECT_ID*>(CoTaskMemAlloc(sizeof(VDS_OBJECT_ID) * lNumberOfDrives));
        if (arg.pDriveIdArray == nullptr) {
            logErrMsg(m_hLog, R7_STATUS_NO_MEMORY, "    alloc arg.pDriveIdArray failed");
            async->Release();
            return E_OUTOFMEMORY;
        }
        std::memcpy(arg.pDriveIdArray, pDriveIdArray, sizeof(VDS_OBJECT_ID) * lNumberOfDrives);
    }
    arg.type = type;
    // The array makes whole sectors: a size between two is rounded up, never cut down.
    arg.ullSize = RoundUpToSector(ullSize);
    arg.lNumberOfDrives = lNumberOfDrives;
    arg.hints = *pHints;
    hr = CloneString(&arg.pwszUnmaskingList, pwszUnmaskingList);
    if (FAILED(hr) || arg.pwszUnmaskingList == nullptr) {
        CoTaskMemFree(arg.pDriveIdArray);
        async->Release();
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    // Counted in before it starts, so that an unload never releases what the worker uses.
    CMorvaneProvider* provider = Provider();
    if (provider == nullptr || !provider->EnterWorker()) {
        CoTaskMemFree(arg.pDriveIdArray);
        CoTaskMemFree(arg.pwszUnmaskingList);
        async->Release();
        return provider == nullptr ? E_UNEXPECTED : VDS_E_PROVIDER_EXITING;
    }
    arg.pProvider = provider;
    static_cast<IVdsSubSystem*>(this)->AddRef();
    arg.pSubSystem = this;
    arg.pfnRoutine = &CMorvaneSubSystem::StartCreateLun;

    // The caller's reference must exist before the worker can give back its own.
    async->AddRef();
    hr = async->StartWork(&arg);
    if (SUCCEEDED(hr)) {
        *ppAsync = static_cast<IVdsAsync*>(async);
        return S_OK;
    }
    // The async object took over the unmasking-list copy with the block and frees it itself.
    async->Release();
    async->Release();
    static_cast<IVdsSubSystem*>(this)->Release();
    CoTaskMemFree(arg.pDriveIdArray);
    provider->LeaveWorker();
    return hr;
}

// ---------------------------------------------------------------------------------------------
// The worker

DWORD CMorvaneSubSystem::StartCreateLun(CreateLunArg* pArg) {
    logInfoMsg(g_hLog, "StartCreateLun()");
    CMorvaneSubSystem* sub = pArg->pSubSystem;
    CMorvaneAsyncCreateLun* async = pArg->pAsync;
    const BOOL bAllDrives = pArg->lNumberOfDrives == 0;
    ULONG percent = 0;
    HRESULT hr = S_OK;
    CPrvR7ObjectMap* candidates = nullptr;
    InitiatorEntry* entries = nullptr;
    USHORT count = 0;

    // Counted in by the caller: the provider and its tree outlive this thread's use of them.
    CMorvaneProvider* provider = pArg->pProvider;

    {
        CreateTreeLock lock(sub);
        hr = lock.Result();
        // Without a free LD id nothing can be made; the array is not asked for one.
        if (SUCCEEDED(hr) && sub->_NoFreeLdId()) hr = sub->_RefuseNoFreeLdId();
        if (SUCCEEDED(hr)) hr = sub->GetCandidateDriveList(pArg->lNumberOfDrives, pArg->pDriveIdArray, &candidates);
        if (FAILED(hr) || candidates == nullptr) {
            if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
            logErrMsg(g_hLog, static_cast<DWORD>(hr),
                      "\tGetCandicateDriveList() failed or no drives available for create lun");
            logErrMsg(g_hLog, static_cast<DWORD>(hr), "\tcheck lun map failed");
        } else if (async->IsWorkCanceled()) {
            // A cancel that came in time ends the operation before anything is looked at.
            hr = VDS_E_OPERATION_CANCELED;
        } else {
            percent = 5;
            async->SetStatus(percent, TRUE, VDS_E_OPERATION_PENDING);
            hr = ParseUnmaskingList(pArg->pwszUnmaskingList, nullptr, &entries, &count);
            if (SUCCEEDED(hr)) hr = sub->CheckLunMask(entries, &count, 1, 0xFFFF);
            if (FAILED(hr)) logErrMsg(g_hLog, static_cast<DWORD>(hr), "\tcheck lun map failed");
        }
    }

    if (SUCCEEDED(hr)) {
        percent = 10;
        async->SetStatus(percent, TRUE, VDS_E_OPERATION_PENDING);
        const ULONG lists = static_cast<ULONG>(candidates->size());
        const ULONG step = lists != 0 ? 90 / lists : 0;
        bool created = false;
        bool tried = false;
        // Of the lists' failures the operation ends with the one that says most, and its reason.
        KeptRefusal kept;
        bool rebuilt = false;
        for (auto it = candidates->begin(); it != candidates->end() && SUCCEEDED(hr);) {
            if (async->IsWorkCanceled()) break;
            if (it->second.pList == nullptr) {
                hr = E_UNEXPECTED;
                logErrMsg(g_hLog, static_cast<DWORD>(hr), "    pMapDrive is NULL");
                percent += step;
                async->SetStatus(percent, TRUE, VDS_E_OPERATION_PENDING);
                break;
            }
            BOOL ldCreated = FALSE;
            BOOL stale = FALSE;
            ArrayLock arrayLock(sub);
            for (;;) {
                {
                    CreateTreeLock lock(sub);
                    hr = lock.Result();
                    if (SUCCEEDED(hr))
                        hr = sub->_TryCreateLun(pArg->type, pArg->ullSize, bAllDrives, it->second.pList, entries,
                                                count, &pArg->hints, async, &arrayLock, &ldCreated,
                                                rebuilt ? nullptr : &stale);
                }
                // S_FALSE: the list takes the LUN, and the array lock is wanted. It is waited for
                // without the provider lock, and the list is sized again under both.
                if (hr != S_FALSE) break;
                hr = async->IsWorkCanceled() ? VDS_E_OPERATION_CANCELED : arrayLock.Acquire();
                if (SUCCEEDED(hr) && provider->IsUnloading()) hr = VDS_E_PROVIDER_EXITING;
                if (FAILED(hr)) break;
            }
            if (SUCCEEDED(hr) && stale) {
                // A drive of the list moved in the array's configuration (another host or the
                // array itself took it into an array or out of one): every drive was read again,
                // and the lists are built anew from what the array holds now, once.
                rebuilt = true;
                kept.Reset();
                CPrvR7ObjectMap* fresh = nullptr;
                {
                    CreateTreeLock lock(sub);
                    hr = lock.Result();
                    if (SUCCEEDED(hr))
                        hr = sub->GetCandidateDriveList(pArg->lNumberOfDrives, pArg->pDriveIdArray, &fresh);
                    if (SUCCEEDED(hr) && fresh == nullptr) hr = E_UNEXPECTED;
                    if (SUCCEEDED(hr)) {
                        ReleaseMapDriveList(&candidates);
                        candidates = fresh;
                    }
                }
                if (FAILED(hr)) break;
                it = candidates->begin();
                continue;
            }
            tried = true;
            if (SUCCEEDED(hr)) {
                created = true;
                break;
            }
            logErrMsg(g_hLog, static_cast<DWORD>(hr), "    _TryCreateLun() failed");
            // The logical drive was made and taken back (or could not be): a second one must not follow.
            if (ldCreated || hr == VDS_E_PROVIDER_EXITING) break;
            kept.Offer(hr);
            hr = S_OK;
            percent += step;
            async->SetStatus(percent, TRUE, VDS_E_OPERATION_PENDING);
            ++it;
        }
        // No drive list took the LUN: the operation failed, and says so in QueryStatus too.
        if (SUCCEEDED(hr) && !created) {
            if (async->IsWorkCanceled())
                hr = VDS_E_OPERATION_CANCELED;
            else
                hr = EndWithoutLun(tried, &kept, pArg->lNumberOfDrives);
        }
    }

    ReleaseMapDriveList(&candidates);
    CoTaskMemFree(entries);
    if (SUCCEEDED(hr)) {
        percent = 100;
    } else {
        async->SetOutput(nullptr);  // a failed operation hands out nothing
        if (hr == VDS_E_NOT_ENOUGH_SPACE) sub->_ExplainNoSpace(pArg);
        async->SetReason(TakeReason(hr));
    }
    async->SetStatus(percent, TRUE, hr);

    // Everything of the block is given back before the reference on the async object, which
    // holds the block.
    CoTaskMemFree(pArg->pDriveIdArray);
    pArg->pDriveIdArray = nullptr;
    pArg->pSubSystem = nullptr;
    pArg->pAsync = nullptr;
    pArg->pProvider = nullptr;
    static_cast<IVdsSubSystem*>(sub)->Release();
    logInfoMsg(g_hLog, "StartCreateLun() thread quit with result %d", (int)hr);
    provider->LeaveWorker();
    static_cast<IVdsAsync*>(async)->Release();
    return 0;
}

void CMorvaneSubSystem::_ExplainNoSpace(CreateLunArg* pArg) {
    try {
        // The sizing's own words, when it had any: they say why nothing fits at all.
        const std::string sizing = TakeReasonText(VDS_E_NOT_ENOUGH_SPACE);
        std::string where;
        {
            CreateTreeLock lock(this);
            if (SUCCEEDED(lock.Result())) where = NamedDriveWords(Provider(), pArg->lNumberOfDrives, pArg->pDriveIdArray);
        }
        ULONGLONG max = 0;
        const HRESULT hr =
            QueryMaxLunCreateSize(pArg->type, pArg->pDriveIdArray, pArg->lNumberOfDrives, &pArg->hints, &max);
        // The query leaves its reason for an answer of 0: the one of the same code is the same.
        const std::string query = TakeReasonText(VDS_E_NOT_ENOUGH_SPACE);
        SetErrorInfo(0, nullptr);
        const std::string type = LunTypeWords(pArg->type);
        if (SUCCEEDED(hr) && max != 0)
            PublishReason(VDS_E_NOT_ENOUGH_SPACE, "the largest " + type + " LUN" + where + " is " + SizeWords(max));
        else if (!sizing.empty())
            PublishReason(VDS_E_NOT_ENOUGH_SPACE, sizing);
        else
            PublishReason(VDS_E_NOT_ENOUGH_SPACE, !query.empty() ? query : "no " + type + " LUN fits" + where);
    } catch (...) {
        // A reason that cannot be made is no failure of the operation.
    }
}

HRESULT CMorvaneSubSystem::_TryCreateLun(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                         CPrvR7ObjectMap* pDriveList, InitiatorEntry* pEntries, USHORT count,
                                         VDS_HINTS* pHints, CMorvaneAsyncCreateLun* pAsync, ArrayLock* pArrayLock,
                                         BOOL* pbLdCreated, BOOL* pbStale) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLun()");
    // Under the array lock the drives the sizing chose are reread before anything is sent:
    // another host, the array's console or the array itself may have failed, pulled or used one
    // since the tree was read. A list whose drives changed is sized again on what they are now;
    // each drive is read once per attempt, and the drives a new sizing chooses are read in turn.
    const bool recheck = pArrayLock != nullptr && pArrayLock->Held();
    // The reread below sees what changed since the tree last read a drive; what a refresh read
    // while the array lock was waited for is in the tree already. A list that no longer stands
    // is built anew, as a creation started now would build it.
    if (recheck && pbStale != nullptr && !ListStillStands(pDriveList)) {
        logInfoMsg(m_hLog, "    a drive of the list moved while the array lock was waited for");
        const HRESULT hr = _RereadEveryDrive();
        if (SUCCEEDED(hr)) *pbStale = TRUE;
        return hr;
    }
    std::vector<USHORT> reread;
    bool arrayReread = false;
    for (;;) {
        CPrvR7ObjectMap* list = nullptr;
        HRESULT hr = CloneR7ObjectMap(&list, pDriveList);
        if (FAILED(hr)) return hr;
        USHORT raid = 0;
        ULONGLONG size = 0, stripe = 0;
        if (pDriveList->empty()) {
            // Every drive of the list left it at the reread.
            hr = VDS_E_NOT_ENOUGH_DRIVE;
            try {
                PublishReason(hr, "no drive of the list can take data now");
            } catch (...) {
            }
        } else {
            hr = _TryCreateLunCalculate(type, ullSize, bAllDrives, list, pHints, &raid, &size, &stripe);
        }
        // Too little room on a disk array as the tree last saw it: another host may have freed
        // some since, deleting an LD there, or deleted the array's last LD and the array with it.
        // Before the list is refused its array is read as it is now (one r7_getDiskArrayConfig,
        // once per attempt), and the list sized again when its room differs, as the size query
        // sizes it. A LUN as large as the array allows is sized so too, under the array lock (the
        // same one read): another host may have freed or taken room there. A creation of a
        // given size that fits reads nothing more than it did.
        if ((hr == VDS_E_NOT_ENOUGH_SPACE || (SUCCEEDED(hr) && ullSize == 0 && recheck)) && !arrayReread) {
            arrayReread = true;
            bool roomChanged = false, arrayMoved = false;
            const HRESULT hrArray = _RereadListArray(pDriveList, &roomChanged, &arrayMoved);
            if (FAILED(hrArray)) {
                hr = hrArray;
            } else if (arrayMoved && pbStale != nullptr) {
                // Its drives are free, or another array's: the caller builds the lists again.
                ReleaseR7ObjectMap(&list);
                hr = _RereadEveryDrive();
                if (SUCCEEDED(hr)) *pbStale = TRUE;
                return hr;
            } else if (roomChanged) {
                ReleaseR7ObjectMap(&list);
                continue;
            }
        }
        bool changed = false, moved = false;
        if (SUCCEEDED(hr) && recheck)
            hr = _RereadChosenDrives(list, pDriveList, bAllDrives, &reread, &changed, pbStale != nullptr ? &moved : nullptr);
        if (SUCCEEDED(hr) && moved && pbStale != nullptr) {
            // A member left its array, or a drive joined one: this list no longer is what the
            // array holds, and the caller builds the lists again.
            hr = _RereadEveryDrive();
            if (SUCCEEDED(hr)) *pbStale = TRUE;
            ReleaseR7ObjectMap(&list);
            return hr;
        }
        if (SUCCEEDED(hr) && !changed)
            hr = _TryCreateLunAsync(raid, size, stripe, list, pHints, pEntries, count, pAsync, pArrayLock, pbLdCreated);
        ReleaseR7ObjectMap(&list);
        if (FAILED(hr) || !changed) return hr;
    }
}

HRESULT CMorvaneSubSystem::_TryCreateLunAsync(USHORT raidLevel, ULONGLONG ullSize, ULONGLONG ullStripeSize,
                                              CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                              InitiatorEntry* pEntries, USHORT count, CMorvaneAsyncCreateLun* pAsync,
                                              ArrayLock* pArrayLock, BOOL* pbLdCreated) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLunAsync()");
    const DWORD w0 = AddressWord0(), w1 = AddressWord1(), w2 = AddressWord2();
    HRESULT hr = S_OK;
    USHORT ldId = 0;
    do {
        if (pAsync->IsWorkCanceled()) {
            hr = VDS_E_OPERATION_CANCELED;
            break;
        }
        // The caller holds the provider lock and must not wait for the array lock under it: it
        // takes the array lock itself and comes back.
        if (pArrayLock == nullptr || !pArrayLock->Held()) return S_FALSE;
        if (pAsync->IsWorkCanceled()) {
            hr = VDS_E_OPERATION_CANCELED;
            break;
        }
        DWORD status = StartCreateLun_GetUnusedLdId(w0, w1, w2, &ldId);
        if (status != 0) {
            hr = StatusToHResult(status, E_FAIL);
            logErrMsg(m_hLog, status, "    StartCreateLun_GetUnusedLdId() failed");
            break;
        }
        // Past this point nothing is left undone by a cancel: the logical drive is made.
        if (pAsync->IsWorkCanceled()) {
            hr = VDS_E_OPERATION_CANCELED;
            break;
        }
        CMorvaneDrive* first = pDriveList->empty() ? nullptr : DriveOfEntry(pDriveList->begin()->second);
        const bool newArray = first != nullptr && !first->IsAllocated();
        hr = _TryCreateLunn_CreateLd(ldId, raidLevel, ullSize, ullStripeSize, pDriveList, pHints, pAsync);
        if (FAILED(hr)) {
            logErrMsg(m_hLog, 0, "    StartCreateLun_CreateLd() failed");
            break;
        }
        if (pbLdCreated != nullptr) *pbLdCreated = TRUE;
        pArrayLock->Release();

        // From here the logical drive exists: the operation reports the LUN, or takes the
        // logical drive back before it reports the failure.
        bool created = false;
        {
            // One pass for the new LUN and its drives: the array's configuration and the LMM
            // table are read once for the LUN's plexes, the drives' extents and the LUN's list
            // (again only when the masking changed the table). Taking the LUN back, below,
            // reads the array as it is then.
            CPassReads pass(this);
            hr = _TryCreateLun_CreateLunObject(ldId, pAsync);
            if (SUCCEEDED(hr)) {
                created = true;
                // The LUN is there: drives that cannot be read now catch up at the next refresh.
                if (FAILED(_TryCreateLun_UpdateDrives(pDriveList)))
                    logErrMsg(m_hLog, 0, "    the drives of LD %d are not reread; the LUN stands", (int)ldId);
                hr = ApplyLunMask(pEntries, count, ldId);
                if (SUCCEEDED(hr)) {
                    CMorvaneLun* lun = nullptr;
                    hr = GetLun(ldId, &lun);
                    if (SUCCEEDED(hr)) hr = lun != nullptr ? lun->UpdateLunMaskList() : E_UNEXPECTED;
                }
            }
        }
        if (!created) {
            _TryCreateLun_TakeBack(ldId, newArray, pDriveList);
            break;
        }
        // A LUN without the masking it was asked for is not the LUN the caller wanted.
        if (FAILED(hr)) {
            ClearLunMask(ldId);
            _TryCreateLun_TakeBack(ldId, newArray, pDriveList);
        }
    } while (false);
    return hr;
}

HRESULT CMorvaneSubSystem::_TryCreateLun_TakeBack(USHORT ldId, bool newArray, CPrvR7ObjectMap* pDriveList) {
    logErrMsg(m_hLog, 0, "CMorvaneSubSystem::_TryCreateLun_TakeBack() LD %d", (int)ldId);
    const DWORD w0 = AddressWord0(), w1 = AddressWord1(), w2 = AddressWord2();
    // The array that the new LD lives on, while it still does.
    USHORT arrayId = 0xFFFF;
    BYTE reply[rec::kLogDrvInfoReplySize] = {};
    const BYTE* record = nullptr;
    if (SUCCEEDED(ReadRecord(this, RecordKind::LogDrv, ldId, reply, &record)) && record != nullptr)
        arrayId = rec::LogDrvInfo::DiskArrayId(record);
    BYTE param[rec::DelLogDrvParam::kSize] = {};
    rec::DelLogDrvParam::SetCount(param, 1);
    rec::DelLogDrvParam::SetLdId(param, ldId);
    DWORD status = r7_delLogDrv(w0, w1, w2, param, static_cast<uint32_t>(sizeof(param)));
    if (status != 0) {
        logErrMsg(m_hLog, status, "    r7_delLogDrv() failed: LD %d stays", (int)ldId);
        return StatusToHResult(status, E_FAIL);
    }
    if (newArray && arrayId != 0xFFFF) {
        BYTE block[rec::DelDiskArrayParam::kSize] = {};
        rec::DelDiskArrayParam::SetCount(block, 1);
        rec::DelDiskArrayParam::SetDiskArrayId(block, arrayId);
        status = r7_delDiskArray(w0, w1, w2, block, static_cast<uint32_t>(sizeof(block)));
        if (status != 0) logErrMsg(m_hLog, status, "    r7_delDiskArray( array id %d ) failed", (int)arrayId);
    }
    CMorvaneProvider* provider = Provider();
    if (provider != nullptr) provider->ReInitializeR7(g_dwReDiscoveryDelay);
    // The LUN object, if one was made, goes with its LD.
    CMorvaneLun* lun = nullptr;
    if (SUCCEEDED(GetLun(ldId, &lun)) && lun != nullptr) {
        const VDS_OBJECT_ID id = *lun->GetObjectId();
        DeleteLun(ldId);
        if (provider != nullptr) provider->RemoveObject(id);
    }
    _TryCreateLun_UpdateDrives(pDriveList);
    return S_OK;
}

DWORD CMorvaneSubSystem::StartCreateLun_GetUnusedLdId(DWORD word0, DWORD word1, DWORD word2, USHORT* pLdId) {
    logInfoMsg(g_hLog, "StartCreateLun_GetUnusedLdId()");
    bool used[CREATE_MAX_LD_IDS] = {};
    BYTE request[rec::ListRequest::kSize] = {};
    // The LDs in the batches a tree build reads them in (16 per call), not one per call.
    auto* reply = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE));
    if (reply == nullptr) return R7_STATUS_NO_MEMORY;
    uint32_t first = 0;
    rec::ListRequest::SetCount(request, TREE_LUN_BATCH);
    for (bool more = true; more;) {
        rec::ListRequest::SetFirstId(request, first);
        if (r7_getLogDrvInfo(word0, word1, word2, request, reply, TREE_QUERY_BUFFER_SIZE) != 0) break;
        uint32_t count = 0;
        if (decod_getBufferCountLogDrvInfo(reply, TREE_QUERY_BUFFER_SIZE, &count) != 0) break;
        if (count > TREE_LUN_BATCH) count = TREE_LUN_BATCH;
        // A short batch is the last one.
        more = count == TREE_LUN_BATCH;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* record = nullptr;
            if (decod_locateBufferLogDrvInfo(reply, TREE_QUERY_BUFFER_SIZE, first, &record) != 0 || record == nullptr) {
                more = false;
                break;
            }
            const USHORT id = rec::LogDrvInfo::LdId(record);
            if (id < CREATE_MAX_LD_IDS) used[id] = true;
            // A reply that does not move on would never end the walk.
            if (id < first) {
                more = false;
                break;
            }
            first = static_cast<uint32_t>(id) + 1;
        }
    }
    CoTaskMemFree(reply);
    for (unsigned id = 0; id < CREATE_MAX_LD_IDS; ++id) {
        if (!used[id]) {
            logInfoMsg(g_hLog, "    get an unused Ld Id %d", (int)id);
            if (pLdId != nullptr) *pLdId = static_cast<USHORT>(id);
            return 0;
        }
    }
    return CREATE_NO_FREE_LD_ID;
}

HRESULT CMorvaneSubSystem::_TryCreateLunn_CreateLd(USHORT ldId, USHORT raidLevel, ULONGLONG ullSize,
                                                   ULONGLONG ullStripeSize, CPrvR7ObjectMap* pDriveList,
                                                   VDS_HINTS* pHints, CMorvaneAsyncCreateLun* pAsync) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLunn_CreateLd()");
    if (pDriveList == nullptr) return E_POINTER;
    if (pDriveList->empty()) return S_OK;
    CMorvaneDrive* first = DriveOfEntry(pDriveList->begin()->second);
    if (first == nullptr) return E_UNEXPECTED;
    if (first->IsAllocated())
        return _TryCreateLun_AddLd(ldId, raidLevel, ullSize, ullStripeSize, first, pHints, pAsync);
    return _TryCreateLun_AddArray(ldId, raidLevel, ullSize, ullStripeSize, pDriveList, pHints, pAsync);
}

HRESULT CMorvaneSubSystem::_TryCreateLun_AddLd(USHORT ldId, USHORT raidLevel, ULONGLONG ullSize,
                                               ULONGLONG ullStripeSize, CMorvaneDrive* pDrive, VDS_HINTS* pHints,
                                               CMorvaneAsyncCreateLun*) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLun_AddLd()");
    if (pDrive == nullptr || pHints == nullptr) return E_POINTER;
    BYTE block[rec::AddLogDrvParam::kSize] = {};
    rec::AddLogDrvParam::SetDiskArrayId(block, pDrive->GetArrayId());
    FillLogDrvBlock(block, ldId, raidLevel, ullSize, ullStripeSize, pHints);
    const DWORD status = r7_addLogDrv(AddressWord0(), AddressWord1(), AddressWord2(), block,
                                      static_cast<uint32_t>(sizeof(block)));
    if (status != 0) {
        logErrMsg(m_hLog, status, "    r7_addLogDrv() failed");
        return CreationRefusal(status, pHints);
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::_TryCreateLun_AddArray(USHORT ldId, USHORT raidLevel, ULONGLONG ullSize,
                                                  ULONGLONG ullStripeSize, CPrvR7ObjectMap* pDriveList,
                                                  VDS_HINTS* pHints, CMorvaneAsyncCreateLun*) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLun_AddArray()");
    if (pDriveList == nullptr || pHints == nullptr) return E_POINTER;
    // The block has room for this many drives and no more.
    if (pDriveList->size() > rec::AddDiskArrayParam::kMaxPhyDrv) return E_INVALIDARG;
    BYTE block[rec::AddDiskArrayParam::kSize] = {};
    rec::AddDiskArrayParam::SetFlag0(block, 1);
    rec::AddDiskArrayParam::SetFlag1(block, 1);
    rec::AddDiskArrayParam::SetFlag2(block, 1);
    size_t i = 0;
    for (auto& e : *pDriveList) {
        CMorvaneDrive* d = DriveOfEntry(e.second);
        if (d == nullptr) return E_UNEXPECTED;
        rec::AddDiskArrayParam::SetPdId(block, i++, d->GetDriveId());
    }
    rec::AddDiskArrayParam::SetNumPhyDrv(block, static_cast<uint32_t>(i));
    FillLogDrvBlock(rec::AddDiskArrayParam::LogDrv(block), ldId, raidLevel, ullSize, ullStripeSize, pHints);
    const DWORD status = r7_addDiskArray(AddressWord0(), AddressWord1(), AddressWord2(), block);
    if (status != 0) {
        logErrMsg(m_hLog, status, "    r7_addDiskArray() failed");
        return CreationRefusal(status, pHints);
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::_TryCreateLun_CreateLunObject(USHORT ldId, CMorvaneAsyncCreateLun* pAsync) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLun_CreateLunObject()");
    BYTE request[rec::ListRequest::kSize] = {};
    rec::ListRequest::SetFirstId(request, ldId);
    rec::ListRequest::SetCount(request, 1);
    BYTE reply[kLogDrvReplySize] = {};
    DWORD status = r7_getLogDrvInfo(AddressWord0(), AddressWord1(), AddressWord2(), request, reply, kLogDrvReplySize);
    if (status != 0) {
        logErrMsg(m_hLog, status, "    r7_getLogDrvInfo() failed");
        return StatusToHResult(status, E_FAIL);
    }
    const uint8_t* record = nullptr;
    status = decod_locateBufferLogDrvInfo(reply, kLogDrvReplySize, ldId, &record);
    if (status != 0 || record == nullptr || rec::LogDrvInfo::LdId(record) != ldId) {
        logErrMsg(m_hLog, status, "    decod_locateBufferLogDrvInfo() failed");
        const HRESULT hr = StatusToHResult(status, E_UNEXPECTED);
        return FAILED(hr) ? hr : E_UNEXPECTED;
    }
    HRESULT hr = _CreateLun(record, nullptr);
    if (FAILED(hr)) return hr;
    auto found = m_Luns.find(ldId);
    if (found == m_Luns.end()) {
        logErrMsg(m_hLog, static_cast<DWORD>(E_UNEXPECTED), "    lun not found in the m_mapLun");
        return E_UNEXPECTED;
    }
    if (found->second.ptr == nullptr) {
        logErrMsg(m_hLog, static_cast<DWORD>(E_UNEXPECTED), "    pLun is NULL");
        return E_UNEXPECTED;
    }
    if (pAsync != nullptr) pAsync->SetOutput(found->second.ptr->GetVdsUnknown());
    return hr;
}

HRESULT CMorvaneSubSystem::_TryCreateLun_UpdateDrives(CPrvR7ObjectMap* pDriveList) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLun_UpdateDrives()");
    if (pDriveList == nullptr) return E_POINTER;
    // The drives of one array: its configuration read once for all their extents.
    CPassReads pass(this);
    HRESULT hr = S_OK;
    for (auto it = pDriveList->begin(); it != pDriveList->end() && SUCCEEDED(hr); ++it) {
        CMorvaneDrive* drive = DriveOfEntry(it->second);
        if (drive == nullptr) {
            hr = E_UNEXPECTED;
            logErrMsg(m_hLog, static_cast<DWORD>(hr), "    %s %d: pDrive is NULL", CREATE_SOURCE_NAME, __LINE__);
            break;
        }
        BYTE request[rec::InfoRequest::kSize] = {};
        rec::InfoRequest::SetFirstId(request, drive->GetDriveId());
        rec::InfoRequest::SetCount(request, 1);
        BYTE reply[kPhyDrvReplySize] = {};
        DWORD status =
            r7_getPhyDrvInfo(AddressWord0(), AddressWord1(), AddressWord2(), request, reply, kPhyDrvReplySize);
        if (status != 0) {
            hr = StatusToHResult(status, E_UNEXPECTED);
            logErrMsg(m_hLog, status, "    r7_getPhyDrvInfo() failed");
            break;
        }
        const uint8_t* record = nullptr;
        status = decod_locateBufferPhyDrvInfoPrecise(reply, kPhyDrvReplySize, drive->GetDriveId(), 0, &record);
        if (status != 0 || record == nullptr) {
            hr = StatusToHResult(status, E_UNEXPECTED);
            if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
            logErrMsg(m_hLog, status, "    decod_locateBufferPhyDrvInfo() failed");
            break;
        }
        hr = drive->Update(record);
        if (FAILED(hr)) {
            logErrMsg(m_hLog, static_cast<DWORD>(hr), "    pDrive->Update() failed");
            break;
        }
        hr = drive->InitializeExtents();
        if (FAILED(hr)) logErrMsg(m_hLog, static_cast<DWORD>(hr), "    pDrive->InitializeExtents() failed");
    }
    return hr;
}
