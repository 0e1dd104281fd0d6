/*
 * Keeps an ordered list of counted COM pointers and hands them out in batches from a movable
 * position. The owner appends its objects and then calls Reset, because appending leaves a new
 * list's position at the end, where Next finds nothing. The list and the position change together
 * under m_lock, which is not recursive: a method that holds it must not call another locking
 * method on the same object.
 */
#include "enumerator.h"

#include <new>

#include <comrt/win.h>

#include "base.h"

CMorvaneEnumerator::CMorvaneEnumerator() : m_Position(m_List.end()), m_Id{} {
    CoCreateGuid(&m_Id);
    char text[GUID_TEXT_SIZE];
    FormatGuid(text, &m_Id);
    logInfoMsg(g_hLog, "CMorvaneEnumerator::CMorvaneEnumerator() OID:%s", text);
}

CMorvaneEnumerator::~CMorvaneEnumerator() {
    char text[GUID_TEXT_SIZE];
    FormatGuid(text, &m_Id);
    logInfoMsg(g_hLog, "CMorvaneEnumerator::~CMorvaneEnumerator() OID:%s", text);
    std::lock_guard<std::mutex> guard(m_lock);
    for (IUnknown* element : m_List) element->Release();
    m_List.clear();
}

// Each pointer handed out carries a reference of its own, which the caller releases. With two
// elements left, Next(5) fetches both and returns S_FALSE, while Next(2) returns S_OK although it
// also reaches the end.
STDMETHODIMP CMorvaneEnumerator::Next(ULONG celt, IUnknown** ppObjectArray, ULONG* pcFetched) {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::Next()");
    if (ppObjectArray == nullptr || pcFetched == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *pcFetched = 0;
    if (m_Position == m_List.end()) return S_FALSE;
    ULONG fetched = 0;
    while (fetched < celt && m_Position != m_List.end()) {
        (*m_Position)->AddRef();
        ppObjectArray[fetched++] = *m_Position;
        ++m_Position;
    }
    *pcFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

// With three elements left, Skip(3) lands on the end and returns S_OK; Skip(4) stops at the same
// place but returns S_FALSE.
STDMETHODIMP CMorvaneEnumerator::Skip(ULONG celt) {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::Skip()");
    std::lock_guard<std::mutex> guard(m_lock);
    if (celt == 0) return S_OK;
    if (m_Position == m_List.end()) return S_FALSE;
    for (ULONG skipped = 0; skipped < celt; ++skipped) {
        if (m_Position == m_List.end()) return S_FALSE;
        ++m_Position;
    }
    return S_OK;
}

STDMETHODIMP CMorvaneEnumerator::Reset() {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::Reset()");
    std::lock_guard<std::mutex> guard(m_lock);
    m_Position = m_List.begin();
    return S_OK;
}

STDMETHODIMP CMorvaneEnumerator::Clone(IEnumVdsObject** ppEnum) {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::Clone()");
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    std::lock_guard<std::mutex> guard(m_lock);
    CComObject<CMorvaneEnumerator>* copy = nullptr;
    HRESULT hr = CComObject<CMorvaneEnumerator>::CreateInstance(&copy);
    if (FAILED(hr) || copy == nullptr) return E_OUTOFMEMORY;
    // The new object starts with a count of 0. This reference goes to the caller on success; on
    // failure, releasing it destroys the copy along with the elements appended so far.
    copy->AddRef();
    for (auto it = m_List.begin(); it != m_List.end(); ++it) {
        hr = copy->Append(*it);
        if (FAILED(hr)) break;
        // Iterators are compared, not pointers, since the same object may be listed twice. For A,
        // B, C standing at B, the copy's position is set once B is appended and stays there when C
        // follows.
        if (it == m_Position) copy->SetPositionToLast();
    }
    if (FAILED(hr)) {
        copy->Release();
        return hr;
    }
    // Appending leaves a new enumerator at its end, which is where an exhausted original stands.
    *ppEnum = copy;
    return S_OK;
}

HRESULT CMorvaneEnumerator::Append(IUnknown* pUnknown) {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::Append()");
    if (pUnknown == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    const bool atEnd = m_Position == m_List.end();
    try {
        m_List.push_back(pUnknown);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Counted only after push_back succeeded, so running out of memory leaves no stray reference.
    pUnknown->AddRef();
    // An enumerator at its end stays at its end: the new element comes after the position.
    if (atEnd) m_Position = m_List.end();
    return S_OK;
}

void CMorvaneEnumerator::Clear() {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::Clear()");
    std::lock_guard<std::mutex> guard(m_lock);
    for (IUnknown* element : m_List) element->Release();
    m_List.clear();
    m_Position = m_List.end();
}

void CMorvaneEnumerator::Remove(IUnknown* pUnknown) {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::Remove()");
    if (pUnknown == nullptr) return;
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_List.begin(); it != m_List.end();) {
        if (*it == pUnknown) {
            (*it)->Release();
            it = m_List.erase(it);
        } else {
            ++it;
        }
    }
    // The element under the position may have been erased, which invalidates its iterator, so the
    // position restarts at the front even if nothing matched.
    m_Position = m_List.begin();
}

void CMorvaneEnumerator::RemoveLast() {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::RemoveLast()");
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_List.empty()) return;
    // No Release here: the list's reference passes to the caller, who must already hold the
    // pointer, as it is not returned.
    m_List.pop_back();
    m_Position = m_List.begin();
}

void CMorvaneEnumerator::SetPositionToLast() {
    logInfoMsg(g_hLog, "CMorvaneEnumerator::SetPositionToLast()");
    std::lock_guard<std::mutex> guard(m_lock);
    m_Position = m_List.empty() ? m_List.end() : std::prev(m_List.end());
}

unsigned CMorvaneEnumerator::size() {
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<unsigned>(m_List.size());
}
