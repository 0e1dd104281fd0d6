// One pass, one read: a discovery or refresh reads each record of the array once, and what the
// tree shows is the same as when every LUN read the LMM table and its array for itself.
//
// The tree of each example scenario (docs/scenarios/) is written out as text: every property,
// unmasking list, extent, plex and identification datum, and the trace lines the objects write
// about themselves, with object ids numbered in the order they first appear and the trace's
// time and thread prefix cut. provider/tests/golden/ holds that text as the module wrote it when
// every LUN still read for itself; MV_WRITE_GOLDEN=1 writes it anew from the module under test,
// MV_RAW_TRACE=DIR keeps each scenario's whole trace there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "machine.h"
#include "scenarios.h"
#include "test_drive_common.h"

#ifndef MV_SCENARIO_DIR
#error "MV_SCENARIO_DIR must name docs/scenarios"
#endif
#ifndef MV_GOLDEN_DIR
#error "MV_GOLDEN_DIR must name provider/tests/golden"
#endif

using namespace objtest;

namespace {

std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Object ids as "#n", numbered in the order they first appear in one dump.
class Ids {
public:
    std::string operator()(const GUID& g) {
        static const GUID zero{};
        if (IsEqualGUID(g, zero)) return "#0";
        std::string text = GuidText(g);
        auto it = m_ids.find(text);
        if (it == m_ids.end()) it = m_ids.emplace(text, "#" + std::to_string(m_ids.size() + 1)).first;
        return it->second;
    }
    // The same numbering for the ids as the trace prints them.
    std::string InText(const std::string& line) {
        // FormatGuid's form: {0x0179b0a8, 0x13ec, 0x439b, {0xab, 0x97, ...}}
        static const std::regex guid("\\{0x[0-9a-fA-F]{8}, 0x[0-9a-fA-F]{4}, 0x[0-9a-fA-F]{4}, \\{(0x[0-9a-fA-F]{2}, ){7}0x[0-9a-fA-F]{2}\\}\\}");
        std::string out;
        auto begin = std::sregex_iterator(line.begin(), line.end(), guid);
        size_t at = 0;
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            out += line.substr(at, it->position() - at);
            std::string key = it->str();
            auto found = m_byText.find(key);
            if (found == m_byText.end()) found = m_byText.emplace(key, "#t" + std::to_string(m_byText.size() + 1)).first;
            out += found->second;
            at = it->position() + it->length();
        }
        return out + line.substr(at);
    }

private:
    std::map<std::string, std::string> m_ids;
    std::map<std::string, std::string> m_byText;
};

std::string W(const wchar_t* w) { return w ? "\"" + WideToUtf8(w) + "\"" : "null"; }

