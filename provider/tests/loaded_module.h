// The built module, loaded the way the host loads it.
#pragma once

#include <gtest/gtest.h>

#include <comrt/win.h>
#include <vds/vds.h>

// Owns the module handle, so copying is disabled: two owners would free it twice. After a failed
// load the entry points stay null, and ok() must be checked before any of them is called.
class LoadedModule {
public:
    explicit LoadedModule(const char* path) {
        m_module = LoadLibraryA(path);
        if (m_module == nullptr) return;
        m_getClassObject = reinterpret_cast<PFN_DLLGETCLASSOBJECT>(GetProcAddress(m_module, "DllGetClassObject"));
        m_canUnloadNow = reinterpret_cast<PFN_DLLCANUNLOADNOW>(GetProcAddress(m_module, "DllCanUnloadNow"));
    }
    ~LoadedModule() { Free(); }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    bool ok() const { return m_module != nullptr && m_getClassObject != nullptr && m_canUnloadNow != nullptr; }
    HMODULE handle() const { return m_module; }

    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** ppv) { return m_getClassObject(clsid, iid, ppv); }
    HRESULT CanUnloadNow() { return m_canUnloadNow(); }

    template <class Fn>
    Fn Proc(const char* name) {
        // The cast is not checked against the export's real signature. A missing name gives null,
        // and a pointer obtained here is valid only until Free.
        return reinterpret_cast<Fn>(GetProcAddress(m_module, name));
    }

    // FreeLibrary runs the detach (and with it closes the trace log).
    void Free() {
        if (m_module != nullptr) {
            FreeLibrary(m_module);
            // Clearing the handle makes a second Free, or the destructor after it, do nothing.
            m_module = nullptr;
        }
    }

private:
    HMODULE m_module = nullptr;
    PFN_DLLGETCLASSOBJECT m_getClassObject = nullptr;
    PFN_DLLCANUNLOADNOW m_canUnloadNow = nullptr;
};

// A callback object for OnLoad that counts its references.
class CountingCallback : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    // Reaching zero deletes nothing, because the test owns the object and reads the count after
    // the provider has let go.
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }
    long refs() const { return m_refs; }

private:
    long m_refs = 1;  // the test's own
};
