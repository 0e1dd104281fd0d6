// The r7_* entry points: each checks its request, then answers from or changes
// the array inside one transaction (session.h).
#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <signal.h>
#include <thread>

#include "mvsim/engine.h"
#include "mvsim/status.h"
#include "replies.h"
#include "session.h"

using namespace mvsim;
using mvr7::Call;
namespace al = arraylib;
namespace st = mvsim::status;

namespace {

constexpr size_t kSymbolicNameMax = 255;   // FcPortInfo symbolic name field, less its terminator

// Starts a call that names an adapter, a subsystem and a third word. Calls that concern the whole
// store build their Call by hand and clear `addressed` instead. The three values are taken as
// given here. mvr7::run has to find the subsystem before it can start a body, while r7_lock and
// r7_unlock go through run_store and test the address themselves.
Call addressed(const char* name, uint32_t a, uint32_t s, uint32_t w) {
    Call c{name};
    c.adapter = a;
    c.subsys = s;
    c.word2 = w;
    return c;
}

// A list of fixed-size records, back to back from offset 0 with their trailers.
struct ListReply {
    // Start of the reply buffer. It stays the caller's, and ListReply only writes into it.
    uint8_t* buf;
    uint32_t size;
    size_t stride;
    uint16_t count = 0;

    // Hands out the next slot and counts it, without looking at the buffer's size. prepare() must
    // therefore have passed for at least as many records as next() is called. With a stride of 64
    // the third call returns buf + 128 and leaves count at 3.
    uint8_t* next() { return buf + stride * count++; }
    void finish() {
        // Trailers wait until the list is complete because each one carries the total as well as
        // its own position: three records get (0, 3), (1, 3) and (2, 3). Calling this before the
        // last next() would leave wrong totals and records without a trailer.
        for (uint16_t i = 0; i < count; ++i) mvr7::set_trailer(buf + stride * i, stride, i, count);
    }
};

// Checks the reply buffer for `records` records of `stride` bytes and clears what they take
// (one record's room at least, where an empty reply says so): the rest of a large buffer is
// the caller's and left as it is.
uint32_t prepare(void* reply, uint32_t size, size_t stride, size_t records) {
    // The pointer is tested before the size, so a null reply answers kNullPointer whatever size
    // came with it.
    if (!reply) return st::kNullPointer;
    // The first test keeps room for one record even when the list is empty. With a stride of 64, 0
    // records need 64 bytes and 3 records need 192. Replies of varying length pass their whole
    // byte count as the stride and 1 as the number of records.
    if (size < stride || size < stride * records) return st::kBufferTooSmall;
    // The fill functions and setters that follow need to write just the fields they have a value
    // for, since the remaining ones read as zero.
    std::memset(reply, 0, stride * (records > 0 ? records : 1));
    return st::kOk;
}

// Selects up to `count` elements whose id is at least `first`, in the order of the container.
// `first` is an id and not a position: with ids 1, 2 and 5, first 2 and count 2 yield 2 and 5. A
// count of 0 yields an empty list. The pointers lead into the container itself, so they hold just
// as long as it isn't changed.
template <class T, class Pred>
std::vector<const T*> pick(const std::vector<T>& all, uint32_t first, uint32_t count, Pred idOf) {
    std::vector<const T*> v;
    for (auto& x : all)
        if (idOf(x) >= first && v.size() < count) v.push_back(&x);
    return v;
}

// A JSON object of the given keys and values. The values are moved in, so that no container
// is left for a temporary's destructor: destroying a filled container allocates, and a
// destructor that runs out of memory ends the process.
inline void put(nlohmann::json&) {}
// Takes one key and value off the front and recurses on the rest, until the overload without pairs
// ends it. A key without a value matches neither overload and does not compile.
template <class V, class... Rest>
void put(nlohmann::json& j, const char* key, V&& value, Rest&&... rest) {
    j[key] = std::forward<V>(value);
    put(j, std::forward<Rest>(rest)...);
}
// Starts from an explicit empty object, because a default-constructed json is null and would be
// written as such if no pairs were given.
template <class... KV>
nlohmann::json obj(KV&&... kv) {
    nlohmann::json j = nlohmann::json::object();
    put(j, std::forward<KV>(kv)...);
    return j;
}

// The range is tested before the cast to DWORD. Without that, a stored id of 0x100000001 would be
// cut to 1 and the question would be about another process.
bool alive(int64_t pid) { return pid > 0 && pid <= 0xFFFFFFFF && comrt_ProcessAlive(static_cast<DWORD>(pid)); }

// A null pointer stays null through the cast. Entry points rely on this when they convert a
// parameter first and test it later inside the body.
const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }

}  // namespace

// Closes an entry point's function-try-block: the library is called from C and from other
// modules, so a failed allocation answers "out of memory" instead of leaving it as an exception.
#define R7_ENTRY_CATCH                   \
    catch (const std::bad_alloc&) {      \
        return st::kOutOfMemory;         \
    }                                    \
    catch (...) {                        \
        return st::kDatabase;            \
    }

