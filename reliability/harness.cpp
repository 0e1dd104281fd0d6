/*
 * Drives the storage provider through its COM interfaces and turns what it exposes into text and
 * id maps that tests can compare. Walk reads the object tree from the subsystems down to the LUN
 * plexes, RegisteredFromTrace rebuilds the registered objects from the provider's trace, and
 * CheckRegistry requires both to hold the same ids. Two probes ask, from another thread and from
 * another process, whether a lock is still held. The signature functions reduce call stacks to
 * offsets within the module, and ChoosePoints picks from such signatures the points worth running.
 * The fixture's SetUp has to run first, because UnloadAndCheck compares against the block count it
 * records.
 */
#include "harness.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "machine.h"
#include "mvsim/mvsim.h"

#ifndef MV_DEFAULT_SCENARIO
#error "MV_DEFAULT_SCENARIO must name docs/scenarios/default.json"
#endif
#ifndef MV_ARRAYSIM
#error "MV_ARRAYSIM must name the arraysim binary"
#endif

namespace rel {

using treetest::GuidText;
using treetest::WaitForWorkerToLeave;
using treetest::TreeFixture;
using treetest::WideToUtf8;

// Drops each extent list from the summary, so that two trees which differ only in how space is
// laid out on the drives compare equal. In "size 100 extents 40f,60u, plex" the match ends at the
// last comma and " plex" stays.
std::string TreeSnapshot::Coarse() const {
    static const std::regex kExtents(" extents [0-9uf,]*");
    return std::regex_replace(Summary(), kExtents, "");
}

// Walk has sorted the lines, so equal trees give equal text in whatever order the provider
// enumerated them.
std::string TreeSnapshot::Summary() const {
    std::string out;
    for (auto& l : description) out += l + "\n";
    return out;
}

// Each overload frees the strings handed out with a property structure and nulls the pointers, so
// a second call does nothing. A zeroed structure may be passed too, since CoTaskMemFree ignores
// null.
void FreeProp(VDS_SUB_SYSTEM_PROP& p) {
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    p.pwszFriendlyName = p.pwszIdentification = nullptr;
}
void FreeProp(VDS_CONTROLLER_PROP& p) {
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    p.pwszFriendlyName = p.pwszIdentification = nullptr;
}
void FreeProp(VDS_PORT_PROP& p) {
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    p.pwszFriendlyName = p.pwszIdentification = nullptr;
}
void FreeProp(VDS_DRIVE_PROP& p) {
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    p.pwszFriendlyName = p.pwszIdentification = nullptr;
}
void FreeProp(VDS_LUN_PROP& p) {
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
    CoTaskMemFree(p.pwszUnmaskingList);
    p.pwszFriendlyName = p.pwszIdentification = p.pwszUnmaskingList = nullptr;
}

// The buffers inside the identifiers and interconnects go before the arrays, because the arrays
// hold the only pointers to them. A zeroed structure passes through unharmed, which Walk relies on
// when GetIdentificationData fails.
void FreeLunInformation(VDS_LUN_INFORMATION& info) {
    CoTaskMemFree(info.m_szVendorId);
    CoTaskMemFree(info.m_szProductId);
    CoTaskMemFree(info.m_szProductRevision);
    CoTaskMemFree(info.m_szSerialNumber);
    if (info.m_deviceIdDescriptor.m_rgIdentifiers) {
        for (ULONG i = 0; i < info.m_deviceIdDescriptor.m_cIdentifiers; ++i)
            CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers[i].m_rgbIdentifier);
        CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers);
    }
    if (info.m_rgInterconnects) {
        for (ULONG i = 0; i < info.m_cInterconnects; ++i) {
            CoTaskMemFree(info.m_rgInterconnects[i].m_pbPort);
            CoTaskMemFree(info.m_rgInterconnects[i].m_pbAddress);
        }
        CoTaskMemFree(info.m_rgInterconnects);
    }
    // Clears the counts along with the pointers, so none of the freed arrays can be walked again.
    info = VDS_LUN_INFORMATION{};
}

