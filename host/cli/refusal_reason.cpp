#include "refusal_reason.h"

#include <comrt/errorinfo.h>

namespace vdsraid {

namespace {

// The thread's reason and the code it belongs to; with `any` false only one for `*pHr`.
std::string Take(HRESULT* pHr, bool any) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return {};
    std::string text;
    DWORD context = 0;
    BSTR description = nullptr;
    // A reason left by an earlier failure is not this one's; a code that is no failure is no
    // reason's.
    if (SUCCEEDED(info->GetHelpContext(&context)) &&
        (any ? FAILED(static_cast<HRESULT>(context)) : context == static_cast<DWORD>(*pHr)) &&
        SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
        *pHr = static_cast<HRESULT>(context);
        for (UINT i = 0, n = SysStringLen(description); i < n; ++i)
            text += description[i] < 0x80 ? static_cast<char>(description[i]) : '?';
    }
    SysFreeString(description);
    info->Release();
    return text;
}

}  // namespace

std::string TakeReason(HRESULT hr) { return Take(&hr, false); }

std::string TakeZeroSizeReason(HRESULT* pHr) { return Take(pHr, true); }

void ForgetReason() { SetErrorInfo(0, nullptr); }

}  // namespace vdsraid
