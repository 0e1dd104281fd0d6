// The commands that act on LUNs: list, select, detail, create, extend, shrink, delete, unmask,
// online and offline, their controllers and plexes, the size queries and the automagic hints.
#include "handlers.h"

#include "lexer.h"
#include "refusal_reason.h"
#include "table.h"
#include "units.h"

#include <comrt/win.h>
#include <vds/errors.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace vdsraid {

namespace {

// Runs the LUN commands against a VDS provider and answers in text and JSON. A handler first
// resolves the subsystem or the selected LUN through the Context, then calls the provider and
// turns a failing HRESULT into a reply with ctx.Fail. Long operations hand back an IVdsAsync,
// which goes through ctx.Finish before the LUN is read again. Many of the changes end in
// ReportLun, which reloads the list and finds the LUN by its id rather than by an index from
// before the change. The handlers share the selection in ctx.fLun and the automagic flags in
// ctx.hints.
json LunJson(Context& ctx, const Entries<IVdsLun, LunInfo>& luns, size_t i) {
    json j = ToJson(luns[i].info);
    j["index"] = i;
    j["selected"] = ctx.fLun && IsEqualGUID(*ctx.fLun, luns[i].info.id);
    return j;
}

// The drives that hold a LUN's extents, as indexes into the subsystem's drives.
HRESULT LunDrives(Context& ctx, IVdsSubSystem* s, IVdsLun* lun, std::vector<size_t>* out) {
    Entries<IVdsDrive, DriveInfo> drives;
    Entries<IVdsLunPlex, PlexInfo> plexes;
    HRESULT hr = ctx.Drives(s, &drives);
    if (SUCCEEDED(hr)) hr = ctx.Plexes(lun, &plexes);
    if (FAILED(hr)) return hr;
    // A set, because a drive usually holds several extents: extents on drives 4, 1 and 4 give the
    // indexes 1 and 4, in ascending order.
    std::set<size_t> found;
    for (auto& p : plexes) {
        VDS_DRIVE_EXTENT* ext = nullptr;
        LONG n = 0;
        std::vector<ExtentInfo> extents;
        // The short circuit matters: the extents are taken over only when the query succeeded, and
        // hr holds the code of whichever step failed.
        if (FAILED(hr = p.itf->QueryExtents(&ext, &n)) || FAILED(hr = TakeExtents(ext, n, &extents))) return hr;
        for (const auto& e : extents)
            if (auto k = IndexOf(drives, e.driveId)) found.insert(*k);
    }
    // The output is written only here, so a caller's vector is unchanged when a query fails.
    // Extents on a drive that is not in the subsystem's list have been skipped.
    out->assign(found.begin(), found.end());
    return S_OK;
}

// A size query answered 0 for a create or extend without a size: it fails as the provider says
// that operation would, with the provider's reason (too little space when it gave none).
int FailNothingFits(Context& ctx) {
    // This is the default code; TakeZeroSizeReason gets its address and can put the provider's own
    // code in its place.
    HRESULT hr = VDS_E_NOT_ENOUGH_SPACE;
    const std::string reason = TakeZeroSizeReason(&hr);
    return ctx.Fail(hr, reason);
}

// Uses the singular for exactly one index and the plural otherwise, an empty list included.
std::string DriveWords(const std::vector<size_t>& v) {
    return (v.size() == 1 ? "drive " : "drives ") + Indexes(v);
}

// The reply of a change to a LUN: the LUN as it is now. After a creation or an extension
// (`named`: the command, with the drives it named), the reply names the drives the LUN now uses,
// and says when the provider went another way than the named drives suggest: a drive that
// belongs to a disk array brings its whole array (the LUN is made on that array), and named
// drives that the LUN does not use were not used.
int ReportLun(Context& ctx, IVdsSubSystem* s, const GUID& id, const std::string& verbText, bool focus,
              const Command* named = nullptr) {
    // The list is loaded afresh, since the size, status and index from before the change may no
    // longer hold.
    Entries<IVdsLun, LunInfo> luns;
    HRESULT hr = ctx.Luns(s, &luns);
    if (FAILED(hr)) return ctx.Fail(hr);
    auto i = IndexOf(luns, id);
    // The change itself has succeeded, so a LUN that is not in the new list still gives a success
    // reply, only without its details and with the selection left as it was.
    if (!i) return ctx.Print("vdsraid " + verbText + " the LUN.\n", ctx.Done());
    // Focusing on a LUN drops the controller, port and drive selection. CreateLun is the one
    // caller here that asks for it; the other changes leave the selection alone.
    if (focus) {
        ctx.fController.reset();
        ctx.fPort.reset();
        ctx.fDrive.reset();
        ctx.fLun = id;
    }
    const auto& x = luns[*i].info;
    json doc = ctx.Done();
    doc["lun"] = LunJson(ctx, luns, *i);
    std::string text = "vdsraid " + verbText + " LUN " + std::to_string(*i) + ": " + FormatSize(x.size) + ", " +
                       LunTypeWord(x.type);
    if (named) {
        // The drives are read back from the LUN's extents instead of being copied from the
        // command, because the provider may have chosen others.
        std::vector<size_t> used;
        if (FAILED(hr = LunDrives(ctx, s, luns[*i].itf.Get(), &used))) return ctx.Fail(hr);
        doc["lun"]["drives"] = used;
        text += ", on " + DriveWords(used);
        if (named->drives) {
            // Splits the named drives by whether the LUN uses them. With drives 1, 2 and 5 named
            // and 1, 2 and 3 in use, inArray is {1, 2} and unused is {5}.
            std::vector<size_t> asked(named->drives->begin(), named->drives->end()), inArray, unused;
            for (size_t d : asked) (std::find(used.begin(), used.end(), d) != used.end() ? inArray : unused).push_back(d);
            // True when the LUN also sits on drives that nobody named: in the example above 3
            // drives are in use and 2 of them were named, so a creation is reported as made on the
            // disk array of drives 1 and 2.
            const bool more = used.size() > inArray.size();
            // An extension is left out because its LUN already had drives before the command, so
            // finding unnamed ones among them says nothing about a disk array.
            if (named->verb == Verb::Create && more && !inArray.empty()) {
                text += ": the disk array of " + DriveWords(inArray);
                doc["diskArrayOf"] = inArray;
            }
            if (!unused.empty()) {
                text += "; " + DriveWords(unused) + (unused.size() == 1 ? " was" : " were") + " not used";
                doc["drivesNotUsed"] = unused;
            }
        }
    }
    return ctx.Print(text + ".\n", doc);
}

}  // namespace

