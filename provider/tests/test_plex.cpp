// LUN plexes: how many, of which type, made of which drive extents, and what a refresh keeps.
#include <gtest/gtest.h>

#include "test_drive_common.h"

using namespace objtest;

namespace {

constexpr ULONGLONG kMiB = 1024ull * 1024;

// Holds copies instead of the COM object, so an id read before a refresh can still be compared
// once that plex is gone.
struct Plex {
    VDS_LUN_PLEX_PROP prop{};
    std::vector<VDS_DRIVE_EXTENT> extents;
};

class PlexTree : public TreeFixture {
protected:
    // Returns a null pointer when no subsystem came up, because ASSERT macros cannot be used in a
    // function that returns a value. Callers therefore have to ASSERT_TRUE the result before using
    // it.
    CComPtr<IVdsSubSystem> LoadScenario(const std::string& json) {
        SetScenario(json);
        EXPECT_EQ(S_OK, Load());
        auto subs = SubSystems();
        EXPECT_EQ(1u, subs.size());
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
    // Keeps the order of the enumerator, which the tests index by, and checks on the way that each
    // plex leads back to the LUN it was queried from.
    static std::vector<Plex> PlexesOf(IVdsLun* lun) {
        std::vector<Plex> out;
        IEnumVdsObject* e = nullptr;
        EXPECT_EQ(S_OK, lun->QueryPlexes(&e));
        for (auto& p : As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex)) {
            Plex x;
            EXPECT_EQ(S_OK, p->GetProperties(&x.prop));
            x.extents = ExtentsOf(p);
            CComPtr<IVdsLun> back;
            EXPECT_EQ(S_OK, p->GetLun(&back));
            EXPECT_TRUE(SameId(IdOf(lun), IdOf(back)));
            out.push_back(x);
        }
        return out;
    }
    // PD id of every drive object, by VDS id.
    static int PdOf(IVdsSubSystem* s, const GUID& driveId) {
        // A linear search through the drives; one whose properties cannot be read is skipped, and
        // -1 for no match equals none of the expected PD ids.
        for (auto& d : Drives(s)) {
            VDS_DRIVE_PROP p{};
            if (SUCCEEDED(d->GetProperties(&p))) {
                // The caller owns both strings, so they are freed before the comparison below can
                // return early.
                CoTaskMemFree(p.pwszFriendlyName);
                CoTaskMemFree(p.pwszIdentification);
                // Rebuilds the PD id from bus and slot: bus 1, slot 2 gives 1 * 15 + 2 = 17.
                if (SameId(p.id, driveId)) return p.sInternalBusNumber * 15 + p.sSlotNumber;
            }
        }
        return -1;
    }
};

}  // namespace

TEST_F(PlexTree, OnePlexOrTwoForMirrorsWithTheirExtents) {
    auto sub = LoadScenario(OneSubsystem(
        DriveList(20), {Array(0, {0, 1}, {Ld(1, "1", "100MiB")}), Array(1, {2, 3, 4, 5}, {Ld(2, "10", "100MiB")}),
                     Array(2, {6, 7, 8, 9, 10}, {Ld(3, "5", "100MiB")}), Array(3, {11}, {Ld(4, "0", "100MiB")}),
                     Array(4, {12, 13, 14}, {Ld(5, "0x03", "100MiB")}),
                     Array(5, {15, 16, 17, 18}, {Ld(6, "0", "100MiB")})}));
    ASSERT_TRUE(sub);
    struct Case {
        int ld;
        std::vector<VDS_LUN_PLEX_TYPE> types;
        std::vector<std::vector<int>> drives;  // per plex, in extent order
        // Extent size on one drive, not the LD's size: 100 MiB striped over four drives is 25 MiB
        // each, RAID 5 on five drives also 25 (four hold data), and RAID 10 on four is 50, as each
        // mirror half stripes over two.
        ULONGLONG perDrive;
    } cases[] = {
        {1, {VDS_LPT_STRIPE, VDS_LPT_STRIPE}, {{0}, {1}}, 100 * kMiB},
        {2, {VDS_LPT_STRIPE, VDS_LPT_STRIPE}, {{2, 3}, {4, 5}}, 50 * kMiB},
        {3, {VDS_LPT_PARITY}, {{6, 7, 8, 9, 10}}, 25 * kMiB},
        {4, {VDS_LPT_SIMPLE}, {{11}}, 100 * kMiB},
        {5, {VDS_LPT_UNKNOWN}, {{12, 13, 14}}, 50 * kMiB},
        {6, {VDS_LPT_STRIPE}, {{15, 16, 17, 18}}, 25 * kMiB},
    };
    auto luns = Luns(sub);
    ASSERT_EQ(6u, luns.size());  // in LD order
    for (const auto& c : cases) {
        // LD ids start at 1 here, so LD 1 is at index 0; this relies on the LUNs coming in LD
        // order.
        IVdsLun* lun = luns[c.ld - 1];
        auto plexes = PlexesOf(lun);
        // Has to stop the test on a mismatch, since the loop below indexes the expected types and
        // drives by plex.
        ASSERT_EQ(c.types.size(), plexes.size()) << "LD " << c.ld;
        for (size_t i = 0; i < plexes.size(); ++i) {
            const Plex& p = plexes[i];
            EXPECT_EQ(c.types[i], p.prop.type) << "LD " << c.ld << " plex " << i;
            EXPECT_EQ(VDS_LPS_ONLINE, p.prop.status);
            EXPECT_EQ(VDS_H_HEALTHY, p.prop.health);
            EXPECT_EQ(VDS_TS_STABLE, p.prop.TransitionState);
            EXPECT_EQ(9, p.prop.sRebuildPriority);
            EXPECT_EQ(0u, p.prop.ulFlags);
            // Guards the indexing by extent in the same way.
            ASSERT_EQ(c.drives[i].size(), p.extents.size()) << "LD " << c.ld << " plex " << i;
            for (size_t j = 0; j < p.extents.size(); ++j) {
                EXPECT_EQ(c.drives[i][j], PdOf(sub, p.extents[j].id)) << "LD " << c.ld << " plex " << i;
                EXPECT_TRUE(SameId(IdOf(lun), p.extents[j].LunId));
                EXPECT_EQ(c.perDrive, p.extents[j].ullSize) << "LD " << c.ld;
                EXPECT_TRUE(p.extents[j].bUsed);
            }
        }
        if (plexes.size() == 2) {
            EXPECT_FALSE(SameId(plexes[0].prop.id, plexes[1].prop.id));
        }
    }
}

