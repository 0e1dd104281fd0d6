// The library's process-wide state and the frame every r7_* call runs in:
// one transaction on the array database, fault injection, settling of the
// running tasks, and one journal line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "mvsim/model.h"
#include "mvsim/store.h"

namespace mvr7 {

// Empties a JSON value without the allocation the library's own destructor makes for
// containers: a destructor that fails to allocate would end the process.
void release_json(nlohmann::json& j) noexcept;

struct Call {
    const char* name;
    nlohmann::json args = nlohmann::json::object();
    bool addressed = true;       // takes a subsystem address
    uint32_t adapter = 0, subsys = 0, word2 = 0;
    bool allowWord2One = false;  // the controller query of discovery passes 1
    uint32_t quietStatus = 0;    // a status not worth a journal line (a wait that goes on)
    bool changes = false;        // the body may change the subsystem (else it only reads it)
    ~Call() { release_json(args); }
};

// Runs `body` on the addressed subsystem inside one transaction. The body
// returns a status and sets `changed` when the subsystem must be saved; a
// refusal (non-zero) never saves the body's edits.
using Body = std::function<uint32_t(mvsim::Subsystem& s, int64_t now, bool& changed)>;
uint32_t run(Call& c, const Body& body);

// Runs `body` with the store only (calls without a subsystem).
using StoreBody = std::function<uint32_t(mvsim::Store& st)>;
uint32_t run_store(Call& c, const StoreBody& body, bool needInit = true);

uint32_t initialize();
uint32_t finalize();

// The store of the control functions: the library's own once initialised,
// else opened on demand. The caller holds session_mutex() for as long as it
// uses the store, so that its transactions never meet an r7_* call's on the
// one connection.
mvsim::Store* control_store(std::string* err);
std::recursive_mutex& session_mutex();

// The hold of mvsim_hold_call: a call of the held name waits at its start, outside the session.
void WaitAtHold(const char* name);
void SetHold(const char* name);
uint32_t HeldCallers();
void set_db_path(const std::string& path);

void journal(const Call& c, uint32_t st, bool fault);
// Whether calls are journaled (MVSIM_JOURNAL names a file): their arguments are built only then.
bool journal_on();

std::string hex(uint64_t v);

}  // namespace mvr7
