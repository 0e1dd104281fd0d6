// Every CoTaskMemAlloc of a scenario failing in turn (the way SQLite is tested for out of
// memory): each run must end with an HRESULT, give back every block, leave the registry of
// objects matching the tree, and leave a provider that answers the next calls.
#include "harness.h"

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace rel {
namespace {

// Runs of the load sweep at most; beyond it its allocation points are sampled evenly, first and
// last always included (the scenarios' points are chosen by their place).
constexpr ULONG kMaxRuns = 400;

std::vector<ULONG> Points(ULONG count, ULONG maxRuns = kMaxRuns) {
    std::vector<ULONG> out;
    if (count == 0) return out;
    const ULONG stride = std::max<ULONG>(1, (count + maxRuns - 1) / maxRuns);
    for (ULONG n = 1; n <= count; n += stride) out.push_back(n);
    if (out.back() != count) out.push_back(count);
    return out;
}

// Where each CoTaskMem call of a scenario is, told by the provider module's frames on its stack
// (a call with none, the test's or the runtime's own, by all its frames: they do not move).
enum ObserveMode { kOff, kCounting, kTarget };
std::atomic<int> g_observe{kOff};
ModuleSpan g_module;
ULONG g_firstCall = 0;  // the call counter before the scenario
constexpr ULONG kMaxSignatures = 1u << 14;
uint64_t g_signatures[kMaxSignatures];
std::atomic<ULONG> g_target{0};  // the armed run's failing call, by the counter
std::atomic<bool> g_seen{false};
uint64_t g_seenSignature = 0;
uintptr_t g_seenOffsets[12];
int g_seenFrames = 0;

uint64_t SignatureHere(uintptr_t* offsets, int max, int* written) {
    void* frames[kSignatureFrames];
    const int n = backtrace(frames, kSignatureFrames);
    int inModule = 0;
    const uint64_t sig = ModuleSignature(frames + 1, n - 1, g_module, offsets, max, &inModule);
    if (written) *written = std::min(inModule, max);
    return inModule ? sig : ModuleSignature(frames + 1, n - 1, ModuleSpan{0, 0, UINTPTR_MAX});
}

void Observe(ULONG call) {
    const int mode = g_observe.load(std::memory_order_relaxed);
    if (mode == kCounting) {
        const ULONG k = call - g_firstCall;
        if (k >= 1 && k <= kMaxSignatures) g_signatures[k - 1] = SignatureHere(nullptr, 0, nullptr);
    } else if (mode == kTarget && call == g_target.load()) {
        g_observe = kOff;
        g_seenSignature = SignatureHere(g_seenOffsets, static_cast<int>(std::size(g_seenOffsets)), &g_seenFrames);
        g_seen = true;
    }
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
    void SetUp() override {
        ReliabilityFixture::SetUp();
        void* frames[2];
        backtrace(frames, 2);  // loads what backtrace needs before the first observed allocation
        comrt_TestObserveAlloc(Observe);
    }
    void TearDown() override {
        g_observe = kOff;
        comrt_TestObserveAlloc(nullptr);
        ReliabilityFixture::TearDown();
    }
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
    g_module = ProviderModuleSpan();
    ASSERT_NE(0u, g_module.base);
    const ULONG c0 = comrt_TestAllocCalls();
    g_firstCall = c0;
    g_observe = kCounting;
    std::string goldenAnswer;
    const HRESULT golden = step.run(*this, HwProvider(), goldenAnswer);
    g_observe = kOff;
    const ULONG count = comrt_TestAllocCalls() - c0;
    const std::vector<uint64_t> signatures(g_signatures, g_signatures + std::min(count, kMaxSignatures));
    if (golden == E_NOTIMPL || golden == VDS_E_NOT_SUPPORTED) GTEST_SKIP() << step.name << " is not built yet";
    ASSERT_EQ(S_OK, golden) << step.name << " fails without any fault";
    // A refresh reads both controllers where the build at load reads the first one only: the
    // tree to come back to is the refreshed one.
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    const TreeSnapshot after = Walk(HwProvider());
    ASSERT_EQ(S_OK, after.hr);
    UnloadAndCheck("counting run");

    int failed = 0, moved = 0;
    std::map<std::string, int> results;
    const PointChoice choice = ChoosePoints(signatures, count);
    const std::vector<unsigned>& points = choice.points;
    for (ULONG n : points) {
        std::string ctx = std::string(step.name) + ", allocation " + std::to_string(n) + " of " +
                          std::to_string(count);
        if (step.changes) SetScenario(DefaultScenario());
        MarkTrace();
        ASSERT_EQ(S_OK, Load()) << ctx;
        g_module = ProviderModuleSpan();
        g_seen = false;
        g_target = comrt_TestAllocCalls() + n;
        g_observe = kTarget;
        comrt_TestFailAlloc(n, FALSE);
        std::string answer;
        const HRESULT hr = step.run(*this, HwProvider(), answer);
        comrt_TestResetAllocFailure();
        g_observe = kOff;
        // Where it failed, for addr2line; a failure that came elsewhere than in the counting run
        // (a worker's calls interleave with the caller's) is counted and checked all the same.
        if (g_seen) {
            if (n <= signatures.size() && g_seenSignature != signatures[n - 1]) ++moved;
            ctx += " at " + OffsetsText(g_seenOffsets, g_seenFrames);
        }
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
    std::printf("[ sweep    ] %s: %lu allocations at %zu places, %zu runs (%d failed elsewhere), %d ended in a "
                "failure;%s\n",
                step.name, static_cast<unsigned long>(count), choice.signatures, points.size(), moved, failed,
                Table(results).c_str());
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
