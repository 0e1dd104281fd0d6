/*
 * Checks the conversion of GUIDs to and from text, the lookup of a class by its registered name,
 * and the making of new GUIDs. The text tests share one table of GUIDs with their expected
 * spelling, and they fill results with other values first so that a cleared or untouched result
 * can be seen. The name lookup needs a registry and so runs under a prefix of its own. The last
 * test compares GUIDs across threads and across a fork, where the child sends its own back through
 * a pipe.
 */
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <comrt/testhooks.h>

#include "fixture.h"

namespace {

struct GuidText {
    GUID guid;
    const char* text;
};

// Other tests take row 2 by its index, so new rows belong at the end.
const GuidText kGuids[] = {
    {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
    {IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
    {{0xB371F52A, 0x5A59, 0x4739, {0xB3, 0x21, 0x47, 0x33, 0xA1, 0x90, 0x8F, 0x4E}},
     "{B371F52A-5A59-4739-B321-4733A1908F4E}"},
    {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
     "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
};

TEST(GuidText, RoundTripsThroughTheRegistryForm) {
    for (const GuidText& row : kGuids) {
        // 38 characters, which are 32 digits, 4 dashes and 2 braces, plus the NUL. The returned
        // count includes the NUL.
        WCHAR buf[39];
        ASSERT_EQ(StringFromGUID2(row.guid, buf, 39), 39);
        EXPECT_EQ(comrt::Narrow(buf), row.text);
        GUID back{};
        EXPECT_EQ(CLSIDFromString(buf, &back), S_OK);
        EXPECT_TRUE(IsEqualGUID(back, row.guid)) << row.text;
        EXPECT_EQ(IIDFromString(comrt::Widen(comrt::Narrow(buf)).c_str(), &back), S_OK);
        EXPECT_TRUE(IsEqualGUID(back, row.guid));
    }
}

TEST(GuidText, AcceptsLowercaseHex) {
    GUID g{};
    ASSERT_EQ(IIDFromString(L"{b371f52a-5a59-4739-b321-4733a1908f4e}", &g), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, kGuids[2].guid));
}

TEST(GuidText, RefusesBadTextAndClearsTheResult) {
    const wchar_t* const kBad[] = {
        L"",
        L"B371F52A-5A59-4739-B321-4733A1908F4E",     // no braces
        L"{B371F52A-5A59-4739-B321-4733A1908F4E",    // no closing brace
        L"{B371F52A-5A59-4739-B321-4733A1908F4E}x",  // trailing text
        L"{B371F52A-5A59-4739-B321-4733A1908F4}",    // one digit short
        L"{B371F52A-5A59-4739-B3214-733A1908F4E}",   // dash misplaced
        L"{G371F52A-5A59-4739-B321-4733A1908F4E}",   // not hex
        L"{B371F52A 5A59-4739-B321-4733A1908F4E}",
        L"{+371F52A-5A59-4739-B321-4733A1908F4E}",
    };
    for (const wchar_t* text : kBad) {
        // Starts as a real GUID, because a zeroed one would pass the check for GUID_NULL even if
        // the call wrote nothing.
        GUID g = kGuids[2].guid;
        EXPECT_EQ(IIDFromString(text, &g), E_INVALIDARG) << comrt::Narrow(text);
        EXPECT_TRUE(IsEqualGUID(g, GUID_NULL));
        g = kGuids[2].guid;
        HRESULT hr = CLSIDFromString(text, &g);
        // Only failure is asked for here: this function also accepts registered names, so the code
        // for bad text need not be E_INVALIDARG.
        EXPECT_TRUE(FAILED(hr)) << comrt::Narrow(text);
        EXPECT_TRUE(IsEqualGUID(g, GUID_NULL));
    }
}

TEST(GuidText, TooSmallABufferGetsNothing) {
    // One short of the 39 needed. The x shows that a refused call leaves the buffer alone.
    WCHAR buf[38] = {L'x'};
    EXPECT_EQ(StringFromGUID2(IID_IUnknown, buf, 38), 0);
    EXPECT_EQ(buf[0], L'x');
}

TEST(GuidText, StringFromClsidAllocatesWithTheTaskAllocator) {
    // Other blocks may be live already, so the test compares with this count and not with zero.
    LONG before = comrt_TestLiveBlocks();
    LPOLESTR s = nullptr;
    ASSERT_EQ(StringFromCLSID(kGuids[2].guid, &s), S_OK);
    EXPECT_EQ(comrt::Narrow(s), kGuids[2].text);
    EXPECT_EQ(comrt_TestLiveBlocks(), before + 1);
    CoTaskMemFree(s);
    EXPECT_EQ(comrt_TestLiveBlocks(), before);
}

class ProgIdTest : public PrefixTest {};

TEST_F(ProgIdTest, ClsidFromStringResolvesARegisteredProgId) {
    // The null name writes the key's default value, which is where the lookup finds the class of a
    // name.
    ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, "Thing.Prog.1\\CLSID", nullptr, kGuids[2].text), ERROR_SUCCESS);
    GUID g{};
    EXPECT_EQ(CLSIDFromString(L"Thing.Prog.1", &g), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, kGuids[2].guid));
    EXPECT_EQ(CLSIDFromString(L"No.Such.Prog", &g), CO_E_CLASSSTRING);
}