extern "C" {

R7API uint32_t r7_initialize(const void* param) try {
    Call c{"r7_initialize"};
    // The call concerns the library as a whole, so there is no adapter or subsystem to go with it.
    c.addressed = false;
    if (!param) {
        // Refusals before run_store are journaled by hand, as the function returns without ever
        // getting there. The same holds for the other two early returns below.
        mvr7::journal(c, st::kNullPointer, false);
        return st::kNullPointer;
    }
    // Noted before the tag is checked, so that the journal also shows the tag of a refused call.
    if (mvr7::journal_on()) c.args = obj("tag", mvr7::hex(al::InitParam::Tag(bytes(param))), "flag", al::InitParam::Flag(bytes(param)));
    if (al::InitParam::Tag(bytes(param)) != al::InitParam::kTag) {
        mvr7::journal(c, st::kBadParam, false);
        return st::kBadParam;
    }
    // Comes before run_store, whose body is given an open Store. A failure here leaves nothing to
    // close and is returned as it is.
    uint32_t r = mvr7::initialize();
    if (r) {
        mvr7::journal(c, r, false);
        return r;
    }
    // The body has no work of its own. The call still goes through run_store so that it is treated
    // like the others, an injected failure included.
    r = mvr7::run_store(c, [](Store&) { return st::kOk; });
    // An initialisation that answers a failure (an injected one) leaves the library closed.
    if (r) mvr7::finalize();
    return r;
} R7_ENTRY_CATCH

R7API uint32_t r7_finalize(void) try {
    Call c{"r7_finalize"};
    c.addressed = false;
    // The close below happens whatever status this gives. When both steps fail the caller gets the
    // first one's status, and the second shows only if run_store answered 0.
    uint32_t r = mvr7::run_store(c, [](Store&) { return st::kOk; });
    uint32_t f = mvr7::finalize();
    return r ? r : f;
} R7_ENTRY_CATCH

R7API uint32_t r7_discover(uint32_t flags) try {
    Call c{"r7_discover"};
    c.addressed = false;
    if (mvr7::journal_on()) c.args = obj("flags", flags);
    // Loads the subsystems in a read transaction and drops the result, so the answer tells whether
    // the array can be read. The flags go into the journal and change nothing else.
    return mvr7::run_store(c, [](Store& s) {
        Tx tx(s, TxMode::Read);
        s.subsystems();
        tx.commit();
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_scanForExistingDevice(uint32_t delaySeconds) try {
    Call c{"r7_scanForExistingDevice"};
    c.addressed = false;
    if (mvr7::journal_on()) c.args = obj("delay", delaySeconds);
    // Answers at once: the delay is journaled but not waited for, and the store is not searched.
    return mvr7::run_store(c, [](Store&) { return st::kOk; });
} R7_ENTRY_CATCH

R7API uint32_t r7_getNumberOfSubsystem(uint32_t* count) try {
    Call c{"r7_getNumberOfSubsystem"};
    c.addressed = false;
    // Tested outside the body, so this refusal is journaled by hand, while the calls that go
    // through mvr7::run test their pointers inside it.
    if (!count) {
        mvr7::journal(c, st::kNullPointer, false);
        return st::kNullPointer;
    }
    return mvr7::run_store(c, [&](Store& s) {
        Tx tx(s, TxMode::Read);
        *count = static_cast<uint32_t>(s.subsystems().size());
        tx.commit();
        // Results are added to the arguments inside the body, so that the journal's note of the
        // call carries what was answered next to what was asked.
        if (mvr7::journal_on()) c.args["count"] = *count;
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getSubsystemInfo(uint32_t a, uint32_t sub, uint32_t w, void* reply) try {
    auto c = addressed("r7_getSubsystemInfo", a, sub, w);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        // The call has no size parameter, so the same constant stands on both sides and only the
        // null test can fail. The caller must provide kSubsystemInfoReplySize bytes, all of which
        // are cleared.
        if (auto r = prepare(reply, al::kSubsystemInfoReplySize, al::kSubsystemInfoReplySize, 1)) return r;
        // The record does not start at the beginning of the reply. What lies before the offset
        // stays zero from prepare().
        mvr7::fill_subsystem_info(s, static_cast<uint8_t*>(reply) + al::kSubsystemInfoRecordOffset);
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getControllerInfo(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                    uint32_t size) try {
    auto c = addressed("r7_getControllerInfo", a, sub, w);
    c.allowWord2One = true;
    // The arguments are gathered before the call runs, so a null request has to be skipped here.
    // Its status comes from the body, which starts after the subsystem was found: a wrong address
    // therefore wins over a null pointer. The other addressed calls follow the same order.
    if (request && mvr7::journal_on())
        c.args = obj("firstId", al::InfoRequest::FirstId(bytes(request)), "count", al::InfoRequest::Count(bytes(request)), "flag", al::InfoRequest::Flag(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        uint16_t flag = al::InfoRequest::Flag(bytes(request));
        if (flag > 1) return st::kBadParam;
        // Flag 0 asks for full records and 1 for the short form. The stride chosen here sizes the
        // buffer check, the slots and the trailers, so it has to agree with the fill function
        // picked in the loop.
        size_t stride = flag ? al::CtrlInfoShort::kSize : al::CtrlInfo::kSize;
        auto v = pick(s.controllers, al::InfoRequest::FirstId(bytes(request)), al::InfoRequest::Count(bytes(request)),
                      [](auto& x) { return uint32_t{x.id}; });
        // Must come before the first next(), which writes without a bounds check. A buffer too
        // small for the selection is refused whole and not filled in part.
        if (auto r = prepare(reply, size, stride, v.size())) return r;
        ListReply out{static_cast<uint8_t*>(reply), size, stride};
        for (auto* k : v) {
            if (flag) mvr7::fill_ctrl_info_short(*k, out.next());
            else mvr7::fill_ctrl_info(s, *k, out.next());
        }
        out.finish();
        if (mvr7::journal_on()) c.args["records"] = out.count;
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getPhyDrvInfo(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                uint32_t size) try {
    auto c = addressed("r7_getPhyDrvInfo", a, sub, w);
    if (request && mvr7::journal_on())
        c.args = obj("firstId", al::InfoRequest::FirstId(bytes(request)), "count", al::InfoRequest::Count(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        // Drive records have just one form, so a set flag is refused here, where
        // r7_getControllerInfo would switch to short records.
        if (al::InfoRequest::Flag(bytes(request)) != 0) return st::kBadParam;
        auto v = pick(s.drives, al::InfoRequest::FirstId(bytes(request)), al::InfoRequest::Count(bytes(request)),
                      [](auto& x) { return uint32_t{x.id}; });
        if (auto r = prepare(reply, size, al::PhyDrvInfo::kSize, v.size())) return r;
        ListReply out{static_cast<uint8_t*>(reply), size, al::PhyDrvInfo::kSize};
        for (auto* d : v) mvr7::fill_phy_drv_info(s, *d, out.next());
        out.finish();
        if (mvr7::journal_on()) c.args["records"] = out.count;
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getPhyDrvSettings(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                    uint32_t size) try {
    auto c = addressed("r7_getPhyDrvSettings", a, sub, w);
    if (request && mvr7::journal_on())
        c.args = obj("firstId", al::InfoRequest::FirstId(bytes(request)), "count", al::InfoRequest::Count(bytes(request)), "size", size);
    // Same selection by drive id as r7_getPhyDrvInfo, with the settings record in place of the
    // information record.
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        auto v = pick(s.drives, al::InfoRequest::FirstId(bytes(request)), al::InfoRequest::Count(bytes(request)),
                      [](auto& x) { return uint32_t{x.id}; });
        if (auto r = prepare(reply, size, al::PhyDrvSettings::kSize, v.size())) return r;
        ListReply out{static_cast<uint8_t*>(reply), size, al::PhyDrvSettings::kSize};
        for (auto* d : v) mvr7::fill_phy_drv_settings(s, *d, out.next());
        out.finish();
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_setPhyDrvSettings(uint32_t a, uint32_t sub, uint32_t w, const void* request,
                                    const void* settings, uint32_t size) try {
    auto c = addressed("r7_setPhyDrvSettings", a, sub, w);
    if (request && mvr7::journal_on()) c.args = obj("pdId", al::InfoRequest::FirstId(bytes(request)), "size", size);
    // The journal reads the record before the body has checked its size, so it needs its own test
    // that the whole record is there. Without it a short buffer would be read past its end.
    if (settings && size >= al::PhyDrvSettings::kSize && mvr7::journal_on()) {
        c.args["controlRequest"] = al::PhyDrvSettings::ControlRequest(bytes(settings));
        c.args["controlTarget"] = al::PhyDrvSettings::ControlTarget(bytes(settings));
    }
    // Declares that the call may alter the array. The body then reports through `changed` whether
    // it did, which stays false on a refusal and on a request that leaves everything as it was.
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!request || !settings) return st::kNullPointer;
        // A larger size is accepted and the extra bytes are ignored. The delete and add calls
        // below that take a size want an exact one.
        if (size < al::PhyDrvSettings::kSize) return st::kBadSize;
        const uint8_t* rec = bytes(settings);
        uint32_t pd = al::InfoRequest::FirstId(bytes(request));
        // Has to precede the casts to uint16_t further down, which would otherwise turn a large id
        // into that of some other drive.
        if (pd >= kMaxDrives) return st::kBadId;
        // The record must repeat the drive id of the request. This keeps settings read from one
        // drive from being applied to another by mistake.
        if (al::PhyDrvSettings::Marker(rec) != al::kRecordMarker || al::PhyDrvSettings::PdId(rec) != pd)
            return st::kBadParam;
        if (!s.drive(static_cast<uint16_t>(pd))) return st::kNoDrive;
        // Without the apply bit the request is valid but asks for nothing: it answers success, and
        // `changed` stays false. The control target is not even checked in that case.
        if (!(al::PhyDrvSettings::ControlRequest(rec) & al::PhyDrvSettings::kApplyBit)) return st::kOk;
        uint8_t target = al::PhyDrvSettings::ControlTarget(rec);
        if (target > 1) return st::kBadParam;
        // Target 1 brings the drive online and 0 takes it offline. No other field of the record is
        // applied.
        uint32_t r = engine::set_drive_online(s, static_cast<uint16_t>(pd), target == 1);
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getLogDrvInfo(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                uint32_t size) try {
    auto c = addressed("r7_getLogDrvInfo", a, sub, w);
    if (request && mvr7::journal_on())
        c.args = obj("firstId", al::ListRequest::FirstId(bytes(request)), "count", al::ListRequest::Count(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        uint32_t first = al::ListRequest::FirstId(bytes(request)), count = al::ListRequest::Count(bytes(request));
        // allLds() yields pointers already, so pick() does not fit, but the rule is the same: ids
        // from `first` upwards, at most `count` of them, in the order allLds() gives.
        std::vector<const LogDrv*> v;
        for (auto* l : s.allLds())
            if (l->id >= first && v.size() < count) v.push_back(l);
        if (auto r = prepare(reply, size, al::LogDrvInfo::kSize, v.size())) return r;
        ListReply out{static_cast<uint8_t*>(reply), size, al::LogDrvInfo::kSize};
        for (auto* l : v) {
            // The record also needs the disk array that holds the logical drive. s.ld() looks the
            // id up again to deliver it, and finds it because the id was just taken from the same
            // subsystem.
            const DiskArray* owner = nullptr;
            s.ld(l->id, &owner);
            mvr7::fill_log_drv_info(s, *owner, *l, out.next());
        }
        out.finish();
        if (mvr7::journal_on()) c.args["records"] = out.count;
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getDiskArrayConfig(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                     uint32_t size) try {
    auto c = addressed("r7_getDiskArrayConfig", a, sub, w);
    if (request && mvr7::journal_on())
        c.args = obj("firstId", al::ListRequest::FirstId(bytes(request)), "count", al::ListRequest::Count(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        auto v = pick(s.arrays, al::ListRequest::FirstId(bytes(request)), al::ListRequest::Count(bytes(request)),
                      [](auto& x) { return uint32_t{x.id}; });
        namespace H = al::DiskArrayCfgReply;
        // Records differ in length here, so ListReply with its fixed stride cannot be used. The
        // sizes are added up first, and the buffer is checked for the sum before anything is
        // written.
        size_t total = H::kHeaderSize;
        for (auto* x : v) total += mvr7::disk_array_cfg_size(s, *x);
        if (auto r = prepare(reply, size, total, 1)) return r;
        uint8_t* p = static_cast<uint8_t*>(reply);
        H::SetMarker(p, al::kRecordMarker);
        H::SetCount(p, static_cast<uint16_t>(v.size()));
        p += H::kFirstOffset;
        uint16_t i = 0;
        for (auto* x : v) {
            mvr7::fill_disk_array_cfg(s, *x, p);
            // The index is the position in this reply and not the array's id: arrays 3 and 7 get 0
            // and 1. It is set after the fill, which knows just the one array it writes.
            al::DiskArrayCfg::SetReplyIndex(p, i++);
            // Reads the length from the record just filled, so the fill must come first. The
            // length it stores has to agree with disk_array_cfg_size(), or the records would run
            // past the total that was checked.
            p += al::DiskArrayCfg::RecordSize(p);
        }
        if (mvr7::journal_on()) c.args["records"] = i;
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getLMMTable(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                              uint32_t size) try {
    auto c = addressed("r7_getLMMTable", a, sub, w);
    if (request && mvr7::journal_on())
        c.args = obj("firstIndex", al::ListRequest::FirstId(bytes(request)), "count", al::ListRequest::Count(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        auto v = pick(s.lmm, al::ListRequest::FirstId(bytes(request)), al::ListRequest::Count(bytes(request)),
                      [](auto& x) { return uint32_t{x.index}; });
        // Entries vary in length, so the total is summed before the check. The write loop below
        // advances by the same lmm_entry_size(), which keeps it inside that total.
        size_t total = al::LmmTable::kEntriesOffset;
        for (auto* e : v) total += mvr7::lmm_entry_size(*e);
        if (auto r = prepare(reply, size, total, 1)) return r;
        uint8_t* t = static_cast<uint8_t*>(reply);
        uint8_t* p = t + al::LmmTable::kEntriesOffset;
        for (auto* e : v) {
            mvr7::fill_lmm_entry(*e, p);
            p += mvr7::lmm_entry_size(*e);
        }
        // The stated size counts from the end of the header to the end of the last entry. For
        // example, if p ends 200 bytes after t, the result is 200 less kHeaderSize. An empty table
        // states the fixed kEmptySize instead. Both size fields get the same value.
        uint32_t used = v.empty() ? al::LmmTable::kEmptySize : static_cast<uint32_t>(p - t - al::LmmTable::kHeaderSize);
        al::LmmTable::SetSizeA(t, used);
        al::LmmTable::SetSizeB(t, used);
        al::LmmTable::SetNumEntries(t, static_cast<uint16_t>(v.size()));
        if (mvr7::journal_on()) c.args["records"] = v.size();
        return st::kOk;
    });
} R7_ENTRY_CATCH

static uint32_t lmm_change(const char* name, uint32_t a, uint32_t sub, uint32_t w, const void* table, uint32_t size,
                           bool add) {
    // Common part of adding and replacing an entry. The table is parsed before the call runs so
    // that the journal can show its contents, but the verdict is kept in `ok` and given inside the
    // body, after the subsystem was found.
    auto c = addressed(name, a, sub, w);
    LmmEntry e;
    // A null table ends the expression before the parser is reached. `e` holds usable values only
    // when this is true.
    bool ok = table && mvr7::parse_lmm_block(bytes(table), size, e);
    if (ok && mvr7::journal_on()) {
        nlohmann::json maps = nlohmann::json::array();
        for (auto& m : e.maps) maps.push_back(obj("ld", m.ld, "lun", m.lun));
        c.args = obj("initiator", wwn_to_text(e.initiator), "index", e.index, "maps", std::move(maps), "size", size);
    } else {
        // Nothing of a block that did not parse can be shown, so its size is all the journal gets.
        if (mvr7::journal_on()) c.args = obj("size", size);
    }
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!table) return st::kNullPointer;
        // Tells the two causes of a failed parse apart. A block too short for the table header and
        // the fixed part of one entry is a bad size, while one that is long enough but does not
        // parse is a bad parameter.
        if (!ok) return size < al::LmmTable::kEntriesOffset + al::LmmEntry::kMapsOffset ? st::kBadSize : st::kBadParam;
        uint32_t r;
        if (add) {
            // A new entry must carry the kNewIndex marker in place of an index. The engine chooses
            // the real one and returns it through idx, and it reaches the journal but not the
            // caller's table.
            if (e.index != al::LmmEntry::kNewIndex) return st::kBadParam;
            uint16_t idx = 0;
            r = engine::lmm_add(s, e, &idx);
            if (!r) c.args["newIndex"] = idx;
        } else {
            // Replacing addresses an existing slot, so the index must lie within the table. This
            // also catches kNewIndex if that value is at or above kMaxLmmEntries.
            if (e.index >= kMaxLmmEntries) return st::kBadId;
            r = engine::lmm_set(s, e);
        }
        changed = r == st::kOk;
        return r;
    });
}

// Passes the public name along, so that the shared code reports the call under it, and true for
// adding.
R7API uint32_t r7_addLMMEntry(uint32_t a, uint32_t sub, uint32_t w, const void* table, uint32_t size) try {
    return lmm_change("r7_addLMMEntry", a, sub, w, table, size, true);
} R7_ENTRY_CATCH

R7API uint32_t r7_setLMMEntry(uint32_t a, uint32_t sub, uint32_t w, const void* table, uint32_t size) try {
    return lmm_change("r7_setLMMEntry", a, sub, w, table, size, false);
} R7_ENTRY_CATCH

R7API uint32_t r7_delLMMEntry(uint32_t a, uint32_t sub, uint32_t w, const void* param) try {
    auto c = addressed("r7_delLMMEntry", a, sub, w);
    if (param && mvr7::journal_on())
        c.args = obj("index", al::DelLmmEntryParam::EntryIndex(bytes(param)), "count", al::DelLmmEntryParam::Count(bytes(param)));
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!param) return st::kNullPointer;
        // The parameter block has room for a count, but one entry per call is all that is
        // accepted. There is no size argument, so the caller has to provide the complete block.
        if (al::DelLmmEntryParam::Count(bytes(param)) != 1) return st::kBadParam;
        uint32_t idx = al::DelLmmEntryParam::EntryIndex(bytes(param));
        if (idx >= kMaxLmmEntries) return st::kBadId;
        uint32_t r = engine::lmm_del(s, static_cast<uint16_t>(idx));
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getControllerSettings(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                        uint32_t size) try {
    auto c = addressed("r7_getControllerSettings", a, sub, w);
    if (mvr7::journal_on()) c.args = obj("size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        // There is one settings record, that of controller 0, so the request must ask for exactly
        // that: first id 0 and count 1.
        if (al::CtrlSettingsRequest::FirstId(bytes(request)) != 0 || al::CtrlSettingsRequest::Count(bytes(request)) != 1)
            return st::kBadParam;
        if (auto r = prepare(reply, size, al::CtrlSettings::kSize, 1)) return r;
        uint8_t* rec = static_cast<uint8_t*>(reply);
        al::CtrlSettings::SetCtrlId(rec, 0);
        // The switch is kept once per subsystem and is shown through the record of controller 0.
        al::CtrlSettings::SetLmmEnabled(rec, s.lmmEnabled ? 1 : 0);
        mvr7::set_trailer(rec, al::CtrlSettings::kSize, 0, 1);
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_setControllerSettings(uint32_t a, uint32_t sub, uint32_t w, const void* request,
                                        const void* settings, uint32_t size) try {
    auto c = addressed("r7_setControllerSettings", a, sub, w);
    if (mvr7::journal_on()) c.args = obj("size", size);
    // Guarded by the size because the body's own check comes later than this read.
    if (settings && size >= al::CtrlSettings::kSize && mvr7::journal_on()) c.args["lmmEnabled"] = al::CtrlSettings::LmmEnabled(bytes(settings));
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!request || !settings) return st::kNullPointer;
        if (size != al::CtrlSettings::kSize) return st::kBadSize;
        const uint8_t* rec = bytes(settings);
        if (al::CtrlSettings::Marker(rec) != al::kRecordMarker || al::CtrlSettings::CtrlId(rec) != 0)
            return st::kBadParam;
        uint8_t lmm = al::CtrlSettings::LmmEnabled(rec);
        if (lmm > 1) return st::kBadParam;
        // Compared before the assignment below; in the opposite order the two would be equal each
        // time and no change would ever be reported. Sending 1 while the switch is already on
        // answers success with `changed` false.
        changed = s.lmmEnabled != (lmm == 1);
        s.lmmEnabled = lmm == 1;
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_getMigrationProgress(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                       uint32_t size) try {
    auto c = addressed("r7_getMigrationProgress", a, sub, w);
    if (request && mvr7::journal_on()) c.args = obj("arrayId", al::ListRequest::FirstId(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t now, bool&) {
        if (!request) return st::kNullPointer;
        uint32_t id = al::ListRequest::FirstId(bytes(request));
        // Tested before the casts: 0x10001 would otherwise become array 1 and the answer would
        // describe the wrong array.
        if (id > 0xFFFF) return st::kBadId;
        if (!s.array(static_cast<uint16_t>(id))) return st::kNoArray;
        auto* t = s.taskOf(static_cast<uint16_t>(id));
        // An array that is busy with a task of another kind, such as a rebuild, answers the same
        // as one without a task.
        if (!t || t->kind != Task::Migration) return st::kNoMigration;
        if (auto r = prepare(reply, size, al::MigrationProgress::kSize, 1)) return r;
        uint8_t* rec = static_cast<uint8_t*>(reply);
        al::MigrationProgress::SetDiskArrayId(rec, static_cast<uint16_t>(id));
        // The progress is worked out from the task and the time `now` handed to the body. The
        // journal line below uses the same `now`, so both show the same percentage.
        al::MigrationProgress::SetPercent(rec, static_cast<uint16_t>(engine::progress(*t, now)));
        mvr7::set_trailer(rec, al::MigrationProgress::kSize, 0, 1);
        if (mvr7::journal_on()) c.args["percent"] = engine::progress(*t, now);
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_FCGetPortInformation(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                       uint32_t size) try {
    auto c = addressed("r7_FCGetPortInformation", a, sub, w);
    if (request && mvr7::journal_on()) c.args = obj("port", al::PortRequest::PortNumber(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        if (al::PortRequest::Info(bytes(request)) != 1) return st::kBadParam;
        uint8_t n = al::PortRequest::PortNumber(bytes(request));
        // Ports are found by their number and not by their position in the list. If none matches,
        // the pointer stays null and the call answers kNoPort before the reply is touched.
        const Port* p = nullptr;
        for (auto& x : s.ports)
            if (x.number == n) p = &x;
        if (!p) return st::kNoPort;
        if (auto r = prepare(reply, size, al::FcPortInfo::kSize, 1)) return r;
        uint8_t* rec = static_cast<uint8_t*>(reply);
        uint8_t lsbFirst[8];
        // The array keeps a WWN with its most significant byte first, while the record takes the
        // least significant first. Byte 0 goes to place 7 and byte 7 to place 0.
        for (int i = 0; i < 8; ++i) lsbFirst[i] = p->wwn[7 - i];
        al::FcPortInfo::SetPortNumber(rec, n);
        al::FcPortInfo::SetPortWwn(rec, lsbFirst, 8);
        al::FcPortInfo::SetPortState(rec, p->state);
        // Cut to 255 characters so that the terminator still fits into the field.
        std::string name = p->name.substr(0, kSymbolicNameMax);
        al::FcPortInfo::SetSymbolicName(rec, name.c_str());
        return st::kOk;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_FCGetPortLoggedInDevices(uint32_t a, uint32_t sub, uint32_t w, const void* request, void* reply,
                                           uint32_t size) try {
    auto c = addressed("r7_FCGetPortLoggedInDevices", a, sub, w);
    if (request && mvr7::journal_on()) c.args = obj("port", al::PortRequest::PortNumber(bytes(request)), "size", size);
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool&) {
        if (!request) return st::kNullPointer;
        uint8_t n = al::PortRequest::PortNumber(bytes(request));
        const Port* p = nullptr;
        for (auto& x : s.ports)
            if (x.number == n) p = &x;
        if (!p) return st::kNoPort;
        // The whole list is asked for as one record of this length. A buffer that cannot hold each
        // device is refused and not filled with a shortened list. A port without logins still
        // needs the kDevicesOffset bytes for its number and count.
        size_t need = al::FcLoggedInDevices::kDevicesOffset + al::FcLoggedInDevices::kDeviceStride * p->loggedIn.size();
        if (auto r = prepare(reply, size, need, 1)) return r;
        uint8_t* rec = static_cast<uint8_t*>(reply);
        al::FcLoggedInDevices::SetPortNumber(rec, n);
        al::FcLoggedInDevices::SetDeviceCount(rec, static_cast<uint32_t>(p->loggedIn.size()));
        for (size_t i = 0; i < p->loggedIn.size(); ++i) {
            uint8_t lsbFirst[8];
            // Same byte reversal as in r7_FCGetPortInformation, so a WWN looks alike in both
            // replies.
            for (int k = 0; k < 8; ++k) lsbFirst[k] = p->loggedIn[i][7 - k];
            al::FcLoggedInDevices::SetDeviceWwn(rec, i, lsbFirst);
        }
        if (mvr7::journal_on()) c.args["devices"] = p->loggedIn.size();
        return st::kOk;
    });
} R7_ENTRY_CATCH

// ---------------------------------------------------------------------------
// Changes

static NewLd read_new_ld(const uint8_t* b) {
    namespace P = al::AddLogDrvParam;
    // Turns the parameter block into the engine's form and checks nothing itself. check_new_ld()
    // must have accepted the block first: the RAID level is cut to 8 bits below, which loses
    // nothing just because larger values were refused there.
    NewLd n;
    n.id = P::LdId(b);
    n.raid = static_cast<uint8_t>(P::RaidLevel(b));
    n.axles = P::NumAxles(b);
    n.capacity = P::Size(b);
    n.maxSize = P::UseMaxSize(b) == 1;
    n.stripe = P::StripeSize(b);
    n.cachePolicy = P::CachePolicy(b);
    // Repeats one bit of the policy as a flag of its own, so the two have to be kept in step if
    // either is changed.
    n.writeThrough = (n.cachePolicy & al::CachePolicy::kWriteThru) != 0;
    return n;
}

// Checks what can be judged from the block alone, before read_new_ld() narrows any field. Whether
// the drives and the array allow the logical drive is left to the engine.
static uint32_t check_new_ld(const uint8_t* b) {
    namespace P = al::AddLogDrvParam;
    if (P::NumLogDrv(b) != 1) return st::kBadParam;
    if (P::RaidLevel(b) > 0xFF) return st::kBadRaid;
    if (P::LdId(b) > al::kMaxLogDrvId) return st::kBadId;
    // The size must be 0 exactly when the maximum is asked for. Flag 1 with size 0 and flag 0 with
    // size 4096 pass; flag 0 with size 0 and flag 1 with size 4096 are refused, as is a flag above
    // 1.
    if (P::UseMaxSize(b) > 1 || (P::UseMaxSize(b) == 1) != (P::Size(b) == 0)) return st::kBadParam;
    // Refuses a policy in which the whole write mask is set. One with just some of those bits
    // passes.
    if ((P::CachePolicy(b) & al::CachePolicy::kWriteMask) == al::CachePolicy::kWriteMask) return st::kBadParam;
    return st::kOk;
}

static nlohmann::json new_ld_args(const uint8_t* b) {
    namespace P = al::AddLogDrvParam;
    // Reads the entire block, so a caller that was given a size must have tested it first.
    return obj("ldId", P::LdId(b), "raid", mvr7::hex(P::RaidLevel(b)), "axles", P::NumAxles(b), "size", P::Size(b), "useMaxSize", P::UseMaxSize(b), "stripe", P::StripeSize(b), "cachePolicy", mvr7::hex(P::CachePolicy(b)));
}

R7API uint32_t r7_addDiskArray(uint32_t a, uint32_t sub, uint32_t w, const void* param) try {
    auto c = addressed("r7_addDiskArray", a, sub, w);
    namespace P = al::AddDiskArrayParam;
    const uint8_t* b = bytes(param);
    // The drive ids are collected ahead of the call because the journal shows them too. Problems
    // found on the way are only remembered, and the body answers them in its own order.
    std::vector<uint16_t> pds;
    bool idsOk = true;
    if (b) {
        uint32_t n = P::NumPhyDrv(b);
        // The count comes from the caller, so the loop is capped at the number of ids the block
        // can hold. A larger count is refused in the body, but the block must not be read beyond
        // its end before that.
        for (uint32_t i = 0; i < std::min<uint32_t>(n, P::kMaxPhyDrv); ++i) {
            uint32_t id = P::PdId(b, i);
            // The push below cuts the id to 16 bits, so 65537 would become 1. The flag remembers
            // this, and the body answers kBadId before the engine sees such a list.
            if (id >= kMaxDrives) idsOk = false;
            pds.push_back(static_cast<uint16_t>(id));
        }
        if (mvr7::journal_on()) c.args = obj("drives", pds, "ld", new_ld_args(P::LogDrv(b)));
    }
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!b) return st::kNullPointer;
        uint32_t n = P::NumPhyDrv(b);
        // Judged on the count as the caller gave it, since the capped list alone would not show
        // that it was too high.
        if (n == 0 || n > P::kMaxPhyDrv) return st::kBadParam;
        if (!idsOk) return st::kBadId;
        if (auto r = check_new_ld(P::LogDrv(b))) return r;
        uint16_t id = 0;
        // The checks above have to come first, as both the list and the new logical drive contain
        // narrowed values. The engine picks the array id, which is then added to the journal's
        // arguments.
        uint32_t r = engine::add_disk_array(s, pds, read_new_ld(P::LogDrv(b)), &id);
        if (!r) c.args["arrayId"] = id;
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_addLogDrv(uint32_t a, uint32_t sub, uint32_t w, const void* param, uint32_t size) try {
    auto c = addressed("r7_addLogDrv", a, sub, w);
    const uint8_t* b = bytes(param);
    if (b && size >= al::AddLogDrvParam::kSize && mvr7::journal_on()) {
        c.args = new_ld_args(b);
        c.args["arrayId"] = al::AddLogDrvParam::DiskArrayId(b);
    }
    // Added separately so that the size is recorded even when the block was missing or too short
    // to be shown.
    if (mvr7::journal_on()) c.args["blockSize"] = size;
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!b) return st::kNullPointer;
        // The size must match exactly, and this stands before the first read of the block in the
        // body. Null and size are answered in that order.
        if (size != al::AddLogDrvParam::kSize) return st::kBadSize;
        if (auto r = check_new_ld(b)) return r;
        uint32_t arr = al::AddLogDrvParam::DiskArrayId(b);
        // The array id is 32 bits wide in the block and 16 in the engine, so the range has to be
        // settled before the cast. Whether such an array exists is for the engine to say.
        if (arr > 0xFFFF) return st::kBadId;
        uint32_t r = engine::add_log_drv(s, static_cast<uint16_t>(arr), read_new_ld(b));
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_delLogDrv(uint32_t a, uint32_t sub, uint32_t w, const void* param, uint32_t size) try {
    auto c = addressed("r7_delLogDrv", a, sub, w);
    const uint8_t* b = bytes(param);
    if (b && size >= al::DelLogDrvParam::kSize && mvr7::journal_on())
        c.args = obj("ldId", al::DelLogDrvParam::LdId(b), "count", al::DelLogDrvParam::Count(b));
    if (mvr7::journal_on()) c.args["blockSize"] = size;
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!b) return st::kNullPointer;
        if (size != al::DelLogDrvParam::kSize) return st::kBadSize;
        // One logical drive per call, as with the other delete calls: any count but 1 is refused
        // before the id is looked at.
        if (al::DelLogDrvParam::Count(b) != 1) return st::kBadParam;
        uint32_t id = al::DelLogDrvParam::LdId(b);
        // Bounded by the highest logical drive id, which is tighter than the 16-bit limit used for
        // array and spare ids.
        if (id > al::kMaxLogDrvId) return st::kBadId;
        uint32_t r = engine::del_log_drv(s, static_cast<uint16_t>(id));
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_delDiskArray(uint32_t a, uint32_t sub, uint32_t w, const void* param, uint32_t size) try {
    auto c = addressed("r7_delDiskArray", a, sub, w);
    const uint8_t* b = bytes(param);
    if (b && size >= al::DelDiskArrayParam::kSize && mvr7::journal_on())
        c.args = obj("arrayId", al::DelDiskArrayParam::DiskArrayId(b), "count", al::DelDiskArrayParam::Count(b));
    if (mvr7::journal_on()) c.args["blockSize"] = size;
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!b) return st::kNullPointer;
        if (size != al::DelDiskArrayParam::kSize) return st::kBadSize;
        if (al::DelDiskArrayParam::Count(b) != 1) return st::kBadParam;
        uint32_t id = al::DelDiskArrayParam::DiskArrayId(b);
        // Keeps the cast below from turning an id above 16 bits into that of another array, which
        // would then be the one deleted.
        if (id > 0xFFFF) return st::kBadId;
        uint32_t r = engine::del_disk_array(s, static_cast<uint16_t>(id));
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_addSpare(uint32_t a, uint32_t sub, uint32_t w, const void* param, uint32_t size) try {
    auto c = addressed("r7_addSpare", a, sub, w);
    const uint8_t* b = bytes(param);
    namespace P = al::SpareParam;
    if (b && size >= P::kSize && mvr7::journal_on())
        c.args = obj("pdId", P::PdId(b), "count", P::Count(b), "global", P::Global(b), "dedicated", P::Dedicated(b));
    if (mvr7::journal_on()) c.args["blockSize"] = size;
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!b) return st::kNullPointer;
        if (size != P::kSize) return st::kBadSize;
        // Accepts one global spare per call. The fields for dedicated spares must say that they
        // are unused: Dedicated 0 and the array id 0xFFFF. Any other combination is refused and
        // not reinterpreted.
        if (P::Count(b) != 1 || P::Global(b) != 1 || P::Dedicated(b) != 0 || P::DedicatedArrayId(b) != 0xFFFF)
            return st::kBadParam;
        uint32_t pd = P::PdId(b);
        if (pd >= kMaxDrives) return st::kBadId;
        uint16_t id = 0;
        // The request names a physical drive, and the engine assigns the spare an id of its own.
        // That id is journaled; the caller's block is const and does not receive it.
        uint32_t r = engine::add_spare(s, static_cast<uint16_t>(pd), &id);
        if (!r) c.args["spareId"] = id;
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_delSpare(uint32_t a, uint32_t sub, uint32_t w, const void* param, uint32_t size) try {
    auto c = addressed("r7_delSpare", a, sub, w);
    const uint8_t* b = bytes(param);
    if (b && size >= al::DelSpareParam::kSize && mvr7::journal_on())
        c.args = obj("spareId", al::DelSpareParam::SpareId(b), "count", al::DelSpareParam::Count(b));
    if (mvr7::journal_on()) c.args["blockSize"] = size;
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t, bool& changed) {
        if (!b) return st::kNullPointer;
        if (size != al::DelSpareParam::kSize) return st::kBadSize;
        if (al::DelSpareParam::Count(b) != 1) return st::kBadParam;
        // This is the id of the spare and not that of its drive, which is why the limit is 16 bits
        // and not kMaxDrives.
        uint32_t id = al::DelSpareParam::SpareId(b);
        if (id > 0xFFFF) return st::kBadId;
        uint32_t r = engine::del_spare(s, static_cast<uint16_t>(id));
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_startRebuild(uint32_t a, uint32_t sub, uint32_t w, const void* param) try {
    auto c = addressed("r7_startRebuild", a, sub, w);
    const uint8_t* b = bytes(param);
    namespace P = al::RebuildParam;
    if (b && mvr7::journal_on())
        c.args = obj("arrayId", P::DiskArrayId(b), "seqNo", P::SeqNo(b), "pdId", P::PdId(b), "type", P::RebuildType(b));
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t now, bool& changed) {
        if (!b) return st::kNullPointer;
        // The three ids share one status, so kBadId does not tell which one was out of range. All
        // of them are tested before they are narrowed in the call below.
        if (P::DiskArrayId(b) > 0xFFFF || P::SeqNo(b) > 0xFFFF || P::PdId(b) >= kMaxDrives) return st::kBadId;
        // The engine gets the current time because a rebuild runs against the array's clock. The
        // rebuild type is passed on unchecked, and its status is the engine's to give.
        uint32_t r = engine::start_rebuild(s, now, static_cast<uint16_t>(P::DiskArrayId(b)),
                                           static_cast<uint16_t>(P::SeqNo(b)), static_cast<uint16_t>(P::PdId(b)),
                                           P::RebuildType(b));
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

R7API uint32_t r7_migrateDiskArray(uint32_t a, uint32_t sub, uint32_t w, const void* param) try {
    auto c = addressed("r7_migrateDiskArray", a, sub, w);
    const uint8_t* b = bytes(param);
    namespace P = al::MigrateParam;
    namespace L = al::MigrateLdCfg;
    std::vector<engine::MigrateLd> lds;
    std::vector<uint16_t> pds;
    // Two separate verdicts: `ok` for the counts, which decides whether the entries may be read at
    // all, and `idsOk` for the ids found in them. The body answers them in this order with
    // different statuses.
    bool ok = b != nullptr, idsOk = true;
    if (b) {
        uint32_t nl = P::NumLdCfg(b), np = P::NumPd(b);
        // At least one logical drive must be described, while a migration without added drives is
        // allowed. Both loops below test `ok`, so counts beyond the block's tables lead to no
        // read.
        ok = nl >= 1 && nl <= P::kMaxLdCfg && np <= P::kMaxPdCfg;
        nlohmann::json jl = nlohmann::json::array();
        for (uint32_t j = 0; ok && j < nl; ++j) {
            const uint8_t* e = P::LdCfg(b, j);
            engine::MigrateLd m;
            // Remembered before the cast on the next line narrows the id. The list is still
            // completed for the journal, but the body refuses it before the engine is called.
            if (L::LdId(e) > al::kMaxLogDrvId) idsOk = false;
            m.ld = static_cast<uint16_t>(L::LdId(e));
            // Just the value 1 means expansion; any other value counts as none.
            m.expand = L::Expansion(e) == 1;
            m.capacity = L::NewCapacity(e);
            m.raid = L::NewRaidLevel(e);
            m.axles = L::NewAxles(e);
            lds.push_back(m);
            jl.push_back(obj("ldId", L::LdId(e), "expansion", L::Expansion(e), "capacity", m.capacity, "raid", mvr7::hex(m.raid), "axles", m.axles));
        }
        for (uint32_t i = 0; ok && i < np; ++i) {
            uint32_t id = al::MigratePdCfg::PdId(P::PdCfg(b, i));
            if (id >= kMaxDrives) idsOk = false;
            pds.push_back(static_cast<uint16_t>(id));
        }
        if (mvr7::journal_on()) c.args = obj("arrayId", P::DiskArrayId(b), "lds", std::move(jl), "addDrives", pds);
    }
    c.changes = true;
    return mvr7::run(c, [&](Subsystem& s, int64_t now, bool& changed) {
        if (!b) return st::kNullPointer;
        if (!ok) return st::kBadParam;
        // A bad logical drive id, drive id or array id ends here, so the engine gets ids that went
        // through their casts unchanged.
        if (!idsOk || P::DiskArrayId(b) > 0xFFFF) return st::kBadId;
        uint32_t r = engine::migrate(s, now, static_cast<uint16_t>(P::DiskArrayId(b)), lds, pds);
        changed = r == st::kOk;
        return r;
    });
} R7_ENTRY_CATCH

// ---------------------------------------------------------------------------
// The configuration lock

R7API uint32_t r7_lock(uint32_t a, uint32_t sub, uint32_t w, uint32_t timeoutSeconds, uint64_t* token) try {
    using clock = std::chrono::steady_clock;
    // The wait is measured on the steady clock, so a change of the system time neither shortens
    // nor lengthens it. The lease itself is dated with store.now(). The same timeout serves both:
    // how long to wait, and how long the lock then lasts.
    auto deadline = clock::now() + std::chrono::seconds(timeoutSeconds);
    // One generator per process, seeded once and shared by its threads, which is why the draw
    // below takes rngMutex.
    static std::mt19937_64 rng{std::random_device{}() ^ static_cast<uint64_t>(static_cast<int64_t>(GetCurrentProcessId()))};
    static std::mutex rngMutex;
    // Each pass is a complete call with a fresh Call and its own transaction. The transaction ends
    // with the body, so none is open while this thread sleeps, and the holder can get in to
    // unlock.
    for (;;) {
        auto c = addressed("r7_lock", a, sub, w);
        if (mvr7::journal_on()) c.args = obj("timeout", timeoutSeconds);
        // Only the last try of a wait is journaled.
        if (clock::now() + std::chrono::milliseconds(20) < deadline) c.quietStatus = st::kLockBusy;
        bool busy = false;
        uint32_t r = mvr7::run_store(c, [&](Store& store) -> uint32_t {
            // Tested inside the body, so that this refusal passes through run_store like the
            // others.
            if (!token) return st::kNullPointer;
            // run_store does not deliver a subsystem, so the address is checked here: adapter 0,
            // third word 0 and a subsystem from 1 to 0xFFFF. The upper limit protects the casts
            // that follow.
            if (a != 0 || sub == 0 || sub > 0xFFFF || w != 0) return st::kNoSubsystem;
            // Looking at the lock and taking it share one transaction. Split in two, a pair of
            // callers could both find it free and both take it. The returns before commit() leave
            // the lock as it was.
            Tx tx(store);
            if (!store.loadShared(static_cast<uint16_t>(sub))) return st::kNoSubsystem;
            auto l = store.lockState(static_cast<uint16_t>(sub));
            int64_t now = store.now();
            // A lease runs out with its timeout, and a holder that died lets go.
            if (l.token && l.expiry > now && alive(l.pid)) {
                // Marks a refusal by a real holder. A kLockBusy that came from elsewhere, such as
                // an injected one, leaves this false and is returned at once without waiting.
                busy = true;
                return st::kLockBusy;
            }
            uint64_t t;
            {
                std::lock_guard<std::mutex> g(rngMutex);
                // Zero is drawn again because it has a meaning already: a stored token of 0 is a
                // free lock, and r7_unlock takes 0 as no token given.
                do t = rng(); while (t == 0);
            }
            // The lease ends `timeoutSeconds` after now, in milliseconds, with 120 seconds
            // standing in for 0. At now = 1000000 a timeout of 30 gives 1030000, and 0 gives
            // 1120000. Widening to 64 bits before the multiplication matters, since from 4294968
            // seconds on the product no longer fits 32 bits.
            store.setLockState(static_cast<uint16_t>(sub),
                               {t, now + int64_t{timeoutSeconds ? timeoutSeconds : 120} * 1000, static_cast<int64_t>(GetCurrentProcessId())});
            tx.commit();
            // Taken: nothing after the commit may answer a failure, or the caller would not know
            // it holds the lock until its lease ran out. The journal's note of the token is
            // given up when it cannot be made.
            *token = t;
            if (mvr7::journal_on()) {
                try {
                    c.args["token"] = mvr7::hex(t);
                } catch (...) {
                }
            }
            return st::kOk;
        });
        // Tries again only while another holder has the lock and time is left. Success and every
        // other failure return at once. With a timeout of 0 the deadline has already come, so
        // there is a single try.
        if (!(busy && clock::now() < deadline)) return r;
        // The pause equals the 20 ms margin that silences the journal above, and the two should be
        // changed together. With more than 20 ms left a further try is expected, so a busy answer
        // stays quiet. Later than that, the sleep runs past the deadline and the try is the last.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
} R7_ENTRY_CATCH

R7API uint32_t r7_unlock(uint32_t a, uint32_t sub, uint32_t w, uint64_t token) try {
    auto c = addressed("r7_unlock", a, sub, w);
    if (mvr7::journal_on()) c.args = obj("token", mvr7::hex(token));
    return mvr7::run_store(c, [&](Store& store) -> uint32_t {
        // The same address rule as in r7_lock, with the same status for each violation.
        if (a != 0 || sub == 0 || sub > 0xFFFF || w != 0) return st::kNoSubsystem;
        Tx tx(store);
        if (!store.loadShared(static_cast<uint16_t>(sub))) return st::kNoSubsystem;
        auto l = store.lockState(static_cast<uint16_t>(sub));
        // A token of 0 in the store means that nobody holds the lock. The lease's end is not
        // looked at, so a holder whose lease ran out can still release the lock as long as no one
        // else has taken it.
        if (!l.token) return st::kLockNotHeld;
        // A token other than 0 must equal the stored one, and then any process may release the
        // lock. With 0 the process id decides instead: the lock must have been taken by this
        // process, whichever of its threads did it.
        if (token ? token != l.token : l.pid != static_cast<int64_t>(GetCurrentProcessId())) return st::kLockNotHeld;
        // An empty state has token 0, which r7_lock reads as free. A return before this line
        // leaves the lock with its holder.
        store.setLockState(static_cast<uint16_t>(sub), {});
        tx.commit();
        return st::kOk;
    });
} R7_ENTRY_CATCH

}  // extern "C"
