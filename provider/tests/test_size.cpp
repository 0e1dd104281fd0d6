// How large a LUN can be: IVdsSubSystem::QueryMaxLunCreateSize over simulated arrays.
#include "test_create_common.h"

using namespace createtest;

namespace {

// Checks the sizes QueryMaxLunCreateSize answers for simulated drive layouts against sizes worked
// out from the drives. Start loads the provider on one layout and fills m_subs and m_drives, so it
// must run before MaxSize or FreeOf, which pick drives by their position in m_drives. Expected
// values are Usable() of a drive, or the free extent an array member reports, times the number of
// drives that hold data. TearDown lets go of the COM pointers before the base fixture finishes.
class LunSizing : public TreeFixture {
protected:
    void Start(const Layout& layout) {
        SetScenario(LayoutScenario(layout));
        ASSERT_EQ(S_OK, Load());
        m_subs = SubSystems();
        ASSERT_EQ(1u, m_subs.size());
        m_drives = Drives(m_subs[0]);
    }
    // An empty named list is passed as a null pointer with count 0, which asks about the whole
    // subsystem instead of chosen drives.
    ULONGLONG MaxSize(VDS_LUN_TYPE type, VDS_HINTS hints, std::vector<int> named = {}) {
        std::vector<VDS_OBJECT_ID> ids;
        for (int i : named) ids.push_back(IdOf(m_drives.at(i)));
        // Starts at a value no case expects, so a case expecting 0 passes only if the query really
        // wrote 0.
        ULONGLONG size = 0xDEAD;
        EXPECT_EQ(S_OK, m_subs[0]->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(),
                                                         static_cast<LONG>(ids.size()), &hints, &size));
        return size;
    }
    // The largest unused extent the drive reports.
    ULONGLONG FreeOf(int drive) {
        VDS_DRIVE_EXTENT* extents = nullptr;
        LONG n = 0;
        EXPECT_EQ(S_OK, m_drives.at(drive)->QueryExtents(&extents, &n));
        // Takes the largest single extent, not the sum: unused extents of 10 GB and 30 GB give 30
        // GB. Stays 0 when the drive reports none unused.
        ULONGLONG best = 0;
        for (LONG i = 0; i < n; ++i)
            if (!extents[i].bUsed && extents[i].ullSize > best) best = extents[i].ullSize;
        CoTaskMemFree(extents);
        return best;
    }

    // The module can unload only once the test holds none of its objects.
    void TearDown() override {
        // Done here and not left to the destructor, because gtest destroys the fixture only after
        // TearDown has returned.
        m_drives.clear();
        m_subs.clear();
        TreeFixture::TearDown();
    }

    std::vector<CComPtr<IVdsSubSystem>> m_subs;
    std::vector<CComPtr<IVdsDrive>> m_drives;
};

// Sets the count but no bit in ullHintMask; the cases below expect the bound to hold all the same.
VDS_HINTS MaxDrives(ULONG k) {
    VDS_HINTS h{};
    h.ulMaximumDriveCount = k;
    return h;
}

VDS_HINTS MostlyReads() {
    VDS_HINTS h{};
    h.ullHintMask = VDS_HINT_MOSTLYREADS;
    h.bMostlyReads = TRUE;
    return h;
}

// The numbers in named are positions in m_drives, and expected is in bytes.
struct SizeCase {
    const char* what;
    VDS_LUN_TYPE type;
    VDS_HINTS hints;
    std::vector<int> named;
    ULONGLONG expected;
};

}  // namespace

