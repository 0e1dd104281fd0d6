// The LUN's side of its plexes: one plex, or two for a mirror, built from the LD's entry in its
// disk-array configuration.
#include "lun.h"

#include <cstring>
#include <new>

#include <arraylib/errlog.h>
#include <comrt/win.h>

#include "pass_reads.h"
#include "plex.h"
#include "provider.h"

HRESULT CMorvaneLun::_InitLunPlexes() {
    logInfoMsg(m_hLog, "CMorvaneLun::_InitLunPlexes() Lun %d", GetLunId());
    CDiskArrayReply reply;
    const BYTE* entry = nullptr;
    HRESULT hr = _GetLunConfig(reply, &entry);
    if (SUCCEEDED(hr)) hr = _CreateLunPlexes(entry, NumberOfPlexes());
    return hr;
}

HRESULT CMorvaneLun::_RefreshLunPlexes() {
    TraceEnter("CMorvaneLun::_RefreshLunPlexes");
    CDiskArrayReply reply;
    const BYTE* entry = nullptr;
    HRESULT hr = _GetLunConfig(reply, &entry);
    if (SUCCEEDED(hr)) {
        const USHORT wanted = NumberOfPlexes();
        if (wanted != m_Plexes.size()) {
            _FiniLunPlexes();
            hr = _CreateLunPlexes(entry, wanted);
        } else if (entry == nullptr) {
            hr = E_INVALIDARG;
        } else {
            for (auto& item : m_Plexes) {
                if (FAILED(hr)) break;
                if (item.second.ptr != nullptr) hr = static_cast<CMorvaneLunPlex*>(item.second.ptr)->Update(entry);
            }
        }
    }
    TraceExit("CMorvane::_RefreshLunPlexes", hr);
    return hr;
}

HRESULT CMorvaneLun::_CreateLunPlexes(const BYTE* pEntry, USHORT count) {
    TraceEnter("CMorvaneLun::_CreateLunPlexes");
    HRESULT hr = S_OK;
    for (USHORT index = 0; index < count && SUCCEEDED(hr); ++index) {
        GUID id;
        hr = CoCreateGuid(&id);
        if (FAILED(hr)) break;
        CComObject<CMorvaneLunPlex>* plex = nullptr;
        hr = CComObject<CMorvaneLunPlex>::CreateInstance(&plex);
        if (SUCCEEDED(hr) && plex == nullptr) hr = E_OUTOFMEMORY;
        if (FAILED(hr)) break;
        // The creation reference keeps the plex alive through its Initialize.
        plex->AddRef();
        hr = plex->Initialize(&id, m_pProvider, this, index, pEntry);
        if (SUCCEEDED(hr)) {
            // The creation reference becomes the map's.
            hr = AddPlexToMap(plex);
            if (hr == S_OK && m_Plexes.find(index)->second.ptr != plex) hr = E_UNEXPECTED;
            if (hr != S_OK) {
                plex->Release();
                if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
            }
        } else {
            plex->Release();
        }
    }
    TraceExit("CMorvane::_CreateLunPlexes", hr);
    return hr;
}

HRESULT CMorvaneLun::AddPlexToMap(CMorvaneLunPlex* pPlex) {
    logInfoMsg(m_hLog, "CMorvaneLun::AddPlexToMap() Lun %d", GetLunId());
    if (pPlex == nullptr) return E_INVALIDARG;
    ObjectTypeAndPtr value;
    value.type = VDS_OT_LUN_PLEX;
    value.ptr = pPlex;
    try {
        if (m_Plexes.insert({pPlex->GetIndex(), value}).second) ++m_nPlexRefs;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CMorvaneLun::_FiniLunPlexes() {
    TraceEnter("CMorvaneLun::_FiniLunPlexes");
    // The map is emptied before any plex goes, so that a plex letting go of this LUN finds it
    // without plexes and never starts a second release of them.
    CPrvR7ObjectMap plexes;
    plexes.swap(m_Plexes);
    m_nPlexRefs = 0;
    for (auto& item : plexes)
        if (item.second.ptr != nullptr) item.second.ptr->GetVdsUnknown()->Release();
    plexes.clear();
    TraceExit("CMorvane::_FiniLunPlexes", S_OK);
    return S_OK;
}

HRESULT CMorvaneLun::QueryPlexes(IEnumVdsObject** pp) {
    logInfoMsg(m_hLog, "CMorvaneLun::QueryPlexes() Lun %d", GetLunId());
    if (pp == nullptr) return E_POINTER;
    if (m_pProvider == nullptr) return E_UNEXPECTED;
    // A refresh may re-create the plexes meanwhile; read the map under the provider lock.
    CMorvaneProvider* provider = m_pProvider;
    HRESULT hr = provider->Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    hr = provider->QueryR7Objects(&m_Plexes, pp);
    provider->Unlock();
    return hr;
}
