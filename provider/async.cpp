#include "async.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <comrt/win.h>

#include "base.h"

namespace {
// Any address inside this module names the module to GetModuleHandleExA.
void ModuleAnchor() {}
}  // namespace

CVdsAsyncObject::CVdsAsyncObject()
    : m_OutputType(VDS_ASYNCOUT_UNKNOWN),
      m_pOutput(nullptr),
      m_hrStatus(S_OK),
      m_ulPercentCompleted(0),
      m_bTooLateToCancel(FALSE) {
    logInfoMsg(g_hLog, "CVdsAsyncObject::CVdsAsyncObject()");
}

CVdsAsyncObject::~CVdsAsyncObject() {
    logInfoMsg(g_hLog, "CVdsAsyncObject::~CVdsAsyncObject()");
    // The derived class has ended the worker; this only covers an object that never got that far.
    EndWorker();
    m_hEvent.reset();
    if (m_pOutput != nullptr) {
        m_pOutput->Release();
        m_pOutput = nullptr;
    }
    SetReason(nullptr);
}

void CVdsAsyncObject::SetReason(IErrorInfo* pReason) {
    IErrorInfo* old = m_pReason;
    m_pReason = pReason;
    if (old != nullptr) old->Release();
}

HRESULT CVdsAsyncObject::Initialize() {
    logInfoMsg(g_hLog, "CVdsAsyncObject::Initialize()");
    m_hEvent.reset();
    m_hEvent.reset(new (std::nothrow) comrt::AutoResetEvent());
    if (!m_hEvent) {
        logSysErrMsg(g_hLog, "    CreateEvent() failed");
        return E_FAIL;
    }
    m_hrStatus = VDS_E_OPERATION_PENDING;
    m_ulPercentCompleted = 0;
    m_bTooLateToCancel = FALSE;
    return S_OK;
}

HRESULT CVdsAsyncObject::StartWorker(void (*pfnRun)(void*), void* pArg) {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_hThread != nullptr) {
        logSysErrMsg(g_hLog, "    CreateThread() failed");
        return E_FAIL;
    }
    // The thread gets only the routine and the block's address: once the routine has
    // returned it must not touch this object, which may be gone by then.
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ModuleAnchor), &self);
    m_hThread = comrt_StartWorker(pfnRun, pArg, self);
    if (m_hThread == nullptr) {
        logSysErrMsg(g_hLog, "    CreateThread() failed");
        return E_FAIL;
    }
    return S_OK;
}

bool CVdsAsyncObject::HasWorker() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    return m_hThread != nullptr;
}

HRESULT CVdsAsyncObject::EndWorker() {
    std::lock_guard<std::mutex> guard(m_threadLock);
    if (m_hThread == nullptr) return S_OK;
    if (comrt_IsCurrentWorker(m_hThread)) {
        comrt_DetachWorker(m_hThread);
        m_hThread = nullptr;
        return S_OK;
    }
    if (!comrt_JoinWorker(m_hThread)) {
        logSysErrMsg(g_hLog, "    WaitForSingleObject() failed");
        return E_FAIL;
    }
    m_hThread = nullptr;
    return S_OK;
}

HRESULT CVdsAsyncObject::SetStatus(ULONG ulPercentCompleted, BOOL bTooLateToCancel, HRESULT hrStatus) {
    logInfoMsg(g_hLog, "CVdsAsyncObject::SetStatus()");
    // What was reported stands: the progress never goes back (only the worker writes it), and a
    // hundred percent says that all of the operation was done, which a failure at its last step
    // (the tree read back after the array's part) was not.
    ULONG percent = std::max(ulPercentCompleted, m_ulPercentCompleted.load());
    if (FAILED(hrStatus) && hrStatus != VDS_E_OPERATION_PENDING && percent >= 100) percent = 99;
    m_ulPercentCompleted = percent;
    m_bTooLateToCancel = bTooLateToCancel;
    m_hrStatus = hrStatus;
    if (hrStatus == VDS_E_OPERATION_PENDING) return S_OK;
    if (!m_hEvent) {
        logSysErrMsg(g_hLog, "    SetEvent() failed");
        return E_FAIL;
    }
    m_hEvent->Set();
    return S_OK;
}

