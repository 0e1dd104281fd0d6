/*
 * Collects benchmark results in process-wide tables and prints the closing report from them. The
 * reporter fills the table of measurements while the benchmarks run, keeping one figure per name;
 * the pair results and call histograms are handed out by reference and only read here. The report
 * joins entries by name, so a provider operation finds its floor only if both were registered
 * under the same name after their prefix. It must be printed after the runs, and a measurement
 * that is missing or failed shows as a dash or nan, or its line is left out.
 */
#include "results.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

std::map<std::string, Measured>& Results() {
    static std::map<std::string, Measured> r;
    return r;
}

// A vector, so the report lists operations in the order they were added, while the two maps list
// theirs by name.
std::vector<std::pair<std::string, Paired>>& PairResults() {
    static std::vector<std::pair<std::string, Paired>> r;
    return r;
}

std::map<std::string, std::map<std::string, int>>& CallHistograms() {
    static std::map<std::string, std::map<std::string, int>> h;
    return h;
}

namespace {

// Built from the function name and the thread part alone, so all repetitions of a benchmark share
// one entry. The result has the form PrintSummary looks up, such as "log/errlog/level3/threads:8".
std::string KeyOf(const benchmark::BenchmarkReporter::Run& r) {
    std::string key = r.run_name.function_name;
    if (!r.run_name.threads.empty()) key += "/" + r.run_name.threads;
    return key;
}

double Ns(const benchmark::BenchmarkReporter::Run& r) {
    return r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit) * 1e9;
}

}  // namespace

void CapturingReporter::ReportRuns(const std::vector<Run>& runs) {
    for (auto& r : runs) {
        Measured& m = Results()[KeyOf(r)];
        if (r.error_occurred) {
            // The flag is not cleared by a later good run, and Find treats the entry as absent
            // from then on.
            m.error = true;
            m.errorText = r.error_message;
            continue;
        }
        // A counter the benchmark did not set reads as 0, the same as one set to 0.
        auto counter = [&](const char* name) {
            auto it = r.counters.find(name);
            return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
        };
        bool aggregate = r.run_type == Run::RT_Aggregate;
        // Mean, deviation and other aggregates are passed over. With five repetitions the first
        // run fills the entry, the next four are ignored, and the median then overwrites it.
        if (aggregate && r.aggregate_name != "median") continue;
        // A single run stands for itself; once a median exists it wins.
        if (!aggregate && m.medianNs != 0 && r.repetitions > 1) continue;
        m.medianNs = Ns(r);
        m.calls = counter("calls");
        m.items = counter("items_per_second");
        m.notReplayed = counter("not_replayed");
        m.mismatches = counter("status_mismatches");
        m.worstMs = counter("worst_ms");
        m.waits = counter("waits");
        m.refreshes = counter("refreshes");
    }
    // The console still shows every run, including those not kept above.
    ConsoleReporter::ReportRuns(runs);
}

namespace {

// Returns null for an entry that is missing, failed or has no time, so callers may divide by
// medianNs once they have a pointer.
const Measured* Find(const std::string& key) {
    auto it = Results().find(key);
    return it == Results().end() || it->second.error || it->second.medianNs == 0 ? nullptr : &it->second;
}

// Picks the unit by size: 1500 gives "1.50 us". The sign is split off first because differences
// are printed too, so -2500000 gives "-2.50 ms".
std::string Time(double ns) {
    if (ns < 0) return "-" + Time(-ns);
    char b[32];
    if (ns >= 1e9) std::snprintf(b, sizeof b, "%.2f s", ns / 1e9);
    else if (ns >= 1e6) std::snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3) std::snprintf(b, sizeof b, "%.2f us", ns / 1e3);
    else std::snprintf(b, sizeof b, "%.1f ns", ns);
    return b;
}

}  // namespace

namespace {
// Takes the values by copy because it sorts them, and the stored pairs must keep their order. An
// even count averages the middle two: 4, 1, 3, 2 gives 1, 2.5 and 4. An empty list gives NAN three
// times.
void MinMedMax(std::vector<double> v, double out[3]) {
    std::sort(v.begin(), v.end());
    out[0] = v.empty() ? NAN : v.front();
    out[1] = v.empty() ? NAN : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
    out[2] = v.empty() ? NAN : v.back();
}
}  // namespace

