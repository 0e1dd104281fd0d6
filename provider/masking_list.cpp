// Unmasking lists: the text form of who may see a LUN, its parsing into initiator records, and
// IVdsLun::SetMask, which hands the parsed list to the LMM operations (masking_lmm.cpp).
#include "masking.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include <arraylib/errlog.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "identity.h"
#include "lun.h"
#include "pass_reads.h"
#include "provider.h"
#include "refusals.h"
#include "subsystem.h"

namespace {

constexpr DWORD MASK_STATUS_TOO_MANY = 260;
constexpr DWORD MASK_STATUS_BAD_NAME = 1026;
// Multibyte room for one initiator name: longer input is cut and then fails the length test.
constexpr unsigned MASK_NAME_TEXT_SIZE = 256;

bool IsAllInitiators(const wchar_t* list) { return list[0] == L'*' && list[1] == 0; }

// Adds the initiators that `text` names to the records after *pCount, up to `limit` records in
// all. A name already among the records is dropped, also once the limit is reached; any other
// name beyond the limit fails with `tooMany`.
HRESULT CollectInitiators(const wchar_t* text, InitiatorEntry* entries, USHORT* pCount, USHORT limit,
                          BYTE fromExisting, const char* tooMany) {
    wchar_t* copy = nullptr;
    HRESULT hr = CMorvaneBase::CloneString(&copy, text);
    if (FAILED(hr)) return hr;
    USHORT count = *pCount;
    wchar_t* next = copy;
    while (SUCCEEDED(hr)) {
        while (*next == L';') ++next;
        if (*next == 0) break;
        wchar_t* piece = next;
        while (*next != 0 && *next != L';') ++next;
        if (*next == L';') *next++ = 0;

        if (count >= limit) {
            BYTE name[MASK_NAME_SIZE];
            if (SUCCEEDED(CMorvaneSubSystem::ConvertInitiatorNameVDSToMorvane(piece, name)) &&
                IsInitiatorInList(name, entries, count))
                continue;
            logErrMsg(g_hLog, MASK_STATUS_TOO_MANY, tooMany);
            // A limit of the array's masking, not a failure of the call.
            hr = VDS_E_CONFIG_LIMIT;
            try {
                PublishReason(hr, fromExisting != 0
                                      ? "the new and the current unmasking list name more than " + IdText(limit) +
                                            " initiators together, as many as a LUN can have"
                                      : "the unmasking list names more than " + IdText(limit) +
                                            " initiators, as many as one list can");
            } catch (...) {
            }
            break;
        }
        logInfoMsg(g_hLog, "\tpwszNextToken = %S", piece);
        InitiatorEntry& record = entries[count];
        hr = CMorvaneSubSystem::ConvertInitiatorNameVDSToMorvane(piece, record.name);
        if (FAILED(hr)) break;
        if (IsInitiatorInList(record.name, entries, count)) {
            std::memset(record.name, 0, sizeof record.name);
        } else {
            record.fromExistingList = fromExisting;
            ++count;
        }
    }
    CoTaskMemFree(copy);
    if (SUCCEEDED(hr)) *pCount = count;
    return hr;
}

}  // namespace

bool IsInitiatorInList(const BYTE* name, const InitiatorEntry* entries, USHORT n) {
    for (USHORT i = 0; i < n; ++i)
        if (std::memcmp(entries[i].name, name, MASK_NAME_SIZE) == 0) return true;
    return false;
}

