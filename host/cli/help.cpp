// The help texts, from the command table.
#include "commands.h"
#include "lexer.h"
#include "session.h"

#include <string>

namespace vdsraid {

std::string HelpText(const std::string& topic) {
    const auto& commands = Commands();
    if (topic.empty()) {
        std::string s = "Commands (each keyword may be shortened to three letters or more):\n\n";
        for (const auto& t : commands) {
            if (!t.summary || t.offer != Offer::Offered) continue;
            std::string name = t.name;
            s += "  " + name + std::string(name.size() < 17 ? 17 - name.size() : 1, ' ') + t.summary + "\n";
        }
        s += "\nType help COMMAND for its syntax. Commands of VDS 1.1 and of iSCSI are not offered.\n";
        return s;
    }
    const std::string first = topic.substr(0, topic.find(' '));
    const CommandSpec* found = nullptr;
    for (const auto& t : commands) {
        if (!t.summary || t.offer != Offer::Offered) continue;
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
