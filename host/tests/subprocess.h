// Running a built program from a test as the administrator would from a shell: quoted arguments,
// a given standard input, and what it wrote to its standard output and error kept for checking.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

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

inline std::string Quote(const std::string& s) {
    std::string r = "'";
    for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return r + "'";
}

inline std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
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

}  // namespace subprocess
