// The commands that act on drives: list, select, detail, the hot-spare flag, online and offline,
// replacement and maintenance.
#include "handlers.h"

#include "lexer.h"
#include "table.h"
#include "units.h"

#include <set>

namespace vdsraid {

namespace {

// A drive as every command shows it: its properties, its index, whether it has focus, and its
// free space (null when the provider does not tell its extents).
json DriveJson(Context& ctx, const DriveEntry& d, size_t index) {
    // The index is the drive's place in the subsystem's list, so the caller must pass the one that
    // belongs to this entry.
    json j = ToJson(d.info);
    j["index"] = index;
    j["selected"] = ctx.fDrive && IsEqualGUID(*ctx.fDrive, d.info.id);
    VDS_DRIVE_EXTENT* ext = nullptr;
    LONG n = 0;
    std::vector<ExtentInfo> extents;
    // A failure here is no error of the command: the drive is still shown, only without its free
    // space. TakeExtents runs only after a successful query, so it is not handed an array that was
    // not filled.
    if (SUCCEEDED(d.itf->QueryExtents(&ext, &n)) && SUCCEEDED(TakeExtents(ext, n, &extents))) {
        // Free space is the sum of the unused extents: 10 GB used, 5 GB free and 3 GB free give 8
        // GB. A full drive therefore has 0, which stays distinct from the null of an unknown
        // value.
        ULONGLONG f = 0;
        for (const auto& e : extents)
            if (!e.used) f += e.size;
        j["free"] = f;
    } else {
        j["free"] = nullptr;
    }
    return j;
}

// The reply of a change to a drive: the drive as it is now.
// `text` is one sentence and its line end; an S_FALSE's says what the answer means, and `--json`
// carries it too, without them.
int DriveChanged(Context& ctx, DriveEntry& d, size_t index, HRESULT hr, const std::string& text) {
    // The entry was loaded before the change, so its properties are read again; otherwise the
    // reply would show the old flags or status. If this read fails, the command reports that
    // failure although the change itself went through.
    HRESULT read = GetInfo(d.itf.Get(), &d.info);
    if (FAILED(read)) return ctx.Fail(read);
    // Cuts the sentence's end: "Drive 3 is now a hot spare.\n" becomes "Drive 3 is now a hot
    // spare". Done uses it as the message only for S_FALSE.
    json doc = ctx.Done(hr, text.substr(0, text.find_last_not_of(".\n") + 1));
    doc["drive"] = DriveJson(ctx, d, index);
    return ctx.Print(text, doc);
}

}  // namespace

int ListDrives(Context& ctx, const Command&) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    // A nonzero status means that the failure is already in the reply, so it is returned as it is;
    // calling Fail as well would replace the reason.
    if (int st = ctx.NeedSubsystem(&s)) return st;
    Entries<IVdsDrive, DriveInfo> list;
    HRESULT hr = ctx.Drives(s.itf.Get(), &list);
    if (FAILED(hr)) return ctx.Fail(hr);
    Table t({{"Drive ###"}, {"Status"}, {"Health"}, {"Size", Table::Align::Right}, {"Free", Table::Align::Right},
             {"Bus", Table::Align::Right}, {"Slot", Table::Align::Right}, {"Flags"}});
    json arr = json::array();
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& d = list[i].info;
        // The row takes its focus mark and free space from this document, so the table and the
        // JSON agree and the extents are queried once per drive.
        json j = DriveJson(ctx, list[i], i);
        // Unknown free space is shown as "-", and it has to be tested first because a null cannot
        // be read as a number.
        t.AddRow(j["selected"].get<bool>(),
                 {"Drive " + std::to_string(i), StatusWord(d.status), HealthWord(d.health), FormatSize(d.size),
                  j["free"].is_null() ? "-" : FormatSize(j["free"].get<uint64_t>()), std::to_string(d.internalBusNumber),
                  std::to_string(d.slotNumber), (d.flags & VDS_DRF_HOTSPARE) ? "HotSpare" : ""});
        arr.push_back(j);
    }
    // Without drives the text is a sentence, but the document still carries an empty "drives"
    // array.
    return ctx.Print(list.empty() ? "There are no drives.\n" : t.Render(), {{"drives", arr}});
}

