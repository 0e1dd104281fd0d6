// The one IEnumVdsObject of the system: an ordered list of IUnknown pointers (one reference
// each, duplicates allowed) with a current position. Filled by one thread before it is handed
// out; calls on one enumerator are not made safe against each other.
//
// Create with CComObject<CMorvaneEnumerator>::CreateInstance (count 0), AddRef, Append the
// objects, Reset, hand it out with its one reference.
#pragma once

#include <list>

#include <comrt/atl.h>
#include <vds/vds.h>

#include "export.h"

class MV_EXPORT CMorvaneEnumerator : public CComObjectRootEx<CComMultiThreadModel>,
                                     public IEnumVdsObject {
public:
    CMorvaneEnumerator();
    ~CMorvaneEnumerator();

    BEGIN_COM_MAP(CMorvaneEnumerator)
    COM_INTERFACE_ENTRY(IEnumVdsObject)
    END_COM_MAP()

    // IEnumVdsObject
    STDMETHOD(Next)(ULONG celt, IUnknown** ppObjectArray, ULONG* pcFetched) override;
    STDMETHOD(Skip)(ULONG celt) override;
    STDMETHOD(Reset)() override;
    STDMETHOD(Clone)(IEnumVdsObject** ppEnum) override;

    HRESULT Append(IUnknown* pUnknown);   // adds a reference; the position does not move
    void Clear();                         // releases every element
    void Remove(IUnknown* pUnknown);      // every occurrence, releasing each; then Reset
    void RemoveLast();                    // the caller takes over the last element's reference
    void SetPositionToLast();
    unsigned size();

private:
    std::list<IUnknown*> m_List;
    std::list<IUnknown*>::iterator m_Position;
    GUID m_Id;
};
