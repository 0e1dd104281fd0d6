// Drive operations over the simulated array: hot spares, offline and online, maintenance, the
// association maps, and drive replacement with its rebuild running on the array's clock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include <arraylib/records.h>

#include "mvsim/mvsim.h"
#include "test_drive_common.h"
#include "drive.h"
#include "lun.h"
#include "provider.h"
#include "subsystem.h"

using namespace objtest;
using nlohmann::json;

namespace {

constexpr ULONGLONG kMiB = 1024ull * 1024;
// 1024 MiB less one MiB the array keeps for itself: 1023 * 1,048,576 = 1,072,693,248 bytes, the
// extent size expected of an unused drive.
constexpr ULONGLONG kUsable1GiB = 1024 * kMiB - kMiB;

// Fixture for the tests that go through the COM interfaces. They change something through an
// interface, then compare what the objects report with what the journal says was sent to the
// array.
class DriveOps : public TreeFixture {
protected:
    // Uses EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a
    // value. A failed load can therefore hand back an empty pointer, and callers have to check it
    // with ASSERT_TRUE before use.
    CComPtr<IVdsSubSystem> LoadScenario(const std::string& scenario) {
        SetScenario(scenario);
        EXPECT_EQ(S_OK, Load());
        auto subs = SubSystems();
        EXPECT_EQ(1u, subs.size());
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
    // Turns a PD id into the bus and slot that GetDrive takes, at 15 slots to a bus: id 4 is bus
    // 0, slot 4, and id 17 would be bus 1, slot 2. If the lookup fails, the failure is recorded
    // and the pointer comes back empty.
    static CComPtr<IVdsDrive> DriveAt(IVdsSubSystem* s, int id) {
        CComPtr<IVdsDrive> d;
        EXPECT_EQ(S_OK, s->GetDrive((SHORT)(id / 15), (SHORT)(id % 15), &d));
        return d;
    }
    // Returns a copy that outlives the local holder of the properties. Its string pointers are
    // cleared, so callers can use the plain values but find no strings in it and have nothing to
    // free.
    static VDS_DRIVE_PROP Props(IVdsDrive* d) {
        DriveProps p;
        EXPECT_EQ(S_OK, d->GetProperties(&p.p));
        VDS_DRIVE_PROP out = p.p;
        out.pwszFriendlyName = out.pwszIdentification = nullptr;
        return out;
    }
    // Same contract as for drives, with the unmasking list as a third string to clear.
    static VDS_LUN_PROP Props(IVdsLun* l) {
        LunProps p;
        EXPECT_EQ(S_OK, l->GetProperties(&p.p));
        VDS_LUN_PROP out = p.p;
        out.pwszFriendlyName = out.pwszIdentification = out.pwszUnmaskingList = nullptr;
        return out;
    }
    // The args of the journal's lines of `call`, from line `from` on.
    std::vector<json> Calls(const std::string& call, size_t from = 0) const {
        // `from` counts lines of this one call, not lines of the whole journal, so it pairs with a
        // Seen() value taken earlier. With Seen() at 3, Calls(call, 3) starts at the fourth line.
        // Each entry is the whole parsed line, from which tests read "args", "address" and
        // "status". A `from` past the end gives an empty list.
        std::vector<json> out;
        auto lines = JournalLines(call);
        for (size_t i = from; i < lines.size(); ++i) out.push_back(json::parse(lines[i]));
        return out;
    }
    // Taken before a step and again after it, the difference is the number of calls the step made,
    // whatever the load or earlier steps did.
    size_t Seen(const std::string& call) const { return JournalLines(call).size(); }
};

// Array 0 (RAID 5 over drives 0-2) with LDs 0 and 1, drive 3 a global spare, 4 and 5 free.
std::string FlagsScenario() {
    return OneSubsystem(DriveList(6), {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB"), Ld(1, "5", "200MiB")})},
                        "\"spares\":[3]");
}

// The refusals come first, while no spare call has been journaled, so their counts can be compared
// with zero. After that drive 4 is made a spare and turned back, each time checked before and
// after a refresh.
TEST_F(DriveOps, HotSpareFlags) {
    auto sub = LoadScenario(FlagsScenario());
    ASSERT_TRUE(sub);
    auto spare = DriveAt(sub, 3), member = DriveAt(sub, 0), free = DriveAt(sub, 4), other = DriveAt(sub, 5);

    // Refusals and requests already satisfied: no change on the array.
    EXPECT_EQ(E_INVALIDARG, free->SetFlags(0x2));
    // 0x3 is the hot spare bit 0x1 together with 0x2. One unsupported bit refuses the whole
    // request; the supported bit is not applied on its own.
    EXPECT_EQ(E_INVALIDARG, free->SetFlags(0x3));
    EXPECT_EQ(S_OK, spare->SetFlags(VDS_DRF_HOTSPARE));
    EXPECT_EQ(VDS_E_DEVICE_IN_USE, member->SetFlags(VDS_DRF_HOTSPARE));  // an array member
    EXPECT_EQ(E_INVALIDARG, spare->ClearFlags(0x2));
    EXPECT_EQ(S_OK, other->ClearFlags(VDS_DRF_HOTSPARE));
    EXPECT_EQ(0u, Seen("r7_addSpare"));
    EXPECT_EQ(0u, Seen("r7_delSpare"));
    EXPECT_EQ(0ul, Props(member).ulFlags);

    // A free drive becomes a global spare and is reread.
    ASSERT_EQ(0ul, Props(free).ulFlags);
    // Taken right before the change, so that the reads of the load stay out of the difference.
    const size_t reads = Seen("r7_getPhyDrvInfo");
    ASSERT_EQ(S_OK, free->SetFlags(VDS_DRF_HOTSPARE));
    auto add = Calls("r7_addSpare");
    ASSERT_EQ(1u, add.size());
    EXPECT_EQ(4, add[0]["args"]["pdId"]);
    EXPECT_EQ(1, add[0]["args"]["global"]);
    EXPECT_EQ(0, add[0]["args"]["dedicated"]);
    EXPECT_EQ(80, add[0]["args"]["blockSize"]);
    // The middle number follows the subsystem: 1 here, and 2 for the second subsystem in
    // DrivesOfAnotherSubsystemAreNotReplaced.
    EXPECT_EQ(json::array({0, 1, 0}), add[0]["address"]);
    // Read before the change (is it still this drive?) and after it.
    EXPECT_EQ(reads + 2, Seen("r7_getPhyDrvInfo"));
    // No refresh has run yet, so the new flag can come only from what SetFlags did itself.
    EXPECT_EQ((ULONG)VDS_DRF_HOTSPARE, Props(free).ulFlags);
    auto extents = ExtentsOf(free);
    ASSERT_EQ(1u, extents.size());
    // A spare carries no LUN data: one extent, unused, over the whole usable size.
    EXPECT_FALSE(extents[0].bUsed);
    EXPECT_EQ(kUsable1GiB, extents[0].ullSize);
    // ... and the array agrees.
    EXPECT_EQ(S_OK, sub->Reenumerate());
    EXPECT_EQ((ULONG)VDS_DRF_HOTSPARE, Props(free).ulFlags);

    // Back: the spare entry it got is deleted.
    const int spareId = add[0]["args"]["spareId"];
    ASSERT_EQ(S_OK, free->ClearFlags(VDS_DRF_HOTSPARE));
    auto del = Calls("r7_delSpare");
    ASSERT_EQ(1u, del.size());
    EXPECT_EQ(spareId, del[0]["args"]["spareId"]);
    EXPECT_EQ(8, del[0]["args"]["blockSize"]);
    EXPECT_EQ(0ul, Props(free).ulFlags);
    EXPECT_EQ(S_OK, sub->Reenumerate());
    EXPECT_EQ(0ul, Props(free).ulFlags);
    // The scenario's own spare goes back the same way.
    ASSERT_EQ(S_OK, spare->ClearFlags(VDS_DRF_HOTSPARE));
    // No add call of this test supplied this spare's entry id, so the provider must have it from
    // reading the array.
    EXPECT_EQ(0ul, Props(spare).ulFlags);
}

// Each row makes one library call fail and checks two things: the HRESULT the caller gets, and
// that the drive still shows the flags it had before.
TEST_F(DriveOps, HotSpareLibraryFailuresAreMapped) {
    auto sub = LoadScenario(FlagsScenario());
    ASSERT_TRUE(sub);
    // The status is what the library call returns, hr what the caller must see: 257 becomes
    // E_OUTOFMEMORY, while 0x200E ends as plain E_FAIL. The last code is cast because the unsigned
    // literal would otherwise be a narrowing conversion inside the braces.
    struct Case {
        const char* call;
        uint32_t status;
        HRESULT hr;
    } cases[] = {
        {"r7_addSpare", 0x2016, VDS_E_OBJECT_STATUS_FAILED},
        {"r7_addSpare", 257, E_OUTOFMEMORY},
        {"r7_delSpare", 0x200E, E_FAIL},
        {"r7_delSpare", 0x8040, (HRESULT)0x8004240F},
    };
    for (const auto& c : cases) {
        FailCall(c.call, c.status, "next");
        const bool add = std::string(c.call) == "r7_addSpare";
        // An add needs the free drive 4 and a removal the spare drive 3. A request that is already
        // satisfied returns S_OK without a library call, and the injected failure would not be
        // met.
        auto d = DriveAt(sub, add ? 4 : 3);
        EXPECT_EQ(c.hr, add ? d->SetFlags(VDS_DRF_HOTSPARE) : d->ClearFlags(VDS_DRF_HOTSPARE)) << c.call;
        // Nothing changed: the drive keeps its flags.
        EXPECT_EQ(add ? 0ul : (ULONG)VDS_DRF_HOTSPARE, Props(d).ulFlags) << c.call;
    }
}

// All of these are decided from what the provider already knows. The two zero counts at the end
// show that the drive's settings were neither read nor written.
TEST_F(DriveOps, StatusRequestsThatChangeNothing) {
    auto sub = LoadScenario(FlagsScenario());
    ASSERT_TRUE(sub);
    auto member = DriveAt(sub, 0), free = DriveAt(sub, 4);
    // The drive pointers are borrowed from `member` and `free`, which outlive the loop. The status
    // is an int so that rows can hold 3, which is no VDS status. FAILED and NOT_READY are real
    // statuses that cannot be requested, hence a different error from 0 and 3.
    struct Case {
        IVdsDrive* drive;
        int status;
        HRESULT hr;
    } cases[] = {
        {member, VDS_DRS_FAILED, VDS_E_NOT_SUPPORTED},
        {member, VDS_DRS_NOT_READY, VDS_E_NOT_SUPPORTED},
        {member, 3, E_INVALIDARG},
        {member, 0, E_INVALIDARG},
        {member, VDS_DRS_ONLINE, S_OK},   // its status already
        {free, VDS_DRS_OFFLINE, VDS_E_OPERATION_DENIED},  // not in a disk array
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hr, c.drive->SetStatus((VDS_DRIVE_STATUS)c.status)) << c.status;
    EXPECT_EQ(0u, Seen("r7_getPhyDrvSettings"));
    EXPECT_EQ(0u, Seen("r7_setPhyDrvSettings"));
}

// Drive 1 belongs to a RAID 5 array with two LUNs, so one status change must show on the drive and
// on both LUNs without a refresh by the test.
TEST_F(DriveOps, OfflineAndOnlineRereadTheDriveAndItsLuns) {
    auto sub = LoadScenario(FlagsScenario());
    ASSERT_TRUE(sub);
    auto member = DriveAt(sub, 1);
    auto luns = Luns(sub);
    ASSERT_EQ(2u, luns.size());
    for (auto& l : luns) ASSERT_EQ(VDS_H_HEALTHY, Props(l).health);

    // The order matters: the second step brings back the drive that the first one took down. RAID
    // 5 survives the loss of one member, so the LUNs lose their redundancy but do not fail.
    struct Step {
        VDS_DRIVE_STATUS status;
        int target;  // the state the written-back settings ask for
        VDS_HEALTH lunHealth;
    } steps[] = {
        {VDS_DRS_OFFLINE, 0, VDS_H_FAILED_REDUNDANCY},
        {VDS_DRS_ONLINE, 1, VDS_H_HEALTHY},
    };
    for (const auto& s : steps) {
        // Counted anew in each step, so the online step does not see the calls of the offline
        // step.
        const size_t sets = Seen("r7_setPhyDrvSettings"), pd = Seen("r7_getPhyDrvInfo"),
                     ld = Seen("r7_getLogDrvInfo");
        ASSERT_EQ(S_OK, member->SetStatus(s.status)) << s.status;
        auto set = Calls("r7_setPhyDrvSettings", sets);
        ASSERT_EQ(1u, set.size());
        EXPECT_EQ(1, set[0]["args"]["pdId"]);
        EXPECT_EQ(0x98, set[0]["args"]["size"]);
        // Masked, because this test fixes just the one bit that goes with controlTarget; other
        // request bits may be set beside it.
        EXPECT_EQ(0x04, set[0]["args"]["controlRequest"].get<int>() & 0x04);
        EXPECT_EQ(s.target, set[0]["args"]["controlTarget"]);
        // The drive before the change and after it, each of its LUNs once, by LD id.
        EXPECT_EQ(pd + 2, Seen("r7_getPhyDrvInfo"));
        // Two LUNs give two reads of one record each, first LD 0, then LD 1. A single read of a
        // range, or a second read of the same LD, would fail here.
        auto reads = Calls("r7_getLogDrvInfo", ld);
        ASSERT_EQ(2u, reads.size());
        EXPECT_EQ(0, reads[0]["args"]["firstId"]);
        EXPECT_EQ(1, reads[1]["args"]["firstId"]);
        for (auto& r : reads) EXPECT_EQ(1, r["args"]["count"]);

        // Reenumerate has not been called, so these values come from the rereads that SetStatus
        // made.
        EXPECT_EQ(s.status, Props(member).status);
        for (auto& l : luns) EXPECT_EQ(s.lunHealth, Props(l).health);
        // Asked again: already so.
        EXPECT_EQ(S_OK, member->SetStatus(s.status));
        // The repeated request must not write the settings again: the count stays one above where
        // this step began.
        EXPECT_EQ(sets + 1, Seen("r7_setPhyDrvSettings"));
    }
    EXPECT_EQ(VDS_H_HEALTHY, Props(member).health);
}

// A drive taken offline stays offline when its array goes (here its last LUN is deleted; another
// host may do it as well): it can still be brought online, and then takes data again.
TEST_F(DriveOps, ADriveOfflineWhenItsArrayWentComesBackOnline) {
    auto sub = LoadScenario(OneSubsystem(DriveList(4), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})}));
    ASSERT_TRUE(sub);
    auto drive = DriveAt(sub, 1);
    // Has to happen while the drive is still a member, since a free drive refuses to go offline
    // (see StatusRequestsThatChangeNothing).
    ASSERT_EQ(S_OK, drive->SetStatus(VDS_DRS_OFFLINE));
    auto luns = Luns(sub);
    ASSERT_EQ(1u, luns.size());
    ASSERT_EQ(S_OK, luns[0]->Delete());
    // Drops the reference to the deleted LUN's object before the tree is refreshed.
    luns.clear();
    ASSERT_EQ(S_OK, sub->Reenumerate());
    // The state the test is about: the drive is in no array any more and still offline. Without it
    // the next step would prove nothing.
    ASSERT_EQ(VDS_DRS_OFFLINE, Props(drive).status);
    EXPECT_EQ(S_OK, drive->SetStatus(VDS_DRS_ONLINE));
    EXPECT_EQ(VDS_DRS_ONLINE, Props(drive).status);
    VDS_OBJECT_ID id = IdOf(drive);
    VDS_HINTS hints{};
    wchar_t mask[] = L"";
    IVdsAsync* async = nullptr;
    // Asks for a simple LUN on exactly this one drive, so the creation can succeed only if the
    // drive takes data again.
    ASSERT_EQ(S_OK, sub->CreateLun(VDS_LT_SIMPLE, 10 * kMiB, &id, 1, mask, &hints, &async));
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    // Wait has two results: its return value says whether the waiting worked, `hr` how the
    // creation ended. Both need a check.
    ASSERT_EQ(S_OK, async->Wait(&hr, &out));
    async->Release();
    EXPECT_EQ(S_OK, hr);
    // The output holds a reference to the new LUN that belongs to the caller. It may be null when
    // the creation failed, which the EXPECT above does not stop at.
    if (out.cl.pLunUnk != nullptr) out.cl.pLunUnk->Release();
}