TEST_F(LunSizing, EveryTypeOnThreeFreeDrivesOfDifferentSizes) {
    Start({{100, 80, 120}, {}, ""});
    const ULONGLONG u80 = Usable(80 * kGB), u100 = Usable(100 * kGB), u120 = Usable(120 * kGB);
    // The smallest drive of the list sets the share of each drive, even where fewer drives are
    // used. The mirror therefore expects u80, although the 100 and 120 GB drives alone would give
    // u100, and a stripe held to two drives expects 2 * u80. Naming drives 0 and 2 leaves the 80
    // GB drive out, and the share rises to u100.
    const SizeCase cases[] = {
        {"parity: two data drives of the smallest", VDS_LT_PARITY, NoHints(), {}, 2 * u80},
        {"stripe over all three", VDS_LT_STRIPE, NoHints(), {}, 3 * u80},
        {"span sized as a stripe", VDS_LT_SPAN, NoHints(), {}, 3 * u80},
        {"mirror drops the odd third drive", VDS_LT_MIRROR, NoHints(), {}, u80},
        {"simple on the largest drive", VDS_LT_SIMPLE, NoHints(), {}, u120},
        {"default on three drives is parity", VDS_LT_DEFAULT, NoHints(), {}, 2 * u80},
        {"default for mostly reads is a mirror", VDS_LT_DEFAULT, MostlyReads(), {}, u80},
        {"default falls back to a stripe when parity cannot be", VDS_LT_DEFAULT, MaxDrives(2), {}, 2 * u80},
        {"fault tolerant on three drives is parity", VDS_LT_FAULT_TOLERANT, NoHints(), {}, 2 * u80},
        {"non fault tolerant is a stripe", VDS_LT_NON_FAULT_TOLERANT, NoHints(), {}, 3 * u80},
        {"stripe bounded by the drive count", VDS_LT_STRIPE, MaxDrives(2), {}, 2 * u80},
        {"parity bounded below three drives", VDS_LT_PARITY, MaxDrives(2), {}, 0},
        {"default on one named drive is simple", VDS_LT_DEFAULT, NoHints(), {1}, u80},
        {"non fault tolerant on one drive is simple", VDS_LT_NON_FAULT_TOLERANT, NoHints(), {2}, u120},
        {"fault tolerant on one drive is refused", VDS_LT_FAULT_TOLERANT, NoHints(), {1}, 0},
        {"default on two named drives is a mirror", VDS_LT_DEFAULT, NoHints(), {0, 2}, u100},
        {"stripe on two named drives", VDS_LT_STRIPE, NoHints(), {2, 0}, 2 * u100},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, MaxSize(c.type, c.hints, c.named)) << c.what;
}

TEST_F(LunSizing, DriveCountHintAndWideParity) {
    // Parentheses matter: this is eighteen drives of 10 GB, while braces would make two drives of
    // 18 and 10 GB.
    Start({std::vector<unsigned>(18, 10), {}, ""});
    const ULONGLONG u = Usable(10 * kGB);
    // Parity gives up one drive up to sixteen and two beyond that, so sixteen and seventeen drives
    // both yield 15 * u. A mirror rounds an odd limit down: three allowed drives become one pair.
    const SizeCase cases[] = {
        {"mirror with at most three drives uses two", VDS_LT_MIRROR, MaxDrives(3), {}, u},
        {"mirror over all eighteen", VDS_LT_MIRROR, NoHints(), {}, 9 * u},
        {"parity on eighteen drives: sixteen data drives", VDS_LT_PARITY, NoHints(), {}, 16 * u},
        {"parity on seventeen drives: fifteen data drives", VDS_LT_PARITY, MaxDrives(17), {}, 15 * u},
        {"parity on sixteen drives: one parity drive", VDS_LT_PARITY, MaxDrives(16), {}, 15 * u},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, MaxSize(c.type, c.hints, c.named)) << c.what;
}

