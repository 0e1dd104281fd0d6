/*
 * Reads JSON scenarios into checked Subsystem objects and writes such objects back as JSON. Text
 * passes through KeyWatch while it is parsed, then scenario_from_json hands each list element to
 * read_subsystem. That function reads drives before arrays, and arrays before spares and LUN maps,
 * since the later parts refer to the earlier ones by id. A refused value ends the reading with a
 * ScenarioError that carries its path, such as subsystems[0].drives[2].capacity. array_from_text
 * is the more lenient way in: it takes an empty subsystem list and keys given twice.
 */
#include "mvsim/scenario.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "mvsim/engine.h"
#include "mvsim/rules.h"

namespace mvsim {

using nlohmann::json;

namespace {

// Being noreturn lets callers such as raid_code end in a call to it without a return value.
[[noreturn]] void fail(const std::string& path, const std::string& what) { throw ScenarioError(path, what); }

// Refuses a misspelt key instead of letting its default take over silently. It also proves that o
// is an object, which the contains and at calls of the readers rely on, so it has to run first.
void only_keys(const json& o, const std::string& path, std::initializer_list<const char*> keys) {
    if (!o.is_object()) fail(path, "expected an object");
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool ok = false;
        for (auto* k : keys) ok = ok || it.key() == k;
        if (!ok) fail(path + "." + it.key(), "unknown key");
    }
}

// max counts bytes, so a character outside ASCII uses up more than one. The default is returned
// without a length check.
std::string str(const json& o, const char* key, const std::string& path, const std::string& dflt, size_t max) {
    if (!o.contains(key)) return dflt;
    auto& v = o.at(key);
    if (!v.is_string()) fail(path + "." + key, "expected a string");
    auto s = v.get<std::string>();
    if (s.size() > max) fail(path + "." + key, "longer than " + std::to_string(max) + " characters");
    return s;
}

int64_t integer(const json& v, const std::string& path, int64_t lo, int64_t hi) {
    // A number written with a fraction or exponent is refused, even 1.0, because the library
    // stores it as floating point.
    if (!v.is_number_integer()) fail(path, "expected an integer");
    // An unsigned value beyond the signed range turns negative here (2^64 - 1 becomes -1) and then
    // fails the lower bound, which is 0 or more for the callers in this file.
    auto n = v.get<int64_t>();
    if (n < lo || n > hi) fail(path, "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return n;
}

// Only a value that is given is checked against lo and hi. The default comes back as it is, so a
// caller that computes one out of range has to check it afterwards, as the drive's bus does.
int64_t integer(const json& o, const char* key, const std::string& path, int64_t lo, int64_t hi, int64_t dflt) {
    return o.contains(key) ? integer(o.at(key), path + "." + key, lo, hi) : dflt;
}

bool boolean(const json& o, const char* key, const std::string& path, bool dflt) {
    if (!o.contains(key)) return dflt;
    if (!o.at(key).is_boolean()) fail(path + "." + key, "expected true or false");
    return o.at(key).get<bool>();
}

// Whole numbers and fractions are both taken, from 0 up to a limit of one million.
double rate(const json& o, const char* key, const std::string& path, double dflt) {
    if (!o.contains(key)) return dflt;
    auto& v = o.at(key);
    if (!v.is_number() || v.get<double>() < 0 || v.get<double>() > 1e6)
        fail(path + "." + key, "expected a number of percent per second, 0 or more");
    return v.get<double>();
}

Wwn wwn(const json& v, const std::string& path) {
    if (!v.is_string()) fail(path, "expected a WWN of 16 hexadecimal digits");
    auto w = wwn_from_text(v.get<std::string>());
    if (!w) fail(path, "expected a WWN of 16 hexadecimal digits, got \"" + v.get<std::string>() + "\"");
    return *w;
}

// The WWN an object must have, at `path`.wwn.
Wwn required_wwn(const json& o, const std::string& path) {
    if (!o.contains("wwn")) fail(path + ".wwn", "missing");
    return wwn(o.at("wwn"), path + ".wwn");
}

// A list that is absent reads as the caller's empty one. The result is a reference, either into o
// or to empty, so both must outlive it and empty must stay empty.
template <class T>
const json& array_at(const json& o, const char* key, const std::string& path, json& empty) {
    if (!o.contains(key)) return empty;
    if (!o.at(key).is_array()) fail(path + "." + key, "expected a list");
    return o.at(key);
}

// A plain number or decimal text is the level's usual name, while text starting with 0x is the raw
// level code: "10" means RAID 10, but "0x10" means code 0x10. Levels without a name here, such as
// RAID 3 or RAID 51, can be given only by their code.
uint8_t raid_code(const json& v, const std::string& path) {
    uint8_t code = 0;
    if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        switch (n) {
        case 0: code = rules::kRaid0; break;
        case 1: code = rules::kRaid1; break;
        case 5: code = rules::kRaid5; break;
        case 10: code = rules::kRaid10; break;
        case 50: code = rules::kRaid50; break;
        default: fail(path, "unknown RAID level " + std::to_string(n));
        }
        return code;
    }
    if (!v.is_string()) fail(path, "expected a RAID level (0, 1, 10, 5, 50) or a level code such as \"0x0A\"");
    auto s = v.get<std::string>();
    if (s == "0") return rules::kRaid0;
    if (s == "1") return rules::kRaid1;
    if (s == "5") return rules::kRaid5;
    if (s == "10") return rules::kRaid10;
    if (s == "50") return rules::kRaid50;
    // With the length and both digits checked first, stoul cannot throw and its result fits in one
    // byte.
    if (s.size() == 4 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && std::isxdigit((unsigned char)s[2]) &&
        std::isxdigit((unsigned char)s[3])) {
        code = static_cast<uint8_t>(std::stoul(s.substr(2), nullptr, 16));
        if (rules::known_level(code)) return code;
    }
    fail(path, "unknown RAID level \"" + s + "\"");
}

// Writes the form raid_code reads back: the name where it has one, otherwise the code as 0x and
// two digits.
std::string raid_text(uint8_t code) {
    switch (code) {
    case rules::kRaid0: return "0";
    case rules::kRaid1: return "1";
    case rules::kRaid5: return "5";
    case rules::kRaid10: return "10";
    case rules::kRaid50: return "50";
    }
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", code);
    return b;
}

// Builds one subsystem from its JSON object. An error leaves by exception, so the caller does not
// get a half-filled subsystem. Numbers that are left out mostly default to the element's place in
// its list, and each list of numbered parts is sorted at the end, so the order in the text does
// not matter there.
Subsystem read_subsystem(const json& o, const std::string& path, uint16_t number) {
    only_keys(o, path, {"vendor", "model", "alias", "wwn", "buses", "controllers", "ports", "drives", "arrays",
                        "spares", "lmm", "migrationRate", "rebuildRate"});
    Subsystem s;
    s.number = number;
    s.vendor = str(o, "vendor", path, "Morvane", 24);
    s.model = str(o, "model", path, "MV-FC2400", 40);
    s.alias = str(o, "alias", path, "", 48);
    s.wwn = required_wwn(o, path);
    s.buses = static_cast<uint16_t>(integer(o, "buses", path, 1, 17, 2));
    s.migrationRate = rate(o, "migrationRate", path, 10);
    s.rebuildRate = rate(o, "rebuildRate", path, 10);
    json empty = json::array();

    auto& ctrls = array_at<int>(o, "controllers", path, empty);
    if (ctrls.size() > 2) fail(path + ".controllers", "a subsystem has at most two controllers");
    for (size_t i = 0; i < ctrls.size(); ++i) {
        std::string p = path + ".controllers[" + std::to_string(i) + "]";
        auto& c = ctrls[i];
        only_keys(c, p, {"id", "wwn", "alias", "revision", "kind"});
        Controller k;
        // The default is the place in the list and can clash with a given id: if the first
        // controller says 1 and the second says nothing, both are 1 and the second is refused
        // below.
        k.id = static_cast<uint16_t>(integer(c, "id", p, 0, 1, static_cast<int64_t>(i)));
        k.wwn = required_wwn(c, p);
        k.alias = str(c, "alias", p, "", 48);
        if (c.contains("revision")) {
            auto& r = c.at("revision");
            // Checked here because r[0] and r[1] below need a list with two elements.
            if (!r.is_array() || r.size() != 2) fail(p + ".revision", "expected [a, b]");
            k.revA = static_cast<uint8_t>(integer(r[0], p + ".revision[0]", 0, 15));
            k.revB = static_cast<uint8_t>(integer(r[1], p + ".revision[1]", 0, 15));
        }
        k.kind = static_cast<uint8_t>(integer(c, "kind", p, 0, 255, 2));
        for (auto& x : s.controllers)
            if (x.id == k.id) fail(p + ".id", "controller " + std::to_string(k.id) + " listed twice");
        s.controllers.push_back(k);
    }
    std::sort(s.controllers.begin(), s.controllers.end(), [](auto& a, auto& b) { return a.id < b.id; });

    auto& ports = array_at<int>(o, "ports", path, empty);
    if (ports.size() > 2) fail(path + ".ports", "a subsystem has two Fibre Channel ports");
    for (size_t i = 0; i < ports.size(); ++i) {
        std::string p = path + ".ports[" + std::to_string(i) + "]";
        auto& c = ports[i];
        only_keys(c, p, {"number", "wwn", "state", "name", "loggedIn"});
        Port k;
        k.number = static_cast<uint8_t>(integer(c, "number", p, 0, 1, static_cast<int64_t>(i)));
        k.wwn = required_wwn(c, p);
        k.state = static_cast<uint8_t>(integer(c, "state", p, 0, 255, 0));
        k.name = str(c, "name", p, "", 63);
        auto& li = array_at<int>(c, "loggedIn", p, empty);
        for (size_t j = 0; j < li.size(); ++j) {
            auto w = wwn(li[j], p + ".loggedIn[" + std::to_string(j) + "]");
            // A linear search keeps the logins in the order they are written while still refusing
            // doubles.
            if (std::find(k.loggedIn.begin(), k.loggedIn.end(), w) != k.loggedIn.end())
                fail(p + ".loggedIn[" + std::to_string(j) + "]", "initiator listed twice");
            k.loggedIn.push_back(w);
        }
        for (auto& x : s.ports)
            if (x.number == k.number) fail(p + ".number", "port " + std::to_string(k.number) + " listed twice");
        s.ports.push_back(k);
    }
    // The hardware always has both ports: one the scenario leaves out is there with no link.
    for (uint8_t n = 0; n < 2; ++n) {
        // Looks the port up by number and not by position, as a lone entry in the text may be port
        // 1.
        if (std::any_of(s.ports.begin(), s.ports.end(), [n](const Port& x) { return x.number == n; })) continue;
        Port k;
        k.number = n;
        // Derives the port's WWN from the subsystem's: the first byte becomes 0x21 and the last is
        // XORed with 0x10 or 0x11, so the two ports differ. From 2000001B4D565301, port 0 gets
        // 2100001B4D565311 and port 1 gets 2100001B4D565310.
        k.wwn = s.wwn;
        k.wwn[0] = 0x21;
        k.wwn[7] = static_cast<uint8_t>(k.wwn[7] ^ (0x10 + n));
        k.state = kPortStateNoLink;
        k.name = "port " + std::to_string(n);
        s.ports.push_back(k);
    }
    std::sort(s.ports.begin(), s.ports.end(), [](auto& a, auto& b) { return a.number < b.number; });

    auto& drives = array_at<int>(o, "drives", path, empty);
    if (drives.size() > static_cast<size_t>(s.buses) * kSlotsPerBus || drives.size() > kMaxDrives)
        fail(path + ".drives", "more drives than buses x 15 slots");
    // The bus and slot pairs already taken in this subsystem.
    std::set<std::pair<int, int>> places;
    for (size_t i = 0; i < drives.size(); ++i) {
        std::string p = path + ".drives[" + std::to_string(i) + "]";
        auto& c = drives[i];
        only_keys(c, p, {"id", "bus", "slot", "model", "serial", "alias", "capacity", "state"});
        Drive d;
        d.id = static_cast<uint16_t>(integer(c, "id", p, 0, kMaxDrives - 1, static_cast<int64_t>(i)));
        // Without a bus and slot, the id gives the place, filling one bus after the other: with 15
        // slots per bus, id 17 is bus 1, slot 2.
        d.bus = static_cast<uint16_t>(integer(c, "bus", p, 0, s.buses - 1, d.id / kSlotsPerBus));
        d.slot = static_cast<uint16_t>(integer(c, "slot", p, 0, kSlotsPerBus - 1, d.id % kSlotsPerBus));
        // integer() has bounded a bus that was given, but not the one worked out from the id:
        // drive 30 in a subsystem of two buses comes out as bus 2 and is refused here.
        if (d.bus >= s.buses) fail(p + ".bus", "subsystem has " + std::to_string(s.buses) + " buses");
        d.model = str(c, "model", p, "MV-DRIVE", 40);
        char ser[32];
        // The made-up serial joins the last byte of the subsystem's WWN and the drive id, so it
        // differs from drive to drive: with a WWN ending in 01, drive 7 gets MVD010007.
        std::snprintf(ser, sizeof ser, "MVD%02X%04u", s.wwn[7], d.id);
        d.serial = str(c, "serial", p, ser, 24);
        d.alias = str(c, "alias", p, "", 32);
        if (!c.contains("capacity")) fail(p + ".capacity", "missing");
        uint64_t bytes = parse_size(c.at("capacity"), p + ".capacity");
        // Capacities are kept in sectors of 512 bytes; a partial sector at the end is dropped.
        d.capacity = bytes / 512;
        d.configurable = rules::configurable_of(d.capacity);
        // configurable_of holds one MiB back, so 2 MiB (4096 sectors) is the least that leaves
        // anything, namely 2048 sectors.
        if (d.configurable == 0) fail(p + ".capacity", "too small for a drive (at least 2 MiB)");
        if (c.contains("state")) {
            if (!c.at("state").is_string()) fail(p + ".state", "expected a drive state");
            auto st = drive_state_from(c.at("state").get<std::string>());
            if (!st) fail(p + ".state", "expected online, offline, failed, predictive failure or missing");
            d.state = *st;
        }
        for (auto& x : s.drives) {
            if (x.id == d.id) fail(p + ".id", "drive " + std::to_string(d.id) + " listed twice");
            // The serial number alone may repeat between models; the pair of model and serial has
            // to be unique in the subsystem.
            if (x.model == d.model && x.serial == d.serial)
                fail(p + ".serial", "two drives with model and serial number " + d.model + " " + d.serial);
        }
        // insert reports false in second when the place was already in the set, so this both tests
        // and records it.
        if (!places.insert({d.bus, d.slot}).second)
            fail(p + ".slot", "bus " + std::to_string(d.bus) + " slot " + std::to_string(d.slot) + " already holds a drive");
        s.drives.push_back(d);
    }
    std::sort(s.drives.begin(), s.drives.end(), [](auto& a, auto& b) { return a.id < b.id; });

    // Drives that belong to an array, gathered over the whole list: a drive can be a member just
    // once, and the spares further down are checked against the same set.
    std::set<uint16_t> used;
    std::set<uint16_t> ldIds;
    // The identities the scenario gives, each once; those it leaves out are made up once all of
    // them are known, so that a made-up one is never one a later LD is given.
    std::set<Wwn> wwnsGiven;
    std::set<std::string> serialsGiven;
    struct Missing {
        // The LD's id and not a pointer to it, because the arrays and their LD lists still grow
        // while these are collected.
        uint16_t ld;
        bool serial, wwn;
    };
    std::vector<Missing> missing;
    auto& arrays = array_at<int>(o, "arrays", path, empty);
    for (size_t i = 0; i < arrays.size(); ++i) {
        std::string p = path + ".arrays[" + std::to_string(i) + "]";
        auto& c = arrays[i];
        only_keys(c, p, {"id", "drives", "lds"});
        DiskArray a;
        a.id = static_cast<uint16_t>(integer(c, "id", p, 0, 255, static_cast<int64_t>(i)));
        // Arrays are stored as soon as their members are read, so this finds the ones that came
        // earlier in the list.
        if (s.array(a.id)) fail(p + ".id", "array " + std::to_string(a.id) + " listed twice");
        auto& ds = array_at<int>(c, "drives", p, empty);
        if (ds.empty()) fail(p + ".drives", "an array needs at least one drive");
        for (size_t j = 0; j < ds.size(); ++j) {
            std::string q = p + ".drives[" + std::to_string(j) + "]";
            auto pd = static_cast<uint16_t>(integer(ds[j], q, 0, kMaxDrives - 1));
            if (!s.drive(pd)) fail(q, "no drive " + std::to_string(pd));
            if (!used.insert(pd).second) fail(q, "drive " + std::to_string(pd) + " is already in an array");
            // The members keep the order of the text, as rules::survives tells mirror sides and
            // parity sets apart by position.
            a.members.push_back(pd);
        }
        // Stored before its LDs are read, because the space calculations below work on the array
        // inside s. From here on, a is a separate copy that no longer gets the LDs; only its id
        // and members are still used.
        s.arrays.push_back(a);
        auto& lds = array_at<int>(c, "lds", p, empty);
        if (lds.size() > 32) fail(p + ".lds", "an array holds at most 32 LDs");
        for (size_t j = 0; j < lds.size(); ++j) {
            std::string q = p + ".lds[" + std::to_string(j) + "]";
            auto& l = lds[j];
            only_keys(l, q, {"id", "raid", "axles", "size", "stripe", "alias", "writeThrough", "state", "serial", "wwn"});
            LogDrv d;
            if (!l.contains("id")) fail(q + ".id", "missing");
            d.id = static_cast<uint16_t>(integer(l.at("id"), q + ".id", 0, kMaxLds - 1));
            if (!ldIds.insert(d.id).second) fail(q + ".id", "LD " + std::to_string(d.id) + " listed twice");
            if (!l.contains("raid")) fail(q + ".raid", "missing");
            d.raid = raid_code(l.at("raid"), q + ".raid");
            unsigned n = static_cast<unsigned>(a.members.size());
            // auto_axles gives 0 when the level does not fit the drive count, and valid_axles then
            // refuses that 0, so both cases end in the same message.
            d.axles = l.contains("axles") ? static_cast<uint16_t>(integer(l.at("axles"), q + ".axles", 1, 256))
                                          : rules::auto_axles(d.raid, n);
            if (!rules::valid_axles(d.raid, d.axles, n))
                fail(q + ".raid", "RAID level " + raid_text(d.raid) + " does not run on " + std::to_string(n) +
                                      " drives with " + std::to_string(d.axles) + " axles");
            uint32_t stripe = 65536;
            if (l.contains("stripe")) {
                uint64_t b = parse_size(l.at("stripe"), q + ".stripe");
                // The sector count is capped before it is narrowed to 32 bits; without that, a
                // huge size could wrap round to a valid stripe. The cap of 2^30 is itself far
                // above the 2048 allowed, so a capped value is still refused.
                if (b % 512 || !rules::valid_stripe(static_cast<uint32_t>(std::min<uint64_t>(b / 512, 1u << 30))))
                    fail(q + ".stripe", "stripe must be a power of two from 8KiB to 1MiB");
                stripe = static_cast<uint32_t>(b);
            }
            d.stripe = stripe / 512;
            d.alias = str(l, "alias", q, "", 32);
            d.writeThrough = boolean(l, "writeThrough", q, false);
            d.cachePolicy = d.writeThrough ? 0x21 : 0x11;   // read cache, and write-through or write-back
            if (l.contains("state")) {
                if (!l.at("state").is_string()) fail(q + ".state", "expected an LD state");
                auto st = ld_state_from(l.at("state").get<std::string>());
                if (!st) fail(q + ".state", "expected online, degraded, rebuilding or offline");
                // When no state is given, d keeps the one LogDrv starts with.
                d.state = *st;
            }
            uint64_t space = engine::member_space(s, *s.array(a.id));
            // Counts the LDs already stored in this array, so each new one is placed behind them
            // and the order of the text decides the offsets.
            uint64_t usedNow = engine::used_space(*s.array(a.id));
            if (l.contains("size")) {
                d.capacity = parse_size(l.at("size"), q + ".size") / 512;
                if (d.capacity == 0) fail(q + ".size", "an LD needs at least one sector");
                // The share on each member is rounded up. For 200GB of RAID 5 on four drives,
                // 390625000 sectors over three data drives make 130208334 on each.
                d.perDrive = rules::per_drive(d.capacity, d.raid, d.axles, n);
            } else {
                // An LD without a size takes what is left on the members, and its capacity follows
                // from that. The comparison keeps the unsigned subtraction from wrapping below
                // zero.
                d.perDrive = space > usedNow ? space - usedNow : 0;
                d.capacity = rules::capacity_of(d.perDrive, d.raid, d.axles, n);
                if (d.capacity == 0) fail(q + ".size", "no space left in the array");
            }
            // perDrive is the share on one member, so it is compared with the space of one member
            // and not with that of the whole array.
            if (usedNow + d.perDrive > space)
                fail(q + ".size", "LD too large: needs " + std::to_string(d.perDrive) + " sectors on each drive, " +
                                      std::to_string(space - usedNow) + " are left");
            d.offset = usedNow;
            // A WWN or a serial number names one LD: hosts know a LUN by its WWN, the provider
            // an LD by both.
            if (l.contains("serial")) {
                d.serial = str(l, "serial", q, "", 20);
                if (!serialsGiven.insert(d.serial).second)
                    fail(q + ".serial", "two LDs with the serial number " + d.serial);
            }
            if (l.contains("wwn")) {
                d.wwn = wwn(l.at("wwn"), q + ".wwn");
                if (!wwnsGiven.insert(d.wwn).second) fail(q + ".wwn", "two LDs with the WWN " + wwn_to_text(d.wwn));
            }
            if (!l.contains("serial") || !l.contains("wwn")) missing.push_back({d.id, !l.contains("serial"), !l.contains("wwn")});
            // Stored at once, so that the next LD in the list sees this space as used.
            s.array(a.id)->lds.push_back(d);
        }
    }
    for (auto& m : missing) {
        // A scratch LD takes the made-up pair, and only the missing half is copied over; an
        // identity the scenario gave stays as it is. Each result is stored in s before the next is
        // asked for, so assign_identity is handed the earlier ones too.
        LogDrv gen;
        engine::assign_identity(s, gen);
        // The lookup cannot fail, since each id was noted just before its LD was stored.
        LogDrv* d = s.ld(m.ld);
        if (m.serial) d->serial = gen.serial;
        if (m.wwn) d->wwn = gen.wwn;
    }
    std::sort(s.arrays.begin(), s.arrays.end(), [](auto& a, auto& b) { return a.id < b.id; });

    auto& spares = array_at<int>(o, "spares", path, empty);
    for (size_t i = 0; i < spares.size(); ++i) {
        std::string q = path + ".spares[" + std::to_string(i) + "]";
        auto pd = static_cast<uint16_t>(integer(spares[i], q, 0, kMaxDrives - 1));
        if (!s.drive(pd)) fail(q, "no drive " + std::to_string(pd));
        // Relies on the arrays having been read already; used holds their members by now.
        if (used.count(pd)) fail(q, "drive " + std::to_string(pd) + " is in an array");
        if (s.spareOf(pd)) fail(q, "drive " + std::to_string(pd) + " listed twice");
        // Spares are numbered from 0 in list order, and the scenario has no way to give that
        // number itself.
        s.spares.push_back({static_cast<uint16_t>(s.spares.size()), pd});
    }

    if (o.contains("lmm")) {
        std::string p = path + ".lmm";
        auto& l = o.at("lmm");
        only_keys(l, p, {"enabled", "entries"});
        // An lmm section without "enabled" switches it on. Without any section, s keeps the value
        // Subsystem starts with.
        s.lmmEnabled = boolean(l, "enabled", p, true);
        auto& es = array_at<int>(l, "entries", p, empty);
        if (es.size() > kMaxLmmEntries) fail(p + ".entries", "at most 128 entries");
        std::set<uint16_t> idx;
        for (size_t i = 0; i < es.size(); ++i) {
            std::string q = p + ".entries[" + std::to_string(i) + "]";
            auto& e = es[i];
            only_keys(e, q, {"index", "initiator", "maps"});
            LmmEntry en;
            // The default of 0 only stands in until the block below picks a free index.
            en.index = static_cast<uint16_t>(integer(e, "index", q, 0, kMaxLmmEntries - 1, 0));
            if (!e.contains("index")) {
                // Takes the lowest index not used by the entries read so far. A later entry that
                // asks for the same one is refused: if the first entry gives no index it gets 0,
                // and a second one with "index": 0 then fails.
                uint16_t k = 0;
                while (idx.count(k)) ++k;
                en.index = k;
            }
            if (!idx.insert(en.index).second) fail(q + ".index", "index " + std::to_string(en.index) + " used twice");
            if (!e.contains("initiator")) fail(q + ".initiator", "missing");
            en.initiator = wwn(e.at("initiator"), q + ".initiator");
            // An initiator has one entry at most, so there is no question of which maps apply to
            // it.
            for (auto& x : s.lmm)
                if (x.initiator == en.initiator) fail(q + ".initiator", "initiator has two entries");
            auto& ms = array_at<int>(e, "maps", q, empty);
            if (ms.size() > kMaxMapsPerEntry) fail(q + ".maps", "at most 256 maps");
            for (size_t j = 0; j < ms.size(); ++j) {
                std::string r = q + ".maps[" + std::to_string(j) + "]";
                only_keys(ms[j], r, {"ld", "lun"});
                if (!ms[j].contains("ld")) fail(r + ".ld", "missing");
                LunMap m;
                m.ld = static_cast<uint16_t>(integer(ms[j].at("ld"), r + ".ld", 0, kMaxLds - 1));
                // The LDs are complete at this point, so a map to an id not found here points at
                // nothing.
                if (!s.ld(m.ld)) fail(r + ".ld", "no LD " + std::to_string(m.ld));
                // Without a number, the LUN is the map's place in the list.
                m.lun = static_cast<uint16_t>(integer(ms[j], "lun", r, 0, 255, static_cast<int64_t>(j)));
                // Within one entry, an LD and a LUN number may each appear once; another initiator
                // may reuse both.
                for (auto& x : en.maps) {
                    if (x.ld == m.ld) fail(r + ".ld", "LD mapped twice for one initiator");
                    if (x.lun == m.lun) fail(r + ".lun", "LUN number used twice for one initiator");
                }
                en.maps.push_back(m);
            }
            // The maps end up in order of LD id, not of LUN number or of their place in the text.
            std::stable_sort(en.maps.begin(), en.maps.end(), [](auto& a, auto& b) { return a.ld < b.ld; });
            s.lmm.push_back(en);
        }
        std::sort(s.lmm.begin(), s.lmm.end(), [](auto& a, auto& b) { return a.index < b.index; });
    }
    return s;
}

}  // namespace

