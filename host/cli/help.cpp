// The help texts, from the command table: the list of commands, and each command's syntax with
// what this provider refuses of it.
#include "commands.h"
#include "lexer.h"
#include "session.h"

#include <string>

namespace vdsraid {

namespace {

// Meant for commands that are not offered: every value but NeedsVds11 reads as iSCSI only, so
// HelpText tests for Offered first.
const char* OfferText(Offer o) { return o == Offer::NeedsVds11 ? "needs VDS 1.1" : "iSCSI only"; }

// Whether the provider refuses every form of the command, or some.
enum class Refusal { None, Some, All };
// With three forms, two refused give Some and three give All. The test for zero comes first, so a
// command without forms counts as None.
Refusal RefusalOf(const CommandEntry& c) {
    size_t refused = 0;
    for (const auto& f : c.forms)
        if (f.refusal) ++refused;
    return refused == 0 ? Refusal::None : refused == c.forms.size() ? Refusal::All : Refusal::Some;
}

// "  shrink lun: refused by this provider: ..." for each refused form.
std::string Refusals(const CommandEntry& c) {
    std::string s;
    for (const auto& f : c.forms) {
        if (!f.refusal) continue;
        std::string form = c.name;
        if (f.obj != Obj::None) form += std::string(" ") + ObjWord(f.obj);
        // For unmask, the form's words are added to tell its forms apart in the list.
        if (c.verb == Verb::Unmask && f.words && *f.words) form += std::string(" ") + f.words;
        const std::string line = "  " + form + ": " + f.refusal + ".\n";
        // Forms that share one refusal are told once ("maintenance drive", "maintenance lun").
        if (s.find(std::string(": ") + f.refusal) != std::string::npos && c.verb != Verb::Unmask &&
            c.verb != Verb::Online && c.verb != Verb::Offline)
            continue;
        // Reached for the first form with a given refusal; unmask, online and offline list each
        // refused form even when the reason repeats.
        s += line;
    }
    return s;
}

}  // namespace

// Returns an empty string when the topic matches no command or is an ambiguous abbreviation.
std::string HelpText(const std::string& topic) {
    const auto& commands = Commands();
    if (topic.empty()) {
        std::string s = "Commands (each keyword may be shortened to three letters or more):\n\n";
        std::string later, iscsi;
        for (const auto& t : commands) {
            // Commands without a summary are left out of the list and cannot be found as a topic
            // either.
            if (!t.summary) continue;
            if (t.offer != Offer::Offered) {
                std::string& list = t.offer == Offer::NeedsVds11 ? later : iscsi;
                list += (list.empty() ? "" : ", ") + std::string(t.name);
                continue;
            }
            std::string name = t.name;
            const Refusal r = RefusalOf(t);
            const char* mark = r == Refusal::All    ? " (refused by this provider)"
                               : r == Refusal::Some ? " (partly refused by this provider)"
                                                    : "";
            // Pads the name to 17 columns, so a name of 4 letters gets 13 spaces; one of 17 or
            // more still gets a single space.
            s += "  " + name + std::string(name.size() < 17 ? 17 - name.size() : 1, ' ') + t.summary + mark + "\n";
        }
        s += "\nType help COMMAND for its syntax and what this provider refuses of it.\n"
             "Known but not offered (VDS 1.0, Fibre Channel): " +
             later + " (needs VDS 1.1); " + iscsi + " (iSCSI only).\n";
        return s;
    }
    // Only the first word counts, so "create lun" looks up "create".
    const std::string first = topic.substr(0, topic.find(' '));
    const CommandEntry* found = nullptr;
    for (const auto& t : commands) {
        if (!t.summary) continue;
        // An exact name ends the search and replaces an abbreviation matched earlier in the table.
        if (EqualsNoCase(first, t.name)) {
            found = &t;
            break;
        }
        if (first.size() >= 3 && StartsWithNoCase(t.name, first)) {
            // A second command with the same beginning makes the abbreviation ambiguous, and
            // neither is chosen.
            if (found) return {};
            found = &t;
        }
    }
    if (!found) return {};
    std::string s = std::string(found->summary) + "\n\n" + found->syntax;
    if (found->offer != Offer::Offered)
        s += "\n" + std::string(found->name) + ": " + OfferText(found->offer) +
             "; this vdsraid speaks VDS 1.0 over Fibre Channel, and refuses it.\n";
    if (RefusalOf(*found) != Refusal::None) s += "\nRefused by this provider (not supported):\n" + Refusals(*found);
    return s;
}

}  // namespace vdsraid
