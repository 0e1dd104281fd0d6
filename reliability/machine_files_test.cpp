// A machine's files under kills, races and damage: the first run of vdsraid killed anywhere, first
// runs at once, every page of the array database damaged in turn, a read-only prefix, a full file
// system and a prefix that is not there. vdsraid and arraysim run as the administrator runs them.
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "mvsim/mvsim.h"
#include "subprocess.h"

// vdsraid is the program under test: where the build has none, there is nothing to run.
#ifdef MV_VDSRAID
namespace rel {
namespace {

namespace fs = std::filesystem;
using subprocess::Outcome;
using subprocess::Quote;

std::string TempDir(const char* name) {
    std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
}

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The environment of a run: only the prefix says where the machine is.
std::string Env(const std::string& prefix) {
    return "env -u MVSIM_DB -u MVSIM_SCENARIO -u MVSIM_JOURNAL -u VDSRAID_PROVIDER_MODULE VDS_PREFIX=" +
           Quote(prefix) + " ";
}

Outcome Vdsraid(const std::string& work, const std::string& prefix, const std::vector<std::string>& args,
                const std::string& shellBefore = "") {
    return subprocess::Run(work, shellBefore + Env(prefix) + Quote(MV_VDSRAID), args, "");
}

size_t LunCount(const Outcome& r) {
    for (const auto& d : r.docs())
        if (d.contains("luns")) return d["luns"].size();
    return 0;
}

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int ProvidersIn(const std::string& prefix) {
    return Count(Slurp(prefix + "/system.reg"),
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\vds\\HardwareProviders\\{");
}

int EnvInt(const char* name, int dflt) {
    const char* e = std::getenv(name);
    return e && *e ? std::atoi(e) : dflt;
}

// A first run started as a shell would, its output in the files given (thrown away when none
// are); the pid to kill or wait for.
pid_t StartFirstRun(const std::string& prefix, const std::string& out = "", const std::string& err = "") {
    const pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        dup2(err.empty() ? null : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        unsetenv("MVSIM_DB");
        unsetenv("MVSIM_SCENARIO");
        unsetenv("MVSIM_JOURNAL");
        unsetenv("VDSRAID_PROVIDER_MODULE");
        setenv("VDS_PREFIX", prefix.c_str(), 1);
        execl(MV_VDSRAID, MV_VDSRAID, "--init", "--json", "list", "luns", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

class MachineFiles : public ::testing::Test {
protected:
    void SetUp() override {
        m_work = TempDir("mvfiles");
        ASSERT_FALSE(m_work.empty());
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(m_work);
    }
    std::string m_work;
};

// Killed at any point of its first run, a machine is one the next run uses, without a word from
// the user: the registration is in the registry file whole or not at all, the array database and
// the configuration file are put in place whole.
TEST_F(MachineFiles, AFirstRunKilledAnywhereLeavesAMachineTheNextRunUses) {
    // How long a whole first run takes here: the kills land anywhere in it.
    const std::string timing = m_work + "/timing";
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t first = StartFirstRun(timing);
    int status = 0;
    ASSERT_EQ(first, waitpid(first, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a first run that nobody kills failed";
    const auto runUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

    const int kills = EnvInt("MV_FIRST_RUN_KILLS", 30);
    // Each kill lands at a time drawn up to the shortest whole run seen so far. A run that ends
    // before its kill is not counted: it shows how short a run is now (a machine's load comes
    // and goes), and the next times are drawn within it. The attempts are bounded, for a run
    // that keeps ending at once.
    long boundUs = static_cast<long>(runUs.count());
    std::mt19937 rng(2512);
    int midRun = 0, attempts = 0;
    while (midRun < kills && attempts < 4 * kills) {
        const std::string prefix = m_work + "/m" + std::to_string(attempts++);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = StartFirstRun(prefix);
        ASSERT_GT(pid, 0);
        const auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, boundUs)(rng));
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < delay)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (done == pid) {
            const auto tookUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            boundUs = std::min(boundUs, static_cast<long>(tookUs.count()));
        } else {
            kill(pid, SIGKILL);
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            if (WIFSIGNALED(status)) ++midRun;
        }
        Outcome next = Vdsraid(m_work, prefix, {"--init", "--json", "list", "luns"});
        ASSERT_EQ(0, next.status) << "attempt " << attempts << ": the next run failed:\n" << next.err;
        EXPECT_EQ(3u, LunCount(next)) << "attempt " << attempts << ":\n" << next.out;
        EXPECT_EQ(1, ProvidersIn(prefix)) << "attempt " << attempts;
        if (!HasFailure()) fs::remove_all(prefix);
    }
    RecordProperty("kills", midRun);
    std::printf("[ kills    ] %d first runs killed before they ended, %d more ended first (a run takes %lld us, "
                "the shortest %ld us)\n",
                midRun, attempts - midRun, static_cast<long long>(runUs.count()), boundUs);
    EXPECT_EQ(kills, midRun) << "in " << attempts << " attempts, the kills came too late to test anything";
}

// Six first runs at once on one new machine take turns: each of them succeeds, one registers.
TEST_F(MachineFiles, SixFirstRunsAtOnceAllSucceed) {
    const std::string prefix = m_work + "/m";
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        const pid_t pid = StartFirstRun(prefix, m_work + "/out" + std::to_string(i), m_work + "/err" + std::to_string(i));
        ASSERT_GE(pid, 0);
        pids.push_back(pid);
    }
    int registered = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        ASSERT_EQ(pids[i], waitpid(pids[i], &status, 0));
        Outcome r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(m_work + "/out" + std::to_string(i));
        r.err = Slurp(m_work + "/err" + std::to_string(i));
        EXPECT_EQ(0, r.status) << "run " << i << ":\n" << r.err;
        EXPECT_EQ(3u, LunCount(r)) << "run " << i << ":\n" << r.out;
        registered += Count(r.err, "registered the hardware provider");
    }
    EXPECT_EQ(1, registered);
    EXPECT_EQ(1, ProvidersIn(prefix));
}

// Each page of a copy of a new machine's array database damaged in turn (40 bytes of 0xFF near
// its start, in its middle and near its end): every open is the same array, or a refusal that
// names the file; a refused file is left as it was.
TEST_F(MachineFiles, EveryDamagedPageIsTheSameArrayOrARefusalNamingTheFile) {
    const std::string pristine = m_work + "/pristine.db";
    ASSERT_EQ(0u, mvsim_use_db(pristine.c_str()));
    std::vector<char> buf(1 << 20);
    size_t needed = 0;
    ASSERT_EQ(0u, mvsim_export(buf.data(), buf.size(), &needed)) << mvsim_last_error();
    const std::string reference = buf.data();
    mvsim_use_db(nullptr);  // the last connection: the journal is folded into the file
    const std::string bytes = Slurp(pristine);
    const size_t page = 4096, pages = bytes.size() / page;
    ASSERT_GE(pages, 10u);

    int same = 0, refused = 0;
    for (size_t p = 0; p < pages; ++p) {
        for (size_t offset : {size_t{8}, page / 2, page - 48}) {
            std::string damaged = bytes;
            damaged.replace(p * page + offset, 40, std::string(40, '\xFF'));
            const std::string copy = m_work + "/copy" + std::to_string(p) + "_" + std::to_string(offset) + ".db";
            std::ofstream(copy, std::ios::binary) << damaged;
            ASSERT_EQ(0u, mvsim_use_db(copy.c_str()));
            const uint32_t st = mvsim_export(buf.data(), buf.size(), &needed);
            const std::string error = mvsim_last_error();
            mvsim_use_db(nullptr);
            if (st == 0) {
                EXPECT_EQ(reference, std::string(buf.data())) << "page " << p << " at " << offset
                                                             << ": read as another array";
                ++same;
            } else {
                EXPECT_NE(std::string::npos, error.find(copy)) << "page " << p << " at " << offset << ": " << error;
                EXPECT_NE(std::string::npos, error.find("arraysim init")) << error;
                EXPECT_TRUE(Slurp(copy) == damaged) << "page " << p << " at " << offset << ": the refusal changed it";
                ++refused;
            }
            for (const char* ext : {"", "-wal", "-shm"}) fs::remove(copy + ext);
        }
    }
    std::printf("[ damage   ] %zu pages x 3 places: %d read as the same array, %d refused\n", pages, same, refused);
    RecordProperty("refused", refused);
}

// Whether this machine lets a test mount in a mount namespace of its own (root, or a user
// namespace), so that nobody else sees the mount.
bool CanMountPrivately() {
    return std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0;
}

std::string InNamespace(const std::string& script) { return "unshare -m --propagation private sh -c " + Quote(script); }

// A read-only prefix: reads work; a change is refused with one sentence naming the file and the
// system's reason, and exit code 4.
TEST_F(MachineFiles, AReadOnlyPrefixReadsAndRefusesChangesInOneSentence) {
    const std::string prefix = m_work + "/m";
    ASSERT_EQ(0, Vdsraid(m_work, prefix, {"--init", "list", "luns"}).status);
    std::string ro;
    if (CanMountPrivately()) {
        ro = "mount --bind " + Quote(prefix) + " " + Quote(prefix) + " && mount -o remount,bind,ro " + Quote(prefix) +
             " && ";
    } else if (geteuid() != 0) {
        fs::permissions(prefix, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    } else {
        GTEST_SKIP() << "no private mount and root ignores file modes: a read-only prefix cannot be made here";
    }
    auto run = [&](const std::vector<std::string>& args) {
        std::string cmd = Env(prefix) + Quote(MV_VDSRAID);
        for (const auto& a : args) cmd += " " + Quote(a);
        const std::string out = m_work + "/ro.out", err = m_work + "/ro.err";
        cmd += " >" + Quote(out) + " 2>" + Quote(err);
        Outcome r;
        const int raw = std::system(ro.empty() ? cmd.c_str() : InNamespace(ro + cmd).c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    };
    const std::string before = Slurp(prefix + "/array.db");
    Outcome list = run({"--json", "list", "luns"});
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_EQ(3u, LunCount(list)) << list.out;
    Outcome create = run({"--no-progress", "create", "lun", "simple", "size=1GB"});
    EXPECT_EQ(4, create.status) << create.err;
    EXPECT_NE(std::string::npos, create.err.find("array database " + prefix + "/array.db cannot be written: " +
                                                 (ro.empty() ? "Permission denied" : "Read-only file system")))
        << create.err;
    EXPECT_EQ(before, Slurp(prefix + "/array.db"));
    fs::permissions(prefix, fs::perms::owner_all, fs::perm_options::add);
}

// A full file system: a change fails with the system's reason naming the file and exit code 4,
// and the array is whole afterwards. A small tmpfs of its own where the machine allows it, else
// a file size limit that fails the writes the same way.
TEST_F(MachineFiles, AFullFileSystemFailsAChangeInOneSentenceAndKeepsTheArray) {
    const std::string prefix = m_work + "/m";
    fs::create_directories(prefix);
    std::string setup, fill;
    if (CanMountPrivately()) {
        setup = "mount -t tmpfs -o size=1m tmpfs " + Quote(prefix) + " && ";
        fill = "(dd if=/dev/zero of=" + Quote(prefix + "/fill") + " bs=4096 >/dev/null 2>&1; true) && ";
    } else {
        // Writes beyond 100 blocks of 512 bytes fail (and the signal that would end the writer
        // is ignored, as a full disk sends none).
        fill = "trap '' XFSZ && ulimit -f 100 && ";
    }
    const std::string out = m_work + "/full.out", err = m_work + "/full.err";
    auto cmd = [&](const std::string& args, const std::string& name) {
        return Env(prefix) + Quote(MV_VDSRAID) + " " + args + " >" + Quote(out + name) + " 2>" + Quote(err + name);
    };
    const std::string script = setup + cmd("--init --json list luns", "0") + " && " + fill +
                               cmd("--no-progress create lun simple size=1GB", "1") + "; echo $? >" +
                               Quote(m_work + "/full.status") + "; rm -f " + Quote(prefix + "/fill") + "; " +
                               cmd("--json list luns", "2");
    const int raw = std::system((setup.empty() ? "sh -c " + Quote(script) : InNamespace(script)).c_str());
    ASSERT_TRUE(WIFEXITED(raw)) << script;
    Outcome first;
    first.out = Slurp(out + "0");
    ASSERT_EQ(3u, LunCount(first)) << Slurp(err + "0");
    const std::string createErr = Slurp(err + "1");
    EXPECT_EQ("4\n", Slurp(m_work + "/full.status")) << createErr;
    EXPECT_NE(std::string::npos, createErr.find(prefix + "/array.db cannot be")) << createErr;
    EXPECT_NE(std::string::npos, createErr.find(setup.empty() ? "File too large" : "No space left on device"))
        << createErr;
    Outcome after;
    after.out = Slurp(out + "2");
    EXPECT_EQ(0, WEXITSTATUS(raw)) << Slurp(err + "2");
    EXPECT_EQ(3u, LunCount(after)) << Slurp(err + "2");
}

// A prefix named and not there is refused (a typo must not start an empty machine); --init makes
// a new machine with its c: drive and a configuration file showing every key; the user's own
// configuration file is kept.
TEST_F(MachineFiles, AMissingPrefixIsRefusedUnlessANewMachineIsAskedFor) {
    const std::string prefix = m_work + "/no/such/machine";
    for (const auto& how : {std::vector<std::string>{"list", "luns"},
                            std::vector<std::string>{"--prefix", prefix, "list", "luns"}}) {
        Outcome r = Vdsraid(m_work, prefix, how);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("vdsraid: the machine folder " + prefix + " does not exist; give --init to make a new machine there\n",
                  r.err);
        EXPECT_FALSE(fs::exists(m_work + "/no"));
    }
    Outcome made = Vdsraid(m_work, prefix, {"--init", "--json", "list", "luns"});
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_EQ(3u, LunCount(made));
    const std::string conf = Slurp(prefix + "/drive_c/mvvds10_fc.conf");
    for (const char* key : {"#TraceLevel=0\n", "#LogFileSize=0\n", "#LogFilePath=c:\\mvvds10_fc.log\n",
                            "#ReportUnusedExtent=1\n", "#ReDiscoveryDelay=180\n", "#EnforceFullDriveArray=1\n"})
        EXPECT_NE(std::string::npos, conf.find(key)) << key << " missing from\n" << conf;
    // The guide's advice works on a new machine: the trace log comes on.
    std::ofstream(prefix + "/drive_c/mvvds10_fc.conf") << "TraceLevel=4\n";
    ASSERT_EQ(0, Vdsraid(m_work, prefix, {"list", "luns"}).status);
    EXPECT_TRUE(fs::exists(prefix + "/drive_c/mvvds10_fc.log"));
    EXPECT_EQ("TraceLevel=4\n", Slurp(prefix + "/drive_c/mvvds10_fc.conf"));
    // The array's console refuses the missing folder the same way, but for init.
    const std::string other = m_work + "/other/machine";
    Outcome shown = subprocess::Run(m_work, Env(other) + Quote(MV_ARRAYSIM) + " show", {}, "");
    EXPECT_EQ(1, shown.status);
    EXPECT_NE(std::string::npos, shown.err.find("the folder " + other + " of the array database does not exist"))
        << shown.err;
    EXPECT_FALSE(fs::exists(m_work + "/other"));
    EXPECT_EQ(0, subprocess::Run(m_work, Env(other) + Quote(MV_ARRAYSIM) + " init", {}, "").status);
    EXPECT_TRUE(fs::exists(other + "/array.db"));
}

// arraysim names a lock holder that has gone as gone, and a damaged array database is refused by
// it too, with the way to start over, which keeps the damaged file.
TEST_F(MachineFiles, ArraysimTellsADeadLockHolderAndStartsOverFromDamage) {
    const std::string db = m_work + "/array.db";
    const std::string env = "env -u MVSIM_SCENARIO MVSIM_DB=" + Quote(db) + " ";
    auto arraysim = [&](const std::string& args) {
        return subprocess::Run(m_work, env + Quote(MV_ARRAYSIM) + " " + args, {}, "");
    };
    ASSERT_EQ(0, arraysim("show").status);
    // A holder that is gone: the lock of a process that has ended, as its kill leaves it.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &h));
        const std::string sql = "UPDATE subsystem SET lock_token=7, lock_expiry=" +
                                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count() +
                                               600000) +
                                ", lock_pid=" + std::to_string(child);
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr));
        sqlite3_close(h);
    }
    Outcome shown = arraysim("show");
    EXPECT_NE(std::string::npos, shown.out.find("locked by process " + std::to_string(child) + ", which has ended: "))
        << shown.out;
    Outcome json = arraysim("--json show");
    EXPECT_EQ(false, nlohmann::json::parse(json.out)["subsystems"][0]["lock"]["alive"]) << json.out;

    // Damage: refused, named, left as it is; init starts over and keeps the damaged file.
    std::string bytes = Slurp(db);
    bytes.replace(4096 + 8, 40, std::string(40, '\xFF'));
    std::ofstream(db, std::ios::binary) << bytes;
    Outcome refused = arraysim("show");
    EXPECT_EQ(1, refused.status);
    EXPECT_NE(std::string::npos, refused.err.find("array database " + db + " is damaged")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("arraysim init")) << refused.err;
    EXPECT_TRUE(Slurp(db) == bytes);
    Outcome init = arraysim("init");
    EXPECT_EQ(0, init.status) << init.err;
    EXPECT_TRUE(Slurp(db + ".damaged") == bytes);
    EXPECT_EQ(0, arraysim("show").status);
}

}  // namespace
}  // namespace rel
#endif  // MV_VDSRAID
