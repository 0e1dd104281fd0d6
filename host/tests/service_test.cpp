// The service stand-in with the fixture provider module: registration, loading, OnLoad and
// OnUnload, and unloading of the module.
#include <host/service.h>

#include <comrt/win.h>

#include <gtest/gtest.h>

#include "../../provider/tests/machine.h"
#include "built.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vdshost {
namespace {

using subprocess::Built;

constexpr GUID kId = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// The three GUIDs differ only in their last byte (8, 9, 10), so a registration that mixed up
// provider id, class id and version id would fail the comparisons.
constexpr GUID kClsid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr GUID kVersion = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};

class ServiceTest : public ::testing::Test {
protected:
    // The environment belongs to the process and outlives a test, so the two switches that change
    // the fixture's behaviour are removed here as well as in TearDown.
    void SetUp() override {
        dir_ = mvtest::MakeTempDir("vdshost-test");
        mvtest::SetEnv("VDS_PREFIX", dir_);
        journal_ = dir_ + "/journal";
        mvtest::SetEnv("FIXTURE_JOURNAL", journal_);
        mvtest::UnsetEnv("FIXTURE_ONLOAD_FAIL");
        mvtest::UnsetEnv("FIXTURE_UNLOAD_SFALSE");
    }
    void TearDown() override {
        // The switches go first: the Service started below on Windows loads the fixture again, and
        // OnLoad must not be made to fail there.
        mvtest::UnsetEnv("FIXTURE_ONLOAD_FAIL");
        mvtest::UnsetEnv("FIXTURE_UNLOAD_SFALSE");
#ifdef _WIN32
        // The registry is the machine's own, shared by the tests of a run.
        Service service;
        if (SUCCEEDED(service.Start())) {
            service.UnregisterModule(Built(FIXTURE_MODULE));
            service.Stop();
        }
#endif
        std::filesystem::remove_all(dir_);
    }
    // Reads the file anew at each call, so a result kept in a variable does not see later lines. A
    // journal that does not exist reads as empty.
    std::vector<std::string> Journal() const {
        std::vector<std::string> lines;
        std::ifstream in(journal_);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Tests call this while the module is loaded, so the lines that follow must be written by
    // opening the path again, not through a file kept open.
    void ClearJournal() const { std::filesystem::remove(journal_); }
    // True when `expected` appears in the journal in this order (other lines may come between).
    bool InOrder(const std::vector<std::string>& expected) const {
        auto lines = Journal();
        auto it = lines.begin();
        for (const auto& e : expected) {
            // Each search starts after the previous match: for A, B in the lines A, x, B it finds
            // 0, goes on at 1 and finds 2. A text expected twice therefore needs two lines. Extra
            // lines pass, so absence has to be checked with Count.
            it = std::find(it, lines.end(), e);
            if (it == lines.end()) return false;
            ++it;
        }
        return true;
    }
    static size_t Count(const std::vector<std::string>& lines, const std::string& what) {
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), what));
    }

    std::string dir_, journal_;
};

