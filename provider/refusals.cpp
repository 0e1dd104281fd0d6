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

static_assert(std::is_sorted(std::begin(kRefusals), std::end(kRefusals),
                             [](const Refusal& a, const Refusal& b) { return a.status < b.status; }),
              "FindRefusal bisects the table");

}  // namespace

const Refusal* FindRefusal(DWORD status) {
    auto it = std::lower_bound(std::begin(kRefusals), std::end(kRefusals), status,
                               [](const Refusal& r, DWORD s) { return r.status < s; });
    return it != std::end(kRefusals) && it->status == status ? &*it : nullptr;
}

void PublishReason(HRESULT hr, const std::string& reason) {
    try {
        const std::wstring wide(reason.begin(), reason.end());  // the reasons are ASCII
        ICreateErrorInfo* create = nullptr;
        if (FAILED(CreateErrorInfo(&create)) || create == nullptr) return;
        create->SetSource(const_cast<LPOLESTR>(L"mvhwprv"));
        create->SetDescription(const_cast<LPOLESTR>(wide.c_str()));
        create->SetHelpContext(static_cast<DWORD>(hr));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info != nullptr) {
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
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return nullptr;
    DWORD context = 0;
    if (SUCCEEDED(info->GetHelpContext(&context)) && context == static_cast<DWORD>(hr)) return info;
    info->Release();
    return nullptr;
}

std::string IdText(unsigned long long n) {
    char text[24];
    std::snprintf(text, sizeof(text), "%llu", n);
    return text;
}

std::string SizeWords(ULONGLONG bytes) {
    char text[48];
    std::snprintf(text, sizeof(text), "%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return text;
}

const Refusal* RefusalTable(size_t* pCount) {
    if (pCount != nullptr) *pCount = std::size(kRefusals);
    return kRefusals;
}
