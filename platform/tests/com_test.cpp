/*
 * Tests module loading, class activation, apartments and last-error texts through the public
 * calls. ModuleTest passes the test module a journal path in an environment variable, and the
 * lines found there show when the module was attached, ran its worker and was detached.
 * ClassTableTest uses a factory that lives in the program and counts its own references, inside an
 * apartment held by the fixture. The Apartment tests enter and leave on their own, because they
 * also check the answers given outside one.
 */
#include <chrono>
#include <climits>
#include <cstdlib>

#include <comrt/apartment.h>
#include <comrt/atl.h>

#include "fixture.h"
#include "testitf.h"

namespace {

class ModuleTest : public PrefixTest {
protected:
    // The base goes first because the journal lies under its prefix. The variable must be set
    // before a test loads the module.
    void SetUp() override {
        PrefixTest::SetUp();
        m_journal = Prefix() + "/journal";
        setenv(kJournalEnv, m_journal.c_str(), 1);
    }
    // Modules held by activation are let go while the journal variable is still set, and the
    // prefix goes last.
    void TearDown() override {
        CoFreeUnusedLibraries();
        unsetenv(kJournalEnv);
        PrefixTest::TearDown();
    }
    // A journal not yet written reads as empty, so tests can poll it from the start.
    std::string Journal() { return FileExists(m_journal) ? ReadFile(m_journal) : ""; }
    std::string m_journal;
};

// Two loads give one handle with a count of 2, so the first free leaves the module attached and
// the second detaches it. The third free uses the stale handle on purpose and must fail.
TEST_F(ModuleTest, DllMainSeesOneAttachAndOneDetachOnTheLastFree) {
    HMODULE a = LoadLibraryA(COMRT_TEST_MODULE);
    ASSERT_NE(a, nullptr);
    HMODULE b = LoadLibraryA(COMRT_TEST_MODULE);
    EXPECT_EQ(a, b);
    EXPECT_EQ(Journal(), "attach\n");
    EXPECT_TRUE(FreeLibrary(b));
    EXPECT_EQ(Journal(), "attach\n");
    EXPECT_TRUE(FreeLibrary(a));
    EXPECT_EQ(Journal(), "attach\ndetach\n");
    EXPECT_FALSE(FreeLibrary(a));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, AWorkerKeepsItsModuleLoadedUntilItHasLeftIt) {
    HMODULE m = LoadLibraryA(COMRT_TEST_MODULE);
    ASSERT_NE(m, nullptr);
    auto start = reinterpret_cast<BOOL (*)()>(GetProcAddress(m, "StartPinnedWorker"));
    auto release = reinterpret_cast<void (*)()>(GetProcAddress(m, "ReleaseWorker"));
    ASSERT_NE(start, nullptr);
    ASSERT_NE(release, nullptr);
    ASSERT_TRUE(start());
    auto waitFor = [this](const std::string& text) {
        // Polls about every millisecond for at most 20 seconds. A timeout is not reported here but
        // by the journal comparison that follows.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Journal().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) Sleep(1);
    };
    // Without this wait the worker might not have written its line when the journal is compared
    // below.
    waitFor("worker start");

    // The loader's last reference goes while the worker still runs the module's code.
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(Journal(), "attach\nworker start\n");
    // This function lies in the module whose reference was just given up; calling it works because
    // the worker's pin keeps the code mapped.
    release();
    // The detach line comes last, so once it is there the worker's end line is too.
    waitFor("detach");
    EXPECT_EQ(Journal(), "attach\nworker start\nworker end\ndetach\n");
}

// The variable is set for the first load alone. A refused attach still gets its detach call, and
// the second load must attach again rather than find remains of the first.
TEST_F(ModuleTest, AFailedAttachIsDetachedAndUnloaded) {
    setenv(kFailAttachEnv, "1", 1);
    HMODULE h = LoadLibraryA(COMRT_TEST_MODULE);
    unsetenv(kFailAttachEnv);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DLL_INIT_FAILED);
    EXPECT_EQ(Journal(), "attach\ndetach\n");
    // The next load starts afresh.
    h = LoadLibraryA(COMRT_TEST_MODULE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Journal(), "attach\ndetach\nattach\n");
    EXPECT_TRUE(FreeLibrary(h));
}

