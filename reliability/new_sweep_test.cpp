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

// 0: off; counting: every module allocation is counted; armed: the nth fails.
std::atomic<int> g_mode{0};
std::atomic<unsigned> g_count{0};
std::atomic<unsigned> g_failAt{0};
void* g_moduleBase = nullptr;
thread_local bool t_inside = false;
// Every allocation of this thread counts, whatever code makes it (a registration: everything it
// does runs on the caller's thread).
thread_local bool t_everyAllocation = false;

bool FromModule() {
    if (g_moduleBase == nullptr || t_inside) return false;
    t_inside = true;
    void* frames[6];
    const int n = backtrace(frames, 6);
    bool found = false;
    for (int i = 1; i < n && !found; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) && info.dli_fbase == g_moduleBase) found = true;
    }
    t_inside = false;
    return found;
}

bool ShouldFail() {
    if (g_mode.load(std::memory_order_relaxed) == 0) return false;
    if (t_everyAllocation) {
#ifdef MV_SERVICE_STANDIN
        if (rel::InServiceCall()) return false;  // the service's, in another process in the field
#endif
    } else if (!FromModule()) {
        return false;
    }
    const unsigned n = g_count.fetch_add(1) + 1;
    return g_mode.load() == 2 && n == g_failAt.load();
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) return nullptr;
    return std::malloc(size ? size : 1);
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

constexpr unsigned kMaxRuns = 300;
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
    HRESULT LoadAndFindModule() {
        HRESULT hr = Load();
        void* h = dlopen(MV_PROVIDER_MODULE, RTLD_NOW | RTLD_NOLOAD);
        Dl_info info;
        void* sym = h ? dlsym(h, "DllGetClassObject") : nullptr;
        g_moduleBase = sym && dladdr(sym, &info) ? info.dli_fbase : nullptr;
        if (h) dlclose(h);
        return hr;
    }
    HRESULT Run(const NamedStep& step, const std::string& ctx, std::string& answer) {
        try {
            return step.run(*this, HwProvider(), answer);
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << ctx << ": std::bad_alloc crossed the module boundary";
        } catch (...) {
            ADD_FAILURE() << ctx << ": an exception crossed the module boundary";
        }
        return E_UNEXPECTED;
    }
};

void NewSweep::Sweep() {
    const NamedStep& step = GetParam();
    ASSERT_EQ(S_OK, LoadAndFindModule());
    ASSERT_NE(nullptr, g_moduleBase);
    g_count = 0;
    g_mode = 1;
    std::string goldenAnswer;
    const HRESULT golden = Run(step, "counting run", goldenAnswer);
    g_mode = 0;
    const unsigned count = g_count;
    if (golden == E_NOTIMPL || golden == VDS_E_NOT_SUPPORTED) GTEST_SKIP() << step.name << " is not built yet";
    ASSERT_EQ(S_OK, golden);
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    const TreeSnapshot after = Walk(HwProvider());
    UnloadAndCheck("counting run");

    const unsigned maxRuns = RunLimit(step, kMaxRuns);
    const unsigned stride = std::max(1u, (count + maxRuns - 1) / maxRuns);
    int runs = 0, failed = 0;
    std::map<std::string, int> results;
    for (unsigned n = 1; n <= count; n += stride) {
        const std::string ctx = std::string(step.name) + ", module allocation " + std::to_string(n) + " of " +
                                std::to_string(count);
        if (step.changes) SetScenario(DefaultScenario());
        MarkTrace();
        ASSERT_EQ(S_OK, LoadAndFindModule()) << ctx;
        g_count = 0;
        g_failAt = n;
        g_mode = 2;
        std::string answer;
        const HRESULT hr = Run(step, ctx, answer);
        g_mode = 0;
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
    std::printf("[ sweep    ] %s: %u module allocations (operator new), %d runs, %d ended in a failure;%s\n",
                step.name, count, runs, failed, table.c_str());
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
            g_count = 0;
            t_everyAllocation = true;
            g_mode = 1;
        },
        [] {
            g_mode = 0;
            t_everyAllocation = false;
            return g_count.load();
        },
        [](unsigned n) {
            g_count = 0;
            g_failAt = n;
            t_everyAllocation = true;
            g_mode = 2;
        },
        [] {
            g_mode = 0;
            t_everyAllocation = false;
        },
    };
    SweepRegistration(bench, points, kRegistrationRuns);
}
#endif

}  // namespace
}  // namespace rel
