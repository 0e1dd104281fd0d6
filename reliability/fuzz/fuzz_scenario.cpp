// The scenario loader over arbitrary JSON text: a scenario is taken or refused with a
// ScenarioError; one that is taken writes out as a scenario that reads back the same.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "mvsim/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<mvsim::Subsystem> subs;
    try {
        subs = mvsim::scenario_from_text(text);
    } catch (const mvsim::ScenarioError&) {
        return 0;
    }
    const nlohmann::json once = mvsim::scenario_to_json(subs);
    std::vector<mvsim::Subsystem> again;
    try {
        again = mvsim::scenario_from_json(once);
    } catch (const mvsim::ScenarioError& e) {
        std::fprintf(stderr, "a written scenario is refused: %s\n%s\n", e.what(), once.dump().c_str());
        __builtin_trap();
    }
    if (mvsim::scenario_to_json(again) != once) __builtin_trap();
    return 0;
}
