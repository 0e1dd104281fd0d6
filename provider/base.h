// Base of every VDS object of the provider, the trace convention and the small helpers that
// all objects share (status mapping, GUID text, string copies handed to the disk service).
#pragma once

#include <cstdint>
#include <cstring>

#include <vds/vds.h>

#include "export.h"
#include "globals.h"

// Library statuses that have an HRESULT of their own; every other status maps to the caller's default.
inline constexpr DWORD R7_STATUS_OK = 0;
inline constexpr DWORD R7_STATUS_NO_MEMORY = 257;
inline constexpr DWORD R7_STATUS_NOT_ENOUGH_SPACE = 0x8040;

// Room callers give FormatGuid; the text itself is at most 78 characters.
inline constexpr unsigned GUID_TEXT_SIZE = 260;

HRESULT StatusToHResult(DWORD status, HRESULT hrDefault);
void FormatGuid(char* dst, const GUID* guid);
HRESULT WCStringToCString(char* dst, const wchar_t* src, unsigned size);

// "%s()" and "%s() exit with result 0x%08XL" on the module's trace log.
void TraceEnter(const char* name);
void TraceExit(const char* name, HRESULT hr);

// Orders VDS object ids by their 16 bytes as they lie in memory.
MV_EXPORT bool operator<(const GUID& a, const GUID& b);

// The same order, inline: two 8-byte words in byte order instead of a call of memcmp.
// Hashing for the registry (ids are random: the two words' mix spreads them).
struct GuidHash {
    size_t operator()(const GUID& g) const;
};
struct GuidEqual {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
};

struct GuidLess {
    static uint64_t Word(const GUID& g, size_t at) {
        uint64_t w;
        std::memcpy(&w, reinterpret_cast<const unsigned char*>(&g) + at, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        return w;
    }
    bool operator()(const GUID& a, const GUID& b) const {
        const uint64_t a0 = Word(a, 0), b0 = Word(b, 0);
        if (a0 != b0) return a0 < b0;
        return Word(a, 8) < Word(b, 8);
    }
};

inline size_t GuidHash::operator()(const GUID& g) const {
    const uint64_t h = GuidLess::Word(g, 0) * 0x9E3779B97F4A7C15ull ^ GuidLess::Word(g, 8);
    return static_cast<size_t>(h ^ (h >> 29));
}

class CMorvaneBase {
public:
    explicit CMorvaneBase(VDS_OBJECT_TYPE type);
    virtual ~CMorvaneBase();

    CMorvaneBase(const CMorvaneBase&) = delete;
    CMorvaneBase& operator=(const CMorvaneBase&) = delete;

    // Describes the object on the trace log; objects with nothing to say keep this one.
    virtual void LogObject() {}
    virtual void Reserved() {}
    // The object's VDS object id; it lives as long as the object.
    virtual const VDS_OBJECT_ID* GetObjectId() = 0;
    // The object's VDS interface (IVdsSubSystem, IVdsLun, ...) as IUnknown, without a new
    // reference. Maps and the registry count references through it.
    virtual IUnknown* GetVdsUnknown() = 0;
    // Whether the object still stands for a thing of the tree (under the provider lock); one
    // that a refresh let go of, or a change found gone, is not handed out by id.
    virtual bool IsInTree() { return true; }

    // "<name>() OID:<id>" on this object's log, or nothing when the object has no log.
    void TraceObject(const char* name);

    // New CoTaskMem wide string holding src cut to cchMax - 1 characters (cchMax >= 1).
    static HRESULT CStringToWCString(wchar_t** ppOut, const char* src, unsigned cchMax);
    // New CoTaskMem copy of src; *ppOut is null when the copy cannot be allocated.
    static HRESULT CloneString(wchar_t** ppOut, const wchar_t* src);

    VDS_OBJECT_TYPE ObjectType() const { return m_ObjectType; }

protected:
    uint32_t m_hLog;
    const VDS_OBJECT_TYPE m_ObjectType;
};
