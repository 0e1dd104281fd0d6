// The sheet file and the sheet a person reads (docs/conformance.md).
#include "conformance.h"

#include <vds/errors.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace conf {

namespace {

// A carriage return counts as blank, so a line with Windows line ends reads the same as one
// without. The early return for an all-blank string is needed: substr throws when its start is
// npos.
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Bars separate cells and cannot be escaped. An empty cell in the middle is kept, but getline
// gives nothing after a final bar: "a||b" has three cells, "a|b|" only two. A row whose last cell
// is empty therefore comes out one short, which is why "no deviation" is written as "-".
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, '|')) cells.push_back(Trim(cell));
    return cells;
}

// Markdown table cells may not hold a bar.
std::string Cell(const std::string& s) {
    // Bars are the only character changed: "a|b" becomes "a\|b".
    std::string r;
    for (char c : s) r += c == '|' ? std::string("\\|") : std::string(1, c);
    return r;
}

}  // namespace

// The table of names is asked first, then a "0x" prefix is read as a hexadecimal value. Anything
// else gives E_FAIL, which is also a genuine code, so a caller that must tell an unknown name
// apart has to pass known. It may be null when that does not matter.
HRESULT CodeByName(const std::string& name, bool* known) {
    const vds::HResultInfo* e = vds::FindHResultByName(name);
    if (known) *known = e != nullptr;
    if (e) return e->value;
    if (name.rfind("0x", 0) == 0) {
        if (known) *known = true;
        // Base 16 lets stoul accept the "0x" itself. The cast makes the unsigned number the signed
        // 32-bit HRESULT, so 0x80004005 becomes negative, as failure codes are.
        return static_cast<HRESULT>(std::stoul(name, nullptr, 16));
    }
    return E_FAIL;
}

// Rows come back in file order. The first bad line ends the reading: the rows so far are dropped,
// an empty vector is returned and *error says where. A sheet holding only comments also gives an
// empty vector but leaves *error untouched, so callers should judge by the error text. The error
// pointer is written without a check and must not be null.
std::vector<Row> ReadSheet(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return {};
    }
    std::vector<Row> rows;
    std::set<std::string> seen;
    // Counts every physical line, blank and comment lines too, so that messages and Row::line
    // agree with what an editor shows.
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        auto c = Split(t);
        if (c.size() != 8) {
            *error = path + ":" + std::to_string(n) + ": 8 cells expected, " + std::to_string(c.size()) + " found";
            return {};
        }
        Row r;
        r.line = n;
        // The position of a cell is the file format: a new column has to be added here, in the
        // count of 8 above and in the sheet itself.
        r.iface = c[0], r.method = c[1], r.kind = c[2], r.kase = c[3], r.scenario = c[4];
        r.expect = c[5], r.effect = c[6], r.deviation = c[7];
        bool known = false;
        CodeByName(r.expect, &known);
        // SheetMarkdown counts whatever is neither good nor bad as a rule row, so other kinds have
        // to be stopped here.
        if (!known || (r.kind != "good" && r.kind != "bad" && r.kind != "rule")) {
            *error = path + ":" + std::to_string(n) + ": unknown code or kind";
            return {};
        }
        // The first word, up to a blank or the end of the cell, must be a code CodeByName knows or
        // the literal "effect". The rest is free text: "E_FAIL some reason" is checked as
        // "E_FAIL".
        if (r.deviation != "-") {
            const std::string code = r.deviation.substr(0, r.deviation.find(' '));
            CodeByName(code, &known);
            if (!known && code != "effect") {
                *error = path + ":" + std::to_string(n) + ": a deviation starts with the code observed";
                return {};
            }
        }
        // The same key may appear again under another scenario, but not twice under one.
        // SheetMarkdown joins results to rows by this same string, so a repeated row would have
        // the same results counted twice.
        if (!seen.insert(r.Key() + " @" + r.scenario).second) {
            *error = path + ":" + std::to_string(n) + ": row given twice: " + r.Key();
            return {};
        }
        rows.push_back(r);
    }
    return rows;
}

