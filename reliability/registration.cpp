/*
 * Calls the provider module's own registration entry points and judges each result by reading back
 * the service's provider list and the COM registry keys. Start loads the module and publishes a
 * static class object under CLSID_VdsService, whose two switches either refuse a call or let it go
 * on to vdshost. Registration folds both readings into one State, and SweepRegistration compares
 * that State with the expected one after each call with a fault armed. Start must succeed before a
 * sweep, and Stop undoes it.
 */
#include "registration.h"
#include "class_rows.h"

#include <gtest/gtest.h>

#include <host/service.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

#include "guids.h"

#ifndef MV_PROVIDER_MODULE
#error "MV_PROVIDER_MODULE must name the provider module"
#endif

namespace rel {

const char* StateName(RegistrationBench::State s) {
    switch (s) {
    case RegistrationBench::State::Neither:
        return "neither registration";
    case RegistrationBench::State::Both:
        return "both registrations";
    default:
        return "inconsistent registrations";
    }
}

namespace {

thread_local bool t_inServiceCall = false;

// The destructor lowers the mark, so a return or an exception cannot leave it raised. It is a flag
// and not a count: a nested instance would lower it for the outer one too.
struct ServiceCall {
    ServiceCall() { t_inServiceCall = true; }
    ~ServiceCall() { t_inServiceCall = false; }
};

// The service's class object and IVdsAdmin in one static object: the calls go to the service's
// own admin object unless told to fail.
class ServiceAdmin : public IClassFactory, public IVdsAdmin {
public:
    std::atomic<HRESULT> createFails{S_OK}, callsFail{S_OK};

    // The class has two IUnknown bases, so IUnknown is answered through IClassFactory every time
    // to keep one COM identity. No AddRef is needed before handing out the pointer, because the
    // counts are constant.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory))
            *ppv = static_cast<IClassFactory*>(this);
        else if (IsEqualIID(riid, IID_IVdsAdmin))
            *ppv = static_cast<IVdsAdmin*>(this);
        else
            return E_NOINTERFACE;
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    STDMETHOD(CreateInstance)(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv) *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        if (FAILED(createFails)) return createFails;
        return QueryInterface(riid, ppv);
    }
    STDMETHOD(LockServer)(BOOL) override { return S_OK; }
    // A refusal returns before vdshost is reached, so the service's list stays as it was.
    // Otherwise the mark is raised first and outlives admin's Release, so creation, call and
    // release all count as the service's work.
    STDMETHOD(RegisterProvider)(VDS_OBJECT_ID id, CLSID clsid, LPWSTR name, VDS_PROVIDER_TYPE type, LPWSTR machine,
                                LPWSTR version, GUID versionId) override {
        if (FAILED(callsFail)) return callsFail;
        ServiceCall in;
        IVdsAdmin* admin = nullptr;
        HRESULT hr = vdshost::CreateAdmin(&admin);
        if (SUCCEEDED(hr)) hr = admin->RegisterProvider(id, clsid, name, type, machine, version, versionId);
        if (admin) admin->Release();
        return hr;
    }
    STDMETHOD(UnregisterProvider)(VDS_OBJECT_ID id) override {
        if (FAILED(callsFail)) return callsFail;
        ServiceCall in;
        IVdsAdmin* admin = nullptr;
        HRESULT hr = vdshost::CreateAdmin(&admin);
        if (SUCCEEDED(hr)) hr = admin->UnregisterProvider(id);
        if (admin) admin->Release();
        return hr;
    }
};

ServiceAdmin& TheServiceAdmin() {
    static ServiceAdmin admin;
    return admin;
}

}  // namespace

bool InServiceCall() { return t_inServiceCall; }

