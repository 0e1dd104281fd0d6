// Scenario files and the database file, without the library on top.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>

#include "mvsim/control.h"
#include "mvsim/engine.h"
#include "mvsim/rules.h"
#include "mvsim/scenario.h"
#include "mvsim/store.h"

#include <sqlite3.h>

namespace {

using namespace mvsim;
using nlohmann::json;

// Tests the scenario reader and the database store directly, without the r7 calls. Scenario tests
// start from the small valid document built here, change one thing, and check either the parsed
// subsystems or the key path named in the refusal. Store tests work in a temporary directory and
// often open one file through two connections, so that what one has kept is checked against what
// the other committed. Reads and writes go through a Tx, and a Tx that ends without commit rolls
// its changes back. The final test loads the example scenarios from disk.
json base() {
    return json::parse(R"({"subsystems":[{"wwn":"2000001B4D560001",
      "drives":[{"id":0,"capacity":"10GiB"},{"id":1,"capacity":"10GiB"},{"id":2,"capacity":"10GiB"}],
      "arrays":[{"id":0,"drives":[0,1],"lds":[{"id":0,"raid":1,"size":"1GiB"}]}],
      "lmm":{"entries":[{"initiator":"2100001B32A1B2C3","maps":[{"ld":0,"lun":0}]}]}}]})");
}

// One broken variant of base() and the path its refusal has to name. The edit is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct BadScenario {
    const char* what;
    void (*edit)(json&);
    const char* keyPath;
};

// Each edit should break a single rule, since only one key path is expected. For example, 11GiB is
// too large because the RAID 1 pair in base() holds only as much as one 10GiB drive.
const BadScenario kBad[] = {
    {"unknown top key", [](json& j) { j["colour"] = 1; }, "$.colour"},
    {"unknown drive key", [](json& j) { j["subsystems"][0]["drives"][1]["colour"] = "red"; },
     "subsystems[0].drives[1].colour"},
    {"drive in two arrays", [](json& j) {
         // Drive 1 already belongs to array 0, so the refusal points at the first drive of the
         // second array, where the clash appears.
         j["subsystems"][0]["arrays"].push_back({{"id", 1}, {"drives", {1, 2}}});
     }, "subsystems[0].arrays[1].drives[0]"},
    {"LD too large", [](json& j) { j["subsystems"][0]["arrays"][0]["lds"][0]["size"] = "11GiB"; },
     "subsystems[0].arrays[0].lds[0].size"},
    {"RAID 5 on two drives", [](json& j) { j["subsystems"][0]["arrays"][0]["lds"][0]["raid"] = 5; },
     "subsystems[0].arrays[0].lds[0].raid"},
    {"unknown level code", [](json& j) { j["subsystems"][0]["arrays"][0]["lds"][0]["raid"] = "0x42"; },
     "subsystems[0].arrays[0].lds[0].raid"},
    {"short WWN", [](json& j) { j["subsystems"][0]["wwn"] = "2000001B4D56"; }, "subsystems[0].wwn"},
    {"bad size unit", [](json& j) { j["subsystems"][0]["drives"][2]["capacity"] = "10 furlongs"; },
     "subsystems[0].drives[2].capacity"},
    {"two drives in one slot", [](json& j) {
         // The other drives in base() give no slot, so this collides with a place handed out by
         // default.
         j["subsystems"][0]["drives"][2]["slot"] = 0;
         j["subsystems"][0]["drives"][2]["bus"] = 0;
     }, "subsystems[0].drives[2].slot"},
    {"LD id twice", [](json& j) {
         j["subsystems"][0]["arrays"][0]["lds"].push_back({{"id", 0}, {"raid", 1}, {"size", "1GiB"}});
     }, "subsystems[0].arrays[0].lds[1].id"},
    {"LD id above 255", [](json& j) { j["subsystems"][0]["arrays"][0]["lds"][0]["id"] = 256; },
     "subsystems[0].arrays[0].lds[0].id"},
    {"spare in an array", [](json& j) { j["subsystems"][0]["spares"] = {0}; }, "subsystems[0].spares[0]"},
    {"map of a missing LD", [](json& j) { j["subsystems"][0]["lmm"]["entries"][0]["maps"][0]["ld"] = 4; },
     "subsystems[0].lmm.entries[0].maps[0].ld"},
    {"LUN number 256", [](json& j) { j["subsystems"][0]["lmm"]["entries"][0]["maps"][0]["lun"] = 256; },
     "subsystems[0].lmm.entries[0].maps[0].lun"},
    {"bad drive state", [](json& j) { j["subsystems"][0]["drives"][0]["state"] = "sleepy"; },
     "subsystems[0].drives[0].state"},
    {"stripe not a power of two", [](json& j) { j["subsystems"][0]["arrays"][0]["lds"][0]["stripe"] = "48KiB"; },
     "subsystems[0].arrays[0].lds[0].stripe"},
    {"three ports", [](json& j) {
         j["subsystems"][0]["ports"] = json::array({{{"wwn", "2100001B4D560001"}}, {{"wwn", "2100001B4D560002"}},
                                                    {{"wwn", "2100001B4D560003"}}});
     }, "subsystems[0].ports"},
    {"drive without capacity", [](json& j) { j["subsystems"][0]["drives"][0].erase("capacity"); },
     "subsystems[0].drives[0].capacity"},
    // An identity names one LD, each half of it alone too.
    {"two LDs with one WWN", [](json& j) {
         auto& lds = j["subsystems"][0]["arrays"][0]["lds"];
         // The second LD gets a serial number of its own, leaving the WWN as the only clash.
         lds[0]["wwn"] = "6001560001000009";
         lds.push_back({{"id", 1}, {"raid", 1}, {"size", "1GiB"}, {"wwn", "6001560001000009"}, {"serial", "X"}});
     }, "subsystems[0].arrays[0].lds[1].wwn"},
    {"two LDs with one serial number", [](json& j) {
         auto& lds = j["subsystems"][0]["arrays"][0]["lds"];
         lds[0]["serial"] = "SAME";
         lds.push_back({{"id", 1}, {"raid", 1}, {"size", "1GiB"}, {"serial", "SAME"}});
     }, "subsystems[0].arrays[0].lds[1].serial"},
};