// Returns the failure of Wait itself if there is one, otherwise the result of the operation waited
// for. When a LUN was created, its reference passes to the caller through created, or is released
// here if created is null.
HRESULT WaitAsync(IVdsAsync* async, IUnknown** created) {
    if (created) *created = nullptr;
    if (async == nullptr) return E_POINTER;
    // Starts as a failure, so a Wait that succeeds without writing a result is not taken for
    // success.
    HRESULT result = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    HRESULT hr = async->Wait(&result, &out);
    // What the run leaves behind is checked next: the worker must have given back what it holds.
    if (SUCCEEDED(hr) && !WaitForWorkerToLeave(async)) ADD_FAILURE() << "the worker kept its reference on the async object";
    // The output is a union selected by type, so cl may be read only after the type has been
    // checked.
    if (out.type == VDS_ASYNCOUT_CREATELUN && out.cl.pLunUnk) {
        if (created)
            *created = out.cl.pLunUnk;
        else
            out.cl.pLunUnk->Release();
    }
    return FAILED(hr) ? hr : result;
}

// Returns the default scenario with two edits made in memory; the file itself is not touched. Both
// edits look for exact text, spacing included, and leave the scenario as it is where that text is
// absent.
std::string DefaultScenario() {
    std::ifstream in(MV_DEFAULT_SCENARIO);
    std::stringstream ss;
    ss << in.rdbuf();
    // Migrations finish within a few milliseconds of array time, so that an extension runs to
    // its end in every run of a sweep.
    std::string text = ss.str();
    // The comma belongs to the match, so that a rate such as 100 is not taken for 10.
    const std::string rate = "\"migrationRate\": 10,";
    const auto at = text.find(rate);
    if (at != std::string::npos) text.replace(at, rate.size(), "\"migrationRate\": 1000000,");
    // A member reporting predictive failure, for the replacement scenario.
    const std::string failing = "\"serial\": \"3KR0A006\", \"capacity\": \"146GB\"}";
    const auto f = text.find(failing);
    if (f != std::string::npos)
        text.replace(f, failing.size(),
                     "\"serial\": \"3KR0A006\", \"capacity\": \"146GB\", \"state\": \"predictive failure\"}");
    return text;
}

namespace {

// Empties an enumerator into a vector of T pointers and releases it, so the caller must not use e
// afterwards. A null enumerator gives an empty vector. If hrOut is given it keeps the first
// failure only; an object without the wanted interface sets E_NOINTERFACE and is left out, while
// the rest are still collected.
template <class T>
std::vector<CComPtr<T>> DrainAs(IEnumVdsObject* e, REFIID iid, HRESULT* hrOut) {
    std::vector<CComPtr<T>> out;
    if (e == nullptr) return out;
    for (;;) {
        IUnknown* u = nullptr;
        ULONG fetched = 0;
        HRESULT hr = e->Next(1, &u, &fetched);
        // The normal end is S_FALSE with nothing fetched, which stops the loop without being
        // recorded as an error.
        if (hr != S_OK || fetched != 1) {
            if (FAILED(hr) && hrOut && *hrOut == S_OK) *hrOut = hr;
            break;
        }
        CComPtr<T> t;
        if (FAILED(u->QueryInterface(iid, reinterpret_cast<void**>(&t))) && hrOut && *hrOut == S_OK)
            *hrOut = E_NOINTERFACE;
        // Next handed over one reference and a successful QueryInterface took another for t, so
        // this one goes back in either case.
        u->Release();
        if (t) out.push_back(t);
    }
    e->Release();
    return out;
}

// Keeps the first failure and the call it came from; later ones are ignored. A failure that
// DrainAs writes straight into s.hr leaves where empty and also blocks later notes.
void Note(TreeSnapshot& s, HRESULT hr, const char* where = "") {
    if (FAILED(hr) && s.hr == S_OK) {
        s.hr = hr;
        s.where = where;
    }
}

// Writes each extent as its size and "u" for used or "f" for free, sorted so that enumeration
// order does not matter. The sort is by text, not by number: a used 20 and a free 100 give
// "100f,20u,".
std::string Extents(VDS_DRIVE_EXTENT* ext, LONG n) {
    std::vector<std::string> parts;
    for (LONG i = 0; i < n; ++i) parts.push_back(std::to_string(ext[i].ullSize) + (ext[i].bUsed ? "u" : "f"));
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (auto& p : parts) out += p + ",";
    return out;
}

}  // namespace

