#include "serve.h"

#include "console.h"

#include <comrt/paths.h>
#include <vds/errors.h>

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <regex>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef MV_CONSOLE_SOURCE_DIR
#define MV_CONSOLE_SOURCE_DIR ""
#endif

namespace vdsraid {

namespace {

using serve::Answer;
using serve::Console;

constexpr const char* kDefaultListen = "127.0.0.1:0";
constexpr int kDefaultRefreshSeconds = 2;

// ------------------------------------------------------------------------------ the token

std::string MakeToken() {
    unsigned char raw[32];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return {};
        }
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string t;
    for (unsigned char c : raw) {
        t += hex[c >> 4];
        t += hex[c & 15];
    }
    return t;
}

// The token, readable by its owner alone, where the prefix's other secrets of this machine are.
bool KeepToken(const std::string& path, const std::string& token) {
    const std::string tmp = path + ".new";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string line = token + "\n";
    bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}

// Compares without an early exit, so that the time taken tells nothing of where a guess went wrong.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// ------------------------------------------------------------------------------ answers

json ErrorDoc(const std::string& command, HRESULT hr, const std::string& message) {
    return {{"error",
             {{"command", command},
              {"name", vds::HResultName(hr)},
              {"hresult", static_cast<uint32_t>(hr)},
              {"message", message}}}};
}

json UsageDoc(const std::string& command, const std::string& message) {
    return {{"error", {{"command", command}, {"name", "USAGE"}, {"hresult", nullptr}, {"message", message}}}};
}

void Send(httplib::Response& res, const Answer& a) {
    res.status = a.http;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(a.doc.dump() + "\n", "application/json");
}

std::string What(const httplib::Request& req) { return req.method + " " + req.path; }

Answer BadInput(const httplib::Request& req, const std::string& message) {
    return {400, UsageDoc(What(req), message)};
}

// ------------------------------------------------------------------------------ input
// Every value taken from a request becomes one word of a command line, which the command line's
// own parser then reads: a value may hold nothing that ends a word or a command.

// Each is made when the console first needs it, not at every start of vdsraid (whose other
// commands never do; compiling them was a tenth of a listing's work).
bool IsSizeWord(const std::string& s) {
    static const std::regex re("[0-9][0-9A-Za-z.+]{0,31}");
    return std::regex_match(s, re);
}
bool IsWwnWord(const std::string& s) {
    static const std::regex re("[0-9A-Fa-f][0-9A-Fa-f:-]{0,30}");
    return std::regex_match(s, re);
}
bool IsIndexList(const std::string& s) {
    static const std::regex re("[0-9]{1,9}(,[0-9]{1,9}){0,255}");
    return std::regex_match(s, re);
}

std::optional<uint64_t> Index(const std::string& s) {
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoull(s);
}

// The request's JSON object (an empty body is an empty object); false with `err` set otherwise.
bool Body(const httplib::Request& req, json* out, Answer* err) {
    if (req.body.empty()) {
        *out = json::object();
        return true;
    }
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
        *err = {415, UsageDoc(What(req), "the body must be application/json")};
        return false;
    }
    *out = json::parse(req.body, nullptr, false);
    if (out->is_discarded() || !out->is_object()) {
        *err = BadInput(req, "the body is not a JSON object");
        return false;
    }
    return true;
}

// "size=10G": from a string in the command line's units, or a number of bytes.
bool SizeWord(const json& v, const char* key, std::string* word, std::string* why) {
    if (v.is_number_unsigned()) {
        *word = std::string(key) + "=" + std::to_string(v.get<uint64_t>()) + "B";
        return true;
    }
    if (v.is_string() && IsSizeWord(v.get<std::string>())) {
        *word = std::string(key) + "=" + v.get<std::string>();
        return true;
    }
    *why = std::string(key) + " must be a size such as \"10G\" or a number of bytes";
    return false;
}