// Works in passes: index the results, count the rows per interface, sort the interfaces, tally the
// verdicts, then write the tables. Results that match no row do not appear on the page.
std::string SheetMarkdown(const std::vector<Row>& rows, const std::vector<Result>& results) {
    std::map<std::string, std::vector<const Result*>> byKey;  // key @scenario -> results
    // The pointers refer into the caller's vector, which stays unchanged for the whole call. The "
    // @" key must be built exactly as in the two lookups below, or rows would show as not run.
    for (const auto& r : results) byKey[r.key + " @" + r.scenario].push_back(&r);

    struct Count {
        int good = 0, bad = 0, rule = 0, pass = 0, deviation = 0, fail = 0, notRun = 0;
        std::set<std::string> methods;
    };
    std::map<std::string, Count> counts;
    std::vector<std::string> order;
    for (const auto& row : rows) {
        // Asked before counts[] below creates the entry; the other way round, order would stay
        // empty.
        if (!counts.count(row.iface)) order.push_back(row.iface);
        Count& c = counts[row.iface];
        c.methods.insert(row.method);
        (row.kind == "good" ? c.good : row.kind == "bad" ? c.bad : c.rule)++;
    }

    // The interfaces in the order of the objects a caller meets, then any other.
    static const char* const kOrder[] = {"IClassFactory", "IUnknown", "IVdsProvider", "IVdsHwProvider",
                                         "IVdsProviderPrivate", "IVdsHwProviderPrivate", "IVdsSubSystem",
                                         "IVdsController", "IVdsDrive", "IVdsMaintenance", "IVdsLun",
                                         "IVdsLunPlex", "IVdsAsync", "IEnumVdsObject"};
    // A name missing from kOrder ranks 14, one past the last index, and so goes to the end. The
    // stable sort keeps such names in the order the sheet first mentions them.
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
        auto rank = [](const std::string& n) {
            return std::find(std::begin(kOrder), std::end(kOrder), n) - std::begin(kOrder);
        };
        return rank(a) < rank(b);
    });

    std::ostringstream md;
    md << "# Conformance sheet of the hardware provider\n\n"
       << "Generated from `conformance/sheet.txt` by the conformance suite (`conformance_tests`, run by\n"
       << "`./run-tests -R conformance`; `conformance/update-sheet` refreshes this page) with the results\n"
       << "of the last run. Every method of every interface the provider's objects answer is called through\n"
       << "the disk service's stand-in as the service calls it: with good parameters (the call succeeds and\n"
       << "its effect is read back) and with each bad parameter on its own (the documented code, and the\n"
       << "array's state the same before and after, compared record by record). `rule` rows check the\n"
       << "contract's general rules. A row with a deviation is a place where the provider still answers\n"
       << "another code than the contract; the issue named there changes it, and the row fails as soon as\n"
       << "the deviation no longer occurs, so that it is turned back into a plain row.\n\n"
       << "Every method has at least one good and one bad row (the suite fails for one that has not). The same\n"
       << "suite, cross-built, runs every scenario under the Windows runtime in `./run-tests windows`.\n\n";

    md << "## Counts per interface\n\n"
       << "| interface | methods | good | bad | rule | rows | passed | known deviations | failed | not run |\n"
       << "|---|---|---|---|---|---|---|---|---|---|\n";
    Count total;
    for (const auto& row : rows) {
        auto it = byKey.find(row.Key() + " @" + row.scenario);
        Count& c = counts[row.iface];
        if (it == byKey.end()) {
            ++c.notRun;
            continue;
        }
        // One count per result, not per row: a row with three results adds three, so the verdict
        // columns can sum to more than the rows column. A verdict other than "pass" or "deviation"
        // counts as failed.
        for (const Result* r : it->second)
            (r->verdict == "pass" ? c.pass : r->verdict == "deviation" ? c.deviation : c.fail)++;
    }
    for (const auto& name : order) {
        const Count& c = counts[name];
        md << "| " << name << " | " << c.methods.size() << " | " << c.good << " | " << c.bad << " | " << c.rule
           << " | " << c.good + c.bad + c.rule << " | " << c.pass << " | " << c.deviation << " | " << c.fail << " | "
           << c.notRun << " |\n";
        total.good += c.good, total.bad += c.bad, total.rule += c.rule, total.pass += c.pass;
        total.deviation += c.deviation, total.fail += c.fail, total.notRun += c.notRun;
        // The interface name is part of the entry, so methods of the same name in two interfaces
        // count as two.
        for (const auto& m : c.methods) total.methods.insert(name + "::" + m);
    }
    md << "| **all** | " << total.methods.size() << " | " << total.good << " | " << total.bad << " | " << total.rule
       << " | " << total.good + total.bad + total.rule << " | " << total.pass << " | " << total.deviation << " | "
       << total.fail << " | " << total.notRun << " |\n\n"
       << "A row of scenario `all` runs once in every scenario; its results are counted once per run.\n\n";

    // A refusal's reason is its effect's, after "unchanged:".
    auto refused = [](const Row& row) { return row.expect == "VDS_E_NOT_SUPPORTED" || row.expect == "E_NOTIMPL"; };
    // Only the first colon splits: "unchanged: no cache" gives "no cache". An effect without a
    // colon gives an empty reason.
    auto reason = [](const Row& row) {
        const auto colon = row.effect.find(':');
        return colon == std::string::npos ? std::string() : Trim(row.effect.substr(colon + 1));
    };
    md << "## Methods the provider refuses\n\n"
       << "| method | case | answer | reason |\n|---|---|---|---|\n";
    // Filled by the loop for the first table and read by the one for the second, so the two tables
    // must be written in this order.
    std::set<std::string> refusedMethods;
    for (const auto& row : rows) {
        if (row.kind != "good" || !refused(row)) continue;
        refusedMethods.insert(row.iface + "::" + row.method);
        md << "| " << row.iface << "::" << row.method << " | " << Cell(row.kase) << " | " << row.expect << " | "
           << Cell(reason(row)) << " |\n";
    }
    md << "\nAnd what it refuses of methods it otherwise carries out:\n\n"
       << "| method | case | scenario | answer | reason |\n|---|---|---|---|---|\n";
    for (const auto& row : rows) {
        // What passes here is a bad or rule row, since a good row expecting a refusal has already
        // put its method in refusedMethods.
        if (!refused(row) || refusedMethods.count(row.iface + "::" + row.method)) continue;
        const std::string observed = row.deviation.substr(0, row.deviation.find(' '));
        md << "| " << row.iface << "::" << row.method << " | " << Cell(row.kase) << " | " << row.scenario << " | "
           << row.expect
           << (row.deviation != "-" && observed != "effect" ? " (the provider answers " + observed + " for now: a known deviation)" : "")
           << " | " << Cell(reason(row)) << " |\n";
    }

    md << "\n## Known deviations\n\n| method | case | scenario | contract | observed, issue and reason |\n"
       << "|---|---|---|---|---|\n";
    for (const auto& row : rows)
        if (row.deviation != "-")
            md << "| " << row.iface << "::" << row.method << " | " << Cell(row.kase) << " | " << row.scenario
               << " | " << row.expect << " | " << Cell(row.deviation) << " |\n";

    md << "\n## The sheet\n\nBy interface, each interface's rows in the order they run.\n";
    for (const auto& name : order) {
        md << "\n### " << name << "\n\n| method | kind | case | scenario | expected | effect | result |\n"
           << "|---|---|---|---|---|---|---|\n";
        for (const auto& row : rows) {
            if (row.iface != name) continue;
            std::string result = "not run";
            auto it = byKey.find(row.Key() + " @" + row.scenario);
            if (it != byKey.end()) {
                // The map sorts the verdicts by name: two passes and a fail read "fail ×1, pass
                // ×2". A row with a single result gets no multiplier.
                std::map<std::string, int> verdicts;
                std::string detail;
                for (const Result* r : it->second) {
                    ++verdicts[r->verdict];
                    // Only the first result that did not pass and has something to tell is quoted;
                    // the verdict counts cover the others.
                    if (r->verdict != "pass" && detail.empty())
                        detail = r->observed + (r->detail.empty() ? "" : ": " + r->detail);
                }
                result.clear();
                for (const auto& [v, n] : verdicts)
                    result += (result.empty() ? "" : ", ") + v + (it->second.size() > 1 ? " ×" + std::to_string(n) : "");
                // 157 bytes and three dots make 160. The cut comes before Cell escapes the text,
                // so it cannot part a backslash from its bar.
                if (detail.size() > 160) detail = detail.substr(0, 157) + "...";
                if (!detail.empty()) result += " (" + detail + ")";
            }
            md << "| " << row.method << " | " << row.kind << " | " << Cell(row.kase) << " | " << row.scenario << " | "
               << row.expect << (row.deviation != "-" ? " (deviation: " + Cell(row.deviation) + ")" : "") << " | "
               << Cell(row.effect) << " | " << Cell(result) << " |\n";
        }
    }
    return md.str();
}

}  // namespace conf
