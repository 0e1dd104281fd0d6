/*
 * Runs the provider module against a simulated array that lives in a temporary directory. SetUp
 * points the environment and the simulation library at that directory and starts from an empty
 * array; the JSON builders make the text that SetScenario then hands to the library. Load creates
 * a provider through the module's class factory and keeps raw interface pointers to it, which
 * Unload gives back before it asks whether the module may be freed. Between the two, the query
 * helpers turn VDS enumerators into smart pointers, and the trace and journal readers show what
 * the provider logged and which library calls were made. A test must drop its own object pointers
 * before Unload can succeed.
 */
#include "machine.h"
#include "tree_fixture.h"

#include <arraylib/errlog.h>
#include <comrt/errorinfo.h>
#include <comrt/win.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


#include "mvsim/mvsim.h"

#ifndef MV_PROVIDER_MODULE
#error "MV_PROVIDER_MODULE must name the built provider module"
#endif

namespace treetest {

namespace {

typedef HRESULT (*DllGetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*DllCanUnloadNowFn)();

// The provider's COM class.
constexpr CLSID kProviderClsid = {0xB371F52A, 0x5A59, 0x4739, {0xB3, 0x21, 0x47, 0x33, 0xA1, 0x90, 0x8F, 0x4E}};

// The callback object the disk service hands to OnLoad; the provider only keeps it.
class Callback : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = this;
            // The pointer handed out carries its own reference, as COM requires of QueryInterface.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
    STDMETHOD_(ULONG, Release)() override {
        ULONG r = --m_ref;
        if (r == 0) delete this;
        return r;
    }

private:
    // Private, so the object can only live on the heap and end through Release.
    virtual ~Callback() = default;
    // Starts at one: the creator owns that first reference, and the fixture gives it back in
    // Unload or UnloadSecondProvider.
    std::atomic<ULONG> m_ref{1};
};

// A file that cannot be opened reads as an empty string, so a log or journal not yet written looks
// like one with no lines.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Puts commas only between items: {a, b} gives "a,b", and an empty list gives an empty string,
// which the callers' brackets turn into a valid "[]".
std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out;
}

}  // namespace

