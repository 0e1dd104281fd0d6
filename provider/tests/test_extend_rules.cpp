// The migration request of a LUN extension and its sizing, on plain LogDrvInfo records: the
// MigrateParam block is read back field by field with the arraylib accessors. The progress
// query is answered by this executable itself (r7_getMigrationProgress below), with replies
// the simulated array never gives.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include <arraylib/records.h>

#include <comrt/atl.h>

#include "async.h"
#include "lun.h"
#include "lun_extend.h"
#include "subsystem.h"

namespace LDI = arraylib::LogDrvInfo;
namespace MP = arraylib::MigrateParam;
namespace MLD = arraylib::MigrateLdCfg;
namespace MPD = arraylib::MigratePdCfg;

namespace {

struct Ld {
    std::array<BYTE, LDI::kSize> rec{};
    Ld(USHORT id, BYTE raid, USHORT axles, USHORT drives, ULONGLONG sectors, USHORT array = 7) {
        LDI::SetLdId(rec.data(), id);
        LDI::SetRaidLevel(rec.data(), raid);
        LDI::SetNumAxles(rec.data(), axles);
        LDI::SetNumPhyDrv(rec.data(), drives);
        LDI::SetCapacity(rec.data(), sectors);
        LDI::SetDiskArrayId(rec.data(), array);
        LDI::SetLayoutParam(rec.data(), 128);
    }
};

std::vector<const BYTE*> Records(const std::vector<Ld>& lds) {
    std::vector<const BYTE*> out;
    for (auto& l : lds) out.push_back(l.rec.data());
    return out;
}

// A MigrateParam with guard bytes behind it: nothing may be written past its 5144 bytes.
struct Block {
    static constexpr size_t kGuard = 64;
    std::vector<BYTE> bytes = std::vector<BYTE>(MP::kSize + kGuard, 0);
    BYTE* data() { return bytes.data(); }
    bool GuardIntact() const {
        for (size_t i = MP::kSize; i < bytes.size(); ++i)
            if (bytes[i] != 0) return false;
        return true;
    }
};

const USHORT kNoCandidates[1] = {0xFFFF};

}  // namespace

TEST(ExtendTargetLayout, FollowsTheLibrarysRulesForTheNewDriveCount) {
    struct Case {
        BYTE raid;
        USHORT axles;
        USHORT n;
        USHORT wantRaid;
        USHORT wantAxles;
    } cases[] = {
        {arraylib::kRaid5, 1, 4, 0x05, 1},    // still runs on 4 drives: kept
        {arraylib::kRaid5, 1, 17, 0x50, 2},   // RAID 5 stops at 16 drives
        {arraylib::kRaid5, 1, 20, 0x50, 2},   // one axle per started group of 16, at least two
        {arraylib::kRaid1, 1, 4, 0x10, 2},    // a mirror of four drives is RAID 10
        {arraylib::kRaid0, 1, 5, 0x00, 1},
        {arraylib::kRaid50, 2, 40, 0x50, 3},  // two axles cannot carry 40 drives: the library picks
        {0x5F, 1, 4, 0x00, 1},                // a code the library does not know
    };
    for (const Case& c : cases) {
        Ld ld(0, c.raid, c.axles, 3, 1000);
        USHORT raid = 0xAAAA, axles = 0xAAAA;
        CMorvaneSubSystem::ExtendLun_GetTargetRaid(ld.rec.data(), c.n, &raid, &axles);
        EXPECT_EQ(c.wantRaid, raid) << "raid 0x" << std::hex << (int)c.raid << std::dec << " on " << c.n;
        EXPECT_EQ(c.wantAxles, axles) << "raid 0x" << std::hex << (int)c.raid << std::dec << " on " << c.n;
    }
}