// A change the array has made is reported made when the drive cannot be reread after it: the
// caller would otherwise take a spare, a status or a rebuild in place for one that did not
// happen (asked again, the rebuild is refused, its drive being no member any more).
TEST_F(DriveOps, AChangeMadeIsReportedMadeWhenTheRereadAfterItFails) {
    using Step = std::function<HRESULT(IVdsSubSystem*)>;
    // readsBefore places the failure. The flag and status changes read the drive once beforehand,
    // so the second read is the first to fail; a rebuild makes two reads beforehand, so the third
    // is. With a smaller number the change itself would be refused and the reread not reached.
    const struct Case {
        const char* what;
        Step prepare;
        unsigned readsBefore;  // r7_getPhyDrvInfo calls of the change before its reread
        Step change;
        std::function<bool(IVdsSubSystem*)> done;  // what a refresh finds afterwards
    } cases[] = {
        {"hot spare", nullptr, 1, [](IVdsSubSystem* s) { return DriveAt(s, 4)->SetFlags(VDS_DRF_HOTSPARE); },
         [](IVdsSubSystem* s) { return Props(DriveAt(s, 4)).ulFlags == VDS_DRF_HOTSPARE; }},
        {"no hot spare", nullptr, 1, [](IVdsSubSystem* s) { return DriveAt(s, 3)->ClearFlags(VDS_DRF_HOTSPARE); },
         [](IVdsSubSystem* s) { return Props(DriveAt(s, 3)).ulFlags == 0; }},
        {"offline", nullptr, 1, [](IVdsSubSystem* s) { return DriveAt(s, 1)->SetStatus(VDS_DRS_OFFLINE); },
         [](IVdsSubSystem* s) { return Props(DriveAt(s, 1)).status == VDS_DRS_OFFLINE; }},
        {"rebuild",
         [](IVdsSubSystem* s) {
             // Drive 2 fails with no spare to take over: the caller picks drive 4.
             HRESULT hr = DriveAt(s, 3)->ClearFlags(VDS_DRF_HOTSPARE);
             // The arguments are the subsystem's number, counted from 1, and the PD id. The spare
             // is given up first; otherwise it would take over for drive 2, which would then no
             // longer be a member to replace.
             if (SUCCEEDED(hr) && mvsim_fail_drive(1, 2) != 0) hr = E_FAIL;
             return SUCCEEDED(hr) ? s->Reenumerate() : hr;
         },
         2, [](IVdsSubSystem* s) { return s->ReplaceDrive(IdOf(DriveAt(s, 2)), IdOf(DriveAt(s, 4))); },
         [](IVdsSubSystem* s) {
             // A used first extent on drive 4 shows that it has become part of the array.
             auto e = ExtentsOf(DriveAt(s, 4));
             return !e.empty() && e[0].bUsed;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sub = LoadScenario(FlagsScenario());
        ASSERT_TRUE(sub);
        if (c.prepare) {
            ASSERT_EQ(S_OK, c.prepare(sub));
        }
        // Set after the load and the preparation, whose own drive reads would otherwise use up the
        // count or run into the failure.
        FailCall("r7_getPhyDrvInfo", 0x2019, "after", c.readsBefore);
        EXPECT_EQ(S_OK, c.change(sub));
        // The failure stays in force until it is cleared, so it has to go before the refresh,
        // which reads the drives too.
        EXPECT_EQ(0u, mvsim_clear_faults(nullptr));
        ASSERT_EQ(S_OK, sub->Reenumerate());
        EXPECT_TRUE(c.done(sub));
        // Each row loads a fresh array, so one row's change cannot affect the next. The subsystem
        // pointer is let go before the unload, as it refers to an object of the module.
        sub.Release();
        ASSERT_EQ(S_OK, Unload());
    }
}

TEST_F(DriveOps, StatusChangeThatDoesNotFitTheDrive) {
    // No spare: the failed drive stays a member.
    auto sub = LoadScenario(OneSubsystem(DriveList(4), {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})}));
    ASSERT_TRUE(sub);
    ASSERT_EQ(0u, mvsim_fail_drive(1, 2));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto failed = DriveAt(sub, 2);
    ASSERT_EQ(VDS_DRS_FAILED, Props(failed).status);
    // A drive that is down can only be brought online: refused as the array refuses a request
    // that does not fit, with the reason.
    EXPECT_EQ(VDS_E_OPERATION_DENIED, failed->SetStatus(VDS_DRS_OFFLINE));
    // The reason is looked up on the thread that made the refused call, directly after it and
    // before another call is made.
    EXPECT_EQ("drive 2 (bus 0, slot 2) is failed: it is down already, and can only be brought online",
              ReasonOnThisThread(VDS_E_OPERATION_DENIED));
    // Unlike the refusals for a healthy or free drive, this one is made after reading the drive's
    // settings: one read, no write.
    EXPECT_EQ(1u, Seen("r7_getPhyDrvSettings"));
    EXPECT_EQ(0u, Seen("r7_setPhyDrvSettings"));
    // A failed drive does not come back by request: the array's refusal is mapped.
    EXPECT_EQ(VDS_E_OPERATION_DENIED, failed->SetStatus(VDS_DRS_ONLINE));
    // The online request does reach the array, so one write is journaled although it was refused.
    EXPECT_EQ(1u, Seen("r7_setPhyDrvSettings"));
    EXPECT_EQ(VDS_DRS_FAILED, Props(failed).status);
    // A settings read that fails.
    FailCall("r7_getPhyDrvSettings", 257, "next");
    // The settings are read before they are written, so a failed read leaves drive 0 online.
    EXPECT_EQ(E_OUTOFMEMORY, DriveAt(sub, 0)->SetStatus(VDS_DRS_OFFLINE));
    EXPECT_EQ(VDS_DRS_ONLINE, Props(DriveAt(sub, 0)).status);
}