// "drives=0,1" from [0, 1] or "0,1".
bool IndexListWord(const json& v, const char* key, std::string* word, std::string* why) {
    std::string list;
    if (v.is_array() && !v.empty() && v.size() <= 256) {
        for (const auto& i : v) {
            if (!i.is_number_unsigned() || i.get<uint64_t>() > 999999999) {
                list.clear();
                break;
            }
            list += (list.empty() ? "" : ",") + std::to_string(i.get<uint64_t>());
        }
    } else if (v.is_string() && IsIndexList(v.get<std::string>())) {
        list = v.get<std::string>();
    }
    if (list.empty()) {
        *why = std::string(key) + " must be a list of indexes such as [0, 1]";
        return false;
    }
    *word = std::string(key) + "=" + list;
    return true;
}

// "WWN;WWN" from ["2100...", ...].
bool WwnList(const json& v, std::string* list, std::string* why) {
    list->clear();
    if (!v.is_array() || v.empty() || v.size() > 256) {
        *why = "wwns must be a list of WWNs";
        return false;
    }
    for (const auto& w : v) {
        if (!w.is_string() || !IsWwnWord(w.get<std::string>())) {
            *why = "wwns must be a list of WWNs of 16 hexadecimal digits";
            return false;
        }
        *list += (list->empty() ? "" : ";") + w.get<std::string>();
    }
    return true;
}

bool OnlyKeys(const json& body, std::initializer_list<const char*> keys, std::string* why) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool known = false;
        for (const char* k : keys) known = known || it.key() == k;
        if (!known) {
            *why = "unknown member \"" + it.key() + "\"";
            return false;
        }
    }
    return true;
}

// ------------------------------------------------------------------------------ the server

struct Api {
    Console& console;
    std::string token;

    size_t Subsystem(const httplib::Request& req, bool* ok) const {
        *ok = true;
        if (!req.has_param("subsystem")) return 0;
        auto i = Index(req.get_param_value("subsystem"));
        if (!i) *ok = false;
        return i.value_or(0);
    }
    std::string SelectSub(size_t s) const { return "select subsystem " + std::to_string(s); }

    // A member of the picture; a list document as `list ...` prints it, or the detail of one.
    Answer FromPicture(const httplib::Request& req, const char* member, const char* noun,
                       std::optional<size_t> index) const {
        bool ok;
        size_t s = Subsystem(req, &ok);
        if (!ok) return BadInput(req, "subsystem must be an index");
        json doc = console.Picture(s, member);
        if (doc.is_null()) return {404, UsageDoc(What(req), "there is no subsystem " + std::to_string(s))};
        if (!index) return {200, doc};
        if (*index >= doc.size())
            return {404, UsageDoc(What(req), "there is no " + std::string(noun) + " " + std::to_string(*index) +
                                                 " (there are " + std::to_string(doc.size()) + ")")};
        return {200, doc[*index]};
    }
};