// ---------------------------------------------------------------------------------- showing
int ListLuns(Context& ctx, const Command&) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    Entries<IVdsLun, LunInfo> luns;
    HRESULT hr = ctx.Luns(s.itf.Get(), &luns);
    if (FAILED(hr)) return ctx.Fail(hr);
    Table t({{"LUN ###"}, {"Status"}, {"Health"}, {"Size", Table::Align::Right}, {"Type"}, {"Name"}});
    json arr = json::array();
    for (size_t i = 0; i < luns.size(); ++i) {
        const auto& l = luns[i].info;
        // The selection is kept as a GUID and compared by id, so the mark stays on the same LUN
        // when the indexes shift.
        const bool sel = ctx.fLun && IsEqualGUID(*ctx.fLun, l.id);
        t.AddRow(sel, {"LUN " + std::to_string(i), StatusWord(l.status), HealthWord(l.health), FormatSize(l.size),
                       LunTypeWord(l.type), l.friendlyName});
        arr.push_back(LunJson(ctx, luns, i));
    }
    return ctx.Print(luns.empty() ? "There are no LUNs.\n" : t.Render(), {{"luns", arr}});
}

// Selects by WWN when the command carries one and otherwise leaves the choice to PickChild without
// a predicate. Only the first WWN is looked at.
int SelectLun(Context& ctx, const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    HRESULT hr;
    Entries<IVdsLun, LunInfo> list;
    if (FAILED(hr = ctx.Luns(s.itf.Get(), &list))) return ctx.Fail(hr);
    if (!c.wwns.empty()) {
        // A LUN's identification is its WWN.
        const std::string wwn = FormatWwn(c.wwns[0]);
        // The identification is trimmed and compared without regard to case, so padding or
        // lower-case hex digits from the provider do not prevent a match.
        return ctx.PickChild(
            c, list, ctx.fLun, [&](const LunInfo& l) { return EqualsNoCase(Trimmed(l.identification), wwn); },
            "WWN " + wwn);
    }
    return ctx.PickChild(c, list, ctx.fLun);
}