// Gives a size in bytes. A JSON number is taken as bytes already and must be whole and not
// negative; text is a decimal number followed by an optional unit.
uint64_t parse_size(const json& v, const std::string& path) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) return v.get<uint64_t>();
    if (!v.is_string()) fail(path, "expected a size: a number of bytes or a text such as \"146GB\"");
    std::string s = v.get<std::string>();
    // Splits the text where the digits and points end: "1.5 TB" becomes "1.5" and, once the blanks
    // are removed, "TB". A leading minus sign leaves the number part empty and is refused.
    size_t i = 0;
    while (i < s.size() && (std::isdigit((unsigned char)s[i]) || s[i] == '.')) ++i;
    std::string num = s.substr(0, i), unit = s.substr(i);
    while (!unit.empty() && unit.front() == ' ') unit.erase(unit.begin());
    if (num.empty() || std::count(num.begin(), num.end(), '.') > 1) fail(path, "not a size: \"" + s + "\"");
    // Units are compared in capitals, so "gb" and "GB" are the same. KB to TB count in thousands
    // and KiB to TiB in 1024s: "146GB" is 146000000000 bytes, or 285156250 sectors.
    std::string u;
    for (char c : unit) u += static_cast<char>(std::toupper((unsigned char)c));
    long double mul;
    if (u.empty() || u == "B") mul = 1;
    else if (u == "KB") mul = 1e3;
    else if (u == "MB") mul = 1e6;
    else if (u == "GB") mul = 1e9;
    else if (u == "TB") mul = 1e12;
    else if (u == "KIB") mul = 1024.0L;
    else if (u == "MIB") mul = 1024.0L * 1024;
    else if (u == "GIB") mul = 1024.0L * 1024 * 1024;
    else if (u == "TIB") mul = 1024.0L * 1024 * 1024 * 1024;
    else fail(path, "unknown unit \"" + unit + "\" (B, KB, MB, GB, TB, KiB, MiB, GiB, TiB)");
    // strtold, not stold: a number of many digits is a size too large, not an exception.
    long double val = std::strtold(num.c_str(), nullptr) * mul;
    // A number with too many digits comes back from strtold as infinity, which fails this
    // comparison as well.
    if (!(val <= 1.8e19L)) fail(path, "size too large");
    return static_cast<uint64_t>(std::llround(val));
}

