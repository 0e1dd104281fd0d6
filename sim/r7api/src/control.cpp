/*
 * Exports the C calls that drive the simulator from outside: pick the database, load or export a
 * scenario, move the clock, plant faults, change drives, ports and logins. Calls that work on the
 * array pass a lambda to guarded(), which holds the session mutex and hands it the process's
 * Store. Failures come back as status codes, and the text behind them stays in a per-thread string
 * that mvsim_last_error() returns. The hold calls and the journal reader need no Store and go
 * around guarded().
 */
#include "mvsim/mvsim.h"

#include <cstring>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mvsim/control.h"
#include "mvsim/scenario.h"
#include "mvsim/status.h"
#include "session.h"

using namespace mvsim;
namespace st = mvsim::status;

namespace {

thread_local std::string t_error;

// Runs f under the session mutex and maps exceptions to statuses. The mutex is recursive because
// control_store() locks it again on the same thread. That function opens the Store without marking
// the session initialised, so these calls also work before initialize().
template <class F>
uint32_t guarded(F f) {
    t_error.clear();
    std::lock_guard<std::recursive_mutex> session(mvr7::session_mutex());
    try {
        std::string err;
        Store* store = mvr7::control_store(&err);
        if (!store) {
            t_error = err;
            return st::kDatabase;
        }
        uint32_t r = f(*store);
        // A text that f set itself is kept; otherwise the status name stands in.
        if (r && t_error.empty()) t_error = st::name(r);
        return r;
    } catch (ScenarioError& e) {
        t_error = e.what();
        return st::kBadParam;
    } catch (std::bad_alloc&) {
        t_error = "out of memory";
        return st::kOutOfMemory;
    } catch (std::exception& e) {
        t_error = e.what();
        return st::kDatabase;
    }
}

// The size includes the closing NUL: a text of 10 characters reports 11 in needed, and a buffer of
// 10 gets kBufferTooSmall with nothing written. Passing a null out asks for the size alone.
uint32_t copy_out(const std::string& text, char* out, size_t size, size_t* needed) {
    if (needed) *needed = text.size() + 1;
    if (!out || size < text.size() + 1) return st::kBufferTooSmall;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return st::kOk;
}

uint32_t with_wwn(const char* text, Wwn* w) {
    if (!text) return st::kNullPointer;
    auto v = wwn_from_text(text);
    if (!v) {
        t_error = std::string("not a WWN of 16 hexadecimal digits: ") + text;
        return st::kBadParam;
    }
    *w = *v;
    return st::kOk;
}

// An id over 16 bits becomes 0 instead of wrapping: a plain cast would turn 0x10001 into subsystem
// 1.
uint16_t sub16(uint32_t s) { return s > 0xFFFF ? 0 : static_cast<uint16_t>(s); }

}  // namespace

