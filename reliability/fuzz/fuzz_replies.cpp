// The provider's decoding of the array library's replies. The r7_* functions the provider
// calls are this target's own: each forwards to the simulator (loaded at run time over an
// array seeded with the default scenario) and then, as the input says, answers another
// status or overwrites bytes of the reply: counts beyond the buffer, records carrying other
// ids, LMM tables with too many entries or maps. The provider is loaded, walked, refreshed,
// walked again and unloaded; it must not crash, and must give back every CoTaskMem block.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <arraylib/r7api.h>
#include <comrt/atl.h>
#include <comrt/testhooks.h>
#include <vds/vds.h>

// Each input drives one whole life of the provider: load, walk, refresh, walk, reenumerate, walk,
// unload. The provider's calls land in the r7_* wrappers below, which take bytes from one shared
// cursor to decide between the real answer, an error and a damaged reply. What a byte means
// therefore depends on the order of the calls before it. LLVMFuzzerInitialize has to run first,
// because the wrappers look their real functions up in the library it opens. The walk frees what
// it is handed, so that the block count at the end can be compared with the one at the start.
extern "C" BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);
extern "C" HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);

namespace {

constexpr CLSID kProviderClsid = {0xB371F52A, 0x5A59, 0x4739, {0xB3, 0x21, 0x47, 0x33, 0xA1, 0x90, 0x8F, 0x4E}};

// ------------------------------------------------------------------ the input, call by call
const uint8_t* g_data = nullptr;
// g_pos goes back to 0 for each input and never passes g_size, since Next advances it only while
// it is below.
size_t g_size = 0, g_pos = 0;

// Past the end of the input it gives 0 without moving, so callers can ask for more bytes than are
// left.
uint8_t Next() { return g_pos < g_size ? g_data[g_pos++] : 0; }
// Takes two bytes and stays within 0 to 0xFFFF; bytes missing at the end of the input count as
// zero.
uint32_t Next16() { return Next() | (uint32_t(Next()) << 8); }
uint32_t Next32() { return Next16() | (Next16() << 16); }

// Indexed by an input byte modulo the eight entries, so any byte picks one: 11 gives index 3,
// which is 0x2003.
const uint32_t kStatuses[] = {R7_E_NO_MEMORY, R7_E_NOT_ENOUGH_SPACE, R7_E_NO_MIGRATION, 0x2003, 0x2019, 0x2002, 1,
                              0xFFFFFFFFu};
// Small counts and the edges of signed and unsigned 8, 16 and 32 bit fields. A value wider than
// the patch is cut to its low bytes: 0x100 written as one byte leaves 0.
const uint32_t kValues[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};

// One byte per call: below 0x80 the reply is the simulator's; 0x80-0x9F another status
// instead of the call; from 0xA0 on, the call's reply with (b & 7) + 1 patches.
enum class Verdict { kPass, kFail, kPatch };
// Sets status only with kFail and patches only with kPatch; otherwise the caller's zeros stay. The
// bytes 0x85, 0x0B give kFail with status 0x2003; the byte 0xA3 gives kPatch with four patches.
Verdict Decide(uint32_t* status, int* patches) {
    // A used up input lets the rest of the run see the simulator's own replies, so a short input
    // still gets through the whole walk.
    if (g_pos >= g_size) return Verdict::kPass;
    const uint8_t b = Next();
    if (b < 0x80) return Verdict::kPass;
    if (b < 0xA0) {
        *status = kStatuses[Next() % (sizeof kStatuses / sizeof kStatuses[0])];
        return Verdict::kFail;
    }
    *patches = (b & 7) + 1;
    return Verdict::kPatch;
}

// Each patch takes a control byte, two bytes of offset, then either four raw bytes (control bit
// 0x10) or one index into kValues. With control 0x01, offset 16 and index 5 the value is 0xFF at
// width 2, so byte 16 becomes 0xFF and byte 17 becomes 0.
void Patch(void* buffer, uint32_t size, int patches) {
    // Leaves the input untouched when there is nothing to patch, and keeps the modulo below from
    // dividing by zero.
    if (buffer == nullptr || size == 0) return;
    auto* p = static_cast<uint8_t*>(buffer);
    // Patches start within the first 4096 bytes, however large the buffer is.
    const uint32_t limit = size < 4096 ? size : 4096;
    for (int i = 0; i < patches; ++i) {
        const uint8_t how = Next();
        const uint32_t at = Next16() % limit;
        uint32_t v = (how & 0x10) ? Next32() : kValues[Next() % (sizeof kValues / sizeof kValues[0])];
        // Control values 2 and 3 in the low bits both mean four bytes.
        const uint32_t width = (how & 3) == 0 ? 1 : (how & 3) == 1 ? 2 : 4;
        // Writes the low byte first and stops at the end of the buffer: at offset 9 of a 10 byte
        // reply, a four byte patch changes one byte.
        for (uint32_t k = 0; k < width && at + k < size; ++k) p[at + k] = uint8_t(v >> (8 * k));
    }
}

// ------------------------------------------------------------------ the real library
void* g_lib = nullptr;
// The wrappers carry the same names as the functions they forward to, so the lookup goes through
// the library's handle. Each wrapper keeps the result in a static at its first call, which is why
// g_lib must be set before the provider makes any.
template <class Fn>
Fn Real(const char* name) {
    void* f = dlsym(g_lib, name);
    if (f == nullptr) {
        std::fprintf(stderr, "fuzz_replies: %s missing in the library\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(f);
}

// A file that cannot be opened gives an empty string, with no error reported here.
std::string ReadFile(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Handed to OnLoad as the provider's callback. The object is static, so the reference counts are
// constants and nothing is ever deleted.
class Callback : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        // Only IUnknown is answered; a request for any other interface is refused with the pointer
        // set to null.
        return *ppv ? S_OK : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
};
Callback g_callback;

// Takes over the enumerator and releases it at the end. The function passed in only borrows its
// object, which is released right after it returns. The iid must be that of T, because the result
// is cast through void**.
template <class T>
void Drain(IEnumVdsObject* e, void (*each)(T*), REFIID iid) {
    if (e == nullptr) return;
    // The bound keeps an enumerator that never reports its end from hanging the run.
    for (int guard = 0; guard < 1024; ++guard) {
        IUnknown* u = nullptr;
        ULONG fetched = 0;
        if (e->Next(1, &u, &fetched) != S_OK || fetched != 1 || u == nullptr) break;
        T* t = nullptr;
        // An object without the wanted interface is skipped, but its reference is still given back
        // below.
        if (SUCCEEDED(u->QueryInterface(iid, reinterpret_cast<void**>(&t))) && t) {
            each(t);
            t->Release();
        }
        u->Release();
    }
    e->Release();
}

// Null pointers are fine, as CoTaskMemFree ignores them; the third parameter defaults to null for
// structures with two strings.
void FreeStrings(LPWSTR a, LPWSTR b, LPWSTR c = nullptr) {
    CoTaskMemFree(a);
    CoTaskMemFree(b);
    CoTaskMemFree(c);
}

// Whatever a successful call returns belongs to the caller and is freed here, or the final block
// count would be off. After a failed call nothing is freed, so a block the provider left behind
// then shows up as a leak.
void WalkLun(IVdsLun* l) {
    VDS_LUN_PROP p{};
    if (SUCCEEDED(l->GetProperties(&p))) FreeStrings(p.pwszFriendlyName, p.pwszIdentification, p.pwszUnmaskingList);
    VDS_LUN_INFORMATION info{};
    if (SUCCEEDED(l->GetIdentificationData(&info))) {
        CoTaskMemFree(info.m_szVendorId);
        CoTaskMemFree(info.m_szProductId);
        CoTaskMemFree(info.m_szProductRevision);
        CoTaskMemFree(info.m_szSerialNumber);
        // The array is checked as well as the count, and the blocks its entries point to go before
        // the array that holds them.
        for (ULONG i = 0; info.m_deviceIdDescriptor.m_rgIdentifiers && i < info.m_deviceIdDescriptor.m_cIdentifiers; ++i)
            CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers[i].m_rgbIdentifier);
        CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers);
        for (ULONG i = 0; info.m_rgInterconnects && i < info.m_cInterconnects; ++i) {
            CoTaskMemFree(info.m_rgInterconnects[i].m_pbPort);
            CoTaskMemFree(info.m_rgInterconnects[i].m_pbAddress);
        }
        CoTaskMemFree(info.m_rgInterconnects);
    }
    IEnumVdsObject* e = nullptr;
    if (SUCCEEDED(l->QueryPlexes(&e)))
        Drain<IVdsLunPlex>(
            e,
            [](IVdsLunPlex* p) {
                VDS_LUN_PLEX_PROP pp{};
                p->GetProperties(&pp);
                VDS_DRIVE_EXTENT* ext = nullptr;
                LONG n = 0;
                // The extents are one flat block, so the count is not needed to free them.
                if (SUCCEEDED(p->QueryExtents(&ext, &n))) CoTaskMemFree(ext);
            },
            IID_IVdsLunPlex);
}

void WalkSub(IVdsSubSystem* s) {
    VDS_SUB_SYSTEM_PROP p{};
    if (SUCCEEDED(s->GetProperties(&p))) FreeStrings(p.pwszFriendlyName, p.pwszIdentification);
    IEnumVdsObject* e = nullptr;
    if (SUCCEEDED(s->QueryControllers(&e)))
        Drain<IVdsController>(
            e,
            [](IVdsController* c) {
                VDS_CONTROLLER_PROP cp{};
                if (SUCCEEDED(c->GetProperties(&cp))) FreeStrings(cp.pwszFriendlyName, cp.pwszIdentification);
                // Ports 0 to 2 are asked for whatever the controller reports; a refused one is
                // passed over.
                for (SHORT port = 0; port < 3; ++port) {
                    VDS_PORT_PROP pp{};
                    if (SUCCEEDED(c->GetPortProperties(port, &pp))) FreeStrings(pp.pwszFriendlyName, pp.pwszIdentification);
                }
            },
            IID_IVdsController);
    // Drain has already released the previous enumerator, so the pointer is cleared before its
    // next use.
    e = nullptr;
    if (SUCCEEDED(s->QueryDrives(&e)))
        Drain<IVdsDrive>(
            e,
            [](IVdsDrive* d) {
                VDS_DRIVE_PROP dp{};
                if (SUCCEEDED(d->GetProperties(&dp))) FreeStrings(dp.pwszFriendlyName, dp.pwszIdentification);
                VDS_DRIVE_EXTENT* ext = nullptr;
                LONG n = 0;
                if (SUCCEEDED(d->QueryExtents(&ext, &n))) CoTaskMemFree(ext);
            },
            IID_IVdsDrive);
    e = nullptr;
    if (SUCCEEDED(s->QueryLuns(&e))) Drain<IVdsLun>(e, WalkLun, IID_IVdsLun);
}

void WalkAll(IVdsHwProvider* hw) {
    IEnumVdsObject* e = nullptr;
    if (SUCCEEDED(hw->QuerySubSystems(&e))) Drain<IVdsSubSystem>(e, WalkSub, IID_IVdsSubSystem);
}

}  // namespace