int SelectDrive(Context& ctx, const Command& c) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    HRESULT hr;
    Entries<IVdsDrive, DriveInfo> list;
    if (FAILED(hr = ctx.Drives(s.itf.Get(), &list))) return ctx.Fail(hr);
    // A serial number takes precedence over an index; PickChild turns the first match into an
    // index and goes on as if that had been typed.
    if (c.serial) {
        // A drive's identification is its serial number, after a label such as "S/N: " if any.
        auto serialOf = [](const DriveInfo& d) {
            // The last ": " ends the label, so "S/N: AB12" gives "AB12", and an identification
            // without one is compared whole.
            std::string id = Trimmed(d.identification);
            const size_t colon = id.rfind(": ");
            return colon == std::string::npos ? id : id.substr(colon + 2);
        };
        return ctx.PickChild(
            c, list, ctx.fDrive, [&](const DriveInfo& d) { return EqualsNoCase(serialOf(d), *c.serial); },
            "serial number " + *c.serial);
    }
    // Without an index this shows the current focus and changes nothing. With one, the focus on
    // controller, port, drive and LUN is cleared first, so an index past the end leaves none of
    // them selected.
    return ctx.PickChild(c, list, ctx.fDrive);
}

int DetailDrive(Context& ctx, const Command&) {
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    HRESULT hr;
    Entries<IVdsLun, LunInfo> luns;
    Entry<IVdsDrive, DriveInfo> d;
    size_t i;
    if (int st = ctx.NeedDrive(&d, &i)) return st;
    // The LUNs are needed only to turn the LUN ids in the extents into the indexes a person types.
    if (FAILED(hr = ctx.Luns(s.itf.Get(), &luns))) return ctx.Fail(hr);
    VDS_DRIVE_EXTENT* ext = nullptr;
    LONG n = 0;
    std::vector<ExtentInfo> extents;
    // Unlike in DriveJson, unreadable extents fail the command, since they are part of what it
    // shows. hr holds the code of whichever call failed first.
    if (FAILED(hr = d.itf->QueryExtents(&ext, &n)) || FAILED(hr = TakeExtents(ext, n, &extents))) return ctx.Fail(hr);
    const auto& x = d.info;
    Details t("Drive " + std::to_string(i));
    t.Line("Name:", x.friendlyName);
    t.Line("Id:", GuidText(x.id));
    t.Line("Identification:", x.identification);
    t.Line("Status:", StatusWord(x.status));
    t.Line("Health:", HealthWord(x.health));
    t.Line("Size:", FormatSize(x.size));
    t.Line("Bus:", std::to_string(x.internalBusNumber));
    t.Line("Slot:", std::to_string(x.slotNumber));
    t.Line("Flags:", (x.flags & VDS_DRF_HOTSPARE) ? "HotSpare" : "");
    // A LUN may have several extents on one drive; the set keeps its index once and in ascending
    // order, so extents of LUNs 2, 0 and 2 give "0, 2".
    std::set<size_t> onDrive;
    json ej = json::array();
    t.Raw("  Extents:\n");
    for (const auto& e : extents) {
        // A used extent whose LUN is not in the list gets no index: it is printed as "used" and
        // adds nothing to the LUNs line.
        auto k = e.used ? IndexOf(luns, e.lunId) : std::nullopt;
        if (k) onDrive.insert(*k);
        t.Raw("    " + FormatSize(e.size) + "  " + (e.used ? (k ? "LUN " + std::to_string(*k) : "used") : "free") + "\n");
        ej.push_back(ToJson(e));
    }
    t.Line("LUNs:", Indexes({onDrive.begin(), onDrive.end()}));
    json j = DriveJson(ctx, d, i);
    j["extents"] = ej;
    j["luns"] = std::vector<size_t>(onDrive.begin(), onDrive.end());
    return ctx.Print(t.Text(), {{"drive", j}});
}

// ---------------------------------------------------------------------------------- changing
int SetFlagDrive(Context& ctx, const Command& c) {
    DriveEntry d;
    size_t i;
    if (int st = ctx.NeedDrive(&d, &i)) return st;
    // Taken before the call, because the wording below depends on the state the drive had until
    // then.
    const bool was = (d.info.flags & VDS_DRF_HOTSPARE) != 0;
    // The hotspare option must be set, as it is read without a test. Only the hot-spare bit is
    // passed, whichever way the flag goes.
    HRESULT hr = *c.hotspare ? d.itf->SetFlags(VDS_DRF_HOTSPARE) : d.itf->ClearFlags(VDS_DRF_HOTSPARE);
    if (FAILED(hr)) return ctx.Fail(hr);
    const std::string drive = "Drive " + std::to_string(i);
    // Said as it happened: a drive that was no hot spare is not "no longer" one.
    // S_FALSE from ClearFlags: the drive had stopped being a spare (the array took it into an
    // array meanwhile, or another host cleared it), so nothing was cleared.
    const char* what = *c.hotspare       ? (was ? " was a hot spare already" : " is now a hot spare")
                       : hr == S_FALSE ? " was no longer a hot spare: nothing to clear"
                                       : (was ? " is no longer a hot spare" : " was not a hot spare");
    const std::string text = drive + what + ".\n";
    return DriveChanged(ctx, d, i, hr, text);
}

