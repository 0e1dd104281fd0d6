// A test fixture: a small in-memory hardware provider module, enough to exercise the service's
// loading and unloading and every vdsraid command path. Not product code.
//
// Environment: FIXTURE_JOURNAL names a file that gets one line per event (module attach and
// detach, provider creation and destruction, OnLoad, OnUnload, DllCanUnloadNow answers, calls
// that change the array). FIXTURE_ONLOAD_FAIL=1 makes OnLoad fail; FIXTURE_UNLOAD_SFALSE=1
// makes OnUnload(FALSE) answer S_FALSE. FIXTURE_CANCEL_TEST=1 makes an asynchronous operation
// interrupt its own process on the first poll (as a user's Ctrl-C would) and stay pending until
// it is cancelled, then end with VDS_E_OPERATION_CANCELED.
#include <vds/vds.h>

#include <comrt/win.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// This is the COM class that DllGetClassObject answers for and that the registry key is named
// after. The three ids differ only in their last byte.
constexpr CLSID kClsid = {0x5A1D0C11, 0x3F0E, 0x4C55, {0x9A, 0x10, 0x6E, 0x2B, 0x44, 0x81, 0x0D, 0x01}};
// The provider id is what the service registers and unregisters. MakeId also uses it as the base
// for the ids of all other objects.
constexpr GUID kProviderId = {0x5A1D0C11, 0x3F0E, 0x4C55, {0x9A, 0x10, 0x6E, 0x2B, 0x44, 0x81, 0x0D, 0x02}};
constexpr GUID kVersionId = {0x5A1D0C11, 0x3F0E, 0x4C55, {0x9A, 0x10, 0x6E, 0x2B, 0x44, 0x81, 0x0D, 0x03}};
// Raw size of each drive, 107374182400 bytes. The tests compute their expected free space from the
// same 100 GB.
constexpr ULONGLONG kDriveSize = 100ull << 30;
constexpr int kDrives = 4;
constexpr int kPorts = 2;

// Set when the module is attached and read by DllRegisterServer, which needs the module's own path
// for the registry.
HMODULE g_module = nullptr;
// Number of living COM objects of this module, kept by Object's constructor and destructor. While
// it is above zero, DllCanUnloadNow must refuse, since unloading would take away the code behind
// objects still in use.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// The file is opened in append mode and closed again for each line, so a line is out of this
// process's buffers before the next event, and runs that share a path add to one journal. With the
// variable unset or empty nothing is written.
void Journal(const std::string& line) {
    const char* path = std::getenv("FIXTURE_JOURNAL");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// Only the exact value "1" switches a knob on; "0", "true" or an empty value leave it off.
bool Knob(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "1") == 0;
}

// The kind goes into bits 16 and up and the number below it, so ids stay distinct between kinds
// and are the same in every run. Drive 2 is kind 2 and gets Data1 0xF1020002; port 1 is kind 5 and
// gets 0xF1050001. A number must stay below 65536 or it would run into the kind.
GUID MakeId(uint32_t kind, uint32_t n) {
    GUID g = kProviderId;
    g.Data1 = 0xF1000000u | (kind << 16) | n;
    return g;
}

// Strings in property structures belong to the caller, who frees them with CoTaskMemFree, so they
// have to come from CoTaskMemAlloc. The extra character is the terminator. If the allocation fails
// the result is null.
LPWSTR Dup(const std::wstring& s) {
    auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
    if (p) std::wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}
// The same for the narrow strings of VDS_LUN_INFORMATION.
char* DupA(const std::string& s) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// ------------------------------------------------------------------------------ the array model

struct Extent {
    int drive;
    // Raw bytes taken on the drive, mirror copy or parity included, as Layout computes them.
    // Summed over a LUN they can exceed its size.
    ULONGLONG bytes;
};
// The one record of a LUN. Lun and Plex objects keep only its id and look it up again on each
// call, so once the record is erased they answer VDS_E_OBJECT_DELETED instead of using stale data.
struct LunData {
    GUID id;
    // Serves as the number in the LUN's id, name, serial number and storage identifier. It is not
    // the position in the list: after a deletion the two differ.
    uint32_t serial;
    VDS_LUN_TYPE type;
    ULONGLONG size;
    std::vector<Extent> extents;
    // The unmasking list exactly as the caller gave it; the fixture does not parse it.
    std::wstring mask;
    VDS_LUN_STATUS status = VDS_LS_ONLINE;
    // Whether the LUN is associated with the controller. One flag is enough because the array has
    // a single controller.
    bool active = true;
};
struct DriveData {
    GUID id;
    ULONG flags = 0;
    VDS_DRIVE_STATUS status = VDS_DRS_ONLINE;
};
// The state of the whole array. The methods here do not take the lock; the caller must hold it,
// and must not lock again inside, since std::mutex is not recursive. The state lives and dies with
// the Provider object that contains it.
struct Model {
    std::mutex lock;
    DriveData drives[kDrives];
    std::vector<LunData> luns;
    // Only ever counts up, so the id of a deleted LUN is not given to a new one and an old Lun
    // object cannot come to mean another LUN.
    uint32_t nextSerial = 0;
    Model() {
        for (int i = 0; i < kDrives; ++i) drives[i].id = MakeId(2, static_cast<uint32_t>(i));
    }
    // Usage is summed from the extents each time and stored nowhere, so erasing a LUN or growing
    // an extent needs no second update. A 10 GB mirror on drives 1 and 2 counts 10 GB on each of
    // them.
    ULONGLONG Used(int d) const {
        ULONGLONG u = 0;
        for (const auto& l : luns)
            for (const auto& e : l.extents)
                if (e.drive == d) u += e.bytes;
        return u;
    }
    ULONGLONG Free(int d) const { return kDriveSize - Used(d); }
    // Turns an id received from a caller into the index that extents use; -1 means that no drive
    // has this id.
    int DriveIndex(const GUID& id) const {
        for (int i = 0; i < kDrives; ++i)
            if (IsEqualGUID(drives[i].id, id)) return i;
        return -1;
    }
    // The pointer goes into the vector, so it is valid only while the lock is held and until a LUN
    // is added or erased. Callers fetch it anew in each method and do not keep it.
    LunData* Lun(const GUID& id) {
        for (auto& l : luns)
            if (IsEqualGUID(l.id, id)) return &l;
        return nullptr;
    }
};