HRESULT CMorvaneSubSystem::ConvertInitiatorNameVDSToMorvane(const wchar_t* pwszName, BYTE* pName) {
    static const char kName[] = "CMorvaneSubSystem::ConvertInitiatorNameVDSToMorvane";
    TraceEnter(kName);
    if (pwszName == nullptr || pName == nullptr) {
        TraceExit(kName, E_POINTER);
        return E_POINTER;
    }
    logInfoMsg(g_hLog, "\tInitiatorName = %S", pwszName);
    std::memset(pName, 0, MASK_NAME_SIZE);
    // Zeroed, because a name the conversion cannot represent may leave the buffer unwritten.
    char text[MASK_NAME_TEXT_SIZE] = {};
    HRESULT hr = WCStringToCString(text, pwszName, sizeof text);
    if (FAILED(hr)) {
        logErrMsg(g_hLog, (uint32_t)hr, "\tWCStringToCString failed");
    } else if (std::strlen(text) != MASK_NAME_CHARS) {
        logErrMsg(g_hLog, MASK_STATUS_BAD_NAME, "\tthe initiator name is too long or too short");
        hr = E_INVALIDARG;
    } else {
        // Only the 16 digits themselves: a sign or a "0x" inside the name is not a WWN.
        for (size_t i = 0; i < MASK_NAME_CHARS && SUCCEEDED(hr); ++i) {
            if (!std::isxdigit((unsigned char)text[i])) hr = E_INVALIDARG;
            text[i] = (char)std::toupper((unsigned char)text[i]);
        }
        unsigned digits[MASK_WWN_SIZE] = {};
        if (SUCCEEDED(hr) &&
            std::sscanf(text, "%02X%02X%02X%02X%02X%02X%02X%02X", &digits[0], &digits[1], &digits[2], &digits[3],
                        &digits[4], &digits[5], &digits[6], &digits[7]) != (int)MASK_WWN_SIZE)
            hr = E_INVALIDARG;
        if (FAILED(hr)) {
            logErrMsg(g_hLog, MASK_STATUS_BAD_NAME, "\tinvalid initiator name format");
        } else {
            for (size_t i = 0; i < MASK_WWN_SIZE; ++i) pName[i] = (BYTE)(digits[i] & 0xFF);
        }
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::ParseUnmaskingList(const wchar_t* pwszList, const wchar_t* pwszExisting,
                                              InitiatorEntry** ppEntries, USHORT* pCount) {
    static const char kName[] = "CMorvaneSubSystem::ParseUnmaskingList";
    TraceEnter(kName);
    if (pwszList == nullptr || ppEntries == nullptr || pCount == nullptr) {
        TraceExit(kName, E_POINTER);
        return E_POINTER;
    }
    if (pwszList[0] == 0) {
        *ppEntries = nullptr;
        *pCount = 0;
        TraceExit(kName, S_OK);
        return S_OK;
    }
    HRESULT hr = S_OK;
    USHORT count = 0;
    auto* entries = static_cast<InitiatorEntry*>(CoTaskMemAlloc(sizeof(InitiatorEntry) * MASK_MAX_RECORDS));
    if (entries == nullptr) {
        logErrMsg(g_hLog, R7_STATUS_NO_MEMORY, "\tCoTaskMemAlloc() failed");
        hr = E_OUTOFMEMORY;
    } else {
        std::memset(entries, 0, sizeof(InitiatorEntry) * MASK_MAX_RECORDS);
        if (IsAllInitiators(pwszList)) {
            // Every initiator: CheckLunMask fills the records; nothing of the current list applies.
            count = MASK_ALL_INITIATORS;
        } else {
            hr = CollectInitiators(pwszList, entries, &count, MASK_MAX_NEW_RECORDS, 0,
                                   "\tunmasking list contains too many initiators");
            if (SUCCEEDED(hr) && pwszExisting != nullptr && pwszExisting[0] != 0)
                hr = CollectInitiators(pwszExisting, entries, &count, MASK_MAX_RECORDS, 1,
                                       "\texisting unmasking list contains too many initiators");
        }
    }
    if (SUCCEEDED(hr)) {
        *ppEntries = entries;
        *pCount = count;
    } else {
        CoTaskMemFree(entries);
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneLun::SetMask(LPWSTR pwszUnmaskingList) {
    static const char kName[] = "CMorvaneLun::SetMask";
    TraceEnter(kName);
    const USHORT ldId = GetLunId();
    logInfoMsg(m_hLog, "LD %d", (int)ldId);
    HRESULT hr = S_OK;
    if (pwszUnmaskingList == nullptr) {
        hr = E_POINTER;
    } else {
        logInfoMsg(m_hLog, "\tsetting Lun %d unmasking list to %S", (int)ldId, pwszUnmaskingList);
        if (IsAllInitiators(pwszUnmaskingList)) {
            logInfoMsg(m_hLog, "\t we do not support SetMask(\"*\")");
            hr = VDS_E_NOT_SUPPORTED;
        }
    }
    // Disposed: the subsystem is gone with the provider.
    CMorvaneSubSystem* subsystem = m_pSubSystem;
    if (SUCCEEDED(hr) && (subsystem == nullptr || m_pProvider == nullptr)) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr) && IsGone()) hr = GoneAlready(RecordKind::LogDrv, ldId);
    // The LD id may name another host's logical drive by now: the masks change under the array
    // lock, after the LD under the id was found to be this LUN's.
    ChangeLock lock(SUCCEEDED(hr) ? subsystem : nullptr, m_pProvider);
    if (SUCCEEDED(hr)) hr = lock.Result();
    if (SUCCEEDED(hr)) {
        BYTE reply[arraylib::kLogDrvInfoReplySize] = {};
        const BYTE* record = nullptr;
        hr = Revalidate(reply, &record);
    }
    // Who loses the LUN is worked out from who sees it now: another host may have unmasked it to
    // initiators this load has not read, and the list given is the whole of who may see it. The
    // table read for it serves the check too (one pass); a change drops it.
    CPassReads pass(subsystem);
    if (SUCCEEDED(hr) && pwszUnmaskingList[0] != 0) hr = UpdateLunMaskList();
    if (SUCCEEDED(hr)) {
        InitiatorEntry* entries = nullptr;
        USHORT count = 0;
        if (SUCCEEDED(hr))
            hr = CMorvaneSubSystem::ParseUnmaskingList(pwszUnmaskingList, m_prop.pwszUnmaskingList, &entries, &count);
        bool changed = false;
        if (SUCCEEDED(hr)) {
            if (count != 0) {
                hr = subsystem->CheckLunMask(entries, &count, 0, ldId);
                changed = SUCCEEDED(hr);
                if (SUCCEEDED(hr)) hr = subsystem->ApplyLunMask(entries, count, ldId);
            } else {
                changed = true;
                hr = subsystem->ClearLunMask(ldId);
            }
        }
        CoTaskMemFree(entries);
        // A change that failed part way has mapped or unmapped some initiators already: the list
        // is read back, so that it shows what the array maps.
        if (changed) UpdateLunMaskList();
    }
    TraceExit(kName, hr);
    return hr;
}