// Builds a snapshot with one line per subsystem, controller, drive and LUN, and an id entry for
// each of these and for each plex. Only a failing QuerySubSystems ends the walk early; after other
// failures it notes the error and goes on, so callers must look at hr before trusting the snapshot
// to be complete.
TreeSnapshot Walk(IVdsHwProvider* hw) {
    TreeSnapshot s;
    IEnumVdsObject* e = nullptr;
    HRESULT hr = hw->QuerySubSystems(&e);
    Note(s, hr, "QuerySubSystems");
    if (FAILED(hr)) return s;
    for (auto& sub : DrainAs<IVdsSubSystem>(e, IID_IVdsSubSystem, &s.hr)) {
        VDS_SUB_SYSTEM_PROP sp{};
        hr = sub->GetProperties(&sp);
        Note(s, hr, "GetProperties");
        if (SUCCEEDED(hr)) {
            // The key has the same text form as the ids GuidFromTrace returns, which lets
            // CheckRegistry look up one in the other.
            s.ids[GuidText(sp.id)] = VDS_OT_SUB_SYSTEM;
            s.description.push_back("subsystem " + WideToUtf8(sp.pwszFriendlyName) + " " +
                                    WideToUtf8(sp.pwszIdentification) + " status " + std::to_string(sp.status));
            FreeProp(sp);
        }
        IEnumVdsObject* ce = nullptr;
        hr = sub->QueryControllers(&ce);
        Note(s, hr, "QueryControllers");
        if (SUCCEEDED(hr)) {
            for (auto& c : DrainAs<IVdsController>(ce, IID_IVdsController, &s.hr)) {
                VDS_CONTROLLER_PROP cp{};
                hr = c->GetProperties(&cp);
                Note(s, hr, "GetProperties");
                // The id comes from the properties, so a controller that cannot give them adds
                // neither an id nor a line. Drives, LUNs and plexes are treated the same way.
                if (FAILED(hr)) continue;
                s.ids[GuidText(cp.id)] = VDS_OT_CONTROLLER;
                std::string line = "controller " + WideToUtf8(cp.pwszFriendlyName) + " " +
                                   WideToUtf8(cp.pwszIdentification) + " ports";
                // Ports get no id entry; they show up only as identification and status on their
                // controller's line.
                for (SHORT port = 0; port < cp.sNumberOfPorts; ++port) {
                    VDS_PORT_PROP pp{};
                    hr = c->GetPortProperties(port, &pp);
                    Note(s, hr, "GetPortProperties");
                    if (SUCCEEDED(hr)) line += " " + WideToUtf8(pp.pwszIdentification) + ":" + std::to_string(pp.status);
                    FreeProp(pp);
                }
                FreeProp(cp);
                s.description.push_back(line);
            }
        }
        IEnumVdsObject* de = nullptr;
        hr = sub->QueryDrives(&de);
        Note(s, hr, "QueryDrives");
        if (SUCCEEDED(hr)) {
            for (auto& d : DrainAs<IVdsDrive>(de, IID_IVdsDrive, &s.hr)) {
                VDS_DRIVE_PROP dp{};
                hr = d->GetProperties(&dp);
                Note(s, hr, "GetProperties");
                if (FAILED(hr)) continue;
                s.ids[GuidText(dp.id)] = VDS_OT_DRIVE;
                std::string line = "drive " + std::to_string(dp.sInternalBusNumber) + "." +
                                   std::to_string(dp.sSlotNumber) + " " + WideToUtf8(dp.pwszIdentification) +
                                   " size " + std::to_string(dp.ullSize) + " flags " + std::to_string(dp.ulFlags) +
                                   " status " + std::to_string(dp.status);
                FreeProp(dp);
                VDS_DRIVE_EXTENT* ext = nullptr;
                LONG n = 0;
                hr = d->QueryExtents(&ext, &n);
                Note(s, hr, "QueryExtents");
                if (SUCCEEDED(hr)) line += " extents " + Extents(ext, n);
                // ext starts as null, so this is harmless when QueryExtents failed without setting
                // it.
                CoTaskMemFree(ext);
                s.description.push_back(line);
            }
        }
        IEnumVdsObject* le = nullptr;
        hr = sub->QueryLuns(&le);
        Note(s, hr, "QueryLuns");
        if (SUCCEEDED(hr)) {
            for (auto& l : DrainAs<IVdsLun>(le, IID_IVdsLun, &s.hr)) {
                VDS_LUN_PROP lp{};
                hr = l->GetProperties(&lp);
                Note(s, hr, "GetProperties");
                if (FAILED(hr)) continue;
                s.ids[GuidText(lp.id)] = VDS_OT_LUN;
                std::string line = "lun " + WideToUtf8(lp.pwszFriendlyName) + " " + WideToUtf8(lp.pwszIdentification) +
                                   " size " + std::to_string(lp.ullSize) + " type " + std::to_string(lp.type) +
                                   " status " + std::to_string(lp.status) + " mask " +
                                   WideToUtf8(lp.pwszUnmaskingList);
                FreeProp(lp);
                VDS_LUN_INFORMATION info{};
                hr = l->GetIdentificationData(&info);
                Note(s, hr, "GetIdentificationData");
                // The serial number may be null, and a std::string must not be built from a null
                // pointer.
                if (SUCCEEDED(hr)) line += std::string(" serial ") + (info.m_szSerialNumber ? info.m_szSerialNumber : "");
                FreeLunInformation(info);
                IEnumVdsObject* pe = nullptr;
                hr = l->QueryPlexes(&pe);
                Note(s, hr, "QueryPlexes");
                if (SUCCEEDED(hr)) {
                    // Plexes are appended to their LUN's line in the order enumerated, so unlike
                    // extents their order affects the comparison.
                    for (auto& p : DrainAs<IVdsLunPlex>(pe, IID_IVdsLunPlex, &s.hr)) {
                        VDS_LUN_PLEX_PROP pp{};
                        hr = p->GetProperties(&pp);
                        Note(s, hr, "GetProperties");
                        if (FAILED(hr)) continue;
                        s.ids[GuidText(pp.id)] = VDS_OT_LUN_PLEX;
                        line += " plex " + std::to_string(pp.ullSize) + "/" + std::to_string(pp.type);
                        VDS_DRIVE_EXTENT* ext = nullptr;
                        LONG n = 0;
                        hr = p->QueryExtents(&ext, &n);
                        Note(s, hr, "QueryExtents");
                        if (SUCCEEDED(hr)) line += " extents " + Extents(ext, n);
                        CoTaskMemFree(ext);
                    }
                }
                s.description.push_back(line);
            }
        }
    }
    std::sort(s.description.begin(), s.description.end());
    return s;
}

