/*
 * Gives the benchmarks a private array database in a temporary directory, a provider module loaded
 * into the process, and a way to record and repeat the library calls that provider makes. The
 * parts share the process environment: the machine sets the database and prefix variables before a
 * module is loaded, and a journal scope switches recording on and off through another variable. A
 * session ties one scenario and one trace level to one loaded provider, and reloads it when either
 * changes. Journal lines become call records, which a replay turns into ready requests once and
 * then sends straight to the library, comparing each status with the recorded one.
 */
#include "harness.h"

#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "mvsim/mvsim.h"

#ifndef MV_PROVIDER_MODULE
#error "MV_PROVIDER_MODULE must name the built provider module"
#endif

namespace bench {

namespace {

typedef HRESULT (*DllGetClassObjectFn)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*DllCanUnloadNowFn)();

// The class Load asks the module's DllGetClassObject for. A module that does not serve it makes
// Load return the failing HRESULT.
constexpr CLSID kProviderClsid = {0xB371F52A, 0x5A59, 0x4739, {0xB3, 0x21, 0x47, 0x33, 0xA1, 0x90, 0x8F, 0x4E}};

// The callback object the disk service hands to OnLoad.
class Callback : public IUnknown {
public:
    // Answers for IUnknown alone. On any other interface the out pointer is nulled before the
    // error is returned, as COM requires, so a caller never sees a stale pointer.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
    STDMETHOD_(ULONG, Release)() override {
        // The new count is kept in a local because the object, and m_ref with it, may be gone by
        // the time the value is returned.
        ULONG r = --m_ref;
        if (r == 0) delete this;
        return r;
    }

private:
    // Private, so that code outside the class can neither delete the object nor put it on the
    // stack; its life ends in Release.
    virtual ~Callback() = default;
    // Starts at one: the creator's own reference, which Provider::Unload gives back.
    std::atomic<ULONG> m_ref{1};
};

}  // namespace

// Constructed on the first call. The class has no destructor that removes the directory, so
// Cleanup has to be called before the process ends.
Machine& Machine::Get() {
    static Machine m;
    return m;
}

Machine::Machine() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array. The returned
    // pointer points into it, which is why the path is copied to m_dir.
    char tmpl[] = "/tmp/mvbench.XXXXXX";
    char* dir = mkdtemp(tmpl);
    if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
    m_dir = dir;
    // These variables are set before any Provider::Load, so a module finds them in place from its
    // first instruction.
    setenv("VDS_PREFIX", m_dir.c_str(), 1);
    setenv("MVSIM_DB", (m_dir + "/array.db").c_str(), 1);
    // Drops a journal path inherited from the shell; recording is to be on only inside a
    // JournalScope.
    unsetenv("MVSIM_JOURNAL");
    // An ofstream does not create directories, so drive_c must exist before WriteConfig opens a
    // file in it.
    std::filesystem::create_directories(m_dir + "/drive_c");
    WriteConfig(0);
    if (mvsim_use_db((m_dir + "/array.db").c_str()) != 0) throw std::runtime_error(mvsim_last_error());
}

// Replaces the whole file each time. The temporary stream is closed at the end of the statement,
// so the text is on file when the method returns and a module loaded next can read it.
void Machine::WriteConfig(int traceLevel) {
    std::ofstream(m_dir + "/drive_c/mvvds10_fc.conf") << "TraceLevel=" << traceLevel << "\nReDiscoveryDelay=1\n";
}

void Machine::UseScenario(const std::string& key, const std::string& json) {
    // Only the key is compared, not the JSON, so two different scenarios need different keys. An
    // empty key stands for nothing loaded (the state at the start and after Dirty), so callers
    // must pass a non-empty one.
    if (key == m_scenarioKey) return;
    // The scenario file is what a fresh database is seeded from; the load replaces the array now.
    std::ofstream(m_dir + "/scenario.json") << json;
    setenv("MVSIM_SCENARIO", (m_dir + "/scenario.json").c_str(), 1);
    if (mvsim_load_scenario(json.c_str()) != 0)
        throw std::runtime_error(std::string("scenario refused: ") + mvsim_last_error());
    // Remembered only after the load succeeded; a refused scenario is tried again on the next call
    // with the same key.
    m_scenarioKey = key;
}

