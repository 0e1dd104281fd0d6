// conformance_tests --scenario NAME --results DIR: loads the provider through the disk service's
// stand-in over docs/scenarios/NAME.json (`lifecycle` uses the default array) and runs every row
// of the sheet for that scenario, and every row of scenario `all`, writing DIR/NAME.tsv.
// conformance_tests --sheet FILE --results DIR: the sheet with the results of the last run.
// conformance_tests --list: the key of every call.
// The exit status is 0 when every row answered as the sheet says.
#include "conformance.h"

#include <comrt/testhooks.h>
#include <comrt/win.h>
#include <vds/errors.h>

#include "harness.h"
#include "machine.h"
#include "mvsim/mvsim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace conf {

namespace {

// The first difference of two array states, for the report.
std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    const size_t from = i > 60 ? i - 60 : 0;
    return "before: ..." + a.substr(from, 140) + "... after: ..." + b.substr(from, 140) + "...";
}

std::string OneLine(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\t') c = ' ';
    return s;
}

std::vector<Result> RunScenario(const std::string& name, const std::vector<Row>& rows, bool* ok) {
    std::vector<Result> results;
    const auto& bodies = Bodies();
    const std::string dir = mvtest::MakeTempDir("mvconform");
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } cleanup{dir};
    mvtest::SetEnv("VDS_PREFIX", dir);
    mvtest::SetEnv("MVSIM_DB", dir + "/array.db");
    mvtest::UnsetEnv("MVSIM_JOURNAL");
    mvtest::UnsetEnv("MVSIM_SCENARIO");
    const std::string file = std::string(MV_SCENARIOS_DIR) + "/" + (name == "lifecycle" ? "default" : name) + ".json";
    auto fail = [&](const std::string& what) {
        std::cerr << name << ": " << what << "\n";
        *ok = false;
    };
    if (mvsim_use_db(nullptr) != 0 || mvsim_load_scenario_file(file.c_str()) != 0) {
        fail("cannot seed the array from " + file + ": " + mvsim_last_error());
        return results;
    }
    {
        vdshost::Service service;
        Ctx ctx;
        ctx.scenario = name;
        ctx.dir = dir;
        ctx.service = &service;
        const HRESULT started = service.Start(false);
        const HRESULT registered = started == S_OK ? service.RegisterModule(MV_PROVIDER_MODULE) : E_UNEXPECTED;
        if (started != S_OK || registered != S_OK || service.Providers().size() != 1) {
            std::string why = "start " + vds::HResultName(started) + ", registration " + vds::HResultName(registered) +
                              ", " + std::to_string(service.Providers().size()) + " providers loaded";
            for (const auto& f : service.Failures()) why += "; " + f.step + ": " + vds::HResultName(f.hr);
            fail("the service did not load the provider (" + why + ")");
            return results;
        }
        const vdshost::LoadedProvider& lp = service.Providers().front();
        ctx.prov = lp.provider.Get();
        ctx.hw = lp.hwProvider.Get();
        ctx.priv = lp.privateItf.Get();
        lp.unknown->QueryInterface(IID_IVdsHwProviderPrivate, reinterpret_cast<void**>(&ctx.hwpriv));

        for (const Row& row : rows) {
            if (row.scenario != name && !(row.scenario == "all" && name != "lifecycle")) continue;
            Result r;
            r.key = row.Key();
            r.scenario = row.scenario;
            auto body = bodies.find(row.Key());
            if (body == bodies.end()) {
                r.verdict = "FAIL";
                r.observed = "-";
                r.detail = "no call for this row";
                results.push_back(r);
                continue;
            }
            if (row.Unchanged()) ctx.MarkArray();
            if (std::getenv("MV_CONFORMANCE_VERBOSE")) std::cerr << "line " << row.line << ": " << r.key << "\n";
            Check check;
            HRESULT hr = E_FAIL;
            try {
                hr = body->second(ctx, check);
            } catch (const std::exception& e) {
                check.Fail(std::string("threw ") + e.what());
            } catch (...) {
                check.Fail("threw");
            }
            if (row.Unchanged()) {
                const std::string after = Ctx::ArrayState();
                if (after != ctx.before) check.Fail("the array changed: " + FirstDifference(ctx.before, after));
                // A re-enumeration or refresh may make objects for what it finds.
                // Workers of asynchronous operations give back what they hold once they end, so a
                // block count above the one before is given time to come down (a worker of a
                // sanitizer's build on a loaded machine takes seconds).
                const bool rereads = row.method == "Reenumerate" || row.method == "Refresh";
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!rereads && comrt_TestLiveBlocks() > ctx.blocks && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if (!rereads && comrt_TestLiveBlocks() > ctx.blocks)
                    check.Fail("CoTaskMem blocks " + std::to_string(ctx.blocks) + " before, " +
                               std::to_string(comrt_TestLiveBlocks()) + " after");
            }
            r.observed = vds::HResultName(hr);
            const HRESULT expected = CodeByName(row.expect, nullptr);
            const std::string deviationCode = row.deviation.substr(0, row.deviation.find(' '));
            std::string found;
            for (const auto& f : check.failures) found += (found.empty() ? "" : "; ") + f;
            const bool effectDeviation = deviationCode == "effect";
            if (effectDeviation) {
                // The code is the contract's; the effect is what is known to be missing.
                r.verdict = hr != expected ? "FAIL" : !found.empty() ? "deviation" : "FAIL";
                r.detail = hr != expected ? "expected " + row.expect
                           : found.empty() ? "the deviation no longer occurs: make it a plain row"
                                           : found;
            } else if (row.deviation != "-" && hr == CodeByName(deviationCode, nullptr) && hr != expected) {
                // What the deviation still does wrong besides its code is noted, not judged.
                r.verdict = "deviation";
                r.detail = found;
            } else if (!found.empty()) {
                r.verdict = "FAIL";
                r.detail = found;
            } else if (hr == expected) {
                r.verdict = row.deviation == "-" ? "pass" : "FAIL";
                if (row.deviation != "-") r.detail = "the deviation no longer occurs: make it a plain row";
            } else {
                r.verdict = "FAIL";
                r.detail = "expected " + row.expect + (row.deviation == "-" ? "" : " or the deviation's " + deviationCode);
            }
            r.detail = OneLine(r.detail);
            if (r.verdict == "FAIL") fail("line " + std::to_string(row.line) + ": " + r.key + ": " + r.observed + ": " + r.detail);
            results.push_back(r);
        }
        ctx.kept.clear();
        ctx.hwpriv.Release();
#ifdef _WIN32
        // There the registry and c:\ are the machine's own, shared by the scenarios of a run:
        // each gives them back as it found them.
        const HRESULT unregistered = service.UnregisterModule(MV_PROVIDER_MODULE);
        if (unregistered != S_OK) fail("the provider's registration could not be removed: " + vds::HResultName(unregistered));
        mvtest::ClearDriveC(dir);
#endif
        service.Stop();
        if (!service.ModulesLeftLoaded().empty()) fail("the provider module stayed loaded after the service stopped");
    }
    return results;
}

