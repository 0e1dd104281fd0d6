// Extending a LUN by migrating its disk array: IVdsLun::Extend starts a worker through a
// CMorvaneAsyncExtendLun; the worker tries to grow the logical drive within the array's own
// drives, then with one, two, ... added drives, follows the migration the array runs and
// refreshes the subsystem's drives and LUNs when it is over. QueryMaxLunExtendSize answers,
// under the same rules, how far the LUN could grow.
//
// A migration involves every logical drive of the array: each one that must change its layout
// on the new drive count gets an entry in the request.
//
// The worker reads the subsystem's maps and the objects' records and, at the end, refreshes
// the tree, while the disk service may refresh the same subsystem on other threads: every step
// runs under the provider lock, the sleep between two progress reads does not.
#include "lun_extend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <comrt/win.h>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "async.h"
#include "drive.h"
#include "identity.h"
#include "lun.h"
#include "lun_create.h"
#include "pass_reads.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

#include <string>

namespace LDI = arraylib::LogDrvInfo;
namespace PDI = arraylib::PhyDrvInfo;
namespace MP = arraylib::MigrateParam;
namespace MLD = arraylib::MigrateLdCfg;
namespace MPD = arraylib::MigratePdCfg;

namespace {

const char kLunSource[] = "provider\\lun";
constexpr ULONGLONG kSector = 512;

USHORT RaidOf(const BYTE* rec) { return LDI::RaidLevel(rec); }

bool Supported(USHORT level, USHORT n) { return decod_isSupportedRAIDLevel(level, n) != 0; }

CMorvaneLun* LunOfEntry(const ObjectTypeAndPtr& entry) {
    return entry.type == VDS_OT_LUN ? static_cast<CMorvaneLun*>(entry.ptr) : nullptr;
}

// Bytes to sectors, rounded up, without the wrap of (bytes + 511) / 512.
ULONGLONG SectorsOf(ULONGLONG bytes) { return bytes / kSector + (bytes % kSector != 0 ? 1 : 0); }

// The search for a layout goes on after a failed attempt only when another number of drives
// could make a difference: too little space, or a layout the array does not run.
bool ExtendTriesOn(HRESULT hr) { return hr == VDS_E_NOT_ENOUGH_SPACE || hr == VDS_E_NOT_SUPPORTED || hr == E_FAIL; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Layout rules

DWORD ExtendPollInterval() {
#ifdef MV_EXTEND_POLL_FROM_ENV
    // Test builds follow the simulated array's clock and need not wait two seconds per read.
    if (const char* text = std::getenv("MV_EXTEND_POLL_MS")) {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(text, &end, 10);
        if (end != text && *end == '\0' && ms <= EXTEND_POLL_INTERVAL_MS) return static_cast<DWORD>(ms);
    }
#endif
    return EXTEND_POLL_INTERVAL_MS;
}

void ExtendTargetLayout(const BYTE* logDrvInfo, USHORT n, USHORT* pRaid, USHORT* pAxles) {
    const USHORT level = RaidOf(logDrvInfo);
    USHORT raid = 0;
    USHORT axles = 0;
    if (Supported(level, n)) {
        raid = level;
        axles = LDI::NumAxles(logDrvInfo);
    } else if (level == arraylib::kRaid1) {
        raid = arraylib::kRaid10;
        axles = 2;
    } else if (level == arraylib::kRaid5) {
        // One axle per started group of 16 drives; the library's check below has the last word.
        raid = arraylib::kRaid50;
        axles = static_cast<USHORT>((n + 15) / 16);
    }
    if (!decod_isValidAxle(raid, axles, n)) {
        uint16_t chosen = axles;
        if (decod_getAutoAxle(n, raid, &chosen) == DECOD_OK) axles = chosen;
    }
    *pRaid = raid;
    *pAxles = axles;
}

HRESULT ExtendBuildMigrateParam(BYTE* block, USHORT ldId, const BYTE* const* records, size_t count,
                                ULONGLONG ullBytesToAdd, USHORT n, const USHORT* candidates, USHORT k,
                                USHORT* pEntries) {
    *pEntries = 0;
    if (k > MP::kMaxPdCfg) {
        logErrMsg(g_hLog, 0, "\tcannot add %d drives in one migration", (int)k);
        return VDS_E_NOT_SUPPORTED;
    }
    const BYTE* grown = nullptr;
    for (size_t i = 0; i < count && grown == nullptr; ++i)
        if (records[i] != nullptr && LDI::LdId(records[i]) == ldId) grown = records[i];
    if (grown == nullptr) return E_UNEXPECTED;

    MP::SetDiskArrayId(block, LDI::DiskArrayId(grown));
    MP::SetNumPd(block, k);
    logInfoMsg(g_hLog, "\tparam.rpm_u32NumOfPd = %d", (int)k);
    for (USHORT i = 0; i < k; ++i) {
        MPD::SetPdId(MP::PdCfg(block, i), candidates[i]);
        logInfoMsg(g_hLog, "\tparam.rpm_PdCfg[%d].rpmp_u32PdId = %d", (int)i, (int)candidates[i]);
    }

    USHORT j = 0;
    for (size_t i = 0; i < count; ++i) {
        const BYTE* rec = records[i];
        if (rec == nullptr) continue;
        USHORT raid = 0;
        USHORT axles = 0;
        ExtendTargetLayout(rec, n, &raid, &axles);
        const bool self = LDI::LdId(rec) == ldId;
        BYTE expansion = 0;
        ULONGLONG capacity = MP::kCapacityUnchanged;
        if (self) {
            const ULONGLONG add = SectorsOf(ullBytesToAdd);
            if (LDI::Capacity(rec) > MP::kCapacityUnchanged - 1 - add) return E_INVALIDARG;
            expansion = 1;
            capacity = LDI::Capacity(rec) + add;
            if (raid == RaidOf(rec)) {
                raid = MP::kRaidUnchanged;
                axles = EXTEND_AXLES_UNCHANGED;
            }
        } else if (raid == RaidOf(rec) && axles == LDI::NumAxles(rec)) {
            continue;
        }
        // The block has room for 32 entries: a migration it cannot describe is not sent.
        if (j >= MP::kMaxLdCfg) {
            logErrMsg(g_hLog, 0, "\tmore than %d logical drives to migrate", (int)MP::kMaxLdCfg);
            return VDS_E_NOT_SUPPORTED;
        }
        BYTE* entry = MP::LdCfg(block, j);
        MLD::SetLdId(entry, LDI::LdId(rec));
        MLD::SetExpansion(entry, expansion);
        MLD::SetNewCapacity(entry, capacity);
        MLD::SetNewRaidLevel(entry, raid);
        MLD::SetNewAxles(entry, axles);
        MLD::SetReserved14(entry, 0xFFFFFFFFu);
        logInfoMsg(g_hLog, "rpm_LdCfg[%d], expansion = %d, LdId=%d, RAID=%d, Axle=%d, capacity=%I64u", (int)j,
                   (int)expansion, (int)LDI::LdId(rec), (int)raid, (int)axles, capacity);
        ++j;
    }
    if (j == 0) return E_UNEXPECTED;
    MP::SetNumLdCfg(block, j);
    *pEntries = j;
    return S_OK;
}

ULONGLONG ExtendMaxGrowth(const BYTE* lunRecord, const BYTE* const* others, size_t count, ULONGLONG memberSectors,
                          USHORT n) {
    ULONGLONG used = 0;
    for (size_t i = 0; i < count; ++i) {
        if (others[i] == nullptr) continue;
        USHORT raid = 0;
        USHORT axles = 0;
        ExtendTargetLayout(others[i], n, &raid, &axles);
        const ULONGLONG part = decod_convertLogSizeToPartitionSize(LDI::Capacity(others[i]), n, raid, axles,
                                                                   LDI::LayoutParam(others[i]));
        // A layout the library cannot run, or more than the drives hold: nothing left to grow into.
        if (part > memberSectors || used > memberSectors - part) return 0;
        used += part;
    }
    USHORT raid = 0;
    USHORT axles = 0;
    ExtendTargetLayout(lunRecord, n, &raid, &axles);
    const ULONGLONG size = decod_convertPartitionSizeToLogSize(memberSectors - used, n, raid, axles,
                                                               LDI::LayoutParam(lunRecord));
    const ULONGLONG capacity = LDI::Capacity(lunRecord);
    if (size <= capacity) return 0;
    const ULONGLONG grow = size - capacity;
    return grow > ~0ull / kSector ? (~0ull / kSector) * kSector : grow * kSector;
}

// The LUN's record as the array holds it now (its identity checked); when it differs from the
// one last read (another host extended the LUN, or grew its disk array), the array's picture
// too: the drives, the array's LDs and their extents, as after an extension. An extension is
// asked for as a new capacity: worked out from a stale one it would ask for less than the LUN
// holds. One read, and the array's reading again only when something changed.
// Whether the LUN's disk array holds just the LDs the tree has LUNs of on it: another host may
// have made an LD on the array, or deleted one, since the last refresh. A migration must name
// every LD of the array whose level changes with it, and the space they take is the array's
// either way. A configuration that cannot be read proves nothing: the tree is taken as it is.
static bool ExtendArrayLdsKnown(CMorvaneSubSystem* pSubSystem, CMorvaneLun* pLun) {
    CDiskArrayReply reply;
    DWORD status = 0;
    if (FAILED(reply.Read(pSubSystem, pLun->GetArrayId(), &status)) || status != 0) return true;
    const BYTE* config = nullptr;
    uint32_t size = 0;
    if (decod_locateBufferNextDiskArrayCfg(reply.Data(), (uint32_t)arraylib::kDiskArrayCfgReplySize, 0, &config,
                                           &size) != 0 ||
        config == nullptr || arraylib::DiskArrayCfg::DiskArrayId(config) != pLun->GetArrayId())
        return true;
    CPrvR7ObjectMap* luns = nullptr;
    if (FAILED(pLun->GetAssocaitedLuns(&luns))) return true;
    size_t held = 0;
    bool known = true;
    for (uint32_t offset = 0; offset < size && known;) {
        const BYTE* entry = nullptr;
        if (decod_locateBufferNextLogDrvInDiskArray(config, size, offset, &entry) != 0 || entry == nullptr) break;
        ++held;
        known = luns->count(arraylib::LogDrvInArray::LdId(entry)) != 0;
        const uint32_t next = (uint32_t)(entry - config);
        if (next <= offset && offset != 0) break;
        offset = next;
    }
    known = known && held == luns->size();
    ReleaseR7ObjectMap(&luns);
    if (!known)
        logInfoMsg(g_hLog, "\tdisk array %d holds other LDs than the tree's LUNs on it: the LUNs are read again",
                   (int)pLun->GetArrayId());
    return known;
}

static HRESULT ExtendRereadLun(CMorvaneSubSystem* pSubSystem, CMorvaneLun* pLun) {
    BYTE reply[arraylib::kLogDrvInfoReplySize] = {};
    const BYTE* record = nullptr;
    HRESULT hr = pLun->Revalidate(reply, &record);
    if (FAILED(hr)) return hr;
    const bool same = std::memcmp(record, pLun->GetRecord(), LUN_RECORD_SIZE) == 0;
    const bool known = ExtendArrayLdsKnown(pSubSystem, pLun);
    if (same && known) return hr;
    ExtendLunArg arg;
    std::memset(&arg, 0, sizeof(arg));
    if (known) {
        logInfoMsg(g_hLog, "\tLD %d changed since it was read: its disk array is read again", (int)pLun->GetLunId());
        arg.pLun = pLun;
    }
    // Without a LUN named, the update reads every LUN again: an LD another host made gets its
    // LUN, and one it deleted loses it.
    return pSubSystem->UpdateAfterExtendLun(&arg);
}

// The LD under the LUN's id is still the LUN's, with at least `target` sectors: its migration
// is over. A read that fails says nothing; the next poll asks again.
static bool ExtendReachedTarget(CMorvaneSubSystem* pSubSystem, CMorvaneLun* pLun, ULONGLONG target) {
    BYTE reply[arraylib::kLogDrvInfoReplySize] = {};
    const BYTE* record = nullptr;
    if (FAILED(ReadRecord(pSubSystem, RecordKind::LogDrv, pLun->GetLunId(), reply, &record)) || record == nullptr)
        return false;
    const bool over = pLun->IsSameLun(record) == S_OK && LDI::Capacity(record) >= target;
    logInfoMsg(g_hLog, "\tLD %d: the array's migration is %s", (int)pLun->GetLunId(),
               over ? "another one, this one is over" : "still this one");
    return over;
}

HRESULT RefuseMigratingArray(USHORT arrayId) {
    logErrMsg(g_hLog, 0x200D, "\tarray %d is migrating", (int)arrayId);
    PublishReason(VDS_E_ANOTHER_CALL_IN_PROGRESS,
                  "disk array " + IdText(arrayId) + " is migrating; try again once the migration is over");
    return VDS_E_ANOTHER_CALL_IN_PROGRESS;
}

HRESULT ExtendArrayReady(CMorvaneSubSystem* pSubSystem, CMorvaneLun* pLun, CPrvR7ObjectMap* pLunList, bool askArray) {
    if (pSubSystem == nullptr || pLun == nullptr || pLunList == nullptr) return E_POINTER;
    bool migrating = false;
    for (auto& item : *pLunList)
        if (CMorvaneLun* l = LunOfEntry(item.second)) migrating = migrating || l->GetTransitionState() == VDS_TS_EXTENDING;
    if (!migrating && askArray) {
        BYTE request[arraylib::ListRequest::kSize] = {};
        arraylib::ListRequest::SetFirstId(request, pLun->GetArrayId());
        arraylib::ListRequest::SetCount(request, 1);
        BYTE reply[arraylib::kMigrationProgressReplySize] = {};
        migrating = r7_getMigrationProgress(pSubSystem->AddressWord0(), pSubSystem->AddressWord1(),
                                            pSubSystem->AddressWord2(), request, reply, (uint32_t)sizeof(reply)) == 0;
    }
    if (migrating) return RefuseMigratingArray(pLun->GetArrayId());
    CPrvR7ObjectMap* drives = nullptr;
    HRESULT hr = pLun->QueryDrives(&drives);
    if (FAILED(hr)) return hr;
    for (auto& item : *drives) {
        auto* drive = item.second.type == VDS_OT_DRIVE ? static_cast<CMorvaneDrive*>(item.second.ptr) : nullptr;
        if (drive == nullptr || CMorvaneDrive::IsUsableState(drive->GetRecord())) continue;
        uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
        uint32_t count = DECOD_OP_STATUS_WORDS;
        decod_getPhyDrvOpStatus(PDI::StatusWord(drive->GetRecord()), w, &count);
        const bool busy = w[0] == arraylib::OpStatus::kRebuilding || w[1] != arraylib::OpStatus::kUnknown;
        logErrMsg(g_hLog, busy ? 0x200D : 0x2016, "\tmember %d of array %d cannot take data",
                  (int)drive->GetDriveId(), (int)pLun->GetArrayId());
        hr = busy ? VDS_E_ANOTHER_CALL_IN_PROGRESS : VDS_E_OBJECT_STATUS_FAILED;
        PublishReason(hr, drive->ReasonWords() + " of disk array " +
                              IdText(pLun->GetArrayId()) + " is " +
                              CMorvaneDrive::StateWords(drive->GetRecord()));
        break;
    }
    ReleaseR7ObjectMap(&drives);
    return hr;
}

// ---------------------------------------------------------------------------------------------
// IVdsLun

void CMorvaneLun::LogExtendParameters(ULONGLONG ullNumberOfBytesToAdd, const VDS_OBJECT_ID* pDriveIdArray,
                                      LONG lNumberOfDrives) {
    if (g_hLog == 0) return;
    logInfoMsg(g_hLog, "CMorvaneLun::LogExtendParameters()");
    logInfoMsg(g_hLog, "Extend the LUN by %I64u bytes, num of drives: %d", ullNumberOfBytesToAdd, (int)lNumberOfDrives);
    for (LONG i = 0; i < lNumberOfDrives && pDriveIdArray != nullptr; ++i) {
        char text[GUID_TEXT_SIZE];
        FormatGuid(text, &pDriveIdArray[i]);
        logInfoMsg(g_hLog, "     drive %s", text);
    }
}

STDMETHODIMP CMorvaneLun::Extend(ULONGLONG ullNumberOfBytesToAdd, VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                 IVdsAsync** ppAsync) {
    TraceObject("CMorvaneLun::Extend");
    if (ppAsync == nullptr) return E_POINTER;
    *ppAsync = nullptr;
    if (lNumberOfDrives > 0 && pDriveIdArray == nullptr) return E_POINTER;
    if (lNumberOfDrives < 0) return E_INVALIDARG;
    if (ullNumberOfBytesToAdd == 0 || ullNumberOfBytesToAdd == ~0ull) return E_INVALIDARG;
    CMorvaneSubSystem* subsystem = m_pSubSystem;
    // A LUN whose subsystem is gone has no array to migrate.
    if (subsystem == nullptr || subsystem->Provider() == nullptr || subsystem->AddressWord1() == 0)
        return E_UNEXPECTED;
    try {
        // A LUN known gone has nothing on the array to extend. Whether the LD is still the LUN's
        // is asked by the worker under the array lock: this call waits for no lock.
        if (IsGone()) return GoneAlready(RecordKind::LogDrv, GetLunId());
        HRESULT hr = subsystem->ValidateDriveIdArray(lNumberOfDrives, pDriveIdArray);
        if (FAILED(hr)) return hr;
        LogExtendParameters(ullNumberOfBytesToAdd, pDriveIdArray, lNumberOfDrives);
        return subsystem->_StartExtendLunAsync(this, ullNumberOfBytesToAdd, pDriveIdArray, lNumberOfDrives, ppAsync);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

STDMETHODIMP CMorvaneLun::QueryMaxLunExtendSize(VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                                ULONGLONG* pullMaxBytesToBeAdded) {
    static const char kName[] = "CMorvaneLun::QueryMaxLunExtendSize";
    TraceObject(kName);
    logInfoMsg(m_hLog, "\tLun %d", (int)GetLunId());
    logInfoMsg(m_hLog, "\tlNumberOfDrives = %d, pDriveIdArray = 0x%X", (int)lNumberOfDrives,
               (unsigned)reinterpret_cast<uintptr_t>(pDriveIdArray));
    if (pullMaxBytesToBeAdded == nullptr || lNumberOfDrives < 0 || (lNumberOfDrives > 0 && pDriveIdArray == nullptr))
        return E_INVALIDARG;
    CMorvaneSubSystem* subsystem = m_pSubSystem;
    if (subsystem == nullptr) return E_UNEXPECTED;

    HRESULT hr = S_OK;
    try {
        CreateTreeLock lock(subsystem);
        hr = lock.Result();
        if (FAILED(hr)) {
            TraceExit(kName, hr);
            return hr;
        }
        CPrvR7ObjectMap* luns = nullptr;
        // The answer is worked out on the LUN as the array holds it now, as the extension's
        // worker then works out its request (one read).
        hr = ExtendRereadLun(subsystem, this);
        if (FAILED(hr)) {
            TraceExit(kName, hr);
            return hr;
        }
        logInfoMsg(m_hLog, "%s line %d", kLunSource, __LINE__);
        hr = GetAssocaitedLuns(&luns);
        logInfoMsg(m_hLog, "%s line %d", kLunSource, __LINE__);
        USHORT candidates[EXTEND_MAX_DRIVES];
        ULONG n = 0;
        // While the array migrates or rebuilds no extension is taken; the answer would be a guess.
        if (SUCCEEDED(hr)) hr = ExtendArrayReady(subsystem, this, luns, true);
        if (hr == VDS_E_OBJECT_STATUS_FAILED) {
            // A member that cannot take data: no extension is possible, which is an answer.
            *pullMaxBytesToBeAdded = 0;
            ReleaseR7ObjectMap(&luns);
            TraceExit(kName, S_OK);
            return S_OK;
        }
        if (SUCCEEDED(hr)) {
            for (auto& c : candidates) c = EXTEND_NO_DRIVE;
            // Named drives are sized as they are now (one read each), as the extension's worker
            // rereads them under the array lock before it looks for a layout.
            hr = subsystem->_RereadNamedDrives(lNumberOfDrives, pDriveIdArray);
        }
        if (SUCCEEDED(hr)) {
            // A named drive that cannot take data is refused here as the extension then refuses
            // it (VDS_E_OBJECT_STATUS_FAILED, with the reason): a size that counted without it
            // would promise what the extension on those drives does not do.
            hr = subsystem->ExtendLun_GetCandidateDrives(this, pDriveIdArray, lNumberOfDrives, candidates, &n);
        }
        if (SUCCEEDED(hr)) {
            // The extension tries every number of added drives in turn, so the answer is the best
            // of them: a small drive among the candidates must not lower it. Without named
            // drives, the drives the best layout adds are reread (one read each) and the answer
            // worked out again when one changed, as the extension rereads what it adds.
            ULONGLONG best = 0;
            std::vector<USHORT> reread;
            for (bool again = true; again && SUCCEEDED(hr);) {
                again = false;
                best = 0;
                ULONG bestK = 0;
                for (ULONG k = 0; k <= n && SUCCEEDED(hr); ++k) {
                    if (k > 0 &&
                        CMorvaneSubSystem::ExtendLun_CheckRaidLevels(this, luns, static_cast<USHORT>(k)) != S_OK)
                        continue;
                    ULONGLONG grow = 0;
                    logInfoMsg(m_hLog, "%s line %d", kLunSource, __LINE__);
                    hr = subsystem->ExtendLun_CalculateMaxCapacity(this, luns, candidates, static_cast<USHORT>(k),
                                                                   &grow);
                    logInfoMsg(m_hLog, "%s line %d", kLunSource, __LINE__);
                    if (SUCCEEDED(hr) && grow > best) {
                        best = grow;
                        bestK = k;
                    }
                }
                if (SUCCEEDED(hr) && lNumberOfDrives == 0 && bestK > 0) {
                    hr = subsystem->_RereadExtendDrives(candidates, bestK, &reread, &again);
                    if (SUCCEEDED(hr) && again) hr = subsystem->ExtendLun_GetCandidateDrives(this, nullptr, 0, candidates, &n);
                }
            }
            if (SUCCEEDED(hr)) {
                *pullMaxBytesToBeAdded = best;
                logInfoMsg(m_hLog, "\tmax extend size = %I64u", best);
            }
        }
        ReleaseR7ObjectMap(&luns);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    TraceExit(kName, hr);
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Starting the operation

HRESULT CMorvaneSubSystem::_StartExtendLunAsync(CMorvaneLun* pLun, ULONGLONG ullNumberOfBytesToAdd,
                                                VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                                IVdsAsync** ppAsync) {
    if (pLun == nullptr || ppAsync == nullptr || (lNumberOfDrives > 0 && pDriveIdArray == nullptr))
        return E_INVALIDARG;
    CComObject<CMorvaneAsyncExtendLun>* async = nullptr;
    CComObject<CMorvaneAsyncExtendLun>::CreateInstance(&async);
    if (async == nullptr) return E_OUTOFMEMORY;
    // The worker's reference.
    async->AddRef();
    HRESULT hr = async->Initialize();
    if (FAILED(hr)) {
        async->Release();
        return hr;
    }

    ExtendLunArg arg;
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
    // Counted in before it starts, so that an unload never releases what the worker uses.
    CMorvaneProvider* provider = Provider();
    if (provider == nullptr || !provider->EnterWorker()) {
        CoTaskMemFree(arg.pDriveIdArray);
        async->Release();
        return provider == nullptr ? E_UNEXPECTED : VDS_E_PROVIDER_EXITING;
    }
    arg.pProvider = provider;
    pLun->GetVdsUnknown()->AddRef();
    arg.pLun = pLun;
    arg.lNumberOfDrives = lNumberOfDrives;
    arg.ullNumberOfBytesToAdd = ullNumberOfBytesToAdd;
    static_cast<IVdsSubSystem*>(this)->AddRef();
    arg.pSubSystem = this;
    arg.pAsync = async;
    arg.pfnRoutine = &CMorvaneSubSystem::StartExtendLun;

    // The caller's reference must exist before the worker can give back its own.
    async->AddRef();
    hr = async->StartWork(&arg);
    if (SUCCEEDED(hr)) {
        *ppAsync = static_cast<IVdsAsync*>(async);
        return S_OK;
    }
    async->Release();
    async->Release();
    pLun->GetVdsUnknown()->Release();
    static_cast<IVdsSubSystem*>(this)->Release();
    CoTaskMemFree(arg.pDriveIdArray);
    provider->LeaveWorker();
    return hr;
}

// ---------------------------------------------------------------------------------------------
// The worker

DWORD CMorvaneSubSystem::StartExtendLun(ExtendLunArg* pArg) {
    logInfoMsg(g_hLog, "StartExtendLun()");
    CMorvaneSubSystem* sub = pArg->pSubSystem;
    CMorvaneLun* lun = pArg->pLun;
    CMorvaneAsyncExtendLun* async = pArg->pAsync;
    ULONG percent = 0;
    HRESULT hr = S_OK;
    bool migrating = false;
    ULONGLONG target = 0;  // the LD's capacity, in sectors, once its migration is over
    async->SetStatus(percent, FALSE, VDS_E_OPERATION_PENDING);

    // Counted in by the caller: the provider and its tree outlive this thread's use of them.
    CMorvaneProvider* provider = pArg->pProvider;

    CPrvR7ObjectMap* luns = nullptr;
    try {
        // The search for a layout and the migration request run under the array lock, after the
        // LUN's logical drive was found to be still the one under its id.
        ChangeLock lock(sub, provider);
        hr = lock.Result();
        if (SUCCEEDED(hr) && provider->IsUnloading()) hr = VDS_E_PROVIDER_EXITING;
        if (SUCCEEDED(hr)) hr = ExtendRereadLun(sub, lun);
        // The named drives as they are now: the layouts below are worked out on their records.
        if (SUCCEEDED(hr)) hr = sub->_RereadNamedDrives(pArg->lNumberOfDrives, pArg->pDriveIdArray);
        if (SUCCEEDED(hr)) hr = lun->GetAssocaitedLuns(&luns);
        // A member that cannot take data, or a migration another host started meanwhile: the
        // array would refuse every layout, and is not asked.
        if (SUCCEEDED(hr)) hr = ExtendArrayReady(sub, lun, luns, false);
        USHORT candidates[EXTEND_MAX_DRIVES];
        for (auto& c : candidates) c = EXTEND_NO_DRIVE;
        if (SUCCEEDED(hr)) {
            hr = sub->TryExtendLun(pArg, luns, candidates, 0);
            migrating = SUCCEEDED(hr);
        }
        if (ExtendTriesOn(hr) && !async->IsWorkCanceled() && luns != nullptr) {
            ULONG n = 0;
            hr = sub->ExtendLun_GetCandidateDrives(lun, pArg->pDriveIdArray, pArg->lNumberOfDrives, candidates, &n);
            if (SUCCEEDED(hr) && n == 0) hr = VDS_E_NOT_ENOUGH_DRIVE;
            if (SUCCEEDED(hr)) {
                hr = VDS_E_NOT_ENOUGH_SPACE;
                std::vector<USHORT> reread;
                for (ULONG i = 1; i <= n && hr != S_OK; ++i) {
                    // A cancel that came while the last attempt was in the library ends the search.
                    if (async->IsWorkCanceled()) break;
                    // The drives this layout adds, as they are now (named ones were reread above):
                    // one another host or the array's console failed, pulled or used leaves the
                    // candidates, and the same number of drives is tried on what is left.
                    if (pArg->lNumberOfDrives == 0) {
                        bool changed = false;
                        hr = sub->_RereadExtendDrives(candidates, i, &reread, &changed);
                        if (SUCCEEDED(hr) && changed) hr = sub->ExtendLun_GetCandidateDrives(lun, nullptr, 0, candidates, &n);
                        if (FAILED(hr)) break;
                        hr = n == 0 ? VDS_E_NOT_ENOUGH_DRIVE : VDS_E_NOT_ENOUGH_SPACE;
                        if (changed) {
                            --i;
                            continue;
                        }
                    }
                    // A drive count the array's levels cannot run on is passed over, as the size
                    // query passes it over: it leaves the refusal of the counts tried (a mirror
                    // asked for too much on an odd number of free drives is short of space).
                    if (ExtendLun_CheckRaidLevels(lun, luns, static_cast<USHORT>(i)) != S_OK) continue;
                    hr = sub->TryExtendLun(pArg, luns, candidates, static_cast<USHORT>(i));
                    // A refusal no other layout would change ends the search.
                    if (!ExtendTriesOn(hr)) break;
                }
                migrating = hr == S_OK;
            }
        }
        if (migrating) {
            target = LDI::Capacity(lun->GetRecord()) + SectorsOf(pArg->ullNumberOfBytesToAdd);
            // Every LUN of the array is extending from now on, as the array's records will say.
            for (auto& item : *luns)
                if (CMorvaneLun* l = LunOfEntry(item.second)) l->SetTransitionState(VDS_TS_EXTENDING);
        }
        ReleaseR7ObjectMap(&luns);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_UNEXPECTED;
    }
    if (luns != nullptr) {
        CreateTreeLock lock(sub);
        ReleaseR7ObjectMap(&luns);
    }
    // Stopped by a cancel before a request the array took: nothing migrates, and the operation
    // ends cancelled.
    if (!migrating && (hr == VDS_E_OPERATION_CANCELED || async->IsWorkCanceled())) hr = VDS_E_OPERATION_CANCELED;

    if (migrating) {
        // The array migrates from now on whatever happens here: a cancel is too late, and the
        // operation follows the migration to its end.
        hr = VDS_E_OPERATION_PENDING;
        const DWORD interval = ExtendPollInterval();
        do {
            async->SetStatus(percent, TRUE, VDS_E_OPERATION_PENDING);
            Sleep(interval);
            // The array goes on migrating; an unloading provider stops following it.
            if (provider->IsUnloading()) {
                hr = VDS_E_PROVIDER_EXITING;
                break;
            }
            CreateTreeLock lock(sub);
            hr = lock.Result();
            ULONG now = percent;
            if (SUCCEEDED(hr)) hr = sub->GetExtendLunProgress(pArg, &now);
            if (hr == VDS_E_OPERATION_PENDING && now < percent) {
                // The array runs one migration per disk array and its progress names the array:
                // a migration's own percentage only grows, so a lower one is the next migration,
                // which another host started once this one was over (or the array's clock went
                // back). This one is over when the LD has the capacity it asked for.
                hr = ExtendReachedTarget(sub, lun, target) ? S_OK : VDS_E_OPERATION_PENDING;
                now = hr == S_OK ? 100 : percent;
            }
            // What was reported stands: the progress never goes back.
            percent = std::max(percent, now);
        } while (hr == VDS_E_OPERATION_PENDING);
        if (SUCCEEDED(hr)) {
            try {
                CreateTreeLock lock(sub);
                hr = lock.Result();
                if (SUCCEEDED(hr)) hr = sub->UpdateAfterExtendLun(pArg);
            } catch (const std::bad_alloc&) {
                hr = E_OUTOFMEMORY;
            } catch (...) {
                hr = E_UNEXPECTED;
            }
            if (SUCCEEDED(hr)) async->SetOutput(static_cast<IVdsLun*>(lun));
        }
    }

    if (hr == VDS_E_NOT_ENOUGH_SPACE) {
        // What would work: the query's answer for the same drives.
        ULONGLONG max = 0;
        if (SUCCEEDED(lun->QueryMaxLunExtendSize(pArg->pDriveIdArray, pArg->lNumberOfDrives, &max)))
            PublishReason(hr, max == 0 ? "the LUN cannot grow on these drives now"
                                       : "the LUN can grow by at most " + SizeWords(max));
    }
    if (FAILED(hr)) async->SetReason(TakeReason(hr));
    async->SetStatus(percent, TRUE, hr);
    // Everything of the block is given back before the reference on the async object, which
    // holds the block.
    CoTaskMemFree(pArg->pDriveIdArray);
    pArg->pDriveIdArray = nullptr;
    pArg->pLun = nullptr;
    pArg->pSubSystem = nullptr;
    pArg->pAsync = nullptr;
    pArg->pProvider = nullptr;
    lun->GetVdsUnknown()->Release();
    static_cast<IVdsSubSystem*>(sub)->Release();
    logInfoMsg(g_hLog, "StartExtendLun() thread quit with result 0x%08x", (unsigned)hr);
    provider->LeaveWorker();
    static_cast<IVdsAsync*>(async)->Release();
    return 0;
}

HRESULT CMorvaneSubSystem::TryExtendLun(ExtendLunArg* pArg, CPrvR7ObjectMap* pLunList, const USHORT* pCandidates,
                                        USHORT k) {
    static const char kName[] = "CMorvaneSubSystem::TryExtendLun";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    if (pArg == nullptr || pArg->pLun == nullptr || pLunList == nullptr || pCandidates == nullptr) hr = E_POINTER;
    // A disk array holds at most as many LDs as the subsystem has.
    const BYTE* records[TREE_LUN_MAX];
    size_t count = 0;
    BYTE* block = nullptr;
    CMorvaneAsyncExtendLun* async = pArg != nullptr ? pArg->pAsync : nullptr;
    // A cancel that came first is honoured; one that comes while the request is in the library
    // waits for its answer (the async object's CancelWork).
    if (SUCCEEDED(hr) && async != nullptr && async->IsWorkCanceled()) hr = VDS_E_OPERATION_CANCELED;
    if (SUCCEEDED(hr)) {
        // The LUN list is keyed by LD id: the walk is in ascending LD id.
        for (auto& item : *pLunList)
            if (CMorvaneLun* l = LunOfEntry(item.second); l != nullptr && count < TREE_LUN_MAX)
                records[count++] = l->GetRecord();
        block = new (std::nothrow) BYTE[MP::kSize];
        if (block == nullptr) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        std::memset(block, 0, MP::kSize);
        const BYTE* rec = pArg->pLun->GetRecord();
        const USHORT n = static_cast<USHORT>(LDI::NumPhyDrv(rec) + k);
        USHORT entries = 0;
        hr = ExtendBuildMigrateParam(block, LDI::LdId(rec), records, count,
                                     pArg->ullNumberOfBytesToAdd, n, pCandidates, k, &entries);
    }
    if (SUCCEEDED(hr)) {
        const DWORD status = r7_migrateDiskArray(AddressWord0(), AddressWord1(), AddressWord2(), block);
        if (status != 0) {
            logErrMsg(m_hLog, status, "\tr7_migrateDiskArray() failed");
            hr = StatusToHResult(status, E_FAIL);
        } else if (async != nullptr) {
            // The array migrates whatever this operation does next: a cancel is too late now.
            async->SetStatus(0, TRUE, VDS_E_OPERATION_PENDING);
        }
    }
    delete[] block;
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::GetExtendLunProgress(ExtendLunArg* pArg, ULONG* pulPercent) {
    static const char kName[] = "CMorvaneSubSystem::GetExtendLunProgress";
    TraceEnter(kName);
    if (pArg == nullptr || pArg->pLun == nullptr || pulPercent == nullptr) {
        TraceExit(kName, E_POINTER);
        return E_POINTER;
    }
    BYTE request[arraylib::ListRequest::kSize] = {};
    arraylib::ListRequest::SetFirstId(request, pArg->pLun->GetArrayId());
    arraylib::ListRequest::SetCount(request, 1);
    BYTE reply[arraylib::kMigrationProgressReplySize] = {};
    DWORD status = r7_getMigrationProgress(AddressWord0(), AddressWord1(), AddressWord2(), request, reply,
                                           (uint32_t)sizeof(reply));
    logErrMsg(m_hLog, status, "\tr7_getMigrationProgress() returns");
    HRESULT hr = E_FAIL;
    if (status == 0) {
        const uint8_t* record = nullptr;
        if (decod_locateBufferMigrationProg(reply, (uint32_t)sizeof(reply), 0, &record) == DECOD_OK &&
            record != nullptr) {
            ULONG percent = arraylib::MigrationProgress::Percent(record);
            *pulPercent = percent > 100 ? 100 : percent;
            hr = VDS_E_OPERATION_PENDING;
        } else {
            // A reply that says nothing is taken as a migration that has ended.
            status = R7_E_NO_MIGRATION;
        }
    }
    if (status == R7_E_NO_MIGRATION) {
        *pulPercent = 100;
        hr = S_OK;
    }
    TraceExit(kName, hr);
    return hr;
}

// Only the grown array changed: the drive lists (which carry the drives the migration added),
// then the LDs of that array one record each, then the extents of that array's drives, in one
// pass. An LD that is not where it was (renumbered, gone) makes it the whole LUN refresh.
HRESULT CMorvaneSubSystem::UpdateAfterExtendLun(ExtendLunArg* pArg) {
    static const char kName[] = "CMorvaneSubSystem::UpdateAfterExtendLun";
    TraceEnter(kName);
    CPassReads pass(this);
    HRESULT hr = _RefreshDrives();
    const bool known = pArg != nullptr && pArg->pLun != nullptr;
    const USHORT arrayId = known ? pArg->pLun->GetArrayId() : 0;
    bool whole = !known;
    BYTE* reply = nullptr;
    if (SUCCEEDED(hr) && !whole) {
        reply = static_cast<BYTE*>(CoTaskMemAlloc(TREE_QUERY_BUFFER_SIZE));
        whole = reply == nullptr;
    }
    for (auto it = m_Luns.begin(); SUCCEEDED(hr) && !whole && it != m_Luns.end(); ++it) {
        auto* lun = static_cast<CMorvaneLun*>(it->second.ptr);
        if (lun == nullptr || lun->GetArrayId() != arrayId) continue;
        BYTE request[arraylib::ListRequest::kSize] = {};
        arraylib::ListRequest::SetFirstId(request, it->first);
        arraylib::ListRequest::SetCount(request, 1);
        const uint8_t* record = nullptr;
        if (r7_getLogDrvInfo(AddressWord0(), AddressWord1(), AddressWord2(), request, reply, TREE_QUERY_BUFFER_SIZE) !=
                0 ||
            decod_locateBufferLogDrvInfo(reply, TREE_QUERY_BUFFER_SIZE, it->first, &record) != 0 || record == nullptr ||
            LDI::LdId(record) != it->first || lun->IsSameLun(record) != S_OK) {
            whole = true;
            break;
        }
        hr = lun->Update(record, false);
    }
    CoTaskMemFree(reply);
    if (SUCCEEDED(hr) && whole) hr = _RefreshLuns();
    for (auto it = m_Drives.begin(); SUCCEEDED(hr) && it != m_Drives.end(); ++it) {
        auto* drive = static_cast<CMorvaneDrive*>(it->second.ptr);
        if (drive == nullptr || (!whole && !(drive->IsAllocated() && drive->GetArrayId() == arrayId))) continue;
        hr = drive->InitializeExtents();
    }
    TraceExit(kName, hr);
    return hr;
}

// ---------------------------------------------------------------------------------------------
// Sizing

void CMorvaneSubSystem::ExtendLun_GetTargetRaid(const BYTE* logDrvInfo, USHORT n, USHORT* pRaid, USHORT* pAxles) {
    ExtendTargetLayout(logDrvInfo, n, pRaid, pAxles);
}

HRESULT CMorvaneSubSystem::ExtendLun_CheckRaidLevels(CMorvaneLun* pLun, CPrvR7ObjectMap* pLunList, USHORT k) {
    if (pLun == nullptr || pLunList == nullptr) return E_POINTER;
    const USHORT n = static_cast<USHORT>(LDI::NumPhyDrv(pLun->GetRecord()) + k);
    for (auto& item : *pLunList) {
        CMorvaneLun* other = LunOfEntry(item.second);
        if (other == nullptr) continue;
        const USHORT level = RaidOf(other->GetRecord());
        if (Supported(level, n)) continue;
        if (level == arraylib::kRaid1 && Supported(arraylib::kRaid10, n)) continue;
        if (level == arraylib::kRaid5 && Supported(arraylib::kRaid50, n)) continue;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::ExtendLun_GetCandidateDrives(CMorvaneLun* pLun, VDS_OBJECT_ID* pDriveIdArray,
                                                        LONG lNumberOfDrives, USHORT* pCandidates, ULONG* pCount) {
    if (pLun == nullptr || pCandidates == nullptr || pCount == nullptr || lNumberOfDrives < 0 ||
        (lNumberOfDrives > 0 && pDriveIdArray == nullptr))
        return E_INVALIDARG;
    const ULONG own = LDI::NumPhyDrv(pLun->GetRecord());
    const ULONG room = own < EXTEND_MAX_DRIVES ? EXTEND_MAX_DRIVES - own : 0;
    USHORT found[EXTEND_MAX_DRIVES];
    ULONG n = 0;
    HRESULT hr = S_OK;
    auto take = [&](CMorvaneDrive* drive) {
        if (drive->IsAllocated() || drive->IsSpare()) return;
        // A free drive that is failed, missing, offline or failing cannot join the array; one the
        // caller named is refused rather than left out.
        if (!drive->CanTakeData()) {
            if (lNumberOfDrives > 0) {
                hr = VDS_E_OBJECT_STATUS_FAILED;
                PublishReason(hr, drive->ReasonWords() + " is " +
                                      CMorvaneDrive::StateWords(drive->GetRecord()) + " and cannot take data");
            }
            return;
        }
        const USHORT id = drive->GetDriveId();
        for (ULONG i = 0; i < n; ++i)
            if (found[i] == id) return;  // named twice: added once
        found[n++] = id;
    };
    if (lNumberOfDrives == 0) {
        for (auto it = m_Drives.begin(); it != m_Drives.end() && n < room; ++it)
            if (it->second.type == VDS_OT_DRIVE && it->second.ptr != nullptr)
                take(static_cast<CMorvaneDrive*>(it->second.ptr));
    } else {
        CMorvaneProvider* provider = Provider();
        for (LONG i = 0; i < lNumberOfDrives && n < room; ++i) {
            CMorvaneDrive* drive = nullptr;
            if (provider == nullptr || FAILED(provider->GetDrive(pDriveIdArray[i], &drive)) || drive == nullptr) {
                hr = E_INVALIDARG;
                break;
            }
            // A drive of another subsystem cannot join this one's array.
            if (drive->GetSubSystemObject() != this)
                hr = E_INVALIDARG;
            else
                take(drive);
            if (FAILED(hr)) logErrMsg(m_hLog, static_cast<DWORD>(hr), "\tdrive %d cannot be added", (int)drive->GetDriveId());
            drive->GetVdsUnknown()->Release();
            if (FAILED(hr)) break;
        }
    }
    if (FAILED(hr)) return hr;
    for (ULONG i = 0; i < n; ++i) pCandidates[i] = found[i];
    *pCount = n;
    return S_OK;
}

HRESULT CMorvaneSubSystem::_RereadExtendDrives(const USHORT* pCandidates, ULONG k, std::vector<USHORT>* reread,
                                               bool* pChanged) {
    *pChanged = false;
    for (ULONG i = 0; i < k && pCandidates[i] != EXTEND_NO_DRIVE; ++i) {
        const USHORT id = pCandidates[i];
        if (std::find(reread->begin(), reread->end(), id) != reread->end()) continue;
        try {
            reread->push_back(id);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        CMorvaneDrive* drive = nullptr;
        if (FAILED(GetDrive(id, &drive)) || drive == nullptr) continue;
        bool changed = false;
        const HRESULT hr = drive->Reread(&changed);
        // A record that cannot be read proves nothing: the array has the last word.
        if (FAILED(hr) && hr != VDS_E_OBJECT_DELETED)
            logErrMsg(m_hLog, static_cast<DWORD>(hr), "\tdrive %d could not be reread", (int)id);
        if (changed || hr == VDS_E_OBJECT_DELETED) *pChanged = true;
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::ExtendLun_CalculateMaxCapacity(CMorvaneLun* pLun, CPrvR7ObjectMap* pLunList,
                                                          const USHORT* pCandidates, USHORT k,
                                                          ULONGLONG* pullMaxBytesToBeAdded) {
    static const char kName[] = "CMorvaneSubSystem::ExtendLun_CalculateMaxCapacity";
    TraceEnter(kName);
    if (pLun == nullptr || pLunList == nullptr || pullMaxBytesToBeAdded == nullptr) {
        TraceExit(kName, E_POINTER);
        return E_POINTER;
    }
    CPrvR7ObjectMap* drives = nullptr;
    HRESULT hr = pLun->QueryDrives(&drives);
    if (SUCCEEDED(hr) && drives != nullptr) {
        ULONGLONG smallest = ~0ull;
        for (auto& item : *drives)
            if (item.second.ptr != nullptr)
                smallest = std::min<ULONGLONG>(
                    smallest, PDI::ConfigurableCapacity(static_cast<CMorvaneDrive*>(item.second.ptr)->GetRecord()));
        // The drives to be added must hold the new layout as well.
        for (USHORT i = 0; pCandidates != nullptr && i < k; ++i) {
            CMorvaneDrive* added = nullptr;
            if (SUCCEEDED(GetDrive(pCandidates[i], &added)) && added != nullptr)
                smallest = std::min<ULONGLONG>(smallest, PDI::ConfigurableCapacity(added->GetRecord()));
        }
        if (drives->empty()) smallest = 0;
        const USHORT n = static_cast<USHORT>(drives->size() + k);
        const BYTE* others[TREE_LUN_MAX];
        size_t count = 0;
        for (auto& item : *pLunList) {
            CMorvaneLun* other = LunOfEntry(item.second);
            if (other != nullptr && other != pLun && count < TREE_LUN_MAX) others[count++] = other->GetRecord();
        }
        *pullMaxBytesToBeAdded = ExtendMaxGrowth(pLun->GetRecord(), others, count, smallest, n);
    } else if (SUCCEEDED(hr)) {
        hr = E_UNEXPECTED;
    }
    ReleaseR7ObjectMap(&drives);
    TraceExit(kName, hr);
    return hr;
}
