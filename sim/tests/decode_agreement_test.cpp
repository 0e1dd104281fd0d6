// The decoding library reads what this library writes: counts, locates, the
// disk-array walk and its free fragments, LMM entries, status words, and the
// RAID rules both sides apply.
#include <arraylib/decode.h>

#include "fixture.h"
#include "mvsim/rules.h"
#include "mvsim/status.h"

namespace {

using namespace arraylib;
namespace rules = mvsim::rules;

// Reads replies produced by the simulated library back through the decoding library and compares
// what comes out with known values. Most tests query the fixture's array through r7 calls, pass
// the raw reply buffer to a decod function, and check the record or number it yields. The pd_words
// and ld_words helpers split status words for the status test, where one array goes from healthy
// through failure, rebuild and forced offline, so its steps depend on their order. The last test
// needs no array: it compares the RAID arithmetic of both libraries over a grid of inputs.
class Decoded : public ArrayTest {};

TEST_F(Decoded, ListsAndLocates) {
    std::vector<uint8_t> req(InfoRequest::kSize), buf(kListReplyAllocSize);
    // Asks for one more than the 14 drives that exist, so the count read back has to come from the
    // reply and not from the request.
    InfoRequest::SetCount(req.data(), 15);
    ASSERT_EQ(r7_getPhyDrvInfo(0, 1, 0, req.data(), buf.data(), kListReplySize), 0u);
    uint32_t n = 0;
    ASSERT_EQ(decod_getBufferCountPhyDrvInfo(buf.data(), kListReplySize, &n), 0u);
    EXPECT_EQ(n, 14u);
    const uint8_t* rec = nullptr;
    // The plain locate does not insist on an exact drive id: given 8 it returns drive 15. The
    // precise form below finds drive 20 when given 20 and fails for 9, which no drive has.
    ASSERT_EQ(decod_locateBufferPhyDrvInfo(buf.data(), kListReplySize, 8, 0, &rec), 0u);
    EXPECT_EQ(PhyDrvInfo::PdId(rec), 15);
    ASSERT_EQ(decod_locateBufferPhyDrvInfoPrecise(buf.data(), kListReplySize, 20, 0, &rec), 0u);
    EXPECT_EQ(PhyDrvInfo::PdId(rec), 20);
    EXPECT_NE(decod_locateBufferPhyDrvInfoPrecise(buf.data(), kListReplySize, 9, 0, &rec), 0u);
    char text[64];
    // The locate just before this failed, so rec still has to point at drive 20 for the serial
    // number to match.
    ASSERT_EQ(decod_getStringPhyDrvSerialNo(PhyDrvInfo::SerialNo(rec), text, sizeof text), 0u);
    EXPECT_STREQ(text, "9QJ1B006");

    std::vector<uint8_t> lreq(ListRequest::kSize);
    ListRequest::SetCount(lreq.data(), 16);
    ASSERT_EQ(r7_getLogDrvInfo(0, 1, 0, lreq.data(), buf.data(), kListReplySize), 0u);
    ASSERT_EQ(decod_getBufferCountLogDrvInfo(buf.data(), kListReplySize, &n), 0u);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(decod_locateBufferLogDrvInfo(buf.data(), kListReplySize, 2, &rec), 0u);
    ASSERT_EQ(decod_getStringWWN(LogDrvInfo::Wwn(rec), text, sizeof text), 0u);
    EXPECT_STREQ(text, "6001565301000003");
    // An empty list: no record past the last LD.
    ListRequest::SetFirstId(lreq.data(), 3);
    ASSERT_EQ(r7_getLogDrvInfo(0, 1, 0, lreq.data(), buf.data(), kListReplySize), 0u);
    // n still holds 3 from the earlier count, so reading 0 here shows that an empty list succeeds
    // and writes its count.
    ASSERT_EQ(decod_getBufferCountLogDrvInfo(buf.data(), kListReplySize, &n), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(decod_locateBufferLogDrvInfo(buf.data(), kListReplySize, 3, &rec), 0u);
}

TEST_F(Decoded, DiskArrayWalkAndFreeFragments) {
    ASSERT_EQ(delLd(0), 0u);   // a hole before LD 1
    auto buf = arrayCfg(0);
    const uint8_t* cfg = nullptr;
    uint32_t cfgSize = 0;
    ASSERT_EQ(decod_locateBufferNextDiskArrayCfg(buf.data(), kDiskArrayCfgReplySize, 0, &cfg, &cfgSize), 0u);
    EXPECT_EQ(DiskArrayCfg::DiskArrayId(cfg), 0);
    const uint8_t* e = nullptr;
    // Offset 0 starts the walk at the first LD entry, which is LD 1 now that LD 0 is deleted.
    ASSERT_EQ(decod_locateBufferNextLogDrvInDiskArray(cfg, cfgSize, 0, &e), 0u);
    EXPECT_EQ(LogDrvInArray::LdId(e), 1);
    // The walk continues from the offset of the last entry, measured from the start of the
    // configuration record rather than of the reply buffer.
    uint32_t off = static_cast<uint32_t>(e - cfg);
    EXPECT_NE(decod_locateBufferNextLogDrvInDiskArray(cfg, cfgSize, off, &e), 0u) << "one LD left";
    std::vector<uint8_t> list(FreeFragmentList::kSize);
    ASSERT_EQ(decod_getDiskArrayFreeFragments(cfg, cfgSize, list.data()), 0u);
    ASSERT_EQ(FreeFragmentList::Count(list.data()), 2u);
    uint64_t member = DiskArrayCfg::MemberSize(cfg);
    // Space one member gives to each LD, in sectors: RAID 5 on four drives has three data shares,
    // rounded up. LD 0 has 390625000 sectors, so (390625000 + 2) / 3 = 130208334; LD 1 has
    // 195312500, giving 65104167.
    uint64_t per0 = (200000000000ull / 512 + 2) / 3, per1 = (100000000000ull / 512 + 2) / 3;
    // Fragments come in disk order: first the hole LD 0 left, then the tail behind LD 1. Their
    // sizes are in bytes per member, hence the factor of 512.
    EXPECT_EQ(FreeFragmentList::EntrySize(list.data(), 0), per0 * 512);
    EXPECT_EQ(FreeFragmentList::EntrySize(list.data(), 1), (member - per0 - per1) * 512);
    // The free space the array reports through the largest new LD it takes.
    ASSERT_EQ(addLd(0, kRaid5, 5, 0), 0u);
    auto l = ld(5);
    // Size 0 in addLd asks for the largest LD. An LD must fit in one fragment, so its share per
    // member equals the larger of the two and not their sum.
    EXPECT_EQ(LogDrvInfo::Capacity(l.data()) / 3, std::max(per0, member - per0 - per1));
}

TEST_F(Decoded, LmmEntriesAndSettings) {
    auto t = lmm();
    uint32_t n = 0;
    ASSERT_EQ(decod_getNumOfLMMEntry(t.data(), &n), 0u);
    EXPECT_EQ(n, 2u);
    uint8_t* e = nullptr;
    ASSERT_EQ(decod_locateBufferLMMEntry(t.data(), 1, &e), 0u);
    EXPECT_EQ(LmmEntry::MapLdId(e, 0), 1);
    std::vector<uint8_t> req(CtrlSettingsRequest::kSize), set(kCtrlSettingsReplySize);
    CtrlSettingsRequest::SetCount(req.data(), 1);
    ASSERT_EQ(r7_getControllerSettings(0, 1, 0, req.data(), set.data(), kCtrlSettingsReplySize), 0u);
    uint8_t* rec = nullptr;
    ASSERT_EQ(decod_locateBufferCtrlSettings(set.data(), kCtrlSettingsReplySize, 0, 0, &rec), 0u);
    // rec points into set, so this edits the very buffer that is sent back on the next line.
    CtrlSettings::SetLmmEnabled(rec, 0);
    ASSERT_EQ(r7_setControllerSettings(0, 1, 0, req.data(), set.data(), kCtrlSettingsReplySize), 0u);
    ASSERT_EQ(r7_getControllerSettings(0, 1, 0, req.data(), set.data(), kCtrlSettingsReplySize), 0u);
    EXPECT_EQ(CtrlSettings::LmmEnabled(set.data()), 0);
}

// Splits a drive's status word into three values. By the checks below, slot 0 holds the main state
// and slot 2 a further condition. n tells the decoder how many slots there are, and the zeroed
// array keeps a failed decode from returning garbage. EXPECT is used because ASSERT needs a void
// function.
std::array<uint16_t, 3> pd_words(uint32_t w) {
    std::array<uint16_t, 3> v{};
    uint32_t n = 3;
    EXPECT_EQ(decod_getPhyDrvOpStatus(w, v.data(), &n), 0u);
    return v;
}
// The same split for an LD, where slot 1 carries the activity under way, such as a rebuild.
std::array<uint16_t, 3> ld_words(uint32_t w) {
    std::array<uint16_t, 3> v{};
    uint32_t n = 3;
    EXPECT_EQ(decod_getLogDrvOpStatus(w, v.data(), &n), 0u);
    return v;
}

TEST_F(Decoded, StatusWordsSayWhatHappens) {
    EXPECT_EQ(pd_words(PhyDrvInfo::StatusWord(drive(0).data()))[0], OpStatus::kOnline);
    EXPECT_EQ(decod_checkPhyDrvForRebuild(PhyDrvInfo::StatusWord(drive(6).data())), 0u) << "free and online";
    EXPECT_EQ(decod_checkPhyDrvForRebuild(PhyDrvInfo::StatusWord(drive(20).data())), 0u) << "a spare";
    EXPECT_NE(decod_checkPhyDrvForRebuild(PhyDrvInfo::StatusWord(drive(0).data())), 0u) << "a member";

    // A rebuild at a percent per 100 s of array time: still running when read below.
    reload(R"({"subsystems":[{"wwn":"2000001B4D560001","rebuildRate":0.01,
      "controllers":[{"id":0,"wwn":"2000001B4D560010"}],
      "drives":[{"id":0,"capacity":"10GiB"},{"id":1,"capacity":"10GiB","state":"predictive failure"},
                {"id":2,"capacity":"10GiB"},{"id":3,"capacity":"10GiB"},{"id":4,"capacity":"10GiB"}],
      "arrays":[{"id":0,"drives":[0,1,2],"lds":[{"id":0,"raid":5,"size":"1GiB"}]}]}]})");
    // A failing drive stays online as a member; only slot 2 tells of the predicted failure.
    auto w = pd_words(PhyDrvInfo::StatusWord(drive(1).data()));
    EXPECT_EQ(w[0], OpStatus::kOnline);
    EXPECT_EQ(w[2], OpStatus::kPredictiveFailure) << "rebuild type 2";
    EXPECT_EQ(ld_words(LogDrvInfo::OpStatus(ld(0).data()))[2], 5) << "a member is failing";

    ASSERT_EQ(mvsim_fail_drive(1, 2), 0u);
    w = pd_words(PhyDrvInfo::StatusWord(drive(2).data()));
    EXPECT_EQ(w[0], OpStatus::kDead) << "rebuild type 0";
    // RAID 5 survives one dead member, so the LD turns critical. Slot 2 keeps its 5 because drive
    // 1 is still failing.
    auto l = ld_words(LogDrvInfo::OpStatus(ld(0).data()));
    EXPECT_EQ(l[0], OpStatus::kCritical);
    EXPECT_EQ(l[2], 5);

    std::vector<uint8_t> b(RebuildParam::kSize);
    RebuildParam::SetDiskArrayId(b.data(), 0);
    // Sequence number 2 is the dead member's place, counted from 0 in the array's drives 0, 1, 2.
    // Free drive 3 is put there.
    RebuildParam::SetSeqNo(b.data(), 2);
    RebuildParam::SetPdId(b.data(), 3);
    ASSERT_EQ(r7_startRebuild(0, 1, 0, b.data()), 0u);
    l = ld_words(LogDrvInfo::OpStatus(ld(0).data()));
    EXPECT_EQ(l[0], OpStatus::kOnline);
    EXPECT_EQ(l[1], OpStatus::kRebuilding) << "what the LUN shows as rebuilding";
    EXPECT_EQ(pd_words(PhyDrvInfo::StatusWord(drive(3).data()))[0], OpStatus::kRebuilding);

    mvsim_pull_drive(1, 4);
    EXPECT_EQ(pd_words(PhyDrvInfo::StatusWord(drive(4).data()))[0], OpStatus::kMissing);
    EXPECT_NE(decod_checkPhyDrvForRebuild(PhyDrvInfo::StatusWord(drive(4).data())), 0u);

    // Offline through the settings: the drive object's test of a down drive.
    std::vector<uint8_t> req(InfoRequest::kSize), set(kPhyDrvSettingsReplySize);
    InfoRequest::SetFirstId(req.data(), 0);
    InfoRequest::SetCount(req.data(), 1);
    ASSERT_EQ(r7_getPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), 0u);
    uint8_t* rec = nullptr;
    ASSERT_EQ(decod_locateBufferPhyDrvSettingsPrecise(set.data(), kPhyDrvSettingsReplySize, 0, 0, &rec), 0u);
    EXPECT_EQ(pd_words(PhyDrvSettings::StatusWord(rec))[0], OpStatus::kOnline);
    PhyDrvSettings::SetControlTarget(rec, 0);
    // The apply bit is added to the request bits just read, so those already set survive.
    PhyDrvSettings::SetControlRequest(rec, PhyDrvSettings::ControlRequest(rec) | PhyDrvSettings::kApplyBit);
    ASSERT_EQ(r7_setPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), 0u);
    ASSERT_EQ(r7_getPhyDrvSettings(0, 1, 0, req.data(), set.data(), kPhyDrvSettingsReplySize), 0u);
    EXPECT_EQ(pd_words(PhyDrvSettings::StatusWord(set.data()))[0], OpStatus::kDead);
    auto info = pd_words(PhyDrvInfo::StatusWord(drive(0).data()));
    EXPECT_EQ(info[0], OpStatus::kDead);
    // Slot 2 tells this drive from one that failed by itself, although both show as dead in slot
    // 0.
    EXPECT_EQ(info[2], OpStatus::kOfflineByRequest) << "offline and healthy";
}

