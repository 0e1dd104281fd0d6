/*
 * Applies the array's rules to a subsystem held in memory; loading and saving are left to the
 * caller. Requests are checked before they edit the model and answer with a status. Migrations and
 * rebuilds are entries in the task list, at most one started per array, and their progress is
 * worked out from start time and rate, so nothing runs in the background. Callers must settle the
 * subsystem to the current time before they rely on its state. A drive event sets the drive's
 * state, drops rebuilds that cannot go on, recomputes the LD states and may then bring in a spare.
 */
#include "mvsim/engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "mvsim/rules.h"
#include "mvsim/status.h"

namespace mvsim::engine {

using namespace status;

// The smallest member sets the limit for all of them: with 1000 and 800 configurable sectors the
// answer is 800. Members without a drive record are skipped, and the all-ones start value still
// standing at the end means none was found, which gives 0.
uint64_t member_space(const Subsystem& s, const DiskArray& a) {
    uint64_t m = ~0ull;
    for (auto pd : a.members)
        if (auto* d = s.drive(pd)) m = std::min(m, d->configurable);
    return a.members.empty() || m == ~0ull ? 0 : m;
}

// This is where the last LD ends on a member, not the sum of the LDs. LDs at 0 with 100 sectors
// and at 200 with 50 give 250, and a replacement drive has to reach that far.
uint64_t used_space(const DiskArray& a) {
    uint64_t end = 0;
    for (auto& l : a.lds) end = std::max(end, l.offset + l.perDrive);
    return end;
}

// Walks the LDs by offset and reports the gaps between them, then the tail. With 1000 sectors per
// member and LDs at 0 to 100 and 300 to 500, the result is 200 and 500.
std::vector<uint64_t> free_fragments(const Subsystem& s, const DiskArray& a) {
    std::vector<std::pair<uint64_t, uint64_t>> used;
    for (auto& l : a.lds) used.push_back({l.offset, l.perDrive});
    std::sort(used.begin(), used.end());
    std::vector<uint64_t> out;
    uint64_t pos = 0, space = member_space(s, a);
    for (auto& [off, len] : used) {
        if (off > pos) out.push_back(off - pos);
        // The maximum keeps pos from moving backwards if a stretch ends inside one already passed.
        pos = std::max(pos, off + len);
    }
    if (space > pos) out.push_back(space - pos);
    return out;
}

// While a migration runs, the LDs still lie on the old members only. An array of four that is
// gaining two lists six members, and this returns 4. It relies on migrate appending the new drives
// at the end.
unsigned layout_drives(const Subsystem& s, const DiskArray& a) {
    unsigned n = static_cast<unsigned>(a.members.size());
    if (auto* t = s.taskOf(a.id); t && t->kind == Task::Migration) n -= static_cast<unsigned>(t->addDrives.size());
    return n;
}

void assign_identity(Subsystem& s, LogDrv& ld) {
    // The counter starts again with every scenario, whose LDs may carry the identities it made
    // before (an exported array read back): one an LD holds is passed over, so that no two LDs
    // share a WWN or a serial number.
    auto taken = [&s, &ld](const LogDrv& made) {
        for (auto* x : s.allLds())
            if (x != &ld && (x->wwn == made.wwn || x->serial == made.serial)) return true;
        return false;
    };
    do {
        // The counter moves on even when the identity is taken, so the loop tries a new one each
        // round. The WWN carries the low 24 bits of k, the serial at least ten decimal digits:
        // with subsystem bytes AB, CD, EF and k = 7 it is MVABCDEF0000000007, 18 of the 20
        // characters allowed.
        uint64_t k = s.nextSerial++;
        ld.wwn = {0x60, 0x01, s.wwn[5], s.wwn[6], s.wwn[7], static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8),
                  static_cast<uint8_t>(k)};
        char buf[24];
        std::snprintf(buf, sizeof buf, "MV%02X%02X%02X%010llu", s.wwn[5], s.wwn[6], s.wwn[7],
                      static_cast<unsigned long long>(k));
        ld.serial = buf;
    } while (taken(ld));
}

// A Predictive drive still serves its array but does not pass here, so it cannot become a spare,
// join an array or serve as a replacement.
bool drive_usable(const Drive& d) { return d.state == DriveState::Online; }

static bool drive_free(const Subsystem& s, uint16_t pd) { return !s.arrayOf(pd) && !s.spareOf(pd); }

