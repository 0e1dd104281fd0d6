/*
 * Holds the working state behind vdsraid's commands: the reply being built, the focused objects,
 * the provider list and the waits on asynchronous operations. EnsureProviders comes first, since
 * the lookups walk the providers it loads. A handler then resolves the focus through the Need
 * methods, which load the objects afresh and find the focused one by its id, so an object that has
 * gone is noticed rather than used. Operations end in Finish, which waits and turns a failure into
 * a reply. Methods that return int give kExitOk or the status of a failure they have already put
 * in the reply, so a caller just passes it on.
 */
#include "context.h"

#include "handlers.h"

#include "lexer.h"
#include "refusal_reason.h"
#include "units.h"

#include <vds/errors.h>

#include <comrt/win.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>

namespace vdsraid {

// Shared with the console's Ctrl-C handler. While g_waiting is set, the first Ctrl-C of a wait
// raises g_interrupted for WaitFor to act on; g_interrupts counts them, so a second one is no
// longer taken as a cancel request and falls through to the handler's other cases.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_waiting{false};
std::atomic<int> g_interrupts{0};

namespace {
// The error_code overload makes a path that is missing or cannot be examined answer false instead
// of throwing.
bool ModuleFileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}
}  // namespace

// Joins the numbers for display: {0, 2, 5} gives "0, 2, 5", and an empty list gives "none".
std::string Indexes(const std::vector<size_t>& v) {
    std::string s;
    for (size_t i : v) s += (s.empty() ? "" : ", ") + std::to_string(i);
    return s.empty() ? "none" : s;
}

// Adds one line with the values aligned in a column. The key is followed by 21 blanks less its
// length, so a key of 6 characters gets 15 and the value starts after 23 characters, the indent
// included. A key of 20 characters or more still gets one blank, and its value moves right.
void Details::Line(const char* key, const std::string& value) {
    std::string l = "  " + std::string(key) +
                    std::string(21 - std::min<size_t>(20, std::char_traits<char>::length(key)), ' ') + value;
    while (!l.empty() && l.back() == ' ') l.pop_back();
    // Blanks at the end are gone by now, so an empty value leaves just the key.
    text_ += l + "\n";
}

// ---------------------------------------------------------------------------------------- reply

int Context::Fail(HRESULT hr) { return Fail(hr, TakeReason(hr)); }

// Replaces whatever the command had prepared: text is emptied and the document becomes a lone
// error object, so that partial output is not shown beside a failure. A reason goes both on a
// second, indented error line and into the document.
int Context::Fail(HRESULT hr, const std::string& reason) {
    reply.status = kExitFailure;
    reply.text.clear();
    reply.errorLine = ErrorLine(name, hr);
    reply.doc = {{"error",
                  {{"command", name},
                   {"name", vds::HResultName(hr)},
                   {"hresult", static_cast<uint32_t>(hr)},
                   {"message", Meaning(hr)}}}};
    if (!reason.empty()) {
        reply.errorLine += "\n  " + reason;
        reply.doc["error"]["reason"] = reason;
    }
    return reply.status;
}

// For failures that have no HRESULT behind them: the document has the same shape as Fail's, with
// the name USAGE and a null hresult, so a reader of the JSON can tell the two apart.
int Context::Usage(const std::string& msg, int status) {
    reply.status = status;
    reply.text.clear();
    reply.errorLine = name + ": " + msg;
    reply.doc = {{"error", {{"command", name}, {"name", "USAGE"}, {"hresult", nullptr}, {"message", msg}}}};
    return status;
}

// Sets all four parts of the reply, the error line too, so nothing from an earlier Fail or Usage
// in the same context is left over.
int Context::Print(const std::string& text, const json& doc) {
    reply.status = kExitOk;
    reply.text = text;
    reply.doc = doc;
    reply.errorLine.clear();
    return kExitOk;
}