TEST_F(ServiceTest, AdminChecksItsArgumentsAndRefusesADuplicate) {
    IVdsAdmin* admin = nullptr;
    ASSERT_EQ(CreateAdmin(&admin), S_OK);
    std::wstring name = L"Test provider", version = L"2.1", empty;
    // The order of the rows matters. The first eight each have one bad argument and must store
    // nothing, the ninth registers, and the tenth repeats it to meet the duplicate. A new invalid
    // case belongs before the ninth.
    const struct {
        GUID id, clsid;
        LPWSTR name;
        VDS_PROVIDER_TYPE type;
        LPWSTR version;
        GUID versionId;
        HRESULT expected;
    } cases[] = {
        {GUID_NULL, kClsid, name.data(), VDS_PT_HARDWARE, version.data(), kVersion, VDS_E_INVALID_PROVIDER_ID},
        {kId, GUID_NULL, name.data(), VDS_PT_HARDWARE, version.data(), kVersion, VDS_E_INVALID_PROVIDER_CLSID},
        {kId, kClsid, nullptr, VDS_PT_HARDWARE, version.data(), kVersion, VDS_E_INVALID_PROVIDER_NAME},
        {kId, kClsid, empty.data(), VDS_PT_HARDWARE, version.data(), kVersion, VDS_E_INVALID_PROVIDER_NAME},
        {kId, kClsid, name.data(), VDS_PT_SOFTWARE, version.data(), kVersion, VDS_E_PROVIDER_TYPE_NOT_SUPPORTED},
        {kId, kClsid, name.data(), static_cast<VDS_PROVIDER_TYPE>(77), version.data(), kVersion,
         VDS_E_INVALID_PROVIDER_TYPE},
        {kId, kClsid, name.data(), VDS_PT_HARDWARE, nullptr, kVersion, VDS_E_INVALID_PROVIDER_VERSION_STRING},
        {kId, kClsid, name.data(), VDS_PT_HARDWARE, version.data(), GUID_NULL, VDS_E_INVALID_PROVIDER_VERSION_GUID},
        {kId, kClsid, name.data(), VDS_PT_HARDWARE, version.data(), kVersion, S_OK},
        {kId, kClsid, name.data(), VDS_PT_HARDWARE, version.data(), kVersion, VDS_E_ALREADY_REGISTERED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admin->RegisterProvider(c.id, c.clsid, c.name, c.type, nullptr, c.version, c.versionId), c.expected);

    std::vector<RegisteredProvider> regs;
    // Exactly one entry also shows that none of the refused calls left a registration behind.
    ASSERT_EQ(ReadProviders(&regs), S_OK);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_TRUE(IsEqualGUID(regs[0].id, kId));
    EXPECT_TRUE(IsEqualGUID(regs[0].clsid, kClsid));
    EXPECT_TRUE(IsEqualGUID(regs[0].versionId, kVersion));
    EXPECT_EQ(regs[0].name, name);
    EXPECT_EQ(regs[0].version, version);
    EXPECT_EQ(regs[0].type, VDS_PT_HARDWARE);

    EXPECT_EQ(admin->UnregisterProvider(GUID_NULL), VDS_E_INVALID_PROVIDER_ID);
    EXPECT_EQ(admin->UnregisterProvider(kId), S_OK);
    EXPECT_EQ(admin->UnregisterProvider(kId), VDS_E_OBJECT_NOT_FOUND);
    // The same vector is passed again with its old entry still in it, so this also requires
    // ReadProviders to replace the contents rather than append.
    ASSERT_EQ(ReadProviders(&regs), S_OK);
    EXPECT_TRUE(regs.empty());
    EXPECT_EQ(admin->Release(), 0u);
}

TEST_F(ServiceTest, AdminIsReachableAsTheServiceClassOnlyWhileStarted) {
    IVdsAdmin* admin = nullptr;
    EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_VdsService, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsAdmin,
                                        reinterpret_cast<void**>(&admin))));
    {
        Service service;
        ASSERT_EQ(service.Start(), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_VdsService, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsAdmin,
                                   reinterpret_cast<void**>(&admin)),
                  S_OK);
        // The test's reference is given back before Stop, so that no client still holds the admin
        // object when the service ends.
        admin->Release();
        service.Stop();
    }
    // The variable still holds the pointer released above; without this reset the null check at
    // the end would depend on the failing call to clear it.
    admin = nullptr;
    EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_VdsService, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsAdmin,
                                        reinterpret_cast<void**>(&admin))));
    EXPECT_EQ(admin, nullptr);
}

