// What the runs measured, kept for the summary printed after them (ratios, growth exponents).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct Measured {
    double medianNs = 0;  // real time per iteration, median of the repetitions
    double calls = 0;     // library calls per iteration (counter "calls")
    double items = 0;     // items per second (lines of the trace log), median
    double notReplayed = 0;  // floors: journal calls not replayed
    double mismatches = 0;   // floors: replayed calls whose status differs from the journal's
    double worstMs = 0;      // wait behind a refresh: the longest single wait
    double waits = 0;        // wait behind a refresh: calls timed, and refreshes run meanwhile
    double refreshes = 0;
    bool error = false;
    std::string errorText;
};

// By benchmark name, with "/threads:N" where the run had threads.
std::map<std::string, Measured>& Results();

// Library-call histograms of the provider's operations, by benchmark name.
std::map<std::string, std::map<std::string, int>>& CallHistograms();

// An operation measured in interleaved pairs against its floor.
struct Paired {
    std::vector<double> ratios;     // provider / floor, one per pair
    std::vector<double> providerNs;
    std::vector<double> floorNs;
    double calls = 0, leastCalls = 0;
};
// By operation ("refresh/medium", "scale/refresh/64", ...), in the order measured.
std::vector<std::pair<std::string, Paired>>& PairResults();

// The console reporter, remembering medians (or the single run when there is no aggregate).
class CapturingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
};

void PrintSummary();

}  // namespace bench
