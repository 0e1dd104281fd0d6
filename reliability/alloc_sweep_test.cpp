// Every CoTaskMemAlloc of a scenario failing in turn (the way SQLite is tested for out of
// memory): each run must end with an HRESULT, give back every block, leave the registry of
// objects matching the tree, and leave a provider that answers the next calls.
#include "harness.h"

#include <algorithm>
#include <cstdio>

namespace rel {
namespace {

// Runs per scenario at most; beyond it the allocation points are sampled evenly, first and
// last always included.
constexpr ULONG kMaxRuns = 400;

std::vector<ULONG> Points(ULONG count, ULONG maxRuns = kMaxRuns) {
    std::vector<ULONG> out;
    if (count == 0) return out;
    const ULONG stride = std::max<ULONG>(1, (count + maxRuns - 1) / maxRuns);
    for (ULONG n = 1; n <= count; n += stride) out.push_back(n);
    if (out.back() != count) out.push_back(count);
    return out;
}

std::string Hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
    return b;
}

std::string Table(const std::map<std::string, int>& results) {
    std::string t;
    for (auto& [h, n] : results) t += " " + h + " x" + std::to_string(n);
    return t;
}

class AllocSweep : public ReliabilityFixture, public ::testing::WithParamInterface<NamedStep> {
protected:
    // After a run with a failure: the provider gives a whole, registered tree on refresh.
    void CheckStillWorks(const std::string& ctx, const TreeSnapshot* expected, bool coarse) {
        CheckRegistry(ctx + " (after the failure)");
        EXPECT_EQ(S_OK, HwProvider()->Refresh()) << ctx;
        auto walk = Walk(HwProvider());
        EXPECT_EQ(S_OK, walk.hr) << ctx << ": " << walk.where << " fails after a refresh";
        if (expected) {
            EXPECT_EQ(coarse ? expected->Coarse() : expected->Summary(), coarse ? walk.Coarse() : walk.Summary())
                << ctx << ": the tree differs after a refresh";
        }
        CheckRegistry(ctx + " (after a refresh)");
    }
};

TEST_P(AllocSweep, EveryAllocationFailingInTurn) {
    const NamedStep& step = GetParam();
    MarkTrace();
    ASSERT_EQ(S_OK, Load());
    const ULONG c0 = comrt_TestAllocCalls();
    std::string goldenAnswer;
    const HRESULT golden = step.run(*this, HwProvider(), goldenAnswer);
    const ULONG count = comrt_TestAllocCalls() - c0;
    if (golden == E_NOTIMPL || golden == VDS_E_NOT_SUPPORTED) GTEST_SKIP() << step.name << " is not built yet";
    ASSERT_EQ(S_OK, golden) << step.name << " fails without any fault";
    // A refresh reads both controllers where the build at load reads the first one only: the
    // tree to come back to is the refreshed one.
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    const TreeSnapshot after = Walk(HwProvider());
    ASSERT_EQ(S_OK, after.hr);
    UnloadAndCheck("counting run");

    int failed = 0;
    std::map<std::string, int> results;
    const std::vector<ULONG> points = Points(count, RunLimit(step, kMaxRuns));
    for (ULONG n : points) {
        const std::string ctx = std::string(step.name) + ", allocation " + std::to_string(n) + " of " +
                                std::to_string(count);
        if (step.changes) SetScenario(DefaultScenario());
        MarkTrace();
        ASSERT_EQ(S_OK, Load()) << ctx;
        comrt_TestFailAlloc(n, FALSE);
        std::string answer;
        const HRESULT hr = step.run(*this, HwProvider(), answer);
        comrt_TestResetAllocFailure();
        if (FAILED(hr)) ++failed;
        ++results[Hex(hr)];
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(goldenAnswer, answer) << ctx << ": success with another answer";
        }
        // A change that answers success is made whole: the tree is the one of the run without
        // a fault. A failed one may have been made in part (the array takes changes one call at
        // a time); the tree must then be whole, whatever it shows.
        CheckStillWorks(ctx, step.changes && FAILED(hr) ? nullptr : &after, step.changes);
        if (!step.changes) {
            std::string again;
            EXPECT_EQ(S_OK, step.run(*this, HwProvider(), again)) << ctx << ": the next call fails";
            EXPECT_EQ(goldenAnswer, again) << ctx << ": the next call answers otherwise";
        }
        UnloadAndCheck(ctx);
        if (HasFailure()) break;  // one broken point is enough to read; the rest repeat it
    }
    RecordProperty("allocations", static_cast<int>(count));
    RecordProperty("runs", static_cast<int>(points.size()));
    RecordProperty("failed_runs", failed);
    std::printf("[ sweep    ] %s: %lu allocations, %zu runs, %d ended in a failure;%s\n", step.name,
                static_cast<unsigned long>(count), points.size(), failed, Table(results).c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocSweep, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<NamedStep>& i) { return std::string(i.param.name); });

// Discovery at load: the failure armed before the module is loaded.
class AllocSweepLoad : public ReliabilityFixture {};

TEST_F(AllocSweepLoad, EveryAllocationOfLoadAndDiscoveryFailingInTurn) {
    MarkTrace();
    const ULONG c0 = comrt_TestAllocCalls();
    ASSERT_EQ(S_OK, Load());
    const ULONG count = comrt_TestAllocCalls() - c0;
    ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
    const TreeSnapshot golden = Walk(HwProvider());
    ASSERT_EQ(S_OK, golden.hr);
    UnloadAndCheck("counting run");

    int failed = 0;
    std::map<std::string, int> results;
    for (ULONG n : Points(count)) {
        const std::string ctx = "load, allocation " + std::to_string(n) + " of " + std::to_string(count);
        MarkTrace();
        comrt_TestFailAlloc(n, FALSE);
        const HRESULT hr = Load();
        comrt_TestResetAllocFailure();
        if (FAILED(hr)) {
            ++failed;
            ++results[Hex(hr)];
        } else {
            CheckRegistry(ctx);
            // What a failed discovery missed, the next one finds.
            EXPECT_EQ(S_OK, HwProvider()->Reenumerate()) << ctx;
            auto walk = Walk(HwProvider());
            EXPECT_EQ(golden.Summary(), walk.Summary()) << ctx;
            CheckRegistry(ctx + " (after reenumerate)");
        }
        UnloadAndCheck(ctx);
        if (HasFailure()) break;
    }
    std::printf("[ sweep    ] load and discovery: %lu allocations, %zu runs, %d ended in a failure;%s\n",
                static_cast<unsigned long>(count), Points(count).size(), failed, Table(results).c_str());
}

// The counter the sweeps rely on counts what the failure hook counts.
TEST(AllocHooks, TheCallCounterCountsWhatTheFailureHookCounts) {
    const ULONG c0 = comrt_TestAllocCalls();
    comrt_TestFailAlloc(3, FALSE);
    void* a = CoTaskMemAlloc(4);
    void* b = CoTaskMemRealloc(a, 8);
    void* c = CoTaskMemAlloc(4);
    comrt_TestResetAllocFailure();
    EXPECT_EQ(3u, comrt_TestAllocCalls() - c0);
    EXPECT_NE(nullptr, b);
    EXPECT_EQ(nullptr, c);
    CoTaskMemFree(b);
}

}  // namespace
}  // namespace rel