void PrintPairs() {
    if (PairResults().empty()) return;
    std::printf("\n==== Provider against its floor in interleaved pairs ====\n");
    std::printf("ratio = provider time / floor time of the same pair; pairs run provider-floor, floor-provider, ...\n");
    std::printf("calls/least = library calls / the least that reads each record the provider reports once\n");
    std::printf("%-26s %5s %26s %26s %26s %8s %8s %7s\n", "operation", "pairs", "ratio min / median / max",
                "provider min / med / max", "floor min / med / max", "calls", "least", "c/least");
    for (auto& [op, p] : PairResults()) {
        double r[3], a[3], b[3];
        // The middle ratio is the median of the per-pair ratios, not the quotient of the two
        // medians. Provider times 10, 30, 20 against floors 5, 20, 20 give ratios 2, 1.5, 1 and so
        // 1.5, though both medians are 20.
        MinMedMax(p.ratios, r);
        MinMedMax(p.providerNs, a);
        MinMedMax(p.floorNs, b);
        char rs[64], as[64], bs[64];
        std::snprintf(rs, sizeof rs, "%.2f / %.2f / %.2f", r[0], r[1], r[2]);
        std::snprintf(as, sizeof as, "%s / %s / %s", Time(a[0]).c_str(), Time(a[1]).c_str(), Time(a[2]).c_str());
        std::snprintf(bs, sizeof bs, "%s / %s / %s", Time(b[0]).c_str(), Time(b[1]).c_str(), Time(b[2]).c_str());
        std::printf("%-26s %5zu %26s %26s %26s %8.0f %8.0f %7.2f\n", op.c_str(), p.ratios.size(), rs, as, bs, p.calls,
                    p.leastCalls, p.leastCalls > 0 ? p.calls / p.leastCalls : NAN);
    }
    // Growth over the scaling series, from the pairs' medians and the call counts.
    auto find = [](const std::string& op) -> const Paired* {
        for (auto& [k, p] : PairResults())
            if (k == op) return &p;
        return nullptr;
    };
    for (const char* what : {"scale/discovery", "scale/refresh"}) {
        const Paired* s16 = find(std::string(what) + "/16");
        const Paired* s256 = find(std::string(what) + "/256");
        // Growth needs both ends of the series; if either was not run, the line is left out.
        if (!s16 || !s256) continue;
        double a16[3], a256[3], f16[3], f256[3];
        MinMedMax(s16->providerNs, a16);
        MinMedMax(s256->providerNs, a256);
        MinMedMax(s16->floorNs, f16);
        MinMedMax(s256->floorNs, f256);
        // The size grows 16 times from 16 to 256, so the exponent is ln(growth) / ln(16): calls
        // going from 20 to 320 give 1, from 20 to 80 give 0.5, and an unchanged count gives 0.
        const double k = std::log(16.0);
        std::printf("%-26s growth 16..256: calls n^%.2f, provider time n^%.2f, floor time n^%.2f\n", what,
                    std::log(s256->calls / s16->calls) / k, std::log(a256[1] / a16[1]) / k, std::log(f256[1] / f16[1]) / k);
    }
}

