// The commands that act on subsystems, their controllers and the controllers' ports.
#include "handlers.h"

#include "table.h"
#include "units.h"

#include <vds/names.h>

namespace vdsraid {

namespace {

// The reply of a change to a controller: the controller as it is now.
int ControllerChanged(Context& ctx, ControllerEntry& x, size_t index, HRESULT hr, const std::string& text) {
    // Reads the controller again, because the info in x was fetched before the change. The two
    // results stay apart: hr is the change's own success code and goes to Done, while a failed
    // read fails the command even though the change has been made.
    HRESULT read = GetInfo(x.itf.Get(), &x.info);
    if (FAILED(read)) return ctx.Fail(read);
    json doc = ctx.Done(hr);
    doc["controller"] = ToJson(x.info);
    doc["controller"]["index"] = index;
    doc["controller"]["selected"] = true;
    return ctx.Print(text, doc);
}

}  // namespace

int ListSubsystems(Context& ctx, const Command&) {
    Entries<IVdsSubSystem, SubsystemInfo> subs;
    // Runs parallel to subs: owner[i] is the position, in the service's provider list, of the
    // provider that subs[i] came from.
    std::vector<size_t> owner;
    HRESULT hr = ctx.Subsystems(&subs, &owner);
    if (FAILED(hr)) return ctx.Fail(hr);
    Table t({{"Subsystem ###"}, {"Name"}, {"Status"}, {"Health"}});
    json arr = json::array();
    for (size_t i = 0; i < subs.size(); ++i) {
        const auto& s = subs[i].info;
        const bool sel = ctx.fSubsystem && IsEqualGUID(*ctx.fSubsystem, s.id);
        t.AddRow(sel, {"Subsystem " + std::to_string(i), s.friendlyName, StatusWord(s.status), HealthWord(s.health)});
        json j = ToJson(s);
        j["index"] = i;
        j["selected"] = sel;
        j["provider"] = owner[i];
        arr.push_back(j);
    }
    return ctx.Print(subs.empty() ? "There are no subsystems.\n" : t.Render(), {{"subsystems", arr}});
}

// Moves the focus to a subsystem and takes the provider focus along with it. Without an index it
// only shows the present focus.
int SelectSubsystem(Context& ctx, const Command& c) {
    Entries<IVdsSubSystem, SubsystemInfo> subs;
    std::vector<size_t> owner;
    HRESULT hr = ctx.Subsystems(&subs, &owner);
    if (FAILED(hr)) return ctx.Fail(hr);
    if (!c.index) return ctx.ShowFocus(c.obj, IndexOf(subs, ctx.fSubsystem));
    // An index past the end clears the subsystem focus and all below it but leaves the provider
    // focus alone. With three subsystems, 0 to 2 are valid and 3 ends here.
    if (*c.index >= subs.size()) {
        ctx.fSubsystem.reset();
        ctx.ClearBelowSubsystem();
        return ctx.NoSuch(c.obj, *c.index, subs.size());
    }
    // Has to run before fSubsystem is overwritten, since it compares with the old value. Selecting
    // the same subsystem again keeps the focus on its controller and other children.
    if (!ctx.fSubsystem || !IsEqualGUID(*ctx.fSubsystem, subs[*c.index].info.id)) ctx.ClearBelowSubsystem();
    ctx.fSubsystem = subs[*c.index].info.id;
    ProviderInfo pi;
    // Goes from the subsystem's index through owner to its provider, so that the provider focus
    // matches the subsystem. If subsystem 2 has owner[2] == 1, the id is read from the service's
    // provider 1.
    hr = GetInfo(ctx.svc.Providers()[owner[*c.index]].provider.Get(), &pi);
    if (FAILED(hr)) return ctx.Fail(hr);
    ctx.fProvider = pi.id;
    return ctx.Focused(c.obj, *c.index);
}

int DetailSubsystem(Context& ctx, const Command&) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    size_t i;
    // A nonzero status ends the command here, so s and i are used only after NeedSubsystem has
    // returned 0.
    if (int st = ctx.NeedSubsystem(&s, &i)) return st;
    const auto& x = s.info;
    Details t("Subsystem " + std::to_string(i));
    t.Line("Name:", x.friendlyName);
    t.Line("Id:", GuidText(x.id));
    t.Line("Identification:", x.identification);
    t.Line("Status:", StatusWord(x.status));
    t.Line("Health:", HealthWord(x.health));
    t.Line("Buses:", std::to_string(x.numberOfInternalBuses));
    t.Line("Slots per bus:", std::to_string(x.maxNumberOfSlotsEachBus));
    t.Line("Controllers:", std::to_string(x.maxNumberOfControllers));
    t.Line("Rebuild priority:", std::to_string(x.rebuildPriority));
    t.Line("Flags:", vds::SubSystemFlagNames(x.flags));
    json j = ToJson(x);
    j["index"] = i;
    j["selected"] = true;
    return ctx.Print(t.Text(), {{"subsystem", j}});
}

