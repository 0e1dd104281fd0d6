// One long-lived session over the real provider, as a VDS service keeps it for days, while the
// array's console (arraysim) and a second host (vdsraid on another prefix, the same MVSIM_DB)
// change the array underneath and nothing refreshes the session: its size queries answer what
// its changes then do, and what they refuse says why.
#include "session.h"

#include <host/service.h>

#include <comrt/win.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../provider/tests/machine.h"
#include "machine_test.h"
#include "subprocess.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using subprocess::Built;

constexpr unsigned long long kGiB = 1ull << 30;

class LongLivedSession : public InProcessMachineTest {
protected:
    LongLivedSession() : InProcessMachineTest("vdshost-world", {"other"}) {}

    // The array's console and the second host, each a program of its own on the same array.
    subprocess::Outcome Console(const std::vector<std::string>& args) {
        return subprocess::Run(dir_, {{"VDS_PREFIX", dir_}, {"MVSIM_DB", dir_ + "/array.db"}}, Built(ARRAYSIM_EXE),
                               args, "");
    }
    subprocess::Outcome OtherHost(const std::string& commands) {
        return subprocess::Run(dir_,
                               {{"VDS_PREFIX", dir_ + "/other"},
                                {"MVSIM_DB", dir_ + "/array.db"},
                                {"VDSRAID_PROVIDER_MODULE", Built(PROVIDER_MODULE)}},
                               Built(VDSRAID_EXE), {"--init", "--json", "--no-progress", commands}, "");
    }