void Routes(httplib::Server& svr, Api& api) {
    Console& con = api.console;
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    auto idx = [](Req req, size_t m) { return Index(req.matches[m].str()).value_or(~0ull); };

    // ---- the picture
    svr.Get("/api/state", [&](Req, Res res) { Send(res, {200, con.State()}); });
    svr.Get("/api/errors", [&](Req, Res res) { Send(res, {200, con.Errors()}); });
    svr.Get("/api/providers", [&](Req, Res res) {
        json p = con.Providers();
        Send(res, {200, p.is_null() ? json(nullptr) : p["list"]});
    });
    svr.Get(R"(/api/providers/(\d+))", [&](Req req, Res res) {
        json p = con.Providers();
        const size_t i = idx(req, 1);
        if (p.is_null() || i >= p["details"].size())
            return Send(res, {404, UsageDoc(What(req), "there is no provider " + req.matches[1].str())});
        Send(res, {200, p["details"][i]});
    });
    svr.Get("/api/subsystems", [&](Req, Res res) { Send(res, {200, con.Subsystems()}); });
    svr.Get(R"(/api/subsystems/(\d+))", [&](Req req, Res res) {
        json d = con.Picture(idx(req, 1), "subsystem");
        if (d.is_null()) return Send(res, {404, UsageDoc(What(req), "there is no subsystem " + req.matches[1].str())});
        Send(res, {200, d});
    });
    struct Noun {
        const char* path;
        const char* list;
        const char* details;
        const char* word;
    };
    static const Noun kNouns[] = {{"controllers", "controllers", "controllerDetails", "controller"},
                                  {"drives", "drives", "driveDetails", "drive"},
                                  {"luns", "luns", "lunDetails", "LUN"}};
    for (const Noun& n : kNouns) {
        svr.Get(std::string("/api/") + n.path,
                [&, n](Req req, Res res) { Send(res, api.FromPicture(req, n.list, n.word, std::nullopt)); });
        svr.Get(std::string("/api/") + n.path + R"(/(\d+))",
                [&, n](Req req, Res res) { Send(res, api.FromPicture(req, n.details, n.word, idx(req, 1))); });
    }
    svr.Get(R"(/api/controllers/(\d+)/ports)", [&](Req req, Res res) {
        Send(res, api.FromPicture(req, "ports", "controller", idx(req, 1)));
    });
    svr.Get(R"(/api/controllers/(\d+)/ports/(\d+))", [&](Req req, Res res) {
        Answer a = api.FromPicture(req, "portDetails", "controller", idx(req, 1));
        const size_t p = idx(req, 2);
        if (a.http == 200 && p >= a.doc.size())
            a = {404, UsageDoc(What(req), "there is no port " + req.matches[2].str())};
        else if (a.http == 200)
            a.doc = a.doc[p];
        Send(res, a);
    });
    svr.Get("/api/jobs", [&](Req, Res res) { Send(res, con.Jobs()); });
    svr.Get(R"(/api/jobs/(\d+))", [&](Req req, Res res) { Send(res, con.Job(idx(req, 1))); });

    // ---- the size queries: asked of the provider at once
    svr.Get("/api/query/maxsize", [&](Req req, Res res) {
        bool ok;
        size_t s = api.Subsystem(req, &ok);
        static const std::regex kType("simple|stripe|raid|mirror|automagic");
        const std::string type = req.get_param_value("type");
        if (!ok || !std::regex_match(type, kType))
            return Send(res, BadInput(req, "type must be simple, stripe, raid, mirror or automagic"));
        std::string cmd = "query maxsize " + type;
        if (req.has_param("drives")) {
            std::string w, why;
            if (!IndexListWord(json(req.get_param_value("drives")), "drives", &w, &why)) return Send(res, BadInput(req, why));
            cmd += " " + w;
        }
        Send(res, con.Run({api.SelectSub(s), cmd}, 1, false));
    });
    svr.Get(R"(/api/luns/(\d+)/maxextend)", [&](Req req, Res res) {
        bool ok;
        size_t s = api.Subsystem(req, &ok);
        if (!ok) return Send(res, BadInput(req, "subsystem must be an index"));
        std::string cmd = "query maxextend";
        if (req.has_param("drives")) {
            std::string w, why;
            if (!IndexListWord(json(req.get_param_value("drives")), "drives", &w, &why)) return Send(res, BadInput(req, why));
            cmd += " " + w;
        }
        Send(res, con.Run({api.SelectSub(s), "select lun " + req.matches[1].str(), cmd}, 2, false));
    });

    // ---- changes. `build` turns the body into the command; a failure of it is a 400.
    using Build = std::function<bool(Req, const json&, std::string*, std::string*)>;
    // `object`: the focus the command needs ("lun", "drive", ...), its index the path's first number.
    auto change = [&](const std::string& pattern, bool del, const char* object, bool job, Build build) {
        auto handler = [&, object, job, build](Req req, Res res) {
            json body;
            Answer err;
            if (!Body(req, &body, &err)) return Send(res, err);
            bool ok;
            size_t s = api.Subsystem(req, &ok);
            if (!ok) return Send(res, BadInput(req, "subsystem must be an index"));
            std::vector<std::string> cmds;
            if (std::string(object) == "provider") {
                cmds = {"select provider " + req.matches[1].str()};
            } else {
                cmds = {api.SelectSub(s)};
                if (*object) cmds.push_back(std::string("select ") + object + " " + req.matches[1].str());
            }
            const size_t selects = cmds.size();
            std::string cmd, why;
            if (!build(req, body, &cmd, &why)) return Send(res, BadInput(req, why));
            cmds.push_back(cmd);
            Send(res, job ? con.StartJob(cmds, selects) : con.Run(cmds, selects, true));
        };
        if (del)
            svr.Delete(pattern, handler);
        else
            svr.Post(pattern, handler);
    };
    auto fixed = [](std::string text) {
        return [text](Req, const json& b, std::string* cmd, std::string* why) {
            if (!OnlyKeys(b, {}, why)) return false;
            *cmd = text;
            return true;
        };
    };

    change("/api/luns", false, "", true, [](Req, const json& b, std::string* cmd, std::string* why) {
        if (!OnlyKeys(b, {"type", "size", "drives", "stripesize", "unmask"}, why)) return false;
        static const std::regex kType("simple|stripe|raid|mirror|automagic");
        if (!b.contains("type") || !b["type"].is_string() || !std::regex_match(b["type"].get<std::string>(), kType)) {
            *why = "type must be simple, stripe, raid, mirror or automagic";
            return false;
        }
        *cmd = "create lun " + b["type"].get<std::string>();
        std::string w;
        // "largest": no size, as much as the drives allow.
        if (b.contains("size") && !(b["size"].is_string() && b["size"] == "largest")) {
            if (!SizeWord(b["size"], "size", &w, why)) return false;
            *cmd += " " + w;
        }
        if (b.contains("drives")) {
            if (!IndexListWord(b["drives"], "drives", &w, why)) return false;
            *cmd += " " + w;
        }
        if (b.contains("stripesize")) {
            if (!SizeWord(b["stripesize"], "stripesize", &w, why)) return false;
            *cmd += " " + w;
        }
        if (b.contains("unmask")) {
            const json& u = b["unmask"];
            std::string list;
            if (u.is_string() && (u == "all" || u == "none")) {
                list = u.get<std::string>();
            } else if (!WwnList(u, &list, why)) {
                *why = "unmask must be \"all\", \"none\" or a list of WWNs";
                return false;
            }
            *cmd += " unmask=" + list;
        }
        return true;
    });
    change(R"(/api/luns/(\d+)/extend)", false, "lun", true, [](Req, const json& b, std::string* cmd, std::string* why) {
        if (!OnlyKeys(b, {"size", "drives"}, why)) return false;
        *cmd = "extend lun";
        std::string w;
        if (b.contains("size") && !(b["size"].is_string() && b["size"] == "largest")) {
            if (!SizeWord(b["size"], "size", &w, why)) return false;
            *cmd += " " + w;
        }
        if (b.contains("drives")) {
            if (!IndexListWord(b["drives"], "drives", &w, why)) return false;
            *cmd += " " + w;
        }
        return true;
    });
    change(R"(/api/luns/(\d+)/shrink)", false, "lun", false, [](Req, const json& b, std::string* cmd, std::string* why) {
        if (!OnlyKeys(b, {"size"}, why)) return false;
        std::string w;
        if (!b.contains("size") || !SizeWord(b["size"], "size", &w, why)) {
            if (why->empty()) *why = "size is needed";
            return false;
        }
        *cmd = "shrink lun " + w;
        return true;
    });
    change(R"(/api/luns/(\d+))", true, "lun", false, fixed("delete lun"));
    change(R"(/api/luns/(\d+)/unmask)", false, "lun", false, [](Req, const json& b, std::string* cmd, std::string* why) {
        if (!OnlyKeys(b, {"mask", "wwns", "add"}, why)) return false;
        if (b.contains("add") && !b["add"].is_boolean()) {
            *why = "add must be true or false";
            return false;
        }
        const bool add = b.value("add", false);
        if (b.contains("wwns")) {
            std::string list;
            if (!WwnList(b["wwns"], &list, why)) return false;
            *cmd = std::string("unmask lun ") + (add ? "add " : "") + "wwn=" + list;
            return true;
        }
        if (b.contains("mask") && b["mask"].is_string() && (b["mask"] == "all" || b["mask"] == "none")) {
            *cmd = "unmask lun " + b["mask"].get<std::string>();
            return true;
        }
        *why = "give wwns (a list of WWNs) or mask (\"none\" or \"all\")";
        return false;
    });
    change(R"(/api/luns/(\d+)/recover)", false, "lun", false, fixed("recover lun"));
    change(R"(/api/luns/(\d+)/controllers)", false, "lun", false,
           [](Req, const json& b, std::string* cmd, std::string* why) {
               if (!OnlyKeys(b, {"controllers", "add", "dissociate"}, why)) return false;
               std::string w;
               if (!b.contains("controllers") || !IndexListWord(b["controllers"], "controllers", &w, why)) {
                   *why = "controllers must be a list of indexes";
                   return false;
               }
               const std::string list = w.substr(w.find('=') + 1);
               if (b.value("dissociate", false))
                   *cmd = "dissociate controllers " + list;
               else
                   *cmd = std::string("associate controllers ") + (b.value("add", false) ? "add " : "") + list;
               return true;
           });
    change(R"(/api/drives/(\d+)/hotspare)", false, "drive", false,
           [](Req, const json& b, std::string* cmd, std::string* why) {
               if (!OnlyKeys(b, {"hotspare"}, why)) return false;
               if (!b.contains("hotspare") || !b["hotspare"].is_boolean()) {
                   *why = "hotspare must be true or false";
                   return false;
               }
               *cmd = std::string("setflag drive hotspare=") + (b["hotspare"].get<bool>() ? "true" : "false");
               return true;
           });
    // The drive of the path is the one replaced; "by" is the drive that takes its place, which
    // the command wants the focus on.
    svr.Post(R"(/api/drives/(\d+)/replace)", [&](Req req, Res res) {
        json b;
        Answer err;
        std::string why;
        if (!Body(req, &b, &err)) return Send(res, err);
        bool ok;
        size_t s = api.Subsystem(req, &ok);
        if (!ok) return Send(res, BadInput(req, "subsystem must be an index"));
        if (!OnlyKeys(b, {"by"}, &why)) return Send(res, BadInput(req, why));
        if (!b.contains("by") || !b["by"].is_number_unsigned() || b["by"].get<uint64_t>() > 999999999)
            return Send(res, BadInput(req, "by must be the index of the drive that replaces it"));
        Send(res, con.Run({api.SelectSub(s), "select drive " + std::to_string(b["by"].get<uint64_t>()),
                           "replace drive=" + req.matches[1].str()},
                          2, true));
    });
    change(R"(/api/drives/(\d+)/maintenance)", false, "drive", false,
           [](Req, const json& b, std::string* cmd, std::string* why) {
               if (!OnlyKeys(b, {"operation", "count"}, why)) return false;
               static const std::regex kOp("blink|beep|spinup|spindown|ping");
               if (!b.contains("operation") || !b["operation"].is_string() ||
                   !std::regex_match(b["operation"].get<std::string>(), kOp)) {
                   *why = "operation must be blink, beep, spinup, spindown or ping";
                   return false;
               }
               *cmd = "maintenance drive " + b["operation"].get<std::string>();
               if (b.contains("count")) {
                   if (!b["count"].is_number_unsigned() || b["count"].get<uint64_t>() > 1000000) {
                       *why = "count must be a number";
                       return false;
                   }
                   *cmd += " count=" + std::to_string(b["count"].get<uint64_t>());
               }
               return true;
           });
    for (const char* verb : {"online", "offline"}) {
        const std::string v = verb;
        change(R"(/api/drives/(\d+)/)" + v, false, "drive", false, fixed(v == "online" ? "online drive" : "offline drive"));
        change(R"(/api/luns/(\d+)/)" + v, false, "lun", false, fixed(v == "online" ? "online lun" : "offline lun"));
        change(R"(/api/controllers/(\d+)/)" + v, false, "controller", false,
               fixed(v == "online" ? "online controller" : "offline controller"));
    }
    for (const char* verb : {"flushcache", "invalidatecache", "reset"})
        change(R"(/api/controllers/(\d+)/)" + std::string(verb), false, "controller", false,
               fixed(std::string(verb) + " controller"));
    // The subsystem's own changes: its index is the path's (the `subsystem` parameter is not read).
    auto subsystemChange = [&](const std::string& what, const char* text) {
        svr.Post(R"(/api/subsystems/(\d+)/)" + what, [&, text](Req req, Res res) {
            json body;
            Answer err;
            std::string why;
            if (!Body(req, &body, &err)) return Send(res, err);
            if (!OnlyKeys(body, {}, &why)) return Send(res, BadInput(req, why));
            Send(res, con.Run({"select subsystem " + req.matches[1].str(), text}, 1, true));
        });
    };
    subsystemChange("online", "online subsystem");
    subsystemChange("offline", "offline subsystem");
    subsystemChange("reenumerate", "reenumerate drives");
    change(R"(/api/providers/(\d+)/refresh)", false, "provider", false, fixed("refresh provider"));
    change(R"(/api/providers/(\d+)/reenumerate)", false, "provider", false, fixed("reenumerate subsystems"));
    svr.Post("/api/refresh", [&](Req req, Res res) {
        json body;
        Answer err;
        std::string why;
        if (!Body(req, &body, &err)) return Send(res, err);
        if (!OnlyKeys(body, {}, &why)) return Send(res, BadInput(req, why));
        Send(res, con.Refresh(true));
    });
    svr.Post(R"(/api/jobs/(\d+)/cancel)", [&](Req req, Res res) { Send(res, con.Cancel(idx(req, 1))); });
}

