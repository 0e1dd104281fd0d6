// What a command runs in: the service, the focus and the automagic hints of one session, the
// lookups that turn the focus into interfaces, and the reply the command leaves behind.
// Handlers (luns.cpp, drives.cpp, subsystem.cpp, provider.cpp) work on a Context and never
// print their outcome: they leave one Reply (its text, its JSON document, its error line), and
// whoever ran them (the terminal session, a script, a test) decides where it goes.
#pragma once

#include "command.h"
#include "objects.h"
#include "report.h"

#include <host/service.h>
#include <vds/vds.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vdsraid {

using json = nlohmann::ordered_json;

// Exit statuses.
enum : int {
    kExitOk = 0,
    kExitFatal = 1,
    kExitBadOptions = 2,
    kExitScript = 3,
    kExitFailure = 4,  // the service or a provider reported a failure
    kExitUsage = 5,    // syntax error, missing focus, or an object that does not suit the command
};

struct Options {
    bool json = false;
    bool progress = true;
    // Whether standard output / standard error are terminals (a bar instead of lines).
    bool outTerminal = false;
    bool errTerminal = false;
    // Where the provider module to register on a fresh machine is; empty: none.
    std::string defaultModule;
    // Long operations are waited for with IVdsAsync::Wait alone, and the wait ends only once the
    // operation's worker has let go of it: no progress, no cancel, and the same calls on the
    // operation whatever the timing (for runs whose provider traces are compared).
    bool quietWait = false;
};

// While an operation is waited for, g_waiting is true and the SIGINT handler sets
// g_interrupted, which asks the operation to cancel.
extern std::atomic<bool> g_waiting;
extern std::atomic<bool> g_interrupted;
// Interrupts during the current wait: a second one ends vdsraid even if the operation goes on.
extern std::atomic<int> g_interrupts;

// The outcome of one command: what it says to a person, its JSON document, and, for a failure,
// the error line (the document is then the error document).
struct Reply {
    int status = kExitOk;
    std::string text;
    json doc;  // null: the command has no document
    std::string errorLine;
};

template <typename T, typename Info>
struct Entry {
    ComPtr<T> itf;
    Info info;
};
template <typename T, typename Info>
using Entries = std::vector<Entry<T, Info>>;

using ProviderEntry = Entry<IVdsProvider, ProviderInfo>;
using SubsystemEntry = Entry<IVdsSubSystem, SubsystemInfo>;
using ControllerEntry = Entry<IVdsController, ControllerInfo>;
using DriveEntry = Entry<IVdsDrive, DriveInfo>;
using LunEntry = Entry<IVdsLun, LunInfo>;
using PlexEntry = Entry<IVdsLunPlex, PlexInfo>;

// Every object an enumerator yields, with its properties.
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

// The objects one of an object's Query* methods enumerates, with their properties.
template <typename T, typename Info, typename Owner, typename Query>
HRESULT LoadQuery(Owner* owner, Query query, const IID& iid, Entries<T, Info>* out) {
    ComPtr<IEnumVdsObject> e;
    HRESULT hr = (owner->*query)(e.Out());
    return FAILED(hr) ? hr : Load(e.Get(), iid, out);
}

template <typename E>
std::optional<size_t> IndexOf(const E& entries, const std::optional<GUID>& id) {
    if (!id) return std::nullopt;
    for (size_t i = 0; i < entries.size(); ++i)
        if (IsEqualGUID(entries[i].info.id, *id)) return i;
    return std::nullopt;
}

// "0, 1, 2", or "none".
std::string Indexes(const std::vector<size_t>& v);

// The "  Key:      value" lines of detail, under a title line.
class Details {
public:
    explicit Details(const std::string& title) : text_(title + "\n") {}
    void Line(const char* key, const std::string& value);
    void Raw(const std::string& text) { text_ += text; }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

class Context {
public:
    // `progress` takes the progress of long operations and the notices that are no command's
    // outcome (a provider registered, a provider that failed to load, a cancel asked for).
    Context(vdshost::Service& s, Options o, std::ostream& out, std::ostream& notices)
        : svc(s), opt(std::move(o)), progressOut(out), notices(notices) {}

    vdshost::Service& svc;
    Options opt;
    std::ostream& progressOut;
    std::ostream& notices;
    std::string name;  // of the running command, for its error lines
    Reply reply;       // the running command's

    std::optional<GUID> fProvider, fSubsystem, fController, fDrive, fLun;
    std::optional<int> fPort;
    std::map<std::string, std::string> hints;  // automagic flag -> value
    bool providersReady = false;
    bool implicitFocusDone = false;
    // The line the session runs (counted from 1), and the one on which the providers last read
    // the array whole (their load, a refresh, a reenumeration): before that line, other hosts may
    // have changed what the objects' properties tell.
    uint64_t line = 0;
    uint64_t viewLine = 0;

