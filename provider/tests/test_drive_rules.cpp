// The drive's own rules (status mapping, flags, identity, extents arithmetic) on records and
// objects built in-process.
#include <gtest/gtest.h>

#include <cstring>

#include <arraylib/records.h>
#include <comrt/win.h>

#include "drive.h"

namespace OS = arraylib::OpStatus;
namespace PDI = arraylib::PhyDrvInfo;

namespace {

// The drive as the tests see inside it.
class TestDrive : public CMorvaneDrive {
public:
    using CMorvaneDrive::m_Extents;
    using CMorvaneDrive::m_nExtents;
    using CMorvaneDrive::m_PhyDrvInfo;
    using CMorvaneDrive::m_prop;
};

// Holds one reference on a drive that belongs to no subsystem. The reference is added by hand
// because CreateInstance leaves the count at zero. Use p where a plain pointer is needed, as in
// InSameConfiguration.
struct DriveObject {
    CComObject<TestDrive>* p = nullptr;
    DriveObject() {
        EXPECT_EQ(S_OK, CComObject<TestDrive>::CreateInstance(&p));
        p->AddRef();
    }
    ~DriveObject() { p->Release(); }
    TestDrive* operator->() { return p; }
};

}  // namespace

// ---------------------------------------------------------------- mapping rules

TEST(DriveStatus, StatusWordsGiveStatusAndHealth) {
    // State and condition decide together, and neither always wins. An online drive with a failed
    // condition is offline and failed, but one with CondOfflineByRequest stays online and healthy.
    // A dead drive counts as failed unless its condition is one of the offline ones tried here.
    // PdMissing with a failed condition keeps unknown health.
    struct Case {
        uint8_t state, condition;
        VDS_DRIVE_STATUS status;
        VDS_HEALTH health;
    } cases[] = {
        {OS::PdOnline, OS::CondNone, VDS_DRS_ONLINE, VDS_H_HEALTHY},
        {OS::PdOnline, OS::CondPredictiveFailure, VDS_DRS_ONLINE, VDS_H_FAILING},
        {OS::PdOnline, OS::CondFailed, VDS_DRS_OFFLINE, VDS_H_FAILED},
        {OS::PdOnline, OS::CondOffline, VDS_DRS_OFFLINE, VDS_H_HEALTHY},
        {OS::PdOnline, OS::CondOfflineByRequest, VDS_DRS_ONLINE, VDS_H_HEALTHY},
        {OS::PdRebuilding, OS::CondFailed, VDS_DRS_OFFLINE, VDS_H_FAILED},
        {OS::PdRebuilding, OS::CondNone, VDS_DRS_ONLINE, VDS_H_HEALTHY},
        {OS::PdPredictiveFailure, OS::CondOffline, VDS_DRS_ONLINE, VDS_H_FAILING},
        {OS::PdDead, OS::CondOfflineByRequest, VDS_DRS_OFFLINE, VDS_H_HEALTHY},
        {OS::PdDead, OS::CondOfflineFailed, VDS_DRS_OFFLINE, VDS_H_FAILED},
        {OS::PdDead, OS::CondNone, VDS_DRS_FAILED, VDS_H_FAILED},
        {OS::PdDead, OS::CondPredictiveFailure, VDS_DRS_FAILED, VDS_H_FAILED},
        {OS::PdMissing, OS::CondFailed, VDS_DRS_OFFLINE, VDS_H_UNKNOWN},
        {OS::PdStale, OS::CondNone, VDS_DRS_ONLINE, VDS_H_STALE},
        {OS::PdOfflineByRequest, OS::CondNone, VDS_DRS_UNKNOWN, VDS_H_UNKNOWN},
        {OS::PdUnknown, OS::CondPredictiveFailure, VDS_DRS_UNKNOWN, VDS_H_UNKNOWN},
    };
    for (const auto& c : cases) {
        // UpdateStatus is static and works on a bare record, so no drive object is needed and only
        // the status word is filled in.
        BYTE rec[PDI::kSize] = {};
        PDI::SetStatusWord(rec, OS::MakePhyDrvStatus(1, c.state, OS::ActNone, c.condition));
        VDS_DRIVE_PROP prop{};
        CMorvaneDrive::UpdateStatus(rec, &prop);
        EXPECT_EQ(c.status, prop.status) << "state " << int(c.state) << " condition " << int(c.condition);
        EXPECT_EQ(c.health, prop.health) << "state " << int(c.state) << " condition " << int(c.condition);
    }
}