// S_FALSE is a success that needs explaining, so it alone gets a message: the caller's wording
// where given, otherwise the general meaning of the code.
json Context::Done(HRESULT hr, const std::string& sFalseMeans) const {
    json doc = {{"result", vds::HResultName(hr)}, {"hresult", static_cast<uint32_t>(hr)}};
    if (hr == S_FALSE) doc["message"] = sFalseMeans.empty() ? Meaning(hr) : sFalseMeans;
    return doc;
}

// --------------------------------------------------------------------------------------- select

namespace {
// "LUN" in sentences, the keyword otherwise.
std::string Noun(Obj o) { return o == Obj::Lun ? std::string("LUN") : std::string(ObjWord(o)); }
}  // namespace

// An empty index means nothing is focused; the document then carries a null index rather than
// leaving the member out.
int Context::ShowFocus(Obj o, std::optional<size_t> i) {
    json j = {{"type", ObjWord(o)}, {"index", i ? json(*i) : json(nullptr)}};
    return Print(i ? std::string(ObjTitle(o)) + " " + std::to_string(*i) + " is the selected " + Noun(o) + ".\n"
                   : "There is no " + Noun(o) + " selected.\n",
                 {{"selected", j}});
}

int Context::Focused(Obj o, size_t i) {
    json j = {{"type", ObjWord(o)}, {"index", i}};
    return Print(std::string(ObjTitle(o)) + " " + std::to_string(i) + " is now the selected " + Noun(o) + ".\n",
                 {{"selected", j}});
}

// Builds the message alone and changes no focus field, so the caller must clear the focus that the
// text speaks of. A count of 1 reads "there is 1", a count of 3 "there are 3".
int Context::NoSuch(Obj o, uint64_t index, size_t count) {
    return Usage("there is no " + Noun(o) + " " + std::to_string(index) + " (there " +
                 (count == 1 ? "is 1" : "are " + std::to_string(count)) + "); the focus is cleared");
}

// How many objects of a kind can be selected now, with valid indexes from 0 to the count less one.
// Failures and a missing parent focus count as 0 and leave the reply alone, which suits
// completion, where an error has no place to go. Everything below a subsystem is counted within
// the focused one, and ports within the focused controller.
size_t Context::Count(Obj o) {
    if (o == Obj::Provider) return svc.Providers().size();
    Entries<IVdsSubSystem, SubsystemInfo> subs;
    std::vector<size_t> owner;
    if (o == Obj::Subsystem) return SUCCEEDED(Subsystems(&subs, &owner)) ? subs.size() : 0;
    if (!fSubsystem || FAILED(Subsystems(&subs, &owner))) return 0;
    auto i = IndexOf(subs, fSubsystem);
    if (!i) return 0;
    // A borrowed pointer: subs holds the reference and must stay unchanged while s is in use.
    IVdsSubSystem* s = subs[*i].itf.Get();
    Entries<IVdsController, ControllerInfo> ctls;
    Entries<IVdsDrive, DriveInfo> drives;
    Entries<IVdsLun, LunInfo> luns;
    switch (o) {
        case Obj::Controller: return SUCCEEDED(Controllers(s, &ctls)) ? ctls.size() : 0;
        case Obj::Drive: return SUCCEEDED(Drives(s, &drives)) ? drives.size() : 0;
        case Obj::Lun: return SUCCEEDED(Luns(s, &luns)) ? luns.size() : 0;
        case Obj::Port:
            if (!fController || FAILED(Controllers(s, &ctls))) return 0;
            // Ports are not enumerated but taken from the controller's own figure, with a negative
            // one read as 0 before the cast to an unsigned type.
            if (auto k = IndexOf(ctls, fController)) return static_cast<size_t>(std::max(0, ctls[*k].info.numberOfPorts));
            return 0;
        default: return 0;
    }
}

// ------------------------------------------------------------------------------------ providers