// A failure part way leaves the module loaded until Stop or the destructor frees it. The switches
// live in a static object shared by all benches, so they are reset before the class object is
// published; otherwise a call could meet a failure left by an earlier bench.
HRESULT RegistrationBench::Start() {
    m_module = LoadLibraryA(MV_PROVIDER_MODULE);
    if (m_module == nullptr) return E_FAIL;
    m_register = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_module, "DllRegisterServer"));
    m_unregister = reinterpret_cast<HRESULT (*)()>(GetProcAddress(m_module, "DllUnregisterServer"));
    if (m_register == nullptr || m_unregister == nullptr) return E_FAIL;
    FailService(S_OK, S_OK);
    return CoRegisterClassObject(CLSID_VdsService, static_cast<IClassFactory*>(&TheServiceAdmin()),
                                 CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_cookie);
}

// Each handle is cleared once released, so the destructor may call this again after a test's
// TearDown. Clearing the entry points makes Register and Unregister answer E_UNEXPECTED instead of
// jumping into an unloaded module.
void RegistrationBench::Stop() {
    if (m_cookie != 0) CoRevokeClassObject(m_cookie);
    m_cookie = 0;
    if (m_module) FreeLibrary(m_module);
    m_module = nullptr;
    m_register = m_unregister = nullptr;
}

void RegistrationBench::FailService(HRESULT create, HRESULT calls) {
    TheServiceAdmin().createFails = create;
    TheServiceAdmin().callsFail = calls;
}

// The first entry with the provider's id decides, and one that names another class counts as not
// listed. Unreadable entries do not change the result but go into detail, which is enough for
// Registration to answer Inconsistent.
bool RegistrationBench::ServiceListsProvider(std::string* detail) const {
    std::vector<vdshost::RegisteredProvider> list;
    std::vector<std::string> skipped;
    vdshost::ReadProviders(&list, &skipped);
    if (!skipped.empty() && detail) *detail += " the service's list holds an unreadable entry;";
    for (auto& p : list)
        if (IsEqualGUID(p.id, MORVANE_PROVIDER_ID)) return IsEqualGUID(p.clsid, CLSID_MorvaneHwProvider);
    return false;
}

// One root key is enough to rule out -1: with only the AppID key left behind, present is 1 and the
// rows are compared.
int RegistrationBench::ComClass(std::string* detail) const {
    const std::string clsidKey = "CLSID\\" + Clsid();
    const std::string roots[] = {"MvHwPrv.MvHwPrvProvider.1", "MvHwPrv.MvHwPrvProvider", clsidKey, "AppID\\" + Clsid()};
    int present = 0;
    for (auto& r : roots) present += KeyExists(r) ? 1 : 0;
    if (present == 0) return -1;

    char path[MAX_PATH] = {};
    GetModuleFileNameA(m_module, path, MAX_PATH);
    const std::vector<ClassRow> rows = ExpectedClassRows(path);
    bool whole = true;
    for (const ClassRow& row : rows) {
        if (Value(row.key, row.name) == std::optional<std::string>(row.data)) continue;
        whole = false;
        if (detail) *detail += " COM lacks " + row.key + " : " + row.name + ";";
    }
    return whole ? 1 : 0;
}

// Both readings must agree and why must be empty: service true with com 0 is Inconsistent. detail
// is overwritten in that case only, and keeps its old text when the state is consistent.
RegistrationBench::State RegistrationBench::Registration(std::string* detail) const {
    std::string why;
    const bool service = ServiceListsProvider(&why);
    const int com = ComClass(&why);
    if (service && com == 1 && why.empty()) return State::Both;
    if (!service && com == -1 && why.empty()) return State::Neither;
    if (detail) {
        *detail = std::string(service ? "the service lists the provider" : "the service does not list the provider") +
                  (com == 1 ? ", COM knows the class whole" : com == -1 ? ", COM does not know the class" : ",") + why;
    }
    return State::Inconsistent;
}