// The order matters: the provider is unloaded while its database and configuration still exist,
// then the library leaves the database, and only then is the directory deleted. The error_code
// overload keeps a failed removal from throwing.
void Machine::Cleanup() {
    DropSession();
    mvsim_use_db(nullptr);
    std::error_code ec;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
}

// A failure after LoadLibraryA leaves m_module and any interfaces obtained so far in place, so
// Loaded() is true and a second Load would return S_OK at once. The caller has to call Unload
// after a failure, as Session does.
HRESULT Provider::Load() {
    if (m_module) return S_OK;
    // MV_BENCH_PROVIDER names another build of the module to measure (an older one, say).
    const char* other = std::getenv("MV_BENCH_PROVIDER");
    // An empty variable counts as unset and selects the module built with the benchmarks.
    m_module = LoadLibraryA(other && *other ? other : MV_PROVIDER_MODULE);
    if (m_module == nullptr) return E_FAIL;
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(m_module, "DllGetClassObject"));
    if (getClassObject == nullptr) return E_FAIL;
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(kProviderClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, IID_IVdsProvider, reinterpret_cast<void**>(&m_provider));
    factory->Release();
    if (FAILED(hr)) return hr;
    // The two results are judged by the pointers below: QueryInterface leaves null in the out
    // pointer when it fails. A provider lacking either interface is refused.
    m_provider->QueryInterface(IID_IVdsHwProvider, reinterpret_cast<void**>(&m_hw));
    m_provider->QueryInterface(IID_IVdsProviderPrivate, reinterpret_cast<void**>(&m_private));
    if (!m_hw || !m_private) return E_NOINTERFACE;
    m_callback = new Callback();
    // OnLoad takes a non-const string, hence a local array and not a literal.
    wchar_t machine[] = L"benchhost";
    return m_private->OnLoad(machine, m_callback);
}

// Runs backwards through Load and copes with one that stopped halfway, since each pointer is
// tested first. OnUnload comes while the private interface is still held, and DllCanUnloadNow is
// asked only after the references held here are gone, because they would count as live objects. A
// second call returns at once.
void Provider::Unload() {
    if (m_module == nullptr) return;
    if (m_private) m_private->OnUnload(FALSE);
    for (IUnknown** p : {reinterpret_cast<IUnknown**>(&m_hw), reinterpret_cast<IUnknown**>(&m_private),
                         reinterpret_cast<IUnknown**>(&m_provider)}) {
        if (*p) (*p)->Release();
        *p = nullptr;
    }
    if (m_callback) m_callback->Release();
    m_callback = nullptr;
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(m_module, "DllCanUnloadNow"));
    // A module with live objects stays loaded: freeing it would pull their code away.
    if (canUnload && canUnload() == S_OK) FreeLibrary(m_module);
    // The handle is forgotten even when the module stayed loaded. Loaded() is then false, and the
    // next Load calls LoadLibraryA again.
    m_module = nullptr;
}

// Gives an empty list when no provider is loaded or the query fails, so a caller cannot tell these
// from an array without subsystems. Drain releases the enumerator, and As leaves out objects that
// lack the interface.
std::vector<CComPtr<IVdsSubSystem>> Provider::SubSystems() const {
    IEnumVdsObject* e = nullptr;
    if (m_hw == nullptr || FAILED(m_hw->QuerySubSystems(&e))) return {};
    return As<IVdsSubSystem>(Drain(e), IID_IVdsSubSystem);
}

namespace {
// The key and trace level describe the last successful load and mean something only while
// provider.Loaded() is true.
struct SessionState {
    Provider provider;
    std::string key;
    int traceLevel = -1;
};
SessionState& State() {
    // Allocated and never deleted, so ~Provider does not run among the static destructors at
    // process exit. DropSession is what unloads the module.
    static SessionState* s = new SessionState;
    return *s;
}
}  // namespace

