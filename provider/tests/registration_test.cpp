// Registration of the built module with the disk service and with COM, the way an installer
// runs it: the service's IVdsAdmin is served in-process by a recording stand-in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <comrt/apartment.h>
#include <comrt/win.h>
#include <vds/vds.h>

#include "class_rows.h"
#include "guids.h"
#include "loaded_module.h"
#include "temp_prefix.h"

namespace {

// Arguments of the latest RegisterProvider call. The strings are copied, so they can be checked
// after the caller's buffers are gone.
struct RecordedRegistration {
    GUID providerId{};
    CLSID providerClsid{};
    std::wstring name;
    VDS_PROVIDER_TYPE type = VDS_PT_UNKNOWN;
    // Kept as a flag because the recorder turns a null string into an empty one, which would hide
    // the difference between the two.
    bool machineNameNull = false;
    std::wstring version;
    GUID versionId{};
};

// Plays both the service's class factory and the IVdsAdmin it creates. Activation reaches
// CreateInstance, which hands out this same object through QueryInterface, so whatever the module
// calls is recorded where the test can read it.
class RecordingAdmin : public IVdsAdmin, public IClassFactory {
public:
    // Result of both RegisterProvider and UnregisterProvider. The call is counted and recorded
    // even when this is a failure.
    HRESULT failWith = S_OK;
    int registrations = 0;
    int unregistrations = 0;
    RecordedRegistration last;
    GUID unregisteredId{};

    // One object serves as its own class factory; the test owns it, so counts are not used.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // Two base classes each bring their own IUnknown. COM identity requires one fixed answer
        // for IID_IUnknown, so it is always the IVdsAdmin side.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsAdmin)) {
            *ppv = static_cast<IVdsAdmin*>(this);
        } else if (IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
        } else {
            return E_NOINTERFACE;
        }
        return S_OK;
    }
    // Constant, nonzero results: the object is a fixture member and must not delete itself,
    // however many times callers release it.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return QueryInterface(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }

    STDMETHOD(RegisterProvider)(VDS_OBJECT_ID providerId, CLSID providerClsid, LPWSTR pwszName,
                                VDS_PROVIDER_TYPE type, LPWSTR pwszMachineName, LPWSTR pwszVersion,
                                GUID guidVersionId) override {
        ++registrations;
        last = {providerId, providerClsid, pwszName ? pwszName : L"", type, pwszMachineName == nullptr,
                pwszVersion ? pwszVersion : L"", guidVersionId};
        return failWith;
    }
    STDMETHOD(UnregisterProvider)(VDS_OBJECT_ID providerId) override {
        ++unregistrations;
        unregisteredId = providerId;
        return failWith;
    }
};

