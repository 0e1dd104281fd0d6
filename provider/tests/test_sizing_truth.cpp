// Sizes and refusals that tell the truth, through the built module over the simulated array:
// only drives that can take data are candidates, every size query is what the operation it
// sizes then accepts (one sector more is refused), requested sizes round up to whole sectors,
// and a subsystem without a free logical-drive id says so at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <comrt/errorinfo.h>

#include "lun_fixture.h"
#include "mvsim/mvsim.h"
#include "test_create_common.h"

using namespace createtest;
using luntest::LunFixture;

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

class TruthfulSizing : public LunFixture {
protected:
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
        ASSERT_NO_FATAL_FAILURE(LunFixture::Start("{\"subsystems\":[" + text + "]}"));
        if (probe == Probe::Rebuilding) {
            // Drive 7 fails and is rebuilt onto the probe; the rebuild stands still.
            ASSERT_EQ(0u, mvsim_fail_drive(1, 7));
            ASSERT_EQ(S_OK, m_sub->Reenumerate());
            ASSERT_EQ(S_OK, m_sub->ReplaceDrive(IdOf(Drive(7)), IdOf(Drive(kProbe))));
            ASSERT_EQ(S_OK, m_sub->Reenumerate());
        }
    }

    // The probe changes behind this load's back, which is not refreshed: the array's console
    // fails or pulls it, or a second host makes a LUN of all of it. The journal counts from here.
    enum class Change { Failed, Pulled, TakenByAnotherHost };
    static const char* ChangeName(Change c) {
        return c == Change::Failed ? "failed" : c == Change::Pulled ? "pulled" : "taken by another host";
    }
    // A second provider load on the same array: another host, and its one subsystem.
    void SecondHostsSubSystem(CComPtr<IVdsSubSystem>& sub) {
        ASSERT_EQ(S_OK, LoadSecondProvider());
        IEnumVdsObject* e = nullptr;
        ASSERT_EQ(S_OK, SecondProvider()->QuerySubSystems(&e));
        auto subs = As<IVdsSubSystem>(Drain(e), IID_IVdsSubSystem);
        ASSERT_EQ(1u, subs.size());
        sub = subs[0];
    }
    void ChangeTheProbe(Change change) {
        if (change == Change::Failed) {
            ASSERT_EQ(0u, mvsim_fail_drive(1, kProbe));
        }
        if (change == Change::Pulled) {
            ASSERT_EQ(0u, mvsim_pull_drive(1, kProbe));
        }
        if (change == Change::TakenByAnotherHost) {
            CComPtr<IVdsSubSystem> sub;
            ASSERT_NO_FATAL_FAILURE(SecondHostsSubSystem(sub));
            CComPtr<IVdsDrive> theirs;
            ASSERT_EQ(S_OK, sub->GetDrive(0, kProbe, &theirs));
            VDS_OBJECT_ID id = IdOf(theirs);
            VDS_HINTS hints = NoHints();
            wchar_t mask[] = L"";
            IVdsAsync* async = nullptr;
            ASSERT_EQ(S_OK, sub->CreateLun(VDS_LT_SIMPLE, 0, &id, 1, mask, &hints, &async));
            ASSERT_EQ(S_OK, Finish(async).status);
        }
        m_journalMark = Journal().size();
    }

    // Any scenario of one subsystem.
    void StartWith(const Layout& layout, const std::string& conf = "") {
        if (!conf.empty()) std::ofstream(mvtest::DriveC(m_dir) + "mvvds10_fc.conf") << "TraceLevel=3\n" << conf;
        ASSERT_NO_FATAL_FAILURE(LunFixture::Start(LayoutScenario(layout)));
    }
    std::vector<json> CallsSinceStart(const std::string& call) const {
        return JournalOf(Journal().substr(m_journalMark), call);
    }

    ULONGLONG MaxCreate(VDS_LUN_TYPE type, const std::vector<int>& named = {}, HRESULT want = S_OK) {
        auto ids = Ids(named);
        VDS_HINTS hints = NoHints();
        ULONGLONG size = 0xDEAD;
        EXPECT_EQ(want, m_sub->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(),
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
    ULONGLONG MaxExtend(IVdsLun* lun, const std::vector<int>& named = {}, HRESULT expected = S_OK) {
        auto ids = Ids(named);
        ULONGLONG max = 0xDEAD;
        EXPECT_EQ(expected, lun->QueryMaxLunExtendSize(ids.empty() ? nullptr : ids.data(),
                                                       static_cast<LONG>(ids.size()), &max));
        return SUCCEEDED(expected) ? max : 0;
    }
    // An extension's end; the array's clock is moved on so that a started migration finishes.
    HRESULT Extend(IVdsLun* lun, ULONGLONG bytes, const std::vector<int>& named = {}, bool finish = true) {
        auto ids = Ids(named);
        CComPtr<IVdsAsync> async;
        HRESULT hr = lun->Extend(bytes, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &async);
        if (FAILED(hr)) return hr;
        EXPECT_TRUE(WaitUntil([&] {
            if (Status(async) != VDS_E_OPERATION_PENDING) return true;
            if (finish) mvsim_advance_clock(20000 * 1000ll);
            return false;
        }));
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

};

const ULONGLONG u146 = Usable(146 * kGB), u200 = Usable(200 * kGB), u300 = Usable(300 * kGB);

// Sizes as the reasons give them: two decimals of 2^30 bytes.
std::string SizeText(ULONGLONG bytes) {
    char text[48];
    std::snprintf(text, sizeof(text), "%.2f GB", static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    return text;
}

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

        // Named alone, a drive that cannot take data is refused before the array is asked; a
        // spare is no free drive and leaves nothing to try; the rebuilding drive brings its array,
        // which is busy. The size query refuses a drive that is down or busy as the creation
        // does (codes it documents); for the spare it answers 0. Both say the same why.
        const HRESULT named = usable                     ? S_OK
                              : probe == Probe::Spare      ? VDS_E_NOT_ENOUGH_DRIVE
                              : probe == Probe::Rebuilding ? VDS_E_ANOTHER_CALL_IN_PROGRESS
                                                           : VDS_E_OBJECT_STATUS_FAILED;
        EXPECT_EQ(usable ? u300 : 0,
                  MaxCreate(VDS_LT_SIMPLE, {kProbe}, named == VDS_E_NOT_ENOUGH_DRIVE ? S_OK : named));
        if (!usable) {
            const std::string why = ReasonOnThisThread(named);
            EXPECT_NE(std::string::npos, why.find("drive 3")) << why;
            Outcome o = Create(VDS_LT_SIMPLE, kGB, {kProbe});
            EXPECT_EQ(named, o.status);
            EXPECT_FALSE(o.lun);
            EXPECT_EQ(why, ReasonOnThisThread(named));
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
        CComPtr<IVdsLun> full = Lun("full");
        ASSERT_TRUE(full);
        // RAID 5 over 3 + k drives of which the smallest counts: with the probe, three drives
        // can be added; without it two.
        const ULONGLONG max = MaxExtend(full);
        EXPECT_EQ((usable ? 3 : 2) * u146 / kSector * kSector, max);
        // A named drive that cannot be added: the query answers what the extension on it then
        // answers, a down drive refused (with the reason), a spare or a member leaving nothing.
        const bool down = !usable && probe != Probe::Spare && probe != Probe::Rebuilding;
        const HRESULT named = usable ? S_OK : down ? VDS_E_OBJECT_STATUS_FAILED : VDS_E_NOT_ENOUGH_DRIVE;
        EXPECT_EQ(usable ? (u300 < u146 ? u300 : u146) : 0,
                  MaxExtend(full, {kProbe}, down ? VDS_E_OBJECT_STATUS_FAILED : S_OK));
        if (down) {
            EXPECT_NE(std::string::npos, ReasonOnThisThread(named).find("cannot take data"));
        }
        if (!usable) {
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

// The load lives on while the world changes under it, and nothing refreshes it: the array's
// console fails or pulls the largest free drive, or a second host makes a LUN of all of it. The
// queries size that drive as it is now, named or not, and the creation and extension then do
// what the queries promised; nothing this host sends names the drive.
TEST_F(TruthfulSizing, ALongLivedLoadSizesDrivesAsTheyAreNow) {
    for (Change change : {Change::Failed, Change::Pulled, Change::TakenByAnotherHost})
    for (bool queryFirst : {true, false}) {
        const bool taken = change == Change::TakenByAnotherHost;
        SCOPED_TRACE(ChangeName(change));
        SCOPED_TRACE(queryFirst ? "query first" : "creation alone");
        ASSERT_NO_FATAL_FAILURE(Start(Probe::Online));
        EXPECT_EQ(u300, MaxCreate(VDS_LT_SIMPLE, {kProbe}));
        ASSERT_NO_FATAL_FAILURE(ChangeTheProbe(change));
        // Named: refused with the reason, as the creation then refuses it, or no room left;
        // the creation alone refuses as it does after the query.
        const HRESULT named = taken ? S_OK : VDS_E_OBJECT_STATUS_FAILED;
        if (queryFirst) {
            EXPECT_EQ(0u, MaxCreate(VDS_LT_SIMPLE, {kProbe}, named));
            if (!taken) {
                EXPECT_NE(std::string::npos, ReasonOnThisThread(named).find("drive 3"));
            }
        }
        EXPECT_EQ(taken ? VDS_E_NOT_ENOUGH_SPACE : named, Create(VDS_LT_SIMPLE, kGB, {kProbe}).status);
        CComPtr<IVdsLun> pair = Lun("pair");
        ASSERT_TRUE(pair);
        EXPECT_EQ(0u, MaxExtend(pair, {kProbe}, taken ? S_OK : VDS_E_OBJECT_STATUS_FAILED));
        // Unnamed: the next largest free drive makes the answer, which the creation takes.
        EXPECT_EQ(u200, MaxCreate(VDS_LT_SIMPLE));
        EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Create(VDS_LT_SIMPLE, u200 + kSector).status);
        Outcome made = Create(VDS_LT_SIMPLE, u200);
        EXPECT_EQ(S_OK, made.status);
        EXPECT_TRUE(made.lun);
        EXPECT_EQ(0u, DrivesSent().count(kProbe));
        EXPECT_EQ(0u, CallsSinceStart("r7_addLogDrv").size());
        made.lun.Release();
        pair.Release();
        m_sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(TruthfulSizing, ALongLivedLoadExtendsOnDrivesAsTheyAreNow) {
    for (Change change : {Change::Failed, Change::Pulled, Change::TakenByAnotherHost}) {
        SCOPED_TRACE(ChangeName(change));
        ASSERT_NO_FATAL_FAILURE(Start(Probe::Online));
        CComPtr<IVdsLun> full = Lun("full");
        ASSERT_TRUE(full);
        EXPECT_EQ(3 * u146 / kSector * kSector, MaxExtend(full));
        ASSERT_NO_FATAL_FAILURE(ChangeTheProbe(change));
        // Without named drives: drives 4 and 5 are what can be added now, the smaller counting.
        const ULONGLONG grow = MaxExtend(full);
        EXPECT_EQ(2 * u146 / kSector * kSector, grow);
        EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Extend(full, grow + kSector));
        EXPECT_EQ(S_OK, Extend(full, grow));
        EXPECT_EQ(0u, DrivesSent().count(kProbe));
        full.Release();
        m_sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(TruthfulSizing, RequestedSizesRoundUpToWholeSectors) {
    ASSERT_NO_FATAL_FAILURE(StartWith({{100, 100}, {}, ""}));
    struct Case {
        ULONGLONG asked, made;
    } cases[] = {{1363149, 1363456}, {1000, 1024}, {100, 512}, {512, 512}, {1, 512}};
    for (const auto& c : cases) {
        Outcome o = Create(VDS_LT_SIMPLE, c.asked);
        ASSERT_EQ(S_OK, o.status) << c.asked;
        ASSERT_TRUE(o.lun);
        EXPECT_EQ(c.made, SizeOf(o.lun)) << c.asked;
    }
    // An extension rounds the same way.
    CComPtr<IVdsLun> lun = Create(VDS_LT_SIMPLE, 1024).lun;
    ASSERT_TRUE(lun);
    EXPECT_EQ(S_OK, Extend(lun, 1000));
    EXPECT_EQ(2048u, SizeOf(lun));
}

TEST_F(TruthfulSizing, SizeZeroOnNamedDrivesIsWhatTheQueryAnswered) {
    // Whole drive arrays: the new array takes every named drive, the smaller one sets the size.
    ASSERT_NO_FATAL_FAILURE(StartWith({{146, 300, 300}, {}, ""}));
    const ULONGLONG answer = MaxCreate(VDS_LT_SIMPLE, {0, 1});
    EXPECT_EQ(2 * u146, answer);
    Outcome o = Create(VDS_LT_SIMPLE, 0, {0, 1});
    ASSERT_EQ(S_OK, o.status);
    ASSERT_TRUE(o.lun);
    EXPECT_EQ(answer, SizeOf(o.lun));
    // A size of one drive on the larger named drives that follow the small one.
    EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Create(VDS_LT_SIMPLE, 2 * u300 + kSector, {2}).status);
}

// LUN "grow" (RAID 5, 100 GB) on three 146 GB drives, with room within its array; the one free
// drive is small (36 GB) and would lower a four-drive layout.
const Layout kGrowWithRoomAndASmallFreeDrive{
    {146, 146, 146, 36},
    {R"({"id":0,"drives":[0,1,2],"lds":[{"id":0,"raid":5,"size":"100GB","alias":"grow"}]})"},
    R"(,"migrationRate":0.01)"};

TEST_F(TruthfulSizing, ExtensionAnswerIsTheBestOverEveryNumberOfAddedDrives) {
    ASSERT_NO_FATAL_FAILURE(StartWith(kGrowWithRoomAndASmallFreeDrive));
    CComPtr<IVdsLun> lun = Lun("grow");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    const ULONGLONG max = MaxExtend(lun);
    EXPECT_GT(max, 3 * Usable(36 * kGB));
    EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Extend(lun, max + kSector));
    EXPECT_EQ(S_OK, Extend(lun, max));
    EXPECT_EQ(before + max, SizeOf(lun));
    auto migrations = CallsSinceStart("r7_migrateDiskArray");
    ASSERT_FALSE(migrations.empty());
    EXPECT_TRUE(migrations.back()["args"]["addDrives"].empty());
}

// A mirror grows onto pairs of drives only: a drive count its level cannot run on is passed
// over, and one sector more than the query's answer is refused as too little space, with what
// would fit, however many free drives there are and whichever are named.
TEST_F(TruthfulSizing, AMirrorAskedForMoreThanTheAnswerIsToldWhatFits) {
    const struct Case {
        unsigned freeDrives;
        std::vector<int> named;
    } cases[] = {{2, {}}, {3, {}}, {3, {2}}, {3, {2, 3, 4}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.freeDrives) + " free drives, " + std::to_string(c.named.size()) + " named");
        Layout layout{{146, 146},
                      {R"({"id":0,"drives":[0,1],"lds":[{"id":0,"raid":1,"size":"50GB","alias":"pair"}]})"},
                      R"(,"migrationRate":0.01)"};
        layout.driveGb.insert(layout.driveGb.end(), c.freeDrives, 146);
        ASSERT_NO_FATAL_FAILURE(StartWith(layout));
        CComPtr<IVdsLun> lun = Lun("pair");
        ASSERT_TRUE(lun);
        const ULONGLONG max = MaxExtend(lun, c.named);
        EXPECT_GT(max, 0u);
        EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Extend(lun, max + kSector, c.named));
        EXPECT_EQ("the LUN can grow by at most " + SizeText(max), ReasonOnThisThread(VDS_E_NOT_ENOUGH_SPACE));
        lun.Release();
        m_sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

// Another host makes a second LUN on a mirror's disk array; this load has no LUN of it until a
// refresh. Growing onto added drives turns every LD of the array into a mirror of stripes, so the
// query and the extension work out their layout from every LD the array holds now: the answer is
// what the extension then does (it was refused for any size, the new LD left out of the request).
TEST_F(TruthfulSizing, AnLdAnotherHostMadeOnTheArrayIsPartOfTheSizeAndTheRequest) {
    ASSERT_NO_FATAL_FAILURE(StartWith(
        Layout{{146, 146, 146, 146},
               {R"({"id":0,"drives":[0,1],"lds":[{"id":0,"raid":1,"size":"50GB","alias":"pair"}]})"},
               R"(,"migrationRate":0.01)"}));
    CComPtr<IVdsLun> lun = Lun("pair");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun);
    {
        CComPtr<IVdsSubSystem> sub;
        ASSERT_NO_FATAL_FAILURE(SecondHostsSubSystem(sub));
        CComPtr<IVdsDrive> d0, d1;
        ASSERT_EQ(S_OK, sub->GetDrive(0, 0, &d0));
        ASSERT_EQ(S_OK, sub->GetDrive(0, 1, &d1));
        VDS_OBJECT_ID ids[] = {IdOf(d0), IdOf(d1)};
        VDS_HINTS hints = NoHints();
        wchar_t mask[] = L"";
        IVdsAsync* async = nullptr;
        ASSERT_EQ(S_OK, sub->CreateLun(VDS_LT_MIRROR, 10 * kGB, ids, 2, mask, &hints, &async));
        ASSERT_EQ(S_OK, Finish(async).status);
    }
    const ULONGLONG max = MaxExtend(lun);
    ASSERT_GT(max, 0u);
    EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Extend(lun, max + kSector));
    EXPECT_EQ(S_OK, Extend(lun, max));
    EXPECT_EQ(before + max, SizeOf(lun));
    auto migrations = CallsSinceStart("r7_migrateDiskArray");
    ASSERT_FALSE(migrations.empty());
    EXPECT_EQ(2u, migrations.back()["args"]["lds"].size()) << migrations.back();
}

// Drives 0 and 1 (100 GB) are free; array 0, a stripe on drives 2 and 3 (300 GB), holds LDs keep
// (20 GB), gone (400 GB) and tail (20 GB), with room at its end only. Another host frees or
// takes space on the array behind this load's back, which is not refreshed. The query answers
// what the array holds room for now (what the other host, refreshed, answers), the creation of
// that size is made, and one sector more is refused with that size as the largest; a creation
// that comes alone sizes on the array as it is now too, and one as large as the array allows is
// as large as the other host's query on the array says.
TEST_F(TruthfulSizing, SpaceAnotherHostFreedOrTookOnAnArrayIsSizedAsItIsNow) {
    const Layout layout{{100, 100, 300, 300},
                        {R"({"id":0,"drives":[2,3],"lds":[{"id":0,"raid":0,"size":"20GB","alias":"keep"},)"
                         R"({"id":1,"raid":0,"size":"400GB","alias":"gone"},)"
                         R"({"id":2,"raid":0,"size":"20GB","alias":"tail"}]})"},
                        ""};
    auto theirLun = [](IVdsSubSystem* sub, const std::string& alias) {
        CComPtr<IVdsLun> found;
        for (auto& l : Luns(sub)) {
            VDS_LUN_PROP p{};
            if (FAILED(l->GetProperties(&p))) continue;
            if (WideToUtf8(p.pwszFriendlyName) == alias) found = l;
            CoTaskMemFree(p.pwszFriendlyName);
            CoTaskMemFree(p.pwszIdentification);
            CoTaskMemFree(p.pwszUnmaskingList);
        }
        return found;
    };
    auto deleteTheirs = [&](IVdsSubSystem* sub, const std::string& alias) {
        CComPtr<IVdsLun> lun = theirLun(sub, alias);
        ASSERT_TRUE(lun) << alias;
        ASSERT_EQ(S_OK, lun->Delete()) << alias;
    };
    const struct Case {
        const char* what;
        // Before: what this load sees (refreshed); then the other host's change it does not see.
        std::function<void(IVdsSubSystem*)> before, change;
    } cases[] = {
        {"another host deleted an LD on the array", nullptr,
         [&](IVdsSubSystem* sub) { deleteTheirs(sub, "gone"); }},
        {"another host freed the whole array", nullptr,
         [&](IVdsSubSystem* sub) {
             for (const char* alias : {"keep", "gone", "tail"}) deleteTheirs(sub, alias);
         }},
        // The new LD fills the room LD gone left, and the array's end stays where it was.
        {"another host made an LD taking space", [&](IVdsSubSystem* sub) { deleteTheirs(sub, "gone"); },
         [&](IVdsSubSystem* sub) {
             CComPtr<IVdsDrive> member;
             ASSERT_EQ(S_OK, sub->GetDrive(0, 2, &member));
             VDS_OBJECT_ID id = IdOf(member);
             VDS_HINTS hints = NoHints();
             wchar_t mask[] = L"";
             IVdsAsync* async = nullptr;
             ASSERT_EQ(S_OK, sub->CreateLun(VDS_LT_STRIPE, 400 * kGB, &id, 1, mask, &hints, &async));
             ASSERT_EQ(S_OK, Finish(async).status);
         }},
    };
    enum class Way { QueryFirst, CreationAlone, LargestOnTheArray };
    for (const auto& c : cases)
    for (Way way : {Way::QueryFirst, Way::CreationAlone, Way::LargestOnTheArray}) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(way == Way::QueryFirst ? "query first" : way == Way::CreationAlone ? "creation alone" : "largest on the array");
        ASSERT_NO_FATAL_FAILURE(StartWith(layout));
        CComPtr<IVdsSubSystem> theirs;
        ASSERT_NO_FATAL_FAILURE(SecondHostsSubSystem(theirs));
        if (c.before) {
            ASSERT_NO_FATAL_FAILURE(c.before(theirs));
            ASSERT_EQ(S_OK, m_sub->Reenumerate());
        }
        EXPECT_LT(0u, MaxCreate(VDS_LT_STRIPE));
        ASSERT_NO_FATAL_FAILURE(c.change(theirs));
        ASSERT_EQ(S_OK, theirs->Reenumerate());
        VDS_HINTS hints = NoHints();
        ULONGLONG truth = 0;
        ASSERT_EQ(S_OK, theirs->QueryMaxLunCreateSize(VDS_LT_STRIPE, nullptr, 0, &hints, &truth));
        ASSERT_LT(0u, truth);
        m_journalMark = Journal().size();
        if (way == Way::LargestOnTheArray) {
            // Drive 2 named: its array, or (the array gone) drive 2 alone, which takes no stripe.
            CComPtr<IVdsDrive> two;
            ASSERT_EQ(S_OK, theirs->GetDrive(0, 2, &two));
            VDS_OBJECT_ID id = IdOf(two);
            ULONGLONG onArray = 0;
            ASSERT_EQ(S_OK, theirs->QueryMaxLunCreateSize(VDS_LT_STRIPE, &id, 1, &hints, &onArray));
            Outcome largest = Create(VDS_LT_STRIPE, 0, {2});
            EXPECT_EQ(onArray != 0 ? S_OK : VDS_E_NOT_ENOUGH_DRIVE, largest.status);
            if (largest.lun) {
                EXPECT_EQ(onArray, SizeOf(largest.lun));
            }
            largest.lun.Release();
            two.Release();
            theirs.Release();
            m_sub.Release();
            ASSERT_EQ(S_OK, Unload());
            continue;
        }
        if (way == Way::QueryFirst) {
            EXPECT_EQ(truth, MaxCreate(VDS_LT_STRIPE));
            // The one disk array of the lists read once; the free drives not at all.
            EXPECT_EQ(1u, CallsSinceStart("r7_getDiskArrayConfig").size());
            EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Create(VDS_LT_STRIPE, truth + kSector).status);
            EXPECT_EQ("the largest stripe LUN is " + SizeText(truth), ReasonOnThisThread(VDS_E_NOT_ENOUGH_SPACE));
        }
        Outcome made = Create(VDS_LT_STRIPE, truth);
        EXPECT_EQ(S_OK, made.status);
        EXPECT_TRUE(made.lun);
        if (made.lun) {
            EXPECT_EQ(truth, SizeOf(made.lun));
        }
        made.lun.Release();
        theirs.Release();
        m_sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(TruthfulSizing, AnExtensionAfterAnotherHostsAsksFromTheLunsSizeNow) {
    ASSERT_NO_FATAL_FAILURE(StartWith(kGrowWithRoomAndASmallFreeDrive));
    CComPtr<IVdsLun> lun = Lun("grow");
    ASSERT_TRUE(lun);
    const ULONGLONG before = SizeOf(lun), max = MaxExtend(lun);
    // A second host grows the same LUN by 10 GB; this load is not refreshed.
    {
        CComPtr<IVdsSubSystem> sub;
        ASSERT_NO_FATAL_FAILURE(SecondHostsSubSystem(sub));
        auto theirs = Luns(sub);
        ASSERT_EQ(1u, theirs.size());
        ASSERT_EQ(S_OK, Extend(theirs[0], 10 * kGB));
    }
    // The answer and the request are worked out from the LUN as it is now: 10 GB less to grow,
    // and a new capacity above what the LUN already holds.
    const ULONGLONG grow = MaxExtend(lun);
    EXPECT_EQ(max - 10 * kGB, grow);
    EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, Extend(lun, grow + kSector));
    EXPECT_EQ(S_OK, Extend(lun, grow));
    EXPECT_EQ(before + 10 * kGB + grow, SizeOf(lun));
}

TEST_F(TruthfulSizing, AMemberTheSpareTookOverIsSeenBySizingAndCreationOnItsArray) {
    // Array 0 has room; drive 3 is the global spare, and the rebuild onto it stands still. The
    // array fails drive 0 behind this load's back and the spare takes its place: the array is
    // rebuilding, whether the query asks first or the creation comes alone.
    for (bool queryFirst : {true, false}) {
        SCOPED_TRACE(queryFirst ? "query first" : "creation alone");
        ASSERT_NO_FATAL_FAILURE(StartWith(
            {{146, 146, 146, 146, 146},
             {R"({"id":0,"drives":[0,1,2],"lds":[{"id":0,"raid":5,"size":"100GB","alias":"grow"}]})"},
             R"(,"spares":[3],"rebuildRate":0)"}));
        EXPECT_LT(0u, MaxCreate(VDS_LT_PARITY, {1}));
        ASSERT_EQ(0u, mvsim_fail_drive(1, 0));
        m_journalMark = Journal().size();
        if (queryFirst) {
            EXPECT_EQ(0u, MaxCreate(VDS_LT_PARITY, {1}, VDS_E_ANOTHER_CALL_IN_PROGRESS));
            const std::string why = ReasonOnThisThread(VDS_E_ANOTHER_CALL_IN_PROGRESS);
            EXPECT_NE(std::string::npos, why.find("drive 3")) << why;
            EXPECT_NE(std::string::npos, why.find("rebuilding")) << why;
        }
        EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, Create(VDS_LT_PARITY, kGB, {1}).status);
        EXPECT_EQ(0u, CallsSinceStart("r7_addLogDrv").size());
        m_sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(TruthfulSizing, WithoutUnusedExtentsAUsedOneIsStillReported) {
    ASSERT_NO_FATAL_FAILURE(StartWith({{36, 36}, {R"({"id":0,"drives":[0],"lds":[{"id":0,"raid":0,"alias":"all"}]})"}, ""},
                                      "ReportUnusedExtent=0\n"));
    CComPtr<IVdsLun> lun = Lun("all");
    ASSERT_TRUE(lun);
    VDS_DRIVE_EXTENT* extents = nullptr;
    LONG n = 0;
    ASSERT_EQ(S_OK, Drive(0)->QueryExtents(&extents, &n));
    ASSERT_EQ(1, n);
    EXPECT_TRUE(extents[0].bUsed);
    EXPECT_TRUE(IsEqualGUID(IdOf(lun), extents[0].LunId));
    CoTaskMemFree(extents);
    // The free drive's one extent is free, and withheld.
    ASSERT_EQ(S_OK, Drive(1)->QueryExtents(&extents, &n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(nullptr, extents);
}

TEST_F(TruthfulSizing, NoFreeLogicalDriveIdIsSaidAtOnce) {
    // Eight single-drive arrays of 32 LDs each take every LD id; two free drives are left.
    std::vector<std::string> arrays;
    for (int a = 0, ld = 0; a < 8; ++a) {
        std::string lds;
        for (int i = 0; i < 32; ++i, ++ld) lds += (i ? "," : "") + ("{\"id\":" + std::to_string(ld) + ",\"raid\":0,\"size\":\"1GB\"}");
        arrays.push_back("{\"id\":" + std::to_string(a) + ",\"drives\":[" + std::to_string(a) + "],\"lds\":[" + lds + "]}");
    }
    ASSERT_NO_FATAL_FAILURE(StartWith({std::vector<unsigned>(10, 146), arrays, ""}));
    EXPECT_EQ(0u, MaxCreate(VDS_LT_SIMPLE));
    EXPECT_EQ(0u, MaxCreate(VDS_LT_STRIPE, {8, 9}));
    Outcome o = Create(VDS_LT_SIMPLE, kGB);
    EXPECT_EQ(VDS_E_CONFIG_LIMIT, o.status);
    EXPECT_FALSE(o.lun);
    // Nothing was asked of the array: no lock, no walk of the LD ids, no new array.
    EXPECT_TRUE(CallsSinceStart("r7_lock").empty());
    EXPECT_TRUE(CallsSinceStart("r7_getLogDrvInfo").empty());
    EXPECT_TRUE(CallsSinceStart("r7_addDiskArray").empty());
}

TEST_F(TruthfulSizing, AnArrayOfThirtyTwoLogicalDrivesTakesNoMore) {
    std::string lds;
    for (int i = 0; i < 32; ++i) lds += (i ? "," : "") + ("{\"id\":" + std::to_string(i) + ",\"raid\":0,\"size\":\"1GB\"}");
    ASSERT_NO_FATAL_FAILURE(StartWith({{146, 146}, {"{\"id\":0,\"drives\":[0],\"lds\":[" + lds + "]}"}, ""}));
    // The array has room, but no place for another LD: it answers nothing; the free drive does.
    EXPECT_EQ(0u, MaxCreate(VDS_LT_SIMPLE, {0}));
    EXPECT_EQ(u146, MaxCreate(VDS_LT_SIMPLE));
    Outcome o = Create(VDS_LT_SIMPLE, kGB, {0});
    EXPECT_EQ(VDS_E_CONFIG_LIMIT, o.status);
    EXPECT_TRUE(CallsSinceStart("r7_addLogDrv").empty());
    EXPECT_TRUE(CallsSinceStart("r7_lock").empty());
}

TEST_F(TruthfulSizing, APulledMemberIsReplacedLikeAFailedOne) {
    ASSERT_NO_FATAL_FAILURE(StartWith(
        {{36, 36, 36, 36}, {R"({"id":0,"drives":[0,1,2],"lds":[{"id":0,"raid":5,"size":"10GB"}]})"}, R"(,"rebuildRate":0)"}));
    ASSERT_EQ(0u, mvsim_pull_drive(1, 1));
    ASSERT_EQ(S_OK, m_sub->Reenumerate());
    ASSERT_EQ(S_OK, m_sub->ReplaceDrive(IdOf(Drive(1)), IdOf(Drive(3))));
    auto starts = CallsSinceStart("r7_startRebuild");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(1, starts[0]["args"]["seqNo"]);
    EXPECT_EQ(3, starts[0]["args"]["pdId"]);
    EXPECT_EQ(0, starts[0]["args"]["type"]);
    EXPECT_EQ(0, starts[0]["status"]);
    // A healthy member has nothing to rebuild; the array is not asked.
    EXPECT_EQ(VDS_E_MEMBER_IS_HEALTHY, m_sub->ReplaceDrive(IdOf(Drive(0)), IdOf(Drive(1))));
    EXPECT_EQ(1u, CallsSinceStart("r7_startRebuild").size());
}

// One RAID 5 array of LUNs a and b on three of five drives, migrating at 0.01 % a second.
const Layout kTwoLunsMigratingSlowly{{36, 36, 36, 36, 36},
                                     {R"({"id":0,"drives":[0,1,2],"lds":[{"id":0,"raid":5,"size":"10GB","alias":"a"},)"
                                      R"({"id":1,"raid":5,"size":"5GB","alias":"b"}]})"},
                                     R"(,"migrationRate":0.01)"};

TEST_F(TruthfulSizing, AMigratingArraySaysSoToEveryLoadAndRefusesToExtend) {
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoLunsMigratingSlowly));
    // The first load starts a migration of LUN a and loses sight of it: the array migrates on.
    {
        CComPtr<IVdsLun> a = Lun("a");
        ASSERT_NO_FATAL_FAILURE(ExtendAndLoseTheMigration(a));
        ASSERT_EQ(1u, CallsSinceStart("r7_migrateDiskArray").size());
        // Every LUN of the array is extending, in the load that started it too.
        EXPECT_EQ(VDS_TS_EXTENDING, TransitionOf(a));
        EXPECT_EQ(VDS_TS_EXTENDING, TransitionOf(Lun("b")));
        EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, Extend(Lun("b"), 1048576, {}, false));
        EXPECT_EQ(1u, CallsSinceStart("r7_migrateDiskArray").size());
    }
    ClearFaults();
    m_sub.Release();
    ASSERT_EQ(S_OK, Unload());

    // A second load sees the migration in the array's records.
    ASSERT_EQ(S_OK, Load());
    m_sub = SubSystems().at(0);
    m_journalMark = Journal().size();
    CComPtr<IVdsLun> a = Lun("a"), b = Lun("b");
    EXPECT_EQ(VDS_TS_EXTENDING, TransitionOf(a));
    EXPECT_EQ(VDS_TS_EXTENDING, TransitionOf(b));
    EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, Extend(b, 1048576, {}, false));
    ULONGLONG max = 7;
    EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, b->QueryMaxLunExtendSize(nullptr, 0, &max));
    EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, b->Delete());
    EXPECT_TRUE(CallsSinceStart("r7_migrateDiskArray").empty());

    // Once the array is done, both are stable and b extends again.
    ASSERT_EQ(0u, mvsim_advance_clock(20000 * 1000ll));
    ASSERT_EQ(S_OK, m_sub->Reenumerate());
    EXPECT_EQ(VDS_TS_STABLE, TransitionOf(a));
    EXPECT_EQ(VDS_TS_STABLE, TransitionOf(b));
    EXPECT_EQ(S_OK, Extend(b, 1048576));
}

