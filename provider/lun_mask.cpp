// Reading the subsystem's LUN-mapping-and-masking table, and a LUN's unmasking list built from it.
#include "lun.h"

#include <cstring>
#include <cwchar>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "pass_reads.h"
#include "provider.h"
#include "subsystem.h"

namespace LMT = arraylib::LmmTable;
namespace LME = arraylib::LmmEntry;

namespace {
constexpr unsigned LMM_PAGE_ENTRIES = 8;
constexpr unsigned LMM_PAGE_BUFFER_SIZE = 0x10000;
constexpr DWORD LMM_PAGE_REPLY_SIZE = 0xFFFF;
constexpr DWORD LMM_TOO_MANY = 1030;
constexpr unsigned LMM_WWN_SIZE = 8;

// The 16 upper-case hex digits of an 8-byte WWN at dst (no terminator).
void PutWwnText(wchar_t* dst, const BYTE* wwn) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    for (unsigned i = 0; i < LMM_WWN_SIZE; ++i) {
        dst[2 * i] = kDigits[wwn[i] >> 4];
        dst[2 * i + 1] = kDigits[wwn[i] & 0x0F];
    }
}

// Whether one of the entry's LUN maps names the logical drive.
bool EntryMapsLd(const BYTE* entry, USHORT ldId) {
    USHORT maps = LME::NumMaps(entry);
    if (maps > LME::kMaxMaps) maps = LME::kMaxMaps;
    for (USHORT i = 0; i < maps; ++i)
        if (LME::MapLdId(entry, i) == ldId) return true;
    return false;
}
// The entries of a merged table in table order (at most kMaxEntries), each found from the one
// before it: the same framing checks as decod_locateBufferLMMEntry, which starts from the
// table's first entry for every index. A failure is logged and returned as the locate's was.
HRESULT LocateLmmEntries(BYTE* table, const BYTE** entries, uint32_t* pCount) {
    *pCount = 0;
    uint32_t count = 0;
    DWORD status = decod_getNumOfLMMEntry(table, &count);
    if (status != 0) {
        logErrMsg(g_hLog, status, "\tdecod_getNumOfLMMEntry() failed");
        return StatusToHResult(status, E_UNEXPECTED);
    }
    if (count > LMT::kMaxEntries) count = LMT::kMaxEntries;
    const size_t used = LMT::SizeA(table);
    const size_t end = LMT::kHeaderSize + used;
    size_t pos = LMT::kEntriesOffset;
    for (uint32_t i = 0; i < count; ++i) {
        bool framed = used <= arraylib::kLmmMergedTableSize - LMT::kHeaderSize && pos <= end &&
                      end - pos >= LME::kMapsOffset;
        size_t size = 0;
        if (framed) {
            const size_t maps = LME::NumMaps(table + pos);
            size = LME::SizeFor(maps);
            framed = maps <= LME::kMaxMaps && size <= end - pos;
        }
        if (!framed) {
            status = DECOD_E_BAD_RECORD;
            logErrMsg(g_hLog, status, "\tdecod_locateBufferLMMEntry() index %d failed", (int)i);
            HRESULT hr = StatusToHResult(status, E_UNEXPECTED);
            return SUCCEEDED(hr) ? E_UNEXPECTED : hr;
        }
        entries[i] = table + pos;
        pos += size;
    }
    *pCount = count;
    return S_OK;
}
}  // namespace

