/*
 * Checks the helpers that turn library statuses into HRESULTs, print and order GUIDs, and copy or
 * convert strings. Tables of input and expected output cover the limits, above all where a text is
 * cut to leave room for its terminator. The string tests also count live blocks and make chosen
 * allocations fail, which shows who owns a result and what an output pointer holds after an error.
 */
#include <gtest/gtest.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdlib>
#include <cstring>
#include <string>

#include <comrt/testhooks.h>
#include <comrt/win.h>

#include "base.h"
#include "counting_object.h"

namespace {

// Status 0 is S_OK even where the default is an error, and a status without a code of its own,
// such as 5 or 0x2019, gives the call site's default. The row with 0x10000 has zero in its low 16
// bits, so a comparison of those bits alone would take it for success.
TEST(StatusToHResult, MapsTheKnownStatusesAndDefaultsTheRest) {
    struct Case {
        DWORD status;
        HRESULT hrDefault, expected;
    };
    const Case cases[] = {
        {0, E_FAIL, S_OK},
        {0, (HRESULT)0x80042401, S_OK},
        {257, E_FAIL, E_OUTOFMEMORY},
        {257, E_UNEXPECTED, (HRESULT)0x8007000E},
        {0x8040, E_FAIL, (HRESULT)0x8004240F},
        {5, (HRESULT)0x80042401, (HRESULT)0x80042401},
        {0x10000, E_UNEXPECTED, E_UNEXPECTED},
        // The array's refusals get their own codes whatever the call site's default.
        {256, E_FAIL, VDS_E_CONFIG_LIMIT},
        {0x2016, E_FAIL, VDS_E_OBJECT_STATUS_FAILED},
        {0x200D, E_UNEXPECTED, VDS_E_ANOTHER_CALL_IN_PROGRESS},
        {0x201C, E_FAIL, VDS_E_CONFIG_LIMIT},
        {0x2019, E_FAIL, E_FAIL},
    };
    for (const Case& c : cases) EXPECT_EQ(StatusToHResult(c.status, c.hrDefault), c.expected) << c.status;
}

TEST(FormatGuid, WritesTheFieldsOfTheGuidAsItLiesInMemory) {
    GUID guid;
    // Data1 lies in memory as 00 01 02 03 and is read as a little-endian number, hence 0x03020100.
    // Data4 is an array of bytes and keeps its order.
    auto* bytes = reinterpret_cast<unsigned char*>(&guid);
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i);
    char text[GUID_TEXT_SIZE];
    // The filler makes a missing terminator visible.
    std::memset(text, 'x', sizeof(text));
    FormatGuid(text, &guid);
    EXPECT_STREQ(text, "{0x03020100, 0x0504, 0x0706, {0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}}");

    std::memset(&guid, 0xFF, sizeof(guid));
    FormatGuid(text, &guid);
    // The fields are padded with zeros, so the length is the same for every GUID: 30 characters up
    // to the inner brace, 8 bytes of 4 characters, 7 separators of 2 and the two closing braces,
    // 30 + 32 + 14 + 2 = 78. The buffer needs one more for the terminator.
    EXPECT_EQ(std::strlen(text), 78u);
}

// As a number 0x100 is greater than 2, but in memory a starts 00 01 and b starts 02 00, so a sorts
// first. The change to Data4[7] shows that even the last byte counts.
TEST(GuidOrder, ComparesTheBytesInMemoryOrder) {
    GUID a = MakeGuid(0x00000100);  // first byte 00
    GUID b = MakeGuid(0x00000002);  // first byte 02
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    GUID c = a;
    c.Data4[7] = 1;
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(c < a);
}

class StringHelpers : public ::testing::Test {
protected:
    // An allocation failure still armed after a failed assertion would otherwise hit a later test.
    void TearDown() override { comrt_TestResetAllocFailure(); }
};

