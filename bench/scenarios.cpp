/*
 * Turns a handful of counts into the JSON text of a simulated array configuration, and works out
 * from such text the fewest library reads that loading it takes. A fixed or scaled shape goes
 * through ScenarioJson, which numbers the subsystems from 1 and has Subsystem lay out drives,
 * arrays, LUNs and host mappings for each. LeastRecordReads goes the other way: it parses the text
 * and counts what it finds, with defaults for absent keys. The WWN helpers serve the generated
 * text and outside callers alike, so a benchmark can name a host that the scenario already maps.
 */
#include "scenarios.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace bench {

namespace {

constexpr int kSlotsPerBus = 15;

// The mask holds the first number to two hex digits, so a %02X cannot widen the 16-digit names.
// The second number is not masked and has to fit its own field.
std::string Hex(const char* fmt, int a, int b) {
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, a & 0xFF, b);
    return buf;
}

nlohmann::json Subsystem(const Shape& sh, int k) {
    using nlohmann::json;
    if (sh.drives < 1 || sh.drives > 255 || sh.luns < 0 || sh.luns > 256 || sh.lmmEntries > 128 ||
        sh.arrayWidth < 3 || sh.arrayWidth > 16)
        throw std::invalid_argument("shape outside the data model");
    json s;
    s["wwn"] = Hex("2000001B4D56%02X%02X", k, 1);
    s["alias"] = "Bench " + std::to_string(k);
    // Rounds up to whole buses: 14 drives need 1, 60 need 4 and 255 need 17.
    s["buses"] = std::max(1, (sh.drives + kSlotsPerBus - 1) / kSlotsPerBus);
    s["migrationRate"] = 10;
    s["rebuildRate"] = 10;
    s["controllers"] = json::array();
    s["ports"] = json::array();
    for (int c = 0; c < 2; ++c) {
        s["controllers"].push_back({{"id", c},
                                    {"wwn", Hex("2000001B4D56%02X%02X", k, 0x10 + c)},
                                    {"alias", c == 0 ? "Controller A" : "Controller B"},
                                    {"revision", {3, 1}},
                                    {"kind", 2}});
        json logged = json::array();
        // The ports number their hosts in one run, as the LMM entries below do. With 2 per port,
        // port 0 holds hosts 0 and 1 and port 1 holds 2 and 3, so the first LMM entries belong to
        // hosts that are logged in.
        for (int i = 0; i < sh.initiatorsPerPort; ++i) logged.push_back(KnownInitiator(k, c * sh.initiatorsPerPort + i));
        s["ports"].push_back({{"number", c},
                              {"wwn", Hex("2100001B4D56%02X%02X", k, 0x10 + c)},
                              {"state", 0},
                              {"name", "port " + std::to_string(c)},
                              {"loggedIn", logged}});
    }
    s["drives"] = json::array();
    for (int d = 0; d < sh.drives; ++d) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "B%02X%05d", k & 0xFF, d);
        s["drives"].push_back({{"id", d},
                               {"bus", d / kSlotsPerBus},
                               {"slot", d % kSlotsPerBus},
                               {"model", "MVD146FC"},
                               {"serial", serial},
                               {"capacity", "146GB"}});
    }
    int arrays = sh.arrays > 0 ? sh.arrays : (sh.drives - sh.spares) / sh.arrayWidth;
    // A wish for more arrays than the drives beside the spares can fill is cut down. 60 drives
    // with 1 spare at width 6 allow 9, so the 8 of Medium stand.
    arrays = std::min(arrays, (sh.drives - sh.spares) / sh.arrayWidth);
    // Dividing upwards finds the fullest array: 256 LUNs on 32 arrays give 8. LUNs without any
    // array are refused first, which also keeps zero out of the divisor.
    if (sh.luns > 0 && (arrays <= 0 || (sh.luns + arrays - 1) / arrays > 32))
        throw std::invalid_argument("too many LUNs for the arrays (32 per array)");
    s["arrays"] = json::array();
    for (int a = 0; a < arrays; ++a) {
        json members = json::array();
        for (int j = 0; j < sh.arrayWidth; ++j) members.push_back(a * sh.arrayWidth + j);
        json lds = json::array();
        // Deals the LUNs out in turn: with 4 LUNs on 2 arrays, array 0 gets 0 and 2, array 1 gets
        // 1 and 3.
        for (int ld = a; ld < sh.luns; ld += arrays)
            lds.push_back({{"id", ld}, {"raid", 5}, {"size", "8GB"}, {"alias", "LD " + std::to_string(ld)}});
        s["arrays"].push_back({{"id", a}, {"drives", members}, {"lds", lds}});
    }
    s["spares"] = json::array();
    for (int i = 0; i < sh.spares; ++i) s["spares"].push_back(arrays * sh.arrayWidth + i);
    json entries = json::array();
    // Capped at the LUN count, so the modulo below cannot give one entry the same LUN twice.
    const int maps = std::min(sh.mapsPerEntry, sh.luns);
    for (int e = 0; e < sh.lmmEntries && sh.luns > 0; ++e) {
        json m = json::array();
        for (int j = 0; j < maps; ++j) m.push_back({{"ld", (e * maps + j) % sh.luns}, {"lun", j}});
        entries.push_back({{"index", e}, {"initiator", KnownInitiator(k, e)}, {"maps", m}});
    }
    s["lmm"] = {{"enabled", true}, {"entries", entries}};
    return s;
}

}  // namespace

