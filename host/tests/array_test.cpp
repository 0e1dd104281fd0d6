// vdsraid over the real provider and the simulated array: the built vdsraid as a subprocess on a
// fresh prefix, registering the provider module beside it on first use, with the array seeded
// from a scenario written here (or the built-in one) and changed behind the provider's back with
// arraysim, as an operator at the array's own console would.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../../provider/tests/machine.h"
#include "json_schema.h"
#include "subprocess.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using nlohmann::json;

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

using subprocess::Outcome;
using subprocess::Built;
using subprocess::Quote;
using subprocess::Slurp;

// Eight free 146 GB drives, both ports online with initiators logged in, LMM on and empty, and
// migrations quick enough that an extension ends within a second or two of array time.
constexpr const char* kFreeArray = R"({"subsystems": [{
  "alias": "Test array", "wwn": "2000001B4D560001", "buses": 1, "migrationRate": 100, "rebuildRate": 100,
  "controllers": [{"id": 0, "wwn": "2000001B4D560010", "alias": "Controller A"}],
  "ports": [{"number": 0, "wwn": "2100001B4D560010", "loggedIn": ["2100001B32A1B2C3", "2100001B32A1B2C4"]},
            {"number": 1, "wwn": "2100001B4D560011", "loggedIn": ["2100001B32D4E5F6"]}],
  "drives": [{"id": 0, "capacity": "146GB"}, {"id": 1, "capacity": "146GB"}, {"id": 2, "capacity": "146GB"},
             {"id": 3, "capacity": "146GB"}, {"id": 4, "capacity": "146GB"}, {"id": 5, "capacity": "146GB"},
             {"id": 6, "capacity": "146GB"}, {"id": 7, "capacity": "146GB"}],
  "lmm": {"enabled": true, "entries": []}
}]})";

// A RAID 5 array of three drives and one free drive, no spare: a failed member waits for a
// replacement chosen by the administrator. A rebuild takes 10,000 s of array time: it runs until
// the test moves the array's clock on, however long the sessions before take.
constexpr const char* kReplaceArray = R"({"subsystems": [{
  "alias": "Replace", "wwn": "2000001B4D560003", "rebuildRate": 0.01,
  "controllers": [{"id": 0, "wwn": "2000001B4D560030", "alias": "Controller A"}],
  "ports": [{"number": 0, "wwn": "2100001B4D560030", "loggedIn": ["2100001B32A1B2C3"]},
            {"number": 1, "wwn": "2100001B4D560031"}],
  "drives": [{"id": 0, "capacity": "146GB"}, {"id": 1, "capacity": "146GB"}, {"id": 2, "capacity": "146GB"},
             {"id": 3, "capacity": "146GB"}],
  "arrays": [{"id": 0, "drives": [0, 1, 2], "lds": [{"id": 0, "raid": 5, "size": "100GB", "alias": "Data"}]}]
}]})";

// The provider module beside vdsraid, which registers it on first use.
#ifdef _WIN32
constexpr const char* kProviderModule = "mvhwprv.dll";
#else
constexpr const char* kProviderModule = "libmvhwprv.so";
#endif

class ArrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = mvtest::MakeTempDir("vdsraid-array");
    }
    void TearDown() override {
#ifdef _WIN32
        // The registry and c:\ are the machine's own, shared by the tests of a run: the provider
        // that vdsraid registered goes again, and what it left in c:\.
        Vdsraid({"provider", "unregister", Built(kProviderModule)});
#endif
        mvtest::ClearDriveC(dir_);
        std::filesystem::remove_all(dir_);
    }

    // Seeds the array from `scenario` instead of the built-in one; before the first run only.
    void Scenario(const std::string& scenario) {
        std::ofstream(dir_ + "/scenario.json") << scenario;
        scenario_ = true;
    }

    subprocess::Environment Env() const {
        return {{"VDSRAID_PROVIDER_MODULE", std::nullopt},
                {"MVSIM_SCENARIO", scenario_ ? std::optional(dir_ + "/scenario.json") : std::nullopt},
                {"VDS_PREFIX", dir_},
                {"MVSIM_DB", dir_ + "/array.db"},
                {"MVSIM_JOURNAL", dir_ + "/journal"}};
    }
    Outcome Run(const std::string& exe, const std::vector<std::string>& args, const std::string& input = "") {
        return subprocess::Run(dir_, Env(), Built(exe), args, input);
    }
    Outcome Vdsraid(const std::vector<std::string>& args, const std::string& input = "") {
        return Run(VDSRAID_EXE, args, input);
    }
    // One --json session that must succeed; its documents.
    std::vector<json> Json(const std::string& commands) {
        Outcome r = Vdsraid({"--json", "--no-progress", commands});
        EXPECT_EQ(r.status, 0) << commands << "\n" << r.out << r.err;
        std::vector<json> d = r.docs();
        return d;
    }
    Outcome Arraysim(const std::vector<std::string>& args) { return Run(ARRAYSIM_EXE, args); }
    std::string Script(const std::string& text) {
        const std::string path = dir_ + "/script.txt";
        std::ofstream(path) << text;
        return path;
    }
    // The r7_* calls of the journal that change the array.
    size_t ChangeCalls() const {
        size_t n = 0;
        std::istringstream in(Slurp(dir_ + "/journal"));
        for (std::string line; std::getline(in, line);) {
            const std::string call = json::parse(line).value("call", "");
            for (const char* verb : {"r7_add", "r7_del", "r7_set", "r7_migrate", "r7_startRebuild", "r7_mod"})
                if (call.rfind(verb, 0) == 0) ++n;
        }
        return n;
    }

    std::string dir_;
    bool scenario_ = false;
};

