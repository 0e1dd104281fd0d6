// arraysim: the simulated array's own console. It works on the array database
// directly (not through the management library), as the array's front panel
// would: show it, seed it, export it, break and repair drives, change ports
// and logins, move the clock, set faults, read the journal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mvsim/control.h"
#include "mvsim/engine.h"
#include "mvsim/rules.h"
#include "mvsim/scenario.h"
#include "mvsim/status.h"
#include "mvsim/store.h"

#include <comrt/win.h>

using namespace mvsim;
using nlohmann::json;

namespace {

// Parses the options and one command, carries it out on the array database through the control,
// engine and scenario functions, and turns the result into text or JSON and an exit code. main
// fills an Options, brings the subsystem number to the array's own numbering and calls run, which
// serves help and the journal without a database and opens the store for the rest. Changes come
// back as a status that report prints; show works on a snapshot taken at one clock reading. Wrong
// usage ends the process at once with code 2, while refused calls and exceptions end with 1.
const char* kUsage = R"(usage: arraysim [--db FILE] [--subsys N] [--vds] [--json] COMMAND [ARGS]

  show                         the array as a tree (subsystems, controllers, ports,
                               arrays and LDs, drives, spares, LMM, running tasks)
  init [SCENARIO.json]         replace the array with a scenario (the built-in one
                               without a file)
  export [FILE]                write the array as a scenario (to stdout without FILE)
  fail PD | pull PD | insert PD
                               a drive fails, is pulled out, is put back
  port PORT STATE              set a Fibre Channel port's state (0-255)
  login PORT WWN | logout PORT WWN
                               an initiator logs in or out of a port
  clock [advance DURATION]     show the array clock, or move it on (ms, or 10s, 5m, 2h, 1d)
  fault add CALL STATUS [next | after N | always]
  fault clear [CALL] | fault list
                               make an r7_* call answer STATUS
  journal [--tail N]           the call journal ($MVSIM_JOURNAL, or --journal FILE)

The database is --db, else $MVSIM_DB, else <prefix>/array.db ($VDS_PREFIX or
~/.local/share/vdsraid). --subsys picks the subsystem of drive, port and login
commands (default 1).

Numbers: the array numbers its subsystems from 1 and its drives by their drive
id; vdsraid numbers both from 0 in the order the provider lists them (subsystems
by number, drives by id). show gives both, as in Drive 15 (vdsraid 8); with --vds,
the drive of fail, pull and insert and the subsystem of --subsys are vdsraid's
numbers.
)";

const char* kHint = "Type 'arraysim help' for the commands.\n";

// Filled by main and read by run. Once main has finished, subsys is in the array's numbering even
// with --vds, but a drive number stays in args as typed and is translated only inside the drive
// commands.
struct Options {
    std::string db, journal;
    uint16_t subsys = 1;
    bool subsysGiven = false;
    bool vds = false;  // drive and subsystem numbers are vdsraid's
    bool json = false;
    std::vector<std::string> args;
};

// Never returns, and callers rely on that: wwn_arg dereferences its result right after the check,
// and run has no return statement after its last usage_error.
[[noreturn]] void usage_error(const std::string& msg) {
    std::fprintf(stderr, "arraysim: %s\n%s", msg.c_str(), kHint);
    std::exit(2);
}

// Base 0 lets strtol take decimal, 0x hexadecimal and leading-zero octal, so "0x10" is 16 and
// "010" is 8. The bounds are inclusive, and callers pick them to fit the type they cast the result
// to.
long number(const std::string& s, long lo, long hi, const char* what) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 0);
    // strtol gives 0 for an empty string and leaves end at its terminator, so emptiness needs a
    // test of its own. The *end test refuses trailing characters, as in "12x".
    if (s.empty() || *end || v < lo || v > hi)
        usage_error(std::string(what) + " must be a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v;
}

// Splits the text into a leading number and a unit and multiplies: "1.5h" is 1.5 * 3600000 =
// 5400000 ms, and a bare "250" is 250 ms. A minus sign is not part of the number scan, so "-5s" is
// refused and the clock command cannot ask for a step back.
int64_t duration_ms(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == 0) usage_error("not a duration: " + s);
    double v = std::stod(s.substr(0, i));
    std::string u = s.substr(i);
    // The unit must match exactly, without spaces or capitals; -1 marks one that is not in the
    // list and is caught below.
    double mul = u.empty() || u == "ms" ? 1
                 : u == "s"                ? 1000
                 : u == "m" || u == "min"  ? 60000
                 : u == "h"                ? 3600000
                 : u == "d"                ? 86400000
                                           : -1;
    if (mul < 0) usage_error("unknown duration unit: " + u);
    // The cast drops any fraction of a millisecond, so "0.5" becomes 0.
    return static_cast<int64_t>(v * mul);
}