TEST(DriveStatus, ConfigurationStateGivesFlagsAndAllocation) {
    // Configuration 1 alone counts as allocated, and 2 and 4 both mark a hot spare. Configuration
    // 3 is neither.
    struct Case {
        uint8_t config;
        ULONG flags;
        bool allocated;
    } cases[] = {{0, 0, false}, {1, 0, true}, {2, VDS_DRF_HOTSPARE, false}, {3, 0, false}, {4, VDS_DRF_HOTSPARE, false}};
    for (const auto& c : cases) {
        DriveObject d;
        PDI::SetStatusWord(d->m_PhyDrvInfo, OS::MakePhyDrvStatus(c.config, OS::PdOnline, 0, 0));
        // Starting with many bits set shows that UpdateFlags replaces the flags and does not just
        // add to them.
        d->m_prop.ulFlags = 0xFFFF;
        CMorvaneDrive::UpdateFlags(d->m_PhyDrvInfo, &d->m_prop);
        EXPECT_EQ(c.flags, d->m_prop.ulFlags) << int(c.config);
        EXPECT_EQ(c.allocated, d->IsAllocated()) << int(c.config);
        // The hot-spare flag is the only one in the table, so a nonzero value is enough to expect
        // a spare.
        EXPECT_EQ(c.flags != 0, d->IsSpare()) << int(c.config);
    }
}

TEST(DriveStatus, IsSameDriveComparesModelAndSerialOnly) {
    DriveObject d;
    PDI::SetModel(d->m_PhyDrvInfo, "MX-1");
    // These 24 characters fill the serial number up to its last byte, which is changed further
    // down.
    PDI::SetSerialNo(d->m_PhyDrvInfo, "AB12AB12AB12AB12AB12AB12");
    PDI::SetPdId(d->m_PhyDrvInfo, 4);
    BYTE rec[PDI::kSize] = {};
    std::memcpy(rec, d->m_PhyDrvInfo, sizeof(d->m_PhyDrvInfo));
    // The same disk may turn up under another id or on another bus, and it must still be
    // recognised.
    PDI::SetPdId(rec, 9);
    PDI::SetBus(rec, 1);
    EXPECT_EQ(S_OK, d->IsSameDrive(rec));
    // Turns the final '2' into '3'. A comparison that stopped one byte early would still call the
    // drives the same.
    PDI::SerialNo(rec)[23] ^= 1;  // the last serial-number byte
    // S_FALSE is a success code, so callers must compare with S_OK; SUCCEEDED would accept a
    // different drive.
    EXPECT_EQ(S_FALSE, d->IsSameDrive(rec));
}