// The limit counts the terminator: 5 leaves "0123", 10 still cuts the ten digits to nine, and 11
// is the first that holds them all.
TEST_F(StringHelpers, CStringToWCStringCutsToOneLessThanTheRoom) {
    struct Case {
        const char* src;
        unsigned cchMax;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"0123456789", 5, L"0123"},
        {"0123456789", 11, L"0123456789"},
        {"0123456789", 10, L"012345678"},
        {"", 1, L""},
        {"", 8, L""},
        {"abc", 1, L""},
        {"abc", 256, L"abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << " / " << c.cchMax);
        // Counted anew for each row, so a leaked block is reported with the input that caused it.
        const LONG before = comrt_TestLiveBlocks();
        wchar_t* out = nullptr;
        ASSERT_EQ(CMorvaneBase::CStringToWCString(&out, c.src, c.cchMax), S_OK);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::wstring(out), std::wstring(c.expected));
#ifdef __GLIBC__
        // The string's own length, not the cap (allocator rounding aside).
        EXPECT_LE(malloc_usable_size(out), (std::wcslen(c.expected) + 1) * sizeof(wchar_t) + 24);
#endif
        CoTaskMemFree(out);
        EXPECT_EQ(comrt_TestLiveBlocks(), before);
    }
}

// A string past ASCII is the C library's conversion in the current locale, as before the
// plain-ASCII path: the same text, or the same failure.
TEST_F(StringHelpers, CStringToWCStringBeyondAsciiIsTheLocalesConversion) {
    for (const char* src : {"caf\xC3\xA9 serial", "\xFF", "ascii then \x80"}) {
        SCOPED_TRACE(src);
        wchar_t want[64] = {};
        const size_t converted = std::mbstowcs(want, src, std::strlen(src));
        wchar_t* out = nullptr;
        const HRESULT hr = CMorvaneBase::CStringToWCString(&out, src, 64);
        // The conversion must give one wide character per byte to be accepted. In a UTF-8 locale
        // the first text has 12 bytes but 11 characters, so E_FAIL is expected, while a locale
        // with single-byte characters may convert it in full.
        if (converted == static_cast<size_t>(-1) || converted < std::strlen(src)) {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(hr, S_OK);
            EXPECT_EQ(std::wstring(out), std::wstring(want));
        }
        CoTaskMemFree(out);
    }
}

TEST_F(StringHelpers, AllocationFailuresAreReportedAndLeaveNothingBehind) {
    const LONG before = comrt_TestLiveBlocks();
    // The marker value shows what each helper does with its output when memory runs out:
    // CStringToWCString leaves it as it was, while CloneString sets it to null.
    wchar_t* out = reinterpret_cast<wchar_t*>(0x1);
    comrt_TestFailAlloc(1, FALSE);
    EXPECT_EQ(CMorvaneBase::CStringToWCString(&out, "abc", 8), E_OUTOFMEMORY);
    EXPECT_EQ(out, reinterpret_cast<wchar_t*>(0x1));

    // The failure is armed again because the first one was used up by the call above.
    comrt_TestFailAlloc(1, FALSE);
    EXPECT_EQ(CMorvaneBase::CloneString(&out, L"abc"), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(comrt_TestLiveBlocks(), before);
}

TEST_F(StringHelpers, CloneStringCopiesWholeStrings) {
    for (const wchar_t* src : {L"", L"Morvane", L"a longer text with spaces"}) {
        wchar_t* out = nullptr;
        ASSERT_EQ(CMorvaneBase::CloneString(&out, src), S_OK);
        EXPECT_EQ(std::wstring(out), std::wstring(src));
        // The copy must be a block of its own, since the caller frees it.
        EXPECT_NE(out, src);
        CoTaskMemFree(out);
    }
}

TEST_F(StringHelpers, WCStringToCStringCutsToTheBuffer) {
    char dst[256];
    // 300 characters go into 256 bytes, which leaves 255 and the terminator. A size of 1 has room
    // for the terminator alone and still succeeds, while a size of 0 cannot hold even that and is
    // refused.
    const std::wstring longText(300, L'w');
    ASSERT_EQ(WCStringToCString(dst, longText.c_str(), sizeof(dst)), S_OK);
    EXPECT_EQ(std::string(dst), std::string(255, 'w'));

    ASSERT_EQ(WCStringToCString(dst, L"short", sizeof(dst)), S_OK);
    EXPECT_STREQ(dst, "short");
    ASSERT_EQ(WCStringToCString(dst, L"", sizeof(dst)), S_OK);
    EXPECT_STREQ(dst, "");
    ASSERT_EQ(WCStringToCString(dst, L"abc", 1), S_OK);
    EXPECT_STREQ(dst, "");

    EXPECT_EQ(WCStringToCString(dst, L"abc", 0), E_INVALIDARG);
    EXPECT_EQ(WCStringToCString(nullptr, L"abc", 4), E_INVALIDARG);
    EXPECT_EQ(WCStringToCString(dst, nullptr, 4), E_INVALIDARG);
}

}  // namespace
