// Every interface's methods sit in their published vtable slots, and the identifiers are the
// published ones. A fake implements each interface and names the method that ran; the test calls
// each slot by index, as a caller compiled against another declaration would.
#include <vds/vds.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Kept apart from the interfaces so that MethodInSlot can read the result of any fake through one
// type. It is the second base of each fake, which leaves the interface and its vtable pointer at
// the front.
struct Recorder {
    std::string last;
};

// The fixed return of 1 is not a count. Nothing is ever freed by Release, which matters because
// the probe calls it on a fake that lives on the stack.
#define FAKE_IUNKNOWN                                                  \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { \
        last = "QueryInterface";                                       \
        return S_OK;                                                   \
    }                                                                  \
    ULONG STDMETHODCALLTYPE AddRef() override {                        \
        last = "AddRef";                                               \
        return 1;                                                      \
    }                                                                  \
    ULONG STDMETHODCALLTYPE Release() override {                       \
        last = "Release";                                              \
        return 1;                                                      \
    }
// The recorded text is the macro argument itself, so it must match the spelling in kCases exactly.
// The override keyword turns a method or parameter list that the interface does not declare into a
// compile error.
#define M(name, ...)                                                \
    HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override {          \
        last = #name;                                               \
        return S_OK;                                                \
    }