// Gathers everything before printing anything: a failing query ends the command with an error and
// no partial details. The subsystem's drives and controllers are loaded so that GUIDs from the
// provider can be shown as the indexes the user types.
int DetailLun(Context& ctx, const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    HRESULT hr;
    Entries<IVdsLun, LunInfo> luns;
    Entries<IVdsDrive, DriveInfo> drives;
    Entries<IVdsController, ControllerInfo> ctls;
    Entry<IVdsLun, LunInfo> l;
    size_t i;
    if (int st = ctx.NeedLun(&l, &i, &luns)) return st;
    if (FAILED(hr = ctx.Drives(s.itf.Get(), &drives))) return ctx.Fail(hr);
    if (FAILED(hr = ctx.Controllers(s.itf.Get(), &ctls))) return ctx.Fail(hr);
    Entries<IVdsLunPlex, PlexInfo> plexes;
    if (FAILED(hr = ctx.Plexes(l.itf.Get(), &plexes))) return ctx.Fail(hr);
    // Collects the drives of all plexes together, so a drive that appears in more than one plex or
    // extent is listed once, in index order.
    std::set<size_t> lunDrives;
    json pj = json::array();
    // The plex text is built in its own stream during the loop, because it is printed after the
    // summary lines and only for a verbose command. The JSON carries the plexes either way.
    std::ostringstream pt;
    for (size_t p = 0; p < plexes.size(); ++p) {
        VDS_DRIVE_EXTENT* ext = nullptr;
        LONG n = 0;
        std::vector<ExtentInfo> extents;
        if (FAILED(hr = plexes[p].itf->QueryExtents(&ext, &n)) || FAILED(hr = TakeExtents(ext, n, &extents)))
            return ctx.Fail(hr);
        json one = ToJson(plexes[p].info);
        one["index"] = p;
        json ej = json::array();
        // A provider may leave a plex's size unset; its extents tell the sizes then.
        pt << "    Plex " << p << ": " << (plexes[p].info.size ? FormatSize(plexes[p].info.size) + "  " : std::string())
           << LunTypeWord(plexes[p].info.type) << "  " << StatusWord(plexes[p].info.status) << "  "
           << HealthWord(plexes[p].info.health) << "\n";
        for (const auto& e : extents) {
            // An extent on a drive outside the subsystem's list is shown by its GUID and does not
            // count among the LUN's drives.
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
    if (FAILED(hr = l.itf->GetIdentificationData(&info))) return ctx.Fail(hr);
    ident = TakeLunInformation(info);
    std::vector<size_t> active;
    {
        // The block limits the life of the enumerator and the controller objects: their references
        // are released as soon as the indexes are known.
        ComPtr<IEnumVdsObject> e;
        Entries<IVdsController, ControllerInfo> got;
        if (FAILED(hr = l.itf->QueryActiveControllers(e.Out())) || FAILED(hr = Load(e.Get(), IID_IVdsController, &got)))
            return ctx.Fail(hr);
        for (auto& g : got)
            if (auto k = IndexOf(ctls, g.info.id)) active.push_back(*k);
    }
    const auto& x = l.info;
    // The details use the index that NeedLun returned along with the list, so the heading and the
    // JSON index agree.
    Details t("LUN " + std::to_string(i));
    t.Line("Name:", x.friendlyName);
    t.Line("Id:", GuidText(x.id));
    t.Line("Identification:", x.identification);
    t.Line("Type:", LunTypeWord(x.type));
    t.Line("Status:", StatusWord(x.status));
    t.Line("Health:", HealthWord(x.health));
    t.Line("Size:", FormatSize(x.size));
    t.Line("Drives:", Indexes({lunDrives.begin(), lunDrives.end()}));
    t.Line("Unmasked hosts:", x.unmaskingList.empty() ? "none" : x.unmaskingList == "*" ? "* (all)" : x.unmaskingList);
    t.Line("Vendor:", ident["vendorId"].get<std::string>());
    t.Line("Product:", ident["productId"].get<std::string>());
    t.Line("Revision:", ident["productRevision"].get<std::string>());
    t.Line("Serial number:", ident["serialNumber"].get<std::string>());
    t.Line("Active controllers:", Indexes(active));
    if (c.verbose) t.Raw("  Plexes:\n" + pt.str());
    json j = LunJson(ctx, luns, i);
    j["drives"] = std::vector<size_t>(lunDrives.begin(), lunDrives.end());
    j["identificationData"] = ident;
    j["activeControllers"] = active;
    j["plexes"] = pj;
    return ctx.Print(t.Text(), {{"lun", j}});
}

// ---------------------------------------------------------------------------------- changing
int CreateLun(Context& ctx, const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    // Stays empty when no drives are named; the provider then gets a null pointer and a count of
    // 0.
    std::vector<VDS_OBJECT_ID> ids;
    if (c.drives)
        if (int st = ctx.DriveIds(s.itf.Get(), *c.drives, &ids)) return st;
    VDS_LUN_TYPE type = c.lunType;
    // The service always hands the provider a hints record; a zeroed one asks for nothing.
    VDS_HINTS hints{};
    VDS_HINTS* pHints = &hints;
    if (c.automagic) {
        // Hints gets the type by address and can change it, so this must come before the size
        // query and the creation, which both need the final type. With automagic on, a stripe size
        // in the command is not looked at.
        hints = ctx.Hints(&type);
    } else if (c.stripeSize) {
        hints.ulStripeSize = *c.stripeSize;
    }
    HRESULT hr;
    uint64_t size = c.size.value_or(0);
    if (!c.size) {
        // Only drives given: as large as they allow.
        VDS_HINTS query = hints;
        ULONGLONG max = 0;
        // Clears a reason remembered from an earlier call, so that FailNothingFits reports only
        // what this query left behind.
        ForgetReason();
        hr = s.itf->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()),
                                          &query, &max);
        if (FAILED(hr)) return ctx.Fail(hr);
        if (max == 0) return FailNothingFits(ctx);
        size = max;
    }
    // Kept in a named variable because CreateLun takes a writable pointer, which has to stay valid
    // for the whole call.
    std::wstring mask = comrt::Widen(c.unmaskList.value_or(""));
    ComPtr<IVdsAsync> async;
    hr = s.itf->CreateLun(type, size, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), mask.data(),
                          pHints, async.Out());
    if (FAILED(hr)) return ctx.Fail(hr);
    VDS_ASYNC_OUTPUT output{};
    if (int st = ctx.Finish(async, &output)) return st;
    // The output is a union, and its cl member may be read only when the type says that a LUN was
    // created. Any other type gives a null pointer and so the short reply below.
    ComPtr<IUnknown> lunUnk = ComPtr<IUnknown>::Attach(output.type == VDS_ASYNCOUT_CREATELUN ? output.cl.pLunUnk : nullptr);
    ComPtr<IVdsLun> lun;
    LunInfo li;
    if (!lunUnk || FAILED(lunUnk.As(IID_IVdsLun, &lun)) || FAILED(GetInfo(lun.Get(), &li)))
        return ctx.Print("vdsraid created the LUN.\n", ctx.Done());
    // The interface references are let go before the LUN is loaded again; from here on its id is
    // enough.
    lun.Reset();
    lunUnk.Reset();
    return ReportLun(ctx, s.itf.Get(), li.id, "created", true, &c);
}

