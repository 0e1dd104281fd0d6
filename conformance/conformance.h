// The conformance suite: the rows of sheet.txt (what is called, with what, and what the contract
// answers) and the calls behind them (rows.cpp), run through the disk service's stand-in over
// the simulated array, one provider load per scenario.
#pragma once

#include <comrt/atl.h>
#include <host/service.h>
#include <vds/vds.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace conf {

// One line of the sheet.
struct Row {
    int line = 0;
    // iface: the interface's name ("interface" itself is a keyword of the Windows headers).
    std::string iface, method, kind, kase, scenario;  // kind: good, bad, rule
    std::string expect;     // a code's name, e.g. "S_OK", "VDS_E_NOT_SUPPORTED"
    // "unchanged" (or "unchanged: why"): the array is compared before and after; else what the
    // call reads back to show its effect.
    std::string effect;
    std::string deviation;  // "-", or "CODE #issue: reason" while main answers CODE instead
    std::string Key() const { return iface + "::" + method + " | " + kase; }
    bool Unchanged() const { return effect.rfind("unchanged", 0) == 0; }
};

// What a row's call found besides its HRESULT: an effect that was not there, a rule broken.
struct Check {
    std::vector<std::string> failures;
    void Fail(const std::string& what) { failures.push_back(what); }
    void Expect(bool ok, const std::string& what) {
        if (!ok) Fail(what);
    }
};

// The loaded provider of one scenario, and what rows need around it.
class Ctx {
public:
    std::string scenario;
    std::string dir;  // the machine's prefix
    vdshost::Service* service = nullptr;
    IVdsProvider* prov = nullptr;
    IVdsHwProvider* hw = nullptr;
    IVdsProviderPrivate* priv = nullptr;
    CComPtr<IVdsHwProviderPrivate> hwpriv;

    // Fresh reads of the tree, one reference each.
    std::vector<CComPtr<IVdsSubSystem>> SubSystems() const;
    CComPtr<IVdsSubSystem> Sub() const;
    std::vector<CComPtr<IVdsController>> Controllers() const;
    std::vector<CComPtr<IVdsDrive>> Drives() const;
    std::vector<CComPtr<IVdsLun>> Luns() const;
    CComPtr<IVdsLun> LunNamed(const std::wstring& name) const;
    std::vector<CComPtr<IVdsLunPlex>> Plexes(IVdsLun* lun) const;
    // A free drive: online, no flag, no used extent (the n-th one by bus and slot).
    CComPtr<IVdsDrive> FreeDrive(int n = 0) const;
    // A drive that is a member of a disk array (holds a used extent).
    CComPtr<IVdsDrive> MemberDrive() const;
    CComPtr<IVdsDrive> SpareDrive() const;

    // The simulated array as a scenario (every record the array keeps).
    static std::string ArrayState();
    // Another host on the same array database: vdsraid in a prefix of its own runs the command
    // line `commands` (commands apart by ';'). Its exit status.
    int OtherHost(const std::string& commands) const;
    // Whether the array migrates a disk array now (the array's own answer).
    static bool Migrating(uint32_t subsystem, uint16_t arrayId);
    // Moves the array's clock on (migrations and rebuilds progress with it).
    static void AdvanceClock(int64_t ms);

    // The array's state a row's effect is compared against: taken before the row runs, or
    // again by a row once it has set up what it needs (another host's change, say).
    // The CoTaskMem blocks outstanding are taken with it.
    void MarkArray();
    std::string before;
    long blocks = 0;

    // Objects a row leaves for the rows after it (a LUN it created, an async it started).
    std::map<std::string, CComPtr<IUnknown>> kept;
    void Keep(const std::string& name, IUnknown* object) { kept[name] = object; }
};

using Body = std::function<HRESULT(Ctx&, Check&)>;

// The calls, by row key ("IVdsLun::SetMask | null list").
const std::map<std::string, Body>& Bodies();

// The rows of the sheet file, in its order; empty with `error` set when a line is malformed.
std::vector<Row> ReadSheet(const std::string& path, std::string* error);

// Result of a row in a run.
struct Result {
    std::string key, scenario, observed, verdict, detail;  // verdict: pass, deviation, FAIL
};
std::string SheetMarkdown(const std::vector<Row>& rows, const std::vector<Result>& results);

// Every object of an enumerator as T, one reference each; the enumerator is released.
template <class T>
std::vector<CComPtr<T>> Drain(IEnumVdsObject* e, REFIID iid) {
    std::vector<CComPtr<T>> out;
    for (IUnknown* u = nullptr; e;) {
        ULONG got = 0;
        if (e->Next(1, &u, &got) != S_OK || !u) break;
        CComPtr<T> t;
        if (SUCCEEDED(u->QueryInterface(iid, reinterpret_cast<void**>(&t)))) out.push_back(t);
        u->Release();
        u = nullptr;
    }
    if (e) e->Release();
    return out;
}

// Helpers the rows share.
std::string Narrow(const wchar_t* w);
VDS_OBJECT_ID IdOf(IUnknown* object);
HRESULT CodeByName(const std::string& name, bool* known);

}  // namespace conf