// The order of the methods inside a fake has no effect on the result: an override takes the slot
// that the interface's own declaration order gave it.
struct FakeEnum : IEnumVdsObject, Recorder {
    FAKE_IUNKNOWN
    M(Next, ULONG, IUnknown**, ULONG*) M(Skip, ULONG) M(Reset) M(Clone, IEnumVdsObject**)
};
struct FakeAsync : IVdsAsync, Recorder {
    FAKE_IUNKNOWN
    M(Cancel) M(Wait, HRESULT*, VDS_ASYNC_OUTPUT*) M(QueryStatus, HRESULT*, ULONG*)
};
struct FakeProvider : IVdsProvider, Recorder {
    FAKE_IUNKNOWN
    M(GetProperties, VDS_PROVIDER_PROP*)
};
// Reenumerate and Refresh both take no arguments, so exchanging them in the interface would still
// compile everywhere; only the probe would notice.
struct FakeHwProvider : IVdsHwProvider, Recorder {
    FAKE_IUNKNOWN
    M(QuerySubSystems, IEnumVdsObject**) M(Reenumerate) M(Refresh)
};
struct FakeProviderPrivate : IVdsProviderPrivate, Recorder {
    FAKE_IUNKNOWN
    M(GetObject, VDS_OBJECT_ID, VDS_OBJECT_TYPE, IUnknown**) M(OnLoad, LPWSTR, IUnknown*) M(OnUnload, BOOL)
};
struct FakeHwProviderPrivate : IVdsHwProviderPrivate, Recorder {
    FAKE_IUNKNOWN
    M(QueryIfCreatedLun, LPWSTR, VDS_LUN_INFORMATION*, VDS_OBJECT_ID*)
};
// Twelve methods after the three of IUnknown fill slots 3 to 14; CreateLun, the ninth, is in slot
// 11.
struct FakeSubSystem : IVdsSubSystem, Recorder {
    FAKE_IUNKNOWN
    M(GetProperties, VDS_SUB_SYSTEM_PROP*) M(GetProvider, IVdsProvider**) M(QueryControllers, IEnumVdsObject**)
    M(QueryLuns, IEnumVdsObject**) M(QueryDrives, IEnumVdsObject**) M(GetDrive, SHORT, SHORT, IVdsDrive**)
    M(Reenumerate) M(SetControllerStatus, VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID*, LONG)
    M(CreateLun, VDS_LUN_TYPE, ULONGLONG, VDS_OBJECT_ID*, LONG, LPWSTR, VDS_HINTS*, IVdsAsync**)
    M(ReplaceDrive, VDS_OBJECT_ID, VDS_OBJECT_ID) M(SetStatus, VDS_SUB_SYSTEM_STATUS)
    M(QueryMaxLunCreateSize, VDS_LUN_TYPE, VDS_OBJECT_ID*, LONG, VDS_HINTS*, ULONGLONG*)
};
// FlushCache, InvalidateCache and Reset share one signature and sit in slots 6, 7 and 8. A mix-up
// would make a caller run the wrong one without any type error.
struct FakeController : IVdsController, Recorder {
    FAKE_IUNKNOWN
    M(GetProperties, VDS_CONTROLLER_PROP*) M(GetSubSystem, IVdsSubSystem**) M(GetPortProperties, SHORT, VDS_PORT_PROP*)
    M(FlushCache) M(InvalidateCache) M(Reset) M(QueryAssociatedLuns, IEnumVdsObject**) M(SetStatus, VDS_CONTROLLER_STATUS)
};
// SetFlags and ClearFlags differ only in name, so swapped slots would silently reverse what a
// caller asks for.
struct FakeDrive : IVdsDrive, Recorder {
    FAKE_IUNKNOWN
    M(GetProperties, VDS_DRIVE_PROP*) M(GetSubSystem, IVdsSubSystem**) M(QueryExtents, VDS_DRIVE_EXTENT**, LONG*)
    M(SetFlags, ULONG) M(ClearFlags, ULONG) M(SetStatus, VDS_DRIVE_STATUS)
};
struct FakeMaintenance : IVdsMaintenance, Recorder {
    FAKE_IUNKNOWN
    M(StartMaintenance, VDS_MAINTENANCE_OPERATION) M(StopMaintenance, VDS_MAINTENANCE_OPERATION)
    M(PulseMaintenance, VDS_MAINTENANCE_OPERATION, ULONG)
};
// The longest interface here: seventeen methods in slots 3 to 19. AddPlex and RemovePlex, in slots
// 10 and 11, take the same parameters, so their order is protected by the probe alone.
struct FakeLun : IVdsLun, Recorder {
    FAKE_IUNKNOWN
    M(GetProperties, VDS_LUN_PROP*) M(GetSubSystem, IVdsSubSystem**) M(GetIdentificationData, VDS_LUN_INFORMATION*)
    M(QueryActiveControllers, IEnumVdsObject**) M(Extend, ULONGLONG, VDS_OBJECT_ID*, LONG, IVdsAsync**)
    M(Shrink, ULONGLONG, IVdsAsync**) M(QueryPlexes, IEnumVdsObject**) M(AddPlex, VDS_OBJECT_ID, IVdsAsync**)
    M(RemovePlex, VDS_OBJECT_ID, IVdsAsync**) M(Recover, IVdsAsync**) M(SetMask, LPWSTR) M(Delete)
    M(AssociateControllers, VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID*, LONG) M(QueryHints, VDS_HINTS*)
    M(ApplyHints, VDS_HINTS*) M(SetStatus, VDS_LUN_STATUS) M(QueryMaxLunExtendSize, VDS_OBJECT_ID*, LONG, ULONGLONG*)
};
// Repeats some method names of IVdsLun at other positions: QueryHints is in slot 6 here but in
// slot 16 there.
struct FakeLunPlex : IVdsLunPlex, Recorder {
    FAKE_IUNKNOWN
    M(GetProperties, VDS_LUN_PLEX_PROP*) M(GetLun, IVdsLun**) M(QueryExtents, VDS_DRIVE_EXTENT**, LONG*)
    M(QueryHints, VDS_HINTS*) M(ApplyHints, VDS_HINTS*)
};
// RegisterProvider takes three GUIDs by value, which the probe never supplies. The body must
// therefore not read its parameters, as holds for the other fakes.
struct FakeAdmin : IVdsAdmin, Recorder {
    FAKE_IUNKNOWN
    M(RegisterProvider, VDS_OBJECT_ID, CLSID, LPWSTR, VDS_PROVIDER_TYPE, LPWSTR, LPWSTR, GUID)
    M(UnregisterProvider, VDS_OBJECT_ID)
};
struct FakeAdviseSink : IVdsAdviseSink, Recorder {
    FAKE_IUNKNOWN
    M(OnNotify, LONG, VDS_NOTIFICATION*)
};
struct FakeServiceLoader : IVdsServiceLoader, Recorder {
    FAKE_IUNKNOWN
    M(LoadService, LPWSTR, IVdsService**)
};
#undef M
#undef FAKE_IUNKNOWN

// Calls the function in vtable slot `slot` of `itf`. The fakes ignore their arguments, so calling
// every slot through one argument-less signature is enough to find out which method sits there.
std::string MethodInSlot(void* itf, Recorder& rec, int slot) {
    using Fn = void (*)(void*);
    // The first word of the object is its vtable pointer, so one dereference yields the array of
    // function pointers. This needs the address of the interface itself, not of the Recorder part.
    Fn const* vtbl = *static_cast<Fn* const*>(itf);
    // Without this, a slot that records nothing would return the name left by the previous call.
    rec.last.clear();
    // Passes the object as the hidden this argument and discards the result.
    vtbl[slot](itf);
    return rec.last;
}

