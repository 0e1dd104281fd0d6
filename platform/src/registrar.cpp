// The registrar: parses a registry script completely, then applies it.
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <comrt/atl.h>

#include "internal.h"

namespace {

// Turns registry script text into a tree of keys and values, then writes or removes that tree in
// the registry. CRegObject takes the text directly or from a module resource, and Impl parses it
// with the stored replacements; only a script that parsed to its end reaches Register or
// Unregister. These walk the tree recursively and stop at the first failing registry call, leaving
// earlier changes in place. Replacements stay in the object between runs and must be added before
// the script that uses them.
struct ValueSpec {
    std::string name;  // "" for the default value
    DWORD type = REG_SZ;
    std::string data;  // REG_SZ/EXPAND_SZ: UTF-8 text; DWORD: 4 bytes; BINARY: bytes
};

// One key with all that is nested in it. Registering and unregistering read the same tree, but
// forceRemove matters only to the first and noRemove only to the second.
struct KeySpec {
    std::string name;
    bool noRemove = false;
    bool forceRemove = false;
    bool remove = false;  // "Delete"
    bool hasDefault = false;
    ValueSpec def;
    std::vector<ValueSpec> values;
    std::vector<KeySpec> keys;
};

struct RootSpec {
    HKEY root;
    std::vector<KeySpec> keys;
};

// The quoted flag keeps a brace written as a string apart from the brace that opens a body.
struct Token {
    std::string text;
    bool quoted = false;
    int line = 0;
};

// A recursive descent over a token list, where the parsing methods advance m_pos past what they
// accept. The text and the replacement map are only referenced, so both must outlive the parser.
// Tokens and position are not reset, so one object serves one Run.
class Parser {
public:
    Parser(std::string_view text, const std::map<std::string, std::string>& repl) : m_text(text), m_repl(repl) {}

    // On failure the output may already hold earlier roots, so the caller must discard it.
    bool Run(std::vector<RootSpec>* out) {
        if (!Tokenize()) return false;
        while (m_pos < m_tokens.size()) {
            const Token& t = m_tokens[m_pos++];
            HKEY root = t.quoted ? nullptr : comrt::internal::RootFromName(t.text);
            if (root == nullptr) return Fail(t.line, "expected a root key (HKCR, HKLM, ...), found '" + t.text + "'");
            RootSpec r{root, {}};
            if (!Expect("{")) return false;
            if (!KeyList(&r.keys)) return false;
            out->push_back(std::move(r));
        }
        return true;
    }

    const std::string& Error() const { return m_err; }
    int Line() const { return m_line; }

private:
    bool Fail(int line, std::string what) {
        // The first message is kept, as it comes from the place where parsing stopped. The fixed
        // false result lets callers report and leave in one statement.
        if (m_err.empty()) {
            m_err = std::move(what);
            m_line = line;
        }
        return false;
    }

    // Words end only at whitespace or a quote, so braces and the equals sign must stand alone to
    // count as punctuation: Name{ is a single word.
    bool Tokenize() {
        int line = 1;
        size_t i = 0;
        while (i < m_text.size()) {
            char c = m_text[i];
            if (c == '\n') {
                ++line;
                ++i;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++i;
                continue;
            }
            Token t;
            t.line = line;
            if (c == '\'') {
                t.quoted = true;
                ++i;
                bool closed = false;
                while (i < m_text.size()) {
                    char d = m_text[i++];
                    if (d == '\'') {
                        // A doubled quote inside a string stands for one quote: 'it''s' gives
                        // it's.
                        if (i < m_text.size() && m_text[i] == '\'') {
                            t.text.push_back('\'');
                            ++i;
                            continue;
                        }
                        closed = true;
                        break;
                    }
                    // A string may span lines. The counter moves on while the token keeps the line
                    // it began on, which is the line an unterminated string is reported at.
                    if (d == '\n') ++line;
                    t.text.push_back(d);
                }
                if (!closed) return Fail(t.line, "unterminated string");
            } else {
                while (i < m_text.size()) {
                    char d = m_text[i];
                    if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '\f' || d == '\v' || d == '\'') break;
                    t.text.push_back(d);
                    ++i;
                }
            }
            m_tokens.push_back(std::move(t));
        }
        return true;
    }