void CVdsAsyncObject::SetOutput(IUnknown* pOutput) {
    if (m_pOutput != nullptr) {
        m_pOutput->Release();
        m_pOutput = nullptr;
    }
    if (pOutput != nullptr) {
        pOutput->AddRef();
        m_pOutput = pOutput;
    }
}

STDMETHODIMP CVdsAsyncObject::Cancel() {
    logInfoMsg(g_hLog, "CVdsAsyncObject::Cancel()");
    if (m_bTooLateToCancel) return VDS_E_CANCEL_TOO_LATE;
    const HRESULT status = m_hrStatus;
    if (status == VDS_E_OPERATION_CANCELED) return VDS_E_OPERATION_CANCELED;
    if (status != VDS_E_OPERATION_PENDING) return VDS_E_CANCEL_TOO_LATE;
    return CancelWork();
}

HRESULT CVdsAsyncObject::CancelWork() {
    logInfoMsg(g_hLog, "CVdsAsyncObject::CancelWork()");
    HRESULT pending = VDS_E_OPERATION_PENDING;
    m_hrStatus.compare_exchange_strong(pending, VDS_E_OPERATION_CANCELED);
    if (!m_hEvent) {
        logSysErrMsg(g_hLog, "    SetEvent() failed");
        return E_FAIL;
    }
    m_hEvent->Set();
    return S_OK;
}

STDMETHODIMP CVdsAsyncObject::Wait(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) {
    logInfoMsg(g_hLog, "CVdsAsyncObject::Wait()");
    if (pHrResult == nullptr || pAsyncOut == nullptr) return E_POINTER;
    if (!m_hEvent || m_OutputType == VDS_ASYNCOUT_UNKNOWN) {
        logErrMsg(g_hLog, 0, "    event not initialized or invalid async type");
        return E_UNEXPECTED;
    }
    const DWORD wait = m_hEvent->Wait(INFINITE);
    if (wait != WAIT_OBJECT_0) {
        if (wait == WAIT_FAILED) logSysErrMsg(g_hLog, "    WaitForSingleObject() failed");
        return E_FAIL;
    }
    // Let every other and every later Wait through as well.
    m_hEvent->Set();
    const HRESULT status = m_hrStatus;
    if (status == S_OK && m_pOutput == nullptr) {
        logErrMsg(g_hLog, 0, "    Output not set upon completion");
        return E_UNEXPECTED;
    }
    *pHrResult = status;
    // The worker's reason, for the thread that waited for the outcome.
    if (FAILED(status) && m_pReason != nullptr) SetErrorInfo(0, m_pReason);
    std::memset(pAsyncOut, 0, sizeof(*pAsyncOut));
    pAsyncOut->type = m_OutputType;
    if (m_OutputType == VDS_ASYNCOUT_CREATELUN && m_pOutput != nullptr) {
        m_pOutput->AddRef();
        pAsyncOut->cl.pLunUnk = m_pOutput;
    }
    logInfoMsg(g_hLog, "\tHrResult = 0x%08XL", (unsigned)status);
    return S_OK;
}

STDMETHODIMP CVdsAsyncObject::QueryStatus(HRESULT* pHrResult, ULONG* pulPercentCompleted) {
    logInfoMsg(g_hLog, "CVdsAsyncObject::QueryStatus()");
    if (pHrResult == nullptr || pulPercentCompleted == nullptr) return E_POINTER;
    *pHrResult = m_hrStatus;
    *pulPercentCompleted = m_ulPercentCompleted;
    logInfoMsg(g_hLog, "QueryStatus() returns result 0x%08XL, percentage %d%%", (unsigned)*pHrResult,
               (int)*pulPercentCompleted);
    return S_OK;
}

// ------------------------------------------------------------------------ creation

