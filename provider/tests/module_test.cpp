// The module through its COM entry points, loaded as the host loads it, with the simulated
// array underneath.
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <optional>
#include <string>

#include <comrt/testhooks.h>
#include <mvsim/mvsim.h>

#include "guids.h"
#include "loaded_module.h"
#include "temp_prefix.h"

namespace {

// Loads the module with tracing on and holds its class factory; a test adds the provider with
// Create. Whatever a test still holds is given back in TearDown.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The attach reads this file, so it has to be written before the module is loaded.
        prefix.Write("mvvds10_fc.conf", "TraceLevel=3\n");
        module.emplace(MVHWPRV_PATH);
        ASSERT_TRUE(module->ok());
        ASSERT_EQ(module->GetClassObject(CLSID_MorvaneHwProvider, IID_IClassFactory,
                                         reinterpret_cast<void**>(&factory)),
                  S_OK);
    }
    void TearDown() override {
        // The objects' code lies in the module, so each reference must be given back before the
        // library is freed.
        if (provider != nullptr) provider->Release();
        if (factory != nullptr) factory->Release();
        if (module) {
            // S_OK here means that the test leaked no object and left no server lock behind.
            EXPECT_EQ(module->CanUnloadNow(), S_OK);
            module.reset();
        }
        // The armed failures and faults are cleared here as well, so a test that stops at a failed
        // assertion does not pass them on to the next.
        comrt_TestResetAllocFailure();
        mvsim_clear_faults(nullptr);
    }
    void Create() {
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_IVdsProviderPrivate, reinterpret_cast<void**>(&provider)),
                  S_OK);
    }
    // Gives a borrowed pointer: the caller must not release it, and it is valid only as long as
    // the test holds the provider.
    template <class I>
    I* As(REFIID iid) {
        I* p = nullptr;
        EXPECT_EQ(provider->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
        if (p != nullptr) p->Release();  // the test's provider reference keeps it alive
        return p;
    }
    // Unloads the module (closing its trace log) and gives the log's text.
    std::string UnloadAndReadLog() {
        // The pointers are set to null after their Release, so TearDown does not release them
        // again.
        if (provider != nullptr) provider->Release();
        provider = nullptr;
        if (factory != nullptr) factory->Release();
        factory = nullptr;
        EXPECT_EQ(module->CanUnloadNow(), S_OK);
        // The detach writes the log's last lines and closes it, so the text is read after this.
        module.reset();
        return prefix.Read("mvvds10_fc.log");
    }

    // Declared before the module and therefore destroyed after it, so the folder outlasts the
    // loaded library and its open log.
    TempPrefix prefix;
    std::optional<LoadedModule> module;
    IClassFactory* factory = nullptr;
    IVdsProviderPrivate* provider = nullptr;
    CountingCallback callback;
};