class OneRead : public TreeFixture {
protected:
    std::string Dump() {
        Ids ids;
        std::ostringstream o;
        for (auto& sub : SubSystems()) {
            VDS_SUB_SYSTEM_PROP sp{};
            o << "subsystem hr=" << std::hex << sub->GetProperties(&sp) << std::dec;
            o << " id=" << ids(sp.id) << " name=" << W(sp.pwszFriendlyName) << " ident=" << W(sp.pwszIdentification)
              << " flags=" << sp.ulFlags << " stripes=" << sp.ulStripeSizeFlags << " status=" << sp.status
              << " health=" << sp.health << " buses=" << sp.sNumberOfInternalBuses
              << " slots=" << sp.sMaxNumberOfSlotsEachBus << " ctrls=" << sp.sMaxNumberOfControllers
              << " rebuild=" << sp.sRebuildPriority << "\n";
            CoTaskMemFree(sp.pwszFriendlyName);
            CoTaskMemFree(sp.pwszIdentification);
            for (auto& c : Controllers(sub)) {
                VDS_CONTROLLER_PROP cp{};
                o << " controller hr=" << std::hex << c->GetProperties(&cp) << std::dec << " id=" << ids(cp.id)
                  << " name=" << W(cp.pwszFriendlyName) << " ident=" << W(cp.pwszIdentification)
                  << " status=" << cp.status << " health=" << cp.health << " ports=" << cp.sNumberOfPorts << "\n";
                for (SHORT p = 0; p < cp.sNumberOfPorts; ++p) {
                    VDS_PORT_PROP pp{};
                    o << "  port " << p << " hr=" << std::hex << c->GetPortProperties(p, &pp) << std::dec
                      << " id=" << ids(pp.id) << " name=" << W(pp.pwszFriendlyName)
                      << " ident=" << W(pp.pwszIdentification) << " status=" << pp.status << "\n";
                    CoTaskMemFree(pp.pwszFriendlyName);
                    CoTaskMemFree(pp.pwszIdentification);
                }
                CoTaskMemFree(cp.pwszFriendlyName);
                CoTaskMemFree(cp.pwszIdentification);
            }
            for (auto& d : Drives(sub)) {
                DriveProps dp;
                o << " drive hr=" << std::hex << d->GetProperties(&dp.p) << std::dec << " id=" << ids(dp.p.id)
                  << " size=" << dp.p.ullSize << " name=" << W(dp.p.pwszFriendlyName)
                  << " ident=" << W(dp.p.pwszIdentification) << " flags=" << dp.p.ulFlags
                  << " status=" << dp.p.status << " health=" << dp.p.health << " bus=" << dp.p.sInternalBusNumber
                  << " slot=" << dp.p.sSlotNumber << "\n";
                for (auto& e : ExtentsOf(d))
                    o << "  extent drive=" << ids(e.id) << " lun=" << ids(e.LunId) << " size=" << e.ullSize
                      << " used=" << e.bUsed << "\n";
            }
            for (auto& l : Luns(sub)) {
                LunProps lp;
                o << " lun hr=" << std::hex << l->GetProperties(&lp.p) << std::dec << " id=" << ids(lp.p.id)
                  << " size=" << lp.p.ullSize << " name=" << W(lp.p.pwszFriendlyName)
                  << " ident=" << W(lp.p.pwszIdentification) << " unmask=" << W(lp.p.pwszUnmaskingList)
                  << " flags=" << lp.p.ulFlags << " type=" << lp.p.type << " status=" << lp.p.status
                  << " health=" << lp.p.health << " transition=" << lp.p.TransitionState
                  << " rebuild=" << lp.p.sRebuildPriority << "\n";
                VDS_LUN_INFORMATION li{};
                HRESULT hr = l->GetIdentificationData(&li);
                o << "  info hr=" << std::hex << hr << std::dec;
                if (SUCCEEDED(hr)) {
                    auto s = [](const char* c) { return c ? std::string("\"") + c + "\"" : std::string("null"); };
                    o << " type=" << (int)li.m_DeviceType << " bus=" << li.m_BusType << " vendor=" << s(li.m_szVendorId)
                      << " product=" << s(li.m_szProductId) << " rev=" << s(li.m_szProductRevision)
                      << " serial=" << s(li.m_szSerialNumber) << " sig=" << GuidText(li.m_diskSignature)
                      << " interconnects=" << li.m_cInterconnects;
                    for (ULONG k = 0; k < li.m_deviceIdDescriptor.m_cIdentifiers; ++k) {
                        const auto& id = li.m_deviceIdDescriptor.m_rgIdentifiers[k];
                        o << " [" << id.m_CodeSet << "," << id.m_Type << ",";
                        for (ULONG b = 0; b < id.m_cbIdentifier; ++b) {
                            char hex[3];
                            std::snprintf(hex, sizeof hex, "%02X", id.m_rgbIdentifier[b]);
                            o << hex;
                        }
                        o << "]";
                        CoTaskMemFree(id.m_rgbIdentifier);
                    }
                    CoTaskMemFree(li.m_deviceIdDescriptor.m_rgIdentifiers);
                    CoTaskMemFree(li.m_szVendorId);
                    CoTaskMemFree(li.m_szProductId);
                    CoTaskMemFree(li.m_szProductRevision);
                    CoTaskMemFree(li.m_szSerialNumber);
                    for (ULONG k = 0; k < li.m_cInterconnects; ++k) {
                        CoTaskMemFree(li.m_rgInterconnects[k].m_pbPort);
                        CoTaskMemFree(li.m_rgInterconnects[k].m_pbAddress);
                    }
                    CoTaskMemFree(li.m_rgInterconnects);
                }
                o << "\n";
                IEnumVdsObject* e = nullptr;
                if (SUCCEEDED(l->QueryPlexes(&e)) && e) {
                    for (auto& x : As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex)) {
                        VDS_LUN_PLEX_PROP xp{};
                        o << "  plex hr=" << std::hex << x->GetProperties(&xp) << std::dec << " id=" << ids(xp.id)
                          << " size=" << xp.ullSize << " type=" << xp.type << " status=" << xp.status
                          << " health=" << xp.health << " transition=" << xp.TransitionState
                          << " flags=" << xp.ulFlags << " stripe=" << xp.ulStripeSize
                          << " rebuild=" << xp.sRebuildPriority << "\n";
                        for (auto& ex : ExtentsOf(x))
                            o << "   extent drive=" << ids(ex.id) << " lun=" << ids(ex.LunId)
                              << " size=" << ex.ullSize << " used=" << ex.bUsed << "\n";
                    }
                }
            }
        }
        return o.str();
    }

    // The lines the tree's objects write about themselves, in order: everything but the lines
    // of the reads themselves (which read, how often, into what buffer), the time and thread
    // prefix cut and the object ids numbered.
    static std::string TreeTrace(const std::string& trace) {
        static const char* const kReadLines[] = {
            "GetAllLunMaps", "_appendLmmTable", "LMM Table size", "LUN Map Tables", "All LUN Map table info",
            "_GetLunConfig", "r7_",
        };
        Ids ids;
        std::istringstream in(trace);
        std::ostringstream out;
        std::string line;
        while (std::getline(in, line)) {
            // The bytes of a data dump (object ids among them); its title line with the size stays.
            if (line.size() > 6 && line[0] == '\t' &&
                ((std::isxdigit((unsigned char)line[1]) && line[5] == ' ' && line[6] == ' ') ||
                 line.compare(1, 4, "... ") == 0))
                continue;
            bool skip = false;
            for (const char* r : kReadLines)
                if (line.find(r) != std::string::npos) skip = true;
            if (skip) continue;
            // "2026-12-26 06:37:49.026 [27248] ": time and thread.
            if (line.size() > 25 && line[4] == '-' && line[10] == ' ' && line[24] == '[') {
                const size_t end = line.find("] ", 24);
                if (end != std::string::npos) line.erase(0, end + 2);
            }
            out << (line.find("{0x") != std::string::npos ? ids.InText(line) : line) << "\n";
        }
        return out.str();
    }

    // The tree as loaded, refreshed and rediscovered, each under its heading.
    void LoadRefreshAndRediscover(std::string* text) {
        ASSERT_EQ(S_OK, Load());
        *text = "== loaded\n" + Dump();
        ASSERT_EQ(S_OK, HwProvider()->Refresh());
        *text += "== refreshed\n" + Dump();
        ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
        *text += "== reenumerated\n" + Dump();
    }
};

