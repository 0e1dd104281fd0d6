#include "session.h"

#include "lexer.h"
#include "objects.h"
#include "table.h"
#include "units.h"

#include <vds/errors.h>
#include <vds/names.h>

#include <comrt/win.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

namespace vdsraid {

namespace {
bool ModuleFileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
}  // namespace

using json = nlohmann::ordered_json;

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_waiting{false};
std::atomic<int> g_interrupts{0};

const char* StatusWord(int status) {
    switch (status) {
        case 1: return "Online";
        case 2: return "Not Ready";
        case 4: return "Offline";
        case 5: return "Failed";
        case 8: return "Removed";
        case 9: return "Partially Managed";
        default: return "Unknown";
    }
}

const char* HealthWord(int health) {
    switch (health) {
        case VDS_H_HEALTHY: return "Healthy";
        case VDS_H_REBUILDING: return "Rebuilding";
        case VDS_H_STALE: return "Stale";
        case VDS_H_FAILING: return "Failing";
        case VDS_H_FAILING_REDUNDANCY: return "Failing Redundancy";
        case VDS_H_FAILED_REDUNDANCY: return "Failed Redundancy";
        case VDS_H_FAILED_REDUNDANCY_FAILING: return "Failed Redundancy Failing";
        case VDS_H_FAILED: return "Failed";
        case VDS_H_REPLACED: return "Replaced";
        case VDS_H_PENDING_FAILURE: return "Pending Failure";
        case VDS_H_DEGRADED: return "Degraded";
        default: return "Unknown";
    }
}

const char* LunTypeWord(int type) {
    switch (type) {
        case VDS_LT_SIMPLE: return "Simple";
        case VDS_LT_SPAN: return "Span";
        case VDS_LT_STRIPE: return "Stripe";
        case VDS_LT_MIRROR: return "Mirror";
        case VDS_LT_PARITY: return "Parity";
        case VDS_LT_DEFAULT: return "Default";
        case VDS_LT_FAULT_TOLERANT: return "Fault Tolerant";
        case VDS_LT_NON_FAULT_TOLERANT: return "Non Fault Tolerant";
        default: return "Unknown";
    }
}

namespace {

std::string Meaning(HRESULT hr) {
    if (hr == VDS_E_NOT_SUPPORTED) return "not supported by this provider";
    const vds::HResultInfo* e = vds::FindHResult(hr);
    return e ? e->meaning : "unknown result code";
}

}  // namespace

std::string ErrorLine(const std::string& command, HRESULT hr) {
    const vds::HResultInfo* e = vds::FindHResult(hr);
    if (!e) return command + ": " + vds::HResultHex(hr) + ": " + Meaning(hr) + ".";
    return command + ": " + e->name + " (" + vds::HResultHex(hr) + "): " + Meaning(hr) + ".";
}

namespace {

template <typename T, typename Info>
struct Entry {
    ComPtr<T> itf;
    Info info;
};
template <typename T, typename Info>
using Entries = std::vector<Entry<T, Info>>;

template <typename T, typename Info>
HRESULT Load(IEnumVdsObject* e, const IID& iid, Entries<T, Info>* out) {
    std::vector<ComPtr<T>> items;
    HRESULT hr = Collect(e, iid, &items);
    if (FAILED(hr)) return hr;
    out->clear();
    for (auto& it : items) {
        Entry<T, Info> entry;
        entry.itf = it;
        hr = GetInfo(it.Get(), &entry.info);
        if (FAILED(hr)) return hr;
        out->push_back(std::move(entry));
    }
    return S_OK;
}

template <typename E>
std::optional<size_t> IndexOf(const E& entries, const std::optional<GUID>& id) {
    if (!id) return std::nullopt;
    for (size_t i = 0; i < entries.size(); ++i)
        if (IsEqualGUID(entries[i].info.id, *id)) return i;
    return std::nullopt;
}

const char* ObjWord(Obj o) {
    switch (o) {
        case Obj::Provider: return "provider";
        case Obj::Subsystem: return "subsystem";
        case Obj::Controller: return "controller";
        case Obj::Port: return "port";
        case Obj::Drive: return "drive";
        case Obj::Lun: return "lun";
        default: return "";
    }
}

const char* ObjTitle(Obj o) {
    switch (o) {
        case Obj::Provider: return "Provider";
        case Obj::Subsystem: return "Subsystem";
        case Obj::Controller: return "Controller";
        case Obj::Port: return "Port";
        case Obj::Drive: return "Drive";
        case Obj::Lun: return "LUN";
        default: return "";
    }
}

std::string CommandName(const Command& c) {
    switch (c.verb) {
        case Verb::List: return std::string("list ") + ObjWord(c.obj) + "s";
        case Verb::Select: return std::string("select ") + ObjWord(c.obj);
        case Verb::Detail: return std::string("detail ") + ObjWord(c.obj);
        case Verb::Create: return "create lun";
        case Verb::Extend: return "extend lun";
        case Verb::Shrink: return "shrink lun";
        case Verb::Delete: return "delete lun";
        case Verb::Unmask: return "unmask lun";
        case Verb::SetFlag: return "setflag drive";
        case Verb::Online: return std::string("online ") + ObjWord(c.obj);
        case Verb::Offline: return std::string("offline ") + ObjWord(c.obj);
        case Verb::Replace: return "replace";
        case Verb::Reenumerate: return c.obj == Obj::Drive ? "reenumerate drives" : "reenumerate subsystems";
        case Verb::Refresh: return "refresh provider";
        case Verb::Maintenance: return std::string("maintenance ") + ObjWord(c.obj);
        case Verb::FlushCache: return "flushcache controller";
        case Verb::InvalidateCache: return "invalidatecache controller";
        case Verb::Reset: return "reset controller";
        case Verb::Associate: return "associate controllers";
        case Verb::Dissociate: return "dissociate controllers";
        case Verb::AddPlex: return "add plex";
        case Verb::BreakPlex: return "break";
        case Verb::Recover: return "recover lun";
        case Verb::Automagic: return c.autoMode == Command::Auto::Apply ? "automagic apply" : "automagic";
        case Verb::Query: return c.query == Command::QueryKind::MaxSize ? "query maxsize" : "query maxextend";
        case Verb::ProviderCmd: return c.registerModule ? "provider register" : "provider unregister";
        case Verb::Help: return "help";
        case Verb::Rem: return "rem";
        case Verb::Exit: return "exit";
    }
    return "command";
}

std::string Indexes(const std::vector<size_t>& v) {
    std::string s;
    for (size_t i : v) s += (s.empty() ? "" : ", ") + std::to_string(i);
    return s.empty() ? "none" : s;
}

}  // namespace

struct Session::Impl {
    vdshost::Service& svc;
    Options opt;
    std::ostream& out;
    std::ostream& err;
    std::string name;  // of the running command

    std::optional<GUID> fProvider, fSubsystem, fController, fDrive, fLun;
    std::optional<int> fPort;
    std::map<std::string, std::string> hints;  // automagic flag -> value
    bool providersReady = false;
    bool implicitFocusDone = false;

    Impl(vdshost::Service& s, Options o, std::ostream& os, std::ostream& es) : svc(s), opt(std::move(o)), out(os), err(es) {}

    // ---- reporting
    int Fail(HRESULT hr) {
        if (opt.json) {
            json e = {{"command", name},
                      {"name", vds::HResultName(hr)},
                      {"hresult", static_cast<uint32_t>(hr)},
                      {"message", Meaning(hr)}};
            out << json{{"error", e}}.dump() << "\n";
        } else {
            err << ErrorLine(name, hr) << "\n";
        }
        return kExitFailure;
    }
    int Usage(const std::string& msg, int status = kExitUsage) {
        if (opt.json)
            out << json{{"error", {{"command", name}, {"name", "USAGE"}, {"hresult", nullptr}, {"message", msg}}}}.dump()
                << "\n";
        else
            err << name << ": " << msg << "\n";
        return status;
    }
    int Print(const std::string& text, const json& doc) {
        if (opt.json)
            out << doc.dump() << "\n";
        else
            out << text;
        return kExitOk;
    }
    json Done(HRESULT hr = S_OK) { return {{"result", vds::HResultName(hr)}, {"hresult", static_cast<uint32_t>(hr)}}; }