TEST_F(ModuleTest, ClassFactoryServesOnlyTheProvider) {
    // A non-null start value makes it visible that the failing calls below clear the output.
    void* p = reinterpret_cast<void*>(0x1);
    // An interface id stands in as a class id that the module does not serve.
    EXPECT_EQ(module->GetClassObject(IID_IVdsLun, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVdsProvider, nullptr), E_POINTER);
    EXPECT_EQ(factory->CreateInstance(&callback, IID_IVdsProvider, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IVdsLun, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ModuleTest, ProviderAnswersItsFourInterfacesWithOneIdentity) {
    Create();
    IUnknown* identity = As<IUnknown>(IID_IUnknown);
    ASSERT_NE(identity, nullptr);
    // COM requires every interface of an object to lead back to the same IUnknown pointer, as
    // callers compare those pointers to recognise an object.
    for (const IID* iid : {&IID_IVdsProvider, &IID_IVdsHwProvider, &IID_IVdsProviderPrivate, &IID_IVdsHwProviderPrivate}) {
        IUnknown* itf = As<IUnknown>(*iid);
        ASSERT_NE(itf, nullptr);
        IUnknown* back = nullptr;
        ASSERT_EQ(itf->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
        EXPECT_EQ(back, identity);
        back->Release();
    }
    EXPECT_EQ(identity, static_cast<IUnknown*>(As<IVdsProvider>(IID_IVdsProvider)));
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(provider->QueryInterface(IID_IVdsSubSystem, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
}

TEST_F(ModuleTest, CanUnloadNowWhileAnObjectLivesOrTheServerIsLocked) {
    Create();
    EXPECT_EQ(module->CanUnloadNow(), S_FALSE);  // the provider and the factory held by the test
    provider->Release();
    provider = nullptr;
    EXPECT_EQ(module->CanUnloadNow(), S_FALSE);  // the factory
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    factory = nullptr;
    EXPECT_EQ(module->CanUnloadNow(), S_FALSE);  // the server lock

    // The lock belongs to the module and not to the factory that set it, so a second factory can
    // take it back. Getting that factory works while the server is locked.
    ASSERT_EQ(module->GetClassObject(CLSID_MorvaneHwProvider, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    factory = nullptr;
    EXPECT_EQ(module->CanUnloadNow(), S_OK);
}

TEST_F(ModuleTest, PropertiesNeedTheLoadedProvider) {
    Create();
    auto* props = As<IVdsProvider>(IID_IVdsProvider);
    // Left uninitialised on purpose, so the null name checked below comes from the failing call,
    // which clears the output before it returns.
    VDS_PROVIDER_PROP prop;
    EXPECT_EQ(props->GetProperties(nullptr), E_POINTER);
    EXPECT_EQ(props->GetProperties(&prop), E_POINTER);  // no lock before OnLoad
    EXPECT_EQ(prop.pwszName, nullptr);
}

TEST_F(ModuleTest, LoadedProviderReportsItsProperties) {
    Create();
    ASSERT_EQ(provider->OnLoad(nullptr, &callback), S_OK);
    // One reference is the test's own, the other is held by the provider until OnUnload.
    EXPECT_EQ(callback.refs(), 2);

    const LONG blocks = comrt_TestLiveBlocks();
    VDS_PROVIDER_PROP prop;
    // The filler shows that the zeros expected below are really written and not left over.
    std::memset(&prop, 0xAB, sizeof(prop));
    ASSERT_EQ(As<IVdsProvider>(IID_IVdsProvider)->GetProperties(&prop), S_OK);
    EXPECT_TRUE(IsEqualGUID(prop.id, MORVANE_PROVIDER_ID));
    EXPECT_TRUE(IsEqualGUID(prop.guidVersionId, MORVANE_PROVIDER_VERSION_ID));
    ASSERT_NE(prop.pwszName, nullptr);
    ASSERT_NE(prop.pwszVersion, nullptr);
    EXPECT_EQ(std::wstring(prop.pwszName), L"Morvane VDS HW Provider 1.0 for FC");
    EXPECT_EQ(std::wstring(prop.pwszVersion), L"1.0");
    EXPECT_EQ(prop.type, VDS_PT_HARDWARE);
    EXPECT_EQ(prop.ulFlags, 0u);
    EXPECT_EQ(prop.ulStripeSizeFlags, 0u);
    EXPECT_EQ(prop.sRebuildPriority, 0);
    // The two new blocks are the name and the version. They belong to the caller, who frees them.
    EXPECT_EQ(comrt_TestLiveBlocks(), blocks + 2);
    CoTaskMemFree(prop.pwszName);
    CoTaskMemFree(prop.pwszVersion);
    EXPECT_EQ(comrt_TestLiveBlocks(), blocks);

    EXPECT_EQ(provider->OnUnload(FALSE), S_OK);
    EXPECT_EQ(callback.refs(), 1);
    // The unloaded provider answers as it did before OnLoad.
    EXPECT_EQ(As<IVdsProvider>(IID_IVdsProvider)->GetProperties(&prop), E_POINTER);
}

TEST_F(ModuleTest, PropertiesFailCleanlyWhenTheStringsCannotBeAllocated) {
    Create();
    ASSERT_EQ(provider->OnLoad(nullptr, &callback), S_OK);
    const LONG blocks = comrt_TestLiveBlocks();
    // When the second allocation fails, the first string already exists. It has to be freed again
    // for the block count to return to its start, and neither pointer may be left in the record.
    for (ULONG nth : {1u, 2u}) {
        VDS_PROVIDER_PROP prop;
        comrt_TestFailAlloc(nth, FALSE);
        EXPECT_EQ(As<IVdsProvider>(IID_IVdsProvider)->GetProperties(&prop), E_OUTOFMEMORY) << nth;
        comrt_TestResetAllocFailure();
        EXPECT_EQ(prop.pwszName, nullptr);
        EXPECT_EQ(prop.pwszVersion, nullptr);
        EXPECT_EQ(comrt_TestLiveBlocks(), blocks);
    }
    EXPECT_EQ(provider->OnUnload(FALSE), S_OK);
}

TEST_F(ModuleTest, OnLoadWithoutCallbackFailsAfterUndoingItself) {
    Create();
    // The missing callback is an error, but OnLoad has begun its work by then, so it must undo
    // that before it returns.
    EXPECT_EQ(provider->OnLoad(const_cast<LPWSTR>(L"host1"), nullptr), E_POINTER);
    VDS_PROVIDER_PROP prop;
    EXPECT_EQ(As<IVdsProvider>(IID_IVdsProvider)->GetProperties(&prop), E_POINTER);
    const std::string log = UnloadAndReadLog();
    const size_t onLoad = log.find("CMorvaneProvider::OnLoad(host1)");
    const size_t dispose = log.find("CMorvaneProvider::Dispose()");
    const size_t exit = log.find("CMorvaneProvider::OnLoad() exit with result 0x80004003L");
    ASSERT_NE(onLoad, std::string::npos) << log;
    ASSERT_NE(dispose, std::string::npos) << log;
    ASSERT_NE(exit, std::string::npos) << log;
    // Dispose is logged between the start and the exit of OnLoad, which places the undoing inside
    // the failing call. The logged 0x80004003 is E_POINTER, the value returned above.
    EXPECT_LT(onLoad, dispose);
    EXPECT_LT(dispose, exit);
}

TEST_F(ModuleTest, OnLoadReportsAFailedCopyOfTheMachineName) {
    Create();
    const LONG blocks = comrt_TestLiveBlocks();
    // The next allocation fails, and the copy of the machine name needs one. The load must then
    // stop without a reference to the callback and without a block left over.
    comrt_TestFailAlloc(1, FALSE);
    EXPECT_EQ(provider->OnLoad(const_cast<LPWSTR>(L"host1"), &callback), E_OUTOFMEMORY);
    comrt_TestResetAllocFailure();
    EXPECT_EQ(callback.refs(), 1);
    EXPECT_EQ(comrt_TestLiveBlocks(), blocks);
}

TEST_F(ModuleTest, TraceLogHoldsTheLifecycle) {
    Create();
    ASSERT_EQ(provider->OnLoad(const_cast<LPWSTR>(L"host1"), &callback), S_OK);
    ASSERT_EQ(provider->OnUnload(TRUE), S_OK);
    const std::string log = UnloadAndReadLog();
    // The lines in the order they must appear. The last three come from UnloadAndReadLog, which
    // releases the provider, asks whether the module can go and then frees it.
    const char* lines[] = {
        "DllMain(), DLL_PROCESS_ATTACH",
        "DllMain(), after _Module.Init()",
        "DllGetClassObject()",
        "CMorvaneProvider::CMorvaneProvider()",
        "CMorvaneProvider::OnLoad(host1)",
        "CMorvaneProvider::Initialize()",
        "CMorvaneProvider::_StartEventThread()",
        "CMorvaneProvider::OnLoad() exit with result 0x00000000L",
        "CMorvaneProvider::OnUnload(1)",
        "CMorvaneProvider::Dispose()",
        "CMorvaneProvider::_StopEventThread()",
        "CMorvaneProvider::_FiniObjects()",
        "CMorvaneProvider::Lock(0x7530)",
        "CMorvaneProvider::Unlock()",
        "CMorvaneProvider::OnUnload() exit with result 0x00000000L",
        "CMorvaneProvider::~CMorvaneProvider",
        "DllCanUnloadNow()",
        "DllMain(), DLL_PROCESS_DETACH",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // Each search starts where the line before was found, so other lines may lie between but
        // the order is fixed.
        const size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << log;
        at = found;
    }
}

TEST_F(ModuleTest, OnUnloadSucceedsWhenTheLibraryCannotFinalize) {
    Create();
    ASSERT_EQ(provider->OnLoad(nullptr, &callback), S_OK);
    // The fault hits only the next call of r7_finalize, which is the one made during OnUnload.
    ASSERT_EQ(mvsim_set_fault("r7_finalize", 5, "next", 0), 0u);
    // The caller gets S_OK although the finalize failed. The failure shows only in the log, as
    // 0x80004005, which is E_FAIL, and the callback is still given back.
    EXPECT_EQ(provider->OnUnload(FALSE), S_OK);
    EXPECT_EQ(callback.refs(), 1);
    VDS_PROVIDER_PROP prop;
    EXPECT_EQ(As<IVdsProvider>(IID_IVdsProvider)->GetProperties(&prop), E_POINTER);
    const std::string log = UnloadAndReadLog();
    EXPECT_NE(log.find("CMorvaneProvider::Dispose(), r7_finalize() failed"), std::string::npos) << log;
    EXPECT_NE(log.find("CMorvaneProvider::OnUnload() exit with result 0x80004005L"), std::string::npos) << log;
}

TEST_F(ModuleTest, AFailingLibraryStartFailsOnLoadAndStillFinalizes) {
    struct Case {
        const char* call;
        uint32_t status;
        HRESULT expected;
        const char* message;
    };
    // Status 5 has no code of its own and gives the default of these calls, 0x80042401. 257 and
    // 0x8040 are translated whatever the default is.
    const Case cases[] = {
        {"r7_initialize", 5, (HRESULT)0x80042401, "CMorvaneProvider::Initialize(), r7_initalize() failed"},
        {"r7_initialize", 257, E_OUTOFMEMORY, "CMorvaneProvider::Initialize(), r7_initalize() failed"},
        {"r7_discover", 5, (HRESULT)0x80042401, "CMorvaneProvider::Initialize(), r7_discover() failed"},
        {"r7_discover", 0x8040, (HRESULT)0x8004240F, "CMorvaneProvider::Initialize(), r7_discover() failed"},
    };
    Create();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.call << " " << c.status);
        // The journal grows over all rows, so each row looks only at the part written after this
        // point. Otherwise an earlier row's r7_finalize would satisfy the check.
        const size_t journalBefore = prefix.Journal().size();
        ASSERT_EQ(mvsim_set_fault(c.call, c.status, "next", 0), 0u);
        // The same provider is loaded again in each row, so a failed start must leave it fit for
        // another try, with the callback back at the test's own reference.
        EXPECT_EQ(provider->OnLoad(const_cast<LPWSTR>(L"host1"), &callback), c.expected);
        mvsim_clear_faults(nullptr);
        EXPECT_EQ(callback.refs(), 1);
        const std::string journal = prefix.Journal().substr(journalBefore);
        EXPECT_NE(journal.find("r7_finalize"), std::string::npos) << journal;
    }
    // The log is complete only after the unload, so the messages of all rows are checked together
    // at the end.
    const std::string log = UnloadAndReadLog();
    for (const Case& c : cases) EXPECT_NE(log.find(c.message), std::string::npos) << c.message;
}

// The first object of an enumeration, with the caller's reference; the enumerator is released.
IUnknown* FirstOf(IEnumVdsObject* e) {
    IUnknown* first = nullptr;
    ULONG fetched = 0;
    e->Next(1, &first, &fetched);
    // The fetched object has a reference of its own and stays valid without the enumerator.
    e->Release();
    return fetched == 1 ? first : nullptr;
}

// Takes a subsystem and a LUN from the enumerations, reads their ids and asks the provider for
// them again, expecting the very same objects.
TEST_F(ModuleTest, RegistryFindsTheDiscoveredObjectsByIdAndType) {
    Create();
    ASSERT_EQ(provider->OnLoad(nullptr, &callback), S_OK);
    IEnumVdsObject* e = nullptr;
    ASSERT_EQ(As<IVdsHwProvider>(IID_IVdsHwProvider)->QuerySubSystems(&e), S_OK);
    IUnknown* unknown = FirstOf(e);
    ASSERT_NE(unknown, nullptr) << "the built-in array has a subsystem";
    IVdsSubSystem* subsystem = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IVdsSubSystem, reinterpret_cast<void**>(&subsystem)), S_OK);
    unknown->Release();
    VDS_SUB_SYSTEM_PROP ssProp{};
    ASSERT_EQ(subsystem->GetProperties(&ssProp), S_OK);
    // The strings of a property record belong to the caller. Only the id is needed later.
    CoTaskMemFree(ssProp.pwszFriendlyName);
    CoTaskMemFree(ssProp.pwszIdentification);

    ASSERT_EQ(subsystem->QueryLuns(&e), S_OK);
    unknown = FirstOf(e);
    ASSERT_NE(unknown, nullptr) << "the built-in array has a LUN";
    IVdsLun* lun = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IVdsLun, reinterpret_cast<void**>(&lun)), S_OK);
    unknown->Release();
    VDS_LUN_PROP lunProp{};
    ASSERT_EQ(lun->GetProperties(&lunProp), S_OK);
    CoTaskMemFree(lunProp.pwszFriendlyName);
    CoTaskMemFree(lunProp.pwszIdentification);
    CoTaskMemFree(lunProp.pwszUnmaskingList);

    IUnknown* found = nullptr;
    ASSERT_EQ(provider->GetObject(ssProp.id, VDS_OT_SUB_SYSTEM, &found), S_OK);
    IUnknown* identity = nullptr;
    subsystem->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
    // Both sides are IUnknown pointers of the object, the only ones that COM allows to be compared
    // for identity.
    EXPECT_EQ(found, identity);
    identity->Release();
    found->Release();

    ASSERT_EQ(provider->GetObject(lunProp.id, VDS_OT_LUN, &found), S_OK);
    IVdsLun* again = nullptr;
    ASSERT_EQ(found->QueryInterface(IID_IVdsLun, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, lun);
    again->Release();
    found->Release();

    // The id exists but belongs to a LUN, so looking for a drive finds nothing. Ports are not a
    // type this lookup accepts, which is a different error.
    EXPECT_EQ(provider->GetObject(lunProp.id, VDS_OT_DRIVE, &found), VDS_E_OBJECT_NOT_FOUND);
    EXPECT_EQ(provider->GetObject(lunProp.id, VDS_OT_PORT, &found), E_INVALIDARG);

    // While the disk service holds a subsystem, the module cannot go.
    lun->Release();
    // The unload succeeds although the subsystem is still held from outside. The held object alone
    // then keeps CanUnloadNow at S_FALSE until its last Release.
    EXPECT_EQ(provider->OnUnload(FALSE), S_OK);
    provider->Release();
    provider = nullptr;
    factory->Release();
    factory = nullptr;
    EXPECT_EQ(module->CanUnloadNow(), S_FALSE);
    subsystem->Release();
    EXPECT_EQ(module->CanUnloadNow(), S_OK);

    const std::string log = UnloadAndReadLog();
    // The newline in the search text ties it to a complete line. The type line is then looked for
    // from there on, and 33 is the value of VDS_OT_LUN.
    const size_t getObject = log.find("CMorvaneProvider::GetObject()\n");
    ASSERT_NE(getObject, std::string::npos);
    EXPECT_NE(log.find("CMorvaneProvider::GetObjectIUnknown() - obj type 33", getObject), std::string::npos);
}

}  // namespace
