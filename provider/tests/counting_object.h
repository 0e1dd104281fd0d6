// A tree object for tests: counts its references and its LogObject calls, and never deletes
// itself, so a test can check that every AddRef has its Release.
#pragma once

#include <atomic>

#include "base.h"

class CountingObject : public CMorvaneBase, public IUnknown {
public:
    explicit CountingObject(VDS_OBJECT_TYPE type = VDS_OT_LUN, GUID id = GUID_NULL)
        : CMorvaneBase(type), m_id(id) {}

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_refs; }
    STDMETHOD_(ULONG, Release)() override { return --m_refs; }

    void LogObject() override { ++m_logged; }
    const VDS_OBJECT_ID* GetObjectId() override { return &m_id; }
    IUnknown* GetVdsUnknown() override { return static_cast<IUnknown*>(this); }

    long refs() const { return m_refs; }
    int logged() const { return m_logged; }

private:
    GUID m_id;
    std::atomic<long> m_refs{0};
    std::atomic<int> m_logged{0};
};

inline GUID MakeGuid(uint32_t data1) { return GUID{data1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}; }
