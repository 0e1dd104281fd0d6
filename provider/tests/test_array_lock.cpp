// Another holder of the array's configuration lock: a creation waits for it without holding the
// provider lock, so the provider keeps answering, and it can be unloaded meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <arraylib/r7api.h>

#include "test_create_common.h"
#include "test_drive_common.h"

using namespace objtest;
using createtest::Finish;
using createtest::NoHints;
using createtest::Outcome;

namespace {

constexpr ULONGLONG kMiB = 1024ull * 1024;
// Far beyond any read of this small tree, even under the thread sanitizer on a busy machine; far
// below the worker's own wait for the array lock (two minutes), which a call queued behind it
// would wait out.
constexpr auto kAnswerBound = std::chrono::seconds(30);

class ArrayLockHeld : public TreeFixture {
protected:
    bool WaitForTrace(const std::string& text, std::chrono::seconds bound) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (TraceSinceMark().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The call's answer, or a failure of the test when it does not come within the bound.
    template <class F>
    static HRESULT Answers(const char* what, F f, std::chrono::seconds bound = kAnswerBound) {
        auto answer = std::async(std::launch::async, f);
        if (answer.wait_for(bound) != std::future_status::ready) {
            ADD_FAILURE() << what << " waits behind the array lock";
        }
        return answer.get();
    }
};

}  // namespace

TEST_F(ArrayLockHeld, TheProviderAnswersAndUnloadsWhileACreationWaitsForIt) {
    SetScenario(OneSubsystem(DriveList(4), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})}));
    ASSERT_EQ(S_OK, Load());
    auto subs = SubSystems();
    ASSERT_EQ(1u, subs.size());
    CComPtr<IVdsSubSystem> sub = subs[0];
    subs.clear();

    uint64_t token = 0;
    ASSERT_EQ(0u, r7_lock(0, 1, 0, 120, &token));
    MarkTrace();
    VDS_HINTS hints = NoHints();
    IVdsAsync* async = nullptr;
    ASSERT_EQ(S_OK, sub->CreateLun(VDS_LT_SIMPLE, 100 * kMiB, nullptr, 0, const_cast<wchar_t*>(L""), &hints, &async));
    ASSERT_NE(nullptr, async);
    // The worker has sized the LUN on a drive list and goes for the array lock.
    ASSERT_TRUE(WaitForTrace("CMorvaneSubSystem::_TryCreateLunAsync()", std::chrono::seconds(30)));

    EXPECT_EQ(S_OK, Answers("the subsystem's GetProperties", [&] {
                  VDS_SUB_SYSTEM_PROP p{};
                  HRESULT hr = sub->GetProperties(&p);
                  CoTaskMemFree(p.pwszFriendlyName);
                  CoTaskMemFree(p.pwszIdentification);
                  return hr;
              }));
    EXPECT_EQ(S_OK, Answers("QueryLuns", [&] {
                  IEnumVdsObject* e = nullptr;
                  HRESULT hr = sub->QueryLuns(&e);
                  Drain(e);
                  return hr;
              }));
    EXPECT_EQ(S_OK, Answers("a drive's GetProperties", [&] {
                  CComPtr<IVdsDrive> d;
                  HRESULT hr = sub->GetDrive(0, 2, &d);
                  DriveProps p;
                  if (SUCCEEDED(hr)) hr = d->GetProperties(&p.p);
                  return hr;
              }));
    EXPECT_EQ(S_OK, Answers("Refresh", [&] { return HwProvider()->Refresh(); }));
    HRESULT status = S_OK;
    ULONG percent = 0;
    ASSERT_EQ(S_OK, async->QueryStatus(&status, &percent));
    EXPECT_EQ(VDS_E_OPERATION_PENDING, status);

    // OnUnload comes back while the worker still waits in the library (after its own bounded
    // wait for the workers), and frees nothing of what the worker uses.
    EXPECT_EQ(S_OK, Answers("OnUnload", [&] { return Private()->OnUnload(FALSE); }, std::chrono::seconds(30)));
    ASSERT_EQ(S_OK, async->QueryStatus(&status, &percent));
    EXPECT_EQ(VDS_E_OPERATION_PENDING, status);
    sub.Release();

    // The other holder lets go: the worker leaves without making anything.
    ASSERT_EQ(0u, r7_unlock(0, 1, 0, token));
    Outcome o = Finish(async);
    EXPECT_EQ(S_OK, o.wait);
    EXPECT_EQ(VDS_E_PROVIDER_EXITING, o.status);
    EXPECT_FALSE(o.lun);
    EXPECT_EQ(0, JournalCount("r7_addDiskArray") + JournalCount("r7_addLogDrv"));

    // The tree went with the worker: nothing of the module is left once the provider goes.
    HRESULT canUnload = Unload();
    for (int i = 0; canUnload != S_OK && i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        canUnload = Unload();
    }
    EXPECT_EQ(S_OK, canUnload);
    const std::string trace = TraceSinceMark();
    EXPECT_EQ(std::string::npos, trace.find("WaitForSingleObject() failed"));
    EXPECT_EQ(std::string::npos, trace.find("r7_lock() failed"));
    EXPECT_NE(std::string::npos, trace.find("the last worker has left: unloading ends"));
}