// The interface can be queried, but its operations are refused in two ways: a number outside 1 to
// 5 is an invalid argument, one inside is a known operation that is not supported.
TEST_F(DriveOps, MaintenanceIsNotOffered) {
    auto sub = LoadScenario(FlagsScenario());
    ASSERT_TRUE(sub);
    CComPtr<IVdsMaintenance> m;
    ASSERT_EQ(S_OK, DriveAt(sub, 0)->QueryInterface(IID_IVdsMaintenance, reinterpret_cast<void**>(&m)));
    const size_t calls = Journal().size();
    // 0 and 6 are the nearest values outside the valid range 1 to 5; the other two are far outside
    // it.
    for (int op : {-1, 0, 6, 0x7FFFFFFF}) {
        auto o = (VDS_MAINTENANCE_OPERATION)op;
        EXPECT_EQ(E_INVALIDARG, m->StartMaintenance(o)) << op;
        EXPECT_EQ(E_INVALIDARG, m->StopMaintenance(o)) << op;
        EXPECT_EQ(E_INVALIDARG, m->PulseMaintenance(o, 3)) << op;
    }
    for (int op = 1; op <= 5; ++op) {
        auto o = (VDS_MAINTENANCE_OPERATION)op;
        EXPECT_EQ(VDS_E_NOT_SUPPORTED, m->StartMaintenance(o)) << op;
        EXPECT_EQ(VDS_E_NOT_SUPPORTED, m->StopMaintenance(o)) << op;
        // A pulse count of 0 makes no difference: the operation is refused as unsupported, not for
        // its count.
        EXPECT_EQ(VDS_E_NOT_SUPPORTED, m->PulseMaintenance(o, 0)) << op;
    }
    EXPECT_EQ(calls, Journal().size());
}