// Places an LD into the first free stretch that holds it.
static uint32_t place(const Subsystem& s, const DiskArray& a, const NewLd& req, LogDrv& out) {
    // The whole member count is the layout here, because a new array has no task and add_log_drv
    // refuses an array that has one.
    unsigned n = static_cast<unsigned>(a.members.size());
    if (!rules::known_level(req.raid)) return kBadRaid;
    // Zero axles leaves the choice to the rules, which answer 0 for an impossible level; an axle
    // count given by the caller goes through the same check.
    uint16_t axles = req.axles ? req.axles : rules::auto_axles(req.raid, n);
    if (!rules::valid_axles(req.raid, axles, n)) return kBadRaid;
    uint32_t stripe = req.stripe ? req.stripe : 128;
    if (!rules::valid_stripe(stripe)) return kBadParam;
    std::vector<std::pair<uint64_t, uint64_t>> used;
    for (auto& l : a.lds) used.push_back({l.offset, l.perDrive});
    std::sort(used.begin(), used.end());
    std::vector<std::pair<uint64_t, uint64_t>> frags;   // offset, length
    uint64_t pos = 0, space = member_space(s, a);
    for (auto& [off, len] : used) {
        if (off > pos) frags.push_back({pos, off - pos});
        pos = std::max(pos, off + len);
    }
    if (space > pos) frags.push_back({pos, space - pos});
    out = LogDrv{};
    out.id = req.id;
    out.raid = req.raid;
    out.axles = axles;
    out.stripe = stripe;
    out.cachePolicy = req.cachePolicy;
    out.writeThrough = req.writeThrough;
    out.alias = req.alias;
    // With maxSize the LD takes the longest stretch whole and the requested capacity is ignored;
    // without it a capacity of 0 is an error. The capacity is derived from the stretch, and one
    // too short to yield any counts as no space.
    if (req.maxSize || req.capacity == 0) {
        if (!req.maxSize) return kBadParam;
        auto best = std::max_element(frags.begin(), frags.end(), [](auto& x, auto& y) { return x.second < y.second; });
        if (best == frags.end() || best->second == 0) return kNotEnoughSpace;
        out.offset = best->first;
        out.perDrive = best->second;
        out.capacity = rules::capacity_of(out.perDrive, out.raid, axles, n);
        return out.capacity ? kOk : kNotEnoughSpace;
    }
    out.capacity = req.capacity;
    out.perDrive = rules::per_drive(req.capacity, req.raid, axles, n);
    // The first fit by offset wins, not the best fit. With 200 sectors free at 100 and 500 free at
    // 500, an LD that needs 300 on each member goes to offset 500.
    for (auto& [off, len] : frags)
        if (len >= out.perDrive) {
            out.offset = off;
            return kOk;
        }
    return kNotEnoughSpace;
}

static uint32_t check_new_ld_id(const Subsystem& s, uint16_t id) {
    // LD ids are unique across the whole subsystem, not per array, and run from 0 to 255.
    if (id >= kMaxLds) return kBadId;
    if (s.ld(id)) return kLdIdInUse;
    return kOk;
}

uint32_t add_disk_array(Subsystem& s, const std::vector<uint16_t>& pds, const NewLd& ld, uint16_t* arrayId) {
    if (pds.empty() || pds.size() > 254) return kBadParam;
    // The set catches a drive named twice, which the in-use check would miss because none of the
    // drives belongs to the new array yet.
    std::set<uint16_t> seen;
    for (auto pd : pds) {
        auto* d = s.drive(pd);
        if (!d) return kNoDrive;
        if (!seen.insert(pd).second) return kBadParam;
        if (!drive_free(s, pd)) return kDriveInUse;
        if (!drive_usable(*d)) return kDriveNotReady;
    }
    if (auto st = check_new_ld_id(s, ld.id)) return st;
    // Takes the lowest free id, so ids of deleted arrays are used again: with arrays 0, 1 and 3
    // the new one is 2.
    uint16_t id = 0;
    while (s.array(id)) ++id;
    if (id > 255) return kBadId;
    // The array is built aside and joins the subsystem only once its LD has been placed, so a
    // refusal leaves no array without LDs behind and uses up no serial number.
    DiskArray a;
    a.id = id;
    a.members = pds;
    LogDrv out;
    if (auto st = place(s, a, ld, out)) return st;
    assign_identity(s, out);
    a.lds.push_back(out);
    s.arrays.push_back(a);
    std::sort(s.arrays.begin(), s.arrays.end(), [](auto& x, auto& y) { return x.id < y.id; });
    if (arrayId) *arrayId = id;
    return kOk;
}