// ---- providers
int Context::EnsureProviders() {
    // Makes later calls cheap: once the providers are ready, the registry is not read again.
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
        // First runs at once on one machine take turns: one registers, the others find it done.
        bool registered = false;
        // The check for an empty registry above may be out of date by now, as another vdsraid can
        // register in between. The call therefore decides again itself, and registered tells
        // whether this process did it, so that the notice appears in one of them.
        hr = svc.RegisterModuleIfNone(opt.defaultModule, &registered);
        if (FAILED(hr)) return Fail(hr);
        if (registered) notices << "vdsraid: registered the hardware provider " << opt.defaultModule << "\n";
    }
    // Skips the reload when the service already has its providers loaded.
    if (!svc.ProvidersLoaded()) {
        hr = svc.ReloadProviders();
        if (FAILED(hr)) return Fail(hr);
    }
    // Failures are notices at this point: if at least one provider did load, the command goes on
    // with it.
    ReportLoadFailures();
    // Set before the failure return below, so that a later call in the session passes straight
    // through instead of reporting the same load failures again.
    providersReady = true;
    viewLine = line;
    if (svc.Providers().empty() && !svc.Failures().empty()) {
        // Each load failure is reported just above, once; the command fails with the first, and
        // later commands find no provider and say so.
        return Fail(svc.Failures().front().hr);
    }
    // Has a flag of its own, apart from providersReady, so that going through this code again does
    // not override a focus chosen since.
    if (!implicitFocusDone) {
        implicitFocusDone = true;
        ImplicitFocus();
    }
    return kExitOk;
}
void Context::ReportLoadFailures() {
    for (const auto& f : svc.Failures())
        notices << ErrorLine("vdsraid: provider " + comrt::Narrow(f.reg.name) + " (" + f.step + ")", f.hr) << "\n";
}
// Selects the provider and its subsystem when there is exactly one of each, so that a simple
// machine needs no select commands. Any failure just leaves the focus as it was. Both ids are
// fetched before either is stored, so the focus is not left half set.
void Context::ImplicitFocus() {
    if (svc.Providers().size() != 1) return;
    Entries<IVdsSubSystem, SubsystemInfo> subs;
    std::vector<size_t> owner;
    if (FAILED(Subsystems(&subs, &owner)) || subs.size() != 1) return;
    ProviderInfo pi;
    if (FAILED(GetInfo(svc.Providers()[0].provider.Get(), &pi))) return;
    fProvider = pi.id;
    fSubsystem = subs[0].info.id;
}