int SubsystemStatus(Context& ctx, const Command& c) {
    // Any verb other than Online is treated as offline, so a new verb routed to this handler would
    // take the subsystem offline.
    const bool online = c.verb == Verb::Online;
    SubsystemEntry s;
    size_t i;
    if (int st = ctx.NeedSubsystem(&s, &i)) return st;
    HRESULT hr = s.itf->SetStatus(online ? VDS_SSS_ONLINE : VDS_SSS_OFFLINE);
    if (FAILED(hr)) return ctx.Fail(hr);
    // The info from NeedSubsystem predates SetStatus; reading it again makes the JSON show the
    // status the provider now reports, not the one asked for.
    HRESULT read = GetInfo(s.itf.Get(), &s.info);
    if (FAILED(read)) return ctx.Fail(read);
    json doc = ctx.Done(hr);
    doc["subsystem"] = ToJson(s.info);
    doc["subsystem"]["index"] = i;
    doc["subsystem"]["selected"] = true;
    return ctx.Print(StatusText(c, i), doc);
}

// --------------------------------------------------------------------------------- controllers
int ListControllers(Context& ctx, const Command&) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    Entries<IVdsController, ControllerInfo> list;
    HRESULT hr = ctx.Controllers(s.itf.Get(), &list);
    if (FAILED(hr)) return ctx.Fail(hr);
    Table t({{"Ctlr ###"}, {"Status"}, {"Health"}, {"Ports", Table::Align::Right}, {"Name"}});
    json arr = json::array();
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& x = list[i].info;
        // Matched by GUID, so the mark doesn't depend on the order in which the controllers are
        // listed.
        const bool sel = ctx.fController && IsEqualGUID(*ctx.fController, x.id);
        t.AddRow(sel, {"Ctlr " + std::to_string(i), StatusWord(x.status), HealthWord(x.health),
                       std::to_string(x.numberOfPorts), x.friendlyName});
        json j = ToJson(x);
        j["index"] = i;
        j["selected"] = sel;
        arr.push_back(j);
    }
    return ctx.Print(list.empty() ? "There are no controllers.\n" : t.Render(), {{"controllers", arr}});
}

int SelectController(Context& ctx, const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    // The subsystem is needed even when no index was given, because the controller list is fetched
    // before PickChild looks at the command.
    if (int st = ctx.NeedSubsystem(&s)) return st;
    HRESULT hr;
    Entries<IVdsController, ControllerInfo> list;
    if (FAILED(hr = ctx.Controllers(s.itf.Get(), &list))) return ctx.Fail(hr);
    return ctx.PickChild(c, list, ctx.fController);
}