void PrintSummary() {
    PrintPairs();
    std::printf("\n==== Provider against the library floor (medians) ====\n");
    std::printf("ratio = provider time / time of the same library queries made directly (journal replay)\n");
    std::printf("%-34s %12s %8s %12s %8s %8s\n", "operation", "provider", "calls", "library", "calls", "ratio");
    for (auto& [key, m] : Results()) {
        // Searching from position 0 only makes rfind a prefix test, and 9 is the length of
        // "provider/". So "provider/refresh/medium" is compared with "library/refresh/medium".
        // Failed entries are listed after the table.
        if (key.rfind("provider/", 0) != 0 || m.error) continue;
        std::string op = key.substr(9);
        const Measured* floor = Find("library/" + op);
        // A floor that made no calls has no useful time to divide by and goes to the other branch,
        // where "0" marks such a floor and "-" one that was not measured.
        if (floor && floor->calls > 0) {
            std::printf("%-34s %12s %8.0f %12s %8.0f %8.2f", op.c_str(), Time(m.medianNs).c_str(), m.calls,
                        Time(floor->medianNs).c_str(), floor->calls, m.medianNs / floor->medianNs);
            // Calls left out of the replay make the floor shorter and the ratio larger, so their
            // number is shown beside it.
            if (floor->notReplayed > 0) std::printf("  (floor without %.0f calls)", floor->notReplayed);
            if (floor->mismatches > 0) std::printf("  (%.0f replayed statuses differ)", floor->mismatches);
            std::printf("\n");
        } else {
            // No library call: the provider's own work only, nothing to compare with.
            std::printf("%-34s %12s %8.0f %12s %8s %8s\n", op.c_str(), Time(m.medianNs).c_str(), m.calls, "-",
                        floor ? "0" : "-", "-");
        }
    }
    for (auto& [key, m] : Results())
        if (m.error) std::printf("%-34s skipped: %s\n", key.c_str(), m.errorText.c_str());

    std::printf("\n==== Scaling (one subsystem, n drives and n LUNs) ====\n");
    std::printf("exponent k of t ~ n^k between neighbouring sizes and over 16..256\n");
    for (const char* what : {"provider/scale/discovery", "provider/scale/refresh", "library/scale/discovery",
                             "library/scale/refresh"}) {
        const int ns[] = {16, 64, 256};
        const Measured* m[3];
        for (int i = 0; i < 3; ++i) m[i] = Find(std::string(what) + "/" + std::to_string(ns[i]));
        std::printf("%-26s", what);
        for (int i = 0; i < 3; ++i) std::printf(" n=%-3d %10s", ns[i], m[i] ? Time(m[i]->medianNs).c_str() : "-");
        // Slope between two sizes on a log-log scale: 1 ms at 16 and 8 ms at 64 give ln 8 / ln 4 =
        // 1.5. If either measurement is absent the result is NAN.
        auto k = [&](int a, int b) {
            return (m[a] && m[b]) ? std::log(m[b]->medianNs / m[a]->medianNs) / std::log(double(ns[b]) / ns[a]) : NAN;
        };
        std::printf("   k(16-64) %.2f  k(64-256) %.2f  k(16-256) %.2f\n", k(0, 1), k(1, 2), k(0, 2));
    }
    // The provider's own share: its time less the library floor, per LUN.
    std::printf("%-26s", "provider - library");
    for (int n : {16, 64, 256}) {
        const Measured* p = Find("provider/scale/refresh/" + std::to_string(n));
        const Measured* l = Find("library/scale/refresh/" + std::to_string(n));
        // Prints the difference of the two medians for a whole refresh at each size. Sizes lacking
        // either measurement are left out.
        if (p && l) std::printf(" n=%-3d %10s", n, Time(p->medianNs - l->medianNs).c_str());
    }
    std::printf("   (refresh)\n");

    // worstMs is in milliseconds and Time expects nanoseconds, hence the factor 1e6. The whole
    // section depends on this one benchmark having run.
    if (const Measured* w = Find("provider/wait_behind_refresh/medium")) {
        const Measured* r = Find("provider/refresh/medium");
        std::printf("\n==== A caller behind a refresh (medium) ====\n");
        std::printf("IVdsLun::GetProperties while another thread refreshes without pause: mean %s, worst %s "
                    "over %.0f calls while %.0f refreshes ran",
                    Time(w->medianNs).c_str(), Time(w->worstMs * 1e6).c_str(), w->waits, w->refreshes);
        if (r) std::printf("; one refresh %s (worst wait / refresh %.2f)", Time(r->medianNs).c_str(),
                           w->worstMs * 1e6 / r->medianNs);
        std::printf("\n");
    }

    std::printf("\n==== Trace log ====\n");
    // Here items holds lines per second, so a ratio above 1 means errlog wrote more lines than
    // spdlog in the same time. A missing errlog result prints as 0.
    for (int t : {1, 8}) {
        std::string th = "/threads:" + std::to_string(t);
        const Measured* e = Find("log/errlog/level3" + th);
        const Measured* s = Find("log/spdlog/basic_file" + th);
        const Measured* f = Find("log/spdlog/basic_file_flush_each" + th);
        std::printf("%d thread%s: errlog %.0f lines/s", t, t == 1 ? " " : "s", e ? e->items : 0.0);
        if (s) std::printf(" | spdlog basic file sink %.0f lines/s (errlog/spdlog %.2f)", s->items, e ? e->items / s->items : 0.0);
        if (f) std::printf(" | spdlog flushing each line %.0f lines/s (errlog/spdlog %.2f)", f->items,
                           e ? e->items / f->items : 0.0);
        std::printf("\n");
    }
    for (const char* key : {"log/errlog/off_no_handler", "log/errlog/off_level_filtered", "log/spdlog/off"})
        if (const Measured* m = Find(key)) std::printf("%-32s %s per call\n", key, Time(m->medianNs).c_str());

    // Each line shows the counts for one operation, with the call names in alphabetical order from
    // the inner map.
    if (!CallHistograms().empty()) {
        std::printf("\n==== Library calls of each provider operation (one operation) ====\n");
        for (auto& [key, h] : CallHistograms()) {
            std::printf("%s:", key.c_str());
            for (auto& [name, n] : h) std::printf(" %s x%d", name.c_str(), n);
            std::printf("\n");
        }
    }
}

}  // namespace bench