// ---------------------------------------------------------------- drive replacement

// RAID 5 over drives 0-2 with one LD; 3 and 4 free, 5 a spare. Rebuilds take 10 s of array time.
std::string RebuildScenario() {
    // rebuildRate is in percent per second of array time: 100 / 10 = 10 s. Moving the clock on by
    // 11,000 ms is therefore enough to finish a rebuild.
    return OneSubsystem(DriveList(6), {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})},
                        "\"spares\":[5],\"rebuildRate\":10");
}

TEST_F(DriveOps, ReplaceAFailedMemberAndLetTheRebuildRun) {
    // Without a spare taking over at once: the replacement is the caller's choice. The rebuild
    // takes 10,000 s of array time, so it is still running when read however slowly the test
    // gets there, and the array's clock ends it.
    SetScenario(OneSubsystem(DriveList(5), {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})}, "\"rebuildRate\":0.01"));
    ASSERT_EQ(S_OK, Load());
    auto sub = SubSystems().at(0);
    ASSERT_EQ(0u, mvsim_fail_drive(1, 1));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto lun = Luns(sub).at(0);
    auto oldDrive = DriveAt(sub, 1), newDrive = DriveAt(sub, 3);
    EXPECT_EQ(VDS_H_FAILED_REDUNDANCY, Props(lun).health);
    EXPECT_EQ(VDS_DRS_FAILED, Props(oldDrive).status);

    ASSERT_EQ(S_OK, sub->ReplaceDrive(IdOf(oldDrive), IdOf(newDrive)));
    auto start = Calls("r7_startRebuild");
    ASSERT_EQ(1u, start.size());
    // The request names a position in the array and the drive to put there. Drive 1 is at position
    // 1 of {0, 1, 2}, counted from 0, and drive 3 goes in. Type 0 is the one for a dead member;
    // the RebuildType test lists the others.
    EXPECT_EQ(0, start[0]["args"]["arrayId"]);
    EXPECT_EQ(1, start[0]["args"]["seqNo"]);
    EXPECT_EQ(3, start[0]["args"]["pdId"]);
    EXPECT_EQ(0, start[0]["args"]["type"]);
    EXPECT_EQ(0, start[0]["status"]);

    // Both drive objects show the array's state right after the start, without a refresh: the
    // failed drive is out of the array and has no space to offer.
    auto oldExtents = ExtentsOf(oldDrive);
    EXPECT_EQ(0u, oldExtents.size());
    EXPECT_EQ(VDS_DRS_FAILED, Props(oldDrive).status);
    auto newExtents = ExtentsOf(newDrive);
    ASSERT_GE(newExtents.size(), 1u);
    // The new drive's space counts as used by the LUN from the start of the rebuild, not from its
    // end.
    EXPECT_TRUE(newExtents[0].bUsed);
    EXPECT_TRUE(SameId(IdOf(lun), newExtents[0].LunId));
    EXPECT_EQ(VDS_DRS_ONLINE, Props(newDrive).status);

    ASSERT_EQ(S_OK, sub->Reenumerate());
    EXPECT_EQ(VDS_H_REBUILDING, Props(lun).health);

    // 10,001 s at 0.01 % per second is 100.01 %, just past the end. The refresh that follows is
    // needed for the objects to show it.
    ASSERT_EQ(0u, mvsim_advance_clock(10001 * 1000ll));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    EXPECT_EQ(VDS_LS_ONLINE, Props(lun).status);
    EXPECT_EQ(VDS_H_HEALTHY, Props(lun).health);
    EXPECT_EQ(VDS_H_HEALTHY, Props(newDrive).health);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(S_OK, lun->QueryPlexes(&e));
    auto plexes = As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex);
    ASSERT_EQ(1u, plexes.size());
    bool onNew = false, onOld = false;
    // The plex has extents on several drives, so the answers are gathered over all of them: the
    // new drive must turn up at least once, the old one not at all.
    for (auto& x : ExtentsOf(plexes[0])) {
        onNew = onNew || SameId(x.id, IdOf(newDrive));
        onOld = onOld || SameId(x.id, IdOf(oldDrive));
    }
    EXPECT_TRUE(onNew);
    EXPECT_FALSE(onOld);
}