int DetailController(Context& ctx, const Command&) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    HRESULT hr;
    Entries<IVdsLun, LunInfo> luns;
    // Turns an enumeration of LUNs into their indexes in luns. It captures luns by reference, so
    // luns must be loaded before the call. With luns A, B, C and an enumeration of C, A, it
    // appends 2 and then 0, keeping the enumeration's order; a LUN absent from luns is skipped.
    auto lunIndexes = [&](IEnumVdsObject* e, std::vector<size_t>* out) -> HRESULT {
        Entries<IVdsLun, LunInfo> got;
        HRESULT r = Load(e, IID_IVdsLun, &got);
        if (FAILED(r)) return r;
        for (auto& g : got)
            if (auto k = IndexOf(luns, g.info.id)) out->push_back(*k);
        return S_OK;
    };
    Entry<IVdsController, ControllerInfo> ctl;
    size_t i;
    if (int st = ctx.NeedController(&ctl, &i)) return st;
    // Fills the list that lunIndexes searches; left empty, it would make every association vanish
    // from the output without an error.
    if (FAILED(hr = ctx.Luns(s.itf.Get(), &luns))) return ctx.Fail(hr);
    const auto& x = ctl.info;
    Details t("Controller " + std::to_string(i));
    t.Line("Name:", x.friendlyName);
    t.Line("Id:", GuidText(x.id));
    t.Line("Identification:", x.identification);
    t.Line("Status:", StatusWord(x.status));
    t.Line("Health:", HealthWord(x.health));
    t.Line("Ports:", std::to_string(x.numberOfPorts));
    json ports = json::array();
    // Ports are addressed by number from 0 to numberOfPorts - 1, and a count of zero or less gives
    // an empty array. One unreadable port fails the whole command, and since the text is printed
    // only at the end, no partial detail appears.
    for (int p = 0; p < x.numberOfPorts; ++p) {
        PortInfo pi;
        if (FAILED(hr = GetPortInfo(ctl.itf.Get(), static_cast<SHORT>(p), &pi))) return ctx.Fail(hr);
        t.Raw("    Port " + std::to_string(p) + ": " + pi.friendlyName + "  " + pi.identification + "  " +
              StatusWord(pi.status) + "\n");
        json pj = ToJson(pi);
        pj["index"] = p;
        ports.push_back(pj);
    }
    std::vector<size_t> assoc;
    ComPtr<IEnumVdsObject> e;
    // The || stops at the first failure, so the enumerator is used only when the query succeeded,
    // and hr holds the code of the step that failed.
    if (FAILED(hr = ctl.itf->QueryAssociatedLuns(e.Out())) || FAILED(hr = lunIndexes(e.Get(), &assoc)))
        return ctx.Fail(hr);
    t.Line("Associated LUNs:", Indexes(assoc));
    json j = ToJson(x);
    j["index"] = i;
    j["selected"] = true;
    j["ports"] = ports;
    j["associatedLuns"] = assoc;
    return ctx.Print(t.Text(), {{"controller", j}});
}

int ControllerStatus(Context& ctx, const Command& c) {
    const bool online = c.verb == Verb::Online;
    ControllerEntry x;
    size_t i;
    if (int st = ctx.NeedController(&x, &i)) return st;
    // As with subsystems, every verb but Online means offline.
    HRESULT hr = x.itf->SetStatus(online ? VDS_CS_ONLINE : VDS_CS_OFFLINE);
    if (FAILED(hr)) return ctx.Fail(hr);
    return ControllerChanged(ctx, x, i, hr, StatusText(c, i));
}

int ControllerCache(Context& ctx, const Command& c) {
    Entry<IVdsController, ControllerInfo> x;
    size_t i;
    if (int st = ctx.NeedController(&x, &i)) return st;
    // InvalidateCache is the fallback for any verb other than FlushCache and Reset. The wording
    // chosen below repeats the same tests, so the two must change together or the reply would name
    // the wrong action.
    HRESULT hr = c.verb == Verb::FlushCache ? x.itf->FlushCache()
                 : c.verb == Verb::Reset    ? x.itf->Reset()
                                            : x.itf->InvalidateCache();
    if (FAILED(hr)) return ctx.Fail(hr);
    const char* what = c.verb == Verb::FlushCache ? "flushed its cache" : c.verb == Verb::Reset ? "been reset" : "invalidated its cache";
    return ControllerChanged(ctx, x, i, hr, "Controller " + std::to_string(i) + " has " + what + ".\n");
}

// ---------------------------------------------------------------------------------------- ports
int ListPorts(Context& ctx, const Command&) {
    Entry<IVdsController, ControllerInfo> ctl;
    if (int st = ctx.NeedController(&ctl)) return st;
    Table t({{"Port ###"}, {"Status"}, {"Name"}, {"Identification"}});
    json arr = json::array();
    for (int i = 0; i < ctl.info.numberOfPorts; ++i) {
        PortInfo pi;
        HRESULT hr = GetPortInfo(ctl.itf.Get(), static_cast<SHORT>(i), &pi);
        if (FAILED(hr)) return ctx.Fail(hr);
        // A port's focus is its number on the focused controller, not a GUID as for the other
        // objects, so it means nothing once the controller changes.
        const bool sel = ctx.fPort && *ctx.fPort == i;
        t.AddRow(sel, {"Port " + std::to_string(i), StatusWord(pi.status), pi.friendlyName, pi.identification});
        json j = ToJson(pi);
        j["index"] = i;
        j["selected"] = sel;
        arr.push_back(j);
    }
    return ctx.Print(ctl.info.numberOfPorts <= 0 ? "There are no ports.\n" : t.Render(), {{"ports", arr}});
}

