// Refreshes and rediscoveries that fail or race: a list that cannot be read changes nothing, a
// pass that fails after ids were exchanged keeps every object under a key, and loads beside
// another host that changes the array succeed.
#include <gtest/gtest.h>

#ifdef MV_VDSRAID
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <future>
#include <thread>

#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include "mvsim/mvsim.h"
#include "test_drive_common.h"

using namespace objtest;

namespace {

// Two controllers, four drives, LDs 0 and 1 on drives 0-1; `swapped` exchanges the ids of
// drives 2 and 3 and of LDs 0 and 1, and drops controller 1: a refresh would re-key and prune.
std::string RefreshScenario(bool swapped, int extraLds = 0) {
    SubsystemPlan s;
    s.wwn = "2000000000000F0F";
    s.controllers = {ControllerJson(0, "5000000000000F01", "left")};
    if (!swapped) s.controllers.push_back(ControllerJson(1, "5000000000000F02", "right"));
    s.ports = {PortJson(0, "2100000000000001"), PortJson(1, "2100000000000002")};
    s.drives = {Drive(0, "S0"), Drive(1, "S1"), Drive(swapped ? 3 : 2, "S2"), Drive(swapped ? 2 : 3, "S3")};
    std::vector<std::string> lds = {Ld(swapped ? 1 : 0, "0", "20MiB", "\"serial\":\"A\",\"wwn\":\"600000000000AAAA\""),
                                    Ld(swapped ? 0 : 1, "0", "30MiB", "\"serial\":\"B\",\"wwn\":\"600000000000BBBB\"")};
    for (int i = 0; i < extraLds; ++i) lds.push_back(Ld(2 + i, "0", "10MiB"));
    s.arrays = {Array(0, {0, 1}, lds)};
    return Scenario({s});
}

class Refresh : public TreeFixture {
protected:
    // The VDS object ids of every controller, drive and LUN of the subsystem, with their objects.
    static std::map<std::string, IUnknown*> Objects(IVdsSubSystem* sub) {
        std::map<std::string, IUnknown*> out;
        for (auto& c : Controllers(sub)) out[GuidText(IdOf(c))] = c.p;
        for (auto& d : Drives(sub)) out[GuidText(IdOf(d))] = d.p;
        for (auto& l : Luns(sub)) out[GuidText(IdOf(l))] = l.p;
        return out;
    }
    CComPtr<IVdsSubSystem> LoadOne(const std::string& json) {
        SetScenario(json);
        EXPECT_EQ(S_OK, Load());
        auto subs = SubSystems();
        EXPECT_EQ(1u, subs.size());
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
};

}  // namespace

// A list read that fails, of each kind and in each of the three ways a refresh is asked for,
// answers the library's mapped status and changes nothing: the same objects, the same ids,
// nothing pruned, nothing re-keyed (the drives still answer from their old ids).
TEST_F(Refresh, AFailedListReadLeavesEveryObjectWithItsId) {
    struct Case {
        const char* call;
        uint32_t status;
        const char* mode;
        uint32_t after;
        int extraLds;
        HRESULT hr;
    } cases[] = {
        {"r7_getControllerInfo", 257, "next", 0, 0, E_OUTOFMEMORY},
        {"r7_getControllerInfo", 0x2019, "next", 0, 0, E_FAIL},
        {"r7_getPhyDrvInfo", 257, "next", 0, 0, E_OUTOFMEMORY},
        {"r7_getPhyDrvInfo", 0x2019, "next", 0, 0, E_FAIL},
        {"r7_getLogDrvInfo", 257, "next", 0, 0, E_OUTOFMEMORY},
        {"r7_getLogDrvInfo", 0x2019, "next", 0, 0, E_FAIL},
        // The second batch of 16 LDs: the first one's LUNs are not re-keyed either.
        {"r7_getLogDrvInfo", 257, "after", 1, 20, E_OUTOFMEMORY},
    };
    enum Way { kSubsystem, kRefresh, kRediscovery };
    for (const auto& c : cases) {
        for (Way way : {kSubsystem, kRefresh, kRediscovery}) {
            SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.status) + " after " + std::to_string(c.after) +
                         " way " + std::to_string(way));
            auto sub = LoadOne(RefreshScenario(false, c.extraLds));
            ASSERT_TRUE(sub);
            const auto before = Objects(sub);
            ASSERT_EQ(2u + 4u + 2u + c.extraLds, before.size());
            CComPtr<IVdsDrive> third;
            ASSERT_EQ(S_OK, sub->GetDrive(0, 2, &third));

            SetScenario(RefreshScenario(true, c.extraLds));
            // Rediscovery reads the subsystem's first controller before the tree's own read.
            const uint32_t after = way == kRediscovery && std::string(c.call) == "r7_getControllerInfo" ? 1 : c.after;
            FailCall(c.call, c.status, after ? "after" : c.mode, after);
            HRESULT hr = way == kSubsystem ? sub->Reenumerate()
                         : way == kRefresh ? HwProvider()->Refresh()
                                           : HwProvider()->Reenumerate();
            EXPECT_EQ(c.hr, hr);
            ClearFaults();
            EXPECT_EQ(before, Objects(sub));
            CComPtr<IVdsDrive> still;
            EXPECT_EQ(S_OK, sub->GetDrive(0, 2, &still));
            EXPECT_EQ(third.p, still.p);
            auto subs = SubSystems();
            ASSERT_EQ(1u, subs.size());
            EXPECT_EQ(sub.p, subs[0].p);

            // The next refresh takes the change: controller 1 goes, the rest keep their ids.
            ASSERT_EQ(S_OK, sub->Reenumerate());
            auto now = Objects(sub);
            EXPECT_EQ(before.size() - 1, now.size());
            for (auto& [id, unk] : now) EXPECT_EQ(1u, before.count(id)) << id;
            third.Release();
            still.Release();
            subs.clear();
            sub.Release();
            ASSERT_EQ(S_OK, Unload());
        }
    }
}

