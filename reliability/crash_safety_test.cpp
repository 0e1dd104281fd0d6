// Crash safety of the array state: a process changing the array is killed (SIGKILL) at random
// points, hundreds of times; every time the database must pass SQLite's integrity check, open
// for the library, and hold exactly one of the states the changes lead through, never a mix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "harness.h"
#include "mvsim/mvsim.h"

namespace rel {
namespace {

// B: A with the RAID 1 array gone, another RAID 5 array and a different LMM table, so that a
// half-made replacement would show.
std::string ScenarioB() {
    std::string b = DefaultScenario();
    const std::string from = "{\"id\": 1, \"drives\": [4, 5], \"lds\": [\n        {\"id\": 2, \"raid\": 1, \"size\": \"50GB\", "
                             "\"stripe\": \"64KiB\", \"alias\": \"Boot\"}\n      ]}";
    auto at = b.find(from);
    if (at == std::string::npos) return {};
    b.replace(at, from.size(),
              "{\"id\": 1, \"drives\": [15, 16, 17], \"lds\": [{\"id\": 5, \"raid\": 5, \"size\": \"20GB\", "
              "\"alias\": \"Other\"}, {\"id\": 6, \"raid\": 5, \"size\": \"30GB\"}]}");
    at = b.find("{\"ld\": 2, \"lun\": 1}");
    if (at == std::string::npos) return {};
    b.replace(at, std::strlen("{\"ld\": 2, \"lun\": 1}"), "{\"ld\": 5, \"lun\": 1}, {\"ld\": 6, \"lun\": 2}");
    return b;
}

std::string Export() {
    size_t needed = 0;
    mvsim_export(nullptr, 0, &needed);
    std::string out(needed, '\0');
    if (mvsim_export(out.data(), out.size(), &needed) != 0) return "export failed: " + std::string(mvsim_last_error());
    out.resize(needed ? needed - 1 : 0);
    return out;
}

std::string IntegrityCheck(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string e = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return e;
    }
    std::string result;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* r, int, char** v, char**) {
            *static_cast<std::string*>(r) += v[0] ? v[0] : "";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    return result;
}

int Kills() {
    const char* e = std::getenv("MV_CRASH_KILLS");
    return e ? std::atoi(e) : 300;
}

class CrashSafety : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mvcrash.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_dir = tmpl;
        setenv("VDS_PREFIX", m_dir.c_str(), 1);
        unsetenv("MVSIM_JOURNAL");
    }
    void TearDown() override {
        mvsim_use_db(nullptr);
        if (!HasFailure()) std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
};

TEST_F(CrashSafety, AKilledWriterLeavesOneWholeStateOfItsChanges) {
    const std::string a = DefaultScenario(), b = ScenarioB();
    ASSERT_FALSE(b.empty()) << "docs/scenarios/default.json changed: update ScenarioB";
    std::ofstream(m_dir + "/a.json") << a;
    std::ofstream(m_dir + "/b.json") << b;

    // The state a new file opens with, before any change: a kill may land before the writer's
    // first change is made (or the test's own open below may be the one that seeds the file).
    std::set<std::string> states;
    const std::string seed = m_dir + "/seed.db";
    ASSERT_EQ(0u, mvsim_use_db(seed.c_str()));
    const std::string seeded = Export();
    ASSERT_NE(0u, seeded.rfind("export failed", 0)) << seeded;
    states.insert(seeded);

    // The states the writer's steps lead through, made on a database of their own; the time
    // they take tells how long one step of the writer runs on this machine and build.
    const std::string ref = m_dir + "/ref.db";
    ASSERT_EQ(0u, mvsim_use_db(ref.c_str()));
    std::vector<std::string> steps;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(0u, mvsim_load_scenario(a.c_str())) << mvsim_last_error();
    steps.push_back(Export());
    ASSERT_EQ(0u, mvsim_fail_drive(1, 4)) << mvsim_last_error();
    steps.push_back(Export());
    ASSERT_EQ(0u, mvsim_insert_drive(1, 4)) << mvsim_last_error();
    steps.push_back(Export());
    ASSERT_EQ(0u, mvsim_load_scenario(b.c_str())) << mvsim_last_error();
    steps.push_back(Export());
    const auto stepUs = std::max<long long>(
        1000, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() / 4);
    ASSERT_EQ(4u, std::set<std::string>(steps.begin(), steps.end()).size()) << "two steps of the writer lead to one state";
    states.insert(steps.begin(), steps.end());

    // Each kill lands a random number of whole steps into the writer's run (it reports each
    // one), then a random time into the next: inside a change as often as between two, and
    // spread over every step however fast the writer runs.
    const std::string db = m_dir + "/array.db";
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> stepsBeforeKill(0, 7);
    std::uniform_int_distribution<long long> delayUs(0, 2 * stepUs);
    std::set<std::string> seen;
    const int kills = Kills();
    for (int i = 0; i < kills; ++i) {
        int out[2];
        ASSERT_EQ(0, pipe(out));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(MV_CRASH_WRITER, MV_CRASH_WRITER, db.c_str(), (m_dir + "/a.json").c_str(),
                  (m_dir + "/b.json").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        // "ready\n", then one byte per step made; the pipe stays open until the writer is gone,
        // so that it is never stopped by a broken pipe at a step's end.
        char c = 0;
        bool ready = false;
        while (!ready && read(out[0], &c, 1) == 1) ready = c == '\n';
        ASSERT_TRUE(ready) << "kill " << i << ": the writer did not start";
        const int wanted = stepsBeforeKill(rng);
        int made = 0;
        while (made < wanted && read(out[0], &c, 1) == 1) ++made;
        ASSERT_EQ(wanted, made) << "kill " << i << ": the writer stopped after " << made << " steps";
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        close(out[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "kill " << i << ": the writer stopped by itself, status " << status;

        // Before the writer's first change the database may not be in place yet: a new one is
        // made beside its name and put there whole.
        if (wanted == 0 && !std::filesystem::exists(db)) continue;
        ASSERT_EQ("ok", IntegrityCheck(db)) << "kill " << i;
        ASSERT_EQ(0u, mvsim_use_db(db.c_str())) << "kill " << i << ": " << mvsim_last_error();
        const std::string now = Export();
        mvsim_use_db(nullptr);
        ASSERT_TRUE(states.count(now)) << "kill " << i << ": the database holds a state no whole change leads to:\n"
                                       << now;
        seen.insert(now);
    }
    RecordProperty("kills", kills);
    std::printf("[ crash    ] %d kills, %zu of the %zu states found after a kill (step %lld us)\n", kills,
                seen.size(), states.size(), stepUs);
    // The kills landed in more than one step: the test saw the writer at work.
    EXPECT_GE(seen.size(), 2u);
}

}  // namespace
}  // namespace rel
