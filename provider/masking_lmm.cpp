// Changing the subsystem's LUN-mapping-and-masking table: checking a parsed unmasking list
// against it, applying the list for one logical drive, removing a logical drive from every
// entry and switching LMM on. Reading the whole table is GetAllLunMaps (lun_mask.cpp).
//
// Every change of an entry that adds or removes a map is followed by a library rescan before
// the next record or entry is handled, so that the next read sees the array as it now is.
#include "masking.h"

#include <cstring>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "pass_reads.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

namespace LMT = arraylib::LmmTable;
namespace LME = arraylib::LmmEntry;

namespace {

// ClearLunMask asks for this many entries at a time and takes a page that holds fewer as the end
// of the table, so the request size and that end test must keep using the same constant.
constexpr unsigned LMM_PAGE_ENTRIES = 8;
constexpr unsigned LMM_PAGE_BUFFER_SIZE = 0x10000;
// One byte less than the 0x10000-byte page buffer: a reply that uses the whole announced size
// still fits in it.
constexpr DWORD LMM_PAGE_REPLY_SIZE = 0xFFFF;
constexpr DWORD LMM_ENTRY_REPLY_SIZE = (DWORD)arraylib::kLmmEntryReplySize;
constexpr DWORD LMM_CLEAR_BLOCK_SIZE = (DWORD)arraylib::kLmmEntryClearBlockSize;
constexpr DWORD LMM_STATUS_TOO_MANY_INITIATORS = 260;
constexpr DWORD LMM_STATUS_TOO_MANY_ENTRIES = 1030;
// Ports are numbered from 0, so the loops over them ask for ports 0 and 1.
constexpr unsigned LMM_PORTS = 2;
constexpr DWORD LMM_PORT_REPLY_SIZE = (DWORD)arraylib::kFcLoggedInDevicesReplySize;
constexpr DWORD CTRL_SETTINGS_SIZE = (DWORD)arraylib::kCtrlSettingsReplySize;

// Table sizes (both size fields) of a one-entry block with `maps` maps.
constexpr uint32_t OneEntryTableSize(unsigned maps) {
    // The size fields leave out the table header, which is why kHeaderSize is subtracted here and
    // CheckLunMask adds it back to get the whole length of a table in bytes.
    return (uint32_t)(LMT::kEntriesOffset - LMT::kHeaderSize + LME::SizeFor(maps));
}

// Both fields carry the same value; a change of an entry's map count has to go through here before
// the block is sent, so that they stay equal and match the entry.
void SetTableSizes(BYTE* table, uint32_t size) {
    LMT::SetSizeA(table, size);
    LMT::SetSizeB(table, size);
}

// The count comes from the array's reply and bounds loops and memory moves, so a value above
// kMaxMaps is read as kMaxMaps.
USHORT MapsOf(const BYTE* entry) {
    const USHORT n = LME::NumMaps(entry);
    return n > LME::kMaxMaps ? (USHORT)LME::kMaxMaps : n;
}

// The request is cleared first, so that whatever is not set here goes out as zero. `first` is a
// library index, not a position within a reply.
void RequestEntries(BYTE* request, unsigned first, unsigned count) {
    std::memset(request, 0, arraylib::ListRequest::kSize);
    arraylib::ListRequest::SetFirstId(request, first);
    arraylib::ListRequest::SetCount(request, count);
}

// A decoding failure as an HRESULT: never a success, even for a located null entry.
HRESULT DecodeFailure(DWORD status, HRESULT hrDefault) {
    // Status 0 together with a null entry would come out as a success, so hrDefault takes its
    // place; callers therefore have to pass a failing code, as they do with E_FAIL and
    // E_UNEXPECTED.
    const HRESULT hr = StatusToHResult(status, hrDefault);
    return FAILED(hr) ? hr : hrDefault;
}

}  // namespace

DWORD FindLdInLmmEntry(const BYTE* entry, USHORT ldId, USHORT* pPosition) {
    const USHORT n = MapsOf(entry);
    for (USHORT i = 0; i < n; ++i) {
        if (LME::MapLdId(entry, i) == ldId) {
            // A null pPosition asks only whether the LD is mapped. When it is not found,
            // *pPosition keeps the caller's value, so the position may be used only after
            // LMM_OP_OK.
            if (pPosition != nullptr) *pPosition = i;
            return LMM_OP_OK;
        }
    }
    return LMM_OP_NOT_FOUND;
}