TEST_F(DriveOps, AFailingMemberIsRebuiltWithTypeTwo) {
    std::vector<std::string> drives = DriveList(4);
    // Cuts the closing brace off the drive's JSON text and appends one more member and a new
    // brace. This relies on the text ending in exactly "}".
    drives[1] = drives[1].substr(0, drives[1].size() - 1) + ",\"state\":\"predictive failure\"}";
    auto sub = LoadScenario(OneSubsystem(drives, {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})}));
    ASSERT_TRUE(sub);
    ASSERT_EQ(VDS_H_FAILING, Props(DriveAt(sub, 1)).health);
    ASSERT_EQ(S_OK, sub->ReplaceDrive(IdOf(DriveAt(sub, 1)), IdOf(DriveAt(sub, 3))));
    auto start = Calls("r7_startRebuild");
    ASSERT_EQ(1u, start.size());
    EXPECT_EQ(1, start[0]["args"]["seqNo"]);
    EXPECT_EQ(3, start[0]["args"]["pdId"]);
    // The drive still works but is predicted to fail, which asks for type 2, where a dead member
    // gets type 0.
    EXPECT_EQ(2, start[0]["args"]["type"]);
}

// First come the refusals on a healthy array, then those that need a failed member. At the end a
// pair that was refused twice by injected failures is accepted, so those failures left nothing
// behind.
TEST_F(DriveOps, ReplacementRefusals) {
    auto sub = LoadScenario(RebuildScenario());
    ASSERT_TRUE(sub);
    auto member = DriveAt(sub, 0), healthy = DriveAt(sub, 2), free = DriveAt(sub, 3), spare = DriveAt(sub, 5);
    auto lun = Luns(sub).at(0);
    VDS_OBJECT_ID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const size_t before = Journal().size();
    EXPECT_EQ(E_INVALIDARG, sub->ReplaceDrive(IdOf(member), IdOf(member)));
    // Replacing a drive by itself is refused from the arguments alone, without a call to the
    // library.
    EXPECT_EQ(before, Journal().size());

    // The replaced drive has to be a drive of this subsystem, a member of an array, and in need of
    // replacement. Each condition has its own error code, and a LUN's id counts as unknown because
    // drives are what is looked up.
    struct Case {
        const char* what;
        VDS_OBJECT_ID replaced, replacement;
        HRESULT hr;
    } cases[] = {
        {"unknown replaced", unknown, IdOf(free), VDS_E_OBJECT_NOT_FOUND},
        {"unknown replacement", IdOf(member), unknown, VDS_E_OBJECT_NOT_FOUND},
        {"a LUN's id", IdOf(lun), IdOf(free), VDS_E_OBJECT_NOT_FOUND},
        {"a free drive replaced", IdOf(free), IdOf(DriveAt(sub, 4)), VDS_E_OPERATION_DENIED},
        {"a spare replaced", IdOf(spare), IdOf(free), VDS_E_OPERATION_DENIED},
        {"a healthy member replaced", IdOf(healthy), IdOf(free), VDS_E_MEMBER_IS_HEALTHY},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hr, sub->ReplaceDrive(c.replaced, c.replacement)) << c.what;

    // A failing member onto drives the rebuild check refuses.
    ASSERT_EQ(0u, mvsim_fail_drive(1, 1));
    ASSERT_EQ(S_OK, sub->Reenumerate());  // the spare took over at once
    // 11 s outlast the 10 s rebuild onto spare 5. RAID 5 bears one lost member, so it must be
    // whole again before drive 2 fails. No spare is left by then, and drive 2 stays a member for
    // the caller to replace.
    ASSERT_EQ(0u, mvsim_advance_clock(11000));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    // Counted here so that the checks below see just the requests made by the ReplaceDrive calls
    // that follow.
    const size_t startsBefore = Seen("r7_startRebuild");
    ASSERT_EQ(0u, mvsim_fail_drive(1, 2));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto failing = DriveAt(sub, 2);
    EXPECT_EQ(VDS_E_DEVICE_IN_USE, sub->ReplaceDrive(IdOf(failing), IdOf(member)));  // an array member
    EXPECT_EQ(VDS_E_OBJECT_STATUS_FAILED, sub->ReplaceDrive(IdOf(failing), IdOf(DriveAt(sub, 1))));  // a failed drive
    EXPECT_EQ(startsBefore, Seen("r7_startRebuild"));
    // A read of the replaced drive that fails.
    FailCall("r7_getPhyDrvInfo", 257, "next");
    EXPECT_EQ(E_OUTOFMEMORY, sub->ReplaceDrive(IdOf(failing), IdOf(free)));
    // The array's own refusal of the request.
    FailCall("r7_startRebuild", 0x2017, "next");
    EXPECT_EQ(VDS_E_OPERATION_DENIED, sub->ReplaceDrive(IdOf(failing), IdOf(free)));
    // The two refusals and the failed read above sent no request. This one did and the array
    // turned it down, so the count rises by one.
    EXPECT_EQ(startsBefore + 1, Seen("r7_startRebuild"));
    // And then it is done.
    EXPECT_EQ(S_OK, sub->ReplaceDrive(IdOf(failing), IdOf(free)));
    EXPECT_EQ(startsBefore + 2, Seen("r7_startRebuild"));
}