    // ---- providers
    int EnsureProviders() {
        if (providersReady) return kExitOk;
        std::vector<vdshost::RegisteredProvider> regs;
        HRESULT hr = vdshost::ReadProviders(&regs);
        if (FAILED(hr)) return Fail(hr);
        if (regs.empty()) {
            // A fresh machine: install the provider built beside vdsraid, as its installer would.
            if (opt.defaultModule.empty() || !ModuleFileExists(opt.defaultModule)) {
                return Usage("no hardware provider is registered and the provider module " +
                                 (opt.defaultModule.empty() ? std::string("(none)") : opt.defaultModule) +
                                 " is missing; build it, or register one with \"provider register PATH\"",
                             kExitFailure);
            }
            hr = svc.RegisterModule(opt.defaultModule);
            if (FAILED(hr)) return Fail(hr);
            err << "vdsraid: registered the hardware provider " << opt.defaultModule << "\n";
        }
        if (!svc.ProvidersLoaded()) {
            hr = svc.ReloadProviders();
            if (FAILED(hr)) return Fail(hr);
        }
        ReportLoadFailures();
        providersReady = true;
        if (svc.Providers().empty() && !svc.Failures().empty()) {
            // Reported just above, once; later commands find no provider and say so.
            return kExitFailure;
        }
        if (!implicitFocusDone) {
            implicitFocusDone = true;
            ImplicitFocus();
        }
        return kExitOk;
    }
    void ReportLoadFailures() {
        for (const auto& f : svc.Failures())
            err << ErrorLine("vdsraid: provider " + comrt::Narrow(f.reg.name) + " (" + f.step + ")", f.hr) << "\n";
    }
    void ImplicitFocus() {
        if (svc.Providers().size() != 1) return;
        Entries<IVdsSubSystem, SubsystemInfo> subs;
        std::vector<size_t> owner;
        if (FAILED(Subsystems(&subs, &owner)) || subs.size() != 1) return;
        ProviderInfo pi;
        if (FAILED(GetInfo(svc.Providers()[0].provider.Get(), &pi))) return;
        fProvider = pi.id;
        fSubsystem = subs[0].info.id;
    }

    HRESULT Providers(Entries<IVdsProvider, ProviderInfo>* out) {
        out->clear();
        for (const auto& lp : svc.Providers()) {
            Entry<IVdsProvider, ProviderInfo> e;
            e.itf = lp.provider;
            HRESULT hr = GetInfo(lp.provider.Get(), &e.info);
            if (FAILED(hr)) return hr;
            out->push_back(std::move(e));
        }
        return S_OK;
    }
    // Every subsystem of every provider, numbered across providers in provider order.
    HRESULT Subsystems(Entries<IVdsSubSystem, SubsystemInfo>* subs, std::vector<size_t>* owner) {
        subs->clear();
        owner->clear();
        for (size_t p = 0; p < svc.Providers().size(); ++p) {
            const auto& lp = svc.Providers()[p];
            if (!lp.hwProvider) continue;
            ComPtr<IEnumVdsObject> e;
            HRESULT hr = lp.hwProvider->QuerySubSystems(e.Out());
            if (FAILED(hr)) return hr;
            Entries<IVdsSubSystem, SubsystemInfo> list;
            hr = Load(e.Get(), IID_IVdsSubSystem, &list);
            if (FAILED(hr)) return hr;
            for (auto& s : list) {
                subs->push_back(std::move(s));
                owner->push_back(p);
            }
        }
        return S_OK;
    }

    void ClearBelowSubsystem() {
        fController.reset();
        fPort.reset();
        fDrive.reset();
        fLun.reset();
    }

    // The focused provider; 0 when found, else the status already reported.
    int NeedProvider(Entry<IVdsProvider, ProviderInfo>* p, size_t* index, vdshost::LoadedProvider const** lp = nullptr) {
        if (!fProvider) return Usage("no provider is selected; use select provider N");
        Entries<IVdsProvider, ProviderInfo> list;
        HRESULT hr = Providers(&list);
        if (FAILED(hr)) return Fail(hr);
        auto i = IndexOf(list, fProvider);
        if (!i) {
            fProvider.reset();
            fSubsystem.reset();
            ClearBelowSubsystem();
            return Usage("the selected provider is no longer loaded");
        }
        *p = list[*i];
        *index = *i;
        if (lp) *lp = &svc.Providers()[*i];
        return kExitOk;
    }

    int NeedSubsystem(Entry<IVdsSubSystem, SubsystemInfo>* s, size_t* index = nullptr) {
        if (!fSubsystem) return Usage("no subsystem is selected; use select subsystem N");
        Entries<IVdsSubSystem, SubsystemInfo> subs;
        std::vector<size_t> owner;
        HRESULT hr = Subsystems(&subs, &owner);
        if (FAILED(hr)) return Fail(hr);
        auto i = IndexOf(subs, fSubsystem);
        if (!i) {
            fSubsystem.reset();
            ClearBelowSubsystem();
            return Usage("the selected subsystem no longer exists");
        }
        *s = subs[*i];
        if (index) *index = *i;
        return kExitOk;
    }

    HRESULT Controllers(IVdsSubSystem* s, Entries<IVdsController, ControllerInfo>* out) {
        ComPtr<IEnumVdsObject> e;
        HRESULT hr = s->QueryControllers(e.Out());
        return FAILED(hr) ? hr : Load(e.Get(), IID_IVdsController, out);
    }
    HRESULT Drives(IVdsSubSystem* s, Entries<IVdsDrive, DriveInfo>* out) {
        ComPtr<IEnumVdsObject> e;
        HRESULT hr = s->QueryDrives(e.Out());
        return FAILED(hr) ? hr : Load(e.Get(), IID_IVdsDrive, out);
    }
    HRESULT Luns(IVdsSubSystem* s, Entries<IVdsLun, LunInfo>* out) {
        ComPtr<IEnumVdsObject> e;
        HRESULT hr = s->QueryLuns(e.Out());
        return FAILED(hr) ? hr : Load(e.Get(), IID_IVdsLun, out);
    }
    HRESULT Plexes(IVdsLun* l, Entries<IVdsLunPlex, PlexInfo>* out) {
        ComPtr<IEnumVdsObject> e;
        HRESULT hr = l->QueryPlexes(e.Out());
        return FAILED(hr) ? hr : Load(e.Get(), IID_IVdsLunPlex, out);
    }

    template <typename T, typename Info>
    int NeedChild(Entry<T, Info>* out, size_t* index, std::optional<GUID>& focus, const char* what,
                  HRESULT (Impl::*load)(IVdsSubSystem*, Entries<T, Info>*), Entries<T, Info>* all = nullptr) {
        Entry<IVdsSubSystem, SubsystemInfo> s;
        if (int st = NeedSubsystem(&s)) return st;
        if (!focus) return Usage(std::string("no ") + what + " is selected; use select " + what + " N");
        Entries<T, Info> list;
        HRESULT hr = (this->*load)(s.itf.Get(), &list);
        if (FAILED(hr)) return Fail(hr);
        auto i = IndexOf(list, focus);
        if (!i) {
            focus.reset();
            return Usage(std::string("the selected ") + what + " no longer exists");
        }
        *out = list[*i];
        if (index) *index = *i;
        if (all) *all = std::move(list);
        return kExitOk;
    }
    int NeedLun(Entry<IVdsLun, LunInfo>* l, size_t* index = nullptr) {
        return NeedChild(l, index, fLun, "LUN", &Impl::Luns);
    }
    int NeedDrive(Entry<IVdsDrive, DriveInfo>* d, size_t* index = nullptr) {
        return NeedChild(d, index, fDrive, "drive", &Impl::Drives);
    }
    int NeedController(Entry<IVdsController, ControllerInfo>* c, size_t* index = nullptr) {
        return NeedChild(c, index, fController, "controller", &Impl::Controllers);
    }

    // Drive indexes of the focused subsystem to ids; 0 or the status reported.
    int DriveIds(IVdsSubSystem* s, const std::vector<uint64_t>& indexes, std::vector<VDS_OBJECT_ID>* ids) {
        Entries<IVdsDrive, DriveInfo> drives;
        HRESULT hr = Drives(s, &drives);
        if (FAILED(hr)) return Fail(hr);
        ids->clear();
        for (uint64_t i : indexes) {
            if (i >= drives.size())
                return Usage("there is no drive " + std::to_string(i) + " (the subsystem has " +
                             std::to_string(drives.size()) + " drives)");
            for (const auto& id : *ids)
                if (IsEqualGUID(id, drives[i].info.id)) return Usage("drive " + std::to_string(i) + " is listed twice");
            ids->push_back(drives[i].info.id);
        }
        return kExitOk;
    }