TEST(Scenario, RefusalsNameTheKeyPath) {
    // If base() itself were refused, the refusals below would prove nothing about the edits.
    ASSERT_NO_THROW(scenario_from_json(base()));
    for (auto& b : kBad) {
        json j = base();
        b.edit(j);
        try {
            scenario_from_json(j);
            ADD_FAILURE() << b.what << ": accepted";
        } catch (ScenarioError& e) {
            EXPECT_EQ(e.keyPath, b.keyPath) << b.what << ": " << e.what();
            // The path must also be in the message text, not just in the exception's field.
            EXPECT_NE(std::string(e.what()).find(b.keyPath), std::string::npos);
        }
    }
}

// Refusals that only the text shows: the parsed document has lost them (a key given twice keeps
// its last value) or never forms (a number beyond any range).
TEST(Scenario, TextRefusalsNameTheKeyPath) {
    // A valid subsystem, so that in the cases built from it the fault lies in the text around it.
    const std::string sub = R"({"wwn":"2000001B4D560001","drives":[{"id":0,"capacity":"1GiB"}]})";
    const struct {
        std::string text;
        const char* keyPath;
        const char* reason;
    } cases[] = {
        {R"({"subsystems":[]})", "subsystems", "1 to 16 subsystems"},
        {R"({"subsystems":[)" + sub + "],\"subsystems\":[" + sub + "]}", "subsystems", "key given twice"},
        {R"({"subsystems":[)" + sub + R"(,{"wwn":"2000001B4D560002","buses":1,"buses":2}]})",
         "subsystems[1].buses", "key given twice"},
        {R"({"subsystems":[{"wwn":"2000001B4D560001","drives":[{"id":0,"capacity":"1GiB"},)"
         R"({"id":1,"capacity":"1GiB","id":2}]}]})",
         "subsystems[0].drives[1].id", "key given twice"},
        {R"({"subsystems":[{"wwn":"2000001B4D560001","buses":1E400}]})", "subsystems[0].buses", "not JSON"},
        {R"({"subsystems":[{"wwn":"2000001B4D560001","drives":[{"id":0,"capacity":")" + std::string(5000, '9') +
             "\"}]}]}",
         "subsystems[0].drives[0].capacity", "size too large"},
        {"{\"subsystems\":[", "subsystems[0]", "not JSON"},
        {"[1,", "[0]", "not JSON"},
        {"", "$", "not JSON"},
    };
    for (const auto& c : cases) {
        try {
            scenario_from_text(c.text);
            // Cut to 120 characters because one case carries a number of 5000 digits.
            ADD_FAILURE() << c.text.substr(0, 120) << ": accepted";
        } catch (ScenarioError& e) {
            EXPECT_EQ(e.keyPath, c.keyPath) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
    // Seventeen subsystems are one too many; sixteen are fine.
    json j = json::object();
    j["subsystems"] = json::array();
    for (int i = 0; i < 17; ++i) {
        // Room for 16 hex digits and the closing null: a prefix of 12 digits and the index as 4
        // more.
        char w[17];
        std::snprintf(w, sizeof w, "2000001B4D56%04X", i);
        j["subsystems"].push_back({{"wwn", w}});
    }
    EXPECT_THROW(scenario_from_text(j.dump()), ScenarioError);
    // Removes the element at index 16, the seventeenth, and leaves exactly the permitted maximum.
    j["subsystems"].erase(16);
    EXPECT_EQ(scenario_from_text(j.dump()).size(), 16u);
}

TEST(Scenario, SizesAndWwnsAsPeopleWriteThem) {
    // A bare number counts bytes. GB is decimal and GiB binary: 1.5GiB is 1.5 * 1073741824 =
    // 1610612736. A space before the unit and lower-case units are accepted.
    struct { json v; uint64_t bytes; } sizes[] = {
        {1024, 1024}, {"146GB", 146000000000ull}, {"64KiB", 65536}, {"1.5GiB", 1610612736ull}, {"512 B", 512},
        {"2tb", 2000000000000ull}};
    for (auto& s : sizes) EXPECT_EQ(parse_size(s.v, "x"), s.bytes) << s.v.dump();
    EXPECT_THROW(parse_size("-1GB", "x"), ScenarioError);
    EXPECT_THROW(parse_size(true, "x"), ScenarioError);
    auto w = wwn_from_text("2100001b32a1b2c3");
    // The parse result may be empty, so it is checked before it is dereferenced.
    ASSERT_TRUE(w);
    // The first two hex digits become byte 0. Lower-case input is accepted, but text is written
    // back in upper case.
    EXPECT_EQ((*w)[0], 0x21);
    EXPECT_EQ((*w)[7], 0xC3);
    EXPECT_EQ(wwn_to_text(*w), "2100001B32A1B2C3");
}

TEST(Scenario, PortsLeftOutAreThereWithoutALink) {
    json j = base();
    // Only port 1 is given, so port 0 has to be filled in, ahead of it and with a WWN that differs
    // from the subsystem's.
    j["subsystems"][0]["ports"] = json::parse(R"([{"number":1,"wwn":"2100001B4D560099","state":0}])");
    auto subs = scenario_from_text(j.dump());
    ASSERT_EQ(subs[0].ports.size(), 2u);
    EXPECT_EQ(subs[0].ports[0].number, 0);
    EXPECT_EQ(subs[0].ports[0].state, kPortStateNoLink);
    EXPECT_NE(subs[0].ports[0].wwn, subs[0].wwn);
    EXPECT_EQ(subs[0].ports[1].state, 0);
    EXPECT_EQ(subs[0].ports[1].wwn[7], 0x99);
}

TEST(Scenario, DefaultShowsEveryKindOfObject) {
    auto subs = scenario_from_text(default_scenario_text());
    ASSERT_EQ(subs.size(), 1u);
    auto& s = subs[0];
    EXPECT_EQ(s.controllers.size(), 2u);
    EXPECT_EQ(s.ports.size(), 2u);
    EXPECT_EQ(s.ports[0].loggedIn.size() + s.ports[1].loggedIn.size(), 3u);
    EXPECT_EQ(s.drives.size(), 14u);
    ASSERT_EQ(s.arrays.size(), 2u);
    EXPECT_EQ(s.arrays[0].members.size(), 4u);
    EXPECT_EQ(s.arrays[0].lds.size(), 2u);
    EXPECT_EQ(s.arrays[1].lds[0].raid, rules::kRaid1);
    EXPECT_EQ(s.spares.size(), 1u);
    EXPECT_TRUE(s.lmmEnabled);
    EXPECT_EQ(s.lmm.size(), 2u);
    size_t free = 0;
    // Adds 1 for each drive that is neither member nor spare. Of 14 drives, four are in array 0,
    // one is a spare and 7 are free, which leaves two for the RAID 1 array.
    for (auto& d : s.drives) free += !s.arrayOf(d.id) && !s.spareOf(d.id);
    EXPECT_EQ(free, 7u);
}

// The identities of LDs a scenario leaves without one are made up once the ones it gives are
// known: an exported array (its LDs carry what the counter made) beside a new one reads back
// with every WWN and serial number once.
TEST(Scenario, MadeUpIdentitiesAreNeverOnesTheScenarioGives) {
    json j = base();
    // A fourth drive, so that drives 2 and 3 can form a second RAID 1 pair.
    j["subsystems"][0]["drives"].push_back({{"id", 3}, {"capacity", "10GiB"}});
    // What the counter makes first on this subsystem, given to an LD listed after one without.
    const json exported = scenario_to_json(scenario_from_json(base()))["subsystems"][0]["arrays"][0]["lds"][0];
    for (const char* given : {"wwn", "serial"}) {
        SCOPED_TRACE(given);
        json k = j;
        // LD 1 is given one of those values while LD 0, listed earlier, has none. Making up
        // identities in list order without looking ahead would give both LDs the same one.
        json ld = {{"id", 1}, {"raid", 1}, {"size", "1GiB"}, {given, exported[given]}};
        k["subsystems"][0]["arrays"].push_back({{"id", 1}, {"drives", {2, 3}}, {"lds", {ld}}});
        std::vector<Subsystem> subs;
        ASSERT_NO_THROW(subs = scenario_from_json(k));
        std::set<Wwn> wwns;
        std::set<std::string> serials;
        for (auto* l : subs[0].allLds()) {
            // insert reports false in second when the value is already in the set, which is how a
            // duplicate shows.
            EXPECT_TRUE(wwns.insert(l->wwn).second) << "LD " << l->id;
            EXPECT_TRUE(serials.insert(l->serial).second) << "LD " << l->id;
        }
        // The given identity has to stay with LD 1; it is the made-up one that must give way.
        if (std::string(given) == "wwn") EXPECT_EQ(wwn_to_text(subs[0].ld(1)->wwn), exported["wwn"]);
        else EXPECT_EQ(subs[0].ld(1)->serial, exported["serial"]);
    }
}

TEST(Scenario, ExportReadsBackTheSame) {
    auto subs = scenario_from_text(default_scenario_text());
    auto j = scenario_to_json(subs);
    auto again = scenario_from_json(j);
    // Compares two exports rather than the export with the original text, because an export may
    // spell out values the text leaves to defaults.
    EXPECT_EQ(scenario_to_json(again), j);
}

// A temporary directory for database files. The scenario variable is cleared so that new databases
// do not take their content from the surrounding shell.
class DbFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mvsimdbXXXXXX";
        dir = mkdtemp(tmpl);
        unsetenv("MVSIM_SCENARIO");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(DbFile, CorruptOrForeignFilesAreRefused) {
    std::string junk = dir + "/junk.db";
    // The temporary stream closes at the end of the statement, so the junk is on disk before Store
    // opens it.
    std::ofstream(junk) << std::string(4096, 'x');
    try {
        Store s(junk);
        ADD_FAILURE() << "junk accepted";
    } catch (StoreError& e) {
        EXPECT_NE(std::string(e.what()).find(junk), std::string::npos) << e.what();
    }
    // An SQLite file of another program.
    std::string other = dir + "/other.db";
    {
        // The inner scope closes the store before its file is copied.
        Store mine(dir + "/mine.db");
    }
    {
        std::filesystem::copy_file(dir + "/mine.db", other);
    }
    {
        // Shows that the copy is accepted under its new name, so the refusal further down can only
        // come from the changed version.
        Store s(other);   // ours: accepted
    }
    std::string foreign = dir + "/foreign.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
        // A valid SQLite file that holds a table, but none of the store's own.
        sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    EXPECT_THROW(Store s(foreign), StoreError);
    // Ours, but of another schema version.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
        // SQLite keeps user_version in the file header, so this changes the version and leaves the
        // tables as they are.
        sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    try {
        Store s(other);
        ADD_FAILURE() << "version 2 accepted";
    } catch (StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("schema version 2"), std::string::npos) << e.what();
    }
}

