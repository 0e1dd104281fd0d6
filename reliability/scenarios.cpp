// The scenarios the sweeps and the stress test run: each a short sequence of calls a storage
// tool makes, ending in one HRESULT and releasing all it was handed.
#include "harness.h"

#include <utility>

namespace rel {

namespace {

// Decimal gigabytes; the 64-bit constant keeps 10 * kGB, which does not fit in 32 bits, from
// overflowing.
constexpr ULONGLONG kGB = 1000ull * 1000 * 1000;

// Leaves the answer empty, so for this step NewSweep's comparison of answers adds nothing to the
// HRESULT.
HRESULT Queries(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) { return Walk(hw).hr; }

// Reads an id from the tree and asks the private interface for the object behind it. The id is
// copied out before FreeProp releases the properties, and an object handed back is released
// whatever hr says.
HRESULT GetObjects(treetest::TreeFixture& f, IVdsHwProvider* hw, std::string&) {
    auto sub = FirstSubSystem(hw);
    if (!sub) return E_FAIL;
    VDS_SUB_SYSTEM_PROP p{};
    HRESULT hr = sub->GetProperties(&p);
    if (FAILED(hr)) return hr;
    const VDS_OBJECT_ID id = p.id;
    FreeProp(p);
    CComPtr<IVdsProviderPrivate> priv;
    hr = hw->QueryInterface(IID_IVdsProviderPrivate, reinterpret_cast<void**>(&priv));
    if (FAILED(hr)) return hr;
    IUnknown* u = nullptr;
    hr = priv->GetObject(id, VDS_OT_SUB_SYSTEM, &u);
    if (u) u->Release();
    (void)f;
    return hr;
}

HRESULT Refresh(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) { return hw->Refresh(); }
HRESULT Reenumerate(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) { return hw->Reenumerate(); }
// A lookup that finds nothing, which a failed allocation may cause, ends as E_FAIL and not as a
// null dereference; the steps below do the same.
HRESULT SubsystemReenumerate(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto sub = FirstSubSystem(hw);
    return sub ? sub->Reenumerate() : E_FAIL;
}

HRESULT SetMask(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto lun = LunNamed(hw, L"Files");
    if (!lun) return E_FAIL;
    // A writable array, since SetMask takes a non-const string; the semicolon parts two entries.
    wchar_t list[] = L"2100001B32D4E5F6;2100001B32A1B2C3";
    return lun->SetMask(list);
}

HRESULT MakeHotSpare(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto d = DriveAt(hw, 1, 4);
    return d ? d->SetFlags(VDS_DRF_HOTSPARE) : E_FAIL;
}

// Works on slot 5, not the slot 4 that MakeHotSpare sets, so neither step needs the other to have
// run.
HRESULT ClearHotSpare(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto d = DriveAt(hw, 1, 5);
    return d ? d->ClearFlags(VDS_DRF_HOTSPARE) : E_FAIL;
}

HRESULT DriveOffline(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto d = DriveAt(hw, 0, 4);
    return d ? d->SetStatus(VDS_DRS_OFFLINE) : E_FAIL;
}

HRESULT DeleteLun(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto lun = LunNamed(hw, L"Boot");
    return lun ? lun->Delete() : E_FAIL;
}

// A null drive or a failed GetProperties yields the zeroed id of the initialised struct. The id is
// held in the struct itself, so it can still be read after FreeProp.
VDS_OBJECT_ID DriveId(IVdsDrive* d) {
    VDS_DRIVE_PROP p{};
    if (d && SUCCEEDED(d->GetProperties(&p))) FreeProp(p);
    return p.id;
}

// Checks its three lookups before it asks for a change, but not DriveId: if that fails, the zeroed
// id goes to the provider and its answer is the step's result.
HRESULT ReplaceDrive(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto sub = FirstSubSystem(hw);
    auto failing = DriveAt(hw, 0, 5), replacement = DriveAt(hw, 0, 6);
    if (!sub || !failing || !replacement) return E_FAIL;
    return sub->ReplaceDrive(DriveId(failing), DriveId(replacement));
}

HRESULT CreateLun(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto sub = FirstSubSystem(hw);
    if (!sub) return E_FAIL;
    VDS_HINTS hints{};
    wchar_t list[] = L"2100001B32D4E5F6";
    IVdsAsync* async = nullptr;
    // Two results matter: hr first says whether the work started, then WaitAsync gives how it
    // ended. The async object is released only after the wait.
    HRESULT hr = sub->CreateLun(VDS_LT_MIRROR, 10 * kGB, nullptr, 0, list, &hints, &async);
    if (FAILED(hr)) return hr;
    hr = WaitAsync(async);
    async->Release();
    return hr;
}

HRESULT ExtendLun(treetest::TreeFixture&, IVdsHwProvider* hw, std::string&) {
    auto lun = LunNamed(hw, L"Files");
    if (!lun) return E_FAIL;
    IVdsAsync* async = nullptr;
    HRESULT hr = lun->Extend(kGB, nullptr, 0, &async);
    if (FAILED(hr)) return hr;
    hr = WaitAsync(async);
    async->Release();
    return hr;
}

// How large a RAID 5 LUN could be: over every drive list the subsystem offers (an existing
// disk array, the free drives), or over the drives named.
HRESULT MaxLunSize(IVdsHwProvider* hw, VDS_LUN_TYPE type, const std::vector<std::pair<short, short>>& slots,
                   std::string& answer) {
    auto sub = FirstSubSystem(hw);
    if (!sub) return E_FAIL;
    std::vector<VDS_OBJECT_ID> ids;
    for (auto [bus, slot] : slots) {
        auto d = DriveAt(hw, bus, slot);
        if (!d) return E_FAIL;
        VDS_DRIVE_PROP p{};
        const HRESULT hr = d->GetProperties(&p);
        if (FAILED(hr)) return hr;  // an unknown id would make the answer 0, and rightly so
        FreeProp(p);
        ids.push_back(p.id);
    }
    VDS_HINTS hints{};
    ULONGLONG size = 0;
    // No slots means a null list with count 0, which leaves the drives to the provider; data() of
    // an empty vector need not be null.
    const HRESULT hr = sub->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(),
                                                  static_cast<LONG>(ids.size()), &hints, &size);
    // Written on failure too, where it is 0 unless the provider stored a size; NewSweep compares
    // it only when the call succeeded.
    answer = std::to_string(size);
    return hr;
}

HRESULT MaxParityLunSizeChosen(treetest::TreeFixture&, IVdsHwProvider* hw, std::string& answer) {
    return MaxLunSize(hw, VDS_LT_PARITY, {}, answer);
}

HRESULT MaxParityLunSizeOnDrives(treetest::TreeFixture&, IVdsHwProvider* hw, std::string& answer) {
    return MaxLunSize(hw, VDS_LT_PARITY, {{1, 0}, {1, 1}, {1, 2}, {0, 7}}, answer);
}

// The default type on four drives: parity, falling back to a stripe only when parity does not fit.
HRESULT MaxDefaultLunSizeOnDrives(treetest::TreeFixture&, IVdsHwProvider* hw, std::string& answer) {
    return MaxLunSize(hw, VDS_LT_DEFAULT, {{1, 0}, {1, 1}, {1, 2}, {0, 7}}, answer);
}

// How far LUN "Files" (RAID 5 on four drives) could grow onto the free drives.
HRESULT MaxExtendSize(treetest::TreeFixture&, IVdsHwProvider* hw, std::string& answer) {
    auto lun = LunNamed(hw, L"Files");
    if (!lun) return E_FAIL;
    ULONGLONG size = 0;
    const HRESULT hr = lun->QueryMaxLunExtendSize(nullptr, 0, &size);
    answer = std::to_string(size);
    return hr;
}

}  // namespace

