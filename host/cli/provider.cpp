// The commands that act on providers and on the service: list, select, detail, refresh,
// registration of a provider module, and help.
#include "handlers.h"

#include "session.h"
#include "table.h"

namespace vdsraid {

// Builds the text table and the JSON array side by side. A provider's index is only its position
// in the list fetched now; with no providers the text is a sentence, while the JSON still holds an
// empty array.
int ListProviders(Context& ctx, const Command&) {
    Entries<IVdsProvider, ProviderInfo> list;
    HRESULT hr = ctx.Providers(&list);
    if (FAILED(hr)) return ctx.Fail(hr);
    Table t({{"Prov ###"}, {"Name"}, {"Version"}, {"Type"}});
    json arr = json::array();
    for (size_t i = 0; i < list.size(); ++i) {
        // The focus is kept as a GUID, not an index, so the mark stays with the same provider when
        // its position changes.
        const bool sel = ctx.fProvider && IsEqualGUID(*ctx.fProvider, list[i].info.id);
        t.AddRow(sel, {"Prov " + std::to_string(i), list[i].info.name, list[i].info.version,
                       list[i].info.type == VDS_PT_HARDWARE ? "Hardware" : "Other"});
        json j = ToJson(list[i].info);
        j["index"] = i;
        j["selected"] = sel;
        arr.push_back(j);
    }
    return ctx.Print(list.empty() ? "There are no providers.\n" : t.Render(), {{"providers", arr}});
}

int SelectProvider(Context& ctx, const Command& c) {
    Entries<IVdsProvider, ProviderInfo> list;
    HRESULT hr = ctx.Providers(&list);
    if (FAILED(hr)) return ctx.Fail(hr);
    if (!c.index) return ctx.ShowFocus(c.obj, IndexOf(list, ctx.fProvider));
    // Valid indexes run from 0 to size - 1: with two providers, index 2 drops the focus on the
    // provider and on everything below it before NoSuch replies.
    if (*c.index >= list.size()) {
        ctx.fProvider.reset();
        ctx.fSubsystem.reset();
        ctx.ClearBelowSubsystem();
        return ctx.NoSuch(c.obj, *c.index, list.size());
    }
    // Compares with the old focus, so it must come before the assignment below. Choosing the
    // focused provider again keeps the subsystem focus; choosing another drops it.
    if (!ctx.fProvider || !IsEqualGUID(*ctx.fProvider, list[*c.index].info.id)) {
        ctx.fSubsystem.reset();
        ctx.ClearBelowSubsystem();
    }
    ctx.fProvider = list[*c.index].info.id;
    return ctx.Focused(c.obj, *c.index);
}

int DetailProvider(Context& ctx, const Command&) {
    Entry<IVdsProvider, ProviderInfo> p;
    size_t i;
    if (int st = ctx.NeedProvider(&p, &i)) return st;
    Details t("Provider " + std::to_string(i));
    t.Line("Name:", p.info.name);
    t.Line("Id:", GuidText(p.info.id));
    t.Line("Version:", p.info.version);
    t.Line("Version Id:", GuidText(p.info.versionId));
    t.Line("Type:", p.info.type == VDS_PT_HARDWARE ? "Hardware" : "Other");
    json j = ToJson(p.info);
    j["index"] = i;
    j["selected"] = true;
    return ctx.Print(t.Text(), {{"provider", j}});
}

int RefreshProvider(Context& ctx, const Command&) {
    Entry<IVdsProvider, ProviderInfo> p;
    size_t i;
    const vdshost::LoadedProvider* lp = nullptr;
    if (int st = ctx.NeedProvider(&p, &i, &lp)) return st;
    // The hardware interface may be null, so it is tested before the call.
    if (!lp->hwProvider) return ctx.Fail(VDS_E_NOT_SUPPORTED);
    HRESULT hr = lp->hwProvider->Refresh();
    if (FAILED(hr)) return ctx.Fail(hr);
    // Reached only after a successful refresh: the providers' view now dates from the current
    // input line.
    ctx.viewLine = ctx.line;
    return ctx.Print("The provider's view of its subsystems is refreshed.\n", ctx.Done(hr));
}

// ------------------------------------------------------------------ the service's registrations
int RegisterProvider(Context& ctx, const Command& c) {
    // Objects of the providers about to be reloaded must not outlive them.
    HRESULT hr = c.registerModule ? ctx.svc.RegisterModule(c.path) : ctx.svc.UnregisterModule(c.path);
    // These resets come before the result is tested, so a failed call also leaves no provider,
    // subsystem or lower focus behind.
    ctx.providersReady = false;
    ctx.fProvider.reset();
    ctx.fSubsystem.reset();
    ctx.ClearBelowSubsystem();
    ctx.implicitFocusDone = false;
    if (FAILED(hr)) return ctx.Fail(hr);
    json doc = ctx.Done(hr);
    doc["path"] = c.path;
    doc["providers"] = ctx.svc.Providers().size();
    return ctx.Print(std::string(c.registerModule ? "Registered " : "Unregistered ") + c.path + ".\n", doc);
}

int Help(Context& ctx, const Command& c) {
    std::string text = HelpText(c.helpTopic);
    // Empty help text is taken as an unknown topic and becomes a usage error.
    if (text.empty()) return ctx.Usage("there is no command \"" + c.helpTopic + "\"; type help for the list of commands");
    return ctx.Print(text, {{"help", text}});
}

}  // namespace vdsraid