// Both subsystems have PD ids 0 to 3 and the same layout, so a lookup by PD id alone would find a
// drive on either. ReplaceDrive must find both drives within the subsystem it is called on.
TEST_F(DriveOps, DrivesOfAnotherSubsystemAreNotReplaced) {
    std::vector<SubsystemPlan> plans(2);
    for (int i = 0; i < 2; ++i) {
        // The loop index gives each subsystem, controller and port a name of its own: the wwn ends
        // in 1 for the first plan and in 2 for the second.
        plans[i].wwn = "200000000000AB0" + std::to_string(i + 1);
        const std::string n = std::to_string(i + 1);
        plans[i].controllers = {ControllerJson(0, "500000000000A10" + n), ControllerJson(1, "500000000000A20" + n)};
        plans[i].ports = {PortJson(0, "210000000000A10" + n), PortJson(1, "210000000000A20" + n)};
        plans[i].drives = DriveList(4);
        plans[i].arrays = {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})};
    }
    SetScenario(Scenario(plans));
    ASSERT_EQ(S_OK, Load());
    auto subs = SubSystems();
    ASSERT_EQ(2u, subs.size());
    ASSERT_EQ(0u, mvsim_fail_drive(1, 1));
    ASSERT_EQ(0u, mvsim_fail_drive(2, 1));
    for (auto& s : subs) ASSERT_EQ(S_OK, s->Reenumerate());
    // The same PD ids name other physical drives on the other subsystem.
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, subs[0]->ReplaceDrive(IdOf(DriveAt(subs[0], 1)), IdOf(DriveAt(subs[1], 3))));
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, subs[0]->ReplaceDrive(IdOf(DriveAt(subs[1], 1)), IdOf(DriveAt(subs[0], 3))));
    EXPECT_EQ(0u, Seen("r7_startRebuild"));
    // The counterpart to the refusals: the same PD ids are accepted when both drives belong to the
    // subsystem called, and the 2 in the journaled address shows where the request went.
    ASSERT_EQ(S_OK, subs[1]->ReplaceDrive(IdOf(DriveAt(subs[1], 1)), IdOf(DriveAt(subs[1], 3))));
    auto start = Calls("r7_startRebuild");
    ASSERT_EQ(1u, start.size());
    EXPECT_EQ(json::array({0, 2, 0}), start[0]["address"]);
}

TEST_F(DriveOps, ADriveARefreshDroppedIsNotUsed) {
    auto sub = LoadScenario(OneSubsystem(DriveList(5), {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})}));
    ASSERT_TRUE(sub);
    // Held across the refresh, so the test still has the old object after the tree has dropped it.
    auto gone = DriveAt(sub, 4);
    // Another physical drive now answers to PD id 4, and drive 1 has failed.
    std::vector<std::string> drives = DriveList(4);
    drives[1] = drives[1].substr(0, drives[1].size() - 1) + ",\"state\":\"failed\"}";
    drives.push_back(Drive(4, "OTHER"));
    SetScenario(OneSubsystem(drives, {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})}));
    // The scenario was exchanged beneath the loaded provider; this refresh is where it notices
    // that PD id 4 is a different drive.
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto other = DriveAt(sub, 4);
    ASSERT_FALSE(SameId(IdOf(gone), IdOf(other)));

    // The old object's PD id is the other drive's now: nothing may reach it through the old one.
    EXPECT_EQ(VDS_E_OBJECT_DELETED, gone->SetFlags(VDS_DRF_HOTSPARE));
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, sub->ReplaceDrive(IdOf(DriveAt(sub, 1)), IdOf(gone)));
    EXPECT_EQ(0u, Seen("r7_addSpare"));
    EXPECT_EQ(0u, Seen("r7_startRebuild"));
    EXPECT_EQ(0ul, Props(other).ulFlags);
    EXPECT_EQ(S_OK, sub->ReplaceDrive(IdOf(DriveAt(sub, 1)), IdOf(other)));
}

