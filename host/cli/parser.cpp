// The command language: keywords, parameters and the shape of each command.
#include "command.h"

#include "lexer.h"
#include "units.h"

#include <cctype>
#include <initializer_list>

namespace vdsraid {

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

const HintFlag* FindHintFlag(std::string_view name) {
    for (const auto& f : kHintFlags)
        if (EqualsNoCase(name, f.name)) return &f;
    return nullptr;
}

namespace {

struct Kw {
    const char* word;
    int id;
};

constexpr int kUnknown = -1;
constexpr int kAmbiguous = -2;

// An exact keyword wins; otherwise a prefix of at least three letters that names one keyword.
int Match(std::string_view word, std::initializer_list<Kw> kws, std::string* candidates = nullptr) {
    for (const auto& k : kws)
        if (EqualsNoCase(word, k.word)) return k.id;
    if (word.size() < 3) return kUnknown;
    int found = kUnknown;
    std::string names;
    for (const auto& k : kws) {
        if (!StartsWithNoCase(k.word, word)) continue;
        if (!names.empty()) names += ", ";
        names += k.word;
        if (found == kUnknown)
            found = k.id;
        else if (found != k.id)
            found = kAmbiguous;
    }
    if (candidates) *candidates = names;
    return found;
}

enum VerbId {
    V_LIST, V_SELECT, V_DETAIL, V_CREATE, V_EXTEND, V_SHRINK, V_DELETE, V_UNMASK, V_SETFLAG, V_ONLINE, V_OFFLINE,
    V_REPLACE, V_REENUMERATE, V_REFRESH, V_MAINTENANCE, V_FLUSHCACHE, V_INVALIDATECACHE, V_RESET, V_ASSOCIATE,
    V_DISSOCIATE, V_ADD, V_BREAK, V_RECOVER, V_AUTOMAGIC, V_QUERY, V_PROVIDER, V_HELP, V_REM, V_EXIT,
    V_NEEDS11, V_ISCSI,
};

const std::initializer_list<Kw> kVerbs = {
    {"list", V_LIST},         {"select", V_SELECT},
    {"detail", V_DETAIL},     {"create", V_CREATE},
    {"extend", V_EXTEND},     {"shrink", V_SHRINK},
    {"delete", V_DELETE},     {"unmask", V_UNMASK},
    {"setflag", V_SETFLAG},   {"online", V_ONLINE},
    {"offline", V_OFFLINE},   {"replace", V_REPLACE},
    {"reenumerate", V_REENUMERATE}, {"refresh", V_REFRESH},
    {"maintenance", V_MAINTENANCE}, {"flushcache", V_FLUSHCACHE},
    {"invalidatecache", V_INVALIDATECACHE}, {"reset", V_RESET},
    {"associate", V_ASSOCIATE}, {"dissociate", V_DISSOCIATE},
    {"add", V_ADD},           {"break", V_BREAK},
    {"recover", V_RECOVER},   {"automagic", V_AUTOMAGIC},
    {"query", V_QUERY},       {"provider", V_PROVIDER},
    {"help", V_HELP},         {"?", V_HELP},
    {"rem", V_REM},           {"exit", V_EXIT},
    // Commands of later VDS versions and of iSCSI: known, so that they are refused rather than
    // misread.
    {"name", V_NEEDS11},      {"lbpolicy", V_NEEDS11},
    {"standby", V_NEEDS11},   {"login", V_ISCSI},
    {"logout", V_ISCSI},      {"chap", V_ISCSI},
    {"remove", V_ISCSI},      {"iscsi", V_ISCSI},
};

enum ObjId { O_PROVIDER, O_SUBSYSTEM, O_CONTROLLER, O_PORT, O_DRIVE, O_LUN, O_PLEX, O_HBAPORT, O_ISCSI };

const std::initializer_list<Kw> kObjects = {
    {"provider", O_PROVIDER},     {"providers", O_PROVIDER},   {"subsystem", O_SUBSYSTEM},
    {"subsystems", O_SUBSYSTEM},  {"controller", O_CONTROLLER}, {"controllers", O_CONTROLLER},
    {"port", O_PORT},             {"ports", O_PORT},           {"drive", O_DRIVE},
    {"drives", O_DRIVE},          {"lun", O_LUN},              {"luns", O_LUN},
    {"plex", O_PLEX},             {"plexes", O_PLEX},          {"hbaport", O_HBAPORT},
    {"hbaports", O_HBAPORT},      {"target", O_ISCSI},         {"targets", O_ISCSI},
    {"tpgroup", O_ISCSI},         {"tpgroups", O_ISCSI},       {"portal", O_ISCSI},
    {"portals", O_ISCSI},         {"iadapter", O_ISCSI},       {"iadapters", O_ISCSI},
    {"iportal", O_ISCSI},         {"iportals", O_ISCSI},
};

const char* ObjName(Obj o) {
    switch (o) {
        case Obj::Provider: return "provider";
        case Obj::Subsystem: return "subsystem";
        case Obj::Controller: return "controller";
        case Obj::Port: return "port";
        case Obj::Drive: return "drive";
        case Obj::Lun: return "LUN";
        default: return "object";
    }
}

class Parser {
public:
    Parser(std::vector<std::string> words, std::string text) : w_(std::move(words)) { r_.command.text = std::move(text); }

