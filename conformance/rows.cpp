// The calls behind the rows of sheet.txt, one per row, keyed "Interface::Method | case". A call
// returns the HRESULT the row's expectation is compared with and notes in `k` every effect or
// rule it finds missing; the runner compares the array before and after for "unchanged" rows.
// Rows of one scenario run in the sheet's order and may leave objects for later rows in c.kept.
#include "conformance.h"

#include "harness.h"
#include "mvsim/mvsim.h"

#include <comrt/testhooks.h>

#include <vds/errors.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <memory>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

namespace conf {

namespace {

// Decimal, and a whole number of 512-byte sectors (1,953,125), so a LUN of exactly this size needs
// no rounding up.
constexpr ULONGLONG kGB = 1000ull * 1000 * 1000;
// A well-formed id for the rows that need one naming no object. It is not the null id, so those
// rows do not test the null case by accident.
constexpr GUID kUnknownId = {0x0DDBA11, 0xFEED, 0x4ACE, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr IID kUnknownIid = {0x0BADF00D, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

// A GUID has no padding (4 + 2 + 2 + 8 bytes), so comparing the bytes compares the ids.
bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool IsNull(const GUID& g) { return Same(g, GUID{}); }

// Asks an object for another interface and owns the reference it gets. A null object or a refused
// interface gives a null pointer, which some rows test and others use straight away because their
// scenario has to provide the object.
template <class T>
CComPtr<T> As(IUnknown* u, REFIID iid) {
    CComPtr<T> t;
    if (u) u->QueryInterface(iid, reinterpret_cast<void**>(&t));
    return t;
}

// Objects of each kind, a fresh reference each time.
CComPtr<IVdsController> Ctrl(Ctx& c) {
    // Takes the first of a fresh listing, as the helpers below do. An empty listing gives a null
    // pointer, and rows that call through it at once rely on their scenario having such an object.
    auto v = c.Controllers();
    return v.empty() ? CComPtr<IVdsController>() : v.front();
}
CComPtr<IVdsDrive> AnyDrive(Ctx& c) {
    auto v = c.Drives();
    return v.empty() ? CComPtr<IVdsDrive>() : v.front();
}
CComPtr<IVdsLun> AnyLun(Ctx& c) {
    auto v = c.Luns();
    return v.empty() ? CComPtr<IVdsLun>() : v.front();
}
CComPtr<IVdsLunPlex> AnyPlex(Ctx& c) {
    auto l = AnyLun(c);
    // Plexes accepts a null LUN and answers with an empty list, so an array without LUNs ends in a
    // null plex here and not in a call through null.
    auto v = c.Plexes(l);
    return v.empty() ? CComPtr<IVdsLunPlex>() : v.front();
}

// The caller gets the record with its strings and has to pass it to rel::FreeProp, or the blocks
// leak. If there is no LUN or the call fails before writing, the record stays zeroed.
VDS_LUN_PROP LunProp(IVdsLun* l) {
    VDS_LUN_PROP p{};
    if (l) l->GetProperties(&p);
    return p;
}
ULONGLONG LunSize(IVdsLun* l) {
    VDS_LUN_PROP p = LunProp(l);
    rel::FreeProp(p);
    return p.ullSize;
}
std::wstring UnmaskingOf(IVdsLun* l) {
    VDS_LUN_PROP p = LunProp(l);
    // Copied before the record is freed. A missing list and an empty one both come out as an empty
    // string, so a row that cares about the difference has to look at the record itself.
    std::wstring s = p.pwszUnmaskingList ? p.pwszUnmaskingList : L"";
    rel::FreeProp(p);
    return s;
}
VDS_DRIVE_PROP DriveProp(IVdsDrive* d) {
    VDS_DRIVE_PROP p{};
    if (d) d->GetProperties(&p);
    // The strings are gone when the record is returned: callers may use its numbers and its id,
    // not its names.
    rel::FreeProp(p);
    return p;
}

// Runs the asynchronous half of a call: the call's own HRESULT when it failed, else the
// operation's; the created LUN lands in `lun`.
// `slot` is read after the call has filled it (the call is an argument of this one).
HRESULT Finish(HRESULT hr, IVdsAsync** slot, CComPtr<IVdsLun>* lun = nullptr) {
    // Takes over the caller's reference and clears the caller's variable. The slot comes by
    // address because calls are written as Finish(x->CreateLun(..., &a), &a): the order in which
    // arguments are evaluated is not fixed, so a pointer passed by value could be read before the
    // call has set it.
    IVdsAsync* async = *slot;
    *slot = nullptr;
    if (FAILED(hr)) {
        // A failed call that left an object behind anyway has its reference dropped here, so the
        // row does not leak it.
        if (async) async->Release();
        return hr;
    }
    // A call that reports success without an object to wait on is turned into a failure, so it
    // cannot pass for a finished operation.
    if (!async) return E_POINTER;
    IUnknown* created = nullptr;
    // From here on the result is the operation's own. A refusal can come from the call or from the
    // work behind it, and the row sees one code either way.
    hr = rel::WaitAsync(async, &created);
    async->Release();
    if (created) {
        // The CComPtr takes its own reference on assignment, so the temporary and `created` can
        // both let go afterwards. Without an out pointer the LUN stays on the array, with nobody
        // holding it.
        if (lun) *lun = As<IVdsLun>(created, IID_IVdsLun).p;
        created->Release();
    }
    return hr;
}

// A simple LUN on one free drive, with its asynchronous object waited for.
HRESULT CreateSimple(Ctx& c, ULONGLONG size, CComPtr<IVdsLun>* lun, int freeDrive = 0) {
    auto sub = c.Sub();
    auto d = c.FreeDrive(freeDrive);
    // No subsystem or too few free drives is a fault of the scenario, reported as a plain failure
    // before anything is asked of the provider.
    if (!sub || !d) return E_FAIL;
    // Naming the drive keeps the placement the same from run to run, since FreeDrive counts in bus
    // and slot order. Callers that must not disturb the first free drive pass a higher number.
    VDS_OBJECT_ID id = IdOf(d);
    IVdsAsync* async = nullptr;
    VDS_HINTS hints{};
    HRESULT hr = sub->CreateLun(VDS_LT_SIMPLE, size, &id, 1, const_cast<LPWSTR>(L""), &hints, &async);
    return Finish(hr, &async, lun);
}

HRESULT CreateWith(Ctx& c, VDS_LUN_TYPE type, ULONGLONG size, VDS_OBJECT_ID* ids, LONG n, const wchar_t* mask,
                   VDS_HINTS* hints, Check& k) {
    // For creations that ought to be refused. The refusal may come at once or through the
    // asynchronous object; both end in the returned code. A LUN that comes out after all is
    // deleted and noted as a failure, so the rows after it still find the array they expect.
    auto sub = c.Sub();
    // Starts at a value that is no object, so three outcomes can be told apart after a failure:
    // still 1 (untouched), null (cleared), or something else, which is an object that should not
    // be there.
    IVdsAsync* async = reinterpret_cast<IVdsAsync*>(1);
    VDS_HINTS none{};
    HRESULT hr = sub->CreateLun(type, size, ids, n, const_cast<LPWSTR>(mask), hints ? hints : &none, &async);
    if (FAILED(hr)) {
        k.Expect(async == nullptr || async == reinterpret_cast<IVdsAsync*>(1), "ppAsync holds an object after a failure");
        // Both allowed outcomes end here. Anything else falls through to Finish, which releases
        // the stray object and returns the same failure code.
        if (async == nullptr || async == reinterpret_cast<IVdsAsync*>(1)) return hr;
    }
    CComPtr<IVdsLun> lun;
    hr = Finish(hr, &async, std::addressof(lun));
    if (lun) {
        lun->Delete();  // a creation that should have failed leaves nothing behind
        k.Fail("a LUN was made");
    }
    return hr;
}

// Polls an asynchronous operation while the array's clock moves on, until it ends: the
// percentages seen must only rise and stay below 100 while VDS_E_OPERATION_PENDING.
HRESULT PollToEnd(IVdsAsync* async, Check& k, int64_t stepMs) {
    // The highest percentage so far, compared with the next reading: 40 after 41 is noted as a
    // fall, while 41 after 41 is fine.
    ULONG last = 0;
    // Measured in real time, because the array's clock moves only when someone advances it. A
    // stuck operation therefore ends the row after a minute instead of hanging the run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        HRESULT result = S_OK;
        ULONG pct = 0;
        HRESULT hr = async->QueryStatus(&result, &pct);
        if (FAILED(hr)) return hr;
        if (pct < last) k.Fail("progress fell from " + std::to_string(last) + " to " + std::to_string(pct));
        last = pct;
        if (result != VDS_E_OPERATION_PENDING) {
            // Success has to come with exactly 100. An operation that failed may stop at whatever
            // percentage it had reached.
            if (pct != 100 && SUCCEEDED(result)) k.Fail("finished at " + std::to_string(pct) + " %");
            return result;
        }
        if (pct >= 100) k.Fail("100 % while still pending");
        if (std::chrono::steady_clock::now() > until) {
            k.Fail("never finished");
            return E_FAIL;
        }
        // Without this step a migration would stand still and the loop would run into its
        // deadline. With steps of 500 ms, 50 s of the array's clock take 100 rounds, about a
        // second of real waiting.
        Ctx::AdvanceClock(stepMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<CComPtr<IVdsDrive>> DrainDrives(IEnumVdsObject* e) { return Drain<IVdsDrive>(e, IID_IVdsDrive); }
std::vector<CComPtr<IVdsLun>> DrainLuns(IEnumVdsObject* e) { return Drain<IVdsLun>(e, IID_IVdsLun); }

// A simple LUN's own identification data, for QueryIfCreatedLun.
HRESULT IdentificationOf(IVdsLun* l, VDS_LUN_INFORMATION* info) { return l ? l->GetIdentificationData(info) : E_FAIL; }

VDS_HINTS NoHints() { return VDS_HINTS{}; }

// The LUNs the other-host rows work on: a LUN this host holds that the other host then deletes
// (and, for "replaced", creates again so that the new one takes the same logical drive).
HRESULT PrepareGone(Ctx& c, const char* keep, bool replace, Check& k) {
    CComPtr<IVdsLun> lun;
    // Uses the third free drive (2 counts from zero) and leaves the first two alone.
    HRESULT hr = CreateSimple(c, 1 * kGB, std::addressof(lun), 2);
    if (FAILED(hr) || !lun) return hr;
    // Kept before the other host acts: the rows that follow need this host's object for a LUN that
    // no longer exists.
    c.Keep(keep, lun);
    // The other host lists LUNs in logical-drive order; the new LUN has the highest id.
    const size_t index = c.Luns().size() - 1;
    std::string cmd = "select lun " + std::to_string(index) + "; delete lun";
    // With `replace` the other host then makes a LUN of its own, in the same run and therefore
    // right after the deletion has freed the place.
    if (replace) cmd += "; create lun simple size=1GB";
    const int status = c.OtherHost(cmd);
    // A failure of the other host goes into the row's notes and the preparation still returns
    // S_OK, so the row goes on to its call and reports both findings.
    k.Expect(status == 0, "the other host's commands failed (" + std::to_string(status) + ")");
    return S_OK;
}

using Map = std::map<std::string, Body>;

// Fills the table once and hands it over; nothing is called on the provider while it is built. A
// body runs later with the context of its own scenario, which is why helpers are copied into the
// lambdas and no body refers to a local variable of this function.
Map MakeBodies() {
    Map m;

// Assigns a lambda without captures to the key, so a body written with ROW sees `c`, `k`, and what
// is static or global. A row that needs one of the local helpers (fresh, files, plex and so on) is
// written out with a capture instead. Because this is an assignment, a second row with the same
// key would replace the first without a word.
#define ROW(key) m[key] = []([[maybe_unused]] Ctx & c, [[maybe_unused]] Check & k) -> HRESULT

    // ---- the provider's class object, as COM hands it to the service ----------------------------
    ROW("IClassFactory::CreateInstance | provider's IUnknown") {
        CComPtr<IClassFactory> f;
        HRESULT hr = CoGetClassObject(c.service->Providers().front().reg.clsid, CLSCTX_INPROC_SERVER, nullptr,
                                      IID_IClassFactory, reinterpret_cast<void**>(&f));
        if (FAILED(hr)) return hr;
        CComPtr<IUnknown> u;
        hr = f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&u));
        // CreateInstance was asked for IUnknown, so this second question shows that the object
        // behind it really is a provider.
        k.Expect(!!As<IVdsProvider>(u, IID_IVdsProvider), "the new object does not answer IVdsProvider");
        return hr;
    };
    ROW("IClassFactory::CreateInstance | outer unknown") {
        CComPtr<IClassFactory> f;
        CoGetClassObject(c.service->Providers().front().reg.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                         reinterpret_cast<void**>(&f));
        // Starts as a non-null value, so the test below sees whether the call cleared it. Starting
        // from null, a call that wrote nothing would look right.
        void* p = reinterpret_cast<void*>(1);
        // COM lets an aggregated object be asked for IUnknown alone. Asking for exactly that
        // leaves the outer object as the one thing the factory can object to.
        HRESULT hr = f->CreateInstance(c.hw, IID_IUnknown, &p);
        k.Expect(p == nullptr, "*ppvObject not cleared");
        return hr;
    };
    ROW("IClassFactory::CreateInstance | unknown IID") {
        CComPtr<IClassFactory> f;
        CoGetClassObject(c.service->Providers().front().reg.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                         reinterpret_cast<void**>(&f));
        void* p = reinterpret_cast<void*>(1);
        HRESULT hr = f->CreateInstance(nullptr, kUnknownIid, &p);
        k.Expect(p == nullptr, "*ppvObject not cleared");
        return hr;
    };
    ROW("IClassFactory::CreateInstance | null ppvObject") {
        CComPtr<IClassFactory> f;
        CoGetClassObject(c.service->Providers().front().reg.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                         reinterpret_cast<void**>(&f));
        return f->CreateInstance(nullptr, IID_IUnknown, nullptr);
    };
    ROW("IClassFactory::LockServer | lock and unlock") {
        CComPtr<IClassFactory> f;
        CoGetClassObject(c.service->Providers().front().reg.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                         reinterpret_cast<void**>(&f));
        // Each lock is paired with an unlock, or the module's lock count would stay raised for the
        // rest of the process.
        HRESULT hr = f->LockServer(TRUE);
        if (FAILED(hr)) return hr;
        // A locked module stays in the process: the service asks before it frees it.
        return f->LockServer(FALSE);
    };
    ROW("IClassFactory::LockServer | any non-zero BOOL locks") {
        CComPtr<IClassFactory> f;
        CoGetClassObject(c.service->Providers().front().reg.clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                         reinterpret_cast<void**>(&f));
        // 2 is a true BOOL that is not TRUE. A comparison with TRUE would take it for an unlock,
        // and the call after it would then lower a count that was never raised.
        HRESULT hr = f->LockServer(2);
        if (FAILED(hr)) return hr;
        return f->LockServer(FALSE);
    };

    // ---- a provider made but never loaded (the service always calls OnLoad first) ------------
    auto fresh = [](Ctx& c) {
        // Makes a new provider instance next to the loaded one and leaves out OnLoad. A new one
        // comes with each call, so no row inherits the state another has left; the caller's
        // reference is the one that keeps it alive.
        CComPtr<IUnknown> u;
        CoCreateInstance(c.service->Providers().front().reg.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                         reinterpret_cast<void**>(&u));
        return u;
    };
    m["IVdsProvider::GetProperties | before OnLoad"] = [fresh](Ctx& c, Check&) -> HRESULT {
        auto p = As<IVdsProvider>(fresh(c), IID_IVdsProvider);
        VDS_PROVIDER_PROP prop{};
        HRESULT hr = p->GetProperties(&prop);
        // Freed whatever the call returned. The record starts zeroed, and CoTaskMemFree accepts a
        // null pointer.
        CoTaskMemFree(prop.pwszName);
        CoTaskMemFree(prop.pwszVersion);
        return hr;
    };
    m["IVdsHwProvider::QuerySubSystems | before OnLoad"] = [fresh](Ctx& c, Check& k) -> HRESULT {
        auto p = As<IVdsHwProvider>(fresh(c), IID_IVdsHwProvider);
        IEnumVdsObject* e = reinterpret_cast<IEnumVdsObject*>(1);
        HRESULT hr = p->QuerySubSystems(&e);
        // An untouched pointer passes as well as a cleared one; only a third value would mean an
        // enumerator handed out along with a failure.
        k.Expect(e == nullptr || e == reinterpret_cast<IEnumVdsObject*>(1), "an enumerator after a failure");
        if (SUCCEEDED(hr) && e) e->Release();
        return hr;
    };
    m["IVdsHwProvider::Reenumerate | before OnLoad"] = [fresh](Ctx& c, Check&) -> HRESULT {
        return As<IVdsHwProvider>(fresh(c), IID_IVdsHwProvider)->Reenumerate();
    };
    m["IVdsHwProvider::Refresh | before OnLoad"] = [fresh](Ctx& c, Check&) -> HRESULT {
        return As<IVdsHwProvider>(fresh(c), IID_IVdsHwProvider)->Refresh();
    };
    m["IVdsProviderPrivate::GetObject | before OnLoad"] = [fresh](Ctx& c, Check&) -> HRESULT {
        auto p = As<IVdsProviderPrivate>(fresh(c), IID_IVdsProviderPrivate);
        IUnknown* u = nullptr;
        // The id comes from the loaded provider's tree, so it names a real subsystem. A refusal is
        // then about the instance that was not loaded and not about the id.
        HRESULT hr = p->GetObject(IdOf(c.Sub()), VDS_OT_SUB_SYSTEM, &u);
        if (u) u->Release();
        return hr;
    };
    m["IVdsHwProviderPrivate::QueryIfCreatedLun | before OnLoad"] = [fresh](Ctx& c, Check&) -> HRESULT {
        auto p = As<IVdsHwProviderPrivate>(fresh(c), IID_IVdsHwProviderPrivate);
        VDS_LUN_INFORMATION info{};
        // The identification data is read from the loaded provider and then handed to the new
        // instance. The arguments are thereby valid, and the missing OnLoad is the one thing that
        // sets this call apart from a good one.
        HRESULT hr = IdentificationOf(AnyLun(c), &info);
        VDS_OBJECT_ID id{};
        if (SUCCEEDED(hr)) hr = p->QueryIfCreatedLun(const_cast<LPWSTR>(L"\\\\?\\PhysicalDrive1"), &info, &id);
        rel::FreeLunInformation(info);
        return hr;
    };
    m["IVdsProviderPrivate::OnUnload | before OnLoad"] = [fresh](Ctx& c, Check&) -> HRESULT {
        // Not called by the service after a failed or missing OnLoad; harmless if it comes.
        return As<IVdsProviderPrivate>(fresh(c), IID_IVdsProviderPrivate)->OnUnload(FALSE);
    };

    // ---- the loaded provider unloaded under the objects the caller still holds ----------------
    ROW("IVdsProviderPrivate::OnUnload | good") {
        // Gathers one object of each kind while the tree can still be read. The rows named "after
        // OnUnload" work on these kept objects, so this row has to run before them in its
        // scenario.
        auto lun = c.LunNamed(L"Exchange");
        c.Keep("sub", c.Sub());
        c.Keep("ctrl", Ctrl(c));
        c.Keep("drive", c.MemberDrive());
        c.Keep("lun", lun);
        // Needs the named LUN and at least one plex of it; front() on an empty list is undefined.
        c.Keep("plex", c.Plexes(lun).front());
        IEnumVdsObject* e = nullptr;
        c.Sub()->QueryLuns(&e);
        c.Keep("enum", e);
        // Keep has taken a reference of its own, so the one from QueryLuns is given back. Without
        // this the enumerator would outlive the scenario.
        if (e) e->Release();
        return c.priv->OnUnload(FALSE);
    };
    // Depends on the row before it having unloaded the provider already, so this call is the
    // second one.
    ROW("IVdsProviderPrivate::OnUnload | twice") { return c.priv->OnUnload(TRUE); };
    ROW("IVdsProvider::GetProperties | after OnUnload") {
        VDS_PROVIDER_PROP p{};
        HRESULT hr = c.prov->GetProperties(&p);
        CoTaskMemFree(p.pwszName);
        CoTaskMemFree(p.pwszVersion);
        return hr;
    };
    ROW("IVdsHwProvider::QuerySubSystems | after OnUnload") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = c.hw->QuerySubSystems(&e);
        if (e) e->Release();
        return hr;
    };
    ROW("IVdsHwProvider::Reenumerate | after OnUnload") { return c.hw->Reenumerate(); };
    ROW("IVdsHwProvider::Refresh | after OnUnload") { return c.hw->Refresh(); };
    ROW("IVdsProviderPrivate::GetObject | after OnUnload") {
        IUnknown* u = nullptr;
        // The kept object still has to tell its id here, because the tree is no longer asked for
        // it.
        HRESULT hr = c.priv->GetObject(IdOf(c.kept["sub"]), VDS_OT_SUB_SYSTEM, &u);
        if (u) u->Release();
        return hr;
    };
    ROW("IVdsSubSystem::Reenumerate | after OnUnload") {
        return As<IVdsSubSystem>(c.kept["sub"], IID_IVdsSubSystem)->Reenumerate();
    };
    ROW("IVdsSubSystem::CreateLun | after OnUnload") {
        IVdsAsync* a = nullptr;
        VDS_HINTS h{};
        HRESULT hr = As<IVdsSubSystem>(c.kept["sub"], IID_IVdsSubSystem)
                         ->CreateLun(VDS_LT_SIMPLE, kGB, nullptr, 0, const_cast<LPWSTR>(L""), &h, &a);
        // If the call is refused at once, Finish passes that code on; if it starts something, the
        // row waits for it, so no worker is left running behind an unloaded provider.
        return Finish(hr, &a);
    };
    ROW("IVdsController::QueryAssociatedLuns | after OnUnload") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = As<IVdsController>(c.kept["ctrl"], IID_IVdsController)->QueryAssociatedLuns(&e);
        if (e) e->Release();
        return hr;
    };
    ROW("IVdsController::FlushCache | after OnUnload") {
        return As<IVdsController>(c.kept["ctrl"], IID_IVdsController)->FlushCache();
    };
    ROW("IVdsController::InvalidateCache | after OnUnload") {
        return As<IVdsController>(c.kept["ctrl"], IID_IVdsController)->InvalidateCache();
    };
    ROW("IVdsController::Reset | after OnUnload") {
        return As<IVdsController>(c.kept["ctrl"], IID_IVdsController)->Reset();
    };
    ROW("IVdsDrive::SetFlags | after OnUnload") {
        return As<IVdsDrive>(c.kept["drive"], IID_IVdsDrive)->SetFlags(VDS_DRF_HOTSPARE);
    };
    ROW("IVdsLun::SetMask | after OnUnload") {
        return As<IVdsLun>(c.kept["lun"], IID_IVdsLun)->SetMask(const_cast<LPWSTR>(L""));
    };
    ROW("IVdsLun::Delete | after OnUnload") { return As<IVdsLun>(c.kept["lun"], IID_IVdsLun)->Delete(); };
    ROW("IVdsLunPlex::GetProperties | after OnUnload") {
        VDS_LUN_PLEX_PROP p{};
        return As<IVdsLunPlex>(c.kept["plex"], IID_IVdsLunPlex)->GetProperties(&p);
    };
    ROW("IEnumVdsObject::Next | after OnUnload") {
        // The kept entry is stored as IUnknown and has to be asked for the enumerator interface
        // again before Next can be called.
        auto e = As<IEnumVdsObject>(c.kept["enum"], IID_IEnumVdsObject);
        IUnknown* u = nullptr;
        ULONG n = 0;
        // The enumerator was made before the unload and has not been read, so a call that still
        // works would give its first LUN, which is then released.
        HRESULT hr = e->Next(1, &u, &n);
        if (u) u->Release();
        return hr;
    };
    // Held objects outlive the unload as COM objects: they still answer and count.
    static const std::pair<const char*, const IID*> held[] = {
        {"sub", &IID_IVdsSubSystem}, {"ctrl", &IID_IVdsController}, {"drive", &IID_IVdsDrive},
        {"lun", &IID_IVdsLun},       {"plex", &IID_IVdsLunPlex},     {"enum", &IID_IEnumVdsObject}};
    // Goes through the six objects the unload row kept, under the same names. A name that is
    // missing gives a null entry and ends as E_FAIL, so running this row without the unload row
    // cannot pass.
    ROW("IUnknown::QueryInterface | after OnUnload: every held object") {
        HRESULT hr = S_OK;
        for (const auto& [name, iid] : held) {
            IUnknown* o = c.kept[name];
            void* p = nullptr;
            void* u1 = nullptr;
            void* u2 = nullptr;
            const HRESULT h = o ? o->QueryInterface(*iid, &p) : E_FAIL;
            // Success of a later object does not wipe out an earlier failure; of several failures
            // the last one is returned.
            if (FAILED(h)) hr = h;
            if (o) o->QueryInterface(IID_IUnknown, &u1);
            if (p) static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown, &u2);
            // COM identity: the IUnknown reached directly and the one reached through the object's
            // own interface have to be the same pointer. The two are compared while both
            // references are held.
            k.Expect(u1 && u1 == u2, std::string(name) + ": IUnknown differs between interfaces");
            for (void* x : {p, u1, u2})
                if (x) static_cast<IUnknown*>(x)->Release();
        }
        return hr;
    };
    ROW("IUnknown::AddRef/Release | after OnUnload: every held object") {
        for (const auto& [name, iid] : held) {
            IUnknown* o = c.kept[name];
            if (!o) return E_FAIL;
            const ULONG a = o->AddRef();
            const ULONG r = o->Release();
            // The map still holds a reference, so the count after Release cannot be below 1. For
            // an object held once, AddRef gives 2 and Release gives 1.
            k.Expect(r == a - 1 && r >= 1, std::string(name) + ": the counts do not step by one");
        }
        return S_OK;
    };
    m["IVdsProviderPrivate::OnLoad | good"] = [fresh](Ctx& c, Check& k) -> HRESULT {
        auto p = As<IVdsProviderPrivate>(fresh(c), IID_IVdsProviderPrivate);
        // Loads a second instance in the same process. The loaded provider's object is passed
        // simply as a non-null callback.
        HRESULT hr = p->OnLoad(nullptr, c.hw);
        if (FAILED(hr)) return hr;
        auto hw = As<IVdsHwProvider>(p, IID_IVdsHwProvider);
        IEnumVdsObject* e = nullptr;
        k.Expect(SUCCEEDED(hw->QuerySubSystems(&e)) && e, "no subsystems after OnLoad");
        if (e) {
            IUnknown* u = nullptr;
            ULONG n = 0;
            // An enumerator alone proves little, since it could be empty, so one object is
            // fetched: S_OK with a count of 1 shows that the load has filled the tree.
            k.Expect(e->Next(1, &u, &n) == S_OK && n == 1, "the subsystem is not listed after OnLoad");
            if (u) u->Release();
            e->Release();
        }
        // Unloads the second instance before the row ends, since the scenario's own provider goes
        // on being used by the rows after this.
        k.Expect(p->OnUnload(FALSE) == S_OK, "OnUnload after OnLoad failed");
        return hr;
    };
    m["IVdsProviderPrivate::OnLoad | the array library cannot start"] = [fresh](Ctx& c, Check&) -> HRESULT {
        // Set on the initialisation call right before OnLoad, so the library's start is what
        // fails.
        mvsim_set_fault("r7_initialize", 0x2019, "next", 0);
        HRESULT hr = As<IVdsProviderPrivate>(fresh(c), IID_IVdsProviderPrivate)->OnLoad(nullptr, c.hw);
        // Cleared even though the fault was set for the next call: if OnLoad returned without
        // reaching that call, the fault would otherwise hit a later row.
        mvsim_clear_faults(nullptr);
        return hr;
    };
    m["IVdsProviderPrivate::OnLoad | null callback"] = [fresh](Ctx& c, Check&) -> HRESULT {
        return As<IVdsProviderPrivate>(fresh(c), IID_IVdsProviderPrivate)->OnLoad(const_cast<LPWSTR>(L""), nullptr);
    };

