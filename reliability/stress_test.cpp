// Concurrency stress: threads reading every kind of object and property while others
// rediscover, refresh and change the array, for a bounded time, beside a second host on the same
// array (a vdsraid session of its own) that deletes LUNs under the first host, creates, masks
// and deletes its own, sets and clears a hot spare, while the array itself fails and puts back
// a drive. A watchdog ends the process when the threads do not finish (a deadlock); every call
// ends with an HRESULT; the first host never changes the second host's LUNs; and the tree the
// provider ends with is the tree a freshly loaded provider finds on the same array.
#include "harness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mvsim/mvsim.h"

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

class Stress : public ReliabilityFixture {
protected:
    // checkIdentity: the second host's findings (its LUNs deleted or masked by the first host)
    // fail the test; without it they are written out.
    void Run(bool checkIdentity);
};

#ifdef MV_VDSRAID
// The second host: vdsraid runs under a prefix of its own over the same MVSIM_DB (one JSON
// document per command; a command that fails ends its run). Each round checks that its LUN of
// the last round is still there as it left it, deletes the fourth LUN (the first host's
// creations come there), makes a LUN of its own (which takes the freed LD id), masks it and reads
// it back in one run, and makes drive 1.3 a hot spare and then not.
constexpr char kOtherInitiator[] = "2100001B32D4E5F6";

class SecondHost {
public:
    struct Findings {
        int rounds = 0, created = 0, deletedUnder = 0, sparesSet = 0, sparesLost = 0;
        std::vector<std::string> wrong;  // what the first host did to the second host's LUNs
    };

    explicit SecondHost(const std::string& dir) : m_prefix(dir + "/second-host") {
        m_thread = std::thread([this] {
            while (!m_stop.load()) Round();
        });
    }
    ~SecondHost() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    const Findings& Found() const { return m_found; }

private:
    std::vector<nlohmann::json> Run(const std::string& commands) {
        // --init: the second host's prefix is a new machine the first round makes.
        const std::string cmd = "VDS_PREFIX='" + m_prefix + "' '" MV_VDSRAID "' --init --json --no-progress " +
                                "'select provider 0; select subsystem 0; " + commands + "' 2>/dev/null";
        std::vector<nlohmann::json> docs;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return docs;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        pclose(p);
        std::istringstream in(text);
        for (;;) {
            in >> std::ws;
            if (in.peek() == EOF) break;
            nlohmann::json j;
            try {
                in >> j;  // one document of several
            } catch (...) {
                break;
            }
            docs.push_back(std::move(j));
        }
        // The two selections first.
        if (docs.size() >= 2) docs.erase(docs.begin(), docs.begin() + 2);
        return docs;
    }
    static bool Ok(const std::vector<nlohmann::json>& d, size_t i) {
        return i < d.size() && d[i].contains("result") && d[i].value("hresult", 1u) == 0;
    }
    static bool Gone(const std::vector<nlohmann::json>& d, size_t i) {
        if (i >= d.size() || !d[i].contains("error") || !d[i]["error"]["hresult"].is_number()) return false;
        const uint32_t hr = d[i]["error"]["hresult"].get<uint32_t>();
        return hr == 0x80042405u || hr == 0x8004240Bu;
    }
    static std::string Upper(std::string t) {
        for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return t;
    }
    // Its LUN of the last round, known by its WWN, is still there with its own mask: only this
    // host deletes or masks it.
    void CheckLastLun(const std::string& round) {
        if (m_lastWwn.empty()) return;
        auto list = Run("list luns");
        if (list.empty() || !list[0].contains("luns")) return;
        for (auto& l : list[0]["luns"]) {
            if (l.value("identification", "") != m_lastWwn) continue;
            if (Upper(l.value("unmaskingList", "")) != kOtherInitiator)
                m_found.wrong.push_back(round + "its LUN " + m_lastWwn + " was masked: " + l.dump());
            return;
        }
        m_found.wrong.push_back(round + "its LUN " + m_lastWwn + " was deleted");
    }
    void Round() {
        ++m_found.rounds;
        const std::string round = "round " + std::to_string(m_found.rounds) + ": ";
        CheckLastLun(round);
        m_lastWwn.clear();
        auto del = Run("select lun 3; delete lun noerr");
        if (Ok(del, 1)) ++m_found.deletedUnder;

        auto mine = Run(std::string("create lun simple size=100MB unmask=2100001B32A1B2C4 noerr; unmask lun wwn=") +
                        kOtherInitiator + "; detail lun");
        if (Ok(mine, 0)) {
            ++m_found.created;
            if (Gone(mine, 1) || Gone(mine, 2)) {
                m_found.wrong.push_back(round + "its new LUN went: " + nlohmann::json(mine).dump());
            } else if (Ok(mine, 1) && mine.size() > 2 && mine[2].contains("lun")) {
                const auto& lun = mine[2]["lun"];
                if (Upper(lun.value("unmaskingList", "")) != kOtherInitiator)
                    m_found.wrong.push_back(round + "its new LUN's mask changed: " + lun.dump());
                else
                    m_lastWwn = lun.value("identification", "");
            }
        }

        auto spare = Run("select drive 11; setflag drive hotspare=true; setflag drive hotspare=false");
        if (Ok(spare, 1)) {
            ++m_found.sparesSet;
            if (!Ok(spare, 2)) ++m_found.sparesLost;
        }
    }