TEST_F(ModuleTest, NamesAndExportsOfAModule) {
    HMODULE h = LoadLibraryA(COMRT_TEST_MODULE);
    ASSERT_NE(h, nullptr);
    char real[PATH_MAX];
    // The runtime reports the resolved path, so the expected one is resolved as well.
    ASSERT_NE(realpath(COMRT_TEST_MODULE, real), nullptr);
    char path[PATH_MAX];
    EXPECT_EQ(GetModuleFileNameA(h, path, sizeof path), std::strlen(real));
    EXPECT_STREQ(path, real);
    wchar_t wpath[PATH_MAX];
    EXPECT_GT(GetModuleFileNameW(h, wpath, PATH_MAX), 0u);
    EXPECT_EQ(comrt::Narrow(wpath), real);
    char tiny[4];
    // A path that does not fit is cut: the result is the buffer size, 4, for three characters and
    // the terminating NUL.
    EXPECT_EQ(GetModuleFileNameA(h, tiny, sizeof tiny), 4u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(tiny[3], 0);
    EXPECT_GT(GetModuleFileNameA(nullptr, path, sizeof path), 0u);
    EXPECT_NE(std::string(path).find("comrt_tests"), std::string::npos);

    EXPECT_NE(GetProcAddress(h, "DllGetClassObject"), nullptr);
    EXPECT_EQ(GetProcAddress(h, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetProcAddress(h, "CoTaskMemAlloc"), nullptr);  // the runtime's, not the module's

    // The type is found in either case, \"registry\" or \"REGISTRY\", and the string \"#101\"
    // below names the same resource as the integer 101.
    HRSRC r = FindResourceA(h, MAKEINTRESOURCEA(101), "registry");
    ASSERT_NE(r, nullptr);
    // The length comes from SizeofResource, so the script need not end in a NUL.
    std::string script(static_cast<const char*>(LockResource(LoadResource(h, r))), SizeofResource(h, r));
    EXPECT_EQ(script.rfind("HKCR", 0), 0u);
    EXPECT_NE(FindResourceA(h, "#101", "REGISTRY"), nullptr);
    // The three failures have different errors: a known type without that name, an unknown type,
    // and a module with no resources at all.
    EXPECT_EQ(FindResourceA(h, MAKEINTRESOURCEA(7), "REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
    EXPECT_EQ(FindResourceA(h, MAKEINTRESOURCEA(101), "ICON"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);
    // The program carries no table, and never finds one of a module it loaded.
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(101), "REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_DATA_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(h));

    // A module the program was linked with, found by an address inside it.
    HMODULE rt = nullptr;
    // The flag for an unchanged count means no reference is gained, so rt and exe are not freed.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(&CoTaskMemAlloc), &rt));
    ASSERT_GT(GetModuleFileNameA(rt, path, sizeof path), 0u);
    EXPECT_NE(std::string(path).find("libcomrt.so"), std::string::npos) << path;
    EXPECT_NE(GetProcAddress(rt, "CoCreateInstance"), nullptr);
    HMODULE exe = nullptr;
    // Static, so that its address lies in the program's image and not on the stack.
    static int inTheProgram;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(&inTheProgram), &exe));
    EXPECT_EQ(exe, GetModuleHandleA(nullptr));

    EXPECT_EQ(LoadLibraryA("/no/such/module.so"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, CoCreateInstanceLoadsTheRegisteredInprocServer) {
    comrt::Apartment apartment;
    const std::string key = "CLSID\\" + comrt::GuidToString(CLSID_TestThing);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing, &out),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(out, nullptr);

    // The module registers itself with its own script and path.
    HMODULE h = LoadLibraryA(COMRT_TEST_MODULE);
    ASSERT_NE(h, nullptr);
    auto reg = reinterpret_cast<HRESULT (*)()>(GetProcAddress(h, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    char path[PATH_MAX];
    GetModuleFileNameA(h, path, sizeof path);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr), path);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel"), "Free");
    // Unloads the module again, so that the next attach line can come only from CoCreateInstance.
    FreeLibrary(h);
    EXPECT_EQ(Journal(), "attach\ndetach\n");

    ITestThing* thing = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_ALL, IID_ITestThing, reinterpret_cast<void**>(&thing)),
              S_OK);
    LONG v = 0;
    EXPECT_EQ(thing->GetValue(&v), S_OK);
    EXPECT_EQ(v, 42);
    EXPECT_EQ(Journal(), "attach\ndetach\nattach\n");
    // A live object keeps its module loaded.
    CoFreeUnusedLibraries();
    EXPECT_EQ(Journal(), "attach\ndetach\nattach\n");
    thing->Release();
    // The same call left the module loaded while thing was alive; with the object gone it must
    // unload it.
    CoFreeUnusedLibraries();
    EXPECT_EQ(Journal(), "attach\ndetach\nattach\ndetach\n");

    // The class is registered under InprocServer32 alone, so asking for a local server finds
    // nothing.
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestThing, &out),
              REGDB_E_CLASSNOTREG);
    // The class stays registered but its file does not exist, which must give CO_E_DLLNOTFOUND and
    // not REGDB_E_CLASSNOTREG.
    ASSERT_EQ(SetString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr, "c:\\missing\\thing.so"), ERROR_SUCCESS);
    // Keeps whatever the failed load prints out of the test output; the text is not checked.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CoCreateInstance(CLSID_TestThing, nullptr, CLSCTX_INPROC_SERVER, IID_ITestThing, &out),
              CO_E_DLLNOTFOUND);
    testing::internal::GetCapturedStderr();
}