HRESULT CMorvaneSubSystem::_appendLmmTable(BYTE* pAll, BYTE* pPage, USHORT* pIndex, USHORT* pAdded) {
    static const char kName[] = "CMorvaneSubSystem::_appendLmmTable";
    TraceEnter(kName);
    HRESULT hr = S_OK;
    *pAdded = 0;
    uint32_t count = 0;
    if (decod_getNumOfLMMEntry(pPage, &count) != 0) count = 0;
    if (count > LMT::kMaxEntries) {
        logErrMsg(g_hLog, LMM_TOO_MANY, "\tNum of LMM entreis = %d, exceeds the max", (int)count);
        hr = E_UNEXPECTED;
    }
    BYTE* last = nullptr;
    if (SUCCEEDED(hr) && count > 0) {
        DWORD status = decod_locateBufferLMMEntry(pPage, count - 1, &last);
        if (status != 0 || last == nullptr) {
            hr = StatusToHResult(status, E_UNEXPECTED);
            if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
        }
    }
    if (SUCCEEDED(hr) && count > 0) {
        *pAdded = (USHORT)count;
        *pIndex = LME::Index(last);
        if (LMT::SizeA(pAll) == 0) {
            LMT::SetSizeA(pAll, 8);
            LMT::SetSizeB(pAll, 8);
        }
        const uint32_t pageSizeB = LMT::SizeB(pPage);
        const uint32_t length = pageSizeB > 8 ? pageSizeB - 8 : 0;
        const uint32_t used = LMT::SizeA(pAll);
        const uint32_t total = LMT::NumEntries(pAll) + count;
        // Neither the page nor the merged table may be read or written beyond their buffers.
        if (LMT::kEntriesOffset + length > LMM_PAGE_REPLY_SIZE ||
            LMT::kHeaderSize + used + length > arraylib::kLmmMergedTableSize || total > LMT::kMaxEntries) {
            logErrMsg(g_hLog, LMM_TOO_MANY, "\ttotal num of lmm tables (%d) exceeds the max", (int)total);
            hr = E_UNEXPECTED;
        } else {
            std::memcpy(pAll + LMT::kHeaderSize + used, pPage + LMT::kEntriesOffset, length);
            LMT::SetSizeA(pAll, used + length);
            LMT::SetSizeB(pAll, LMT::SizeB(pAll) + length);
            LMT::SetNumEntries(pAll, (USHORT)total);
        }
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneSubSystem::GetAllLunMaps(BYTE** ppTable) {
    static const char kName[] = "CMorvaneSubSystem::GetAllLunMaps";
    TraceEnter(kName);
    if (ppTable == nullptr) {
        TraceExit(kName, E_POINTER);
        return E_POINTER;
    }
    HRESULT hr = S_OK;
    auto* page = static_cast<BYTE*>(CoTaskMemAlloc(LMM_PAGE_BUFFER_SIZE));
    BYTE* all = nullptr;
    if (page == nullptr) {
        logErrMsg(g_hLog, R7_STATUS_NO_MEMORY, "\tCoTaskMemAlloc() failed");
        hr = E_OUTOFMEMORY;
    } else {
        std::memset(page, 0, LMM_PAGE_BUFFER_SIZE);
        logInfoMsg(g_hLog, "\tLMM Table size = %d(0x%X", (int)arraylib::kLmmMergedTableSize,
                   (unsigned)arraylib::kLmmMergedTableSize);
        all = static_cast<BYTE*>(CoTaskMemAlloc(arraylib::kLmmMergedTableSize));
        if (all == nullptr) {
            logErrMsg(g_hLog, R7_STATUS_NO_MEMORY, "\tCoTaskMemAlloc() LMM Table failed");
            hr = E_OUTOFMEMORY;
        } else {
            // The pages are appended behind the header and nothing reads past the used part
            // (every walk is framed by SizeA): the header and the room an empty table claims are
            // zeroed, not the whole table, which was most of a refresh's own instructions.
            std::memset(all, 0, LMT::kHeaderSize + LMT::kEmptySize);
        }
    }
    unsigned index = 0;
    unsigned read = 0;
    while (SUCCEEDED(hr) && index < LMT::kMaxEntries) {
        BYTE request[arraylib::ListRequest::kSize] = {};
        const unsigned want = LMT::kMaxEntries - read < LMM_PAGE_ENTRIES ? LMT::kMaxEntries - read : LMM_PAGE_ENTRIES;
        arraylib::ListRequest::SetFirstId(request, index);
        arraylib::ListRequest::SetCount(request, want);
        DWORD status = r7_getLMMTable(AddressWord0(), AddressWord1(), AddressWord2(), request, page, LMM_PAGE_REPLY_SIZE);
        hr = StatusToHResult(status, E_FAIL);
        if (FAILED(hr)) break;
        USHORT last = 0;
        USHORT added = 0;
        hr = _appendLmmTable(all, page, &last, &added);
        if (FAILED(hr)) break;
        read += added;
        if (added < LMM_PAGE_ENTRIES) break;
        // An index that does not grow would read the same page for ever.
        if ((unsigned)last + 1 <= index) break;
        index = (unsigned)last + 1;
    }
    CoTaskMemFree(page);
    if (SUCCEEDED(hr)) {
        if (LMT::NumEntries(all) == 0) {
            LMT::SetSizeA(all, LMT::kEmptySize);
            LMT::SetSizeB(all, LMT::kEmptySize);
        }
        logInfoMsg(g_hLog, "\tTotally %d LUN Map Tables", (int)LMT::NumEntries(all));
        *ppTable = all;
    } else {
        CoTaskMemFree(all);
    }
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneLun::UpdateLunMaskList() {
    static const char kName[] = "CMorvaneLun::UpdateLunMaskList";
    TraceEnter(kName);
    CoTaskMemFree(m_prop.pwszUnmaskingList);
    m_prop.pwszUnmaskingList = nullptr;
    if (m_pSubSystem == nullptr) {
        TraceExit(kName, E_UNEXPECTED);
        return E_UNEXPECTED;
    }
    // Every LUN of a pass builds its list from the one table the pass read.
    CPassReads* pass = CPassReads::Of(m_pSubSystem);
    BYTE* table = nullptr;
    const BYTE* located[LMT::kMaxEntries];
    const BYTE* const* entries = located;
    uint32_t count = 0;
    HRESULT hr = S_OK;
    if (pass != nullptr && pass->LmmTable() != nullptr) {
        logDataMsg(g_hLog, pass->LmmTable(), (uint32_t)(LMT::kHeaderSize + LMT::SizeA(pass->LmmTable())),
                   "\tAll LUN Map table info");
        entries = pass->LmmEntries();
        count = pass->LmmEntryCount();
    } else {
        hr = m_pSubSystem->GetAllLunMaps(&table);
        if (FAILED(hr)) {
            TraceExit(kName, hr);
            return hr;
        }
        logDataMsg(g_hLog, table, (uint32_t)(LMT::kHeaderSize + LMT::SizeA(table)), "\tAll LUN Map table info");
        hr = LocateLmmEntries(table, located, &count);
        if (SUCCEEDED(hr) && pass != nullptr) {
            pass->KeepLmmTable(table, located, count);
            entries = pass->LmmEntries();
            table = nullptr;
        }
    }
    if (SUCCEEDED(hr)) {
        const BYTE* collected[LMT::kMaxEntries];
        unsigned n = 0;
        if (pass == nullptr || !pass->LmmEntriesOf(GetLunId(), collected, &n)) {
            for (uint32_t i = 0; i < count; ++i)
                if (EntryMapsLd(entries[i], GetLunId())) collected[n++] = entries[i];
        }
        // The list's own length: 16 digits per initiator, a separator between two, the end.
        const unsigned chars = n == 0 ? 1 : n * (2 * LMM_WWN_SIZE + 1);
        auto* list = static_cast<wchar_t*>(CoTaskMemAlloc(chars * sizeof(wchar_t)));
        if (list == nullptr) {
            logErrMsg(g_hLog, R7_STATUS_NO_MEMORY, "\tCoTaskMemAlloc() failed to alloc %d wchar_t", (int)chars);
            hr = E_OUTOFMEMORY;
        } else {
            unsigned pos = 0;
            for (unsigned i = 0; i < n; ++i) {
                if (i > 0) list[pos++] = L';';
                PutWwnText(list + pos, LME::InitiatorName(collected[i]));
                pos += 2 * LMM_WWN_SIZE;
            }
            list[pos] = L'\0';
            m_prop.pwszUnmaskingList = list;
        }
    }
    CoTaskMemFree(table);
    TraceExit(kName, hr);
    return hr;
}