    // ---- IUnknown on every kind of object ----------------------------------------------------
    struct Kind {
        const char* name;
        std::function<CComPtr<IUnknown>(Ctx&)> get;
        const IID* iid;
    };
    // Static because the table also holds the interface ids that the generated rows refer to.
    // `get` makes a new reference per call, and a null result means that the scenario could not
    // supply the object, which the rows report as E_FAIL.
    static const Kind kinds[] = {
        {"provider", [](Ctx& c) { return CComPtr<IUnknown>(c.hw); }, &IID_IVdsProvider},
        {"subsystem", [](Ctx& c) { return CComPtr<IUnknown>(c.Sub()); }, &IID_IVdsSubSystem},
        {"controller", [](Ctx& c) { return CComPtr<IUnknown>(Ctrl(c)); }, &IID_IVdsController},
        {"drive", [](Ctx& c) { return CComPtr<IUnknown>(AnyDrive(c)); }, &IID_IVdsDrive},
        {"LUN", [](Ctx& c) { return CComPtr<IUnknown>(AnyLun(c)); }, &IID_IVdsLun},
        {"plex", [](Ctx& c) { return CComPtr<IUnknown>(AnyPlex(c)); }, &IID_IVdsLunPlex},
        {"enumerator",
         [](Ctx& c) {
             IEnumVdsObject* e = nullptr;
             c.hw->QuerySubSystems(&e);
             CComPtr<IUnknown> u;
             // Attach takes over the reference from the call without adding another; an ordinary
             // assignment would leave one too many and leak the enumerator.
             u.Attach(e);
             return u;
         },
         &IID_IEnumVdsObject},
        // A creation the array has no room for: its worker has ended and left the array as it was.
        {"asynchronous object",
         [](Ctx& c) {
             IVdsAsync* a = nullptr;
             VDS_HINTS h{};
             CComPtr<IUnknown> u;
             if (FAILED(c.Sub()->CreateLun(VDS_LT_STRIPE, 100000 * kGB, nullptr, 0, const_cast<LPWSTR>(L""), &h, &a)))
                 return u;
             // Attached first and waited for afterwards, so the object is owned during the wait.
             // The outcome does not matter here: the rows need a finished asynchronous object and
             // nothing else from it.
             u.Attach(a);
             rel::WaitAsync(a, nullptr);
             return u;
         },
         &IID_IVdsAsync},
        {"class object",
         [](Ctx& c) {
             CComPtr<IUnknown> f;
             CoGetClassObject(c.service->Providers().front().reg.clsid, CLSCTX_INPROC_SERVER, nullptr,
                              IID_IClassFactory, reinterpret_cast<void**>(&f));
             return f;
         },
         &IID_IClassFactory},
    };
    // Four rows for each of the nine kinds, 36 in all. The key is put together from the kind's
    // name, so renaming a kind means changing the sheet as well.
    for (const Kind& kind : kinds) {
        const std::string n = kind.name;
        // Copied out of the loop variable, because the lambdas below keep these values and run
        // long after the loop has ended.
        auto get = kind.get;
        const IID* iid = kind.iid;
        m["IUnknown::QueryInterface | " + n + ": its own interface and IUnknown"] = [get, iid](Ctx& c, Check& k) -> HRESULT {
            auto o = get(c);
            if (!o) return E_FAIL;
            void* p = nullptr;
            HRESULT hr = o->QueryInterface(*iid, &p);
            if (p) static_cast<IUnknown*>(p)->Release();
            // One object, one identity: IUnknown from any of its interfaces is the same pointer.
            void* u1 = nullptr;
            void* u2 = nullptr;
            o->QueryInterface(IID_IUnknown, &u1);
            if (SUCCEEDED(hr) && p) static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown, &u2);
            k.Expect(u1 && u1 == u2, "IUnknown differs between interfaces");
            if (u1) static_cast<IUnknown*>(u1)->Release();
            if (u2) static_cast<IUnknown*>(u2)->Release();
            return hr;
        };
        m["IUnknown::QueryInterface | " + n + ": unknown IID"] = [get](Ctx& c, Check& k) -> HRESULT {
            auto o = get(c);
            if (!o) return E_FAIL;
            // A refused QueryInterface has to set the pointer to null. The value 1 makes a call
            // that forgets this visible.
            void* p = reinterpret_cast<void*>(1);
            HRESULT hr = o->QueryInterface(kUnknownIid, &p);
            k.Expect(p == nullptr, "*ppvObject not cleared");
            return hr;
        };
        m["IUnknown::QueryInterface | " + n + ": null ppvObject"] = [get, iid](Ctx& c, Check&) -> HRESULT {
            auto o = get(c);
            return o ? o->QueryInterface(*iid, nullptr) : E_FAIL;
        };
        m["IUnknown::AddRef/Release | " + n + ": counts up and down"] = [get](Ctx& c, Check& k) -> HRESULT {
            auto o = get(c);
            if (!o) return E_FAIL;
            const ULONG a = o->AddRef();
            const ULONG b = o->AddRef();
            const ULONG r1 = o->Release();
            const ULONG r2 = o->Release();
            // Four counts in a row, with `a` as the reference point: an object held once gives 2,
            // 3, 2, 1. Counts are compared with each other and not with fixed numbers, since the
            // provider's tree may hold references of its own.
            k.Expect(b == a + 1 && r1 == a && r2 == a - 1, "AddRef/Release counts do not step by one");
            return S_OK;
        };
    }
    // The one IVdsMaintenance the objects answer, and the ones they do not.
    ROW("IUnknown::QueryInterface | subsystem, controller, LUN, plex: no IVdsMaintenance") {
        IUnknown* objs[] = {c.Sub(), Ctrl(c), AnyLun(c), AnyPlex(c)};
        // Starts at the wanted answer. An object that says anything else replaces it, so a single
        // one that does answer the interface shows up in the returned code.
        HRESULT hr = E_NOINTERFACE;
        for (IUnknown* o : objs) {
            void* p = reinterpret_cast<void*>(1);
            HRESULT h = o->QueryInterface(IID_IVdsMaintenance, &p);
            if (h != E_NOINTERFACE) hr = h;
            k.Expect(p == nullptr || SUCCEEDED(h), "*ppvObject not cleared");
            if (SUCCEEDED(h) && p) static_cast<IUnknown*>(p)->Release();
        }
        return hr;
    };