TEST(ExtendMigrateParam, GrowthWithinTheArrayIsOneEntryWithoutAddedDrives) {
    std::vector<Ld> lds{Ld(3, arraylib::kRaid5, 1, 3, 1000)};
    auto recs = Records(lds);
    Block b;
    USHORT entries = 0;
    ASSERT_EQ(S_OK, ExtendBuildMigrateParam(b.data(), 3, recs.data(), recs.size(), 1, 3, kNoCandidates, 0, &entries));
    EXPECT_EQ(1, entries);
    EXPECT_EQ(7u, MP::DiskArrayId(b.data()));
    EXPECT_EQ(1u, MP::NumLdCfg(b.data()));
    EXPECT_EQ(0u, MP::NumPd(b.data()));
    const BYTE* e = MP::LdCfg(b.data(), 0);
    EXPECT_EQ(3u, MLD::LdId(e));
    EXPECT_EQ(1, MLD::Expansion(e));
    EXPECT_EQ(1001u, MLD::NewCapacity(e));  // one byte more is one sector more
    EXPECT_EQ(0xFFFF, MLD::NewRaidLevel(e));
    EXPECT_EQ(0, MLD::NewAxles(e));
    EXPECT_EQ(0xFFFFFFFFu, MLD::Reserved14(e));
    // Whole sectors are not rounded up.
    ASSERT_EQ(S_OK, ExtendBuildMigrateParam(b.data(), 3, recs.data(), recs.size(), 1024, 3, kNoCandidates, 0, &entries));
    EXPECT_EQ(1002u, MLD::NewCapacity(MP::LdCfg(b.data(), 0)));
}

TEST(ExtendMigrateParam, OtherLdsGetAnEntryOnlyWhenTheirLayoutChanges) {
    // The grown LD is first in LD id order but is not the first record; the neighbour on RAID 0
    // keeps its layout on 17 drives, the RAID 5 neighbour must become RAID 50.
    std::vector<Ld> lds{Ld(1, arraylib::kRaid0, 1, 16, 500), Ld(4, arraylib::kRaid5, 1, 16, 3000),
                        Ld(9, arraylib::kRaid5, 1, 16, 800)};
    auto recs = Records(lds);
    const USHORT added[] = {21};
    Block b;
    USHORT entries = 0;
    ASSERT_EQ(S_OK, ExtendBuildMigrateParam(b.data(), 4, recs.data(), recs.size(), 512 * 10, 17, added, 1, &entries));
    ASSERT_EQ(2, entries);
    EXPECT_EQ(2u, MP::NumLdCfg(b.data()));
    EXPECT_EQ(1u, MP::NumPd(b.data()));
    EXPECT_EQ(21u, MPD::PdId(MP::PdCfg(b.data(), 0)));

    const BYTE* grown = MP::LdCfg(b.data(), 0);
    EXPECT_EQ(4u, MLD::LdId(grown));
    EXPECT_EQ(1, MLD::Expansion(grown));
    EXPECT_EQ(3010u, MLD::NewCapacity(grown));
    EXPECT_EQ(0x50, MLD::NewRaidLevel(grown));
    EXPECT_EQ(2, MLD::NewAxles(grown));

    const BYTE* other = MP::LdCfg(b.data(), 1);
    EXPECT_EQ(9u, MLD::LdId(other));
    EXPECT_EQ(0, MLD::Expansion(other));
    EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, MLD::NewCapacity(other));
    EXPECT_EQ(0x50, MLD::NewRaidLevel(other));
    EXPECT_EQ(2, MLD::NewAxles(other));
    EXPECT_EQ(0xFFFFFFFFu, MLD::Reserved14(other));
}