TEST_F(LunSizing, ANamedArrayMemberBringsItsWholeArray) {
    Start({{100, 100, 100, 100, 100, 100},
           {R"({"id":0,"drives":[0,1,2,3],"lds":[{"id":0,"raid":5,"size":"30GB"}]})"},
           ""});
    const ULONGLONG member = FreeOf(2);
    // Without this check a full array would make the products below 0, and they would prove
    // nothing.
    ASSERT_GT(member, 0u);
    ASSERT_LT(member, Usable(100 * kGB));
    // Only drive 2 is named, yet all four members count: four shares for a stripe, three for
    // parity.
    EXPECT_EQ(4 * member, MaxSize(VDS_LT_STRIPE, NoHints(), {2}));
    EXPECT_EQ(3 * member, MaxSize(VDS_LT_PARITY, NoHints(), {2}));
    // A member and a free drive: two lists, the larger answer wins.
    EXPECT_EQ(4 * member, MaxSize(VDS_LT_STRIPE, NoHints(), {4, 1}));
    // The free drives alone.
    EXPECT_EQ(2 * Usable(100 * kGB), MaxSize(VDS_LT_STRIPE, NoHints(), {4, 5}));
    // A simple LUN does not go into an array of four.
    EXPECT_EQ(0u, MaxSize(VDS_LT_SIMPLE, NoHints(), {2}));
}

TEST_F(LunSizing, TheLargestOfTwoEqualListsIsNotTheirSum) {
    Start({{100, 100, 100, 100},
           {R"({"id":0,"drives":[0,1],"lds":[{"id":0,"raid":0,"size":"20GB"}]})",
            R"({"id":1,"drives":[2,3],"lds":[{"id":1,"raid":0,"size":"20GB"}]})"},
           ""});
    const ULONGLONG member = FreeOf(0);
    // Both arrays must offer the same room, or the larger would hide whether the two were added
    // up.
    ASSERT_EQ(member, FreeOf(3));
    // A LUN lies within one array, so the answer is two members' room and not four.
    EXPECT_EQ(2 * member, MaxSize(VDS_LT_STRIPE, NoHints()));
    EXPECT_EQ(member, MaxSize(VDS_LT_MIRROR, NoHints()));
}

TEST_F(LunSizing, SparesOfferNoSpace) {
    // The spare is the largest drive, so counting it by mistake would raise the simple answer from
    // 100 to 200 GB.
    Start({{100, 100, 200}, {}, R"(,"spares":[2])"});
    EXPECT_EQ(2 * Usable(100 * kGB), MaxSize(VDS_LT_STRIPE, NoHints()));
    EXPECT_EQ(Usable(100 * kGB), MaxSize(VDS_LT_SIMPLE, NoHints()));
    EXPECT_EQ(0u, MaxSize(VDS_LT_SIMPLE, NoHints(), {2}));
}

TEST_F(LunSizing, ArgumentErrors) {
    Start({{100}, {}, ""});
    VDS_HINTS hints = NoHints();
    ULONGLONG size = 7;
    VDS_OBJECT_ID id = IdOf(m_drives[0]);
    IVdsSubSystem* s = m_subs[0];
    EXPECT_EQ(E_INVALIDARG, s->QueryMaxLunCreateSize(VDS_LT_SIMPLE, nullptr, 0, nullptr, &size));
    EXPECT_EQ(E_INVALIDARG, s->QueryMaxLunCreateSize(VDS_LT_SIMPLE, nullptr, 0, &hints, nullptr));
    EXPECT_EQ(E_INVALIDARG, s->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &id, -1, &hints, &size));
    EXPECT_EQ(E_INVALIDARG, s->QueryMaxLunCreateSize(VDS_LT_SIMPLE, nullptr, 1, &hints, &size));
    // Only the general types are accepted: RAID5 is refused although parity is not, and 4 and 9
    // are values the enumeration does not name.
    for (VDS_LUN_TYPE bad : {VDS_LT_UNKNOWN, VDS_LT_RAID5, static_cast<VDS_LUN_TYPE>(4), static_cast<VDS_LUN_TYPE>(9)})
        EXPECT_EQ(E_INVALIDARG, s->QueryMaxLunCreateSize(bad, nullptr, 0, &hints, &size)) << bad;
    // The refused calls must leave the caller's size as it was.
    EXPECT_EQ(7u, size);
    // An unknown drive is no argument error: no list, no space.
    VDS_OBJECT_ID unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    EXPECT_EQ(S_OK, s->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &unknown, 1, &hints, &size));
    EXPECT_EQ(0u, size);
    // Sizing changes nothing: no library call beyond reads.
    EXPECT_EQ(0, JournalCount("r7_lock"));
}