    // Runs `f` while the array's clock is moved on beside it, so that a migration it waits for
    // ends within moments instead of the array's ten seconds; the outcome does not hang on how
    // often the clock moves.
    template <class F>
    auto WithClockRunning(F f) {
        std::atomic<bool> done{false};
        std::thread clock([&] {
            while (!done.load()) {
                Console({"clock", "advance", "5s"});
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        auto result = f();
        done = true;
        clock.join();
        return result;
    }

    // One long-lived --json session of a service on this machine, handed to `body` with the
    // stream its documents go to; the service stops after it.
    void InSession(const std::function<void(vdsraid::Session&, std::ostringstream&)>& body, bool json = true) {
        std::ostringstream out, err;
        vdshost::Service service;
        ASSERT_EQ(service.Start(false), S_OK);
        ASSERT_EQ(service.RegisterModule(Built(PROVIDER_MODULE)), S_OK);
        {
            vdsraid::Options options;
            options.json = json;
            options.progress = false;
            vdsraid::Session session(service, options, out, err);
            body(session, out);
        }
        service.Stop();
    }

    // One line of the session: the document its (one) command printed.
    json Line(vdsraid::Session& session, std::ostringstream& out, const std::string& line) {
        const size_t mark = out.str().size();
        session.RunLine(line, nullptr);
        std::istringstream docs(out.str().substr(mark));
        std::string last;
        for (std::string doc; std::getline(docs, doc);)
            if (!doc.empty()) last = doc;
        return last.empty() ? json() : json::parse(last);
    }

    // The last document of a program's output (null when it printed none).
    static json LastDoc(const std::string& text) {
        std::istringstream docs(text);
        std::string last;
        for (std::string doc; std::getline(docs, doc);)
            if (!doc.empty()) last = doc;
        return last.empty() ? json() : json::parse(last);
    }

    // The error a document reports ("" when it reports none), and the reason it gives.
    static std::string ErrorName(const json& doc) {
        return doc.is_object() && doc.contains("error") ? doc["error"].value("name", "") : "";
    }
    static std::string Reason(const json& doc) {
        return doc.is_object() && doc.contains("error") ? doc["error"].value("reason", "") : "";
    }
};

TEST_F(LongLivedSession, SizesAndChangesFollowTheArrayAsItIsNow) {
    InSession([&](vdsraid::Session& session, std::ostringstream& out) {
        // The built-in array: drives 6 and 7 free (135.97 GB each), LUN 1 a RAID 5 of array 0.
        const json before = Line(session, out, "query maxsize simple drives=6");
        ASSERT_TRUE(before.contains("maxLunSize")) << before;
        EXPECT_LT(135 * kGiB, before["maxLunSize"].get<unsigned long long>());

        // The console fails drive 6: the query refuses it as the creation then does, and why.
        ASSERT_EQ(0, Console({"fail", "6"}).status);
        for (const char* line : {"query maxsize simple drives=6", "create lun simple size=1GB drives=6"}) {
            const json refused = Line(session, out, line);
            EXPECT_EQ("VDS_E_OBJECT_STATUS_FAILED", ErrorName(refused)) << line << refused;
            EXPECT_NE(std::string::npos, Reason(refused).find("drive 6")) << line << refused;
        }

        // The other host makes a LUN of all of drive 7 and grows LUN 1 (Files) by 10 GB.
        subprocess::Outcome other = WithClockRunning(
            [&] { return OtherHost("create lun simple drives=7; select lun 1; extend lun size=10GB"); });
        ASSERT_EQ(0, other.status) << other.out << other.err;
        const json none = Line(session, out, "query maxsize simple drives=7");
        EXPECT_EQ(0u, none.value("maxLunSize", 1ull)) << none;
        EXPECT_EQ("VDS_E_NOT_ENOUGH_SPACE", ErrorName(Line(session, out, "create lun simple size=1GB drives=7")));

        // Without named drives the creation takes a drive that can take data.
        const json made = Line(session, out, "create lun simple size=1GB");
        EXPECT_EQ("S_OK", made.value("result", "")) << made;

        // LUN 1 grows from the size it has now, not from the one the session read.
        const json grown = WithClockRunning([&] { return Line(session, out, "select lun 1; extend lun size=1GB"); });
        EXPECT_EQ("S_OK", grown.value("result", "")) << grown;
        const json detail = Line(session, out, "select lun 1; detail lun");
        ASSERT_TRUE(detail.contains("lun")) << detail;
        const json lun = detail["lun"];
        EXPECT_EQ("Files", lun.value("friendlyName", "")) << lun;
        const unsigned long long files = 100000000000ull;  // 93.13 GiB, as the built-in array makes it
        EXPECT_EQ(files + 11 * kGiB, lun.value("size", 0ull)) << lun;
    });
}

// Masking and deletion after the other host changed the masks, or deleted a LUN and made a new
// one under its logical-drive id: each command acts on the array as it is now, and only on the
// LUN its object stands for; a refusal names the logical drive and why.
TEST_F(LongLivedSession, MasksAndDeletionActOnTheLunAsItIsNow) {
    const std::string c3 = "2100001B32A1B2C3", c4 = "2100001B32A1B2C4", f6 = "2100001B32D4E5F6";
    InSession([&](vdsraid::Session& session, std::ostringstream& out) {
        // LUN 1 (Files, LD 1) is unmasked to C4 in the built-in array; LUN 2 (Boot, LD 2) to C3.
        ASSERT_EQ(c4, Line(session, out, "select lun 1; detail lun")["lun"].value("unmaskingList", ""));

        // The other host unmasks LUN 1 to F6 as well, then this session changes its list.
        const struct {
            const char* line;
            std::string list;  // who sees LUN 1 afterwards, in the order of the LMM entries
        } cases[] = {
            {"unmask lun add wwn=2100001B32A1B2C3", c3 + ";" + c4 + ";" + f6},  // added to the list now
            {"unmask lun wwn=2100001B32A1B2C3", c3},                           // the whole list
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            ASSERT_EQ(0, OtherHost("select lun 1; unmask lun add wwn=" + f6).status);
            const json done = Line(session, out, std::string("select lun 1; ") + c.line);
            EXPECT_EQ("S_OK", done.value("result", "")) << done;
            EXPECT_EQ(c.list, done["lun"].value("unmaskingList", "")) << done;
            const json theirs = LastDoc(OtherHost("select lun 1; detail lun").out);
            EXPECT_EQ(c.list, theirs["lun"].value("unmaskingList", "")) << theirs;
        }

        // The other host deletes LUN 2 and makes a new LUN, which takes LD id 2 and is unmasked to C4.
        Line(session, out, "select lun 2");
        subprocess::Outcome other = OtherHost("select lun 2; delete lun; create lun simple size=1GB drives=6 unmask=" + c4);
        ASSERT_EQ(0, other.status) << other.out << other.err;
        for (const char* line : {"unmask lun wwn=2100001B32A1B2C3", "unmask lun none", "delete lun", "extend lun size=1GB"}) {
            SCOPED_TRACE(line);
            const json refused = WithClockRunning([&] { return Line(session, out, line); });
            EXPECT_EQ("VDS_E_OBJECT_DELETED", ErrorName(refused)) << refused;
            EXPECT_NE(std::string::npos, Reason(refused).find("LD 2")) << refused;
        }
        // The new LUN is as the other host made it.
        const json luns = LastDoc(OtherHost("list luns").out)["luns"];
        ASSERT_EQ(3u, luns.size()) << luns;
        EXPECT_EQ(1073741824ull, luns[2].value("size", 0ull)) << luns;
        EXPECT_EQ(c4, luns[2].value("unmaskingList", "")) << luns;
    });
}

// The array uses the hot spare the session knew (a member fails): clearing the flag then finds
// nothing to clear. The provider answers S_FALSE, a success that says so, and vdsraid tells it in
// words and by name rather than as if it had cleared the flag.
class HotSpareUsedMeanwhile : public LongLivedSession {
protected:
    const std::string said_ = "Drive 13 was no longer a hot spare: nothing to clear";

    // What clearing the flag printed.
    std::string Clear(bool asJson) {
        std::ostringstream shown;
        InSession(
            [&](vdsraid::Session& session, std::ostringstream& out) {
                // vdsraid's drive 13 is the built-in array's hot spare.
                session.RunLine("select drive 13; detail drive", nullptr);
                ASSERT_NE(std::string::npos, out.str().find(asJson ? "\"flags\":1" : "HotSpare")) << out.str();
                ASSERT_EQ(0, Console({"--vds", "fail", "0"}).status);  // the spare takes over
                const size_t at = out.str().size();
                EXPECT_EQ(0, session.RunLine("setflag drive hotspare=false", nullptr));
                shown << out.str().substr(at);
            },
            asJson);
        return shown.str();
    }
};

TEST_F(HotSpareUsedMeanwhile, ClearingItSaysThereWasNothingToClear) { EXPECT_EQ(said_ + ".\n", Clear(false)); }

TEST_F(HotSpareUsedMeanwhile, ClearingItAnswersSFalseByNameInJson) {
    const json done = LastDoc(Clear(true));
    EXPECT_EQ("S_FALSE", done.value("result", "")) << done;
    EXPECT_EQ(1u, done.value("hresult", 0u)) << done;
    EXPECT_EQ(said_, done.value("message", "")) << done;
    EXPECT_EQ(0, done["drive"].value("flags", -1)) << done;
}

}  // namespace
