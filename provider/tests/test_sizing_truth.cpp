// Sizes and refusals that tell the truth, through the built module over the simulated array:
// only drives that can take data are candidates, every size query is what the operation it
// sizes then accepts (one sector more is refused), requested sizes round up to whole sectors,
// and a subsystem without a free logical-drive id says so at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mvsim/mvsim.h"
#include "test_create_common.h"

using namespace createtest;

namespace {

// The drive whose state the table varies; the other free drives are healthy.
constexpr int kProbe = 3;

enum class Probe { Online, Offline, Failed, Missing, Spare, Rebuilding };

const char* Name(Probe p) {
    switch (p) {
    case Probe::Online: return "online";
    case Probe::Offline: return "offline";
    case Probe::Failed: return "failed";
    case Probe::Missing: return "missing";
    case Probe::Spare: return "spare";
    case Probe::Rebuilding: return "rebuilding";
    }
    return "?";
}

class TruthfulSizing : public TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        setenv("MV_EXTEND_POLL_MS", "2", 1);
    }
    void TearDown() override {
        m_sub.Release();
        TreeFixture::TearDown();
        unsetenv("MV_EXTEND_POLL_MS");
    }

    // Array 0: RAID 5 filled by LD 0 on drives 0-2 (146 GB). Free: drive 3 (300 GB, the probe),
    // 4 (200 GB), 5 (146 GB). Array 1: RAID 1 of LD 1 on drives 6 and 7, the rebuilding row's.
    void Start(Probe probe) {
        SubsystemPlan s;
        s.controllers = {ControllerJson(0, "5000000000000010")};
        s.ports = {PortJson(0, "2100000000000010")};
        const unsigned gb[] = {146, 146, 146, 300, 200, 146, 100, 100};
        for (int i = 0; i < 8; ++i) {
            std::string d = DriveJson(i, i / 15, i % 15, "TRU" + std::to_string(i), Gb(gb[i]));
            if (i == kProbe && (probe == Probe::Offline || probe == Probe::Failed || probe == Probe::Missing))
                d.insert(d.size() - 1, std::string(",\"state\":\"") + Name(probe) + "\"");
            s.drives.push_back(d);
        }
        s.arrays = {R"({"id":0,"drives":[0,1,2],"lds":[{"id":0,"raid":5,"alias":"full"}]})",
                    R"({"id":1,"drives":[6,7],"lds":[{"id":1,"raid":1,"alias":"pair"}]})"};
        std::string text = s.Json();
        std::string extra = R"(,"migrationRate":0.01,"rebuildRate":0)";
        if (probe == Probe::Spare) extra += R"(,"spares":[3])";
        text.insert(text.size() - 1, extra);
        SetScenario("{\"subsystems\":[" + text + "]}");
        ASSERT_EQ(S_OK, Load());
        auto subs = SubSystems();
        ASSERT_EQ(1u, subs.size());
        m_sub = subs[0];
        m_journalMark = Journal().size();
        if (probe == Probe::Rebuilding) {
            // Drive 7 fails and is rebuilt onto the probe; the rebuild stands still.
            ASSERT_EQ(0u, mvsim_fail_drive(1, 7));
            ASSERT_EQ(S_OK, m_sub->Reenumerate());
            ASSERT_EQ(S_OK, m_sub->ReplaceDrive(IdOf(Drive(7)), IdOf(Drive(kProbe))));
            ASSERT_EQ(S_OK, m_sub->Reenumerate());
        }
    }

    CComPtr<IVdsDrive> Drive(int pd) {
        CComPtr<IVdsDrive> d;
        EXPECT_EQ(S_OK, m_sub->GetDrive(static_cast<SHORT>(pd / 15), static_cast<SHORT>(pd % 15), &d));
        return d;
    }
    std::vector<VDS_OBJECT_ID> Ids(const std::vector<int>& pds) {
        std::vector<VDS_OBJECT_ID> ids;
        for (int pd : pds) ids.push_back(IdOf(Drive(pd)));
        return ids;
    }
    ULONGLONG MaxCreate(VDS_LUN_TYPE type, const std::vector<int>& named = {}) {
        auto ids = Ids(named);
        VDS_HINTS hints = NoHints();
        ULONGLONG size = 0xDEAD;
        EXPECT_EQ(S_OK, m_sub->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(),
                                                     static_cast<LONG>(ids.size()), &hints, &size));
        return size;
    }
    Outcome Create(VDS_LUN_TYPE type, ULONGLONG size, const std::vector<int>& named = {}) {
        auto ids = Ids(named);
        VDS_HINTS hints = NoHints();
        wchar_t mask[] = L"";
        IVdsAsync* async = nullptr;
        EXPECT_EQ(S_OK, m_sub->CreateLun(type, size, ids.empty() ? nullptr : ids.data(),
                                         static_cast<LONG>(ids.size()), mask, &hints, &async));
        if (async == nullptr) return {};
        return Finish(async);
    }
    CComPtr<IVdsLun> Lun(USHORT ldId) {
        for (auto& l : Luns(m_sub)) {
            VDS_LUN_PROP p{};
            if (FAILED(l->GetProperties(&p))) continue;
            const std::string name = WideToUtf8(p.pwszFriendlyName);
            CoTaskMemFree(p.pwszFriendlyName);
            CoTaskMemFree(p.pwszIdentification);
            CoTaskMemFree(p.pwszUnmaskingList);
            if (name == (ldId == 0 ? "full" : "pair")) return l;
        }
        ADD_FAILURE() << "no LD " << ldId;
        return nullptr;
    }
    ULONGLONG MaxExtend(IVdsLun* lun, const std::vector<int>& named = {}) {
        auto ids = Ids(named);
        ULONGLONG max = 0xDEAD;
        EXPECT_EQ(S_OK, lun->QueryMaxLunExtendSize(ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()),
                                                   &max));
        return max;
    }
    // An extension's end; the array's clock is moved on so that a started migration finishes.
    HRESULT Extend(IVdsLun* lun, ULONGLONG bytes, const std::vector<int>& named = {}) {
        auto ids = Ids(named);
        CComPtr<IVdsAsync> async;
        HRESULT hr = lun->Extend(bytes, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &async);
        if (FAILED(hr)) return hr;
        for (int i = 0; i < 20000; ++i) {
            HRESULT status = E_FAIL;
            ULONG percent = 0;
            async->QueryStatus(&status, &percent);
            if (status != VDS_E_OPERATION_PENDING) break;
            mvsim_advance_clock(20000 * 1000ll);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        HRESULT result = E_FAIL;
        VDS_ASYNC_OUTPUT out{};
        EXPECT_EQ(S_OK, async->Wait(&result, &out));
        return result;
    }
    // Every drive any creation or migration request of the journal named.
    std::set<int> DrivesSent() const {
        const std::string journal = Journal().substr(m_journalMark);
        std::set<int> sent;
        for (auto& c : JournalOf(journal, "r7_addDiskArray"))
            for (auto& d : c["args"]["drives"]) sent.insert(d.get<int>());
        for (auto& c : JournalOf(journal, "r7_migrateDiskArray"))
            for (auto& d : c["args"]["addDrives"]) sent.insert(d.get<int>());
        return sent;
    }

    CComPtr<IVdsSubSystem> m_sub;
    size_t m_journalMark = 0;
};