namespace {

// Turns an exception into a test failure and a failing HRESULT, so the sweep still reaches its
// disarm step.
HRESULT Call(const RegistrationBench& bench, bool registers, const std::string& ctx) {
    try {
        return registers ? bench.Register() : bench.Unregister();
    } catch (...) {
        ADD_FAILURE() << ctx << ": an exception crossed the module boundary";
    }
    return E_UNEXPECTED;
}

// Rounds the stride up and adds the last point if the stride misses it. With count 250 and maxRuns
// 100 the stride is 349 / 100 = 3, giving 1, 4, 7 and so on up to 250. maxRuns must not be 0, as
// it is the divisor.
std::vector<unsigned> Sample(unsigned count, unsigned maxRuns) {
    std::vector<unsigned> out;
    if (count == 0) return out;
    const unsigned stride = std::max(1u, (count + maxRuns - 1) / maxRuns);
    for (unsigned n = 1; n <= count; n += stride) out.push_back(n);
    if (out.back() != count) out.push_back(count);
    return out;
}

}  // namespace

void SweepRegistration(RegistrationBench& bench, const FailurePoints& points, unsigned maxRuns) {
    using State = RegistrationBench::State;
    for (const bool registers : {true, false}) {
        const char* name = registers ? "DllRegisterServer" : "DllUnregisterServer";
        const State before = registers ? State::Neither : State::Both;
        const State after = registers ? State::Both : State::Neither;
        // Brings the registrations back to `before` without a fault.
        auto reset = [&](const std::string& ctx) {
            std::string detail;
            State now = bench.Registration(&detail);
            if (now == before) return;
            EXPECT_EQ(S_OK, Call(bench, !registers, ctx)) << ctx << ": cannot go back to " << StateName(before);
            now = bench.Registration(&detail);
            EXPECT_EQ(StateName(before), std::string(StateName(now))) << ctx << ":" << detail;
        };
        reset(std::string(name) + ", setting up");
        ASSERT_FALSE(::testing::Test::HasFailure());

        // Counting stops right after the call, before Registration reads the registry, so that the
        // points seen are the call's alone. It also stops before the assertions, which may return.
        points.count();
        const HRESULT golden = Call(bench, registers, "counting run");
        const unsigned count = points.counted();
        ASSERT_EQ(S_OK, golden) << name << " fails without any fault";
        ASSERT_EQ(after, bench.Registration()) << name;

        int failed = 0;
        std::map<std::string, int> results;
        const auto sample = Sample(count, maxRuns);
        for (unsigned n : sample) {
            const std::string ctx = std::string(name) + ", " + points.kind + " " + std::to_string(n) + " of " +
                                    std::to_string(count);
            // The reset and the building of ctx come before arm, and disarm comes right after the
            // call; otherwise the test's own work could use up the nth point.
            reset(ctx + ", setting up");
            points.arm(n);
            const HRESULT hr = Call(bench, registers, ctx);
            points.disarm();
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(hr));
            ++results[hex];
            if (FAILED(hr)) ++failed;
            std::string detail;
            const State now = bench.Registration(&detail);
            EXPECT_EQ(StateName(SUCCEEDED(hr) ? after : before), std::string(StateName(now)))
                << ctx << " answered " << hex << ":" << detail;
            // The installer runs a failed call again.
            if (FAILED(hr)) {
                EXPECT_EQ(S_OK, Call(bench, registers, ctx + ", again")) << ctx << ": fails again without a fault";
                EXPECT_EQ(StateName(after), std::string(StateName(bench.Registration(&detail))))
                    << ctx << ", again:" << detail;
            }
            // A failure may leave the registrations in doubt, so later points would be judged from
            // a wrong start.
            if (::testing::Test::HasFailure()) break;
        }
        std::string table;
        for (auto& [h, k] : results) table += " " + h + " x" + std::to_string(k);
        std::printf("[ sweep    ] %s: %u %s points, %zu runs, %d ended in a failure;%s\n", name, count, points.kind,
                    sample.size(), failed, table.c_str());
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace rel