    std::string m_prefix;
    std::string m_lastWwn;
    std::atomic<bool> m_stop{false};
    Findings m_found;
    std::thread m_thread;
};
#endif

void Stress::Run(bool checkIdentity) {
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
#ifdef MV_VDSRAID
    SecondHost second(m_dir);
#endif
    {
        Watchdog dog(std::chrono::seconds(seconds + 90));
        std::vector<std::thread> threads;
        // The array itself: a free drive fails and is put back.
        threads.emplace_back([&] {
            for (int i = 0; running(); ++i) {
                tally.Add(i % 2 ? "array: insert drive 0.6" : "array: fail drive 0.6",
                          (i % 2 ? mvsim_insert_drive(1, 6) : mvsim_fail_drive(1, 6)) == 0 ? S_OK : S_FALSE);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            mvsim_insert_drive(1, 6);
        });
        for (int r = 0; r < 2; ++r) {
            // At least one walk each, however late the thread is scheduled (the count is checked).
            threads.emplace_back([&] {
                do tally.Add("walk (queries and properties)", Walk(hw).hr);
                while (running());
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
                        // Held a while: the second host may delete it and reuse its LD id meanwhile.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        wchar_t mask[] = L"2100001B32A1B2C3";
                        if (lun && canMask) tally.Add("SetMask(created LUN)", lun->SetMask(mask));
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        if (lun) tally.Add("Delete(LUN)", lun->Delete());
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    std::printf("[ stress   ] %zu threads, %d s, masks %s, creation %s:\n%s", canCreate ? size_t(6) : size_t(5), seconds,
                canMask ? "on" : "not built", canCreate ? "on" : "not built", tally.Text().c_str());
#ifdef MV_VDSRAID
    second.Stop();
    const auto& found = second.Found();
    std::printf("[ stress   ] second host: %d rounds, %d LUNs of its own, %d LUNs deleted under the first host, "
                "%d spares set, %d of them gone before it cleared them\n",
                found.rounds, found.created, found.deletedUnder, found.sparesSet, found.sparesLost);
    EXPECT_GT(found.rounds, 0) << "the second host did nothing";
    std::string wrong;
    for (auto& w : found.wrong) wrong += "  " + w + "\n";
    if (checkIdentity)
        EXPECT_TRUE(found.wrong.empty()) << "the first host acted on the second host's LUNs:\n" << wrong;
    else if (!found.wrong.empty())
        std::printf("[ stress   ] the first host acted on the second host's LUNs:\n%s", wrong.c_str());
    // The array settles before the tree is compared: the failed drive is back.
    mvsim_insert_drive(1, 6);
#endif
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

TEST_F(Stress, ReadersRefreshersAndChangersTogether) { Run(false); }

// The same with the second host's findings as failures: every change of a LUN rereads its
// object's record before it acts, so a held LUN whose LD was deleted and taken again by the
// second host's LUN changes nothing.
TEST_F(Stress, TheFirstHostNeverActsOnTheSecondHostsLuns) { Run(true); }

}  // namespace
}  // namespace rel
