/*
 * Turns a line of input into commands and a command into words, and compares text without regard
 * to case. SplitCommands cuts at semicolons but leaves the quotes in place, because SplitWords is
 * the stage that removes them and reports one left open. Nothing is kept between calls.
 */
#include "lexer.h"

#include <cctype>

namespace vdsraid {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::vector<std::string> SplitCommands(std::string_view line) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    bool wordHasEquals = false;  // the word being read is a name=value parameter
    // Trims the command and drops it if nothing is left: "a;; b " gives "a" and "b".
    auto flush = [&] {
        size_t b = 0, e = current.size();
        while (b < e && IsBlank(current[b])) ++b;
        while (e > b && IsBlank(current[e - 1])) --e;
        if (e > b) out.emplace_back(current.substr(b, e - b));
        current.clear();
    };
    auto atCommandStart = [&] {
        for (char k : current)
            if (!IsBlank(k)) return false;
        return true;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A comment takes the rest of the line, ';' and quotes included.
        if (!quoted && !IsBlank(c) && atCommandStart() && StartsWithNoCase(line.substr(i), "rem") &&
            (i + 3 == line.size() || IsBlank(line[i + 3]))) {
            // The comment stays a command of its own: "list lun; rem a;b" gives "list lun" and
            // "rem a;b".
            current += line.substr(i);
            break;
        }
        if (c == '"') {
            quoted = !quoted;
            current += c;
            continue;
        }
        if (quoted) {
            current += c;
            continue;
        }
        if (IsBlank(c)) {
            wordHasEquals = false;
            current += c;
            continue;
        }
        if (c == '=') wordHasEquals = true;
        if (c == ';') {
            // Within a name=value word a semicolon may separate values: "x=0;1; list lun" gives
            // "x=0;1" and "list lun", because a blank follows the second semicolon.
            const bool valueGoesOn = wordHasEquals && i + 1 < line.size() && !IsBlank(line[i + 1]) && line[i + 1] != ';';
            if (!valueGoesOn) {
                flush();
                wordHasEquals = false;
                continue;
            }
        }
        current += c;
    }
    flush();
    return out;
}

bool SplitWords(std::string_view command, std::vector<std::string>* words, std::string* error) {
    words->clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : command) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                word += c;
            continue;
        }
        if (c == '"') {
            quoted = true;
            // Set at the quote itself, so that an empty pair of quotes yields an empty word
            // instead of none.
            inWord = true;
            continue;
        }
        if (IsBlank(c)) {
            if (inWord) words->push_back(std::move(word));
            // The word may have been moved from; clearing it makes it a known empty string again.
            word.clear();
            inWord = false;
            continue;
        }
        word += c;
        inWord = true;
    }
    if (quoted) {
        if (error) *error = "a double quote is not closed";
        return false;
    }
    if (inWord) words->push_back(std::move(word));
    return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts are needed because tolower is undefined for negative char values.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    // The size is tested first, and an empty prefix matches any text.
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string Lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

}  // namespace vdsraid