uint32_t add_log_drv(Subsystem& s, uint16_t arrayId, const NewLd& ld) {
    auto* a = s.array(arrayId);
    if (!a) return kNoArray;
    if (s.taskOf(arrayId)) return kArrayBusy;
    if (auto st = check_new_ld_id(s, ld.id)) return st;
    if (a->lds.size() >= 32) return kTooManyLds;
    LogDrv out;
    if (auto st = place(s, *a, ld, out)) return st;
    assign_identity(s, out);
    a->lds.push_back(out);
    return kOk;
}

uint32_t del_log_drv(Subsystem& s, uint16_t ldId) {
    if (ldId >= kMaxLds) return kBadId;
    DiskArray* a = nullptr;
    if (!s.ld(ldId, &a)) return kNoLd;
    // The task's targets and the layout it is moving to were worked out for the present LDs, so
    // the set of LDs stays fixed until it ends. The array itself remains when its last LD goes.
    if (s.taskOf(a->id)) return kArrayBusy;
    a->lds.erase(std::remove_if(a->lds.begin(), a->lds.end(), [&](auto& l) { return l.id == ldId; }), a->lds.end());
    // No initiator may see a later LD that reuses the id.
    for (auto& e : s.lmm)
        e.maps.erase(std::remove_if(e.maps.begin(), e.maps.end(), [&](auto& m) { return m.ld == ldId; }), e.maps.end());
    return kOk;
}

uint32_t del_disk_array(Subsystem& s, uint16_t arrayId) {
    auto* a = s.array(arrayId);
    if (!a) return kNoArray;
    if (!a->lds.empty()) return kArrayNotEmpty;
    if (s.taskOf(arrayId)) return kArrayBusy;
    // The drives need no reset: whether one is in use is looked up from the arrays and spares, so
    // the members are free as soon as the array is gone.
    s.arrays.erase(std::remove_if(s.arrays.begin(), s.arrays.end(), [&](auto& x) { return x.id == arrayId; }),
                   s.arrays.end());
    return kOk;
}

uint32_t add_spare(Subsystem& s, uint16_t pd, uint16_t* spareId) {
    auto* d = s.drive(pd);
    if (!d) return kNoDrive;
    if (!drive_free(s, pd)) return kDriveInUse;
    if (!drive_usable(*d)) return kDriveNotReady;
    uint16_t id = 0;
    // Raises the id until no spare holds it. With spares 0, 1 and 3 the rounds try 0, then 1, then
    // 2, and stop there.
    for (bool taken = true; taken;) {
        taken = false;
        for (auto& sp : s.spares) taken = taken || sp.id == id;
        if (taken) ++id;
    }
    s.spares.push_back({id, pd});
    std::sort(s.spares.begin(), s.spares.end(), [](auto& x, auto& y) { return x.id < y.id; });
    if (spareId) *spareId = id;
    return kOk;
}

uint32_t del_spare(Subsystem& s, uint16_t spareId) {
    auto it = std::find_if(s.spares.begin(), s.spares.end(), [&](auto& x) { return x.id == spareId; });
    if (it == s.spares.end()) return kNoSpare;
    s.spares.erase(it);
    return kOk;
}

// Predictive is left out on purpose, since such a drive still delivers its data.
static bool down(DriveState st) {
    return st == DriveState::Offline || st == DriveState::Failed || st == DriveState::Missing;
}

// Works the states out afresh from the drives and tasks, with no regard to the previous LD state.
// It has to run after each change to either, and before code that reads the LD states to decide
// something.
void update_ld_states(Subsystem& s) {
    for (auto& a : s.arrays) {
        auto* t = s.taskOf(a.id);
        bool rebuilding = t && t->kind == Task::Rebuild;
        // The LDs are laid over the members a running migration has not added yet; a drive it
        // added that goes down takes the data moved onto it with it.
        const unsigned n = layout_drives(s, a);
        std::vector<bool> downAt(n);
        unsigned downCount = 0, addedDown = 0;
        for (unsigned i = 0; i < a.members.size(); ++i) {
            auto* d = s.drive(a.members[i]);
            bool isDown = !d || down(d->state);
            downCount += isDown;
            if (i >= n) addedDown += isDown;
            // The replacement of a running rebuild holds none of the data yet.
            else downAt[i] = isDown || (rebuilding && t->seq == i);
        }
        for (auto& l : a.lds) {
            bool keeps = rules::survives(l.raid, l.axles, downAt);
            if (addedDown) keeps = keeps && downCount <= 1 && l.raid != rules::kRaid0 && l.raid != rules::kSpan;
            if (!keeps) l.state = LdState::Offline;
            else if (rebuilding) l.state = LdState::Rebuilding;
            else if (downCount > 0) l.state = LdState::Degraded;
            else l.state = LdState::Online;
        }
    }
}