// Raw bytes each drive gives for `size` bytes of a LUN of `type` on `n` drives.
bool Layout(VDS_LUN_TYPE type, ULONGLONG size, int n, ULONGLONG* perDrive) {
    // Keeps the divisions below away from zero. It is also how CreateLun learns that it found no
    // drive at all.
    if (n <= 0) return false;
    switch (type) {
        case VDS_LT_MIRROR:
            // Each of the two drives holds a full copy, so each gives the whole size.
            if (n != 2) return false;
            *perDrive = size;
            return true;
        case VDS_LT_PARITY:
            // One drive's share goes to parity, so the data is spread over n - 1 drives, rounded
            // up. With 3 drives, 10 bytes need (10 + 1) / 2 = 5 on each, and 11 bytes need 12 / 2
            // = 6.
            if (n < 3) return false;
            *perDrive = (size + n - 2) / (n - 1);
            return true;
        case VDS_LT_STRIPE:
            // A stripe needs two drives but is then divided like the simple type below.
            if (n < 2) return false;
            [[fallthrough]];
        // Size over drives, rounded up: 10 bytes on 3 drives take 12 / 3 = 4 on each. With one
        // drive it is the size itself.
        default: *perDrive = (size + n - 1) / n; return true;
    }
}

// --------------------------------------------------------------------------------- COM plumbing

template <typename Self>
class Object {
public:
    // Counting in the common base means that every kind of object, the factory and enumerators
    // included, holds the module in memory.
    Object() { ++g_objects; }
    virtual ~Object() { --g_objects; }
    ULONG DoAddRef() { return ++refs_; }
    // The count is copied to a local first, because after the delete the object and its refs_ no
    // longer exist. The cast to Self deletes the complete object.
    ULONG DoRelease() {
        ULONG n = --refs_;
        if (n == 0) delete static_cast<Self*>(this);
        return n;
    }

private:
    // Starts at one: whoever writes new already owns a reference and passes it on or releases it.
    // An extra AddRef after new would leak the object.
    std::atomic<ULONG> refs_{1};
};

// Implements IUnknown once for a class that may inherit it through several interfaces; the one set
// of overrides serves them all. The class supplies Find, which returns a pointer without a
// reference or null for an unknown interface. QueryInterface adds the reference only on success
// and leaves null in the output otherwise, and a null ppv is refused before it is written.
#define FIXTURE_UNKNOWN(Primary)                                                           \
    ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }                       \
    ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }                     \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {           \
        if (!ppv) return E_POINTER;                                                        \
        *ppv = Find(riid);                                                                 \
        if (!*ppv) return E_NOINTERFACE;                                                   \
        AddRef();                                                                          \
        return S_OK;                                                                       \
    }

class Provider;

// A snapshot of a list. The constructor takes over one reference per item and the destructor gives
// them back, so LUNs created or deleted later do not change an enumeration already handed out.
class Enum final : public IEnumVdsObject, public Object<Enum> {
public:
    explicit Enum(std::vector<IUnknown*> items) : items_(std::move(items)) {}
    ~Enum() override {
        for (auto* p : items_) p->Release();
    }
    // Each answer is cast to the exact interface before it becomes void*, since the caller will
    // use that address as the interface's table.
    void* Find(REFIID riid) {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumVdsObject) ? static_cast<IEnumVdsObject*>(this)
                                                                                       : nullptr;
    }
    FIXTURE_UNKNOWN(IEnumVdsObject)
    HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** out, ULONG* fetched) override {
        if (!out || !fetched) return E_POINTER;
        ULONG n = 0;
        // The enumerator keeps its own reference and adds one for the caller, so the same items
        // can be fetched again after Reset. With 4 drives, asking for 3 gives 3 and S_OK; asking
        // for 3 more gives 1 and S_FALSE, where fetched tells how many entries are valid.
        while (n < celt && pos_ < items_.size()) {
            out[n] = items_[pos_++];
            out[n]->AddRef();
            ++n;
        }
        *fetched = n;
        return n == celt ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
        size_t left = items_.size() - pos_;
        // The position stops at the end of the list, which keeps the subtraction above from
        // wrapping. With 2 items left, Skip(5) moves by 2 and answers S_FALSE.
        pos_ += celt < left ? celt : left;
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        pos_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject**) override { return E_NOTIMPL; }

private:
    std::vector<IUnknown*> items_;  // one reference each
    size_t pos_ = 0;
};

// Takes over the references in items whatever happens: they go to the enumerator, or are released
// here when there is nowhere to put it. Callers can therefore return its result directly without
// cleaning up.
HRESULT MakeEnum(std::vector<IUnknown*> items, IEnumVdsObject** out) {
    if (!out) {
        for (auto* p : items) p->Release();
        return E_POINTER;
    }
    *out = new Enum(std::move(items));
    return S_OK;
}

// Completes at once; reports pending twice (0 %, 50 %) so that progress shows.
class Async final : public IVdsAsync, public Object<Async> {
public:
    // The reference to the LUN is taken over, not added. It may be null, as it is for Extend and
    // for a creation that failed.
    Async(HRESULT result, VDS_ASYNC_OUTPUT_TYPE type, IUnknown* lun) : result_(result), type_(type), lun_(lun) {}
    ~Async() override {
        if (lun_) lun_->Release();
    }
    void* Find(REFIID riid) {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsAsync) ? static_cast<IVdsAsync*>(this) : nullptr;
    }
    FIXTURE_UNKNOWN(IVdsAsync)
    HRESULT STDMETHODCALLTYPE Cancel() override {
        // In normal operation the work was done before this object was made, so there is nothing
        // left to cancel.
        if (!cancelTest_) return VDS_E_CANCEL_TOO_LATE;
        Journal("Cancel");
        cancelled_ = true;
        return S_OK;
    }
    // Does not block. Two results are kept apart: the return value says whether the call worked,
    // and *hr carries the outcome of the operation. A failed CreateLun thus gives S_OK here with,
    // say, VDS_E_NOT_ENOUGH_SPACE in *hr.
    HRESULT STDMETHODCALLTYPE Wait(HRESULT* hr, VDS_ASYNC_OUTPUT* out) override {
        if (!hr || !out) return E_POINTER;
        *hr = cancelled_ ? VDS_E_OPERATION_CANCELED : result_;
        *out = VDS_ASYNC_OUTPUT{};
        // The output was cleared just above, so a cancelled operation hands out no LUN for the
        // caller to release.
        if (cancelled_) return S_OK;
        out->type = type_;
        if (type_ == VDS_ASYNCOUT_CREATELUN && SUCCEEDED(result_) && lun_) {
            out->cl.pLunUnk = lun_;
            // The caller receives a reference of its own; the one held by this object goes in the
            // destructor. Without this the LUN would be released twice.
            lun_->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* hr, ULONG* pct) override {
        if (!hr || !pct) return E_POINTER;
        // Progress depends on the number of calls and not on time, which keeps the output of a
        // test the same on any machine. Polls 0 and 1 give 0 and 50 percent, and from poll 2 on
        // the result is given with 100.
        const int poll = polls_++;
        if (cancelTest_) {
            // Only the first poll raises the signal. Later ones stay pending at 10 percent until
            // Cancel has set the flag, then report 100 with VDS_E_OPERATION_CANCELED.
            if (poll == 0) std::raise(SIGINT);
            *hr = cancelled_ ? VDS_E_OPERATION_CANCELED : VDS_E_OPERATION_PENDING;
            *pct = cancelled_ ? 100 : 10;
            return S_OK;
        }
        if (poll < 2) {
            *hr = VDS_E_OPERATION_PENDING;
            *pct = static_cast<ULONG>(poll * 50);
        } else {
            *hr = result_;
            *pct = 100;
        }
        return S_OK;
    }

private:
    HRESULT result_;
    VDS_ASYNC_OUTPUT_TYPE type_;
    IUnknown* lun_;
    std::atomic<int> polls_{0};
    // Read once for each object, so an operation keeps the same behaviour from start to end.
    const bool cancelTest_ = Knob("FIXTURE_CANCEL_TEST");
    std::atomic<bool> cancelled_{false};
};

