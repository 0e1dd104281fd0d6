// Sizing a new LUN: the drive lists a LUN can live on (one per disk array, one of free drives)
// and, for one drive list and a LUN type, the RAID level, the size and the drives to use.
//
// Drive lists hold counted references on their drives; every drive a calculation takes out
// of a list is released. All of it reads the drive map and the drives' extent tables, so the
// callers hold the provider lock around it.

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/records.h>

#include "drive.h"
#include "lun.h"
#include "lun_create.h"
#include "pass_reads.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

#include <string>

namespace {

using Iter = CPrvR7ObjectMap::iterator;

ULONGLONG StripeOf(const VDS_HINTS* pHints) {
    return pHints->ulStripeSize != 0 ? static_cast<ULONGLONG>(pHints->ulStripeSize) : CREATE_DEFAULT_STRIPE;
}

// ulMaximumDriveCount bounded by the list: 0 or more than there are means all of them.
ULONGLONG DriveCountOf(const VDS_HINTS* pHints, ULONGLONG n) {
    ULONGLONG k = pHints->ulMaximumDriveCount;
    return (k == 0 || k > n) ? n : k;
}

bool MostlyReads(const VDS_HINTS* pHints) {
    return (pHints->ullHintMask & VDS_HINT_MOSTLYREADS) != 0 && pHints->bMostlyReads;
}

ULONGLONG MaxUnused(const ObjectTypeAndPtr& entry) {
    CMorvaneDrive* d = DriveOfEntry(entry);
    return d != nullptr ? d->GetMaxUnusedExtentSize() : 0;
}

// The k-th entry (k from 1), or end().
Iter Nth(CPrvR7ObjectMap* list, ULONGLONG k) {
    Iter it = list->begin();
    for (ULONGLONG i = 1; i < k && it != list->end(); ++i) ++it;
    return k == 0 ? list->end() : it;
}

// Drives after `last` go, unless the caller named the drives and whole drive arrays are
// enforced: then the new disk array is built on every named drive.
void Trim(CPrvR7ObjectMap* list, Iter last, BOOL bAllDrives) {
    if (g_bEnforceFullDriveArray && !bAllDrives) return;
    TrimDriveListAfter(list, last);
}

// The drives of a list as the reasons name them: "drive 6 (bus 0, slot 6)", "drives 7, 8
// (bus:slot 0:7, 1:0)"; `array` is the first drive's when it is a member.
std::string ListDriveWords(CPrvR7ObjectMap* list, CMorvaneDrive** array = nullptr) {
    std::vector<DrivePlace> places;
    CMorvaneDrive* first = nullptr;
    for (auto& e : *list) {
        CMorvaneDrive* d = DriveOfEntry(e.second);
        if (d == nullptr) continue;
        if (first == nullptr) first = d;
        places.push_back(d->Place());
    }
    if (array != nullptr) *array = first != nullptr && first->IsAllocated() ? first : nullptr;
    return DriveListWords(places.data(), places.size());
}

// A list as the reasons name it: "disk array 2 of drive 6 (bus 0, slot 6)", "free drives 7, 8
// (bus:slot 0:7, 1:0)".
std::string ListWords(CPrvR7ObjectMap* list) {
    CMorvaneDrive* member = nullptr;
    const std::string drives = ListDriveWords(list, &member);
    if (member != nullptr) return "disk array " + IdText(member->GetArrayId()) + " of " + drives;
    return "free " + drives;
}

// Tells the caller why the list cannot take the LUN, and answers `hr`. A reason that cannot be
// made is no failure of the calculation.
template <class Words>
HRESULT Refuse(HRESULT hr, Words words) {
    try {
        PublishReason(hr, words());
    } catch (...) {
    }
    return hr;
}

// The type needs `need` drives, and the list (or the hints' drive count) gives fewer.
HRESULT TooFewDrives(VDS_LUN_TYPE type, ULONGLONG need, CPrvR7ObjectMap* list, const VDS_HINTS* pHints) {
    return Refuse(VDS_E_NOT_ENOUGH_DRIVE, [&] {
        std::string text = std::string("a ") + LunTypeWords(type) + " LUN needs at least " + IdText(need) + " drives: ";
        const ULONGLONG n = list->size();
        CMorvaneDrive* first = n != 0 ? DriveOfEntry(list->begin()->second) : nullptr;
        if (pHints->ulMaximumDriveCount != 0 && pHints->ulMaximumDriveCount < need && pHints->ulMaximumDriveCount < n)
            return text + "the hints allow " + IdText(pHints->ulMaximumDriveCount);
        if (first != nullptr && first->IsAllocated())
            return text + "disk array " + IdText(first->GetArrayId()) + " has " + IdText(n) + ", " + ListDriveWords(list);
        return text + ListWords(list) + (n == 1 ? " is one" : " are " + IdText(n));
    });
}

// A LUN of an existing disk array spans every member: the type does not fit its number of drives.
HRESULT NoRoomInArray(VDS_LUN_TYPE type, CPrvR7ObjectMap* list, const char* why) {
    return Refuse(VDS_E_NOT_ENOUGH_SPACE, [&] {
        return std::string("no ") + LunTypeWords(type) + " LUN fits on " + ListWords(list) +
               ": a LUN there spans all " + IdText(list->size()) + " drives, " + why;
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Drive-list helpers shared with LUN creation.

const char* LunTypeWords(VDS_LUN_TYPE type) {
    switch (type) {
    case VDS_LT_DEFAULT: return "default";
    case VDS_LT_FAULT_TOLERANT: return "fault-tolerant";
    case VDS_LT_NON_FAULT_TOLERANT: return "non-fault-tolerant";
    case VDS_LT_SIMPLE: return "simple";
    case VDS_LT_SPAN: return "span";
    case VDS_LT_STRIPE: return "stripe";
    case VDS_LT_MIRROR: return "mirror";
    case VDS_LT_PARITY: return "parity";
    default: return "new";
    }
}

std::string NamedDriveWords(CMorvaneProvider* pProvider, LONG lNumberOfDrives, const VDS_OBJECT_ID* pDriveIdArray) {
    std::vector<DrivePlace> places;
    for (LONG i = 0; pProvider != nullptr && pDriveIdArray != nullptr && i < lNumberOfDrives; ++i) {
        CMorvaneDrive* drive = nullptr;
        if (FAILED(pProvider->GetDrive(pDriveIdArray[i], &drive)) || drive == nullptr) continue;
        places.push_back(drive->Place());
        drive->GetVdsUnknown()->Release();
    }
    return places.empty() ? std::string() : " on " + DriveListWords(places.data(), places.size());
}

CMorvaneDrive* DriveOfEntry(const ObjectTypeAndPtr& entry) {
    if (entry.type != VDS_OT_DRIVE) return nullptr;
    return static_cast<CMorvaneDrive*>(entry.ptr);
}

CPrvR7ObjectMap::iterator EraseDriveEntry(CPrvR7ObjectMap* pDriveList, CPrvR7ObjectMap::iterator it) {
    CMorvaneBase* object = IsR7ObjectType(it->second.type) ? it->second.ptr : nullptr;
    it = pDriveList->erase(it);
    if (object != nullptr) object->GetVdsUnknown()->Release();
    return it;
}

void TrimDriveListAfter(CPrvR7ObjectMap* pDriveList, CPrvR7ObjectMap::iterator last) {
    if (last == pDriveList->end()) return;
    for (auto it = std::next(last); it != pDriveList->end();) it = EraseDriveEntry(pDriveList, it);
}

CreateTreeLock::CreateTreeLock(CMorvaneSubSystem* pSubSystem) {
    CMorvaneProvider* provider = pSubSystem != nullptr ? pSubSystem->Provider() : nullptr;
    if (provider == nullptr) return;
    m_hr = provider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(m_hr)) return;
    // Discovery may have let go of the subsystem while this thread waited.
    if (pSubSystem->Provider() != provider || pSubSystem->AddressWord1() == 0) {
        provider->Unlock();
        m_hr = E_UNEXPECTED;
        return;
    }
    m_pLocked = provider;
}

CreateTreeLock::~CreateTreeLock() {
    if (m_pLocked != nullptr) m_pLocked->Unlock();
}

// ---------------------------------------------------------------------------------------------
// Candidate drive lists

HRESULT CMorvaneSubSystem::GetCandidateDriveList(LONG lNumberOfDrives, VDS_OBJECT_ID* pDriveIdArray,
                                                 CPrvR7ObjectMap** ppCandidateList) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::GetCandidateDriveList() - subsys %d ctrl %d", AddressWord1() & 0xFFFF,
               AddressWord0() & 0xFFFF);
    if (ppCandidateList == nullptr || lNumberOfDrives < 0 || (lNumberOfDrives > 0 && pDriveIdArray == nullptr))
        return E_INVALIDARG;
    auto* list = new (std::nothrow) CPrvR7ObjectMap();
    if (list == nullptr) {
        logErrMsg(m_hLog, R7_STATUS_NO_MEMORY, "    new CPrvR7ObjectMap() failed");
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    auto place = [&](CMorvaneDrive* drive) {
        if (drive == nullptr) {
            logErrMsg(m_hLog, static_cast<DWORD>(hr), "    m_pProvider->GetDrive() failed");
            return;
        }
        drive->LogObject();
        if (drive->IsSpare()) {
            // Left out: with nothing else named, the creation finds no drive to use.
            if (lNumberOfDrives > 0)
                Refuse(VDS_E_NOT_ENOUGH_DRIVE,
                       [&] { return drive->ReasonWords() + " is a hot spare and takes no LUN"; });
            return;
        }
        // A free drive that is failed, missing, offline or failing takes no data; an array member
        // brings its array, whose lists are looked at once all are known.
        if (!drive->IsAllocated() && !drive->CanTakeData()) {
            // A drive the caller named must not be left out unnoticed.
            if (lNumberOfDrives > 0) {
                hr = VDS_E_OBJECT_STATUS_FAILED;
                logErrMsg(m_hLog, static_cast<DWORD>(hr), "    drive %d cannot take data", (int)drive->GetDriveId());
                PublishReason(hr, drive->ReasonWords() + " is " +
                                      CMorvaneDrive::StateWords(drive->GetRecord()) + " and cannot take data");
            }
            return;
        }
        hr = _AddDriveToCandidateList(list, drive);
        if (FAILED(hr)) logErrMsg(m_hLog, static_cast<DWORD>(hr), "    _AddDriveToCandidateList() failed");
    };
    if (lNumberOfDrives == 0) {
        for (auto it = m_Drives.begin(); it != m_Drives.end() && SUCCEEDED(hr); ++it) place(DriveOfEntry(it->second));
    } else {
        CMorvaneProvider* provider = Provider();
        for (LONG i = 0; i < lNumberOfDrives && SUCCEEDED(hr); ++i) {
            CMorvaneDrive* drive = nullptr;
            hr = provider != nullptr ? provider->GetDrive(pDriveIdArray[i], &drive) : E_UNEXPECTED;
            // A drive of another subsystem is no drive of this one.
            if (SUCCEEDED(hr) && drive != nullptr && drive->GetSubSystemObject() != this) hr = VDS_E_OBJECT_NOT_FOUND;
            if (FAILED(hr)) {
                logErrMsg(m_hLog, static_cast<DWORD>(hr), "    m_pProvider->GetDrive() failed");
            } else {
                place(drive);
            }
            if (drive != nullptr) drive->GetVdsUnknown()->Release();
        }
    }
    if (FAILED(hr)) {
        ReleaseMapDriveList(&list);
        return hr;
    }
    *ppCandidateList = list;
    return S_OK;
}

namespace {

// Where a drive stands in the array's configuration: free, a member of which disk array, a spare.
unsigned Standing(CMorvaneDrive* d) { return (static_cast<unsigned>(d->GetConfigState()) << 16) | d->GetArrayId(); }

}  // namespace

HRESULT CMorvaneSubSystem::_RereadEveryDrive() {
    logInfoMsg(m_hLog, "    a drive moved in the array's configuration: every drive is read again");
    CPassReads pass(this);
    const HRESULT hr = _RefreshDrives();
    // An LD another host made has no LUN here until a refresh; the other drives' extents are
    // built all the same.
    for (auto& kv : m_Drives)
        if (kv.second.ptr != nullptr) static_cast<CMorvaneDrive*>(kv.second.ptr)->InitializeExtents();
    return hr;
}

HRESULT CMorvaneSubSystem::_RereadNamedDrives(LONG lNumberOfDrives, const VDS_OBJECT_ID* pDriveIdArray) {
    CMorvaneProvider* provider = Provider();
    if (provider == nullptr) return E_UNEXPECTED;
    HRESULT hr = S_OK;
    bool moved = false;
    std::vector<USHORT> reread;
    auto once = [&](CMorvaneDrive* drive) {
        const USHORT id = drive->GetDriveId();
        if (std::find(reread.begin(), reread.end(), id) != reread.end()) return;
        try {
            reread.push_back(id);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
            return;
        }
        const unsigned standing = Standing(drive);
        hr = drive->Reread(nullptr);
        moved = moved || (SUCCEEDED(hr) && Standing(drive) != standing);
    };
    for (LONG i = 0; i < lNumberOfDrives && pDriveIdArray != nullptr && SUCCEEDED(hr); ++i) {
        CMorvaneDrive* drive = nullptr;
        if (FAILED(provider->GetDrive(pDriveIdArray[i], &drive)) || drive == nullptr) continue;
        if (drive->GetSubSystemObject() == this) {
            once(drive);
            // A member brings its disk array: the members as last read are read too, so that one
            // another host or the array itself took out (failed, replaced by a spare) is seen.
            for (auto it = m_Drives.begin(); it != m_Drives.end() && SUCCEEDED(hr) && drive->IsAllocated(); ++it) {
                auto* member = static_cast<CMorvaneDrive*>(it->second.ptr);
                if (member != nullptr && member->IsAllocated() && member->GetArrayId() == drive->GetArrayId())
                    once(member);
            }
        }
        drive->GetVdsUnknown()->Release();
    }
    // A drive that joined or left an array, or a spare that took a member's place: the lists the
    // query builds next must see every drive where it stands now.
    if (SUCCEEDED(hr) && moved) hr = _RereadEveryDrive();
    if (hr == VDS_E_OBJECT_DELETED)
        Refuse(hr, [] { return std::string("a named drive is no longer on the array; refresh to see its drives"); });
    return hr;
}

HRESULT CMorvaneSubSystem::_RereadListArray(CPrvR7ObjectMap* pDriveList, bool* pChanged, bool* pMoved) {
    *pChanged = false;
    *pMoved = false;
    CMorvaneDrive* first =
        pDriveList != nullptr && !pDriveList->empty() ? DriveOfEntry(pDriveList->begin()->second) : nullptr;
    if (first == nullptr || !first->IsAllocated()) return S_OK;
    const USHORT arrayId = first->GetArrayId();
    // The configuration read here is the one every member's extents are built from.
    CPassReads pass(this);
    CDiskArrayReply reply;
    DWORD status = 0;
    HRESULT hr = reply.Read(this, arrayId, &status);
    if (FAILED(hr)) return hr;
    if (status != 0) {
        // A configuration that cannot be read proves nothing: the tree's picture stands, and the
        // array, which refuses what it cannot do, has the last word.
        logErrMsg(m_hLog, status, "    disk array %d could not be reread", (int)arrayId);
        return S_OK;
    }
    const BYTE* config = nullptr;
    uint32_t size = 0;
    const bool none = arraylib::DiskArrayCfgReply::Count(reply.Data()) == 0;
    if (!none && (decod_locateBufferNextDiskArrayCfg(reply.Data(), (uint32_t)arraylib::kDiskArrayCfgReplySize, 0,
                                                     &config, &size) != 0 ||
                  config == nullptr))
        return S_OK;
    // No array under the id (another host deleted its last LD, and the array with it): its
    // drives are free, or another array's, and not where the lists put them.
    if (none || arraylib::DiskArrayCfg::DiskArrayId(config) != arrayId) {
        logInfoMsg(m_hLog, "    disk array %d is no longer on the array: its drives moved", (int)arrayId);
        *pMoved = true;
        return S_OK;
    }
    for (auto& e : *pDriveList) {
        CMorvaneDrive* d = DriveOfEntry(e.second);
        if (d == nullptr) continue;
        const ULONGLONG before = d->GetMaxUnusedExtentSize();
        // An LD another host made has no LUN here until a refresh: its extent is left out, and
        // the free space, which the configuration gives, is still the drive's.
        if (FAILED(d->InitializeExtents()))
            logInfoMsg(m_hLog, "    PD %d: extents as far as this tree knows its LUNs", (int)d->GetDriveId());
        *pChanged = *pChanged || d->GetMaxUnusedExtentSize() != before;
    }
    if (*pChanged)
        logInfoMsg(m_hLog, "    disk array %d has other room than the tree held: another host changed its LDs",
                   (int)arrayId);
    return S_OK;
}

HRESULT CMorvaneSubSystem::_RereadListArrays(CPrvR7ObjectMap* pCandidates, bool* pMoved) {
    *pMoved = false;
    for (auto& entry : *pCandidates) {
        bool changed = false, moved = false;
        const HRESULT hr = _RereadListArray(entry.second.pList, &changed, &moved);
        if (FAILED(hr)) return hr;
        *pMoved = *pMoved || moved;
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::_RereadChosenDrives(CPrvR7ObjectMap* chosen, CPrvR7ObjectMap* pDriveList, BOOL bAllDrives,
                                               std::vector<USHORT>* reread, bool* pChanged, bool* pMoved) {
    *pChanged = false;
    if (pMoved != nullptr) *pMoved = false;
    for (auto& e : *chosen) {
        CMorvaneDrive* drive = DriveOfEntry(e.second);
        if (drive == nullptr) continue;
        const USHORT id = drive->GetDriveId();
        if (std::find(reread->begin(), reread->end(), id) != reread->end()) continue;
        try {
            reread->push_back(id);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        const bool wasFree = !drive->IsAllocated();
        const unsigned standing = Standing(drive);
        bool changed = false;
        HRESULT hr = drive->Reread(&changed);
        // A member that left its array, or a named drive that joined one or became a spare: the
        // lists are not what the array holds, and the caller who can builds them again, so that
        // the creation is judged as the query judges it.
        const bool moved = SUCCEEDED(hr) && Standing(drive) != standing;
        if (pMoved != nullptr && (moved || (!wasFree && hr == VDS_E_OBJECT_DELETED)) && (!wasFree || !bAllDrives)) {
            *pMoved = true;
            *pChanged = true;
            continue;
        }
        if (hr == VDS_E_OBJECT_DELETED) {
            // Another drive, or none, under its id: what it offered is not there.
            if (!bAllDrives)
                return Refuse(hr, [&] { return drive->ReasonWords() + " is no longer the drive that was named"; });
            changed = true;
        } else if (FAILED(hr)) {
            // A record that cannot be read proves nothing: the drive is taken as last read, and
            // the array, which refuses what it cannot do, has the last word.
            logErrMsg(m_hLog, static_cast<DWORD>(hr), "    drive %d could not be reread", (int)id);
            continue;
        }
        if (!changed) continue;
        *pChanged = true;
        // A free drive failed, pulled, taken as a spare or into another host's disk array
        // meanwhile takes no part in this list any more.
        if (wasFree && (hr == VDS_E_OBJECT_DELETED || drive->IsAllocated() || !drive->CanTakeData())) {
            if (!bAllDrives) {
                // As the candidate lists refuse a named drive that cannot take data.
                if (drive->IsAllocated())
                    return Refuse(VDS_E_DEVICE_IN_USE, [&] {
                        return drive->ReasonWords() + " is now a member of disk array " + IdText(drive->GetArrayId());
                    });
                if (drive->IsSpare())
                    return Refuse(VDS_E_NOT_ENOUGH_DRIVE,
                                  [&] { return drive->ReasonWords() + " is a hot spare and takes no LUN"; });
                return Refuse(VDS_E_OBJECT_STATUS_FAILED, [&] {
                    return drive->ReasonWords() + " is " + CMorvaneDrive::StateWords(drive->GetRecord()) +
                           " and cannot take data";
                });
            }
            logInfoMsg(m_hLog, "    drive %d left the list: it cannot take the LUN now", (int)id);
            if (pDriveList == nullptr) continue;
            for (auto it = pDriveList->begin(); it != pDriveList->end(); ++it)
                if (DriveOfEntry(it->second) == drive) {
                    EraseDriveEntry(pDriveList, it);
                    break;
                }
        }
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::_CheckListCanTakeLun(CPrvR7ObjectMap* pDriveList) {
    CMorvaneDrive* first =
        pDriveList != nullptr && !pDriveList->empty() ? DriveOfEntry(pDriveList->begin()->second) : nullptr;
    if (first == nullptr || !first->IsAllocated()) return S_OK;
    const USHORT arrayId = first->GetArrayId();
    for (auto& e : *pDriveList) {
        CMorvaneDrive* d = DriveOfEntry(e.second);
        if (d == nullptr || CMorvaneDrive::IsUsableState(d->GetRecord())) continue;
        uint16_t w[DECOD_OP_STATUS_WORDS] = {0, 0, 0};
        uint32_t count = DECOD_OP_STATUS_WORDS;
        decod_getPhyDrvOpStatus(arraylib::PhyDrvInfo::StatusWord(d->GetRecord()), w, &count);
        const bool busy = w[0] == arraylib::OpStatus::kRebuilding || w[1] != arraylib::OpStatus::kUnknown;
        logInfoMsg(m_hLog, "    member %d of array %d cannot take data", (int)d->GetDriveId(), (int)arrayId);
        const HRESULT hr = busy ? VDS_E_ANOTHER_CALL_IN_PROGRESS : VDS_E_OBJECT_STATUS_FAILED;
        PublishReason(hr, d->ReasonWords() + " of disk array " + IdText(arrayId) +
                              " is " + CMorvaneDrive::StateWords(d->GetRecord()));
        return hr;
    }
    size_t lds = 0;
    for (auto& l : m_Luns)
        if (l.second.type == VDS_OT_LUN && l.second.ptr != nullptr &&
            static_cast<CMorvaneLun*>(l.second.ptr)->GetArrayId() == arrayId)
            ++lds;
    if (lds >= CREATE_MAX_LDS_PER_ARRAY) {
        logInfoMsg(m_hLog, "    array %d holds %d logical drives, no room for another", (int)arrayId, (int)lds);
        PublishReason(VDS_E_CONFIG_LIMIT, "disk array " + IdText(arrayId) + " holds " + IdText(lds) +
                                              " logical drives, as many as an array can");
        return VDS_E_CONFIG_LIMIT;
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::_RefuseNoFreeLdId() {
    logErrMsg(g_hLog, REFUSAL_NO_FREE_LD_ID, "\tevery logical-drive id is in use");
    return Refuse(VDS_E_CONFIG_LIMIT, [] { return "every logical-drive id of the subsystem is in use; delete a LUN first"; });
}

HRESULT CMorvaneSubSystem::_ExplainNoneFits(VDS_LUN_TYPE type, LONG lNumberOfDrives, VDS_OBJECT_ID* pDriveIdArray,
                                            ULONGLONG best, const KeptRefusal& kept) {
    if (best != 0) {
        // Nothing to explain: the reasons of the lists that did not fit are not the answer's.
        SetErrorInfo(0, nullptr);
        return S_OK;
    }
    const HRESULT why = kept.Result();
    // Named drives whose every list is down or busy: the query's own documented codes say so.
    if (lNumberOfDrives > 0 && (why == VDS_E_OBJECT_STATUS_FAILED || why == VDS_E_ANOTHER_CALL_IN_PROGRESS)) {
        kept.Publish();
        return why;
    }
    // The answer 0 stands; the reason tells the caller, under the code the creation of such a
    // LUN answers, why nothing fits.
    if (FAILED(why) && kept.HasReason()) {
        kept.Publish();
    } else if (SUCCEEDED(why) || why == VDS_E_NOT_ENOUGH_SPACE || why == VDS_E_NOT_ENOUGH_DRIVE) {
        // Lists that fit a LUN of no size, or failed without saying why. Any other failure (an
        // unknown drive) is no sizing the words below would describe.
        Refuse(FAILED(why) ? why : VDS_E_NOT_ENOUGH_SPACE, [&] {
            return std::string("no ") + LunTypeWords(type) + " LUN fits" +
                   NamedDriveWords(Provider(), lNumberOfDrives, pDriveIdArray);
        });
    }
    return S_OK;
}

HRESULT CMorvaneSubSystem::_AddDriveToCandidateList(CPrvR7ObjectMap* pCandidateList, CMorvaneDrive* pDrive) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_AddDriveToCandidateList()");
    if (pCandidateList == nullptr || pDrive == nullptr) return E_POINTER;
    bool placed = false;
    HRESULT hr = S_OK;
    for (auto it = pCandidateList->begin(); it != pCandidateList->end() && SUCCEEDED(hr); ++it) {
        CPrvR7ObjectMap* pMapDrive = it->second.pList;
        if (pMapDrive == nullptr) {
            logErrMsg(m_hLog, static_cast<DWORD>(hr), "    pMapDrive in the list is NULL");
            continue;
        }
        if (pMapDrive->empty()) continue;
        CMorvaneDrive* first = DriveOfEntry(pMapDrive->begin()->second);
        if (first == nullptr || !first->InSameConfiguration(pDrive)) continue;
        // An array member's list already holds every member of its array.
        if (pDrive->IsAllocated()) {
            placed = true;
            continue;
        }
        logInfoMsg(m_hLog, "    drive is free");
        if (placed) continue;
        for (auto& e : *pMapDrive) {
            CMorvaneDrive* d = DriveOfEntry(e.second);
            if (d != nullptr && *d->GetObjectId() == *pDrive->GetObjectId()) {
                placed = true;
                break;
            }
        }
        if (placed) continue;
        bool inserted = false;
        bool noMemory = false;
        try {
            ObjectTypeAndPtr entry{};
            entry.type = VDS_OT_DRIVE;
            entry.ptr = pDrive;
            inserted = pMapDrive->emplace(pDrive->GetDriveId(), entry).second;
        } catch (const std::bad_alloc&) {
            noMemory = true;
        }
        if (inserted) {
            pDrive->GetVdsUnknown()->AddRef();
            placed = true;
        } else {
            hr = noMemory ? E_OUTOFMEMORY : E_FAIL;
            logErrMsg(m_hLog, static_cast<DWORD>(hr), "    %s, %d: pMapDrive->insert() failed", CREATE_SOURCE_NAME,
                      __LINE__);
        }
    }
    if (placed || FAILED(hr)) return hr;

    logInfoMsg(m_hLog, "    getting associated drives");
    CPrvR7ObjectMap* associated = nullptr;
    hr = pDrive->GetAssociatedDrives(&associated);
    if (FAILED(hr)) {
        logErrMsg(m_hLog, static_cast<DWORD>(hr), "    pDrive->GetAssociatedDrives() failed");
        return hr;
    }
    if (associated == nullptr) {
        logErrMsg(m_hLog, static_cast<DWORD>(E_UNEXPECTED),
                  "    pDrive->GetAssociatedDrives() succeeded but returned a NULL enum");
        return E_UNEXPECTED;
    }
    logInfoMsg(m_hLog, "    appending a new Candidate Drive List");
    bool inserted = false;
    bool noMemory = false;
    try {
        ObjectTypeAndPtr entry{};
        entry.type = static_cast<VDS_OBJECT_TYPE>(0);
        entry.pList = associated;
        inserted = pCandidateList->emplace(static_cast<unsigned>(pCandidateList->size()), entry).second;
    } catch (const std::bad_alloc&) {
        noMemory = true;
    }
    if (!inserted) {
        hr = noMemory ? E_OUTOFMEMORY : E_FAIL;
        logErrMsg(m_hLog, static_cast<DWORD>(hr), "    pMapDriveList->insert() failed");
        ReleaseR7ObjectMap(&associated);
    }
    return hr;
}

HRESULT CMorvaneSubSystem::_GetMinUnusedExtentSize(CPrvR7ObjectMap* pDriveList, ULONGLONG* pullSize) {
    if (pullSize == nullptr) return E_POINTER;
    ULONGLONG low = 0;
    bool any = false;
    if (pDriveList != nullptr) {
        for (auto& e : *pDriveList) {
            CMorvaneDrive* d = DriveOfEntry(e.second);
            if (d == nullptr) continue;
            ULONGLONG m = d->GetMaxUnusedExtentSize();
            if (!any || m < low) low = m;
            any = true;
        }
    }
    *pullSize = low;
    return S_OK;
}

HRESULT CMorvaneSubSystem::ValidateLunType(VDS_LUN_TYPE type) {
    switch (type) {
    case VDS_LT_DEFAULT:
    case VDS_LT_FAULT_TOLERANT:
    case VDS_LT_NON_FAULT_TOLERANT:
    case VDS_LT_SIMPLE:
    case VDS_LT_SPAN:
    case VDS_LT_STRIPE:
    case VDS_LT_MIRROR:
    case VDS_LT_PARITY:
        return S_OK;
    default:
        return E_INVALIDARG;
    }
}

// ---------------------------------------------------------------------------------------------
// Calculations. Each gets the drive list it may cut down; sizes are bytes.

HRESULT CMorvaneSubSystem::_TryCreateLunCalculate(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                                  CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                  USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                  ULONGLONG* pullStripeSize) {
    static const char kName[] = "CMorvaneSubSystem::_TryCreateLunCalculate";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    if (pDriveList == nullptr || pHints == nullptr || pRaidLevel == nullptr || pullSize == nullptr ||
        pullStripeSize == nullptr) {
        hr = E_POINTER;
    } else if (pHints->ulStripeSize != 0 &&
               (pHints->ulStripeSize < CREATE_SECTOR || (pHints->ulStripeSize & (pHints->ulStripeSize - 1)) != 0)) {
        // Stripes are whole sectors, in powers of two.
        hr = VDS_E_INVALID_STRIPE_SIZE;
    } else if (FAILED(hr = _CheckListCanTakeLun(pDriveList))) {
        // The array cannot take a LUN of any size now.
    } else {
        switch (type) {
        case VDS_LT_DEFAULT:
            hr = _TryCreateLunCalculateDefault(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                               pullStripeSize);
            break;
        case VDS_LT_FAULT_TOLERANT:
            hr = _TryCreateLunCalculateFaultTolerant(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel,
                                                     pullSize, pullStripeSize);
            break;
        case VDS_LT_NON_FAULT_TOLERANT:
            hr = _TryCreateLunCalculateNonFaultTolerant(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel,
                                                        pullSize, pullStripeSize);
            break;
        case VDS_LT_SIMPLE:
            hr = _TryCreateLunCalculateSimple(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                              pullStripeSize);
            break;
        case VDS_LT_SPAN:
        case VDS_LT_STRIPE:
            hr = _TryCreateLunCalculateStripe(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                              pullStripeSize);
            break;
        case VDS_LT_MIRROR:
            hr = _TryCreateLunCalculateMirror(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                              pullStripeSize);
            break;
        case VDS_LT_PARITY:
            hr = _TryCreateLunCalculateParity(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                              pullStripeSize);
            break;
        default:
            hr = E_INVALIDARG;
            break;
        }
    }
    if (SUCCEEDED(hr))
        logInfoMsg(m_hLog, "\tRAID Level = %d, Size = %I64u, Stripe = %I64u", (int)*pRaidLevel, *pullSize,
                   *pullStripeSize);
    TraceExit(kName, hr);
    return hr;
}

// Runs a fault-tolerant calculation on a copy of the list, so that a failing one leaves the
// list as it was for the stripe calculation that stands in for it.
template <class Calc>
static HRESULT TryOnCopy(CPrvR7ObjectMap* pDriveList, Calc calc) {
    CPrvR7ObjectMap* copy = nullptr;
    HRESULT hr = CloneR7ObjectMap(&copy, pDriveList);
    if (FAILED(hr)) return hr;
    hr = calc(copy);
    if (SUCCEEDED(hr)) pDriveList->swap(*copy);
    ReleaseR7ObjectMap(&copy);
    return hr;
}

HRESULT CMorvaneSubSystem::_TryCreateLunCalculateDefault(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                                         CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                         USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                         ULONGLONG* pullStripeSize) {
    const size_t n = pDriveList->size();
    HRESULT hr;
    if (!MostlyReads(pHints) && n == 1)
        return _TryCreateLunCalculateSimple(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                            pullStripeSize);
    const bool mirror = MostlyReads(pHints) || n == 2;
    hr = TryOnCopy(pDriveList, [&](CPrvR7ObjectMap* list) {
        return mirror ? _TryCreateLunCalculateMirror(type, ullSize, bAllDrives, list, pHints, pRaidLevel, pullSize,
                                                     pullStripeSize)
                      : _TryCreateLunCalculateParity(type, ullSize, bAllDrives, list, pHints, pRaidLevel, pullSize,
                                                     pullStripeSize);
    });
    // A redundant layout that does not fit falls back to a stripe; one that could not be worked
    // out for lack of memory fails the calculation, else its answer would pass for the largest.
    if (FAILED(hr) && hr != E_OUTOFMEMORY)
        hr = _TryCreateLunCalculateStripe(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                          pullStripeSize);
    return hr;
}

HRESULT CMorvaneSubSystem::_TryCreateLunCalculateFaultTolerant(VDS_LUN_TYPE type, ULONGLONG ullSize, BOOL bAllDrives,
                                                               CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                               USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                               ULONGLONG* pullStripeSize) {
    const size_t n = pDriveList->size();
    if (MostlyReads(pHints) || n == 2)
        return _TryCreateLunCalculateMirror(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                            pullStripeSize);
    if (n == 1) return TooFewDrives(VDS_LT_FAULT_TOLERANT, 2, pDriveList, pHints);
    return _TryCreateLunCalculateParity(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                        pullStripeSize);
}

HRESULT CMorvaneSubSystem::_TryCreateLunCalculateNonFaultTolerant(VDS_LUN_TYPE type, ULONGLONG ullSize,
                                                                  BOOL bAllDrives, CPrvR7ObjectMap* pDriveList,
                                                                  VDS_HINTS* pHints, USHORT* pRaidLevel,
                                                                  ULONGLONG* pullSize, ULONGLONG* pullStripeSize) {
    if (pDriveList->size() < 2)
        return _TryCreateLunCalculateSimple(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                            pullStripeSize);
    return _TryCreateLunCalculateStripe(type, ullSize, bAllDrives, pDriveList, pHints, pRaidLevel, pullSize,
                                        pullStripeSize);
}

HRESULT CMorvaneSubSystem::_TryCreateLunCalculateSimple(VDS_LUN_TYPE, ULONGLONG ullSize, BOOL bAllDrives,
                                                        CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                        USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                        ULONGLONG* pullStripeSize) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLunCalculateSimple()");
    const size_t n = pDriveList->size();
    if (n == 0) return E_UNEXPECTED;
    CMorvaneDrive* first = DriveOfEntry(pDriveList->begin()->second);
    if (first == nullptr) return E_UNEXPECTED;
    ULONGLONG size = ullSize;
    ULONGLONG last = 0;  // unused space of the drive looked at last
    // Named drives with whole drive arrays enforced: the new array is built on every drive kept,
    // so what one drive holds is not what the array holds.
    const bool keepWhole = g_bEnforceFullDriveArray && !bAllDrives;
    if (first->IsAllocated()) {
        if (n > 1) return NoRoomInArray(VDS_LT_SIMPLE, pDriveList, "a simple LUN lies on one");
        last = first->GetMaxUnusedExtentSize();
        if (size == 0) size = last;
        if (last == 0)
            return Refuse(VDS_E_NOT_ENOUGH_SPACE, [&] { return ListWords(pDriveList) + " has no free space"; });
        if (last < size) return VDS_E_NOT_ENOUGH_SPACE;
    } else if (size == 0 && keepWhole && n > 1) {
        // Laid over all of them, each drive gives as much as the smallest.
        _GetMinUnusedExtentSize(pDriveList, &last);
        size = n * last;
        if (size == 0) return VDS_E_NOT_ENOUGH_SPACE;
    } else if (size == 0) {
        // As large as one drive allows: the largest free drive (the first of equals) is the one.
        Iter best = pDriveList->end();
        ULONGLONG bestSize = 0;
        for (Iter it = pDriveList->begin(); it != pDriveList->end(); ++it) {
            ULONGLONG m = MaxUnused(it->second);
            if (best == pDriveList->end() || m > bestSize) {
                best = it;
                bestSize = m;
            }
        }
        size = bestSize;
        last = bestSize;
        if (!(g_bEnforceFullDriveArray && !bAllDrives)) {
            for (Iter it = pDriveList->begin(); it != best;) it = EraseDriveEntry(pDriveList, it);
            TrimDriveListAfter(pDriveList, pDriveList->begin());
        }
    } else {
        Iter chosen = pDriveList->end();
        for (Iter it = pDriveList->begin(); it != pDriveList->end();) {
            ULONGLONG m = MaxUnused(it->second);
            ULONGLONG room = m;
            if (keepWhole) {
                // The drive and every one after it make the array: the smallest of them decides.
                ULONGLONG kept = 0;
                for (Iter k = it; k != pDriveList->end(); ++k, ++kept) m = std::min(m, MaxUnused(k->second));
                room = m > ~0ull / kept ? ~0ull : kept * m;
            }
            if (m != 0 && room >= size) {
                chosen = it;
                last = m;
                break;
            }
            it = EraseDriveEntry(pDriveList, it);
        }
        if (chosen == pDriveList->end()) return VDS_E_NOT_ENOUGH_SPACE;
        Trim(pDriveList, chosen, bAllDrives);
    }
    const ULONGLONG stripe = pHints->ulStripeSize;
    if (stripe > last) return E_INVALIDARG;
    if (size != 0 && stripe > size) return E_INVALIDARG;
    *pRaidLevel = CREATE_RAID_0;
    *pullSize = size;
    *pullStripeSize = StripeOf(pHints);
    return S_OK;
}

HRESULT CMorvaneSubSystem::_TryCreateLunCalculateMirror(VDS_LUN_TYPE, ULONGLONG ullSize, BOOL bAllDrives,
                                                        CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                        USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                        ULONGLONG* pullStripeSize) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLunCalculateMirror()");
    ULONGLONG n = pDriveList->size();
    ULONGLONG k = DriveCountOf(pHints, n);
    if (k % 2 != 0) --k;
    if (n == 0) return E_UNEXPECTED;
    if (k < 2) return TooFewDrives(VDS_LT_MIRROR, 2, pDriveList, pHints);
    CMorvaneDrive* first = DriveOfEntry(pDriveList->begin()->second);
    if (first == nullptr) return E_UNEXPECTED;
    ULONGLONG size = ullSize;
    USHORT raid;
    if (first->IsAllocated()) {
        if (n % 2 != 0) return NoRoomInArray(VDS_LT_MIRROR, pDriveList, "a mirror takes an even number");
        const ULONGLONG m = first->GetMaxUnusedExtentSize();
        if (size == 0)
            size = k * m / 2;
        else if (m == 0 || k * m / 2 < size)
            return VDS_E_NOT_ENOUGH_SPACE;
        raid = n > 2 ? CREATE_RAID_10 : CREATE_RAID_1;
    } else {
        if (n % 2 != 0) {
            EraseDriveEntry(pDriveList, std::prev(pDriveList->end()));
            --n;
        }
        if (size == 0) {
            ULONGLONG low = 0;
            _GetMinUnusedExtentSize(pDriveList, &low);
            size = k * low / 2;
            // The mirror is built on the k drives its size counts.
            Trim(pDriveList, Nth(pDriveList, k), bAllDrives);
        } else {
            ULONGLONG c = 0;
            ULONGLONG low = std::numeric_limits<ULONGLONG>::max();
            Iter lastUsed = pDriveList->end();
            for (Iter it = pDriveList->begin(); it != pDriveList->end();) {
                Iter second = std::next(it);
                if (second == pDriveList->end()) break;
                low = std::min({low, MaxUnused(it->second), MaxUnused(second->second)});
                c += 2;
                if (c * low / 2 >= size) {
                    lastUsed = second;
                    break;
                }
                if (c >= k) break;
                it = std::next(second);
            }
            if (lastUsed == pDriveList->end()) return VDS_E_NOT_ENOUGH_SPACE;
            Trim(pDriveList, lastUsed, bAllDrives);
        }
        raid = pDriveList->size() > 2 ? CREATE_RAID_10 : CREATE_RAID_1;
    }
    *pRaidLevel = raid;
    *pullSize = size;
    *pullStripeSize = StripeOf(pHints);
    return S_OK;
}

HRESULT CMorvaneSubSystem::_TryCreateLunCalculateStripe(VDS_LUN_TYPE, ULONGLONG ullSize, BOOL bAllDrives,
                                                        CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                        USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                        ULONGLONG* pullStripeSize) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLunCalculateStripe()");
    const ULONGLONG n = pDriveList->size();
    const ULONGLONG k = DriveCountOf(pHints, n);
    if (n == 0) return E_UNEXPECTED;
    if (k < 2) return TooFewDrives(VDS_LT_STRIPE, 2, pDriveList, pHints);
    CMorvaneDrive* first = DriveOfEntry(pDriveList->begin()->second);
    if (first == nullptr) return E_UNEXPECTED;
    ULONGLONG size = ullSize;
    if (first->IsAllocated()) {
        const ULONGLONG m = first->GetMaxUnusedExtentSize();
        if (size == 0)
            size = k * m;
        else if (m == 0 || k * m < size)
            return VDS_E_NOT_ENOUGH_SPACE;
    } else if (size == 0) {
        ULONGLONG low = 0;
        _GetMinUnusedExtentSize(pDriveList, &low);
        size = k * low;
        Trim(pDriveList, Nth(pDriveList, k), bAllDrives);
    } else {
        ULONGLONG c = 0;
        ULONGLONG low = std::numeric_limits<ULONGLONG>::max();
        Iter lastUsed = pDriveList->end();
        for (Iter it = pDriveList->begin(); it != pDriveList->end(); ++it) {
            low = std::min(low, MaxUnused(it->second));
            ++c;
            if (c * low >= size && c >= 2) {
                lastUsed = it;
                break;
            }
            if (c >= k) break;
        }
        if (lastUsed == pDriveList->end()) return VDS_E_NOT_ENOUGH_SPACE;
        Trim(pDriveList, lastUsed, bAllDrives);
    }
    *pRaidLevel = CREATE_RAID_0;
    *pullSize = size;
    *pullStripeSize = StripeOf(pHints);
    return S_OK;
}

HRESULT CMorvaneSubSystem::_TryCreateLunCalculateParity(VDS_LUN_TYPE, ULONGLONG ullSize, BOOL bAllDrives,
                                                        CPrvR7ObjectMap* pDriveList, VDS_HINTS* pHints,
                                                        USHORT* pRaidLevel, ULONGLONG* pullSize,
                                                        ULONGLONG* pullStripeSize) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::_TryCreateLunCalculateParity()");
    const ULONGLONG n = pDriveList->size();
    const ULONGLONG k = DriveCountOf(pHints, n);
    if (n == 0) return E_UNEXPECTED;
    if (k < 3) return TooFewDrives(VDS_LT_PARITY, 3, pDriveList, pHints);
    CMorvaneDrive* first = DriveOfEntry(pDriveList->begin()->second);
    if (first == nullptr) return E_UNEXPECTED;
    ULONGLONG size = ullSize;
    if (first->IsAllocated()) {
        const ULONGLONG m = first->GetMaxUnusedExtentSize();
        if (size == 0)
            size = ParityDataDrives(k) * m;
        else if (m == 0 || ParityDataDrives(k) * m < size)
            return VDS_E_NOT_ENOUGH_SPACE;
    } else if (size == 0) {
        ULONGLONG low = 0;
        _GetMinUnusedExtentSize(pDriveList, &low);
        size = ParityDataDrives(k) * low;
        Trim(pDriveList, Nth(pDriveList, k), bAllDrives);
    } else {
        ULONGLONG c = 0;
        ULONGLONG low = std::numeric_limits<ULONGLONG>::max();
        Iter lastUsed = pDriveList->end();
        for (Iter it = pDriveList->begin(); it != pDriveList->end(); ++it) {
            low = std::min(low, MaxUnused(it->second));
            ++c;
            if (ParityDataDrives(c) * low >= size && c >= 3) {
                lastUsed = it;
                break;
            }
            if (c >= k) break;
        }
        if (lastUsed == pDriveList->end()) return VDS_E_NOT_ENOUGH_SPACE;
        Trim(pDriveList, lastUsed, bAllDrives);
    }
    *pRaidLevel = pDriveList->size() > CREATE_PARITY_GROUP ? CREATE_RAID_50 : CREATE_RAID_5;
    *pullSize = size;
    *pullStripeSize = StripeOf(pHints);
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// IVdsSubSystem::QueryMaxLunCreateSize

void CMorvaneSubSystem::LogMaxLunSizeParameters(VDS_LUN_TYPE type, VDS_OBJECT_ID* pDriveIdArray,
                                                LONG lNumberOfDrives, VDS_HINTS* pHints) {
    if (m_hLog == 0) return;
    logInfoMsg(m_hLog, "    type %d", (int)type);
    logInfoMsg(m_hLog, "    num of drives = %d", (int)lNumberOfDrives);
    for (LONG i = 0; i < lNumberOfDrives && pDriveIdArray != nullptr; ++i) {
        char text[GUID_TEXT_SIZE];
        FormatGuid(text, &pDriveIdArray[i]);
        logInfoMsg(m_hLog, "     drive %s", text);
    }
    CMorvaneLun::LogHints(pHints);
}

STDMETHODIMP CMorvaneSubSystem::QueryMaxLunCreateSize(VDS_LUN_TYPE type, VDS_OBJECT_ID* pDriveIdArray,
                                                      LONG lNumberOfDrives, VDS_HINTS* pHints,
                                                      ULONGLONG* pullMaxLunSize) {
    static const char kName[] = "CMorvaneSubSystem::QueryMaxLunCreateSize";
    TraceObject(kName);
    HRESULT hr = S_OK;
    if (pHints == nullptr || pullMaxLunSize == nullptr)
        hr = E_INVALIDARG;
    else if (lNumberOfDrives < 0 || (lNumberOfDrives > 0 && pDriveIdArray == nullptr))
        hr = E_INVALIDARG;
    else
        hr = ValidateLunType(type);
    if (SUCCEEDED(hr)) {
        LogMaxLunSizeParameters(type, pDriveIdArray, lNumberOfDrives, pHints);
        // A reason left from an earlier call is not this answer's.
        SetErrorInfo(0, nullptr);
        CreateTreeLock lock(this);
        hr = lock.Result();
        if (SUCCEEDED(hr)) {
            ULONGLONG best = 0;
            KeptRefusal kept;
            CPrvR7ObjectMap* candidates = nullptr;
            // No LD id left: no LUN of any size can be made. Named drives are sized as they are
            // now, as the creation then takes them (one read each): a drive another host or the
            // array's console failed, pulled or used since the last refresh is refused here as
            // it would be there. A read that fails, or a named drive that is gone, leaves no
            // answer to give.
            HRESULT hrList = S_OK;
            if (_NoFreeLdId())
                hrList = _RefuseNoFreeLdId();
            else if (SUCCEEDED(hr = _RereadNamedDrives(lNumberOfDrives, pDriveIdArray)))
                hrList = GetCandidateDriveList(lNumberOfDrives, pDriveIdArray, &candidates);
            // Each disk array of the lists is sized as it is now (one r7_getDiskArrayConfig per
            // array, none for the free drives): an LD another host deleted or made on it frees or
            // takes room that the drives' records need not show. An array no longer there (its
            // last LD deleted) freed its drives: every drive is read again and the lists built anew.
            bool arraysMoved = false;
            if (SUCCEEDED(hr) && SUCCEEDED(hrList)) hr = _RereadListArrays(candidates, &arraysMoved);
            if (SUCCEEDED(hr) && SUCCEEDED(hrList) && arraysMoved) {
                ReleaseMapDriveList(&candidates);
                hr = _RereadEveryDrive();
                if (SUCCEEDED(hr)) hrList = GetCandidateDriveList(lNumberOfDrives, pDriveIdArray, &candidates);
            }
            if (FAILED(hr)) {
            } else if (FAILED(hrList)) {
                logErrMsg(g_hLog, static_cast<DWORD>(hrList), "\tGetCandicateDriveList() failed");
                // Memory running out while the lists are built is no answer at all, and 0 would
                // tell the caller nothing fits. A named drive that cannot take data is refused as
                // the creation refuses it.
                if (hrList == E_OUTOFMEMORY || hrList == VDS_E_OBJECT_STATUS_FAILED)
                    hr = hrList;
                else
                    kept.Offer(hrList);
            } else {
                // Without named drives, the drives of the best answer's layout are reread (one
                // read each) and the lists sized again when one changed, until the answer rests
                // on drives as they are now: the creation, which rereads what it chose, takes
                // that size.
                std::vector<USHORT> reread;
                for (bool again = true; again && SUCCEEDED(hr);) {
                    again = false;
                    CPrvR7ObjectMap* winner = nullptr;
                    try {
                        if (candidates->empty()) kept.Offer(VDS_E_NOT_ENOUGH_DRIVE);
                        for (auto& entry : *candidates) {
                            if (entry.second.pList == nullptr) continue;
                            USHORT raid = 0;
                            ULONGLONG size = 0, stripe = 0;
                            HRESULT hrCalc = _TryCreateLunCalculate(type, 0, lNumberOfDrives == 0,
                                                                    entry.second.pList, pHints, &raid, &size, &stripe);
                            // A list that does not fit is no answer; one that could not be sized
                            // for lack of memory leaves the answer unknown.
                            if (hrCalc == E_OUTOFMEMORY) {
                                hr = hrCalc;
                                best = 0;
                                break;
                            }
                            if (SUCCEEDED(hrCalc) && size > best) {
                                best = size;
                                winner = entry.second.pList;
                            }
                            // A list without room refuses a creation for lack of space.
                            kept.Offer(SUCCEEDED(hrCalc) && size == 0 ? VDS_E_NOT_ENOUGH_SPACE : hrCalc);
                        }
                    } catch (const std::bad_alloc&) {
                        // The reason text of a list that does not fit could not be made.
                        hr = E_OUTOFMEMORY;
                        best = 0;
                    }
                    if (SUCCEEDED(hr) && winner != nullptr && lNumberOfDrives == 0) {
                        // The winner was cut down to the drives its layout takes.
                        bool moved = false;
                        hr = _RereadChosenDrives(winner, nullptr, TRUE, &reread, &again, &moved);
                        if (SUCCEEDED(hr) && moved) hr = _RereadEveryDrive();
                        if (SUCCEEDED(hr) && again) {
                            ReleaseMapDriveList(&candidates);
                            best = 0;
                            kept.Reset();
                            hr = GetCandidateDriveList(0, nullptr, &candidates);
                        }
                    }
                }
            }
            ReleaseMapDriveList(&candidates);
            *pullMaxLunSize = best;
            if (SUCCEEDED(hr)) hr = _ExplainNoneFits(type, lNumberOfDrives, pDriveIdArray, best, kept);
        }
    }
    TraceExit(kName, hr);
    return hr;
}