    // ---- IVdsProvider ------------------------------------------------------------------------
    ROW("IVdsProvider::GetProperties | good") {
        VDS_PROVIDER_PROP p{};
        HRESULT hr = c.prov->GetProperties(&p);
        const auto& reg = c.service->Providers().front().reg;
        // The registration is the other source for the same facts, so the provider is compared
        // with what the service read and not with constants written here.
        k.Expect(Same(p.id, reg.id) && Same(p.guidVersionId, reg.versionId), "ids differ from the registered ones");
        k.Expect(p.type == VDS_PT_HARDWARE, "type is not hardware");
        k.Expect(p.pwszName && reg.name == p.pwszName && p.pwszVersion && reg.version == p.pwszVersion,
                 "name or version differ from the registered ones");
        CoTaskMemFree(p.pwszName);
        CoTaskMemFree(p.pwszVersion);
        return hr;
    };
    ROW("IVdsProvider::GetProperties | null pProviderProp") { return c.prov->GetProperties(nullptr); };

    // ---- IVdsHwProvider ----------------------------------------------------------------------
    ROW("IVdsHwProvider::QuerySubSystems | good") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = c.hw->QuerySubSystems(&e);
        // The enumerator from the tested call is simply dropped. Whether anything is in it is
        // looked at through a second query, which hands out objects that own themselves.
        if (e) e->Release();
        k.Expect(!c.SubSystems().empty(), "no subsystem");
        return hr;
    };
    ROW("IVdsHwProvider::QuerySubSystems | null ppEnum") { return c.hw->QuerySubSystems(nullptr); };
    ROW("IVdsHwProvider::Reenumerate | good: ids kept") {
        // The id is taken from one listing before the call and from a new one after it. An object
        // kept across the call could go on telling its old id and hide a change.
        const auto before = IdOf(c.Sub());
        HRESULT hr = c.hw->Reenumerate();
        k.Expect(Same(before, IdOf(c.Sub())), "the subsystem's id changed");
        return hr;
    };
    ROW("IVdsHwProvider::Refresh | good: ids kept") {
        const auto lun = IdOf(c.LunNamed(L"Exchange"));
        HRESULT hr = c.hw->Refresh();
        // If the LUN were gone after the refresh, IdOf would give the null id, which differs from
        // the one read before. A lost LUN is therefore noticed as well.
        k.Expect(Same(lun, IdOf(c.LunNamed(L"Exchange"))), "a LUN's id changed");
        return hr;
    };

    // ---- IVdsProviderPrivate -----------------------------------------------------------------
    struct Typed {
        const char* name;
        std::function<CComPtr<IUnknown>(Ctx&)> get;
        VDS_OBJECT_TYPE type;
    };
    // Pairs a way to get an object with the type under which GetObject has to find it, one row for
    // each of the five.
    static const Typed typed[] = {
        {"subsystem", [](Ctx& c) { return CComPtr<IUnknown>(c.Sub()); }, VDS_OT_SUB_SYSTEM},
        {"controller", [](Ctx& c) { return CComPtr<IUnknown>(Ctrl(c)); }, VDS_OT_CONTROLLER},
        {"drive", [](Ctx& c) { return CComPtr<IUnknown>(AnyDrive(c)); }, VDS_OT_DRIVE},
        {"LUN", [](Ctx& c) { return CComPtr<IUnknown>(AnyLun(c)); }, VDS_OT_LUN},
        {"plex", [](Ctx& c) { return CComPtr<IUnknown>(AnyPlex(c)); }, VDS_OT_LUN_PLEX},
    };
    for (const Typed& t : typed) {
        auto get = t.get;
        const VDS_OBJECT_TYPE type = t.type;
        m[std::string("IVdsProviderPrivate::GetObject | good: a ") + t.name] = [get, type](Ctx& c, Check& k) -> HRESULT {
            auto o = get(c);
            IUnknown* u = nullptr;
            HRESULT hr = c.priv->GetObject(IdOf(o), type, &u);
            void* a = nullptr;
            void* b = nullptr;
            if (u) u->QueryInterface(IID_IUnknown, &a);
            o->QueryInterface(IID_IUnknown, &b);
            // Both sides are compared as IUnknown, because pointers to different interfaces of one
            // object may differ. An object with the right id that was made anew would fail this
            // test.
            k.Expect(a && a == b, "another object than the one with that id");
            for (void* x : {a, b})
                if (x) static_cast<IUnknown*>(x)->Release();
            if (u) u->Release();
            return hr;
        };
    }
    ROW("IVdsProviderPrivate::GetObject | unknown id") {
        IUnknown* u = reinterpret_cast<IUnknown*>(1);
        // The type is a real one, so the id is the only thing that GetObject can reject here.
        HRESULT hr = c.priv->GetObject(kUnknownId, VDS_OT_LUN, &u);
        k.Expect(u == nullptr, "*ppObjectUnk not cleared");
        return hr;
    };
    ROW("IVdsProviderPrivate::GetObject | id of another object type") {
        IUnknown* u = reinterpret_cast<IUnknown*>(1);
        // The reverse case: the id names an existing drive and only the type is wrong. Together
        // with the unknown id this covers both halves of the lookup.
        HRESULT hr = c.priv->GetObject(IdOf(AnyDrive(c)), VDS_OT_LUN, &u);
        k.Expect(u == nullptr, "*ppObjectUnk not cleared");
        return hr;
    };
    ROW("IVdsProviderPrivate::GetObject | the provider's own id") {
        VDS_PROVIDER_PROP p{};
        c.prov->GetProperties(&p);
        CoTaskMemFree(p.pwszName);
        CoTaskMemFree(p.pwszVersion);
        IUnknown* u = nullptr;
        // The id is a plain value in the record, so it is still good after the two strings have
        // been freed.
        HRESULT hr = c.priv->GetObject(p.id, VDS_OT_PROVIDER, &u);
        if (u) u->Release();
        return hr;
    };
    ROW("IVdsProviderPrivate::GetObject | type out of range") {
        IUnknown* u = nullptr;
        HRESULT hr = c.priv->GetObject(IdOf(c.Sub()), static_cast<VDS_OBJECT_TYPE>(35), &u);
        if (u) u->Release();
        return hr;
    };
    ROW("IVdsProviderPrivate::GetObject | null ppObjectUnk") {
        return c.priv->GetObject(IdOf(c.Sub()), VDS_OT_SUB_SYSTEM, nullptr);
    };

    // ---- IVdsHwProviderPrivate ---------------------------------------------------------------
    ROW("IVdsHwProviderPrivate::QueryIfCreatedLun | good: its own LUN") {
        auto l = c.LunNamed(L"Exchange");
        VDS_LUN_INFORMATION info{};
        HRESULT hr = IdentificationOf(l, &info);
        VDS_OBJECT_ID id{};
        if (SUCCEEDED(hr)) hr = c.hwpriv->QueryIfCreatedLun(const_cast<LPWSTR>(L"\\\\?\\PhysicalDrive1"), &info, &id);
        // Compared with the id the tree gives for the same LUN. The record was zeroed and `id`
        // too, so a call that fails without writing does not match a LUN that exists.
        k.Expect(Same(id, IdOf(l)), "another id than the LUN's");
        rel::FreeLunInformation(info);
        return hr;
    };
    ROW("IVdsHwProviderPrivate::QueryIfCreatedLun | another maker's LUN") {
        VDS_LUN_INFORMATION info{};
        HRESULT hr = IdentificationOf(c.LunNamed(L"Exchange"), &info);
        if (FAILED(hr)) return hr;
        // The same LUN as another array would describe it: another serial and identifier.
        if (info.m_szSerialNumber && *info.m_szSerialNumber) info.m_szSerialNumber[0] ^= 0x01;
        // Changing a byte with XOR and a non-zero value is sure to make it different while its
        // length stays as it was. Identifiers without bytes are passed over, since there is
        // nothing in them to change.
        for (ULONG i = 0; i < info.m_deviceIdDescriptor.m_cIdentifiers; ++i)
            if (info.m_deviceIdDescriptor.m_rgIdentifiers[i].m_cbIdentifier)
                info.m_deviceIdDescriptor.m_rgIdentifiers[i].m_rgbIdentifier[0] ^= 0x5A;
        // Starts as an id that is not null, so finding GUID_NULL afterwards proves that the call
        // wrote it.
        VDS_OBJECT_ID id = kUnknownId;
        hr = c.hwpriv->QueryIfCreatedLun(const_cast<LPWSTR>(L"\\\\?\\PhysicalDrive9"), &info, &id);
        k.Expect(IsNull(id), "*pLunId is not GUID_NULL");
        rel::FreeLunInformation(info);
        return hr;
    };
    ROW("IVdsHwProviderPrivate::QueryIfCreatedLun | null pVdsLunInformation") {
        VDS_OBJECT_ID id{};
        return c.hwpriv->QueryIfCreatedLun(const_cast<LPWSTR>(L"\\\\?\\PhysicalDrive1"), nullptr, &id);
    };
    ROW("IVdsHwProviderPrivate::QueryIfCreatedLun | null pLunId") {
        VDS_LUN_INFORMATION info{};
        HRESULT hr = IdentificationOf(c.LunNamed(L"Exchange"), &info);
        // The call is made only when the data could be read; otherwise the row returns the
        // reading's own error and cannot be mistaken for the refusal it is about. The record is
        // freed on both paths.
        if (SUCCEEDED(hr)) hr = c.hwpriv->QueryIfCreatedLun(const_cast<LPWSTR>(L"\\\\?\\PhysicalDrive1"), &info, nullptr);
        rel::FreeLunInformation(info);
        return hr;
    };

    // ---- IVdsSubSystem -----------------------------------------------------------------------
    ROW("IVdsSubSystem::GetProperties | good") {
        VDS_SUB_SYSTEM_PROP p{};
        HRESULT hr = c.Sub()->GetProperties(&p);
        k.Expect(!IsNull(p.id) && p.pwszFriendlyName && p.pwszIdentification, "id or strings missing");
        k.Expect(p.sMaxNumberOfControllers >= static_cast<SHORT>(c.Controllers().size()), "fewer controllers than listed");
        rel::FreeProp(p);
        return hr;
    };
    ROW("IVdsSubSystem::GetProperties | null pSubSystemProp") { return c.Sub()->GetProperties(nullptr); };
    ROW("IVdsSubSystem::GetProvider | good") {
        IVdsProvider* p = nullptr;
        HRESULT hr = c.Sub()->GetProvider(&p);
        void* a = nullptr;
        void* b = nullptr;
        if (p) p->QueryInterface(IID_IUnknown, &a), p->Release();
        // Compares the owner with the loaded provider as IUnknown. The provider pointer itself was
        // released right after it had been asked, and the two identities are released below.
        c.hw->QueryInterface(IID_IUnknown, &b);
        k.Expect(a && a == b, "another provider object");
        for (void* x : {a, b})
            if (x) static_cast<IUnknown*>(x)->Release();
        return hr;
    };
    ROW("IVdsSubSystem::GetProvider | null ppProvider") { return c.Sub()->GetProvider(nullptr); };
    ROW("IVdsSubSystem::QueryControllers | good") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = c.Sub()->QueryControllers(&e);
        if (e) e->Release();
        // The number belongs to the scenario this row runs in, like the three LUNs and fourteen
        // drives tested below. Changing that array means changing these rows too.
        k.Expect(c.Controllers().size() == 2, "not both controllers of the array");
        return hr;
    };
    ROW("IVdsSubSystem::QueryControllers | null ppEnum") { return c.Sub()->QueryControllers(nullptr); };
    ROW("IVdsSubSystem::QueryLuns | good") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = c.Sub()->QueryLuns(&e);
        if (e) e->Release();
        // Several rows count on three LUNs, the enumerator rows among them. A row that creates a
        // LUN in this scenario therefore has to delete it before it returns, or later rows fail
        // for no fault of their own.
        k.Expect(c.Luns().size() == 3, "not the array's three LUNs");
        return hr;
    };
    ROW("IVdsSubSystem::QueryLuns | null ppEnum") { return c.Sub()->QueryLuns(nullptr); };
    ROW("IVdsSubSystem::QueryDrives | good") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = c.Sub()->QueryDrives(&e);
        if (e) e->Release();
        k.Expect(c.Drives().size() == 14, "not the array's fourteen drives");
        return hr;
    };
    ROW("IVdsSubSystem::QueryDrives | null ppEnum") { return c.Sub()->QueryDrives(nullptr); };
    ROW("IVdsSubSystem::GetDrive | good: bus and slot") {
        auto d = c.Drives().back();
        VDS_DRIVE_PROP p = DriveProp(d);
        IVdsDrive* got = nullptr;
        // A round trip: the last drive by bus and slot tells its place, and asking for that place
        // has to give the same id back.
        HRESULT hr = c.Sub()->GetDrive(p.sInternalBusNumber, p.sSlotNumber, &got);
        k.Expect(got && Same(IdOf(got), p.id), "another drive");
        if (got) got->Release();
        return hr;
    };
    ROW("IVdsSubSystem::GetDrive | empty slot") {
        IVdsDrive* got = nullptr;
        // Both numbers are in a normal range, so the answer is about an empty slot. The row after
        // this one covers a number that can never be a bus.
        HRESULT hr = c.Sub()->GetDrive(1, 14, &got);
        if (got) got->Release();
        return hr;
    };
    ROW("IVdsSubSystem::GetDrive | negative bus") {
        IVdsDrive* got = nullptr;
        HRESULT hr = c.Sub()->GetDrive(-1, 0, &got);
        if (got) got->Release();
        return hr;
    };
    ROW("IVdsSubSystem::GetDrive | null ppDrive") { return c.Sub()->GetDrive(0, 0, nullptr); };
    ROW("IVdsSubSystem::Reenumerate | good: drives kept") {
        const auto first = IdOf(c.Drives().front());
        HRESULT hr = c.Sub()->Reenumerate();
        k.Expect(Same(first, IdOf(c.Drives().front())), "a drive's id changed");
        return hr;
    };
    // Collects the ids in the order of the listing. Rows pass all of them, or shorten the count to
    // leave one out.
    auto ctrlIds = [](Ctx& c) {
        std::vector<VDS_OBJECT_ID> ids;
        for (auto& x : c.Controllers()) ids.push_back(IdOf(x));
        return ids;
    };
    m["IVdsSubSystem::SetControllerStatus | all online"] = [ctrlIds](Ctx& c, Check&) -> HRESULT {
        auto ids = ctrlIds(c);
        return c.Sub()->SetControllerStatus(ids.data(), static_cast<LONG>(ids.size()), nullptr, 0);
    };
    m["IVdsSubSystem::SetControllerStatus | count without array"] = [](Ctx& c, Check&) -> HRESULT {
        return c.Sub()->SetControllerStatus(nullptr, 2, nullptr, 0);
    };
    m["IVdsSubSystem::SetControllerStatus | a controller in neither array"] = [ctrlIds](Ctx& c, Check&) -> HRESULT {
        auto ids = ctrlIds(c);
        // Passes a count of 1 from the full list, so with two controllers the second appears
        // neither as online nor as offline.
        return c.Sub()->SetControllerStatus(ids.data(), 1, nullptr, 0);
    };
    m["IVdsSubSystem::SetControllerStatus | unknown controller id"] = [ctrlIds](Ctx& c, Check&) -> HRESULT {
        auto ids = ctrlIds(c);
        VDS_OBJECT_ID off[] = {kUnknownId};
        // The first list is complete and valid, so the unknown id in the second is the only thing
        // wrong.
        return c.Sub()->SetControllerStatus(ids.data(), static_cast<LONG>(ids.size()), off, 1);
    };
    ROW("IVdsSubSystem::CreateLun | good: simple LUN on a named drive") {
        CComPtr<IVdsLun> lun;
        HRESULT hr = CreateSimple(c, kGB, std::addressof(lun));
        if (FAILED(hr)) return hr;
        VDS_LUN_PROP p = LunProp(lun);
        // The size is tested as a lower limit, because a LUN may come out larger than asked but
        // not smaller.
        k.Expect(p.ullSize >= kGB && p.type == VDS_LT_SIMPLE && p.status == VDS_LS_ONLINE, "size, type or status wrong");
        // An empty list has to be an empty string. A null pointer does not pass, though
        // UnmaskingOf would read both alike, and so the record is looked at directly.
        k.Expect(p.pwszUnmaskingList && *p.pwszUnmaskingList == 0, "unmasking list not empty");
        rel::FreeProp(p);
        k.Expect(c.Luns().size() == 4, "the new LUN is not listed");
        // Deleting is part of the test and also the tidying up. Counting again shows that the list
        // is back at three.
        k.Expect(lun->Delete() == S_OK && c.Luns().size() == 3, "the new LUN could not be deleted again");
        return hr;
    };
    ROW("IVdsSubSystem::CreateLun | good: mirror, drives chosen, unmasked") {
        VDS_HINTS h = NoHints();
        IVdsAsync* a = nullptr;
        // No drives are named (null with a count of 0), so the provider has to pick two by itself.
        // The WWN goes in at creation, without a later SetMask.
        HRESULT hr = c.Sub()->CreateLun(VDS_LT_MIRROR, kGB, nullptr, 0, const_cast<LPWSTR>(L"2100001B32D4E5F6"), &h, &a);
        CComPtr<IVdsLun> lun;
        hr = Finish(hr, &a, std::addressof(lun));
        if (FAILED(hr)) return hr;
        VDS_LUN_PROP p = LunProp(lun);
        k.Expect(p.type == VDS_LT_MIRROR && p.ullSize >= kGB, "type or size wrong");
        k.Expect(p.pwszUnmaskingList && std::wstring(p.pwszUnmaskingList) == L"2100001B32D4E5F6", "unmasking list not kept");
        rel::FreeProp(p);
        k.Expect(c.Plexes(lun).size() == 2, "not a plex on each of its two drives");
        k.Expect(lun->Delete() == S_OK, "could not be deleted again");
        return hr;
    };
    ROW("IVdsSubSystem::CreateLun | type out of range") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        // Type is the only bad argument: the drive is free, the size fits and the list is empty.
        // The bad rows below follow the same plan, changing one thing at a time so that the code
        // they get has one possible cause.
        return CreateWith(c, static_cast<VDS_LUN_TYPE>(999), kGB, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | type not offered (RAID 6)") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        return CreateWith(c, VDS_LT_RAID6, kGB, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | good: size 0 makes the largest") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        // Asked before the creation with the same drive, type and hints. The two answers can only
        // be compared because nothing changes on the array in between.
        c.Sub()->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &id, 1, &h, &max);
        IVdsAsync* a = nullptr;
        CComPtr<IVdsLun> lun;
        HRESULT hr = Finish(c.Sub()->CreateLun(VDS_LT_SIMPLE, 0, &id, 1, const_cast<LPWSTR>(L""), &h, &a), &a,
                            std::addressof(lun));
        if (lun) {
            // The largest LUN has to be exactly as large as the query promised. The row after next
            // but two asks for 512 bytes more and expects that to be too much.
            k.Expect(LunSize(lun) == max, "size " + std::to_string(LunSize(lun)) + ", the query said " + std::to_string(max));
            k.Expect(lun->Delete() == S_OK, "could not be deleted again");
        }
        return hr;
    };
    ROW("IVdsSubSystem::CreateLun | size beyond the drive") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        // Names one drive and asks for 1000 GB. The next row names none and asks for 100,000 GB,
        // so that one tests the limit of the free drives together.
        return CreateWith(c, VDS_LT_SIMPLE, 1000 * kGB, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | size beyond the array") {
        VDS_HINTS h = NoHints();
        return CreateWith(c, VDS_LT_STRIPE, 100000 * kGB, nullptr, 0, L"", &h, k);
    };
    ROW("IVdsSubSystem::CreateLun | one sector beyond what the query answers") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        HRESULT hr = c.Sub()->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &id, 1, &h, &max);
        // Without an answer from the query there is no limit to go beyond, so the row stops as a
        // failure before it creates anything.
        if (FAILED(hr) || max == 0) return E_FAIL;
        // One sector is the smallest step beyond the limit: if the query answered 146,000,000,000
        // bytes, this asks for 146,000,000,512.
        return CreateWith(c, VDS_LT_SIMPLE, max + 512, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | good: a size of whole sectors and a bit") {
        CComPtr<IVdsLun> lun;
        HRESULT hr = CreateSimple(c, kGB + 1000, std::addressof(lun));
        if (!lun) return hr;
        const ULONGLONG size = LunSize(lun);
        // 1,000,001,000 bytes are not a multiple of 512. The smallest size that passes is
        // 1,000,001,024, which is 1,953,127 sectors; rounding down would lose bytes the caller
        // asked for.
        k.Expect(size >= kGB + 1000 && size % 512 == 0, "size " + std::to_string(size) + ": not rounded up to whole sectors");
        k.Expect(lun->Delete() == S_OK, "could not be deleted again");
        return hr;
    };
    ROW("IVdsSubSystem::CreateLun | unknown drive id") {
        VDS_OBJECT_ID id = kUnknownId;
        return CreateWith(c, VDS_LT_SIMPLE, kGB, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | id of a LUN as drive") {
        VDS_OBJECT_ID id = IdOf(AnyLun(c));
        // The id exists, but as another kind of object, so finding it is not enough: it has to be
        // found among the drives.
        return CreateWith(c, VDS_LT_SIMPLE, kGB, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | drive count without array") {
        // Says that there is one drive and passes no list. A call that trusted the count would
        // read through the null pointer.
        return CreateWith(c, VDS_LT_SIMPLE, kGB, nullptr, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | negative drive count") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        return CreateWith(c, VDS_LT_SIMPLE, kGB, &id, -1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | too few drives for the type (RAID 5 on one)") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        // The drive is free and large enough; parity is what needs more than one.
        return CreateWith(c, VDS_LT_PARITY, kGB, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | a member drive") {
        VDS_OBJECT_ID id = IdOf(c.MemberDrive());
        return CreateWith(c, VDS_LT_SIMPLE, kGB, &id, 1, L"", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | malformed unmasking list") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        // 16 characters long, as it should be, with a 'G' in sixth place. The digits are therefore
        // at fault and not the length.
        return CreateWith(c, VDS_LT_SIMPLE, kGB, &id, 1, L"21000G1B32D4E5F6", nullptr, k);
    };
    ROW("IVdsSubSystem::CreateLun | null unmasking list") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        VDS_HINTS h = NoHints();
        IVdsAsync* a = nullptr;
        return Finish(c.Sub()->CreateLun(VDS_LT_SIMPLE, kGB, &id, 1, nullptr, &h, &a), &a);
    };
    ROW("IVdsSubSystem::CreateLun | null ppAsync") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        VDS_HINTS h = NoHints();
        // Called directly, as CreateWith and Finish both need a place for the asynchronous object,
        // and its absence is what is tested.
        return c.Sub()->CreateLun(VDS_LT_SIMPLE, kGB, &id, 1, const_cast<LPWSTR>(L""), &h, nullptr);
    };
    ROW("IVdsSubSystem::CreateLun | automagic type without hints") {
        IVdsAsync* a = nullptr;
        return Finish(c.Sub()->CreateLun(VDS_LT_DEFAULT, kGB, nullptr, 0, const_cast<LPWSTR>(L""), nullptr, &a), &a);
    };
    ROW("IVdsSubSystem::CreateLun | specific type without hints") {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        IVdsAsync* a = nullptr;
        // CreateWith puts empty hints in the place of null ones, so a row about missing hints has
        // to call CreateLun itself.
        return Finish(c.Sub()->CreateLun(VDS_LT_SIMPLE, kGB, &id, 1, const_cast<LPWSTR>(L""), nullptr, &a), &a);
    };
    ROW("IVdsSubSystem::ReplaceDrive | the same drive twice") {
        VDS_OBJECT_ID id = IdOf(c.MemberDrive());
        return c.Sub()->ReplaceDrive(id, id);
    };
    ROW("IVdsSubSystem::ReplaceDrive | unknown drive id") {
        return c.Sub()->ReplaceDrive(kUnknownId, IdOf(c.FreeDrive()));
    };
    ROW("IVdsSubSystem::ReplaceDrive | id of a controller") {
        return c.Sub()->ReplaceDrive(IdOf(c.MemberDrive()), IdOf(Ctrl(c)));
    };
    ROW("IVdsSubSystem::ReplaceDrive | a healthy member") {
        // Both drives are valid for the call, a member and a free one. What is left to object to
        // is that the member has not failed.
        return c.Sub()->ReplaceDrive(IdOf(c.MemberDrive()), IdOf(c.FreeDrive()));
    };
    ROW("IVdsSubSystem::SetStatus | unknown status") { return c.Sub()->SetStatus(VDS_SSS_UNKNOWN); };
    ROW("IVdsSubSystem::SetStatus | online") { return c.Sub()->SetStatus(VDS_SSS_ONLINE); };
    ROW("IVdsSubSystem::SetStatus | out of range") { return c.Sub()->SetStatus(static_cast<VDS_SUB_SYSTEM_STATUS>(77)); };
    ROW("IVdsSubSystem::QueryMaxLunCreateSize | good: simple on a named drive") {
        auto d = c.FreeDrive();
        VDS_OBJECT_ID id = IdOf(d);
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        HRESULT hr = c.Sub()->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &id, 1, &h, &max);
        // The limit lies between 100 GB and the drive's own size, so an answer of zero and one
        // larger than the drive both fail. The exact figure is compared where a LUN of that size
        // is made.
        k.Expect(max > 100 * kGB && max <= DriveProp(d).ullSize, "not the drive's free space");
        return hr;
    };
    ROW("IVdsSubSystem::QueryMaxLunCreateSize | good: stripe, drives chosen") {
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        HRESULT hr = c.Sub()->QueryMaxLunCreateSize(VDS_LT_STRIPE, nullptr, 0, &h, &max);
        // More than 1000 GB is far beyond the upper half of what the named-drive row accepts as a
        // minimum, so an answer counting one drive at that minimum would not pass.
        k.Expect(max > 1000 * kGB, "less than the free drives together");
        return hr;
    };
    ROW("IVdsSubSystem::QueryMaxLunCreateSize | null pullMaxLunSize") {
        VDS_HINTS h = NoHints();
        return c.Sub()->QueryMaxLunCreateSize(VDS_LT_STRIPE, nullptr, 0, &h, nullptr);
    };
    ROW("IVdsSubSystem::QueryMaxLunCreateSize | type out of range") {
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        return c.Sub()->QueryMaxLunCreateSize(static_cast<VDS_LUN_TYPE>(999), nullptr, 0, &h, &max);
    };
    ROW("IVdsSubSystem::QueryMaxLunCreateSize | unknown drive id") {
        VDS_OBJECT_ID id = kUnknownId;
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        return c.Sub()->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &id, 1, &h, &max);
    };
    ROW("IVdsSubSystem::QueryMaxLunCreateSize | drive count without array") {
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        return c.Sub()->QueryMaxLunCreateSize(VDS_LT_SIMPLE, nullptr, 2, &h, &max);
    };

    // ---- IVdsController ----------------------------------------------------------------------
    ROW("IVdsController::GetProperties | good") {
        VDS_CONTROLLER_PROP p{};
        HRESULT hr = Ctrl(c)->GetProperties(&p);
        k.Expect(p.sNumberOfPorts >= 1 && p.pwszFriendlyName && p.pwszIdentification, "ports or strings missing");
        rel::FreeProp(p);
        return hr;
    };
    ROW("IVdsController::GetProperties | null pControllerProp") { return Ctrl(c)->GetProperties(nullptr); };
    ROW("IVdsController::GetSubSystem | good") {
        IVdsSubSystem* s = nullptr;
        HRESULT hr = Ctrl(c)->GetSubSystem(&s);
        // The two subsystem pointers come from different calls, so their ids are compared and not
        // the pointers.
        k.Expect(s && Same(IdOf(s), IdOf(c.Sub())), "another subsystem");
        if (s) s->Release();
        return hr;
    };
    ROW("IVdsController::GetSubSystem | null ppSubSystem") { return Ctrl(c)->GetSubSystem(nullptr); };
    ROW("IVdsController::GetPortProperties | good: port 0") {
        VDS_PORT_PROP p{};
        HRESULT hr = Ctrl(c)->GetPortProperties(0, &p);
        k.Expect(!IsNull(p.id) && p.pwszIdentification, "id or identification missing");
        rel::FreeProp(p);
        return hr;
    };
    ROW("IVdsController::GetPortProperties | port number = number of ports") {
        VDS_CONTROLLER_PROP cp{};
        Ctrl(c)->GetProperties(&cp);
        rel::FreeProp(cp);
        VDS_PORT_PROP p{};
        // Ports are counted from 0, so the number of ports is the first number out of range: with
        // 1 port, number 0 is good and 1 is not. The count is read from the controller, which
        // keeps the row right for another scenario.
        HRESULT hr = Ctrl(c)->GetPortProperties(cp.sNumberOfPorts, &p);
        rel::FreeProp(p);
        return hr;
    };
    ROW("IVdsController::GetPortProperties | negative port number") {
        VDS_PORT_PROP p{};
        HRESULT hr = Ctrl(c)->GetPortProperties(-1, &p);
        rel::FreeProp(p);
        return hr;
    };
    ROW("IVdsController::GetPortProperties | null pPortProp") { return Ctrl(c)->GetPortProperties(0, nullptr); };
    ROW("IVdsController::FlushCache | refused") { return Ctrl(c)->FlushCache(); };
    ROW("IVdsController::InvalidateCache | refused") { return Ctrl(c)->InvalidateCache(); };
    ROW("IVdsController::Reset | refused") { return Ctrl(c)->Reset(); };
    ROW("IVdsController::QueryAssociatedLuns | good") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = Ctrl(c)->QueryAssociatedLuns(&e);
        int n = 0;
        for (IUnknown* u = nullptr; e;) {
            ULONG got = 0;
            // Fetches one object at a time and stops at the first answer other than S_OK, so the
            // count covers the LUNs actually handed out. The loop does not start without an
            // enumerator.
            if (e->Next(1, &u, &got) != S_OK) break;
            ++n;
            u->Release();
        }
        if (e) e->Release();
        k.Expect(n == 3, "not every LUN of the array");
        return hr;
    };
    ROW("IVdsController::QueryAssociatedLuns | null ppEnum") { return Ctrl(c)->QueryAssociatedLuns(nullptr); };
    ROW("IVdsController::SetStatus | offline: refused") { return Ctrl(c)->SetStatus(VDS_CS_OFFLINE); };
    ROW("IVdsController::SetStatus | out of range") { return Ctrl(c)->SetStatus(static_cast<VDS_CONTROLLER_STATUS>(3)); };
    ROW("IVdsController::SetStatus | unknown status") { return Ctrl(c)->SetStatus(VDS_CS_UNKNOWN); };

    // ---- IVdsDrive ---------------------------------------------------------------------------
    ROW("IVdsDrive::GetProperties | good") {
        VDS_DRIVE_PROP p{};
        HRESULT hr = c.MemberDrive()->GetProperties(&p);
        k.Expect(p.ullSize > 0 && p.status == VDS_DRS_ONLINE && p.pwszFriendlyName && p.pwszIdentification,
                 "size, status or strings missing");
        rel::FreeProp(p);
        return hr;
    };
    ROW("IVdsDrive::GetProperties | null pDriveProp") { return c.MemberDrive()->GetProperties(nullptr); };
    ROW("IVdsDrive::GetSubSystem | good") {
        IVdsSubSystem* s = nullptr;
        HRESULT hr = AnyDrive(c)->GetSubSystem(&s);
        k.Expect(s && Same(IdOf(s), IdOf(c.Sub())), "another subsystem");
        if (s) s->Release();
        return hr;
    };
    ROW("IVdsDrive::GetSubSystem | null ppSubSystem") { return AnyDrive(c)->GetSubSystem(nullptr); };
    ROW("IVdsDrive::QueryExtents | good: a member") {
        auto d = c.MemberDrive();
        VDS_DRIVE_EXTENT* ext = nullptr;
        LONG n = 0;
        HRESULT hr = d->QueryExtents(&ext, &n);
        ULONGLONG total = 0;
        bool own = true;
        // Adds up the sizes and checks on the way that each extent names this drive. One foreign
        // extent makes `own` false for good.
        for (LONG i = 0; i < n; ++i) total += ext[i].ullSize, own = own && Same(ext[i].id, IdOf(d));
        k.Expect(n >= 1 && own && total <= DriveProp(d).ullSize, "extents missing, of another drive or too large");
        CoTaskMemFree(ext);
        return hr;
    };
    ROW("IVdsDrive::QueryExtents | good: a free drive") {
        VDS_DRIVE_EXTENT* ext = nullptr;
        // Starts at -1, so a count of 0 or more shows that the call has written it.
        LONG n = -1;
        HRESULT hr = c.FreeDrive()->QueryExtents(&ext, &n);
        bool anyUsed = false;
        for (LONG i = 0; i < n; ++i) anyUsed = anyUsed || ext[i].bUsed;
        // A free drive may report unused extents or none. If there are none, the array pointer has
        // to be null as well, since a caller has no reason to free an array of nothing.
        k.Expect(n >= 0 && !anyUsed && (n > 0 || ext == nullptr), "a used extent, or an array without extents");
        CoTaskMemFree(ext);
        return hr;
    };
    ROW("IVdsDrive::QueryExtents | null ppExtentArray") {
        LONG n = 0;
        return c.MemberDrive()->QueryExtents(nullptr, &n);
    };
    ROW("IVdsDrive::QueryExtents | null plNumberOfExtents") {
        VDS_DRIVE_EXTENT* ext = nullptr;
        HRESULT hr = c.MemberDrive()->QueryExtents(&ext, nullptr);
        CoTaskMemFree(ext);
        return hr;
    };
    ROW("IVdsDrive::SetFlags | good: hot spare on a free drive") {
        auto d = c.FreeDrive();
        HRESULT hr = d->SetFlags(VDS_DRF_HOTSPARE);
        // Read back through the same object without a refresh, so the object has to show its own
        // change at once.
        k.Expect(DriveProp(d).ulFlags & VDS_DRF_HOTSPARE, "the flag is not read back");
        // The next row takes the flag off this very drive again. Asking FreeDrive there would not
        // find it, because a drive with a flag is not free.
        c.Keep("spare", d);
        return hr;
    };
    ROW("IVdsDrive::ClearFlags | good: the hot spare again") {
        auto d = As<IVdsDrive>(c.kept["spare"], IID_IVdsDrive);
        HRESULT hr = d->ClearFlags(VDS_DRF_HOTSPARE);
        // The drive has to be free again after this. Other rows in the sheet's order take their
        // drives by counting the free ones.
        k.Expect(!(DriveProp(d).ulFlags & VDS_DRF_HOTSPARE), "the flag is still read back");
        return hr;
    };
    ROW("IVdsDrive::SetFlags | a flag callers may not set") { return c.FreeDrive()->SetFlags(0x2); };
    ROW("IVdsDrive::SetFlags | no flag") { return c.FreeDrive()->SetFlags(0); };
    ROW("IVdsDrive::SetFlags | hot spare on a member") { return c.MemberDrive()->SetFlags(VDS_DRF_HOTSPARE); };
    ROW("IVdsDrive::ClearFlags | a flag callers may not clear") { return c.SpareDrive()->ClearFlags(0x2); };
    ROW("IVdsDrive::ClearFlags | hot spare of a drive that is none") { return c.FreeDrive()->ClearFlags(VDS_DRF_HOTSPARE); };
    ROW("IVdsDrive::SetStatus | good: a member offline and online") {
        auto d = c.Drives()[1];  // a member of the RAID 5 array, which survives one drive down
        HRESULT hr = d->SetStatus(VDS_DRS_OFFLINE);
        if (FAILED(hr)) return hr;
        k.Expect(DriveProp(d).status == VDS_DRS_OFFLINE, "offline is not read back");
        // Brings the drive back before the row ends. A row that stopped after the offline step
        // would leave the array degraded for everything that follows.
        hr = d->SetStatus(VDS_DRS_ONLINE);
        k.Expect(DriveProp(d).status == VDS_DRS_ONLINE, "online is not read back");
        return hr;
    };
    ROW("IVdsDrive::SetStatus | unknown status") { return c.MemberDrive()->SetStatus(VDS_DRS_UNKNOWN); };
    ROW("IVdsDrive::SetStatus | failed: refused") { return c.MemberDrive()->SetStatus(VDS_DRS_FAILED); };
    ROW("IVdsDrive::SetStatus | out of range") { return c.MemberDrive()->SetStatus(static_cast<VDS_DRIVE_STATUS>(42)); };
    ROW("IVdsDrive::SetStatus | offline of a free drive") { return c.FreeDrive()->SetStatus(VDS_DRS_OFFLINE); };

    // ---- IVdsMaintenance (answered by drives) ------------------------------------------------
    auto maint = [](Ctx& c) { return As<IVdsMaintenance>(AnyDrive(c), IID_IVdsMaintenance); };
    m["IVdsMaintenance::StartMaintenance | blink LED: refused"] = [maint](Ctx& c, Check&) -> HRESULT {
        return maint(c)->StartMaintenance(BlinkLight);
    };
    m["IVdsMaintenance::StartMaintenance | operation out of range"] = [maint](Ctx& c, Check&) -> HRESULT {
        // The operations are numbered from 1 (BlinkLight) to 5 (Ping). This is the first number
        // above them, the stop row takes 0 as the one just below, and the pulse row a negative
        // one.
        return maint(c)->StartMaintenance(static_cast<VDS_MAINTENANCE_OPERATION>(6));
    };
    m["IVdsMaintenance::StopMaintenance | blink LED: refused"] = [maint](Ctx& c, Check&) -> HRESULT {
        return maint(c)->StopMaintenance(BlinkLight);
    };
    m["IVdsMaintenance::StopMaintenance | operation out of range"] = [maint](Ctx& c, Check&) -> HRESULT {
        return maint(c)->StopMaintenance(static_cast<VDS_MAINTENANCE_OPERATION>(0));
    };
    m["IVdsMaintenance::PulseMaintenance | ping: refused"] = [maint](Ctx& c, Check&) -> HRESULT {
        return maint(c)->PulseMaintenance(Ping, 1);
    };
    m["IVdsMaintenance::PulseMaintenance | operation out of range"] = [maint](Ctx& c, Check&) -> HRESULT {
        return maint(c)->PulseMaintenance(static_cast<VDS_MAINTENANCE_OPERATION>(-1), 1);
    };

    // ---- IVdsLun -----------------------------------------------------------------------------
    auto files = [](Ctx& c) { return c.LunNamed(L"Files"); };
    m["IVdsLun::GetProperties | good"] = [files](Ctx& c, Check& k) -> HRESULT {
        VDS_LUN_PROP p{};
        HRESULT hr = files(c)->GetProperties(&p);
        // Four facts are tested together and the message prints all four values, so a failure
        // tells which of them was off.
        k.Expect(p.ullSize >= 100 * kGB && p.type == VDS_LT_PARITY && p.status == VDS_LS_ONLINE &&
                     p.TransitionState == VDS_TS_STABLE,
                 "size " + std::to_string(p.ullSize) + ", type " + std::to_string(p.type) + ", status " +
                     std::to_string(p.status) + ", transition state " + std::to_string(p.TransitionState));
        k.Expect(p.pwszFriendlyName && p.pwszIdentification && p.pwszUnmaskingList, "a string missing");
        rel::FreeProp(p);
        return hr;
    };
    m["IVdsLun::GetProperties | null pLunProp"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->GetProperties(nullptr); };
    m["IVdsLun::GetSubSystem | good"] = [files](Ctx& c, Check& k) -> HRESULT {
        IVdsSubSystem* s = nullptr;
        HRESULT hr = files(c)->GetSubSystem(&s);
        k.Expect(s && Same(IdOf(s), IdOf(c.Sub())), "another subsystem");
        if (s) s->Release();
        return hr;
    };
    m["IVdsLun::GetSubSystem | null ppSubSystem"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->GetSubSystem(nullptr); };
    m["IVdsLun::GetIdentificationData | good"] = [files](Ctx& c, Check& k) -> HRESULT {
        VDS_LUN_INFORMATION info{};
        HRESULT hr = files(c)->GetIdentificationData(&info);
        k.Expect(info.m_szVendorId && info.m_szProductId && info.m_szSerialNumber, "INQUIRY strings missing");
        k.Expect(info.m_deviceIdDescriptor.m_cIdentifiers >= 1, "no device identifier");
        rel::FreeLunInformation(info);
        return hr;
    };
    m["IVdsLun::GetIdentificationData | null pLunInfo"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->GetIdentificationData(nullptr);
    };
    m["IVdsLun::QueryActiveControllers | good"] = [files](Ctx& c, Check&) -> HRESULT {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = files(c)->QueryActiveControllers(&e);
        if (e) e->Release();
        return hr;
    };
    m["IVdsLun::QueryActiveControllers | null ppEnum"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->QueryActiveControllers(nullptr);
    };
    ROW("IVdsLun::Extend | good: a simple LUN, drives chosen") {
        CComPtr<IVdsLun> lun;
        HRESULT hr = CreateSimple(c, kGB, std::addressof(lun));
        if (FAILED(hr)) return hr;
        // Read before the extension. The LUN may have been made larger than 1 GB, so growth is
        // measured from what it really is.
        const ULONGLONG before = LunSize(lun);
        IVdsAsync* a = nullptr;
        hr = lun->Extend(kGB, nullptr, 0, &a);
        std::atomic<bool> done{false};
        // Finish blocks until the extension has ended, and the extension ends only when the
        // array's clock moves, so a second thread has to push it. Each step adds 2000 ms for about
        // 5 ms of waiting, which runs the array some 400 times faster than real time.
        std::thread clock([&] {
            // The array's migration moves on with its clock.
            while (!done) {
                Ctx::AdvanceClock(2000);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        hr = Finish(hr, &a);
        // Set after the wait and before the join. The other way round, join would wait for a
        // thread that goes on as long as the flag is false.
        done = true;
        clock.join();
        VDS_LUN_PROP p = LunProp(lun);
        k.Expect(p.ullSize >= before + kGB, "the size did not grow");
        rel::FreeProp(p);
        k.Expect(lun->Delete() == S_OK, "could not be deleted again");
        return hr;
    };
    m["IVdsLun::Extend | 0 bytes"] = [files](Ctx& c, Check&) -> HRESULT {
        IVdsAsync* a = nullptr;
        return Finish(files(c)->Extend(0, nullptr, 0, &a), &a);
    };
    m["IVdsLun::Extend | beyond the array"] = [files](Ctx& c, Check&) -> HRESULT {
        IVdsAsync* a = nullptr;
        // The size can be refused by the call or by the work behind it; through Finish the row
        // does not depend on which.
        return Finish(files(c)->Extend(100000 * kGB, nullptr, 0, &a), &a);
    };
    m["IVdsLun::Extend | unknown drive id"] = [files](Ctx& c, Check&) -> HRESULT {
        VDS_OBJECT_ID id = kUnknownId;
        IVdsAsync* a = nullptr;
        return Finish(files(c)->Extend(kGB, &id, 1, &a), &a);
    };
    m["IVdsLun::Extend | drive count without array"] = [files](Ctx& c, Check&) -> HRESULT {
        IVdsAsync* a = nullptr;
        return Finish(files(c)->Extend(kGB, nullptr, 1, &a), &a);
    };
    m["IVdsLun::Extend | negative drive count"] = [files](Ctx& c, Check&) -> HRESULT {
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        IVdsAsync* a = nullptr;
        // The drive is a valid one, so the negative count is the fault. Taken as an unsigned
        // number, -1 would be an enormous list.
        return Finish(files(c)->Extend(kGB, &id, -1, &a), &a);
    };
    m["IVdsLun::Extend | null ppAsync"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->Extend(kGB, nullptr, 0, nullptr);
    };
    m["IVdsLun::Shrink | refused"] = [files](Ctx& c, Check&) -> HRESULT {
        IVdsAsync* a = nullptr;
        return Finish(files(c)->Shrink(kGB, &a), &a);
    };
    m["IVdsLun::Shrink | null ppAsync"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->Shrink(kGB, nullptr); };
    m["IVdsLun::QueryPlexes | good"] = [files](Ctx& c, Check& k) -> HRESULT {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = files(c)->QueryPlexes(&e);
        if (e) e->Release();
        k.Expect(c.Plexes(files(c)).size() == 1, "not one plex");
        return hr;
    };
    m["IVdsLun::QueryPlexes | null ppEnum"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->QueryPlexes(nullptr); };
    m["IVdsLun::AddPlex | refused"] = [files](Ctx& c, Check& k) -> HRESULT {
        IVdsAsync* a = reinterpret_cast<IVdsAsync*>(1);
        HRESULT hr = files(c)->AddPlex(IdOf(c.LunNamed(L"Boot")), &a);
        // Stricter than CreateWith: an untouched pointer fails here too. A caller that releases
        // whatever it finds would otherwise use a value that was never an object.
        k.Expect(a == nullptr, "*ppAsync not cleared");
        return hr;
    };
    m["IVdsLun::AddPlex | null ppAsync"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->AddPlex(IdOf(c.LunNamed(L"Boot")), nullptr);
    };
    m["IVdsLun::RemovePlex | refused"] = [files](Ctx& c, Check& k) -> HRESULT {
        IVdsAsync* a = reinterpret_cast<IVdsAsync*>(1);
        // Passes a real plex of this LUN, so the refusal is about the operation and not about an
        // unknown id.
        HRESULT hr = files(c)->RemovePlex(IdOf(c.Plexes(files(c)).front()), &a);
        k.Expect(a == nullptr, "*ppAsync not cleared");
        return hr;
    };
    m["IVdsLun::RemovePlex | null ppAsync"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->RemovePlex(IdOf(c.Plexes(files(c)).front()), nullptr);
    };
    m["IVdsLun::Recover | refused"] = [files](Ctx& c, Check& k) -> HRESULT {
        IVdsAsync* a = reinterpret_cast<IVdsAsync*>(1);
        HRESULT hr = files(c)->Recover(&a);
        k.Expect(a == nullptr, "*ppAsync not cleared");
        return hr;
    };
    m["IVdsLun::Recover | null ppAsync"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->Recover(nullptr); };
    m["IVdsLun::SetMask | good: one initiator, then none"] = [files](Ctx& c, Check& k) -> HRESULT {
        auto l = files(c);
        // Saved first, because the row replaces the list twice and has to put the old one back for
        // the rows that follow.
        const std::wstring old = UnmaskingOf(l);
        HRESULT hr = l->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F6"));
        k.Expect(UnmaskingOf(l) == L"2100001B32D4E5F6", "the list is not read back");
        HRESULT hr2 = l->SetMask(const_cast<LPWSTR>(L""));
        // The second call has to work on a LUN that has an entry, which the first call has just
        // made. Without it, an empty list afterwards would prove nothing.
        k.Expect(hr2 == S_OK && UnmaskingOf(l).empty(), "\"\" does not revoke every host");
        // The restoring is checked as well. A list that was written back in another order or form
        // would count as a failure here.
        k.Expect(l->SetMask(const_cast<LPWSTR>(old.c_str())) == S_OK && UnmaskingOf(l) == old, "the old list could not be restored");
        return hr;
    };
    m["IVdsLun::SetMask | good: duplicates removed"] = [files](Ctx& c, Check& k) -> HRESULT {
        auto l = files(c);
        const std::wstring old = UnmaskingOf(l);
        HRESULT hr = l->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F6;2100001B32D4E5F6"));
        // Compared as a whole string: one WWN without a trailing separator. The list has two equal
        // entries, so a plain copy would be twice as long.
        k.Expect(UnmaskingOf(l) == L"2100001B32D4E5F6", "the duplicate is kept");
        l->SetMask(const_cast<LPWSTR>(old.c_str()));
        return hr;
    };
    m["IVdsLun::SetMask | all hosts (*)"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->SetMask(const_cast<LPWSTR>(L"*"));
    };
    m["IVdsLun::SetMask | malformed WWN (not hex)"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->SetMask(const_cast<LPWSTR>(L"21000G1B32D4E5F6"));
    };
    m["IVdsLun::SetMask | WWN of 17 digits"] = [files](Ctx& c, Check&) -> HRESULT {
        // The first 16 digits are a good WWN. Cutting the text to length would accept it and
        // unmask a host nobody named.
        return files(c)->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F61"));
    };
    m["IVdsLun::SetMask | second entry malformed"] = [files](Ctx& c, Check&) -> HRESULT {
        // The first entry is well formed, so the refusal has to come from reading on to the second
        // one.
        return files(c)->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F6;zz"));
    };
    m["IVdsLun::SetMask | null list"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->SetMask(nullptr); };
    ROW("IVdsLun::Delete | good: gone from the tree, held object answers deleted") {
        CComPtr<IVdsLun> lun;
        HRESULT hr = CreateSimple(c, kGB, std::addressof(lun));
        if (FAILED(hr)) return hr;
        // Taken while the LUN still exists; after the deletion it is needed to look for the LUN in
        // the list and in GetObject.
        const auto id = IdOf(lun);
        hr = lun->Delete();
        bool listed = false;
        for (auto& l : c.Luns()) listed = listed || Same(IdOf(l), id);
        k.Expect(!listed, "still listed");
        IUnknown* u = nullptr;
        // Two ways to find the LUN are tried, the listing and the lookup by id. Both have to have
        // forgotten it, even though this row still holds the object.
        k.Expect(c.priv->GetObject(id, VDS_OT_LUN, &u) == VDS_E_OBJECT_NOT_FOUND, "GetObject still finds it");
        if (u) u->Release();
        // The next two rows call the deleted LUN through this reference, so they have to come
        // after this one in the same scenario.
        c.Keep("deleted", lun);
        return hr;
    };
    ROW("IVdsLun::Delete | twice") { return As<IVdsLun>(c.kept["deleted"], IID_IVdsLun)->Delete(); };
    ROW("IVdsLun::SetMask | deleted") {
        return As<IVdsLun>(c.kept["deleted"], IID_IVdsLun)->SetMask(const_cast<LPWSTR>(L""));
    };
    m["IVdsLun::AssociateControllers | refused"] = [files](Ctx& c, Check&) -> HRESULT {
        std::vector<VDS_OBJECT_ID> ids;
        for (auto& x : c.Controllers()) ids.push_back(IdOf(x));
        return files(c)->AssociateControllers(ids.data(), static_cast<LONG>(ids.size()), nullptr, 0);
    };
    m["IVdsLun::AssociateControllers | both arrays null"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->AssociateControllers(nullptr, 0, nullptr, 0);
    };
    m["IVdsLun::AssociateControllers | count without array"] = [files](Ctx& c, Check&) -> HRESULT {
        VDS_OBJECT_ID id = IdOf(Ctrl(c));
        // The first array is valid and matches its count; the fault is a count of 1 for the second
        // array, which is null.
        return files(c)->AssociateControllers(&id, 1, nullptr, 1);
    };
    m["IVdsLun::QueryHints | refused"] = [files](Ctx& c, Check&) -> HRESULT {
        VDS_HINTS h{};
        return files(c)->QueryHints(&h);
    };
    m["IVdsLun::QueryHints | null pHints"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->QueryHints(nullptr); };
    m["IVdsLun::ApplyHints | refused"] = [files](Ctx& c, Check&) -> HRESULT {
        VDS_HINTS h{};
        return files(c)->ApplyHints(&h);
    };
    m["IVdsLun::ApplyHints | null pHints"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->ApplyHints(nullptr); };
    m["IVdsLun::SetStatus | offline: refused"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->SetStatus(VDS_LS_OFFLINE); };
    m["IVdsLun::SetStatus | unknown status"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->SetStatus(VDS_LS_UNKNOWN); };
    m["IVdsLun::SetStatus | the status it has"] = [files](Ctx& c, Check&) -> HRESULT { return files(c)->SetStatus(VDS_LS_ONLINE); };
    m["IVdsLun::SetStatus | out of range"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->SetStatus(static_cast<VDS_LUN_STATUS>(99));
    };
    m["IVdsLun::QueryMaxLunExtendSize | good: drives chosen"] = [files](Ctx& c, Check& k) -> HRESULT {
        ULONGLONG max = 0;
        HRESULT hr = files(c)->QueryMaxLunExtendSize(nullptr, 0, &max);
        k.Expect(max > 0, "nothing to extend by");
        return hr;
    };
    m["IVdsLun::QueryMaxLunExtendSize | null pullMaxBytesToBeAdded"] = [files](Ctx& c, Check&) -> HRESULT {
        return files(c)->QueryMaxLunExtendSize(nullptr, 0, nullptr);
    };
    m["IVdsLun::QueryMaxLunExtendSize | unknown drive id"] = [files](Ctx& c, Check&) -> HRESULT {
        VDS_OBJECT_ID id = kUnknownId;
        ULONGLONG max = 0;
        return files(c)->QueryMaxLunExtendSize(&id, 1, &max);
    };
    m["IVdsLun::QueryMaxLunExtendSize | drive count without array"] = [files](Ctx& c, Check&) -> HRESULT {
        ULONGLONG max = 0;
        return files(c)->QueryMaxLunExtendSize(nullptr, 1, &max);
    };

    // ---- IVdsLunPlex -------------------------------------------------------------------------
    auto plex = [files](Ctx& c) { return c.Plexes(files(c)).front(); };
    m["IVdsLunPlex::GetProperties | good"] = [plex, files](Ctx& c, Check& k) -> HRESULT {
        VDS_LUN_PLEX_PROP p{};
        HRESULT hr = plex(c)->GetProperties(&p);
        // The size of a plex is left unset (0): the array keeps no size per plex.
        k.Expect(!IsNull(p.id) && p.status != VDS_LPS_UNKNOWN, "id or status missing");
        return hr;
    };
    m["IVdsLunPlex::GetProperties | null pPlexProp"] = [plex](Ctx& c, Check&) -> HRESULT { return plex(c)->GetProperties(nullptr); };
    m["IVdsLunPlex::GetLun | good"] = [plex, files](Ctx& c, Check& k) -> HRESULT {
        IVdsLun* l = nullptr;
        HRESULT hr = plex(c)->GetLun(&l);
        k.Expect(l && Same(IdOf(l), IdOf(files(c))), "another LUN");
        if (l) l->Release();
        return hr;
    };
    m["IVdsLunPlex::GetLun | null ppLun"] = [plex](Ctx& c, Check&) -> HRESULT { return plex(c)->GetLun(nullptr); };
    m["IVdsLunPlex::QueryExtents | good"] = [plex](Ctx& c, Check& k) -> HRESULT {
        VDS_DRIVE_EXTENT* ext = nullptr;
        LONG n = 0;
        HRESULT hr = plex(c)->QueryExtents(&ext, &n);
        // The LUN lies on an array of four drives, so its plex has one extent on each. Another
        // width in the scenario would need another number here.
        k.Expect(n == 4 && ext, "not one extent on each of the array's four drives");
        CoTaskMemFree(ext);
        return hr;
    };
    m["IVdsLunPlex::QueryExtents | null ppExtentArray"] = [plex](Ctx& c, Check&) -> HRESULT {
        LONG n = 0;
        return plex(c)->QueryExtents(nullptr, &n);
    };
    m["IVdsLunPlex::QueryExtents | null plNumberOfExtents"] = [plex](Ctx& c, Check&) -> HRESULT {
        VDS_DRIVE_EXTENT* ext = nullptr;
        HRESULT hr = plex(c)->QueryExtents(&ext, nullptr);
        CoTaskMemFree(ext);
        return hr;
    };
    m["IVdsLunPlex::QueryHints | refused"] = [plex](Ctx& c, Check&) -> HRESULT {
        VDS_HINTS h{};
        return plex(c)->QueryHints(&h);
    };
    m["IVdsLunPlex::QueryHints | null pHints"] = [plex](Ctx& c, Check&) -> HRESULT { return plex(c)->QueryHints(nullptr); };
    m["IVdsLunPlex::ApplyHints | refused"] = [plex](Ctx& c, Check&) -> HRESULT {
        VDS_HINTS h{};
        return plex(c)->ApplyHints(&h);
    };
    m["IVdsLunPlex::ApplyHints | null pHints"] = [plex](Ctx& c, Check&) -> HRESULT { return plex(c)->ApplyHints(nullptr); };

    // ---- IEnumVdsObject ----------------------------------------------------------------------
    auto lunEnum = [](Ctx& c) {
        // Makes a new enumerator over the LUNs, standing at the start. Rows that move it do so on
        // their own copy, and Attach leaves the object with one owner.
        IEnumVdsObject* e = nullptr;
        c.Sub()->QueryLuns(&e);
        CComPtr<IEnumVdsObject> p;
        p.Attach(e);
        return p;
    };
    m["IEnumVdsObject::Next | good: one at a time, then S_FALSE"] = [lunEnum](Ctx& c, Check& k) -> HRESULT {
        auto e = lunEnum(c);
        HRESULT first = S_OK;
        int n = 0;
        for (;; ++n) {
            IUnknown* u = nullptr;
            // Starts at 7, so the 0 wanted at the end has to have been written by the call.
            ULONG got = 7;
            HRESULT hr = e->Next(1, &u, &got);
            // The row's code is that of the first Next, since the last one is expected to be
            // S_FALSE and is tested inside the loop.
            if (n == 0) first = hr;
            if (hr != S_OK) {
                // All three parts count at the end: the code, the number fetched and the pointer.
                // A stale pointer would be released a second time by a caller that trusts it.
                k.Expect(hr == S_FALSE && got == 0 && u == nullptr, "the end is not S_FALSE with nothing fetched");
                break;
            }
            u->Release();
        }
        // Three turns of the loop, then the fourth call finds the end without raising the count.
        k.Expect(n == 3, "not three LUNs");
        return first;
    };
    m["IEnumVdsObject::Next | more than remain"] = [lunEnum](Ctx& c, Check& k) -> HRESULT {
        auto e = lunEnum(c);
        // Zeroed and longer than the list: three entries get filled, the other two stay null and
        // are passed over when the references are released.
        IUnknown* u[5] = {};
        ULONG got = 0;
        HRESULT hr = e->Next(5, u, &got);
        k.Expect(got == 3, "not the three that remain");
        for (IUnknown* x : u)
            if (x) x->Release();
        return hr;
    };
    m["IEnumVdsObject::Next | null ppObjectArray"] = [lunEnum](Ctx& c, Check&) -> HRESULT {
        ULONG got = 0;
        return lunEnum(c)->Next(1, nullptr, &got);
    };
    m["IEnumVdsObject::Next | null pcFetched"] = [lunEnum](Ctx& c, Check&) -> HRESULT {
        IUnknown* u = nullptr;
        HRESULT hr = lunEnum(c)->Next(1, &u, nullptr);
        if (u) u->Release();
        return hr;
    };
    m["IEnumVdsObject::Skip | good"] = [lunEnum](Ctx& c, Check& k) -> HRESULT {
        auto e = lunEnum(c);
        HRESULT hr = e->Skip(2);
        IUnknown* u[3] = {};
        ULONG got = 0;
        e->Next(3, u, &got);
        // Asks for three although one is left, so an enumerator that skipped too few would show
        // itself with a larger count.
        k.Expect(got == 1, "not one left after skipping two");
        for (IUnknown* x : u)
            if (x) x->Release();
        return hr;
    };
    m["IEnumVdsObject::Skip | beyond the end"] = [lunEnum](Ctx& c, Check&) -> HRESULT { return lunEnum(c)->Skip(4); };
    m["IEnumVdsObject::Reset | good"] = [lunEnum](Ctx& c, Check& k) -> HRESULT {
        auto e = lunEnum(c);
        // Moves to the very end first. From there a Reset that did nothing would leave nothing to
        // fetch.
        e->Skip(3);
        HRESULT hr = e->Reset();
        IUnknown* u[4] = {};
        ULONG got = 0;
        e->Next(4, u, &got);
        // Room for four while three are expected, so a list that had grown would be noticed as
        // well.
        k.Expect(got == 3, "not back at the start");
        for (IUnknown* x : u)
            if (x) x->Release();
        return hr;
    };
    m["IEnumVdsObject::Reset | after the objects were deleted"] = [lunEnum](Ctx& c, Check& k) -> HRESULT {
        CComPtr<IVdsLun> lun;
        if (FAILED(CreateSimple(c, kGB, std::addressof(lun)))) return E_FAIL;
        // Made after the creation and before the deletion, so its snapshot holds the three LUNs of
        // the array and the new one.
        auto e = lunEnum(c);
        lun->Delete();
        // Drops the row's own reference. What keeps the deleted LUN alive from here on is the
        // enumerator.
        lun.Release();
        // The enumerator is a snapshot: it keeps its objects alive and walks them again.
        HRESULT hr = e->Reset();
        IUnknown* u[5] = {};
        ULONG got = 0;
        e->Next(5, u, &got);
        k.Expect(got == 4, "not the four LUNs of its snapshot");
        for (IUnknown* x : u)
            if (x) x->Release();
        return hr;
    };
    m["IEnumVdsObject::Clone | good: same position"] = [lunEnum](Ctx& c, Check& k) -> HRESULT {
        auto e = lunEnum(c);
        e->Skip(1);
        IEnumVdsObject* copy = nullptr;
        HRESULT hr = e->Clone(&copy);
        if (!copy) return hr;
        IUnknown* u[4] = {};
        ULONG got = 0;
        copy->Next(4, u, &got);
        // One of three was skipped, so a clone at the same position has two left. A clone that
        // began at the start would give three.
        k.Expect(got == 2, "the clone does not start where its source stood");
        for (IUnknown* x : u)
            if (x) x->Release();
        copy->Release();
        return hr;
    };
    m["IEnumVdsObject::Clone | null ppEnum"] = [lunEnum](Ctx& c, Check&) -> HRESULT { return lunEnum(c)->Clone(nullptr); };

    // ---- IVdsAsync (of a creation: the work ends before the caller looks) ---------------------
    auto created = [](Ctx& c, CComPtr<IVdsAsync>* async) {
        // Starts a LUN of 1 GB on the first free drive and hands the asynchronous object to the
        // caller, who also has to get rid of the LUN, by dropCreated or by hand.
        VDS_OBJECT_ID id = IdOf(c.FreeDrive());
        IVdsAsync* a = nullptr;
        VDS_HINTS h{};
        HRESULT hr = c.Sub()->CreateLun(VDS_LT_SIMPLE, kGB, &id, 1, const_cast<LPWSTR>(L""), &h, &a);
        async->Attach(a);
        return hr;
    };
    // Deletes what a row's creation made, so that the rows after it see the array as it was.
    auto dropCreated = [](IVdsAsync* a) {
        HRESULT result = S_OK;
        VDS_ASYNC_OUTPUT out{};
        // Asks the operation for its answer once more and so waits for the end if nobody has done
        // so yet. The answer carries its own reference to the LUN, released after the deletion.
        // Without a LUN there is nothing to undo.
        if (a && SUCCEEDED(a->Wait(&result, &out)) && out.cl.pLunUnk) {
            As<IVdsLun>(out.cl.pLunUnk, IID_IVdsLun)->Delete();
            out.cl.pLunUnk->Release();
        }
    };
    m["IVdsAsync::Wait | good: the created LUN carried"] = [created](Ctx& c, Check& k) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        // Starts as a failure, so S_OK has to come from the call.
        HRESULT result = E_FAIL;
        VDS_ASYNC_OUTPUT out{};
        HRESULT hr = a->Wait(&result, &out);
        k.Expect(result == S_OK && out.type == VDS_ASYNCOUT_CREATELUN && out.cl.pLunUnk, "no LUN carried");
        if (out.cl.pLunUnk) {
            // Deletes through the object carried in the answer, which shows that it is a working
            // LUN and puts the array back.
            k.Expect(As<IVdsLun>(out.cl.pLunUnk, IID_IVdsLun)->Delete() == S_OK, "could not delete it again");
            out.cl.pLunUnk->Release();
        }
        return hr;
    };
    m["IVdsAsync::Wait | null pHrResult"] = [created, dropCreated](Ctx& c, Check&) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        VDS_ASYNC_OUTPUT out{};
        HRESULT hr = a->Wait(nullptr, &out);
        // If the call carried a LUN in spite of the missing argument, that reference is given
        // back. The LUN itself is deleted by dropCreated, which calls Wait again with proper
        // arguments.
        if (out.cl.pLunUnk) out.cl.pLunUnk->Release();
        dropCreated(a);
        return hr;
    };
    m["IVdsAsync::Wait | null pAsyncOut"] = [created, dropCreated](Ctx& c, Check&) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        HRESULT result = S_OK;
        HRESULT hr = a->Wait(&result, nullptr);
        dropCreated(a);
        return hr;
    };
    m["IVdsAsync::Wait | two callers: each gets the answer once"] = [created](Ctx& c, Check& k) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        HRESULT hrs[2] = {E_FAIL, E_FAIL}, results[2] = {E_FAIL, E_FAIL};
        IUnknown* luns[2] = {};
        std::thread t[2];
        // Each thread writes to its own place in the three arrays, so they need no lock; the
        // results are read after both have been joined. `i` is copied because the loop changes it
        // while the threads run.
        for (int i = 0; i < 2; ++i)
            t[i] = std::thread([&, i] {
                VDS_ASYNC_OUTPUT out{};
                hrs[i] = a->Wait(&results[i], &out);
                luns[i] = out.cl.pLunUnk;
            });
        for (auto& x : t) x.join();
        // Both callers have to get the same LUN object, each with a reference of its own, which is
        // why the LUN is deleted once and released twice below.
        k.Expect(results[0] == S_OK && results[1] == S_OK && luns[0] && luns[0] == luns[1],
                 "the callers were not told the same outcome");
        if (luns[0]) As<IVdsLun>(luns[0], IID_IVdsLun)->Delete();
        for (IUnknown* l : luns)
            if (l) l->Release();
        // Differing codes from the two calls are a failure in themselves, whatever each of them
        // says.
        return hrs[0] == hrs[1] ? hrs[0] : E_FAIL;
    };
    m["IVdsAsync::QueryStatus | good: finished"] = [created, dropCreated](Ctx& c, Check& k) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        HRESULT result = S_OK;
        VDS_ASYNC_OUTPUT out{};
        // Waits for the end first. Otherwise the status could still be pending, depending on how
        // fast the worker is.
        a->Wait(&result, &out);
        if (out.cl.pLunUnk) out.cl.pLunUnk->Release();
        ULONG pct = 0;
        HRESULT hr = a->QueryStatus(&result, &pct);
        k.Expect(result == S_OK && pct == 100, "not S_OK at 100 %");
        dropCreated(a);
        return hr;
    };
    m["IVdsAsync::QueryStatus | null pHrResult"] = [created, dropCreated](Ctx& c, Check&) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        ULONG pct = 0;
        HRESULT hr = a->QueryStatus(nullptr, &pct);
        // QueryStatus does not wait, so the creation may still be running at this point. The
        // clean-up waits for it before it deletes the LUN.
        dropCreated(a);
        return hr;
    };
    m["IVdsAsync::QueryStatus | null pulPercentCompleted"] = [created, dropCreated](Ctx& c, Check&) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        HRESULT result = S_OK;
        HRESULT hr = a->QueryStatus(&result, nullptr);
        dropCreated(a);
        return hr;
    };
    m["IVdsAsync::Cancel | good: while the work waits for the array"] = [](Ctx& c, Check& k) -> HRESULT {
        // A creation takes a cancel only before its worker's first progress report, so the worker
        // is held before it: a re-enumeration holds the provider lock while its first library
        // call waits (held here, as if for the array), and the worker waits behind it. The cancel
        // raises its request and then waits for the worker; only once it waits is the hold let
        // go, so the worker finds the request on its first look, whatever the threads' speed.
        // (The count of joining threads is the process's, the provider module's joins in it,
        // on Windows too: comrt/testhooks.h.)
        auto sub = c.Sub();
        auto drive = c.FreeDrive();
        if (!sub || !drive) return E_FAIL;
        VDS_OBJECT_ID id = IdOf(drive);
        // Looks at a condition every millisecond for at most 20 s and tells whether it came true.
        // The limit turns a deadlock into a failed check.
        auto until = [](const std::function<bool()>& done) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!done()) {
                if (std::chrono::steady_clock::now() > end) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        };
        // Set before the thread starts, or the re-enumeration could pass its library call before
        // there is anything to hold it.
        if (mvsim_hold_call("r7_getSubsystemInfo") != 0) return E_FAIL;
        HRESULT reenumerated = E_FAIL;
        std::thread holder([&] { reenumerated = sub->Reenumerate(); });
        // The creation may begin only once the first thread is stopped inside the library; sooner,
        // it could get ahead of the re-enumeration and finish.
        const bool held = until([] { return mvsim_held_callers() == 1; });
        k.Expect(held, "the re-enumeration never reached its library call");
        VDS_HINTS h{};
        IVdsAsync* a = nullptr;
        // Without the hold there would be nothing to cancel, so the creation is left out and the
        // row ends as a failure.
        HRESULT hr = held ? sub->CreateLun(VDS_LT_SIMPLE, kGB, &id, 1, const_cast<LPWSTR>(L""), &h, &a) : E_FAIL;
        HRESULT cancel = hr;
        if (a) {
            // The count to compare with is read before the cancel starts, since joins from
            // elsewhere in the process may already be in it.
            const LONG joining = comrt_TestJoiningWorkers();
            // Runs on a thread of its own, because the cancel blocks until the worker ends and
            // this thread is the one that lets the worker go on. launch::async is needed: a
            // deferred call would not begin until get(), and wait_for would then never report it
            // ready.
            auto cancelled = std::async(std::launch::async, [a] { return a->Cancel(); });
            // The cancel waits for the worker once its request is raised; one that answered
            // without waiting (too late) has returned.
            k.Expect(until([&] {
                         return comrt_TestJoiningWorkers() > joining ||
                                cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                     }),
                     "the cancel neither waited for the worker nor returned");
            // The worker cannot end while the hold stands: a cancel that has returned by now
            // left its worker running.
            k.Expect(cancelled.wait_for(std::chrono::seconds(0)) != std::future_status::ready,
                     "the cancel returned while its worker still waited");
            // Lets the library call return. The re-enumeration finishes, the worker gets its turn
            // and finds the request, and the cancel can then come back with its answer.
            mvsim_hold_call(nullptr);
            cancel = cancelled.get();
        }
        // Repeated for the path on which no asynchronous object came back. With the hold still in
        // place the join below would not return.
        mvsim_hold_call(nullptr);
        holder.join();
        k.Expect(reenumerated == S_OK, "the re-enumeration ended " + vds::HResultName(reenumerated));
        CComPtr<IVdsLun> lun;
        // Takes the operation's own result, which is a separate answer from the cancel's: the
        // cancel reports whether the request was accepted, and this reports how the creation
        // ended.
        HRESULT result = Finish(hr, &a, std::addressof(lun));
        k.Expect(result == VDS_E_OPERATION_CANCELED, "the operation ended " + vds::HResultName(result));
        // If the creation went through after all, the check above has noted it and the LUN is
        // removed.
        if (lun) lun->Delete();
        return cancel;
    };
    m["IVdsAsync::Cancel | after the end"] = [created, dropCreated](Ctx& c, Check& k) -> HRESULT {
        CComPtr<IVdsAsync> a;
        if (FAILED(created(c, std::addressof(a)))) return E_FAIL;
        // Waits for the creation and deletes its LUN, so the operation has certainly ended when
        // Cancel is called.
        dropCreated(a);
        HRESULT hr = a->Cancel();
        HRESULT result = E_FAIL;
        ULONG pct = 0;
        a->QueryStatus(&result, &pct);
        // A late cancel has to leave the recorded outcome alone. Both values start out wrong, so
        // they must have been written by the call.
        k.Expect(result == S_OK && pct == 100, "a finished operation no longer reports success");
        return hr;
    };

    // ---- another host on the same array -------------------------------------------------------
    ROW("IVdsHwProvider::Refresh | good: another host's new LUN appears") {
        // Counted before the other host acts, so the row holds for any number of LUNs in the
        // scenario.
        const size_t before = c.Luns().size();
        const int status = c.OtherHost("create lun simple size=1GB");
        k.Expect(status == 0, "the other host's creation failed (" + std::to_string(status) + ")");
        // Until this call the provider has no occasion here to learn of the new LUN: it was made
        // by another process.
        HRESULT hr = c.hw->Refresh();
        auto luns = c.Luns();
        k.Expect(luns.size() == before + 1, "the new LUN is not listed");
        // It goes again, so that the other-host rows below find the array as before.
        if (luns.size() == before + 1) k.Expect(luns.back()->Delete() == S_OK, "could not delete it again");
        return hr;
    };
    ROW("IVdsLun::Delete | deleted by another host") {
        HRESULT hr = PrepareGone(c, "gone", false, k);
        if (FAILED(hr)) return hr;
        // The preparation has changed the array since the runner took its state. Marking again
        // makes the comparison cover the call below and nothing before it.
        c.MarkArray();
        return As<IVdsLun>(c.kept["gone"], IID_IVdsLun)->Delete();
    };
    ROW("IVdsLun::SetMask | deleted by another host") {
        // Uses the object prepared by the Delete row above, before any refresh, so the provider
        // still has the LUN in its tree although the array does not.
        return As<IVdsLun>(c.kept["gone"], IID_IVdsLun)->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F6"));
    };
    ROW("IVdsLun::Extend | deleted by another host") {
        IVdsAsync* a = nullptr;
        return Finish(As<IVdsLun>(c.kept["gone"], IID_IVdsLun)->Extend(kGB, nullptr, 0, &a), &a);
    };
    ROW("IVdsLun::QueryMaxLunExtendSize | deleted by another host") {
        ULONGLONG max = 0;
        return As<IVdsLun>(c.kept["gone"], IID_IVdsLun)->QueryMaxLunExtendSize(nullptr, 0, &max);
    };
    ROW("IVdsProviderPrivate::GetObject | pruned by a refresh") {
        // Read from the held object, since the lookup is made with it after the refresh has taken
        // the LUN out of the tree.
        const auto id = IdOf(c.kept["gone"]);
        k.Expect(c.hw->Refresh() == S_OK, "the refresh failed");
        c.MarkArray();
        IUnknown* u = nullptr;
        HRESULT hr = c.priv->GetObject(id, VDS_OT_LUN, &u);
        if (u) u->Release();
        return hr;
    };
    ROW("IVdsLun::SetMask | pruned by a refresh") {
        // The same call as before the refresh, now on an object that the provider itself knows to
        // be gone. The two rows cover both moments at which the loss can be noticed.
        return As<IVdsLun>(c.kept["gone"], IID_IVdsLun)->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F6"));
    };
    ROW("IVdsLun::SetMask | replaced by another host") {
        HRESULT hr = PrepareGone(c, "replaced", true, k);
        if (FAILED(hr)) return hr;
        // The other host has deleted the LUN and made another in its place. With the state marked
        // here, a mask written to the new LUN through the old object would show up as a change.
        c.MarkArray();
        return As<IVdsLun>(c.kept["replaced"], IID_IVdsLun)->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F6"));
    };
    ROW("IVdsLun::Delete | replaced by another host") {
        // The most harmful mix-up: if the old object still acted on its logical drive, this call
        // would delete a LUN that belongs to the other host.
        return As<IVdsLun>(c.kept["replaced"], IID_IVdsLun)->Delete();
    };

    // ---- during a migration (migration.json: the array grows at 2 % per second) ---------------
    ROW("IVdsLun::Extend | good: migration started") {
        auto lun = c.LunNamed(L"grows");
        IVdsAsync* a = nullptr;
        // Started and not waited for. The rows after this one look at the array while the
        // migration is under way, and the last of them bring it to its end.
        HRESULT hr = lun->Extend(10 * kGB, nullptr, 0, &a);
        c.Keep("extend", a);
        // The rows after this one need the migration running: wait (in real time, bounded) until
        // the array reports it. It runs until the array has finished migrating, some 50 s of the
        // array's clock, which only those rows move on.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Stops at once if the extension was refused. Otherwise it asks every 10 ms whether array
        // 0 of subsystem 1 migrates, for at most 20 s.
        while (SUCCEEDED(hr) && !Ctx::Migrating(1, 0) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        k.Expect(Ctx::Migrating(1, 0), "the array does not migrate");
        if (a) a->Release();  // the kept reference stays
        return hr;
    };
    ROW("IVdsAsync::QueryStatus | while running") {
        auto a = As<IVdsAsync>(c.kept["extend"], IID_IVdsAsync);
        HRESULT result = S_OK;
        // Starts at 100 with a result of S_OK, the values of a finished operation, so a call that
        // wrote nothing would fail the check.
        ULONG pct = 100;
        HRESULT hr = a->QueryStatus(&result, &pct);
        k.Expect(result == VDS_E_OPERATION_PENDING && pct < 100, "not VDS_E_OPERATION_PENDING below 100 %");
        return hr;
    };
    ROW("IVdsLun::GetProperties | during a migration: extending") {
        VDS_LUN_PROP p{};
        HRESULT hr = c.LunNamed(L"neighbour")->GetProperties(&p);
        rel::FreeProp(p);
        // Looks at another LUN than the one being extended. Its state shows that a migration
        // concerns the whole disk array and with it the neighbours.
        k.Expect(p.TransitionState == VDS_TS_EXTENDING, "transition state " + std::to_string(p.TransitionState));
        return hr;
    };
    ROW("IVdsLun::Extend | during a migration") {
        IVdsAsync* a = nullptr;
        return Finish(c.LunNamed(L"neighbour")->Extend(kGB, nullptr, 0, &a), &a);
    };
    ROW("IVdsLun::Delete | during a migration") { return c.LunNamed(L"neighbour")->Delete(); };
    ROW("IVdsLun::QueryMaxLunExtendSize | during a migration") {
        ULONGLONG max = 0;
        return c.LunNamed(L"neighbour")->QueryMaxLunExtendSize(nullptr, 0, &max);
    };
    ROW("IVdsAsync::Cancel | while the array migrates") {
        // The extension is far enough along that the array itself is migrating, unlike the
        // creation that is cancelled while its worker is still held back.
        return As<IVdsAsync>(c.kept["extend"], IID_IVdsAsync)->Cancel();
    };
    ROW("IVdsAsync::QueryStatus | progress only rises to the end") {
        auto a = As<IVdsAsync>(c.kept["extend"], IID_IVdsAsync);
        // This row moves the array's clock, 500 ms a round, and so uses up the migration. Rows
        // that need it running have to come earlier in the sheet.
        HRESULT result = PollToEnd(a, k, 500);
        k.Expect(result == S_OK, "the extension ended " + vds::HResultName(result));
        return result;
    };
    ROW("IVdsAsync::Wait | after the end: the extension's answer") {
        auto a = As<IVdsAsync>(c.kept["extend"], IID_IVdsAsync);
        HRESULT result = E_FAIL;
        VDS_ASYNC_OUTPUT out{};
        // Asked after the end, so it does not block; the answer has to be kept for a caller who
        // comes late.
        HRESULT hr = a->Wait(&result, &out);
        k.Expect(result == S_OK && out.type == VDS_ASYNCOUT_EXTENDLUN, "not a successful extension");
        VDS_LUN_PROP p = LunProp(c.LunNamed(L"grows"));
        // The 110 GB include the 10 GB asked for when the migration was started. The state has to
        // be stable again too, which shows that the migration is over for the LUN and not just for
        // the asynchronous object.
        k.Expect(p.ullSize >= 110 * kGB && p.TransitionState == VDS_TS_STABLE,
                 "size " + std::to_string(p.ullSize) + ", transition state " + std::to_string(p.TransitionState));
        rel::FreeProp(p);
        return hr;
    };

    // ---- degraded.json: failed, offline, missing and failing drives -------------------------
    auto driveAt = [](Ctx& c, short bus, short slot) {
        // Ends as a null pointer if there is no drive in that place. IdOf turns that into the null
        // id, but a row that calls through the pointer needs the drive to be there.
        CComPtr<IVdsDrive> d;
        c.Sub()->GetDrive(bus, slot, &d);
        return d;
    };
    m["IVdsDrive::GetProperties | degraded: each drive's status"] = [driveAt](Ctx& c, Check& k) -> HRESULT {
        struct {
            short slot;
            VDS_DRIVE_STATUS status;
        } want[] = {{0, VDS_DRS_ONLINE}, {1, VDS_DRS_FAILED}, {6, VDS_DRS_OFFLINE}};
        HRESULT hr = S_OK;
        // One slot for each of the three states in the scenario. A slot without a drive ends the
        // row with a code of its own, so a changed scenario is not mistaken for a wrong status.
        for (auto w : want) {
            auto d = driveAt(c, 0, w.slot);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            VDS_DRIVE_PROP p{};
            hr = d->GetProperties(&p);
            rel::FreeProp(p);
            k.Expect(p.status == w.status, "drive " + std::to_string(w.slot) + ": status " + std::to_string(p.status));
        }
        return hr;
    };
    m["IVdsSubSystem::CreateLun | degraded: on a failed drive"] = [driveAt](Ctx& c, Check& k) -> HRESULT {
        VDS_OBJECT_ID id = IdOf(driveAt(c, 0, 1));
        return CreateWith(c, VDS_LT_SIMPLE, kGB, &id, 1, L"", nullptr, k);
    };
    m["IVdsSubSystem::CreateLun | degraded: on a missing drive"] = [driveAt](Ctx& c, Check& k) -> HRESULT {
        VDS_OBJECT_ID id = IdOf(driveAt(c, 0, 8));
        // A missing drive may not be in the tree at all. The row then gives the code for an
        // unknown object itself, since there is no id to create a LUN with.
        if (IsNull(id)) return VDS_E_OBJECT_NOT_FOUND;
        return CreateWith(c, VDS_LT_SIMPLE, kGB, &id, 1, L"", nullptr, k);
    };
    m["IVdsSubSystem::QueryMaxLunCreateSize | degraded: on a failed drive"] = [driveAt](Ctx& c, Check&) -> HRESULT {
        VDS_OBJECT_ID id = IdOf(driveAt(c, 0, 1));
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        return c.Sub()->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &id, 1, &h, &max);
    };
    m["IVdsDrive::SetFlags | degraded: hot spare on a failed drive"] = [driveAt](Ctx& c, Check&) -> HRESULT {
        return driveAt(c, 0, 1)->SetFlags(VDS_DRF_HOTSPARE);
    };
    m["IVdsDrive::SetStatus | degraded: online of an offline member"] = [driveAt](Ctx& c, Check& k) -> HRESULT {
        auto d = driveAt(c, 0, 6);
        HRESULT hr = d->SetStatus(VDS_DRS_ONLINE);
        // Read back from the object right after the change, without a refresh in between.
        k.Expect(DriveProp(d).status == VDS_DRS_ONLINE, "online is not read back");
        return hr;
    };
    m["IVdsSubSystem::ReplaceDrive | degraded: a failed member by a free drive"] = [driveAt](Ctx& c, Check& k) -> HRESULT {
        // Slot 1 holds the failed member that the status row expects, and slot 9 the drive that is
        // to take its place. Both ids are read at the time of the call.
        HRESULT hr = c.Sub()->ReplaceDrive(IdOf(driveAt(c, 0, 1)), IdOf(driveAt(c, 0, 9)));
        auto state = Ctx::ArrayState();
        k.Expect(state.find("\"tasks\"") != std::string::npos || SUCCEEDED(hr), "no rebuild started");
        return hr;
    };

    // ---- rebuild.json: a global spare takes over a failed member -----------------------------
    ROW("IVdsLun::GetProperties | rebuild: a member fails, the spare rebuilds") {
        mvsim_fail_drive(1, 2);
        // The drive was failed inside the simulator, without the provider's knowledge, so the tree
        // has to be read again before the LUN can show it.
        HRESULT hr = c.hw->Refresh();
        VDS_LUN_PROP p = LunProp(c.LunNamed(L"Data"));
        rel::FreeProp(p);
        // Rebuilding, degraded and any status other than online are all accepted, because how far
        // the spare has got depends on the moment of the refresh. A LUN that still looks healthy
        // and online is what fails.
        k.Expect(p.health == VDS_H_REBUILDING || p.status != VDS_LS_ONLINE || p.health == VDS_H_DEGRADED,
                 "the LUN does not show the rebuild");
        return hr;
    };
    ROW("IVdsSubSystem::ReplaceDrive | rebuild: a member while its array rebuilds") {
        CComPtr<IVdsDrive> failed;
        c.Sub()->GetDrive(0, 3, &failed);
        // Relies on the row that failed a drive having run before, so the array is rebuilding when
        // this replacement is asked for.
        return c.Sub()->ReplaceDrive(IdOf(failed), IdOf(c.FreeDrive()));
    };
    ROW("IVdsLun::Extend | rebuild: while its array rebuilds") {
        IVdsAsync* a = nullptr;
        return Finish(c.LunNamed(L"Data")->Extend(kGB, nullptr, 0, &a), &a);
    };

    // ---- lmm.json: the mapping table switched off --------------------------------------------
    ROW("IVdsLun::GetProperties | lmm: LMM off, every host sees every LUN") {
        auto l = AnyLun(c);
        VDS_LUN_PROP p = LunProp(l);
        // The question mark stands for a missing list, to tell it from an empty one. Both fail the
        // test below, since a LUN that hosts can see has to say so.
        const std::wstring list = p.pwszUnmaskingList ? p.pwszUnmaskingList : L"?";
        rel::FreeProp(p);
        k.Expect(!list.empty() && list != L"?", "no unmasking list");
        return S_OK;
    };
    ROW("IVdsLun::SetMask | lmm: one initiator with LMM off") {
        auto l = AnyLun(c);
        HRESULT hr = l->SetMask(const_cast<LPWSTR>(L"2100001B32D4E5F6"));
        // Read back only if the call was accepted. After a refusal there is no new list to look
        // for, and the code alone decides the row.
        if (SUCCEEDED(hr)) k.Expect(UnmaskingOf(l) == L"2100001B32D4E5F6", "the list is not read back");
        return hr;
    };

    // ---- ports.json: a failed port and one not ready -----------------------------------------
    ROW("IVdsController::GetPortProperties | ports: failed and not ready") {
        VDS_PORT_PROP p0{}, p1{};
        auto ctrl = Ctrl(c);
        HRESULT hr = ctrl->GetPortProperties(0, &p0);
        HRESULT hr1 = ctrl->GetPortProperties(1, &p1);
        // Both statuses are tested in one go and printed together, so ports that were swapped are
        // easy to recognise.
        k.Expect(p0.status == VDS_PRS_FAILED && p1.status == VDS_PRS_NOT_READY,
                 "statuses " + std::to_string(p0.status) + ", " + std::to_string(p1.status));
        rel::FreeProp(p0);
        rel::FreeProp(p1);
        // The first failure of the two wins; if port 0 could be read, the row answers with the
        // code of port 1.
        return FAILED(hr) ? hr : hr1;
    };

    // ---- raid-levels.json: every level the provider maps -------------------------------------
    ROW("IVdsLun::GetProperties | raid-levels: each level's type and plex") {
        // Several levels share one type: a mirror of stripes is reported as a mirror, and RAID 3
        // as parity. The names are those of the LUNs in the scenario file and have to match them
        // exactly.
        const std::pair<const wchar_t*, VDS_LUN_TYPE> want[] = {
            {L"simple", VDS_LT_SIMPLE}, {L"stripe", VDS_LT_STRIPE},           {L"mirror", VDS_LT_MIRROR},
            {L"parity", VDS_LT_PARITY}, {L"mirror of stripes", VDS_LT_MIRROR}, {L"parity of axles", VDS_LT_PARITY},
            {L"span", VDS_LT_SPAN},     {L"RAID 3", VDS_LT_PARITY}};
        HRESULT hr = S_OK;
        for (const auto& [name, type] : want) {
            auto l = c.LunNamed(name);
            // A LUN that is not there ends the row at once, so a level missing from the scenario
            // cannot pass unseen.
            if (!l) return VDS_E_OBJECT_NOT_FOUND;
            VDS_LUN_PROP p{};
            hr = l->GetProperties(&p);
            rel::FreeProp(p);
            k.Expect(p.type == type, Narrow(name) + ": type " + std::to_string(p.type));
            k.Expect(!c.Plexes(l).empty(), Narrow(name) + ": no plex");
        }
        return hr;
    };

    // ---- two-subsystems.json: a subsystem the provider does not serve ------------------------
    ROW("IVdsHwProvider::QuerySubSystems | two-subsystems: only the one it serves") {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = c.hw->QuerySubSystems(&e);
        if (e) e->Release();
        // The scenario has a second subsystem, so a count of 2 would mean that the provider lists
        // one it should leave alone. The message gives the number found.
        k.Expect(c.SubSystems().size() == 1, std::to_string(c.SubSystems().size()) + " subsystems");
        return hr;
    };

    // ---- every scenario ----------------------------------------------------------------------
    ROW("IVdsHwProvider::QuerySubSystems | the whole tree walked, every string freed") {
        auto snap = rel::Walk(c.hw);
        // The walk gives one result for the whole tree and says where it stopped, which goes into
        // the notes because the code alone would not tell.
        if (FAILED(snap.hr)) k.Fail("failed in " + snap.where);
        return snap.hr;
    };
    ROW("IVdsHwProvider::Refresh | the first load shows what a refresh shows") {
        const auto before = rel::Walk(c.hw);
        HRESULT hr = c.hw->Refresh();
        const auto after = rel::Walk(c.hw);
        // Checks one direction: a line that turns up only after the refresh is something the first
        // load has missed. Lines that vanish are left to the row that compares the two summaries.
        for (const auto& line : after.description)
            if (std::find(before.description.begin(), before.description.end(), line) == before.description.end())
                k.Fail("only after the refresh: " + line);
        return hr;
    };
    ROW("IVdsDrive::QueryExtents | drives and plexes tell the same extents") {
        // Every used extent a drive reports is an extent of a plex of that LUN on that drive, of
        // the same size, and the other way round; the extents of a drive add up to no more than it.
        std::multiset<std::string> ofDrives, ofPlexes;
        auto text = [](const VDS_DRIVE_EXTENT& e) {
            // Drive, LUN and size make up the text. Kept in multisets, two equal extents of one
            // LUN on one drive count as two, where a plain set would hide a missing one.
            return treetest::GuidText(e.id) + "/" + treetest::GuidText(e.LunId) + "/" + std::to_string(e.ullSize);
        };
        HRESULT hr = S_OK;
        for (auto& sub : c.SubSystems()) {
            IEnumVdsObject* e = nullptr;
            sub->QueryDrives(&e);
            for (auto& d : DrainDrives(e)) {
                VDS_DRIVE_EXTENT* ext = nullptr;
                LONG n = 0;
                hr = d->QueryExtents(&ext, &n);
                if (FAILED(hr)) return hr;
                ULONGLONG total = 0;
                for (LONG i = 0; i < n; ++i) {
                    total += ext[i].ullSize;
                    // Only used extents belong to a plex; free space is added to the total but
                    // left out of the comparison.
                    if (ext[i].bUsed) ofDrives.insert(text(ext[i]));
                }
                // The extents of one drive, used and free together, cannot exceed its size.
                // Overlapping or doubled extents would show up here.
                k.Expect(total <= DriveProp(d).ullSize, "a drive's extents add up to more than the drive");
                CoTaskMemFree(ext);
            }
            // Cleared before it is used for the second query. DrainDrives has released the
            // enumerator it pointed to, so a failed QueryLuns would otherwise leave a pointer to
            // an object already given back.
            e = nullptr;
            sub->QueryLuns(&e);
            for (auto& l : DrainLuns(e))
                for (auto& x : c.Plexes(l)) {
                    VDS_DRIVE_EXTENT* ext = nullptr;
                    LONG n = 0;
                    hr = x->QueryExtents(&ext, &n);
                    if (FAILED(hr)) return hr;
                    for (LONG i = 0; i < n; ++i) ofPlexes.insert(text(ext[i]));
                    CoTaskMemFree(ext);
                }
        }
        // Equal only if each text occurs equally often on both sides. An extent known to the
        // drives alone and one known to the plexes alone both make them differ.
        k.Expect(ofDrives == ofPlexes, std::to_string(ofDrives.size()) + " used drive extents, " +
                                           std::to_string(ofPlexes.size()) + " plex extents, not the same");
        return hr;
    };
    ROW("IVdsHwProvider::Refresh | the tree the same after") {
        const auto before = rel::Walk(c.hw).Summary();
        HRESULT hr = c.hw->Refresh();
        // Compares the summaries of two complete walks, so a change in any object that the summary
        // covers is noticed, whether something came, went or was altered.
        k.Expect(rel::Walk(c.hw).Summary() == before, "the tree changed");
        return hr;
    };
    ROW("IVdsSubSystem::QueryMaxLunCreateSize | stripe, drives chosen") {
        VDS_HINTS h = NoHints();
        ULONGLONG max = 0;
        return c.Sub()->QueryMaxLunCreateSize(VDS_LT_STRIPE, nullptr, 0, &h, &max);
    };

#undef ROW
    return m;
}

}  // namespace

const std::map<std::string, Body>& Bodies() {
    // Built at the first call and kept until the process ends, so the reference handed out stays
    // valid. C++ makes sure that the first call builds it once even if several threads arrive
    // together.
    static const Map m = MakeBodies();
    return m;
}

}  // namespace conf