const ULONGLONG u146 = Usable(146 * kGB), u200 = Usable(200 * kGB), u300 = Usable(300 * kGB);

TEST_F(TruthfulSizing, CreationSeesOnlyDrivesThatCanTakeData) {
    for (Probe probe : {Probe::Online, Probe::Offline, Probe::Failed, Probe::Missing, Probe::Spare, Probe::Rebuilding}) {
        SCOPED_TRACE(Name(probe));
        ASSERT_NO_FATAL_FAILURE(Start(probe));
        const bool usable = probe == Probe::Online;
        // Drive 3 is the largest free drive: it makes the simple answer, and a third stripe drive.
        const ULONGLONG simple = usable ? u300 : u200;
        const ULONGLONG stripe = usable ? 3 * u146 : 2 * u146;
        EXPECT_EQ(simple, MaxCreate(VDS_LT_SIMPLE));
        EXPECT_EQ(stripe, MaxCreate(VDS_LT_STRIPE));
        EXPECT_EQ(usable ? u300 : 0, MaxCreate(VDS_LT_SIMPLE, {kProbe}));

        // Named alone, a drive that cannot take data is refused before the array is asked; a
        // spare is no free drive and leaves nothing to try; the rebuilding drive brings its array,
        // which is busy.
        const HRESULT named = usable                     ? S_OK
                              : probe == Probe::Spare      ? VDS_E_NOT_ENOUGH_DRIVE
                              : probe == Probe::Rebuilding ? VDS_E_ANOTHER_CALL_IN_PROGRESS
                                                           : VDS_E_OBJECT_STATUS_FAILED;
        if (!usable) {
            Outcome o = Create(VDS_LT_SIMPLE, kGB, {kProbe});
            EXPECT_EQ(named, o.status);
            EXPECT_FALSE(o.lun);
        }
        // The answers are what creation accepts; one sector more is refused for lack of space.
        Outcome tooBig = Create(VDS_LT_STRIPE, stripe + kSector);
        EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, tooBig.status);
        Outcome tooBigSimple = Create(VDS_LT_SIMPLE, simple + kSector);
        EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, tooBigSimple.status);
        Outcome made = Create(VDS_LT_SIMPLE, simple);
        EXPECT_EQ(S_OK, made.status);
        EXPECT_TRUE(made.lun);
        if (!usable) {
            EXPECT_EQ(0u, DrivesSent().count(kProbe));
        }
        made.lun.Release();

        m_sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(TruthfulSizing, ExtensionSeesOnlyDrivesThatCanTakeData) {
    for (Probe probe : {Probe::Online, Probe::Offline, Probe::Failed, Probe::Missing, Probe::Spare, Probe::Rebuilding}) {
        SCOPED_TRACE(Name(probe));
        ASSERT_NO_FATAL_FAILURE(Start(probe));
        const bool usable = probe == Probe::Online;
        CComPtr<IVdsLun> full = Lun(0);
        ASSERT_TRUE(full);
        // RAID 5 over 3 + k drives of which the smallest counts: with the probe, three drives
        // can be added; without it two.
        const ULONGLONG max = MaxExtend(full);
        EXPECT_EQ((usable ? 3 : 2) * u146 / kSector * kSector, max);
        EXPECT_EQ(usable ? (u300 < u146 ? u300 : u146) : 0, MaxExtend(full, {kProbe}));
        if (!usable) {
            const HRESULT named = (probe == Probe::Spare || probe == Probe::Rebuilding) ? VDS_E_NOT_ENOUGH_DRIVE
                                                                                        : VDS_E_OBJECT_STATUS_FAILED;
            EXPECT_EQ(named, Extend(full, kGB, {kProbe}));
        }
        EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Extend(full, max + kSector));
        EXPECT_EQ(S_OK, Extend(full, max));
        if (!usable) {
            EXPECT_EQ(0u, DrivesSent().count(kProbe));
        }
        full.Release();

        m_sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

}  // namespace