// Follows the same ownership rule as MakeEnum: the reference to lun is used up even when out is
// null.
HRESULT MakeAsync(HRESULT result, VDS_ASYNC_OUTPUT_TYPE type, IUnknown* lun, IVdsAsync** out) {
    if (!out) {
        if (lun) lun->Release();
        return E_POINTER;
    }
    *out = new Async(result, type, lun);
    return S_OK;
}

// The root of the object tree and the owner of the array. Subsystem, controller, drive, LUN and
// plex objects are made on request and reach the state through it. Since each holds a reference,
// the provider and its model stay alive until the last of them is released.
class Provider final : public IVdsProvider,
                       public IVdsHwProvider,
                       public IVdsProviderPrivate,
                       public Object<Provider> {
public:
    Provider() { Journal("provider created"); }
    ~Provider() override {
        // Covers a provider that is let go without an accepted OnUnload, which would otherwise
        // leave the callback's reference behind.
        if (callback_) callback_->Release();
        Journal("provider destroyed");
    }
    void* Find(REFIID riid) {
        // The three interfaces are separate bases at different addresses, so each needs its own
        // cast. IUnknown is answered through IVdsProvider every time, because COM compares that
        // pointer to decide whether two objects are the same.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsProvider)) return static_cast<IVdsProvider*>(this);
        if (IsEqualIID(riid, IID_IVdsHwProvider)) return static_cast<IVdsHwProvider*>(this);
        if (IsEqualIID(riid, IID_IVdsProviderPrivate)) return static_cast<IVdsProviderPrivate*>(this);
        return nullptr;
    }
    FIXTURE_UNKNOWN(IVdsProvider)

    HRESULT STDMETHODCALLTYPE GetProperties(VDS_PROVIDER_PROP* p) override {
        if (!p) return E_POINTER;
        *p = VDS_PROVIDER_PROP{};
        p->id = kProviderId;
        p->guidVersionId = kVersionId;
        // The two strings are fresh copies on each call, which the caller has to free.
        p->pwszName = Dup(L"Fixture provider");
        p->pwszVersion = Dup(L"1.0");
        p->type = VDS_PT_HARDWARE;
        p->ulStripeSizeFlags = 0x1FE000;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QuerySubSystems(IEnumVdsObject** out) override;
    HRESULT STDMETHODCALLTYPE Reenumerate() override {
        Journal("Reenumerate");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Refresh() override {
        Journal("Refresh");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID, VDS_OBJECT_TYPE, IUnknown**) override {
        return VDS_E_OBJECT_NOT_FOUND;
    }
    // Keeps a reference to the callback only when it succeeds. The test for IVdsAdviseSink is just
    // for the journal; the interface obtained is released on return and is not the pointer that is
    // kept.
    HRESULT STDMETHODCALLTYPE OnLoad(LPWSTR machine, IUnknown* callback) override {
        ComPtrLike sink;
        const bool hasSink =
            callback && SUCCEEDED(callback->QueryInterface(IID_IVdsAdviseSink, reinterpret_cast<void**>(&sink.p)));
        Journal(std::string("OnLoad machine=") + (machine && *machine ? "set" : "none") + " sink=" + (hasSink ? "yes" : "no"));
        // Comes after the journal line, so a load that is made to fail still leaves a trace, and
        // before the callback is stored, so there is nothing to undo.
        if (Knob("FIXTURE_ONLOAD_FAIL")) return VDS_E_INITIALIZED_FAILED;
        if (!callback) return E_POINTER;
        callback_ = callback;
        callback_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnUnload(BOOL force) override {
        Journal(std::string("OnUnload ") + (force ? "TRUE" : "FALSE"));
        // The refusal leaves the callback in place, so the provider goes on working as loaded. A
        // forced unload ignores the knob and always lets go.
        if (!force && Knob("FIXTURE_UNLOAD_SFALSE")) return S_FALSE;
        if (callback_) callback_->Release();
        // Cleared so that the destructor does not release the callback a second time.
        callback_ = nullptr;
        return S_OK;
    }

    // Public because Child::M gives every object of the tree direct access. Whoever touches it
    // takes model.lock first.
    Model model;

private:
    // Releases the sink obtained in OnLoad on each of its return paths, including the early ones.
    struct ComPtrLike {
        IUnknown* p = nullptr;
        ~ComPtrLike() {
            if (p) p->Release();
        }
    };
    IUnknown* callback_ = nullptr;
};

// Children hold a reference on the provider (never the other way round).
template <typename Self>
class Child : public Object<Self> {
public:
    // The pointer must not be null. A reference in the other direction as well would form a cycle:
    // neither count could reach zero and DllCanUnloadNow would refuse for good.
    explicit Child(Provider* p) : prov_(p) { prov_->AddRef(); }
    ~Child() override { prov_->Release(); }

protected:
    Provider* prov_;
    // Gives the model without locking it; the calling method takes M().lock for as long as it uses
    // the result.
    Model& M() { return prov_->model; }
};


// The array's only controller. It has no state of its own, so a new object can be made for each
// request and all of them describe the same controller under the same id.
class Controller final : public IVdsController, public Child<Controller> {
public:
    using Child::Child;
    void* Find(REFIID riid) {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsController) ? static_cast<IVdsController*>(this)
                                                                                       : nullptr;
    }
    FIXTURE_UNKNOWN(IVdsController)
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_CONTROLLER_PROP* p) override {
        if (!p) return E_POINTER;
        *p = VDS_CONTROLLER_PROP{};
        p->id = MakeId(1, 0);
        p->pwszFriendlyName = Dup(L"Controller A");
        p->pwszIdentification = Dup(L"CTL-A");
        p->status = VDS_CS_ONLINE;
        p->health = VDS_H_HEALTHY;
        p->sNumberOfPorts = kPorts;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSubSystem(IVdsSubSystem** out) override;
    HRESULT STDMETHODCALLTYPE GetPortProperties(SHORT port, VDS_PORT_PROP* p) override {
        if (!p) return E_POINTER;
        // SHORT is signed, so both ends are checked. Ports 0 and 1 are valid.
        if (port < 0 || port >= kPorts) return E_INVALIDARG;
        *p = VDS_PORT_PROP{};
        p->id = MakeId(5, static_cast<uint32_t>(port));
        p->pwszFriendlyName = Dup(L"Port " + std::to_wstring(port));
        // These are the two WWNs that the end-to-end tests compare with and use in their unmask
        // commands.
        p->pwszIdentification = Dup(port == 0 ? L"2100001B32A1B2C3" : L"2100001B32A1B2C4");
        p->status = VDS_PRS_ONLINE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FlushCache() override {
        Journal("FlushCache");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE InvalidateCache() override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Reset() override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE QueryAssociatedLuns(IEnumVdsObject** out) override;
    HRESULT STDMETHODCALLTYPE SetStatus(VDS_CONTROLLER_STATUS) override { return VDS_E_NOT_SUPPORTED; }
};

// A drive is known by its index, which is also its slot number. Drives are never added or removed,
// so unlike Lun and Plex this class needs no check for a deleted object.
class Drive final : public IVdsDrive, public IVdsMaintenance, public Child<Drive> {
public:
    Drive(Provider* p, int index) : Child(p), index_(index) {}
    void* Find(REFIID riid) {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsDrive)) return static_cast<IVdsDrive*>(this);
        if (IsEqualIID(riid, IID_IVdsMaintenance)) return static_cast<IVdsMaintenance*>(this);
        return nullptr;
    }
    FIXTURE_UNKNOWN(IVdsDrive)
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_DRIVE_PROP* p) override {
        if (!p) return E_POINTER;
        // Flags and status can be changed through another Drive object for the same index, so they
        // are read under the lock.
        std::lock_guard<std::mutex> g(M().lock);
        const DriveData& d = M().drives[index_];
        *p = VDS_DRIVE_PROP{};
        p->id = d.id;
        p->ullSize = kDriveSize;
        p->pwszFriendlyName = Dup(L"Disk " + std::to_wstring(index_));
        p->pwszIdentification = Dup(L"SN" + std::to_wstring(1000 + index_));
        p->ulFlags = d.flags;
        p->status = d.status;
        p->health = VDS_H_HEALTHY;
        p->sInternalBusNumber = 0;
        p->sSlotNumber = static_cast<SHORT>(index_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSubSystem(IVdsSubSystem** out) override;
    // Lists the parts in use, LUN by LUN, and then the free space as one last entry with a null
    // LUN id. A drive that gives 4 GB to a LUN shows 4 GB used and 96 GB free. There is always at
    // least one entry, since a drive with nothing free must have a used part.
    HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DRIVE_EXTENT** array, LONG* count) override {
        if (!array || !count) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        std::vector<VDS_DRIVE_EXTENT> ext;
        for (const auto& l : M().luns)
            for (const auto& e : l.extents)
                if (e.drive == index_) ext.push_back({M().drives[index_].id, l.id, e.bytes, TRUE});
        if (M().Free(index_) > 0) ext.push_back({M().drives[index_].id, GUID_NULL, M().Free(index_), FALSE});
        *array = static_cast<VDS_DRIVE_EXTENT*>(CoTaskMemAlloc(ext.size() * sizeof(VDS_DRIVE_EXTENT)));
        if (!*array) return E_OUTOFMEMORY;
        // The array goes to the caller, who frees it, so the entries are copied out of the vector
        // into COM memory.
        std::memcpy(*array, ext.data(), ext.size() * sizeof(VDS_DRIVE_EXTENT));
        *count = static_cast<LONG>(ext.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetFlags(ULONG flags) override {
        // The flag must be the hot spare flag alone; any combination with another bit is refused
        // as a whole.
        if (flags != VDS_DRF_HOTSPARE) return VDS_E_NOT_SUPPORTED;
        std::lock_guard<std::mutex> g(M().lock);
        // A drive that already carries LUN data cannot become a spare. The check and the change
        // happen under one lock, so no LUN can be placed on the drive between them.
        if (M().Used(index_) > 0) return VDS_E_DEVICE_IN_USE;
        M().drives[index_].flags |= flags;
        Journal("SetFlags " + std::to_string(index_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ClearFlags(ULONG flags) override {
        if (flags != VDS_DRF_HOTSPARE) return VDS_E_NOT_SUPPORTED;
        std::lock_guard<std::mutex> g(M().lock);
        // Clears only the given bit. A drive that was not a spare stays as it is and the call
        // still succeeds.
        M().drives[index_].flags &= ~flags;
        Journal("ClearFlags " + std::to_string(index_));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetStatus(VDS_DRIVE_STATUS status) override {
        if (status == VDS_DRS_UNKNOWN) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(M().lock);
        // The status is recorded and reported, no more: LUN creation looks at the spare flag and
        // the free space and not at this value.
        M().drives[index_].status = status;
        Journal("SetStatus drive " + std::to_string(index_) + " " + std::to_string(status));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StartMaintenance(VDS_MAINTENANCE_OPERATION op) override {
        Journal("StartMaintenance " + std::to_string(index_) + " " + std::to_string(op));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE StopMaintenance(VDS_MAINTENANCE_OPERATION) override { return S_OK; }
    // Has no effect on the array. The journal line, with drive, operation and count in this order,
    // is what a test can check.
    HRESULT STDMETHODCALLTYPE PulseMaintenance(VDS_MAINTENANCE_OPERATION op, ULONG count) override {
        Journal("PulseMaintenance " + std::to_string(index_) + " " + std::to_string(op) + " " + std::to_string(count));
        return S_OK;
    }

private:
    int index_;
};


// Each LUN has exactly one plex, which is not stored: the object holds the LUN's id and derives
// everything from its record.
class Plex final : public IVdsLunPlex, public Child<Plex> {
public:
    Plex(Provider* p, const GUID& lun) : Child(p), lun_(lun) {}
    void* Find(REFIID riid) {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsLunPlex) ? static_cast<IVdsLunPlex*>(this)
                                                                                    : nullptr;
    }
    FIXTURE_UNKNOWN(IVdsLunPlex)
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_LUN_PLEX_PROP* p) override {
        if (!p) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(lun_);
        if (!l) return VDS_E_OBJECT_DELETED;
        *p = VDS_LUN_PLEX_PROP{};
        p->id = l->id;
        // Flips the kind bits of the LUN's id, so that the plex has an id of its own that still
        // follows from the LUN. LUN 1 has 0xF1030001 and its plex 0xF1FC0001.
        p->id.Data1 ^= 0x00FF0000u;
        p->ullSize = l->size;
        // A mirror's plex is reported as simple. For the other types the number is carried over
        // unchanged, which relies on both enumerations using the same values.
        p->type = l->type == VDS_LT_MIRROR ? VDS_LPT_SIMPLE : static_cast<VDS_LUN_PLEX_TYPE>(l->type);
        p->status = VDS_LPS_ONLINE;
        p->health = VDS_H_HEALTHY;
        p->TransitionState = VDS_TS_STABLE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetLun(IVdsLun** out) override;
    HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DRIVE_EXTENT** array, LONG* count) override {
        if (!array || !count) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(lun_);
        if (!l) return VDS_E_OBJECT_DELETED;
        *count = static_cast<LONG>(l->extents.size());
        *array = static_cast<VDS_DRIVE_EXTENT*>(CoTaskMemAlloc(l->extents.size() * sizeof(VDS_DRIVE_EXTENT)));
        if (!*array) return E_OUTOFMEMORY;
        // Fills one entry per drive in the order in which the LUN was laid out, all marked as
        // used.
        for (size_t i = 0; i < l->extents.size(); ++i)
            (*array)[i] = {M().drives[l->extents[i].drive].id, l->id, l->extents[i].bytes, TRUE};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryHints(VDS_HINTS*) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE ApplyHints(VDS_HINTS*) override { return VDS_E_NOT_SUPPORTED; }

private:
    GUID lun_;
};

// A handle to a LUN by id. Several may exist for one LUN, and all of them see a change at once
// because the data stays in the model.
class Lun final : public IVdsLun, public Child<Lun> {
public:
    Lun(Provider* p, const GUID& id) : Child(p), id_(id) {}
    void* Find(REFIID riid) {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsLun) ? static_cast<IVdsLun*>(this) : nullptr;
    }
    FIXTURE_UNKNOWN(IVdsLun)
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_LUN_PROP* p) override {
        if (!p) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(id_);
        // The LUN may have been deleted through another object since this one was handed out. The
        // same check follows each lookup in this class.
        if (!l) return VDS_E_OBJECT_DELETED;
        *p = VDS_LUN_PROP{};
        p->id = l->id;
        p->ullSize = l->size;
        p->pwszFriendlyName = Dup(L"LUN-" + std::to_wstring(l->serial));
        p->pwszIdentification = Dup(L"600A0B80" + std::to_wstring(l->serial));
        p->pwszUnmaskingList = Dup(l->mask);
        p->type = l->type;
        p->status = l->status;
        p->health = VDS_H_HEALTHY;
        p->TransitionState = VDS_TS_STABLE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSubSystem(IVdsSubSystem** out) override;
    HRESULT STDMETHODCALLTYPE GetIdentificationData(VDS_LUN_INFORMATION* info) override {
        if (!info) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(id_);
        if (!l) return VDS_E_OBJECT_DELETED;
        *info = VDS_LUN_INFORMATION{};
        info->m_version = VER_VDS_LUN_INFORMATION;
        info->m_BusType = VDSBusTypeFibre;
        info->m_szVendorId = DupA("FIXTURE");
        info->m_szProductId = DupA("ARRAY");
        info->m_szProductRevision = DupA("1.0");
        info->m_szSerialNumber = DupA("SER" + std::to_string(l->serial));
        auto* id = static_cast<VDS_STORAGE_IDENTIFIER*>(CoTaskMemAlloc(sizeof(VDS_STORAGE_IDENTIFIER)));
        auto* bytes = static_cast<BYTE*>(CoTaskMemAlloc(8));
        // Both allocations are tested together. CoTaskMemFree accepts null, so whichever of the
        // two succeeded is freed without a further test.
        if (!id || !bytes) {
            CoTaskMemFree(id);
            CoTaskMemFree(bytes);
            return E_OUTOFMEMORY;
        }
        // Eight bytes counting up from 0x60 plus the serial: LUN 0 gets 60 to 67 and LUN 2 gets 62
        // to 69, so that each LUN has a different identifier.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(0x60 + i + l->serial);
        *id = VDS_STORAGE_IDENTIFIER{VDSStorageIdCodeSetBinary, VDSStorageIdTypeFCPHName, 8, bytes};
        info->m_deviceIdDescriptor = {1, 1, id};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryActiveControllers(IEnumVdsObject** out) override {
        std::vector<IUnknown*> items;
        {
            std::lock_guard<std::mutex> g(M().lock);
            LunData* l = M().Lun(id_);
            if (!l) return VDS_E_OBJECT_DELETED;
            // A LUN without an association gives an empty enumeration and not an error.
            if (l->active) items.push_back(static_cast<IVdsController*>(new Controller(prov_)));
        }
        return MakeEnum(std::move(items), out);
    }
    // Bad arguments and a deleted LUN are answered by the call itself; a lack of space is reported
    // through the asynchronous object. The list of drives is checked for form only, as the growth
    // goes to the extents the LUN already has.
    HRESULT STDMETHODCALLTYPE Extend(ULONGLONG add, VDS_OBJECT_ID* drives, LONG n, IVdsAsync** out) override {
        if (!out) return E_POINTER;
        if (add == 0 || n < 0 || (n > 0 && !drives)) return E_INVALIDARG;
        HRESULT hr = S_OK;
        {
            std::lock_guard<std::mutex> g(M().lock);
            LunData* l = M().Lun(id_);
            if (!l) return VDS_E_OBJECT_DELETED;
            // Grow each extent evenly.
            ULONGLONG per = 0;
            // Works out the share of the added bytes for the drives already in use. Adding 512 MB
            // to a mirror takes 512 MB on both drives, and on a two-drive stripe 256 MB on each.
            Layout(l->type, add, static_cast<int>(l->extents.size()), &per);
            // All drives are checked before any extent changes, so a LUN that cannot grow
            // everywhere is left untouched.
            for (const auto& e : l->extents)
                if (M().Free(e.drive) < per) hr = VDS_E_NOT_ENOUGH_SPACE;
            if (SUCCEEDED(hr)) {
                for (auto& e : l->extents) e.bytes += per;
                l->size += add;
                Journal("Extend " + std::to_string(add));
            }
        }
        return MakeAsync(hr, VDS_ASYNCOUT_EXTENDLUN, nullptr, out);
    }
    HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG, IVdsAsync**) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject** out) override {
        std::vector<IUnknown*> items;
        // Does not look the LUN up. If it has been deleted, the plex says so when its properties
        // or extents are asked for.
        items.push_back(static_cast<IVdsLunPlex*>(new Plex(prov_, id_)));
        return MakeEnum(std::move(items), out);
    }
    HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID, IVdsAsync**) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID, IVdsAsync**) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Recover(IVdsAsync**) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE SetMask(LPWSTR list) override {
        if (!list) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(id_);
        if (!l) return VDS_E_OBJECT_DELETED;
        // Replaces the whole list. Adding one WWN means that the caller sends the old entries
        // together with the new one; an empty string clears the list.
        l->mask = list;
        Journal("SetMask " + comrt::Narrow(list));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Delete() override {
        std::lock_guard<std::mutex> g(M().lock);
        auto& luns = M().luns;
        for (auto it = luns.begin(); it != luns.end(); ++it)
            if (IsEqualGUID(it->id, id_)) {
                // Written before the erase, because the serial is read from the record that is
                // about to go.
                Journal("Delete " + std::to_string(it->serial));
                luns.erase(it);
                // Erasing invalidates the iterator, so the loop must not go on. The space is free
                // again at once, as usage is summed from the remaining LUNs.
                return S_OK;
            }
        return VDS_E_OBJECT_DELETED;
    }
    HRESULT STDMETHODCALLTYPE AssociateControllers(VDS_OBJECT_ID* on, LONG nOn, VDS_OBJECT_ID* off, LONG nOff) override {
        // Exactly one controller may be named, either to switch on or to switch off, since the
        // array has only one. Each list may be null only if its count is zero.
        if (nOn < 0 || nOff < 0 || (nOn && !on) || (nOff && !off) || nOn + nOff != 1) return E_INVALIDARG;
        const GUID ctl = MakeId(1, 0);
        if (!IsEqualGUID(nOn ? on[0] : off[0], ctl)) return VDS_E_OBJECT_NOT_FOUND;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(id_);
        if (!l) return VDS_E_OBJECT_DELETED;
        // The remaining case is clear from nOn: 1 means that the id was in the first list, 0 that
        // it was in the second.
        l->active = nOn == 1;
        Journal(std::string("AssociateControllers ") + (l->active ? "on" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryHints(VDS_HINTS* h) override {
        if (!h) return E_POINTER;
        *h = VDS_HINTS{};
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ApplyHints(VDS_HINTS* h) override {
        if (!h) return E_POINTER;
        // The hints are journaled and not stored, so QueryHints goes on returning zeros.
        Journal("ApplyHints mask=" + std::to_string(h->ullHintMask));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetStatus(VDS_LUN_STATUS status) override {
        if (status == VDS_LS_UNKNOWN) return E_INVALIDARG;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(id_);
        if (!l) return VDS_E_OBJECT_DELETED;
        l->status = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryMaxLunExtendSize(VDS_OBJECT_ID*, LONG, ULONGLONG* max) override {
        if (!max) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        LunData* l = M().Lun(id_);
        if (!l) return VDS_E_OBJECT_DELETED;
        ULONGLONG least = kDriveSize;
        // Extents grow evenly, so the drive with the least space sets the limit for all of them.
        for (const auto& e : l->extents) least = std::min(least, M().Free(e.drive));
        // Turns the raw space of that drive into LUN bytes, the reverse of Layout. If the fullest
        // drive has 90 GB left, a mirror can grow by 90 GB, a parity LUN on 3 drives by 180 GB and
        // a stripe on 2 drives by 180 GB.
        const int n = static_cast<int>(l->extents.size());
        *max = l->type == VDS_LT_MIRROR ? least : l->type == VDS_LT_PARITY ? least * (n - 1) : least * n;
        return S_OK;
    }

private:
    GUID id_;
};

// The entry point to the array's objects and the place where LUNs are made. It holds no state
// besides the provider pointer.
class SubSystem final : public IVdsSubSystem, public Child<SubSystem> {
public:
    using Child::Child;
    void* Find(REFIID riid) {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IVdsSubSystem) ? static_cast<IVdsSubSystem*>(this)
                                                                                      : nullptr;
    }
    FIXTURE_UNKNOWN(IVdsSubSystem)
    HRESULT STDMETHODCALLTYPE GetProperties(VDS_SUB_SYSTEM_PROP* p) override {
        if (!p) return E_POINTER;
        *p = VDS_SUB_SYSTEM_PROP{};
        p->id = MakeId(0, 0);
        p->pwszFriendlyName = Dup(L"Fixture array");
        p->pwszIdentification = Dup(L"FIX-0001");
        p->ulFlags = VDS_SF_LUN_MASKING_CAPABLE | VDS_SF_SUPPORTS_SIMPLE_LUNS | VDS_SF_SUPPORTS_MIRROR_LUNS;
        p->status = VDS_SSS_ONLINE;
        p->health = VDS_H_HEALTHY;
        p->sNumberOfInternalBuses = 1;
        p->sMaxNumberOfSlotsEachBus = kDrives;
        p->sMaxNumberOfControllers = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider** out) override {
        if (!out) return E_POINTER;
        *out = static_cast<IVdsProvider*>(prov_);
        // The caller gets a reference of its own; the one this object holds remains for its
        // destructor.
        prov_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryControllers(IEnumVdsObject** out) override {
        std::vector<IUnknown*> items{static_cast<IVdsController*>(new Controller(prov_))};
        return MakeEnum(std::move(items), out);
    }
    HRESULT STDMETHODCALLTYPE QueryLuns(IEnumVdsObject** out) override {
        std::vector<IUnknown*> items;
        std::lock_guard<std::mutex> g(M().lock);
        // LUNs come in order of creation. After LUN 0 of two is deleted, the other moves up to the
        // first place but keeps its serial and its name.
        for (const auto& l : M().luns) items.push_back(static_cast<IVdsLun*>(new Lun(prov_, l.id)));
        return MakeEnum(std::move(items), out);
    }
    HRESULT STDMETHODCALLTYPE QueryDrives(IEnumVdsObject** out) override {
        std::vector<IUnknown*> items;
        for (int i = 0; i < kDrives; ++i) items.push_back(static_cast<IVdsDrive*>(new Drive(prov_, i)));
        return MakeEnum(std::move(items), out);
    }
    HRESULT STDMETHODCALLTYPE GetDrive(SHORT bus, SHORT slot, IVdsDrive** out) override {
        if (!out) return E_POINTER;
        // All drives sit on bus 0, and the slot is the drive's index.
        if (bus != 0 || slot < 0 || slot >= kDrives) return VDS_E_OBJECT_NOT_FOUND;
        *out = new Drive(prov_, slot);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reenumerate() override {
        Journal("SubSystem::Reenumerate");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetControllerStatus(VDS_OBJECT_ID*, LONG, VDS_OBJECT_ID*, LONG) override {
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateLun(VDS_LUN_TYPE type, ULONGLONG size, VDS_OBJECT_ID* drives, LONG n, LPWSTR mask,
                                        VDS_HINTS* hints, IVdsAsync** out) override {
        // Arguments, type and drive ids are checked first and fail the call directly. A lack of
        // drives or space comes only after that, through the asynchronous object.
        if (!out) return E_POINTER;
        // The drive list and its count must agree: null with zero, or a list with at least one id.
        // Zero leaves the choice of drives to the code below.
        if (size == 0 || n < 0 || (n > 0) != (drives != nullptr)) return E_INVALIDARG;
        // These types leave the layout to the provider and are accepted only with hints.
        // Non-fault-tolerant becomes simple and the other two become a mirror; from here on the
        // type is a concrete one, which is also what the LUN reports.
        if (type == VDS_LT_DEFAULT || type == VDS_LT_FAULT_TOLERANT || type == VDS_LT_NON_FAULT_TOLERANT) {
            if (!hints) return E_INVALIDARG;
            type = type == VDS_LT_NON_FAULT_TOLERANT ? VDS_LT_SIMPLE : VDS_LT_MIRROR;
        }
        if (type != VDS_LT_SIMPLE && type != VDS_LT_STRIPE && type != VDS_LT_MIRROR && type != VDS_LT_PARITY)
            return VDS_E_NOT_SUPPORTED;
        std::lock_guard<std::mutex> g(M().lock);
        std::vector<int> use;
        for (LONG i = 0; i < n; ++i) {
            const int d = M().DriveIndex(drives[i]);
            // An unknown id ends the call before anything has been changed or any object made.
            if (d < 0) return VDS_E_OBJECT_NOT_FOUND;
            use.push_back(d);
        }
        if (use.empty()) {
            // Takes the lowest-numbered drives that are not spares and have any space free, as
            // many as the type needs at least. If too few are found, Layout refuses the number and
            // the result is VDS_E_NOT_ENOUGH_DRIVE. Whether the space suffices is checked later:
            // 500 GB as a simple LUN finds drive 0 and then fails for space.
            const int want = type == VDS_LT_SIMPLE ? 1 : type == VDS_LT_PARITY ? 3 : 2;
            for (int d = 0; d < kDrives && static_cast<int>(use.size()) < want; ++d)
                if (!(M().drives[d].flags & VDS_DRF_HOTSPARE) && M().Free(d) > 0) use.push_back(d);
        }
        ULONGLONG per = 0;
        HRESULT hr = S_OK;
        if (!Layout(type, size, static_cast<int>(use.size()), &per)) hr = VDS_E_NOT_ENOUGH_DRIVE;
        // An earlier failure is kept, because per has no meaning when Layout has refused.
        for (int d : use)
            if (SUCCEEDED(hr) && M().Free(d) < per) hr = VDS_E_NOT_ENOUGH_SPACE;
        IUnknown* lun = nullptr;
        if (SUCCEEDED(hr)) {
            LunData l;
            // The serial is used up only when the creation succeeds, so a failed attempt leaves no
            // gap in names and ids.
            l.serial = M().nextSerial++;
            l.id = MakeId(3, l.serial);
            l.type = type;
            l.size = size;
            l.mask = mask ? mask : L"";
            for (int d : use) l.extents.push_back({d, per});
            M().luns.push_back(l);
            // The reference that comes with new is handed to MakeAsync below. On failure lun stays
            // null and there is nothing to hand over.
            lun = static_cast<IVdsLun*>(new Lun(prov_, l.id));
            Journal("CreateLun type=" + std::to_string(type) + " size=" + std::to_string(size) + " drives=" +
                    std::to_string(use.size()) + " mask=" + comrt::Narrow(l.mask) + " hints=" + (hints ? "yes" : "no"));
        }
        // The operation's own failure comes back through the asynchronous object, as a real
        // provider's worker would report it.
        return MakeAsync(hr, VDS_ASYNCOUT_CREATELUN, lun, out);
    }
    HRESULT STDMETHODCALLTYPE ReplaceDrive(VDS_OBJECT_ID, VDS_OBJECT_ID) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE SetStatus(VDS_SUB_SYSTEM_STATUS) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE QueryMaxLunCreateSize(VDS_LUN_TYPE type, VDS_OBJECT_ID* drives, LONG n, VDS_HINTS* hints,
                                                    ULONGLONG* max) override {
        if (!hints || !max) return E_POINTER;
        std::lock_guard<std::mutex> g(M().lock);
        ULONGLONG total = 0, least = kDriveSize;
        int count = 0;
        for (int d = 0; d < kDrives; ++d) {
            // An empty drive list stands for all drives. An id that matches no drive is passed
            // over without an error.
            bool listed = n == 0;
            for (LONG i = 0; i < n; ++i)
                if (IsEqualGUID(drives[i], M().drives[d].id)) listed = true;
            if (!listed) continue;
            total += M().Free(d);
            // For a mirror the smallest free space is the answer, and for parity it is multiplied
            // by the number of drives less one. With 90, 100 and 100 GB free, that is 90 GB and
            // 180 GB.
            least = std::min(least, M().Free(d));
            ++count;
        }
        *max = type == VDS_LT_MIRROR ? least : type == VDS_LT_PARITY ? least * (count - 1) : total;
        return S_OK;
    }
};

// Defined down here because it creates a SubSystem, whose class must be complete first. The bodies
// that follow stand outside their classes for the same kind of reason.
HRESULT Provider::QuerySubSystems(IEnumVdsObject** out) {
    std::vector<IUnknown*> items{static_cast<IVdsSubSystem*>(new SubSystem(this))};
    return MakeEnum(std::move(items), out);
}

// Shared by the three GetSubSystem methods. The new object starts with one reference, which
// becomes the caller's.
HRESULT GiveSubSystem(Provider* p, IVdsSubSystem** out) {
    if (!out) return E_POINTER;
    *out = new SubSystem(p);
    return S_OK;
}
HRESULT Controller::GetSubSystem(IVdsSubSystem** out) { return GiveSubSystem(prov_, out); }
HRESULT Drive::GetSubSystem(IVdsSubSystem** out) { return GiveSubSystem(prov_, out); }
HRESULT Lun::GetSubSystem(IVdsSubSystem** out) { return GiveSubSystem(prov_, out); }
// Makes a handle without looking the LUN up, so for a deleted LUN the call succeeds and the error
// comes from the first use of the handle.
HRESULT Plex::GetLun(IVdsLun** out) {
    if (!out) return E_POINTER;
    *out = new Lun(prov_, lun_);
    return S_OK;
}
// The counterpart of Lun::QueryActiveControllers. Both read the same active flag, so the two
// directions cannot disagree.
HRESULT Controller::QueryAssociatedLuns(IEnumVdsObject** out) {
    std::vector<IUnknown*> items;
    std::lock_guard<std::mutex> g(M().lock);
    for (const auto& l : M().luns)
        if (l.active) items.push_back(static_cast<IVdsLun*>(new Lun(prov_, l.id)));
    return MakeEnum(std::move(items), out);
}

// Makes a new Provider, and with it a new and empty array, for each CreateInstance.
class Factory final : public IClassFactory, public Object<Factory> {
public:
    void* Find(REFIID riid) {
        return IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory) ? static_cast<IClassFactory*>(this)
                                                                                      : nullptr;
    }
    FIXTURE_UNKNOWN(IClassFactory)
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* p = new (std::nothrow) Provider();
        if (!p) return E_OUTOFMEMORY;
        HRESULT hr = p->QueryInterface(riid, ppv);
        // Drops the reference from new. If the interface was found, the caller's reference keeps
        // the provider alive; if not, this destroys it, so neither path needs its own cleanup.
        p->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        // Locks are counted apart from objects, so a client can keep the module loaded while it
        // holds nothing from it.
        lock ? ++g_locks : --g_locks;
        return S_OK;
    }
};

// One source for the key name, so that unregistering removes the very key that registering made.
std::string ClsidKey() { return "CLSID\\" + comrt::GuidToString(kClsid); }

}  // namespace

// The handle has to be kept here, as this is where the module is told its own. The two journal
// lines let a test see when the module is loaded and unloaded.
extern "C" COMRT_API BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        Journal("attach");
    } else if (reason == DLL_PROCESS_DETACH) {
        Journal("detach");
    }
    return TRUE;
}

extern "C" COMRT_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualCLSID(clsid, kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
    auto* f = new (std::nothrow) Factory();
    if (!f) return E_OUTOFMEMORY;
    HRESULT hr = f->QueryInterface(riid, ppv);
    // As in CreateInstance, this leaves the caller's reference or, when the interface is unknown,
    // destroys the factory.
    f->Release();
    return hr;
}

// Both counts must be zero. The answer is journaled along with the question, so a test can follow
// how the service decides to unload.
extern "C" COMRT_API HRESULT DllCanUnloadNow() {
    const bool can = g_objects == 0 && g_locks == 0;
    Journal(std::string("DllCanUnloadNow ") + (can ? "S_OK" : "S_FALSE"));
    return can ? S_OK : S_FALSE;
}

// Registration has two halves: the service learns the provider, and the registry learns which
// module serves its class. The service comes first, and if it refuses, no class key is written.
extern "C" COMRT_API HRESULT DllRegisterServer() {
    IVdsAdmin* admin = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_VdsService, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsAdmin,
                                  reinterpret_cast<void**>(&admin));
    if (FAILED(hr)) return hr;
    // Held in strings because the call takes pointers to writable characters, which a literal does
    // not give.
    std::wstring name = L"Fixture provider", version = L"1.0";
    hr = admin->RegisterProvider(kProviderId, kClsid, name.data(), VDS_PT_HARDWARE, nullptr, version.data(), kVersionId);
    admin->Release();
    // The result is written as an unsigned decimal number, 0 for S_OK, before it is tested, so a
    // refusal is recorded too.
    Journal("RegisterProvider " + std::to_string(static_cast<uint32_t>(hr)));
    if (FAILED(hr)) return hr;
    char path[4096];
    if (GetModuleFileNameA(g_module, path, sizeof path) == 0) return E_FAIL;
    HKEY key = nullptr;
    const std::string server = ClsidKey() + "\\InprocServer32";
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, server.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return REGDB_E_WRITEREGDB;
    // The length of a REG_SZ value includes the terminating zero, hence the + 1 here and the 5 for
    // the four letters of "Free" below. The path goes into the key's default value, where COM
    // looks for the module.
    LSTATUS st = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                                static_cast<DWORD>(std::strlen(path) + 1));
    if (st == ERROR_SUCCESS)
        st = RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Free"), 5);
    // Reached whether or not the values could be written, so the key is not left open on a
    // failure.
    RegCloseKey(key);
    return st == ERROR_SUCCESS ? S_OK : REGDB_E_WRITEREGDB;
}

// Undoes the two halves in the same order. If the service does not know the provider, its code is
// returned and the class key is left alone; this is the failure seen when a provider is
// unregistered twice.
extern "C" COMRT_API HRESULT DllUnregisterServer() {
    IVdsAdmin* admin = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_VdsService, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsAdmin,
                                  reinterpret_cast<void**>(&admin));
    if (FAILED(hr)) return hr;
    hr = admin->UnregisterProvider(kProviderId);
    admin->Release();
    Journal("UnregisterProvider " + std::to_string(static_cast<uint32_t>(hr)));
    if (FAILED(hr)) return hr;
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ClsidKey().c_str());
    return S_OK;
}