// Checks the root object and numbers the subsystems from 1 in list order.
std::vector<Subsystem> scenario_from_json(const json& j) {
    only_keys(j, "$", {"subsystems"});
    if (!j.contains("subsystems") || !j.at("subsystems").is_array())
        fail("subsystems", "expected a list of subsystems");
    auto& subs = j.at("subsystems");
    if (subs.empty() || subs.size() > kMaxSubsystems) fail("subsystems", "1 to 16 subsystems");
    std::vector<Subsystem> out;
    for (size_t i = 0; i < subs.size(); ++i) {
        std::string p = "subsystems[" + std::to_string(i) + "]";
        out.push_back(read_subsystem(subs[i], p, static_cast<uint16_t>(i + 1)));
        // Compares the new subsystem with the ones before it, so each pair is looked at once and
        // the error names the later of the two.
        for (size_t k = 0; k + 1 < out.size(); ++k)
            if (out[k].wwn == out.back().wwn) fail(p + ".wwn", "two subsystems with one WWN");
    }
    return out;
}

namespace {

// Follows the parser through the text so that a key given twice in one object is refused with its
// path (the library would keep the last one and quietly drop the first), and so that a value the
// library cannot read ("1E400") is refused at the key where it stands.
struct Frame {
    // True for a list, where next marks the place; false for an object, where key does.
    bool array;
    size_t next;  // index of the element that comes next (arrays)
    std::set<std::string> keys;
    // The key read last in this object, empty until the first one arrives.
    std::string key;
};

// Joins the open frames into a path like the ones read_subsystem builds. next has already moved
// past the element being read, so the index is next - 1: while the third drive is read, next is 3
// and the path says drives[2]. In a list that has no element yet it says [0].
std::string frames_path(const std::vector<Frame>& frames) {
    std::string p;
    for (const Frame& f : frames) {
        if (f.array) p += "[" + std::to_string(f.next == 0 ? 0 : f.next - 1) + "]";
        else if (!f.key.empty()) p += (p.empty() ? "" : ".") + f.key;
    }
    return p.empty() ? "$" : p;
}

// A callback for json::parse that keeps one Frame for each object or list still open. The stack
// belongs to the caller: the library copies the callback, and scenario_from_text needs the frames
// after the parser has thrown.
class KeyWatch {
public:
    explicit KeyWatch(std::vector<Frame>& frames) : frames_(&frames) {}
    bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
            // Counts the new object as an element of the list around it. This has to come before
            // the push, which makes the new frame the last one.
            element();
            frames_->push_back({false, 0, {}, {}});
            break;
        case json::parse_event_t::array_start:
            element();
            frames_->push_back({true, 0, {}, {}});
            break;
        case json::parse_event_t::key: {
            Frame& f = frames_->back();
            // Set before the check for doubles, so that the path in the error ends in the repeated
            // key.
            f.key = parsed.get<std::string>();
            if (!f.keys.insert(f.key).second) fail(frames_path(*frames_), "key given twice");
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            // The frame below still holds the key or index under which the closed one stood, so
            // the path stays right for what follows.
            frames_->pop_back();
            break;
        case json::parse_event_t::value:
            element();
            break;
        }
        // True keeps the value; the library leaves out of the document whatever the callback
        // answers false for.
        return true;
    }

private:
    void element() {
        // In an object the key already marks the place, so only lists count.
        if (!frames_->empty() && frames_->back().array) ++frames_->back().next;
    }
    std::vector<Frame>* frames_;
};

