// A machine of its own for each test: a fresh prefix (VDS_PREFIX, MVSIM_DB in a mkdtemp
// directory), a simulated array seeded from a JSON scenario, the configuration file with
// TraceLevel=3, and the provider module loaded as the disk service loads it (LoadLibrary,
// DllGetClassObject, IClassFactory::CreateInstance, OnLoad).
//
//   class MyTest : public TreeFixture {};
//   TEST_F(MyTest, X) {
//       SetScenario(R"({"subsystems": [ ... ]})");   // before Load, or between refreshes
//       ASSERT_EQ(S_OK, Load());
//       auto subs = SubSystems();                     // one reference each
//       ...
//       SetScenario(changed); EXPECT_EQ(S_OK, HwProvider()->Reenumerate());
//   }
//
// TearDown unloads the provider (OnUnload, releases, DllCanUnloadNow, FreeLibrary) if the test
// did not, and removes the directory.
#pragma once

#include <gtest/gtest.h>

#include <comrt/atl.h>
#include <vds/vds.h>

#include <functional>
#include <string>
#include <vector>

namespace treetest {

// A scenario subsystem with everything a test usually does not care about filled in.
struct SubsystemPlan {
    std::string wwn = "2000000000000001";
    std::string vendor = "Morvane";
    std::string model = "MV-FC2400";
    std::string alias = "";
    int buses = 2;
    // {"id": .., "wwn": .., "alias": .., "kind": ..} objects as JSON text
    std::vector<std::string> controllers;
    std::vector<std::string> ports;
    std::vector<std::string> drives;
    std::vector<std::string> arrays;
    std::string Json() const;
};
std::string Scenario(const std::vector<SubsystemPlan>& subs);

// The common JSON pieces.
std::string ControllerJson(int id, const std::string& wwn, const std::string& alias = "", int kind = 2);
std::string PortJson(int number, const std::string& wwn, int state = 0, const std::string& name = "");
std::string DriveJson(int id, int bus, int slot, const std::string& serial, const std::string& capacity = "36GB",
                      const std::string& model = "MV-DRIVE");

std::string WideToUtf8(const wchar_t* w);
std::string GuidText(const GUID& g);

// Waits (up to 20 s) until the caller's reference is the only one left on an async object. Its
// worker gives its own reference back last, after everything else it held: once this answers
// true the worker has left the tree. Wait returns before that, as soon as the outcome is set.
bool WaitForWorkerToLeave(IVdsAsync* async);

// Holds every library call of the named kind in this process at its start, until released (or
// the test ends): a test catches the provider inside that call, holding what it holds there
// (the provider lock, during a refresh). Calls of other names go on.
class CallHold {
public:
    explicit CallHold(const char* call);
    ~CallHold() { Release(); }
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;
    void Release();
};

// Bounded by time (20 s), not by rounds: a loaded machine may run few of them.
bool WaitUntil(const std::function<bool()>& done);

class TreeFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the simulated array by the scenario (valid JSON, or the test fails).
    void SetScenario(const std::string& json);
    // Makes the named library call fail with `status`. mode "next": its next call; "after": the
    // call after `count` more have passed; "always": every call until cleared.
    void FailCall(const std::string& call, uint32_t status, const char* mode = "next", uint32_t count = 0);
    // The same: its next call (always = false) or every call (always = true).
    void FailCall(const std::string& call, uint32_t status, bool always) {
        FailCall(call, status, always ? "always" : "next", 0);
    }
    void ClearFaults();
    void SetPortState(int subsys, int port, int state);

    // Loads the module and the provider; the result of OnLoad.
    HRESULT Load();
    // OnUnload, release of the provider, DllCanUnloadNow's answer; then FreeLibrary when it is
    // S_OK. S_FALSE while the test still holds objects of the module; call it again after
    // releasing them.
    HRESULT Unload();

    // A second host on the same array database: another provider object of the loaded module,
    // loaded as the disk service of another machine loads its own (Load first). It sees and
    // changes the array only through the VDS interfaces. Unload unloads it first.
    HRESULT LoadSecondProvider();
    IVdsHwProvider* SecondProvider() const { return m_second.hw; }
    void UnloadSecondProvider();

    IVdsProvider* Provider() const { return m_provider; }
    IVdsHwProvider* HwProvider() const { return m_hw; }
    IVdsProviderPrivate* Private() const { return m_private; }
    IVdsHwProviderPrivate* HwPrivate() const { return m_hwPrivate; }

    // Every object of an enumerator, one reference each; the enumerator is released.
    static std::vector<CComPtr<IUnknown>> Drain(IEnumVdsObject* e);
    template <class T>
    static std::vector<CComPtr<T>> As(const std::vector<CComPtr<IUnknown>>& objs, REFIID iid) {
        std::vector<CComPtr<T>> out;
        for (auto& u : objs) {
            CComPtr<T> t;
            if (u && SUCCEEDED(u->QueryInterface(iid, reinterpret_cast<void**>(&t)))) out.push_back(t);
        }
        return out;
    }
    std::vector<CComPtr<IVdsSubSystem>> SubSystems();
    static std::vector<CComPtr<IVdsController>> Controllers(IVdsSubSystem* s);
    static std::vector<CComPtr<IVdsDrive>> Drives(IVdsSubSystem* s);
    static std::vector<CComPtr<IVdsLun>> Luns(IVdsSubSystem* s);
    static VDS_OBJECT_ID IdOf(IVdsSubSystem* s);
    static VDS_OBJECT_ID IdOf(IVdsController* c);
    static VDS_OBJECT_ID IdOf(IVdsDrive* d);
    static VDS_OBJECT_ID IdOf(IVdsLun* l);
    // Reference count of an object as its Release reports it (AddRef, then Release).
    static ULONG RefCount(IUnknown* u);

    // The reason the calling thread's error object holds for `hr` (and then no longer);
    // "(none)", or "(another result's)" when it was left for another code.
    static std::string ReasonOnThisThread(HRESULT hr);

    // The trace log written so far, and the lines after the last MarkTrace().
    std::string Trace() const;
    void MarkTrace();
    std::string TraceSinceMark() const;

    // The call journal of the library (JSON lines), and the number of calls whose name is `call`.
    std::string Journal() const;
    int JournalCount(const std::string& call) const;
    // The journal lines of `call` (one JSON object each), in call order.
    std::vector<std::string> JournalLines(const std::string& call) const;

    std::string m_dir;

private:
    HMODULE m_module = nullptr;
    IVdsProvider* m_provider = nullptr;
    IVdsHwProvider* m_hw = nullptr;
    IVdsProviderPrivate* m_private = nullptr;
    IVdsHwProviderPrivate* m_hwPrivate = nullptr;
    IUnknown* m_callback = nullptr;
    size_t m_traceMark = 0;
    struct Host {
        IVdsProvider* provider = nullptr;
        IVdsHwProvider* hw = nullptr;
        IVdsProviderPrivate* priv = nullptr;
        IUnknown* callback = nullptr;
    } m_second;
};

}  // namespace treetest
