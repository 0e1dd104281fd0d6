// The benchmark families, registered by main.
#pragma once

namespace bench {

struct Options {
    bool quick = false;    // one repetition, no largest configuration
    int repetitions = 5;
};

void RegisterProviderBenchmarks(const Options& opt);
void RegisterLogBenchmarks(const Options& opt);

}  // namespace bench
