// The one IEnumVdsObject of the system: an ordered list of IUnknown pointers (one reference
// each, duplicates allowed) with a current position. Filled by one thread before it is handed
// out; the caller may then share it among its threads (it is free-threaded), so every call
// takes the enumerator's own lock: two threads' Next hand out each element once.
//
// Create with CComObject<CMorvaneEnumerator>::CreateInstance (count 0), AddRef, Append the
// objects, Reset, hand it out with its one reference.
#pragma once

#include <list>
#include <mutex>

#include <comrt/atl.h>
#include <vds/vds.h>

#include "export.h"

class CMorvaneEnumerator : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IEnumVdsObject {
public:
    // The members below (and no more of the class) are the module's exports.
    MV_EXPORT CMorvaneEnumerator();
    MV_EXPORT ~CMorvaneEnumerator();

    BEGIN_COM_MAP(CMorvaneEnumerator)
    COM_INTERFACE_ENTRY(IEnumVdsObject)
    END_COM_MAP()

    // IEnumVdsObject
    MV_EXPORT STDMETHOD(Next)(ULONG celt, IUnknown** ppObjectArray, ULONG* pcFetched) override;
    MV_EXPORT STDMETHOD(Skip)(ULONG celt) override;
    MV_EXPORT STDMETHOD(Reset)() override;
    MV_EXPORT STDMETHOD(Clone)(IEnumVdsObject** ppEnum) override;

    MV_EXPORT HRESULT Append(IUnknown* pUnknown);   // adds a reference; the position does not move
    MV_EXPORT void Clear();                         // releases every element
    MV_EXPORT void Remove(IUnknown* pUnknown);      // every occurrence, releasing each; then Reset
    MV_EXPORT void RemoveLast();                    // the caller takes over the last element's reference
    MV_EXPORT void SetPositionToLast();
    MV_EXPORT unsigned size();

private:
    std::mutex m_lock;  // the list and the position
    std::list<IUnknown*> m_List;
    std::list<IUnknown*>::iterator m_Position;
    GUID m_Id;
};