// "1 h 30 min", "2.5 s", "0 s": the largest units first, the milliseconds as decimals of a second.
std::string human_duration(int64_t ms) {
    std::string out = ms < 0 ? "-" : "";
    // The sign is written separately and the rest is done on the magnitude, so the divisions and
    // remainders below never meet a negative number.
    uint64_t left = static_cast<uint64_t>(ms < 0 ? -ms : ms);
    const struct {
        uint64_t ms;
        const char* unit;
    } units[] = {{86400000, "d"}, {3600000, "h"}, {60000, "min"}};
    std::string parts;
    // Each unit takes its whole count and leaves the remainder to the next: 5400000 ms gives "1
    // h", leaves 1800000, then gives "30 min" and leaves 0. Units with a count of zero are left
    // out.
    for (const auto& u : units)
        if (left >= u.ms) {
            parts += (parts.empty() ? "" : " ") + std::to_string(left / u.ms) + " " + u.unit;
            left %= u.ms;
        }
    // Seconds are written when something is left over, or when nothing has been written yet, which
    // is how a duration of 0 becomes "0 s" instead of an empty text.
    if (left || parts.empty()) {
        char b[32];
        if (left % 1000)
            std::snprintf(b, sizeof b, "%llu.%03llu", static_cast<unsigned long long>(left / 1000),
                          static_cast<unsigned long long>(left % 1000));
        else
            std::snprintf(b, sizeof b, "%llu", static_cast<unsigned long long>(left / 1000));
        // Trailing zeros go only when there is a decimal point: "2.500" becomes "2.5", while a
        // plain "10" must keep its zero. The loop stops before the point, because decimals are
        // written only when they are not all zero.
        std::string sec = b;
        while (sec.find('.') != std::string::npos && sec.back() == '0') sec.pop_back();
        parts += (parts.empty() ? "" : " ") + sec + " s";
    }
    return out + parts;
}

// The time of day of an array clock reading (milliseconds since 1970), in UTC. The date comes
// from the day count (the civil calendar from days), not from the C library, which differs
// from one platform to the next.
std::string clock_text(int64_t ms) {
    // Division in C++ rounds towards zero, so negative readings are shifted first to round down.
    // For ms = -1 this gives secs = -1, and the milliseconds printed at the end are -1 + 1000 =
    // 999 rather than a negative number.
    const int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    // Rounds down in the same way, which keeps daySecs between 0 and 86399. With secs = -1 the day
    // is -1 and daySecs is 86399, so the time reads 23:59:59 of the day before 1970.
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const int64_t daySecs = secs - days * 86400;
    // Moves day zero from 1970-01-01 to 0000-03-01. With years that start in March, the leap day
    // is the last day of its year and does not disturb the month arithmetic below.
    days += 719468;
    // An era is 400 years, or 146097 days, after which the Gregorian calendar repeats. The
    // division rounds down again, so doe is from 0 to 146096 for dates before year 0 as well.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // The year within the era, 0 to 399. The divisions take out the leap days so that dividing by
    // 365 comes out right: for 1970-01-01 doe is 135080, and (135080 - 92 + 3 - 0) / 365 = 369.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0; 153 is the number of days in five months from March on. For
    // 1970-01-01 doy is 306, so mp is 1532 / 153 = 10 and the day is 306 - 306 + 1 = 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March year that began before them, so they need one more:
    // 369 + 4 * 400 + 1 = 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char b[128];
    std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%03lld UTC", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(daySecs / 3600),
                  static_cast<long long>(daySecs / 60 % 60), static_cast<long long>(daySecs % 60),
                  static_cast<long long>(ms - secs * 1000));
    return b;
}

