/*
 * Keeps library replies for the length of one pass, so that objects built in the same pass share
 * one read. Constructing a CPassReads links it into a process-wide list under a mutex, and readers
 * find it with Of() by subsystem and thread. The list is the only state shared between threads;
 * the kept buffers are used by the owning thread alone and need no lock. CDiskArrayReply sits on
 * top: it asks the running pass first, reads from the library on a miss, and hands the new buffer
 * to the pass.
 */
#include "pass_reads.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "subsystem.h"

namespace {
// Every running pass of the process, newest first. Not thread-local storage: the module is
// unloaded and loaded again within a process, and a thread's slot of an unloaded module's
// storage would be left behind.
std::mutex g_passMutex;
CPassReads* g_passes = nullptr;

}  // namespace

// Under g_passMutex.
CPassReads* CPassReads::FindPass(const CMorvaneSubSystem* sub, std::thread::id thread) {
    // Passes of other threads and other subsystems are in the same list, so all three conditions
    // are needed; an inactive pass is skipped because its outer one holds the reads.
    for (CPassReads* p = g_passes; p != nullptr; p = p->m_outer)
        if (p->m_thread == thread && p->m_active && p->m_sub == sub) return p;
    return nullptr;
}

CPassReads::CPassReads(const CMorvaneSubSystem* sub)
    : m_sub(sub), m_outer(nullptr), m_thread(std::this_thread::get_id()), m_active(false) {
    std::lock_guard<std::mutex> lock(g_passMutex);
    // A pass begun inside another of the same subsystem on this thread leaves the reads to it.
    m_active = FindPass(sub, m_thread) == nullptr;
    m_outer = g_passes;
    g_passes = this;
}

// Searches for its own link instead of popping the head, because another thread may have begun a
// pass since and stand in front.
CPassReads::~CPassReads() {
    {
        std::lock_guard<std::mutex> lock(g_passMutex);
        for (CPassReads** p = &g_passes; *p != nullptr; p = &(*p)->m_outer) {
            if (*p == this) {
                *p = m_outer;
                break;
            }
        }
    }
    Free();
}

CPassReads* CPassReads::Of(const CMorvaneSubSystem* sub) {
    std::lock_guard<std::mutex> lock(g_passMutex);
    return FindPass(sub, std::this_thread::get_id());
}

// The old entry pointers stay in m_lmmEntries, but a count of 0 and a cleared index put them out
// of use. Kept array replies are not affected.
void CPassReads::DropLmmTable() {
    CoTaskMemFree(m_lmm);
    m_lmm = nullptr;
    m_nLmmEntries = 0;
    m_lmmByLd.clear();
    m_lmmIndexed = false;
}

void CPassReads::LmmTableChanged(const CMorvaneSubSystem* sub) {
    if (CPassReads* pass = Of(sub)) pass->DropLmmTable();
}

void CPassReads::Free() {
    DropLmmTable();
    for (auto& kv : m_arrays) CoTaskMemFree(kv.second.data);
    m_arrays.clear();
    for (auto& kv : m_small) CoTaskMemFree(kv.second.data);
    m_small.clear();
}

// The entries are kept as pointers, not copies, so they must stay valid as long as the table does.
// Any earlier table is freed first.
void CPassReads::KeepLmmTable(BYTE* table, const BYTE* const* entries, unsigned count) {
    CoTaskMemFree(m_lmm);
    m_lmm = table;
    if (count > kMaxLmmEntries) count = kMaxLmmEntries;
    for (unsigned i = 0; i < count; ++i) m_lmmEntries[i] = entries[i];
    m_nLmmEntries = count;
    m_lmmByLd.clear();
    m_lmmIndexed = false;
    try {
        namespace LME = arraylib::LmmEntry;
        // Each map becomes one sortable number: LD 3 mapped by entry 5 gives 0x00030005. Sorting
        // therefore groups by LD and, within an LD, keeps table order.
        for (unsigned i = 0; i < count; ++i) {
            USHORT maps = LME::NumMaps(entries[i]);
            if (maps > LME::kMaxMaps) maps = LME::kMaxMaps;
            for (USHORT m = 0; m < maps; ++m)
                m_lmmByLd.push_back(static_cast<uint32_t>(LME::MapLdId(entries[i], m)) << 16 | i);
        }
        // An entry that maps an LD twice names it once.
        std::sort(m_lmmByLd.begin(), m_lmmByLd.end());
        m_lmmByLd.erase(std::unique(m_lmmByLd.begin(), m_lmmByLd.end()), m_lmmByLd.end());
        // Set only after the whole index stands; if memory runs out, the table is still kept and
        // LmmEntriesOf() returns false.
        m_lmmIndexed = true;
    } catch (const std::bad_alloc&) {
        m_lmmByLd.clear();
    }
}