// Writes a string value under HKEY_CLASSES_ROOT, creating the key if it is absent; an empty name
// sets the key's default value. The size passed on includes the terminating zero, so "x" is stored
// as 2 bytes.
void Plant(const std::string& path, const char* name, const char* data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), static_cast<DWORD>(strlen(data) + 1));
    RegCloseKey(key);
}

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys left by an earlier run would break the tests that expect none, so each test starts
        // by removing them.
        RemoveProviderClass();
        ASSERT_TRUE(module.ok());
        registerServer = module.Proc<HRESULT (*)()>("DllRegisterServer");
        unregisterServer = module.Proc<HRESULT (*)()>("DllUnregisterServer");
        ASSERT_NE(registerServer, nullptr);
        ASSERT_NE(unregisterServer, nullptr);
    }
    void TearDown() override {
        // A cookie of 0 means that StartService registered nothing. Revoking here, before the
        // members are destroyed, ensures COM drops the factory while admin and the apartment still
        // exist.
        if (cookie != 0) CoRevokeClassObject(cookie);
    }
    // Makes admin reachable under the service's class id. A test that leaves this out sees the
    // service as not registered. Multiple use matters because one test may activate the class more
    // than once, for example to register and then unregister.
    void StartService() {
        ASSERT_EQ(CoRegisterClassObject(CLSID_VdsService, static_cast<IClassFactory*>(&admin), CLSCTX_LOCAL_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
    }
    // True as soon as one of the four keys exists, so expecting false demands that all of them are
    // absent.
    bool AnyComKey() {
        return KeyExists("CLSID\\" + Clsid()) || KeyExists("AppID\\" + Clsid()) ||
               KeyExists("MvHwPrv.MvHwPrvProvider") || KeyExists("MvHwPrv.MvHwPrvProvider.1");
    }

    // Members are destroyed in reverse order, so the apartment, declared first, outlives the
    // loaded module and the admin object.
    comrt::Apartment apartment;
    TempPrefix prefix;
    LoadedModule module{MVHWPRV_PATH};
    RecordingAdmin admin;
    DWORD cookie = 0;
    HRESULT (*registerServer)() = nullptr;
    HRESULT (*unregisterServer)() = nullptr;
};

TEST_F(Registration, WithoutTheServiceNothingIsWritten) {
    EXPECT_EQ(registerServer(), REGDB_E_CLASSNOTREG);
    // The service is approached before COM keys are written; when it cannot be reached, the
    // registry stays as it was.
    EXPECT_FALSE(AnyComKey());
    EXPECT_EQ(unregisterServer(), REGDB_E_CLASSNOTREG);
}

TEST_F(Registration, RegistersWithTheServiceThenWithCom) {
    StartService();
    ASSERT_EQ(registerServer(), S_OK);

    ASSERT_EQ(admin.registrations, 1);
    EXPECT_TRUE(IsEqualGUID(admin.last.providerId, MORVANE_PROVIDER_ID));
    EXPECT_TRUE(IsEqualGUID(admin.last.providerClsid, CLSID_MorvaneHwProvider));
    EXPECT_EQ(admin.last.name, L"Morvane VDS HW Provider 1.0 for FC");
    EXPECT_EQ(admin.last.type, VDS_PT_HARDWARE);
    EXPECT_TRUE(admin.last.machineNameNull);
    EXPECT_EQ(admin.last.version, L"1.0");
    EXPECT_TRUE(IsEqualGUID(admin.last.versionId, MORVANE_PROVIDER_VERSION_ID));

    char path[MAX_PATH] = {};
    // The expected rows depend on where the module was loaded from, so the path is asked of the
    // loader instead of being assumed.
    ASSERT_GT(GetModuleFileNameA(module.handle(), path, MAX_PATH), 0u);
    const std::vector<ClassRow> rows = ExpectedClassRows(path);
    for (const ClassRow& row : rows) {
        EXPECT_EQ(Value(row.key, row.name), std::optional<std::string>(row.data)) << row.key << " : " << row.name;
    }
}

TEST_F(Registration, ASecondRegistrationReplacesTheClassKeysWhole) {
    StartService();
    ASSERT_EQ(registerServer(), S_OK);
    // One stray value and one stray subkey, which a registration that merely overwrote its own
    // values would leave in place. Their absence afterwards shows that the old keys are deleted
    // before the new ones are written.
    Plant("CLSID\\" + Clsid(), "Planted", "x");
    Plant("AppID\\" + Clsid() + "\\Extra", "", "y");
    ASSERT_EQ(registerServer(), S_OK);
    EXPECT_EQ(Value("CLSID\\" + Clsid(), "Planted"), std::nullopt);
    EXPECT_FALSE(KeyExists("AppID\\" + Clsid() + "\\Extra"));
    EXPECT_EQ(Value("CLSID\\" + Clsid() + "\\InprocServer32", "ThreadingModel"), std::optional<std::string>("Free"));
}

TEST_F(Registration, ARefusedServiceRegistrationLeavesComUntouched) {
    StartService();
    admin.failWith = VDS_E_ALREADY_REGISTERED;
    EXPECT_EQ(registerServer(), VDS_E_ALREADY_REGISTERED);
    EXPECT_FALSE(AnyComKey());
}

TEST_F(Registration, UnregistrationRemovesTheProvidersKeysAndKeepsTheRoots) {
    StartService();
    ASSERT_EQ(registerServer(), S_OK);
    // A class that belongs to someone else, planted beside the provider's own to show that the
    // removal does not reach past its keys.
    Plant("CLSID\\{00000000-0000-0000-0000-00000000ABCD}", "", "neighbour");

    ASSERT_EQ(unregisterServer(), S_OK);
    EXPECT_EQ(admin.unregistrations, 1);
    EXPECT_TRUE(IsEqualGUID(admin.unregisteredId, MORVANE_PROVIDER_ID));
    EXPECT_FALSE(AnyComKey());
    EXPECT_TRUE(KeyExists("CLSID"));
    EXPECT_TRUE(KeyExists("AppID"));
    EXPECT_TRUE(KeyExists("CLSID\\{00000000-0000-0000-0000-00000000ABCD}"));
}

TEST_F(Registration, ARefusedServiceUnregistrationKeepsTheComClass) {
    StartService();
    ASSERT_EQ(registerServer(), S_OK);
    // Set only after a successful registration, so the refusal hits the unregistration alone. The
    // service's code comes back unchanged and the class keys stay, since the service is asked
    // first.
    admin.failWith = VDS_E_OBJECT_NOT_FOUND;
    EXPECT_EQ(unregisterServer(), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_TRUE(KeyExists("CLSID\\" + Clsid() + "\\InprocServer32"));
}

}  // namespace
