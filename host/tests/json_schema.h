// vdsraid's --json documents against docs/json-schema.json: the part of JSON Schema that file
// uses (type, properties, required, additionalProperties, items, $ref to its definitions).
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace schema {

using nlohmann::json;

inline bool IsType(const json& v, const std::string& t) {
    if (t == "object") return v.is_object();
    if (t == "array") return v.is_array();
    if (t == "string") return v.is_string();
    if (t == "integer") return v.is_number_integer();
    if (t == "boolean") return v.is_boolean();
    if (t == "null") return v.is_null();
    return false;
}

// "" when `value` matches `s`; else the first thing that does not, with its path.
inline std::string Mismatch(const json& root, const json& s, const json& value, const std::string& path) {
    if (s.contains("$ref")) {
        const std::string ref = s["$ref"];
        return Mismatch(root, root["definitions"][ref.substr(ref.rfind('/') + 1)], value, path);
    }
    if (s.contains("type")) {
        bool ok = false;
        if (s["type"].is_array()) {
            for (const auto& t : s["type"]) ok = ok || IsType(value, t);
        } else {
            ok = IsType(value, s["type"]);
        }
        if (!ok) return path + ": " + value.dump() + " is not " + s["type"].dump();
    }
    if (value.is_object()) {
        if (s.contains("required"))
            for (const auto& r : s["required"])
                if (!value.contains(r.get<std::string>())) return path + ": " + r.get<std::string>() + " is missing";
        for (const auto& [k, v] : value.items()) {
            if (s.contains("properties") && s["properties"].contains(k)) {
                std::string m = Mismatch(root, s["properties"][k], v, path + "." + k);
                if (!m.empty()) return m;
            } else if (s.contains("additionalProperties")) {
                const json& extra = s["additionalProperties"];
                if (extra.is_boolean() && !extra.get<bool>()) return path + ": " + k + " is not in the schema";
                if (extra.is_object()) {
                    std::string m = Mismatch(root, extra, v, path + "." + k);
                    if (!m.empty()) return m;
                }
            }
        }
    }
    if (value.is_array() && s.contains("items"))
        for (size_t i = 0; i < value.size(); ++i) {
            std::string m = Mismatch(root, s["items"], value[i], path + "[" + std::to_string(i) + "]");
            if (!m.empty()) return m;
        }
    return "";
}

// The document of the schema a --json line is; "" for none. Documents have no members in
// common but result and hresult, and none allows members of its own beyond its properties, so
// at most one fits.
inline std::string DocumentOf(const json& root, const json& doc) {
    for (const auto& [name, s] : root["documents"].items())
        if (Mismatch(root, s, doc, name).empty()) return name;
    return "";
}

// "" when the line matches a document of the schema; else why it matches none, against the
// document its first member names.
inline std::string DocumentMismatch(const json& root, const json& doc) {
    if (!DocumentOf(root, doc).empty()) return "";
    for (const auto& [k, v] : doc.items())
        if (root["documents"].contains(k)) return Mismatch(root, root["documents"][k], doc, k);
    return "no document of the schema has the members of " + doc.dump();
}

}  // namespace schema

namespace schema {

// Names are given as the tables show them: no trailing blanks anywhere in the document.
inline std::string TrailingBlank(const json& v, const std::string& path) {
    if (v.is_string()) {
        const std::string t = v;
        return !t.empty() && t.back() == ' ' ? path + ": \"" + t + "\" ends in a blank" : "";
    }
    if (v.is_object() || v.is_array())
        for (const auto& [k, x] : v.items())
            if (std::string m = TrailingBlank(x, path + "." + k); !m.empty()) return m;
    return "";
}

// What is wrong with the output of a --json session: every line is one document of the schema,
// without trailing blanks in its texts. `seen` gets the documents met, `lines` their number.
inline std::vector<std::string> CheckOutput(const json& root, const std::string& out, std::set<std::string>* seen,
                                            size_t* lines) {
    std::vector<std::string> problems;
    std::istringstream in(out);
    *lines = 0;
    for (std::string line; std::getline(in, line); ++*lines) {
        const json doc = json::parse(line, nullptr, false);
        if (doc.is_discarded()) {
            problems.push_back("not JSON: " + line);
            continue;
        }
        for (const std::string& m : {DocumentMismatch(root, doc), TrailingBlank(doc, "")})
            if (!m.empty()) problems.push_back(m + " in " + line);
        seen->insert(DocumentOf(root, doc));
    }
    return problems;
}

// A session that gives every form of every command once (refusals and usage errors included:
// their documents are checked too), typed at an interactive vdsraid so that a failure does not
// end it.
inline const char* const kEveryCommand =
    "list providers\nlist subsystems\nlist controllers\nlist drives\nlist luns\n"
    "select provider 0\nselect subsystem 0\ndetail provider\ndetail subsystem\n"
    "select controller 0\nlist ports\ndetail controller\nselect port 0\ndetail port\nselect port\n"
    "flushcache controller\ninvalidatecache controller\nreset controller\n"
    "online controller\noffline controller\n"
    "select drive 1\ndetail drive\nsetflag drive hotspare=true\nsetflag drive hotspare=false\n"
    "offline drive\nonline drive\nmaintenance drive blink count=1\nmaintenance drive ping\n"
    "create lun mirror size=1GB drives=2,3\ndetail lun verbose\nunmask lun wwn=2100001B32A1B2C3\n"
    "unmask lun add wwn=2100001B32A1B2C4\nunmask lun none\nunmask lun all\n"
    "extend lun size=512MB\nshrink lun size=1MB\nquery maxextend\nquery maxsize stripe\n"
    "associate controllers 0\ndissociate controllers 0\nadd plex lun=0\nbreak plex=1\nrecover lun\n"
    "offline lun\nonline lun\nautomagic set FTL=true\nautomagic\nautomagic apply\nautomagic clear all\n"
    "create lun automagic size=1GB\ndelete lun\nselect drive 0\nreplace drive=1\n"
    "reenumerate drives\nreenumerate subsystems\nrefresh provider\noffline subsystem\nonline subsystem\n"
    "select lun 9\nfrobnicate\nname lun x\nhelp\nhelp create\nrem nothing\n"
    "exit\n";

}  // namespace schema

namespace schema {

// Runs schema::kEveryCommand's session through `run` (the --json output of vdsraid given that
// input) and holds its output to the schema at `path`.
template <typename Run>
void ExpectEveryDocumentMatches(const char* path, Run run) {
    std::ifstream f(path);
    ASSERT_TRUE(f) << path;
    const json root = json::parse(f);
    const std::string out = run(kEveryCommand);
    std::set<std::string> seen;
    size_t lines = 0;
    for (const auto& p : CheckOutput(root, out, &seen, &lines)) ADD_FAILURE() << p;
    // One document per command, rem and exit aside.
    size_t commands = 0;
    for (const char* c = kEveryCommand; *c; ++c) commands += *c == '\n';
    EXPECT_EQ(lines, commands - 2) << out;
    for (const char* name : {"providers", "lun", "drive", "selected", "error", "help", "hints", "maxLunSize"})
        EXPECT_TRUE(seen.count(name)) << name;
}

}  // namespace schema
