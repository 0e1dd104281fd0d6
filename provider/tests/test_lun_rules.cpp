// The LUN's and the plex's mapping rules on records built in-process.
#include <gtest/gtest.h>

#include <arraylib/records.h>

#include "lun.h"
#include "plex.h"

namespace OS = arraylib::OpStatus;
namespace LDI = arraylib::LogDrvInfo;
namespace LIA = arraylib::LogDrvInArray;
namespace CP = arraylib::CachePolicy;

// ---------------------------------------------------------------- mapping rules

TEST(LunRules, RaidLevelGivesLunType) {
    // Only level 0x00 is listed with several drive counts, because there the count decides: 1
    // drive gives SIMPLE, 2 and 5 give STRIPE. 0x5F and 0x02 have no LUN type of their own and
    // must map to UNKNOWN.
    struct Case {
        uint8_t raid;
        uint16_t drives;
        VDS_LUN_TYPE type;
    } cases[] = {
        {0x00, 1, VDS_LT_SIMPLE}, {0x00, 2, VDS_LT_STRIPE}, {0x00, 5, VDS_LT_STRIPE}, {0x01, 2, VDS_LT_MIRROR},
        {0x03, 3, VDS_LT_PARITY}, {0x05, 3, VDS_LT_PARITY}, {0x0A, 2, VDS_LT_SPAN},   {0x10, 4, VDS_LT_MIRROR},
        {0x50, 6, VDS_LT_PARITY}, {0x51, 6, VDS_LT_MIRROR}, {0x55, 6, VDS_LT_PARITY}, {0x5F, 4, VDS_LT_UNKNOWN},
        {0x02, 2, VDS_LT_UNKNOWN},
    };
    for (const auto& c : cases) {
        // A fresh zeroed record for each case keeps the fields of one row from leaking into the
        // next.
        BYTE rec[LDI::kSize] = {};
        LDI::SetRaidLevel(rec, c.raid);
        LDI::SetNumPhyDrv(rec, c.drives);
        VDS_LUN_PROP prop{};
        CMorvaneLun::MapType_MorvaneToVDS(rec, &prop);
        // The level is a uint8_t, which would stream as a character, so it is cast to int.
        // std::hex stays in force, so the drive count prints in hex as well.
        EXPECT_EQ(c.type, prop.type) << std::hex << int(c.raid) << " on " << c.drives;
    }
}

TEST(LunRules, StatusWordsGiveStatusAndHealth) {
    // With an online LD and a failing member, the RAID level picks the health: 0x00 and 0x0A give
    // FAILING, 0x05 and 0x01 give FAILING_REDUNDANCY. A critical LD still has status ONLINE, and a
    // rebuild does not lift its health above FAILED_REDUNDANCY. Migration alone leaves an online
    // LD HEALTHY.
    struct Case {
        uint8_t state, activity, condition, raid;
        VDS_LUN_STATUS status;
        VDS_HEALTH health;
    } cases[] = {
        // The rebuild test comes before the failing member.
        {OS::LdOnline, OS::ActRebuilding, OS::LdCondMemberFailing, 0x05, VDS_LS_ONLINE, VDS_H_REBUILDING},
        {OS::LdOnline, OS::ActNone, OS::LdCondMemberFailing, 0x00, VDS_LS_ONLINE, VDS_H_FAILING},
        {OS::LdOnline, OS::ActNone, OS::LdCondMemberFailing, 0x0A, VDS_LS_ONLINE, VDS_H_FAILING},
        {OS::LdOnline, OS::ActNone, OS::LdCondMemberFailing, 0x05, VDS_LS_ONLINE, VDS_H_FAILING_REDUNDANCY},
        {OS::LdOnline, OS::ActNone, OS::LdCondMemberFailing, 0x01, VDS_LS_ONLINE, VDS_H_FAILING_REDUNDANCY},
        {OS::LdOnline, OS::ActMigrating, OS::LdCondNone, 0x05, VDS_LS_ONLINE, VDS_H_HEALTHY},
        {OS::LdOnline, OS::ActNone, OS::LdCondNone, 0x00, VDS_LS_ONLINE, VDS_H_HEALTHY},
        {OS::LdCritical, OS::ActNone, OS::LdCondMemberFailing, 0x05, VDS_LS_ONLINE, VDS_H_FAILED_REDUNDANCY_FAILING},
        {OS::LdCritical, OS::ActRebuilding, OS::LdCondNone, 0x05, VDS_LS_ONLINE, VDS_H_FAILED_REDUNDANCY},
        {OS::LdOffline, OS::ActNone, OS::LdCondMemberFailing, 0x05, VDS_LS_OFFLINE, VDS_H_FAILED},
        {OS::LdUnknown, OS::ActNone, OS::LdCondNone, 0x05, VDS_LS_UNKNOWN, VDS_H_UNKNOWN},
    };
    for (const auto& c : cases) {
        BYTE rec[LDI::kSize] = {};
        LDI::SetRaidLevel(rec, c.raid);
        // State, activity and condition travel packed in one status value, so the mapper has to
        // take them apart again.
        LDI::SetOpStatus(rec, OS::MakeLogDrvStatus(c.state, c.activity, c.condition));
        VDS_LUN_PROP prop{};
        // A value preset here and checked after the call shows that the LUN mapping leaves the
        // transition state alone.
        prop.TransitionState = VDS_TS_EXTENDING;
        CMorvaneLun::MapStatusHealth_MorvaneToVDS(rec, &prop);
        EXPECT_EQ(c.status, prop.status) << int(c.state) << "/" << int(c.activity) << "/" << int(c.condition);
        EXPECT_EQ(c.health, prop.health) << int(c.state) << "/" << int(c.activity) << "/" << int(c.condition);
        EXPECT_EQ(VDS_TS_EXTENDING, prop.TransitionState);

        // A plex reports the status of the whole LD, with a transition state of its own.
        BYTE entry[0x200] = {};
        LIA::SetRaidLevel(entry, c.raid);
        // The status is copied from the LD record, so both mappers judge the same input and must
        // agree on health.
        LIA::SetOpStatus(entry, LDI::OpStatus(rec));
        VDS_LUN_PLEX_PROP plex{};
        CMorvaneLunPlex::MapStatusHealth_MorvaneToVDS(entry, &plex);
        // LUN status and plex status are different enum types; comparing them as int relies on
        // their matching numeric values.
        EXPECT_EQ((int)c.status, (int)plex.status);
        EXPECT_EQ(c.health, plex.health);
        // Rebuilding and migrating rows expect STABLE too; only an unknown LD state gives UNKNOWN.
        EXPECT_EQ(c.state == OS::LdUnknown ? VDS_TS_UNKNOWN : VDS_TS_STABLE, plex.TransitionState);
    }
}