    // ---- asynchronous operations
    HRESULT WaitFor(IVdsAsync* async, HRESULT* result, VDS_ASYNC_OUTPUT* output) {
        if (opt.quietWait) return WaitQuietly(async, result, output);
        std::ostream& p = opt.json ? err : out;
        const bool show = opt.progress;
        const bool bar = show && (opt.json ? opt.errTerminal : opt.outTerminal);
        ULONG last = 1000;
        bool cancelled = false, drawn = false;
        g_interrupted = false;
        g_interrupts = 0;
        g_waiting = true;
        struct Done {
            ~Done() { g_waiting = false; }
        } done;
        for (;;) {
            HRESULT status = S_OK;
            ULONG pct = 0;
            HRESULT hr = async->QueryStatus(&status, &pct);
            if (FAILED(hr) || status != VDS_E_OPERATION_PENDING) break;
            if (show && pct != last && pct <= 100) {
                last = pct;
                if (bar) {
                    const int filled = static_cast<int>(pct) / 5;
                    p << "\r  [" << std::string(filled, '#') << std::string(20 - filled, '.') << "] " << pct << "%"
                      << std::flush;
                    drawn = true;
                } else {
                    p << "  " << pct << " percent completed\n" << std::flush;
                }
            }
            if (g_interrupted.exchange(false) && !cancelled) {
                cancelled = true;
                HRESULT c = async->Cancel();
                if (drawn) p << "\n";
                drawn = false;
                if (SUCCEEDED(c))
                    err << name << ": cancel requested; the operation is being cancelled.\n";
                else
                    err << ErrorLine(name + ": cancel", c) << "\n";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (drawn) p << "\r  [####################] 100%\n" << std::flush;
        *output = VDS_ASYNC_OUTPUT{};
        *result = S_OK;
        return async->Wait(result, output);
    }

    HRESULT WaitQuietly(IVdsAsync* async, HRESULT* result, VDS_ASYNC_OUTPUT* output) {
        *output = VDS_ASYNC_OUTPUT{};
        *result = S_OK;
        HRESULT hr = async->Wait(result, output);
        // The worker's reference goes last of all its work; until then the operation is not
        // over, and our release must not race it (whoever releases last destroys the object).
        // A provider that keeps a reference of its own costs ten seconds, nothing more.
        for (int i = 0; i < 10000; ++i) {
            async->AddRef();
            if (async->Release() <= 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return hr;
    }

    // Waits for an operation and reports its failure; 0 when it succeeded.
    int Finish(ComPtr<IVdsAsync>& async, VDS_ASYNC_OUTPUT* output) {
        if (!async) return Fail(VDS_E_ASYNC_OBJECT_FAILURE);
        HRESULT result = S_OK;
        VDS_ASYNC_OUTPUT local{};
        VDS_ASYNC_OUTPUT* o = output ? output : &local;
        HRESULT hr = WaitFor(async.Get(), &result, o);
        if (!output && o->type == VDS_ASYNCOUT_CREATELUN && o->cl.pLunUnk) o->cl.pLunUnk->Release();
        if (FAILED(hr)) return Fail(hr);
        if (FAILED(result)) return Fail(result);
        return kExitOk;
    }

    // ---- commands
    int DoList(const Command& c);
    int DoSelect(const Command& c);
    int DoDetail(const Command& c);
    int DoCreate(const Command& c);
    int DoExtend(const Command& c);
    int DoShrink(const Command& c);
    int DoDelete(const Command& c);
    int DoUnmask(const Command& c);
    int DoSetFlag(const Command& c);
    int DoStatus(const Command& c);
    int DoReplace(const Command& c);
    int DoReenumerate(const Command& c);
    int DoRefresh(const Command& c);
    int DoMaintenance(const Command& c);
    int DoController(const Command& c);
    int DoAssociate(const Command& c);
    int DoAddPlex(const Command& c);
    int DoBreak(const Command& c);
    int DoRecover(const Command& c);
    int DoAutomagic(const Command& c);
    int DoQuery(const Command& c);
    int DoProvider(const Command& c);
    int DoHelp(const Command& c);

    VDS_HINTS Hints(VDS_LUN_TYPE* type) const;
    json LunJson(const Entries<IVdsLun, LunInfo>& luns, size_t i) const {
        json j = ToJson(luns[i].info);
        j["index"] = i;
        j["selected"] = fLun && IsEqualGUID(*fLun, luns[i].info.id);
        return j;
    }
    int ReportLun(IVdsSubSystem* s, const GUID& id, const std::string& verbText, bool focus);
};

// ------------------------------------------------------------------------------------------ list

int Session::Impl::DoList(const Command& c) {
    if (c.obj == Obj::Provider) {
        Entries<IVdsProvider, ProviderInfo> list;
        HRESULT hr = Providers(&list);
        if (FAILED(hr)) return Fail(hr);
        Table t({{"Prov ###"}, {"Name"}, {"Version"}, {"Type"}});
        json arr = json::array();
        for (size_t i = 0; i < list.size(); ++i) {
            const bool sel = fProvider && IsEqualGUID(*fProvider, list[i].info.id);
            t.AddRow(sel, {"Prov " + std::to_string(i), list[i].info.name, list[i].info.version,
                           list[i].info.type == VDS_PT_HARDWARE ? "Hardware" : "Other"});
            json j = ToJson(list[i].info);
            j["index"] = i;
            j["selected"] = sel;
            arr.push_back(j);
        }
        return Print(list.empty() ? "There are no providers.\n" : t.Render(), {{"providers", arr}});
    }
    if (c.obj == Obj::Subsystem) {
        Entries<IVdsSubSystem, SubsystemInfo> subs;
        std::vector<size_t> owner;
        HRESULT hr = Subsystems(&subs, &owner);
        if (FAILED(hr)) return Fail(hr);
        Table t({{"Subsystem ###"}, {"Name"}, {"Status"}, {"Health"}});
        json arr = json::array();
        for (size_t i = 0; i < subs.size(); ++i) {
            const auto& s = subs[i].info;
            const bool sel = fSubsystem && IsEqualGUID(*fSubsystem, s.id);
            t.AddRow(sel, {"Subsystem " + std::to_string(i), s.friendlyName, StatusWord(s.status), HealthWord(s.health)});
            json j = ToJson(s);
            j["index"] = i;
            j["selected"] = sel;
            j["provider"] = owner[i];
            arr.push_back(j);
        }
        return Print(subs.empty() ? "There are no subsystems.\n" : t.Render(), {{"subsystems", arr}});
    }
    if (c.obj == Obj::Port) {
        Entry<IVdsController, ControllerInfo> ctl;
        if (int st = NeedController(&ctl)) return st;
        Table t({{"Port ###"}, {"Status"}, {"Name"}, {"Identification"}});
        json arr = json::array();
        for (int i = 0; i < ctl.info.numberOfPorts; ++i) {
            PortInfo pi;
            HRESULT hr = GetPortInfo(ctl.itf.Get(), static_cast<SHORT>(i), &pi);
            if (FAILED(hr)) return Fail(hr);
            const bool sel = fPort && *fPort == i;
            t.AddRow(sel, {"Port " + std::to_string(i), StatusWord(pi.status), pi.friendlyName, pi.identification});
            json j = ToJson(pi);
            j["index"] = i;
            j["selected"] = sel;
            arr.push_back(j);
        }
        return Print(ctl.info.numberOfPorts <= 0 ? "There are no ports.\n" : t.Render(), {{"ports", arr}});
    }
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    if (c.obj == Obj::Controller) {
        Entries<IVdsController, ControllerInfo> list;
        HRESULT hr = Controllers(s.itf.Get(), &list);
        if (FAILED(hr)) return Fail(hr);
        Table t({{"Ctlr ###"}, {"Status"}, {"Health"}, {"Ports", Table::Align::Right}, {"Name"}});
        json arr = json::array();
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& x = list[i].info;
            const bool sel = fController && IsEqualGUID(*fController, x.id);
            t.AddRow(sel, {"Ctlr " + std::to_string(i), StatusWord(x.status), HealthWord(x.health),
                           std::to_string(x.numberOfPorts), x.friendlyName});
            json j = ToJson(x);
            j["index"] = i;
            j["selected"] = sel;
            arr.push_back(j);
        }
        return Print(list.empty() ? "There are no controllers.\n" : t.Render(), {{"controllers", arr}});
    }
    if (c.obj == Obj::Drive) {
        Entries<IVdsDrive, DriveInfo> list;
        HRESULT hr = Drives(s.itf.Get(), &list);
        if (FAILED(hr)) return Fail(hr);
        Table t({{"Drive ###"}, {"Status"}, {"Health"}, {"Size", Table::Align::Right}, {"Free", Table::Align::Right},
                 {"Bus", Table::Align::Right}, {"Slot", Table::Align::Right}, {"Flags"}});
        json arr = json::array();
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& d = list[i].info;
            const bool sel = fDrive && IsEqualGUID(*fDrive, d.id);
            VDS_DRIVE_EXTENT* ext = nullptr;
            LONG n = 0;
            std::string free = "-";
            std::vector<ExtentInfo> extents;
            if (SUCCEEDED(list[i].itf->QueryExtents(&ext, &n)) && SUCCEEDED(TakeExtents(ext, n, &extents))) {
                ULONGLONG f = 0;
                for (const auto& e : extents)
                    if (!e.used) f += e.size;
                free = FormatSize(f);
            }
            t.AddRow(sel, {"Drive " + std::to_string(i), StatusWord(d.status), HealthWord(d.health), FormatSize(d.size),
                           free, std::to_string(d.internalBusNumber), std::to_string(d.slotNumber),
                           (d.flags & VDS_DRF_HOTSPARE) ? "HotSpare" : ""});
            json j = ToJson(d);
            j["index"] = i;
            j["selected"] = sel;
            arr.push_back(j);
        }
        return Print(list.empty() ? "There are no drives.\n" : t.Render(), {{"drives", arr}});
    }
    Entries<IVdsLun, LunInfo> luns;
    HRESULT hr = Luns(s.itf.Get(), &luns);
    if (FAILED(hr)) return Fail(hr);
    Table t({{"LUN ###"}, {"Status"}, {"Health"}, {"Size", Table::Align::Right}, {"Type"}, {"Name"}});
    json arr = json::array();
    for (size_t i = 0; i < luns.size(); ++i) {
        const auto& l = luns[i].info;
        const bool sel = fLun && IsEqualGUID(*fLun, l.id);
        t.AddRow(sel, {"LUN " + std::to_string(i), StatusWord(l.status), HealthWord(l.health), FormatSize(l.size),
                       LunTypeWord(l.type), l.friendlyName});
        arr.push_back(LunJson(luns, i));
    }
    return Print(luns.empty() ? "There are no LUNs.\n" : t.Render(), {{"luns", arr}});
}

// ---------------------------------------------------------------------------------------- select

int Session::Impl::DoSelect(const Command& c) {
    const std::string title = ObjTitle(c.obj);
    const std::string word = ObjWord(c.obj);
    auto shown = [&](std::optional<size_t> i) {
        json j = {{"type", word}, {"index", i ? json(*i) : json(nullptr)}};
        return Print(i ? title + " " + std::to_string(*i) + " is the selected " + (c.obj == Obj::Lun ? "LUN" : word) + ".\n"
                       : "There is no " + (c.obj == Obj::Lun ? std::string("LUN") : word) + " selected.\n",
                     {{"selected", j}});
    };
    auto now = [&](size_t i) {
        json j = {{"type", word}, {"index", i}};
        return Print(title + " " + std::to_string(i) + " is now the selected " + (c.obj == Obj::Lun ? "LUN" : word) + ".\n",
                     {{"selected", j}});
    };
    auto invalid = [&](size_t count) {
        return Usage("there is no " + (c.obj == Obj::Lun ? std::string("LUN") : word) + " " + std::to_string(*c.index) +
                     " (there " + (count == 1 ? "is 1" : "are " + std::to_string(count)) + "); the focus is cleared");
    };

    if (c.obj == Obj::Provider) {
        Entries<IVdsProvider, ProviderInfo> list;
        HRESULT hr = Providers(&list);
        if (FAILED(hr)) return Fail(hr);
        if (!c.index) return shown(IndexOf(list, fProvider));
        if (*c.index >= list.size()) {
            fProvider.reset();
            fSubsystem.reset();
            ClearBelowSubsystem();
            return invalid(list.size());
        }
        if (!fProvider || !IsEqualGUID(*fProvider, list[*c.index].info.id)) {
            fSubsystem.reset();
            ClearBelowSubsystem();
        }
        fProvider = list[*c.index].info.id;
        return now(*c.index);
    }
    if (c.obj == Obj::Subsystem) {
        Entries<IVdsSubSystem, SubsystemInfo> subs;
        std::vector<size_t> owner;
        HRESULT hr = Subsystems(&subs, &owner);
        if (FAILED(hr)) return Fail(hr);
        if (!c.index) return shown(IndexOf(subs, fSubsystem));
        if (*c.index >= subs.size()) {
            fSubsystem.reset();
            ClearBelowSubsystem();
            return invalid(subs.size());
        }
        if (!fSubsystem || !IsEqualGUID(*fSubsystem, subs[*c.index].info.id)) ClearBelowSubsystem();
        fSubsystem = subs[*c.index].info.id;
        ProviderInfo pi;
        hr = GetInfo(svc.Providers()[owner[*c.index]].provider.Get(), &pi);
        if (FAILED(hr)) return Fail(hr);
        fProvider = pi.id;
        return now(*c.index);
    }
    if (c.obj == Obj::Port) {
        Entry<IVdsController, ControllerInfo> ctl;
        if (!c.index) {
            if (!fController) return shown(std::nullopt);
            if (int st = NeedController(&ctl)) return st;
            return shown(fPort ? std::optional<size_t>(static_cast<size_t>(*fPort)) : std::nullopt);
        }
        if (int st = NeedController(&ctl)) return st;
        const size_t count = ctl.info.numberOfPorts > 0 ? static_cast<size_t>(ctl.info.numberOfPorts) : 0;
        if (*c.index >= count) {
            fPort.reset();
            return invalid(count);
        }
        fPort = static_cast<int>(*c.index);
        return now(*c.index);
    }
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    auto pick = [&](auto& list, std::optional<GUID>& focus) -> int {
        if (!c.index) return shown(IndexOf(list, focus));
        // A controller, a drive and a LUN are never selected together.
        fController.reset();
        fPort.reset();
        fDrive.reset();
        fLun.reset();
        if (*c.index >= list.size()) return invalid(list.size());
        focus = list[*c.index].info.id;
        return now(*c.index);
    };
    HRESULT hr;
    if (c.obj == Obj::Controller) {
        Entries<IVdsController, ControllerInfo> list;
        if (FAILED(hr = Controllers(s.itf.Get(), &list))) return Fail(hr);
        return pick(list, fController);
    }
    if (c.obj == Obj::Drive) {
        Entries<IVdsDrive, DriveInfo> list;
        if (FAILED(hr = Drives(s.itf.Get(), &list))) return Fail(hr);
        return pick(list, fDrive);
    }
    Entries<IVdsLun, LunInfo> list;
    if (FAILED(hr = Luns(s.itf.Get(), &list))) return Fail(hr);
    return pick(list, fLun);
}

// ---------------------------------------------------------------------------------------- detail

int Session::Impl::DoDetail(const Command& c) {
    std::ostringstream t;
    auto line = [&](const char* key, const std::string& value) {
        std::string l = "  " + std::string(key) +
                        std::string(21 - std::min<size_t>(20, std::char_traits<char>::length(key)), ' ') + value;
        while (!l.empty() && l.back() == ' ') l.pop_back();
        t << l << "\n";
    };
    if (c.obj == Obj::Provider) {
        Entry<IVdsProvider, ProviderInfo> p;
        size_t i;
        if (int st = NeedProvider(&p, &i)) return st;
        t << "Provider " << i << "\n";
        line("Name:", p.info.name);
        line("Id:", GuidText(p.info.id));
        line("Version:", p.info.version);
        line("Version Id:", GuidText(p.info.versionId));
        line("Type:", p.info.type == VDS_PT_HARDWARE ? "Hardware" : "Other");
        json j = ToJson(p.info);
        j["index"] = i;
        j["selected"] = true;
        return Print(t.str(), {{"provider", j}});
    }
    if (c.obj == Obj::Subsystem) {
        Entry<IVdsSubSystem, SubsystemInfo> s;
        size_t i;
        if (int st = NeedSubsystem(&s, &i)) return st;
        const auto& x = s.info;
        t << "Subsystem " << i << "\n";
        line("Name:", x.friendlyName);
        line("Id:", GuidText(x.id));
        line("Identification:", x.identification);
        line("Status:", StatusWord(x.status));
        line("Health:", HealthWord(x.health));
        line("Buses:", std::to_string(x.numberOfInternalBuses));
        line("Slots per bus:", std::to_string(x.maxNumberOfSlotsEachBus));
        line("Controllers:", std::to_string(x.maxNumberOfControllers));
        line("Rebuild priority:", std::to_string(x.rebuildPriority));
        line("Flags:", vds::SubSystemFlagNames(x.flags));
        json j = ToJson(x);
        j["index"] = i;
        j["selected"] = true;
        return Print(t.str(), {{"subsystem", j}});
    }
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    HRESULT hr;
    Entries<IVdsLun, LunInfo> luns;
    Entries<IVdsDrive, DriveInfo> drives;
    Entries<IVdsController, ControllerInfo> ctls;
    auto lunIndexes = [&](IEnumVdsObject* e, std::vector<size_t>* out) -> HRESULT {
        Entries<IVdsLun, LunInfo> got;
        HRESULT r = Load(e, IID_IVdsLun, &got);
        if (FAILED(r)) return r;
        for (auto& g : got)
            if (auto k = IndexOf(luns, g.info.id)) out->push_back(*k);
        return S_OK;
    };

    if (c.obj == Obj::Controller || c.obj == Obj::Port) {
        Entry<IVdsController, ControllerInfo> ctl;
        size_t i;
        if (int st = NeedController(&ctl, &i)) return st;
        if (c.obj == Obj::Port) {
            if (!fPort) return Usage("no port is selected; use select port N");
            PortInfo pi;
            if (FAILED(hr = GetPortInfo(ctl.itf.Get(), static_cast<SHORT>(*fPort), &pi))) return Fail(hr);
            t << "Port " << *fPort << "\n";
            line("Name:", pi.friendlyName);
            line("Id:", GuidText(pi.id));
            line("Identification:", pi.identification);
            line("Status:", StatusWord(pi.status));
            json j = ToJson(pi);
            j["index"] = *fPort;
            j["selected"] = true;
            return Print(t.str(), {{"port", j}});
        }
        if (FAILED(hr = Luns(s.itf.Get(), &luns))) return Fail(hr);
        const auto& x = ctl.info;
        t << "Controller " << i << "\n";
        line("Name:", x.friendlyName);
        line("Id:", GuidText(x.id));
        line("Identification:", x.identification);
        line("Status:", StatusWord(x.status));
        line("Health:", HealthWord(x.health));
        line("Ports:", std::to_string(x.numberOfPorts));
        json ports = json::array();
        for (int p = 0; p < x.numberOfPorts; ++p) {
            PortInfo pi;
            if (FAILED(hr = GetPortInfo(ctl.itf.Get(), static_cast<SHORT>(p), &pi))) return Fail(hr);
            t << "    Port " << p << ": " << pi.friendlyName << "  " << pi.identification << "  " << StatusWord(pi.status)
              << "\n";
            json pj = ToJson(pi);
            pj["index"] = p;
            ports.push_back(pj);
        }
        std::vector<size_t> assoc;
        ComPtr<IEnumVdsObject> e;
        if (FAILED(hr = ctl.itf->QueryAssociatedLuns(e.Out())) || FAILED(hr = lunIndexes(e.Get(), &assoc)))
            return Fail(hr);
        line("Associated LUNs:", Indexes(assoc));
        json j = ToJson(x);
        j["index"] = i;
        j["selected"] = true;
        j["ports"] = ports;
        j["associatedLuns"] = assoc;
        return Print(t.str(), {{"controller", j}});
    }
    if (c.obj == Obj::Drive) {
        Entry<IVdsDrive, DriveInfo> d;
        size_t i;
        if (int st = NeedDrive(&d, &i)) return st;
        if (FAILED(hr = Luns(s.itf.Get(), &luns))) return Fail(hr);
        VDS_DRIVE_EXTENT* ext = nullptr;
        LONG n = 0;
        std::vector<ExtentInfo> extents;
        if (FAILED(hr = d.itf->QueryExtents(&ext, &n)) || FAILED(hr = TakeExtents(ext, n, &extents))) return Fail(hr);
        const auto& x = d.info;
        t << "Drive " << i << "\n";
        line("Name:", x.friendlyName);
        line("Id:", GuidText(x.id));
        line("Identification:", x.identification);
        line("Status:", StatusWord(x.status));
        line("Health:", HealthWord(x.health));
        line("Size:", FormatSize(x.size));
        line("Bus:", std::to_string(x.internalBusNumber));
        line("Slot:", std::to_string(x.slotNumber));
        line("Flags:", (x.flags & VDS_DRF_HOTSPARE) ? "HotSpare" : "");
        std::set<size_t> onDrive;
        json ej = json::array();
        t << "  Extents:\n";
        for (const auto& e : extents) {
            auto k = e.used ? IndexOf(luns, e.lunId) : std::nullopt;
            if (k) onDrive.insert(*k);
            t << "    " << FormatSize(e.size) << "  " << (e.used ? (k ? "LUN " + std::to_string(*k) : "used") : "free")
              << "\n";
            ej.push_back(ToJson(e));
        }
        line("LUNs:", Indexes({onDrive.begin(), onDrive.end()}));
        json j = ToJson(x);
        j["index"] = i;
        j["selected"] = true;
        j["extents"] = ej;
        j["luns"] = std::vector<size_t>(onDrive.begin(), onDrive.end());
        return Print(t.str(), {{"drive", j}});
    }
    // LUN
    Entry<IVdsLun, LunInfo> l;
    size_t i;
    if (int st = NeedChild(&l, &i, fLun, "LUN", &Impl::Luns, &luns)) return st;
    if (FAILED(hr = Drives(s.itf.Get(), &drives))) return Fail(hr);
    if (FAILED(hr = Controllers(s.itf.Get(), &ctls))) return Fail(hr);
    Entries<IVdsLunPlex, PlexInfo> plexes;
    if (FAILED(hr = Plexes(l.itf.Get(), &plexes))) return Fail(hr);
    std::set<size_t> lunDrives;
    json pj = json::array();
    std::ostringstream pt;
    for (size_t p = 0; p < plexes.size(); ++p) {
        VDS_DRIVE_EXTENT* ext = nullptr;
        LONG n = 0;
        std::vector<ExtentInfo> extents;
        if (FAILED(hr = plexes[p].itf->QueryExtents(&ext, &n)) || FAILED(hr = TakeExtents(ext, n, &extents)))
            return Fail(hr);
        json one = ToJson(plexes[p].info);
        one["index"] = p;
        json ej = json::array();
        // A provider may leave a plex's size unset; its extents tell the sizes then.
        pt << "    Plex " << p << ": " << (plexes[p].info.size ? FormatSize(plexes[p].info.size) + "  " : std::string())
           << LunTypeWord(plexes[p].info.type) << "  " << StatusWord(plexes[p].info.status) << "  "
           << HealthWord(plexes[p].info.health) << "\n";
        for (const auto& e : extents) {
            auto k = IndexOf(drives, e.driveId);
            if (k) lunDrives.insert(*k);
            pt << "      " << (k ? "Drive " + std::to_string(*k) : GuidText(e.driveId)) << "  " << FormatSize(e.size)
               << "\n";
            ej.push_back(ToJson(e));
        }
        one["extents"] = ej;
        pj.push_back(one);
    }
    VDS_LUN_INFORMATION info{};
    json ident;
    if (FAILED(hr = l.itf->GetIdentificationData(&info))) return Fail(hr);
    ident = TakeLunInformation(info);
    std::vector<size_t> active;
    {
        ComPtr<IEnumVdsObject> e;
        Entries<IVdsController, ControllerInfo> got;
        if (FAILED(hr = l.itf->QueryActiveControllers(e.Out())) || FAILED(hr = Load(e.Get(), IID_IVdsController, &got)))
            return Fail(hr);
        for (auto& g : got)
            if (auto k = IndexOf(ctls, g.info.id)) active.push_back(*k);
    }
    const auto& x = l.info;
    t << "LUN " << i << "\n";
    line("Name:", x.friendlyName);
    line("Id:", GuidText(x.id));
    line("Identification:", x.identification);
    line("Type:", LunTypeWord(x.type));
    line("Status:", StatusWord(x.status));
    line("Health:", HealthWord(x.health));
    line("Size:", FormatSize(x.size));
    line("Drives:", Indexes({lunDrives.begin(), lunDrives.end()}));
    line("Unmasked hosts:", x.unmaskingList.empty() ? "none" : x.unmaskingList == "*" ? "* (all)" : x.unmaskingList);
    line("Vendor:", ident["vendorId"].get<std::string>());
    line("Product:", ident["productId"].get<std::string>());
    line("Revision:", ident["productRevision"].get<std::string>());
    line("Serial number:", ident["serialNumber"].get<std::string>());
    line("Active controllers:", Indexes(active));
    if (c.verbose) t << "  Plexes:\n" << pt.str();
    json j = LunJson(luns, i);
    j["drives"] = std::vector<size_t>(lunDrives.begin(), lunDrives.end());
    j["identificationData"] = ident;
    j["activeControllers"] = active;
    j["plexes"] = pj;
    return Print(t.str(), {{"lun", j}});
}

// ------------------------------------------------------------------------------------ LUN changes

int Session::Impl::ReportLun(IVdsSubSystem* s, const GUID& id, const std::string& verbText, bool focus) {
    Entries<IVdsLun, LunInfo> luns;
    HRESULT hr = Luns(s, &luns);
    if (FAILED(hr)) return Fail(hr);
    auto i = IndexOf(luns, id);
    if (!i) return Print("vdsraid " + verbText + " the LUN.\n", Done());
    if (focus) {
        fController.reset();
        fPort.reset();
        fDrive.reset();
        fLun = id;
    }
    const auto& x = luns[*i].info;
    json doc = Done();
    doc["lun"] = LunJson(luns, *i);
    return Print("vdsraid " + verbText + " LUN " + std::to_string(*i) + ": " + FormatSize(x.size) + ", " +
                     LunTypeWord(x.type) + ".\n",
                 doc);
}

VDS_HINTS Session::Impl::Hints(VDS_LUN_TYPE* type) const {
    VDS_HINTS h{};
    for (const auto& [flag, value] : hints) {
        const bool on = EqualsNoCase(value, "true");
        uint64_t n = 0;
        if (!ParseNumber(value, UINT64_MAX, &n)) ParseSize(value, &n);
        auto setBool = [&](ULONGLONG bit, BOOL& member) {
            h.ullHintMask |= bit;
            member = on ? TRUE : FALSE;
        };
        if (flag == "FCR") setBool(VDS_HINT_FASTCRASHRECOVERYREQUIRED, h.bFastCrashRecoveryRequired);
        else if (flag == "MSR") setBool(VDS_HINT_MOSTLYREADS, h.bMostlyReads);
        else if (flag == "OSR") setBool(VDS_HINT_OPTIMIZEFORSEQUENTIALREADS, h.bOptimizeForSequentialReads);
        else if (flag == "OSW") setBool(VDS_HINT_OPTIMIZEFORSEQUENTIALWRITES, h.bOptimizeForSequentialWrites);
        else if (flag == "RBV") setBool(VDS_HINT_READBACKVERIFYENABLED, h.bReadBackVerifyEnabled);
        else if (flag == "RMP") setBool(VDS_HINT_REMAPENABLED, h.bRemapEnabled);
        else if (flag == "WTC") setBool(VDS_HINT_WRITETHROUGHCACHINGENABLED, h.bWriteThroughCachingEnabled);
        else if (flag == "YNK") setBool(VDS_HINT_ISYANKABLE, h.bIsYankable);
        else if (flag == "MXD") h.ulMaximumDriveCount = static_cast<ULONG>(n);
        else if (flag == "MXS") h.ullExpectedMaximumSize = n;
        else if (flag == "ORA") h.ulOptimalReadAlignment = static_cast<ULONG>(n);
        else if (flag == "ORS") h.ulOptimalReadSize = static_cast<ULONG>(n);
        else if (flag == "OWA") h.ulOptimalWriteAlignment = static_cast<ULONG>(n);
        else if (flag == "OWS") h.ulOptimalWriteSize = static_cast<ULONG>(n);
        else if (flag == "STS") h.ulStripeSize = static_cast<ULONG>(n);
        else if (flag == "RBP") h.sRebuildPriority = static_cast<SHORT>(n);
        else if (flag == "FTL" && type) *type = on ? VDS_LT_FAULT_TOLERANT : VDS_LT_NON_FAULT_TOLERANT;
    }
    return h;
}

int Session::Impl::DoCreate(const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    std::vector<VDS_OBJECT_ID> ids;
    if (c.drives)
        if (int st = DriveIds(s.itf.Get(), *c.drives, &ids)) return st;
    VDS_LUN_TYPE type = c.lunType;
    // The service always hands the provider a hints record; a zeroed one asks for nothing.
    VDS_HINTS hints{};
    VDS_HINTS* pHints = &hints;
    if (c.automagic) {
        hints = Hints(&type);
    } else if (c.stripeSize) {
        hints.ulStripeSize = *c.stripeSize;
    }
    HRESULT hr;
    uint64_t size = c.size.value_or(0);
    if (!c.size) {
        // Only drives given: as large as they allow.
        VDS_HINTS query = hints;
        ULONGLONG max = 0;
        hr = s.itf->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()),
                                          &query, &max);
        if (FAILED(hr)) return Fail(hr);
        if (max == 0) return Fail(VDS_E_NOT_ENOUGH_SPACE);
        size = max;
    }
    std::wstring mask = comrt::Widen(c.unmaskList.value_or(""));
    ComPtr<IVdsAsync> async;
    hr = s.itf->CreateLun(type, size, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), mask.data(),
                          pHints, async.Out());
    if (FAILED(hr)) return Fail(hr);
    VDS_ASYNC_OUTPUT output{};
    if (int st = Finish(async, &output)) return st;
    ComPtr<IUnknown> lunUnk = ComPtr<IUnknown>::Attach(output.type == VDS_ASYNCOUT_CREATELUN ? output.cl.pLunUnk : nullptr);
    ComPtr<IVdsLun> lun;
    LunInfo li;
    if (!lunUnk || FAILED(lunUnk.As(IID_IVdsLun, &lun)) || FAILED(GetInfo(lun.Get(), &li)))
        return Print("vdsraid created the LUN.\n", Done());
    lun.Reset();
    lunUnk.Reset();
    return ReportLun(s.itf.Get(), li.id, "created", true);
}

