// Every r7_* call of a scenario failing in turn, through the simulator's fault injection, with
// each status of a short table: "out of memory" (257), which every call may answer and the
// provider tells apart; "array database unreadable or busy" (0x2019), a failure it can only pass
// on; and "locked by another holder" (0x2014), the answer of an array another program is
// configuring. Each run must end with an HRESULT, give back every block, leave neither the
// provider lock nor the array's lock held, and leave a provider that gives the whole tree on the
// next refresh.
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "mvsim/mvsim.h"

namespace rel {
namespace {

constexpr ULONG kMaxRuns = 300;

// The status a failing call answers; r7_lock's own (its timeout) may differ.
struct Status {
    const char* name;
    uint32_t status;
    uint32_t lockStatus;
};
const Status kStatuses[] = {
    {"NoMemory", 257, 0x2014},
    {"DatabaseBusy", 0x2019, 0x2019},
    {"LockedByOther", 0x2014, 0x2014},
};
inline void PrintTo(const Status& s, std::ostream* os) { *os << s.name; }
uint32_t StatusFor(const Status& s, const std::string& call) { return call == "r7_lock" ? s.lockStatus : s.status; }

struct Call {
    std::string name;
    uint32_t occurrence;  // how many calls of the same name came before it in the scenario
    bool injected = false;
};

std::vector<Call> CallsSince(const std::string& journal, size_t from) {
    std::vector<Call> out;
    std::map<std::string, uint32_t> seen;
    std::istringstream in(journal.substr(std::min(from, journal.size())));
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.contains("call")) continue;
        Call c{j["call"].get<std::string>(), 0};
        c.occurrence = seen[c.name]++;
        c.injected = j.value("fault", false);
        out.push_back(c);
    }
    return out;
}

std::string Hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
    return b;
}

class LibrarySweep : public ReliabilityFixture,
                     public ::testing::WithParamInterface<std::tuple<NamedStep, Status>> {
protected:
    void RunSweep(const NamedStep& step, const Status& with);
};

void LibrarySweep::RunSweep(const NamedStep& step, const Status& with) {
    ASSERT_EQ(S_OK, Load());
    size_t mark = Journal().size();
    std::string goldenAnswer;
    const HRESULT golden = step.run(*this, HwProvider(), goldenAnswer);
    if (golden == E_NOTIMPL || golden == VDS_E_NOT_SUPPORTED) GTEST_SKIP() << step.name << " is not built yet";
    ASSERT_EQ(S_OK, golden) << step.name << " fails without any fault";
    const std::vector<Call> calls = CallsSince(Journal(), mark);
    const bool locks = std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.name == "r7_lock"; });
    EXPECT_EQ(S_OK, HwProvider()->Refresh());
    const TreeSnapshot after = Walk(HwProvider());
    UnloadAndCheck("counting run");

    const size_t maxRuns = kMaxRuns;
    const size_t stride = std::max<size_t>(1, (calls.size() + maxRuns - 1) / maxRuns);
    int runs = 0, failed = 0, fired = 0;
    std::map<std::string, int> results;
    for (size_t i = 0; i < calls.size(); i += stride) {
        const Call& c = calls[i];
        const uint32_t status = StatusFor(with, c.name);
        const std::string ctx = std::string(step.name) + ", call " + std::to_string(i + 1) + " of " +
                                std::to_string(calls.size()) + " (" + c.name + " #" + std::to_string(c.occurrence + 1) +
                                ") answering " + std::to_string(status);
        if (step.changes) SetScenario(DefaultScenario());
        MarkTrace();
        ASSERT_EQ(S_OK, Load()) << ctx;
        mark = Journal().size();
        ASSERT_EQ(0u, mvsim_set_fault(c.name.c_str(), status, c.occurrence ? "after" : "next", c.occurrence))
            << mvsim_last_error();
        std::string answer;
        const HRESULT hr = step.run(*this, HwProvider(), answer);
        ClearFaults();
        ++runs;
        auto ran = CallsSince(Journal(), mark);
        if (std::any_of(ran.begin(), ran.end(), [](const Call& r) { return r.injected; })) ++fired;
        if (FAILED(hr)) ++failed;
        ++results[Hex(hr)];
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(goldenAnswer, answer) << ctx << ": success with another answer";
        }

        EXPECT_TRUE(ProviderLockFree(HwProvider(), 20000)) << ctx << ": the provider lock is still held";
        if (HasFailure()) return;  // the provider is hung: unloading it would hang the test too
        // An unlock that failed leaves the lock with the process until r7_finalize gives it
        // back, at unload (below).
        if (locks && c.name != "r7_unlock") {
            EXPECT_TRUE(ArrayLockFree()) << ctx << ": the array's lock is still held";
        }
        CheckRegistry(ctx + " (after the failure)");
        // A subsystem whose controller test failed during rediscovery is not served until the
        // next rediscovery; a refresh only renews the trees that exist.
        if (std::string(step.name) == "Reenumerate") {
            EXPECT_EQ(S_OK, HwProvider()->Reenumerate()) << ctx;
        }
        EXPECT_EQ(S_OK, HwProvider()->Refresh()) << ctx;
        auto walk = Walk(HwProvider());
        EXPECT_EQ(S_OK, walk.hr) << ctx;
        if (!step.changes || SUCCEEDED(hr)) {
            EXPECT_EQ(step.changes ? after.Coarse() : after.Summary(), step.changes ? walk.Coarse() : walk.Summary())
                << ctx << (step.changes ? ": success without the whole change" : "");
        }
        UnloadAndCheck(ctx);
        if (locks) {
            EXPECT_TRUE(ArrayLockFree()) << ctx << ": the array's lock is still held after unload";
        }
        if (HasFailure()) break;
    }
    std::string table;
    for (auto& [h, n] : results) table += " " + h + "x" + std::to_string(n);
    std::printf("[ sweep    ] %s, %s: %zu library calls, %d runs, fault fired in %d, %d ended in a failure;%s\n",
                step.name, with.name, calls.size(), runs, fired, failed, table.c_str());
}