// A parsed document as a scenario; a value the JSON library cannot convert is told with the
// scenario's own words rather than the library's exception.
std::vector<Subsystem> checked_scenario_from_json(const json& j) {
    try {
        return scenario_from_json(j);
    } catch (ScenarioError&) {
        throw;
    } catch (json::exception& e) {
        throw ScenarioError("$", std::string("unreadable value: ") + e.what());
    }
}

}  // namespace

std::vector<Subsystem> scenario_from_text(const std::string& text) {
    json j;
    // Declared outside the try block, so that the handler can still see where the parser was when
    // it threw.
    std::vector<Frame> frames;
    try {
        j = json::parse(text, KeyWatch(frames));
    } catch (json::exception& e) {
        // Syntax, and numbers beyond any range ("1E400"): where the reading stopped, and the
        // library's own words without its exception tag.
        std::string what = e.what();
        // Removes a tag such as "[json.exception.parse_error.101] " and leaves a text without one
        // as it is.
        if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
            what.erase(0, close + 2);
        throw ScenarioError(frames_path(frames), "not JSON: " + what);
    }
    return checked_scenario_from_json(j);
}

std::string scenario_text(const std::string& path) {
    std::ifstream f(path);
    // The path "$" stands for the document as a whole, as no value in it has been reached.
    if (!f) throw ScenarioError("$", "cannot read scenario file " + path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<Subsystem> scenario_from_file(const std::string& path) { return scenario_from_text(scenario_text(path)); }

// Reads like scenario_from_text, except that an empty list of subsystems gives an empty result and
// a repeated key is accepted.
std::vector<Subsystem> array_from_text(const std::string& text) {
    // With exceptions switched off, a syntax error comes back as a discarded value. The text is
    // then parsed a second time by the strict reader, just to get its error with the path.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return scenario_from_text(text);  // refused, with where the reading stopped
    if (j.is_object() && j.size() == 1 && j.contains("subsystems") && j.at("subsystems") == json::array()) return {};
    // The tests build their arrays' texts by adding keys: the last of a key given twice counts.
    return checked_scenario_from_json(j);
}

// Writes the scenario form that scenario_from_json reads, with sizes in bytes and the defaults
// spelled out. Running tasks, LD offsets and the numbers of the spares are not written: reading
// lays the LDs out again in list order and counts the spares from 0.
json scenario_to_json(const std::vector<Subsystem>& subs) {
    json out = json::object();
    out["subsystems"] = json::array();
    for (auto& s : subs) {
        json o;
        o["vendor"] = s.vendor;
        o["model"] = s.model;
        o["alias"] = s.alias;
        o["wwn"] = wwn_to_text(s.wwn);
        o["buses"] = s.buses;
        o["migrationRate"] = s.migrationRate;
        o["rebuildRate"] = s.rebuildRate;
        // Set even when nothing follows, so that a subsystem without controllers shows an empty
        // list; the other lists are handled alike.
        o["controllers"] = json::array();
        // The library turns a braced list into an object when its elements are pairs that start
        // with a string, and into a list otherwise. That is why {c.revA, c.revB} comes out as the
        // list [a, b] the reader expects.
        for (auto& c : s.controllers)
            o["controllers"].push_back({{"id", c.id}, {"wwn", wwn_to_text(c.wwn)}, {"alias", c.alias},
                                        {"revision", {c.revA, c.revB}}, {"kind", c.kind}});
        o["ports"] = json::array();
        for (auto& p : s.ports) {
            json li = json::array();
            for (auto& w : p.loggedIn) li.push_back(wwn_to_text(w));
            o["ports"].push_back({{"number", p.number}, {"wwn", wwn_to_text(p.wwn)}, {"state", p.state},
                                  {"name", p.name}, {"loggedIn", li}});
        }
        o["drives"] = json::array();
        for (auto& d : s.drives)
            o["drives"].push_back({{"id", d.id}, {"bus", d.bus}, {"slot", d.slot}, {"model", d.model},
                                   {"serial", d.serial}, {"alias", d.alias}, {"capacity", d.capacity * 512},
                                   {"state", to_string(d.state)}});
        o["arrays"] = json::array();
        for (auto& a : s.arrays) {
            json lds = json::array();
            // The serial and WWN are written out, made-up ones included, so an LD keeps its
            // identity when the text is read again.
            for (auto& l : a.lds)
                lds.push_back({{"id", l.id}, {"raid", raid_text(l.raid)}, {"axles", l.axles},
                               {"size", l.capacity * 512}, {"stripe", uint64_t{l.stripe} * 512}, {"alias", l.alias},
                               {"writeThrough", l.writeThrough}, {"state", to_string(l.state)},
                               {"serial", l.serial}, {"wwn", wwn_to_text(l.wwn)}});
            o["arrays"].push_back({{"id", a.id}, {"drives", a.members}, {"lds", lds}});
        }
        o["spares"] = json::array();
        for (auto& sp : s.spares) o["spares"].push_back(sp.drive);
        json es = json::array();
        for (auto& e : s.lmm) {
            json ms = json::array();
            for (auto& m : e.maps) ms.push_back({{"ld", m.ld}, {"lun", m.lun}});
            es.push_back({{"index", e.index}, {"initiator", wwn_to_text(e.initiator)}, {"maps", ms}});
        }
        o["lmm"] = {{"enabled", s.lmmEnabled}, {"entries", es}};
        out["subsystems"].push_back(o);
    }
    return out;
}

// The built-in scenario, kept as text so that it can pass the same checks as one from a file. The
// string is built on the first call and lives until the program ends, so the reference stays
// valid. Its LDs give no serial or WWN and its LMM entries no index, so reading makes up the
// identities and assigns indexes 0 and 1. The two RAID 5 LDs together take about 100GB on each of
// their four 146GB drives.
const std::string& default_scenario_text() {
    static const std::string text = R"JSON({
  "subsystems": [{
    "vendor": "Morvane", "model": "MV-FC2400", "alias": "Lab array",
    "wwn": "2000001B4D565301", "buses": 2,
    "migrationRate": 10, "rebuildRate": 5,
    "controllers": [
      {"id": 0, "wwn": "2000001B4D565310", "alias": "Controller A", "revision": [3, 1], "kind": 2},
      {"id": 1, "wwn": "2000001B4D565311", "alias": "Controller B", "revision": [3, 1], "kind": 2}
    ],
    "ports": [
      {"number": 0, "wwn": "2100001B4D565310", "state": 0, "name": "MV-FC2400 port 0",
       "loggedIn": ["2100001B32A1B2C3", "2100001B32A1B2C4"]},
      {"number": 1, "wwn": "2100001B4D565311", "state": 0, "name": "MV-FC2400 port 1",
       "loggedIn": ["2100001B32D4E5F6"]}
    ],
    "drives": [
      {"id": 0,  "bus": 0, "slot": 0, "model": "MVD146FC", "serial": "3KR0A001", "capacity": "146GB"},
      {"id": 1,  "bus": 0, "slot": 1, "model": "MVD146FC", "serial": "3KR0A002", "capacity": "146GB"},
      {"id": 2,  "bus": 0, "slot": 2, "model": "MVD146FC", "serial": "3KR0A003", "capacity": "146GB"},
      {"id": 3,  "bus": 0, "slot": 3, "model": "MVD146FC", "serial": "3KR0A004", "capacity": "146GB"},
      {"id": 4,  "bus": 0, "slot": 4, "model": "MVD146FC", "serial": "3KR0A005", "capacity": "146GB"},
      {"id": 5,  "bus": 0, "slot": 5, "model": "MVD146FC", "serial": "3KR0A006", "capacity": "146GB"},
      {"id": 6,  "bus": 0, "slot": 6, "model": "MVD146FC", "serial": "3KR0A007", "capacity": "146GB"},
      {"id": 7,  "bus": 0, "slot": 7, "model": "MVD146FC", "serial": "3KR0A008", "capacity": "146GB"},
      {"id": 15, "bus": 1, "slot": 0, "model": "MVD300FC", "serial": "9QJ1B001", "capacity": "300GB"},
      {"id": 16, "bus": 1, "slot": 1, "model": "MVD300FC", "serial": "9QJ1B002", "capacity": "300GB"},
      {"id": 17, "bus": 1, "slot": 2, "model": "MVD300FC", "serial": "9QJ1B003", "capacity": "300GB"},
      {"id": 18, "bus": 1, "slot": 3, "model": "MVD300FC", "serial": "9QJ1B004", "capacity": "300GB"},
      {"id": 19, "bus": 1, "slot": 4, "model": "MVD300FC", "serial": "9QJ1B005", "capacity": "300GB"},
      {"id": 20, "bus": 1, "slot": 5, "model": "MVD300FC", "serial": "9QJ1B006", "capacity": "300GB", "alias": "spare"}
    ],
    "arrays": [
      {"id": 0, "drives": [0, 1, 2, 3], "lds": [
        {"id": 0, "raid": 5, "size": "200GB", "stripe": "64KiB", "alias": "Exchange"},
        {"id": 1, "raid": 5, "size": "100GB", "stripe": "64KiB", "alias": "Files", "writeThrough": true}
      ]},
      {"id": 1, "drives": [4, 5], "lds": [
        {"id": 2, "raid": 1, "size": "50GB", "stripe": "64KiB", "alias": "Boot"}
      ]}
    ],
    "spares": [20],
    "lmm": {"enabled": true, "entries": [
      {"initiator": "2100001B32A1B2C3", "maps": [{"ld": 0, "lun": 0}, {"ld": 2, "lun": 1}]},
      {"initiator": "2100001B32A1B2C4", "maps": [{"ld": 1, "lun": 0}]}
    ]}
  }]
}
)JSON";
    return text;
}

}  // namespace mvsim