int Session::Impl::DoExtend(const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = NeedLun(&l)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    std::vector<VDS_OBJECT_ID> ids;
    if (c.drives)
        if (int st = DriveIds(s.itf.Get(), *c.drives, &ids)) return st;
    HRESULT hr;
    uint64_t add = c.size.value_or(0);
    if (!c.size) {
        ULONGLONG max = 0;
        hr = l.itf->QueryMaxLunExtendSize(ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &max);
        if (FAILED(hr)) return Fail(hr);
        if (max == 0) return Fail(VDS_E_NOT_ENOUGH_SPACE);
        add = max;
    }
    ComPtr<IVdsAsync> async;
    hr = l.itf->Extend(add, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), async.Out());
    if (FAILED(hr)) return Fail(hr);
    if (int st = Finish(async, nullptr)) return st;
    return ReportLun(s.itf.Get(), l.info.id, "extended", false);
}

int Session::Impl::DoShrink(const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = NeedLun(&l)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    ComPtr<IVdsAsync> async;
    HRESULT hr = l.itf->Shrink(*c.size, async.Out());
    if (FAILED(hr)) return Fail(hr);
    if (int st = Finish(async, nullptr)) return st;
    return ReportLun(s.itf.Get(), l.info.id, "shrank", false);
}

int Session::Impl::DoDelete(const Command&) {
    Entry<IVdsLun, LunInfo> l;
    size_t i;
    if (int st = NeedLun(&l, &i)) return st;
    HRESULT hr = l.itf->Delete();
    if (FAILED(hr)) return Fail(hr);
    fLun.reset();
    json doc = Done(hr);
    doc["lun"] = {{"index", i}, {"id", GuidText(l.info.id)}};
    return Print("vdsraid deleted LUN " + std::to_string(i) + ".\n", doc);
}