// Grows the selected LUN. The size is the amount to add, not the new total; without one, the LUN
// grows by the most the provider offers on the named drives.
int ExtendLun(Context& ctx, const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = ctx.NeedLun(&l)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    std::vector<VDS_OBJECT_ID> ids;
    if (c.drives)
        if (int st = ctx.DriveIds(s.itf.Get(), *c.drives, &ids)) return st;
    HRESULT hr;
    uint64_t add = c.size.value_or(0);
    if (!c.size) {
        ULONGLONG max = 0;
        ForgetReason();
        hr = l.itf->QueryMaxLunExtendSize(ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &max);
        if (FAILED(hr)) return ctx.Fail(hr);
        // A maximum of 0 is a successful answer to the query, but there is nothing to extend by,
        // so it is turned into a failure here instead of calling Extend with 0.
        if (max == 0) return FailNothingFits(ctx);
        add = max;
    }
    ComPtr<IVdsAsync> async;
    hr = l.itf->Extend(add, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), async.Out());
    if (FAILED(hr)) return ctx.Fail(hr);
    if (int st = ctx.Finish(async, nullptr)) return st;
    return ReportLun(ctx, s.itf.Get(), l.info.id, "extended", false, &c);
}

// Takes the size off the selected LUN: it is the amount to remove, not the size to end up with.
// The command must carry one, since it is dereferenced without a check and has no default as in
// ExtendLun.
int ShrinkLun(Context& ctx, const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = ctx.NeedLun(&l)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    ComPtr<IVdsAsync> async;
    HRESULT hr = l.itf->Shrink(*c.size, async.Out());
    if (FAILED(hr)) return ctx.Fail(hr);
    if (int st = ctx.Finish(async, nullptr)) return st;
    return ReportLun(ctx, s.itf.Get(), l.info.id, "shrank", false);
}

