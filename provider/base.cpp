#include "base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <comrt/win.h>

#include "refusals.h"

HRESULT StatusToHResult(DWORD status, HRESULT hrDefault) {
    if (status == R7_STATUS_OK) return S_OK;
    // Every refusal the array explains gets its own code, whichever call met it.
    const Refusal* refusal = FindRefusal(status);
    char words[160];
    if (refusal == nullptr) {
        // A status the table does not know keeps the call site's code; the caller still learns
        // what the array answered (a busy or reset controller has no words of its own here).
        std::snprintf(words, sizeof(words), "the array answered status 0x%X", (unsigned)status);
        PublishReason(hrDefault, words);
        return hrDefault;
    }
    std::snprintf(words, sizeof(words), "the array says: %s (status 0x%X)", refusal->words, (unsigned)status);
    PublishReason(refusal->hr, words);
    return refusal->hr;
}

// "{0x%08x, 0x%04x, 0x%04x, {0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x}}",
// written digit by digit: every object that joins or leaves the registry has its id formatted,
// and the C library's formatting was a tenth of a listing's instructions.
void FormatGuid(char* dst, const GUID* guid) {
    static const char kHex[] = "0123456789abcdef";
    char* p = dst;
    auto hex = [&p](unsigned long value, int digits) {
        *p++ = '0';
        *p++ = 'x';
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *p++ = kHex[(value >> shift) & 0xF];
    };
    *p++ = '{';
    hex(guid->Data1, 8);
    *p++ = ',';
    *p++ = ' ';
    hex(guid->Data2, 4);
    *p++ = ',';
    *p++ = ' ';
    hex(guid->Data3, 4);
    *p++ = ',';
    *p++ = ' ';
    *p++ = '{';
    for (int i = 0; i < 8; ++i) {
        if (i != 0) {
            *p++ = ',';
            *p++ = ' ';
        }
        hex(guid->Data4[i], 2);
    }
    *p++ = '}';
    *p++ = '}';
    *p = '\0';
}

HRESULT WCStringToCString(char* dst, const wchar_t* src, unsigned size) {
    if (size == 0 || dst == nullptr || src == nullptr) return E_INVALIDARG;
    size_t n = std::wcslen(src) + 1;
    if (n > size) n = size;
    std::snprintf(dst, n, "%ls", src);
    dst[n - 1] = 0;
    return S_OK;
}

void TraceEnter(const char* name) { logInfoMsg(g_hLog, "%s()", name); }

void TraceExit(const char* name, HRESULT hr) {
    logInfoMsg(g_hLog, "%s() exit with result 0x%08XL", name, (unsigned)hr);
}

bool operator<(const GUID& a, const GUID& b) { return GuidLess()(a, b); }

CMorvaneBase::CMorvaneBase(VDS_OBJECT_TYPE type) : m_hLog(g_hLog), m_ObjectType(type) {}

CMorvaneBase::~CMorvaneBase() { m_hLog = 0; }

void CMorvaneBase::TraceObject(const char* name) {
    if (m_hLog == 0) return;
    char text[GUID_TEXT_SIZE];
    FormatGuid(text, GetObjectId());
    logInfoMsg(m_hLog, "%s() OID:%s", name, text);
}

HRESULT CMorvaneBase::CStringToWCString(wchar_t** ppOut, const char* src, unsigned cchMax) {
    static const char kName[] = "CMorvaneBase::CStringToWCString";
    TraceEnter(kName);
    logInfoMsg(g_hLog, "\tCString = %s", src);
    HRESULT hr = S_OK;
    if (ppOut == nullptr || src == nullptr || cchMax == 0) {
        hr = E_INVALIDARG;
    } else {
        size_t len = std::strlen(src);
        size_t n = len < cchMax ? len : cchMax - 1;
        // The string's own length: cchMax is a cap, not the size of every string.
        auto* buffer = static_cast<wchar_t*>(CoTaskMemAlloc(sizeof(wchar_t) * (n + 1)));
        if (buffer == nullptr) {
            logErrMsg(g_hLog, R7_STATUS_NO_MEMORY, "CoTaskMemAlloc() failed");
            hr = E_OUTOFMEMORY;
        } else {
            std::memset(buffer, 0, sizeof(wchar_t) * (n + 1));
            // Plain ASCII (the records' names, serials, models) is the same in every locale the
            // C library's conversion knows: widened here, without the locale's machinery.
            size_t ascii = 0;
            while (ascii < n && static_cast<unsigned char>(src[ascii]) < 0x80) {
                buffer[ascii] = static_cast<wchar_t>(src[ascii]);
                ++ascii;
            }
            if (n > 0 && ascii < n) {
                size_t converted = std::mbstowcs(buffer, src, n);
                if (converted == static_cast<size_t>(-1) || converted < n) {
                    logInfoMsg(g_hLog, "\tmbstowcs() returns %d, expected %d", (int)converted, (int)(n + 1));
                    CoTaskMemFree(buffer);
                    buffer = nullptr;
                    hr = E_FAIL;
                } else {
                    buffer[n] = 0;
                }
            }
            if (SUCCEEDED(hr)) {
                *ppOut = buffer;
                logInfoMsg(g_hLog, "\tWCString = %ls", buffer);
            }
        }
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneBase::CloneString(wchar_t** ppOut, const wchar_t* src) {
    static const char kName[] = "CMorvaneBase::CloneString";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    if (ppOut == nullptr || src == nullptr) {
        if (ppOut) *ppOut = nullptr;
        hr = E_POINTER;
    } else {
        logInfoMsg(g_hLog, "\tSource = %ls", src);
        size_t len = std::wcslen(src);
        *ppOut = static_cast<wchar_t*>(CoTaskMemAlloc(sizeof(wchar_t) * (len + 1)));
        if (*ppOut == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            std::wmemcpy(*ppOut, src, len);
            (*ppOut)[len] = 0;
            logInfoMsg(g_hLog, "\tDestination = %ls", *ppOut);
        }
    }
    TraceExit(kName, hr);
    return hr;
}