// Ties an interface to its expected order. The probe is a plain function pointer, so
// instantiations for unrelated types fit in one array.
struct SlotCase {
    const char* interface;
    std::vector<std::string> (*probe)(std::size_t count);
    std::vector<std::string> methods;  // from slot 3 on
};

// Returns the names found in slots 0 to count - 1. The count must not exceed the real number of
// slots, since nothing stops the loop from calling whatever lies beyond the table.
template <typename Fake, typename Itf>
std::vector<std::string> Probe(std::size_t count) {
    Fake fake;
    // Converting to the interface first makes the later void pointer refer to the part that holds
    // the vtable, even if the bases of the fake were reordered.
    Itf* itf = &fake;
    std::vector<std::string> names;
    // The fake is passed twice: as the interface to call through and, converted to its Recorder
    // base, as the place to read the name from.
    for (std::size_t slot = 0; slot < count; ++slot) names.push_back(MethodInSlot(itf, fake, static_cast<int>(slot)));
    return names;
}

// A fake that compiles implements every pure virtual of its interface, so an interface with an
// extra method fails to build here; the probe then finds each listed method in its slot.
const SlotCase kCases[] = {
    {"IEnumVdsObject", Probe<FakeEnum, IEnumVdsObject>, {"Next", "Skip", "Reset", "Clone"}},
    {"IVdsAsync", Probe<FakeAsync, IVdsAsync>, {"Cancel", "Wait", "QueryStatus"}},
    {"IVdsProvider", Probe<FakeProvider, IVdsProvider>, {"GetProperties"}},
    {"IVdsHwProvider", Probe<FakeHwProvider, IVdsHwProvider>, {"QuerySubSystems", "Reenumerate", "Refresh"}},
    {"IVdsProviderPrivate", Probe<FakeProviderPrivate, IVdsProviderPrivate>, {"GetObject", "OnLoad", "OnUnload"}},
    {"IVdsHwProviderPrivate", Probe<FakeHwProviderPrivate, IVdsHwProviderPrivate>, {"QueryIfCreatedLun"}},
    {"IVdsSubSystem",
     Probe<FakeSubSystem, IVdsSubSystem>,
     {"GetProperties", "GetProvider", "QueryControllers", "QueryLuns", "QueryDrives", "GetDrive", "Reenumerate",
      "SetControllerStatus", "CreateLun", "ReplaceDrive", "SetStatus", "QueryMaxLunCreateSize"}},
    {"IVdsController",
     Probe<FakeController, IVdsController>,
     {"GetProperties", "GetSubSystem", "GetPortProperties", "FlushCache", "InvalidateCache", "Reset",
      "QueryAssociatedLuns", "SetStatus"}},
    {"IVdsDrive",
     Probe<FakeDrive, IVdsDrive>,
     {"GetProperties", "GetSubSystem", "QueryExtents", "SetFlags", "ClearFlags", "SetStatus"}},
    {"IVdsMaintenance",
     Probe<FakeMaintenance, IVdsMaintenance>,
     {"StartMaintenance", "StopMaintenance", "PulseMaintenance"}},
    {"IVdsLun",
     Probe<FakeLun, IVdsLun>,
     {"GetProperties", "GetSubSystem", "GetIdentificationData", "QueryActiveControllers", "Extend", "Shrink",
      "QueryPlexes", "AddPlex", "RemovePlex", "Recover", "SetMask", "Delete", "AssociateControllers", "QueryHints",
      "ApplyHints", "SetStatus", "QueryMaxLunExtendSize"}},
    {"IVdsLunPlex",
     Probe<FakeLunPlex, IVdsLunPlex>,
     {"GetProperties", "GetLun", "QueryExtents", "QueryHints", "ApplyHints"}},
    {"IVdsAdmin", Probe<FakeAdmin, IVdsAdmin>, {"RegisterProvider", "UnregisterProvider"}},
    {"IVdsAdviseSink", Probe<FakeAdviseSink, IVdsAdviseSink>, {"OnNotify"}},
    {"IVdsServiceLoader", Probe<FakeServiceLoader, IVdsServiceLoader>, {"LoadService"}},
};