DWORD RemoveMapFromLmmEntry(BYTE* entry, USHORT i) {
    const USHORT n = MapsOf(entry);
    if (i >= n) return LMM_OP_BAD_INDEX;
    BYTE* maps = entry + LME::kMapsOffset;
    // The source and target ranges overlap, hence memmove. With 4 maps and i = 1, maps 2 and 3
    // move to 1 and 2, slot 3 is zeroed and the count becomes 3. For the last map the length is 0
    // and only the clearing takes effect.
    std::memmove(maps + LME::kMapStride * i, maps + LME::kMapStride * (i + 1), LME::kMapStride * (n - 1 - i));
    std::memset(maps + LME::kMapStride * (n - 1), 0, LME::kMapStride);
    LME::SetNumMaps(entry, (USHORT)(n - 1));
    return LMM_OP_OK;
}

// Maps the LD under the lowest LUN number that is free in this entry and appends the map at the
// end. An entry with LUNs 0, 1 and 3 gets LUN 2 at position 3 and a count of 4. Whether the LD is
// mapped already is not checked: the caller has to ask FindLdInLmmEntry first, and has to enlarge
// the table sizes afterwards.
DWORD CMorvaneSubSystem::_addLdToLunMap(BYTE* pEntry, USHORT ldId) {
    bool used[LME::kMaxLun + 1] = {};
    const USHORT n = MapsOf(pEntry);
    for (USHORT i = 0; i < n; ++i) {
        const USHORT lun = LME::MapLun(pEntry, i);
        // The number indexes `used`, so it is checked before the write. Nothing in the entry has
        // been changed at this point, nor at the two LMM_OP_NO_FREE_LUN returns below.
        if (lun > LME::kMaxLun) {
            logErrMsg(g_hLog, LMM_STATUS_TOO_MANY_ENTRIES, "_addLdToLunMap() invalid LUN %d", (int)lun);
            return LMM_OP_BAD_LUN;
        }
        used[lun] = true;
    }
    // An entry holds at most one map per LUN number.
    if (n >= LME::kMaxMaps) return LMM_OP_NO_FREE_LUN;
    USHORT lun = 0;
    while (lun <= LME::kMaxLun && used[lun]) ++lun;
    if (lun > LME::kMaxLun) return LMM_OP_NO_FREE_LUN;
    std::memset(pEntry + LME::kMapsOffset + LME::kMapStride * n, 0, LME::kMapStride);
    LME::SetMapLdId(pEntry, n, ldId);
    LME::SetMapLun(pEntry, n, lun);
    LME::SetNumMaps(pEntry, (USHORT)(n + 1));
    return LMM_OP_OK;
}

