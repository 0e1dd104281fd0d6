// vdsraid's console on Windows: the prompt reads plain lines (no line editing, completion or
// history), and Ctrl-C comes through the C runtime's SIGINT, which a console's Ctrl-C raises too.
#include "console.h"

#include "context.h"

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

namespace vdsraid::console {
namespace {

std::atomic<bool> g_atPrompt{false};
std::atomic<bool> g_promptInterrupted{false};
std::ostream* g_promptOut = &std::cout;

void OnInterrupt(int sig) {
    // The runtime puts the default back before it calls a handler.
    std::signal(sig, OnInterrupt);
    if (g_waiting && ++g_interrupts < 2) {
        g_interrupted = true;
        return;
    }
    if (g_atPrompt) {
        g_promptInterrupted = true;
        return;
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

std::string DefaultModule() {
    if (const char* env = std::getenv("VDSRAID_PROVIDER_MODULE"); env && *env) return env;
    char self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return {};
    std::string dir(self, n);
    dir.erase(dir.find_last_of("\\/") + 1);
    return dir + "mvhwprv.dll";
}

std::string ComputerName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "localhost";
    return name;
}

bool IsTerminal(int fd) { return _isatty(fd) != 0; }

void CatchInterrupts() { std::signal(SIGINT, OnInterrupt); }

void OpenPrompt(Session&, bool json) { g_promptOut = json ? &std::cerr : &std::cout; }

bool ReadLine(const char* prompt, std::string& line) {
    for (;;) {
        *g_promptOut << prompt << std::flush;
        g_atPrompt = true;
        const bool got = static_cast<bool>(std::getline(std::cin, line));
        g_atPrompt = false;
        if (got) return true;
        // A Ctrl-C ends the console's read: the line typed so far is dropped, the session goes on.
        if (!g_promptInterrupted.exchange(false)) return false;
        std::cin.clear();
        *g_promptOut << "^C\n";
    }
}

void ClosePrompt() {}

}  // namespace vdsraid::console
