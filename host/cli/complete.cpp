// Keyword completion for the interactive session, from the command table: verbs, then the
// objects and keywords of the verb's forms, then their parameters, and the indexes that exist
// where a command takes one.
#include "session.h"

#include "commands.h"
#include "lexer.h"

#include <algorithm>
#include <set>

namespace vdsraid {

namespace {

void Add(std::set<std::string>* out, std::string_view word, std::string_view candidate) {
    if (StartsWithNoCase(candidate, word)) out->insert(std::string(candidate));
}

void AddWords(std::set<std::string>* out, std::string_view word, std::string_view words) {
    while (!words.empty()) {
        const size_t blank = words.find(' ');
        Add(out, word, words.substr(0, blank));
        if (blank == std::string_view::npos) break;
        words.remove_prefix(blank + 1);
    }
}

// name= for a parameter, the bare word for noerr and verbose.
void AddParams(std::set<std::string>* out, std::string_view word, const Form& f) {
    for (std::string_view p : f.params)
        Add(out, word, p == "noerr" || p == "verbose" ? std::string(p) : std::string(p) + "=");
}

}  // namespace

std::vector<std::string> Session::Complete(std::string_view before, std::string_view word) {
    // Only the command being typed counts: the text after the last ';' that ends a command.
    const std::vector<std::string> commands = SplitCommands(std::string(before) + "x");
    std::string current = commands.empty() ? std::string() : commands.back();
    current.pop_back();
    std::vector<std::string> words;
    if (!SplitWords(current, &words, nullptr)) return {};

    std::set<std::string> out;
    if (words.empty()) {
        for (const auto& c : Commands())
            if (c.summary && c.offer == Offer::Offered) Add(&out, word, c.name);
        return {out.begin(), out.end()};
    }
    const CommandEntry* entry = MatchCommand(words[0]);
    if (!entry || entry->offer != Offer::Offered) return {};
    const Obj obj = words.size() > 1 ? MatchObject(words[1]) : Obj::None;
    if (words.size() == 1) {
        for (const auto& f : entry->forms) {
            if (f.obj != Obj::None) {
                const std::string o = ObjWord(f.obj);
                Add(&out, word, entry->verb == Verb::List || entry->verb == Verb::Reenumerate ||
                                        entry->verb == Verb::Associate || entry->verb == Verb::Dissociate
                                    ? o + "s"
                                    : o);
            } else {
                AddWords(&out, word, f.words);
                AddParams(&out, word, f);
            }
        }
        return {out.begin(), out.end()};
    }
    for (const auto& f : entry->forms) {
        if (f.obj != obj) continue;
        AddWords(&out, word, f.words);
        AddParams(&out, word, f);
    }
    // select OBJECT N: the indexes there are now.
    if (entry->verb == Verb::Select && words.size() == 2 && obj != Obj::None) {
        size_t count = 0;
        if (ctx_->EnsureProviders() == kExitOk) count = ctx_->Count(obj);
        for (size_t i = 0; i < count; ++i) Add(&out, word, std::to_string(i));
    }
    return {out.begin(), out.end()};
}

}  // namespace vdsraid