TEST(ExtendMigrateParam, RefusesWhatTheBlockCannotHoldAndNeverWritesPastIt) {
    // 33 RAID 5 LDs on 16 drives, all of which must change level on 17: one entry too many.
    std::vector<Ld> lds;
    for (USHORT id = 0; id < 33; ++id) lds.emplace_back(id, arraylib::kRaid5, 1, 16, 100);
    auto recs = Records(lds);
    const USHORT added[] = {40};
    USHORT entries = 0;
    {
        Block b;
        EXPECT_EQ(VDS_E_NOT_SUPPORTED,
                  ExtendBuildMigrateParam(b.data(), 0, recs.data(), recs.size(), 512, 17, added, 1, &entries));
        EXPECT_EQ(0, entries);
        EXPECT_TRUE(b.GuardIntact());
    }
    {
        Block b;  // 32 are still described
        EXPECT_EQ(S_OK, ExtendBuildMigrateParam(b.data(), 0, recs.data(), 32, 512, 17, added, 1, &entries));
        EXPECT_EQ(32, entries);
        EXPECT_EQ(31u, MLD::LdId(MP::LdCfg(b.data(), 31)));
        EXPECT_TRUE(b.GuardIntact());
    }

    // Added drives: 256 fit, 257 do not.
    std::vector<USHORT> many(257);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<USHORT>(i);
    std::vector<Ld> one{Ld(2, arraylib::kRaid0, 1, 1, 100)};
    auto oneRec = Records(one);
    {
        Block b;
        EXPECT_EQ(S_OK, ExtendBuildMigrateParam(b.data(), 2, oneRec.data(), 1, 512, 255, many.data(), 256, &entries));
        EXPECT_EQ(256u, MP::NumPd(b.data()));
        EXPECT_EQ(255u, MPD::PdId(MP::PdCfg(b.data(), 255)));
        EXPECT_TRUE(b.GuardIntact());
    }
    {
        Block b;
        EXPECT_EQ(VDS_E_NOT_SUPPORTED,
                  ExtendBuildMigrateParam(b.data(), 2, oneRec.data(), 1, 512, 255, many.data(), 257, &entries));
        EXPECT_TRUE(b.GuardIntact());
    }
}

TEST(ExtendMigrateParam, NoEntryOrAWrappingCapacityIsRefused) {
    std::vector<Ld> lds{Ld(1, arraylib::kRaid5, 1, 3, 1000)};
    auto recs = Records(lds);
    Block b;
    USHORT entries = 0;
    // The LD to grow is not among the array's LDs.
    EXPECT_EQ(E_UNEXPECTED, ExtendBuildMigrateParam(b.data(), 5, recs.data(), 1, 512, 3, kNoCandidates, 0, &entries));
    // A capacity that would wrap round 64 bits.
    std::vector<Ld> huge{Ld(1, arraylib::kRaid0, 1, 1, 0xFFFFFFFFFFFF0000ull)};
    auto hugeRec = Records(huge);
    EXPECT_EQ(E_INVALIDARG, ExtendBuildMigrateParam(b.data(), 1, hugeRec.data(), 1, 0xFFFFFFFFFFFFFE00ull, 1,
                                                    kNoCandidates, 0, &entries));
}

TEST(ExtendMaxGrowth, WhatIsLeftOnTheSmallestMemberAndNeverAWrappedNumber) {
    // RAID 5 on 3 drives: 2 drives' worth of data. Members of 1000 sectors; the LUN holds 1000
    // (500 a member) and a neighbour 400 (200 a member): 800 a member can be the LUN's, 1600.
    Ld lun(0, arraylib::kRaid5, 1, 3, 1000);
    Ld neighbour(1, arraylib::kRaid5, 1, 3, 400);
    const BYTE* others[] = {neighbour.rec.data()};
    EXPECT_EQ(600ull * 512, ExtendMaxGrowth(lun.rec.data(), others, 1, 1000, 3));
    // With a fourth drive: 3 drives' worth; the neighbour takes 134 of each member.
    EXPECT_EQ((3ull * (1000 - 134) - 1000) * 512, ExtendMaxGrowth(lun.rec.data(), others, 1, 1000, 4));

    // The neighbours need more than a member holds.
    Ld big(1, arraylib::kRaid5, 1, 3, 2400);
    const BYTE* bigOthers[] = {big.rec.data()};
    EXPECT_EQ(0u, ExtendMaxGrowth(lun.rec.data(), bigOthers, 1, 1000, 3));
    // What is left is less than the LUN already has (members smaller than its layout).
    EXPECT_EQ(0u, ExtendMaxGrowth(lun.rec.data(), others, 1, 600, 3));
    // A neighbour whose level cannot run on the drive count.
    Ld mirror(1, arraylib::kRaid1, 1, 2, 100);
    const BYTE* mirrorOthers[] = {mirror.rec.data()};
    EXPECT_EQ(0u, ExtendMaxGrowth(lun.rec.data(), mirrorOthers, 1, 1000, 3));
    // Alone on its drives, the LUN takes all of them.
    EXPECT_EQ(1000ull * 512, ExtendMaxGrowth(lun.rec.data(), nullptr, 0, 1000, 3));
}