constexpr size_t kTraceTextLimit = 1u << 20;

class OneReadScenario : public OneRead, public ::testing::WithParamInterface<std::string> {};

TEST_P(OneReadScenario, TreeAndTraceAsWhenEveryLunReadForItself) {
#ifdef _WIN32
    GTEST_SKIP() << "the texts were taken from the Linux build's module";
#endif
    const std::string name = GetParam();
    SetScenario(ReadText(std::filesystem::path(MV_SCENARIO_DIR) / (name + ".json")));
    std::string text;
    ASSERT_NO_FATAL_FAILURE(LoadRefreshAndRediscover(&text));
    if (const char* raw = std::getenv("MV_RAW_TRACE")) std::ofstream(std::string(raw) + "/" + name + ".log") << Trace();
    std::string trace = TreeTrace(Trace());
    // The largest trace is kept as its length and digest: its text would be megabytes; the
    // smaller scenarios show any difference line by line.
    if (trace.size() > kTraceTextLimit) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : trace) h = (h ^ c) * 1099511628211ull;
        char digest[64];
        std::snprintf(digest, sizeof digest, "%zu bytes, digest %016llx\n", trace.size(), (unsigned long long)h);
        trace = digest;
    }
    text += "== trace\n" + trace;

    const auto golden = std::filesystem::path(MV_GOLDEN_DIR) / (name + ".txt");
    if (std::getenv("MV_WRITE_GOLDEN")) {
        std::filesystem::create_directories(golden.parent_path());
        std::ofstream(golden, std::ios::binary) << text;
        GTEST_SKIP() << "written " << golden;
    }
    const std::string want = ReadText(golden);
    ASSERT_FALSE(want.empty()) << golden;
    if (want != text) {
        // The first line that differs says more than two pages of text.
        std::istringstream a(want), b(text);
        std::string la, lb;
        int n = 1;
        while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++n;
        FAIL() << name << ": line " << n << " differs\n  was: " << la << "\n  now: " << lb;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, OneReadScenario,
                         ::testing::Values("default", "degraded", "large", "lmm", "migration", "ports",
                                           "raid-levels", "rebuild", "two-subsystems"));

