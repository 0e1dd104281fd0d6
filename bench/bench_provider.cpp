// The provider's operations over the simulated array, each beside the floor: the same library
// queries made directly (a replay of the operation's own journal).
#include <benchmark/benchmark.h>

#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>
#include <vds/vds.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "harness.h"
#include "registry.h"
#include "results.h"
#include "scenarios.h"

namespace bench {

namespace {

// One simulated array to run against. The key goes into benchmark and journal names and is handed
// on with the JSON when the array is chosen, so two different arrays must not share a key.
struct Scenario {
    std::string key;
    std::string json;
};

Scenario Named(const std::string& key, const Shape& shape) { return {key, ScenarioJson(shape)}; }

// Formats the code as eight hex digits, so E_FAIL reads 0x80004005. The cast is there because
// HRESULT is signed while %X takes an unsigned value.
std::string Hr(HRESULT hr) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
    return b;
}

// The journal of one operation, recorded once per benchmark name.
std::map<std::string, std::vector<LibraryCall>>& Journals() {
    static std::map<std::string, std::vector<LibraryCall>> j;
    return j;
}

// Runs op once under the journal (untimed) the first time a benchmark asks; returns its calls.
const std::vector<LibraryCall>& Record(const std::string& name, const std::function<void()>& op) {
    auto it = Journals().find(name);
    if (it != Journals().end()) return it->second;
    JournalScope scope;
    op();
    auto calls = scope.Calls();
    // The histogram has to be taken before the next line moves the calls away.
    CallHistograms()[name] = Histogram(calls);
    return Journals()[name] = std::move(calls);
}

// Both strings were allocated by the provider for its caller, so the caller frees them.
// CoTaskMemFree ignores null, so a string left unset needs no check; the other cleanup code here
// relies on that too.
void FreeSubsystemProp(VDS_SUB_SYSTEM_PROP& p) {
    CoTaskMemFree(p.pwszFriendlyName);
    CoTaskMemFree(p.pwszIdentification);
}

// Frees the nested allocations from the inside out: first the buffers each array element points
// to, then the array itself. Freeing an array first would lose the pointers its elements hold.
// With a zero count the loop does nothing and the array pointer may be null.
void FreeLunInfo(VDS_LUN_INFORMATION& info) {
    CoTaskMemFree(info.m_szVendorId);
    CoTaskMemFree(info.m_szProductId);
    CoTaskMemFree(info.m_szProductRevision);
    CoTaskMemFree(info.m_szSerialNumber);
    for (ULONG i = 0; i < info.m_deviceIdDescriptor.m_cIdentifiers; ++i)
        CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers[i].m_rgbIdentifier);
    CoTaskMemFree(info.m_deviceIdDescriptor.m_rgIdentifiers);
    for (ULONG i = 0; i < info.m_cInterconnects; ++i) {
        CoTaskMemFree(info.m_rgInterconnects[i].m_pbPort);
        CoTaskMemFree(info.m_rgInterconnects[i].m_pbAddress);
    }
    CoTaskMemFree(info.m_rgInterconnects);
}

// ---------------------------------------------------------------------------------------------
// Load and discovery: LoadLibrary .. OnLoad (initialise, discover, build every tree), then
// OnUnload and FreeLibrary.