// Names double as GoogleTest parameter names, so they must be unique and made of letters, digits
// or underscores; NewSweep also looks for "Reenumerate" by name to run its healing call. The last
// field says the step changes the storage, which makes that sweep restore the default scenario
// before each run. The list is built on the first call, so it is ready for suites instantiated
// during static initialisation.
const std::vector<NamedStep>& Scenarios() {
    static const std::vector<NamedStep> all = {
        {"QueriesAndPropertiesOfEveryKind", Queries, false},
        {"GetObject", GetObjects, false},
        {"Refresh", Refresh, false},
        {"Reenumerate", Reenumerate, false},
        {"SubsystemReenumerate", SubsystemReenumerate, false},
        {"SetMask", SetMask, true},
        {"MakeHotSpare", MakeHotSpare, true},
        {"ClearHotSpare", ClearHotSpare, true},
        {"DriveOffline", DriveOffline, true},
        {"DeleteLun", DeleteLun, true},
        {"ReplaceDrive", ReplaceDrive, true},
        {"CreateLun", CreateLun, true},
        {"ExtendLun", ExtendLun, true},
        {"QueryMaxLunCreateSizeParity", MaxParityLunSizeChosen, false},
        {"QueryMaxLunCreateSizeParityOnDrives", MaxParityLunSizeOnDrives, false},
        {"QueryMaxLunCreateSizeDefaultOnDrives", MaxDefaultLunSizeOnDrives, false},
        {"QueryMaxLunExtendSize", MaxExtendSize, false},
    };
    return all;
}

}  // namespace rel
