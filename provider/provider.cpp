#include "provider.h"
#include "discovery.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <new>

#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <comrt/win.h>

namespace {

const wchar_t kProviderName[] = L"Morvane VDS HW Provider 1.0 for FC";
const wchar_t kProviderVersion[] = L"1.0";

// Provider objects of this process that have opened the library: its session is one for the
// process, so only the last of them to unload finalises it.
std::atomic<int> s_librarySessions{0};

// A CoTaskMem copy of a constant text for a property record.
wchar_t* CopyText(const wchar_t* text) {
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}

}  // namespace

CMorvaneProvider::CMorvaneProvider()
    : CMorvaneBase(VDS_OT_PROVIDER), m_pCallback(nullptr), m_pwszMachineName(nullptr) {
    logInfoMsg(m_hLog, "CMorvaneProvider::CMorvaneProvider()");
}

CMorvaneProvider::~CMorvaneProvider() {
    logInfoMsg(m_hLog, "CMorvaneProvider::~CMorvaneProvider");
    if (m_pCallback != nullptr) {
        m_pCallback->Release();
        m_pCallback = nullptr;
    }
    if (m_pwszMachineName != nullptr) {
        CoTaskMemFree(m_pwszMachineName);
        m_pwszMachineName = nullptr;
    }
    m_hLog = 0;
    // The maps only name their objects here: each subsystem gave back its own reference on the
    // provider before the provider could reach this point.
    m_SubSystems.clear();
    m_Objects.clear();
}