namespace {

// "{0x1234abcd, 0x12ab, 0x12ab, {0x01, ...}}", as the provider's trace writes an id, in the
// form GuidText gives; empty when the text is not one.
std::string GuidFromTrace(const std::string& text) {
    unsigned v[11];
    // All eleven numbers must convert. Whatever follows the last one does not change the count, so
    // the rest of a trace line may come after the id.
    if (std::sscanf(text.c_str(), "{0x%x, 0x%x, 0x%x, {0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x}}", &v[0], &v[1],
                    &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]) != 11)
        return {};
    GUID g{};
    g.Data1 = v[0];
    g.Data2 = static_cast<unsigned short>(v[1]);
    g.Data3 = static_cast<unsigned short>(v[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(v[3 + i]);
    return GuidText(g);
}

}  // namespace

// Replays the trace as a small state machine: a line naming AddObject or RemoveObject sets what is
// pending, and the next line with a readable guid applies it. Adding A, adding B and removing A
// leaves only B, mapped to its object type.
std::map<std::string, int> RegisteredFromTrace(const std::string& trace) {
    std::map<std::string, int> reg;
    std::istringstream in(trace);
    std::string line;
    enum { kNone, kAdd, kRemove } pending = kNone;
    std::string lastAdded;
    while (std::getline(in, line)) {
        if (line.find("CMorvaneProvider::AddObject()") != std::string::npos) {
            pending = kAdd;
            continue;
        }
        if (line.find("CMorvaneProvider::RemoveObject()") != std::string::npos) {
            pending = kRemove;
            continue;
        }
        if (line.find("AddObject() out of memory") != std::string::npos) {
            // No id is read from the out-of-memory line, so the entry taken back is the one added
            // last.
            if (!lastAdded.empty()) reg.erase(lastAdded);
            continue;
        }
        const auto g = line.find("guid ");
        if (g == std::string::npos || pending == kNone) continue;
        std::string id = GuidFromTrace(line.substr(g + 5));
        // An unreadable id leaves the operation pending, so a later line can still supply it.
        if (id.empty()) continue;
        if (pending == kAdd) {
            int type = 0;
            const auto t = line.find("obj type ");
            // The 9 skips "obj type ", and atoi stops at the first character after the digits. A
            // line without that text gives type 0.
            if (t != std::string::npos) type = std::atoi(line.c_str() + t + 9);
            reg[id] = type;
            lastAdded = id;
        } else {
            reg.erase(id);
        }
        // Each announced operation uses up one guid line; other lines that mention a guid are then
        // ignored.
        pending = kNone;
    }
    return reg;
}

// Gives a null pointer both when the query fails and when there are no subsystems, so callers test
// the pointer.
CComPtr<IVdsSubSystem> FirstSubSystem(IVdsHwProvider* hw) {
    IEnumVdsObject* e = nullptr;
    if (FAILED(hw->QuerySubSystems(&e))) return {};
    auto subs = DrainAs<IVdsSubSystem>(e, IID_IVdsSubSystem, nullptr);
    return subs.empty() ? CComPtr<IVdsSubSystem>() : subs.front();
}

// Looks only in the first subsystem and returns the first LUN whose friendly name matches exactly,
// case included. LUNs whose properties cannot be read are passed over; no match gives a null
// pointer.
CComPtr<IVdsLun> LunNamed(IVdsHwProvider* hw, const wchar_t* friendlyName) {
    auto sub = FirstSubSystem(hw);
    if (!sub) return {};
    IEnumVdsObject* e = nullptr;
    if (FAILED(sub->QueryLuns(&e))) return {};
    for (auto& l : DrainAs<IVdsLun>(e, IID_IVdsLun, nullptr)) {
        VDS_LUN_PROP p{};
        if (FAILED(l->GetProperties(&p))) continue;
        // The comparison has to come before FreeProp, which frees the string it reads.
        const bool match = p.pwszFriendlyName && std::wstring(p.pwszFriendlyName) == friendlyName;
        FreeProp(p);
        if (match) return l;
    }
    return {};
}

// Looks only in the first subsystem; a missing subsystem or a failing GetDrive gives a null
// pointer.
CComPtr<IVdsDrive> DriveAt(IVdsHwProvider* hw, short bus, short slot) {
    auto sub = FirstSubSystem(hw);
    if (!sub) return {};
    CComPtr<IVdsDrive> d;
    if (FAILED(sub->GetDrive(bus, slot, &d))) return {};
    return d;
}

// True means that QuerySubSystems came back within the time given; whether it succeeded does not
// matter.
bool ProviderLockFree(IVdsHwProvider* hw, int milliseconds) {
    // The probe runs on a thread of its own: the provider lock is recursive, so the test's thread
    // would get it even when a call of its own forgot to give it back. The thread is detached
    // when it hangs, so that the test reports the fault instead of hanging with it.
    auto done = std::make_shared<std::promise<void>>();
    // The promise is shared because after a timeout this function returns while the thread may
    // still go on to fulfil it.
    auto fut = done->get_future();
    // This reference belongs to the probe thread and keeps the provider alive for it, even if the
    // caller lets go after a timeout.
    hw->AddRef();
    std::thread([hw, done] {
        IEnumVdsObject* e = nullptr;
        if (SUCCEEDED(hw->QuerySubSystems(&e)) && e) e->Release();
        hw->Release();
        // Signalled last, so that a true result also means the probe has given back its
        // references.
        done->set_value();
    }).detach();
    return fut.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
}

// Asks the arraysim program, in a process of its own, to show the database as JSON, and looks for
// a "lock" member in each subsystem. A program that cannot be started, exits with an error or
// writes something unreadable counts as not free.
bool ArrayLockFree() {
    const char* db = std::getenv("MVSIM_DB");
    std::string cmd = std::string(MV_ARRAYSIM) + " --db '" + (db ? db : "") + "' --json show 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (pclose(p) != 0) return false;
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
    // tests.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("subsystems")) return false;
    for (auto& s : j["subsystems"])
        if (s.contains("lock")) return false;
    return true;
}

// Finds where the provider module lies in memory: begin and end bound its addresses, and base is
// what offsets are counted from. A module that is not loaded gives the default span.
ModuleSpan ProviderModuleSpan() {
    ModuleSpan span;
#ifdef _WIN32
    // The loaded image is one span from its base, as long as its headers say.
    const HMODULE m = GetModuleHandleA(MV_PROVIDER_MODULE);
    if (m == nullptr) return span;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(m);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(m) + dos->e_lfanew);
    span.base = span.begin = reinterpret_cast<uintptr_t>(m);
    span.end = span.begin + nt->OptionalHeader.SizeOfImage;
    return span;
#else
    // RTLD_NOLOAD yields a handle only if the module is already loaded, so asking does not load
    // it. The handle still counts as a reference, which the dlclose below returns.
    void* h = dlopen(MV_PROVIDER_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return span;
    void* sym = dlsym(h, "DllGetClassObject");
    Dl_info info;
    // An exported function serves as an address known to lie inside the module; dladdr turns it
    // into the load base, and the walk below uses it to recognise the right module.
    if (sym && dladdr(sym, &info)) {
        span.base = reinterpret_cast<uintptr_t>(info.dli_fbase);
        struct Find {
            uintptr_t pc;
            ModuleSpan* span;
        } find{reinterpret_cast<uintptr_t>(sym), &span};
        dl_iterate_phdr(
            [](dl_phdr_info* i, size_t, void* data) -> int {
                auto* f = static_cast<Find*>(data);
                uintptr_t lo = UINTPTR_MAX, hi = 0;
                for (int k = 0; k < i->dlpi_phnum; ++k) {
                    // Only loadable segments occupy memory. With a load address of 0x7000 and
                    // segments at 0x0 of size 0x1000 and at 0x2000 of size 0x1500, the span
                    // becomes 0x7000 up to but not including 0xa500.
                    if (i->dlpi_phdr[k].p_type != PT_LOAD) continue;
                    lo = std::min<uintptr_t>(lo, i->dlpi_addr + i->dlpi_phdr[k].p_vaddr);
                    hi = std::max<uintptr_t>(hi, i->dlpi_addr + i->dlpi_phdr[k].p_vaddr + i->dlpi_phdr[k].p_memsz);
                }
                // Returning 0 moves on to the next loaded object, and the 1 below ends the walk.
                // An object without loadable segments is passed over here too, as lo is still the
                // maximum.
                if (f->pc < lo || f->pc >= hi) return 0;
                f->span->begin = lo;
                f->span->end = hi;
                return 1;
            },
            &find);
    }
    dlclose(h);
    return span;
#endif
}

// Hashes only the frames inside the module, as offsets from its base, so the same path gives the
// same signature wherever the module is loaded. At most max offsets go to out, but written
// receives the full number of module frames: five frames with max 3 store three and report 5, so a
// caller must limit the count before reading out.
uint64_t ModuleSignature(void* const* frames, int n, const ModuleSpan& module, uintptr_t* out, int max,
                         int* written) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (!module.Contains(frames[i])) continue;
        const uintptr_t off = reinterpret_cast<uintptr_t>(frames[i]) - module.base;
        for (int b = 0; b < static_cast<int>(sizeof off); ++b) {
            h ^= (off >> (8 * b)) & 0xff;
            h *= 1099511628211ull;
        }
        if (k < max) out[k] = off;
        ++k;
    }
    if (written) *written = k;
    return h;
}