// vdsraid's number of a drive: the provider lists a subsystem's drives by drive id.
size_t vds_drive_index(const Subsystem& s, uint16_t pd) {
    // Counts the drives with a lower id instead of using the position in s.drives, so the result
    // does not depend on the order of that list. With ids 1, 3 and 15, drive 15 gets number 2. The
    // --vds branch in run does the reverse and must stay in step with this.
    size_t n = 0;
    for (auto& d : s.drives)
        if (d.id < pd) ++n;
    return n;
}

// Takes sectors of 512 bytes, not bytes: 2097152 sectors print as "1.00 GiB".
std::string gib(uint64_t sectors) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f GiB", static_cast<double>(sectors) * 512 / (1024.0 * 1024 * 1024));
    return b;
}

std::string raid_name(uint8_t r) {
    switch (r) {
    case rules::kRaid0: return "RAID 0";
    case rules::kRaid1: return "RAID 1";
    case rules::kRaid3: return "RAID 3";
    case rules::kRaid5: return "RAID 5";
    case rules::kSpan: return "span";
    case rules::kRaid10: return "RAID 10";
    case rules::kRaid50: return "RAID 50";
    case rules::kRaid51: return "RAID 51";
    case rules::kRaid55: return "RAID 55";
    }
    // A level without a name here is shown by its raw code, so the display still tells what the
    // database holds.
    char b[16];
    std::snprintf(b, sizeof b, "code 0x%02X", r);
    return b;
}

const char* port_state(uint8_t s) {
    // The order of the tests matters only for what is left at the end: 0 to 2 and everything from
    // 9 up are online, 5 and 7 have names of their own, and 3, 4, 6 and 8 fall through to offline.
    if (s <= 2 || s >= 9) return "online";
    if (s == 5) return "not ready";
    if (s == 7) return "failed";
    return "offline";
}

json tasks_json(const Subsystem& s, int64_t now) {
    json t = json::array();
    for (auto& k : s.tasks) {
        // Progress is worked out for the time passed in, so the caller must give the clock reading
        // of the same snapshot the tasks came from.
        json o = {{"kind", k.kind == Task::Migration ? "migration" : "rebuild"}, {"array", k.array},
                  {"percent", engine::progress(k, now)}, {"rate", k.rate}};
        // A rebuild swaps one member for another and a migration adds drives, so each kind gets
        // its own keys; a reader of the JSON should look at "kind" first.
        if (k.kind == Task::Rebuild) {
            o["seq"] = k.seq;
            o["newDrive"] = k.newDrive;
            o["replacedDrive"] = k.oldDrive;
        } else {
            o["addDrives"] = k.addDrives;
        }
        t.push_back(o);
    }
    return t;
}