int Session::Impl::DoUnmask(const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = NeedLun(&l)) return st;
    std::string list;
    if (c.mask == Command::Mask::All) {
        list = "*";
    } else if (c.mask == Command::Mask::Wwns) {
        std::vector<std::string> entries;
        auto addEntry = [&](const std::string& e) {
            for (const auto& x : entries)
                if (EqualsNoCase(x, e)) return;
            entries.push_back(e);
        };
        if (c.add) {
            if (l.info.unmaskingList == "*") {
                list = "*";  // every host already sees it
            } else {
                size_t start = 0;
                const std::string& cur = l.info.unmaskingList;
                while (start <= cur.size() && !cur.empty()) {
                    size_t semi = cur.find(';', start);
                    std::string e = cur.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
                    if (!e.empty()) addEntry(e);
                    if (semi == std::string::npos) break;
                    start = semi + 1;
                }
            }
        }
        if (list != "*") {
            for (auto w : c.wwns) addEntry(FormatWwn(w));
            for (const auto& e : entries) list += (list.empty() ? "" : ";") + e;
        }
    }
    std::wstring wide = comrt::Widen(list);
    HRESULT hr = l.itf->SetMask(wide.data());
    if (FAILED(hr)) return Fail(hr);
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    return ReportLun(s.itf.Get(), l.info.id, "set the unmasking list of", false);
}