namespace {

// What the next r7_getMigrationProgress answers, and what it was asked.
struct ProgressReply {
    uint32_t status = 0;
    bool decodable = true;
    uint16_t percent = 0;
    uint32_t askedArray = 0xFFFFFFFF;
    uint32_t askedCount = 0;
    uint32_t askedSize = 0;
} g_progress;

class TestLun : public CMorvaneLun {
public:
    using CMorvaneLun::m_LogDrvInfo;
};

}  // namespace

extern "C" uint32_t r7_getMigrationProgress(uint32_t, uint32_t, uint32_t, const void* request, void* reply,
                                            uint32_t size) {
    namespace AR = arraylib;
    g_progress.askedArray = AR::ListRequest::FirstId(static_cast<const uint8_t*>(request));
    g_progress.askedCount = AR::ListRequest::Count(static_cast<const uint8_t*>(request));
    g_progress.askedSize = size;
    if (g_progress.status != 0) return g_progress.status;
    auto* rec = static_cast<uint8_t*>(reply);
    std::memset(rec, 0, size);
    if (g_progress.decodable && size >= AR::MigrationProgress::kSize) {
        AR::MigrationProgress::SetPercent(rec, g_progress.percent);
        AR::MigrationProgress::SetMarker(rec, AR::kRecordMarker);
        AR::MigrationProgress::SetReplyCount(rec, 1);
    }
    return 0;
}

TEST(ExtendProgress, RepliesBecomeProgressTheEndOrAFailure) {
    CComObject<CMorvaneSubSystem>* sub = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMorvaneSubSystem>::CreateInstance(&sub));
    sub->AddRef();
    sub->SetAddress(0, 1);
    CComObject<TestLun>* lun = nullptr;
    ASSERT_EQ(S_OK, CComObject<TestLun>::CreateInstance(&lun));
    lun->AddRef();
    LDI::SetDiskArrayId(lun->m_LogDrvInfo, 9);
    ExtendLunArg arg{};
    arg.pLun = lun;

    struct Case {
        uint32_t status;
        bool decodable;
        uint16_t percent;
        HRESULT want;
        ULONG wantPercent;
    } cases[] = {
        {0, true, 42, VDS_E_OPERATION_PENDING, 42},
        {0x10000, true, 0, S_OK, 100},           // no migration runs any more
        {0, false, 0, S_OK, 100},                // a reply without a record: taken as ended
        {0x2019, true, 0, E_FAIL, 7},            // the query failed: the percentage stays
    };
    for (const Case& c : cases) {
        g_progress = ProgressReply{};
        g_progress.status = c.status;
        g_progress.decodable = c.decodable;
        g_progress.percent = c.percent;
        ULONG percent = 7;
        EXPECT_EQ(c.want, sub->GetExtendLunProgress(&arg, &percent)) << "status 0x" << std::hex << c.status;
        EXPECT_EQ(c.wantPercent, percent) << "status 0x" << std::hex << c.status;
        EXPECT_EQ(9u, g_progress.askedArray);
        EXPECT_EQ(1u, g_progress.askedCount);
        EXPECT_EQ(0xE0u, g_progress.askedSize);
    }
    lun->Release();
    sub->Release();
}