// The first line where two dumps differ, or "" when they are the same.
std::string FirstDifference(const std::string& want, const std::string& got) {
    if (want == got) return "";
    std::istringstream a(want), b(got);
    std::string la, lb;
    int n = 1;
    while (std::getline(a, la) && std::getline(b, lb) && la == lb) ++n;
    return "line " + std::to_string(n) + "\n  want: " + la + "\n  got:  " + lb;
}

// Without a trace a refresh keeps what it made from a record it is given again. The tree is
// still the one the golden text shows, loaded, refreshed and rediscovered.
class UntracedScenario : public OneRead, public ::testing::WithParamInterface<std::string> {};

TEST_P(UntracedScenario, TreeAsTheTracedOneShowedIt) {
#ifdef _WIN32
    GTEST_SKIP() << "the texts were taken from the Linux build's module";
#endif
    const std::string name = GetParam();
    SetScenario(ReadText(std::filesystem::path(MV_SCENARIO_DIR) / (name + ".json")));
    std::ofstream(mvtest::DriveC(m_dir) + "mvvds10_fc.conf") << "TraceLevel=0\n";
    std::string text;
    ASSERT_NO_FATAL_FAILURE(LoadRefreshAndRediscover(&text));
    std::string want = ReadText(std::filesystem::path(MV_GOLDEN_DIR) / (name + ".txt"));
    want = want.substr(0, want.find("== trace\n"));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ("", FirstDifference(want, text));
}

INSTANTIATE_TEST_SUITE_P(Scenarios, UntracedScenario,
                         ::testing::Values("default", "large", "lmm", "raid-levels", "two-subsystems"));

// Without a trace, each kind of record that changed underneath reaches the tree at the next
// refresh, the ones that did not change keep what was made from them, and the tree is the one a
// fresh load of the changed array shows.
struct Change {
    const char* name;
    void (*apply)(nlohmann::json& sub);
};

class UntracedRefresh : public OneRead, public ::testing::WithParamInterface<Change> {};


TEST_P(UntracedRefresh, ShowsWhatAFreshLoadShows) {
    const auto before = nlohmann::json::parse(ReadText(std::filesystem::path(MV_SCENARIO_DIR) / "default.json"));
    auto after = before;
    GetParam().apply(after["subsystems"][0]);
    std::ofstream(mvtest::DriveC(m_dir) + "mvvds10_fc.conf") << "TraceLevel=0\n";
    SetScenario(before.dump());
    ASSERT_EQ(S_OK, Load());
    const std::string old = Dump();
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    SetScenario(after.dump());
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    const std::string refreshed = Dump();
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    EXPECT_EQ("", FirstDifference(refreshed, Dump())) << "a second refresh of the same array";
    ASSERT_EQ(S_OK, Unload());
    ASSERT_EQ(S_OK, Load());
    EXPECT_EQ("", FirstDifference(Dump(), refreshed)) << "a fresh load against the refreshed tree";
    EXPECT_TRUE(old != refreshed) << "the change does not show in the tree";
}

