// The child of the crash-safety test: changes the array over and over until it is killed.
//   mv_crash_writer DB SCENARIO_A SCENARIO_B
// Each round: the whole array replaced by A, drive 4 fails (the hot spare takes over), drive 4
// is put back, the whole array replaced by B. Each step is one change of the database; the
// test kills this process at random points and reads what the file holds. After each step it
// writes one byte to standard output, so that the test can place its kill inside a step of its
// choice however fast or slow this process runs.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mvsim/mvsim.h"

namespace {
std::string ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: mv_crash_writer DB SCENARIO_A SCENARIO_B\n");
        return 2;
    }
    const std::string a = ReadAll(argv[2]), b = ReadAll(argv[3]);
    if (mvsim_use_db(argv[1]) != 0) return 1;
    // Ready: the parent's kill may land from here on.
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    const auto stepped = [] {
        std::fputc('.', stdout);
        std::fflush(stdout);
    };
    for (;;) {
        if (mvsim_load_scenario(a.c_str()) != 0) return 3;
        stepped();
        if (mvsim_fail_drive(1, 4) != 0) return 4;
        stepped();
        if (mvsim_insert_drive(1, 4) != 0) return 5;
        stepped();
        if (mvsim_load_scenario(b.c_str()) != 0) return 6;
        stepped();
    }
}
