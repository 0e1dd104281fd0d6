/*
 * Runs the create and extend async objects against a scripted worker thread and checks status,
 * cancellation, output and reference counts. The fixture publishes its script and starts the
 * object. The worker reports its first progress, then either polls for a cancel or waits for go,
 * and the test reads the outcome through Wait and QueryStatus. The object is shared by two
 * threads, so an exact count holds only after the worker's Release, which done announces. A few
 * tests start no worker and call the object directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <comrt/atl.h>
#include <comrt/sync.h>

#include "async.h"
#include "counting_object.h"

namespace {

// What the test's worker does, step by step, told by the test through two gates.
struct Script {
    comrt::Event go{true, false};    // the worker may finish
    // The worker has given back its references. Shared, so that the worker's Set may still be
    // returning when the test, woken, has already dropped its script.
    std::shared_ptr<comrt::Event> done = std::make_shared<comrt::Event>(true, false);
    std::atomic<bool> started{false};
    // Read once by the worker, right after its first report, so a test has to set it before
    // starting the operation.
    std::atomic<bool> stopOnCancel{false};
    // This field and the other non-atomic ones are filled in before the worker starts and not
    // changed afterwards, which is why they need no lock.
    ULONG firstPercent = 0;
    BOOL firstTooLate = FALSE;
    HRESULT final = S_OK;
    // Borrowed: the script takes no reference, so the test's object must outlive the operation.
    IUnknown* output = nullptr;
    std::atomic<bool> sawCancel{false};
};
// A worker routine receives only its argument struct, so the script reaches it through this
// global. It must be set before StartWork.
Script* g_script = nullptr;

// The worker as the real ones behave: progress, then either stop on cancel or end with the
// final status, then give back the reference the block holds on the async object, last.
DWORD Work(CVdsAsyncObject* async) {
    // Bound once at the start, so later changes to g_script do not affect a worker already
    // running.
    Script& s = *g_script;
    const std::shared_ptr<comrt::Event> done = s.done;
    async->SetStatus(s.firstPercent, s.firstTooLate, VDS_E_OPERATION_PENDING);
    s.started = true;
    if (s.stopOnCancel) {
        while (!async->IsWorkCanceled()) std::this_thread::yield();
        // Nothing is reported on this path. The cancelled status that the test reads afterwards
        // comes from the async object itself.
        s.sawCancel = true;
    } else {
        s.go.Wait(INFINITE);
        // The output goes in before the final status, because that status ends the operation and a
        // woken waiter collects the output at once. In the other order Wait could find a success
        // with no output and return E_UNEXPECTED.
        if (s.output != nullptr) async->SetOutput(s.output);
        async->SetStatus(100, TRUE, s.final);
    }
    static_cast<IVdsAsync*>(async)->Release();
    done->Set();
    return 0;
}
DWORD CreateWorker(CreateLunArg* arg) { return Work(arg->pAsync); }
DWORD ExtendWorker(ExtendLunArg* arg) { return Work(arg->pAsync); }

// Each test gets a new fixture, and with it a script whose gates are still closed.
class AsyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_script = &script;
        baseLocks = _Module.GetLockCount();
    }
    void TearDown() override {
        g_script = nullptr;
        // A live async object holds a module lock, so one leaked reference in a test leaves the
        // count above the base taken in SetUp.
        EXPECT_EQ(_Module.GetLockCount(), baseLocks);
    }

    // A creation started the way CreateLun does it: the first reference is the worker's,
    // the second the caller's.
    CMorvaneAsyncCreateLun* StartCreate(bool callerKeepsOne = true) {
        CComObject<CMorvaneAsyncCreateLun>* async = nullptr;
        EXPECT_EQ(CComObject<CMorvaneAsyncCreateLun>::CreateInstance(&async), S_OK);
        // CreateInstance hands the object out with a count of zero, so this reference is the
        // first.
        async->AddRef();
        // Without this second reference the worker's Release destroys the object, possibly before
        // StartCreate returns, so the returned pointer must not be used then.
        if (callerKeepsOne) async->AddRef();
        EXPECT_EQ(async->Initialize(), S_OK);
        // pAsync stays null here, unlike in StartExtend. CreateWorker still uses the pointer in
        // the argument it receives, so the test relies on StartWork to fill it in.
        CreateLunArg arg{};
        arg.pfnRoutine = CreateWorker;
        EXPECT_EQ(async->StartWork(&arg), S_OK);
        return async;
    }
    CMorvaneAsyncExtendLun* StartExtend() {
        CComObject<CMorvaneAsyncExtendLun>* async = nullptr;
        EXPECT_EQ(CComObject<CMorvaneAsyncExtendLun>::CreateInstance(&async), S_OK);
        async->AddRef();
        async->AddRef();
        EXPECT_EQ(async->Initialize(), S_OK);
        ExtendLunArg arg{};
        arg.pAsync = async;
        arg.pfnRoutine = ExtendWorker;
        EXPECT_EQ(async->StartWork(&arg), S_OK);
        return async;
    }
    // Builds the expected pair, so that one EXPECT_EQ compares status and percent together.
    static std::pair<HRESULT, ULONG> StatusOf(HRESULT hr, ULONG percent) { return {hr, percent}; }
    static std::pair<HRESULT, ULONG> Status(IVdsAsync* async) {
        HRESULT hr = S_OK;
        ULONG percent = 0;
        EXPECT_EQ(async->QueryStatus(&hr, &percent), S_OK);
        return {hr, percent};
    }
    // Gives back the caller's reference once the worker has given back its own: the last one.
    void ReleaseLast(IVdsAsync* async) {
        // The final status is set before the worker's Release, so a Wait on the operation alone is
        // not enough: the count could still be 1 after the Release below.
        script.done->Wait(INFINITE);
        EXPECT_EQ(async->Release(), 0u);
    }
    // started is set after the worker's first SetStatus, so from here on the script's first
    // percent and too-late flag are in force.
    static void WaitStarted(const Script& s) {
        while (!s.started) std::this_thread::yield();
    }

    Script script;
    LONG baseLocks = 0;
};

// Before Initialize the object reports S_OK at 0 percent and refuses Wait; Initialize turns that
// into pending. The refused StartWork must not take a reference, or the closing Release would not
// return 0.
TEST_F(AsyncTest, CreatedObjectAnswersTooLateAndWaitIsRefusedWithoutEvent) {
    CComObject<CMorvaneAsyncCreateLun>* async = nullptr;
    ASSERT_EQ(CComObject<CMorvaneAsyncCreateLun>::CreateInstance(&async), S_OK);
    async->AddRef();
    EXPECT_EQ(async->Cancel(), VDS_E_CANCEL_TOO_LATE);
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    EXPECT_EQ(async->Wait(&hr, &out), E_UNEXPECTED);
    EXPECT_EQ(async->Wait(nullptr, &out), E_POINTER);
    EXPECT_EQ(async->QueryStatus(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(Status(async), StatusOf(S_OK, 0));

    ASSERT_EQ(async->Initialize(), S_OK);
    EXPECT_EQ(Status(async), StatusOf(VDS_E_OPERATION_PENDING, 0));
    EXPECT_EQ(async->StartWork(static_cast<const CreateLunArg*>(nullptr)), E_POINTER);
    EXPECT_EQ(async->Release(), 0u);
}

TEST_F(AsyncTest, PendingTooLateRefusesTheCancelAndChangesNothing) {
    script.firstPercent = 5;
    script.firstTooLate = TRUE;
    CountingObject lun;
    script.output = &lun;
    CMorvaneAsyncCreateLun* async = StartCreate();
    WaitStarted(script);
    EXPECT_EQ(async->Cancel(), VDS_E_CANCEL_TOO_LATE);
    EXPECT_EQ(Status(async), StatusOf(VDS_E_OPERATION_PENDING, 5));
    EXPECT_FALSE(async->IsWorkCanceled());
    script.go.Set();

    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(async->Wait(&hr, &out), S_OK);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(out.type, VDS_ASYNCOUT_CREATELUN);
    EXPECT_EQ(out.cl.pLunUnk, static_cast<IUnknown*>(&lun));
    // Wait may return while the worker still holds its reference; after done, the Release at the
    // end of the test is the last one.
    script.done->Wait(INFINITE);
    EXPECT_EQ(lun.refs(), 2);  // the async object's and the caller's
    out.cl.pLunUnk->Release();
    EXPECT_EQ(Status(async), StatusOf(S_OK, 100));
    EXPECT_EQ(async->Cancel(), VDS_E_CANCEL_TOO_LATE);  // ended
    EXPECT_EQ(static_cast<IVdsAsync*>(async)->Release(), 0u);
    EXPECT_EQ(lun.refs(), 0);
}

TEST_F(AsyncTest, CancelWhileCancellableWaitsForTheWorkerAndLeavesCancelled) {
    script.stopOnCancel = true;
    CMorvaneAsyncCreateLun* async = StartCreate();
    WaitStarted(script);
    CreateLunArg again{};
    again.pfnRoutine = CreateWorker;
    // The refusal must leave the running worker and the reference count alone: the cancel below
    // still reaches that worker, and the last Release returns 0.
    EXPECT_EQ(async->StartWork(&again), E_FAIL);  // one worker per operation
    EXPECT_EQ(async->Cancel(), S_OK);
    EXPECT_TRUE(script.sawCancel);  // the worker had stopped before Cancel returned
    EXPECT_TRUE(async->IsWorkCanceled());
    EXPECT_EQ(Status(async).first, VDS_E_OPERATION_CANCELED);
    EXPECT_EQ(async->Cancel(), VDS_E_OPERATION_CANCELED);

    HRESULT hr = S_OK;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(async->Wait(&hr, &out), S_OK);
    EXPECT_EQ(hr, VDS_E_OPERATION_CANCELED);
    EXPECT_EQ(out.cl.pLunUnk, nullptr);
    // No wait on done is needed, as Cancel returns only after the worker has finished with the
    // object.
    EXPECT_EQ(static_cast<IVdsAsync*>(async)->Release(), 0u);
}

TEST_F(AsyncTest, EveryWaiterReturnsWhenTheOperationEnds) {
    script.final = (HRESULT)0x8004240F;
    CMorvaneAsyncCreateLun* async = StartCreate();
    std::vector<std::thread> waiters;
    std::atomic<int> returned{0};
    for (int i = 0; i < 2; ++i) {
        // A waiter may arrive before or after go is set and must get the final status either way.
        // If the end of the operation woke only one thread, the join below would hang.
        waiters.emplace_back([&] {
            HRESULT hr = S_OK;
            VDS_ASYNC_OUTPUT out{};
            EXPECT_EQ(async->Wait(&hr, &out), S_OK);
            EXPECT_EQ(hr, (HRESULT)0x8004240F);
            ++returned;
        });
    }
    script.go.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(returned.load(), 2);

    HRESULT hr = S_OK;
    VDS_ASYNC_OUTPUT out{};
    ASSERT_EQ(async->Wait(&hr, &out), S_OK);  // a later Wait returns at once
    EXPECT_EQ(hr, (HRESULT)0x8004240F);
    EXPECT_EQ(async->Cancel(), VDS_E_CANCEL_TOO_LATE);
    ReleaseLast(async);
}

// The script ends with its default S_OK and a null output. A creation that succeeds without a LUN
// to hand over makes Wait itself fail.
TEST_F(AsyncTest, SuccessWithoutOutputIsReportedAsUnexpected) {
    CMorvaneAsyncCreateLun* async = StartCreate();
    script.go.Set();
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out{};
    EXPECT_EQ(async->Wait(&hr, &out), E_UNEXPECTED);
    ReleaseLast(async);
}

TEST_F(AsyncTest, ExtensionEndsWithItsTypeAndNoObject) {
    CountingObject lun;
    script.output = &lun;
    CMorvaneAsyncExtendLun* async = StartExtend();
    script.go.Set();
    HRESULT hr = E_FAIL;
    VDS_ASYNC_OUTPUT out;
    // Filled with garbage so that the checks on type and pointer pass only if Wait really writes
    // both fields.
    std::memset(&out, 0xAB, sizeof(out));
    ASSERT_EQ(async->Wait(&hr, &out), S_OK);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(out.type, VDS_ASYNCOUT_EXTENDLUN);
    EXPECT_EQ(out.cl.pLunUnk, nullptr);
    script.done->Wait(INFINITE);
    // Wait hands no reference to the caller for an extension, so the count is 1 here, where the
    // creation test sees 2.
    EXPECT_EQ(lun.refs(), 1);  // the async object's only
    EXPECT_EQ(static_cast<IVdsAsync*>(async)->Release(), 0u);
    EXPECT_EQ(lun.refs(), 0);
}

// A report below the last one keeps the old figure: 60 then 3 stays 60. Ending with an error caps
// the figure at 99, so a pending 100 followed by E_FAIL drops to 99, while 40 followed by an error
// at 0 stays 40.
TEST_F(AsyncTest, ProgressNeverGoesBackAndAHundredIsForSuccessOnly) {
    struct Step {
        ULONG percent;
        HRESULT status;
        // What QueryStatus must give after this step, which depends on the earlier steps of the
        // same case.
        ULONG reported;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"grows", {{5, VDS_E_OPERATION_PENDING, 5}, {40, VDS_E_OPERATION_PENDING, 40}, {100, S_OK, 100}}},
        {"a lower report", {{60, VDS_E_OPERATION_PENDING, 60}, {3, VDS_E_OPERATION_PENDING, 60}, {100, S_OK, 100}}},
        {"a failure at a hundred", {{100, VDS_E_OPERATION_PENDING, 100}, {100, E_FAIL, 99}}},
        {"a failure below", {{40, VDS_E_OPERATION_PENDING, 40}, {0, VDS_E_NOT_ENOUGH_SPACE, 40}}},
        {"cancelled", {{100, VDS_E_OPERATION_CANCELED, 99}}},
    };
    for (const Case& c : cases) {
        // The object remembers its highest percent, so every case needs a new one. SetStatus is
        // called straight from the test, with no worker.
        CComObject<CMorvaneAsyncCreateLun>* async = nullptr;
        ASSERT_EQ(CComObject<CMorvaneAsyncCreateLun>::CreateInstance(&async), S_OK);
        async->AddRef();
        ASSERT_EQ(async->Initialize(), S_OK);
        for (const Step& s : c.steps) {
            EXPECT_EQ(S_OK, async->SetStatus(s.percent, TRUE, s.status));
            EXPECT_EQ(Status(async), StatusOf(s.status, s.reported)) << c.what << ", " << s.percent << " %";
        }
        EXPECT_EQ(async->Release(), 0u);
    }
}

TEST_F(AsyncTest, SetOutputReplacesAndNullClears) {
    CComObject<CMorvaneAsyncExtendLun>* async = nullptr;
    ASSERT_EQ(CComObject<CMorvaneAsyncExtendLun>::CreateInstance(&async), S_OK);
    async->AddRef();
    // These live on the stack and start at zero references, so the counts below are exactly what
    // the async object holds.
    CountingObject a, b;
    async->SetOutput(&a);
    async->SetOutput(&b);
    EXPECT_EQ(a.refs(), 0);
    EXPECT_EQ(b.refs(), 1);
    async->SetOutput(nullptr);
    EXPECT_EQ(b.refs(), 0);
    async->SetOutput(&a);
    EXPECT_EQ(async->Release(), 0u);  // destruction gives the output back
    EXPECT_EQ(a.refs(), 0);
}

TEST_F(AsyncTest, AWorkerDroppingTheLastReferenceEndsCleanly) {
    for (int round = 0; round < 20; ++round) {
        // Each round needs its own script, since the events of a finished round stay set and done
        // would no longer prove anything.
        Script s;
        g_script = &s;
        // Opened in advance, so the worker can run to its end while StartWork is still returning.
        s.go.Set();
        CountingObject lun;
        s.output = &lun;
        StartCreate(/*callerKeepsOne=*/false);
        s.done->Wait(INFINITE);
        // The object is gone: its module lock and its reference on the output went with it.
        EXPECT_EQ(_Module.GetLockCount(), baseLocks);
        EXPECT_EQ(lun.refs(), 0);
    }
    // The last round's script is destroyed by now, so the global goes back to the fixture's.
    g_script = &script;
}

}  // namespace