// A class object living in the program itself.
class CLocalFactory : public IClassFactory {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
    // Does not delete at 0: the tests keep the factory on the stack and read refs afterwards.
    STDMETHOD_(ULONG, Release)() override { return --refs; }
    // Hands out the factory itself as the new object, whatever interface is asked; the tests here
    // ask for IUnknown. References on created objects therefore show in refs too.
    STDMETHOD(CreateInstance)(IUnknown*, REFIID, void** ppv) override {
        *ppv = this;
        AddRef();
        ++created;
        return S_OK;
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
    ULONG refs = 0;
    int created = 0;
};

class ClassTableTest : public PrefixTest {
    // As a member it is entered before SetUp and left after TearDown, so the whole test runs
    // inside the apartment.
    comrt::Apartment m_apartment;
};

TEST_F(ClassTableTest, RegisteredClassObjectsServeEveryContextUntilRevoked) {
    const CLSID clsid = {0xABCDEF01, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CLocalFactory factory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    // The class table holds one reference for as long as the registration lasts.
    EXPECT_EQ(factory.refs, 1u);
    // The factory is registered for local servers only, yet an in-process request must reach it as
    // well.
    for (DWORD ctx : {CLSCTX_LOCAL_SERVER, CLSCTX_INPROC_SERVER, CLSCTX_ALL}) {
        IUnknown* obj = nullptr;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, ctx, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
        obj->Release();
    }
    EXPECT_EQ(factory.created, 3);
    // Each object was released again, so just the table's reference is left.
    EXPECT_EQ(factory.refs, 1u);
    // Must happen before factory leaves the scope, or the table would keep a pointer to a dead
    // stack object. A cookie works once, as the second call shows.
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(factory.refs, 0u);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    void* out = nullptr;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
}

TEST(Apartment, ClassTableAndActivationNeedOne) {
    const CLSID clsid = {0xABCDEF02, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CLocalFactory factory;
    DWORD cookie = 0;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_NOTINITIALIZED);
    EXPECT_EQ(out, nullptr);
    // The refused registration must not have kept a reference.
    EXPECT_EQ(factory.refs, 0u);
    {
        comrt::Apartment apartment;
        ASSERT_EQ(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        // Another thread that entered no apartment is taken into the process's one.
        std::thread([&] {
            IUnknown* obj = nullptr;
            EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&obj)), S_OK);
            if (obj) obj->Release();
        }).join();
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
    // With the last apartment left, the answer is again about the missing apartment and not about
    // the unknown class.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, &out), CO_E_NOTINITIALIZED);
}

// Runs on a thread of its own, so the test thread's apartment state neither affects the counts nor
// is changed.
TEST(Apartment, NestedInitialisationCounts) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE still counts and needs its own CoUninitialize, while the refused change of mode
        // does not: three calls, two to undo. The S_OK for the other mode below proves that the
        // count came back to 0.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
}

TEST(LastError, IsPerThreadAndHasAText) {
    SetLastError(ERROR_ACCESS_DENIED);
    // A new thread starts with ERROR_SUCCESS, and its reading leaves this thread's value alone.
    std::thread([] { EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS); }).join();
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

    char buf[128];
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED, 0,
                             buf, sizeof buf, nullptr),
              std::strlen("Access is denied.\r\n"));
    EXPECT_STREQ(buf, "Access is denied.\r\n");
    char* alloc = nullptr;
    // With ALLOCATE_BUFFER the buffer argument is really the address of a pointer, hence the cast.
    // The caller frees the text with LocalFree.
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                             (DWORD)E_OUTOFMEMORY, 0, reinterpret_cast<LPSTR>(&alloc), 0, nullptr),
              0u);
    ASSERT_NE(alloc, nullptr);
    EXPECT_NE(std::string(alloc).find("memory"), std::string::npos);
    LocalFree(alloc);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x12345, 0, buf, sizeof buf, nullptr), 0u);
    // The text needs 19 characters and a NUL; with 4 bytes the call returns 0 instead of a cut
    // text.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buf, 4, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // An unknown code is padded to eight hex digits, so 0x12345 becomes 0x00012345.
    EXPECT_STREQ(comrt_ErrorText(0x12345, buf, sizeof buf), "Unknown error 0x00012345");
    // Here a short buffer cuts the text, unlike FormatMessageA: 9 bytes hold eight characters and
    // the NUL.
    EXPECT_STREQ(comrt_ErrorText(ERROR_FILE_NOT_FOUND, buf, 9), "The file");
}

}  // namespace