// Finds an initiator's entry by its WWN alone; the rest of the name field is not compared. S_OK
// gives a pointer into pTable, which is valid only as long as that buffer. S_FALSE means not found
// and also passes SUCCEEDED, so callers have to compare with S_OK. A table whose entry count
// cannot be decoded is searched as an empty one.
HRESULT CMorvaneSubSystem::_findLunMapInLmmTable(BYTE* pTable, const BYTE* pName, BYTE** ppEntry) {
    static const char kName[] = "CMorvaneSubSystem::_findLunMapInLmmTable";
    TraceEnter(kName);
    logDataMsg(g_hLog, pName, MASK_NAME_SIZE, "initiator name:");
    HRESULT hr = S_FALSE;
    uint32_t count = 0;
    if (decod_getNumOfLMMEntry(pTable, &count) != 0) count = 0;
    for (uint32_t i = 0; i < count && hr == S_FALSE; ++i) {
        BYTE* entry = nullptr;
        if (decod_locateBufferLMMEntry(pTable, i, &entry) != 0 || entry == nullptr) break;
        logDataMsg(g_hLog, entry, MASK_NAME_SIZE, "existing initiator name:");
        if (std::memcmp(LME::InitiatorName(entry), pName, MASK_WWN_SIZE) == 0) {
            if (ppEntry != nullptr) *ppEntry = entry;
            hr = S_OK;
        }
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::CheckLunMask(InitiatorEntry* pEntries, USHORT* pCount, BYTE createLun, USHORT ldId) {
    static const char kName[] = "CMorvaneSubSystem::CheckLunMask";
    TraceEnter(kName);
    if (pCount == nullptr || (*pCount != 0 && pEntries == nullptr)) {
        TraceExit(kName, E_POINTER);
        return E_POINTER;
    }
    logInfoMsg(g_hLog, "u16NumOfLunMapEntries=%d, createLun=%d, u16LdId=%d", (int)*pCount, (int)createLun, (int)ldId);
    if (*pCount != MASK_ALL_INITIATORS && *pCount > MASK_MAX_RECORDS) {
        TraceExit(kName, E_INVALIDARG);
        return E_INVALIDARG;
    }
    // No initiator to look for: nothing in the table changes the answer, which is not read.
    if (*pCount == 0) {
        TraceExit(kName, S_OK);
        return S_OK;
    }
    // The table a running pass read (SetMask has read it just now for the LUN's list) serves
    // the check as well, as a copy; otherwise it is read.
    BYTE* table = nullptr;
    HRESULT hr = S_OK;
    const CPassReads* pass = CPassReads::Of(this);
    if (pass != nullptr && pass->LmmTable() != nullptr) {
        // SizeA does not count the header, so the header is added to get the bytes to copy.
        const size_t used = LMT::kHeaderSize + LMT::SizeA(pass->LmmTable());
        // The pass keeps its own table. Working on a copy gives both branches a buffer that this
        // method owns, and the one CoTaskMemFree below fits either.
        table = static_cast<BYTE*>(CoTaskMemAlloc(used));
        if (table == nullptr)
            hr = E_OUTOFMEMORY;
        else
            std::memcpy(table, pass->LmmTable(), used);
    } else {
        hr = GetAllLunMaps(&table);
    }
    if (SUCCEEDED(hr)) {
        if (*pCount == MASK_ALL_INITIATORS) {
            hr = _fillLunMapEntiresForAllInitiators(table, pEntries, pCount);
        } else {
            unsigned added = 0;
            for (USHORT i = 0; i < *pCount; ++i) {
                InitiatorEntry& record = pEntries[i];
                BYTE* entry = nullptr;
                hr = _findLunMapInLmmTable(table, record.name, &entry);
                if (hr == S_OK) {
                    // The index is what ApplyLunMask later uses to read, rewrite or delete the
                    // entry. A record that is not found keeps the zeros it got from
                    // ParseUnmaskingList, so hasLmmEntry stays 0.
                    record.lmmIndex = LME::Index(entry);
                    record.hasLmmEntry = 1;
                } else {
                    ++added;
                }
            }
            // Table entries plus records without one: 5 entries and 2 such records make 7. A total
            // of exactly kMaxEntries still passes. The test runs before ApplyLunMask changes
            // anything, so a list that does not fit is refused as a whole and not half applied.
            const unsigned total = LMT::NumEntries(table) + added;
            if (total > LMT::kMaxEntries) {
                logErrMsg(g_hLog, LMM_STATUS_TOO_MANY_INITIATORS, "\tcan't support %d lmm tables", (int)total);
                // The array's LUN-mapping table is full: a limit of the array.
                hr = VDS_E_CONFIG_LIMIT;
                // Building the text can throw. The result is already set by then, and losing the
                // explanation must neither change it nor skip the freeing of the table.
                try {
                    PublishReason(hr, "the array's LUN-mapping table would hold " + IdText(total) +
                                          " initiators; it has room for " + IdText(LMT::kMaxEntries));
                } catch (...) {
                }
            }
        }
        CoTaskMemFree(table);
    }
    TraceExit(kName, hr);
    return hr;
}

// Resolves "*": first a record for each entry of the table, then the logged-in initiators that
// have none. The S_FALSE set at the start is what the caller gets when the table alone reaches
// kMaxEntries and the login step is skipped; it counts as success.
HRESULT CMorvaneSubSystem::_fillLunMapEntiresForAllInitiators(BYTE* pTable, InitiatorEntry* pEntries, USHORT* pCount) {
    static const char kName[] = "CMorvaneSubSystem::_fillLunMapEntiresForAllInitiators";
    TraceEnter(kName);
    HRESULT hr = S_FALSE;
    uint32_t count = 0;
    DWORD status = decod_getNumOfLMMEntry(pTable, &count);
    if (status != 0) {
        hr = DecodeFailure(status, E_FAIL);
    } else {
        if (count > LMT::kMaxEntries) count = LMT::kMaxEntries;
        USHORT k = 0;
        for (uint32_t i = 0; i < count; ++i) {
            BYTE* entry = nullptr;
            status = decod_locateBufferLMMEntry(pTable, i, &entry);
            if (status != 0 || entry == nullptr) {
                hr = DecodeFailure(status, E_FAIL);
                break;
            }
            logDataMsg(g_hLog, entry, MASK_NAME_SIZE, "existing initiator name:");
            InitiatorEntry& record = pEntries[k++];
            std::memcpy(record.name, LME::InitiatorName(entry), MASK_NAME_SIZE);
            // The library's index is kept rather than the position i, because ApplyLunMask
            // addresses the entry by it.
            record.lmmIndex = LME::Index(entry);
            record.hasLmmEntry = 1;
            record.fromExistingList = 0;
        }
        if (SUCCEEDED(hr)) {
            *pCount = k;
            logInfoMsg(g_hLog, "\ttill now, %d initiators in the Lun Map Entries", (int)k);
            // From here *pCount is a real count and no longer the MASK_ALL_INITIATORS marker; the
            // following steps append behind the records counted in it.
            if (*pCount < LMT::kMaxEntries) {
                hr = _fillLunMapEntriesForLoginInitiators(pTable, pEntries, pCount);
                if (SUCCEEDED(hr) && *pCount < LMT::kMaxEntries)
                    hr = _fillLunMapEntriesForOnlineInitiators(pTable, pEntries, pCount);
            }
        }
    }
    TraceExit(kName, hr);
    return hr;
}

// Appends the initiators logged in on the ports that have no entry in pTable and no record yet.
// Both port lists are read before the first record is written, and *pCount changes only on
// success, so after a failure the caller's count still covers just the records it had.
HRESULT CMorvaneSubSystem::_fillLunMapEntriesForLoginInitiators(BYTE* pTable, InitiatorEntry* pEntries,
                                                                USHORT* pCount) {
    static const char kName[] = "CMorvaneSubSystem::_fillLunMapEntriesForLoginInitiators";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    BYTE* replies[LMM_PORTS] = {};
    for (unsigned port = 0; port < LMM_PORTS && SUCCEEDED(hr); ++port) {
        replies[port] = static_cast<BYTE*>(CoTaskMemAlloc(LMM_PORT_REPLY_SIZE));
        if (replies[port] == nullptr) {
            logErrMsg(g_hLog, R7_STATUS_NO_MEMORY, "\tCoTaskMemAlloc() failed");
            hr = E_OUTOFMEMORY;
        } else {
            std::memset(replies[port], 0, LMM_PORT_REPLY_SIZE);
        }
    }
    CMorvaneProvider* provider = nullptr;
    if (SUCCEEDED(hr)) {
        provider = Provider();
        hr = provider != nullptr ? provider->Lock(PROVIDER_LOCK_INFINITE) : E_UNEXPECTED;
        // `provider` also marks that the lock is held: it is nulled when Lock fails, so that the
        // Unlock at the end runs only after a Lock that succeeded.
        if (FAILED(hr)) provider = nullptr;
    }
    uint32_t devices[LMM_PORTS] = {};
    for (unsigned port = 0; port < LMM_PORTS && SUCCEEDED(hr); ++port) {
        BYTE request[arraylib::PortRequest::kSize] = {};
        arraylib::PortRequest::SetPortNumber(request, (uint8_t)port);
        const DWORD status = r7_FCGetPortLoggedInDevices(AddressWord0(), AddressWord1(), AddressWord2(), request,
                                                         replies[port], LMM_PORT_REPLY_SIZE);
        if (status == 0) {
            devices[port] = arraylib::FcLoggedInDevices::DeviceCount(replies[port]);
            // The reported number later indexes the fixed-size reply, so it is held to what the
            // reply can contain.
            if (devices[port] > arraylib::FcLoggedInDevices::kMaxDevices)
                devices[port] = (uint32_t)arraylib::FcLoggedInDevices::kMaxDevices;
        } else {
            logErrMsg(g_hLog, status, "\tr7_FCGetPortLoggedInDevices() port %d failed", (int)port);
        }
        // One port that cannot be read fails the whole step: the loop ends, no record is added,
        // and a list lacking that port's initiators is not passed off as every initiator.
        hr = StatusToHResult(status, E_FAIL);
    }
    USHORT count = *pCount;
    for (unsigned port = 0; port < LMM_PORTS && SUCCEEDED(hr) && count < LMT::kMaxEntries; ++port) {
        uint32_t d = 0;
        for (; d < devices[port] && count < LMT::kMaxEntries; ++d) {
            const BYTE* wwn = arraylib::FcLoggedInDevices::DeviceWwn(replies[port], d);
            BYTE name[MASK_NAME_SIZE] = {};
            // The port list holds the WWN bytes in the reverse order of an LMM name: wwn[7]
            // becomes name[0] and wwn[0] becomes name[7]. The turn has to come before the lookups
            // below, which compare names in the LMM form.
            for (size_t i = 0; i < MASK_WWN_SIZE; ++i) name[i] = wwn[MASK_WWN_SIZE - 1 - i];
            BYTE* entry = nullptr;
            // An initiator logged in on both ports is one initiator: it is collected once.
            if (_findLunMapInLmmTable(pTable, name, &entry) == S_OK || IsInitiatorInList(name, pEntries, count))
                continue;
            InitiatorEntry& record = pEntries[count++];
            // Zero in hasLmmEntry and fromExistingList is what makes ApplyLunMask create a new
            // entry for this initiator.
            std::memset(&record, 0, sizeof record);
            std::memcpy(record.name, name, MASK_NAME_SIZE);
        }
        // The inner loop stops short of the port's devices only when the records have reached
        // kMaxEntries.
        if (d < devices[port]) logInfoMsg(g_hLog, "\treach the max initiators, ignore the rest");
    }
    if (SUCCEEDED(hr)) {
        *pCount = count;
        logInfoMsg(g_hLog, "\ttill now, %d initiators in the Lun Map Entries", (int)count);
    }
    if (provider != nullptr) provider->Unlock();
    for (BYTE* reply : replies) CoTaskMemFree(reply);
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::_fillLunMapEntriesForOnlineInitiators(BYTE*, InitiatorEntry*, USHORT*) {
    static const char kName[] = "CMorvaneSubSystem::_fillLunMapEntriesForOnlineInitiators";
    TraceEnter(kName);
    TraceExit(kName, S_OK);
    return S_OK;
}

// Takes the records one by one. An initiator of the new list gets a map added to its entry, or a
// new entry; one named only by the current list loses its map, or its entry if that was the last
// map. A record whose state is already right causes no write. The first failure ends the loop and
// the changes made before it stay, which is why SetMask reads the list back even after an error.
HRESULT CMorvaneSubSystem::ApplyLunMask(InitiatorEntry* pEntries, USHORT count, USHORT ldId) {
    static const char kName[] = "CMorvaneSubSystem::ApplyLunMask";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    CMorvaneProvider* provider = Provider();
    // "*" must have been resolved by CheckLunMask into real records first.
    if (count > MASK_MAX_RECORDS)
        hr = E_INVALIDARG;
    else if (count != 0 && pEntries == nullptr)
        hr = E_POINTER;
    else if (provider == nullptr)
        hr = E_UNEXPECTED;
    if (FAILED(hr)) {
        TraceExit(kName, hr);
        return hr;
    }
    const DWORD w0 = AddressWord0(), w1 = AddressWord1(), w2 = AddressWord2();
    BYTE work[arraylib::kLmmEntryReplySize];
    DWORD status = 0;
    for (USHORT r = 0; r < count && SUCCEEDED(hr); ++r) {
        const InitiatorEntry& record = pEntries[r];
        bool changed = false;
        status = 0;
        // The buffer serves every record in turn. Clearing it keeps the previous initiator's maps
        // out of a new entry, which is built in it without a read.
        std::memset(work, 0, sizeof work);
        if (record.hasLmmEntry) {
            logInfoMsg(g_hLog, "\tLun Map exists");
            BYTE request[arraylib::ListRequest::kSize];
            // The entry is read again here instead of being taken from CheckLunMask, since the
            // whole entry is written back and maps it has gained or lost since then must be kept.
            RequestEntries(request, record.lmmIndex, 1);
            status = r7_getLMMTable(w0, w1, w2, request, work, LMM_ENTRY_REPLY_SIZE);
            BYTE* entry = nullptr;
            if (status == 0) status = decod_locateBufferLMMEntry(work, 0, &entry);
            // The library answers with the next entry when the one asked for is gone (another
            // management tool may have removed it); that entry is another initiator's.
            if (status == 0 && (entry == nullptr || LME::Index(entry) != record.lmmIndex ||
                                std::memcmp(LME::InitiatorName(entry), record.name, MASK_WWN_SIZE) != 0)) {
                status = LMM_OP_NOT_FOUND;
                logErrMsg(g_hLog, status, "\tLMM entry %d is not the initiator's any more", (int)record.lmmIndex);
            }
            if (status == 0) {
                USHORT position = 0;
                const bool mapped = FindLdInLmmEntry(entry, ldId, &position) == LMM_OP_OK;
                const USHORT maps = MapsOf(entry);
                if (record.fromExistingList) {
                    // An entry is deleted rather than left without maps. With the LD as its only
                    // map it goes; with 3 maps it is rewritten with 2; an entry that is already
                    // empty goes as well.
                    if ((mapped && maps == 1) || (!mapped && maps == 0)) {
                        logInfoMsg(g_hLog, "to remove LMM entry");
                        BYTE del[arraylib::DelLmmEntryParam::kSize] = {};
                        arraylib::DelLmmEntryParam::SetEntryIndex(del, record.lmmIndex);
                        arraylib::DelLmmEntryParam::SetCount(del, 1);
                        status = r7_delLMMEntry(w0, w1, w2, del);
                        // Deleting an entry that had no maps takes no LUN from anyone, so no
                        // rescan follows.
                        changed = mapped;
                    } else if (mapped) {
                        logInfoMsg(g_hLog, "to remove LUN map from LMM entry");
                        status = RemoveMapFromLmmEntry(entry, position);
                        if (status == 0) {
                            // `entry` points into `work`, so the map is already gone from the
                            // block that is sent; the sizes around it have to shrink by that one
                            // map before the write.
                            SetTableSizes(work, LMT::SizeA(work) - (uint32_t)LME::kMapStride);
                            status = r7_setLMMEntry(w0, w1, w2, work, LMM_ENTRY_REPLY_SIZE);
                            changed = true;
                        }
                    }
                } else if (!mapped) {
                    logInfoMsg(g_hLog, "\tLun not mapped, add it");
                    status = _addLdToLunMap(entry, ldId);
                    if (status == 0) {
                        SetTableSizes(work, LMT::SizeA(work) + (uint32_t)LME::kMapStride);
                        status = r7_setLMMEntry(w0, w1, w2, work, LMM_ENTRY_REPLY_SIZE);
                        changed = true;
                    }
                }
            }
        } else if (!record.fromExistingList) {
            logInfoMsg(g_hLog, "\tLun Map not exist, create one");
            // The block is built from zeros: a table with one entry and one map. kNewIndex stands
            // where an existing entry has its index, and the LD gets LUN 0, the number
            // _addLdToLunMap would also pick in an entry without maps.
            SetTableSizes(work, OneEntryTableSize(1));
            LMT::SetNumEntries(work, 1);
            BYTE* entry = work + LMT::kEntriesOffset;
            LME::SetInitiatorName(entry, record.name, MASK_NAME_SIZE);
            LME::SetIndex(entry, LME::kNewIndex);
            LME::SetNumMaps(entry, 1);
            LME::SetMapLdId(entry, 0, ldId);
            LME::SetMapLun(entry, 0, 0);
            status = r7_addLMMEntry(w0, w1, w2, work, LMM_ENTRY_REPLY_SIZE);
            changed = true;
        }
        hr = StatusToHResult(status, E_FAIL);
        if (FAILED(hr)) logErrMsg(g_hLog, status, "\tLMM change for initiator %d failed", (int)r);
        if (SUCCEEDED(hr) && changed) hr = provider->ReInitializeR7(g_dwReDiscoveryDelay);
    }
    // Any initiator's change, asked for or made, leaves the table a running pass kept behind.
    if (count != 0) CPassReads::LmmTableChanged(this);
    // `status` belongs to the last record handled and is 0 for an empty list. The outcome of
    // switching LMM on is logged by _enableLMM and does not alter hr.
    if (status == 0) _enableLMM(provider, w0, w1, w2);
    TraceExit(kName, hr);
    return hr;
}

// Removes the LD from the entries of one page and tells ClearLunMask how many entries the page had
// and the index of the last one, from which the next page is worked out. Both outputs are set only
// on success, and *pLastIndex only if the page had entries. The page itself is never edited, so
// locating the following entries in it keeps working after a removal.
HRESULT CMorvaneSubSystem::_ClearLunMapFromLMMTable(BYTE* pPage, USHORT ldId, USHORT* pLastIndex, USHORT* pCount) {
    static const char kName[] = "CMorvaneSubSystem::_ClearLunMapFromLMMTable";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    CMorvaneProvider* provider = Provider();
    if (provider == nullptr) hr = E_UNEXPECTED;
    uint32_t count = 0;
    if (decod_getNumOfLMMEntry(pPage, &count) != 0) count = 0;
    if (SUCCEEDED(hr) && count > LMT::kMaxEntries) {
        logErrMsg(g_hLog, LMM_STATUS_TOO_MANY_ENTRIES, "\tNum of LMM entreis = %d, exceeds the max", (int)count);
        hr = E_UNEXPECTED;
    }
    USHORT last = 0;
    for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
        BYTE* entry = nullptr;
        DWORD status = decod_locateBufferLMMEntry(pPage, i, &entry);
        if (status != 0 || entry == nullptr) {
            hr = DecodeFailure(status, E_UNEXPECTED);
            break;
        }
        // Taken before the LD is looked for, so that the page's last index is known even if none
        // of its entries maps the LD.
        last = LME::Index(entry);
        // Every map is looked at: maps are kept in the order they were added, not by LD id.
        USHORT position = 0;
        if (FindLdInLmmEntry(entry, ldId, &position) != LMM_OP_OK) continue;
        const USHORT maps = MapsOf(entry);
        if (maps == 1) {
            BYTE del[arraylib::DelLmmEntryParam::kSize] = {};
            arraylib::DelLmmEntryParam::SetEntryIndex(del, last);
            arraylib::DelLmmEntryParam::SetCount(del, 1);
            status = r7_delLMMEntry(AddressWord0(), AddressWord1(), AddressWord2(), del);
        } else {
            BYTE block[arraylib::kLmmEntryClearBlockSize] = {};
            BYTE* copy = block + LMT::kEntriesOffset;
            std::memcpy(copy, entry, LME::SizeFor(maps));
            // MapsOf may have lowered the count while the copied bytes still hold the array's own
            // number. Writing it back makes the copy agree with the maps that were really copied.
            LME::SetNumMaps(copy, maps);
            RemoveMapFromLmmEntry(copy, position);
            // The sizes describe the entry after the removal: one that had 3 maps is sent with the
            // size for 2.
            SetTableSizes(block, OneEntryTableSize(maps - 1u));
            LMT::SetNumEntries(block, 1);
            status = r7_setLMMEntry(AddressWord0(), AddressWord1(), AddressWord2(), block, LMM_CLEAR_BLOCK_SIZE);
        }
        hr = StatusToHResult(status, E_FAIL);
        // Done before the result is looked at, so the table a running pass kept is dropped after a
        // failed call too.
        CPassReads::LmmTableChanged(this);
        if (FAILED(hr))
            logErrMsg(g_hLog, status, "\tremoving LD %d from LMM entry %d failed", (int)ldId, (int)last);
        else
            hr = provider->ReInitializeR7(g_dwReDiscoveryDelay);
    }
    if (SUCCEEDED(hr)) {
        *pCount = (USHORT)count;
        if (count != 0) *pLastIndex = last;
    }
    TraceExit(kName, hr);
    return hr;
}

// Walks the table page by page. Each page is handled completely, rescans included, before the next
// is read, and the first failure ends the walk with the earlier removals in place.
HRESULT CMorvaneSubSystem::ClearLunMask(USHORT ldId) {
    static const char kName[] = "CMorvaneSubSystem::ClearLunMask";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    auto* page = static_cast<BYTE*>(CoTaskMemAlloc(LMM_PAGE_BUFFER_SIZE));
    if (page == nullptr) {
        logErrMsg(g_hLog, R7_STATUS_NO_MEMORY, "\tCoTaskMemAlloc() failed");
        hr = E_OUTOFMEMORY;
    } else {
        std::memset(page, 0, LMM_PAGE_BUFFER_SIZE);
    }
    unsigned index = 0;
    unsigned read = 0;
    while (SUCCEEDED(hr) && index < LMT::kMaxEntries) {
        BYTE request[arraylib::ListRequest::kSize];
        // Near the end only the remainder is asked for. With 3 entries left the request is for 3,
        // and a reply of 3 is below LMM_PAGE_ENTRIES, which also ends the walk.
        const unsigned left = LMT::kMaxEntries - read;
        RequestEntries(request, index, left < LMM_PAGE_ENTRIES ? left : LMM_PAGE_ENTRIES);
        const DWORD status = r7_getLMMTable(AddressWord0(), AddressWord1(), AddressWord2(), request, page,
                                            LMM_PAGE_REPLY_SIZE);
        hr = StatusToHResult(status, E_FAIL);
        if (FAILED(hr)) {
            logErrMsg(g_hLog, status, "\tr7_getLMMTable() failed");
            break;
        }
        USHORT last = 0;
        USHORT added = 0;
        hr = _ClearLunMapFromLMMTable(page, ldId, &last, &added);
        if (FAILED(hr)) break;
        read += added;
        if (added < LMM_PAGE_ENTRIES) break;
        // An index that does not grow would read the same page for ever.
        if ((unsigned)last + 1 <= index) break;
        // Paging goes by index and not by the number of entries read, because indexes may have
        // gaps: a page of 8 entries whose last index is 11 is followed by a read from 12, not from
        // 8.
        index = (unsigned)last + 1;
    }
    CoTaskMemFree(page);
    TraceExit(kName, hr);
    return hr;
}

// Reads the whole settings block, changes the one flag in place and sends the same block back, so
// the other settings return as they were read. When LMM is on already, nothing is written and no
// rescan takes place.
DWORD _enableLMM(CMorvaneProvider* pProvider, DWORD word0, DWORD word1, DWORD word2) {
    logInfoMsg(g_hLog, "_enableLMM()");
    BYTE request[arraylib::CtrlSettingsRequest::kSize] = {};
    arraylib::CtrlSettingsRequest::SetFirstId(request, 0);
    arraylib::CtrlSettingsRequest::SetCount(request, 1);
    arraylib::CtrlSettingsRequest::SetFlag(request, 0);
    BYTE settings[arraylib::kCtrlSettingsReplySize] = {};
    DWORD status = r7_getControllerSettings(word0, word1, word2, request, settings, CTRL_SETTINGS_SIZE);
    BYTE* record = nullptr;
    if (status == 0) status = decod_locateBufferCtrlSettings(settings, CTRL_SETTINGS_SIZE, 0, 0, &record);
    if (status == 0 && record != nullptr && arraylib::CtrlSettings::LmmEnabled(record) == 0) {
        arraylib::CtrlSettings::SetLmmEnabled(record, 1);
        logInfoMsg(g_hLog, "_enableLMM() try to set it");
        status = r7_setControllerSettings(word0, word1, word2, request, settings, CTRL_SETTINGS_SIZE);
        // A null provider only skips the rescan. The rescan's own result is not part of the
        // returned status, which covers the library calls alone.
        if (status == 0 && pProvider != nullptr) pProvider->ReInitializeR7(g_dwReDiscoveryDelay);
    }
    logInfoMsg(g_hLog, "_enableLMM() returns 0x%X", (unsigned)status);
    return status;
}