TEST_F(ArrayTest, TheDefaultArraysTree) {
    Outcome r = Vdsraid({"--json", "list providers; list subsystems; list controllers; list drives; list luns; "
                                   "select controller 0; list ports; detail controller; select port 1; detail port; "
                                   "select drive 0; detail drive; select drive 13; detail drive; "
                                   "select lun 0; detail lun verbose; detail subsystem; detail provider"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("registered the hardware provider"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kProviderModule), std::string::npos) << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 18u) << r.out;

    const json& prov = d[0]["providers"];
    ASSERT_EQ(prov.size(), 1u);
    EXPECT_EQ(prov[0]["name"], "Morvane VDS HW Provider 1.0 for FC");
    EXPECT_EQ(prov[0]["type"], 2);
    EXPECT_EQ(prov[0]["selected"], true);

    const json& sub = d[1]["subsystems"];
    ASSERT_EQ(sub.size(), 1u);
    EXPECT_EQ(sub[0]["identification"], "2000001B4D565301");
    EXPECT_NE(sub[0]["friendlyName"].get<std::string>().find("Lab array"), std::string::npos);
    EXPECT_EQ(sub[0]["status"], 1);
    EXPECT_EQ(sub[0]["health"], 1);
    EXPECT_EQ(sub[0]["numberOfInternalBuses"], 2);
    EXPECT_EQ(sub[0]["maxNumberOfSlotsEachBus"], 15);
    EXPECT_EQ(sub[0]["selected"], true);
    EXPECT_EQ(sub[0]["provider"], 0);

    // Both controllers, in a one-shot run (the first build of the tree reads all of them).
    const json& ctl = d[2]["controllers"];
    ASSERT_EQ(ctl.size(), 2u);
    EXPECT_EQ(ctl[0]["friendlyName"], "Controller A");
    EXPECT_EQ(ctl[0]["identification"], "2000001B4D565310");
    EXPECT_EQ(ctl[0]["numberOfPorts"], 2);
    EXPECT_EQ(ctl[1]["friendlyName"], "Controller B");
    EXPECT_EQ(ctl[1]["identification"], "2000001B4D565311");

    // Fourteen drives in bus/slot order: eight of 146 GB on bus 0, six of 300 GB on bus 1, the
    // last of them the global hot spare.
    const json& drives = d[3]["drives"];
    ASSERT_EQ(drives.size(), 14u);
    for (size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(drives[i]["index"], i);
        EXPECT_EQ(drives[i]["size"], i < 8 ? 146000000000ull : 300000000000ull) << i;
        EXPECT_EQ(drives[i]["internalBusNumber"], i < 8 ? 0 : 1) << i;
        EXPECT_EQ(drives[i]["slotNumber"], i < 8 ? i : i - 8) << i;
        EXPECT_EQ(drives[i]["flags"], i == 13 ? 1 : 0) << i;  // VDS_DRF_HOTSPARE
        EXPECT_EQ(drives[i]["status"], 1) << i;
    }
    EXPECT_EQ(drives[0]["identification"], "S/N: 3KR0A001");

    const json& luns = d[4]["luns"];
    ASSERT_EQ(luns.size(), 3u);
    const struct {
        const char* name;
        int type;
        uint64_t size;
        const char* mask;
    } want[] = {{"Exchange", 14, 200000000000ull, "2100001B32A1B2C3"},
                {"Files", 14, 100000000000ull, "2100001B32A1B2C4"},
                {"Boot", 13, 50000000000ull, "2100001B32A1B2C3"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(luns[i]["friendlyName"], want[i].name);
        EXPECT_EQ(luns[i]["type"], want[i].type) << want[i].name;
        EXPECT_GE(luns[i]["size"].get<uint64_t>(), want[i].size) << want[i].name;
        EXPECT_LT(luns[i]["size"].get<uint64_t>(), want[i].size + MiB) << want[i].name;
        EXPECT_EQ(luns[i]["unmaskingList"], want[i].mask) << want[i].name;
        EXPECT_EQ(luns[i]["status"], 1);
        EXPECT_EQ(luns[i]["health"], 1);
    }

    const json& ports = d[6]["ports"];
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0]["friendlyName"], "MV-FC2400 port 0");
    EXPECT_EQ(ports[0]["status"], 1);
    const json& cdetail = d[7]["controller"];
    EXPECT_EQ(cdetail["ports"].size(), 2u);
    EXPECT_EQ(cdetail["associatedLuns"], json::array({0, 1, 2}));
    EXPECT_EQ(d[9]["port"]["friendlyName"], "MV-FC2400 port 1");
    EXPECT_EQ(d[9]["port"]["id"], ports[1]["id"]);

    // Drive 0 carries a stretch of each RAID 5 LUN and the rest of it is free.
    const json& d0 = d[11]["drive"];
    ASSERT_EQ(d0["extents"].size(), 3u) << d0.dump();
    uint64_t total = 0;
    for (const auto& e : d0["extents"]) {
        EXPECT_EQ(e["driveId"], drives[0]["id"]);
        total += e["size"].get<uint64_t>();
    }
    EXPECT_EQ(d0["extents"][0]["lunId"], luns[0]["id"]);
    EXPECT_EQ(d0["extents"][1]["lunId"], luns[1]["id"]);
    EXPECT_EQ(d0["extents"][2]["used"], false);
    EXPECT_LE(total, drives[0]["size"].get<uint64_t>());
    EXPECT_GT(total, drives[0]["size"].get<uint64_t>() - 2 * MiB);  // all but the reserved area
    EXPECT_EQ(d0["luns"], json::array({0, 1}));
    const json& spare = d[13]["drive"];
    EXPECT_EQ(spare["flags"], 1);
    EXPECT_EQ(spare["luns"], json::array());

    // The RAID 5 LUN: one plex over drives 0 to 3, identification data from the array.
    const json& lun = d[15]["lun"];
    EXPECT_EQ(lun["drives"], json::array({0, 1, 2, 3}));
    // Every LUN is active on both controllers of the default array.
    EXPECT_EQ(lun["activeControllers"], json::array({0, 1}));
    const json& ident = lun["identificationData"];
    EXPECT_EQ(ident["vendorId"], "Morvane");
    EXPECT_EQ(ident["productId"], "MV-FC2400");
    EXPECT_FALSE(ident["serialNumber"].get<std::string>().empty());
    ASSERT_GE(ident["deviceIdDescriptor"]["identifiers"].size(), 1u);
    EXPECT_EQ(ident["deviceIdDescriptor"]["identifiers"][0]["identifier"], lun["identification"]);
    ASSERT_EQ(lun["plexes"].size(), 1u);
    EXPECT_EQ(lun["plexes"][0]["type"], 14);
    const json& pext = lun["plexes"][0]["extents"];
    ASSERT_EQ(pext.size(), 4u);
    std::set<std::string> onDrives;
    for (const auto& e : pext) {
        EXPECT_EQ(e["lunId"], lun["id"]);
        EXPECT_EQ(e["used"], true);
        onDrives.insert(e["driveId"]);
    }
    EXPECT_EQ(onDrives, (std::set<std::string>{drives[0]["id"], drives[1]["id"], drives[2]["id"], drives[3]["id"]}));
    EXPECT_EQ(d[16]["subsystem"]["id"], sub[0]["id"]);
    EXPECT_EQ(d[17]["provider"]["id"], prov[0]["id"]);

    // The tree is the array's, not the session's: a second run sees the same, and registers nothing.
    Outcome again = Vdsraid({"--json", "list luns"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(again.err.empty()) << again.err;
    EXPECT_EQ(again.docs().at(0)["luns"].size(), 3u);
}

TEST_F(ArrayTest, TextOutputOfTheDefaultArray) {
    Outcome r = Vdsraid({"list", "luns"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  LUN ###  Status  Health        Size  Type    Name\n"
                         "  -------  ------  -------  ---------  ------  --------\n"
                         "  LUN 0    Online  Healthy  186.26 GB  Parity  Exchange\n"),
              std::string::npos)
        << r.out;
    r = Vdsraid({"list", "drives"});
    EXPECT_NE(r.out.find("  Drive 13   Online  Healthy  279.40 GB  279.40 GB    1     5  HotSpare\n"), std::string::npos)
        << r.out;
}

// One LUN of each type on free drives, through its whole life.
struct LunCase {
    const char* type;
    const char* drives;
    std::vector<size_t> driveIndexes;
    int vdsType;
};

void PrintTo(const LunCase& c, std::ostream* os) { *os << c.type << " on drives " << c.drives; }

class LunLifeTest : public ArrayTest, public ::testing::WithParamInterface<LunCase> {};

TEST_P(LunLifeTest, CreatedListedDetailedMaskedExtendedDeleted) {
    const LunCase& c = GetParam();
    Scenario(kFreeArray);
    const std::string first = std::to_string(c.driveIndexes[0]);
    // Object ids are the provider's of one session: everything compared by id runs in one.
    Outcome created = Vdsraid({"--json", "--no-progress",
                               std::string("list drives; create lun ") + c.type + " size=1GB drives=" + c.drives +
                                   "; list luns; detail lun verbose; select drive " + first + "; detail drive"});
    auto d = created.docs();
    ASSERT_GE(d.size(), 2u) << created.out << created.err;
    ASSERT_EQ(created.status, 0) << created.out << created.err;
    ASSERT_EQ(d.size(), 6u);
    const json drives = d[0]["drives"];
    EXPECT_EQ(d[1]["result"], "S_OK");
    EXPECT_EQ(d[1]["hresult"], 0);
    const json lun0 = d[1]["lun"];
    EXPECT_EQ(lun0["type"], c.vdsType);
    EXPECT_GE(lun0["size"].get<uint64_t>(), GiB);
    EXPECT_LT(lun0["size"].get<uint64_t>(), GiB + 16 * MiB);
    EXPECT_EQ(lun0["selected"], true);  // a new LUN gets focus
    EXPECT_EQ(lun0["status"], 1);
    EXPECT_EQ(lun0["index"], 0);
    ASSERT_EQ(d[2]["luns"].size(), 1u);
    EXPECT_EQ(d[2]["luns"][0]["id"], lun0["id"]);
    EXPECT_EQ(d[2]["luns"][0]["selected"], true);

    const json& lun = d[3]["lun"];
    EXPECT_EQ(lun["id"], lun0["id"]);
    EXPECT_EQ(lun["drives"], json(c.driveIndexes));
    ASSERT_GE(lun["plexes"].size(), 1u);
    std::set<std::string> plexDrives, named;
    for (size_t i : c.driveIndexes) named.insert(drives[i]["id"]);
    for (const auto& plex : lun["plexes"])
        for (const auto& e : plex["extents"]) {
            EXPECT_EQ(e["lunId"], lun["id"]);
            plexDrives.insert(e["driveId"]);
        }
    EXPECT_EQ(plexDrives, named);
    const json& drive = d[5]["drive"];
    EXPECT_EQ(drive["luns"], json::array({0}));
    bool found = false;
    for (const auto& e : drive["extents"])
        if (e["used"] == true && e["lunId"] == lun["id"]) found = true;
    EXPECT_TRUE(found) << drive.dump();

    // A later session finds it as the array keeps it (the ids are new, the WWN is the LUN's).
    d = Json("list luns");
    ASSERT_EQ(d.at(0)["luns"].size(), 1u);
    EXPECT_EQ(d[0]["luns"][0]["identification"], lun0["identification"]);
    EXPECT_EQ(d[0]["luns"][0]["size"], lun0["size"]);
    EXPECT_EQ(d[0]["luns"][0]["selected"], false) << "focus does not outlive a session";

    // Masking: one host, one more, none.
    Outcome masked = Vdsraid({"--json", "select lun 0; unmask lun wwn=2100001B32A1B2C3; "
                                        "unmask lun add wwn=21:00:00:1b:32:a1:b2:c4; unmask lun none"});
    auto md = masked.docs();
    ASSERT_GE(md.size(), 2u) << masked.out << masked.err;
    ASSERT_EQ(masked.status, 0) << masked.out << masked.err;
    ASSERT_EQ(md.size(), 4u);
    EXPECT_EQ(md[1]["lun"]["unmaskingList"], "2100001B32A1B2C3");
    EXPECT_EQ(md[2]["lun"]["unmaskingList"], "2100001B32A1B2C3;2100001B32A1B2C4");
    EXPECT_EQ(md[3]["lun"]["unmaskingList"], "");

    // Extension by migration: how far the LUN's drives allow, then by a given amount.
    Outcome extended = Vdsraid({"--json", "select lun 0; query maxextend; extend lun size=512MB; query maxextend"});
    auto ed = extended.docs();
    ASSERT_GE(ed.size(), 2u) << extended.out << extended.err;
    ASSERT_EQ(extended.status, 0) << extended.out << extended.err;
    ASSERT_EQ(ed.size(), 4u);
    const uint64_t maxAdd = ed[1]["maxBytesToAdd"];
    EXPECT_GT(maxAdd, 512 * MiB);
    EXPECT_EQ(ed[2]["result"], "S_OK");
    EXPECT_GE(ed[2]["lun"]["size"].get<uint64_t>(), lun0["size"].get<uint64_t>() + 512 * MiB);
    EXPECT_LT(ed[2]["lun"]["size"].get<uint64_t>(), lun0["size"].get<uint64_t>() + 512 * MiB + 16 * MiB);
    EXPECT_LE(ed[3]["maxBytesToAdd"].get<uint64_t>(), maxAdd - 512 * MiB);

    // Deletion gives the drives back.
    d = Json("select lun 0; delete lun; list luns; select drive " + first + "; detail drive");
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[1]["result"], "S_OK");
    EXPECT_EQ(d[1]["lun"]["index"], 0);
    EXPECT_EQ(d[2]["luns"].size(), 0u);
    ASSERT_EQ(d[4]["drive"]["extents"].size(), 1u);
    EXPECT_EQ(d[4]["drive"]["extents"][0]["used"], false);
}

