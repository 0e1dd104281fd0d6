// Drive extents and plex extents over disk-array configurations that a healthy array never
// reports (more LDs than an array holds, another array's record, axles that disagree with their
// entry). This executable answers r7_getDiskArrayConfig itself with the configuration a test
// builds; the objects are made in-process, without a provider session.
#include "machine.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <arraylib/errlog.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "drive.h"
#include "lun.h"
#include "plex.h"
#include "provider.h"
#include "subsystem.h"

namespace AR = arraylib;

namespace {

// The reply the next r7_getDiskArrayConfig hands out.
std::vector<BYTE> g_reply;

// One LD entry for BuildReply. The stated drive count is kept apart from the axles so that a test
// can make the two contradict each other.
struct LdSpec {
    USHORT id;
    BYTE raid;
    USHORT numPhyDrv;                           // as the entry states it
    std::vector<std::vector<USHORT>> axles;     // PD ids per axle
    ULONGLONG perDrive;                         // sectors
    ULONGLONG start;                            // sectors
};

// Lays out a reply with a single array record: the reply header, the record header, then the LD
// entries back to back, each followed by its axles. The member size is in sectors, like the sizes
// in LdSpec.
void BuildReply(USHORT arrayId, ULONGLONG memberSize, const std::vector<LdSpec>& lds) {
    // The whole buffer is zeroed, so fields not set below read as 0. Each call also overwrites the
    // previous reply, so a pointer into it must be taken again after every build.
    g_reply.assign(AR::kDiskArrayCfgAllocSize, 0);
    BYTE* reply = g_reply.data();
    AR::DiskArrayCfgReply::SetMarker(reply, AR::kRecordMarker);
    AR::DiskArrayCfgReply::SetCount(reply, 1);
    BYTE* rec = reply + AR::DiskArrayCfgReply::kFirstOffset;
    size_t size = AR::DiskArrayCfg::kHeaderSize;
    BYTE* e = rec + AR::DiskArrayCfg::kEntriesOffset;
    for (const auto& l : lds) {
        // Axles differ in length with their number of drives, so an entry's size is its fixed part
        // plus the size of every axle. It also gives the distance to the next entry.
        size_t es = AR::LogDrvInArray::kFirstAxleOffset;
        for (auto& a : l.axles) es += AR::AxleInfo::SizeFor(a.size());
        AR::LogDrvInArray::SetEntrySize(e, (uint32_t)es);
        AR::LogDrvInArray::SetLdId(e, l.id);
        AR::LogDrvInArray::SetRaidLevel(e, l.raid);
        AR::LogDrvInArray::SetStartSector(e, l.start);
        AR::LogDrvInArray::SetOpStatus(e, AR::OpStatus::MakeLogDrvStatus(AR::OpStatus::LdOnline, 0, 0));
        AR::LogDrvInArray::SetNumAxles(e, (uint16_t)l.axles.size());
        // Taken from the spec and not added up from the axles, which is what lets an entry state
        // five drives and list four.
        AR::LogDrvInArray::SetNumPhyDrv(e, l.numPhyDrv);
        BYTE* axle = e + AR::LogDrvInArray::kFirstAxleOffset;
        uint16_t number = 0;
        for (auto& a : l.axles) {
            AR::AxleInfo::SetAxleNumber(axle, number++);
            AR::AxleInfo::SetNumComponents(axle, (uint16_t)a.size());
            for (size_t j = 0; j < a.size(); ++j) {
                AR::AxleInfo::SetComponentSize(axle, j, l.perDrive);
                AR::AxleInfo::SetComponentPdId(axle, j, a[j]);
            }
            // The step uses this axle's own component count, since the next axle starts right
            // behind its last component.
            axle += AR::AxleInfo::SizeFor(a.size());
        }
        e += es;
        size += es;
    }
    // The record size is known only once every entry has been added, so the header is filled in
    // last.
    AR::DiskArrayCfg::SetRecordSize(rec, (uint32_t)size);
    AR::DiskArrayCfg::SetMarker(rec, AR::kRecordMarker);
    AR::DiskArrayCfg::SetReplyIndex(rec, 0);
    // The caller's id is stored as given, whatever array the drive under test belongs to; a
    // foreign record is made that way.
    AR::DiskArrayCfg::SetDiskArrayId(rec, arrayId);
    AR::DiskArrayCfg::SetNumLogDrv(rec, (uint16_t)lds.size());
    AR::DiskArrayCfg::SetMemberSize(rec, memberSize);
}

// Gives predictable ids that tests can compute again: drives use 0x1000 plus the PD id, LUNs
// 0x2000 plus the LD id, plexes 0x3000 and up. The fixed last byte keeps every id different from
// GUID_NULL.
GUID MakeId(uint32_t n) {
    GUID g{};
    g.Data1 = n;
    g.Data4[7] = 0x5A;
    return g;
}

// Makes inherited members public for the tests and adds no state, so the object behaves as the
// real drive does.
class TestDrive : public CMorvaneDrive {
public:
    using CMorvaneDrive::m_Extents;
    using CMorvaneDrive::m_nExtents;
    using CMorvaneDrive::m_PhyDrvInfo;
    using CMorvaneDrive::m_prop;
    using CMorvaneDrive::m_pSubSystem;
};

// The same opening for LUNs: a test sets the LD id, the object id and the subsystem by hand
// instead of through discovery.
class TestLun : public CMorvaneLun {
public:
    using CMorvaneLun::m_LogDrvInfo;
    using CMorvaneLun::m_prop;
    using CMorvaneLun::m_pSubSystem;
};

// A subsystem with no session, drives 0..n-1 and the LUNs the test adds, and a trace log.
class ArrayRules : public ::testing::Test {
protected:
    // The log is created before any object, so whatever the objects trace goes to this test's
    // file. The handle in use before is saved, because the log is global to the process.
    void SetUp() override {
        m_dir = mvtest::MakeTempDir("mvrules");
        namespace P = AR::LogHandlerParam;
        BYTE param[P::kSize] = {};
        P::SetFileOutput(param, 1);
        P::SetLevel(param, 3);
        m_path = m_dir + "/trace.log";
        P::SetPath(param, m_path.c_str());
        P::SetName(param, "rules");
        m_savedLog = g_hLog;
        createErrorHandler(&g_hLog, param);

        ASSERT_EQ(S_OK, CComObject<CMorvaneProvider>::CreateInstance(&m_provider));
        // CreateInstance returns an object with a reference count of zero; this is the fixture's
        // own reference, given back in TearDown.
        m_provider->AddRef();
        ASSERT_EQ(S_OK, CComObject<CMorvaneSubSystem>::CreateInstance(&m_sub));
        m_sub->AddRef();
        m_sub->SetAddress(0, 1);
    }
    void TearDown() override {
        // The drives hold the subsystem; its Dispose lets the children go, as discovery does.
        m_sub->Dispose();
        m_sub->Release();
        m_provider->Release();
        // The log goes after the objects, which may still trace while they are released, and
        // before the directory that holds its file is deleted.
        destroyErrorHandler(&g_hLog);
        g_hLog = m_savedLog;
        std::error_code ec;
        // The error_code form does not throw, so a file that cannot be deleted does not break the
        // teardown.
        std::filesystem::remove_all(m_dir, ec);
        // An empty reply makes the replaced library call fail, so no test can run on the array of
        // the one before it.
        g_reply.clear();
    }
    // Puts a drive in the subsystem's map without discovery: only the PD id, the array id and the
    // status word of its record are set. The returned pointer is borrowed, since the reference
    // belongs to the map. Use each PD id once per test.
    TestDrive* AddDrive(USHORT pd, BYTE config, USHORT array) {
        CComObject<TestDrive>* d = nullptr;
        EXPECT_EQ(S_OK, CComObject<TestDrive>::CreateInstance(&d));
        d->AddRef();  // the subsystem map's
        AR::PhyDrvInfo::SetPdId(d->m_PhyDrvInfo, pd);
        AR::PhyDrvInfo::SetDiskArrayId(d->m_PhyDrvInfo, array);
        AR::PhyDrvInfo::SetStatusWord(d->m_PhyDrvInfo,
                                      AR::OpStatus::MakePhyDrvStatus(config, AR::OpStatus::PdOnline, 0, 0));
        d->m_prop.id = MakeId(0x1000 + pd);
        ObjectTypeAndPtr v;
        v.type = VDS_OT_DRIVE;
        v.ptr = d;
        m_sub->m_Drives[pd] = v;
        return d;
    }
    // Registers a LUN under its LD id, which is how a drive finds the LUN for each LD of its
    // array. Leaving one out gives an LD that the subsystem does not know.
    TestLun* AddLun(USHORT ld) {
        CComObject<TestLun>* l = nullptr;
        EXPECT_EQ(S_OK, CComObject<TestLun>::CreateInstance(&l));
        l->AddRef();  // the subsystem map's
        AR::LogDrvInfo::SetLdId(l->m_LogDrvInfo, ld);
        l->m_prop.id = MakeId(0x2000 + ld);
        ObjectTypeAndPtr v;
        v.type = VDS_OT_LUN;
        v.ptr = l;
        m_sub->m_Luns[ld] = v;
        return l;
    }
    // The drive asks the subsystem for LUNs: it holds a reference on it, as a built drive does.
    void Attach(TestDrive* d) {
        m_sub->GetVdsUnknown()->AddRef();
        d->m_pSubSystem = m_sub;
    }
    // Flushes first so that buffered lines are in the file. The result is the whole log since
    // SetUp, so a test that loops over cases must look for text that differs from case to case.
    std::string Trace() const {
        flushErrorHandler(g_hLog);
        std::ifstream in(m_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string m_dir, m_path;
    uint32_t m_savedLog = 0;
    CComObject<CMorvaneProvider>* m_provider = nullptr;
    CComObject<CMorvaneSubSystem>* m_sub = nullptr;
};

}  // namespace

// Defined under the library function's name, so the drive code calls this one. Which array was
// asked for is ignored. With no reply built it returns an error; otherwise it copies at most the
// caller's buffer size and returns 0 for success.
extern "C" uint32_t r7_getDiskArrayConfig(uint32_t, uint32_t, uint32_t, const void*, void* reply, uint32_t size) {
    if (g_reply.empty()) return 0x101F;
    std::memcpy(reply, g_reply.data(), std::min<size_t>(size, g_reply.size()));
    return 0;
}

TEST_F(ArrayRules, OnlyThe32FirstLogicalDrivesOfAnArrayAreRecorded) {
    TestDrive* d = AddDrive(0, 1, 3);
    Attach(d);
    std::vector<LdSpec> lds;
    for (USHORT i = 0; i < 33; ++i) {
        // Each LD takes 1000 sectors and starts where the one before it ends, so the array has no
        // gaps.
        lds.push_back({i, 0x01, 2, {{0, 1}}, 1000, 1000ull * i});
        // Every LD has its LUN, so a missing LUN cannot be the reason why the last one is left
        // out.
        AddLun(i);
    }
    BuildReply(3, 40000, lds);
    // Having too many LDs is not an error: the surplus is skipped and the call succeeds.
    ASSERT_EQ(S_OK, d->InitializeExtents());
    // 32 used extents plus one free extent.
    ASSERT_EQ(33, d->m_nExtents);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(d->m_Extents[i].bUsed);
        // 1000 sectors of 512 bytes.
        EXPECT_EQ(512000u, d->m_Extents[i].ullSize);
        EXPECT_TRUE(IsEqualGUID(MakeId(0x2000 + i), d->m_Extents[i].LunId)) << i;
        EXPECT_TRUE(IsEqualGUID(d->m_prop.id, d->m_Extents[i].id));
    }
    // The 33rd LD takes no entry; the free space after all 33 does.
    EXPECT_FALSE(d->m_Extents[32].bUsed);
    EXPECT_EQ((40000u - 33000u) * 512, d->m_Extents[32].ullSize);
}

TEST_F(ArrayRules, AnotherArraysRecordAddsNothing) {
    TestDrive* d = AddDrive(0, 1, 3);
    Attach(d);
    AddLun(0);
    // The drive belongs to array 3 and the record says 5. LUN 0 exists, so the array id is the
    // only thing wrong.
    BuildReply(5, 40000, {{0, 0x01, 2, {{0, 1}}, 1000, 0}});
    EXPECT_EQ(E_FAIL, d->InitializeExtents());
    // Unlike an unknown LD, a foreign record leaves not even a free extent, because its member
    // size says nothing about this drive.
    EXPECT_EQ(0, d->m_nExtents);
    EXPECT_NE(std::string::npos, Trace().find("expect array 3, found 5"));
}

TEST_F(ArrayRules, UnknownLogicalDriveEndsTheWalkAndKeepsTheFreeSpace) {
    TestDrive* d = AddDrive(0, 1, 3);
    Attach(d);
    AddLun(0);
    AddLun(2);
    // LUN 1 is missing between two known ones, so the test can tell stopping at LD 1 from skipping
    // it.
    BuildReply(3, 10000, {{0, 0x01, 2, {{0, 1}}, 1000, 0},
                          {1, 0x01, 2, {{0, 1}}, 1000, 1000},
                          {2, 0x01, 2, {{0, 1}}, 1000, 2000}});
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, d->InitializeExtents());
    // LD 0 and the free space. LD 2 is not recorded although its LUN exists, and the error is
    // returned along with the extents that were kept.
    ASSERT_EQ(2, d->m_nExtents);
    EXPECT_TRUE(d->m_Extents[0].bUsed);
    EXPECT_FALSE(d->m_Extents[1].bUsed);
    // The free space subtracts all three LDs, recorded or not: 10000 - 3000 = 7000 sectors.
    EXPECT_EQ(7000u * 512, d->m_Extents[1].ullSize);
    EXPECT_NE(std::string::npos, Trace().find("m_pSubSystem->GetLun(LdId 1) failed"));
}