const Change kChanges[] = {
    {"LdAlias", [](nlohmann::json& s) { s["arrays"][0]["lds"][1]["alias"] = "Renamed"; }},
    {"LdWriteThrough", [](nlohmann::json& s) { s["arrays"][0]["lds"][0]["writeThrough"] = true; }},
    {"SubsystemVendorAndModel", [](nlohmann::json& s) {
         s["vendor"] = "Othervane";
         s["model"] = "MV-FC9000";
     }},
    {"LmmMaps", [](nlohmann::json& s) { s["lmm"]["entries"][1]["maps"].push_back({{"ld", 0}, {"lun", 1}}); }},
    {"FreeDriveCapacity", [](nlohmann::json& s) { s["drives"][13]["capacity"] = "600GB"; }},
    {"ArrayMemberCapacity", [](nlohmann::json& s) { s["drives"][0]["capacity"] = "300GB"; }},
};

INSTANTIATE_TEST_SUITE_P(Changes, UntracedRefresh, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
// ---------------------------------------------------------------- each record read once

namespace {

// The configurations whose refresh is counted: the example scenarios, and the benchmarks'
// shapes ("bench_" names), each its own test so that the largest has the time bound to itself.
// The example scenarios are read with the trace on, so that the traced paths are counted too.
// The benchmarks' shapes are read without it: the largest one's trace is some 95 % of its time,
// and the journal, not the trace, is what is counted.
const char* const kConfigs[] = {
    "default", "degraded", "large", "lmm", "migration", "ports", "raid_levels", "rebuild", "two_subsystems",
    "bench_small", "bench_medium", "bench_largest", "bench_scale16", "bench_scale64", "bench_scale256",
};

std::string ConfigJson(const std::string& name) {
    if (name == "bench_small") return bench::ScenarioJson(bench::Small());
    if (name == "bench_medium") return bench::ScenarioJson(bench::Medium());
    if (name == "bench_largest") return bench::ScenarioJson(bench::Largest());
    if (name.rfind("bench_scale", 0) == 0) return bench::ScenarioJson(bench::Scaling(std::stoi(name.substr(11))));
    std::string file = name;
    std::replace(file.begin(), file.end(), '_', '-');
    return ReadText(std::filesystem::path(MV_SCENARIO_DIR) / (file + ".json"));
}

class OneReadCounts : public OneRead, public ::testing::WithParamInterface<const char*> {};

TEST_P(OneReadCounts, ARefreshReadsEachRecordOnce) {
    const std::string name = GetParam();
    const std::string json = ConfigJson(name);
    ASSERT_FALSE(json.empty()) << name;
    const bool traced = name.rfind("bench_", 0) != 0;
    SetScenario(json);
    // The module reads its configuration as it is loaded.
    std::ofstream(mvtest::DriveC(m_dir) + "mvvds10_fc.conf") << (traced ? "TraceLevel=3\n" : "TraceLevel=0\n");
    ASSERT_EQ(S_OK, Load());
    const size_t mark = Journal().size();
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    std::istringstream in(Journal().substr(mark));
    std::map<std::string, int> calls;
    std::map<std::string, int> requests;
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line);
        const std::string call = j["call"];
        ++calls[call];
        // The request: the call, the subsystem and what was asked for (not the reply).
        auto args = j["args"];
        args.erase("records");
        args.erase("size");
        ++requests[call + " " + j["address"].dump() + " " + args.dump()];
    }
    for (const auto& kv : requests) EXPECT_EQ(1, kv.second) << "asked again: " << kv.first;
    const auto least = bench::LeastRecordReads(json);
    for (const auto& kv : least) EXPECT_EQ(kv.second, calls[kv.first]) << kv.first;
    // Besides those, only the controllers' records: per subsystem their list and the
    // revision record.
    int others = 0;
    for (const auto& kv : calls)
        if (!least.count(kv.first)) {
            EXPECT_EQ("r7_getControllerInfo", kv.first);
            others += kv.second;
        }
    EXPECT_LE(others, 2 * least.at("r7_getSubsystemInfo"));
    ASSERT_EQ(S_OK, Unload());
}

INSTANTIATE_TEST_SUITE_P(Configurations, OneReadCounts, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
