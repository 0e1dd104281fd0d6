// Running a built program from a test as the administrator would from a shell: its own
// environment, quoted arguments, a given standard input, and what it wrote to its standard output
// and error kept for checking.
#pragma once

#include "built.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#include <map>
#else
#include <sys/wait.h>
#endif

namespace subprocess {

struct Outcome {
    int status = -1;
    std::string out, err;
    // One JSON document per output line, as --json prints them.
    std::vector<nlohmann::json> docs() const {
        std::vector<nlohmann::json> d;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) d.push_back(nlohmann::json::parse(line));
        return d;
    }
};

// What the child's environment changes from the test's: a value to set, or none to remove.
using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A file as text: on Windows the lines a program writes in text mode end in CR LF, read as LF.
inline std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string text = s.str();
#ifdef _WIN32
    std::string lf;
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
    text.swap(lf);
#endif
    return text;
}

#ifdef _WIN32

// One argument as the C runtime's command-line parser reads it back.
inline std::string Quote(const std::string& s) {
    std::string r = "\"";
    size_t slashes = 0;
    for (char c : s) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        r.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        r += c;
    }
    r.append(slashes * 2, '\\');
    return r + "\"";
}

// The streams go through files in `dir` so that nothing a program writes can block the test.
inline Outcome Run(const std::string& dir, const Environment& env, const std::string& program,
                   const std::vector<std::string>& args, const std::string& input) {
    std::string line = Quote(program);
    for (const auto& a : args) line += " " + Quote(a);
    // The child's environment block: the test's own with the changes, sorted as the system keeps it.
    std::map<std::string, std::string> vars;
    if (char* block = GetEnvironmentStringsA()) {
        for (const char* p = block; *p; p += std::strlen(p) + 1) {
            const char* eq = std::strchr(p + 1, '=');  // names of drives' folders start with '='
            if (eq) vars[std::string(p, eq)] = eq + 1;
        }
        FreeEnvironmentStringsA(block);
    }
    for (const auto& [name, value] : env) {
        for (auto it = vars.begin(); it != vars.end();)
            it = _stricmp(it->first.c_str(), name.c_str()) == 0 ? vars.erase(it) : std::next(it);
        if (value) vars[name] = *value;
    }
    std::string block;
    for (const auto& [name, value] : vars) block += name + "=" + value + '\0';
    block += '\0';

    const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
    std::ofstream(in, std::ios::binary) << input;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    auto open = [&](const std::string& path, bool write) {
        return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = open(in, false);
    si.hStdOutput = open(out, true);
    si.hStdError = open(err, true);
    PROCESS_INFORMATION pi{};
    Outcome r;
    // The runtime now and then loses a new process while starting it, before any code of the
    // program runs (CreateProcess fails with ERROR_INTERNAL_ERROR: about one start in a thousand
    // on a loaded machine). Nothing of the program ran, so it is started again, at most twice,
    // each time with a line on this process's standard error that the Windows run counts.
    BOOL started = FALSE;
    for (int attempt = 0; attempt < 3; ++attempt) {
        started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, block.data(), nullptr, &si, &pi);
        if (started || GetLastError() != ERROR_INTERNAL_ERROR || attempt == 2) break;
        std::fprintf(stderr, "subprocess: the runtime lost %s while starting it (CreateProcess %lu); started again\n",
                     program.c_str(), static_cast<unsigned long>(ERROR_INTERNAL_ERROR));
        for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) {
            if (h == INVALID_HANDLE_VALUE) continue;
            SetFilePointer(h, 0, nullptr, FILE_BEGIN);
            if (h != si.hStdInput) SetEndOfFile(h);
        }
    }
    if (started) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(pi.hProcess, &code)) r.status = static_cast<int>(code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    } else {
        // Status -1 then says that the program never ran (the runtime reports a process it lost
        // while starting it as ERROR_INTERNAL_ERROR).
        r.err = "CreateProcess failed: " + std::to_string(GetLastError()) + " (the program did not start)\n";
    }
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    // A program that did not start may still have said why on its standard error.
    r.out = Slurp(out);
    r.err += Slurp(err);
    return r;
}

#else

inline std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

// The shell text that runs `program` with the environment changed as `env` says.
inline std::string Command(const Environment& env, const std::string& program) {
    std::string command = "env";
    for (const auto& [name, value] : env)
        if (!value) command += " -u " + Quote(name);
    for (const auto& [name, value] : env)
        if (value) command += " " + Quote(name + "=" + *value);
    return command + " " + Quote(program);
}

// `command` is the shell text up to the program (environment and program, already quoted); the
// streams go through files in `dir` so that nothing a program writes can block the test.
inline Outcome Run(const std::string& dir, std::string command, const std::vector<std::string>& args,
                   const std::string& input) {
    for (const auto& a : args) command += " " + Quote(a);
    const std::string in = dir + "/stdin", out = dir + "/stdout", err = dir + "/stderr";
    std::ofstream(in) << input;
    command += " <" + Quote(in) + " >" + Quote(out) + " 2>" + Quote(err);
    Outcome r;
    int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Slurp(out);
    r.err = Slurp(err);
    return r;
}

inline Outcome Run(const std::string& dir, const Environment& env, const std::string& program,
                   const std::vector<std::string>& args, const std::string& input) {
    return Run(dir, Command(env, program), args, input);
}

#endif

}  // namespace subprocess