// Returns the loaded provider if key and trace level both match, otherwise replaces it. The
// reference stays valid throughout, but a call with other arguments releases the interfaces behind
// it, so a pointer from Hw() must not be kept across such a call.
Provider& Session(const std::string& key, const std::string& json, int traceLevel) {
    SessionState& s = State();
    Machine& m = Machine::Get();
    if (s.provider.Loaded() && s.key == key && s.traceLevel == traceLevel) {
        m.UseScenario(key, json);  // a no-op unless a benchmark changed the array behind it
        return s.provider;
    }
    // The old provider goes first, then the configuration and array are changed, and the new one
    // is loaded last because the trace level is read at load. If UseScenario throws, nothing is
    // loaded and the next call takes this full path again.
    s.provider.Unload();
    m.WriteConfig(traceLevel);
    m.UseScenario(key, json);
    HRESULT hr = s.provider.Load();
    if (FAILED(hr)) {
        // Clears what a partial load left, or the next call would take it for a loaded provider.
        // The message shows the HRESULT in hex; E_FAIL reads 0x80004005.
        s.provider.Unload();
        char buf[64];
        std::snprintf(buf, sizeof buf, "provider load failed: 0x%08X", static_cast<unsigned>(hr));
        throw std::runtime_error(buf);
    }
    s.key = key;
    s.traceLevel = traceLevel;
    return s.provider;
}

// Does nothing to the module if none is loaded. The next Session call does a full load whatever
// its arguments.
void DropSession() {
    State().provider.Unload();
    State().key.clear();
}

// Takes over the caller's reference to the enumerator and releases it. The loop stops alike at the
// end of the enumeration and at an error, so an error midway yields the objects read until then.
std::vector<CComPtr<IUnknown>> Drain(IEnumVdsObject* e) {
    std::vector<CComPtr<IUnknown>> out;
    if (e == nullptr) return out;
    for (;;) {
        IUnknown* u = nullptr;
        ULONG fetched = 0;
        HRESULT hr = e->Next(1, &u, &fetched);
        if (hr != S_OK || fetched != 1) break;
        CComPtr<IUnknown> p;
        // Attach adopts the reference Next returned without adding one. The copy in the vector
        // adds its own and p drops the first, which leaves exactly one reference per object.
        p.Attach(u);
        out.push_back(p);
    }
    e->Release();
    return out;
}

// The file is emptied before recording is switched on, so a scope starts with no old lines. All
// scopes use the same path and variable, so two must not overlap.
JournalScope::JournalScope() {
    m_path = Machine::Get().Dir() + "/journal.jsonl";
    std::ofstream(m_path, std::ios::trunc).close();
    setenv("MVSIM_JOURNAL", m_path.c_str(), 1);
}

JournalScope::~JournalScope() {
    // After Calls the variable is already cleared. Clearing it again here could switch off a scope
    // opened in the meantime.
    if (!m_done) unsetenv("MVSIM_JOURNAL");
}

// Ends the recording before it reads the file, so calls made later in the scope are not included.
// Lines come back in the order they were written.
std::vector<LibraryCall> JournalScope::Calls() {
    unsetenv("MVSIM_JOURNAL");
    m_done = true;
    std::vector<LibraryCall> out;
    std::ifstream in(m_path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Parsing with exceptions off marks a broken line as discarded, and that line is passed
        // over without losing the rest.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        LibraryCall c;
        c.name = j.value("call", "");
        // An address that is absent or not made of three parts leaves the zeros from LibraryCall.
        if (j.contains("address") && j["address"].is_array() && j["address"].size() == 3)
            for (int i = 0; i < 3; ++i) c.address[i] = j["address"][i].get<uint32_t>();
        // Arguments stay as JSON text for Replay to parse; a missing field becomes an empty
        // object, so the defaults apply there.
        c.args = j.contains("args") ? j["args"].dump() : "{}";
        c.status = j.value("status", 0u);
        out.push_back(std::move(c));
    }
    return out;
}