// A global spare takes the place of a member that failed or was pulled: at once, as a real
// array does, or as soon as the migration or rebuild that kept the array busy ends.
static void take_over(Subsystem& s, int64_t now, uint16_t arrayId) {
    auto* a = s.array(arrayId);
    if (!a || s.taskOf(a->id)) return;
    bool redundant = !a->lds.empty();
    for (auto& l : a->lds) redundant = redundant && l.raid != rules::kRaid0 && l.raid != rules::kSpan;
    if (!redundant) return;
    uint16_t seq = 0;
    // Looks for Failed or Missing only: an Offline member was taken down by request and can be
    // brought back. One member is served at a time, and a second one waits until settle ends this
    // rebuild.
    for (; seq < a->members.size(); ++seq) {
        auto* d = s.drive(a->members[seq]);
        if (d && (d->state == DriveState::Failed || d->state == DriveState::Missing)) break;
    }
    if (seq == a->members.size()) return;
    uint64_t need = used_space(*a);
    for (auto& sp : s.spares) {
        auto* d = s.drive(sp.drive);
        if (d && drive_usable(*d) && d->configurable >= need) {
            // start_rebuild removes this spare from the list being walked, so the loop must not go
            // on after the call.
            start_rebuild(s, now, a->id, seq, sp.drive, 0);
            return;
        }
    }
}

static void auto_rebuild(Subsystem& s, int64_t now, uint16_t failedPd) {
    if (auto* a = s.arrayOf(failedPd)) take_over(s, now, a->id);
}

// A rebuild reads the members that still hold the data; one more of them going down where the
// level does not survive it leaves nothing to rebuild from. The rebuild stops, the LDs are
// offline, and the drive it replaced takes its place back (the replacement, which never got the
// data, is free again), so that the array stays offline until a member comes back.
static void stop_rebuilds_without_source(Subsystem& s) {
    for (size_t i = 0; i < s.tasks.size();) {
        // A copy, because the entry is erased below while its fields are still needed. The
        // decision rests on the LD states, so update_ld_states must have run before this function.
        const Task t = s.tasks[i];
        auto* a = s.array(t.array);
        bool lost = false;
        if (a && t.kind == Task::Rebuild)
            for (auto& l : a->lds) lost = lost || l.state == LdState::Offline;
        if (!lost) {
            ++i;
            continue;
        }
        s.tasks.erase(s.tasks.begin() + static_cast<long>(i));
        // The replaced drive may have been put back and used since: then the replacement stays.
        if (!s.arrayOf(t.oldDrive) && !s.spareOf(t.oldDrive) && s.drive(t.oldDrive) && t.seq < a->members.size())
            a->members[t.seq] = t.oldDrive;
        update_ld_states(s);
    }
}

static void stop_rebuild_onto(Subsystem& s, uint16_t pd);

// No spare steps in here, because going offline by request is not a failure. The rebuild onto the
// drive is dropped before the states are recomputed; otherwise its LDs would still count as
// rebuilding.
uint32_t set_drive_online(Subsystem& s, uint16_t pd, bool online) {
    auto* d = s.drive(pd);
    if (!d) return kNoDrive;
    // Only a member goes offline; a drive taken offline comes back also once its array is gone
    // (its last logical drive deleted meanwhile), or it could never be used again.
    if (!online && !s.arrayOf(pd)) return kBadState;
    if (online) {
        if (d->state != DriveState::Offline) return kBadState;
        d->state = DriveState::Online;
    } else {
        if (d->state != DriveState::Online && d->state != DriveState::Predictive) return kBadState;
        d->state = DriveState::Offline;
        // A replacement taken offline takes no more data: its rebuild stops as if it had failed.
        stop_rebuild_onto(s, pd);
    }
    update_ld_states(s);
    stop_rebuilds_without_source(s);
    return kOk;
}