// ------------------------------------------------------------------------------ serve

bool ParseListen(const std::string& s, std::string* host, int* port) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = s.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    auto p = Index(s.substr(colon + 1));
    if (!p || *p > 65535) return false;
    *port = static_cast<int>(*p);
    return true;
}

bool Loopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string ConsoleDir(const std::string& given) {
    if (!given.empty()) return given;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        dir.erase(dir.rfind('/') + 1);
        dir += "console";
        struct stat st {};
        if (stat((dir + "/index.html").c_str(), &st) == 0) return dir;
    }
    return MV_CONSOLE_SOURCE_DIR;
}

}  // namespace

int Serve(vdshost::Service& service, const Options& options, const std::vector<std::string>& words) {
    std::string listen = kDefaultListen, consoleDir;
    int refreshSeconds = kDefaultRefreshSeconds;
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= words.size()) return false;
            *out = words[++i];
            return true;
        };
        std::string v;
        if (w == "--listen" && value(&v)) {
            listen = v;
        } else if (w == "--console" && value(&v)) {
            consoleDir = v;
        } else if (w == "--refresh" && value(&v) && Index(v) && *Index(v) >= 1 && *Index(v) <= 3600) {
            refreshSeconds = static_cast<int>(*Index(v));
        } else {
            std::cerr << "vdsraid serve: unknown or incomplete option " << w
                      << "\nUsage: vdsraid serve [--listen HOST:PORT] [--refresh SECONDS] [--console DIR]\n";
            return kExitBadOptions;
        }
    }
    std::string host;
    int port = 0;
    if (!ParseListen(listen, &host, &port)) {
        std::cerr << "vdsraid serve: --listen needs HOST:PORT, e.g. 127.0.0.1:8470\n";
        return kExitBadOptions;
    }

    // Ctrl-C and SIGTERM end the server from one thread that waits for them; every other thread
    // (the server's, the provider's workers) runs with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string token = MakeToken();
    if (token.empty()) {
        std::cerr << "vdsraid serve: no random token could be made\n";
        return kExitFatal;
    }
    const std::string tokenPath = comrt::Prefix() + "/serve-token";
    if (!KeepToken(tokenPath, token)) {
        std::cerr << "vdsraid serve: the token cannot be kept in " << tokenPath << ": " << std::strerror(errno) << "\n";
        return kExitFatal;
    }

    int status = kExitOk;
    {
        Console console(service, options);
        Answer started = console.Start();
        if (started.http != 200) {
            std::cerr << "vdsraid serve: the providers did not load: " << started.doc.dump() << "\n";
            unlink(tokenPath.c_str());
            return kExitFailure;
        }
        console.StartTimer(std::chrono::seconds(refreshSeconds));

        httplib::Server svr;
        Api api{console, token};
        svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
            if (req.path != "/api" && req.path.rfind("/api/", 0) != 0) {
                // The page: read-only files, with no script from anywhere else.
                if (req.method != "GET" && req.method != "HEAD") {
                    Send(res, {405, UsageDoc(What(req), "the page's files are only read")});
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            }
            const std::string auth = req.get_header_value("Authorization");
            const std::string scheme = "Bearer ";
            if (auth.rfind(scheme, 0) != 0 || !SameSecret(auth.substr(scheme.size()), token)) {
                res.set_header("WWW-Authenticate", "Bearer");
                Send(res, {401, ErrorDoc(What(req), E_ACCESSDENIED,
                                         "the request needs the header Authorization: Bearer TOKEN, with the token "
                                         "vdsraid serve printed")});
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });
        svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return;
            if (res.status == 404)
                Send(res, {404, UsageDoc(What(req), "there is no such resource")});
            else if (res.status == 405)
                Send(res, {405, UsageDoc(What(req), "the method does not apply to this resource")});
            else if (res.status >= 400)
                Send(res, {res.status, UsageDoc(What(req), "the request is not one this server reads (a POST "
                                                            "needs a Content-Length, even of 0)")});
        });
        svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
            Send(res, {500, ErrorDoc(What(req), E_FAIL, "internal error")});
        });
        svr.set_payload_max_length(1 << 16);
        const std::string dir = ConsoleDir(consoleDir);
        if (!dir.empty() && !svr.set_mount_point("/", dir))
            std::cerr << "vdsraid serve: the page's folder " << dir << " is missing; the API alone is served\n";
        svr.set_file_request_handler([](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'none'");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Cache-Control", "no-store");
        });
        Routes(svr, api);

        const int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
        if (bound <= 0) {
            std::cerr << "vdsraid serve: cannot listen on " << listen << ": " << std::strerror(errno) << "\n";
            unlink(tokenPath.c_str());
            return kExitFatal;
        }
        if (!Loopback(host))
            std::cerr << "vdsraid serve: listening on " << host
                      << ", beyond this computer: anyone who has the token can change the array\n";
        const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        std::cout << "vdsraid serve: the storage console is at\n  http://" << shown << ":" << bound
                  << "/?token=" << token << "\n"
                  << "The token is kept in " << tokenPath << ". Ctrl-C ends the console." << std::endl;

        std::atomic<bool> failed{false};
        std::thread server([&] {
            if (!svr.listen_after_bind()) failed = true;
            kill(getpid(), SIGTERM);  // the server ended on its own: end the wait below
        });
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // The server may not have begun to listen yet: stop it once it has.
        while (server.joinable() && !svr.is_running() && !failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        svr.stop();
        server.join();
        if (failed) status = kExitFatal;
        console.Stop();
    }
    unlink(tokenPath.c_str());
    return status;
}

}  // namespace vdsraid
