/*
 * Checks the ownership rules of the object map helpers: release, clone, re-keying, and release of
 * a map whose entries are maps. The tests fill maps with counting objects owned by the fixture,
 * run a helper, and read the counts back to see which references were taken or returned. Counts
 * start at 0, so 0 after a release means nothing was left behind or given back twice. The release
 * helpers take the address of the caller's pointer so that they can set it to null.
 */
#include <gtest/gtest.h>

#include <vector>

#include "counting_object.h"
#include "objectmap.h"

namespace {

class ObjectMapTest : public ::testing::Test {
protected:
    // A heap map holding one reference on each of three drives, keyed 1, 2, 3.
    CPrvR7ObjectMap* MakeMap() {
        auto* map = new CPrvR7ObjectMap;
        for (unsigned i = 0; i < 3; ++i) {
            // The map stores bare pointers and takes no reference on emplace, so the one it is to
            // own is taken here.
            objects[i].AddRef();
            map->emplace(i + 1, ObjectTypeAndPtr{VDS_OT_DRIVE, {&objects[i]}});
        }
        return map;
    }
    std::vector<long> Refs() const { return {objects[0].refs(), objects[1].refs(), objects[2].refs()}; }

    // The fixture owns the storage, and a count of 0 does not destroy an object; that is why
    // refs() can still be read after a map is released.
    CountingObject objects[3] = {CountingObject(VDS_OT_DRIVE), CountingObject(VDS_OT_DRIVE),
                                 CountingObject(VDS_OT_DRIVE)};
};

TEST_F(ObjectMapTest, ReleaseGivesBackEveryReferenceAndClearsThePointer) {
    CPrvR7ObjectMap* map = MakeMap();
    ASSERT_EQ(Refs(), (std::vector<long>{1, 1, 1}));
    ReleaseR7ObjectMap(&map);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(Refs(), (std::vector<long>{0, 0, 0}));

    ReleaseR7ObjectMap(&map);  // a null map
    ReleaseR7ObjectMap(nullptr);
}

TEST_F(ObjectMapTest, ReleaseSkipsEntriesThatAreNotObjects) {
    auto* map = new CPrvR7ObjectMap;
    objects[0].AddRef();
    map->emplace(1, ObjectTypeAndPtr{VDS_OT_LUN, {&objects[0]}});
    // The LUN goes from 1 to 0. The port entry never had a reference, so releasing it by mistake
    // would take its count below 0.
    map->emplace(2, ObjectTypeAndPtr{VDS_OT_PORT, {&objects[1]}});
    ReleaseR7ObjectMap(&map);
    EXPECT_EQ(Refs(), (std::vector<long>{0, 0, 0}));
}

TEST_F(ObjectMapTest, CloneAddsOneReferencePerObjectAndReleasingTheCopyGivesThemBack) {
    CPrvR7ObjectMap* map = MakeMap();
    CPrvR7ObjectMap* copy = nullptr;
    ASSERT_EQ(CloneR7ObjectMap(&copy, map), S_OK);
    ASSERT_NE(copy, nullptr);
    // The copy points at the same three objects and owns its own reference on each: 1 + 1 = 2.
    EXPECT_EQ(Refs(), (std::vector<long>{2, 2, 2}));
    ASSERT_EQ(copy->size(), 3u);
    for (auto& [key, entry] : *copy) EXPECT_EQ(entry.ptr, &objects[key - 1]);
    ReleaseR7ObjectMap(&copy);
    EXPECT_EQ(Refs(), (std::vector<long>{1, 1, 1}));
    ReleaseR7ObjectMap(&map);
}

TEST_F(ObjectMapTest, CloneOfAnEmptyMapIsAnEmptyMap) {
    CPrvR7ObjectMap empty;
    CPrvR7ObjectMap* copy = nullptr;
    ASSERT_EQ(CloneR7ObjectMap(&copy, &empty), S_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->empty());
    ReleaseR7ObjectMap(&copy);
}

TEST_F(ObjectMapTest, CloneRefusesANullSourceAndForeignEntriesWithoutChangingCounts) {
    // The value 0x1 is a marker that must not be dereferenced; finding it unchanged proves that a
    // refused clone does not write the out pointer.
    CPrvR7ObjectMap* copy = reinterpret_cast<CPrvR7ObjectMap*>(0x1);
    EXPECT_EQ(CloneR7ObjectMap(&copy, nullptr), E_POINTER);
    EXPECT_EQ(copy, reinterpret_cast<CPrvR7ObjectMap*>(0x1));

    CPrvR7ObjectMap* map = MakeMap();
    map->emplace(4, ObjectTypeAndPtr{VDS_OT_PORT, {&objects[0]}});  // type 35 sorts last
    // Key 4 follows three valid drives, so a clone walking in key order meets them before the
    // entry it refuses. Counts of 1 show that no reference stays behind from such a partial copy.
    EXPECT_EQ(CloneR7ObjectMap(&copy, map), E_UNEXPECTED);
    EXPECT_EQ(copy, reinterpret_cast<CPrvR7ObjectMap*>(0x1));
    EXPECT_EQ(Refs(), (std::vector<long>{1, 1, 1}));
    map->erase(4);
    ReleaseR7ObjectMap(&map);
}

TEST_F(ObjectMapTest, AdjustMovesAnEntryAndLosesNothingWhenTheKeyIsTaken) {
    CPrvR7ObjectMap* map = MakeMap();
    struct Case {
        unsigned oldKey, newKey;
        HRESULT hr;
        std::vector<unsigned> keysAfter;
    };
    // The rows share one map and must stay in this order, as each starts from the keys the
    // previous one left: 2 moves to 9, fails to move to the taken key 1, then returns to 2.
    const Case cases[] = {
        {2, 2, S_OK, {1, 2, 3}},
        {7, 8, E_UNEXPECTED, {1, 2, 3}},
        {2, 9, S_OK, {1, 3, 9}},
        {9, 1, E_FAIL, {1, 3, 9}},  // taken: the entry stays where it was
        {9, 2, S_OK, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.oldKey << " -> " << c.newKey);
        EXPECT_EQ(AdjustR7ObjectInMap(map, c.oldKey, c.newKey), c.hr);
        std::vector<unsigned> keys;
        for (auto& [key, entry] : *map) keys.push_back(key);
        EXPECT_EQ(keys, c.keysAfter);
        EXPECT_EQ(Refs(), (std::vector<long>{1, 1, 1}));
    }
    EXPECT_EQ(map->at(2).ptr, &objects[1]);
    ReleaseR7ObjectMap(&map);
}

TEST_F(ObjectMapTest, KeysAreVisitedInAscendingUnsignedOrder) {
    CPrvR7ObjectMap map;
    map.emplace(0x00020000u, ObjectTypeAndPtr{VDS_OT_SUB_SYSTEM, {&objects[0]}});
    // Read as a signed 32-bit number this key is negative and would sort first; unsigned order
    // puts it last.
    map.emplace(0xFFFF0000u, ObjectTypeAndPtr{VDS_OT_SUB_SYSTEM, {&objects[2]}});
    map.emplace(0x00010000u, ObjectTypeAndPtr{VDS_OT_SUB_SYSTEM, {&objects[1]}});
    // A duplicate key is refused and the first entry stays, so the key still leads to objects[1].
    EXPECT_FALSE(map.emplace(0x00010000u, ObjectTypeAndPtr{VDS_OT_SUB_SYSTEM, {&objects[0]}}).second);
    std::vector<unsigned> keys;
    for (auto& [key, entry] : map) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<unsigned>{0x00010000u, 0x00020000u, 0xFFFF0000u}));
    EXPECT_EQ(map.at(0x00010000u).ptr, &objects[1]);
}

TEST_F(ObjectMapTest, ReleaseMapDriveListReleasesEveryInnerMap) {
    auto* lists = new CPrvR7ObjectMap;
    CPrvR7ObjectMap* first = MakeMap();
    CPrvR7ObjectMap* second = nullptr;
    ASSERT_EQ(CloneR7ObjectMap(&second, first), S_OK);
    ObjectTypeAndPtr a{};
    a.pList = first;
    ObjectTypeAndPtr b{};
    b.pList = second;
    lists->emplace(0, a);
    lists->emplace(1, b);
    ASSERT_EQ(Refs(), (std::vector<long>{2, 2, 2}));
    // Both inner maps hold one reference on each drive, so releasing only one of them would leave
    // the counts at 1 instead of 0.
    ReleaseMapDriveList(&lists);
    EXPECT_EQ(lists, nullptr);
    EXPECT_EQ(Refs(), (std::vector<long>{0, 0, 0}));
    ReleaseMapDriveList(&lists);
    ReleaseMapDriveList(nullptr);
}

}  // namespace