// Takes all subsystems and the clock in one snapshot, then the locks, and prints only from those
// copies. Nothing in the array is changed.
void show(Store& st, bool asJson) {
    int64_t now = 0;
    auto subs = control::snapshot(st, &now);
    std::vector<Store::LockState> locks;
    {
        Tx tx(st);
        // locks is filled in the order of subs, so the same index i serves both in held, in alive
        // and in the loops below.
        for (auto& s : subs) locks.push_back(st.lockState(s.number));
        tx.commit();
    }
    // A lock counts only with a nonzero token and an expiry after the snapshot's clock. This also
    // keeps the remaining time, expiry - now, above zero wherever it is printed.
    auto held = [&](size_t i) { return locks[i].token != 0 && locks[i].expiry > now; };
    // The library frees the lock of a holder that has ended: say so rather than name it as holder.
    auto alive = [&](size_t i) {
        const int64_t pid = locks[i].pid;
        // The range is checked before the cast to a 32-bit DWORD; otherwise a stored 4294967297
        // would be cut down to 1 and a different process would be asked about.
        return pid > 0 && pid <= 0xFFFFFFFF && comrt_ProcessAlive(static_cast<DWORD>(pid));
    };
    if (asJson) {
        // Starts from the scenario form and adds what only a running array has: numbers, tasks,
        // locks and the clock. The additions go in by position, so scenario_to_json must keep the
        // order of subs and of their drives.
        json j = scenario_to_json(subs);
        for (size_t i = 0; i < subs.size(); ++i) {
            j["subsystems"][i]["number"] = subs[i].number;
            j["subsystems"][i]["vdsraidIndex"] = i;
            for (size_t k = 0; k < subs[i].drives.size(); ++k)
                j["subsystems"][i]["drives"][k]["vdsraidIndex"] = vds_drive_index(subs[i], subs[i].drives[k].id);
            j["subsystems"][i]["tasks"] = tasks_json(subs[i], now);
            // The "lock" key is present only while a lock is held, so its absence means there is
            // none in force.
            if (held(i))
                j["subsystems"][i]["lock"] = {
                    {"pid", locks[i].pid}, {"expiresInMs", locks[i].expiry - now}, {"alive", alive(i)}};
        }
        j["clockMs"] = now;
        std::cout << j.dump(2) << "\n";
        return;
    }
    for (size_t i = 0; i < subs.size(); ++i) {
        auto& s = subs[i];
        std::printf("Subsystem %u (vdsraid %llu)  %s %s  \"%s\"  WWN %s  %u buses  LMM %s\n", s.number,
                    static_cast<unsigned long long>(i), s.vendor.c_str(),
                    s.model.c_str(), s.alias.c_str(), wwn_to_text(s.wwn).c_str(), s.buses, s.lmmEnabled ? "on" : "off");
        if (held(i) && alive(i))
            std::printf("  locked by process %lld for %s more\n", static_cast<long long>(locks[i].pid),
                        human_duration(locks[i].expiry - now).c_str());
        else if (held(i))
            std::printf("  locked by process %lld, which has ended: the lock is free for the next caller\n",
                        static_cast<long long>(locks[i].pid));
        for (auto& c : s.controllers)
            std::printf("  Controller %u  \"%s\"  WWN %s  revision %u.%u%s\n", c.id, c.alias.c_str(),
                        wwn_to_text(c.wwn).c_str(), c.revA, c.revB,
                        c.kind == 2 ? "" : ("  kind " + std::to_string(c.kind)).c_str());
        for (auto& p : s.ports) {
            std::printf("  Port %u  WWN %s  state %u (%s)  \"%s\"\n", p.number, wwn_to_text(p.wwn).c_str(), p.state,
                        port_state(p.state), p.name.c_str());
            for (auto& w : p.loggedIn) std::printf("    logged in: %s\n", wwn_to_text(w).c_str());
        }
        for (auto& a : s.arrays) {
            std::string members;
            for (auto pd : a.members) members += " " + std::to_string(pd);
            // Adds up every free fragment of the array, so the figure is a total and not the size
            // of the largest single piece.
            uint64_t free = 0;
            for (auto f : engine::free_fragments(s, a)) free += f;
            std::printf("  Array %u  drives%s  %s per drive, %s free\n", a.id, members.c_str(),
                        gib(engine::member_space(s, a)).c_str(), gib(free).c_str());
            if (auto* t = s.taskOf(a.id))
                std::printf("    %s %u %%\n", t->kind == Task::Migration ? "migrating" : "rebuilding",
                            engine::progress(*t, now));
            for (auto& l : a.lds)
                std::printf("    LD %u  %s, %u axle%s  %s  \"%s\"  %s%s  WWN %s  S/N %s\n", l.id, raid_name(l.raid).c_str(),
                            l.axles, l.axles == 1 ? "" : "s", gib(l.capacity).c_str(), l.alias.c_str(),
                            to_string(l.state), l.writeThrough ? "  write-through" : "", wwn_to_text(l.wwn).c_str(),
                            l.serial.c_str());
        }
        for (auto& d : s.drives) {
            // arrayOf fills in seq along with the array it returns. Membership is tested first, so
            // a drive found in an array is shown as a member, and the spare list is asked only for
            // the others.
            uint16_t seq = 0;
            std::string role = "free";
            if (auto* a = s.arrayOf(d.id, &seq)) role = "array " + std::to_string(a->id) + " seq " + std::to_string(seq);
            else if (auto* sp = s.spareOf(d.id)) role = "global spare " + std::to_string(sp->id);
            std::printf("  Drive %u (vdsraid %llu)  bus %u slot %u  %s %s  %s  %s  %s%s%s\n", d.id,
                        static_cast<unsigned long long>(vds_drive_index(s, d.id)),
                        d.bus, d.slot, d.model.c_str(),
                        d.serial.c_str(), gib(d.capacity).c_str(), to_string(d.state), role.c_str(),
                        d.alias.empty() ? "" : "  \"", d.alias.empty() ? "" : (d.alias + "\"").c_str());
        }
        for (auto& sp : s.spares) std::printf("  Spare %u  drive %u (global)\n", sp.id, sp.drive);
        for (auto& e : s.lmm) {
            std::string maps;
            // Joins the maps with commas, as in "LD 3 as LUN 0, LD 4 as LUN 1".
            for (auto& m : e.maps) maps += (maps.empty() ? "" : ", ") + std::string("LD ") + std::to_string(m.ld) +
                                           " as LUN " + std::to_string(m.lun);
            std::printf("  LMM entry %u  %s: %s\n", e.index, wwn_to_text(e.initiator).c_str(),
                        maps.empty() ? "no maps" : maps.c_str());
        }
    }
}