int SelectPort(Context& ctx, const Command& c) {
    Entry<IVdsController, ControllerInfo> ctl;
    if (!c.index) {
        // Answered before NeedController is asked, so showing the focus with no controller
        // selected reports that there is none instead of ending with that call's status.
        if (!ctx.fController) return ctx.ShowFocus(c.obj, std::nullopt);
        if (int st = ctx.NeedController(&ctl)) return st;
        return ctx.ShowFocus(c.obj, ctx.fPort ? std::optional<size_t>(static_cast<size_t>(*ctx.fPort)) : std::nullopt);
    }
    if (int st = ctx.NeedController(&ctl)) return st;
    // A negative count becomes 0 before the cast; cast directly, -1 would turn into the largest
    // size_t and let nearly any index through. With two ports, index 1 is accepted, while 2 clears
    // the port focus and keeps the controller's.
    const size_t count = ctl.info.numberOfPorts > 0 ? static_cast<size_t>(ctl.info.numberOfPorts) : 0;
    if (*c.index >= count) {
        ctx.fPort.reset();
        return ctx.NoSuch(c.obj, *c.index, count);
    }
    ctx.fPort = static_cast<int>(*c.index);
    return ctx.Focused(c.obj, *c.index);
}

int DetailPort(Context& ctx, const Command&) {
    HRESULT hr;
    Entry<IVdsController, ControllerInfo> ctl;
    size_t i;
    if (int st = ctx.NeedController(&ctl, &i)) return st;
    // The port must have been selected explicitly: nothing here falls back to a port, not even
    // when the controller has just one.
    if (!ctx.fPort) return ctx.Usage("no port is selected; use select port N");
    PortInfo pi;
    if (FAILED(hr = GetPortInfo(ctl.itf.Get(), static_cast<SHORT>(*ctx.fPort), &pi))) return ctx.Fail(hr);
    Details t("Port " + std::to_string(*ctx.fPort));
    t.Line("Name:", pi.friendlyName);
    t.Line("Id:", GuidText(pi.id));
    t.Line("Identification:", pi.identification);
    t.Line("Status:", StatusWord(pi.status));
    json j = ToJson(pi);
    j["index"] = *ctx.fPort;
    j["selected"] = true;
    return ctx.Print(t.Text(), {{"port", j}});
}

// -------------------------------------------------------------------------------- rediscovery
int Reenumerate(Context& ctx, const Command& c) {
    HRESULT hr;
    // The object names what is looked for, not what does the looking: for subsystems the provider
    // is asked, otherwise the focused subsystem is asked for drives.
    if (c.obj == Obj::Subsystem) {
        Entry<IVdsProvider, ProviderInfo> p;
        size_t i;
        const vdshost::LoadedProvider* lp = nullptr;
        if (int st = ctx.NeedProvider(&p, &i, &lp)) return st;
        // Only the hardware interface can reenumerate, and it may be null, so this is tested
        // before the call.
        if (!lp->hwProvider) return ctx.Fail(VDS_E_NOT_SUPPORTED);
        hr = lp->hwProvider->Reenumerate();
    } else {
        Entry<IVdsSubSystem, SubsystemInfo> s;
        if (int st = ctx.NeedSubsystem(&s)) return st;
        hr = s.itf->Reenumerate();
    }
    if (FAILED(hr)) return ctx.Fail(hr);
    // Both branches meet here after success only, so a failed search doesn't mark the view as
    // taken on this line.
    ctx.viewLine = ctx.line;
    return ctx.Print(c.obj == Obj::Subsystem ? "The provider has looked for subsystems again.\n"
                                         : "The subsystem has looked for drives again.\n",
                 ctx.Done(hr));
}

}  // namespace vdsraid