// LUNs that exchanged their LD ids, and the first one's update fails: the keys changed all at
// once, so both LUNs stay in the tree under a key and keep their ids, and the next refresh puts
// each one's record in place.
TEST_F(Refresh, LunsThatExchangedIdsStayWhenTheirUpdateFails) {
    auto sub = LoadOne(RefreshScenario(false));
    ASSERT_TRUE(sub);
    auto before = Luns(sub);
    ASSERT_EQ(2u, before.size());
    SetScenario(RefreshScenario(true));
    FailCall("r7_getDiskArrayConfig", 0x2019, "next");
    EXPECT_EQ(E_FAIL, sub->Reenumerate());
    auto during = Luns(sub);
    ASSERT_EQ(2u, during.size());
    for (auto& l : before) {
        CComPtr<IUnknown> u;
        EXPECT_EQ(S_OK, Private()->GetObject(IdOf(l), VDS_OT_LUN, &u));
        EXPECT_TRUE(during[0].p == l.p || during[1].p == l.p);
    }
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto after = Luns(sub);
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(before[0].p, after[1].p);
    EXPECT_EQ(before[1].p, after[0].p);
    // Each answers from its own record: the 20 MiB LUN is the one it was.
    LunProps p;
    ASSERT_EQ(S_OK, before[0]->GetProperties(&p.p));
    EXPECT_EQ(20ull * 1024 * 1024, p.p.ullSize);
}