TEST_F(TruthfulSizing, AMigrationAnotherHostStartedIsSeenByALongLivedLoad) {
    ASSERT_NO_FATAL_FAILURE(StartWith(kTwoLunsMigratingSlowly));
    CComPtr<IVdsLun> b = Lun("b");
    ASSERT_TRUE(b);
    EXPECT_EQ(VDS_TS_STABLE, TransitionOf(b));
    // A second host extends LUN a; the array migrates (its clock stands still) and this load,
    // not refreshed, still holds the array as it was.
    CComPtr<IVdsSubSystem> sub;
    ASSERT_NO_FATAL_FAILURE(SecondHostsSubSystem(sub));
    CComPtr<IVdsLun> theirs;
    for (auto& l : Luns(sub))
        if (SizeOf(l) == 10 * kGB) theirs = l;
    ASSERT_TRUE(theirs);
    CComPtr<IVdsAsync> growing;
    ASSERT_EQ(S_OK, theirs->Extend(kGB, nullptr, 0, &growing));
    ASSERT_TRUE(WaitUntil([&] { return !CallsSinceStart("r7_migrateDiskArray").empty(); }));
    m_journalMark = Journal().size();
    // Every change of this load on that array says it is busy, and asks the array for nothing.
    ULONGLONG max = 7;
    EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, b->QueryMaxLunExtendSize(nullptr, 0, &max));
    EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, Extend(b, 1048576, {}, false));
    EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, b->Delete());
    EXPECT_EQ(VDS_TS_EXTENDING, TransitionOf(b));
    EXPECT_EQ(0u, MaxCreate(VDS_LT_PARITY, {0}, VDS_E_ANOTHER_CALL_IN_PROGRESS));
    EXPECT_EQ(VDS_E_ANOTHER_CALL_IN_PROGRESS, Create(VDS_LT_PARITY, kGB, {0}).status);
    EXPECT_TRUE(CallsSinceStart("r7_migrateDiskArray").empty());
    EXPECT_TRUE(CallsSinceStart("r7_addLogDrv").empty());
    EXPECT_TRUE(CallsSinceStart("r7_delLogDrv").empty());
    // The other host's extension ends with the migration.
    ASSERT_TRUE(WaitUntil([&] {
        mvsim_advance_clock(20000 * 1000ll);
        return Status(growing) != VDS_E_OPERATION_PENDING;
    }));
    EXPECT_EQ(S_OK, Status(growing));
    growing.Release();
    theirs.Release();
    sub.Release();
}