// A rebuild whose replacement goes away stops; its array stays degraded.
static void stop_rebuild_onto(Subsystem& s, uint16_t pd) {
    s.tasks.erase(std::remove_if(s.tasks.begin(), s.tasks.end(),
                                 [&](auto& t) { return t.kind == Task::Rebuild && t.newDrive == pd; }),
                  s.tasks.end());
}

// The order matters. A rebuild onto the drive is dropped first, since a spare cannot take over
// while the array has a task. If replacement 9 fails at position 1, drive 9 stays the member
// there, the array is found through it, and the next fitting spare starts a new rebuild.
uint32_t fail_drive(Subsystem& s, int64_t now, uint16_t pd) {
    auto* d = s.drive(pd);
    if (!d) return kNoDrive;
    if (d->state == DriveState::Missing) return kBadState;
    d->state = DriveState::Failed;
    stop_rebuild_onto(s, pd);
    if (auto* sp = s.spareOf(pd)) del_spare(s, sp->id);
    update_ld_states(s);
    stop_rebuilds_without_source(s);
    auto_rebuild(s, now, pd);
    return kOk;
}

uint32_t pull_drive(Subsystem& s, int64_t now, uint16_t pd) {
    auto* d = s.drive(pd);
    if (!d) return kNoDrive;
    if (d->state == DriveState::Missing) return kBadState;
    // The drive's record stays in the list marked Missing, so that insert_drive can find it again
    // by its id.
    d->state = DriveState::Missing;
    stop_rebuild_onto(s, pd);
    if (auto* sp = s.spareOf(pd)) del_spare(s, sp->id);
    update_ld_states(s);
    stop_rebuilds_without_source(s);
    auto_rebuild(s, now, pd);
    return kOk;
}

uint32_t insert_drive(Subsystem& s, uint16_t pd) {
    auto* d = s.drive(pd);
    if (!d) return kNoDrive;
    if (d->state != DriveState::Missing && d->state != DriveState::Failed) return kBadState;
    // A drive that is still a member counts as present again at once. One that was replaced
    // meanwhile comes back free, and a former spare does not regain that role.
    d->state = DriveState::Online;
    update_ld_states(s);
    return kOk;
}

