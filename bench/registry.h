// The benchmark families, registered by main.
#pragma once

namespace bench {

struct Options {
    bool quick = false;    // one repetition, no largest configuration
    int repetitions = 5;
    int pairs = 9;         // interleaved pairs per operation
};

void RegisterProviderBenchmarks(const Options& opt);
// After the benchmarks: discovery and refresh of each configuration against their floors in
// interleaved pairs (provider, floor, floor, provider, ...), and their library calls against
// the least that reads each record once.
void RunPairs(const Options& opt);
void RegisterLogBenchmarks(const Options& opt);

}  // namespace bench