// Two subsystems exchange their numbers and the refresh of the first one fails: rediscovery
// answers the failure and still knows both, each under its new number.
TEST_F(Refresh, SubsystemsThatExchangedNumbersStayWhenARefreshFails) {
    auto plan = [](const char* wwn, const char* ctrl) {
        SubsystemPlan s;
        s.wwn = wwn;
        s.controllers = {ControllerJson(0, ctrl)};
        s.ports = {PortJson(0, "2100000000000001"), PortJson(1, "2100000000000002")};
        s.drives = {Drive(0, std::string("D") + wwn)};
        return s;
    };
    const auto a = plan("2000000000000A0A", "5000000000000A01"), b = plan("2000000000000B0B", "5000000000000B01");
    SetScenario(Scenario({a, b}));
    ASSERT_EQ(S_OK, Load());
    auto before = SubSystems();
    ASSERT_EQ(2u, before.size());
    const std::string idA = GuidText(IdOf(before[0])), idB = GuidText(IdOf(before[1]));
    SetScenario(Scenario({b, a}));
    FailCall("r7_getPhyDrvInfo", 0x2019, "next");
    EXPECT_EQ(E_FAIL, HwProvider()->Reenumerate());
    auto during = SubSystems();
    ASSERT_EQ(2u, during.size());
    EXPECT_EQ(before[1].p, during[0].p);
    EXPECT_EQ(before[0].p, during[1].p);
    ASSERT_EQ(S_OK, HwProvider()->Reenumerate());
    auto after = SubSystems();
    ASSERT_EQ(2u, after.size());
    EXPECT_EQ(idB, GuidText(IdOf(after[0])));
    EXPECT_EQ(idA, GuidText(IdOf(after[1])));
    before.clear();
    during.clear();
    after.clear();
    EXPECT_EQ(S_OK, Unload());
}

namespace {

// A host of its own in this process that changes the array as every load of this provider does:
// under the array lock, and only when it can have the lock at once. It makes LD 1 (100 MiB) or
// deletes it again: in array 0 (RAID 1 beside LD 0), or as a disk array of its own on drive 2.
class LockingHost {
public:
    explicit LockingHost(bool ownArray, bool present) : m_ownArray(ownArray), present(present) {}
    // Makes LD 1 when it is not there (make) or deletes it when it is (!make).
    void Change(bool make) {
        if (make == present) return;
        uint64_t token = 0;
        if (r7_lock(0, 1, 0, 0, &token) != 0) {
            ++refused;
            return;
        }
        uint32_t status = 0;
        if (make) {
            status = m_ownArray ? AddArray(2, 1) : AddLd(0, 1);
        } else {
            status = DelLd(1);
            if (status == 0 && m_ownArray) status = DelArray(1);
        }
        EXPECT_EQ(0u, status);
        if (status == 0) {
            present = make;
            ++changed;
        }
        EXPECT_EQ(0u, r7_unlock(0, 1, 0, token));
    }

private:
    bool m_ownArray;

public:
    bool present;  // LD 1 is on the array
    int changed = 0, refused = 0;

private:
    static constexpr uint64_t kSectors = 100 * 2048;
    static void FillLd(uint8_t* l, uint16_t raid, uint16_t ldId) {
        namespace P = arraylib::AddLogDrvParam;
        P::SetNumLogDrv(l, 1);
        P::SetInitMode(l, 1);
        P::SetOnline(l, 1);
        P::SetRaidLevel(l, raid);
        P::SetLdId(l, ldId);
        P::SetCachePolicy(l, arraylib::CachePolicy::kReadCache | arraylib::CachePolicy::kWriteBack);
        P::SetStripeSize(l, 128);
        P::SetSize(l, kSectors);
    }
    static uint32_t AddLd(uint16_t array, uint16_t ldId) {
        std::vector<uint8_t> b(arraylib::AddLogDrvParam::kSize);
        arraylib::AddLogDrvParam::SetDiskArrayId(b.data(), array);
        FillLd(b.data(), 1, ldId);
        return r7_addLogDrv(0, 1, 0, b.data(), static_cast<uint32_t>(b.size()));
    }
    static uint32_t AddArray(uint16_t pd, uint16_t ldId) {
        namespace P = arraylib::AddDiskArrayParam;
        std::vector<uint8_t> b(P::kSize);
        P::SetFlag0(b.data(), 1);
        P::SetFlag1(b.data(), 1);
        P::SetFlag2(b.data(), 1);
        P::SetNumPhyDrv(b.data(), 1);
        P::SetPdId(b.data(), 0, pd);
        FillLd(P::LogDrv(b.data()), 0, ldId);
        return r7_addDiskArray(0, 1, 0, b.data());
    }
    static uint32_t DelLd(uint16_t ldId) {
        namespace P = arraylib::DelLogDrvParam;
        std::vector<uint8_t> b(P::kSize);
        P::SetCount(b.data(), 1);
        P::SetLdId(b.data(), ldId);
        return r7_delLogDrv(0, 1, 0, b.data(), static_cast<uint32_t>(b.size()));
    }
    static uint32_t DelArray(uint16_t arrayId) {
        namespace P = arraylib::DelDiskArrayParam;
        std::vector<uint8_t> b(P::kSize);
        P::SetCount(b.data(), 1);
        P::SetDiskArrayId(b.data(), arrayId);
        return r7_delDiskArray(0, 1, 0, b.data(), static_cast<uint32_t>(b.size()));
    }
};

}  // namespace

