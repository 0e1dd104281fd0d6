/*
 * Operates the simulated array from outside the library: it opens and seeds the database, plays
 * drive and port events, moves the clock and sets faults. Each operation that touches the
 * database's contents runs in one write transaction, so other processes see it whole or not at
 * all. Events on a single subsystem go through one helper that loads it, finishes tasks whose time
 * is up, applies the event and saves. The drive events are decided by the engine, while the port
 * events edit the model here. An exception or an early return before the commit rolls the
 * transaction back.
 */
#include "mvsim/control.h"


#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "mvsim/engine.h"
#include "mvsim/scenario.h"
#include "mvsim/status.h"

namespace mvsim::control {

namespace {

void make_dirs(const std::string& file) {
    const auto dir = std::filesystem::path(file).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);  // opening the file tells
}

// Settling comes first, so f judges the subsystem as it stands now, not as it was last saved. When
// f refuses, the settled state is still saved, so f must not have edited s before it returns an
// error.
template <class F>
uint32_t change(Store& st, uint16_t sub, F f) {
    Tx tx(st);
    Subsystem s;
    if (!st.load(sub, s)) return status::kNoSubsystem;
    int64_t now = st.now();
    bool settled = engine::settle(s, now);
    uint32_t r = f(s, now);
    if (r == status::kOk || settled) st.save(s);
    tx.commit();
    return r;
}

}  // namespace

std::unique_ptr<Store> open(const std::string& path) {
    make_dirs(path);
    auto st = std::make_unique<Store>(path);
    Tx tx(*st);
    // The check runs under the write lock, so two processes that open a new file together cannot
    // both seed it. A scenario that fails to parse throws before the commit and leaves the file
    // unseeded, and the next open tries again.
    if (!st->seeded()) {
        std::vector<Subsystem> subs;
        if (const char* p = std::getenv("MVSIM_SCENARIO"); p && *p) subs = array_from_text(scenario_text(p));
        else subs = scenario_from_text(default_scenario_text());
        st->clear();
        for (auto& s : subs) st->save(s);
        st->markSeeded();
    }
    tx.commit();
    return st;
}

void set_aside(const std::string& path) {
    std::error_code ec;
    // The side files move first, so a failure part way cannot leave an old -wal beside a new
    // database. The suffix goes after ".damaged" because SQLite finds a journal by the database's
    // name plus "-wal". Files that do not exist are passed over.
    for (const char* ext : {"-shm", "-wal", ""}) {
        std::filesystem::rename(path + ext, path + ".damaged" + ext, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw StoreError("array database " + path + " cannot be set aside as " + path + ".damaged: " + ec.message());
    }
}

void init(Store& st, const std::vector<Subsystem>& subs) {
    // Clearing and refilling share one transaction, so a save that throws brings the old
    // subsystems back.
    Tx tx(st);
    st.clear();
    for (auto& s : subs) st.save(s);
    st.markSeeded();
    tx.commit();
}

std::vector<Subsystem> snapshot(Store& st, int64_t* nowOut) {
    Tx tx(st);
    std::vector<Subsystem> out;
    // One clock reading serves all subsystems, so their tasks are settled to the same moment, the
    // one reported through nowOut.
    int64_t now = st.now();
    for (auto n : st.subsystems()) {
        Subsystem s;
        if (!st.load(n, s)) continue;
        // Finished tasks are written back where the file can be written; a read-only array is
        // shown as it stands now all the same.
        if (engine::settle(s, now) && !st.readOnly()) st.save(s);
        out.push_back(std::move(s));
    }
    tx.commit();
    if (nowOut) *nowOut = now;
    return out;
}

nlohmann::json export_state(Store& st) { return scenario_to_json(snapshot(st)); }

uint32_t fail_drive(Store& st, uint16_t sub, uint16_t pd) {
    return change(st, sub, [&](Subsystem& s, int64_t now) { return engine::fail_drive(s, now, pd); });
}
uint32_t pull_drive(Store& st, uint16_t sub, uint16_t pd) {
    return change(st, sub, [&](Subsystem& s, int64_t now) { return engine::pull_drive(s, now, pd); });
}
uint32_t insert_drive(Store& st, uint16_t sub, uint16_t pd) {
    return change(st, sub, [&](Subsystem& s, int64_t) { return engine::insert_drive(s, pd); });
}

uint32_t set_port_state(Store& st, uint16_t sub, uint8_t port, uint8_t state) {
    return change(st, sub, [&](Subsystem& s, int64_t) {
        for (auto& p : s.ports)
            if (p.number == port) {
                p.state = state;
                return status::kOk;
            }
        return status::kNoPort;
    });
}

uint32_t login(Store& st, uint16_t sub, uint8_t port, const Wwn& w) {
    return change(st, sub, [&](Subsystem& s, int64_t) {
        for (auto& p : s.ports)
            if (p.number == port) {
                // A second login of the same WWN on a port is refused, which keeps the list free
                // of duplicates and lets logout erase a single match.
                if (std::find(p.loggedIn.begin(), p.loggedIn.end(), w) != p.loggedIn.end()) return status::kBadState;
                p.loggedIn.push_back(w);
                return status::kOk;
            }
        return status::kNoPort;
    });
}

uint32_t logout(Store& st, uint16_t sub, uint8_t port, const Wwn& w) {
    return change(st, sub, [&](Subsystem& s, int64_t) {
        for (auto& p : s.ports)
            if (p.number == port) {
                auto it = std::find(p.loggedIn.begin(), p.loggedIn.end(), w);
                if (it == p.loggedIn.end()) return status::kBadState;
                p.loggedIn.erase(it);
                return status::kOk;
            }
        return status::kNoPort;
    });
}

void advance(Store& st, int64_t ms) {
    Tx tx(st);
    st.advance(ms);
    tx.commit();
}

void set_fault(Store& st, const Fault& f) {
    Tx tx(st);
    st.setFault(f);
    tx.commit();
}

void clear_faults(Store& st, const std::string& call) {
    Tx tx(st);
    st.clearFault(call);
    tx.commit();
}

std::vector<Fault> faults(Store& st) {
    Tx tx(st);
    auto v = st.faults();
    tx.commit();
    return v;
}

}  // namespace mvsim::control