TEST_F(ArrayRules, PlexExtentsThatDisagreeWithTheirEntryFail) {
    // Every PD id used in the axles below has a drive, so a failure comes from the counts and not
    // from a drive that cannot be found.
    for (USHORT pd = 0; pd < 8; ++pd) AddDrive(pd, 1, 3);
    // The first two cases compare the stated count with the sum over all axles: 4 against 5, and 3
    // + 3 against 4. For RAID 10, four drives on two sides make two per side, but axle 1 has
    // three. In the last, plex 1 of a mirror needs a second drive and the axle has one.
    struct Case {
        const char* what;
        USHORT index;
        LdSpec ld;
        const char* line;
    } cases[] = {
        {"RAID 5 entry of five drives, axle of four", 0, {0, 0x05, 5, {{0, 1, 2, 3}}, 100, 0},
         "actual (4) comp devices less than expected (5)"},
        {"RAID 5 entry of four drives, axles of six", 0, {0, 0x05, 4, {{0, 1, 2}, {3, 4, 5}}, 100, 0},
         "actual (6) comp devices more than expected (4)"},
        {"RAID 10 side of three drives", 1, {0, 0x10, 4, {{0, 1}, {2, 3, 4}}, 100, 0},
         "num of comp 2, num pd in axle 3"},
        {"mirror without a second drive", 1, {0, 0x01, 2, {{0}}, 100, 0}, "plex index 1, num pd 1"},
    };
    for (const auto& c : cases) {
        BuildReply(3, 10000, {c.ld});
        // Points into the reply, so it is computed after BuildReply in each pass.
        const BYTE* entry = g_reply.data() + AR::DiskArrayCfgReply::kFirstOffset + AR::DiskArrayCfg::kEntriesOffset;
        CComObject<TestLun>* lun = nullptr;
        ASSERT_EQ(S_OK, CComObject<TestLun>::CreateInstance(&lun));
        // This LUN is in no map, so the test holds its only reference apart from the one a plex
        // takes. That makes the count returned by the last Release meaningful.
        lun->AddRef();
        m_sub->GetVdsUnknown()->AddRef();
        lun->m_pSubSystem = m_sub;
        CComObject<CMorvaneLunPlex>* plex = nullptr;
        ASSERT_EQ(S_OK, CComObject<CMorvaneLunPlex>::CreateInstance(&plex));
        plex->AddRef();
        GUID id = MakeId(0x3000);
        EXPECT_EQ(E_UNEXPECTED, plex->Initialize(&id, m_provider, lun, c.index, entry)) << c.what;
        // A failed plex keeps nothing: no extents, no registration, no reference on its LUN.
        EXPECT_EQ(0, plex->GetExtentCount()) << c.what;
        EXPECT_EQ(0u, m_provider->m_Objects.count(id)) << c.what;
        // The log still holds the lines of earlier cases; the check works because each case
        // expects a different text.
        EXPECT_NE(std::string::npos, Trace().find(c.line)) << c.what;
        plex->Release();
        EXPECT_EQ(0u, lun->Release()) << c.what;
    }
}