bool CPassReads::LmmEntriesOf(USHORT ldId, const BYTE** out, unsigned* pCount) const {
    *pCount = 0;
    if (!m_lmmIndexed) return false;
    // The smallest number an LD can have: for LD 3 the search starts at 0x00030000 and stops at
    // the first number whose upper half is not 3.
    const uint32_t first = static_cast<uint32_t>(ldId) << 16;
    unsigned n = 0;
    for (auto it = std::lower_bound(m_lmmByLd.begin(), m_lmmByLd.end(), first);
         it != m_lmmByLd.end() && (*it >> 16) == ldId && n < kMaxLmmEntries; ++it)
        out[n++] = m_lmmEntries[*it & 0xFFFF];
    *pCount = n;
    return true;
}

bool CPassReads::SmallReply(Small kind, unsigned key, BYTE* reply, size_t size) const {
    auto it = m_small.find(SmallKey(kind, key));
    if (it == m_small.end() || it->second.size != size) return false;
    std::memcpy(reply, it->second.data, size);
    return true;
}

void CPassReads::KeepSmallReply(Small kind, unsigned key, const BYTE* reply, size_t size) {
    auto* copy = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (copy == nullptr) return;
    std::memcpy(copy, reply, size);
    try {
        // A new slot starts with null data, which CoTaskMemFree() ignores; an existing one has its
        // old copy freed before being replaced.
        Kept& slot = m_small[SmallKey(kind, key)];
        CoTaskMemFree(slot.data);
        slot = Kept{copy, size};
    } catch (const std::bad_alloc&) {
        CoTaskMemFree(copy);
    }
}

const BYTE* CPassReads::DiskArrayReply(unsigned arrayId) const {
    auto it = m_arrays.find(arrayId);
    return it == m_arrays.end() ? nullptr : it->second.data;
}

bool CPassReads::KeepDiskArrayReply(unsigned arrayId, BYTE* reply) {
    try {
        Kept& slot = m_arrays[arrayId];
        CoTaskMemFree(slot.data);
        slot = Kept{reply, arraylib::kDiskArrayCfgAllocSize};
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

HRESULT CDiskArrayReply::Read(const CMorvaneSubSystem* sub, unsigned arrayId, DWORD* pStatus) {
    CPassReads* pass = CPassReads::Of(sub);
    if (pass != nullptr) {
        if (const BYTE* kept = pass->DiskArrayReply(arrayId)) {
            m_data = kept;
            *pStatus = 0;
            return S_OK;
        }
    }
    // A buffer left from an earlier Read() that the pass did not take is used again.
    if (m_owned == nullptr) m_owned = static_cast<BYTE*>(CoTaskMemAlloc(arraylib::kDiskArrayCfgAllocSize));
    if (m_owned == nullptr) return E_OUTOFMEMORY;
    m_data = nullptr;
    BYTE request[arraylib::ListRequest::kSize] = {};
    arraylib::ListRequest::SetFirstId(request, arrayId);
    arraylib::ListRequest::SetCount(request, 1);
    *pStatus = r7_getDiskArrayConfig(sub->AddressWord0(), sub->AddressWord1(), sub->AddressWord2(), request, m_owned,
                                     (uint32_t)arraylib::kDiskArrayCfgReplySize);
    if (*pStatus != 0) return S_OK;
    m_data = m_owned;
    // Once the pass owns the buffer, m_data still points into it, so Data() must not be used after
    // the pass has ended.
    if (pass != nullptr && pass->KeepDiskArrayReply(arrayId, m_owned)) m_owned = nullptr;
    return S_OK;
}