uint32_t migrate(Subsystem& s, int64_t now, uint16_t arrayId, const std::vector<MigrateLd>& lds,
                 const std::vector<uint16_t>& addPds) {
    auto* a = s.array(arrayId);
    if (!a) return kNoArray;
    if (s.taskOf(arrayId)) return kArrayBusy;
    if (lds.empty() || lds.size() > 32 || addPds.size() > 256) return kBadParam;
    std::set<uint16_t> seen;
    for (auto pd : addPds) {
        auto* d = s.drive(pd);
        if (!d) return kNoDrive;
        if (!seen.insert(pd).second) return kBadParam;
        if (!drive_free(s, pd)) return kDriveInUse;
        if (!drive_usable(*d)) return kDriveNotReady;
    }
    // Members are held to the same test as added drives, so one that is offline or Predictive
    // blocks the migration.
    for (auto pd : a->members)
        if (auto* d = s.drive(pd); !d || !drive_usable(*d)) return kDriveNotReady;
    unsigned n = static_cast<unsigned>(a->members.size() + addPds.size());
    if (n > 256) return kBadParam;
    std::set<uint16_t> named;
    for (auto& m : lds) {
        const DiskArray* owner = nullptr;
        if (!s.ld(m.ld, &owner)) return kNoLd;
        if (owner->id != arrayId) return kBadParam;
        if (!named.insert(m.ld).second) return kBadParam;
    }
    std::vector<MigrationLd> targets;
    uint64_t need = 0;
    bool changes = !addPds.empty();
    // All LDs of the array are laid out anew, including those the request does not name; these
    // keep their capacity and level. In a request, all ones keeps the capacity, 0xFFFF the level
    // and 0 the axles.
    for (auto& l : a->lds) {
        if (l.state != LdState::Online) return kLdNotOnline;
        MigrationLd t{l.id, l.capacity, l.raid, l.axles};
        bool explicitAxles = false;
        for (auto& m : lds)
            if (m.ld == l.id) {
                if (m.capacity != ~0ull) {
                    // A capacity may never shrink, and may grow only when the request says expand.
                    if (m.capacity < l.capacity || (!m.expand && m.capacity != l.capacity)) return kBadParam;
                    t.capacity = m.capacity;
                }
                if (m.raid != 0xFFFF) {
                    if (m.raid > 0xFF || !rules::known_level(static_cast<uint8_t>(m.raid))) return kBadRaid;
                    t.raid = static_cast<uint8_t>(m.raid);
                }
                if (m.axles) {
                    t.axles = m.axles;
                    explicitAxles = true;
                }
            }
        // An inherited axle count that does not fit the new level or drive count is replaced by
        // the automatic one; one the caller asked for is refused instead.
        if (!rules::valid_axles(t.raid, t.axles, n)) {
            if (explicitAxles) return kBadRaid;
            t.axles = rules::auto_axles(t.raid, n);
            if (!t.axles) return kBadRaid;
        }
        changes = changes || t.capacity != l.capacity || t.raid != l.raid || t.axles != l.axles;
        // A sum suffices because finish_migration packs the LDs without gaps. Needs of 100 and 250
        // sectors take 350 on each member, at offsets 0 and 100.
        need += rules::per_drive(t.capacity, t.raid, t.axles, n);
        targets.push_back(t);
    }
    if (!changes) return kBadParam;
    uint64_t space = ~0ull;
    for (auto pd : a->members) space = std::min(space, s.drive(pd)->configurable);
    for (auto pd : addPds) space = std::min(space, s.drive(pd)->configurable);
    if (need > space) return kNotEnoughSpace;
    // The LDs keep their old layout for now; the targets take effect when settle finds the task
    // complete.
    Task t;
    t.kind = Task::Migration;
    t.array = arrayId;
    t.startMs = now;
    t.rate = s.migrationRate;
    t.addDrives = addPds;
    t.targets = targets;
    // The added drives belong to the array from now on, so nothing else takes
    // them while the data moves.
    for (auto pd : addPds) a->members.push_back(pd);
    s.tasks.push_back(t);
    return kOk;
}

uint32_t start_rebuild(Subsystem& s, int64_t now, uint16_t arrayId, uint16_t seq, uint16_t newPd, uint32_t type) {
    auto* a = s.array(arrayId);
    if (!a) return kNoArray;
    if (type > 2) return kBadParam;
    if (seq >= a->members.size()) return kBadId;
    if (s.taskOf(arrayId)) return kArrayBusy;
    auto* nd = s.drive(newPd);
    if (!nd) return kNoDrive;
    if (s.arrayOf(newPd)) return kDriveInUse;
    if (!drive_usable(*nd)) return kRebuildRefused;
    if (nd->configurable < used_space(*a)) return kNotEnoughSpace;
    uint16_t oldPd = a->members[seq];
    auto* od = s.drive(oldPd);
    // Besides a drive that is down or has no record, a Predictive one may be replaced while it
    // still works. A healthy member is refused.
    bool replaceable = !od || down(od->state) || od->state == DriveState::Predictive;
    if (!replaceable) return kRebuildRefused;
    // One LD that is offline or has no redundancy blocks the rebuild of the whole array, since the
    // new drive's share of it could not be recovered.
    for (auto& l : a->lds)
        if (l.state == LdState::Offline || l.raid == rules::kRaid0 || l.raid == rules::kSpan) return kRebuildRefused;
    if (auto* sp = s.spareOf(newPd)) del_spare(s, sp->id);
    // The new drive takes the position when the rebuild starts, not when it ends, so settle has no
    // member to swap. The old one is kept in the task in case the rebuild has to be undone.
    a->members[seq] = newPd;
    Task t;
    t.kind = Task::Rebuild;
    t.array = arrayId;
    t.startMs = now;
    t.rate = s.rebuildRate;
    t.seq = seq;
    t.newDrive = newPd;
    t.oldDrive = oldPd;
    s.tasks.push_back(t);
    update_ld_states(s);
    return kOk;
}

// Whole percent, rounded down: 4550 ms at 10 percent per second gives 45. A clock at or before the
// start, or a rate that is not positive, gives 0, so such a task does not finish.
unsigned progress(const Task& t, int64_t now) {
    if (now <= t.startMs || t.rate <= 0) return 0;
    double p = static_cast<double>(now - t.startMs) / 1000.0 * t.rate;
    return p >= 100 ? 100 : static_cast<unsigned>(p);
}