// ------------------------------------------------------------------------------- other changes

int Session::Impl::DoSetFlag(const Command& c) {
    Entry<IVdsDrive, DriveInfo> d;
    size_t i;
    if (int st = NeedDrive(&d, &i)) return st;
    HRESULT hr = *c.hotspare ? d.itf->SetFlags(VDS_DRF_HOTSPARE) : d.itf->ClearFlags(VDS_DRF_HOTSPARE);
    if (FAILED(hr)) return Fail(hr);
    DriveInfo now;
    json doc = Done(hr);
    if (SUCCEEDED(GetInfo(d.itf.Get(), &now))) {
        doc["drive"] = ToJson(now);
        doc["drive"]["index"] = i;
        doc["drive"]["selected"] = true;
    }
    return Print(std::string("Drive ") + std::to_string(i) + (*c.hotspare ? " is now a hot spare.\n" : " is no longer a hot spare.\n"),
                 doc);
}

int Session::Impl::DoStatus(const Command& c) {
    const bool online = c.verb == Verb::Online;
    HRESULT hr;
    size_t i = 0;
    if (c.obj == Obj::Subsystem) {
        Entry<IVdsSubSystem, SubsystemInfo> s;
        if (int st = NeedSubsystem(&s, &i)) return st;
        hr = s.itf->SetStatus(online ? VDS_SSS_ONLINE : VDS_SSS_OFFLINE);
    } else if (c.obj == Obj::Controller) {
        Entry<IVdsController, ControllerInfo> x;
        if (int st = NeedController(&x, &i)) return st;
        hr = x.itf->SetStatus(online ? VDS_CS_ONLINE : VDS_CS_OFFLINE);
    } else if (c.obj == Obj::Drive) {
        Entry<IVdsDrive, DriveInfo> x;
        if (int st = NeedDrive(&x, &i)) return st;
        hr = x.itf->SetStatus(online ? VDS_DRS_ONLINE : VDS_DRS_OFFLINE);
    } else {
        Entry<IVdsLun, LunInfo> x;
        if (int st = NeedLun(&x, &i)) return st;
        hr = x.itf->SetStatus(online ? VDS_LS_ONLINE : VDS_LS_OFFLINE);
    }
    if (FAILED(hr)) return Fail(hr);
    json doc = Done(hr);
    doc[ObjWord(c.obj)] = {{"index", i}, {"status", online ? 1 : 4}};
    return Print(std::string(ObjTitle(c.obj)) + " " + std::to_string(i) + " is now " + (online ? "online" : "offline") + ".\n",
                 doc);
}