TEST(LunRules, PlexTypeByRaidLevel) {
    // These results differ from the LUN's for the same level: 0x01 and 0x10 are MIRROR LUNs with
    // STRIPE plexes, and 0x51 is a MIRROR LUN with PARITY plexes. 0x5F has a plex type but no LUN
    // type, while 0x03 and 0x0A have it the other way round.
    struct Case {
        uint8_t raid;
        uint16_t drives;
        VDS_LUN_PLEX_TYPE type;
    } cases[] = {
        {0x00, 1, VDS_LPT_SIMPLE}, {0x00, 3, VDS_LPT_STRIPE}, {0x01, 2, VDS_LPT_STRIPE}, {0x10, 4, VDS_LPT_STRIPE},
        {0x5F, 4, VDS_LPT_STRIPE}, {0x05, 3, VDS_LPT_PARITY}, {0x50, 6, VDS_LPT_PARITY}, {0x51, 6, VDS_LPT_PARITY},
        {0x55, 6, VDS_LPT_PARITY}, {0x03, 3, VDS_LPT_UNKNOWN}, {0x0A, 2, VDS_LPT_UNKNOWN},
    };
    for (const auto& c : cases) {
        BYTE entry[0x200] = {};
        LIA::SetRaidLevel(entry, c.raid);
        LIA::SetNumPhyDrv(entry, c.drives);
        VDS_LUN_PLEX_PROP prop{};
        CMorvaneLunPlex::MapType_MorvaneToVDS(entry, &prop);
        EXPECT_EQ(c.type, prop.type) << std::hex << int(c.raid);
    }
}

TEST(LunRules, WriteThroughAttributeIsTheOnlyFlag) {
    BYTE rec[LDI::kSize] = {};
    VDS_LUN_PROP prop{};
    // 0x2 sets a bit other than bit 0 and must give no flag; 0xFF sets bit 0 among others and must
    // give that one flag alone.
    for (uint32_t attr : {0x0u, 0x2u, 0x1u, 0xFFu}) {
        LDI::SetAttributes(rec, attr);
        // The stale value proves that the mapping assigns the whole field: merely OR-ing a flag in
        // would leave 0x99 behind for attribute 0.
        prop.ulFlags = 0x99;
        CMorvaneLun::MapFlags_MorvaneToVDS(rec, &prop);
        EXPECT_EQ((attr & 1) ? (ULONG)VDS_LF_WRITE_THROUGH_CACHING_ENABLED : 0u, prop.ulFlags) << attr;
    }
}

TEST(LunRules, CachePolicyFromHints) {
    // A hint's value counts only when its mask bit is set: with mask 0, both values are TRUE and
    // the policy is still plain read cache with write-back. The last row shows that read-ahead and
    // write-through are chosen independently.
    struct Case {
        ULONGLONG mask;
        BOOL seqReads, writeThrough;
        DWORD policy;
    } cases[] = {
        {0, TRUE, TRUE, CP::kReadCache | CP::kWriteBack},
        {VDS_HINT_OPTIMIZEFORSEQUENTIALREADS, TRUE, FALSE, CP::kReadCache | CP::kReadAhead | CP::kWriteBack},
        {VDS_HINT_OPTIMIZEFORSEQUENTIALREADS, FALSE, FALSE, CP::kReadCache | CP::kWriteBack},
        // A hinted write-through selects write-back, and only a hinted FALSE selects write-through.
        {VDS_HINT_WRITETHROUGHCACHINGENABLED, FALSE, TRUE, CP::kReadCache | CP::kWriteBack},
        {VDS_HINT_WRITETHROUGHCACHINGENABLED, FALSE, FALSE, CP::kReadCache | CP::kWriteThru},
        {VDS_HINT_WRITETHROUGHCACHINGENABLED | VDS_HINT_OPTIMIZEFORSEQUENTIALREADS, TRUE, FALSE,
         CP::kReadCache | CP::kReadAhead | CP::kWriteThru},
    };
    for (const auto& c : cases) {
        VDS_HINTS h{};
        h.ullHintMask = c.mask;
        h.bOptimizeForSequentialReads = c.seqReads;
        h.bWriteThroughCachingEnabled = c.writeThrough;
        // The whole policy word is compared, so an extra bit fails the case just as a missing one
        // does.
        EXPECT_EQ(c.policy, CMorvaneLun::MapCachePolicy_VDSToMorvane(&h)) << std::hex << c.mask;
    }
}