    // ---- the reply. Each returns the command's exit status, so that a handler ends with
    // `return Fail(hr);` or `return Print(...)`.
    // Every failing HRESULT of a command is reported here, and only here.
    int Fail(HRESULT hr);
    // The same with the reason already taken (after a size query that answered 0).
    int Fail(HRESULT hr, const std::string& reason);
    int Usage(const std::string& msg, int status = kExitUsage);
    int Print(const std::string& text, const json& doc);
    // A success's document. An S_FALSE (done, with something to say) carries `message`: what it
    // means for the command (`sFalseMeans`), else the code's meaning.
    json Done(HRESULT hr = S_OK, const std::string& sFalseMeans = "") const;

    // ---- providers
    int EnsureProviders();
    void ReportLoadFailures();
    void ImplicitFocus();
    HRESULT Providers(Entries<IVdsProvider, ProviderInfo>* out);
    // Every subsystem of every provider, numbered across providers in provider order.
    HRESULT Subsystems(Entries<IVdsSubSystem, SubsystemInfo>* subs, std::vector<size_t>* owner);
    void ClearBelowSubsystem();

    // The focused object; 0 when found, else the status already reported.
    int NeedProvider(ProviderEntry* p, size_t* index, vdshost::LoadedProvider const** lp = nullptr);
    int NeedSubsystem(SubsystemEntry* s, size_t* index = nullptr);
    int NeedLun(LunEntry* l, size_t* index = nullptr, Entries<IVdsLun, LunInfo>* all = nullptr);
    int NeedDrive(DriveEntry* d, size_t* index = nullptr, Entries<IVdsDrive, DriveInfo>* all = nullptr);
    int NeedController(ControllerEntry* c, size_t* index = nullptr);

    HRESULT Controllers(IVdsSubSystem* s, Entries<IVdsController, ControllerInfo>* out);
    HRESULT Drives(IVdsSubSystem* s, Entries<IVdsDrive, DriveInfo>* out);
    HRESULT Luns(IVdsSubSystem* s, Entries<IVdsLun, LunInfo>* out);
    HRESULT Plexes(IVdsLun* l, Entries<IVdsLunPlex, PlexInfo>* out);

    // Drive indexes of the focused subsystem to ids; 0 or the status reported.
    int DriveIds(IVdsSubSystem* s, const std::vector<uint64_t>& indexes, std::vector<VDS_OBJECT_ID>* ids);

    // ---- asynchronous operations
    // Waits for an operation and reports its failure; 0 when it succeeded.
    int Finish(ComPtr<IVdsAsync>& async, VDS_ASYNC_OUTPUT* output);

    // The automagic hints as VDS reads them; with `type`, FTL chooses the LUN type.
    VDS_HINTS Hints(VDS_LUN_TYPE* type) const;

    // How many objects of a kind there are where the focus is (0 where the focus is missing).
    size_t Count(Obj o);

    // ---- select: showing the focus, giving it, and an index that does not exist
    int ShowFocus(Obj o, std::optional<size_t> i);
    int Focused(Obj o, size_t i);
    int NoSuch(Obj o, uint64_t index, size_t count);
    // select controller | drive | lun [N]: a controller, a drive and a LUN are never selected
    // together, and an index that does not exist leaves none of them selected.
    // `key` finds the object by what the array keeps (select lun wwn=, select drive serial=);
    // `keyText` says what was looked for.
    template <typename E, typename Key>
    int PickChild(const Command& c, const E& list, std::optional<GUID>& focus, Key key, const std::string& keyText) {
        for (size_t k = 0; k < list.size(); ++k)
            if (key(list[k].info)) {
                Command byIndex = c;
                byIndex.index = k;
                return PickChild(byIndex, list, focus);
            }
        fController.reset();
        fPort.reset();
        fDrive.reset();
        fLun.reset();
        return Usage("there is no " + std::string(c.obj == Obj::Lun ? "LUN" : ObjWord(c.obj)) + " with " + keyText +
                     "; the focus is cleared");
    }
    template <typename E>
    int PickChild(const Command& c, const E& list, std::optional<GUID>& focus) {
        if (!c.index) return ShowFocus(c.obj, IndexOf(list, focus));
        fController.reset();
        fPort.reset();
        fDrive.reset();
        fLun.reset();
        if (*c.index >= list.size()) return NoSuch(c.obj, *c.index, list.size());
        focus = list[*c.index].info.id;
        return Focused(c.obj, *c.index);
    }

private:
    template <typename T, typename Info>
    int NeedChild(Entry<T, Info>* out, size_t* index, std::optional<GUID>& focus, const char* what,
                  HRESULT (Context::*load)(IVdsSubSystem*, Entries<T, Info>*), Entries<T, Info>* all);
    HRESULT WaitFor(IVdsAsync* async, HRESULT* result, VDS_ASYNC_OUTPUT* output);
    HRESULT WaitQuietly(IVdsAsync* async, HRESULT* result, VDS_ASYNC_OUTPUT* output);
};

}  // namespace vdsraid