// ------------------------------------------------------------------ the library, as the provider sees it
#define MV_STATUS_ONLY(name, params, args)                          \
    extern "C" uint32_t name params {                               \
        using Fn = uint32_t(*) params;                              \
        static Fn real = Real<Fn>(#name);                           \
        uint32_t status = 0;                                        \
        int patches = 0;                                            \
        if (Decide(&status, &patches) == Verdict::kFail) return status; \
        return real args;                                           \
    }
// With kFail the real function is not called and the reply stays as the caller left it. With
// kPatch the real call fills the reply first and the damage goes on top, while the real status is
// returned. The caller's own size bounds the patches.
#define MV_QUERY(name)                                                                                         \
    extern "C" uint32_t name(uint32_t a, uint32_t s, uint32_t w, const void* req, void* reply, uint32_t size) { \
        using Fn = uint32_t (*)(uint32_t, uint32_t, uint32_t, const void*, void*, uint32_t);                    \
        static Fn real = Real<Fn>(#name);                                                                      \
        uint32_t status = 0;                                                                                   \
        int patches = 0;                                                                                       \
        const Verdict v = Decide(&status, &patches);                                                           \
        if (v == Verdict::kFail) return status;                                                                \
        status = real(a, s, w, req, reply, size);                                                              \
        if (v == Verdict::kPatch) Patch(reply, size, patches);                                                 \
        return status;                                                                                         \
    }

// For the status-only functions a kPatch verdict acts as a pass and takes no further bytes. A
// kFail never reaches the simulator, so a change refused this way leaves the array as it was.
MV_STATUS_ONLY(r7_initialize, (const void* p), (p))
MV_STATUS_ONLY(r7_discover, (uint32_t f), (f))
MV_STATUS_ONLY(r7_scanForExistingDevice, (uint32_t d), (d))
MV_STATUS_ONLY(r7_finalize, (void), ())
MV_QUERY(r7_getControllerInfo)
MV_QUERY(r7_getPhyDrvInfo)
MV_QUERY(r7_getLogDrvInfo)
MV_QUERY(r7_getDiskArrayConfig)
MV_QUERY(r7_getLMMTable)
MV_QUERY(r7_getControllerSettings)
MV_QUERY(r7_getPhyDrvSettings)
MV_QUERY(r7_getMigrationProgress)
MV_QUERY(r7_FCGetPortInformation)
MV_QUERY(r7_FCGetPortLoggedInDevices)
MV_STATUS_ONLY(r7_setControllerSettings, (uint32_t a, uint32_t s, uint32_t w, const void* r, const void* p, uint32_t n),
               (a, s, w, r, p, n))
MV_STATUS_ONLY(r7_setPhyDrvSettings, (uint32_t a, uint32_t s, uint32_t w, const void* r, const void* p, uint32_t n),
               (a, s, w, r, p, n))
MV_STATUS_ONLY(r7_addDiskArray, (uint32_t a, uint32_t s, uint32_t w, const void* p), (a, s, w, p))
MV_STATUS_ONLY(r7_delDiskArray, (uint32_t a, uint32_t s, uint32_t w, const void* p, uint32_t n), (a, s, w, p, n))
MV_STATUS_ONLY(r7_addLogDrv, (uint32_t a, uint32_t s, uint32_t w, const void* p, uint32_t n), (a, s, w, p, n))
MV_STATUS_ONLY(r7_delLogDrv, (uint32_t a, uint32_t s, uint32_t w, const void* p, uint32_t n), (a, s, w, p, n))
MV_STATUS_ONLY(r7_addSpare, (uint32_t a, uint32_t s, uint32_t w, const void* p, uint32_t n), (a, s, w, p, n))
MV_STATUS_ONLY(r7_delSpare, (uint32_t a, uint32_t s, uint32_t w, const void* p, uint32_t n), (a, s, w, p, n))
MV_STATUS_ONLY(r7_startRebuild, (uint32_t a, uint32_t s, uint32_t w, const void* p), (a, s, w, p))
MV_STATUS_ONLY(r7_migrateDiskArray, (uint32_t a, uint32_t s, uint32_t w, const void* p), (a, s, w, p))
MV_STATUS_ONLY(r7_addLMMEntry, (uint32_t a, uint32_t s, uint32_t w, const void* t, uint32_t n), (a, s, w, t, n))
MV_STATUS_ONLY(r7_setLMMEntry, (uint32_t a, uint32_t s, uint32_t w, const void* t, uint32_t n), (a, s, w, t, n))
MV_STATUS_ONLY(r7_delLMMEntry, (uint32_t a, uint32_t s, uint32_t w, const void* p), (a, s, w, p))
MV_STATUS_ONLY(r7_lock, (uint32_t a, uint32_t s, uint32_t w, uint32_t t, uint64_t* k), (a, s, w, t, k))
MV_STATUS_ONLY(r7_unlock, (uint32_t a, uint32_t s, uint32_t w, uint64_t k), (a, s, w, k))

extern "C" uint32_t r7_getNumberOfSubsystem(uint32_t* count) {
    using Fn = uint32_t (*)(uint32_t*);
    static Fn real = Real<Fn>("r7_getNumberOfSubsystem");
    uint32_t status = 0;
    int patches = 0;
    const Verdict v = Decide(&status, &patches);
    if (v == Verdict::kFail) return status;
    status = real(count);
    // One byte replaces the count with 0 to 19, whatever the number of patches: 45 gives 5.
    if (v == Verdict::kPatch && count) *count = Next() % 20;
    return status;
}

extern "C" uint32_t r7_getSubsystemInfo(uint32_t a, uint32_t s, uint32_t w, void* reply) {
    using Fn = uint32_t (*)(uint32_t, uint32_t, uint32_t, void*);
    static Fn real = Real<Fn>("r7_getSubsystemInfo");
    uint32_t status = 0;
    int patches = 0;
    const Verdict v = Decide(&status, &patches);
    if (v == Verdict::kFail) return status;
    status = real(a, s, w, reply);
    // The function has no size parameter, so 0x240 (576) bytes is the bound given to Patch.
    if (v == Verdict::kPatch) Patch(reply, 0x240, patches);
    return status;
}

// Runs once, before the first input. The environment is set before the library is opened and
// before the provider is attached.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/mvfuzz-replies.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    const std::string dir = tmpl;
    setenv("VDS_PREFIX", dir.c_str(), 1);
    setenv("MVSIM_DB", (dir + "/array.db").c_str(), 1);
    unsetenv("MVSIM_JOURNAL");
    // RTLD_LOCAL keeps the library's r7_* names out of the global scope, so they do not compete
    // with the wrappers. RTLD_NOW makes an unresolved symbol fail here and not in the middle of an
    // input.
    g_lib = dlopen(MV_R7API_PATH, RTLD_NOW | RTLD_LOCAL);
    if (g_lib == nullptr) {
        std::fprintf(stderr, "fuzz_replies: %s\n", dlerror());
        std::abort();
    }
    // These two are called directly, without Decide, so seeding takes no input and cannot be made
    // to fail by it.
    auto useDb = Real<uint32_t (*)(const char*)>("mvsim_use_db");
    auto load = Real<uint32_t (*)(const char*)>("mvsim_load_scenario");
    if (useDb(nullptr) != 0 || load(ReadFile(MV_DEFAULT_SCENARIO).c_str()) != 0) std::abort();
    // Nothing loads the provider as a module of its own here, so its attach call is made by hand.
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    g_pos = 0;
    // Taken before the first provider object exists, so that everything made for this input is
    // counted.
    const LONG before = comrt_TestLiveBlocks();
    IClassFactory* factory = nullptr;
    if (FAILED(DllGetClassObject(kProviderClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) std::abort();
    IVdsProvider* provider = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, IID_IVdsProvider, reinterpret_cast<void**>(&provider));
    factory->Release();
    if (FAILED(hr)) std::abort();
    IVdsProviderPrivate* priv = nullptr;
    IVdsHwProvider* hw = nullptr;
    provider->QueryInterface(IID_IVdsProviderPrivate, reinterpret_cast<void**>(&priv));
    provider->QueryInterface(IID_IVdsHwProvider, reinterpret_cast<void**>(&hw));
    wchar_t machine[] = L"fuzzhost";
    // A failed load is an accepted outcome: the walks are skipped, but the unload and the releases
    // below still run.
    if (SUCCEEDED(priv->OnLoad(machine, &g_callback))) {
        WalkAll(hw);
        // The result is ignored on purpose of the walk that follows: the tree must stand being
        // walked after a failed refresh too.
        hw->Refresh();
        WalkAll(hw);
        hw->Reenumerate();
        WalkAll(hw);
    }
    priv->OnUnload(FALSE);
    hw->Release();
    priv->Release();
    provider->Release();
    // Compared only after the last release, when the provider has had its chance to free what it
    // held. A count below the start is caught as well.
    if (comrt_TestLiveBlocks() != before) {
        std::fprintf(stderr, "fuzz_replies: %ld CoTaskMem blocks leaked\n", long(comrt_TestLiveBlocks() - before));
        // The trap makes the fuzzer report this input as a crash and keep it.
        __builtin_trap();
    }
    return 0;
}
