// The allocation sweep again for the provider's own C++ allocations: operator new fails in
// turn at every allocation the module makes (its code is on the allocation's stack), so that
// each std::bad_alloc is seen to be caught inside the module and answered as an HRESULT.
// Nothing may cross the module boundary as an exception; the rest is checked as in the
// CoTaskMem sweep. Registration is swept the same way over every allocation of its call.
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef MV_SERVICE_STANDIN
#include "registration.h"
#endif

#include "harness.h"

namespace {

// What operator new does about the module's allocations.
enum Mode { kOff = 0, kCounting = 1, kArmed = 2 };
std::atomic<int> g_mode{kOff};
std::atomic<unsigned> g_count{0};
std::atomic<unsigned> g_failAt{0};
// The loaded module's span, set after every load (it loads elsewhere each time).
rel::ModuleSpan g_module;
thread_local bool t_inside = false;
// Every allocation of this thread counts, whatever code makes it (a registration: everything it
// does runs on the caller's thread).
thread_local bool t_everyAllocation = false;

// The counting run's signature of each point (point n at n-1); beyond the capacity a point
// counts, and is failed, only by the stride a sweep keeps over what it cannot tell apart.
constexpr unsigned kMaxSignatures = 1u << 16;
uint64_t g_signatures[kMaxSignatures];
// The point that failed in an armed run: its signature and the module's frames of it.
std::atomic<bool> g_fired{false};
uint64_t g_firedSignature = 0;
uintptr_t g_firedOffsets[12];
int g_firedFrames = 0;

// An allocation is the module's when its code is among the few innermost callers of operator
// new (the module's own and its inline library code, not what a library it calls allocates).
constexpr int kModuleFrames = 6;

// The frames of this allocation's stack, innermost first (this function's caller on); 0 when
// they cannot be read without allocating again.
int Frames(void** frames, int depth) {
    if (t_inside) return 0;
    t_inside = true;
    const int n = backtrace(frames, depth);
    t_inside = false;
    return n;
}

bool ShouldFail() {
    const int mode = g_mode.load(std::memory_order_relaxed);
    if (mode == kOff) return false;
    void* frames[rel::kSignatureFrames];
    int n = 0;
    const rel::ModuleSpan span = g_module;
    if (t_everyAllocation) {
#ifdef MV_SERVICE_STANDIN
        if (rel::InServiceCall()) return false;  // the service's, in another process in the field
#endif
        // Registration is sampled by a stride: its places are not told apart.
    } else {
        // Only the counting run reads the stack deeper than the module test needs.
        n = Frames(frames, mode == kCounting ? rel::kSignatureFrames : kModuleFrames);
        bool found = false;
        for (int i = 1; i < std::min(n, kModuleFrames) && !found; ++i) found = span.Contains(frames[i]);
        if (!found) return false;
    }
    const unsigned k = g_count.fetch_add(1) + 1;
    if (mode == kCounting) {
        if (k <= kMaxSignatures && n > 0) g_signatures[k - 1] = rel::ModuleSignature(frames + 1, n - 1, span);
        return false;
    }
    if (k != g_failAt.load()) return false;
    // The one point of the run: the rest of it allocates without a look at its stack.
    g_mode = kOff;
    if (t_everyAllocation) return true;
    n = Frames(frames, rel::kSignatureFrames);
    g_firedSignature = rel::ModuleSignature(frames + 1, n - 1, span, g_firedOffsets,
                                            static_cast<int>(std::size(g_firedOffsets)), &g_firedFrames);
    g_fired = true;
    return true;
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) return nullptr;
    return std::malloc(size ? size : 1);
}