Shape Small() {
    Shape s;
    s.subsystems = 1;
    s.drives = 14;
    s.luns = 4;
    s.arrayWidth = 4;
    s.arrays = 2;
    s.spares = 1;
    s.lmmEntries = 4;
    s.mapsPerEntry = 2;
    s.initiatorsPerPort = 2;
    return s;
}

Shape Medium() {
    Shape s;
    s.subsystems = 4;
    s.drives = 60;
    s.luns = 64;
    s.arrayWidth = 6;
    s.arrays = 8;
    s.spares = 1;
    s.lmmEntries = 32;
    s.mapsPerEntry = 4;
    s.initiatorsPerPort = 8;
    return s;
}

Shape Largest() {
    Shape s;
    s.subsystems = 16;
    s.drives = 255;
    s.luns = 256;
    s.arrayWidth = 7;
    s.arrays = 32;
    s.spares = 1;
    s.lmmEntries = 128;
    s.mapsPerEntry = 8;
    s.initiatorsPerPort = 16;
    return s;
}

Shape Scaling(int n) {
    Shape s;
    s.subsystems = 1;
    s.drives = std::min(n, 255);
    s.luns = n;
    s.arrayWidth = 4;
    // Zero lets Subsystem derive the arrays from the drives: n = 64 gives 16 arrays of 4 LUNs.
    // With n from 1 to 3 no array fits and ScenarioJson throws.
    s.arrays = 0;
    s.spares = 0;
    s.lmmEntries = std::min(n / 2, 128);
    s.mapsPerEntry = 2;
    s.initiatorsPerPort = 2;
    return s;
}

std::string ScenarioJson(const Shape& shape) {
    nlohmann::json root;
    root["subsystems"] = nlohmann::json::array();
    for (int k = 1; k <= shape.subsystems; ++k) root["subsystems"].push_back(Subsystem(shape, k));
    return root.dump(1);
}

std::string KnownInitiator(int k, int i) { return Hex("2100001BAA%02X%04X", k, i); }
std::string NewInitiator(int k, int i) { return Hex("2200001BBB%02X%04X", k, i); }

std::map<std::string, int> LeastRecordReads(const std::string& scenarioJson) {
    using nlohmann::json;
    const json scenario = json::parse(scenarioJson);
    std::map<std::string, int> n;
    for (const auto& s : scenario.at("subsystems")) {
        // One controller of kind 3 takes the whole subsystem out of the count; a controller
        // without a kind reads as 2.
        bool served = true;
        for (const auto& c : s.value("controllers", json::array()))
            if (c.value("kind", 2) == 3) served = false;
        if (!served) continue;
        const int drives = static_cast<int>(s.value("drives", json::array()).size());
        const int buses = s.value("buses", 2);
        const json arrays = s.value("arrays", json::array());
        int lds = 0;
        for (const auto& a : arrays) lds += static_cast<int>(a.value("lds", json::array()).size());
        const int entries = s.contains("lmm") ? static_cast<int>(s["lmm"].value("entries", json::array()).size()) : 0;
        n["r7_getSubsystemInfo"] += 1;
        n["r7_FCGetPortInformation"] += static_cast<int>(s.value("ports", json::array()).size());
        // A list that exactly fills its last batch counts one read more, unless the cap is reached
        // first: 14 drives take 1 read, and 60 drives on 4 buses take 4, not 5.
        n["r7_getPhyDrvInfo"] += std::min(drives / 15 + 1, buses);
        n["r7_getLogDrvInfo"] += std::min(lds / 16 + 1, 16);
        n["r7_getDiskArrayConfig"] += static_cast<int>(arrays.size());
        // Same rule with pages of 8: 32 entries count 5 reads, while 128 would count 17 and are
        // capped at 16.
        if (lds > 0) n["r7_getLMMTable"] += std::min(entries / 8 + 1, 16);
    }
    return n;
}

bool IsRecordRead(const std::string& call) {
    static const char* const kNames[] = {"r7_getSubsystemInfo", "r7_FCGetPortInformation", "r7_getPhyDrvInfo",
                                         "r7_getLogDrvInfo",    "r7_getDiskArrayConfig",   "r7_getLMMTable",
                                         "r7_getControllerInfo"};
    for (const char* n : kNames)
        if (call == n) return true;
    return false;
}

}  // namespace bench