std::vector<Result> ReadResults(const std::string& dir) {
    std::vector<Result> all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir, ec)) {
        if (f.path().extension() != ".tsv") continue;
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);) {
            std::istringstream cells(line);
            Result r;
            std::getline(cells, r.key, '\t');
            std::getline(cells, r.scenario, '\t');
            std::getline(cells, r.observed, '\t');
            std::getline(cells, r.verdict, '\t');
            std::getline(cells, r.detail, '\t');
            if (!r.key.empty()) all.push_back(r);
        }
    }
    return all;
}

}  // namespace

}  // namespace conf

int main(int argc, char** argv) {
    // The count of CoTaskMem blocks starts before anything is allocated: on Windows it is the
    // system allocator's spy, which sees only the frees of blocks it saw made, so a string the
    // provider made at its load and replaced later would read as a block left behind.
    comrt_TestLiveBlocks();
    if (argc == 2 && std::string(argv[1]) == "--list") {
        // The calls there are, for whoever writes their rows.
        for (const auto& [key, body] : conf::Bodies()) std::cout << key << "\n";
        return 0;
    }
    std::string scenario, resultsDir, sheet;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--scenario") scenario = argv[i + 1];
        else if (a == "--results") resultsDir = argv[i + 1];
        else if (a == "--sheet") sheet = argv[i + 1];
    }
    if (resultsDir.empty() || scenario.empty() == sheet.empty()) {
        std::cerr << "usage: conformance_tests (--scenario NAME | --sheet FILE) --results DIR\n";
        return 2;
    }
    std::string error;
    // MV_CONFORMANCE_SHEET: another sheet (a few rows of it, to look into one).
    const char* other = std::getenv("MV_CONFORMANCE_SHEET");
    const auto rows = conf::ReadSheet(other ? other : MV_SHEET, &error);
    if (rows.empty()) {
        std::cerr << error << "\n";
        return 1;
    }
    if (!sheet.empty()) {
        // Every call has its row, and every method of the sheet has a good and a bad case.
        std::set<std::string> keys;
        std::map<std::string, std::set<std::string>> kinds;
        for (const auto& r : rows) keys.insert(r.Key()), kinds[r.iface + "::" + r.method].insert(r.kind);
        int status = 0;
        for (const auto& [key, body] : conf::Bodies())
            if (!keys.count(key)) std::cerr << "a call without a row: " << key << "\n", status = 1;
        for (const auto& [method, k] : kinds)
            if (!k.count("good") || !k.count("bad"))
                std::cerr << method << " lacks a good or a bad case\n", status = 1;
        const auto results = conf::ReadResults(resultsDir);
        std::set<std::string> ran;
        for (const auto& r : results) {
            if (r.verdict == "FAIL") status = 1;
            ran.insert(r.key + " @" + r.scenario);
        }
        for (const auto& r : rows)
            if (!ran.count(r.Key() + " @" + r.scenario)) std::cerr << "not run: " << r.Key() << "\n", status = 1;
        std::ofstream(sheet) << conf::SheetMarkdown(rows, results);
        std::cout << "wrote " << sheet << " (" << results.size() << " results)\n";
        return status;
    }
    bool ok = true;
    const auto results = conf::RunScenario(scenario, rows, &ok);
    std::filesystem::create_directories(resultsDir);
    std::ofstream out(resultsDir + "/" + scenario + ".tsv");
    int pass = 0, dev = 0, failed = 0;
    for (const auto& r : results) {
        out << r.key << '\t' << r.scenario << '\t' << r.observed << '\t' << r.verdict << '\t' << r.detail << '\n';
        (r.verdict == "pass" ? pass : r.verdict == "deviation" ? dev : failed)++;
        if (r.verdict == "deviation") std::cout << "known deviation: " << r.key << ": " << r.observed << "\n";
    }
    std::cout << scenario << ": " << results.size() << " rows, " << pass << " passed, " << dev
              << " known deviations, " << failed << " failed\n";
    return ok && results.size() > 0 ? 0 : 1;
}