TEST(DriveExtentRules, LargestUnusedExtent) {
    DriveObject d;
    PDI::SetStatusWord(d->m_PhyDrvInfo, arraylib::OpStatus::MakePhyDrvStatus(0, arraylib::OpStatus::PdOnline,
                                                                             arraylib::OpStatus::ActNone,
                                                                             arraylib::OpStatus::CondNone));
    // The largest extent, 100, is in use, and the largest free one is neither first nor last.
    // Taking the overall maximum, the first free or the last free extent would give 100, 3 or 5
    // instead of 7.
    const ULONGLONG sizes[] = {3, 100, 7, 5};
    const BOOL used[] = {FALSE, TRUE, FALSE, FALSE};
    // The drive keeps as many extents as it has, in a block of the task allocator.
    d->m_Extents = static_cast<VDS_DRIVE_EXTENT*>(CoTaskMemAlloc(4 * sizeof(VDS_DRIVE_EXTENT)));
    ASSERT_NE(nullptr, d->m_Extents);
    std::memset(d->m_Extents, 0, 4 * sizeof(VDS_DRIVE_EXTENT));
    for (int i = 0; i < 4; ++i) {
        d->m_Extents[i].ullSize = sizes[i];
        d->m_Extents[i].bUsed = used[i];
    }
    d->m_nExtents = 4;
    EXPECT_EQ(7u, d->GetMaxUnusedExtentSize());
    d->m_prop.ulFlags = VDS_DRF_HOTSPARE;  // a hot spare offers no space
    EXPECT_EQ(0u, d->GetMaxUnusedExtentSize());
    // The flag is cleared again; otherwise the zeros expected next would come from the hot-spare
    // rule and prove nothing about the drive's state.
    d->m_prop.ulFlags = 0;
    // A drive that cannot take data offers none of its space.
    for (auto state : {arraylib::OpStatus::PdDead, arraylib::OpStatus::PdMissing, arraylib::OpStatus::PdRebuilding}) {
        // Only the record changes here, and UpdateStatus is not called, so the answer must come
        // from the status word and not from the status in the properties.
        PDI::SetStatusWord(d->m_PhyDrvInfo, arraylib::OpStatus::MakePhyDrvStatus(0, state, arraylib::OpStatus::ActNone,
                                                                                 arraylib::OpStatus::CondNone));
        EXPECT_EQ(0u, d->GetMaxUnusedExtentSize()) << int(state);
    }
    // The state is online again, so the condition alone makes the drive unfit.
    PDI::SetStatusWord(d->m_PhyDrvInfo, arraylib::OpStatus::MakePhyDrvStatus(0, arraylib::OpStatus::PdOnline,
                                                                             arraylib::OpStatus::ActNone,
                                                                             arraylib::OpStatus::CondPredictiveFailure));
    EXPECT_EQ(0u, d->GetMaxUnusedExtentSize());
    // Back to a fit drive, so that the last zero can only come from the used extents.
    PDI::SetStatusWord(d->m_PhyDrvInfo, arraylib::OpStatus::MakePhyDrvStatus(0, arraylib::OpStatus::PdOnline,
                                                                             arraylib::OpStatus::ActNone,
                                                                             arraylib::OpStatus::CondNone));
    for (int i = 0; i < 4; ++i) d->m_Extents[i].bUsed = TRUE;  // a full drive
    EXPECT_EQ(0u, d->GetMaxUnusedExtentSize());
}

TEST(DriveExtentRules, SameConfiguration) {
    // Writes the record first and then derives the flags from it, because UpdateFlags reads the
    // status word. This leaves the hot-spare flag in step with the configuration.
    auto set = [](TestDrive* d, uint8_t config, uint16_t array) {
        PDI::SetStatusWord(d->m_PhyDrvInfo, OS::MakePhyDrvStatus(config, OS::PdOnline, 0, 0));
        PDI::SetDiskArrayId(d->m_PhyDrvInfo, array);
        CMorvaneDrive::UpdateFlags(d->m_PhyDrvInfo, &d->m_prop);
    };
    // The array id counts only between members: two free drives match although their ids are 0 and
    // 7, while members of arrays 1 and 2 do not. A spare and a free drive differ whichever comes
    // first.
    struct Case {
        uint8_t c1;
        uint16_t a1;
        uint8_t c2;
        uint16_t a2;
        bool same;
        const char* what;
    } cases[] = {
        {0, 0, 0, 7, true, "two free drives"},
        {0, 0, 1, 0, false, "free and member"},
        {1, 1, 1, 2, false, "members of arrays 1 and 2"},
        {1, 3, 1, 3, true, "members of one array"},
        {2, 0, 0, 0, false, "a spare and a free drive"},
        {0, 0, 4, 0, false, "a free drive and a spare"},
    };
    for (const auto& c : cases) {
        // New drives for each case, so no flags or ids carry over from the previous one.
        DriveObject a, b;
        set(a.p, c.c1, c.a1);
        set(b.p, c.c2, c.a2);
        EXPECT_EQ(c.same, a->InSameConfiguration(b.p)) << c.what;
    }
}

TEST(DriveLifecycle, DisposedDriveHasNoSubsystem) {
    DriveObject d;
    d->Dispose();
    CComPtr<IVdsSubSystem> s;
    EXPECT_EQ(E_UNEXPECTED, d->GetSubSystem(&s));
    // The null check comes before the check for a subsystem, so a null output pointer gives
    // E_POINTER even on a disposed drive.
    EXPECT_EQ(E_POINTER, d->GetSubSystem(nullptr));
}