TEST(RulesAgreement, BothLibrariesApplyTheSameRules) {
    const uint8_t levels[] = {kRaid0, kRaidSpan, kRaid1, kRaid3, kRaid5, kRaid10, kRaid50, kRaid51, kRaid55};
    for (uint8_t lv : levels)
        for (unsigned n = 1; n <= 40; ++n) {
            SCOPED_TRACE(testing::Message() << "level 0x" << std::hex << int(lv) << std::dec << " n " << n);
            EXPECT_EQ(decod_isSupportedRAIDLevel(lv, n) != 0, rules::supported(lv, n));
            uint16_t axles = 0;
            uint32_t st = decod_getAutoAxle(n, lv, &axles);
            // Axle counts are compared only where the level takes n drives; elsewhere the
            // decoder's status is left open.
            if (rules::supported(lv, n)) {
                EXPECT_EQ(st, 0u);
                EXPECT_EQ(axles, rules::auto_axles(lv, n));
            }
            for (uint16_t a = 1; a <= 4; ++a) {
                EXPECT_EQ(decod_isValidAxle(lv, a, n) != 0, rules::valid_axles(lv, a, n)) << "axles " << a;
                // Sizes are converted only for layouts both sides should accept, while validity
                // itself is compared for each axle count from 1 to 4.
                if (!rules::valid_axles(lv, a, n)) continue;
                // An odd number that is no multiple of 128 either (it leaves 21), so a difference
                // in rounding between the libraries shows.
                const uint64_t cap = 123456789;
                EXPECT_EQ(decod_convertLogSizeToPartitionSize(cap, n, lv, a, 128), rules::per_drive(cap, lv, a, n));
                EXPECT_EQ(decod_convertPartitionSizeToLogSize(cap, n, lv, a, 128), rules::capacity_of(cap, lv, a, n));
            }
        }
}

}  // namespace