// A name seen for the first time starts at zero, so the calls a, b, a give a 2 and b 1.
std::map<std::string, int> Histogram(const std::vector<LibraryCall>& calls) {
    std::map<std::string, int> h;
    for (auto& c : calls) ++h[c.name];
    return h;
}

// All parsing and allocation for the replay is done here, so that Run spends its time on the
// library calls. The reply buffer is shared by all calls and starts at 65536 bytes.
Replay::Replay(const std::vector<LibraryCall>& calls) : m_buffer(65536) {
    namespace al = arraylib;
    static const std::map<std::string, Op> kOps = {
        {"r7_initialize", Op::Initialize},
        {"r7_finalize", Op::Finalize},
        {"r7_discover", Op::Discover},
        {"r7_scanForExistingDevice", Op::Scan},
        {"r7_getNumberOfSubsystem", Op::Count},
        {"r7_getSubsystemInfo", Op::SubsystemInfo},
        {"r7_getControllerInfo", Op::CtrlInfo},
        {"r7_getPhyDrvInfo", Op::PhyDrvInfo},
        {"r7_getPhyDrvSettings", Op::PhyDrvSettings},
        {"r7_getLogDrvInfo", Op::LogDrvInfo},
        {"r7_getDiskArrayConfig", Op::DiskArrayConfig},
        {"r7_getLMMTable", Op::LmmTable},
        {"r7_getControllerSettings", Op::CtrlSettings},
        {"r7_FCGetPortInformation", Op::PortInfo},
        {"r7_FCGetPortLoggedInDevices", Op::PortLogins},
        {"r7_getMigrationProgress", Op::MigrationProgress},
        {"r7_addLMMEntry", Op::AddLmmEntry},
        {"r7_setLMMEntry", Op::SetLmmEntry},
        {"r7_delLMMEntry", Op::DelLmmEntry},
        {"r7_addLogDrv", Op::AddLogDrv},
        {"r7_delLogDrv", Op::DelLogDrv},
        {"r7_delDiskArray", Op::DelDiskArray},
        {"r7_lock", Op::Lock},
        {"r7_unlock", Op::Unlock},
    };
    for (auto& c : calls) {
        auto it = kOps.find(c.name);
        // A name outside the table is counted as skipped and leaves no gap in the sequence.
        if (it == kOps.end()) {
            ++m_skipped;
            continue;
        }
        auto args = nlohmann::json::parse(c.args, nullptr, false);
        if (args.is_discarded() || !args.is_object()) args = nlohmann::json::object();
        // Zeroed first, so request bytes that no setter below touches are sent as zero.
        Prepared p{};
        p.op = it->second;
        std::memcpy(p.a, c.address, sizeof p.a);
        p.expect = c.status;
        // For queries this is the reply length. Other calls reuse the field: Discover for its
        // flags, Scan for its delay, Lock for its timeout, and most changes for the length of
        // their block.
        p.size = args.value("size", 65536u);
        // Grown to the largest size met: 200000 makes the buffer 200000 bytes, while 4096 leaves
        // it at 65536. Run relies on this, as it passes p.size with the shared buffer unchecked.
        if (p.size > m_buffer.size()) m_buffer.resize(p.size);
        uint8_t* r = p.request;
        // Fills the request in the layout each call expects. Calls that take no request, such as
        // Finalize and Count, fall to the default.
        switch (p.op) {
        case Op::CtrlInfo:
        case Op::PhyDrvInfo:
        case Op::PhyDrvSettings:
            al::InfoRequest::SetFirstId(r, args.value("firstId", 0u));
            al::InfoRequest::SetCount(r, args.value("count", 1u));
            al::InfoRequest::SetFlag(r, static_cast<uint16_t>(args.value("flag", 0u)));
            break;
        case Op::LogDrvInfo:
        case Op::DiskArrayConfig:
            al::ListRequest::SetFirstId(r, args.value("firstId", 0u));
            al::ListRequest::SetCount(r, args.value("count", 1u));
            break;
        // The journal names the start firstIndex here, but it goes into the same request field as
        // firstId above.
        case Op::LmmTable:
            al::ListRequest::SetFirstId(r, args.value("firstIndex", 0u));
            al::ListRequest::SetCount(r, args.value("count", 1u));
            break;
        case Op::MigrationProgress:
            al::ListRequest::SetFirstId(r, args.value("arrayId", 0u));
            al::ListRequest::SetCount(r, 1);
            break;
        case Op::CtrlSettings:
            al::CtrlSettingsRequest::SetFirstId(r, 0);
            al::CtrlSettingsRequest::SetCount(r, 1);
            break;
        case Op::PortInfo:
        case Op::PortLogins:
            al::PortRequest::SetPortNumber(r, static_cast<uint8_t>(args.value("port", 0u)));
            // Both port calls share one request layout and differ in this flag: 1 for the port
            // information, 0 for the logged-in devices.
            al::PortRequest::SetInfo(r, p.op == Op::PortInfo ? 1 : 0);
            break;
        case Op::Discover:
            p.size = args.value("flags", 0u);
            break;
        case Op::Scan:
            p.size = args.value("delay", 0u);
            break;
        case Op::AddLmmEntry:
        case Op::SetLmmEntry:
        case Op::DelLmmEntry:
        case Op::AddLogDrv:
        case Op::DelLogDrv:
        case Op::DelDiskArray:
        case Op::Lock:
        case Op::Unlock:
            // The continue below belongs to the loop over the calls, so a change that cannot be
            // rebuilt is counted and never reaches m_ops.
            if (!PrepareChange(p, c.args)) {
                ++m_skipped;
                continue;
            }
            break;
        default:
            break;
        }
        // Journal order is kept; a lock has to come before the changes made under it, and a LUN
        // has to exist before it is deleted.
        m_ops.push_back(std::move(p));
    }
}

