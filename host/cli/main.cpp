// vdsraid: the administrator's command line over the VDS service stand-in.
#include "session.h"
#ifdef MV_HAVE_SERVE
#include "serve.h"
#endif

#include <host/machine.h>
#include <host/service.h>

#include "console.h"

#include <comrt/win.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Turns the program's arguments into one of four ways of running: a script, commands given as
// arguments, an interactive prompt or the browser console. Options are read first, then the script
// is opened, the machine's folder prepared and the service started, so that a wrong argument or
// path ends the program before the service runs. Script, arguments and prompt all feed lines to
// Session::RunLine and differ in how they treat its status. The session must be gone before the
// service is stopped.
constexpr const char* kVersion = "1.0.0";

// Takes the stream because the text goes to standard output when asked for and to standard error
// after an unknown option.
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

// Runs a script line by line and stops at the first line that fails, returning its status as the
// program's. An exit command or the end of the input counts as success.
int RunScript(vdsraid::Session& session, std::istream& in, const std::string& name) {
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        // The count goes up before the call, so the first line is number 1 and the session knows
        // the position before it runs the line.
        session.At(name, ++number);
        bool exitRequested = false;
        int st = session.RunLine(line, &exitRequested);
        if (st != vdsraid::kExitOk) return st;
        if (exitRequested) break;
    }
    return vdsraid::kExitOk;
}

// Reads lines until an exit command or the end of input. The status of a line is deliberately
// dropped: a mistyped command must not end the session, and the result is success either way.
int RunInteractive(vdsraid::Session& session, bool json) {
    // With --json, standard output carries only the documents: banner and prompt go elsewhere.
    std::ostream& banner = json ? std::cerr : std::cout;
    vdsraid::console::OpenPrompt(session, json);
    banner << "vdsraid version " << kVersion << "\n"
              << "VDS 1.0 hardware-provider administration\n\n"
              << "On computer: " << vdsraid::console::ComputerName() << "\n\n"
              << std::flush;
    for (std::string line; vdsraid::console::ReadLine("VDSRAID> ", line);) {
        bool exitRequested = false;
        session.RunLine(line, &exitRequested);
        // Flushed after each line, so that a program reading the output through a pipe gets the
        // answer before it sends the next command.
        std::cout << std::flush;
        if (exitRequested) {
            vdsraid::console::ClosePrompt();
            return vdsraid::kExitOk;
        }
    }
    // Reached at the end of input, where the cursor still stands behind the prompt; the newline
    // moves the shell's own prompt to a fresh line.
    banner << "\n";
    vdsraid::console::ClosePrompt();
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
        // Recognised only before the first command word; later the same text is part of the
        // command. A second script is refused.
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
                // The prefix "--prefix=" has 9 characters, so "--prefix=/srv/a" gives "/srv/a".
                dir = a.substr(9);
            }
            if (dir.empty()) {
                std::cerr << "vdsraid: --prefix needs a directory\n";
                return vdsraid::kExitBadOptions;
            }
            // Overwrites a value from the environment, so the option wins over it, and the last of
            // several options counts. It has to be set before PrepareMachine runs.
            setenv("VDS_PREFIX", dir.c_str(), 1);
        } else if (a == "--help" || a == "-h" || a == "/?") {
            Usage(std::cout);
            return vdsraid::kExitOk;
        } else if (a == "--version") {
            std::cout << "vdsraid " << kVersion << "\n";
            // Only a dash before the first word makes an unknown option. In "serve --listen
            // HOST:PORT" the dashed word is kept for the command, and a lone "-" is a word as
            // well.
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

    // Declared outside the condition because the stream is read much later. It is opened now so
    // that a missing script gives its own exit status before the service starts.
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

    // The remaining options have to be filled in before the session or the server is created, as
    // both receive them at that point. 1 and 2 are the descriptors of standard output and standard
    // error.
    options.defaultModule = vdsraid::console::DefaultModule();
    options.outTerminal = vdsraid::console::IsTerminal(1);
    options.errTerminal = vdsraid::console::IsTerminal(2);
    vdsraid::console::CatchInterrupts();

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
#ifdef MV_HAVE_SERVE
        status = vdsraid::Serve(service, options, words);
#else
        // The browser console's HTTP library is the Linux build's.
        std::cerr << "vdsraid: serve is not part of this build\n";
        status = vdsraid::kExitBadOptions;
#endif
    } else {
        // Lives only in this block, so it is destroyed before service.Stop() below and cannot hold
        // on to provider objects while the service shuts down.
        vdsraid::Session session(service, options, std::cout, std::cerr);
        if (haveScript) {
            status = script == "-" ? RunScript(session, std::cin, "standard input") : RunScript(session, file, script);
        } else if (!words.empty()) {
            std::string line;
            // Joins the arguments with single blanks, so "list" and "luns" become the line "list
            // luns".
            for (const auto& w : words) {
                if (!line.empty()) line += ' ';
                line += w;
            }
            // No exit flag is needed, since nothing follows this one line.
            status = session.RunLine(line, nullptr);
        } else {
            status = RunInteractive(session, options.json);
        }
    }
    std::cout << std::flush;
    service.Stop();
    // Asked only after the stop, when modules still loaded point to objects that were not
    // released. This is a message only and leaves the exit status alone.
    for (const auto& m : service.ModulesLeftLoaded())
        std::cerr << "vdsraid: the provider module " << m
                  << " stayed loaded: some of its objects were not released\n";
    return status;
}
