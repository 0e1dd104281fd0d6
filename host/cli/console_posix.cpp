// vdsraid's console on Linux: readline's line editing, keyword completion and the history kept in
// the prefix, and Ctrl-C through SIGINT.
#include "console.h"

#include "context.h"
#include "session.h"

#include <comrt/paths.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace vdsraid::console {
namespace {

// Ctrl-C at the prompt: the line being typed is dropped and a fresh prompt comes (see
// ClearLineOnInterrupt).
volatile sig_atomic_t g_promptInterrupted = 0;
volatile sig_atomic_t g_atPrompt = 0;
// The handler's wake-up for the prompt's read (ReadKey): the signal may be handled on another
// thread than the one reading, or after that thread's read has already come back interrupted,
// and the byte in this pipe still ends the wait.
int g_wake[2] = {-1, -1};

void OnInterrupt(int sig) {
    if (g_waiting && ++g_interrupts < 2) {
        g_interrupted = true;
        return;
    }
    if (g_atPrompt) {
        g_promptInterrupted = 1;
        if (g_wake[1] >= 0) {
            const int saved = errno;
            const char b = 1;
            (void)!write(g_wake[1], &b, 1);
            errno = saved;
        }
        return;
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Called outside the signal handler, where it is safe to redraw.
int ClearLineOnInterrupt() {
    if (!g_promptInterrupted) return 0;
    g_promptInterrupted = 0;
    rl_replace_line("", 0);
    rl_point = rl_end = 0;
    std::fputs("^C\n", rl_outstream ? rl_outstream : stdout);
    rl_on_new_line();
    rl_redisplay();
    return 0;
}

// Readline's key reader: one byte of the terminal, or the redrawn prompt of a Ctrl-C as soon as
// the handler has noted it, whichever thread it ran on and whenever it ran.
int ReadKey(FILE* in) {
    const int fd = fileno(in);
    for (;;) {
        if (g_promptInterrupted) ClearLineOnInterrupt();
        pollfd p[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
        const int ready = poll(p, g_wake[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno != EINTR) return RL_ISSTATE(RL_STATE_READCMD) ? READERR : EOF;
            rl_check_signals();  // readline's own (a resized window)
            continue;
        }
        if (g_wake[0] >= 0 && (p[1].revents & POLLIN)) {
            char drain[64];
            while (read(g_wake[0], drain, sizeof drain) > 0) {
            }
            continue;
        }
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        unsigned char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) return c;
        if (n == 0) return EOF;
        if (errno != EINTR && errno != EAGAIN) return RL_ISSTATE(RL_STATE_READCMD) ? READERR : EOF;
    }
}

Session* g_session = nullptr;
int g_wordStart = 0;  // where the word being completed begins in the line

// Tab: the keywords of the command table that fit, never file names.
char* NextCompletion(const char* text, int state) {
    static std::vector<std::string> matches;
    static size_t next = 0;
    if (state == 0) {
        matches = g_session ? g_session->Complete(std::string_view(rl_line_buffer, static_cast<size_t>(g_wordStart)), text)
                            : std::vector<std::string>{};
        next = 0;
    }
    if (next >= matches.size()) return nullptr;
    return strdup(matches[next++].c_str());
}

char** CompleteKeyword(const char* text, int start, int) {
    rl_attempted_completion_over = 1;
    g_wordStart = start;
    // "size=" and the like take their value glued on: no blank after them.
    rl_completion_append_character = ' ';
    char** m = rl_completion_matches(text, NextCompletion);
    if (m && m[0] && !m[1] && *m[0] && m[0][std::strlen(m[0]) - 1] == '=') rl_completion_append_character = '\0';
    return m;
}

// The history of typed lines, kept in the prefix (one machine, one history) and bounded.
constexpr int kHistoryLines = 1000;
std::string g_history;

}  // namespace

std::string DefaultModule() {
    if (const char* env = std::getenv("VDSRAID_PROVIDER_MODULE"); env && *env) return env;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    return dir + "libmvhwprv.so";
}

std::string ComputerName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

bool IsTerminal(int fd) { return isatty(fd) != 0; }

void CatchInterrupts() {
    // Without SA_RESTART: a Ctrl-C at the prompt interrupts readline's read.
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

void OpenPrompt(Session& session, bool json) {
    if (json) rl_outstream = stderr;
    g_session = &session;
    rl_readline_name = "vdsraid";
    rl_attempted_completion_function = CompleteKeyword;
    rl_basic_word_break_characters = const_cast<char*>(" \t;");
    // Our handler sees Ctrl-C and wakes our key reader, which redraws.
    rl_catch_signals = 0;
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    rl_getc_function = ReadKey;
    g_history = comrt::Prefix() + "/vdsraid_history";
    stifle_history(kHistoryLines);
    read_history(g_history.c_str());
}

bool ReadLine(const char* prompt, std::string& line) {
    g_atPrompt = 1;
    char* raw = readline(prompt);
    g_atPrompt = 0;
    if (!raw) return false;
    line = raw;
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos) {
        add_history(line.c_str());
        // Each line at once, so that a session that ends badly keeps what was typed.
        if (append_history(1, g_history.c_str()) != 0) write_history(g_history.c_str());
    }
    return true;
}

void ClosePrompt() {
    history_truncate_file(g_history.c_str(), kHistoryLines);
    g_session = nullptr;
}

}  // namespace vdsraid::console
