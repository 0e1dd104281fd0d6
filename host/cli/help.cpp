// The help texts.
#include "session.h"

#include "lexer.h"

#include <string>

namespace vdsraid {

namespace {

struct Topic {
    const char* name;
    const char* summary;
    const char* syntax;
};

const Topic kTopics[] = {
    {"list", "List the providers, subsystems, controllers, ports, drives or LUNs.",
     "list providers | subsystems | controllers | ports | drives | luns\n"
     "  Controllers, drives and LUNs are those of the selected subsystem; ports those of the\n"
     "  selected controller. '*' marks the object that has focus.\n"},
    {"select", "Give focus to an object, or show which one has it.",
     "select provider | subsystem | controller | port | drive | lun [N]\n"
     "  Without N, shows the focus. Selecting a subsystem selects its provider; selecting a\n"
     "  controller, a drive or a LUN clears the other two. An invalid N clears the focus.\n"},
    {"detail", "Show the properties of the object with focus.",
     "detail provider | subsystem | controller | port | drive | lun [verbose]\n"
     "  drive: its extents and LUNs; controller: its ports and associated LUNs; lun: its drives,\n"
     "  unmasked hosts, identification data and active controllers, with verbose its plexes.\n"},
    {"create", "Create a LUN on the selected subsystem.",
     "create lun simple | stripe | raid | mirror [size=N] [drives=N[,N...]] [stripesize=N] [unmask=LIST] [noerr]\n"
     "create lun automagic size=N [unmask=LIST] [noerr]\n"
     "  At least one of size and drives. Sizes: a number with B, KB, MB (the default), GB, TB or\n"
     "  PB, e.g. 10GB or 1.5TB; stripesize without a unit is in KB. unmask: all, none or\n"
     "  WWN;WWN... . automagic uses the hints set with 'automagic set'.\n"},
    {"extend", "Grow the selected LUN.",
     "extend lun [size=N] [drives=N[,N...]] [noerr]\n"
     "  size is the amount to add; without it, as much as the drives allow.\n"},
    {"shrink", "Shrink the selected LUN.", "shrink lun size=N [noerr]\n  size is the amount to remove.\n"},
    {"delete", "Delete the selected LUN.", "delete lun [noerr]\n"},
    {"unmask", "Set which hosts may see the selected LUN.",
     "unmask lun all | none | [add] wwn=W[;W...]\n"
     "  W: a WWN of 16 hexadecimal digits (colons or dashes between byte pairs allowed).\n"
     "  add merges the WWNs with the current list.\n"},
    {"setflag", "Make the selected drive a hot spare, or not.", "setflag drive hotspare=true | false\n"},
    {"online", "Bring the selected object online.", "online subsystem | controller | drive | lun\n"},
    {"offline", "Take the selected object offline.", "offline subsystem | controller | drive | lun\n"},
    {"replace", "Replace a drive with the selected drive.",
     "replace drive=N\n  Drive N is replaced by the drive that has focus.\n"},
    {"reenumerate", "Look for new subsystems (provider) or drives (subsystem).", "reenumerate subsystems | drives\n"},
    {"refresh", "Refresh the selected provider's view of its subsystems.", "refresh provider\n"},
    {"maintenance", "Blink, beep, spin up or down, or ping the selected drive.",
     "maintenance drive blink | beep | spinup | spindown | ping [count=N]\n"
     "  With count, the operation is pulsed N times; otherwise it is started.\n"},
    {"flushcache", "Flush the selected controller's cache.", "flushcache controller\n"},
    {"invalidatecache", "Invalidate the selected controller's cache.", "invalidatecache controller\n"},
    {"reset", "Reset the selected controller.", "reset controller\n"},
    {"associate", "Make controllers active for the selected LUN.",
     "associate controllers [add] N[,N...]\n  Without add, the listed controllers become the only active ones.\n"},
    {"dissociate", "Make controllers inactive for the selected LUN.", "dissociate controllers N[,N...]\n"},
    {"add", "Add a LUN to the selected LUN as a plex.", "add plex lun=N [noerr]\n  LUN N disappears as a LUN.\n"},
    {"break", "Remove a plex from the selected LUN.", "break plex=N [noerr]\n"},
    {"recover", "Repair the selected LUN.", "recover lun\n"},
    {"automagic", "Show, set, clear or apply the automagic hints.",
     "automagic\nautomagic set FLAG=VALUE ...\nautomagic clear FLAG ... | all\nautomagic apply\n"
     "  Flags: FCR FTL MSR MXD MXS ORA ORS OSR OSW OWA OWS RBP RBV RMP STS WTC YNK.\n"},
    {"query", "Ask for the largest new LUN or the largest extension.",
     "query maxsize simple | stripe | raid | mirror | automagic [drives=N[,N...]]\n"
     "query maxextend [drives=N[,N...]]\n"},
    {"provider", "Register or unregister a hardware provider module.",
     "provider register PATH\nprovider unregister PATH\n"},
    {"help", "Show this list, or the syntax of one command.", "help [COMMAND]\n"},
    {"rem", "A comment: the rest of the command is ignored.", "rem ...\n"},
    {"exit", "Leave vdsraid.", "exit\n"},
};

}  // namespace

std::string HelpText(const std::string& topic) {
    if (topic.empty()) {
        std::string s = "Commands (each keyword may be shortened to three letters or more):\n\n";
        for (const auto& t : kTopics) {
            std::string name = t.name;
            s += "  " + name + std::string(name.size() < 17 ? 17 - name.size() : 1, ' ') + t.summary + "\n";
        }
        s += "\nType help COMMAND for its syntax. Commands of VDS 1.1 and of iSCSI are not offered.\n";
        return s;
    }
    const std::string first = topic.substr(0, topic.find(' '));
    const Topic* found = nullptr;
    for (const auto& t : kTopics) {
        if (EqualsNoCase(first, t.name)) {
            found = &t;
            break;
        }
        if (first.size() >= 3 && StartsWithNoCase(t.name, first)) {
            if (found) return {};
            found = &t;
        }
    }
    if (!found) return {};
    return std::string(found->summary) + "\n\n" + found->syntax;
}

}  // namespace vdsraid