// Deletes the selected LUN and answers from the copy of its properties read beforehand, because
// afterwards there is no LUN left to query.
int DeleteLun(Context& ctx, const Command&) {
    Entry<IVdsLun, LunInfo> l;
    size_t i;
    if (int st = ctx.NeedLun(&l, &i)) return st;
    HRESULT hr = l.itf->Delete();
    if (FAILED(hr)) return ctx.Fail(hr);
    // Cleared only after the deletion succeeded: a failed one keeps the LUN selected, and a
    // successful one must not leave the id of a LUN that is gone.
    ctx.fLun.reset();
    // The LUN as it was: scripts match it by its identification, the id lasts only a run.
    json doc = ctx.Done(hr);
    doc["lun"] = ToJson(l.info);
    doc["lun"]["index"] = i;
    // Set by hand, as LunJson would need an entry in a current LUN list.
    doc["lun"]["selected"] = false;
    return ctx.Print("vdsraid deleted LUN " + std::to_string(i) + ".\n", doc);
}

// Replaces or adds to the hosts that may see the LUN. SetMask takes the whole list as one string,
// with ';' between the entries, so an addition is worked out here by merging the present entries
// with the new ones.
int UnmaskLun(Context& ctx, const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = ctx.NeedLun(&l)) return st;
    // The view is read again at most once for a command line: viewLine remembers the line it was
    // refreshed for, and further additions on that line skip this step.
    if (c.add && ctx.viewLine != ctx.line) {
        // The provider sets the list given as the whole of who may see the LUN: the list to add
        // to is the one the array holds now, which another host may have changed since this
        // session read it.
        Entry<IVdsSubSystem, SubsystemInfo> s;
        if (int st = ctx.NeedSubsystem(&s)) return st;
        HRESULT hr = s.itf->Reenumerate();
        if (FAILED(hr)) return ctx.Fail(hr);
        ctx.viewLine = ctx.line;
        // Reenumerate does not touch the copy in l.info, so the properties have to be fetched
        // again for the merge below to see the present list.
        hr = GetInfo(l.itf.Get(), &l.info);
        if (FAILED(hr)) return ctx.Fail(hr);
    }
    std::string list;
    if (c.mask == Command::Mask::All) {
        list = "*";
    } else if (c.mask == Command::Mask::Wwns) {
        std::vector<std::string> entries;
        // Adds an entry unless it is already there in any letter case. The first spelling and the
        // order are kept, so adding a WWN twice changes nothing.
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
                // Walks the entries between semicolons and skips empty ones: "A;;B" gives A and B.
                // After a trailing ';' start equals the length, which find and substr both accept,
                // and the loop ends on the empty rest.
                while (start <= cur.size() && !cur.empty()) {
                    size_t semi = cur.find(';', start);
                    std::string e = cur.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
                    if (!e.empty()) addEntry(e);
                    if (semi == std::string::npos) break;
                    start = semi + 1;
                }
            }
        }
        // A LUN already open to all hosts stays that way when a WWN is added, rather than being
        // narrowed to the hosts listed.
        if (list != "*") {
            for (auto w : c.wwns) addEntry(FormatWwn(w));
            for (const auto& e : entries) list += (list.empty() ? "" : ";") + e;
        }
    }
    std::wstring wide = comrt::Widen(list);
    HRESULT hr = l.itf->SetMask(wide.data());
    if (FAILED(hr)) return ctx.Fail(hr);
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    return ReportLun(ctx, s.itf.Get(), l.info.id, "set the unmasking list of", false);
}

