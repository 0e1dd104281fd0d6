// IVdsAsync: the long operations (LUN creation and extension) run on a worker thread of their
// own and report through SetStatus / SetOutput / IsWorkCanceled; callers wait on an event that
// stays signalled once the operation has ended or was cancelled.
//
// Creator: CComObject<...>::CreateInstance (count 0), AddRef (the worker's reference),
// Initialize(), fill the block, take the caller's own reference, StartWork(&block); on a failed
// StartWork give both back. The caller's reference must exist before StartWork: a quick worker
// may give back its own, and with it the last one, before StartWork has returned.
// The worker owns the references in its block, including the one on the async object, and
// gives them back last: after that it must not touch the block (it lives inside the async
// object, which may be gone). Dropping the last reference on the worker thread is safe: the
// object then lets its own thread go instead of waiting for it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <comrt/atl.h>
#include <comrt/errorinfo.h>
#include <comrt/sync.h>
#include <vds/vds.h>

class CMorvaneProvider;
class CMorvaneSubSystem;
class CMorvaneLun;
class CMorvaneAsyncCreateLun;
class CMorvaneAsyncExtendLun;

// Argument block of one LUN creation; copied whole into the async object by StartWork.
struct CreateLunArg {
    VDS_LUN_TYPE type;
    ULONGLONG ullSize;                 // bytes; 0 asks for the largest LUN the drives allow
    VDS_HINTS hints;
    LONG lNumberOfDrives;              // 0: any drive of the subsystem
    VDS_OBJECT_ID* pDriveIdArray;      // CoTaskMem copy, null when none; the worker frees it
    LPWSTR pwszUnmaskingList;          // CloneString copy; freed by the async object
    CMorvaneSubSystem* pSubSystem;     // one reference, the worker's
    CMorvaneAsyncCreateLun* pAsync;    // set by StartWork; one reference, the worker's
    CMorvaneProvider* pProvider;       // counted in by EnterWorker; the worker leaves through it
    DWORD (*pfnRoutine)(CreateLunArg*);
};

// Argument block of one LUN extension; copied whole into the async object by StartWork.
struct ExtendLunArg {
    CMorvaneLun* pLun;                 // one reference, the worker's
    LONG lNumberOfDrives;
    ULONGLONG ullNumberOfBytesToAdd;
    VDS_OBJECT_ID* pDriveIdArray;      // CoTaskMem copy, null when the count is 0 or below
    CMorvaneSubSystem* pSubSystem;     // one reference, the worker's
    CMorvaneAsyncExtendLun* pAsync;    // set by the caller; one reference, the worker's
    CMorvaneProvider* pProvider;       // counted in by EnterWorker; the worker leaves through it
    DWORD (*pfnRoutine)(ExtendLunArg*);
};

class CVdsAsyncObject : public CComObjectRootEx<CComMultiThreadModel>, public IVdsAsync {
public:
    CVdsAsyncObject();
    ~CVdsAsyncObject();

    BEGIN_COM_MAP(CVdsAsyncObject)
    COM_INTERFACE_ENTRY(IVdsAsync)
    END_COM_MAP()

    // IVdsAsync
    STDMETHOD(Cancel)() override;
    STDMETHOD(Wait)(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) override;
    STDMETHOD(QueryStatus)(HRESULT* pHrResult, ULONG* pulPercentCompleted) override;

    // For the creator.
    HRESULT Initialize();
    virtual HRESULT StartWork(const void* pArg) = 0;  // the class's own argument block

    // For the worker.
    HRESULT SetStatus(ULONG ulPercentCompleted, BOOL bTooLateToCancel, HRESULT hrStatus);
    void SetOutput(IUnknown* pOutput);
    // The reason of the operation's failure (takes the reference); Wait hands it to the waiting
    // thread's error object.
    void SetReason(IErrorInfo* pReason);
    virtual HRESULT CancelWork();
    virtual BOOL IsWorkCanceled() = 0;

protected:
    // Waits for the worker thread to end. On the worker thread itself (its last reference on
    // this object was just given back) the thread is let go instead: it is about to return.
    HRESULT EndWorker();
    HRESULT StartWorker(void (*pfnRun)(void*), void* pArg);
    // A worker was started and not yet waited for: its block must not be overwritten.
    bool HasWorker();

    std::unique_ptr<comrt::AutoResetEvent> m_hEvent;  // null: no event
    VDS_ASYNC_OUTPUT_TYPE m_OutputType;
    IUnknown* m_pOutput;
    std::atomic<HRESULT> m_hrStatus;
    std::atomic<ULONG> m_ulPercentCompleted;
    std::atomic<BOOL> m_bTooLateToCancel;
    IErrorInfo* m_pReason = nullptr;

private:
    std::mutex m_threadLock;  // two cancelling callers must not end one thread twice
    // The worker keeps the module loaded until it has returned from its routine: it may give
    // back the last object of the module and so allow the module to be unloaded under it.
    COMRT_WORKER m_hThread = nullptr;
};

class CMorvaneAsyncCreateLun : public CVdsAsyncObject {
public:
    CMorvaneAsyncCreateLun();
    ~CMorvaneAsyncCreateLun();

    HRESULT StartWork(const void* pArg) override;
    HRESULT StartWork(const CreateLunArg* pArg) { return StartWork(static_cast<const void*>(pArg)); }
    HRESULT CancelWork() override;
    BOOL IsWorkCanceled() override { return m_bCancel.load(); }

private:
    CreateLunArg m_Arg;
    std::atomic<BOOL> m_bCancel;
};

class CMorvaneAsyncExtendLun : public CVdsAsyncObject {
public:
    CMorvaneAsyncExtendLun();
    ~CMorvaneAsyncExtendLun();

    HRESULT StartWork(const void* pArg) override;
    HRESULT StartWork(const ExtendLunArg* pArg) { return StartWork(static_cast<const void*>(pArg)); }
    HRESULT CancelWork() override;
    BOOL IsWorkCanceled() override { return m_bCancel.load(); }

private:
    ExtendLunArg m_Arg;
    std::atomic<BOOL> m_bCancel;
};