int Session::Impl::DoReplace(const Command& c) {
    Entry<IVdsDrive, DriveInfo> replacement;
    size_t ri;
    Entries<IVdsDrive, DriveInfo> drives;
    if (int st = NeedChild(&replacement, &ri, fDrive, "drive", &Impl::Drives, &drives)) return st;
    if (*c.targetIndex >= drives.size()) return Usage("there is no drive " + std::to_string(*c.targetIndex));
    if (*c.targetIndex == ri) return Usage("a drive cannot replace itself; select the replacement drive first");
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    HRESULT hr = s.itf->ReplaceDrive(drives[*c.targetIndex].info.id, replacement.info.id);
    if (FAILED(hr)) return Fail(hr);
    json doc = Done(hr);
    doc["replaced"] = *c.targetIndex;
    doc["replacement"] = ri;
    return Print("Drive " + std::to_string(ri) + " replaces drive " + std::to_string(*c.targetIndex) + ".\n", doc);
}

int Session::Impl::DoReenumerate(const Command& c) {
    HRESULT hr;
    if (c.obj == Obj::Subsystem) {
        Entry<IVdsProvider, ProviderInfo> p;
        size_t i;
        const vdshost::LoadedProvider* lp = nullptr;
        if (int st = NeedProvider(&p, &i, &lp)) return st;
        if (!lp->hwProvider) return Fail(VDS_E_NOT_SUPPORTED);
        hr = lp->hwProvider->Reenumerate();
    } else {
        Entry<IVdsSubSystem, SubsystemInfo> s;
        if (int st = NeedSubsystem(&s)) return st;
        hr = s.itf->Reenumerate();
    }
    if (FAILED(hr)) return Fail(hr);
    return Print(c.obj == Obj::Subsystem ? "The provider has looked for subsystems again.\n"
                                         : "The subsystem has looked for drives again.\n",
                 Done(hr));
}

int Session::Impl::DoRefresh(const Command&) {
    Entry<IVdsProvider, ProviderInfo> p;
    size_t i;
    const vdshost::LoadedProvider* lp = nullptr;
    if (int st = NeedProvider(&p, &i, &lp)) return st;
    if (!lp->hwProvider) return Fail(VDS_E_NOT_SUPPORTED);
    HRESULT hr = lp->hwProvider->Refresh();
    if (FAILED(hr)) return Fail(hr);
    return Print("The provider's view of its subsystems is refreshed.\n", Done(hr));
}