bool WaitForWorkerToLeave(IVdsAsync* async) {
    if (async == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Release reports the count that remains, so this pair reads it without changing it. While
        // the worker holds its reference the count goes 2, 3, 2 and the loop goes on; once it has
        // left, 1, 2, 1 ends the wait. The caller's own reference keeps the object alive
        // throughout.
        async->AddRef();
        if (async->Release() <= 1) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The controllers, ports, drives and arrays are already JSON text and go in as they are. The plain
// strings are quoted but not escaped, so a quote or backslash in a value would break the document.
std::string SubsystemPlan::Json() const {
    std::ostringstream o;
    o << "{\"wwn\":\"" << wwn << "\",\"vendor\":\"" << vendor << "\",\"model\":\"" << model << "\",\"alias\":\""
      << alias << "\",\"buses\":" << buses << ",\"controllers\":[" << Join(controllers) << "],\"ports\":["
      << Join(ports) << "],\"drives\":[" << Join(drives) << "],\"arrays\":[" << Join(arrays) << "]}";
    return o.str();
}

std::string Scenario(const std::vector<SubsystemPlan>& subs) {
    std::vector<std::string> parts;
    for (auto& s : subs) parts.push_back(s.Json());
    return "{\"subsystems\":[" + Join(parts) + "]}";
}

std::string ControllerJson(int id, const std::string& wwn, const std::string& alias, int kind) {
    std::ostringstream o;
    o << "{\"id\":" << id << ",\"wwn\":\"" << wwn << "\",\"alias\":\"" << alias << "\",\"kind\":" << kind << "}";
    return o.str();
}

std::string PortJson(int number, const std::string& wwn, int state, const std::string& name) {
    std::ostringstream o;
    o << "{\"number\":" << number << ",\"wwn\":\"" << wwn << "\",\"state\":" << state << ",\"name\":\"" << name
      << "\"}";
    return o.str();
}

// The capacity is passed as text, such as "36GB", while id, bus and slot are written as bare
// numbers.
std::string DriveJson(int id, int bus, int slot, const std::string& serial, const std::string& capacity,
                      const std::string& model) {
    std::ostringstream o;
    o << "{\"id\":" << id << ",\"bus\":" << bus << ",\"slot\":" << slot << ",\"serial\":\"" << serial
      << "\",\"capacity\":\"" << capacity << "\",\"model\":\"" << model << "\"}";
    return o.str();
}

// Keeps ASCII and puts one '?' for each other wide character, so the result has one byte per input
// character. Null gives an empty string.
std::string WideToUtf8(const wchar_t* w) {
    std::string out;
    if (w == nullptr) return out;
    for (; *w; ++w) out += static_cast<char>(*w < 0x80 ? *w : '?');
    return out;
}

// The id {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}} becomes "00000001-0002-0003-0405-060708090A0B": 36
// characters, well within the buffer.
std::string GuidText(const GUID& g) {
    char b[64];
    std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

// A fatal gtest assertion cannot be used in a constructor, so a refused hold is recorded as a
// failure and the test goes on.
CallHold::CallHold(const char* call) { EXPECT_EQ(0u, mvsim_hold_call(call)); }

// The destructor calls this as well, so an early release is followed by a second call with the
// same null name.
void CallHold::Release() { mvsim_hold_call(nullptr); }

bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline: the condition may have come true during the final sleep,
    // or while this thread was not scheduled.
    return done();
}

void TreeFixture::SetUp() {
    m_dir = mvtest::MakeTempDir("mvtree");
    mvtest::SetEnv("VDS_PREFIX", m_dir);
    mvtest::SetEnv("MVSIM_DB", m_dir + "/array.db");
    mvtest::SetEnv("MVSIM_JOURNAL", m_dir + "/journal.jsonl");
    mvtest::SetEnv("MVSIM_SCENARIO", m_dir + "/scenario.json");
    mvtest::MakeDriveC(m_dir);
    mvtest::ClearDriveC(m_dir);
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // module is loaded. It creates no directories, which is why the drive directory is made first.
    std::ofstream(mvtest::DriveC(m_dir) + "mvvds10_fc.conf") << "TraceLevel=3\n";
    ASSERT_EQ(0u, mvsim_use_db((m_dir + "/array.db").c_str()));
    // An array with no subsystem until the test says otherwise.
    SetScenario("{\"subsystems\":[]}");
}

// Runs even when SetUp stopped at a fatal assertion, hence the checks for a module and a
// directory. Unloading comes first, so the provider is gone before its files are removed.
void TreeFixture::TearDown() {
    if (m_module) {
        EXPECT_EQ(S_OK, Unload()) << "objects of the module are still alive: it stays loaded, and later tests of "
                                     "this process would run on its old configuration and trace log";
    }
    // After a failure, including a failed unload just above, the directory stays so that its
    // journal and scenario can be read.
    if (!m_dir.empty() && !HasFailure()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    if (!HasFailure()) mvtest::ClearDriveC(m_dir);
    mvtest::UnsetEnv("MVSIM_SCENARIO");
    mvsim_use_db(nullptr);
}

void TreeFixture::SetScenario(const std::string& json) {
    std::ofstream(m_dir + "/scenario.json") << json;
    uint32_t status = mvsim_load_scenario(json.c_str());
    // A fatal assertion returns only from this helper; the test that called it goes on unless it
    // checks for the failure itself.
    ASSERT_EQ(0u, status) << "scenario refused: " << mvsim_last_error() << "\n" << json;
}

void TreeFixture::FailCall(const std::string& call, uint32_t status, const char* mode, uint32_t count) {
    ASSERT_EQ(0u, mvsim_set_fault(call.c_str(), status, mode, count)) << mvsim_last_error();
}

void TreeFixture::ClearFaults() { ASSERT_EQ(0u, mvsim_clear_faults(nullptr)) << mvsim_last_error(); }

void TreeFixture::SetPortState(int subsys, int port, int state) {
    ASSERT_EQ(0u, mvsim_set_port_state(subsys, port, state)) << mvsim_last_error();
}

// A new provider object of the loaded module, through its class factory.
static HRESULT CreateProvider(HMODULE module, IVdsProvider** ppProvider) {
    // A null module takes the same path as a missing export, so LoadSecondProvider without a prior
    // Load fails here with E_FAIL.
    auto getClassObject =
        module ? reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(module, "DllGetClassObject")) : nullptr;
    if (getClassObject == nullptr) {
        ADD_FAILURE() << "no DllGetClassObject";
        return E_FAIL;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(kProviderClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IVdsProvider, reinterpret_cast<void**>(ppProvider));
    // The factory is needed only for the creation; the provider lives on its own reference.
    factory->Release();
    return hr;
}

// Expects the fixture's pointers to be empty, since it overwrites them. If it stops half way, what
// it obtained stays in the members, and Unload releases whatever is not null.
HRESULT TreeFixture::Load() {
    m_module = LoadLibraryA(MV_PROVIDER_MODULE);
    if (m_module == nullptr) {
        ADD_FAILURE() << "cannot load " << MV_PROVIDER_MODULE;
        return E_FAIL;
    }
    HRESULT hr = CreateProvider(m_module, &m_provider);
    if (FAILED(hr)) return hr;
    // The results of the three queries are not looked at one by one: a refused interface leaves
    // its pointer null, and the check below catches that.
    m_provider->QueryInterface(IID_IVdsHwProvider, reinterpret_cast<void**>(&m_hw));
    m_provider->QueryInterface(IID_IVdsProviderPrivate, reinterpret_cast<void**>(&m_private));
    m_provider->QueryInterface(IID_IVdsHwProviderPrivate, reinterpret_cast<void**>(&m_hwPrivate));
    if (!m_hw || !m_private || !m_hwPrivate) {
        ADD_FAILURE() << "provider lacks an interface";
        return E_NOINTERFACE;
    }
    m_callback = new Callback();
    wchar_t machine[] = L"testhost";
    return m_private->OnLoad(machine, m_callback);
}

HRESULT TreeFixture::LoadSecondProvider() {
    HRESULT hr = CreateProvider(m_module, &m_second.provider);
    if (FAILED(hr)) return hr;
    m_second.provider->QueryInterface(IID_IVdsHwProvider, reinterpret_cast<void**>(&m_second.hw));
    m_second.provider->QueryInterface(IID_IVdsProviderPrivate, reinterpret_cast<void**>(&m_second.priv));
    if (!m_second.hw || !m_second.priv) {
        ADD_FAILURE() << "provider lacks an interface";
        return E_NOINTERFACE;
    }
    m_second.callback = new Callback();
    wchar_t machine[] = L"otherhost";
    return m_second.priv->OnLoad(machine, m_second.callback);
}

// Does nothing when there is no second provider, or when it was already unloaded, because each
// pointer is tested and then cleared. Unload relies on this and calls it every time.
void TreeFixture::UnloadSecondProvider() {
    if (m_second.priv) m_second.priv->OnUnload(FALSE);
    for (IUnknown** p : {reinterpret_cast<IUnknown**>(&m_second.hw), reinterpret_cast<IUnknown**>(&m_second.priv),
                         reinterpret_cast<IUnknown**>(&m_second.provider), &m_second.callback}) {
        if (*p) (*p)->Release();
        *p = nullptr;
    }
}

// May be repeated. After S_FALSE the interface pointers are already null, so a second call skips
// OnUnload and the releases and only asks the module again; after S_OK the module is null and the
// call returns at once.
HRESULT TreeFixture::Unload() {
    if (m_module == nullptr) return S_OK;
    UnloadSecondProvider();
    if (m_private) m_private->OnUnload(FALSE);
    // OnUnload has to come before these releases, since it is called through one of these
    // pointers.
    for (IUnknown** p : {reinterpret_cast<IUnknown**>(&m_hw), reinterpret_cast<IUnknown**>(&m_private),
                         reinterpret_cast<IUnknown**>(&m_hwPrivate), reinterpret_cast<IUnknown**>(&m_provider)}) {
        if (*p) (*p)->Release();
        *p = nullptr;
    }
    if (m_callback) m_callback->Release();
    m_callback = nullptr;
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(m_module, "DllCanUnloadNow"));
    // A creation or extension worker gives its references back after its outcome is set, so
    // the last of the module's objects may go moments after the test's own; a leak stays.
    HRESULT hr = canUnload ? canUnload() : E_FAIL;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A missing export left E_FAIL in hr, so the loop never calls through a null pointer.
    while (hr == S_FALSE && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hr = canUnload();
    }
    // A module with live objects stays loaded: freeing it would pull their code away.
    if (hr == S_OK) {
        FreeLibrary(m_module);
        m_module = nullptr;
    }
    return hr;
}

std::string TreeFixture::ReasonOnThisThread(HRESULT hr) {
    IErrorInfo* info = nullptr;
    // GetErrorInfo hands over the thread's error object and clears its slot, so asking twice gives
    // "(none)" the second time.
    if (GetErrorInfo(0, &info) != S_OK || info == nullptr) return "(none)";
    DWORD context = 0;
    EXPECT_EQ(S_OK, info->GetHelpContext(&context));
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, info->GetDescription(&text));
    std::string out;
    for (UINT i = 0; i < SysStringLen(text); ++i) out += static_cast<char>(text[i]);
    SysFreeString(text);
    info->Release();
    // The help context is read as the result code the error was set for; this tells a reason for
    // hr from one left by an earlier call.
    return context == static_cast<DWORD>(hr) ? out : "(another result's)";
}

std::vector<CComPtr<IUnknown>> TreeFixture::Drain(IEnumVdsObject* e) {
    std::vector<CComPtr<IUnknown>> out;
    if (e == nullptr) return out;
    for (;;) {
        IUnknown* u = nullptr;
        ULONG fetched = 0;
        HRESULT hr = e->Next(1, &u, &fetched);
        // Anything but S_OK with one object ends the list, an error just as the normal S_FALSE at
        // the end.
        if (hr != S_OK || fetched != 1) break;
        CComPtr<IUnknown> p;
        // Attach takes over the reference Next returned without adding one. The copy in the vector
        // adds its own, and p drops the first at the end of the round.
        p.Attach(u);
        out.push_back(p);
    }
    e->Release();
    return out;
}

std::vector<CComPtr<IVdsSubSystem>> TreeFixture::SubSystems() {
    IEnumVdsObject* e = nullptr;
    // A failed query is recorded but not fatal: e is still null if nothing was written to it, and
    // Drain then gives an empty list.
    EXPECT_EQ(S_OK, m_hw->QuerySubSystems(&e));
    return As<IVdsSubSystem>(Drain(e), IID_IVdsSubSystem);
}

std::vector<CComPtr<IVdsController>> TreeFixture::Controllers(IVdsSubSystem* s) {
    IEnumVdsObject* e = nullptr;
    EXPECT_EQ(S_OK, s->QueryControllers(&e));
    return As<IVdsController>(Drain(e), IID_IVdsController);
}

std::vector<CComPtr<IVdsDrive>> TreeFixture::Drives(IVdsSubSystem* s) {
    IEnumVdsObject* e = nullptr;
    EXPECT_EQ(S_OK, s->QueryDrives(&e));
    return As<IVdsDrive>(Drain(e), IID_IVdsDrive);
}

std::vector<CComPtr<IVdsLun>> TreeFixture::Luns(IVdsSubSystem* s) {
    IEnumVdsObject* e = nullptr;
    EXPECT_EQ(S_OK, s->QueryLuns(&e));
    return As<IVdsLun>(Drain(e), IID_IVdsLun);
}

// P cannot be deduced and is named by each IdOf overload. A null object or a failed GetProperties
// gives an all-zero id.
template <class P, class T>
static VDS_OBJECT_ID IdOfImpl(T* obj) {
    P prop{};
    VDS_OBJECT_ID id{};
    if (obj && SUCCEEDED(obj->GetProperties(&prop))) {
        id = prop.id;
        // The strings in the property structure belong to the caller, so they are freed here
        // although only the id is wanted.
        CoTaskMemFree(prop.pwszFriendlyName);
        CoTaskMemFree(prop.pwszIdentification);
        // The unmasking list is freed for LUNs only; if constexpr discards the line for the other
        // structures, which need not have that field.
        if constexpr (std::is_same_v<P, VDS_LUN_PROP>) CoTaskMemFree(prop.pwszUnmaskingList);
    }
    return id;
}

VDS_OBJECT_ID TreeFixture::IdOf(IVdsSubSystem* s) { return IdOfImpl<VDS_SUB_SYSTEM_PROP>(s); }
VDS_OBJECT_ID TreeFixture::IdOf(IVdsController* c) { return IdOfImpl<VDS_CONTROLLER_PROP>(c); }
VDS_OBJECT_ID TreeFixture::IdOf(IVdsDrive* d) { return IdOfImpl<VDS_DRIVE_PROP>(d); }
VDS_OBJECT_ID TreeFixture::IdOf(IVdsLun* l) { return IdOfImpl<VDS_LUN_PROP>(l); }

// A snapshot only: other threads that hold the object may change the count right after. The object
// must not be null.
ULONG TreeFixture::RefCount(IUnknown* u) {
    u->AddRef();
    return u->Release();
}

// The trace log holds its information lines for a moment: a reader asks for them first.
std::string TreeFixture::Trace() const {
    flushErrorHandler(0);
    return ReadFile(mvtest::DriveC(m_dir) + "mvvds10_fc.log");
}

// The log only grows over a test, to tens of megabytes in a sweep: the mark is its size and what
// follows it is read from there, not the whole log each time.
void TreeFixture::MarkTrace() {
    // Without the flush, lines logged before the mark but still held back would land after it and
    // be taken for new ones.
    flushErrorHandler(0);
    std::error_code ec;
    const auto size = std::filesystem::file_size(mvtest::DriveC(m_dir) + "mvvds10_fc.log", ec);
    // With no log file yet the mark is 0, so everything written later counts as new.
    m_traceMark = ec ? 0 : static_cast<size_t>(size);
}

std::string TreeFixture::TraceSinceMark() const {
    flushErrorHandler(0);
    std::ifstream in(mvtest::DriveC(m_dir) + "mvvds10_fc.log", std::ios::binary);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    // With a mark of 1000 and a size of 1500, the last 500 bytes are read. A missing log has size
    // 0 here and gives an empty string.
    if (size <= static_cast<std::streamoff>(m_traceMark)) return std::string();
    std::string t(static_cast<size_t>(size) - m_traceMark, '\0');
    in.seekg(static_cast<std::streamoff>(m_traceMark));
    in.read(t.data(), static_cast<std::streamsize>(t.size()));
    // Cuts the buffer to what was really read, so a short read leaves no trailing null characters.
    t.resize(static_cast<size_t>(in.gcount()));
    return t;
}

std::string TreeFixture::Journal() const { return ReadFile(m_dir + "/journal.jsonl"); }

int TreeFixture::JournalCount(const std::string& call) const {
    std::istringstream in(Journal());
    std::string line;
    int n = 0;
    // The quotes make the name match as a whole: "r7_get" does not count a line of
    // r7_getSubsystemInfo. A line counts once, however often the name stands in it.
    const std::string needle = "\"" + call + "\"";
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

std::vector<std::string> TreeFixture::JournalLines(const std::string& call) const {
    std::istringstream in(Journal());
    std::vector<std::string> out;
    std::string line;
    // Here the name must be the value of the "call" key, written without a space after the colon.
    const std::string needle = "\"call\":\"" + call + "\"";
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

}  // namespace treetest
