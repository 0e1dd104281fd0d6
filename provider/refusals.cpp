/*
 * Maps the array library's statuses to HRESULTs, carries the reason for a failure through the
 * thread's COM error object, and settles on one failure when several attempts fail. FindRefusal
 * searches a constant sorted table. PublishReason and TakeReason are the two ends of one channel:
 * the first stamps the HRESULT into the help context, the second hands a reason out only when that
 * stamp matches. KeptRefusal reads the channel through TakeReasonText on each failure offered,
 * weighs it with RefusalRank, and writes the survivor back with Publish. The remaining functions
 * format ids, drives and sizes for the reason texts.
 */
#include "refusals.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Sorted by status.
constexpr Refusal kRefusals[] = {
    {REFUSAL_NO_FREE_LD_ID, VDS_E_CONFIG_LIMIT, "every logical-drive id is in use"},
    {0x101, E_OUTOFMEMORY, "out of memory"},
    // The decoding library's answers about a drive that is to take a rebuild.
    {0x310, VDS_E_DEVICE_IN_USE, "drive is an array member"},
    {0x311, VDS_E_OBJECT_STATUS_FAILED, "drive not online"},
    {0x312, VDS_E_OBJECT_STATUS_FAILED, "drive failing"},
    {0x313, VDS_E_ANOTHER_CALL_IN_PROGRESS, "drive busy"},
    {0x2002, VDS_E_OBJECT_DELETED, "no such subsystem"},
    {0x2005, VDS_E_OBJECT_DELETED, "no such drive"},
    {0x2006, VDS_E_OBJECT_DELETED, "no such logical drive"},
    {0x2007, VDS_E_OBJECT_DELETED, "no such disk array"},
    {0x2008, VDS_E_DEVICE_IN_USE, "drive is an array member or a spare"},
    {0x2009, VDS_E_OBJECT_EXISTS, "logical-drive id in use"},
    {0x200A, VDS_E_NOT_SUPPORTED, "RAID level or axle count not possible"},
    {0x200B, E_INVALIDARG, "invalid field in the parameter block"},
    {0x200C, VDS_E_DEVICE_IN_USE, "disk array still holds logical drives"},
    // Not VDS_E_OPERATION_PENDING: as the final status of an operation that would read as still running.
    {0x200D, VDS_E_ANOTHER_CALL_IN_PROGRESS, "disk array is migrating or rebuilding"},
    {0x2010, VDS_E_CONFIG_LIMIT, "LMM table full"},
    {0x2012, VDS_E_OBJECT_EXISTS, "initiator already has an LMM entry"},
    {0x2014, VDS_E_ANOTHER_CALL_IN_PROGRESS, "subsystem locked by another holder"},
    {0x2016, VDS_E_OBJECT_STATUS_FAILED, "drive not online"},
    {0x2017, VDS_E_OPERATION_DENIED, "rebuild not possible"},
    {0x2018, VDS_E_OPERATION_DENIED, "request does not fit the current state"},
    {0x201C, VDS_E_CONFIG_LIMIT, "no room for another logical drive"},
    {0x201D, VDS_E_OBJECT_STATUS_FAILED, "logical drive not online"},
    {0x8040, VDS_E_NOT_ENOUGH_SPACE, "not enough space"},
};

// A row added out of order stops the build here. Two rows with the same status would still pass,
// and the lookup would answer the first.
static_assert(std::is_sorted(std::begin(kRefusals), std::end(kRefusals),
                             [](const Refusal& a, const Refusal& b) { return a.status < b.status; }),
              "FindRefusal bisects the table");

}  // namespace

const Refusal* FindRefusal(DWORD status) {
    auto it = std::lower_bound(std::begin(kRefusals), std::end(kRefusals), status,
                               [](const Refusal& r, DWORD s) { return r.status < s; });
    // lower_bound gives the first row not below the status, which need not be a match: 0x2011
    // lands on the row of 0x2012, and anything above 0x8040 on the end.
    return it != std::end(kRefusals) && it->status == status ? &*it : nullptr;
}

void PublishReason(HRESULT hr, const std::string& reason) {
    try {
        // The copy may throw, but no interface is held yet, so the catch has nothing to release.
        const std::wstring wide(reason.begin(), reason.end());  // the reasons are ASCII
        ICreateErrorInfo* create = nullptr;
        if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
        create->SetSource(const_cast<LPOLESTR>(L"mvhwprv"));
        create->SetDescription(const_cast<LPOLESTR>(wide.c_str()));
        create->SetHelpContext(static_cast<DWORD>(hr));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
            // SetErrorInfo takes its own reference, so both references obtained here are still
            // released.
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    } catch (...) {
        // A reason that cannot be told is no failure of the call.
    }
}