TEST_F(PlexTree, RefreshKeepsPlexesUnlessTheirNumberChanges) {
    // Only the RAID level and the member drives vary; the LD stays 0 in array 0, so the LUN
    // pointer taken below is used across both refreshes.
    auto scenario = [](const std::string& raid, const std::vector<int>& drives) {
        return OneSubsystem(DriveList(3), {Array(0, drives, {Ld(0, raid, "100MiB")})});
    };
    auto sub = LoadScenario(scenario("5", {0, 1, 2}));
    ASSERT_TRUE(sub);
    auto lun = Luns(sub).at(0);
    auto before = PlexesOf(lun);
    ASSERT_EQ(1u, before.size());

    // The scenario is untouched, so this refresh must find the same single plex and keep its id.
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto same = PlexesOf(lun);
    ASSERT_EQ(1u, same.size());
    EXPECT_TRUE(SameId(before[0].prop.id, same[0].prop.id));

    // The LD becomes a mirror: two new plexes, with new ids.
    SetScenario(scenario("1", {0, 1}));
    ASSERT_EQ(S_OK, sub->Reenumerate());
    auto after = PlexesOf(lun);
    ASSERT_EQ(2u, after.size());
    for (auto& p : after) EXPECT_FALSE(SameId(before[0].prop.id, p.prop.id));
    CComPtr<IUnknown> u;
    // The replaced plex must also be gone from lookup by id, not just from the LUN's enumeration.
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, Private()->GetObject(before[0].prop.id, VDS_OT_LUN_PLEX, &u));
    EXPECT_EQ(S_OK, Private()->GetObject(after[1].prop.id, VDS_OT_LUN_PLEX, &u));
}

TEST_F(PlexTree, PlexArguments) {
    auto sub = LoadScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})}));
    ASSERT_TRUE(sub);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(S_OK, Luns(sub).at(0)->QueryPlexes(&e));
    auto plexes = As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex);
    ASSERT_EQ(2u, plexes.size());
    // Borrowed from the vector, which has to outlive it.
    IVdsLunPlex* p = plexes[0];
    VDS_DRIVE_EXTENT* a = nullptr;
    LONG n = 0;
    VDS_HINTS h{};
    EXPECT_EQ(E_POINTER, p->GetProperties(nullptr));
    EXPECT_EQ(E_POINTER, p->GetLun(nullptr));
    // Either output missing is E_INVALIDARG here, unlike the E_POINTER of the single-output
    // getters above.
    EXPECT_EQ(E_INVALIDARG, p->QueryExtents(nullptr, &n));
    EXPECT_EQ(E_INVALIDARG, p->QueryExtents(&a, nullptr));
    // The null check comes before the refusal: valid hints on the next line get
    // VDS_E_NOT_SUPPORTED instead.
    EXPECT_EQ(E_INVALIDARG, p->ApplyHints(nullptr));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, p->ApplyHints(&h));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, p->QueryHints(&h));
    EXPECT_EQ(E_POINTER, Luns(sub).at(0)->QueryPlexes(nullptr));
}