STDMETHODIMP CMorvaneProvider::OnLoad(LPWSTR pwszMachineName, IUnknown* pCallbackObject) {
    static const char kName[] = "CMorvaneProvider::OnLoad";
    logInfoMsg(m_hLog, "CMorvaneProvider::OnLoad(%ls)", pwszMachineName ? pwszMachineName : L"(null)");
    HRESULT hr = S_OK;
    if (pCallbackObject == nullptr) {
        hr = E_POINTER;
    } else if (pwszMachineName != nullptr &&
               (CoTaskMemFree(m_pwszMachineName), (m_pwszMachineName = CopyText(pwszMachineName)) == nullptr)) {
        hr = E_OUTOFMEMORY;
    } else {
        pCallbackObject->AddRef();
        if (m_pCallback != nullptr) m_pCallback->Release();
        m_pCallback = pCallbackObject;
        hr = Initialize();
        if (SUCCEEDED(hr)) {
            TraceExit(kName, hr);
            return hr;
        }
    }
    OnUnload(FALSE);
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneProvider::OnUnload(BOOL bForceUnload) {
    logInfoMsg(m_hLog, "CMorvaneProvider::OnUnload(%d)", (int)bForceUnload);
    const HRESULT hr = Dispose();
    if (m_pCallback != nullptr) {
        m_pCallback->Release();
        m_pCallback = nullptr;
    }
    if (m_pwszMachineName != nullptr) {
        CoTaskMemFree(m_pwszMachineName);
        m_pwszMachineName = nullptr;
    }
    TraceExit("CMorvaneProvider::OnUnload", hr);
    return S_OK;
}

HRESULT CMorvaneProvider::Initialize() {
    logInfoMsg(m_hLog, "CMorvaneProvider::Initialize()");
    if (!m_hMutex) m_hMutex.reset(new (std::nothrow) comrt::RecursiveMutex());
    m_bLockClosed = false;
    m_bUnloading = false;
    m_bFinishAtUnlock = false;
    if (!m_bLibrarySession.exchange(true)) ++s_librarySessions;
    if (!m_hMutex) {
        logSysErrMsg(m_hLog, "CMorvaneProvider::Initialize(), CreateMutex() failed");
        return VDS_E_INITIALIZED_FAILED;
    }

    BYTE param[arraylib::InitParam::kSize] = {};
    arraylib::InitParam::SetLogHandle(param, m_hLog);
    arraylib::InitParam::SetTag(param, arraylib::InitParam::kTag);
    arraylib::InitParam::SetFlag(param, 1);
    DWORD status = r7_initialize(param);
    if (status != 0) {
        const HRESULT hr = StatusToHResult(status, VDS_E_INITIALIZED_FAILED);
        logErrMsg(m_hLog, status, "CMorvaneProvider::Initialize(), r7_initalize() failed");
        return hr;
    }
    status = r7_discover(0);
    if (status != 0) {
        const HRESULT hr = StatusToHResult(status, VDS_E_INITIALIZED_FAILED);
        logErrMsg(m_hLog, status, "CMorvaneProvider::Initialize(), r7_discover() failed");
        return hr;
    }
    HRESULT hr = _InitObjects();
    if (FAILED(hr)) return hr;
    return _StartEventThread();
}

HRESULT CMorvaneProvider::Dispose() {
    logInfoMsg(m_hLog, "CMorvaneProvider::Dispose()");
    _StopEventThread();
    // A worker in the middle of a step ends it within moments; one that waits in the library for
    // another host's lock may take minutes. The tree, the library session and the lock are what
    // it still uses: they go when it leaves.
    bool deferred = false;
    {
        std::unique_lock<std::mutex> guard(m_workerMutex);
        m_bUnloading = true;
        m_workersLeft.wait_for(guard, std::chrono::milliseconds(PROVIDER_UNLOAD_WORKER_WAIT_MS),
                               [this] { return m_nWorkers == 0; });
        if (m_nWorkers > 0) deferred = m_bUnloadDeferred = true;
    }
    if (deferred) {
        logInfoMsg(m_hLog, "CMorvaneProvider::Dispose(), workers still running: the tree goes when they leave");
        return S_OK;
    }
    return _FinishUnload();
}

HRESULT CMorvaneProvider::_FinishUnload() {
    // The last worker and a second OnUnload may both come here: the release is done once.
    std::lock_guard<std::mutex> once(m_finishMutex);
    if (m_bLockClosed.load()) return S_OK;
    HRESULT hr = _FiniObjects();
    if (FAILED(hr) && hr != E_POINTER && m_hMutex) {
        // Another thread kept the provider lock past the wait, inside the library (a controller
        // that answers slowly): closing the library under its call, and leaving the tree, which
        // holds the provider, for nobody to release, would break both. Its last Unlock ends the
        // unloading. Raised before the second try: a holder that let go before the flag was up
        // left the lock free for that try, one that lets go after it sees the flag.
        m_bFinishAtUnlock = true;
        if (m_hMutex->Wait(0) != WAIT_OBJECT_0) {
            logInfoMsg(m_hLog, "CMorvaneProvider::_FiniObjects(), the provider lock is held: its holder ends unloading");
            return S_OK;
        }
        m_bFinishAtUnlock = false;
        ReleaseSubSystems(this);
        m_hMutex->Release();
        hr = S_OK;
    }
    const bool last = m_bLibrarySession.exchange(false) ? --s_librarySessions == 0 : s_librarySessions.load() == 0;
    const DWORD status = last ? r7_finalize() : 0;
    if (status != 0) {
        hr = StatusToHResult(status, E_FAIL);
        logErrMsg(m_hLog, status, "CMorvaneProvider::Dispose(), r7_finalize() failed");
    }
    m_bLockClosed = true;
    return hr;
}

bool CMorvaneProvider::EnterWorker() {
    std::lock_guard<std::mutex> guard(m_workerMutex);
    if (m_bUnloading.load()) return false;
    ++m_nWorkers;
    GetVdsUnknown()->AddRef();
    return true;
}

void CMorvaneProvider::LeaveWorker() {
    bool finish = false;
    {
        std::lock_guard<std::mutex> guard(m_workerMutex);
        if (m_nWorkers > 0 && --m_nWorkers == 0) {
            finish = m_bUnloadDeferred;
            m_bUnloadDeferred = false;
            m_workersLeft.notify_all();
        }
    }
    if (finish) {
        logInfoMsg(m_hLog, "CMorvaneProvider::LeaveWorker(), the last worker has left: unloading ends");
        _FinishUnload();
    }
    GetVdsUnknown()->Release();
}

HRESULT CMorvaneProvider::_FiniObjects() {
    logInfoMsg(m_hLog, "CMorvaneProvider::_FiniObjects()");
    // Lets an operation in progress end before the library goes away.
    HRESULT hr = Lock(PROVIDER_UNLOAD_WAIT_MS);
    if (SUCCEEDED(hr)) {
        // The subsystems and their children hold references on each other; unloading breaks that.
        ReleaseSubSystems(this);
        Unlock();
    }
    return hr;
}

HRESULT CMorvaneProvider::_StartEventThread() {
    logInfoMsg(m_hLog, "CMorvaneProvider::_StartEventThread()");
    return S_OK;
}

HRESULT CMorvaneProvider::_StopEventThread() {
    logInfoMsg(m_hLog, "CMorvaneProvider::_StopEventThread()");
    return S_OK;
}

HRESULT CMorvaneProvider::Lock(DWORD dwTimeout) {
    logInfoMsg(m_hLog, "CMorvaneProvider::Lock(0x%X)", (unsigned)dwTimeout);
    if (!m_hMutex || m_bLockClosed.load()) return E_POINTER;
    if (m_hMutex->Wait(dwTimeout) != WAIT_OBJECT_0) {
        logSysErrMsg(m_hLog, "CMorvaneProvider::Lock(), WaitForSingleObject() failed");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CMorvaneProvider::Unlock() {
    logInfoMsg(m_hLog, "CMorvaneProvider::Unlock()");
    if (!m_hMutex) return E_POINTER;
    if (!m_hMutex->Release()) {
        logSysErrMsg(m_hLog, "CMorvaneProvider::Unlock(), ReleaseMutex() failed");
        return E_FAIL;
    }
    // An unloading that could not wait for this holder ends at its outermost release.
    if (m_bFinishAtUnlock.load() && !m_hMutex->OwnedByCurrentThread() && m_bFinishAtUnlock.exchange(false)) {
        logInfoMsg(m_hLog, "CMorvaneProvider::Unlock(), the holder the unloading waited for has let go: unloading ends");
        // The tree's references on the provider go with it; the caller of a subsystem's method
        // holds none of its own. Nothing of this object is touched after the last release.
        GetVdsUnknown()->AddRef();
        _FinishUnload();
        GetVdsUnknown()->Release();
    }
    return S_OK;
}

HRESULT CMorvaneProvider::ReInitializeR7(DWORD dwDelay) {
    static const char kName[] = "CMorvaneProvider::ReInitializeR7";
    TraceEnter(kName);
    DWORD status = r7_scanForExistingDevice(dwDelay);
    if (status == 0) status = r7_discover(0);
    const HRESULT hr = StatusToHResult(status, E_FAIL);
    TraceExit(kName, hr);
    return hr;
}

STDMETHODIMP CMorvaneProvider::GetProperties(VDS_PROVIDER_PROP* pProviderProp) {
    logInfoMsg(m_hLog, "CMorvaneProvider::GetProperties()");
    if (pProviderProp == nullptr) return E_POINTER;
    std::memset(pProviderProp, 0, sizeof(*pProviderProp));
    HRESULT hr = Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    pProviderProp->pwszName = CopyText(kProviderName);
    pProviderProp->pwszVersion = CopyText(kProviderVersion);
    if (pProviderProp->pwszName == nullptr || pProviderProp->pwszVersion == nullptr) {
        hr = E_OUTOFMEMORY;
        CoTaskMemFree(pProviderProp->pwszName);
        CoTaskMemFree(pProviderProp->pwszVersion);
        pProviderProp->pwszName = nullptr;
        pProviderProp->pwszVersion = nullptr;
    } else {
        pProviderProp->id = MORVANE_PROVIDER_ID;
        pProviderProp->guidVersionId = MORVANE_PROVIDER_VERSION_ID;
        pProviderProp->type = VDS_PT_HARDWARE;
        pProviderProp->ulFlags = 0;
        pProviderProp->ulStripeSizeFlags = 0;
        pProviderProp->sRebuildPriority = 0;
    }
    Unlock();
    return hr;
}