// Joins the offsets in the order given: 0x10 and 0x2a become "+0x10<+0x2a".
std::string OffsetsText(const uintptr_t* offsets, int n) {
    std::string out;
    char b[32];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s+0x%lx", i ? "<" : "", static_cast<unsigned long>(offsets[i]));
        out += b;
    }
    return out;
}

// Points are numbered from 1, and signatures[n - 1] belongs to point n. Each distinct signature
// contributes its first and last point: A, B, A, A, C gives 1, 2, 4 and 5. Points beyond the
// signatures, up to count, are sampled at even steps.
PointChoice ChoosePoints(const std::vector<uint64_t>& signatures, unsigned count) {
    std::unordered_map<uint64_t, std::pair<unsigned, unsigned>> places;  // first, last
    for (unsigned n = 1; n <= signatures.size(); ++n) {
        auto [it, added] = places.try_emplace(signatures[n - 1], n, n);
        // try_emplace leaves an existing entry alone, so the first point stays and only the last
        // one moves.
        if (!added) it->second.second = n;
    }
    PointChoice c;
    c.signatures = places.size();
    for (auto& [sig, at] : places) {
        c.points.push_back(at.first);
        if (at.second != at.first) c.points.push_back(at.second);
    }
    // The hash map has no useful order. No point can appear twice, since each has a single
    // signature and an equal first and last is added once.
    std::sort(c.points.begin(), c.points.end());
    const unsigned signed_ = static_cast<unsigned>(signatures.size());
    if (count > signed_) {
        constexpr unsigned kTailRuns = 100;
        // Rounding up keeps the sample to at most 100 points. With 5 signatures and a count of 256
        // the stride is 350 / 100 = 3, giving 6, 9 and so on to 255; the final point, 256, is then
        // added separately.
        const unsigned stride = std::max(1u, (count - signed_ + kTailRuns - 1) / kTailRuns);
        for (unsigned n = signed_ + 1; n <= count; n += stride) c.points.push_back(n);
        if (c.points.back() != count) c.points.push_back(count);
    }
    return c;
}