// Turns a status into the exit code: 0 for status 0, else 1. In text mode success prints nothing
// and failure goes to stderr; with --json the document goes to stdout in both cases, so a script
// can always read it there.
int report(uint32_t st, const std::string& what, bool asJson) {
    if (asJson) {
        json j = {{"status", st}, {"ok", st == 0}};
        if (st) j["error"] = status::name(st);
        std::cout << j.dump() << "\n";
    } else if (st) {
        std::fprintf(stderr, "arraysim: %s: %s (status 0x%X)\n", what.c_str(), status::name(st), st);
    }
    return st ? 1 : 0;
}

Wwn wwn_arg(const std::string& s) {
    auto w = wwn_from_text(s);
    if (!w) usage_error("not a WWN of 16 hexadecimal digits: " + s);
    return *w;
}

int run(Options& o) {
    auto& a = o.args;
    if (a.empty()) usage_error("no command");
    const std::string cmd = a[0];
    if (cmd == "help" || cmd == "--help") {
        std::cout << kUsage;
        return 0;
    }
    // Handled before the database path is looked at, because the journal is a file of its own and
    // can be read without a store.
    if (cmd == "journal") {
        std::string path = o.journal;
        if (path.empty()) {
            const char* p = std::getenv("MVSIM_JOURNAL");
            if (!p || !*p) usage_error("no journal: set MVSIM_JOURNAL or pass --journal FILE");
            path = p;
        }
        size_t tail = 0;
        if (a.size() == 3 && a[1] == "--tail") tail = static_cast<size_t>(number(a[2], 1, 1000000, "--tail"));
        else if (a.size() != 1) usage_error("journal takes [--tail N]");
        std::ifstream f(path);
        std::vector<std::string> lines;
        for (std::string l; std::getline(f, l);) lines.push_back(l);
        // A tail of 0 means no limit. With 100 lines and --tail 20 printing starts at index 80;
        // with fewer lines than asked for it starts at 0, which also avoids an unsigned
        // subtraction below zero.
        size_t from = tail && lines.size() > tail ? lines.size() - tail : 0;
        for (size_t i = from; i < lines.size(); ++i) {
            // JSON mode passes each line on unchanged, without parsing it.
            if (o.json) {
                std::cout << lines[i] << "\n";
                continue;
            }
            // Parsing with exceptions turned off yields a discarded value for a bad line, so one
            // unreadable line is skipped and the rest are still shown.
            auto j = json::parse(lines[i], nullptr, false);
            if (j.is_discarded()) continue;
            std::string addr = j.contains("address") ? " subsys " + std::to_string(j["address"][1].get<int>()) : "";
            uint32_t s = j.value("status", 0u);
            std::printf("%6llu  pid %lld  %s%s  %s  -> %s%s\n", j.value("seq", 0ull), j.value("pid", 0ll),
                        j.value("call", std::string("?")).c_str(), addr.c_str(), j["args"].dump().c_str(),
                        s ? (std::to_string(s) + " (" + status::name(s) + ")").c_str() : "0",
                        j.value("fault", false) ? "  [injected]" : "");
        }
        return 0;
    }

    const std::string dbPath = o.db.empty() ? default_db_path() : o.db;
    // A folder that is not there is a typo more often than a new array: only init makes one.
    if (const auto dir = std::filesystem::path(dbPath).parent_path(); cmd != "init" && !dir.empty() &&
                                                                       !std::filesystem::exists(dir)) {
        std::fprintf(stderr, "arraysim: the folder %s of the array database does not exist; \"arraysim init\" makes "
                     "a new array there\n", dir.string().c_str());
        return 1;
    }
    std::unique_ptr<Store> store;
    try {
        store = control::open(dbPath);
    } catch (DamagedStore&) {
        // Other commands pass the error on to main and leave the damaged file where it is; only
        // init is a request to replace the contents.
        if (cmd != "init") throw;
        // Starting over: the damaged file is kept aside, and a new one takes its place.
        control::set_aside(dbPath);
        store = control::open(dbPath);
    }
    Store& st = *store;
    if (cmd == "show") {
        show(st, o.json);
        return 0;
    }
    if (cmd == "init") {
        if (a.size() > 2) usage_error("init takes at most one scenario file");
        // The scenario is read and built before control::init is entered, so one that fails to
        // load ends in main's ScenarioError handler with nothing yet written by init.
        control::init(st, a.size() == 2 ? scenario_from_file(a[1]) : scenario_from_text(default_scenario_text()));
        return report(0, cmd, o.json);
    }
    if (cmd == "export") {
        // The whole text is made before the output file is opened, since opening it empties it; an
        // export that throws leaves an existing file as it was.
        std::string text = control::export_state(st).dump(2) + "\n";
        if (a.size() == 1) std::cout << text;
        else if (a.size() == 2) {
            std::ofstream f(a[1]);
            f << text;
            if (!f) {
                std::fprintf(stderr, "arraysim: cannot write %s\n", a[1].c_str());
                return 1;
            }
        } else usage_error("export takes at most one file");
        return 0;
    }
    if (cmd == "fail" || cmd == "pull" || cmd == "insert") {
        if (a.size() != 2) usage_error(cmd + (o.vds ? " takes a vdsraid drive number" : " takes a drive id"));
        auto pd = static_cast<uint16_t>(number(a[1], 0, 255, o.vds ? "the vdsraid drive number" : "drive id"));
        if (o.vds) {
            // vdsraid's Drive N: the Nth drive by id of the subsystem.
            int64_t now = 0;
            const auto subs = control::snapshot(st, &now);
            const Subsystem* sub = nullptr;
            for (auto& s : subs)
                if (s.number == o.subsys) sub = &s;
            // This check keeps the ids[pd] below in range, as ids gets one entry for each drive of
            // sub.
            if (!sub || pd >= sub->drives.size()) {
                std::fprintf(stderr, "arraysim: %s: vdsraid has no drive %u on this subsystem\n", cmd.c_str(), pd);
                return 1;
            }
            // Sorts the ids and picks by position, the reverse of vds_drive_index: with drives 15,
            // 1 and 3, number 2 becomes id 15. From here on pd is the array's drive id, in both
            // modes.
            std::vector<uint16_t> ids;
            for (auto& d : sub->drives) ids.push_back(d.id);
            std::sort(ids.begin(), ids.end());
            pd = ids[pd];
        }
        uint32_t r = cmd == "fail" ? control::fail_drive(st, o.subsys, pd)
                     : cmd == "pull" ? control::pull_drive(st, o.subsys, pd)
                                     : control::insert_drive(st, o.subsys, pd);
        // The message names the drive as the user typed it, so with --vds it shows vdsraid's
        // number and not the translated id.
        return report(r, cmd + " drive " + a[1], o.json);
    }
    if (cmd == "port") {
        if (a.size() != 3) usage_error("port takes a port number and a state");
        return report(control::set_port_state(st, o.subsys, static_cast<uint8_t>(number(a[1], 0, 1, "port")),
                                               static_cast<uint8_t>(number(a[2], 0, 255, "state"))),
                      "port " + a[1], o.json);
    }
    if (cmd == "login" || cmd == "logout") {
        if (a.size() != 3) usage_error(cmd + " takes a port number and a WWN");
        auto port = static_cast<uint8_t>(number(a[1], 0, 1, "port"));
        auto w = wwn_arg(a[2]);
        return report(cmd == "login" ? control::login(st, o.subsys, port, w) : control::logout(st, o.subsys, port, w),
                      cmd + " " + a[2], o.json);
    }
    if (cmd == "clock") {
        if (a.size() == 3 && a[1] == "advance") control::advance(st, duration_ms(a[2]));
        else if (a.size() != 1) usage_error("clock takes [advance DURATION]");
        // Read after any advance, so the output shows the clock as moved.
        Tx tx(st);
        int64_t now = st.now();
        tx.commit();
        const int64_t ahead = now - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
        if (o.json) {
            std::cout << json{{"clockMs", now}}.dump() << "\n";
        } else {
            // Shown to the second: the milliseconds between our reading and the array's are noise.
            const int64_t rounded = (ahead + (ahead < 0 ? -500 : 500)) / 1000 * 1000;
            std::printf("array clock: %s, %s\n", clock_text(now).c_str(),
                        rounded == 0 ? "the same as this machine's"
                                     : (human_duration(rounded < 0 ? -rounded : rounded) +
                                        (rounded < 0 ? " behind this machine's" : " ahead of this machine's"))
                                           .c_str());
        }
        return 0;
    }
    if (cmd == "fault") {
        if (a.size() >= 4 && a[1] == "add") {
            Fault f;
            f.call = a[2];
            if (f.call.rfind("r7_", 0) != 0) usage_error("faults apply to r7_* calls");
            // Starts at 1 because 0 is the status of success. Hexadecimal is accepted too, so a
            // status can be typed as the list prints it.
            f.status = static_cast<uint32_t>(number(a[3], 1, 0xFFFFFFFFL, "status"));
            if (a.size() == 4 || (a.size() == 5 && a[4] == "next")) f.mode = FaultMode::Next;
            else if (a.size() == 5 && a[4] == "always") f.mode = FaultMode::Always;
            else if (a.size() == 6 && a[4] == "after") {
                // Only this mode takes a count, and the list shows the count in text only for this
                // mode.
                f.mode = FaultMode::After;
                f.count = static_cast<uint32_t>(number(a[5], 0, 1000000000L, "N"));
            } else usage_error("fault add CALL STATUS [next | after N | always]");
            control::set_fault(st, f);
            return report(0, cmd, o.json);
        }
        if (a.size() <= 3 && a.size() >= 2 && a[1] == "clear") {
            control::clear_faults(st, a.size() == 3 ? a[2] : "");
            return report(0, cmd, o.json);
        }
        if (a.size() == 2 && a[1] == "list") {
            // Gathered in text mode as well but printed only with --json, where no faults gives an
            // empty array rather than no output.
            json j = json::array();
            for (auto& f : control::faults(st)) {
                j.push_back({{"call", f.call}, {"status", f.status}, {"mode", to_string(f.mode)}, {"count", f.count}});
                if (!o.json)
                    std::printf("%s -> 0x%X  %s%s\n", f.call.c_str(), f.status, to_string(f.mode),
                                f.mode == FaultMode::After ? (" " + std::to_string(f.count)).c_str() : "");
            }
            if (o.json) std::cout << j.dump(2) << "\n";
            return 0;
        }
        usage_error("fault add | clear | list");
    }
    usage_error("unknown command: " + cmd);
}

}  // namespace