TEST_P(LibrarySweep, EveryLibraryCallFailingInTurn) { RunSweep(std::get<0>(GetParam()), std::get<1>(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Scenarios, LibrarySweep,
                         ::testing::Combine(::testing::ValuesIn(Scenarios()), ::testing::ValuesIn(kStatuses)),
                         [](const ::testing::TestParamInfo<std::tuple<NamedStep, Status>>& i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

// Load and discovery: the calls OnLoad makes, failing in turn.
class LibrarySweepLoad : public ReliabilityFixture, public ::testing::WithParamInterface<Status> {};

TEST_P(LibrarySweepLoad, EveryLibraryCallOfLoadAndDiscoveryFailingInTurn) {
    const Status& with = GetParam();
    size_t mark = Journal().size();
    ASSERT_EQ(S_OK, Load());
    const std::vector<Call> calls = CallsSince(Journal(), mark);
    EXPECT_EQ(S_OK, HwProvider()->Reenumerate());
    const TreeSnapshot golden = Walk(HwProvider());
    UnloadAndCheck("counting run");
    int failed = 0;
    std::map<std::string, int> results;
    for (size_t i = 0; i < calls.size(); ++i) {
        const Call& c = calls[i];
        const uint32_t status = StatusFor(with, c.name);
        const std::string ctx = "load, call " + std::to_string(i + 1) + " of " + std::to_string(calls.size()) + " (" +
                                c.name + " #" + std::to_string(c.occurrence + 1) + ") answering " +
                                std::to_string(status);
        ASSERT_EQ(0u, mvsim_set_fault(c.name.c_str(), status, c.occurrence ? "after" : "next", c.occurrence));
        MarkTrace();
        const HRESULT hr = Load();
        ClearFaults();
        ++results[Hex(hr)];
        if (FAILED(hr)) {
            ++failed;
        } else {
            EXPECT_TRUE(ProviderLockFree(HwProvider(), 20000)) << ctx;
            if (HasFailure()) return;
            CheckRegistry(ctx);
            EXPECT_EQ(S_OK, HwProvider()->Reenumerate()) << ctx;
            EXPECT_EQ(golden.Summary(), Walk(HwProvider()).Summary()) << ctx << ": rediscovery does not heal";
        }
        UnloadAndCheck(ctx);
        if (HasFailure()) break;
    }
    std::string table;
    for (auto& [h, n] : results) table += " " + h + "x" + std::to_string(n);
    std::printf("[ sweep    ] load and discovery, %s: %zu library calls, %zu runs, %d ended in a failure;%s\n",
                with.name, calls.size(), calls.size(), failed, table.c_str());
}

INSTANTIATE_TEST_SUITE_P(Statuses, LibrarySweepLoad, ::testing::ValuesIn(kStatuses),
                         [](const ::testing::TestParamInfo<Status>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace rel
