// vdsraid as the administrator runs it: a subprocess on a fresh prefix with the fixture
// provider registered, checked through its exit status, its --json documents and its text.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "../../provider/tests/machine.h"
#include "json_schema.h"
#include "subprocess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

using subprocess::Outcome;
using subprocess::Built;
using subprocess::Slurp;

// Each test gets its own directory, which serves as the VDS prefix and also holds the journal and
// any script. Each call of Vdsraid starts a process and returns an Outcome with its status, output
// and errors. The statuses the tests tell apart are 0 for success, 2 for a bad option, 3 for a
// script that cannot be opened, 4 for an operation or provider that failed, and 5 for a command
// that was refused.
class VdsraidTest : public ::testing::Test {
protected:
    // Registration goes through vdsraid itself, so the registry entries are the ones a user would
    // get. A fatal assertion here makes GoogleTest skip the test body, while TearDown still runs.
    void SetUp() override {
        dir_ = mvtest::MakeTempDir("vdsraid-test");
        Outcome r = Vdsraid({"provider", "register", Built(FIXTURE_MODULE)});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The provider has to be forgotten before the directory goes, because Vdsraid passes dir_ to
    // the process it starts.
    void TearDown() override {
#ifdef _WIN32
        // The registry is the machine's own, shared by the tests of a run.
        ForgetTheFixture();
#endif
        std::filesystem::remove_all(dir_);
    }
    // A machine where the fixture provider was never registered.
    void ForgetTheFixture() {
#ifdef _WIN32
        Vdsraid({"provider", "unregister", Built(FIXTURE_MODULE)});
#else
        // Off Windows the registry of a prefix is the file system.reg inside it, so removing that
        // file drops the registration made in SetUp and nothing outside this test.
        std::filesystem::remove(dir_ + "/system.reg");
#endif
    }

    // vdsraid with the fixture provider registered and no module beside it, unless `env` says otherwise.
    Outcome Vdsraid(const std::vector<std::string>& args, const std::string& input = "",
                    const subprocess::Environment& env = {}) {
        // VDSRAID_PROVIDER_MODULE points at a path that does not exist, so a run cannot quietly
        // register a real provider module. The caller's entries are appended after these defaults;
        // ProviderRegistrationOnAFreshMachine relies on its own value for the module taking
        // effect.
        subprocess::Environment e = {{"VDS_PREFIX", dir_},
                                     {"FIXTURE_JOURNAL", dir_ + "/journal"},
                                     {"VDSRAID_PROVIDER_MODULE", "/nonexistent/libmvhwprv.so"}};
        e.insert(e.end(), env.begin(), env.end());
        return subprocess::Run(dir_, e, Built(VDSRAID_EXE), args, input);
    }
    // Each call overwrites the same script.txt, so a script must have been run before the next one
    // is written. The stream is a temporary that closes at the end of its statement, which puts
    // the text on disk before the path is returned.
    std::string Script(const std::string& text) {
        const std::string path = dir_ + "/script.txt";
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_;
};

// One document comes back per command, in command order, so d[3] is the answer to the fourth
// command, "list drives". The expected values are the constants of the fixture provider: one
// subsystem, one controller with two ports, four drives of 100 GB and no LUN at the start.
TEST_F(VdsraidTest, TheTreeAsJson) {
    Outcome r = Vdsraid({"--json", "list", "providers;", "list", "subsystems;", "list", "controllers;", "list", "drives;",
                     "list", "luns;", "select", "controller", "0;", "list", "ports"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 7u) << r.out;
    ASSERT_EQ(d[0]["providers"].size(), 1u);
    EXPECT_EQ(d[0]["providers"][0]["name"], "Fixture provider");
    EXPECT_EQ(d[0]["providers"][0]["selected"], true);  // one provider, one subsystem: both have focus
    EXPECT_EQ(d[1]["subsystems"][0]["friendlyName"], "Fixture array");
    EXPECT_EQ(d[1]["subsystems"][0]["selected"], true);
    EXPECT_EQ(d[1]["subsystems"][0]["status"], 1);
    EXPECT_EQ(d[2]["controllers"][0]["numberOfPorts"], 2);
    ASSERT_EQ(d[3]["drives"].size(), 4u);
    const json& drive = d[3]["drives"][2];
    // Only the presence of the keys is checked here, so a key that is dropped or renamed fails
    // with its own name in the message.
    for (const char* key : {"index", "selected", "id", "size", "friendlyName", "identification", "flags", "status",
                            "health", "internalBusNumber", "slotNumber"})
        EXPECT_TRUE(drive.contains(key)) << key;
    EXPECT_EQ(drive["index"], 2);
    EXPECT_EQ(drive["size"], 100ull << 30);
    EXPECT_EQ(drive["slotNumber"], 2);
    EXPECT_EQ(d[4]["luns"].size(), 0u);
    EXPECT_EQ(d[5]["selected"]["index"], 0);
    EXPECT_EQ(d[6]["ports"][1]["identification"], "2100001B32A1B2C4");
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// One process has to run the whole sequence, because the fixture keeps its array in the memory of
// the provider object. Each command after the creation acts on the LUN that has focus, so none of
// them names an index.
TEST_F(VdsraidTest, ALunFromCreationToDeletion) {
    Outcome r = Vdsraid({"--json", "--no-progress", "create lun mirror size=10GB drives=1,2; "
                     "unmask lun wwn=2100001B32A1B2C3; unmask lun add wwn=21:00:00:1b:32:a1:b2:c4; "
                     "extend lun size=512MB; detail lun verbose; query maxextend; delete lun; list luns"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 8u) << r.out;
    EXPECT_EQ(d[0]["result"], "S_OK");
    EXPECT_EQ(d[0]["hresult"], 0);
    EXPECT_EQ(d[0]["lun"]["type"], 13);
    EXPECT_EQ(d[0]["lun"]["size"], 10ull << 30);
    EXPECT_EQ(d[0]["lun"]["selected"], true);  // a new LUN gets focus
    EXPECT_EQ(d[1]["lun"]["unmaskingList"], "2100001B32A1B2C3");
    // The second WWN was typed in lower case with colons and comes back as plain upper-case
    // digits. With "add" it is joined to the present list by a semicolon; without it the list
    // would be replaced.
    EXPECT_EQ(d[2]["lun"]["unmaskingList"], "2100001B32A1B2C3;2100001B32A1B2C4");
    EXPECT_EQ(d[3]["lun"]["size"], (10ull << 30) + (512ull << 20));
    const json& lun = d[4]["lun"];
    EXPECT_EQ(lun["drives"], json::array({1, 2}));
    EXPECT_EQ(lun["identificationData"]["vendorId"], "FIXTURE");
    // The fixture builds the eight identifier bytes as 0x60 + position + serial. The first LUN of
    // a provider has serial 0, hence 60 to 67.
    EXPECT_EQ(lun["identificationData"]["deviceIdDescriptor"]["identifiers"][0]["identifier"], "6061626364656667");
    EXPECT_EQ(lun["activeControllers"], json::array({0}));
    ASSERT_EQ(lun["plexes"].size(), 1u);
    // The mirror has a single plex holding one extent per drive, two in all.
    EXPECT_EQ(lun["plexes"][0]["extents"].size(), 2u);
    EXPECT_EQ(lun["plexes"][0]["extents"][0]["lunId"], lun["id"]);
    // Each of the two drives has given 10 GB and then 512 MB, so 89.5 GB of its 100 GB is left. A
    // mirror can grow by just what one of its drives has free.
    EXPECT_EQ(d[5]["maxBytesToAdd"], (100ull << 30) - (10ull << 30) - (512ull << 20));
    EXPECT_EQ(d[6]["result"], "S_OK");
    EXPECT_EQ(d[7]["luns"].size(), 0u);
}

// The exact columns and line ends are part of what is tested, so a change of layout in the text
// output has to be made here too. No drives are given, and the fixture picks the first two with
// room, 0 and 1, for a stripe.
TEST_F(VdsraidTest, TextOutputAndProgress) {
    Outcome r = Vdsraid({"create", "lun", "stripe", "size=1.5GB;", "list", "luns;", "select", "lun"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The lines end at 100 once the operation has succeeded; the result names the drives.
    EXPECT_NE(r.out.find("  0 percent completed\n  50 percent completed\n  100 percent completed\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("vdsraid created LUN 0: 1.50 GB, Stripe, on drives 0, 1.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  LUN ###  Status  Health      Size  Type    Name\n"
                         "  -------  ------  -------  -------  ------  -----\n"
                         "* LUN 0    Online  Healthy  1.50 GB  Stripe  LUN-0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("LUN 0 is the selected LUN.\n"), std::string::npos);
    Outcome quiet = Vdsraid({"--no-progress", "create", "lun", "simple", "size=1GB"});
    EXPECT_EQ(quiet.out.find("percent"), std::string::npos) << quiet.out;
}

TEST_F(VdsraidTest, CommandsThatNeedNoProviderDoNotLoadOne) {
    // SetUp has already run vdsraid with this journal. Starting without the file means that a
    // "provider created" line could only come from the run below.
    std::filesystem::remove(dir_ + "/journal");
    Outcome r = Vdsraid({"help; automagic set MSR=true; automagic"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MSR   true"), std::string::npos) << r.out;
    EXPECT_EQ(Slurp(dir_ + "/journal").find("provider created"), std::string::npos);
}

// The sixteen documents follow the sixteen commands, so an index into d is the position of a
// command in the list. A select without a number changes nothing and reports the present focus,
// with a null index when there is none.
TEST_F(VdsraidTest, FocusRules) {
    Outcome r = Vdsraid({"--json", "--no-progress",
                         "create lun simple size=1GB; create lun simple size=2GB; list luns; "
                         "select drive 1; list luns; list drives; select controller 0; select port 1; list drives; "
                         "select lun 0; select controller; select port; select subsystem 0; select lun; "
                         "delete lun; select lun"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 16u) << r.out;
    EXPECT_EQ(d[2]["luns"][1]["selected"], true);  // the newest LUN has focus
    EXPECT_EQ(d[2]["luns"][0]["selected"], false);
    EXPECT_EQ(d[4]["luns"][1]["selected"], false);  // a drive took it
    EXPECT_EQ(d[5]["drives"][1]["selected"], true);
    EXPECT_EQ(d[8]["drives"][1]["selected"], false);  // and a controller took it from the drive
    EXPECT_EQ(d[10]["selected"]["index"], nullptr);    // the LUN took it from the controller...
    EXPECT_EQ(d[11]["selected"]["index"], nullptr);    // ...and its port
    EXPECT_EQ(d[13]["selected"]["index"], 0);          // the same subsystem again keeps what is below
    // The delete command names no LUN. Its document shows index 0, which proves that it took the
    // one selected earlier and not the newest.
    EXPECT_EQ(d[14]["lun"]["index"], 0);
    EXPECT_EQ(d[15]["selected"]["index"], nullptr);    // a deleted LUN has no focus
}

// The mirror takes 4 GB on drive 1, so the drive shows two extents: the used one of 4 GB with the
// LUN's id, then the free rest of 96 GB. The controller lists the LUN because a new LUN in the
// fixture starts out active on it.
TEST_F(VdsraidTest, DetailOfADriveAndAController) {
    Outcome r = Vdsraid({"--json", "--no-progress",
                         "create lun mirror size=4GB drives=0,1; select drive 1; detail drive; "
                         "select controller 0; detail controller"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 5u) << r.out;
    const json& drive = d[2]["drive"];
    ASSERT_EQ(drive["extents"].size(), 2u);
    EXPECT_EQ(drive["extents"][0]["used"], true);
    EXPECT_EQ(drive["extents"][0]["size"], 4ull << 30);
    EXPECT_EQ(drive["extents"][0]["lunId"], d[0]["lun"]["id"]);
    EXPECT_EQ(drive["extents"][1]["used"], false);
    EXPECT_EQ(drive["luns"], json::array({0}));
    const json& ctl = d[4]["controller"];
    EXPECT_EQ(ctl["ports"].size(), 2u);
    EXPECT_EQ(ctl["ports"][0]["identification"], "2100001B32A1B2C3");
    EXPECT_EQ(ctl["associatedLuns"], json::array({0}));
}

// Flag value 1 is the hot spare and 0 is no flag. Status 4 is what "offline" sets and status 1 is
// what "online" sets.
TEST_F(VdsraidTest, DrivesHotSpareStatusAndMaintenance) {
    Outcome r = Vdsraid({"--json", "select drive 3; setflag drive hotspare=true; list drives; "
                     "setflag drive hotspare=false; offline drive; online drive; maintenance drive blink count=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto d = r.docs();
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[1]["drive"]["flags"], 1);
    EXPECT_EQ(d[2]["drives"][3]["flags"], 1);
    EXPECT_EQ(d[2]["drives"][3]["selected"], true);
    EXPECT_EQ(d[3]["drive"]["flags"], 0);
    EXPECT_EQ(d[4]["drive"]["status"], 4);
    const std::string journal = Slurp(dir_ + "/journal");
    // The three lines are searched for as one string, so the calls must have reached the provider
    // in this order with nothing journaled in between. In the last line, 3 is the drive, 1 the
    // operation and 2 the count.
    EXPECT_NE(journal.find("SetStatus drive 3 4\nSetStatus drive 3 1\nPulseMaintenance 3 1 2\n"), std::string::npos)
        << journal;
}

// The two runs cover both ways a failure arrives. ReplaceDrive returns its code from the call
// itself, while the 500 GB LUN, too large for a drive of 100 GB, is refused through the
// asynchronous object.
TEST_F(VdsraidTest, FailuresNameTheirCode) {
    Outcome r = Vdsraid({"select drive 1; replace drive=0"});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("replace: VDS_E_NOT_SUPPORTED (0x80042400): not supported by this provider.\n"),
              std::string::npos)
        << r.err;
    Outcome j = Vdsraid({"--json", "create lun simple size=500GB"});
    EXPECT_EQ(j.status, 4);
    auto d = j.docs();
    ASSERT_EQ(d.size(), 1u) << j.out;
    EXPECT_EQ(d[0]["error"]["command"], "create lun");
    EXPECT_EQ(d[0]["error"]["name"], "VDS_E_NOT_ENOUGH_SPACE");
    // The code is expected as a positive number. A document that wrote the HRESULT as a signed
    // 32-bit value would show a negative one and fail here.
    EXPECT_EQ(d[0]["error"]["hresult"], 0x8004240Fu);
    EXPECT_EQ(d[0]["error"]["message"], "there is not enough free space on the drives for this operation");
}

// The fixture raises SIGINT on its first poll and then stays pending until Cancel is called. The
// run can therefore end only if vdsraid turns the signal into a Cancel and goes on waiting for the
// result.
TEST_F(VdsraidTest, InterruptingAWaitAsksTheOperationToCancel) {
    Outcome r = Vdsraid({"create", "lun", "simple", "size=1GB"}, "",
                        {{"FIXTURE_CANCEL_TEST", "1"}});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("create lun: cancel requested"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("create lun: VDS_E_OPERATION_CANCELED (0x8004240D)"), std::string::npos) << r.err;
    EXPECT_NE(Slurp(dir_ + "/journal").find("Cancel\n"), std::string::npos);
}

TEST_F(VdsraidTest, AProviderThatFailsToLoadIsReported) {
    Outcome r = Vdsraid({"list", "luns"}, "", {{"FIXTURE_ONLOAD_FAIL", "1"}});
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.err.find("provider Fixture provider (OnLoad): VDS_E_INITIALIZED_FAILED (0x80042401)"), std::string::npos)
        << r.err;
    // The command that met the failure has its document like any other.
    Outcome j = Vdsraid({"--json", "list", "luns"}, "",
                        {{"FIXTURE_ONLOAD_FAIL", "1"}});
    EXPECT_EQ(j.status, 4);
    auto d = j.docs();
    ASSERT_EQ(d.size(), 1u) << j.out;
    EXPECT_EQ(d[0]["error"]["command"], "list luns");
    EXPECT_EQ(d[0]["error"]["name"], "VDS_E_INITIALIZED_FAILED");
}

// GiB, G and GB all mean 2^30 bytes. So 1.5G is 3 * 2^29, and 1e3MB is 1000 * 2^20 bytes, slightly
// less than 1 GB. An empty "unmask=" is accepted and gives an empty list.
TEST_F(VdsraidTest, SizesAndParametersAsTheGuideSaysThem) {
    // One rule for units; fractions and exponents; the result in bytes.
    auto d = Vdsraid({"--json", "--no-progress",
                      "create lun simple size=1GiB; create lun simple size=1.5G; create lun simple size=1e3MB; "
                      "create lun simple size=512MiB unmask="})
                 .docs();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0]["lun"]["size"], 1ull << 30);
    EXPECT_EQ(d[1]["lun"]["size"], 3ull << 29);
    EXPECT_EQ(d[2]["lun"]["size"], 1000ull << 20);
    EXPECT_EQ(d[3]["lun"]["unmaskingList"], "");
    // Each of these is refused with status 5, not 4. The first number, about 10^20, is beyond the
    // 1.8 * 10^19 that 64 bits can hold.
    const struct {
        const char* command;
        const char* err;
    } refused[] = {
        {"create lun simple size=99999999999999999999", "is too large"},
        {"create lun simple size=1GB size=2GB", "size= is given twice"},
        {"create lun simple size=10Q", "is not a size"},
        {"select drive 0; setflag drive hotspare=yes", "hotspare= takes true or false"},
    };
    for (const auto& c : refused) {
        Outcome r = Vdsraid({c.command});
        EXPECT_EQ(r.status, 5) << c.command;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.command << ": " << r.err;
    }
}

// A failed operation and a syntax error are treated differently: noerr lets a script go on after
// the first, and the final status is then 0, but it has no effect on the second.
TEST_F(VdsraidTest, ScriptsStopAtTheFirstFailureUnlessNoerr) {
    const std::string ok = Script(
        "rem a session\n"
        "\n"
        "create lun simple size=500GB noerr\n"
        "create lun simple size=1GB\n"
        "list luns\n");
    Outcome r = Vdsraid({"-s", ok});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("VDS_E_NOT_ENOUGH_SPACE"), std::string::npos);
    EXPECT_NE(r.out.find("LUN 0"), std::string::npos);

    // "/s" is accepted as another spelling of "-s". The missing "LUN ###" heading shows that "list
    // luns" was not run.
    Outcome failing = Vdsraid({"/s", Script("create lun simple size=500GB\nlist luns\n")});
    EXPECT_EQ(failing.status, 4);
    EXPECT_EQ(failing.out.find("LUN ###"), std::string::npos) << "the script went on after the failure";

    Outcome syntax = Vdsraid({"-s", Script("lst luns\nlist luns\n")});
    EXPECT_EQ(syntax.status, 5);
    EXPECT_NE(syntax.err.find("unknown command \"lst\""), std::string::npos);
    EXPECT_EQ(syntax.out.find("LUN ###"), std::string::npos);

    Outcome syntaxNoerr = Vdsraid({"-s", Script("create lun simple sise=1GB noerr\nlist drives\n")});
    EXPECT_EQ(syntaxNoerr.status, 5) << "noerr does not cover a syntax error";
    EXPECT_EQ(syntaxNoerr.out.find("Drive ###"), std::string::npos);

    // The script name "-" stands for standard input. The text after exit would print a LUN table
    // or a message about LUNs, so the word must not appear at all.
    Outcome stdinScript = Vdsraid({"-s", "-"}, "list drives\nexit\nlist luns\n");
    EXPECT_EQ(stdinScript.status, 0);
    EXPECT_NE(stdinScript.out.find("Drive 3"), std::string::npos);
    EXPECT_EQ(stdinScript.out.find("LUN"), std::string::npos) << "exit ends the script";
}

TEST_F(VdsraidTest, UsageErrors) {
    // Each row is one run: its arguments, the status it must end with and a piece of the error
    // text. Statuses 2 and 3 are settled before a command runs, so such runs must print nothing on
    // standard output; rows with status 5 are exempt from that check.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {{"--frobnicate"}, 2, "unknown option --frobnicate"},
        {{"-s"}, 2, "needs a script file"},
        {{"--prefix"}, 2, "--prefix needs a directory"},
        {{"-s", "/nonexistent/script"}, 3, "cannot be opened"},
        {{"select", "lun", "7"}, 5, "there is no LUN 7"},
        {{"detail", "drive"}, 5, "no drive is selected"},
        {{"select subsystem 3; list luns"}, 5, "there is no subsystem 3"},
        {{"select", "port", "0"}, 5, "no controller is selected"},
        {{"login", "target"}, 5, "login target: iSCSI only"},
        {{"associate", "ports", "0"}, 5, "needs VDS 1.1"},
        {{"create", "lun", "mirror", "size=10", "GB"}, 5, "unexpected \"GB\""},
        {{"unmask", "lun", "wwn=12345"}, 5, "is not a WWN"},
    };
    for (const auto& c : cases) {
        Outcome r = Vdsraid(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_TRUE(r.out.empty() || c.status == 5) << r.out;
    }
    Outcome help = Vdsraid({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: vdsraid"), std::string::npos);
    Outcome version = Vdsraid({"--version"});
    EXPECT_EQ(version.out, "vdsraid 1.0.0\n");
}

// The steps build on each other through the registry: no provider, registration on first use, a
// silent second run, removal, and a removal that finds nothing.
TEST_F(VdsraidTest, ProviderRegistrationOnAFreshMachine) {
    // No provider and no module beside vdsraid: a clear error and status 4.
    ForgetTheFixture();
    Outcome none = Vdsraid({"list", "luns"});
    EXPECT_EQ(none.status, 4);
    EXPECT_NE(none.err.find("no hardware provider is registered"), std::string::npos) << none.err;

    // With the module there it is registered once, through its own registration entry point.
    Outcome first = Vdsraid({"--json", "list", "luns"}, "", {{"VDSRAID_PROVIDER_MODULE", Built(FIXTURE_MODULE)}});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("registered the hardware provider"), std::string::npos);
    EXPECT_EQ(first.docs().at(0)["luns"].size(), 0u);
    Outcome second = Vdsraid({"list", "luns"}, "", {{"VDSRAID_PROVIDER_MODULE", Built(FIXTURE_MODULE)}});
    EXPECT_EQ(second.status, 0);
    // The module is offered again here, yet nothing is reported, which shows that the registration
    // of the first run was kept and found.
    EXPECT_TRUE(second.err.empty()) << second.err;

    Outcome unreg = Vdsraid({"--json", "provider", "unregister", Built(FIXTURE_MODULE)});
    EXPECT_EQ(unreg.status, 0) << unreg.err;
    // In the answer to "unregister", "providers" is a number, the count of those left, unlike the
    // array that "list providers" gives.
    EXPECT_EQ(unreg.docs().at(0)["providers"], 0);
    Outcome again = Vdsraid({"provider", "unregister", Built(FIXTURE_MODULE)});
    EXPECT_EQ(again.status, 4);
    EXPECT_NE(again.err.find("VDS_E_OBJECT_NOT_FOUND"), std::string::npos) << again.err;
}

TEST_F(VdsraidTest, EveryCommandsDocumentMatchesTheSchema) {
    // With no command on its line, vdsraid reads commands from standard input, which is how each
    // input reaches it. The lambda returns the raw output for checking, and any input that does
    // not end with status 0 fails the test.
    schema::ExpectEveryDocumentMatches(Built(JSON_SCHEMA).c_str(), [&](const char* input) {
        Outcome r = Vdsraid({"--json", "--no-progress"}, input);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    });
}

}  // namespace