// Options are recognised only before the command: once args holds a word, everything after it goes
// there untouched. That is how "journal --tail 5" reaches run whole, and why --json must come
// before the command.
int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if (o.args.empty() && s == "--vds") {
            o.vds = true;
        } else if (o.args.empty() && (s == "--db" || s == "--subsys" || s == "--journal")) {
            if (i + 1 >= argc) usage_error(s + " needs a value");
            std::string v = argv[++i];
            if (s == "--db") o.db = v;
            else if (s == "--journal") o.journal = v;
            else {
                // Zero is let through here because --vds may come later on the line; whether it is
                // valid can be decided only after the loop.
                o.subsys = static_cast<uint16_t>(number(v, 0, 16, "--subsys"));
                o.subsysGiven = true;
            }
        } else if (o.args.empty() && s == "--json") {
            o.json = true;
        } else {
            o.args.push_back(s);
        }
    }
    // The shift applies only to a number the user gave. The default of 1 is already the array's
    // own number, so --vds alone still means subsystem 1, which --vds --subsys 0 also selects.
    if (o.subsysGiven && o.vds) ++o.subsys;  // vdsraid's subsystem N is the array's N+1
    else if (o.subsysGiven && o.subsys == 0) usage_error("--subsys must be a number from 1 to 16 (with --vds, from 0)");
    // The specific handlers come before std::exception, as the first match wins. Each prints its
    // message and falls out to the return of 1 below.
    try {
        return run(o);
    } catch (ScenarioError& e) {
        std::fprintf(stderr, "arraysim: scenario refused: %s\n", e.what());
    } catch (StoreError& e) {
        std::fprintf(stderr, "arraysim: %s\n", e.what());
    } catch (std::exception& e) {
        std::fprintf(stderr, "arraysim: %s\n", e.what());
    }
    return 1;
}
