// Pieces shared by the masking tests: a masking scenario, the simulator's LMM table as text, and
// the library calls of the journal that change or rescan the array, as short texts.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mvsim/mvsim.h"
#include "test_drive_common.h"

namespace masktest {

using namespace objtest;
using json = nlohmann::json;

// Initiator names used by the tests (16 hex digits, most significant byte first).
inline const std::string kP = "2100001B32A1B2C3";
inline const std::string kQ = "2100001B32A1B2C4";
inline const std::string kR = "2100001B32A1B2C5";
inline const std::string kS = "2100001B32A1B2C6";

inline std::string Name(int i) {
    char b[17];
    std::snprintf(b, sizeof b, "2200%012X", i);
    return b;
}

inline std::string Entry(int index, const std::string& initiator, const std::vector<std::pair<int, int>>& maps) {
    std::string m;
    for (size_t i = 0; i < maps.size(); ++i)
        m += std::string(i ? "," : "") + "{\"ld\":" + std::to_string(maps[i].first) +
             ",\"lun\":" + std::to_string(maps[i].second) + "}";
    return "{\"index\":" + std::to_string(index) + ",\"initiator\":\"" + initiator + "\",\"maps\":[" + m + "]}";
}

inline std::string Quoted(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += std::string(i ? "," : "") + "\"" + names[i] + "\"";
    return out;
}

// One subsystem, LDs 0..3 (RAID 1 on drives 0 and 1), the given LMM entries, and the initiators
// logged in on ports 0 and 1.
inline std::string MaskScenario(const std::vector<std::string>& entries, bool enabled = true,
                                const std::vector<std::string>& port0 = {},
                                const std::vector<std::string>& port1 = {}) {
    SubsystemPlan s;
    s.wwn = "2000000000000E0E";
    s.controllers = {ControllerJson(0, "5000000000000E01", "left"), ControllerJson(1, "5000000000000E02", "right")};
    s.ports = {"{\"number\":0,\"wwn\":\"2100000000000E01\",\"loggedIn\":[" + Quoted(port0) + "]}",
               "{\"number\":1,\"wwn\":\"2100000000000E02\",\"loggedIn\":[" + Quoted(port1) + "]}"};
    s.drives = DriveList(2);
    s.arrays = {Array(0, {0, 1},
                      {Ld(0, "1", "64MiB"), Ld(1, "1", "64MiB"), Ld(2, "1", "64MiB"), Ld(3, "1", "64MiB")})};
    std::string e;
    for (size_t i = 0; i < entries.size(); ++i) e += (i ? "," : "") + entries[i];
    std::string j = s.Json();
    j = j.substr(0, j.size() - 1) + ",\"lmm\":{\"enabled\":" + (enabled ? "true" : "false") + ",\"entries\":[" + e +
        "]}}";
    return "{\"subsystems\":[" + j + "]}";
}

// The simulator's LMM table of subsystem 1: "index initiator ld:lun,ld:lun" per entry, in index order.
struct LmmState {
    bool enabled = false;
    std::vector<std::string> entries;
};

inline LmmState ReadLmm() {
    LmmState st;
    size_t needed = 0;
    mvsim_export(nullptr, 0, &needed);
    std::string text(needed, '\0');
    EXPECT_EQ(0u, mvsim_export(text.data(), text.size(), &needed)) << mvsim_last_error();
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    json j = json::parse(text);
    const json& lmm = j["subsystems"][0]["lmm"];
    st.enabled = lmm["enabled"].get<bool>();
    for (const auto& e : lmm["entries"]) {
        std::string line = std::to_string(e["index"].get<int>()) + " " + e["initiator"].get<std::string>();
        std::string maps;
        for (const auto& m : e["maps"])
            maps += std::string(maps.empty() ? "" : ",") + std::to_string(m["ld"].get<int>()) + ":" +
                    std::to_string(m["lun"].get<int>());
        st.entries.push_back(line + (maps.empty() ? "" : " " + maps));
    }
    return st;
}

// The journal's calls as short texts, keeping the calls named in `which`:
//   "add INITIATOR maps", "set INDEX maps", "del INDEX", "lmm ENABLED", "scan DELAY", "discover",
//   "get FIRST/COUNT", "ports PORT"; a failed call ends with " !STATUS".
inline std::vector<std::string> Calls(const std::string& journal, const std::set<std::string>& which) {
    std::vector<std::string> out;
    std::istringstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("call")) continue;
        const std::string call = j["call"].get<std::string>();
        if (!which.count(call)) continue;
        const json& a = j.contains("args") ? j["args"] : json::object();
        auto maps = [&]() {
            std::string m;
            if (a.contains("maps"))
                for (const auto& x : a["maps"])
                    m += std::string(m.empty() ? "" : ",") + std::to_string(x["ld"].get<int>()) + ":" +
                         std::to_string(x["lun"].get<int>());
            return m;
        };
        std::string t;
        if (call == "r7_addLMMEntry")
            t = "add " + a.value("initiator", std::string()) + " " + maps();
        else if (call == "r7_setLMMEntry")
            t = "set " + std::to_string(a.value("index", -1)) + " " + maps();
        else if (call == "r7_delLMMEntry")
            t = "del " + std::to_string(a.value("index", -1));
        else if (call == "r7_setControllerSettings")
            t = "lmm " + std::to_string(a.value("lmmEnabled", -1));
        else if (call == "r7_scanForExistingDevice")
            t = "scan " + std::to_string(a.value("delay", -1));
        else if (call == "r7_discover")
            t = "discover";
        else if (call == "r7_getLMMTable")
            t = "get " + std::to_string(a.value("firstIndex", -1)) + "/" + std::to_string(a.value("count", -1));
        else if (call == "r7_FCGetPortLoggedInDevices")
            t = "ports " + std::to_string(a.value("port", -1));
        else
            t = call;
        const uint32_t status = j.value("status", 0u);
        if (status != 0) t += " !" + std::to_string(status);
        out.push_back(t);
    }
    return out;
}

// What changes the array or rescans it.
inline const std::set<std::string> kChanges = {"r7_addLMMEntry",           "r7_setLMMEntry", "r7_delLMMEntry",
                                               "r7_setControllerSettings", "r7_scanForExistingDevice",
                                               "r7_discover"};

}  // namespace masktest
