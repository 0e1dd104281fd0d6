// bench [--quick] [--write-scenarios DIR] [--benchmark_* flags]
//   Runs every benchmark on a private temporary prefix, then prints the ratios to the library
//   floor, the growth exponents and the trace-log comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "registry.h"
#include "results.h"
#include "scenarios.h"

namespace {

// Writes one JSON file per configuration and prints its path. The directory must exist, and the
// first file that fails ends the run with 1.
int WriteScenarios(const std::string& dir) {
    struct Item {
        const char* name;
        bench::Shape shape;
    };
    const Item items[] = {{"small", bench::Small()},           {"medium", bench::Medium()},
                          {"largest", bench::Largest()},       {"scale16", bench::Scaling(16)},
                          {"scale64", bench::Scaling(64)},     {"scale256", bench::Scaling(256)}};
    for (auto& it : items) {
        std::string path = dir + "/" + it.name + ".json";
        std::ofstream out(path);
        out << bench::ScenarioJson(it.shape) << "\n";
        // One test after the write covers a failed open too, since such a stream ignores output
        // and stays failed.
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
        std::printf("%s\n", path.c_str());
    }
    return 0;
}

}  // namespace

// Takes out its own options and leaves the rest to the benchmark library. Returns 2 for an unknown
// argument and 1 for a failure.
int main(int argc, char** argv) {
    bench::Options opt;
    std::vector<char*> args;
    args.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opt.quick = true;
            opt.repetitions = 1;
        } else if (std::strcmp(argv[i], "--write-scenarios") == 0 && i + 1 < argc) {
            // Returns before the temporary prefix is made. Without a directory after it, the
            // option is passed on and reported as unrecognized.
            return WriteScenarios(argv[++i]);
        } else if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
            // atoi gives 0 for text, which here turns the pairs off; repetitions are raised to at
            // least 1.
            opt.pairs = std::max(0, std::atoi(argv[i] + 8));
        } else if (std::strncmp(argv[i], "--repetitions=", 14) == 0) {
            opt.repetitions = std::max(1, std::atoi(argv[i] + 14));
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 2;

    int rc = 0;
    try {
        bench::Machine::Get();
        bench::RegisterProviderBenchmarks(opt);
        bench::RegisterLogBenchmarks(opt);
        bench::CapturingReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        if (opt.pairs > 0) bench::RunPairs(opt);
        bench::PrintSummary();
    } catch (std::exception& e) {
        std::fprintf(stderr, "bench: %s\n", e.what());
        rc = 1;
    }
    // Placed after the try block so that a failed run also removes its prefix.
    bench::Machine::Get().Cleanup();
    benchmark::Shutdown();
    return rc;
}
