#include "refusal_reason.h"

#include <comrt/errorinfo.h>

namespace vdsraid {

std::string TakeReason(HRESULT hr) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return {};
    std::string text;
    DWORD context = 0;
    BSTR description = nullptr;
    // A reason left by an earlier failure is not this one's.
    if (SUCCEEDED(info->GetHelpContext(&context)) && context == static_cast<DWORD>(hr) &&
        SUCCEEDED(info->GetDescription(&description)) && description != nullptr) {
        for (UINT i = 0, n = SysStringLen(description); i < n; ++i)
            text += description[i] < 0x80 ? static_cast<char>(description[i]) : '?';
    }
    SysFreeString(description);
    info->Release();
    return text;
}

}  // namespace vdsraid
