// The console on its own database: what it changes shows in its JSON view,
// and what it refuses it says why.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/arraysimXXXXXX";
        dir = mkdtemp(tmpl);
        setenv("VDS_PREFIX", dir.c_str(), 1);
        setenv("MVSIM_DB", (dir + "/array.db").c_str(), 1);
        unsetenv("MVSIM_SCENARIO");
        unsetenv("MVSIM_JOURNAL");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    int run(const std::string& args, std::string* out = nullptr) {
        std::string cmd = std::string(ARRAYSIM) + " " + args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        std::string text;
        std::array<char, 4096> buf;
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) text.append(buf.data(), n);
        int st = pclose(p);
        if (out) *out = text;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    nlohmann::json show() {
        std::string out;
        EXPECT_EQ(run("--json show", &out), 0) << out;
        return nlohmann::json::parse(out);
    }
    std::string dir;
};

TEST_F(Console, DriveAndPortEventsShowInTheTree) {
    auto j = show();
    ASSERT_EQ(j["subsystems"].size(), 1u);
    EXPECT_EQ(j["subsystems"][0]["drives"].size(), 14u);

    EXPECT_EQ(run("pull 1"), 0);
    j = show();
    auto& s = j["subsystems"][0];
    EXPECT_EQ(s["drives"][1]["state"], "missing");
    ASSERT_EQ(s["tasks"].size(), 1u) << "the global spare takes over";
    EXPECT_EQ(s["tasks"][0]["kind"], "rebuild");
    EXPECT_EQ(s["tasks"][0]["newDrive"], 20);
    EXPECT_EQ(run("clock advance 30s"), 0);
    j = show();
    EXPECT_EQ(j["subsystems"][0]["tasks"].size(), 0u);
    EXPECT_EQ(j["subsystems"][0]["arrays"][0]["lds"][0]["state"], "online");
    EXPECT_EQ(j["subsystems"][0]["arrays"][0]["drives"], nlohmann::json({0, 20, 2, 3}));
    EXPECT_EQ(run("insert 1"), 0);

    EXPECT_EQ(run("port 1 7"), 0);
    EXPECT_EQ(run("login 1 2100001B32A1B2C9"), 0);
    EXPECT_EQ(run("logout 0 2100001B32A1B2C3"), 0);
    j = show();
    auto& p = j["subsystems"][0]["ports"];
    EXPECT_EQ(p[1]["state"], 7);
    EXPECT_EQ(p[1]["loggedIn"], nlohmann::json({"2100001B32D4E5F6", "2100001B32A1B2C9"}));
    EXPECT_EQ(p[0]["loggedIn"], nlohmann::json({"2100001B32A1B2C4"}));

    std::string out;
    EXPECT_EQ(run("logout 0 2100001B32A1B2C3", &out), 1);
    EXPECT_NE(out.find("does not fit"), std::string::npos) << out;
    EXPECT_EQ(run("fail 9", &out), 1);
    EXPECT_NE(out.find("no such drive"), std::string::npos) << out;
    EXPECT_EQ(run("fail x"), 2);
}

TEST_F(Console, VdsraidsNumbersBesideTheArrays) {
    // The built-in array: drives 0-7 on bus 0, 15-20 on bus 1; vdsraid counts them 0-13 by id.
    std::string out;
    ASSERT_EQ(run("show", &out), 0);
    EXPECT_NE(out.find("Subsystem 1 (vdsraid 0)  "), std::string::npos) << out;
    EXPECT_NE(out.find("  Drive 15 (vdsraid 8)  bus 1 slot 0"), std::string::npos) << out;
    auto j = show();
    EXPECT_EQ(j["subsystems"][0]["vdsraidIndex"], 0);
    EXPECT_EQ(j["subsystems"][0]["drives"][8]["id"], 15);
    EXPECT_EQ(j["subsystems"][0]["drives"][8]["vdsraidIndex"], 8);
    // With --vds the numbers are vdsraid's: its drive 8 of its subsystem 0.
    EXPECT_EQ(run("--vds --subsys 0 fail 8", &out), 0) << out;
    EXPECT_EQ(show()["subsystems"][0]["drives"][8]["state"], "failed");
    EXPECT_EQ(run("--vds fail 14", &out), 1);
    EXPECT_NE(out.find("vdsraid has no drive 14"), std::string::npos) << out;
    EXPECT_EQ(run("--subsys 0 show", &out), 2) << "the array's subsystems count from 1";
}