// Serves both online and offline, told apart by the verb. The list is loaded after the change so
// that the JSON shows the new status, while the text uses the index from before it.
int LunStatus(Context& ctx, const Command& c) {
    const bool online = c.verb == Verb::Online;
    LunEntry l;
    size_t i;
    if (int st = ctx.NeedLun(&l, &i)) return st;
    HRESULT hr = l.itf->SetStatus(online ? VDS_LS_ONLINE : VDS_LS_OFFLINE);
    if (FAILED(hr)) return ctx.Fail(hr);
    Entries<IVdsLun, LunInfo> luns;
    SubsystemEntry s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    if (FAILED(hr = ctx.Luns(s.itf.Get(), &luns))) return ctx.Fail(hr);
    json doc = ctx.Done();
    if (auto k = IndexOf(luns, l.info.id)) doc["lun"] = LunJson(ctx, luns, *k);
    return ctx.Print(StatusText(c, i), doc);
}

// Changes which controllers are active for the LUN. The provider is given the full division into
// active and inactive ones, so the handler first works out the state of every controller in the
// subsystem.
int AssociateControllers(Context& ctx, const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = ctx.NeedLun(&l)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    Entries<IVdsController, ControllerInfo> ctls;
    HRESULT hr = ctx.Controllers(s.itf.Get(), &ctls);
    if (FAILED(hr)) return ctx.Fail(hr);
    // All indexes are checked before any is used, because the write to active[k] further down has
    // no bounds check of its own.
    for (auto k : c.controllers)
        if (k >= ctls.size()) return ctx.Usage("there is no controller " + std::to_string(k));
    std::vector<bool> active(ctls.size(), false);
    // Only an addition or a dissociation starts from the present state. A plain associate starts
    // with none active, so controllers that are not named become inactive.
    if (c.add || c.verb == Verb::Dissociate) {
        ComPtr<IEnumVdsObject> e;
        Entries<IVdsController, ControllerInfo> got;
        if (FAILED(hr = l.itf->QueryActiveControllers(e.Out())) || FAILED(hr = Load(e.Get(), IID_IVdsController, &got)))
            return ctx.Fail(hr);
        for (auto& g : got)
            if (auto k = IndexOf(ctls, g.info.id)) active[*k] = true;
    }
    // With controllers 0 to 2 and 0 active, associating 2 leaves only 2 on; with add it leaves 0
    // and 2 on. Dissociating 0 leaves none on.
    for (auto k : c.controllers) active[k] = c.verb == Verb::Associate;
    std::vector<VDS_OBJECT_ID> on, off;
    std::vector<size_t> onIdx;
    for (size_t k = 0; k < ctls.size(); ++k) {
        (active[k] ? on : off).push_back(ctls[k].info.id);
        if (active[k]) onIdx.push_back(k);
    }
    hr = l.itf->AssociateControllers(on.empty() ? nullptr : on.data(), static_cast<LONG>(on.size()),
                                     off.empty() ? nullptr : off.data(), static_cast<LONG>(off.size()));
    if (FAILED(hr)) return ctx.Fail(hr);
    json doc = ctx.Done(hr);
    doc["activeControllers"] = onIdx;
    return ctx.Print("The LUN's active controllers are now: " + Indexes(onIdx) + ".\n", doc);
}

