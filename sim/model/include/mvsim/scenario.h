// Scenario files: JSON descriptions of whole arrays, read into the model and
// written back out of it. Every refusal names the key path that is wrong.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mvsim/model.h"

namespace mvsim {

struct ScenarioError : std::runtime_error {
    ScenarioError(const std::string& path, const std::string& what)
        : std::runtime_error(path + ": " + what), keyPath(path) {}
    std::string keyPath;
};

// Throws ScenarioError.
std::vector<Subsystem> scenario_from_json(const nlohmann::json& j);
std::vector<Subsystem> scenario_from_text(const std::string& text);
std::vector<Subsystem> scenario_from_file(const std::string& path);
// The text of a scenario file (ScenarioError when it cannot be read).
std::string scenario_text(const std::string& path);
// The array the tests' hooks set (mvsim_load_scenario, MVSIM_SCENARIO): a scenario, or
// {"subsystems": []} for an array without any subsystem, which no scenario file describes; a key
// given twice counts with its last value there, as the tests build these texts by adding keys.
std::vector<Subsystem> array_from_text(const std::string& text);
nlohmann::json scenario_to_json(const std::vector<Subsystem>& subs);

const std::string& default_scenario_text();

// "146GB", "64KiB", 1024 ... -> bytes. Throws ScenarioError with `path`.
uint64_t parse_size(const nlohmann::json& v, const std::string& path);

}  // namespace mvsim
