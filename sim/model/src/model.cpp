/*
 * Turns drive and LD states and WWNs into text and back, and finds the parts of a Subsystem by
 * linear search. The finders hand out pointers into the subsystem's own containers, so a pointer
 * must not be kept across a change that adds to or reorders them. A search without a match gives a
 * null pointer, and text that cannot be read gives an empty optional.
 */
#include "mvsim/model.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace mvsim {

const char* to_string(DriveState s) {
    switch (s) {
    case DriveState::Online: return "online";
    case DriveState::Offline: return "offline";
    case DriveState::Failed: return "failed";
    case DriveState::Predictive: return "predictive failure";
    case DriveState::Missing: return "missing";
    }
    return "online";
}

const char* to_string(LdState s) {
    switch (s) {
    case LdState::Online: return "online";
    case LdState::Degraded: return "degraded";
    case LdState::Rebuilding: return "rebuilding";
    case LdState::Offline: return "offline";
    }
    return "online";
}

// Compares with to_string's own words, so reading and writing cannot drift apart. The match is
// exact, case included; a new state must be added to this list or its word will not be read back.
std::optional<DriveState> drive_state_from(const std::string& s) {
    for (auto st : {DriveState::Online, DriveState::Offline, DriveState::Failed, DriveState::Predictive,
                    DriveState::Missing})
        if (s == to_string(st)) return st;
    return std::nullopt;
}

std::optional<LdState> ld_state_from(const std::string& s) {
    for (auto st : {LdState::Online, LdState::Degraded, LdState::Rebuilding, LdState::Offline})
        if (s == to_string(st)) return st;
    return std::nullopt;
}

Drive* Subsystem::drive(uint16_t id) {
    for (auto& d : drives)
        if (d.id == id) return &d;
    return nullptr;
}
// Casting const away works here because the shared search writes nothing.
const Drive* Subsystem::drive(uint16_t id) const { return const_cast<Subsystem*>(this)->drive(id); }

DiskArray* Subsystem::array(uint16_t id) {
    for (auto& a : arrays)
        if (a.id == id) return &a;
    return nullptr;
}
const DiskArray* Subsystem::array(uint16_t id) const { return const_cast<Subsystem*>(this)->array(id); }

// seq receives the drive's position among the members and is left untouched when no array holds
// the drive.
const DiskArray* Subsystem::arrayOf(uint16_t pd, uint16_t* seq) const {
    for (auto& a : arrays)
        for (size_t i = 0; i < a.members.size(); ++i)
            if (a.members[i] == pd) {
                if (seq) *seq = static_cast<uint16_t>(i);
                return &a;
            }
    return nullptr;
}

const Spare* Subsystem::spareOf(uint16_t pd) const {
    for (auto& s : spares)
        if (s.drive == pd) return &s;
    return nullptr;
}

// owner is written only on a match; the const overload below sets it to null when there is none.
LogDrv* Subsystem::ld(uint16_t id, DiskArray** owner) {
    for (auto& a : arrays)
        for (auto& l : a.lds)
            if (l.id == id) {
                if (owner) *owner = &a;
                return &l;
            }
    return nullptr;
}
const LogDrv* Subsystem::ld(uint16_t id, const DiskArray** owner) const {
    DiskArray* o = nullptr;
    auto* r = const_cast<Subsystem*>(this)->ld(id, &o);
    if (owner) *owner = o;
    return r;
}

std::vector<const LogDrv*> Subsystem::allLds() const {
    std::vector<const LogDrv*> v;
    for (auto& a : arrays)
        for (auto& l : a.lds) v.push_back(&l);
    // The LDs were gathered array by array, so their ids can be in any order until this sort.
    std::sort(v.begin(), v.end(), [](auto* x, auto* y) { return x->id < y->id; });
    return v;
}

const Task* Subsystem::taskOf(uint16_t arr) const {
    for (auto& t : tasks)
        if (t.array == arr) return &t;
    return nullptr;
}

LmmEntry* Subsystem::lmmEntry(uint16_t index) {
    for (auto& e : lmm)
        if (e.index == index) return &e;
    return nullptr;
}

std::string wwn_to_text(const Wwn& w) {
    char buf[17];
    // snprintf ends each pair with a zero that the next pair overwrites; the last one lands in
    // buf[16], hence 17 bytes.
    for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", w[i]);
    return std::string(buf, 16);
}

std::optional<Wwn> wwn_from_text(const std::string& s) {
    if (s.size() != 16) return std::nullopt;
    Wwn w{};
    for (int i = 0; i < 16; ++i) {
        int c = std::tolower(static_cast<unsigned char>(s[i]));
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else return std::nullopt;
        // Two digits fill one byte, high half first: "2A" gives 0x02, then 0x02 << 4 | 10 = 0x2A.
        w[i / 2] = static_cast<uint8_t>((w[i / 2] << 4) | v);
    }
    return w;
}

}  // namespace mvsim
