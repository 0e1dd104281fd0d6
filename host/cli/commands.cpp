/*
 * Holds the command language of vdsraid as data: one table ties each command word to a verb, its
 * help texts and the forms it may take, and a second ties object words to keywords. The lookups go
 * from a verb to its entry, from there to the form that fits the object and the word typed, and
 * then to the parameters that form accepts. A form also carries the handler and, where the
 * provider refuses the operation, the reason. Both tables are constant, so pointers and references
 * into them stay valid while the program runs, but static initialisers in other source files
 * cannot count on their being filled yet.
 */
#include "commands.h"

#include "lexer.h"

namespace vdsraid {

namespace {

// What this provider answers VDS_E_NOT_SUPPORTED to, and why, as help tells it.
constexpr const char* kNoShrink = "the provider does not shrink LUNs";
// Attached to all four maintenance forms, whichever object is named.
constexpr const char* kNoMaintenance = "the provider offers no maintenance operations";
// Shared by flushcache, invalidatecache and reset, which also share one handler.
constexpr const char* kNoCache = "the provider offers no cache or reset operations on controllers";
// Serves associate and dissociate alike: there is no inactive controller to add and none to take
// away.
constexpr const char* kNoAssociate = "every controller is active for every LUN";
// Used for both add plex and break plex.
constexpr const char* kNoPlex = "the provider does not add or remove plexes";
constexpr const char* kNoRecover = "the provider does not offer recover";
// Attached to "automagic apply" only; the form for set and clear carries no reason.
constexpr const char* kNoHints = "the provider takes hints only when it creates a LUN";
// Stands at the subsystem, controller and LUN forms of online and offline; the drive forms have
// none.
constexpr const char* kNoStatus = "only a drive's status can be set";
// Concerns "unmask lun all" alone, which is why that word has a form of its own, apart from "none"
// and "add".
constexpr const char* kNoUnmaskAll = "give unmask=* at creation instead";

// The order of entries and forms matters, because FindCommand and FindForm take the first match.
// "help" stands before "?", so Verb::Help leads to the entry that has help texts; those of "?" are
// null, and code that prints them must check. In unmask, the form with "none add" comes before the
// one with "all", so a lookup without a word does not land on the form that carries a refusal. The
// words of a form are separated by single blanks, as FindForm splits them. The entries with
// Verb::Refused share that verb and can be told apart only by their name.
const std::vector<CommandEntry> kCommands = {
    {"list", Verb::List, Offer::Offered, "List the providers, subsystems, controllers, ports, drives or LUNs.",
     "list providers | subsystems | controllers | ports | drives | luns\n"
     "  Controllers, drives and LUNs are those of the selected subsystem; ports those of the\n"
     "  selected controller. '*' marks the object that has focus.\n",
     {{Obj::Provider, "", {}, ListProviders, "providers"},
      {Obj::Subsystem, "", {}, ListSubsystems, "subsystems"},
      {Obj::Controller, "", {}, ListControllers, "controllers"},
      {Obj::Port, "", {}, ListPorts, "ports"},
      {Obj::Drive, "", {}, ListDrives, "drives"},
      {Obj::Lun, "", {}, ListLuns, "luns"}}},
    {"select", Verb::Select, Offer::Offered, "Give focus to an object, or show which one has it.",
     "select provider | subsystem | controller | port | drive | lun [N]\n"
     "select lun wwn=W | drive serial=S\n"
     "  Without N, shows the focus. Selecting a subsystem selects its provider; selecting a\n"
     "  controller, a drive or a LUN clears the other two. An invalid N clears the focus.\n"
     "  A LUN may be selected by its WWN, a drive by its serial number: what the array keeps,\n"
     "  where the numbers change as objects come and go.\n",
     {{Obj::Provider, "", {}, SelectProvider, "selected"},
      {Obj::Subsystem, "", {}, SelectSubsystem, "selected"},
      {Obj::Controller, "", {}, SelectController, "selected"},
      {Obj::Port, "", {}, SelectPort, "selected"},
      {Obj::Drive, "", {"serial"}, SelectDrive, "selected"},
      {Obj::Lun, "", {"wwn"}, SelectLun, "selected"}}},
    {"detail", Verb::Detail, Offer::Offered, "Show the properties of the object with focus.",
     "detail provider | subsystem | controller | port | drive | lun [verbose]\n"
     "  drive: its extents and LUNs; controller: its ports and associated LUNs; lun: its drives,\n"
     "  unmasked hosts, identification data and active controllers, with verbose its plexes.\n",
     {{Obj::Provider, "", {"verbose"}, DetailProvider, "provider"},
      {Obj::Subsystem, "", {"verbose"}, DetailSubsystem, "subsystem"},
      {Obj::Controller, "", {"verbose"}, DetailController, "controller"},
      {Obj::Port, "", {"verbose"}, DetailPort, "port"},
      {Obj::Drive, "", {"verbose"}, DetailDrive, "drive"},
      {Obj::Lun, "", {"verbose"}, DetailLun, "lun"}}},
    {"create", Verb::Create, Offer::Offered, "Create a LUN on the selected subsystem.",
     "create lun simple | stripe | raid | mirror [size=N] [drives=N[,N...]] [stripesize=N] [unmask=LIST] [noerr]\n"
     "create lun automagic size=N [unmask=LIST] [noerr]\n"
     "  At least one of size and drives. Sizes: a number with a unit glued to it, B for bytes or\n"
     "  K, M (the default), G, T, P with or without B or iB, all binary (1 G = 1024 M), e.g. 10GB,\n"
     "  1.5T or 1e3G; stripesize without a unit is in KB. unmask: all (or *), none (or nothing)\n"
     "  or WWN;WWN... . automagic uses the hints set with 'automagic set'.\n",
     {{Obj::Lun, "simple stripe raid mirror", {"size", "drives", "stripesize", "unmask", "noerr"}, CreateLun, "lun"},
      {Obj::Lun, "automagic", {"size", "unmask", "noerr"}, CreateLun, "lun"}}},
    {"extend", Verb::Extend, Offer::Offered, "Grow the selected LUN.",
     "extend lun [size=N] [drives=N[,N...]] [noerr]\n"
     "  size is the amount to add; without it, as much as the drives allow.\n",
     {{Obj::Lun, "", {"size", "drives", "noerr"}, ExtendLun, "lun"}}},
    {"shrink", Verb::Shrink, Offer::Offered, "Shrink the selected LUN.",
     "shrink lun size=N [noerr]\n  size is the amount to remove.\n",
     {{Obj::Lun, "", {"size", "noerr"}, ShrinkLun, "lun", kNoShrink}}},
    {"delete", Verb::Delete, Offer::Offered, "Delete the selected LUN.", "delete lun [noerr]\n",
     {{Obj::Lun, "", {"noerr"}, DeleteLun, "lun"}}},
    {"unmask", Verb::Unmask, Offer::Offered, "Set which hosts may see the selected LUN.",
     "unmask lun all | none | [add] wwn=W[;W...]\n"
     "  W: a WWN of 16 hexadecimal digits (colons or dashes between byte pairs allowed).\n"
     "  add merges the WWNs with the current list.\n",
     {{Obj::Lun, "none add", {"wwn"}, UnmaskLun, "lun"}, {Obj::Lun, "all", {}, UnmaskLun, "lun", kNoUnmaskAll}}},
    {"setflag", Verb::SetFlag, Offer::Offered, "Make the selected drive a hot spare, or not.",
     "setflag drive hotspare=true | false\n", {{Obj::Drive, "", {"hotspare"}, SetFlagDrive, "drive"}}},
    {"online", Verb::Online, Offer::Offered, "Bring the selected object online.",
     "online subsystem | controller | drive | lun\n",
     {{Obj::Subsystem, "", {}, SubsystemStatus, "subsystem", kNoStatus},
      {Obj::Controller, "", {}, ControllerStatus, "controller", kNoStatus},
      {Obj::Drive, "", {}, DriveStatus, "drive"},
      {Obj::Lun, "", {}, LunStatus, "lun", kNoStatus}}},
    {"offline", Verb::Offline, Offer::Offered, "Take the selected object offline.",
     "offline subsystem | controller | drive | lun\n",
     {{Obj::Subsystem, "", {}, SubsystemStatus, "subsystem", kNoStatus},
      {Obj::Controller, "", {}, ControllerStatus, "controller", kNoStatus},
      {Obj::Drive, "", {}, DriveStatus, "drive"},
      {Obj::Lun, "", {}, LunStatus, "lun", kNoStatus}}},
    {"replace", Verb::Replace, Offer::Offered, "Replace a drive with the selected drive.",
     "replace drive=N\n  Drive N is replaced by the drive that has focus.\n",
     {{Obj::None, "", {"drive"}, ReplaceDrive, "replaced"}}},
    {"reenumerate", Verb::Reenumerate, Offer::Offered, "Look for new subsystems (provider) or drives (subsystem).",
     "reenumerate subsystems | drives\n",
     {{Obj::Subsystem, "", {}, Reenumerate, "result"}, {Obj::Drive, "", {}, Reenumerate, "result"}}},
    {"refresh", Verb::Refresh, Offer::Offered, "Refresh the selected provider's view of its subsystems.",
     "refresh provider\n", {{Obj::Provider, "", {}, RefreshProvider, "result"}}},
    {"maintenance", Verb::Maintenance, Offer::Offered, "Blink, beep, spin up or down, or ping the selected drive.",
     "maintenance drive blink | beep | spinup | spindown | ping [count=N]\n"
     "  With count, the operation is pulsed N times; otherwise it is started.\n",
     {{Obj::Drive, "blink beep spinup spindown ping", {"count"}, Maintenance, "result", kNoMaintenance},
      {Obj::Subsystem, "blink beep spinup spindown ping", {"count"}, Maintenance, "result", kNoMaintenance},
      {Obj::Controller, "blink beep spinup spindown ping", {"count"}, Maintenance, "result", kNoMaintenance},
      {Obj::Lun, "blink beep spinup spindown ping", {"count"}, Maintenance, "result", kNoMaintenance}}},
    {"flushcache", Verb::FlushCache, Offer::Offered, "Flush the selected controller's cache.",
     "flushcache controller\n", {{Obj::Controller, "", {}, ControllerCache, "controller", kNoCache}}},
    {"invalidatecache", Verb::InvalidateCache, Offer::Offered, "Invalidate the selected controller's cache.",
     "invalidatecache controller\n", {{Obj::Controller, "", {}, ControllerCache, "controller", kNoCache}}},
    {"reset", Verb::Reset, Offer::Offered, "Reset the selected controller.", "reset controller\n",
     {{Obj::Controller, "", {}, ControllerCache, "controller", kNoCache}}},
    {"associate", Verb::Associate, Offer::Offered, "Make controllers active for the selected LUN.",
     "associate controllers [add] N[,N...]\n  Without add, the listed controllers become the only active ones.\n",
     {{Obj::Controller, "add", {}, AssociateControllers, "activeControllers", kNoAssociate}}},
    {"dissociate", Verb::Dissociate, Offer::Offered, "Make controllers inactive for the selected LUN.",
     "dissociate controllers N[,N...]\n",
     {{Obj::Controller, "", {}, AssociateControllers, "activeControllers", kNoAssociate}}},
    {"add", Verb::AddPlex, Offer::Offered, "Add a LUN to the selected LUN as a plex.",
     "add plex lun=N [noerr]\n  LUN N disappears as a LUN.\n",
     {{Obj::None, "plex", {"lun", "noerr"}, AddPlex, "lun", kNoPlex}}},
    {"break", Verb::BreakPlex, Offer::Offered, "Remove a plex from the selected LUN.", "break plex=N [noerr]\n",
     {{Obj::None, "", {"plex", "noerr"}, BreakPlex, "lun", kNoPlex}}},
    {"recover", Verb::Recover, Offer::Offered, "Repair the selected LUN.", "recover lun\n",
     {{Obj::Lun, "", {}, RecoverLun, "lun", kNoRecover}}},
    {"automagic", Verb::Automagic, Offer::Offered, "Show, set, clear or apply the automagic hints.",
     "automagic\nautomagic set FLAG=VALUE ...\nautomagic clear FLAG ... | all\nautomagic apply\n"
     "  Flags: FCR FTL MSR MXD MXS ORA ORS OSR OSW OWA OWS RBP RBV RMP STS WTC YNK.\n",
     {{Obj::None, "set clear", {}, Automagic, "hints"}, {Obj::None, "apply", {}, Automagic, "result", kNoHints}},
     false},
    {"query", Verb::Query, Offer::Offered, "Ask for the largest new LUN or the largest extension.",
     "query maxsize simple | stripe | raid | mirror | automagic [drives=N[,N...]]\n"
     "query maxextend [drives=N[,N...]]\n",
     {{Obj::None, "maxsize", {"drives"}, QueryMaxSize, "maxLunSize"},
      {Obj::None, "maxextend", {"drives"}, QueryMaxSize, "maxBytesToAdd"}}},
    {"provider", Verb::ProviderCmd, Offer::Offered, "Register or unregister a hardware provider module.",
     "provider register PATH\nprovider unregister PATH\n",
     {{Obj::None, "register unregister", {}, RegisterProvider, "path"}}, false},
    {"help", Verb::Help, Offer::Offered, "Show this list, or the syntax of one command.", "help [COMMAND]\n",
     {{Obj::None, "", {}, Help, "help"}}, false},
    {"?", Verb::Help, Offer::Offered, nullptr, nullptr, {{Obj::None, "", {}, Help, "help"}}, false},
    {"rem", Verb::Rem, Offer::Offered, "A comment: the rest of the line is ignored.", "rem ...\n", {}, false},
    {"exit", Verb::Exit, Offer::Offered, "Leave vdsraid.", "exit\n", {}, false},
    // Commands of later VDS versions and of iSCSI: known, so that they are refused rather than
    // misread.
    {"name", Verb::Refused, Offer::NeedsVds11, "Name an object.", "name lun | subsystem NAME\n", {}, false},
    {"lbpolicy", Verb::Refused, Offer::NeedsVds11, "Set a LUN's load-balancing policy.", "lbpolicy ...\n", {}, false},
    {"standby", Verb::Refused, Offer::NeedsVds11, "Put a port path on standby.", "standby ...\n", {}, false},
    {"login", Verb::Refused, Offer::IscsiOnly, "Log an initiator in to a target.", "login target ...\n", {}, false},
    {"logout", Verb::Refused, Offer::IscsiOnly, "Log an initiator out of a target.", "logout target ...\n", {}, false},
    {"chap", Verb::Refused, Offer::IscsiOnly, "Set CHAP secrets.", "chap ...\n", {}, false},
    {"remove", Verb::Refused, Offer::IscsiOnly, "Remove a target portal.", "remove tpgroup | target ...\n", {}, false},
    {"iscsi", Verb::Refused, Offer::IscsiOnly, "iSCSI settings.", "iscsi ...\n", {}, false},
    {"importtarget", Verb::Refused, Offer::IscsiOnly, "Set the import target of a subsystem.", "importtarget ...\n",
     {}, false},
    {"initiator", Verb::Refused, Offer::IscsiOnly, "Set an initiator's name.", "initiator ...\n", {}, false},
};

// Singular, plural and short spellings lead to one keyword, so "ctlr" and "controllers" mean the
// same. The table knows more words than Obj has values: those for plexes, HBA ports and iSCSI
// objects have a keyword here, but ObjOf turns it into Obj::None. A new spelling needs only a line
// here; a new kind of object also needs a case in ObjOf, ObjWord and ObjTitle.
const std::vector<ObjectWordEntry> kObjectWords = {
    {"provider", ObjKeyword::Provider},     {"providers", ObjKeyword::Provider},
    {"subsystem", ObjKeyword::Subsystem},   {"subsystems", ObjKeyword::Subsystem},
    {"controller", ObjKeyword::Controller}, {"controllers", ObjKeyword::Controller},
    {"ctlr", ObjKeyword::Controller},       {"ctlrs", ObjKeyword::Controller},
    {"port", ObjKeyword::Port},             {"ports", ObjKeyword::Port},
    {"drive", ObjKeyword::Drive},           {"drives", ObjKeyword::Drive},
    {"lun", ObjKeyword::Lun},               {"luns", ObjKeyword::Lun},
    {"plex", ObjKeyword::Plex},             {"plexes", ObjKeyword::Plex},
    {"hbaport", ObjKeyword::HbaPort},       {"hbaports", ObjKeyword::HbaPort},
    {"target", ObjKeyword::Iscsi},          {"targets", ObjKeyword::Iscsi},
    {"tpgroup", ObjKeyword::Iscsi},         {"tpgroups", ObjKeyword::Iscsi},
    {"portal", ObjKeyword::Iscsi},          {"portals", ObjKeyword::Iscsi},
    {"iadapter", ObjKeyword::Iscsi},        {"iadapters", ObjKeyword::Iscsi},
    {"iportal", ObjKeyword::Iscsi},         {"iportals", ObjKeyword::Iscsi},
};

}  // namespace

// For callers that need an entry by its typed name or want to walk them all, which a lookup by
// verb cannot do for entries sharing a verb.
const std::vector<CommandEntry>& Commands() { return kCommands; }

// Returns the first entry with the verb, so Verb::Help gives "help" and never "?", and
// Verb::Refused gives "name" whichever refused command was typed. Every verb of the enum has an
// entry at present; null would come back for one added there without a line in kCommands.
const CommandEntry* FindCommand(Verb v) {
    for (const auto& c : kCommands)
        if (c.verb == v) return &c;
    return nullptr;
}

// Finds the form of a command that fits an object and, when one is given, a word such as the LUN
// type. For Create, Lun and "raid" the first form's "simple stripe raid mirror" is tried piece by
// piece and matches at the third; "automagic" fails on all four and is found in the second form.
// Null means that the command does not take that combination; rem and exit have no forms and so
// always give null.
const Form* FindForm(Verb v, Obj o, std::string_view word) {
    const CommandEntry* c = FindCommand(v);
    if (!c) return nullptr;
    for (const auto& f : c->forms) {
        // Obj::None is compared like any other value and is no wildcard: the form of replace is
        // found with None only, not with Drive.
        if (f.obj != o) continue;
        // Without a word the first form for the object is taken, so "create lun" alone gives the
        // form with the four types, not the automagic one.
        if (word.empty()) return &f;
        std::string_view ws = f.words;
        // A form with an empty word list skips this loop, so it can be found only without a word.
        while (!ws.empty()) {
            const size_t blank = ws.find(' ');
            // For the last word blank is npos, and substr then takes all that is left. Case is
            // ignored here, unlike in FormTakes.
            if (EqualsNoCase(ws.substr(0, blank), word)) return &f;
            // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would drop nothing and
            // the last word would be compared forever.
            if (blank == std::string_view::npos) break;
            ws.remove_prefix(blank + 1);
        }
    }
    return nullptr;
}

// Compares the exact text, case included, so the name has to be passed in lower case as the table
// spells it. The answer depends on the form and not just the command: "drives" is accepted by the
// form for "create lun raid" but not by the one for "create lun automagic".
bool FormTakes(const Form& f, std::string_view param) {
    for (const char* p : f.params)
        if (param == p) return true;
    return false;
}

const std::vector<ObjectWordEntry>& ObjectWords() { return kObjectWords; }

// Plex, HbaPort and Iscsi fall to None, the same value that forms without an object use. A caller
// that must tell "plex" from no object at all has to look at the keyword before converting it.
Obj ObjOf(ObjKeyword k) {
    switch (k) {
        case ObjKeyword::Provider: return Obj::Provider;
        case ObjKeyword::Subsystem: return Obj::Subsystem;
        case ObjKeyword::Controller: return Obj::Controller;
        case ObjKeyword::Port: return Obj::Port;
        case ObjKeyword::Drive: return Obj::Drive;
        case ObjKeyword::Lun: return Obj::Lun;
        default: return Obj::None;
    }
}

// Returns string literals, so nothing is to be freed and the pointer stays valid. None gives an
// empty string rather than null, which lets callers append the result unchecked. CommandName forms
// the plural by adding an "s", so a new word should have a regular plural.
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

// Differs from ObjWord in more than the first letter: a LUN is "LUN", so a title cannot be made by
// capitalising the word. None is again an empty string.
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

// Builds the name of a command from its parsed form, without numbers, sizes or other operands. The
// verb's word comes from the table, so a command typed as "?" is named "help". The cases cover the
// commands whose name is not simply verb and object; the rest, such as "extend lun", are put
// together at the end.
std::string CommandName(const Command& c) {
    const CommandEntry* entry = FindCommand(c.verb);
    const std::string verb = entry ? entry->name : "command";
    switch (c.verb) {
        // The list command takes its objects in the plural: Obj::Drive gives "list drives".
        case Verb::List: return verb + " " + ObjWord(c.obj) + "s";
        // Only two objects have a form here, so whatever is not Drive is named as subsystems.
        case Verb::Reenumerate: return c.obj == Obj::Drive ? "reenumerate drives" : "reenumerate subsystems";
        case Verb::Associate:
        case Verb::Dissociate: return verb + " controllers";
        case Verb::AddPlex: return "add plex";
        // Just the verb, since "plex" is typed as the parameter plex=N; in "add plex" above it is
        // a word of the command.
        case Verb::BreakPlex: return "break";
        case Verb::Replace: return "replace";
        // Showing, setting and clearing hints share the plain name. Only apply is named in full,
        // and it is also the one with a form and a refusal reason of its own.
        case Verb::Automagic: return c.autoMode == Command::Auto::Apply ? "automagic apply" : "automagic";
        case Verb::Query: return c.query == Command::QueryKind::MaxSize ? "query maxsize" : "query maxextend";
        case Verb::ProviderCmd: return c.registerModule ? "provider register" : "provider unregister";
        default: break;
    }
    // An object of None adds nothing, not even a blank, so "help" and "exit" stay single words. A
    // maintenance command is named by its object alone, as in "maintenance drive", without the
    // operation.
    return c.obj == Obj::None ? verb : verb + " " + ObjWord(c.obj);
}

}  // namespace vdsraid