int Session::Impl::DoMaintenance(const Command& c) {
    ComPtr<IUnknown> target;
    size_t i = 0;
    if (c.obj == Obj::Drive) {
        Entry<IVdsDrive, DriveInfo> x;
        if (int st = NeedDrive(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    } else if (c.obj == Obj::Subsystem) {
        Entry<IVdsSubSystem, SubsystemInfo> x;
        if (int st = NeedSubsystem(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    } else if (c.obj == Obj::Controller) {
        Entry<IVdsController, ControllerInfo> x;
        if (int st = NeedController(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    } else {
        Entry<IVdsLun, LunInfo> x;
        if (int st = NeedLun(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    }
    ComPtr<IVdsMaintenance> m;
    if (FAILED(target.As(IID_IVdsMaintenance, &m))) return Fail(VDS_E_NOT_SUPPORTED);
    HRESULT hr = c.count ? m->PulseMaintenance(c.maintenance, *c.count) : m->StartMaintenance(c.maintenance);
    if (FAILED(hr)) return Fail(hr);
    json doc = Done(hr);
    std::string text = hr == S_FALSE ? "The operation is not running.\n" : "Maintenance operation started.\n";
    return Print(text, doc);
}

int Session::Impl::DoController(const Command& c) {
    Entry<IVdsController, ControllerInfo> x;
    size_t i;
    if (int st = NeedController(&x, &i)) return st;
    HRESULT hr = c.verb == Verb::FlushCache ? x.itf->FlushCache()
                 : c.verb == Verb::Reset    ? x.itf->Reset()
                                            : x.itf->InvalidateCache();
    if (FAILED(hr)) return Fail(hr);
    const char* what = c.verb == Verb::FlushCache ? "flushed its cache" : c.verb == Verb::Reset ? "been reset" : "invalidated its cache";
    return Print("Controller " + std::to_string(i) + " has " + what + ".\n", Done(hr));
}

int Session::Impl::DoAssociate(const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = NeedLun(&l)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    Entries<IVdsController, ControllerInfo> ctls;
    HRESULT hr = Controllers(s.itf.Get(), &ctls);
    if (FAILED(hr)) return Fail(hr);
    for (auto k : c.controllers)
        if (k >= ctls.size()) return Usage("there is no controller " + std::to_string(k));
    std::vector<bool> active(ctls.size(), false);
    if (c.add || c.verb == Verb::Dissociate) {
        ComPtr<IEnumVdsObject> e;
        Entries<IVdsController, ControllerInfo> got;
        if (FAILED(hr = l.itf->QueryActiveControllers(e.Out())) || FAILED(hr = Load(e.Get(), IID_IVdsController, &got)))
            return Fail(hr);
        for (auto& g : got)
            if (auto k = IndexOf(ctls, g.info.id)) active[*k] = true;
    }
    for (auto k : c.controllers) active[k] = c.verb == Verb::Associate;
    std::vector<VDS_OBJECT_ID> on, off;
    std::vector<size_t> onIdx;
    for (size_t k = 0; k < ctls.size(); ++k) {
        (active[k] ? on : off).push_back(ctls[k].info.id);
        if (active[k]) onIdx.push_back(k);
    }
    hr = l.itf->AssociateControllers(on.empty() ? nullptr : on.data(), static_cast<LONG>(on.size()),
                                     off.empty() ? nullptr : off.data(), static_cast<LONG>(off.size()));
    if (FAILED(hr)) return Fail(hr);
    json doc = Done(hr);
    doc["activeControllers"] = onIdx;
    return Print("The LUN's active controllers are now: " + Indexes(onIdx) + ".\n", doc);
}

int Session::Impl::DoAddPlex(const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    size_t i;
    Entries<IVdsLun, LunInfo> luns;
    if (int st = NeedChild(&l, &i, fLun, "LUN", &Impl::Luns, &luns)) return st;
    if (*c.targetIndex >= luns.size()) return Usage("there is no LUN " + std::to_string(*c.targetIndex));
    if (*c.targetIndex == i) return Usage("a LUN cannot be added to itself as a plex");
    ComPtr<IVdsAsync> async;
    HRESULT hr = l.itf->AddPlex(luns[*c.targetIndex].info.id, async.Out());
    if (FAILED(hr)) return Fail(hr);
    if (int st = Finish(async, nullptr)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    return ReportLun(s.itf.Get(), l.info.id, "added a plex to", false);
}

int Session::Impl::DoBreak(const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = NeedLun(&l)) return st;
    Entries<IVdsLunPlex, PlexInfo> plexes;
    HRESULT hr = Plexes(l.itf.Get(), &plexes);
    if (FAILED(hr)) return Fail(hr);
    if (*c.targetIndex >= plexes.size()) return Usage("the LUN has no plex " + std::to_string(*c.targetIndex));
    ComPtr<IVdsAsync> async;
    hr = l.itf->RemovePlex(plexes[*c.targetIndex].info.id, async.Out());
    if (FAILED(hr)) return Fail(hr);
    if (int st = Finish(async, nullptr)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    return ReportLun(s.itf.Get(), l.info.id, "removed a plex from", false);
}

int Session::Impl::DoRecover(const Command&) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = NeedLun(&l)) return st;
    ComPtr<IVdsAsync> async;
    HRESULT hr = l.itf->Recover(async.Out());
    if (FAILED(hr)) return Fail(hr);
    if (int st = Finish(async, nullptr)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    return ReportLun(s.itf.Get(), l.info.id, "recovered", false);
}

int Session::Impl::DoAutomagic(const Command& c) {
    switch (c.autoMode) {
        case Command::Auto::Set:
            for (const auto& [f, v] : c.flags) hints[f] = v;
            break;
        case Command::Auto::Clear:
            for (const auto& f : c.flags) hints.erase(f.first);
            break;
        case Command::Auto::ClearAll: hints.clear(); break;
        case Command::Auto::Apply: {
            Entry<IVdsLun, LunInfo> l;
            if (int st = NeedLun(&l)) return st;
            VDS_HINTS h = Hints(nullptr);
            HRESULT hr = l.itf->ApplyHints(&h);
            if (FAILED(hr)) return Fail(hr);
            return Print("The hints are applied to the LUN.\n", Done(hr));
        }
        case Command::Auto::Show: break;
    }
    json j = json::object();
    Table t({{"Flag"}, {"Value"}, {"Meaning"}});
    for (const auto& f : kHintFlags) {
        auto it = hints.find(f.name);
        if (it != hints.end()) j[f.name] = it->second;
        t.AddRow(false, {f.name, it != hints.end() ? it->second : "-", f.meaning});
    }
    if (c.autoMode != Command::Auto::Show && !opt.json) return kExitOk;
    return Print(t.Render(), {{"hints", j}});
}

int Session::Impl::DoQuery(const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    std::vector<VDS_OBJECT_ID> ids;
    if (c.drives)
        if (int st = DriveIds(s.itf.Get(), *c.drives, &ids)) return st;
    ULONGLONG max = 0;
    HRESULT hr;
    if (c.query == Command::QueryKind::MaxSize) {
        VDS_LUN_TYPE type = c.lunType;
        VDS_HINTS h = c.automagic ? Hints(&type) : VDS_HINTS{};
        hr = s.itf->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &h, &max);
        if (FAILED(hr)) return Fail(hr);
        return Print("The largest new LUN of this type is " + FormatSize(max) + ".\n", {{"maxLunSize", max}});
    }
    Entry<IVdsLun, LunInfo> l;
    if (int st = NeedLun(&l)) return st;
    hr = l.itf->QueryMaxLunExtendSize(ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &max);
    if (FAILED(hr)) return Fail(hr);
    return Print("The LUN can grow by up to " + FormatSize(max) + ".\n", {{"maxBytesToAdd", max}});
}

int Session::Impl::DoProvider(const Command& c) {
    // Objects of the providers about to be reloaded must not outlive them.
    HRESULT hr = c.registerModule ? svc.RegisterModule(c.path) : svc.UnregisterModule(c.path);
    providersReady = false;
    fProvider.reset();
    fSubsystem.reset();
    ClearBelowSubsystem();
    implicitFocusDone = false;
    if (FAILED(hr)) return Fail(hr);
    json doc = Done(hr);
    doc["path"] = c.path;
    doc["providers"] = svc.Providers().size();
    return Print(std::string(c.registerModule ? "Registered " : "Unregistered ") + c.path + ".\n", doc);
}

int Session::Impl::DoHelp(const Command& c) {
    std::string text = HelpText(c.helpTopic);
    if (text.empty()) return Usage("there is no command \"" + c.helpTopic + "\"; type help for the list of commands");
    return Print(text, {{"help", text}});
}

// ------------------------------------------------------------------------------------- dispatch

Session::Session(vdshost::Service& service, Options options, std::ostream& out, std::ostream& err)
    : impl_(new Impl(service, std::move(options), out, err)) {}

Session::~Session() { delete impl_; }

int Session::Execute(const Command& c) {
    Impl& s = *impl_;
    s.name = CommandName(c);
    try {
        switch (c.verb) {
            case Verb::Help: return s.DoHelp(c);
            case Verb::Rem:
            case Verb::Exit: return kExitOk;
            case Verb::ProviderCmd: return s.DoProvider(c);
            case Verb::Automagic:
                if (c.autoMode != Command::Auto::Apply) return s.DoAutomagic(c);
                break;
            default: break;
        }
        if (int st = s.EnsureProviders()) return st;
        switch (c.verb) {
            case Verb::List: return s.DoList(c);
            case Verb::Select: return s.DoSelect(c);
            case Verb::Detail: return s.DoDetail(c);
            case Verb::Create: return s.DoCreate(c);
            case Verb::Extend: return s.DoExtend(c);
            case Verb::Shrink: return s.DoShrink(c);
            case Verb::Delete: return s.DoDelete(c);
            case Verb::Unmask: return s.DoUnmask(c);
            case Verb::SetFlag: return s.DoSetFlag(c);
            case Verb::Online:
            case Verb::Offline: return s.DoStatus(c);
            case Verb::Replace: return s.DoReplace(c);
            case Verb::Reenumerate: return s.DoReenumerate(c);
            case Verb::Refresh: return s.DoRefresh(c);
            case Verb::Maintenance: return s.DoMaintenance(c);
            case Verb::FlushCache:
            case Verb::InvalidateCache:
            case Verb::Reset: return s.DoController(c);
            case Verb::Associate:
            case Verb::Dissociate: return s.DoAssociate(c);
            case Verb::AddPlex: return s.DoAddPlex(c);
            case Verb::BreakPlex: return s.DoBreak(c);
            case Verb::Recover: return s.DoRecover(c);
            case Verb::Automagic: return s.DoAutomagic(c);
            case Verb::Query: return s.DoQuery(c);
            default: return kExitOk;
        }
    } catch (const std::bad_alloc&) {
        return s.Fail(E_OUTOFMEMORY);
    } catch (const std::exception& e) {
        return s.Usage(std::string("internal error: ") + e.what(), kExitFatal);
    }
}

int Session::RunLine(std::string_view line, bool* exitRequested) {
    // The rest of a line never runs after a failure, typed or scripted alike: the commands after
    // it were meant for a state that the failure did not bring about ("create lun ...; delete
    // lun" must not delete the LUN that had focus before).
    for (const std::string& text : SplitCommands(line)) {
        ParseResult r = Parse(text);
        if (r.kind == ParseResult::Kind::Empty) continue;
        if (r.kind != ParseResult::Kind::Ok) {
            impl_->name = text;
            impl_->Usage(r.message);
            // A syntax error always stops; a refusal is a failing command.
            if (r.kind == ParseResult::Kind::Syntax || !r.command.noerr) return kExitUsage;
            continue;
        }
        if (r.command.verb == Verb::Exit) {
            if (exitRequested) *exitRequested = true;
            return kExitOk;
        }
        int st = Execute(r.command);
        if (st != kExitOk && !r.command.noerr) return st;
    }
    return kExitOk;
}

}  // namespace vdsraid