TEST_F(ArrayRules, ConsistentPlexExtentsFollowTheAxles) {
    for (USHORT pd = 0; pd < 8; ++pd) AddDrive(pd, 1, 3);
    // The drive ids start at 4, so an extent built from a position in the axle instead of the PD
    // id stored there would show the wrong drive.
    BuildReply(3, 10000, {{0, 0x10, 4, {{4, 5}, {6, 7}}, 100, 0}});
    const BYTE* entry = g_reply.data() + AR::DiskArrayCfgReply::kFirstOffset + AR::DiskArrayCfg::kEntriesOffset;
    CComObject<TestLun>* lun = nullptr;
    ASSERT_EQ(S_OK, CComObject<TestLun>::CreateInstance(&lun));
    lun->AddRef();
    m_sub->GetVdsUnknown()->AddRef();
    lun->m_pSubSystem = m_sub;
    lun->m_prop.id = MakeId(0x2222);
    CComObject<CMorvaneLunPlex>* plex = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMorvaneLunPlex>::CreateInstance(&plex));
    plex->AddRef();
    GUID id = MakeId(0x3001);
    // Index 1 selects the second axle, drives 6 and 7.
    ASSERT_EQ(S_OK, plex->Initialize(&id, m_provider, lun, 1, entry));
    ASSERT_EQ(2, plex->GetExtentCount());
    EXPECT_TRUE(IsEqualGUID(MakeId(0x1000 + 6), plex->GetExtents()[0].id));
    EXPECT_TRUE(IsEqualGUID(MakeId(0x1000 + 7), plex->GetExtents()[1].id));
    // The extents carry the id of the LUN that owns the plex.
    EXPECT_TRUE(IsEqualGUID(MakeId(0x2222), plex->GetExtents()[1].LunId));
    EXPECT_EQ(100u * 512, plex->GetExtents()[0].ullSize);
    EXPECT_EQ(1u, m_provider->m_Objects.count(id));
    // Dropping the last reference takes the plex out of the provider's object table and gives back
    // its reference on the LUN, so the LUN's own release then reaches zero.
    plex->Release();
    EXPECT_EQ(0u, m_provider->m_Objects.count(id));
    EXPECT_EQ(0u, lun->Release());
}