// Adds another LUN, given by its index, to the selected one as a plex. The target index must be
// set, and it counts in the same list that NeedLun filled, so both indexes can be compared
// directly.
int AddPlex(Context& ctx, const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    size_t i;
    Entries<IVdsLun, LunInfo> luns;
    if (int st = ctx.NeedLun(&l, &i, &luns)) return st;
    if (*c.targetIndex >= luns.size()) return ctx.Usage("there is no LUN " + std::to_string(*c.targetIndex));
    if (*c.targetIndex == i) return ctx.Usage("a LUN cannot be added to itself as a plex");
    ComPtr<IVdsAsync> async;
    HRESULT hr = l.itf->AddPlex(luns[*c.targetIndex].info.id, async.Out());
    if (FAILED(hr)) return ctx.Fail(hr);
    if (int st = ctx.Finish(async, nullptr)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    return ReportLun(ctx, s.itf.Get(), l.info.id, "added a plex to", false);
}

// Removes one plex from the selected LUN. The index counts the LUN's plexes as detail numbers
// them, and is turned into the plex id that the provider expects.
int BreakPlex(Context& ctx, const Command& c) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = ctx.NeedLun(&l)) return st;
    Entries<IVdsLunPlex, PlexInfo> plexes;
    HRESULT hr = ctx.Plexes(l.itf.Get(), &plexes);
    if (FAILED(hr)) return ctx.Fail(hr);
    if (*c.targetIndex >= plexes.size()) return ctx.Usage("the LUN has no plex " + std::to_string(*c.targetIndex));
    ComPtr<IVdsAsync> async;
    hr = l.itf->RemovePlex(plexes[*c.targetIndex].info.id, async.Out());
    if (FAILED(hr)) return ctx.Fail(hr);
    if (int st = ctx.Finish(async, nullptr)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    return ReportLun(ctx, s.itf.Get(), l.info.id, "removed a plex from", false);
}

// Starts the provider's recovery of the LUN and reports its state after the operation has
// finished.
int RecoverLun(Context& ctx, const Command&) {
    Entry<IVdsLun, LunInfo> l;
    if (int st = ctx.NeedLun(&l)) return st;
    ComPtr<IVdsAsync> async;
    HRESULT hr = l.itf->Recover(async.Out());
    if (FAILED(hr)) return ctx.Fail(hr);
    if (int st = ctx.Finish(async, nullptr)) return st;
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    return ReportLun(ctx, s.itf.Get(), l.info.id, "recovered", false);
}

