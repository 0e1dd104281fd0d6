/*
 * Checks the task allocator's test hooks: making a chosen allocation fail, and counting the blocks
 * that are live. The failure count starts when it is armed and is reset after each test, while the
 * live count is compared with a value read at the start of the test.
 */
#include <comrt/testhooks.h>

#include "fixture.h"

namespace {

class TaskMemTest : public ::testing::Test {
protected:
    // Runs even when an ASSERT ends the test early, so an armed failure does not reach the next
    // test.
    void TearDown() override { comrt_TestResetAllocFailure(); }
};

TEST_F(TaskMemTest, FailsJustTheNthAllocation) {
    comrt_TestFailAlloc(2, FALSE);
    void* a = CoTaskMemAlloc(8);
    void* b = CoTaskMemAlloc(8);
    void* c = CoTaskMemAlloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    CoTaskMemFree(a);
    CoTaskMemFree(c);
}

TEST_F(TaskMemTest, FailsTheNthAndEveryLaterOneUntilReset) {
    void* p = CoTaskMemAlloc(8);
    ASSERT_NE(p, nullptr);
    // p was made before this call and is not counted; the next allocation is number 1, and TRUE
    // makes the later ones fail too.
    comrt_TestFailAlloc(1, TRUE);
    EXPECT_EQ(CoTaskMemAlloc(8), nullptr);
    EXPECT_EQ(CoTaskMemAlloc(1), nullptr);
    // A failing reallocation leaves the block as it was.
    EXPECT_EQ(CoTaskMemRealloc(p, 64), nullptr);
    comrt_TestResetAllocFailure();
    void* q = CoTaskMemRealloc(p, 64);
    ASSERT_NE(q, nullptr);
    CoTaskMemFree(q);
}

TEST_F(TaskMemTest, ReallocationsCountAsAllocations) {
    void* p = CoTaskMemAlloc(8);
    // Growing p is number 1 and succeeds, growing q is number 2 and fails. q stays valid after
    // that and must still be freed.
    comrt_TestFailAlloc(2, FALSE);
    void* q = CoTaskMemRealloc(p, 16);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(CoTaskMemRealloc(q, 32), nullptr);
    CoTaskMemFree(q);
}

TEST_F(TaskMemTest, CountsLiveBlocks) {
    LONG base = comrt_TestLiveBlocks();
    void* a = CoTaskMemAlloc(0);  // a zero-size block is still a block
    void* b = CoTaskMemRealloc(nullptr, 10);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(comrt_TestLiveBlocks(), base + 2);
    // Resizing replaces one block by another, so the count stays the same.
    b = CoTaskMemRealloc(b, 100);
    EXPECT_EQ(comrt_TestLiveBlocks(), base + 2);
    EXPECT_EQ(CoTaskMemRealloc(b, 0), nullptr);  // frees
    EXPECT_EQ(comrt_TestLiveBlocks(), base + 1);
    CoTaskMemFree(a);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(comrt_TestLiveBlocks(), base);
}

}  // namespace
