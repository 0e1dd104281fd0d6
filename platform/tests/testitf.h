// The interface and class of the test module, shared with the tests.
#pragma once

#include <comrt/win.h>

struct ITestThing : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetValue(LONG* pValue) = 0;
};

inline constexpr IID IID_ITestThing = {0x5E1A3B70, 0x1C2D, 0x4E3F, {0x8A, 0x9B, 0x0C, 0x1D, 0x2E, 0x3F, 0x40, 0x51}};
inline constexpr CLSID CLSID_TestThing = {0x7D2B4C81, 0x2D3E, 0x4F40, {0x9B, 0xAC, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0x62}};
// "attach" / "detach" lines of the test module's DllMain go to this file.
inline constexpr char kJournalEnv[] = "COMRT_TEST_JOURNAL";
// When set, the test module's attach answers FALSE.
inline constexpr char kFailAttachEnv[] = "COMRT_TEST_FAIL_ATTACH";
