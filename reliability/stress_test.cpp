// Concurrency stress: threads reading every kind of object and property while others
// rediscover, refresh and change the array, for a bounded time. A watchdog ends the process
// when the threads do not finish (a deadlock); every call ends with an HRESULT; and the tree
// the provider ends with is the tree a freshly loaded provider finds on the same array.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace rel {
namespace {

int Seconds() {
    const char* e = std::getenv("MV_STRESS_SECONDS");
    return e ? std::max(1, std::atoi(e)) : 10;
}

struct Tally {
    std::mutex m;
    std::map<std::string, std::map<HRESULT, int>> byOp;
    void Add(const char* op, HRESULT hr) {
        std::lock_guard<std::mutex> l(m);
        ++byOp[op][hr];
    }
    int Count(const char* op, bool failedOnly) {
        std::lock_guard<std::mutex> l(m);
        int n = 0;
        for (auto& [hr, c] : byOp[op])
            if (!failedOnly || FAILED(hr)) n += c;
        return n;
    }
    std::string Text() {
        std::lock_guard<std::mutex> l(m);
        std::string out;
        for (auto& [op, m2] : byOp) {
            out += "  " + op + ":";
            for (auto& [hr, c] : m2) {
                char b[32];
                std::snprintf(b, sizeof b, " 0x%08X x%d", static_cast<unsigned>(hr), c);
                out += b;
            }
            out += "\n";
        }
        return out;
    }
};

// Ends the process when the test's threads have not finished by the deadline: a hung test
// would otherwise only end at ctest's timeout, and say nothing about where.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) {
        m_thread = std::thread([this, limit] {
            std::unique_lock<std::mutex> l(m_m);
            if (!m_cv.wait_for(l, limit, [this] { return m_done; })) {
                std::fprintf(stderr, "watchdog: the stress threads did not finish in %lld s (deadlock)\n",
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(m_m);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_done = false;
    std::thread m_thread;
};

class Stress : public ReliabilityFixture {};

TEST_F(Stress, ReadersRefreshersAndChangersTogether) {
    ASSERT_EQ(S_OK, Load());
    IVdsHwProvider* hw = HwProvider();
    // Which changes the provider offers in this build.
    const bool canMask = [&] {
        auto lun = LunNamed(hw, L"Files");
        wchar_t list[] = L"2100001B32A1B2C4";
        HRESULT hr = lun ? lun->SetMask(list) : E_FAIL;
        return hr != E_NOTIMPL && hr != VDS_E_NOT_SUPPORTED && SUCCEEDED(hr);
    }();
    const bool canCreate = [&] {
        auto sub = FirstSubSystem(hw);
        VDS_HINTS hints{};
        wchar_t list[] = L"";
        IVdsAsync* async = nullptr;
        HRESULT hr = sub ? sub->CreateLun(VDS_LT_MIRROR, 1000ull * 1000 * 1000, nullptr, 0, list, &hints, &async) : E_FAIL;
        if (SUCCEEDED(hr)) {
            IUnknown* created = nullptr;
            hr = WaitAsync(async, &created);
            async->Release();
            if (created) {
                CComPtr<IVdsLun> lun;
                created->QueryInterface(IID_IVdsLun, reinterpret_cast<void**>(&lun));
                created->Release();
                if (lun) lun->Delete();
            }
        }
        return SUCCEEDED(hr);
    }();

    const int seconds = Seconds();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto running = [&] { return std::chrono::steady_clock::now() < until; };
    Tally tally;
    {
        Watchdog dog(std::chrono::seconds(seconds + 90));
        std::vector<std::thread> threads;
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                while (running()) tally.Add("walk (queries and properties)", Walk(hw).hr);
            });
        }
        threads.emplace_back([&] {
            for (int i = 0; running(); ++i) {
                switch (i % 3) {
                    case 0: tally.Add("Refresh", hw->Refresh()); break;
                    case 1: tally.Add("Reenumerate", hw->Reenumerate()); break;
                    default: {
                        auto sub = FirstSubSystem(hw);
                        tally.Add("IVdsSubSystem::Reenumerate", sub ? sub->Reenumerate() : E_FAIL);
                    }
                }
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; running(); ++i) {
                auto spare = DriveAt(hw, 1, 4);
                if (spare) tally.Add(i % 2 ? "ClearFlags(hot spare)" : "SetFlags(hot spare)",
                                     i % 2 ? spare->ClearFlags(VDS_DRF_HOTSPARE) : spare->SetFlags(VDS_DRF_HOTSPARE));
                auto member = DriveAt(hw, 0, 4);
                if (member) tally.Add("SetStatus(drive)", member->SetStatus(i % 2 ? VDS_DRS_ONLINE : VDS_DRS_OFFLINE));
                if (canMask) {
                    auto lun = LunNamed(hw, L"Files");
                    wchar_t a[] = L"2100001B32A1B2C4;2100001B32D4E5F6", b[] = L"2100001B32A1B2C4";
                    if (lun) tally.Add("SetMask", lun->SetMask(i % 2 ? b : a));
                }
            }
        });
        if (canCreate) {
            threads.emplace_back([&] {
                while (running()) {
                    auto sub = FirstSubSystem(hw);
                    if (!sub) continue;
                    VDS_HINTS hints{};
                    wchar_t list[] = L"";
                    IVdsAsync* async = nullptr;
                    HRESULT hr = sub->CreateLun(VDS_LT_MIRROR, 1000ull * 1000 * 1000, nullptr, 0, list, &hints, &async);
                    IUnknown* created = nullptr;
                    if (SUCCEEDED(hr)) {
                        hr = WaitAsync(async, &created);
                        async->Release();
                    }
                    tally.Add("CreateLun", hr);
                    if (created) {
                        CComPtr<IVdsLun> lun;
                        created->QueryInterface(IID_IVdsLun, reinterpret_cast<void**>(&lun));
                        created->Release();
                        if (lun) tally.Add("Delete(LUN)", lun->Delete());
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    std::printf("[ stress   ] %zu threads, %d s, masks %s, creation %s:\n%s", canCreate ? size_t(5) : size_t(4), seconds,
                canMask ? "on" : "not built", canCreate ? "on" : "not built", tally.Text().c_str());
    EXPECT_GT(tally.Count("walk (queries and properties)", false), 0);
    EXPECT_EQ(0, tally.Count("Refresh", true)) << tally.Text();

    // The tree the provider ends with is the one a new provider finds.
    ASSERT_EQ(S_OK, hw->Refresh());
    const TreeSnapshot mine = Walk(hw);
    EXPECT_EQ(S_OK, mine.hr) << mine.where;
    CheckRegistry("after the stress");
    UnloadAndCheck("after the stress");
    MarkTrace();
    ASSERT_EQ(S_OK, Load());
    ASSERT_EQ(S_OK, HwProvider()->Refresh());
    EXPECT_EQ(Walk(HwProvider()).Summary(), mine.Summary());
    UnloadAndCheck("fresh provider");
}

}  // namespace
}  // namespace rel