TEST_F(Console, ErrorsHintAndTimesAreForPeople) {
    std::string out;
    EXPECT_EQ(run("frobnicate", &out), 2);
    EXPECT_EQ(out, "arraysim: unknown command: frobnicate\nType 'arraysim help' for the commands.\n");
    ASSERT_EQ(run("clock", &out), 0);
    EXPECT_NE(out.find(" UTC, the same as this machine's"), std::string::npos) << out;
    ASSERT_EQ(run("clock advance 1h", &out), 0);
    EXPECT_NE(out.find(" UTC, 1 h ahead of this machine's"), std::string::npos) << out;
    ASSERT_EQ(run("clock advance 90s", &out), 0);
    EXPECT_NE(out.find(" UTC, 1 h 1 min 30 s ahead of this machine's"), std::string::npos) << out;
    ASSERT_EQ(run("--json clock", &out), 0);
    EXPECT_NE(out.find("\"clockMs\":"), std::string::npos) << out;  // scripts keep milliseconds
}

TEST_F(Console, InitAndExportRoundTrip) {
    std::string file = dir + "/out.json";
    ASSERT_EQ(run("export " + file), 0);
    EXPECT_EQ(run("fail 6"), 0);
    ASSERT_EQ(run("init " + file), 0);
    auto j = show();
    EXPECT_EQ(j["subsystems"][0]["drives"][6]["state"], "online");

    std::ofstream(dir + "/bad.json") << R"({"subsystems":[{"wwn":"2000001B4D560001","drives":[{"id":0,"capacity":"1GB","size":1}]}]})";
    std::string out;
    EXPECT_EQ(run("init " + dir + "/bad.json", &out), 1);
    EXPECT_NE(out.find("subsystems[0].drives[0].size: unknown key"), std::string::npos) << out;
}

TEST_F(Console, FaultsAreKeptInTheDatabase) {
    EXPECT_EQ(run("fault add r7_addLogDrv 0x8040 always"), 0);
    EXPECT_EQ(run("fault add r7_delLogDrv 257 after 3"), 0);
    std::string out;
    EXPECT_EQ(run("--json fault list", &out), 0);
    auto j = nlohmann::json::parse(out);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["call"], "r7_addLogDrv");
    EXPECT_EQ(j[0]["status"], 0x8040);
    EXPECT_EQ(j[1]["mode"], "after");
    EXPECT_EQ(j[1]["count"], 3);
    EXPECT_EQ(run("fault clear r7_addLogDrv"), 0);
    EXPECT_EQ(run("--json fault list", &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out).size(), 1u);
    EXPECT_EQ(run("fault add addLogDrv 1"), 2);
}

TEST_F(Console, JournalReadsBackTheCalls) {
    std::string j = dir + "/journal.jsonl";
    std::ofstream(j) << R"({"seq":1,"pid":7,"call":"r7_initialize","args":{},"status":0})" "\n"
                     << R"({"seq":2,"pid":7,"call":"r7_addLogDrv","address":[0,1,0],"args":{"ldId":4},"status":32832,"fault":true})"
                     << "\n";
    std::string out;
    EXPECT_EQ(run("--journal " + j + " journal --tail 1", &out), 0);
    EXPECT_EQ(out.find("r7_initialize"), std::string::npos) << out;
    EXPECT_NE(out.find("r7_addLogDrv subsys 1"), std::string::npos) << out;
    EXPECT_NE(out.find("not enough space"), std::string::npos) << out;
    EXPECT_NE(out.find("[injected]"), std::string::npos) << out;
    EXPECT_EQ(run("journal"), 2) << "no journal named";
}

}  // namespace