TEST_F(DriveOps, ReplacementIsSerialisedWithRefreshes) {
    // At rate 0 the rebuild makes no progress, so the LUN is sure to be rebuilding in the last
    // check, however long the threads take.
    SetScenario(OneSubsystem(DriveList(5), {Array(0, {0, 1, 2}, {Ld(0, "5", "100MiB")})}, "\"rebuildRate\":0"));
    ASSERT_EQ(S_OK, Load());
    auto sub = SubSystems().at(0);
    ASSERT_EQ(0u, mvsim_fail_drive(1, 1));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto oldDrive = DriveAt(sub, 1), newDrive = DriveAt(sub, 3);
    const VDS_OBJECT_ID oldId = IdOf(oldDrive), newId = IdOf(newDrive);

    // The thread counts failed refreshes instead of asserting, and the count is checked after the
    // join.
    std::atomic<bool> done{false};
    std::atomic<int> refreshFailures{0};
    std::thread refresher([&] {
        while (!done.load())
            if (FAILED(sub->Reenumerate())) ++refreshFailures;
    });
    HRESULT hr = sub->ReplaceDrive(oldId, newId);
    // The thread is stopped and joined before the first assertion that can leave the test.
    // Destroying a std::thread that is still joinable would end the process.
    done = true;
    refresher.join();
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0, refreshFailures.load());
    // Read without a further refresh by this thread: a refresh running beside the replacement must
    // not have put the older state back over the new one.
    auto newExtents = ExtentsOf(newDrive);
    ASSERT_GE(newExtents.size(), 1u);
    EXPECT_TRUE(newExtents[0].bUsed);
    ASSERT_EQ(S_OK, sub->Reenumerate());
    EXPECT_EQ(VDS_H_REBUILDING, Props(Luns(sub).at(0)).health);
}

TEST(RebuildType, FromTheReplacedDrivesStatusWord) {
    namespace OS = arraylib::OpStatus;
    constexpr uint8_t member = arraylib::PhyDrvInfo::kConfigMember;
    // The rows fix the order of the checks. Being an array member comes first: a free or spare
    // drive is refused even when dead or flagged. Then a member that is not online gives 0,
    // whatever else is set. Online, a predicted failure gives 2, flag 0x10 gives 1, and neither
    // means healthy.
    struct Case {
        const char* what;
        uint32_t statusWord;
        HRESULT hr;
        DWORD type;
    } cases[] = {
        {"dead member", OS::MakePhyDrvStatus(member, OS::PdDead, OS::ActNone, OS::CondFailed), S_OK, 0},
        {"dead and failing", OS::MakePhyDrvStatus(member, OS::PdDead, OS::ActNone, OS::CondPredictiveFailure), S_OK, 0},
        {"failing member", OS::MakePhyDrvStatus(member, OS::PdOnline, OS::ActNone, OS::CondPredictiveFailure), S_OK, 2},
        {"flagged member", OS::MakePhyDrvStatus(member, OS::PdOnline, OS::ActNone, OS::CondNone, 0x10), S_OK, 1},
        {"healthy member", OS::MakePhyDrvStatus(member, OS::PdOnline, OS::ActNone, OS::CondNone),
         VDS_E_MEMBER_IS_HEALTHY, 9},
        // A pulled member's position is rebuilt like a dead one's.
        {"missing member", OS::MakePhyDrvStatus(member, OS::PdMissing, OS::ActNone, OS::CondNone), S_OK, 0},
        {"flagged, not online", OS::MakePhyDrvStatus(member, OS::PdMissing, OS::ActNone, OS::CondNone, 0x10), S_OK,
         0},
        {"free and dead", OS::MakePhyDrvStatus(0, OS::PdDead, OS::ActNone, OS::CondFailed), VDS_E_OPERATION_DENIED,
         9},
        {"spare", OS::MakePhyDrvStatus(2, OS::PdOnline, OS::ActNone, OS::CondNone, 0x10), VDS_E_OPERATION_DENIED, 9},
    };
    for (const auto& c : cases) {
        // The rest of the record stays zero, so the answer depends on the status word alone.
        BYTE record[arraylib::kPhyDrvInfoReplySize] = {};
        arraylib::PhyDrvInfo::SetStatusWord(record, c.statusWord);
        // 9 is no rebuild type. The refused rows expect it back, which shows that a refusal leaves
        // the output untouched.
        DWORD type = 9;
        EXPECT_EQ(c.hr, CMorvaneSubSystem::_GetRebuildType(record, &type)) << c.what;
        EXPECT_EQ(c.type, type) << c.what;
    }
}

// ---------------------------------------------------------------- association maps, in this process

class Callback : public IUnknown {
public:
    // Offers no interface at all, so the provider has to load without any service from its
    // callback.
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
    // Counts but does not delete, because the object is a member of the fixture and is destroyed
    // with it. The count starts at 1 for the fixture's own hold.
    STDMETHOD_(ULONG, Release)() override { return --m_ref; }
    std::atomic<ULONG> m_ref{1};
};