TEST_F(TruthfulSizing, WhatCannotBeMadeIsSaidAlikeByTheQueryAndTheCreation) {
    // Array 0: RAID 5 on drives 0-2 with room; array 1: drive 3 alone, holding a simple LUN of
    // 1 GB; drives 4 and 5 free.
    ASSERT_NO_FATAL_FAILURE(StartWith(
        {{146, 146, 146, 146, 146, 146},
         {R"({"id":0,"drives":[0,1,2],"lds":[{"id":0,"raid":5,"size":"10GB","alias":"p"}]})",
          R"({"id":1,"drives":[3],"lds":[{"id":1,"raid":0,"size":"1GB"}]})"},
         ""}));
    struct Case {
        VDS_LUN_TYPE type;
        std::vector<int> drives;
        HRESULT code;
        const char* why;
    } cases[] = {
        {VDS_LT_PARITY, {4}, VDS_E_NOT_ENOUGH_DRIVE, "a parity LUN needs at least 3 drives: free drive 4 (bus 0, slot 4) is one"},
        {VDS_LT_STRIPE, {5}, VDS_E_NOT_ENOUGH_DRIVE, "a stripe LUN needs at least 2 drives: free drive 5 (bus 0, slot 5) is one"},
        {VDS_LT_SIMPLE, {0}, VDS_E_NOT_ENOUGH_SPACE,
         "no simple LUN fits on disk array 0 of drives 0, 1, 2 (bus:slot 0:0, 0:1, 0:2): a LUN there spans all 3 drives, a simple LUN lies on one"},
        {VDS_LT_MIRROR, {1}, VDS_E_NOT_ENOUGH_SPACE,
         "no mirror LUN fits on disk array 0 of drives 0, 1, 2 (bus:slot 0:0, 0:1, 0:2): a LUN there spans all 3 drives, a mirror takes an even "
         "number"},
        // Two lists, each too small: both are said, their shared lead once.
        {VDS_LT_MIRROR, {3, 4}, VDS_E_NOT_ENOUGH_DRIVE,
         "a mirror LUN needs at least 2 drives: disk array 1 has 1, drive 3 (bus 0, slot 3); free drive 4 (bus 0, slot 4) is one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The query answers 0, and leaves the reason under the code the creation then answers.
        EXPECT_EQ(0u, MaxCreate(c.type, c.drives));
        EXPECT_EQ(c.why, ReasonOnThisThread(c.code));
        for (ULONGLONG size : {kGB, 0ull}) {
            Outcome o = Create(c.type, size, c.drives);
            EXPECT_EQ(c.code, o.status) << size;
            EXPECT_FALSE(o.lun);
            EXPECT_EQ(c.why, ReasonOnThisThread(c.code)) << size;
        }
    }
    // A query that finds a size leaves no reason behind.
    EXPECT_LT(0u, MaxCreate(VDS_LT_MIRROR, {4, 5}));
    EXPECT_EQ("(none)", ReasonOnThisThread(VDS_E_NOT_ENOUGH_DRIVE));
    EXPECT_TRUE(CallsSinceStart("r7_addDiskArray").empty());
    EXPECT_TRUE(CallsSinceStart("r7_addLogDrv").empty());

    // More initiators than the array's masking takes: a limit of the array, said, nothing made.
    std::wstring many;
    for (int i = 0; i < 129; ++i) {
        wchar_t name[17];
        std::swprintf(name, 17, L"2100%012X", i + 1);
        many += (i ? L";" : L"") + std::wstring(name);
    }
    VDS_OBJECT_ID four = DriveId(4);
    VDS_HINTS hints = NoHints();
    IVdsAsync* async = nullptr;
    ASSERT_EQ(S_OK, m_sub->CreateLun(VDS_LT_SIMPLE, kGB, &four, 1, &many[0], &hints, &async));
    Outcome o = Finish(async);
    EXPECT_EQ(VDS_E_CONFIG_LIMIT, o.status);
    const std::string limit = "the unmasking list names more than 128 initiators, as many as one list can";
    EXPECT_EQ(limit, ReasonOnThisThread(VDS_E_CONFIG_LIMIT));
    EXPECT_EQ(VDS_E_CONFIG_LIMIT, Lun("p")->SetMask(&many[0]));
    EXPECT_EQ(limit, ReasonOnThisThread(VDS_E_CONFIG_LIMIT));
    EXPECT_TRUE(CallsSinceStart("r7_addDiskArray").empty());
}

TEST_F(TruthfulSizing, TheReasonReachesTheCallersThread) {
    ASSERT_NO_FATAL_FAILURE(Start(Probe::Failed));
    // A synchronous refusal: the array's words.
    FailCall("r7_addSpare", 0x2016, "next");
    EXPECT_EQ(VDS_E_OBJECT_STATUS_FAILED, Drive(4)->SetFlags(VDS_DRF_HOTSPARE));
    EXPECT_EQ("the array says: drive not online (status 0x2016)", ReasonOnThisThread(VDS_E_OBJECT_STATUS_FAILED));
    // Taken once.
    EXPECT_EQ("(none)", ReasonOnThisThread(VDS_E_OBJECT_STATUS_FAILED));
    // An operation's refusal, through Wait on the waiting thread: what the provider found, and
    // what would fit.
    Outcome o = Create(VDS_LT_SIMPLE, kGB, {kProbe});
    EXPECT_EQ(VDS_E_OBJECT_STATUS_FAILED, o.status);
    EXPECT_EQ("drive 3 (bus 0, slot 3) is failed and cannot take data", ReasonOnThisThread(VDS_E_OBJECT_STATUS_FAILED));
    Outcome big = Create(VDS_LT_SIMPLE, 2 * u200, {4});
    EXPECT_EQ(VDS_E_NOT_ENOUGH_SPACE, big.status);
    EXPECT_EQ("the largest simple LUN on drive 4 (bus 0, slot 4) is " + SizeText(u200), ReasonOnThisThread(VDS_E_NOT_ENOUGH_SPACE));
}

// A status the refusal table has no words for (the array's store busy past its wait, say) reaches
// a creation's caller through Wait and a mask's caller as well, and the change it stopped leaves
// nothing behind: no logical drive of a creation whose masking failed, no LMM entry.
TEST_F(TruthfulSizing, AStatusWithoutWordsReachesTheCallerAndLeavesNothingHalfMade) {
    ASSERT_NO_FATAL_FAILURE(Start(Probe::Online));
    std::wstring initiator(kInitiatorA, kInitiatorA + std::strlen(kInitiatorA));
    const struct Case {
        const char* what;
        const char* call;
        std::function<HRESULT()> change;
    } cases[] = {
        {"a mask", "r7_addLMMEntry", [&] { return Lun("pair")->SetMask(&initiator[0]); }},
        {"a creation with a mask", "r7_addLMMEntry",
         [&] {
             VDS_OBJECT_ID drive = DriveId(5);
             VDS_HINTS hints = NoHints();
             IVdsAsync* async = nullptr;
             HRESULT hr = m_sub->CreateLun(VDS_LT_SIMPLE, kGB, &drive, 1, &initiator[0], &hints, &async);
             return async == nullptr ? hr : Finish(async).status;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FailCall(c.call, 0x2019, "next");
        EXPECT_EQ(E_FAIL, c.change());
        EXPECT_EQ("the array answered status 0x2019", ReasonOnThisThread(E_FAIL));
    }
    size_t needed = 0;
    mvsim_export(nullptr, 0, &needed);
    std::string text(needed, '\0');
    ASSERT_EQ(0u, mvsim_export(text.data(), text.size(), &needed));
    const json array = json::parse(text.c_str())["subsystems"][0];
    std::set<int> lds;
    for (const auto& a : array["arrays"])
        for (const auto& ld : a["lds"]) lds.insert(ld["id"].get<int>());
    EXPECT_EQ((std::set<int>{0, 1}), lds) << array;
    EXPECT_TRUE(array["lmm"].value("entries", json::array()).empty()) << array;
}

}  // namespace