IErrorInfo* TakeReason(HRESULT hr) {
    IErrorInfo* info = nullptr;
    // GetErrorInfo also clears the thread's error object, so a reason that belongs to another
    // result is consumed and dropped below, not left for a later call.
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return nullptr;
    DWORD context = 0;
    if (SUCCEEDED(info->GetHelpContext(&context)) && context == static_cast<DWORD>(hr)) return info;
    info->Release();
    return nullptr;
}

std::string IdText(unsigned long long n) {
    // The largest 64-bit value has 20 digits, so it fits with its terminator.
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", n);
    return text;
}

std::string DriveWords(unsigned id, int bus, int slot) {
    char text[64];
    std::snprintf(text, sizeof(text), "drive %u (bus %d, slot %d)", id, bus, slot);
    return text;
}

std::string DriveListWords(const DrivePlace* drives, size_t count) {
    if (count == 1) return DriveWords(drives[0].id, drives[0].bus, drives[0].slot);
    std::string ids, places;
    for (size_t i = 0; i < count; ++i) {
        const char* sep = i != 0 ? ", " : "";
        ids += sep + IdText(drives[i].id);
        places += sep + IdText(static_cast<unsigned>(drives[i].bus)) + ":" + IdText(static_cast<unsigned>(drives[i].slot));
    }
    return "drives " + ids + " (bus:slot " + places + ")";
}

std::string SizeWords(ULONGLONG bytes) {
    char text[48];
    // 1610612736 bytes give "1.50 GB"; sizes under about 5 MB round to "0.00 GB".
    std::snprintf(text, sizeof(text), "%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return text;
}

// Success ranks below every failure, so the first failure offered to an empty KeptRefusal is taken
// whatever its code.
int RefusalRank(HRESULT hr) {
    if (SUCCEEDED(hr)) return -1;
    if (hr == E_INVALIDARG) return 0;
    if (hr == VDS_E_NOT_ENOUGH_DRIVE) return 1;
    if (hr == VDS_E_OBJECT_STATUS_FAILED || hr == VDS_E_ANOTHER_CALL_IN_PROGRESS || hr == VDS_E_CONFIG_LIMIT) return 2;
    if (hr == VDS_E_NOT_ENOUGH_SPACE) return 3;
    // Any code not named above ranks highest, including one newly added to the table.
    return 4;
}

std::string TakeReasonText(HRESULT hr) {
    std::string text;
    IErrorInfo* info = TakeReason(hr);
    if (info == nullptr) return text;
    BSTR description = nullptr;
    try {
        if (SUCCEEDED(info->GetDescription(&description)) && description != nullptr)
            for (UINT i = 0, n = SysStringLen(description); i < n; ++i)
                text += description[i] < 0x80 ? static_cast<char>(description[i]) : '?';
    } catch (...) {
        // Half a reason is dropped, and control still reaches the two releases below.
        text.clear();
    }
    SysFreeString(description);
    info->Release();
    return text;
}

KeptRefusal::~KeptRefusal() = default;

void KeptRefusal::Offer(HRESULT hr) {
    if (SUCCEEDED(hr)) return;
    // Taken before the ranks are compared, so the reason of a failure that loses does not linger
    // in the thread's error object.
    std::string reason = TakeReasonText(hr);
    // Only a lower rank loses. On a tie between different codes the later one replaces both code
    // and reason.
    if (RefusalRank(hr) < RefusalRank(m_hr)) return;
    try {
        if (hr == m_hr && !m_reason.empty()) {
            // The same refusal from another drive list: both say why, a lead they share once
            // ("a mirror LUN needs at least 2 drives: disk array 2 has 1; free drive 7 is one").
            const size_t lead = reason.find(": ");
            if (!reason.empty() && m_reason.find(reason) == std::string::npos) {
                // The lead is compared with its colon and space: "a: x" kept and "a: y" offered
                // share three characters and become "a: x; y".
                if (lead != std::string::npos && m_reason.compare(0, lead + 2, reason, 0, lead + 2) == 0)
                    m_reason += "; " + reason.substr(lead + 2);
                else
                    m_reason += "; " + reason;
            }
        } else {
            m_reason = std::move(reason);
        }
    } catch (...) {
        // A reason that cannot be kept is no failure of the call.
    }
    // Outside the try, so the code is kept even when its text could not be.
    m_hr = hr;
}

void KeptRefusal::Publish(HRESULT hr) const {
    const HRESULT code = hr != S_OK ? hr : m_hr;
    if (!m_reason.empty() && FAILED(code)) PublishReason(code, m_reason);
}

const Refusal* RefusalTable(size_t* pCount) {
    if (pCount != nullptr) *pCount = std::size(kRefusals);
    return kRefusals;
}
