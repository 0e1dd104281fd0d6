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

    // The error a document reports ("" when it reports none), and the reason it gives.
    static std::string ErrorName(const json& doc) {
        return doc.is_object() && doc.contains("error") ? doc["error"].value("name", "") : "";
    }
    static std::string Reason(const json& doc) {
        return doc.is_object() && doc.contains("error") ? doc["error"].value("reason", "") : "";
    }
};

TEST_F(LongLivedSession, SizesAndChangesFollowTheArrayAsItIsNow) {
    std::ostringstream out, err;
    vdshost::Service service;
    ASSERT_EQ(service.Start(false), S_OK);
    ASSERT_EQ(service.RegisterModule(Built(PROVIDER_MODULE)), S_OK);
    {
        vdsraid::Options options;
        options.json = true;
        options.progress = false;
        vdsraid::Session session(service, options, out, err);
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
    }
    service.Stop();
}

}  // namespace