    ParseResult Run();

private:
    Command& c() { return r_.command; }
    bool More() const { return pos_ < w_.size(); }
    const std::string& Peek() const { return w_[pos_]; }
    std::string Next() { return w_[pos_++]; }

    bool Fail(std::string msg) {
        if (r_.kind != ParseResult::Kind::Refused) r_.kind = ParseResult::Kind::Syntax;
        if (r_.message.empty()) r_.message = std::move(msg);
        return false;
    }
    bool Refuse(std::string msg) {
        r_.kind = ParseResult::Kind::Refused;
        r_.message = std::move(msg);
        return false;
    }

    // The object word after the verb, refusing the later-version and iSCSI objects. `allowed`
    // lists the objects the verb takes; `expected` is how to say so.
    bool ObjectWord(std::initializer_list<Obj> allowed, const char* expected, bool optional = false);
    bool Parameters(std::initializer_list<const char*> names, bool noerrAllowed, bool verboseAllowed = false);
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
    size_t pos_ = 0;
    ParseResult r_;
};

bool Parser::ObjectWord(std::initializer_list<Obj> allowed, const char* expected, bool optional) {
    if (!More()) {
        if (optional) return true;
        return Fail(std::string("expected ") + expected);
    }
    std::string cands;
    const std::string word = Peek();
    int id = Match(word, kObjects, &cands);
    if (id == kAmbiguous) return Fail("\"" + word + "\" is ambiguous: " + cands);
    if (id == O_HBAPORT) return Refuse("needs VDS 1.1");
    if (id == O_ISCSI) return Refuse("iSCSI only");
    Obj o = Obj::None;
    switch (id) {
        case O_PROVIDER: o = Obj::Provider; break;
        case O_SUBSYSTEM: o = Obj::Subsystem; break;
        case O_CONTROLLER: o = Obj::Controller; break;
        case O_PORT: o = Obj::Port; break;
        case O_DRIVE: o = Obj::Drive; break;
        case O_LUN: o = Obj::Lun; break;
        default: break;
    }
    for (Obj a : allowed)
        if (a == o && o != Obj::None) {
            ++pos_;
            c().obj = o;
            return true;
        }
    if (optional && id == kUnknown) return true;
    return Fail("\"" + word + "\" is not valid here; expected " + expected);
}

bool Parser::NoMoreWords() {
    if (More()) return Fail("unexpected \"" + Peek() + "\"");
    return true;
}

bool Parser::ParseIndexList(const std::string& v, std::vector<uint64_t>* out, const char* what) {
    out->clear();
    size_t start = 0;
    while (true) {
        size_t comma = v.find(',', start);
        std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        uint64_t n;
        if (!ParseNumber(item, 1u << 20, &n))
            return Fail("\"" + v + "\" is not a list of " + what + " numbers (for example 0,1,2)");
        out->push_back(n);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

bool Parser::ParseDriveList(const std::string& v, std::vector<uint64_t>* out) { return ParseIndexList(v, out, "drive"); }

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

bool Parser::Param(const std::string& name, const std::string& value) {
    if (value.empty()) return Fail(name + "= needs a value");
    if (name == "size") {
        uint64_t bytes;
        if (!ParseSize(value, &bytes))
            return Fail("\"" + value + "\" is not a size; expected a number with an optional B, KB, MB, GB, TB or PB");
        if (bytes == 0) return Fail("size must be more than 0");
        c().size = bytes;
        return true;
    }
    if (name == "drives") {
        std::vector<uint64_t> list;
        if (!ParseDriveList(value, &list)) return false;
        c().drives = std::move(list);
        return true;
    }
    if (name == "stripesize") {
        // A bare number is in kilobytes: stripes are counted in KB everywhere else.
        bool bare = !value.empty() && std::isdigit(static_cast<unsigned char>(value.back()));
        uint64_t bytes;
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
        if (EqualsNoCase(value, "none")) {
            c().unmaskList = "";
            return true;
        }
        std::vector<uint64_t> wwns;
        if (!ParseWwnList(value, &wwns)) return false;
        std::string list;
        for (auto w : wwns) {
            if (!list.empty()) list += ';';
            list += FormatWwn(w);
        }
        c().unmaskList = list;
        return true;
    }
    if (name == "wwn") return ParseWwnList(value, &c().wwns);
    if (name == "hotspare") {
        if (EqualsNoCase(value, "true") || EqualsNoCase(value, "yes") || value == "1")
            c().hotspare = true;
        else if (EqualsNoCase(value, "false") || EqualsNoCase(value, "no") || value == "0")
            c().hotspare = false;
        else
            return Fail("hotspare= takes true or false");
        return true;
    }
    if (name == "count") {
        uint64_t n;
        if (!ParseNumber(value, UINT32_MAX, &n) || n == 0) return Fail("count= takes a number from 1");
        c().count = static_cast<uint32_t>(n);
        return true;
    }
    if (name == "drive" || name == "lun" || name == "plex") {
        uint64_t n;
        if (!ParseNumber(value, 1u << 20, &n)) return Fail(name + "= takes a " + name + " number");
        c().targetIndex = n;
        return true;
    }
    return Fail("unknown parameter " + name);
}

bool Parser::Parameters(std::initializer_list<const char*> names, bool noerrAllowed, bool verboseAllowed) {
    while (More()) {
        const std::string word = Next();
        const size_t eq = word.find('=');
        if (eq == std::string::npos) {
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
        const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
        int id = kUnknown;
        int i = 0;
        // Parameter names follow the keyword rule too.
        std::vector<Kw> kws;
        for (const char* n : names) kws.push_back({n, i++});
        for (const auto& k : kws)
            if (EqualsNoCase(name, k.word)) id = k.id;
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
        if (!Param(kws[static_cast<size_t>(id)].word, value)) return false;
    }
    return true;
}

bool Parser::LunTypeWord(bool automagicAllowed) {
    if (!More()) return Fail(automagicAllowed ? "expected simple, stripe, raid, mirror or automagic"
                                              : "expected simple, stripe, raid or mirror");
    const std::string word = Next();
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

bool Parser::Create() {
    if (More()) {
        int id = Match(Peek(), kObjects);
        if (id == O_ISCSI) return Refuse("iSCSI only");
    }
    if (!ObjectWord({Obj::Lun}, "lun")) return false;
    if (!LunTypeWord(true)) return false;
    if (c().automagic) {
        if (!Parameters({"size", "unmask"}, true)) return false;
        if (!c().size) return Fail("create lun automagic needs size=");
        return true;
    }
    if (!Parameters({"size", "drives", "stripesize", "unmask"}, true)) return false;
    if (!c().size && !c().drives) return Fail("create lun needs size=, drives= or both");
    return true;
}

bool Parser::Unmask() {
    if (!ObjectWord({Obj::Lun}, "lun")) return false;
    if (!More()) return Fail("expected all, none or [add] wwn=W[;W...]");
    const std::string word = Peek();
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
    if (!Parameters({"wwn"}, false)) return false;
    if (c().wwns.empty()) return Fail("expected wwn=W[;W...]");
    return true;
}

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
                if (eq == std::string::npos || eq + 1 == f.size()) return Fail("\"" + f + "\": expected FLAG=VALUE");
                const HintFlag* flag = FindHintFlag(f.substr(0, eq));
                if (!flag) return Fail("unknown automagic flag \"" + f.substr(0, eq) + "\"");
                const std::string v = f.substr(eq + 1);
                uint64_t n;
                bool ok = true;
                switch (flag->kind) {
                    case HintFlag::Kind::Bool:
                    case HintFlag::Kind::LunType:
                        ok = EqualsNoCase(v, "true") || EqualsNoCase(v, "false");
                        break;
                    case HintFlag::Kind::Number: ok = ParseNumber(v, UINT32_MAX, &n); break;
                    case HintFlag::Kind::Priority: ok = ParseNumber(v, VDS_REBUILD_PRIORITY_MAX, &n); break;
                    case HintFlag::Kind::Size: ok = ParseSize(v, &n); break;
                }
                if (!ok) return Fail("\"" + v + "\" is not a valid value for " + flag->name);
                c().flags.emplace_back(flag->name, v);
            }
            return true;
        case A_CLEAR:
            c().autoMode = Command::Auto::Clear;
            if (!More()) return Fail("expected FLAG ... or all");
            while (More()) {
                const std::string f = Next();
                if (EqualsNoCase(f, "all")) {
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
            if (More() && Match(Peek(), {{"lun", 1}, {"luns", 1}}) == 1) ++pos_;
            return NoMoreWords();
        default: return Fail("expected set, clear or apply after automagic");
    }
}

bool Parser::Query() {
    if (!More()) return Fail("expected maxsize or maxextend");
    const std::string word = Next();
    switch (Match(word, {{"maxsize", 1}, {"maxextend", 2}})) {
        case 1:
            c().query = Command::QueryKind::MaxSize;
            if (!LunTypeWord(true)) return false;
            return Parameters({"drives"}, false);
        case 2:
            c().query = Command::QueryKind::MaxExtend;
            if (More() && Match(Peek(), {{"lun", 1}}) == 1) ++pos_;
            return Parameters({"drives"}, false);
        default: return Fail("\"" + word + "\": expected maxsize or maxextend");
    }
}

ParseResult Parser::Run() {
    if (w_.empty()) {
        r_.kind = ParseResult::Kind::Empty;
        return r_;
    }
    r_.kind = ParseResult::Kind::Ok;
    std::string cands;
    const std::string verbWord = Next();
    const int verb = Match(verbWord, kVerbs, &cands);
    bool ok = true;
    switch (verb) {
        case kUnknown:
            ok = Fail("unknown command \"" + verbWord + "\"; type help for the list of commands");
            break;
        case kAmbiguous: ok = Fail("\"" + verbWord + "\" is ambiguous: " + cands); break;
        case V_NEEDS11: ok = Refuse("needs VDS 1.1"); break;
        case V_ISCSI: ok = Refuse("iSCSI only"); break;
        case V_REM:
            c().verb = Verb::Rem;
            r_.kind = ParseResult::Kind::Empty;
            return r_;
        case V_EXIT:
            c().verb = Verb::Exit;
            ok = NoMoreWords();
            break;
        case V_HELP:
            c().verb = Verb::Help;
            while (More()) c().helpTopic += (c().helpTopic.empty() ? "" : " ") + Lower(Next());
            break;
        case V_LIST:
            c().verb = Verb::List;
            ok = ObjectWord({Obj::Provider, Obj::Subsystem, Obj::Controller, Obj::Port, Obj::Drive, Obj::Lun},
                            "providers, subsystems, controllers, ports, drives or luns") &&
                 NoMoreWords();
            break;
        case V_SELECT:
            c().verb = Verb::Select;
            ok = ObjectWord({Obj::Provider, Obj::Subsystem, Obj::Controller, Obj::Port, Obj::Drive, Obj::Lun},
                            "provider, subsystem, controller, port, drive or lun");
            if (ok && More()) {
                uint64_t n;
                const std::string num = Next();
                if (!ParseNumber(num, 1u << 20, &n))
                    ok = Fail("\"" + num + "\" is not a " + std::string(ObjName(c().obj)) + " number");
                else
                    c().index = n;
            }
            ok = ok && NoMoreWords();
            break;
        case V_DETAIL:
            c().verb = Verb::Detail;
            ok = ObjectWord({Obj::Provider, Obj::Subsystem, Obj::Controller, Obj::Port, Obj::Drive, Obj::Lun},
                            "provider, subsystem, controller, port, drive or lun") &&
                 Parameters({}, false, true);
            break;
        case V_CREATE:
            c().verb = Verb::Create;
            ok = Create();
            break;
        case V_EXTEND:
            c().verb = Verb::Extend;
            ok = ObjectWord({Obj::Lun}, "lun") && Parameters({"size", "drives"}, true);
            break;
        case V_SHRINK:
            c().verb = Verb::Shrink;
            ok = ObjectWord({Obj::Lun}, "lun") && Parameters({"size"}, true);
            if (ok && !c().size) ok = Fail("shrink lun needs size=");
            break;
        case V_DELETE:
            c().verb = Verb::Delete;
            if (More() && Match(Peek(), kObjects) == O_ISCSI) {
                ok = Refuse("iSCSI only");
                break;
            }
            ok = ObjectWord({Obj::Lun}, "lun") && Parameters({}, true);
            break;
        case V_UNMASK:
            c().verb = Verb::Unmask;
            ok = Unmask();
            break;
        case V_SETFLAG:
            c().verb = Verb::SetFlag;
            ok = ObjectWord({Obj::Drive}, "drive") && Parameters({"hotspare"}, false);
            if (ok && !c().hotspare) ok = Fail("setflag drive needs hotspare=true or hotspare=false");
            break;
        case V_ONLINE:
        case V_OFFLINE:
            c().verb = verb == V_ONLINE ? Verb::Online : Verb::Offline;
            ok = ObjectWord({Obj::Subsystem, Obj::Controller, Obj::Drive, Obj::Lun}, "subsystem, controller, drive or lun") &&
                 NoMoreWords();
            break;
        case V_REPLACE:
            c().verb = Verb::Replace;
            ok = Parameters({"drive"}, false);
            if (ok && !c().targetIndex) ok = Fail("replace needs drive=N, the drive to be replaced");
            break;
        case V_REENUMERATE:
            c().verb = Verb::Reenumerate;
            ok = ObjectWord({Obj::Subsystem, Obj::Drive}, "subsystems or drives") && NoMoreWords();
            break;
        case V_REFRESH:
            c().verb = Verb::Refresh;
            ok = ObjectWord({Obj::Provider}, "provider", true) && NoMoreWords();
            c().obj = Obj::Provider;
            break;
        case V_MAINTENANCE: {
            c().verb = Verb::Maintenance;
            ok = ObjectWord({Obj::Drive, Obj::Subsystem, Obj::Controller, Obj::Lun}, "drive");
            if (!ok) break;
            if (!More()) {
                ok = Fail("expected blink, beep, spinup, spindown or ping");
                break;
            }
            const std::string op = Next();
            int m = Match(op, {{"blink", BlinkLight}, {"beep", BeepAlarm}, {"spinup", SpinUp}, {"spindown", SpinDown},
                               {"ping", Ping}});
            if (m < 0) {
                ok = Fail("\"" + op + "\": expected blink, beep, spinup, spindown or ping");
                break;
            }
            c().maintenance = static_cast<VDS_MAINTENANCE_OPERATION>(m);
            ok = Parameters({"count"}, false);
            break;
        }
        case V_FLUSHCACHE:
        case V_INVALIDATECACHE:
        case V_RESET:
            c().verb = verb == V_FLUSHCACHE ? Verb::FlushCache : verb == V_RESET ? Verb::Reset : Verb::InvalidateCache;
            ok = ObjectWord({Obj::Controller}, "controller") && NoMoreWords();
            break;
        case V_ASSOCIATE:
        case V_DISSOCIATE: {
            c().verb = verb == V_ASSOCIATE ? Verb::Associate : Verb::Dissociate;
            if (More()) {
                const int o = Match(Peek(), kObjects);
                if (o == O_PORT) {
                    ok = Refuse("needs VDS 1.1");
                    break;
                }
                if (o == O_ISCSI) {
                    ok = Refuse("iSCSI only");
                    break;
                }
            }
            ok = ObjectWord({Obj::Controller}, "controllers");
            if (!ok) break;
            if (More() && verb == V_ASSOCIATE && EqualsNoCase(Peek(), "add")) {
                ++pos_;
                c().add = true;
            }
            std::string list;
            while (More()) list += Next();
            if (list.empty()) {
                ok = Fail("expected controller numbers, for example 0,1");
                break;
            }
            ok = ParseIndexList(list, &c().controllers, "controller");
            break;
        }
        case V_ADD:
            if (More() && Match(Peek(), kObjects) == O_ISCSI) {
                ok = Refuse("iSCSI only");
                break;
            }
            c().verb = Verb::AddPlex;
            if (!More() || Match(Peek(), kObjects) != O_PLEX) {
                ok = Fail("expected plex lun=N");
                break;
            }
            ++pos_;
            ok = Parameters({"lun"}, true);
            if (ok && !c().targetIndex) ok = Fail("add plex needs lun=N, the LUN to add as a plex");
            break;
        case V_BREAK:
            c().verb = Verb::BreakPlex;
            ok = Parameters({"plex"}, true);
            if (ok && !c().targetIndex) ok = Fail("break needs plex=N");
            break;
        case V_RECOVER:
            c().verb = Verb::Recover;
            ok = ObjectWord({Obj::Lun}, "lun") && NoMoreWords();
            break;
        case V_AUTOMAGIC:
            c().verb = Verb::Automagic;
            ok = Automagic();
            break;
        case V_QUERY:
            c().verb = Verb::Query;
            ok = Query();
            break;
        case V_PROVIDER: {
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
            c().path = Next();
            ok = NoMoreWords();
            break;
        }
        default: ok = Fail("unknown command"); break;
    }
    (void)ok;
    return r_;
}

// Blanks after commas in a list are tolerated: "drives=0, 1, 2" is one parameter.
std::vector<std::string> JoinLists(std::vector<std::string> words) {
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

ParseResult Parse(std::string_view text) {
    std::vector<std::string> words;
    std::string error;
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