// The interleavings that made a load beside a busy host fail, each forced at every pass with
// the library's call hold:
// - between the pass's lists and its disk array's configuration, the host makes LD 1 in array 0
//   or deletes it: the array names an LD the list did not have, or the list an LD the array no
//   longer holds, at every pass, so retrying alone never ends;
// - between the drive list and the LD list the host deletes LD 1 and its own array (on drive 2),
//   and makes them again before the next drive list: each read of the lists shows drive 2 a
//   member of an array that is gone and no LD 1, the same lists every time, which once passed
//   for the array's own answer.
// The lists are read again under the array lock (taken only when it can be had at once: the
// provider lock is held) and the pass that runs again keeps it, so the host has to wait, and the
// tree is what the array holds. The same for a load, a refresh and a rediscovery.
TEST_F(Refresh, APassThatRunsAgainHoldsOffAHostThatChangesTheArrayAtEveryPass) {
    struct Step {
        const char* call;  // held at its start
        int change;        // then the host makes LD 1 (1), deletes it (0), or does nothing (-1)
    };
    struct Interleaving {
        const char* name;
        bool ownArray;
        std::vector<Step> steps;
    } interleavings[] = {
        {"an LD made or deleted before the disk array is read", false,
         {{"r7_getDiskArrayConfig", 1}, {"r7_getControllerInfo", -1}, {"r7_getDiskArrayConfig", 0},
          {"r7_getControllerInfo", -1}}},
        {"an array deleted between the drive and the LD list and made again", true,
         {{"r7_getPhyDrvInfo", 1}, {"r7_getLogDrvInfo", 0}}},
    };
    enum Way { kLoad, kRefresh, kRediscovery };
    for (const auto& il : interleavings) {
        for (Way way : {kLoad, kRefresh, kRediscovery}) {
            SCOPED_TRACE(std::string(il.name) + ", way " + std::to_string(way));
            std::vector<std::string> arrays = {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})};
            if (il.ownArray) arrays.push_back(Array(1, {2}, {Ld(1, "0", "100MiB")}));
            SetScenario(OneSubsystem(DriveList(4), arrays));
            if (way != kLoad) {
                ASSERT_EQ(S_OK, Load());
            }
            MarkTrace();
            LockingHost host(il.ownArray, il.ownArray);
            // A hold lets its caller go once the call it held is in the journal, so that the
            // count of held callers is always the next hold's.
            size_t at = 0;
            ASSERT_EQ(0u, mvsim_hold_call(il.steps[at].call));
            auto pass = std::async(std::launch::async, [this, way] {
                return way == kLoad ? Load() : way == kRefresh ? HwProvider()->Refresh() : HwProvider()->Reenumerate();
            });
            auto done = [&] { return pass.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool late = false;
            while (!done() && !(late = std::chrono::steady_clock::now() > deadline)) {
                if (mvsim_held_callers() == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const Step& step = il.steps[at];
                if (step.change >= 0) host.Change(step.change == 1);
                const int before = JournalCount(step.call);
                at = (at + 1) % il.steps.size();
                mvsim_hold_call(il.steps[at].call);
                while (!done() && JournalCount(step.call) == before &&
                       !(late = std::chrono::steady_clock::now() > deadline))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (late) break;
            }
            mvsim_hold_call(nullptr);
            ASSERT_FALSE(late) << "the pass did not end within 60 s";
            EXPECT_EQ(S_OK, pass.get());
            // The host changed the array under the first pass and found the lock held later.
            EXPECT_GE(host.changed, 1);
            EXPECT_GE(host.refused, 1);
            EXPECT_NE(std::string::npos, TraceSinceMark().find("reads under the array lock"));
            auto subs = SubSystems();
            ASSERT_EQ(1u, subs.size());
            EXPECT_EQ(host.present ? 2u : 1u, Luns(subs[0]).size());
            EXPECT_EQ(4u, Drives(subs[0]).size());
            subs.clear();
            // Nothing is left holding the array lock.
            uint64_t token = 0;
            EXPECT_EQ(0u, r7_lock(0, 1, 0, 0, &token));
            EXPECT_EQ(0u, r7_unlock(0, 1, 0, token));
            ASSERT_EQ(S_OK, Unload());
        }
    }
}