namespace {

void RunCreateLun(void* pArg) {
    auto* arg = static_cast<CreateLunArg*>(pArg);
    arg->pfnRoutine(arg);
}

void RunExtendLun(void* pArg) {
    auto* arg = static_cast<ExtendLunArg*>(pArg);
    arg->pfnRoutine(arg);
}

}  // namespace

CMorvaneAsyncCreateLun::CMorvaneAsyncCreateLun() : m_Arg{}, m_bCancel(FALSE) {
    m_OutputType = VDS_ASYNCOUT_CREATELUN;
}

CMorvaneAsyncCreateLun::~CMorvaneAsyncCreateLun() {
    CancelWork();
    if (m_Arg.pwszUnmaskingList != nullptr) {
        CoTaskMemFree(m_Arg.pwszUnmaskingList);
        m_Arg.pwszUnmaskingList = nullptr;
    }
}

HRESULT CMorvaneAsyncCreateLun::StartWork(const void* pArg) {
    logInfoMsg(g_hLog, "CMorvaneAsyncCreateLun::StartWork()");
    const auto* arg = static_cast<const CreateLunArg*>(pArg);
    if (arg == nullptr || arg->pfnRoutine == nullptr) return E_POINTER;
    if (HasWorker()) {
        logSysErrMsg(g_hLog, "    CreateThread() failed");
        return E_FAIL;
    }
    m_Arg = *arg;
    m_Arg.pAsync = this;
    m_bCancel = FALSE;
    return StartWorker(RunCreateLun, &m_Arg);
}

HRESULT CMorvaneAsyncCreateLun::CancelWork() {
    // Raised before the trace line: whoever reads the line knows the worker will see it.
    m_bCancel = TRUE;
    logInfoMsg(g_hLog, "CMorvaneAsyncCreateLun::CancelWork()");
    if (FAILED(EndWorker())) return E_FAIL;
    CVdsAsyncObject::CancelWork();
    return S_OK;
}

// ------------------------------------------------------------------------ extension

CMorvaneAsyncExtendLun::CMorvaneAsyncExtendLun() : m_Arg{}, m_bCancel(FALSE) {
    m_OutputType = VDS_ASYNCOUT_EXTENDLUN;
}

CMorvaneAsyncExtendLun::~CMorvaneAsyncExtendLun() {
    logInfoMsg(g_hLog, "CMorvaneAsyncExtendLun::~CMorvaneAsyncExtendLun()");
    CancelWork();
}

HRESULT CMorvaneAsyncExtendLun::StartWork(const void* pArg) {
    logInfoMsg(g_hLog, "CMorvaneAsyncExtendLun::StartWork()");
    const auto* arg = static_cast<const ExtendLunArg*>(pArg);
    if (arg == nullptr || arg->pfnRoutine == nullptr) return E_POINTER;
    if (HasWorker()) {
        logSysErrMsg(g_hLog, "    CreateThread() failed");
        return E_FAIL;
    }
    m_Arg = *arg;
    m_bCancel = FALSE;
    return StartWorker(RunExtendLun, &m_Arg);
}

HRESULT CMorvaneAsyncExtendLun::CancelWork() {
    // Raised before the trace line: whoever reads the line knows the worker will see it.
    m_bCancel = TRUE;
    logInfoMsg(g_hLog, "CMorvaneAsyncExtendLun::CancelWork()");
    // An attempt on its way in the library decides: refused, the worker stops after it and ends;
    // taken, the array migrates and the cancel comes too late. Either way the worker says so
    // (too late to cancel) before long; only then is it waited for.
    while (HasWorker() && !m_bTooLateToCancel.load()) Sleep(1);
    if (m_bTooLateToCancel.load() && m_hrStatus.load() == VDS_E_OPERATION_PENDING) return VDS_E_CANCEL_TOO_LATE;
    if (FAILED(EndWorker())) return E_FAIL;
    CVdsAsyncObject::CancelWork();
    return S_OK;
}
