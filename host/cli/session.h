// One vdsraid session: the focus, the automagic hints, and the execution of commands against
// the providers the service has loaded, through VDS interfaces only.
#pragma once

#include "command.h"

#include <host/service.h>
#include <vds/vds.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>

namespace vdsraid {

// Exit statuses.
enum : int {
    kExitOk = 0,
    kExitFatal = 1,
    kExitBadOptions = 2,
    kExitScript = 3,
    kExitFailure = 4,  // the service or a provider reported a failure
    kExitUsage = 5,    // syntax error, missing focus, or an object that does not suit the command
};

struct Options {
    bool json = false;
    bool progress = true;
    // Whether standard output / standard error are terminals (a bar instead of lines).
    bool outTerminal = false;
    bool errTerminal = false;
    // Where the provider module to register on a fresh machine is; empty: none.
    std::string defaultModule;
    // Long operations are waited for with IVdsAsync::Wait alone, and the wait ends only once the
    // operation's worker has let go of it: no progress, no cancel, and the same calls on the
    // operation whatever the timing (for runs whose provider traces are compared).
    bool quietWait = false;
};

// While an operation is waited for, g_waiting is true and the SIGINT handler sets
// g_interrupted, which asks the operation to cancel.
extern std::atomic<bool> g_waiting;
extern std::atomic<bool> g_interrupted;
// Interrupts during the current wait: a second one ends vdsraid even if the operation goes on.
extern std::atomic<int> g_interrupts;

class Session {
public:
    Session(vdshost::Service& service, Options options, std::ostream& out, std::ostream& err);
    ~Session();

    // Runs one line (one or more commands separated by ';'), stopping at the first failure
    // (except of a noerr command) and at any syntax error. Returns the status of the failure
    // that stopped it, or 0. A script stops at a failing line; an interactive session goes on.
    int RunLine(std::string_view line, bool* exitRequested);

    // Runs one parsed command; the exit status of its outcome.
    int Execute(const Command& cmd);

private:
    struct Impl;
    Impl* impl_;
};

// The words for people.
const char* StatusWord(int status);
const char* HealthWord(int health);
const char* LunTypeWord(int type);

// "<command>: NAME (0xHEX): meaning." for a failing HRESULT.
std::string ErrorLine(const std::string& command, HRESULT hr);

// The help text: the command list, or one command's syntax.
std::string HelpText(const std::string& topic);

}  // namespace vdsraid