void ReliabilityFixture::SetUp() {
    // An extension reads the migration's progress every few milliseconds instead of seconds.
    mvtest::SetEnv("MV_EXTEND_POLL_MS", "2");
    TreeFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so it has to be checked
    // before going on.
    if (HasFatalFailure()) return;
    SetScenario(DefaultScenario());
    // Taken after the scenario is in place, so that blocks the set-up itself keeps are not counted
    // as leaks later.
    m_baseline = comrt_TestLiveBlocks();
}

// Resets the allocation failure setting before unloading, so that it does not carry over into the
// unload. Both checks are non-fatal, so a live object and a leaked block are reported together.
void ReliabilityFixture::UnloadAndCheck(const std::string& context) {
    comrt_TestResetAllocFailure();
    EXPECT_EQ(S_OK, Unload()) << context << ": objects of the module still live after unload";
    EXPECT_EQ(m_baseline, comrt_TestLiveBlocks()) << context << ": CoTaskMem blocks leaked";
}

// Compares registry and tree in both directions. The mark must lie before the first object was
// added, otherwise older objects would look unregistered.
void ReliabilityFixture::CheckRegistry(const std::string& context) {
    // Read before the walk, so that nothing the walk itself traces is counted.
    const std::string trace = TraceSinceMark();
    auto reg = RegisteredFromTrace(trace);
    auto walk = Walk(HwProvider());
    // Data an object builds from further library replies (identification, extents) may be
    // missing after a failed refresh until the next one; the objects and their ids may not.
    if (walk.where != "GetIdentificationData" && walk.where != "QueryExtents") {
        // Stops here because a walk that failed may lack ids, and each of those would be reported
        // below as missing from the tree.
        ASSERT_EQ(S_OK, walk.hr) << context << ": the tree cannot be walked: " << walk.where << " fails";
    }
    for (auto& [id, type] : reg)
        EXPECT_TRUE(walk.ids.count(id)) << context << ": object " << id << " of type " << type
                                        << " is registered but not in the tree";
    for (auto& [id, type] : walk.ids) {
        EXPECT_TRUE(reg.count(id)) << context << ": object " << id << " of type " << type
                                   << " is in the tree but not registered";
    }
}

}  // namespace rel
