// What one pass over a subsystem has read from the library, so that each record is read once
// per pass: the LMM table, which every LUN's unmasking list is built from, and the disk-array
// configurations, which every LUN's plexes and every member drive's extents come from.
//
// A pass is a build or refresh of the subsystem's tree, or the rereading an operation does
// after its change. The object lives on the stack of the pass and is seen only by the thread
// that runs it: nothing of it outlasts the pass, so the next pass reads the array as it is then,
// and no other caller is ever served from it. A pass begun while one for the same subsystem runs
// on this thread adds nothing: the outer one serves both. Whatever cannot be kept (memory) is
// simply read again, as without a pass.
#pragma once

#include <cstdint>
#include <map>
#include <vector>
#include <thread>

#include <comrt/win.h>

class CMorvaneSubSystem;

class CPassReads {
public:
    explicit CPassReads(const CMorvaneSubSystem* sub);
    ~CPassReads();
    CPassReads(const CPassReads&) = delete;
    CPassReads& operator=(const CPassReads&) = delete;

    // The running pass over sub on this thread, or null.
    static CPassReads* Of(const CMorvaneSubSystem* sub);

    // The merged LMM table (GetAllLunMaps' form), once read, and its entries in table order.
    const BYTE* LmmTable() const { return m_lmm; }
    const BYTE* const* LmmEntries() const { return m_lmmEntries; }
    unsigned LmmEntryCount() const { return m_nLmmEntries; }
    // Takes the table over (freed at the end of the pass) with its entries (at most kMaxLmmEntries).
    void KeepLmmTable(BYTE* table, const BYTE* const* entries, unsigned count);
    static constexpr unsigned kMaxLmmEntries = 128;
    // The kept entries that map the LD (any of an entry's maps naming it), in table order, into
    // out (room for kMaxLmmEntries); their count. False when the pass could not index the table
    // (memory): the caller walks LmmEntries() itself.
    bool LmmEntriesOf(USHORT ldId, const BYTE** out, unsigned* pCount) const;
    // The table changed (or may have): what the pass kept of it goes, the next reader reads it.
    void DropLmmTable();
    // The same for the running pass over sub on this thread, if any.
    static void LmmTableChanged(const CMorvaneSubSystem* sub);

    // Small replies the objects of a pass ask for alike (a port's record, asked by every
    // controller; the controller revision record): a copy of what the pass read first.
    // Also what every object of the pass derives alike from one kept record: an array's free
    // fragments (from its kept configuration), the subsystem's identification texts.
    enum class Small { PortInfo, ControllerRevision, FreeFragments, IdentTexts };
    // Copies the kept reply into reply (size bytes); false when the pass has not read it.
    bool SmallReply(Small kind, unsigned key, BYTE* reply, size_t size) const;
    void KeepSmallReply(Small kind, unsigned key, const BYTE* reply, size_t size);

    // The r7_getDiskArrayConfig reply of one array, or null when the pass has not read it.
    const BYTE* DiskArrayReply(unsigned arrayId) const;
    // Takes a successful reply over (false: no room; it stays the caller's).
    bool KeepDiskArrayReply(unsigned arrayId, BYTE* reply);

private:
    void Free();

    const CMorvaneSubSystem* m_sub;
    static CPassReads* FindPass(const CMorvaneSubSystem* sub, std::thread::id thread);

    CPassReads* m_outer;  // the next running pass of the process, of any thread
    std::thread::id m_thread;
    bool m_active;
    BYTE* m_lmm = nullptr;
    const BYTE* m_lmmEntries[kMaxLmmEntries] = {};
    unsigned m_nLmmEntries = 0;
    // The kept table's maps, one (LD id << 16 | entry index) per LD an entry maps, sorted: one
    // walk of the table serves every LUN of the pass.
    std::vector<uint32_t> m_lmmByLd;
    bool m_lmmIndexed = false;
    // A reply the pass keeps (CoTaskMemAlloc'ed). The module's own type keeps the maps'
    // code inside the module.
    struct Kept {
        BYTE* data;
        size_t size;
    };
    std::map<unsigned, Kept> m_arrays;  // by array id
    std::map<unsigned, Kept> m_small;   // by kind and key
    static unsigned SmallKey(Small kind, unsigned key) { return (static_cast<unsigned>(kind) << 16) | (key & 0xFFFF); }
};

// One array's r7_getDiskArrayConfig reply (arraylib::kDiskArrayCfgReplySize bytes): the running
// pass's when it has read that array, else read now (and kept by the pass, when one runs).
class CDiskArrayReply {
public:
    CDiskArrayReply() = default;
    ~CDiskArrayReply() { CoTaskMemFree(m_owned); }
    CDiskArrayReply(const CDiskArrayReply&) = delete;
    CDiskArrayReply& operator=(const CDiskArrayReply&) = delete;

    // E_OUTOFMEMORY when there is no buffer to read into; otherwise S_OK with the library's
    // status in *pStatus (0: Data() holds the reply).
    HRESULT Read(const CMorvaneSubSystem* sub, unsigned arrayId, DWORD* pStatus);
    const BYTE* Data() const { return m_data; }

private:
    BYTE* m_owned = nullptr;
    const BYTE* m_data = nullptr;
};