TEST(CoCreateGuid, GivesDistinctVersion4Guids) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        GUID g;
        ASSERT_EQ(CoCreateGuid(&g), S_OK);
        // The version is the top four bits of Data3 and the variant the top two of Data4[0]. In
        // B371F52A-5A59-4739-B321-4733A1908F4E, 0x4739 >> 12 is 4 and 0xB3 & 0xC0 is 0x80.
        EXPECT_EQ(g.Data3 >> 12, 4);
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        seen.insert(comrt::GuidToString(g));
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

// The random bytes are taken from the system a block at a time: threads each have their own,
// and a forked child does not hand out the GUIDs its parent hands out next.
TEST(CoCreateGuid, ThreadsAndForkedChildrenGiveGuidsOfTheirOwn) {
    constexpr int kThreads = 4, kEach = 500;
    // Sized before the threads start, so each thread appends to its own list and no lock is
    // needed. A failed call shows up later as a list shorter than 500.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < kEach; ++i) {
                GUID g;
                if (CoCreateGuid(&g) == S_OK) made[t].push_back(comrt::GuidToString(g));
            }
        });
    for (auto& th : threads) th.join();
    std::set<std::string> seen;
    for (auto& list : made) {
        EXPECT_EQ(static_cast<size_t>(kEach), list.size());
        seen.insert(list.begin(), list.end());
    }
    // 4 threads times 500 makes 2000 different GUIDs; one repeat, within a thread or between two,
    // makes the set smaller.
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), seen.size());
#if !defined(_WIN32)
    GUID first;
    ASSERT_EQ(S_OK, CoCreateGuid(&first));  // this thread's block is in use when the child is made
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        close(fds[0]);
        // 16 GUIDs of 16 bytes are 256 bytes, which a pipe holds, so the child can finish before
        // the parent starts reading.
        for (int i = 0; i < 16; ++i) {
            GUID g;
            if (CoCreateGuid(&g) != S_OK || write(fds[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g)) _exit(1);
        }
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop below would never see the end
    // of the pipe.
    close(fds[1]);
    std::set<std::string> parent;
    // Made after the fork, from the same starting state as the child's: a block simply copied by
    // the fork would give the same GUIDs on both sides.
    for (int i = 0; i < 16; ++i) {
        GUID g;
        ASSERT_EQ(S_OK, CoCreateGuid(&g));
        parent.insert(comrt::GuidToString(g));
    }
    int fromChild = 0;
    GUID g;
    while (read(fds[0], &g, sizeof g) == static_cast<ssize_t>(sizeof g)) {
        ++fromChild;
        EXPECT_EQ(0u, parent.count(comrt::GuidToString(g))) << "the child repeated one of the parent's GUIDs";
    }
    close(fds[0]);
    int status = 0;
    // Waits after the pipe is drained and reaps the child. Its exit status tells a failed call or
    // write from a clean finish.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(16, fromChild);
#endif
}

}  // namespace
