// GUIDs: random creation and the registry text form.
#if !defined(_WIN32)
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <mutex>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace comrt {

namespace internal {
// The registry form into a fixed buffer: no allocation, so the C-callable forms cannot fail
// for memory.
void FormatGuid(REFGUID g, char (&buf)[40]) {
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                  g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}
}  // namespace internal

std::string GuidToString(REFGUID g) {
    char buf[40];
    internal::FormatGuid(g, buf);
    return buf;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ReadHex(std::string_view t, size_t pos, size_t n, uint32_t* out) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = HexDigit(t[pos + i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}
}  // namespace

bool GuidFromString(std::string_view t, GUID* g) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (g == nullptr || t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' ||
        t[19] != '-' || t[24] != '-')
        return false;
    GUID r;
    uint32_t v;
    if (!ReadHex(t, 1, 8, &v)) return false;
    r.Data1 = v;
    if (!ReadHex(t, 10, 4, &v)) return false;
    r.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(t, 15, 4, &v)) return false;
    r.Data3 = static_cast<uint16_t>(v);
    static const size_t kPos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(t, kPos[i], 2, &v)) return false;
        r.Data4[i] = static_cast<uint8_t>(v);
    }
    *g = r;
    return true;
}

}  // namespace comrt

// The system has its own COM functions; these are the stand-in's.
#if !defined(_WIN32)

namespace {
// The kernel's random bytes for new GUIDs, taken a block at a time: one system call for 32
// GUIDs, not one each (a discovery makes thousands). Each thread has its own block; a process
// made by fork starts a new one, as its copy of the parent's block would repeat the parent's
// next GUIDs.
struct RandomPool {
    unsigned char bytes[512];
    size_t used = sizeof bytes;
    unsigned long generation = 0;
};
std::atomic<unsigned long> g_forks{1};
thread_local RandomPool t_pool;

void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// 0, or the errno of a failed read.
int FillPool(RandomPool& pool) {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, CountFork); });
    size_t got = 0;
    while (got < sizeof pool.bytes) {
        ssize_t n = getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        got += static_cast<size_t>(n);
    }
    pool.used = 0;
    pool.generation = g_forks.load(std::memory_order_relaxed);
    return 0;
}
}  // namespace

COMRT_FN HRESULT CoCreateGuid(GUID* pguid) {
    if (pguid == nullptr) return E_INVALIDARG;
    RandomPool& pool = t_pool;
    unsigned char b[16];
    if (pool.used + sizeof b > sizeof pool.bytes || pool.generation != g_forks.load(std::memory_order_relaxed)) {
        if (int err = FillPool(pool)) return HRESULT_FROM_WIN32(comrt::internal::Win32FromErrno(err));
    }
    std::memcpy(b, pool.bytes + pool.used, sizeof b);
    // A GUID's bytes are handed out once.
    std::memset(pool.bytes + pool.used, 0, sizeof b);
    pool.used += sizeof b;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    pguid->Data1 = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    pguid->Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    pguid->Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    std::memcpy(pguid->Data4, b + 8, 8);
    return S_OK;
}

COMRT_FN int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    char text[40];
    comrt::internal::FormatGuid(rguid, text);
    const int n = static_cast<int>(std::strlen(text));
    if (lpsz == nullptr || cchMax < n + 1) return 0;
    for (int i = 0; i < n; ++i) lpsz[i] = static_cast<OLECHAR>(text[i]);
    lpsz[n] = 0;
    return n + 1;
}

namespace {
HRESULT StringFromGuidAlloc(REFGUID g, LPOLESTR* out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    StringFromGUID2(g, *out, 39);
    return S_OK;
}

// Reads text that must be exactly the registry form; anything past 38
// characters makes it bad text.
bool ParseWide(LPCOLESTR s, GUID* g) {
    std::string narrow;
    for (size_t i = 0; s[i] != 0; ++i) {
        if (i >= 38 || s[i] > 0x7F) return false;
        narrow.push_back(static_cast<char>(s[i]));
    }
    return comrt::GuidFromString(narrow, g);
}
}  // namespace

COMRT_FN HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz) { return StringFromGuidAlloc(rclsid, lplpsz); }
COMRT_FN HRESULT StringFromIID(REFIID riid, LPOLESTR* lplpsz) { return StringFromGuidAlloc(riid, lplpsz); }

COMRT_FN HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid) {
    if (lpiid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {
        *lpiid = IID_NULL;
        return S_OK;
    }
    if (!ParseWide(lpsz, lpiid)) {
        *lpiid = IID_NULL;
        return E_INVALIDARG;
    }
    return S_OK;
}

COMRT_FN HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (lpszProgID == nullptr || lpclsid == nullptr) return E_INVALIDARG;
    *lpclsid = CLSID_NULL;
    std::string key = comrt::Narrow(lpszProgID) + "\\CLSID";
    char buf[64];
    DWORD cb = sizeof buf - 1;
    DWORD type = 0;
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
        return CO_E_CLASSSTRING;
    LSTATUS st = RegQueryValueExA(h, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(h);
    if (st != ERROR_SUCCESS || type != REG_SZ) return CO_E_CLASSSTRING;
    buf[cb < sizeof buf ? cb : sizeof buf - 1] = 0;
    if (!comrt::GuidFromString(std::string_view(buf), lpclsid)) return CO_E_CLASSSTRING;
    return S_OK;
}

COMRT_FN HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid) {
    if (pclsid == nullptr) return E_INVALIDARG;
    if (lpsz == nullptr) {
        *pclsid = CLSID_NULL;
        return S_OK;
    }
    if (lpsz[0] == L'{') {
        if (ParseWide(lpsz, pclsid)) return S_OK;
        *pclsid = CLSID_NULL;
        return CO_E_CLASSSTRING;
    }
    return CLSIDFromProgID(lpsz, pclsid);
}

#endif  // !_WIN32