// ------------------------------------------------------------------------- sizes and hints
int QueryMaxSize(Context& ctx, const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    std::vector<VDS_OBJECT_ID> ids;
    if (c.drives)
        if (int st = ctx.DriveIds(s.itf.Get(), *c.drives, &ids)) return st;
    ULONGLONG max = 0;
    HRESULT hr;
    if (c.query == Command::QueryKind::MaxSize) {
        VDS_LUN_TYPE type = c.lunType;
        // A statement of its own, so that a type changed by the hints is in place before the query
        // passes it on.
        VDS_HINTS h = c.automagic ? ctx.Hints(&type) : VDS_HINTS{};
        ForgetReason();
        hr = s.itf->QueryMaxLunCreateSize(type, ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &h, &max);
        if (FAILED(hr)) return ctx.Fail(hr);
        json doc = {{"maxLunSize", max}};
        std::string text = "The largest new LUN of this type is " + FormatSize(max) + ".\n";
        // Nothing fits: why, in the words a creation of it then fails with.
        HRESULT why = S_OK;
        // Unlike in CreateLun, a maximum of 0 is a valid answer here: the command succeeds, and
        // the reason is added to the reply when there is one.
        const std::string reason = max == 0 ? TakeZeroSizeReason(&why) : std::string();
        if (!reason.empty()) {
            text += "  " + reason + "\n";
            doc["reason"] = reason;
            doc["reasonName"] = vds::HResultName(why);
        }
        return ctx.Print(text, doc);
    }
    Entry<IVdsLun, LunInfo> l;
    if (int st = ctx.NeedLun(&l)) return st;
    ForgetReason();
    hr = l.itf->QueryMaxLunExtendSize(ids.empty() ? nullptr : ids.data(), static_cast<LONG>(ids.size()), &max);
    if (FAILED(hr)) return ctx.Fail(hr);
    return ctx.Print("The LUN can grow by up to " + FormatSize(max) + ".\n", {{"maxBytesToAdd", max}});
}

// Edits, shows or applies the hint flags kept in ctx.hints. Set overwrites only the flags named,
// and clear looks at their names and ignores the values.
int Automagic(Context& ctx, const Command& c) {
    switch (c.autoMode) {
        case Command::Auto::Set:
            for (const auto& [f, v] : c.flags) ctx.hints[f] = v;
            break;
        case Command::Auto::Clear:
            for (const auto& f : c.flags) ctx.hints.erase(f.first);
            break;
        case Command::Auto::ClearAll: ctx.hints.clear(); break;
        case Command::Auto::Apply: {
            // The only automagic command that reaches a provider.
            if (int st = ctx.EnsureProviders()) return st;
            Entry<IVdsLun, LunInfo> l;
            if (int st = ctx.NeedLun(&l)) return st;
            // The LUN exists already, so there is no type for the hints to choose and a null
            // pointer is passed.
            VDS_HINTS h = ctx.Hints(nullptr);
            HRESULT hr = l.itf->ApplyHints(&h);
            if (FAILED(hr)) return ctx.Fail(hr);
            return ctx.Print("The hints are applied to the LUN.\n", ctx.Done(hr));
        }
        case Command::Auto::Show: break;
    }
    json j = json::object();
    Table t({{"Flag"}, {"Value"}, {"Meaning"}});
    for (const auto& f : kHintFlags) {
        auto it = ctx.hints.find(f.name);
        // The JSON holds just the flags that are set, whereas the table has a row for each known
        // flag and a dash where no value is set.
        if (it != ctx.hints.end()) j[f.name] = it->second;
        t.AddRow(false, {f.name, it != ctx.hints.end() ? it->second : "-", f.meaning});
    }
    // In text mode a set or clear succeeds silently; with JSON the resulting flags are printed, as
    // a document is due for each command.
    if (c.autoMode != Command::Auto::Show && !ctx.opt.json) return kExitOk;
    return ctx.Print(t.Render(), {{"hints", j}});
}

}  // namespace vdsraid