// The provider's own objects in this process, over the same simulated array.
class DriveAssociations : public TreeFixture {
protected:
    // An ASSERT that fails here leaves only this function, and the test body goes on. That is why
    // the tests check m_sub for null right after calling Start.
    void Start(const std::string& scenario) {
        SetScenario(scenario);
        ASSERT_EQ(S_OK, CComObject<CMorvaneProvider>::CreateInstance(&m_p));
        // ATL's CreateInstance returns an object with a reference count of zero. This reference
        // keeps it alive until the Release in TearDown.
        m_p->AddRef();
        wchar_t machine[] = L"here";
        ASSERT_EQ(S_OK, m_p->OnLoad(machine, &m_callback));
        ASSERT_EQ(1u, m_p->m_SubSystems.size());
        // Borrowed from the provider's map without a reference of its own, so it must not be used
        // once the provider is unloaded.
        m_sub = static_cast<CMorvaneSubSystem*>(m_p->m_SubSystems.begin()->second.ptr);
    }
    void TearDown() override {
        // gtest calls TearDown even when Start failed partway, so the provider may not exist. It
        // is unloaded before its last reference goes, and the base fixture is taken down after it.
        if (m_p) {
            m_p->OnUnload(FALSE);
            m_p->Release();
        }
        TreeFixture::TearDown();
    }
    // Within this fixture the method hides the scenario helper Drive(id, name). It returns null,
    // with a failure recorded, when the id is not found.
    CMorvaneDrive* Drive(WORD id) {
        CMorvaneDrive* d = nullptr;
        EXPECT_EQ(S_OK, m_sub->GetDrive(id, &d));
        return d;
    }
    // Lists the keys in the map's own iteration order. The tests compare them with ascending
    // lists, so that order is checked as well. The map must not be null.
    static std::vector<unsigned> Keys(CPrvR7ObjectMap* m) {
        std::vector<unsigned> out;
        for (auto& [k, v] : *m) out.push_back(k);
        return out;
    }
    CComObject<CMorvaneProvider>* m_p = nullptr;
    CMorvaneSubSystem* m_sub = nullptr;
    Callback m_callback;
};

TEST_F(DriveAssociations, DrivesOfAConfigurationAndLunsOfADrive) {
    // The members 4, 1, 2, 3 and the LDs 4, 2 are listed out of order, so an ascending result
    // cannot simply be the order of the scenario.
    Start(OneSubsystem(DriveList(7),
                       {Array(0, {4, 1, 2, 3}, {Ld(4, "5", "100MiB"), Ld(2, "5", "100MiB")}),
                        Array(1, {5, 6}, {Ld(0, "1", "100MiB")})}));
    ASSERT_NE(nullptr, m_sub);
    struct Case {
        WORD pd;
        std::vector<unsigned> drives, luns;
    } cases[] = {
        {0, {0}, {}},                 // free: itself alone, no LUN
        {3, {1, 2, 3, 4}, {2, 4}},    // a member of the four-drive array
        {5, {5, 6}, {0}},
    };
    for (const auto& c : cases) {
        CMorvaneDrive* d = Drive(c.pd);
        ASSERT_NE(nullptr, d);
        // The map holds a reference on each drive in it, the asked drive included: the count is
        // one higher while the map exists and back at this value after its release.
        const ULONG refs = RefCount(d->GetVdsUnknown());
        CPrvR7ObjectMap* drives = nullptr;
        ASSERT_EQ(S_OK, d->GetAssociatedDrives(&drives)) << c.pd;
        EXPECT_EQ(c.drives, Keys(drives)) << c.pd;
        for (auto& [k, v] : *drives) {
            EXPECT_EQ(VDS_OT_DRIVE, v.type);
            // The key has to be the id of the object stored under it, not merely a number from the
            // right set.
            EXPECT_EQ(k, static_cast<CMorvaneDrive*>(v.ptr)->GetDriveId());
        }
        EXPECT_EQ(refs + 1, RefCount(d->GetVdsUnknown()));
        ReleaseR7ObjectMap(&drives);
        EXPECT_EQ(refs, RefCount(d->GetVdsUnknown()));

        CPrvR7ObjectMap* luns = nullptr;
        ASSERT_EQ(S_OK, d->GetAssociatedLuns(&luns)) << c.pd;
        // For the free drive 0 this is an empty map returned with S_OK, not a null pointer, so it
        // can be walked and released like the others.
        EXPECT_EQ(c.luns, Keys(luns)) << c.pd;
        for (auto& [k, v] : *luns) {
            EXPECT_EQ(VDS_OT_LUN, v.type);
            EXPECT_EQ(k, static_cast<CMorvaneLun*>(v.ptr)->GetLunId());
        }
        ReleaseR7ObjectMap(&luns);
    }
    EXPECT_EQ(E_POINTER, Drive(0)->GetAssociatedDrives(nullptr));
    EXPECT_EQ(E_POINTER, Drive(0)->GetAssociatedLuns(nullptr));
}

TEST_F(DriveAssociations, LunsThatShareADiskArrayAndTheDrivesOfALun) {
    Start(OneSubsystem(DriveList(6), {Array(0, {0, 1, 2}, {Ld(3, "5", "100MiB"), Ld(1, "5", "100MiB")}),
                                      Array(1, {4, 5}, {Ld(2, "1", "100MiB")})}));
    ASSERT_NE(nullptr, m_sub);
    // A LUN is listed among its own associates: LD 1 gives {1, 3}, and LD 2, alone on its array,
    // gives {2}. LDs 1 and 3 share array 0, so they must give identical answers.
    struct Case {
        WORD ld;
        std::vector<unsigned> luns, drives;
    } cases[] = {
        {1, {1, 3}, {0, 1, 2}},
        {3, {1, 3}, {0, 1, 2}},
        {2, {2}, {4, 5}},  // alone on its array
    };
    for (const auto& c : cases) {
        CMorvaneLun* lun = nullptr;
        ASSERT_EQ(S_OK, m_sub->GetLun(c.ld, &lun));
        CPrvR7ObjectMap* luns = nullptr;
        ASSERT_EQ(S_OK, lun->GetAssocaitedLuns(&luns)) << c.ld;
        EXPECT_EQ(c.luns, Keys(luns)) << c.ld;
        ReleaseR7ObjectMap(&luns);
        CPrvR7ObjectMap* drives = nullptr;
        ASSERT_EQ(S_OK, lun->QueryDrives(&drives)) << c.ld;
        EXPECT_EQ(c.drives, Keys(drives)) << c.ld;
        // Each map is released within its own pass, as the next pass starts with new pointers.
        ReleaseR7ObjectMap(&drives);
    }
}

}  // namespace