// Compares whole lists, so a failure prints the actual order beside the expected one.
TEST(VdsInterfaces, MethodsSitInTheirPublishedSlots) {
    for (const auto& c : kCases) {
        std::vector<std::string> expected = {"QueryInterface", "AddRef", "Release"};
        // The expected length also decides how many slots are probed: IVdsAsync lists three
        // methods, so six are called. A method added at the end of an interface and its fake is
        // therefore checked only once it is listed in kCases too.
        expected.insert(expected.end(), c.methods.begin(), c.methods.end());
        EXPECT_EQ(c.probe(expected.size()), expected) << c.interface;
    }
}

// A virtual destructor would add two slots before nothing else could notice.
static_assert(!std::has_virtual_destructor_v<IVdsLun> && !std::has_virtual_destructor_v<IVdsSubSystem> &&
              !std::has_virtual_destructor_v<IVdsAsync> && !std::has_virtual_destructor_v<IEnumVdsObject> &&
              !std::has_virtual_destructor_v<IVdsProviderPrivate> && !std::has_virtual_destructor_v<IVdsAdmin>);
// One pointer means a single vtable and no data members; a second polymorphic base or a field
// would enlarge the object.
static_assert(sizeof(IVdsLun) == sizeof(void*) && sizeof(IVdsSubSystem) == sizeof(void*));

// Prints Data1 to Data3 as integers and Data4 byte by byte, its first two bytes forming the fourth
// group and the other six the last. For IID_IUnknown, the bytes C0 00 and 00 00 00 00 00 46 give
// C000-000000000046.
std::string RegistryForm(const GUID& g) {
    // The text has 32 digits, 4 hyphens and 2 braces, so 39 bytes with the terminator.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

// Also covers identifiers that have no fake above, such as IVdsService, the two class identifiers
// and IClassFactory. The expected text must use capital digits, because the comparison is by
// character and the formatter writes capitals.
TEST(VdsInterfaces, IdentifiersHaveTheirRegistryForms) {
    const struct {
        // A reference, so the check reads the defined constant itself and not a copy.
        const GUID& id;
        const char* text;
    } cases[] = {
        {IID_IEnumVdsObject, "{118610B7-8D94-4030-B5B8-500889788E4E}"},
        {IID_IVdsAsync, "{D5D23B6D-5A55-4492-9889-397A3C2D2DBC}"},
        {IID_IVdsProvider, "{10C5E575-7984-4E81-A56B-431F5F92AE42}"},
        {IID_IVdsHwProvider, "{D99BDAAE-B13A-4178-9FDB-E27F16B4603E}"},
        {IID_IVdsProviderPrivate, "{11F3CD41-B7E8-48FF-9472-9DFF018AA292}"},
        {IID_IVdsHwProviderPrivate, "{98F17BF3-9F33-4F12-8714-8B4075092C2E}"},
        {IID_IVdsSubSystem, "{6FCEE2D3-6D90-4F91-80E2-A5C7CAACA9D8}"},
        {IID_IVdsController, "{CB53D96E-DFFB-474A-A078-790D1E2BC082}"},
        {IID_IVdsDrive, "{FF24EFA4-AADE-4B6B-898B-EAA6A20887C7}"},
        {IID_IVdsMaintenance, "{DAEBEEF3-8523-47ED-A2B9-05CECCE2A1AE}"},
        {IID_IVdsLun, "{3540A9C7-E60F-4111-A840-8BBA6C2C83D8}"},
        {IID_IVdsLunPlex, "{0EE1A790-5D2E-4ABB-8C99-C481E8BE2138}"},
        {IID_IVdsAdmin, "{D188E97D-85AA-4D33-ABC6-26299A10FFC1}"},
        {IID_IVdsAdviseSink, "{8326CD1D-CF59-4936-B786-5EFC08798E25}"},
        {IID_IVdsServiceLoader, "{E0393303-90D4-4A97-AB71-E9B671EE2729}"},
        {IID_IVdsService, "{0818A8EF-9BA9-40D8-A6F9-E22833CC771E}"},
        {CLSID_VdsService, "{7D1933CB-86F6-4A98-8628-01BE94C9A575}"},
        {CLSID_VdsLoader, "{9C38ED61-D565-4728-AEEE-C80952F0ECDE}"},
        {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
        {IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
    };
    for (const auto& c : cases) EXPECT_EQ(RegistryForm(c.id), c.text);
}

}  // namespace