// Values that a damaged page (or another program) leaves and that SQLite itself takes: each is
// refused at the next open, naming the file and what is wrong, and the file is left unchanged.
TEST_F(DbFile, ValuesTheSchemaDoesNotAllowAreRefused) {
    // SQLite column types are mostly preferences, so these updates succeed. The cases cover text
    // in a number column, a null, a WWN of 7 bytes instead of 8, and a serial ending in C3, which
    // opens a two-byte UTF-8 character that never finishes.
    const struct {
        const char* sql;
        const char* why;
    } cases[] = {
        {"UPDATE drive SET capacity='large' WHERE id=0", "values of the wrong kind in table drive"},
        {"UPDATE drive SET model=NULL WHERE id=1", "values of the wrong kind in table drive"},
        {"UPDATE controller SET wwn=x'01020304050607'", "values of the wrong kind in table controller"},
        {"UPDATE subsystem SET migration_rate='fast'", "values of the wrong kind in table subsystem"},
        {"UPDATE drive SET serial=CAST(x'41C3' AS TEXT) WHERE id=2", "a text that is not UTF-8 in table drive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        const std::string path = dir + "/v.db";
        // Each case starts from a new database, so damage from an earlier one cannot cause the
        // refusal.
        std::filesystem::remove(path);
        // The returned store is dropped at once; the call only creates and fills the file.
        control::open(path);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // An UPDATE that matches no row still returns SQLITE_OK, so this makes sure that something
        // was really damaged.
        ASSERT_GT(sqlite3_changes(db), 0);
        sqlite3_close(db);
        try {
            Store st(path);
            ADD_FAILURE() << "accepted";
        } catch (DamagedStore& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST_F(DbFile, NewDatabaseComesFromTheScenarioVariable) {
    std::string sc = dir + "/sc.json";
    std::ofstream(sc) << R"({"subsystems":[{"wwn":"2000001B4D560077","drives":[{"id":3,"capacity":"1GiB"}]}]})";
    setenv("MVSIM_SCENARIO", sc.c_str(), 1);
    // The directories sub/dir do not exist yet, so opening has to create them as well.
    auto st = control::open(dir + "/sub/dir/array.db");
    // Cleared before the second open, which must take its content from the file and not from the
    // scenario.
    unsetenv("MVSIM_SCENARIO");
    auto subs = control::snapshot(*st);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].wwn[7], 0x77);
    EXPECT_EQ(subs[0].drives[0].id, 3);
    // Opening it again keeps what is there.
    st.reset();
    auto again = control::open(dir + "/sub/dir/array.db");
    EXPECT_EQ(control::snapshot(*again)[0].wwn[7], 0x77);
}

TEST_F(DbFile, ClockAndFaultsAreShared) {
    auto a = control::open(dir + "/a.db");
    // A second connection to the same file, standing in for another process.
    Store b(dir + "/a.db");
    int64_t t0;
    {
        Tx tx(b);
        t0 = b.now();
        tx.commit();
    }
    control::advance(*a, 3600 * 1000);
    {
        Tx tx(b);
        // At least an hour, not exactly: the check leaves room for time passing between the two
        // readings.
        EXPECT_GE(b.now() - t0, 3600 * 1000);
        tx.commit();
    }
    uint32_t status = 0;
    {
        // b has read that no fault is set: what it keeps of that goes with a's commit.
        Tx tx(b, TxMode::Read);
        EXPECT_FALSE(b.takeFault("r7_addSpare", &status));
        tx.commit();
    }
    // Status 5, due after one more call: the first takeFault lets the call through, the second
    // reports 5, and the third finds the fault used up.
    control::set_fault(*a, {"r7_addSpare", 5, FaultMode::After, 1});
    Tx tx(b);
    EXPECT_FALSE(b.takeFault("r7_addSpare", &status));
    EXPECT_TRUE(b.takeFault("r7_addSpare", &status));
    EXPECT_EQ(status, 5u);
    EXPECT_FALSE(b.takeFault("r7_addSpare", &status));
    tx.commit();
}

// A change writes only what it changed: after each edit below, saved and committed by one
// connection, a connection of its own (nothing kept) reads the very state the writer saved, and
// so does the writer from what it kept. The edits move drives between arrays and spares (the
// tables' unique columns), shift positions, and touch every table.
TEST_F(DbFile, EveryChangeLeavesTheWholeStateInTheFile) {
    auto a = control::open(dir + "/a.db");
    const uint16_t n = a->subsystems().at(0);
    struct Edit {
        const char* what;
        void (*edit)(Subsystem&);
    };
    // The edits build on each other, each starting from what the previous one saved, so their
    // order matters. Later ones rely on array 9 being last in the list and on the task having been
    // made.
    const Edit edits[] = {
        {"nothing", [](Subsystem&) {}},
        {"the subsystem's own values", [](Subsystem& s) {
             s.alias = "renamed";
             s.nextSerial += 7;
             s.lmmEnabled = !s.lmmEnabled;
         }},
        {"a drive's state and alias", [](Subsystem& s) {
             s.drives.back().state = DriveState::Failed;
             s.drives.back().alias = "failed one";
         }},
        {"a controller and a port", [](Subsystem& s) {
             s.controllers[0].alias = "ctrl";
             s.ports[1].state = kPortStateNoLink;
         }},
        {"logins: one gone from the front, one more at the end", [](Subsystem& s) {
             // Picks a port that has logins, since front() on an empty list is undefined.
             auto& p = s.ports[0].loggedIn.empty() ? s.ports[1].loggedIn : s.ports[0].loggedIn;
             Wwn extra = p.front();
             // Flipping bits in the last byte gives a WWN that differs from the one it was copied
             // from.
             extra[7] ^= 0x5A;
             p.erase(p.begin());
             p.push_back(extra);
         }},
        {"an LD gone from the front of its array (the rest move up)", [](Subsystem& s) {
             s.arrays[0].lds.erase(s.arrays[0].lds.begin());
         }},
        {"an array's drives taken by a new array of another id, in one change", [](Subsystem& s) {
             // Copied before the erase, which destroys the original. The same drives then reappear
             // under id 9 in reverse order, so a save that inserted the new rows before deleting
             // the old would clash on the unique drive column.
             DiskArray moved = s.arrays[0];
             s.arrays.erase(s.arrays.begin());
             moved.id = 9;
             std::reverse(moved.members.begin(), moved.members.end());
             s.arrays.push_back(moved);
         }},
        {"the spare's drive becomes a member, another drive the spare", [](Subsystem& s) {
             // Remembered before the spare is overwritten. The loop leaves the last free drive in
             // freeDrive, and the two drives then swap roles within one save.
             const uint16_t was = s.spares.at(0).drive;
             uint16_t freeDrive = 0;
             for (auto& d : s.drives)
                 if (!s.arrayOf(d.id) && !s.spareOf(d.id)) freeDrive = d.id;
             s.spares[0].drive = freeDrive;
             s.arrays.back().members.push_back(was);
         }},
        {"LMM maps changed, an entry gone, one made", [](Subsystem& s) {
             // The new map is added at the end and the list reversed, so existing maps change
             // position as well.
             s.lmm[0].maps.push_back({s.arrays.back().lds.at(0).id, 7});
             std::reverse(s.lmm[0].maps.begin(), s.lmm[0].maps.end());
             // Copied before pop_back removes it. It returns under index 40 with a single map, so
             // one entry goes and another is made in the same save.
             LmmEntry e = s.lmm.back();
             s.lmm.pop_back();
             e.index = 40;
             e.maps.resize(1);
             s.lmm.push_back(e);
         }},
        {"a migration task, then its targets", [](Subsystem& s) {
             Task t;
             t.array = s.arrays.back().id;
             t.startMs = 1234;
             t.rate = 2.5;
             t.addDrives = {13};
             t.targets = {{s.arrays.back().lds.at(0).id, 4096, 1, 2}};
             s.tasks.push_back(t);
         }},
        {"the task's targets", [](Subsystem& s) { s.tasks.at(0).targets.at(0).capacity = 8192; }},
        {"everything of the subsystem gone", [](Subsystem& s) {
             // The number is what load and save find a subsystem by, so it has to survive the
             // reset; everything else is emptied.
             const uint16_t keep = s.number;
             s = Subsystem{};
             s.number = keep;
         }},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.what);
        // Declared outside the transaction, because it is the reference for both reads after the
        // commit.
        Subsystem saved;
        {
            Tx tx(*a);
            ASSERT_TRUE(a->load(n, saved));
            e.edit(saved);
            a->save(saved);
            tx.commit();
        }
        // Opened anew for each edit, so it has kept nothing and must read the file itself.
        Store fresh(dir + "/a.db");
        Subsystem read, kept;
        {
            Tx tx(fresh, TxMode::Read);
            ASSERT_TRUE(fresh.load(n, read));
            tx.commit();
        }
        EXPECT_TRUE(read == saved) << scenario_to_json({read}).dump() << "\n" << scenario_to_json({saved}).dump();
        {
            Tx tx(*a, TxMode::Read);
            // The writer may answer from what it kept, which has to match the file just as the new
            // connection does.
            ASSERT_TRUE(a->load(n, kept));
            tx.commit();
        }
        EXPECT_TRUE(kept == saved);
    }
    // A change rolled back leaves the file, and what is read next, as they were.
    Subsystem before, after;
    {
        Tx tx(*a);
        ASSERT_TRUE(a->load(n, before));
        Subsystem s = before;
        s.alias = "rolled back";
        // The scope ends without commit, so this save is undone when tx is destroyed.
        a->save(s);
    }
    Tx tx(*a, TxMode::Read);
    ASSERT_TRUE(a->load(n, after));
    EXPECT_TRUE(after == before);
    tx.commit();
}

// A read transaction (what a library call that changes nothing runs in) reads while another
// connection holds the write lock and sees only what was committed; a write in it that cannot
// take the lock is refused as busy (the call then runs again as a writer), never half made.
TEST_F(DbFile, AReadTransactionReadsBesideAWriterAndRefusesAWriteItCannotMake) {
    auto a = control::open(dir + "/a.db");
    Store b(dir + "/a.db");
    const uint16_t n = a->subsystems().at(0);
    // Loads, renames and saves inside whatever transaction the caller has open; it neither begins
    // nor commits one.
    auto edit = [&](Store& st, const std::string& alias) {
        Subsystem s;
        ASSERT_TRUE(st.load(n, s));
        s.alias = alias;
        st.save(s);
    };
    std::string first;
    {
        Tx tx(*a, TxMode::Read);
        Subsystem s;
        ASSERT_TRUE(a->load(n, s));
        first = s.alias;
        tx.commit();
    }
    {
        Tx writer(b);  // the write lock, held
        edit(b, "not yet committed");
        {
            Tx tx(*a, TxMode::Read);
            Subsystem s;
            ASSERT_TRUE(a->load(n, s));
            // The writer has saved but not committed, so the reader still gets the earlier alias.
            EXPECT_EQ(s.alias, first);
            s.alias = "written beside the writer";
            // The write lock belongs to b, so the save is refused. This transaction then ends
            // without commit, and the writer's own commit goes through undisturbed.
            EXPECT_THROW(a->save(s), StoreBusy);
        }
        writer.commit();
    }
    {
        // With no writer in the way the read transaction's write is made.
        Tx tx(*a, TxMode::Read);
        Subsystem s;
        ASSERT_TRUE(a->load(n, s));
        EXPECT_EQ(s.alias, "not yet committed");
        // The transaction began as a reader and becomes a writer at this save, which works because
        // nobody else holds the lock.
        edit(*a, "written by a reader");
        tx.commit();
    }
    {
        // Another connection commits after the read transaction has read: a write on what is no
        // longer there is refused.
        Tx tx(*a, TxMode::Read);
        Subsystem s;
        ASSERT_TRUE(a->load(n, s));
        {
            Tx other(b);
            // b commits after a has read, so what a holds is out of date, although the lock is
            // free again when a tries to save.
            edit(b, "committed meanwhile");
            other.commit();
        }
        s.alias = "on a stale read";
        EXPECT_THROW(a->save(s), StoreBusy);
    }
    Tx tx(*a, TxMode::Read);
    Subsystem s;
    ASSERT_TRUE(a->load(n, s));
    // The name written by b stands; the refused save left nothing behind.
    EXPECT_EQ(s.alias, "committed meanwhile");
    tx.commit();
}

// A subsystem read again is the one in the file: after another connection's commit, after a
// change of this connection, and after a change this connection rolled back.
TEST_F(DbFile, ReadsFollowEveryChangeOfTheFile) {
    auto a = control::open(dir + "/a.db");
    Store b(dir + "/a.db");
    const uint16_t n = a->subsystems().at(0);
    // Takes a new transaction for each reading, so a commit by the other connection in between is
    // seen.
    auto aliasOf = [&](Store& st) {
        Subsystem s;
        Tx tx(st);
        EXPECT_TRUE(st.load(n, s));
        tx.commit();
        return s.alias;
    };
    auto rename = [&](Store& st, const std::string& alias, bool keep) {
        Tx tx(st);
        Subsystem s;
        ASSERT_TRUE(st.load(n, s));
        s.alias = alias;
        st.save(s);
        // Read again before the commit: a transaction has to see its own save, not the copy kept
        // from before.
        Subsystem inside;
        ASSERT_TRUE(st.load(n, inside));
        EXPECT_EQ(inside.alias, alias);
        // With keep false the transaction ends uncommitted, and the rename is rolled back.
        if (keep) tx.commit();
    };
    const std::string first = aliasOf(*a);
    EXPECT_EQ(aliasOf(b), first);

    rename(b, "renamed by b", true);
    EXPECT_EQ(aliasOf(*a), "renamed by b");

    rename(*a, "renamed by a", true);
    EXPECT_EQ(aliasOf(*a), "renamed by a");
    EXPECT_EQ(aliasOf(b), "renamed by a");

    rename(*a, "rolled back", false);
    // The load inside the rolled-back transaction returned the new alias, so this shows that the
    // kept copy was dropped along with the rollback.
    EXPECT_EQ(aliasOf(*a), "renamed by a");

    {
        Tx tx(b);
        b.clear();
        tx.commit();
    }
    Subsystem gone;
    Tx tx(*a);
    // After b has cleared the database, a must report the subsystem as gone rather than return its
    // kept copy.
    EXPECT_FALSE(a->load(n, gone));
    tx.commit();
}

}  // namespace

namespace {

TEST(Scenario, EveryExampleLoads) {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(SCENARIO_DIR)) {
        if (e.path().extension() != ".json") continue;
        ++n;
        EXPECT_NO_THROW(scenario_from_file(e.path().string())) << e.path();
    }
    // Without a minimum, an empty directory would pass the loop without checking anything.
    EXPECT_GE(n, 8u);
    std::ifstream f(std::string(SCENARIO_DIR) + "/default.json");
    std::stringstream ss;
    ss << f.rdbuf();
    // Compares parsed documents, so layout and key order may differ between the file and the
    // built-in text.
    EXPECT_EQ(nlohmann::json::parse(ss.str()), nlohmann::json::parse(default_scenario_text()))
        << "docs/scenarios/default.json is the built-in scenario";
}

}  // namespace