    bool Is(const char* punct) const {
        return m_pos < m_tokens.size() && !m_tokens[m_pos].quoted && m_tokens[m_pos].text == punct;
    }

    // Past the end this gives the line of the last token, or 1 for a script without tokens.
    int CurLine() const { return m_pos < m_tokens.size() ? m_tokens[m_pos].line : (m_tokens.empty() ? 1 : m_tokens.back().line); }

    bool Expect(const char* punct) {
        if (!Is(punct)) {
            std::string found = m_pos < m_tokens.size() ? "'" + m_tokens[m_pos].text + "'" : "the end";
            return Fail(CurLine(), std::string("expected '") + punct + "', found " + found);
        }
        ++m_pos;
        return true;
    }

    // %NAME% replacements inside a name or data token; the result is never
    // read as script text.
    bool Substitute(const Token& t, std::string* out) {
        out->clear();
        const std::string& s = t.text;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '%') {
                out->push_back(s[i]);
                continue;
            }
            size_t end = s.find('%', i + 1);
            if (end == std::string::npos) return Fail(t.line, "unmatched '%' in '" + s + "'");
            // Two percent signs in a row give one literal percent sign.
            if (end == i + 1) {
                out->push_back('%');
            } else {
                // Folded the same way as in AddReplacementA, because the map is searched by exact
                // key.
                std::string name = comrt::internal::Fold(s.substr(i + 1, end - i - 1));
                auto it = m_repl.find(name);
                if (it == m_repl.end()) return Fail(t.line, "no replacement for %" + s.substr(i + 1, end - i - 1) + "%");
                *out += it->second;
            }
            // Moves to the closing percent sign, which the loop step then passes. Inserted text is
            // not searched for further replacements.
            i = end;
        }
        return true;
    }

    bool Word(std::string* out, const char* what) {
        if (m_pos >= m_tokens.size()) return Fail(CurLine(), std::string("expected ") + what + ", found the end");
        const Token& t = m_tokens[m_pos];
        // Bare punctuation cannot be a name or data, but quoted punctuation can. The test looks at
        // the token before substitution, so a replacement whose text is a brace is accepted as
        // plain text.
        if (!t.quoted && (t.text == "{" || t.text == "}" || t.text == "="))
            return Fail(t.line, std::string("expected ") + what + ", found '" + t.text + "'");
        ++m_pos;
        return Substitute(t, out);
    }

    static int Hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // "= type data" after a name.
    bool ValueData(ValueSpec* v) {
        if (!Expect("=")) return false;
        if (m_pos >= m_tokens.size()) return Fail(CurLine(), "expected a value type, found the end");
        const Token& typeTok = m_tokens[m_pos++];
        std::string type = comrt::internal::Fold(typeTok.text);
        // The type token is already consumed here, so later messages about the data give the line
        // of the data.
        int line = CurLine();
        std::string data;
        if (!Word(&data, "value data")) return false;
        if (typeTok.quoted) return Fail(typeTok.line, "expected a value type, found a string");
        if (type == "s") {
            v->type = REG_SZ;
            v->data = data;
        } else if (type == "e") {
            v->type = REG_EXPAND_SZ;
            v->data = data;
        } else if (type == "d") {
            if (data.empty()) return Fail(line, "empty number");
            uint64_t n = 0;
            size_t i = 0;
            int base = 10;
            // The prefix needs at least one digit after it: 0x alone is read as decimal and
            // rejected at the x.
            if (data.size() > 2 && data[0] == '0' && (data[1] == 'x' || data[1] == 'X')) {
                base = 16;
                i = 2;
            }
            for (; i < data.size(); ++i) {
                int d = Hex(data[i]);
                if (d < 0 || d >= base) return Fail(line, "bad number '" + data + "'");
                n = n * base + d;
                // Tested after each digit, so n is at most 0xFFFFFFFF before the next
                // multiplication and cannot wrap in 64 bits. 4294967295 passes and 4294967296 does
                // not.
                if (n > 0xFFFFFFFFull) return Fail(line, "number out of range '" + data + "'");
            }
            v->type = REG_DWORD;
            v->data.clear();
            // The lowest byte goes first: 258 is stored as the bytes 02 01 00 00.
            for (int b = 0; b < 4; ++b) v->data.push_back(static_cast<char>((n >> (8 * b)) & 0xFF));
        } else if (type == "b") {
            // Two digits make one byte, so 0AFF gives 0A and FF. Empty data passes this test and
            // yields a value of no bytes.
            if (data.size() % 2) return Fail(line, "odd number of hex digits");
            v->type = REG_BINARY;
            v->data.clear();
            for (size_t i = 0; i < data.size(); i += 2) {
                int hi = Hex(data[i]), lo = Hex(data[i + 1]);
                if (hi < 0 || lo < 0) return Fail(line, "bad hex digits '" + data + "'");
                v->data.push_back(static_cast<char>(hi << 4 | lo));
            }
        } else {
            return Fail(typeTok.line, "unknown value type '" + typeTok.text + "'");
        }
        return true;
    }

    bool KeyList(std::vector<KeySpec>* keys) {
        for (;;) {
            if (m_pos >= m_tokens.size()) return Fail(CurLine(), "missing '}'");
            if (Is("}")) {
                ++m_pos;
                return true;
            }
            const Token& first = m_tokens[m_pos];
            // Directly under a root only keys are accepted. A quoted 'val' is still taken as a key
            // name.
            if (!first.quoted && comrt::internal::EqualNoCase(first.text, "val")) {
                return Fail(first.line, "'val' outside of a key");
            }
            KeySpec k;
            if (!Key(&k)) return false;
            keys->push_back(std::move(k));
        }
    }

    bool Key(KeySpec* k) {
        // Modifiers, in any order, before the name.
        while (m_pos < m_tokens.size() && !m_tokens[m_pos].quoted) {
            // Only bare words count as modifiers, so a key that is really called Delete must be
            // quoted.
            const std::string& w = m_tokens[m_pos].text;
            if (comrt::internal::EqualNoCase(w, "NoRemove"))
                k->noRemove = true;
            else if (comrt::internal::EqualNoCase(w, "ForceRemove"))
                k->forceRemove = true;
            else if (comrt::internal::EqualNoCase(w, "Delete"))
                k->remove = true;
            else
                break;
            ++m_pos;
        }
        // Taken before Word moves on, so the messages below give the line of the name.
        int line = CurLine();
        if (!Word(&k->name, "a key name")) return false;
        // Tested after substitution, so a replacement that expands to nothing is caught too.
        // Registry calls take an empty subkey name as the parent key itself.
        if (k->name.empty()) return Fail(line, "empty key name");
        // Backslashes separate levels in registry paths, so a single name could otherwise reach
        // through several keys.
        if (k->name.find('\\') != std::string::npos) return Fail(line, "key name with a backslash: '" + k->name + "'");
        if (k->remove) {
            if (Is("=") || Is("{")) return Fail(line, "a 'Delete' key takes no value and no body");
            return true;
        }
        if (Is("=")) {
            k->hasDefault = true;
            if (!ValueData(&k->def)) return false;
        }
        // The body is optional, so a key without one is complete here.
        if (!Is("{")) return true;
        ++m_pos;
        for (;;) {
            if (m_pos >= m_tokens.size()) return Fail(CurLine(), "missing '}'");
            if (Is("}")) {
                ++m_pos;
                return true;
            }
            const Token& t = m_tokens[m_pos];
            if (!t.quoted && comrt::internal::EqualNoCase(t.text, "val")) {
                ++m_pos;
                ValueSpec v;
                int vline = CurLine();
                if (!Word(&v.name, "a value name")) return false;
                // An empty name means the default value, which a script sets with an equals sign
                // after the key name instead.
                if (v.name.empty()) return Fail(vline, "empty value name");
                if (!ValueData(&v)) return false;
                k->values.push_back(std::move(v));
                continue;
            }
            KeySpec sub;
            if (!Key(&sub)) return false;
            k->keys.push_back(std::move(sub));
        }
    }

    std::string_view m_text;
    const std::map<std::string, std::string>& m_repl;
    std::vector<Token> m_tokens;
    size_t m_pos = 0;
    std::string m_err;
    int m_line = 0;
};