// Keeps the order and numbering of svc.Providers(), without skipping entries; NeedProvider uses an
// index from this list in that one. On failure out may hold the providers read so far.
HRESULT Context::Providers(Entries<IVdsProvider, ProviderInfo>* out) {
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
HRESULT Context::Subsystems(Entries<IVdsSubSystem, SubsystemInfo>* subs, std::vector<size_t>* owner) {
    // The two lists run in parallel: owner[i] is the index of the provider of subs[i]. With two
    // subsystems on provider 0 and one on provider 1, owner is {0, 0, 1} and the last is subsystem
    // 2.
    subs->clear();
    owner->clear();
    for (size_t p = 0; p < svc.Providers().size(); ++p) {
        const auto& lp = svc.Providers()[p];
        // A provider without the hardware interface has no subsystems to give, but it still uses
        // up its index p, so owner matches svc.Providers().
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

// Must follow any change of subsystem: these ids are looked up within the focused one and would
// not be found in another.
void Context::ClearBelowSubsystem() {
    fController.reset();
    fPort.reset();
    fDrive.reset();
    fLun.reset();
}

// The focused provider; 0 when found, else the status already reported.
int Context::NeedProvider(Entry<IVdsProvider, ProviderInfo>* p, size_t* index, vdshost::LoadedProvider const** lp) {
    if (!fProvider) return Usage("no provider is selected; use select provider N");
    Entries<IVdsProvider, ProviderInfo> list;
    HRESULT hr = Providers(&list);
    if (FAILED(hr)) return Fail(hr);
    auto i = IndexOf(list, fProvider);
    // The focus is an id, so it can outlive its provider. Everything under it is dropped too, and
    // the next command then says that nothing is selected.
    if (!i) {
        fProvider.reset();
        fSubsystem.reset();
        ClearBelowSubsystem();
        return Usage("the selected provider is no longer loaded");
    }
    *p = list[*i];
    *index = *i;
    // Points into the service's list rather than at a copy, so it must not be kept across a
    // reload.
    if (lp) *lp = &svc.Providers()[*i];
    return kExitOk;
}

int Context::NeedSubsystem(Entry<IVdsSubSystem, SubsystemInfo>* s, size_t* index) {
    if (!fSubsystem) return Usage("no subsystem is selected; use select subsystem N");
    Entries<IVdsSubSystem, SubsystemInfo> subs;
    std::vector<size_t> owner;
    HRESULT hr = Subsystems(&subs, &owner);
    if (FAILED(hr)) return Fail(hr);
    auto i = IndexOf(subs, fSubsystem);
    // The provider focus stays, as it is still valid; the subsystem and what lies below it go.
    if (!i) {
        fSubsystem.reset();
        ClearBelowSubsystem();
        return Usage("the selected subsystem no longer exists");
    }
    *s = subs[*i];
    if (index) *index = *i;
    return kExitOk;
}

// Controllers, Drives and Luns share one signature, differing in their entry types, because
// NeedChild takes them as its load argument.
HRESULT Context::Controllers(IVdsSubSystem* s, Entries<IVdsController, ControllerInfo>* out) {
    return LoadQuery(s, &IVdsSubSystem::QueryControllers, IID_IVdsController, out);
}
HRESULT Context::Drives(IVdsSubSystem* s, Entries<IVdsDrive, DriveInfo>* out) {
    return LoadQuery(s, &IVdsSubSystem::QueryDrives, IID_IVdsDrive, out);
}
HRESULT Context::Luns(IVdsSubSystem* s, Entries<IVdsLun, LunInfo>* out) {
    return LoadQuery(s, &IVdsSubSystem::QueryLuns, IID_IVdsLun, out);
}
HRESULT Context::Plexes(IVdsLun* l, Entries<IVdsLunPlex, PlexInfo>* out) {
    return LoadQuery(l, &IVdsLun::QueryPlexes, IID_IVdsLunPlex, out);
}

// The common path of NeedLun, NeedDrive and NeedController: resolve the subsystem, load its
// objects of this kind, and find the focused id among them. The index is the position in the list
// just loaded, the number the user sees. index and all may be null.
template <typename T, typename Info>
int Context::NeedChild(Entry<T, Info>* out, size_t* index, std::optional<GUID>& focus, const char* what,
              HRESULT (Context::*load)(IVdsSubSystem*, Entries<T, Info>*), Entries<T, Info>* all) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = NeedSubsystem(&s)) return st;
    if (!focus) return Usage(std::string("no ") + what + " is selected; use select " + what + " N");
    Entries<T, Info> list;
    HRESULT hr = (this->*load)(s.itf.Get(), &list);
    if (FAILED(hr)) return Fail(hr);
    auto i = IndexOf(list, focus);
    if (!i) {
        // Clears this one focus through the reference; the subsystem and the other kinds keep
        // theirs.
        focus.reset();
        return Usage(std::string("the selected ") + what + " no longer exists");
    }
    *out = list[*i];
    if (index) *index = *i;
    // Comes after the entry has been copied to *out, since the move empties list. *index is valid
    // in *all.
    if (all) *all = std::move(list);
    return kExitOk;
}
int Context::NeedLun(LunEntry* l, size_t* index, Entries<IVdsLun, LunInfo>* all) {
    return NeedChild(l, index, fLun, "LUN", &Context::Luns, all);
}
int Context::NeedDrive(DriveEntry* d, size_t* index, Entries<IVdsDrive, DriveInfo>* all) {
    return NeedChild(d, index, fDrive, "drive", &Context::Drives, all);
}
int Context::NeedController(Entry<IVdsController, ControllerInfo>* c, size_t* index) {
    // The cast is needed: a bare nullptr has no pointer type from which the template's parameters
    // could be deduced.
    return NeedChild(c, index, fController, "controller", &Context::Controllers,
                     static_cast<Entries<IVdsController, ControllerInfo>*>(nullptr));
}

// Drive indexes of the focused subsystem to ids; 0 or the status reported.
int Context::DriveIds(IVdsSubSystem* s, const std::vector<uint64_t>& indexes, std::vector<VDS_OBJECT_ID>* ids) {
    // Turns the whole list or fails, keeping the order given. On failure ids may hold the drives
    // before the bad one, so use it on kExitOk alone.
    Entries<IVdsDrive, DriveInfo> drives;
    HRESULT hr = Drives(s, &drives);
    if (FAILED(hr)) return Fail(hr);
    ids->clear();
    for (uint64_t i : indexes) {
        // Checked before the index is used. With 4 drives, 0 to 3 pass and 4 is refused.
        if (i >= drives.size())
            return Usage("there is no drive " + std::to_string(i) + " (the subsystem has " +
                         std::to_string(drives.size()) + " drives)");
        // Refuses a repeated drive: 3, 1, 3 stops at the third entry.
        for (const auto& id : *ids)
            if (IsEqualGUID(id, drives[i].info.id)) return Usage("drive " + std::to_string(i) + " is listed twice");
        ids->push_back(drives[i].info.id);
    }
    return kExitOk;
}

// ---- asynchronous operations
HRESULT Context::WaitFor(IVdsAsync* async, HRESULT* result, VDS_ASYNC_OUTPUT* output) {
    // The quiet path leaves g_waiting unset, so it shows no progress and a Ctrl-C during it is not
    // turned into a cancel.
    if (opt.quietWait) return WaitQuietly(async, result, output);
    std::ostream& p = progressOut;
    const bool show = opt.progress;
    const bool bar = show && (opt.json ? opt.errTerminal : opt.outTerminal);
    // Outside the range of a percentage, so that the first figure is shown even when it is 0.
    ULONG last = 1000;
    bool cancelled = false, drawn = false;
    // Both are reset before g_waiting is raised; the other way round, a Ctrl-C arriving in between
    // would be wiped out.
    g_interrupted = false;
    g_interrupts = 0;
    g_waiting = true;
    // Lowers g_waiting on every way out, an exception included, so that a later Ctrl-C is not
    // taken for a cancel request.
    struct Done {
        ~Done() { g_waiting = false; }
    } done;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        HRESULT status = S_OK;
        ULONG pct = 0;
        HRESULT hr = async->QueryStatus(&status, &pct);
        // A failed query ends the polling as well; the outcome is taken from Wait below, not from
        // this status.
        if (FAILED(hr) || status != VDS_E_OPERATION_PENDING) break;
        if (show && pct != last && pct <= 100) {
            last = pct;
            if (bar) {
                // Twenty cells of 5 percent, rounded down: 47 percent draws 9 marks and 11 dots.
                const int filled = static_cast<int>(pct) / 5;
                p << "\r  [" << std::string(filled, '#') << std::string(20 - filled, '.') << "] " << pct << "%"
                  << std::flush;
                drawn = true;
            } else {
                p << "  " << pct << " percent completed\n" << std::flush;
            }
        }
        // The exchange consumes the request, and cancelled keeps Cancel from being called twice.
        // The loop then goes on polling, because the operation is still pending until the provider
        // has ended it.
        if (g_interrupted.exchange(false) && !cancelled) {
            cancelled = true;
            HRESULT c = async->Cancel();
            // Ends the bar's line first, so that the notice does not land on it; the next change
            // of percentage draws a new bar.
            if (drawn) p << "\n";
            drawn = false;
            if (SUCCEEDED(c))
                notices << name << ": cancel requested; the operation is being cancelled.\n";
            else
                notices << ErrorLine(name + ": cancel", c) << "\n";
        }
        // Most operations are over within a few milliseconds: look again soon, then less often.
        // The pause is an eighth of the time waited so far (1 to 20 ms), so that the operation's
        // end is seen at most about an eighth late; doubling it made a 10 ms creation wait up to
        // 20 ms longer for its last poll.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
        // After 40 ms the pause is 5 ms; below 16 ms waited it is 1, and from 160 ms on it stays
        // at 20.
        const long long pause = waited / 8 < 1 ? 1 : waited / 8 > 20 ? 20 : waited / 8;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (drawn) p << "\r  [####################] 100%\n" << std::flush;
    *output = VDS_ASYNC_OUTPUT{};
    *result = S_OK;
    // Two outcomes come back: hr tells whether the wait itself worked, *result how the operation
    // ended. Callers must check both.
    HRESULT hr = async->Wait(result, output);
    // The last poll may come before the operation's last step: the lines end at 100 once it
    // has succeeded.
    if (show && !bar && last != 100 && SUCCEEDED(hr) && SUCCEEDED(*result))
        p << "  100 percent completed\n" << std::flush;
    return hr;
}

HRESULT Context::WaitQuietly(IVdsAsync* async, HRESULT* result, VDS_ASYNC_OUTPUT* output) {
    *output = VDS_ASYNC_OUTPUT{};
    *result = S_OK;
    HRESULT hr = async->Wait(result, output);
    // The worker's reference goes last of all its work; until then the operation is not
    // over, and our release must not race it (whoever releases last destroys the object).
    // A provider that keeps a reference of its own costs ten seconds, nothing more.
    for (int i = 0; i < 10000; ++i) {
        // Release returns the count that remains, so the pair reads the count without changing it.
        // A result of 1 means the caller's reference is the last one.
        async->AddRef();
        if (async->Release() <= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return hr;
}

// Waits for an operation and reports its failure; 0 when it succeeded.
int Context::Finish(ComPtr<IVdsAsync>& async, VDS_ASYNC_OUTPUT* output) {
    // A missing async object is reported as a failure of its own, as there is nothing to wait on.
    if (!async) return Fail(VDS_E_ASYNC_OBJECT_FAILURE);
    HRESULT result = S_OK;
    VDS_ASYNC_OUTPUT local{};
    VDS_ASYNC_OUTPUT* o = output ? output : &local;
    HRESULT hr = WaitFor(async.Get(), &result, o);
    // The output of a LUN creation carries a reference to the new LUN. Without an output argument
    // nobody else would release it, so it is released here, ahead of the failure returns. A caller
    // that passes output takes over that reference.
    if (!output && o->type == VDS_ASYNCOUT_CREATELUN && o->cl.pLunUnk) o->cl.pLunUnk->Release();
    if (FAILED(hr)) return Fail(hr);
    if (FAILED(result)) return Fail(result);
    return kExitOk;
}


// Builds the hints from the flag and value pairs kept in this context. Flags are compared in upper
// case as written, and one that matches nothing leaves the result unchanged.
VDS_HINTS Context::Hints(VDS_LUN_TYPE* type) const {
    VDS_HINTS h{};
    for (const auto& [flag, value] : hints) {
        const bool on = EqualsNoCase(value, "true");
        uint64_t n = 0;
        // A value is tried as a plain number first and then as a size. This runs for true and
        // false too, whose branches use on instead of n.
        if (!ParseNumber(value, UINT64_MAX, &n)) ParseSize(value, &n);
        // The mask bit is set for false as well as for true, which keeps a hint that was turned
        // off distinct from one that was not given.
        auto setBool = [&](ULONGLONG bit, BOOL& member) {
            h.ullHintMask |= bit;
            member = on ? TRUE : FALSE;
        };
        // FTL, the last in the chain, sets no hint: it picks the LUN type through type, and is
        // passed over when type is null. Any value other than true selects the type that is not
        // fault tolerant.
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

// Meant for the online and offline commands: any verb other than Online reads as offline.
std::string StatusText(const Command& c, size_t index) {
    return std::string(ObjTitle(c.obj)) + " " + std::to_string(index) + " is now " +
           (c.verb == Verb::Online ? "online" : "offline") + ".\n";
}

}  // namespace vdsraid