int DriveStatus(Context& ctx, const Command& c) {
    // Both commands end up here, and any verb other than Online takes the drive offline.
    const bool online = c.verb == Verb::Online;
    DriveEntry d;
    size_t i;
    if (int st = ctx.NeedDrive(&d, &i)) return st;
    HRESULT hr = d.itf->SetStatus(online ? VDS_DRS_ONLINE : VDS_DRS_OFFLINE);
    if (FAILED(hr)) return ctx.Fail(hr);
    return DriveChanged(ctx, d, i, hr, StatusText(c, i));
}

int ReplaceDrive(Context& ctx, const Command& c) {
    Entry<IVdsDrive, DriveInfo> replacement;
    size_t ri;
    Entries<IVdsDrive, DriveInfo> drives;
    // The focused drive is the replacement and the command's index names the drive to be replaced.
    // Both are positions in this one list, so they can be compared directly.
    if (int st = ctx.NeedDrive(&replacement, &ri, &drives)) return st;
    // This bound has to be checked before the list is subscripted with the index, both in the call
    // and in the reply.
    if (*c.targetIndex >= drives.size()) return ctx.Usage("there is no drive " + std::to_string(*c.targetIndex));
    if (*c.targetIndex == ri) return ctx.Usage("a drive cannot replace itself; select the replacement drive first");
    Entry<IVdsSubSystem, SubsystemInfo> s;
    if (int st = ctx.NeedSubsystem(&s)) return st;
    // The drive to be replaced goes first, its replacement second: with drive 5 in focus and index
    // 2 given, drive 5 takes the place of drive 2.
    HRESULT hr = s.itf->ReplaceDrive(drives[*c.targetIndex].info.id, replacement.info.id);
    if (FAILED(hr)) return ctx.Fail(hr);
    json doc = ctx.Done(hr);
    doc["replaced"] = *c.targetIndex;
    doc["replacement"] = ri;
    // Both drives as they are now: the replaced one leaves its array, the replacement joins it.
    for (size_t k : {static_cast<size_t>(*c.targetIndex), ri}) {
        // A reference, so that the properties read again land in the list from which the two
        // documents below are built.
        DriveEntry& d = drives[k];
        if (FAILED(hr = GetInfo(d.itf.Get(), &d.info))) return ctx.Fail(hr);
    }
    doc["drive"] = DriveJson(ctx, drives[ri], ri);
    doc["replacedDrive"] = DriveJson(ctx, drives[*c.targetIndex], *c.targetIndex);
    return ctx.Print("Drive " + std::to_string(ri) + " replaces drive " + std::to_string(*c.targetIndex) + ".\n", doc);
}

int Maintenance(Context& ctx, const Command& c) {
    // Held as IUnknown, so that a single interface query below serves all four kinds of object. It
    // must keep the object beyond its branch, where the entry goes out of scope.
    ComPtr<IUnknown> target;
    size_t i = 0;
    if (c.obj == Obj::Drive) {
        Entry<IVdsDrive, DriveInfo> x;
        if (int st = ctx.NeedDrive(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    } else if (c.obj == Obj::Subsystem) {
        Entry<IVdsSubSystem, SubsystemInfo> x;
        if (int st = ctx.NeedSubsystem(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    } else if (c.obj == Obj::Controller) {
        Entry<IVdsController, ControllerInfo> x;
        if (int st = ctx.NeedController(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    } else {
        // Any object other than a drive, subsystem or controller is treated as the focused LUN.
        Entry<IVdsLun, LunInfo> x;
        if (int st = ctx.NeedLun(&x, &i)) return st;
        target = ComPtr<IUnknown>(x.itf.Get());
    }
    ComPtr<IVdsMaintenance> m;
    // Whatever code the interface query fails with, the command reports that the object does not
    // support maintenance.
    if (FAILED(target.As(IID_IVdsMaintenance, &m))) return ctx.Fail(VDS_E_NOT_SUPPORTED);
    // A count, when given, selects a pulse; without one the operation is started.
    HRESULT hr = c.count ? m->PulseMaintenance(c.maintenance, *c.count) : m->StartMaintenance(c.maintenance);
    if (FAILED(hr)) return ctx.Fail(hr);
    const std::string notRunning = "The operation is not running";
    json doc = ctx.Done(hr, notRunning);
    // S_FALSE is not a failure to FAILED, so it gets this far and needs its own sentence.
    std::string text = hr == S_FALSE ? notRunning + ".\n" : "Maintenance operation started.\n";
    return ctx.Print(text, doc);
}

}  // namespace vdsraid
