// The interactive session under a pseudo-terminal, as an administrator types at it: Tab
// completes keywords from the command table, Ctrl-C at the prompt drops the line being typed and
// leaves the session running, and the history of typed lines outlives the session.
#include <gtest/gtest.h>

#include "subprocess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using subprocess::Quote;
using subprocess::Slurp;

class TerminalTest : public ::testing::Test {
protected:
    static constexpr auto kBound = std::chrono::seconds(60);

    void SetUp() override {
        char tmpl[] = "/tmp/vdsraid-tty-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string reg = "env VDS_PREFIX=" + Quote(dir_) + " " + Quote(VDSRAID_EXE) + " provider register " +
                                Quote(FIXTURE_MODULE) + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(reg.c_str()), 0);
    }
    void TearDown() override {
        Stop();
        std::filesystem::remove_all(dir_);
    }

    // vdsraid on a fresh pseudo-terminal.
    void Start() {
        seen_.clear();
        mark_ = 0;
        pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setenv("VDS_PREFIX", dir_.c_str(), 1);
            setenv("FIXTURE_JOURNAL", (dir_ + "/journal").c_str(), 1);
            setenv("VDSRAID_PROVIDER_MODULE", "/nonexistent/libmvhwprv.so", 1);
            setenv("TERM", "dumb", 1);
            unsetenv("INPUTRC");
            setenv("HOME", dir_.c_str(), 1);  // no ~/.inputrc of the one running the tests
            execl(VDSRAID_EXE, VDSRAID_EXE, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Waits until the terminal has shown `text` since the last mark, for at most a minute: the
    // bound only ends a session that hangs (vdsraid starts, loads its provider and draws each
    // answer well within it even under the thread sanitizer on a busy machine).
    bool Shows(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (seen_.find(text, mark_) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return seen_.find(text, mark_) != std::string::npos;
            seen_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    void Type(const std::string& keys) {
        mark_ = seen_.size();
        ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // The session's exit status once it has ended by itself (for at most a minute, bounded by
    // time, not by rounds of the wait); a session still running then is killed and answers -1.
    int Stop() {
        if (pid_ <= 0) return -1;
        int raw = 0;
        pid_t ended = 0;
        const auto until = std::chrono::steady_clock::now() + kBound;
        while ((ended = waitpid(pid_, &raw, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (ended == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
        }
        close(fd_);
        pid_ = -1;
        return ended > 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    std::string dir_, seen_;
    size_t mark_ = 0;
    pid_t pid_ = -1;
    int fd_ = -1;
};

TEST_F(TerminalTest, CompletionInterruptAndHistory) {
    Start();
    ASSERT_TRUE(Shows("VDSRAID> ")) << seen_;

    // Tab completes the verb, then the object of its forms; Enter runs what was completed.
    Type("lis\t");
    ASSERT_TRUE(Shows("list ")) << seen_;
    Type("dri\t");
    ASSERT_TRUE(Shows("drives ")) << seen_;
    Type("\r");
    ASSERT_TRUE(Shows("Drive 3")) << seen_;
    ASSERT_TRUE(Shows("VDSRAID> ")) << seen_;
    // The indexes that exist: the fixture has four drives.
    Type("select drive \t\t");
    ASSERT_TRUE(Shows("3")) << seen_;
    Type("\x15");  // Ctrl-U: the line goes

    // Ctrl-C drops the line being typed; the session goes on and the line never runs.
    Type("create lun simple size=1GB");
    ASSERT_TRUE(Shows("size=1GB")) << seen_;
    Type("\x03");
    ASSERT_TRUE(Shows("^C")) << seen_;
    ASSERT_TRUE(Shows("VDSRAID> ")) << seen_;
    Type("list luns\r");
    ASSERT_TRUE(Shows("There are no LUNs.")) << seen_;
    Type("exit\r");
    EXPECT_EQ(Stop(), 0) << seen_;

    // The history is the prefix's: a new session recalls the last line with Ctrl-P.
    const std::string history = Slurp(dir_ + "/vdsraid_history");
    EXPECT_NE(history.find("list drives"), std::string::npos) << history;
    EXPECT_EQ(history.find("create lun"), std::string::npos) << "an interrupted line is no history";
    Start();
    ASSERT_TRUE(Shows("VDSRAID> ")) << seen_;
    Type("\x10");  // Ctrl-P: the previous line
    ASSERT_TRUE(Shows("exit")) << seen_;
    Type("\x10");
    ASSERT_TRUE(Shows("list luns")) << seen_;
    Type("\r");
    ASSERT_TRUE(Shows("There are no LUNs.")) << seen_;
    Type("exit\r");
    EXPECT_EQ(Stop(), 0) << seen_;
}

}  // namespace