extern "C" {

MVSIM_API uint32_t mvsim_use_db(const char* path) {
    // Drops the open store and the initialised flag; the new path is opened by the next
    // initialize() or guarded() call, so a bad path shows up there.
    mvr7::set_db_path(path ? path : "");
    return st::kOk;
}

MVSIM_API uint32_t mvsim_load_scenario(const char* json) {
    return guarded([&](Store& s) {
        control::init(s, array_from_text(json ? std::string(json) : default_scenario_text()));
        return st::kOk;
    });
}

MVSIM_API uint32_t mvsim_load_scenario_file(const char* path) {
    return guarded([&](Store& s) {
        if (!path) return st::kNullPointer;
        control::init(s, scenario_from_file(path));
        return st::kOk;
    });
}

MVSIM_API uint32_t mvsim_export(char* out, size_t size, size_t* needed) {
    // The lock is released between a sizing call and the copying one, so the text may have grown
    // in the meantime.
    return guarded([&](Store& s) { return copy_out(control::export_state(s).dump(2), out, size, needed); });
}

MVSIM_API uint32_t mvsim_advance_clock(int64_t ms) {
    return guarded([&](Store& s) {
        if (ms < 0) return st::kBadParam;
        control::advance(s, ms);
        return st::kOk;
    });
}

MVSIM_API int64_t mvsim_now(void) {
    int64_t now = 0;
    guarded([&](Store& s) {
        Tx tx(s);
        now = s.now();
        tx.commit();
        return st::kOk;
    });
    // Stays 0 when the store cannot be opened, as the status is dropped here; mvsim_last_error()
    // then has the reason.
    return now;
}

MVSIM_API uint32_t mvsim_hold_call(const char* call) {
    // Null releases the held callers, while an empty string fails the prefix test.
    if (call != nullptr && std::strncmp(call, "r7_", 3) != 0) return st::kBadParam;
    mvr7::SetHold(call);
    return st::kOk;
}

MVSIM_API uint32_t mvsim_held_callers(void) { return mvr7::HeldCallers(); }

MVSIM_API uint32_t mvsim_set_fault(const char* call, uint32_t status, const char* mode, uint32_t count) {
    return guarded([&](Store& s) {
        if (!call || !mode) return st::kNullPointer;
        // run() returns a fired fault's status without running the call's body, so 0 would report
        // success for work never done.
        if (status == 0) {
            t_error = "a fault needs a non-zero status";
            return st::kBadParam;
        }
        if (std::strncmp(call, "r7_", 3) != 0) {
            t_error = std::string("faults apply to r7_* calls, not ") + call;
            return st::kBadParam;
        }
        Fault f;
        f.call = call;
        f.status = status;
        f.count = count;
        std::string m = mode;
        if (m == "next") f.mode = FaultMode::Next;
        else if (m == "after") f.mode = FaultMode::After;
        else if (m == "always") f.mode = FaultMode::Always;
        else {
            t_error = "fault mode must be next, after or always";
            return st::kBadParam;
        }
        control::set_fault(s, f);
        return st::kOk;
    });
}

MVSIM_API uint32_t mvsim_clear_faults(const char* call) {
    return guarded([&](Store& s) {
        control::clear_faults(s, call ? call : "");
        return st::kOk;
    });
}

MVSIM_API uint32_t mvsim_fail_drive(uint32_t sub, uint32_t pd) {
    // Tested before the cast, which would turn 0x10003 into drive 3.
    return guarded([&](Store& s) { return pd > 0xFFFF ? st::kBadId : control::fail_drive(s, sub16(sub), static_cast<uint16_t>(pd)); });
}
MVSIM_API uint32_t mvsim_pull_drive(uint32_t sub, uint32_t pd) {
    return guarded([&](Store& s) { return pd > 0xFFFF ? st::kBadId : control::pull_drive(s, sub16(sub), static_cast<uint16_t>(pd)); });
}
MVSIM_API uint32_t mvsim_insert_drive(uint32_t sub, uint32_t pd) {
    return guarded([&](Store& s) { return pd > 0xFFFF ? st::kBadId : control::insert_drive(s, sub16(sub), static_cast<uint16_t>(pd)); });
}

MVSIM_API uint32_t mvsim_set_port_state(uint32_t sub, uint32_t port, uint32_t state) {
    return guarded([&](Store& s) {
        if (port > 1) return st::kNoPort;
        if (state > 255) return st::kBadParam;
        return control::set_port_state(s, sub16(sub), static_cast<uint8_t>(port), static_cast<uint8_t>(state));
    });
}

MVSIM_API uint32_t mvsim_login(uint32_t sub, uint32_t port, const char* wwn) {
    return guarded([&](Store& s) {
        Wwn w;
        if (auto r = with_wwn(wwn, &w)) return r;
        if (port > 1) return st::kNoPort;
        return control::login(s, sub16(sub), static_cast<uint8_t>(port), w);
    });
}

MVSIM_API uint32_t mvsim_logout(uint32_t sub, uint32_t port, const char* wwn) {
    return guarded([&](Store& s) {
        Wwn w;
        if (auto r = with_wwn(wwn, &w)) return r;
        if (port > 1) return st::kNoPort;
        return control::logout(s, sub16(sub), static_cast<uint8_t>(port), w);
    });
}

MVSIM_API uint32_t mvsim_read_journal(char* out, size_t size, size_t* needed) {
    t_error.clear();
    const char* path = std::getenv("MVSIM_JOURNAL");
    if (!path || !*path) {
        t_error = "MVSIM_JOURNAL is not set";
        return st::kBadState;
    }
    std::ifstream f(path);
    std::stringstream ss;
    // A journal file that cannot be opened reads as empty text, with kOk if the buffer has room
    // for the NUL.
    if (f) ss << f.rdbuf();
    return copy_out(ss.str(), out, size, needed);
}

MVSIM_API const char* mvsim_last_error(void) { return t_error.c_str(); }
MVSIM_API const char* mvsim_status_text(uint32_t status) { return st::name(status); }

}  // extern "C"