// ---------------------------------------------------------------- applying

HRESULT FromStatus(LSTATUS st) { return st == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(st); }

LSTATUS SetValue(HKEY h, const std::string& name, const ValueSpec& v) {
    std::string bytes = v.data;
    // RegSetValueExA expects the size of a string to include its terminator, so abc is written as
    // 4 bytes. Numbers and binary data go in as parsed.
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) bytes.push_back('\0');
    return RegSetValueExA(h, name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

LSTATUS DeleteTreeIfThere(HKEY parent, const std::string& name) {
    LSTATUS st = RegDeleteTreeA(parent, name.c_str());
    // A key that is already gone counts as removed, so a repeated run does not stop here.
    return st == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : st;
}

LSTATUS Register(HKEY parent, const KeySpec& k) {
    if (k.remove) return DeleteTreeIfThere(parent, k.name);
    // Clears whatever the key held, including entries the script does not mention, before it is
    // created afresh.
    if (k.forceRemove) {
        LSTATUS st = DeleteTreeIfThere(parent, k.name);
        if (st != ERROR_SUCCESS) return st;
    }
    HKEY h = nullptr;
    // An existing key is opened rather than replaced, so without ForceRemove the values the script
    // does not name stay as they are.
    LSTATUS st = RegCreateKeyExA(parent, k.name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (st != ERROR_SUCCESS) return st;
    if (k.hasDefault) st = SetValue(h, "", k.def);
    // The status is tested before each step, so a failure skips the remaining values and subkeys
    // but still reaches RegCloseKey.
    for (size_t i = 0; st == ERROR_SUCCESS && i < k.values.size(); ++i) st = SetValue(h, k.values[i].name, k.values[i]);
    for (size_t i = 0; st == ERROR_SUCCESS && i < k.keys.size(); ++i) st = Register(h, k.keys[i]);
    RegCloseKey(h);
    return st;
}

// Looks only below the key; the caller tests the key's own flag.
bool HoldsNoRemove(const KeySpec& k) {
    for (const KeySpec& s : k.keys)
        if (s.noRemove || HoldsNoRemove(s)) return true;
    return false;
}

LSTATUS Unregister(HKEY parent, const KeySpec& k) {
    // A Delete entry did its work at registration and there is nothing to put back.
    if (k.remove) return ERROR_SUCCESS;
    // With no NoRemove mark on the key or below it, the whole subtree goes, along with entries
    // others have added there.
    if (!k.noRemove && !HoldsNoRemove(k)) return DeleteTreeIfThere(parent, k.name);
    HKEY h = nullptr;
    LSTATUS st = RegOpenKeyExA(parent, k.name.c_str(), 0, KEY_ALL_ACCESS, &h);
    if (st == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (st != ERROR_SUCCESS) return st;
    // Subkeys are handled before the emptiness test below, since one that remains must keep this
    // key in place.
    for (size_t i = 0; st == ERROR_SUCCESS && i < k.keys.size(); ++i) st = Unregister(h, k.keys[i]);
    for (size_t i = 0; st == ERROR_SUCCESS && i < k.values.size(); ++i) {
        st = RegDeleteValueA(h, k.values[i].name.c_str());
        if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
    }
    bool empty = false;
    if (st == ERROR_SUCCESS && !k.noRemove) {
        // A removable key that holds a NoRemove key goes only once it is empty.
        if (k.hasDefault) {
            st = RegDeleteValueA(h, "");
            if (st == ERROR_FILE_NOT_FOUND) st = ERROR_SUCCESS;
        }
        // The registry is asked what is left, not the script, so entries added by others count.
        // One subkey and no values is enough to keep the key.
        DWORD subKeys = 0, values = 0;
        if (st == ERROR_SUCCESS)
            st = RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                                  nullptr, nullptr);
        empty = st == ERROR_SUCCESS && subKeys == 0 && values == 0;
    }
    RegCloseKey(h);
    // The key is deleted through its parent, after its own handle has been closed.
    if (st == ERROR_SUCCESS && empty) st = DeleteTreeIfThere(parent, k.name);
    return st;
}

}  // namespace

struct CRegObject::Impl {
    std::map<std::string, std::string> repl;  // by folded name

    HRESULT Run(std::string_view text, bool reg) {
        std::vector<RootSpec> roots;
        Parser p(text, repl);
        if (!p.Run(&roots)) {
            std::fprintf(stderr, "comrt: registry script line %d: %s; nothing was %s\n", p.Line(), p.Error().c_str(),
                         reg ? "registered" : "unregistered");
            // A script error has this one code and its details go to stderr. Registry errors
            // instead carry their Win32 code: status 5 becomes 0x80070005.
            return DISP_E_EXCEPTION;
        }
        for (const RootSpec& r : roots) {
            for (const KeySpec& k : r.keys) {
                LSTATUS st = reg ? Register(r.root, k) : Unregister(r.root, k);
                if (st != ERROR_SUCCESS) return FromStatus(st);
            }
        }
        return S_OK;
    }

    HRESULT RunResource(HMODULE h, UINT id, LPCSTR type, bool reg) {
        HRSRC res = FindResourceA(h, MAKEINTRESOURCEA(id), type);
        if (res == nullptr) return HRESULT_FROM_WIN32(GetLastError());
        HGLOBAL g = LoadResource(h, res);
        const char* data = static_cast<const char*>(LockResource(g));
        DWORD size = SizeofResource(h, res);
        // Missing data is an error only if the resource claims a size. An empty resource is a
        // script without roots and succeeds.
        if (data == nullptr && size != 0) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
        // The length comes from the resource entry, so the data needs no terminating zero.
        return Run(std::string_view(data ? data : "", size), reg);
    }
};

// A constructor that may not throw has no way to report failure, so a failed allocation leaves the
// pointer null and later calls answer E_OUTOFMEMORY.
CRegObject::CRegObject() noexcept : m_pImpl(new (std::nothrow) Impl()) {}
CRegObject::~CRegObject() { delete m_pImpl; }

HRESULT CRegObject::AddReplacementA(LPCSTR key, LPCSTR item) noexcept {
    if (m_pImpl == nullptr) return E_OUTOFMEMORY;
    if (key == nullptr || item == nullptr || key[0] == 0) return E_INVALIDARG;
    try {
        // Adding a name again replaces its earlier text. An empty item is allowed and makes the
        // placeholder vanish.
        m_pImpl->repl[comrt::internal::Fold(key)] = item;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CRegObject::AddReplacement(LPCOLESTR key, LPCOLESTR item) noexcept {
    if (key == nullptr || item == nullptr) return E_INVALIDARG;
    try {
        // The narrowed strings live until the call returns, which is long enough because
        // AddReplacementA stores its own copies.
        return AddReplacementA(comrt::Narrow(key).c_str(), comrt::Narrow(item).c_str());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegObject::ClearReplacements() noexcept {
    if (m_pImpl == nullptr) return E_OUTOFMEMORY;
    m_pImpl->repl.clear();
    return S_OK;
}

HRESULT CRegObject::StringRegisterA(LPCSTR data) noexcept {
    if (m_pImpl == nullptr) return E_OUTOFMEMORY;
    if (data == nullptr) return E_INVALIDARG;
    try {
        return m_pImpl->Run(data, true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The script describes what to remove, so it needs the same replacements as at registration for
// the key names to match.
HRESULT CRegObject::StringUnregisterA(LPCSTR data) noexcept {
    if (m_pImpl == nullptr) return E_OUTOFMEMORY;
    if (data == nullptr) return E_INVALIDARG;
    try {
        return m_pImpl->Run(data, false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegObject::StringRegister(LPCOLESTR data) noexcept {
    if (data == nullptr) return E_INVALIDARG;
    try {
        // The test for a failed construction is left to StringRegisterA.
        return StringRegisterA(comrt::Narrow(data).c_str());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegObject::StringUnregister(LPCOLESTR data) noexcept {
    if (data == nullptr) return E_INVALIDARG;
    try {
        return StringUnregisterA(comrt::Narrow(data).c_str());
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// A null type comes back from FindResourceA as ERROR_INVALID_PARAMETER, wrapped in an HRESULT.
HRESULT CRegObject::ResourceRegister(HMODULE hModule, UINT nID, LPCSTR szType) noexcept {
    if (m_pImpl == nullptr) return E_OUTOFMEMORY;
    try {
        return m_pImpl->RunResource(hModule, nID, szType, true);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The script is read from the module again, so the module must still be loaded when its entries
// are removed.
HRESULT CRegObject::ResourceUnregister(HMODULE hModule, UINT nID, LPCSTR szType) noexcept {
    if (m_pImpl == nullptr) return E_OUTOFMEMORY;
    try {
        return m_pImpl->RunResource(hModule, nID, szType, false);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
