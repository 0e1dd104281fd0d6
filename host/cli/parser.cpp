// The command language: keywords, parameters and the shape of each command.
#include "command.h"

#include "commands.h"

#include "lexer.h"
#include "units.h"

#include <cctype>
#include <algorithm>
#include <initializer_list>
#include <optional>

namespace vdsraid {

// The kind in the second column decides how Automagic checks the value typed after FLAG=. The
// bound of 17 has to follow the rows: one row more does not compile, and a larger bound without a
// row leaves a blank entry for FindHintFlag to compare.
const HintFlag kHintFlags[17] = {
    {"FCR", HintFlag::Kind::Bool, "fast crash recovery required"},
    {"FTL", HintFlag::Kind::LunType, "fault tolerant (chooses the LUN type)"},
    {"MSR", HintFlag::Kind::Bool, "mostly reads"},
    {"MXD", HintFlag::Kind::Number, "maximum drive count"},
    {"MXS", HintFlag::Kind::Size, "expected maximum size"},
    {"ORA", HintFlag::Kind::Size, "optimal read alignment"},
    {"ORS", HintFlag::Kind::Size, "optimal read size"},
    {"OSR", HintFlag::Kind::Bool, "optimize for sequential reads"},
    {"OSW", HintFlag::Kind::Bool, "optimize for sequential writes"},
    {"OWA", HintFlag::Kind::Size, "optimal write alignment"},
    {"OWS", HintFlag::Kind::Size, "optimal write size"},
    {"RBP", HintFlag::Kind::Priority, "rebuild priority"},
    {"RBV", HintFlag::Kind::Bool, "read-back verify enabled"},
    {"RMP", HintFlag::Kind::Bool, "remap enabled"},
    {"STS", HintFlag::Kind::Size, "stripe size"},
    {"WTC", HintFlag::Kind::Bool, "write-through caching enabled"},
    {"YNK", HintFlag::Kind::Bool, "is yankable"},
};

// Flags have to be typed in full, in either case: "ftl" finds FTL, while "ft" gives null, since
// the prefix rule of the keywords does not apply. The pointer goes into the static table and stays
// valid.
const HintFlag* FindHintFlag(std::string_view name) {
    for (const auto& f : kHintFlags)
        if (EqualsNoCase(name, f.name)) return &f;
    return nullptr;
}

namespace {

// One keyword and the id that Match returns for it. The word is a borrowed pointer, so its text
// must outlive the table.
struct Kw {
    const char* word;
    int id;
};

// Both failure results are negative and the ids in the tables must not be, which lets callers
// separate success from failure with a single sign test.
constexpr int kUnknown = -1;
constexpr int kAmbiguous = -2;

// An exact keyword wins; otherwise a prefix of at least three letters that names one keyword.
template <typename Kws>
int MatchIn(std::string_view word, const Kws& kws, std::string* candidates) {
    // The exact pass covers the whole table before any prefix is tried, so a keyword that begins a
    // longer one can still be typed. It returns without touching candidates.
    for (const auto& k : kws)
        if (EqualsNoCase(word, k.word)) return k.id;
    // A shorter word is reported as unknown, not as ambiguous, and leaves candidates untouched
    // too.
    if (word.size() < 3) return kUnknown;
    int found = kUnknown;
    std::string names;
    for (const auto& k : kws) {
        if (!StartsWithNoCase(k.word, word)) continue;
        if (!names.empty()) names += ", ";
        names += k.word;
        // Two words with the same id count as one keyword, so aliases do not clash. A different id
        // turns the result into kAmbiguous, and it stays there because no table id equals that
        // value. "max" against maxsize and maxextend ends this way, with both names in candidates.
        if (found == kUnknown)
            found = k.id;
        else if (found != k.id)
            found = kAmbiguous;
    }
    if (candidates) *candidates = names;
    return found;
}
// Template deduction cannot see a type in a braced list, so this overload gives inline tables a
// concrete one and forwards to MatchIn.
int Match(std::string_view word, std::initializer_list<Kw> kws, std::string* candidates = nullptr) {
    return MatchIn(word, kws, candidates);
}
int Match(std::string_view word, const std::vector<Kw>& kws, std::string* candidates = nullptr) {
    return MatchIn(word, kws, candidates);
}

// The verbs of the command table; the id is the row.
const std::vector<Kw>& VerbKeywords() {
    // Built once, on first use. Each id is the index of a row in Commands(), and Run and
    // MatchCommand use it to get back to the entry, so the order of that table must not change
    // while the program runs.
    static const std::vector<Kw> kws = [] {
        std::vector<Kw> v;
        for (size_t i = 0; i < Commands().size(); ++i) v.push_back({Commands()[i].name, static_cast<int>(i)});
        return v;
    }();
    return kws;
}

const std::vector<Kw>& ObjectKeywords() {
    static const std::vector<Kw> kws = [] {
        std::vector<Kw> v;
        for (const auto& o : ObjectWords()) v.push_back({o.word, static_cast<int>(o.kw)});
        return v;
    }();
    return kws;
}
// The ids as int, so that they compare directly with what Match returns for an object word.
constexpr int O_PORT = static_cast<int>(ObjKeyword::Port);
constexpr int O_PLEX = static_cast<int>(ObjKeyword::Plex);
constexpr int O_HBAPORT = static_cast<int>(ObjKeyword::HbaPort);
constexpr int O_ISCSI = static_cast<int>(ObjKeyword::Iscsi);

// Parses one command and is then spent: words are consumed from left to right through pos_ while
// the fields of r_.command are filled in. The bool methods return false after recording the reason
// in r_, so a caller just passes false upwards. Run must have set spec_ before ObjectWord or
// Parameters is called, as both dereference it.
class Parser {
public:
    Parser(std::vector<std::string> words, std::string text) : w_(std::move(words)) { r_.command.text = std::move(text); }

