// The thread's error object: set by a server, taken once by its caller, one per thread.
#include <gtest/gtest.h>

#include <comrt/errorinfo.h>

#include <string>
#include <thread>

namespace {

// Builds the object through its creation interface and returns it through the reading one.
// QueryInterface adds a reference before create is released, so the caller gets one reference that
// it must release. The checks are EXPECT because ASSERT returns without a value and so needs a
// void function.
IErrorInfo* Made(const wchar_t* description, DWORD context) {
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(S_OK, CreateErrorInfo(&create));
    EXPECT_EQ(S_OK, create->SetDescription(const_cast<LPOLESTR>(description)));
    EXPECT_EQ(S_OK, create->SetSource(const_cast<LPOLESTR>(L"test")));
    EXPECT_EQ(S_OK, create->SetHelpContext(context));
    IErrorInfo* info = nullptr;
    EXPECT_EQ(S_OK, create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)));
    create->Release();
    return info;
}

std::wstring DescriptionOf(IErrorInfo* info) {
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, info->GetDescription(&text));
    // The length comes from the BSTR itself, so a NUL inside the text would not cut it short.
    std::wstring out(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

TEST(ErrorInfo, TheCallerTakesWhatTheServerSetOnce) {
    IErrorInfo* info = Made(L"drive not online", 7);
    ASSERT_EQ(S_OK, SetErrorInfo(0, info));
    // SetErrorInfo holds a reference of its own. Dropping ours leaves the thread as the owner, and
    // GetErrorInfo then hands that reference over, which is why the Release further down reaches
    // 0.
    info->Release();

    IErrorInfo* got = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &got));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(L"drive not online", DescriptionOf(got));
    DWORD context = 0;
    EXPECT_EQ(S_OK, got->GetHelpContext(&context));
    EXPECT_EQ(7u, context);
    BSTR source = nullptr;
    EXPECT_EQ(S_OK, got->GetSource(&source));
    EXPECT_EQ(std::wstring(L"test"), std::wstring(source));
    SysFreeString(source);
    EXPECT_EQ(0u, got->Release());

    // Taken: nothing is left.
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));
    // got still held the old address, so null shows that the call writes the result even when it
    // has nothing to give.
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(E_INVALIDARG, GetErrorInfo(1, &got));
    EXPECT_EQ(E_INVALIDARG, SetErrorInfo(1, nullptr));
}

TEST(ErrorInfo, OnePerThreadAndANewOneReplacesTheOld) {
    IErrorInfo* first = Made(L"first", 1);
    IErrorInfo* second = Made(L"second", 2);
    ASSERT_EQ(S_OK, SetErrorInfo(0, first));
    ASSERT_EQ(S_OK, SetErrorInfo(0, second));
    EXPECT_EQ(0u, first->Release());  // the thread gave its reference back
    std::thread other([] {
        // Starts as something other than null, so the check below shows that the call cleared it.
        IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
        EXPECT_EQ(S_FALSE, GetErrorInfo(0, &none));
        EXPECT_EQ(nullptr, none);
        // Left behind when the thread ends, and released then.
        IErrorInfo* dropped = Made(L"dropped", 3);
        SetErrorInfo(0, dropped);
        dropped->Release();
    });
    other.join();
    IErrorInfo* got = nullptr;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &got));
    EXPECT_EQ(L"second", DescriptionOf(got));
    got->Release();
    // Reaches 0 because GetErrorInfo emptied the thread's slot and got was released just above.
    EXPECT_EQ(0u, second->Release());
    ASSERT_EQ(S_OK, SetErrorInfo(0, nullptr));
}

TEST(ErrorInfo, BstrsKnowTheirLength) {
    BSTR s = SysAllocString(L"abc");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(3u, SysStringLen(s));
    // The terminator is there but not counted: length 3, NUL at index 3.
    EXPECT_EQ(0, s[3]);
    SysFreeString(s);
    EXPECT_EQ(nullptr, SysAllocString(nullptr));
    EXPECT_EQ(0u, SysStringLen(nullptr));
    SysFreeString(nullptr);
}

}  // namespace
