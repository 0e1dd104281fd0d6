// Operations of the array's own console and of the test hooks: each one is a
// transaction on the store (load, settle running tasks, change, save).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mvsim/model.h"
#include "mvsim/store.h"

namespace mvsim::control {

// Opens the array at `path` (making its directory), filling a new one from
// $MVSIM_SCENARIO or the built-in scenario. Throws StoreError / ScenarioError.
std::unique_ptr<Store> open(const std::string& path);
// Starting over from a damaged file: moves it (and its journal) to PATH.damaged, so that the next
// open makes a new one. Throws StoreError when it cannot be moved.
void set_aside(const std::string& path);

// Replaces every subsystem with the scenario's (running tasks go too; faults stay).
void init(Store& st, const std::vector<Subsystem>& subs);
// The state as a scenario; running tasks are settled first.
nlohmann::json export_state(Store& st);
// Every subsystem after settling running tasks.
std::vector<Subsystem> snapshot(Store& st, int64_t* now = nullptr);

// Statuses as the library's (status.h).
uint32_t fail_drive(Store& st, uint16_t sub, uint16_t pd);
uint32_t pull_drive(Store& st, uint16_t sub, uint16_t pd);
uint32_t insert_drive(Store& st, uint16_t sub, uint16_t pd);
uint32_t set_port_state(Store& st, uint16_t sub, uint8_t port, uint8_t state);
uint32_t login(Store& st, uint16_t sub, uint8_t port, const Wwn& w);
uint32_t logout(Store& st, uint16_t sub, uint8_t port, const Wwn& w);
void advance(Store& st, int64_t ms);
void set_fault(Store& st, const Fault& f);
void clear_faults(Store& st, const std::string& call);
std::vector<Fault> faults(Store& st);

}  // namespace mvsim::control