#ifdef MV_VDSRAID
namespace {

// A second host on the same array: a vdsraid session under a prefix of its own over the same
// MVSIM_DB, creating and deleting a LUN over and over until it is stopped.
class OtherHost {
public:
    OtherHost(const std::string& dir, int rounds) {
        const std::string prefix = dir + "/other-host";
        const std::string script = dir + "/other-host.txt";
        std::ofstream out(script);
        out << "select provider 0\nselect subsystem 0\n";
        for (int i = 0; i < rounds; ++i)
            out << "create lun " << (i % 2 ? "mirror" : "simple") << " size=100MB noerr\ndelete lun noerr\n";
        out.close();
        m_pid = fork();
        if (m_pid == 0) {
            setenv("VDS_PREFIX", prefix.c_str(), 1);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            // A machine of its own, new: --init makes its prefix.
            execl(MV_VDSRAID, MV_VDSRAID, "--init", "--no-progress", "-s", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~OtherHost() { Stop(); }
    pid_t Pid() const { return m_pid; }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int CallsOf(const std::vector<std::string>& lines, pid_t pid) {
    const std::string tag = "\"pid\":" + std::to_string(pid) + ",";
    int n = 0;
    for (auto& l : lines)
        if (l.find(tag) != std::string::npos && l.find("\"status\":0") != std::string::npos) ++n;
    return n;
}

}  // namespace

// Loads while another host creates and deletes LUNs as fast as it can: a record listed and then
// gone (an LD whose disk array went, an array holding an LD the list did not have) makes the
// subsystem read again, under the array lock, which the other host changes the array under; no
// load, and no refresh after it, fails for it. The loads run for a time, not a count: at most
// 100, within 40 s.
TEST_F(Refresh, LoadsBesideAHostThatCreatesAndDeletesAllSucceed) {
    SetScenario(ReadFile(MV_DEFAULT_SCENARIO));
    OtherHost other(m_dir, 100000);
    ASSERT_GT(other.Pid(), 0);
    // The other host is at work once its first LUN is made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (CallsOf(JournalLines("r7_addDiskArray"), other.Pid()) + CallsOf(JournalLines("r7_addLogDrv"), other.Pid()) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other host made no LUN";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int deletesBefore = CallsOf(JournalLines("r7_delLogDrv"), other.Pid());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    int loads = 0, failed = 0;  // loads, and loads or their refreshes that failed
    std::set<HRESULT> failures;
    size_t again = 0;
    while (loads < 100 && (loads == 0 || std::chrono::steady_clock::now() < end)) {
        ++loads;
        MarkTrace();
        HRESULT hr = Load();
        // And a refresh of what it built, beside the same host.
        if (hr == S_OK) hr = HwProvider()->Refresh();
        if (hr != S_OK) {
            ++failed;
            failures.insert(hr);
        }
        const std::string trace = TraceSinceMark();
        for (size_t at = trace.find("changed while it was read"); at != std::string::npos;
             at = trace.find("changed while it was read", at + 1))
            ++again;
        ASSERT_EQ(S_OK, Unload());
    }
    const int deletes = CallsOf(JournalLines("r7_delLogDrv"), other.Pid()) - deletesBefore;
    other.Stop();
    EXPECT_EQ(0, failed) << "first failure 0x" << std::hex << (failures.empty() ? 0 : *failures.begin());
    EXPECT_GT(deletes, 0) << "the other host changed nothing while the loads ran";
    std::printf("[ loads    ] %d loads, %d LUNs deleted by the other host meanwhile, %zu passes read again\n", loads,
                deletes, again);
}
#endif