TEST_F(ServiceTest, RegistersLoadsAndUnloadsAProvider) {
    Service service;
    ASSERT_EQ(service.Start(), S_OK);
    EXPECT_TRUE(service.Providers().empty());
    ASSERT_EQ(service.RegisterModule(Built(FIXTURE_MODULE)), S_OK);
    ASSERT_EQ(service.Providers().size(), 1u);
    const LoadedProvider& lp = service.Providers()[0];
    EXPECT_EQ(lp.reg.name, L"Fixture provider");
    ASSERT_TRUE(lp.provider);
    ASSERT_TRUE(lp.hwProvider);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(lp.hwProvider->QuerySubSystems(&e), S_OK);
    IUnknown* sub = nullptr;
    ULONG fetched = 0;
    EXPECT_EQ(e->Next(1, &sub, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    // Both objects come from the module and must go before Stop: one still held would keep the
    // module loaded, and the "detach" expected below would not come.
    sub->Release();
    e->Release();

    // Registering once more is refused by the service and passed on by the module.
    EXPECT_EQ(service.RegisterModule(Built(FIXTURE_MODULE)), VDS_E_ALREADY_REGISTERED);
    EXPECT_EQ(service.Providers().size(), 1u);

    ClearJournal();
    service.Stop();
    EXPECT_TRUE(InOrder({"OnUnload FALSE", "provider destroyed", "DllCanUnloadNow S_OK", "detach"}));
    // InOrder lets other lines pass, so the absence of a forced unload needs its own check.
    EXPECT_EQ(Count(Journal(), "OnUnload TRUE"), 0u);

    // A second start loads it from the registry alone, with the callback object.
    ClearJournal();
    Service again;
    ASSERT_EQ(again.Start(), S_OK);
    EXPECT_EQ(again.Providers().size(), 1u);
    EXPECT_TRUE(InOrder({"attach", "provider created", "OnLoad machine=set sink=yes"}));
    again.Stop();
}

TEST_F(ServiceTest, AFailedOnLoadIsReportedAndNotFollowedByOnUnload) {
    {
        Service service;
        ASSERT_EQ(service.Start(), S_OK);
        ASSERT_EQ(service.RegisterModule(Built(FIXTURE_MODULE)), S_OK);
        service.Stop();
    }
    // Set only after the module was registered and its first service stopped, so the failure
    // strikes when the next Start loads the provider from its registration.
    mvtest::SetEnv("FIXTURE_ONLOAD_FAIL", "1");
    ClearJournal();
    Service service;
    // One provider failing does not fail Start; the error is found in Failures(), with the step
    // that gave it.
    ASSERT_EQ(service.Start(), S_OK);
    EXPECT_TRUE(service.Providers().empty());
    ASSERT_EQ(service.Failures().size(), 1u);
    EXPECT_EQ(service.Failures()[0].hr, VDS_E_INITIALIZED_FAILED);
    EXPECT_EQ(service.Failures()[0].step, "OnLoad");
    service.Stop();
    const auto lines = Journal();
    EXPECT_EQ(Count(lines, "OnUnload FALSE") + Count(lines, "OnUnload TRUE"), 0u);
    // Without OnUnload the provider object must still be released and its module let go.
    EXPECT_TRUE(InOrder({"provider destroyed", "DllCanUnloadNow S_OK", "detach"}));
}

TEST_F(ServiceTest, AProviderThatCannotUnloadNowIsToldToAtStop) {
    Service service;
    ASSERT_EQ(service.Start(), S_OK);
    ASSERT_EQ(service.RegisterModule(Built(FIXTURE_MODULE)), S_OK);
    // Set after loading, so only the unload at Stop is affected: the unforced OnUnload(FALSE) is
    // declined, and the service follows with OnUnload(TRUE).
    mvtest::SetEnv("FIXTURE_UNLOAD_SFALSE", "1");
    ClearJournal();
    service.Stop();
    EXPECT_TRUE(InOrder({"OnUnload FALSE", "OnUnload TRUE", "provider destroyed", "detach"}));
}

// The caller keeps the apartment in which the object was made: the module goes when the apartment
// ends after the object was let go (outside an apartment nothing of COM frees modules).
TEST_F(ServiceTest, TheModuleStaysWhileAnObjectOfItIsHeld) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    Service service;
    ASSERT_EQ(service.Start(), S_OK);
    ASSERT_EQ(service.RegisterModule(Built(FIXTURE_MODULE)), S_OK);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(service.Providers()[0].hwProvider->QuerySubSystems(&e), S_OK);
    ClearJournal();
    service.Stop();
    // The enumerator alone outlives Stop, and it is enough for the module to answer S_FALSE and
    // stay loaded.
    EXPECT_EQ(Count(Journal(), "detach"), 0u);
    EXPECT_GE(Count(Journal(), "DllCanUnloadNow S_FALSE"), 1u);
    // The order is needed: the last object goes first, then COM is asked to free unused modules,
    // and only then does the apartment end.
    e->Release();
    CoFreeUnusedLibraries();
    CoUninitialize();
    EXPECT_TRUE(InOrder({"provider destroyed", "DllCanUnloadNow S_OK", "detach"}));
}

TEST_F(ServiceTest, UnregisteringRemovesTheProvider) {
    Service service;
    ASSERT_EQ(service.Start(), S_OK);
    ASSERT_EQ(service.RegisterModule(Built(FIXTURE_MODULE)), S_OK);
    ClearJournal();
    ASSERT_EQ(service.UnregisterModule(Built(FIXTURE_MODULE)), S_OK);
    EXPECT_TRUE(service.Providers().empty());
    // The running provider was unloaded before its registration went.
    EXPECT_TRUE(InOrder({"OnUnload FALSE", "UnregisterProvider 0"}));
    std::vector<RegisteredProvider> regs;
    ASSERT_EQ(ReadProviders(&regs), S_OK);
    EXPECT_TRUE(regs.empty());
    // With the registration already gone, a second removal reports that nothing was found rather
    // than succeeding silently.
    EXPECT_EQ(service.UnregisterModule(Built(FIXTURE_MODULE)), VDS_E_OBJECT_NOT_FOUND);
    service.Stop();
}

TEST_F(ServiceTest, ModulesThatCannotRegister) {
    Service service;
    ASSERT_EQ(service.Start(), S_OK);
    EXPECT_EQ(service.RegisterModule(dir_ + "/no-such-module.so"), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    const std::string notAModule = dir_ + "/text.so";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load is tried.
    std::ofstream(notAModule) << "not a module";
    // Only failure is required here, not a particular code, unlike the cases before and after it.
    EXPECT_TRUE(FAILED(service.RegisterModule(notAModule)));
    // A module that has no registration entry point.
#ifdef _WIN32
    char system[MAX_PATH * 4];
    // The return value is the length without the terminator, which is what the string below is
    // built from.
    const DWORD n = GetModuleFileNameA(GetModuleHandleA("kernel32.dll"), system, sizeof system);
    const std::string other(system, n);
#else
    // A real library expected beside the fixture module: it loads, so the failure comes from
    // looking up the entry point, not from loading.
    const std::string other = std::filesystem::path(Built(FIXTURE_MODULE)).parent_path() / "libcomrt.so";
#endif
    EXPECT_EQ(service.RegisterModule(other), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(service.Providers().empty());
    service.Stop();
}

}  // namespace
}  // namespace vdshost