    ParseResult Run();

private:
    Command& c() { return r_.command; }
    bool More() const { return pos_ < w_.size(); }
    // Peek and Next do not check the range; More() has to be true first.
    const std::string& Peek() const { return w_[pos_]; }
    std::string Next() { return w_[pos_++]; }

    // Keeps the first message and does not turn a refusal into a syntax error, so a later, more
    // general failure cannot hide the original cause. The constant false lets callers write return
    // Fail(...).
    bool Fail(std::string msg) {
        if (r_.kind != ParseResult::Kind::Refused) r_.kind = ParseResult::Kind::Syntax;
        if (r_.message.empty()) r_.message = std::move(msg);
        return false;
    }
    // Stronger than Fail: replaces both the kind and any message already stored.
    bool Refuse(std::string msg) {
        r_.kind = ParseResult::Kind::Refused;
        r_.message = std::move(msg);
        return false;
    }

    // The object word after the verb: one of the objects of the verb's forms in the command
    // table, refusing the later-version and iSCSI objects. `plural` says the objects in the
    // plural when they are missing or wrong.
    bool ObjectWord(bool plural = false, bool optional = false);
    // The parameters of the command's form in the table (of its keyword `word` where the verb has
    // several forms on one object).
    bool Parameters(std::string_view word = {});
    bool NoMoreWords();
    bool ParseDriveList(const std::string& v, std::vector<uint64_t>* out);
    bool ParseIndexList(const std::string& v, std::vector<uint64_t>* out, const char* what);
    bool ParseWwnList(const std::string& v, std::vector<uint64_t>* out);
    bool LunTypeWord(bool automagicAllowed);
    bool Param(const std::string& name, const std::string& value);

    bool Create();
    bool Unmask();
    bool Automagic();
    bool Query();