void StartCounting() {
    g_count = 0;
    g_mode = kCounting;
}
// The points counted, with their signatures.
std::vector<uint64_t> StopCounting() {
    g_mode = kOff;
    const unsigned count = g_count;
    return std::vector<uint64_t>(g_signatures, g_signatures + std::min(count, kMaxSignatures));
}
void Arm(unsigned n) {
    g_count = 0;
    g_fired = false;
    g_failAt = n;
    g_mode = kArmed;
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace rel {
namespace {

// Each registration run rewrites the registry file a few times.
constexpr unsigned kRegistrationRuns = 100;

class NewSweep : public ReliabilityFixture, public ::testing::WithParamInterface<NamedStep> {
protected:
    void Sweep();
    void SetUp() override {
        ReliabilityFixture::SetUp();
        void* frames[2];
        backtrace(frames, 2);  // loads what backtrace needs before the first armed allocation
    }
    void TearDown() override {
        g_mode = kOff;
        ReliabilityFixture::TearDown();
    }
    HRESULT LoadAndFindModule() {
        HRESULT hr = Load();
        g_module = ProviderModuleSpan();
        return hr;
    }
    // The step's HRESULT; an exception that crosses the module boundary is told in `crossed`.
    HRESULT Run(const NamedStep& step, std::string& answer, std::string& crossed) {
        try {
            return step.run(*this, HwProvider(), answer);
        } catch (const std::bad_alloc&) {
            crossed = "std::bad_alloc crossed the module boundary";
        } catch (...) {
            crossed = "an exception crossed the module boundary";
        }
        return E_UNEXPECTED;
    }
};

void NewSweep::Sweep() {
    const NamedStep& step = GetParam();
    ASSERT_EQ(S_OK, LoadAndFindModule());
    ASSERT_NE(0u, g_module.base);
    StartCounting();
    std::string goldenAnswer, crossed;
    const HRESULT golden = Run(step, goldenAnswer, crossed);
    const std::vector<uint64_t> signatures = StopCounting();
    const unsigned count = g_count;
    EXPECT_EQ("", crossed) << "counting run";
    if (golden == E_NOTIMPL || golden == VDS_E_NOT_SUPPORTED) GTEST_SKIP() << step.name << " is not built yet";
    ASSERT_EQ(S_OK, golden);
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    const TreeSnapshot after = Walk(HwProvider());
    UnloadAndCheck("counting run");

    const PointChoice choice = ChoosePoints(signatures, count);
    int runs = 0, failed = 0, moved = 0, unreached = 0;
    std::map<std::string, int> results;
    for (const unsigned n : choice.points) {
        std::string ctx = std::string(step.name) + ", module allocation " + std::to_string(n) + " of " +
                          std::to_string(count);
        if (step.changes) SetScenario(DefaultScenario());
        MarkTrace();
        ASSERT_EQ(S_OK, LoadAndFindModule()) << ctx;
        Arm(n);
        std::string answer;
        crossed.clear();
        const HRESULT hr = Run(step, answer, crossed);
        g_mode = kOff;
        // Where it failed, for addr2line; a point the run did not reach or found elsewhere (a
        // worker's allocations interleave with the caller's) is counted, not failed: the point
        // that did fail is checked all the same.
        if (!g_fired) {
            ++unreached;
            ctx += " (not reached)";
        } else {
            if (n <= signatures.size() && g_firedSignature != signatures[n - 1]) ++moved;
            ctx += " at " + OffsetsText(g_firedOffsets, std::min<int>(g_firedFrames, std::size(g_firedOffsets)));
        }
        EXPECT_EQ("", crossed) << ctx;
        ++runs;
        if (FAILED(hr)) ++failed;
        if (SUCCEEDED(hr)) {
            EXPECT_EQ(goldenAnswer, answer) << ctx << ": success with another answer";
        }
        char b[16];
        std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
        ++results[b];
        CheckRegistry(ctx);
        // A failed rediscovery leaves no subsystem to refresh: the next rediscovery heals it.
        if (std::string(step.name) == "Reenumerate") {
            EXPECT_EQ(S_OK, HwProvider()->Reenumerate()) << ctx;
        }
        EXPECT_EQ(S_OK, HwProvider()->Refresh()) << ctx;
        auto walk = Walk(HwProvider());
        EXPECT_EQ(S_OK, walk.hr) << ctx << ": " << walk.where;
        if (!step.changes || SUCCEEDED(hr)) {
            EXPECT_EQ(step.changes ? after.Coarse() : after.Summary(), step.changes ? walk.Coarse() : walk.Summary())
                << ctx;
        }
        UnloadAndCheck(ctx);
        if (HasFailure()) break;
    }
    std::string table;
    for (auto& [h, k] : results) table += " " + h + " x" + std::to_string(k);
    std::printf("[ sweep    ] %s: %u module allocations (operator new) at %zu places, %d runs (%d failed elsewhere, "
                "%d not reached), %d ended in a failure;%s\n",
                step.name, count, choice.signatures, runs, moved, unreached, failed, table.c_str());
}

TEST_P(NewSweep, EveryModuleAllocationFailingInTurn) { Sweep(); }

INSTANTIATE_TEST_SUITE_P(Scenarios, NewSweep, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<NamedStep>& i) { return std::string(i.param.name); });

#ifdef MV_SERVICE_STANDIN
// Registration: every allocation of the call fails in turn, the module's and the registrar's
// alike; the service's own side runs in another process in the field and is left alone (its
// failures are the failing-service cases of registration_sweep_test.cpp).
class NewSweepRegistration : public ReliabilityFixture {
protected:
    void TearDown() override {
        g_mode = 0;
        t_everyAllocation = false;
        bench.Stop();
        ReliabilityFixture::TearDown();
    }
    RegistrationBench bench;
};

TEST_F(NewSweepRegistration, EveryAllocationFailingInTurn) {
    ASSERT_EQ(S_OK, bench.Start());
    const FailurePoints points{
        "operator new",
        [] {
            t_everyAllocation = true;
            StartCounting();
        },
        [] {
            g_mode = kOff;
            t_everyAllocation = false;
            return g_count.load();
        },
        [](unsigned n) {
            t_everyAllocation = true;
            Arm(n);
        },
        [] {
            g_mode = kOff;
            t_everyAllocation = false;
        },
    };
    SweepRegistration(bench, points, kRegistrationRuns);
}
#endif

}  // namespace
}  // namespace rel