INSTANTIATE_TEST_SUITE_P(EachType, LunLifeTest,
                         ::testing::Values(LunCase{"simple", "0", {0}, 10},
                                           LunCase{"stripe", "1,2", {1, 2}, 12},
                                           LunCase{"mirror", "3,4", {3, 4}, 13},
                                           LunCase{"raid", "5,6,7", {5, 6, 7}, 14}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST_F(ArrayTest, SizesTheProviderOffersMatchTheDrives) {
    Scenario(kFreeArray);
    Outcome r = Vdsraid({"--json", "select drive 0; detail drive; query maxsize simple drives=0; "
                                   "query maxsize stripe drives=1,2; query maxsize mirror drives=3,4; "
                                   "query maxsize raid drives=5,6,7"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 6u) << r.out;
    ASSERT_EQ(d[1]["drive"]["extents"].size(), 1u);
    const uint64_t free = d[1]["drive"]["extents"][0]["size"];
    EXPECT_GT(free, 145 * 1000000000ull);
    EXPECT_EQ(d[2]["maxLunSize"], free);
    EXPECT_EQ(d[3]["maxLunSize"], 2 * free);
    EXPECT_EQ(d[4]["maxLunSize"], free);
    EXPECT_EQ(d[5]["maxLunSize"], 2 * free);
}

TEST_F(ArrayTest, CreationInTextShowsProgressAndItsResult) {
    Scenario(kFreeArray);
    Outcome r = Vdsraid({"create lun mirror size=10GB drives=0,1; list luns"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" percent completed\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vdsraid created LUN 0: 10.00 GB, Mirror, on drives 0, 1.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("* LUN 0    Online  Healthy  10.00 GB  Mirror"), std::string::npos) << r.out;

    // Automagic: a fault-tolerant LUN of the provider's choosing, on drives of its choosing.
    Outcome a = Vdsraid({"--json", "--no-progress", "automagic set FTL=true; create lun automagic size=2GB"});
    ASSERT_EQ(a.status, 0) << a.out << a.err;
    auto d = a.docs();
    ASSERT_EQ(d.size(), 2u) << a.out;
    EXPECT_EQ(d[0]["hints"]["FTL"], "true");
    const int type = d[1]["lun"]["type"];
    EXPECT_TRUE(type == 13 || type == 14) << d[1].dump();
    EXPECT_GE(d[1]["lun"]["size"].get<uint64_t>(), 2 * GiB);

    // Every host at once, for a new LUN: the initiators logged in on both ports.
    // (with a stripe of 128 KB, which the array gets in sectors).
    Outcome all = Vdsraid({"--json", "--no-progress",
                           "create lun stripe size=1GB drives=2,3 stripesize=128 unmask=*; detail lun verbose"});
    ASSERT_EQ(all.status, 0) << all.out << all.err;
    EXPECT_EQ(all.docs().at(0)["lun"]["unmaskingList"], "2100001B32A1B2C3;2100001B32A1B2C4;2100001B32D4E5F6");
    EXPECT_EQ(all.docs().at(0)["lun"]["drives"], json::array({2, 3}));
    // Its plex is the whole LUN, with the stripe size asked for.
    const json stripe = all.docs().at(1)["lun"];
    ASSERT_EQ(stripe["plexes"].size(), 1u) << stripe.dump();
    EXPECT_EQ(stripe["plexes"][0]["size"], stripe["size"]);
    EXPECT_EQ(stripe["plexes"][0]["stripeSize"], 128 * 1024);
    EXPECT_EQ(stripe["plexes"][0]["typeName"], "VDS_LPT_STRIPE");
    json lastArray;
    std::istringstream journal(Slurp(dir_ + "/journal"));
    for (std::string line; std::getline(journal, line);)
        if (json call = json::parse(line); call["call"] == "r7_addDiskArray") lastArray = call;
    EXPECT_EQ(lastArray["args"]["ld"]["stripe"], 256) << lastArray.dump();

    // More than the drives hold: the provider's refusal, by name, and nothing is made.
    Outcome big = Vdsraid({"--json", "create lun simple size=10TB drives=5"});
    EXPECT_EQ(big.status, 4);
    auto b = big.docs();
    ASSERT_EQ(b.size(), 1u) << big.out;
    EXPECT_EQ(b[0]["error"]["command"], "create lun");
    // The provider's sizing answers "not enough space" for a LUN that does not fit.
    EXPECT_EQ(b[0]["error"]["name"], "VDS_E_NOT_ENOUGH_SPACE");
    EXPECT_EQ(b[0]["error"]["hresult"], 0x8004240Fu);
    // With what would fit, as the provider worked it out.
    EXPECT_EQ(b[0]["error"]["reason"], "the largest simple LUN on drive 5 (bus 0, slot 5) is 135.97 GB") << big.out;
    EXPECT_EQ(Json("list luns").at(0)["luns"].size(), 3u);
}

// What cannot be made is said alike by the size query and by the creation, with or without a
// size: the code the creation fails with, and the provider's reason. The default array: drive 3
// is a member of the RAID 5 array on drives 0-3; drive 6 gets a simple LUN, a disk array of its
// own; drive 7 is free.
TEST_F(ArrayTest, WhatCannotBeMadeIsSaidAlikeByTheQueryAndTheCreation) {
    ASSERT_EQ(Json("create lun simple size=1GB drives=6").size(), 1u);
    const size_t changes = ChangeCalls();
    struct Case {
        const char* type;
        const char* drives;
        const char* code;
        const char* why;
    } cases[] = {
        {"raid", "7", "VDS_E_NOT_ENOUGH_DRIVE", "a parity LUN needs at least 3 drives: free drive 7 (bus 0, slot 7) is one"},
        {"simple", "3", "VDS_E_NOT_ENOUGH_SPACE",
         "no simple LUN fits on disk array 0 of drives 0, 1, 2, 3 (bus:slot 0:0, 0:1, 0:2, 0:3): a LUN there spans all 4 drives, a simple LUN lies "
         "on one"},
        {"mirror", "6,7", "VDS_E_NOT_ENOUGH_DRIVE",
         "a mirror LUN needs at least 2 drives: disk array 2 has 1, drive 6 (bus 0, slot 6); free drive 7 (bus 0, slot 7) is one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string drives = std::string(" drives=") + c.drives;
        auto q = Json(std::string("query maxsize ") + c.type + drives);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0]["maxLunSize"], 0);
        EXPECT_EQ(q[0]["reason"], c.why);
        EXPECT_EQ(q[0]["reasonName"], c.code);
        for (const char* size : {" size=1GB", ""}) {
            Outcome r = Vdsraid({"--json", "--no-progress", std::string("create lun ") + c.type + size + drives});
            EXPECT_EQ(r.status, 4) << r.out << r.err;
            auto d = r.docs();
            ASSERT_EQ(d.size(), 1u) << r.out;
            EXPECT_EQ(d[0]["error"]["name"], c.code) << size;
            EXPECT_EQ(d[0]["error"]["reason"], c.why) << size;
        }
    }
    // In text, the reason stands under the answer and under the code.
    Outcome text = Vdsraid({"--no-progress", "query maxsize raid drives=7; create lun raid size=1GB drives=7"});
    EXPECT_NE(text.out.find("The largest new LUN of this type is 0 B.\n"
                            "  a parity LUN needs at least 3 drives: free drive 7 (bus 0, slot 7) is one\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.err.find("create lun: VDS_E_NOT_ENOUGH_DRIVE (0x80042410): there are not enough free drives in the "
                            "subsystem for this operation.\n  a parity LUN needs at least 3 drives: free drive 7 (bus 0, slot 7) is one\n"),
              std::string::npos)
        << text.err;

    // More initiators than the array's masking takes: a limit of the array, with its reason.
    std::string many;
    for (int i = 1; i <= 260; ++i) {
        char wwn[17];
        std::snprintf(wwn, sizeof(wwn), "2100%012X", i);
        many += (i > 1 ? ";" : "") + std::string(wwn);
    }
    for (const std::string& command : {"select lun 3; unmask lun wwn=" + many,
                                       "create lun simple size=1GB drives=7 unmask=" + many}) {
        Outcome r = Vdsraid({"--no-progress", command});
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_NE(r.err.find("VDS_E_CONFIG_LIMIT (0x80042538): a limit of the configuration has been reached.\n"
                             "  the unmasking list names more than 128 initiators, as many as one list can\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(ChangeCalls(), changes);
}

TEST_F(ArrayTest, UnmaskingALunOfTheDefaultArray) {
    Outcome r = Vdsraid({"--json", "select lun 1; unmask lun wwn=2100001B32D4E5F6; "
                                   "unmask lun add wwn=21-00-00-1B-32-A1-B2-C3; unmask lun none; "
                                   "unmask lun add wwn=2100001B32A1B2C4"});
    auto d = r.docs();
    ASSERT_GE(d.size(), 2u) << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(d.size(), 5u);
    EXPECT_EQ(d[1]["lun"]["unmaskingList"], "2100001B32D4E5F6");
    EXPECT_EQ(d[2]["lun"]["unmaskingList"], "2100001B32A1B2C3;2100001B32D4E5F6");
    EXPECT_EQ(d[3]["lun"]["unmaskingList"], "");
    EXPECT_EQ(d[4]["lun"]["unmaskingList"], "2100001B32A1B2C4");
    // Every host at once is for a new LUN only; the provider refuses it here, by name.
    Outcome all = Vdsraid({"select lun 1; unmask lun all"});
    EXPECT_EQ(all.status, 4);
    EXPECT_NE(all.err.find("unmask lun: VDS_E_NOT_SUPPORTED (0x80042400): not supported by this provider.\n"),
              std::string::npos)
        << all.err;
    // The LMM table is the array's: a later session and the array's console agree.
    EXPECT_EQ(Json("list luns").at(0)["luns"][1]["unmaskingList"], "2100001B32A1B2C4");
    Outcome show = Arraysim({"--json", "show"});
    ASSERT_EQ(show.status, 0) << show.err;
    size_t mapsOfLd1 = 0;
    const json array = json::parse(show.out);
    for (const auto& e : array["subsystems"][0]["lmm"]["entries"])
        for (const auto& m : e["maps"])
            if (m["ld"] == 1) {
                ++mapsOfLd1;
                EXPECT_EQ(e["initiator"], "2100001B32A1B2C4");
            }
    EXPECT_EQ(mapsOfLd1, 1u) << show.out;
}

TEST_F(ArrayTest, ExtendingALunOfTheDefaultArray) {
    // LUN 2, the mirror on drives 4 and 5, has room left on both.
    Outcome q = Vdsraid({"--json", "select lun 2; query maxextend; query maxextend drives=6,7"});
    auto qd = q.docs();
    ASSERT_GE(qd.size(), 2u) << q.out << q.err;
    ASSERT_EQ(q.status, 0) << q.out << q.err;
    // At least what is left on its own drives; with the free drives it may reach further.
    EXPECT_GT(qd[1]["maxBytesToAdd"].get<uint64_t>(), 80 * GiB);
    EXPECT_GT(qd[2]["maxBytesToAdd"].get<uint64_t>(), 80 * GiB);

    const uint64_t before = Json("list luns").at(0)["luns"][2]["size"];
    Outcome r = Vdsraid({"--json", "select lun 2; extend lun size=10GB; detail lun verbose"});
    auto d = r.docs();
    ASSERT_GE(d.size(), 2u) << r.out << r.err;
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("percent completed"), std::string::npos) << "progress goes to stderr with --json: " << r.err;
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1]["result"], "S_OK");
    const uint64_t after = d[1]["lun"]["size"];
    EXPECT_GE(after, before + 10 * GiB);
    EXPECT_LT(after, before + 10 * GiB + 16 * MiB);
    EXPECT_EQ(d[2]["lun"]["drives"], json::array({4, 5}));
    EXPECT_EQ(d[2]["lun"]["health"], 1);
    EXPECT_EQ(Json("list luns").at(0)["luns"][2]["size"], after);

    // Beyond what any layout of the array allows: the operation's failure, reported by name.
    Outcome tooMuch = Vdsraid({"--json", "--no-progress", "select lun 2; extend lun size=1TB"});
    EXPECT_EQ(tooMuch.status, 4);
    const auto td = tooMuch.docs();
    ASSERT_EQ(td.size(), 2u) << tooMuch.out;
    const json& e = td[1]["error"];
    EXPECT_EQ(e["command"], "extend lun");
    EXPECT_NE(e["name"], "USAGE");
    EXPECT_GE(e["hresult"].get<uint64_t>(), 0x80000000u) << tooMuch.out;
    EXPECT_EQ(Json("list luns").at(0)["luns"][2]["size"], after);
}

TEST_F(ArrayTest, HotSpareOnAndOff) {
    auto d = Json("select drive 7; setflag drive hotspare=true; list drives");
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[1]["drive"]["flags"], 1);
    EXPECT_EQ(d[2]["drives"][7]["flags"], 1);
    EXPECT_EQ(d[2]["drives"][7]["selected"], true);
    // The array keeps it: arraysim and a later session see a spare.
    Outcome show = Arraysim({"--json", "show"});
    ASSERT_EQ(show.status, 0) << show.err;
    const auto spares = json::parse(show.out)["subsystems"][0]["spares"].get<std::set<int>>();
    EXPECT_EQ(spares, (std::set<int>{7, 20})) << show.out;
    d = Json("select drive 7; setflag drive hotspare=false; list drives");
    EXPECT_EQ(d[1]["drive"]["flags"], 0);
    EXPECT_EQ(d[2]["drives"][7]["flags"], 0);
    EXPECT_EQ(d[2]["drives"][13]["flags"], 1);
    // A member of a disk array cannot be a spare: refused by the provider, the array unchanged.
    Outcome member = Vdsraid({"--json", "select drive 0; setflag drive hotspare=true"});
    EXPECT_EQ(member.status, 4);
    ASSERT_EQ(member.docs().size(), 2u) << member.out;
    EXPECT_EQ(member.docs()[1]["error"]["command"], "setflag drive");
    EXPECT_EQ(Json("list drives").at(0)["drives"][0]["flags"], 0);
}

TEST_F(ArrayTest, ADriveOfflineAndOnlineAgain) {
    auto d = Json("select drive 0; offline drive; list drives; list luns");
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[1]["drive"]["status"], 4);
    EXPECT_EQ(d[2]["drives"][0]["status"], 4);  // VDS_DRS_OFFLINE
    // Both RAID 5 LUNs on it have lost their redundancy; the mirror elsewhere has not.
    EXPECT_EQ(d[3]["luns"][0]["health"], 6);  // VDS_H_FAILED_REDUNDANCY
    EXPECT_EQ(d[3]["luns"][1]["health"], 6);
    EXPECT_EQ(d[3]["luns"][2]["health"], 1);
    Outcome show = Arraysim({"show"});
    EXPECT_NE(show.out.find("offline"), std::string::npos) << show.out;

    d = Json("select drive 0; online drive; list drives; list luns");
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[2]["drives"][0]["status"], 1);
    EXPECT_EQ(d[3]["luns"][0]["health"], 1);
    EXPECT_EQ(d[3]["luns"][1]["health"], 1);
}

TEST_F(ArrayTest, AFailedDriveIsReplacedAndTheRebuildEndsWithTheArraysClock) {
    Scenario(kReplaceArray);
    auto d = Json("list luns");
    ASSERT_EQ(d.at(0)["luns"][0]["health"], 1);
    Outcome fail = Arraysim({"fail", "2"});
    ASSERT_EQ(fail.status, 0) << fail.err;
    d = Json("list drives; list luns");
    EXPECT_EQ(d[0]["drives"][2]["status"], 5);  // VDS_DRS_FAILED
    EXPECT_EQ(d[1]["luns"][0]["health"], 6);

    // The replacement is the selected drive, the replaced one is named.
    Outcome r = Vdsraid({"--json", "select drive 3; replace drive=2"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto rd = r.docs();
    ASSERT_EQ(rd.size(), 2u);
    EXPECT_EQ(rd[1]["result"], "S_OK");
    EXPECT_EQ(rd[1]["replaced"], 2);
    EXPECT_EQ(rd[1]["replacement"], 3);

    d = Json("list luns; select lun 0; detail lun");
    EXPECT_EQ(d[0]["luns"][0]["health"], 2);  // VDS_H_REBUILDING
    EXPECT_EQ(d[2]["lun"]["drives"], json::array({0, 1, 3}));

    Outcome clock = Arraysim({"clock", "advance", "3h"});
    ASSERT_EQ(clock.status, 0) << clock.err;
    d = Json("list luns; select drive 2; detail drive");
    EXPECT_EQ(d[0]["luns"][0]["health"], 1);
    EXPECT_EQ(d[2]["drive"]["luns"], json::array());
}

TEST_F(ArrayTest, AScriptGoesOnPastAFailureMarkedNoerr) {
    const std::string body =
        "rem LUN 2 goes, the impossible extension is ignored\n"
        "\n"
        "select lun 2\n"
        "extend lun size=100TB noerr\n"
        "delete lun\n"
        "delete lun noerr\n"
        "list luns\n";
    Outcome r = Vdsraid({"--json", "-s", Script(body)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 5u) << r.out;
    EXPECT_TRUE(d[1].contains("error")) << d[1].dump();  // printed, and ignored
    EXPECT_EQ(d[2]["result"], "S_OK");
    EXPECT_EQ(d[3]["error"]["name"], "USAGE");  // no LUN selected any more: noerr covers it
    EXPECT_EQ(d[4]["luns"].size(), 2u);

    // Without noerr the first failure ends the script with the provider's status.
    Outcome stop = Vdsraid({"-s", Script("select lun 0\nextend lun size=100TB\ndelete lun\n")});
    EXPECT_EQ(stop.status, 4) << stop.err;
    EXPECT_NE(stop.err.find("extend lun: "), std::string::npos) << stop.err;
    EXPECT_EQ(Json("list luns").at(0)["luns"].size(), 2u) << "the script went on after the failure";
}

TEST_F(ArrayTest, TheGuidesScriptRunsAndItsErrorsNameTheirLine) {
    // The guide's script, as it stands there: the comment carries a ';'.
    const std::string guide =
        "rem make two LUNs; an impossible one is tolerated\n"
        "create lun simple size=100TB noerr\n"
        "create lun mirror size=10GB drives=6,7\n"
        "unmask lun wwn=2100001B32A1B2C3\n"
        "create lun raid size=50GB drives=8,9,10\n"
        "list luns\n";
    const std::string path = Script(guide);
    Outcome r = Vdsraid({"--no-progress", "-s", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(path + ":2: create lun: "), std::string::npos) << r.err;  // printed and ignored
    EXPECT_NE(r.out.find("LUN 4"), std::string::npos) << r.out;

    // A failure that stops a script says where; in JSON its document says it too.
    const std::string stops = Script("list luns\n\nselect lun 9\nlist drives\n");
    Outcome s = Vdsraid({"-s", stops});
    EXPECT_EQ(s.status, 5);
    EXPECT_NE(s.err.find(stops + ":3: select lun: there is no LUN 9"), std::string::npos) << s.err;
    Outcome j = Vdsraid({"--json", "-s", stops});
    auto d = j.docs();
    ASSERT_EQ(d.size(), 2u) << j.out;
    EXPECT_EQ(d[1]["error"]["file"], stops);
    EXPECT_EQ(d[1]["error"]["line"], 3);
    Outcome in = Vdsraid({"-s", "-"}, "list luns\nfrobnicate\n");
    EXPECT_NE(in.err.find("standard input:2: frobnicate: unknown command"), std::string::npos) << in.err;
}

TEST_F(ArrayTest, ResultsNameTheDrivesTheLunUses) {
    // Drive 6 then belongs to the mirror's disk array: a LUN on it goes on that array, both drives.
    auto d = Json("create lun mirror size=10GB drives=6,7; create lun stripe size=1GB drives=6; "
                  "extend lun size=1GB drives=10,11");
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0]["lun"]["drives"], json::array({6, 7}));
    EXPECT_FALSE(d[0].contains("diskArrayOf"));
    EXPECT_EQ(d[1]["lun"]["drives"], json::array({6, 7}));
    EXPECT_EQ(d[1]["diskArrayOf"], json::array({6}));
    EXPECT_EQ(d[2]["lun"]["drives"], json::array({6, 7}));
    EXPECT_EQ(d[2]["drivesNotUsed"], json::array({10, 11}));

    Outcome t = Vdsraid({"--no-progress", "create lun stripe size=1GB drives=7; select lun 4; extend lun size=1GB drives=12"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("vdsraid created LUN 5: 1.00 GB, Stripe, on drives 6, 7: the disk array of drive 7.\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("vdsraid extended LUN 4: 3.00 GB, Stripe, on drives 6, 7; drive 12 was not used.\n"),
              std::string::npos)
        << t.out;
}

TEST_F(ArrayTest, ObjectsAreSelectedByWhatTheArrayKeeps) {
    auto d = Json("select lun wwn=60:01:56:53:01:00:00:02; detail lun; select drive serial=9qj1b003; detail drive");
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0]["selected"]["index"], 1);
    EXPECT_EQ(d[1]["lun"]["friendlyName"], "Files");
    EXPECT_EQ(d[2]["selected"]["index"], 10);
    EXPECT_EQ(d[3]["drive"]["identification"], "S/N: 9QJ1B003");
    Outcome none = Vdsraid({"select lun 0; select lun wwn=6001565301000099; detail lun"});
    EXPECT_EQ(none.status, 5);
    EXPECT_NE(none.err.find("there is no LUN with WWN 6001565301000099; the focus is cleared"), std::string::npos)
        << none.err;
    EXPECT_EQ(none.out.find("LUN 0\n  Name"), std::string::npos) << "the detail ran on the old focus";
}

TEST_F(ArrayTest, EveryChangeAnswersWithTheWholeObject) {
    auto d = Json("select drive 4; offline drive; online drive; select drive 7; setflag drive hotspare=true; "
                  "select lun 2; delete lun");
    ASSERT_EQ(d.size(), 7u);
    for (size_t k : {1u, 2u, 4u}) {
        const json& drive = d[k]["drive"];
        for (const char* key : {"id", "identification", "friendlyName", "size", "free", "status", "statusName", "index"})
            EXPECT_TRUE(drive.contains(key)) << k << " " << key << ": " << drive.dump();
    }
    EXPECT_EQ(d[1]["drive"]["status"], 4);
    EXPECT_EQ(d[1]["drive"]["statusName"], "VDS_DRS_OFFLINE");
    EXPECT_EQ(d[1]["drive"]["identification"], "S/N: 3KR0A005");
    EXPECT_EQ(d[2]["drive"]["status"], 1);
    EXPECT_EQ(d[4]["drive"]["flagNames"], "VDS_DRF_HOTSPARE");
    EXPECT_GT(d[4]["drive"]["free"].get<uint64_t>(), 0u);  // a free drive: its usable space is all free
    EXPECT_LT(d[1]["drive"]["free"].get<uint64_t>(), d[4]["drive"]["free"].get<uint64_t>());  // drive 4 holds "Boot"
    // The deleted LUN as it was, so that a script can tell which one went.
    EXPECT_EQ(d[6]["lun"]["identification"], "6001565301000003");
    EXPECT_EQ(d[6]["lun"]["friendlyName"], "Boot");
    EXPECT_EQ(d[6]["lun"]["selected"], false);
    // Names as the table shows them: no padding after the model when the drive has no alias.
    EXPECT_EQ(d[1]["drive"]["friendlyName"], "MVD146FC");
}

TEST_F(ArrayTest, InteractivelyAFailureEndsItsLineButNotTheSession) {
    // The delete was meant for the LUN the failed creation would have made, not for LUN 2.
    Outcome r = Vdsraid({}, "select lun 2\ncreate lun simple size=100TB drives=6; delete lun\n"
                            "lst luns; delete lun\nlist luns\nexit\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("create lun: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("unknown command \"lst\""), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("deleted"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LUN 2    Online  Healthy   46.57 GB  Mirror  Boot"), std::string::npos) << r.out;
}

TEST_F(ArrayTest, UsageErrorsReachNothing) {
    ASSERT_EQ(Vdsraid({"list", "luns"}).status, 0);  // registers the provider, builds the array
    const size_t changesBefore = ChangeCalls();
    const struct {
        const char* commands;
        int status;
        const char* err;
    } cases[] = {
        {"select lun 3", 5, "there is no LUN 3"},
        {"select drive 14", 5, "there is no drive 14"},
        {"detail drive", 5, "no drive is selected"},
        {"delete lun", 5, "no LUN is selected"},
        {"select drive 3; replace drive=14", 5, "there is no drive 14"},
        {"select drive 3; replace drive=3", 5, "cannot replace itself"},
        {"create lun raid size=1GB drives=0,0,1", 5, "listed twice"},
        {"create lun raid size=1GB drives=4,5,99", 5, "there is no drive 99"},
        {"create lun mirror size=ten drives=6,7", 5, "size"},
        {"create lun mirror", 5, "size"},
        {"select lun 0; unmask lun wwn=21000", 5, "is not a WWN"},
        {"select lun 0; extend lun size=-1GB", 5, "size"},
        {"setflag drive hotspare=maybe", 5, "hotspare"},
        {"select lun 0; name lun x", 5, "needs VDS 1.1"},
        {"lst luns", 5, "unknown command"},
    };
    for (const auto& c : cases) {
        Outcome r = Vdsraid({c.commands});
        EXPECT_EQ(r.status, c.status) << c.commands << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.commands << ": " << r.err;
    }
    EXPECT_EQ(ChangeCalls(), changesBefore) << "a usage error reached the array";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--prefix"}, {"--bogus"}, {"-s", "a", "b"}}) {
        Outcome r = Vdsraid(args);
        EXPECT_EQ(r.status, 2) << args[0] << ": " << r.err;
    }
    EXPECT_EQ(Vdsraid({"-s", dir_ + "/no-such-script"}).status, 3);
}

TEST_F(ArrayTest, WhatTheProviderDoesNotOfferIsARefusal) {
    const char* refused[] = {
        "select lun 0; shrink lun size=1GB",        "select lun 0; offline lun",
        "offline subsystem",                         "select controller 0; offline controller",
        "select controller 0; flushcache controller", "select controller 0; reset controller",
        "select lun 0; add plex lun=1",              "select lun 0; break plex=0",
        "select lun 0; recover lun",                 "select lun 0; automagic apply",
        "select lun 0; associate controllers 0",     "select drive 6; maintenance drive blink",
        "select lun 1; unmask lun all",
    };
    for (const char* commands : refused) {
        Outcome r = Vdsraid({commands});
        EXPECT_EQ(r.status, 4) << commands << ": " << r.err;
        EXPECT_NE(r.err.find(": VDS_E_NOT_SUPPORTED (0x80042400): not supported by this provider.\n"), std::string::npos)
            << commands << ": " << r.err;
    }
    // Refused, not half done: the array is as it was.
    auto d = Json("list luns; list drives");
    EXPECT_EQ(d.at(0)["luns"].size(), 3u);
    EXPECT_EQ(d[0]["luns"][1]["unmaskingList"], "2100001B32A1B2C4");
    EXPECT_EQ(d[1]["drives"][6]["status"], 1);
}

#ifndef _WIN32  // a signal sent to another process (host/windows/left-out.txt)
// Ctrl-C during a long wait asks the operation to cancel and reports its answer; the array's
// migration is held still (rate 0) until the test lets it go on.
TEST_F(ArrayTest, InterruptingAnExtensionAsksItToCancel) {
    std::string scenario = kFreeArray;
    scenario.replace(scenario.find("\"migrationRate\": 100"), 20, "\"migrationRate\": 1  ");
    Scenario(scenario);
    Outcome created = Vdsraid({"--json", "--no-progress", "create lun simple size=1GB drives=0"});
    auto cd = created.docs();
    ASSERT_EQ(cd.size(), 1u) << created.out << created.err;
    ASSERT_EQ(created.status, 0) << created.err;

    const std::string out = dir_ + "/ext.out", err = dir_ + "/ext.err";
    const std::string cmd = subprocess::Command(Env(), VDSRAID_EXE) + " " + Quote("select lun 0; extend lun size=1GB") +
                            " >" + Quote(out) + " 2>" + Quote(err) + " </dev/null";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits (for at most a minute) until vdsraid is waiting on the operation: it prints its
    // progress, or it has already ended.
    int raw = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {
        if (Slurp(out).find("percent completed") != std::string::npos) break;
        ended = waitpid(pid, &raw, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (ended) FAIL() << "vdsraid ended before it waited: " << Slurp(out) << Slurp(err);
    kill(pid, SIGINT);
    for (int i = 0; i < 600; ++i) {
        if (Slurp(err).find("cancel") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Whatever the operation answered, it ends once the migration has run its course.
    Arraysim({"clock", "advance", "1h"});
    ASSERT_EQ(waitpid(pid, &raw, 0), pid);
    ASSERT_TRUE(WIFEXITED(raw)) << "vdsraid did not end by itself";
    const std::string e = Slurp(err);
    EXPECT_NE(e.find("extend lun: cancel"), std::string::npos) << e;
    if (WEXITSTATUS(raw) == 0) {
        EXPECT_NE(Slurp(out).find("vdsraid extended LUN 0"), std::string::npos) << Slurp(out);
    } else {
        EXPECT_EQ(WEXITSTATUS(raw), 4);
        EXPECT_NE(e.find("extend lun: VDS_E_"), std::string::npos) << e;
    }
}

#endif

TEST_F(ArrayTest, EveryCommandsDocumentMatchesTheSchema) {
    schema::ExpectEveryDocumentMatches(Built(JSON_SCHEMA).c_str(), [&](const char* input) {
        Outcome r = Vdsraid({"--json", "--no-progress"}, input);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    });
}

}  // namespace