    std::vector<std::string> w_;
    // Index of the next unread word; equal to w_.size() when all are consumed.
    size_t pos_ = 0;
    ParseResult r_;
    // Row of the command table for the verb, null until Run has matched one.
    const CommandEntry* spec_ = nullptr;
};

// Gathers the distinct objects of the verb's forms, then accepts the next word if it names one of
// them. On success the word is consumed and c().obj is set, which Parameters needs later to find
// the form.
bool Parser::ObjectWord(bool plural, bool optional) {
    std::vector<Obj> allowed;
    for (const auto& f : spec_->forms)
        if (f.obj != Obj::None && std::find(allowed.begin(), allowed.end(), f.obj) == allowed.end())
            allowed.push_back(f.obj);
    std::string expected;
    for (size_t i = 0; i < allowed.size(); ++i) {
        // Three objects read as "A, B or C": the second gets a comma, and the last, where i + 1
        // equals the size, gets " or ".
        if (i) expected += i + 1 == allowed.size() ? " or " : ", ";
        expected += ObjWord(allowed[i]);
        if (plural) expected += "s";
    }
    if (!More()) {
        if (optional) return true;
        return Fail(std::string("expected ") + expected);
    }
    std::string cands;
    const std::string word = Peek();
    int id = Match(word, ObjectKeywords(), &cands);
    if (id == kAmbiguous) return Fail("\"" + word + "\" is ambiguous: " + cands);
    // Tested before the allowed list, so these words are refused with their own reason and not
    // reported as merely invalid here.
    if (id == O_HBAPORT) return Refuse("needs VDS 1.1");
    if (id == O_ISCSI) return Refuse("iSCSI only");
    // An unknown word becomes Obj::None, which cannot match because None was left out of allowed.
    const Obj o = id >= 0 ? ObjOf(static_cast<ObjKeyword>(id)) : Obj::None;
    for (Obj a : allowed)
        if (a == o && o != Obj::None) {
            ++pos_;
            c().obj = o;
            return true;
        }
    // The word is left unread, so the caller's NoMoreWords reports it as unexpected. A known
    // object that the verb does not take still fails below, optional or not.
    if (optional && id == kUnknown) return true;
    return Fail("\"" + word + "\" is not valid here; expected " + expected);
}

bool Parser::NoMoreWords() {
    if (More()) return Fail("unexpected \"" + Peek() + "\"");
    return true;
}

// Splits at commas: "0,12" gives "0" up to the comma at 1, then "12" from position 2, where no
// further comma ends the loop. Order and duplicates are kept. A bad item fails the whole list, but
// the numbers before it remain in out, so out is meaningful only after true.
bool Parser::ParseIndexList(const std::string& v, std::vector<uint64_t>* out, const char* what) {
    out->clear();
    size_t start = 0;
    while (true) {
        size_t comma = v.find(',', start);
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t n;
        // 1u << 20 is 1048576, the bound passed for indexes here and for the numbers in Param and
        // select.
        if (!ParseNumber(item, 1u << 20, &n))
            return Fail("\"" + v + "\" is not a list of " + what + " numbers (for example 0,1,2)");
        out->push_back(n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

bool Parser::ParseDriveList(const std::string& v, std::vector<uint64_t>* out) { return ParseIndexList(v, out, "drive"); }

// Like ParseIndexList but split at semicolons, and the message quotes the single bad item, not the
// whole list.
bool Parser::ParseWwnList(const std::string& v, std::vector<uint64_t>* out) {
    out->clear();
    size_t start = 0;
    while (true) {
        size_t semi = v.find(';', start);
        std::string item = v.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
        uint64_t wwn;
        if (!ParseWwn(item, &wwn))
            return Fail("\"" + item + "\" is not a WWN; expected 16 hexadecimal digits such as 2100001B32A1B2C3");
        out->push_back(wwn);
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return true;
}

// Stores one checked value in the command. The name must be the full lower-case spelling from the
// command table, because it is compared exactly; Parameters expands abbreviations before calling.
bool Parser::Param(const std::string& name, const std::string& value) {
    // An empty unmasking list is a list: no host sees the LUN.
    if (value.empty() && name != "unmask") return Fail(name + "= needs a value");
    if (name == "size") {
        uint64_t bytes = 0;
        switch (ReadSize(value, &bytes)) {
            case SizeResult::Ok: break;
            case SizeResult::TooLarge:
                return Fail("\"" + value + "\" is too large: a size is at most " + FormatSize(UINT64_MAX));
            case SizeResult::Invalid:
                return Fail("\"" + value + "\" is not a size; expected " + std::string(kSizeRule));
        }
        // Zero is refused here, so code that finds a size in the command need not test for it
        // again.
        if (bytes == 0) return Fail("size must be more than 0");
        c().size = bytes;
        return true;
    }
    if (name == "drives") {
        // Parsed into a local list first, so a bad value leaves the command's drives unset and not
        // half filled.
        std::vector<uint64_t> list;
        if (!ParseDriveList(value, &list)) return false;
        c().drives = std::move(list);
        return true;
    }
    if (name == "stripesize") {
        // A bare number is in kilobytes: stripes are counted in KB everywhere else.
        bool bare = !value.empty() && std::isdigit(static_cast<unsigned char>(value.back()));
        uint64_t bytes;
        // "64" is read as "64KB", 65536 bytes, and 65536 & 65535 is 0, so it passes; "96" gives
        // 98304, which shares a bit with 98303 and is refused. Zero needs its own test because 0 &
        // (0 - 1) is also 0. The limit, 0x80000000, is the largest power of two a uint32_t holds,
        // so the cast below loses nothing.
        if (!ParseSize(bare ? value + "KB" : value, &bytes) || bytes == 0 || bytes > 0x80000000ull ||
            (bytes & (bytes - 1)) != 0)
            return Fail("\"" + value + "\" is not a stripe size; expected a power of two such as 64KB");
        c().stripeSize = static_cast<uint32_t>(bytes);
        return true;
    }
    if (name == "unmask") {
        if (EqualsNoCase(value, "all") || value == "*") {
            c().unmaskList = "*";
            return true;
        }
        if (value.empty() || EqualsNoCase(value, "none")) {
            c().unmaskList = "";
            return true;
        }
        std::vector<uint64_t> wwns;
        if (!ParseWwnList(value, &wwns)) return false;
        // The list is rebuilt from the parsed numbers, so what is stored has the uniform spelling
        // of FormatWwn and ';' separators, however the user wrote it.
        std::string list;
        for (auto w : wwns) {
            if (!list.empty()) list += ';';
            list += FormatWwn(w);
        }
        c().unmaskList = list;
        return true;
    }
    // Takes a list of any length; commands that want exactly one WWN, or at least one, check the
    // count themselves.
    if (name == "wwn") return ParseWwnList(value, &c().wwns);
    if (name == "serial") {
        c().serial = value;
        return true;
    }
    if (name == "hotspare") {
        if (EqualsNoCase(value, "true"))
            c().hotspare = true;
        else if (EqualsNoCase(value, "false"))
            c().hotspare = false;
        else
            return Fail("hotspare= takes true or false");
        return true;
    }
    if (name == "count") {
        uint64_t n;
        // The upper bound is what makes the cast to uint32_t lossless.
        if (!ParseNumber(value, UINT32_MAX, &n) || n == 0) return Fail("count= takes a number from 1");
        c().count = static_cast<uint32_t>(n);
        return true;
    }
    // Three names share one field because the verb settles what the number means: drive= for
    // replace, lun= for add, plex= for break. A form that listed two of them would have the later
    // value overwrite the earlier.
    if (name == "drive" || name == "lun" || name == "plex") {
        uint64_t n;
        if (!ParseNumber(value, 1u << 20, &n)) return Fail(name + "= takes a " + name + " number");
        c().targetIndex = n;
        return true;
    }
    // Reached when the command table lists a parameter that has no branch above, so a new table
    // parameter needs its own branch here.
    return Fail("unknown parameter " + name);
}

// Reads the rest of the line as name=value pairs and bare switches, in any order, allowing what
// the matching form lists. It does not demand anything: an empty rest succeeds, and required
// parameters are checked by the caller afterwards. If no form is found, the list is empty and
// whatever word follows is refused.
bool Parser::Parameters(std::string_view formWord) {
    const Form* form = FindForm(spec_->verb, c().obj, formWord);
    // noerr and verbose are left out because they are typed as bare words, without '='.
    std::vector<const char*> names;
    if (form)
        for (const char* p : form->params)
            if (std::string_view(p) != "noerr" && std::string_view(p) != "verbose") names.push_back(p);
    const bool noerrAllowed = form && FormTakes(*form, "noerr");
    const bool verboseAllowed = form && FormTakes(*form, "verbose");
    std::vector<std::string> given;  // a parameter given twice is a mistake, not a correction
    while (More()) {
        const std::string word = Next();
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
            // Has to be written in full, and is recognised even where it is not allowed so that
            // the message can say so. verbose, below, also accepts a prefix such as "ver".
            if (EqualsNoCase(word, "noerr")) {
                if (!noerrAllowed) return Fail("noerr is not accepted on this command");
                c().noerr = true;
                continue;
            }
            if (verboseAllowed && Match(word, {{"verbose", 1}}) == 1) {
                c().verbose = true;
                continue;
            }
            return Fail("unexpected \"" + word + "\"");
        }
        // Split at the first '=', so the value itself may contain more of them.
        const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
        int id = kUnknown;
        int i = 0;
        // Parameter names follow the keyword rule too.
        std::vector<Kw> kws;
        // The id is the position in names, which lets the full spelling be read back from kws
        // below.
        for (const char* n : names) kws.push_back({n, i++});
        for (const auto& k : kws)
            if (EqualsNoCase(name, k.word)) id = k.id;
        // Runs only when no exact name was found, so a name that begins a longer one stays usable.
        // A second prefix match makes the result ambiguous, and further matches leave it so.
        if (id == kUnknown && name.size() >= 3) {
            for (const auto& k : kws)
                if (StartsWithNoCase(k.word, name)) id = (id == kUnknown) ? k.id : kAmbiguous;
        }
        if (id == kAmbiguous) return Fail("parameter \"" + name + "\" is ambiguous");
        if (id == kUnknown) {
            std::string list;
            for (const char* n : names) list += std::string(list.empty() ? "" : ", ") + n + "=";
            return Fail("unknown parameter \"" + name + "\"" + (list.empty() ? "" : "; expected " + list));
        }
        // Duplicates are compared by full name: "siz=1GB size=2GB" is caught although the two
        // spellings differ.
        const std::string full = kws[static_cast<size_t>(id)].word;
        if (std::find(given.begin(), given.end(), full) != given.end())
            return Fail(full + "= is given twice; give it once");
        given.push_back(full);
        if (!Param(full, value)) return false;
    }
    return true;
}

// Consumes the type word and sets the LUN type; prefixes such as "str" work. The word automagic is
// recognised even when it is not allowed, and then falls through to the common error.
bool Parser::LunTypeWord(bool automagicAllowed) {
    if (!More()) return Fail(automagicAllowed ? "expected simple, stripe, raid, mirror or automagic"
                                              : "expected simple, stripe, raid or mirror");
    const std::string word = Next();
    // The ids start at 1; unknown and ambiguous words are negative and land in the default branch.
    enum { T_SIMPLE = 1, T_STRIPE, T_RAID, T_MIRROR, T_AUTO };
    int t = Match(word, {{"simple", T_SIMPLE}, {"stripe", T_STRIPE}, {"raid", T_RAID}, {"mirror", T_MIRROR},
                         {"automagic", T_AUTO}});
    switch (t) {
        case T_SIMPLE: c().lunType = VDS_LT_SIMPLE; return true;
        case T_STRIPE: c().lunType = VDS_LT_STRIPE; return true;
        case T_RAID: c().lunType = VDS_LT_PARITY; return true;
        case T_MIRROR: c().lunType = VDS_LT_MIRROR; return true;
        case T_AUTO:
            if (automagicAllowed) {
                // The flag, not the type, is what Create tests to choose the parameter form; the
                // type is only the default value here.
                c().automagic = true;
                c().lunType = VDS_LT_DEFAULT;
                return true;
            }
            break;
        default: break;
    }
    return Fail("\"" + word + "\" is not a LUN type; expected simple, stripe, raid or mirror" +
                std::string(automagicAllowed ? " or automagic" : ""));
}

// The order is fixed: the object selects the forms, the type word selects between them, and only
// then can the parameters be checked.
bool Parser::Create() {
    if (More()) {
        int id = Match(Peek(), ObjectKeywords());
        if (id == O_ISCSI) return Refuse("iSCSI only");
    }
    if (!ObjectWord()) return false;
    if (!LunTypeWord(true)) return false;
    if (c().automagic) {
        if (!Parameters("automagic")) return false;
        if (!c().size) return Fail("create lun automagic needs size=");
        return true;
    }
    // One form, filed under "simple", serves simple, stripe, raid and mirror alike.
    if (!Parameters("simple")) return false;
    // Parameters accepts an empty line, so the need for a size or a drive list has to be tested
    // here.
    if (!c().size && !c().drives) return Fail("create lun needs size=, drives= or both");
    return true;
}

bool Parser::Unmask() {
    if (!ObjectWord()) return false;
    if (!More()) return Fail("expected all, none or [add] wwn=W[;W...]");
    const std::string word = Peek();
    // These three words are compared whole, without the prefix rule.
    if (EqualsNoCase(word, "all")) {
        ++pos_;
        c().mask = Command::Mask::All;
        return NoMoreWords();
    }
    if (EqualsNoCase(word, "none")) {
        ++pos_;
        c().mask = Command::Mask::None;
        return NoMoreWords();
    }
    if (EqualsNoCase(word, "add")) {
        ++pos_;
        c().add = true;
    }
    c().mask = Command::Mask::Wwns;
    // The form is filed under "add" but also covers the line without that word; the add flag set
    // above is what tells the two apart.
    if (!Parameters("add")) return false;
    if (c().wwns.empty()) return Fail("expected wwn=W[;W...]");
    return true;
}

// Alone, the command shows the hints; otherwise the next word picks set, clear or apply. Flags are
// collected in c().flags as pairs of name and text, with empty text for clear.
bool Parser::Automagic() {
    if (!More()) {
        c().autoMode = Command::Auto::Show;
        return true;
    }
    enum { A_SET = 1, A_CLEAR, A_APPLY };
    const std::string word = Next();
    switch (Match(word, {{"set", A_SET}, {"clear", A_CLEAR}, {"apply", A_APPLY}})) {
        case A_SET:
            c().autoMode = Command::Auto::Set;
            if (!More()) return Fail("expected FLAG=VALUE ...");
            while (More()) {
                const std::string f = Next();
                const size_t eq = f.find('=');
                // Refuses a word without '=' and also one that ends with it, as in "FTL=".
                if (eq == std::string::npos || eq + 1 == f.size()) return Fail("\"" + f + "\": expected FLAG=VALUE");
                const HintFlag* flag = FindHintFlag(f.substr(0, eq));
                if (!flag) return Fail("unknown automagic flag \"" + f.substr(0, eq) + "\"");
                const std::string v = f.substr(eq + 1);
                uint64_t n;
                bool ok = true;
                // This switch only checks the value. The parsed number is dropped and the typed
                // text is stored, so the code that uses the flags has to convert it again.
                switch (flag->kind) {
                    case HintFlag::Kind::Bool:
                    case HintFlag::Kind::LunType:
                        ok = EqualsNoCase(v, "true") || EqualsNoCase(v, "false");
                        break;
                    case HintFlag::Kind::Number: ok = ParseNumber(v, UINT32_MAX, &n); break;
                    case HintFlag::Kind::Priority: ok = ParseNumber(v, VDS_REBUILD_PRIORITY_MAX, &n); break;
                    // No "KB" is added to a bare number here, unlike stripesize= in Param.
                    case HintFlag::Kind::Size: ok = ParseSize(v, &n); break;
                }
                if (!ok) return Fail("\"" + v + "\" is not a valid value for " + flag->name);
                // Stores the table's spelling of the name. A repeated flag is appended again, so
                // the list can hold it twice, in the order typed.
                c().flags.emplace_back(flag->name, v);
            }
            return true;
        case A_CLEAR:
            c().autoMode = Command::Auto::Clear;
            if (!More()) return Fail("expected FLAG ... or all");
            while (More()) {
                const std::string f = Next();
                if (EqualsNoCase(f, "all")) {
                    // The mode stays ClearAll whatever follows; later names are still checked and
                    // added to the list.
                    c().autoMode = Command::Auto::ClearAll;
                    continue;
                }
                const HintFlag* flag = FindHintFlag(f);
                if (!flag) return Fail("unknown automagic flag \"" + f + "\"");
                c().flags.emplace_back(flag->name, "");
            }
            return true;
        case A_APPLY:
            c().autoMode = Command::Auto::Apply;
            // The object word is optional and singular and plural share an id, so apply may stand
            // alone or be followed by either.
            if (More() && Match(Peek(), {{"lun", 1}, {"luns", 1}}) == 1) ++pos_;
            return NoMoreWords();
        default: return Fail("expected set, clear or apply after automagic");
    }
}

// "maxs" is enough for maxsize, while "max" fits both keywords and ends in the default branch.
// ObjectWord is not called on this path, so Parameters looks up the form with c().obj at its
// initial value.
bool Parser::Query() {
    if (!More()) return Fail("expected maxsize or maxextend");
    const std::string word = Next();
    switch (Match(word, {{"maxsize", 1}, {"maxextend", 2}})) {
        case 1:
            c().query = Command::QueryKind::MaxSize;
            if (!LunTypeWord(true)) return false;
            return Parameters("maxsize");
        case 2:
            c().query = Command::QueryKind::MaxExtend;
            if (More() && Match(Peek(), {{"lun", 1}}) == 1) ++pos_;
            return Parameters("maxextend");
        default: return Fail("\"" + word + "\": expected maxsize or maxextend");
    }
}

ParseResult Parser::Run() {
    if (w_.empty()) {
        r_.kind = ParseResult::Kind::Empty;
        return r_;
    }
    // Success is assumed from here on, and Fail or Refuse changes the kind. It has to be set
    // before the first of them can run, or it would overwrite their result.
    r_.kind = ParseResult::Kind::Ok;
    std::string cands;
    const std::string verbWord = Next();
    const int verb = Match(verbWord, VerbKeywords(), &cands);
    if (verb == kUnknown) {
        Fail("unknown command \"" + verbWord + "\"; type help for the list of commands");
        return r_;
    }
    if (verb == kAmbiguous) {
        // Several refused commands of one kind ("log": login, logout) are refused as one.
        std::optional<Offer> offer;
        bool same = true;
        // Goes over the same rows the prefix matched and compares each offer with the one before.
        // A single difference clears same, and then, or when the common offer is Offered, the word
        // is reported as ambiguous with its candidates.
        for (const auto& entry : Commands()) {
            if (!StartsWithNoCase(entry.name, verbWord)) continue;
            if (offer && *offer != entry.offer) same = false;
            offer = entry.offer;
        }
        if (same && offer && *offer != Offer::Offered)
            Refuse(*offer == Offer::NeedsVds11 ? "needs VDS 1.1" : "iSCSI only");
        else
            Fail("\"" + verbWord + "\" is ambiguous: " + cands);
        return r_;
    }
    // The matched id is the row index. From here on ObjectWord and Parameters may be used.
    spec_ = &Commands()[static_cast<size_t>(verb)];
    // Refused before the remaining words are read, so mistakes in them do not mask the reason.
    if (spec_->offer != Offer::Offered) {
        Refuse(spec_->offer == Offer::NeedsVds11 ? "needs VDS 1.1" : "iSCSI only");
        return r_;
    }
    bool ok = true;
    switch (spec_->verb) {
        case Verb::Rem:
            c().verb = Verb::Rem;
            r_.kind = ParseResult::Kind::Empty;
            return r_;
        case Verb::Exit:
            c().verb = Verb::Exit;
            ok = NoMoreWords();
            break;
        case Verb::Help:
            // Words are lower-cased and joined with one blank: "help Create LUN" gives the topic
            // "create lun".
            c().verb = Verb::Help;
            while (More()) c().helpTopic += (c().helpTopic.empty() ? "" : " ") + Lower(Next());
            break;
        case Verb::List:
            c().verb = Verb::List;
            ok = ObjectWord(true) &&
                 NoMoreWords();
            break;
        case Verb::Select:
            c().verb = Verb::Select;
            ok = ObjectWord();
            // An '=' in the next word separates the two ways to select: by a named property, or by
            // a plain number further down. The break at the end of this block skips the number.
            if (ok && More() && Peek().find('=') != std::string::npos) {
                // By what the array keeps: a LUN by its WWN, a drive by its serial number.
                ok = Parameters();
                if (ok && c().wwns.size() > 1) ok = Fail("select lun takes one WWN");
                break;
            }
            // The number is optional; without it index is left unset and the command names just
            // the object.
            if (ok && More()) {
                uint64_t n;
                const std::string num = Next();
                if (!ParseNumber(num, 1u << 20, &n))
                    ok = Fail("\"" + num + "\" is not a " + std::string(c().obj == Obj::Lun ? "LUN" : ObjWord(c().obj)) + " number");
                else
                    c().index = n;
            }
            ok = ok && NoMoreWords();
            break;
        case Verb::Detail:
            c().verb = Verb::Detail;
            ok = ObjectWord() &&
                 Parameters();
            break;
        case Verb::Create:
            c().verb = Verb::Create;
            ok = Create();
            break;
        case Verb::Extend:
            c().verb = Verb::Extend;
            ok = ObjectWord() && Parameters();
            break;
        case Verb::Shrink:
            c().verb = Verb::Shrink;
            ok = ObjectWord() && Parameters();
            // Parameters checks which names are allowed, not which are missing, so a required one
            // is tested after it, here and in the cases below.
            if (ok && !c().size) ok = Fail("shrink lun needs size=");
            break;
        case Verb::Delete:
            c().verb = Verb::Delete;
            if (More() && Match(Peek(), ObjectKeywords()) == O_ISCSI) {
                ok = Refuse("iSCSI only");
                break;
            }
            ok = ObjectWord() && Parameters();
            break;
        case Verb::Unmask:
            c().verb = Verb::Unmask;
            ok = Unmask();
            break;
        case Verb::SetFlag:
            c().verb = Verb::SetFlag;
            ok = ObjectWord() && Parameters();
            // Asks whether the parameter was given, not what it says: hotspare=false passes.
            if (ok && !c().hotspare) ok = Fail("setflag drive needs hotspare=true or hotspare=false");
            break;
        case Verb::Online:
        case Verb::Offline:
            c().verb = spec_->verb;
            ok = ObjectWord() &&
                 NoMoreWords();
            break;
        case Verb::Replace:
            c().verb = Verb::Replace;
            ok = Parameters();
            if (ok && !c().targetIndex) ok = Fail("replace needs drive=N, the drive to be replaced");
            break;
        case Verb::Reenumerate:
            c().verb = Verb::Reenumerate;
            ok = ObjectWord(true) && NoMoreWords();
            break;
        case Verb::Refresh:
            c().verb = Verb::Refresh;
            ok = ObjectWord(false, true) && NoMoreWords();
            // Set whether or not the word was typed, since refresh has a single target.
            c().obj = Obj::Provider;
            break;
        case Verb::Maintenance: {
            c().verb = Verb::Maintenance;
            ok = ObjectWord();
            if (!ok) break;
            if (!More()) {
                ok = Fail("expected blink, beep, spinup, spindown or ping");
                break;
            }
            const std::string op = Next();
            // The VDS operation codes serve as ids, so the result casts straight to the
            // enumeration. "spin" fits both spinup and spindown, gives a negative result and is
            // refused below.
            int m = Match(op, {{"blink", BlinkLight}, {"beep", BeepAlarm}, {"spinup", SpinUp}, {"spindown", SpinDown},
                               {"ping", Ping}});
            if (m < 0) {
                ok = Fail("\"" + op + "\": expected blink, beep, spinup, spindown or ping");
                break;
            }
            c().maintenance = static_cast<VDS_MAINTENANCE_OPERATION>(m);
            ok = Parameters(op);
            break;
        }
        case Verb::FlushCache:
        case Verb::InvalidateCache:
        case Verb::Reset:
            c().verb = spec_->verb;
            ok = ObjectWord() && NoMoreWords();
            break;
        case Verb::Associate:
        case Verb::Dissociate: {
            c().verb = spec_->verb;
            if (More()) {
                const int o = Match(Peek(), ObjectKeywords());
                // ObjectWord refuses HBA ports and iSCSI objects but not this keyword, so a port
                // has to be caught before it is called.
                if (o == O_PORT) {
                    ok = Refuse("needs VDS 1.1");
                    break;
                }
                if (o == O_ISCSI) {
                    ok = Refuse("iSCSI only");
                    break;
                }
            }
            ok = ObjectWord(true);
            if (!ok) break;
            // Only associate knows this word; after dissociate it would be read as part of the
            // controller list.
            if (More() && spec_->verb == Verb::Associate && EqualsNoCase(Peek(), "add")) {
                ++pos_;
                c().add = true;
            }
            // The remaining words are run together, so a list typed as "0 ,1" also reaches
            // ParseIndexList as "0,1".
            std::string list;
            while (More()) list += Next();
            if (list.empty()) {
                ok = Fail("expected controller numbers, for example 0,1");
                break;
            }
            ok = ParseIndexList(list, &c().controllers, "controller");
            break;
        }
        case Verb::AddPlex:
            // Checked here because this command does not go through ObjectWord, which refuses
            // iSCSI objects elsewhere.
            if (More() && Match(Peek(), ObjectKeywords()) == O_ISCSI) {
                ok = Refuse("iSCSI only");
                break;
            }
            c().verb = Verb::AddPlex;
            if (!More() || Match(Peek(), ObjectKeywords()) != O_PLEX) {
                ok = Fail("expected plex lun=N");
                break;
            }
            ++pos_;
            ok = Parameters("plex");
            if (ok && !c().targetIndex) ok = Fail("add plex needs lun=N, the LUN to add as a plex");
            break;
        case Verb::BreakPlex:
            c().verb = Verb::BreakPlex;
            ok = Parameters();
            if (ok && !c().targetIndex) ok = Fail("break needs plex=N");
            break;
        case Verb::Recover:
            c().verb = Verb::Recover;
            ok = ObjectWord() && NoMoreWords();
            break;
        case Verb::Automagic:
            c().verb = Verb::Automagic;
            ok = Automagic();
            break;
        case Verb::Query:
            c().verb = Verb::Query;
            ok = Query();
            break;
        case Verb::ProviderCmd: {
            c().verb = Verb::ProviderCmd;
            if (!More()) {
                ok = Fail("expected register PATH or unregister PATH");
                break;
            }
            const std::string op = Next();
            int m = Match(op, {{"register", 1}, {"unregister", 2}});
            if (m < 0) {
                ok = Fail("\"" + op + "\": expected register or unregister");
                break;
            }
            c().registerModule = m == 1;
            if (!More()) {
                ok = Fail("expected the path of the provider module");
                break;
            }
            // The path is a single word; a second one is refused by the check that follows.
            c().path = Next();
            ok = NoMoreWords();
            break;
        }
        default: ok = Fail("unknown command"); break;
    }
    (void)ok;
    // ok is not returned: the outcome is in r_.kind, recorded by Fail or Refuse. A branch that set
    // ok to false without calling one of them would be reported as Ok.
    return r_;
}

// Blanks after commas in a list are tolerated: "drives=0, 1, 2" is one parameter.
std::vector<std::string> JoinLists(std::vector<std::string> words) {
    // A word is appended to the one before it while that one ends in a comma: "drives=0," takes
    // "1," and then "2" and becomes "drives=0,1,2". The empty test guards the call to back(). A
    // blank before a comma is not covered here.
    std::vector<std::string> out;
    for (auto& w : words) {
        if (!out.empty() && !out.back().empty() && out.back().back() == ',')
            out.back() += w;
        else
            out.push_back(std::move(w));
    }
    return out;
}

}  // namespace

// Null for an unknown word and for an ambiguous one. Entries that are not offered are found as
// well, so the caller has to look at offer itself.
const CommandEntry* MatchCommand(std::string_view word) {
    const int id = Match(word, VerbKeywords());
    return id >= 0 ? &Commands()[static_cast<size_t>(id)] : nullptr;
}

// Obj::None covers both an unknown and an ambiguous word.
Obj MatchObject(std::string_view word) {
    const int id = Match(word, ObjectKeywords());
    return id >= 0 ? ObjOf(static_cast<ObjKeyword>(id)) : Obj::None;
}

// Entry point of the language: comments are set aside first, then the text is split, lists are
// joined and a Parser runs over the words. The original text is kept in the command on every path.
ParseResult Parse(std::string_view text) {
    // A comment is not split into words: an unpaired quote in it is no mistake.
    const size_t first = text.find_first_not_of(" \t");
    // Matches in either case after leading blanks, and only as a whole word: "remap" goes on to
    // the normal parse. The end of the text is tested before text[first + 3] is read, which would
    // otherwise be out of range for a bare "rem".
    if (first != std::string_view::npos && StartsWithNoCase(text.substr(first), "rem") &&
        (first + 3 == text.size() || text[first + 3] == ' ' || text[first + 3] == '\t')) {
        ParseResult r;
        r.command.verb = Verb::Rem;
        r.command.text = std::string(text);
        return r;
    }
    std::vector<std::string> words;
    std::string error;
    // A line that cannot be split becomes a syntax error carrying the splitter's own message, and
    // no Parser is created.
    if (!SplitWords(text, &words, &error)) {
        ParseResult r;
        r.kind = ParseResult::Kind::Syntax;
        r.message = error;
        r.command.text = std::string(text);
        return r;
    }
    return Parser(JoinLists(std::move(words)), std::string(text)).Run();
}

}  // namespace vdsraid