namespace {

// Accepts integers and strings. Base 0 lets the prefix decide, so "0x1F" gives 31 and "31" gives
// 31 too. Text that is no number throws, which PrepareChange turns into a skipped call; other JSON
// types give the default.
uint32_t Number(const nlohmann::json& j, const char* key, uint32_t dflt) {
    if (!j.contains(key)) return dflt;
    const auto& v = j[key];
    if (v.is_number_unsigned() || v.is_number_integer()) return v.get<uint32_t>();
    if (v.is_string()) return static_cast<uint32_t>(std::stoul(v.get<std::string>(), nullptr, 0));
    return dflt;
}

// The 64-bit counterpart, used for the logical drive size, which may not fit in 32 bits. A missing
// key gives 0.
uint64_t Number64(const nlohmann::json& j, const char* key) {
    if (!j.contains(key)) return 0;
    const auto& v = j[key];
    if (v.is_number()) return v.get<uint64_t>();
    if (v.is_string()) return std::stoull(v.get<std::string>(), nullptr, 0);
    return 0;
}

}  // namespace

// Rebuilds a change's parameter block from its journal line (the fields the journal keeps; the
// others as the provider fills them).
bool Replay::PrepareChange(Prepared& p, const std::string& argsJson) {
    namespace al = arraylib;
    auto j = nlohmann::json::parse(argsJson, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return false;
    try {
        switch (p.op) {
        case Op::AddLmmEntry:
        case Op::SetLmmEntry: {
            // Without the initiator and its maps there is no entry to build, so the call is
            // refused rather than sent with made-up values.
            if (!j.contains("initiator") || !j.contains("maps")) return false;
            const auto& maps = j["maps"];
            namespace T = al::LmmTable;
            namespace E = al::LmmEntry;
            // One table with a single entry, whose length depends on the number of maps. The block
            // is sized before any setter writes into it.
            p.size = static_cast<uint32_t>(T::kEntriesOffset + E::SizeFor(maps.size()));
            p.block.assign(p.size, 0);
            uint8_t* t = p.block.data();
            // Both size fields hold the length that follows the header, not the whole block.
            T::SetSizeA(t, static_cast<uint32_t>(p.size - T::kHeaderSize));
            T::SetSizeB(t, static_cast<uint32_t>(p.size - T::kHeaderSize));
            T::SetNumEntries(t, 1);
            uint8_t* e = t + T::kEntriesOffset;
            std::string hex = j["initiator"].get<std::string>();
            // Sixteen hex digits make eight bytes, in text order: "10000000C9ABCDEF" gives 10 00
            // 00 00 C9 AB CD EF, with byte 4 read from characters 8 and 9.
            if (hex.size() != 16) return false;
            uint8_t name[8];
            for (int i = 0; i < 8; ++i) name[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            E::SetInitiatorName(e, name, 8);
            // An entry journaled without an index gets kNewIndex.
            E::SetIndex(e, static_cast<uint16_t>(Number(j, "index", E::kNewIndex)));
            E::SetNumMaps(e, static_cast<uint16_t>(maps.size()));
            for (size_t i = 0; i < maps.size(); ++i) {
                E::SetMapLdId(e, i, static_cast<uint16_t>(Number(maps[i], "ld", 0)));
                E::SetMapLun(e, i, static_cast<uint16_t>(Number(maps[i], "lun", 0)));
            }
            return true;
        }
        case Op::DelLmmEntry:
            // p.size is left alone here because r7_delLMMEntry takes no length.
            p.block.assign(al::DelLmmEntryParam::kSize, 0);
            al::DelLmmEntryParam::SetEntryIndex(p.block.data(), Number(j, "index", 0));
            al::DelLmmEntryParam::SetCount(p.block.data(), Number(j, "count", 1));
            return true;
        case Op::AddLogDrv: {
            namespace P = al::AddLogDrvParam;
            p.size = Number(j, "blockSize", P::kSize);
            // The setters write a full parameter structure, so the block is never shorter than
            // kSize even if the journal recorded a smaller blockSize. p.size keeps the recorded
            // length, and that is what Run passes on.
            p.block.assign(std::max<size_t>(p.size, P::kSize), 0);
            uint8_t* b = p.block.data();
            P::SetDiskArrayId(b, Number(j, "arrayId", 0));
            P::SetNumLogDrv(b, 1);
            P::SetInitMode(b, 1);
            P::SetOnline(b, 1);
            P::SetUseMaxSize(b, static_cast<uint8_t>(Number(j, "useMaxSize", 0)));
            P::SetRaidLevel(b, static_cast<uint16_t>(Number(j, "raid", 0)));
            P::SetNumAxles(b, static_cast<uint16_t>(Number(j, "axles", 0)));
            P::SetLdId(b, static_cast<uint16_t>(Number(j, "ldId", 0)));
            P::SetCachePolicy(b, Number(j, "cachePolicy", 0));
            P::SetStripeSize(b, Number(j, "stripe", 0));
            P::SetSize(b, Number64(j, "size"));
            return true;
        }
        case Op::DelLogDrv:
            p.size = Number(j, "blockSize", al::DelLogDrvParam::kSize);
            p.block.assign(std::max<size_t>(p.size, al::DelLogDrvParam::kSize), 0);
            al::DelLogDrvParam::SetCount(p.block.data(), Number(j, "count", 1));
            al::DelLogDrvParam::SetLdId(p.block.data(), Number(j, "ldId", 0));
            return true;
        case Op::DelDiskArray:
            p.size = Number(j, "blockSize", al::DelDiskArrayParam::kSize);
            p.block.assign(std::max<size_t>(p.size, al::DelDiskArrayParam::kSize), 0);
            al::DelDiskArrayParam::SetCount(p.block.data(), Number(j, "count", 1));
            al::DelDiskArrayParam::SetDiskArrayId(p.block.data(), Number(j, "arrayId", 0));
            return true;
        case Op::Lock:
            p.size = Number(j, "timeout", 0);
            return true;
        case Op::Unlock:
            return true;  // token 0: the lock this process holds
        default:
            return false;
        }
    } catch (std::exception&) {
        // Reached when a number or hex digit cannot be parsed or a field has the wrong type. p may
        // be half filled, but the constructor drops it.
        return false;
    }
}

// Sends the prepared calls in order and goes on after a difference, so later calls, an unlock
// among them, are still made. Only statuses are compared; replies overwrite one another in the
// shared buffer and are not looked at.
int Replay::Run() {
    namespace al = arraylib;
    int mismatches = 0;
    uint8_t* buf = m_buffer.data();
    for (auto& p : m_ops) {
        uint32_t st = 0, n = 0;
        const uint32_t a0 = p.a[0], a1 = p.a[1], a2 = p.a[2];
        switch (p.op) {
        case Op::Initialize: {
            uint8_t param[al::InitParam::kSize] = {};
            al::InitParam::SetTag(param, al::InitParam::kTag);
            al::InitParam::SetFlag(param, 1);
            st = r7_initialize(param);
            break;
        }
        case Op::Finalize: st = r7_finalize(); break;
        case Op::Discover: st = r7_discover(p.size); break;
        case Op::Scan: st = r7_scanForExistingDevice(p.size); break;
        case Op::Count: st = r7_getNumberOfSubsystem(&n); break;
        case Op::SubsystemInfo: st = r7_getSubsystemInfo(a0, a1, a2, buf); break;
        case Op::CtrlInfo: st = r7_getControllerInfo(a0, a1, a2, p.request, buf, p.size); break;
        case Op::PhyDrvInfo: st = r7_getPhyDrvInfo(a0, a1, a2, p.request, buf, p.size); break;
        case Op::PhyDrvSettings: st = r7_getPhyDrvSettings(a0, a1, a2, p.request, buf, p.size); break;
        case Op::LogDrvInfo: st = r7_getLogDrvInfo(a0, a1, a2, p.request, buf, p.size); break;
        case Op::DiskArrayConfig: st = r7_getDiskArrayConfig(a0, a1, a2, p.request, buf, p.size); break;
        case Op::LmmTable: st = r7_getLMMTable(a0, a1, a2, p.request, buf, p.size); break;
        case Op::CtrlSettings: st = r7_getControllerSettings(a0, a1, a2, p.request, buf, p.size); break;
        case Op::PortInfo: st = r7_FCGetPortInformation(a0, a1, a2, p.request, buf, p.size); break;
        case Op::PortLogins: st = r7_FCGetPortLoggedInDevices(a0, a1, a2, p.request, buf, p.size); break;
        case Op::MigrationProgress: st = r7_getMigrationProgress(a0, a1, a2, p.request, buf, p.size); break;
        case Op::AddLmmEntry: st = r7_addLMMEntry(a0, a1, a2, p.block.data(), p.size); break;
        case Op::SetLmmEntry: st = r7_setLMMEntry(a0, a1, a2, p.block.data(), p.size); break;
        case Op::DelLmmEntry: st = r7_delLMMEntry(a0, a1, a2, p.block.data()); break;
        case Op::AddLogDrv: st = r7_addLogDrv(a0, a1, a2, p.block.data(), p.size); break;
        case Op::DelLogDrv: st = r7_delLogDrv(a0, a1, a2, p.block.data(), p.size); break;
        case Op::DelDiskArray: st = r7_delDiskArray(a0, a1, a2, p.block.data(), p.size); break;
        case Op::Lock: {
            // The token is not kept, since the replayed unlock passes 0.
            uint64_t token = 0;
            st = r7_lock(a0, a1, a2, p.size, &token);
            break;
        }
        case Op::Unlock: st = r7_unlock(a0, a1, a2, 0); break;
        }
        if (st != p.expect) ++mismatches;
    }
    return mismatches;
}

std::string WideToUtf8(const wchar_t* w) {
    std::string out;
    if (w == nullptr) return out;
    for (; *w; ++w) out += static_cast<char>(*w < 0x80 ? *w : '?');
    return out;
}

}  // namespace bench