void Discovery(benchmark::State& state, const Scenario& sc) {
    const std::string name = "provider/discovery/" + sc.key;
    try {
        DropSession();
        Machine::Get().WriteConfig(0);
        Machine::Get().UseScenario(sc.key, sc.json);
        // Stays S_OK when the journal already exists, since the lambda is not run again; the timed
        // loop then does its own check.
        HRESULT first = S_OK;
        auto& calls = Record(name, [&] {
            Provider p;
            first = p.Load();
            p.Unload();
        });
        if (FAILED(first)) {
            state.SkipWithError(("OnLoad failed " + Hr(first)).c_str());
            return;
        }
        for (auto _ : state) {
            // Constructed inside the loop, so creating and destroying the provider count towards
            // the time as well. Unload runs before the result is examined, so a failed load is
            // still followed by its unload.
            Provider p;
            HRESULT hr = p.Load();
            p.Unload();
            if (FAILED(hr)) {
                state.SkipWithError(("OnLoad failed " + Hr(hr)).c_str());
                break;
            }
        }
        state.counters["calls"] = static_cast<double>(calls.size());
    } catch (std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The floor of an operation: its journal replayed. Runs after the provider's benchmark of the
// same operation (which recorded the journal).
void Floor(benchmark::State& state, const Scenario& sc, const std::string& op, bool needSession) {
    try {
        auto it = Journals().find("provider/" + op);
        if (it == Journals().end()) {
            state.SkipWithError("no floor: the provider's operation failed or did not run");
            return;
        }
        // An ordinary operation was recorded with a provider already loaded, so the same state is
        // set up here. The journal of a discovery contains the loading and unloading calls
        // themselves, so it is replayed with no session in place.
        if (needSession) Session(sc.key, sc.json, 0);
        else {
            DropSession();
            Machine::Get().UseScenario(sc.key, sc.json);
        }
        Replay replay(it->second);
        int mismatches = 0;
        for (auto _ : state) mismatches += replay.Run();
        state.counters["calls"] = static_cast<double>(replay.Replayed());
        state.counters["not_replayed"] = static_cast<double>(replay.Skipped());
        if (mismatches) state.counters["status_mismatches"] = mismatches;
    } catch (std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// An operation on the loaded provider (tracing off); op returns its HRESULT.
void OnProvider(benchmark::State& state, const Scenario& sc, const std::string& opName,
                const std::function<HRESULT(Provider&)>& op) {
    const std::string name = "provider/" + opName;
    try {
        Provider& p = Session(sc.key, sc.json, 0);
        HRESULT first = S_OK;
        // After the erase in the failure branch below, this reference no longer points to
        // anything, so that branch must return before the call count is read.
        auto& calls = Record(name, [&] { first = op(p); });
        if (FAILED(first)) {
            // No floor for an operation that does not work (yet); a failed change may also
            // have left the array different from its scenario.
            Journals().erase(name);
            Machine::Get().Dirty();
            state.SkipWithError((opName + " failed " + Hr(first)).c_str());
            return;
        }
        for (auto _ : state) {
            HRESULT hr = op(p);
            if (FAILED(hr)) {
                state.SkipWithError((opName + " failed " + Hr(hr)).c_str());
                break;
            }
        }
        state.counters["calls"] = static_cast<double>(calls.size());
    } catch (std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Enumerating every object of a kind and reading its properties.

HRESULT EnumSubsystems(Provider& p) {
    for (auto& s : p.SubSystems()) {
        VDS_SUB_SYSTEM_PROP prop{};
        HRESULT hr = s->GetProperties(&prop);
        if (FAILED(hr)) return hr;
        FreeSubsystemProp(prop);
    }
    return S_OK;
}

HRESULT EnumControllers(Provider& p) {
    for (auto& s : p.SubSystems()) {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = s->QueryControllers(&e);
        if (FAILED(hr)) return hr;
        for (auto& c : As<IVdsController>(Drain(e), IID_IVdsController)) {
            VDS_CONTROLLER_PROP prop{};
            // Assigning inside the test keeps the failing code in hr, so that the return passes on
            // the real reason.
            if (FAILED(hr = c->GetProperties(&prop))) return hr;
            // Ports are numbered from 0 up to one less than the count in the controller's
            // properties. A port whose properties cannot be read is passed over and does not fail
            // the walk; its strings are freed only after a successful call.
            for (SHORT port = 0; port < prop.sNumberOfPorts; ++port) {
                VDS_PORT_PROP pp{};
                if (SUCCEEDED(c->GetPortProperties(port, &pp))) {
                    CoTaskMemFree(pp.pwszFriendlyName);
                    CoTaskMemFree(pp.pwszIdentification);
                }
            }
            CoTaskMemFree(prop.pwszFriendlyName);
            CoTaskMemFree(prop.pwszIdentification);
        }
    }
    return S_OK;
}

// Reads both the properties and the extents of each drive. The extents come back as one block
// holding n entries without inner pointers, so a single free is enough.
HRESULT EnumDrives(Provider& p) {
    for (auto& s : p.SubSystems()) {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = s->QueryDrives(&e);
        if (FAILED(hr)) return hr;
        for (auto& d : As<IVdsDrive>(Drain(e), IID_IVdsDrive)) {
            VDS_DRIVE_PROP prop{};
            if (FAILED(hr = d->GetProperties(&prop))) return hr;
            CoTaskMemFree(prop.pwszFriendlyName);
            CoTaskMemFree(prop.pwszIdentification);
            VDS_DRIVE_EXTENT* ext = nullptr;
            LONG n = 0;
            if (FAILED(hr = d->QueryExtents(&ext, &n))) return hr;
            CoTaskMemFree(ext);
        }
    }
    return S_OK;
}

// Each LUN costs two queries, its properties and its identification data. The second returns a
// nested structure, hence the separate helper to free it.
HRESULT EnumLuns(Provider& p) {
    for (auto& s : p.SubSystems()) {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = s->QueryLuns(&e);
        if (FAILED(hr)) return hr;
        for (auto& l : As<IVdsLun>(Drain(e), IID_IVdsLun)) {
            VDS_LUN_PROP prop{};
            if (FAILED(hr = l->GetProperties(&prop))) return hr;
            CoTaskMemFree(prop.pwszFriendlyName);
            CoTaskMemFree(prop.pwszIdentification);
            CoTaskMemFree(prop.pwszUnmaskingList);
            VDS_LUN_INFORMATION info{};
            if (FAILED(hr = l->GetIdentificationData(&info))) return hr;
            FreeLunInfo(info);
        }
    }
    return S_OK;
}

// Goes one level deeper than the LUN walk: subsystem, LUN, plex. The plex properties carry no
// strings, so only the extent block has to be freed.
HRESULT EnumPlexes(Provider& p) {
    for (auto& s : p.SubSystems()) {
        IEnumVdsObject* e = nullptr;
        HRESULT hr = s->QueryLuns(&e);
        if (FAILED(hr)) return hr;
        for (auto& l : As<IVdsLun>(Drain(e), IID_IVdsLun)) {
            IEnumVdsObject* pe = nullptr;
            if (FAILED(hr = l->QueryPlexes(&pe))) return hr;
            for (auto& x : As<IVdsLunPlex>(Drain(pe), IID_IVdsLunPlex)) {
                VDS_LUN_PLEX_PROP prop{};
                if (FAILED(hr = x->GetProperties(&prop))) return hr;
                VDS_DRIVE_EXTENT* ext = nullptr;
                LONG n = 0;
                if (FAILED(hr = x->QueryExtents(&ext, &n))) return hr;
                CoTaskMemFree(ext);
            }
        }
    }
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Sizing, creation and deletion, masking: on the first subsystem.

CComPtr<IVdsSubSystem> FirstSubsystem(Provider& p) {
    auto subs = p.SubSystems();
    return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
}

HRESULT MaxLunSize(Provider& p) {
    auto s = FirstSubsystem(p);
    if (!s) return E_UNEXPECTED;
    VDS_HINTS hints{};
    ULONGLONG size = 0;
    HRESULT hr = s->QueryMaxLunCreateSize(VDS_LT_PARITY, nullptr, 0, &hints, &size);
    // A size of zero counts as a failure even though the call succeeded, because it would mean the
    // array has no room and the query had nothing to work out. The largest array is left out of
    // this benchmark for that reason.
    if (SUCCEEDED(hr) && size == 0) return E_UNEXPECTED;
    return hr;
}

// Creates a LUN of 4 GiB (4 << 30 = 4294967296 bytes) and deletes it again, so a successful run
// leaves the array ready for the next one. The drive list is null with a count of 0, so no
// particular drives are asked for.
HRESULT CreateAndDelete(Provider& p) {
    auto s = FirstSubsystem(p);
    if (!s) return E_UNEXPECTED;
    VDS_HINTS hints{};
    // A writable array and not a literal, because the parameter is a pointer to non-const
    // characters.
    wchar_t none[] = L"";
    CComPtr<IVdsAsync> async;
    HRESULT hr = s->CreateLun(VDS_LT_PARITY, 4ull << 30, nullptr, 0, none, &hints, &async);
    if (FAILED(hr)) return hr;
    HRESULT result = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    // Two results come back: the return value tells whether the wait worked, and result tells
    // whether the creation did. Both must succeed before the output may be read.
    hr = async->Wait(&result, &out);
    if (FAILED(hr)) return hr;
    if (FAILED(result)) return result;
    if (out.cl.pLunUnk == nullptr) return E_POINTER;
    CComPtr<IVdsLun> lun;
    hr = out.cl.pLunUnk->QueryInterface(IID_IVdsLun, reinterpret_cast<void**>(&lun));
    // The output holds a reference of its own. It is released before the query's result is
    // checked, so it is given back on the failure path too; on success the smart pointer keeps the
    // LUN alive.
    out.cl.pLunUnk->Release();
    if (FAILED(hr)) return hr;
    return lun->Delete();
}

// A failed query and an empty list both give an empty pointer, so the caller cannot tell them
// apart and reports E_UNEXPECTED for either.
CComPtr<IVdsLun> FirstLun(Provider& p) {
    auto s = FirstSubsystem(p);
    if (!s) return {};
    IEnumVdsObject* e = nullptr;
    if (FAILED(s->QueryLuns(&e))) return {};
    auto luns = As<IVdsLun>(Drain(e), IID_IVdsLun);
    return luns.empty() ? CComPtr<IVdsLun>() : luns[0];
}

// Grants the first LUN to n initiators without LMM entries, then takes it back from them.
HRESULT MaskAndUnmask(Provider& p, int n) {
    auto lun = FirstLun(p);
    if (!lun) return E_UNEXPECTED;
    VDS_LUN_PROP prop{};
    HRESULT hr = lun->GetProperties(&prop);
    if (FAILED(hr)) return hr;
    // The list is copied before the strings are freed, with null taken as an empty list. This copy
    // is what the second SetMask puts back.
    std::wstring before = prop.pwszUnmaskingList ? prop.pwszUnmaskingList : L"";
    CoTaskMemFree(prop.pwszFriendlyName);
    CoTaskMemFree(prop.pwszIdentification);
    CoTaskMemFree(prop.pwszUnmaskingList);
    std::wstring list = before;
    for (int i = 0; i < n; ++i) {
        // The separator goes in only between entries. With "A" already in the list and n = 2 the
        // result is "A;X;Y"; from an empty list it is "X;Y", with no leading semicolon.
        if (!list.empty()) list += L";";
        for (char c : NewInitiator(1, i)) list += static_cast<wchar_t>(c);
    }
    hr = lun->SetMask(list.data());
    if (FAILED(hr)) return hr;
    return lun->SetMask(before.data());
}

// Deletion of the last LUN of the first subsystem (the medium array's LD 63, one of eight on its
// array, so the array stays). Between iterations, untimed, the logical drive is made again
// directly through the library and the subsystem refreshed, so that each iteration deletes a LUN.
constexpr uint32_t kDeletedLd = 63;
// 63 % 8 = 7, the array the logical drive is put back on. It has to be the array the drive came
// from, or the layout would drift away from the scenario with each remake.
constexpr uint32_t kDeletedLdArray = 63 % 8;

// Builds the parameter block from zeroes, so fields not set here are zero, and returns the
// library's status, where 0 means success. The size is passed as 8000000000 / 512 = 15625000
// units. This bypasses the provider, whose objects do not know of the new drive until a
// reenumeration.
uint32_t RemakeLd() {
    namespace P = arraylib::AddLogDrvParam;
    uint8_t b[P::kSize] = {};
    P::SetDiskArrayId(b, kDeletedLdArray);
    P::SetNumLogDrv(b, 1);
    P::SetInitMode(b, 1);
    P::SetOnline(b, 1);
    P::SetRaidLevel(b, 0x05);
    P::SetLdId(b, static_cast<uint16_t>(kDeletedLd));
    P::SetCachePolicy(b, 0x11);
    P::SetStripeSize(b, 128);
    P::SetSize(b, 8000000000ull / 512);
    return r7_addLogDrv(0, 1, 0, b, P::kSize);
}

// Takes the last LUN in enumeration order. The deletion benchmark relies on this being the LUN
// that RemakeLd makes again.
CComPtr<IVdsLun> LastLun(Provider& p) {
    auto s = FirstSubsystem(p);
    if (!s) return {};
    IEnumVdsObject* e = nullptr;
    if (FAILED(s->QueryLuns(&e))) return {};
    auto luns = As<IVdsLun>(Drain(e), IID_IVdsLun);
    return luns.empty() ? CComPtr<IVdsLun>() : luns.back();
}

// Remakes the drive first and reenumerates second, since the provider can find the LUN only once
// it is there again.
HRESULT Restore(Provider& p) {
    uint32_t st = RemakeLd();
    // Packs the library status into a failing HRESULT: a status of 5 becomes 0x80040005. Only the
    // low 16 bits are kept, but the result is a failure whatever they hold.
    if (st != 0) return 0x80040000 | (st & 0xFFFF);
    auto s = FirstSubsystem(p);
    return s ? s->Reenumerate() : E_UNEXPECTED;
}

void DeleteLun(benchmark::State& state, const Scenario& sc) {
    const std::string name = "provider/delete_lun/" + sc.key;
    try {
        Provider& p = Session(sc.key, sc.json, 0);
        HRESULT first = S_OK;
        // Tells whether Record really ran the deletion. On later calls the journal exists already
        // and the LUN is still in place, so remaking it would add a drive that is there.
        bool recorded = false;
        auto& calls = Record(name, [&] {
            auto lun = LastLun(p);
            first = lun ? lun->Delete() : E_UNEXPECTED;
            recorded = true;
        });
        if (FAILED(first)) {
            Journals().erase(name);
            Machine::Get().Dirty();
            state.SkipWithError(("Delete failed " + Hr(first)).c_str());
            return;
        }
        HRESULT hr = recorded ? Restore(p) : S_OK;
        for (auto _ : state) {
            // Looks at the outcome of the previous iteration, or of the restore before the loop.
            // Once a deletion or a restore has failed there is no LUN to count on, so the loop
            // ends and the error is reported below.
            if (FAILED(hr)) break;
            state.PauseTiming();
            // Finding the LUN is kept out of the time. It must be looked up anew in each
            // iteration, because the object from the last round stands for a deleted LUN.
            auto lun = LastLun(p);
            state.ResumeTiming();
            hr = lun ? lun->Delete() : E_UNEXPECTED;
            state.PauseTiming();
            if (SUCCEEDED(hr)) hr = Restore(p);
            state.ResumeTiming();
        }
        if (FAILED(hr)) {
            Machine::Get().Dirty();
            state.SkipWithError(("Delete or restore failed " + Hr(hr)).c_str());
        }
        state.counters["calls"] = static_cast<double>(calls.size());
    } catch (std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The floor of a deletion: its journal replayed (the deletion included), the logical drive made
// again between iterations as for the provider.
void DeleteFloor(benchmark::State& state, const Scenario& sc) {
    try {
        auto it = Journals().find("provider/delete_lun/" + sc.key);
        if (it == Journals().end()) {
            state.SkipWithError("no floor: the provider's operation failed or did not run");
            return;
        }
        Provider& p = Session(sc.key, sc.json, 0);
        Replay replay(it->second);
        uint32_t st = 0;
        int mismatches = 0;
        for (auto _ : state) {
            mismatches += replay.Run();
            state.PauseTiming();
            st = RemakeLd();
            state.ResumeTiming();
            if (st != 0) break;
        }
        // The provider's objects saw none of this: bring them back in step.
        auto s = FirstSubsystem(p);
        if (s) s->Reenumerate();
        if (st != 0) state.SkipWithError("r7_addLogDrv failed");
        state.counters["calls"] = static_cast<double>(replay.Replayed());
        state.counters["not_replayed"] = static_cast<double>(replay.Skipped());
        if (mismatches) state.counters["status_mismatches"] = mismatches;
    } catch (std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// A caller behind a refresh: another thread refreshes without pause while this one reads the
// properties of a LUN (one call, which takes the provider lock). Each iteration is one such
// call; it should never wait longer than one refresh (the work in front of it) plus its own.
void WaitBehindRefresh(benchmark::State& state, const Scenario& sc) {
    try {
        Provider& p = Session(sc.key, sc.json, 0);
        auto s = FirstSubsystem(p);
        if (!s) {
            state.SkipWithError("no subsystem");
            return;
        }
        std::atomic<bool> stop{false};
        std::atomic<int> refreshes{0};
        // The thread uses the provider and both atomics by reference, so it has to be joined
        // before they go out of scope. Destroying a thread that is still joinable would also end
        // the program, so the early return below stops and joins it as well.
        std::thread refresher([&] {
            while (!stop.load()) {
                p.Hw()->Refresh();
                refreshes.fetch_add(1);
            }
        });
        auto lun = FirstLun(p);
        if (!lun) {
            stop.store(true);
            refresher.join();
            state.SkipWithError("no LUN");
            return;
        }
        // Only a wait behind a running refresher says anything: its first refresh must be under
        // way, and over, before the first call is timed (bounded by time, not by rounds).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (refreshes.load() < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Taken just before the timed loop, so the difference afterwards counts the refreshes
        // completed while the calls were being timed. If the deadline passed first this is 0, and
        // the run is reported as an error after the thread has been joined.
        const int refreshesBefore = refreshes.load();
        double worstMs = 0, totalMs = 0;
        int waits = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            VDS_LUN_PROP prop{};
            if (SUCCEEDED(lun->GetProperties(&prop))) {
                CoTaskMemFree(prop.pwszFriendlyName);
                CoTaskMemFree(prop.pwszIdentification);
                CoTaskMemFree(prop.pwszUnmaskingList);
            }
            // Measured by hand besides the benchmark's own timing, because that gives an average
            // while the longest single wait is the figure of interest here.
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (ms > worstMs) worstMs = ms;
            totalMs += ms;
            ++waits;
        }
        const int refreshesDuring = refreshes.load() - refreshesBefore;
        stop.store(true);
        refresher.join();
        if (refreshesBefore < 1) state.SkipWithError("the refresher never finished a refresh");
        state.counters["calls"] = 0;
        state.counters["worst_ms"] = worstMs;
        state.counters["mean_ms"] = waits ? totalMs / waits : 0;
        state.counters["waits"] = waits;
        state.counters["refreshes"] = refreshesDuring;
    } catch (std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// Wall-clock time is used, so time spent blocked counts and not just processor time. With a single
// repetition there are no aggregates to show, so the plain result is reported instead.
void Register(const std::string& name, const std::function<void(benchmark::State&)>& fn, int reps) {
    benchmark::RegisterBenchmark(name.c_str(), fn)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(0.1)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(reps > 1);
}

}  // namespace

// Only registers; the benchmarks run later, in the order of registration. Each provider benchmark
// therefore comes before its floor, which needs the journal. The lambdas capture scenarios and
// names by value, because the locals here are gone by the time they run.
void RegisterProviderBenchmarks(const Options& opt) {
    std::vector<Scenario> scenarios = {Named("small", Small()), Named("medium", Medium())};
    if (!opt.quick) scenarios.push_back(Named("largest", Largest()));
    const int reps = opt.repetitions;

    for (auto& sc : scenarios) {
        // The largest array takes about a minute per discovery or refresh: one repetition, and
        // only what shows how the tree's size tells.
        const bool largest = sc.key == "largest";
        const int r = largest ? 1 : reps;
        Register("provider/discovery/" + sc.key, [sc](benchmark::State& s) { Discovery(s, sc); }, r);
        Register("library/discovery/" + sc.key, [sc](benchmark::State& s) { Floor(s, sc, "discovery/" + sc.key, false); },
                 r);
        struct Op {
            const char* name;
            std::function<HRESULT(Provider&)> fn;
        };
        // Each entry becomes a pair of benchmarks. "refresh" on the small array gives
        // "provider/refresh/small" and "library/refresh/small", and the floor finds its journal
        // under the first of these names.
        const Op ops[] = {
            {"refresh", [](Provider& p) { return p.Hw()->Refresh(); }},
            {"reenumerate", [](Provider& p) { return p.Hw()->Reenumerate(); }},
            {"subsystem_reenumerate", [](Provider& p) {
                 for (auto& s : p.SubSystems()) {
                     HRESULT hr = s->Reenumerate();
                     if (FAILED(hr)) return hr;
                 }
                 return S_OK;
             }},
            {"enumerate/subsystems", EnumSubsystems},
            {"enumerate/controllers", EnumControllers},
            {"enumerate/drives", EnumDrives},
            {"enumerate/luns", EnumLuns},
            {"enumerate/plexes", EnumPlexes},
            {"query_max_lun_create_size", MaxLunSize},
        };
        for (auto& op : ops) {
            if (largest && (std::string(op.name) == "reenumerate" || std::string(op.name) == "subsystem_reenumerate"))
                continue;
            // Every LD id of the largest array's subsystems is taken: the size there is 0, told
            // from the tree without a library call, and there is nothing to measure.
            if (largest && std::string(op.name) == "query_max_lun_create_size") continue;
            std::string opName = std::string(op.name) + "/" + sc.key;
            auto fn = op.fn;
            Register("provider/" + opName, [sc, opName, fn](benchmark::State& s) { OnProvider(s, sc, opName, fn); },
                     r);
            Register("library/" + opName, [sc, opName](benchmark::State& s) { Floor(s, sc, opName, true); }, r);
        }
    }

    // Changes, on the medium array: it has free drives, free logical-drive ids and LMM room.
    Scenario medium = Named("medium", Medium());
    // The iteration count is fixed because the remaking of the drive is untimed: a count chosen by
    // measured time would not take that work into account. Three iterations mean three deletions,
    // each followed by a restore.
    benchmark::RegisterBenchmark("provider/delete_lun/medium", [medium](benchmark::State& s) { DeleteLun(s, medium); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(reps > 1);
    benchmark::RegisterBenchmark("library/delete_lun/medium", [medium](benchmark::State& s) { DeleteFloor(s, medium); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(reps > 1);
    // Has no library counterpart, since it measures waiting for the provider's lock and records no
    // journal to replay. The longer minimum time lets the calls meet more refreshes.
    benchmark::RegisterBenchmark("provider/wait_behind_refresh/medium",
                                 [medium](benchmark::State& s) { WaitBehindRefresh(s, medium); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(3.0)
        ->Repetitions(reps)
        ->ReportAggregatesOnly(reps > 1);
    Register("provider/create_delete_lun/medium",
             [medium](benchmark::State& s) { OnProvider(s, medium, "create_delete_lun/medium", CreateAndDelete); },
             reps);
    Register("library/create_delete_lun/medium",
             [medium](benchmark::State& s) { Floor(s, medium, "create_delete_lun/medium", true); }, reps);
    // The two sizes show how the cost of masking grows with the number of initiators. The count is
    // part of the name, so each size has its own journal.
    for (int n : {1, 64}) {
        std::string opName = "set_mask_" + std::to_string(n) + "/medium";
        Register("provider/" + opName,
                 [medium, opName, n](benchmark::State& s) {
                     OnProvider(s, medium, opName, [n](Provider& p) { return MaskAndUnmask(p, n); });
                 },
                 reps);
        Register("library/" + opName, [medium, opName](benchmark::State& s) { Floor(s, medium, opName, true); }, reps);
    }

    // Scaling: discovery and refresh of one subsystem with n drives and n LUNs.
    for (int n : {16, 64, 256}) {
        // The key is "scale" plus the number, for example "scale16". The substr(5) calls below cut
        // off those five letters to get back "16" for the benchmark names.
        Scenario sc = Named("scale" + std::to_string(n), Scaling(n));
        std::string suffix = "/" + std::to_string(n);
        Register("provider/scale/discovery" + suffix, [sc](benchmark::State& s) {
            Discovery(s, sc);
            // Recorded under the scenario's own name by Discovery; alias it for the floor.
            Journals()["provider/scale/discovery/" + sc.key.substr(5)] = Journals()["provider/discovery/" + sc.key];
        }, reps);
        Register("library/scale/discovery" + suffix,
                 [sc](benchmark::State& s) { Floor(s, sc, "scale/discovery/" + sc.key.substr(5), false); }, reps);
        std::string opName = "scale/refresh" + suffix;
        Register("provider/" + opName, [sc, opName](benchmark::State& s) {
            OnProvider(s, sc, opName, [](Provider& p) { return p.Hw()->Refresh(); });
        }, reps);
        Register("library/" + opName, [sc, opName](benchmark::State& s) { Floor(s, sc, opName, true); }, reps);
    }
}

// ---------------------------------------------------------------------------------------------
// Interleaved pairs: an operation and its floor one after the other, the order swapped every
// pair (A B, B A, A B, ...), so that whatever the machine does meanwhile falls on both alike.

namespace {

// Returns the average nanoseconds per call over one unbroken run, so times must be at least 1.
double TimeNs(const std::function<void()>& fn, int times) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i) fn();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / times;
}

// Depends on a journal recorded earlier by the benchmark of the same operation. Without one, or
// with an empty one, there is no floor to compare with and no result is added.
void Pair(const std::string& op, const Scenario& sc, bool discovery, int pairs) {
    auto it = Journals().find("provider/" + op);
    if (it == Journals().end() || it->second.empty()) return;
    Paired result;
    result.calls = static_cast<double>(it->second.size());
    std::map<std::string, int> least = LeastRecordReads(sc.json);
    double leastCalls = 0;
    for (auto& kv : least) leastCalls += kv.second;
    // The controllers' list and revision record, and the calls that are not record reads
    // (initialisation, discovery, the end) are needed once each.
    leastCalls += 2.0 * least["r7_getSubsystemInfo"];
    for (auto& c : it->second)
        if (!IsRecordRead(c.name)) leastCalls += 1;
    result.leastCalls = leastCalls;

    Replay replay(it->second);
    std::function<void()> provider, floor;
    // The same split as for the floors: a discovery loads its own provider with no session open,
    // while a refresh runs on the shared session. Both lambdas may hold references because they
    // are used only within this function.
    if (discovery) {
        DropSession();
        Machine::Get().WriteConfig(0);
        Machine::Get().UseScenario(sc.key, sc.json);
        provider = [] {
            Provider p;
            p.Load();
            p.Unload();
        };
        floor = [&replay] { replay.Run(); };
    } else {
        Provider& p = Session(sc.key, sc.json, 0);
        provider = [&p] { p.Hw()->Refresh(); };
        floor = [&replay] { replay.Run(); };
    }
    // Enough repeats that one sample lasts 20 ms or so.
    const double once = TimeNs(provider, 1);
    // A provider call of 3 ms gives 20 / 3, cut to 6 repeats; one of 20 ms or more gives 1. Taking
    // at least 1000 ns as the divisor caps the count at 20000. The floor uses the same count, so
    // its samples are shorter when it is the faster side.
    const int times = once >= 20e6 ? 1 : static_cast<int>(20e6 / std::max(once, 1e3));
    for (int i = 0; i < pairs; ++i) {
        double a, b;
        if (i % 2 == 0) {
            a = TimeNs(provider, times);
            b = TimeNs(floor, times);
        } else {
            b = TimeNs(floor, times);
            a = TimeNs(provider, times);
        }
        result.providerNs.push_back(a);
        result.floorNs.push_back(b);
        // Each ratio compares two samples taken next to each other, so slow changes in the
        // machine's speed largely cancel out. A value above 1 means the provider took longer than
        // its floor.
        result.ratios.push_back(a / b);
    }
    PairResults().emplace_back(op, std::move(result));
}

}  // namespace

// Has to run after the registered benchmarks, whose journals it replays; operations without a
// journal are passed over. An exception ends the remaining pairs, but the results already gathered
// are kept.
void RunPairs(const Options& opt) {
    std::vector<Scenario> scenarios = {Named("small", Small()), Named("medium", Medium())};
    if (!opt.quick) scenarios.push_back(Named("largest", Largest()));
    try {
        for (auto& sc : scenarios) {
            Pair("discovery/" + sc.key, sc, true, opt.pairs);
            Pair("refresh/" + sc.key, sc, false, opt.pairs);
        }
        for (int n : {16, 64, 256}) {
            Scenario sc = Named("scale" + std::to_string(n), Scaling(n));
            // Uses find and not the index operator, so a discovery that was never recorded does
            // not leave an empty journal behind. The copy gives Pair the name it looks for:
            // "scale16" is stored under "provider/scale/discovery/16".
            auto recorded = Journals().find("provider/discovery/" + sc.key);
            if (recorded != Journals().end())
                Journals()["provider/scale/discovery/" + std::to_string(n)] = recorded->second;
            Pair("scale/discovery/" + std::to_string(n), sc, true, opt.pairs);
            Pair("scale/refresh/" + std::to_string(n), sc, false, opt.pairs);
        }
    } catch (std::exception& e) {
        std::fprintf(stderr, "bench: pairs: %s\n", e.what());
    }
    // Outside the try block, so the session is dropped even when the pairs ended early.
    DropSession();
}

}  // namespace bench
