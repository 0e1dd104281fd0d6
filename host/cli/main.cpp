// vdsraid: the administrator's command line over the VDS service stand-in.
#include "serve.h"
#include "session.h"

#include <host/machine.h>
#include <host/service.h>

#include <comrt/paths.h>
#include <comrt/win.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kVersion = "1.0.0";

// Ctrl-C at the prompt: the line being typed is dropped and a fresh prompt comes (see
// ClearLineOnInterrupt).
volatile sig_atomic_t g_promptInterrupted = 0;
volatile sig_atomic_t g_atPrompt = 0;
// The handler's wake-up for the prompt's read (ReadKey): the signal may be handled on another
// thread than the one reading, or after that thread's read has already come back interrupted,
// and the byte in this pipe still ends the wait.
int g_wake[2] = {-1, -1};

void OnInterrupt(int sig) {
    if (vdsraid::g_waiting && ++vdsraid::g_interrupts < 2) {
        vdsraid::g_interrupted = true;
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

vdsraid::Session* g_session = nullptr;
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

void Usage(std::ostream& os) {
    os << "Usage: vdsraid [OPTIONS] [COMMAND [; COMMAND ...]]\n"
          "       vdsraid [OPTIONS] -s FILE     (or /s FILE; -s - reads standard input)\n"
          "       vdsraid [OPTIONS] serve [--listen HOST:PORT] [--refresh SECONDS]   (the console in a browser)\n"
          "\n"
          "Without a command, vdsraid is interactive. Type help for the commands.\n"
          "\n"
          "Options:\n"
          "  --json          print one JSON document per command and nothing else on standard output\n"
          "  --prefix DIR    the machine's directory (registry, c: drive, array); default $VDS_PREFIX\n"
          "                  or ~/.local/share/vdsraid; a folder that does not exist is refused\n"
          "  --init          make a new machine in the --prefix folder when it does not exist\n"
          "  --no-progress   do not show the progress of long operations\n"
          "  --help          show this text\n"
          "  --version       show the version\n"
          "\n"
          "Exit status: 0 success, 1 fatal error, 2 bad options, 3 script cannot be opened,\n"
          "4 the service or a provider reported a failure, 5 syntax error or unsuitable object.\n";
}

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

int RunScript(vdsraid::Session& session, std::istream& in, const std::string& name) {
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        session.At(name, ++number);
        bool exitRequested = false;
        int st = session.RunLine(line, &exitRequested);
        if (st != vdsraid::kExitOk) return st;
        if (exitRequested) break;
    }
    return vdsraid::kExitOk;
}

// The history of typed lines, kept in the prefix (one machine, one history) and bounded.
constexpr int kHistoryLines = 1000;

int RunInteractive(vdsraid::Session& session, bool json) {
    // With --json, standard output carries only the documents: banner and prompt go elsewhere.
    std::ostream& banner = json ? std::cerr : std::cout;
    if (json) rl_outstream = stderr;
    g_session = &session;
    rl_readline_name = "vdsraid";
    rl_attempted_completion_function = CompleteKeyword;
    rl_basic_word_break_characters = const_cast<char*>(" \t;");
    // Our handler sees Ctrl-C and wakes our key reader, which redraws.
    rl_catch_signals = 0;
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
    rl_getc_function = ReadKey;
    const std::string history = comrt::Prefix() + "/vdsraid_history";
    stifle_history(kHistoryLines);
    read_history(history.c_str());
    banner << "vdsraid version " << kVersion << "\n"
              << "VDS 1.0 hardware-provider administration\n\n"
              << "On computer: " << ComputerName() << "\n\n"
              << std::flush;
    for (;;) {
        g_atPrompt = 1;
        char* raw = readline("VDSRAID> ");
        g_atPrompt = 0;
        if (!raw) {
            banner << "\n";
            break;
        }
        std::string line(raw);
        std::free(raw);
        if (line.find_first_not_of(" \t") != std::string::npos) {
            add_history(line.c_str());
            // Each line at once, so that a session that ends badly keeps what was typed.
            if (append_history(1, history.c_str()) != 0) write_history(history.c_str());
        }
        bool exitRequested = false;
        session.RunLine(line, &exitRequested);
        std::cout << std::flush;
        if (exitRequested) break;
    }
    history_truncate_file(history.c_str(), kHistoryLines);
    g_session = nullptr;
    return vdsraid::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    vdsraid::Options options;
    std::string script;
    bool haveScript = false;
    bool initMachine = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (words.empty() && (a == "-s" || a == "/s" || a == "/S")) {
            if (i + 1 >= argc || haveScript) {
                std::cerr << "vdsraid: " << a << " needs a script file (or - for standard input)\n";
                return vdsraid::kExitBadOptions;
            }
            script = argv[++i];
            haveScript = true;
        } else if (a == "--json") {
            options.json = true;
        } else if (a == "--init") {
            initMachine = true;
        } else if (a == "--no-progress") {
            options.progress = false;
        } else if (a == "--prefix" || a.rfind("--prefix=", 0) == 0) {
            std::string dir;
            if (a == "--prefix") {
                if (i + 1 >= argc) {
                    std::cerr << "vdsraid: --prefix needs a directory\n";
                    return vdsraid::kExitBadOptions;
                }
                dir = argv[++i];
            } else {
                dir = a.substr(9);
            }
            if (dir.empty()) {
                std::cerr << "vdsraid: --prefix needs a directory\n";
                return vdsraid::kExitBadOptions;
            }
            setenv("VDS_PREFIX", dir.c_str(), 1);
        } else if (a == "--help" || a == "-h" || a == "/?") {
            Usage(std::cout);
            return vdsraid::kExitOk;
        } else if (a == "--version") {
            std::cout << "vdsraid " << kVersion << "\n";
            return vdsraid::kExitOk;
        } else if (words.empty() && a.size() > 1 && a[0] == '-') {
            std::cerr << "vdsraid: unknown option " << a << "\n";
            Usage(std::cerr);
            return vdsraid::kExitBadOptions;
        } else {
            words.push_back(a);
        }
    }
    if (haveScript && !words.empty()) {
        std::cerr << "vdsraid: give either a script or commands, not both\n";
        return vdsraid::kExitBadOptions;
    }

    std::ifstream file;
    if (haveScript && script != "-") {
        file.open(script);
        if (!file) {
            std::cerr << "vdsraid: the script " << script << " cannot be opened: " << std::strerror(errno) << "\n";
            return vdsraid::kExitScript;
        }
    }

    // The machine's folder before anything reads or makes a file in it.
    if (std::string why; !vdshost::PrepareMachine(initMachine, &why)) {
        std::cerr << "vdsraid: " << why << "\n";
        return vdsraid::kExitBadOptions;
    }

    options.defaultModule = DefaultModule();
    options.outTerminal = isatty(STDOUT_FILENO);
    options.errTerminal = isatty(STDERR_FILENO);
    // Without SA_RESTART: a Ctrl-C at the prompt interrupts readline's read.
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    vdshost::Service service;
    // Providers are loaded by the first command that needs one: help, automagic and the
    // registration commands run without starting any.
    HRESULT hr = service.Start(false);
    if (FAILED(hr)) {
        std::cerr << vdsraid::ErrorLine("vdsraid: the VDS service could not start", hr) << "\n";
        return vdsraid::kExitFatal;
    }
    int status;
    if (!words.empty() && words[0] == "serve") {
        status = vdsraid::Serve(service, options, words);
    } else {
        vdsraid::Session session(service, options, std::cout, std::cerr);
        if (haveScript) {
            status = script == "-" ? RunScript(session, std::cin, "standard input") : RunScript(session, file, script);
        } else if (!words.empty()) {
            std::string line;
            for (const auto& w : words) {
                if (!line.empty()) line += ' ';
                line += w;
            }
            status = session.RunLine(line, nullptr);
        } else {
            status = RunInteractive(session, options.json);
        }
    }
    std::cout << std::flush;
    service.Stop();
    for (const auto& m : service.ModulesLeftLoaded())
        std::cerr << "vdsraid: the provider module " << m
                  << " stayed loaded: some of its objects were not released\n";
    return status;
}