static void finish_migration(Subsystem& s, DiskArray& a, const Task& t) {
    // The added drives count now, as they hold their share of the new layout from here on.
    unsigned n = static_cast<unsigned>(a.members.size());
    uint64_t off = 0;
    for (auto& l : a.lds) {
        for (auto& x : t.targets)
            if (x.ld == l.id) {
                l.capacity = x.capacity;
                l.raid = x.raid;
                l.axles = x.axles;
            }
        l.perDrive = rules::per_drive(l.capacity, l.raid, l.axles, n);
        l.offset = off;
        off += l.perDrive;
    }
    (void)s;
}

bool settle(Subsystem& s, int64_t now) {
    bool changed = false;
    for (size_t i = 0; i < s.tasks.size();) {
        Task t = s.tasks[i];
        if (progress(t, now) < 100) {
            ++i;
            continue;
        }
        // The task goes before the calls below: update_ld_states would still see a rebuild or the
        // old layout, and take_over leaves an array with a task alone.
        s.tasks.erase(s.tasks.begin() + static_cast<long>(i));
        if (auto* a = s.array(t.array)) {
            if (t.kind == Task::Migration) finish_migration(s, *a, t);
        }
        update_ld_states(s);
        // A member that failed while the task ran gets the spare now, its rebuild counted from
        // the moment the task ended (a rebuild that has ended by `now` too ends in this round).
        int64_t end = std::min(now, t.startMs + static_cast<int64_t>(std::ceil(100000.0 / t.rate)));
        take_over(s, end, t.array);
        changed = true;
    }
    return changed;
}

static uint32_t check_entry(const Subsystem& s, const LmmEntry& e) {
    if (e.maps.size() > kMaxMapsPerEntry) return kLmmBadMap;
    std::set<uint16_t> luns, lds;
    for (auto& m : e.maps) {
        if (m.lun > 255 || m.ld >= kMaxLds) return kLmmBadMap;
        if (!s.ld(m.ld)) return kLmmBadMap;
        // Within an entry a LUN names one LD and an LD has one LUN, so a repeat of either is
        // refused. An entry without maps passes.
        if (!luns.insert(m.lun).second || !lds.insert(m.ld).second) return kLmmBadMap;
    }
    return kOk;
}

// Maps are kept in ascending LD id, the order readers of an entry rely on to
// stop their search early.
static void sort_maps(LmmEntry& e) {
    std::stable_sort(e.maps.begin(), e.maps.end(), [](auto& a, auto& b) { return a.ld < b.ld; });
}

uint32_t lmm_add(Subsystem& s, const LmmEntry& e, uint16_t* index) {
    if (auto st = check_entry(s, e)) return st;
    for (auto& x : s.lmm)
        if (x.initiator == e.initiator) return kLmmDuplicate;
    if (s.lmm.size() >= kMaxLmmEntries) return kLmmFull;
    // The index in e is ignored and the lowest free one is given: with entries 0 and 2 the new one
    // gets 1. The check for a full table keeps it below kMaxLmmEntries.
    uint16_t idx = 0;
    while (s.lmmEntry(idx)) ++idx;
    LmmEntry n = e;
    n.index = idx;
    sort_maps(n);
    s.lmm.push_back(n);
    std::sort(s.lmm.begin(), s.lmm.end(), [](auto& x, auto& y) { return x.index < y.index; });
    if (index) *index = idx;
    return kOk;
}

uint32_t lmm_set(Subsystem& s, const LmmEntry& e) {
    auto* x = s.lmmEntry(e.index);
    if (!x) return kNoLmmEntry;
    if (auto st = check_entry(s, e)) return st;
    for (auto& o : s.lmm)
        if (o.index != e.index && o.initiator == e.initiator) return kLmmDuplicate;
    *x = e;
    sort_maps(*x);
    return kOk;
}

uint32_t lmm_del(Subsystem& s, uint16_t index) {
    if (index >= kMaxLmmEntries) return kBadId;
    if (!s.lmmEntry(index)) return kNoLmmEntry;
    // The other entries keep their index, so an index a caller holds stays good and the gap is
    // filled by a later lmm_add.
    s.lmm.erase(std::remove_if(s.lmm.begin(), s.lmm.end(), [&](auto& x) { return x.index == index; }), s.lmm.end());
    return kOk;
}

}  // namespace mvsim::engine
