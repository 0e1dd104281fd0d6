// The provider's registry of every object of the tree by VDS object id, and the building of
// enumerators over object maps.
#include <new>

#include "enumerator.h"
#include "provider.h"

// Stores a copy of *pEntry, so the caller's record may go out of scope afterwards. The pointer
// inside it is not kept alive by the registry, so an object has to be taken out with RemoveObject
// before it is destroyed.
HRESULT CMorvaneProvider::AddObject(VDS_OBJECT_ID id, const ObjectTypeAndPtr* pEntry) {
    logInfoMsg(m_hLog, "CMorvaneProvider::AddObject()");
    if (pEntry == nullptr) return E_POINTER;
    // The id's text only for a trace that writes it.
    if (m_hLog != 0) {
        char text[GUID_TEXT_SIZE];
        FormatGuid(text, &id);
        logInfoMsg(m_hLog, "    obj type %d, guid %s", (int)pEntry->type, text);
    }
    try {
        // emplace leaves an entry already present under this id as it is, and the method still
        // returns S_OK: the first object registered stays the one found.
        m_Objects.emplace(id, *pEntry);
    } catch (const std::bad_alloc&) {
        logErrMsg(m_hLog, R7_STATUS_NO_MEMORY, "    AddObject() out of memory");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CMorvaneProvider::RemoveObject(VDS_OBJECT_ID id) {
    logInfoMsg(m_hLog, "CMorvaneProvider::RemoveObject()");
    if (m_hLog != 0) {
        char text[GUID_TEXT_SIZE];
        FormatGuid(text, &id);
        logInfoMsg(m_hLog, "    guid %s", text);
    }
    // Erasing by key makes an id that is not registered a harmless no-op.
    m_Objects.erase(id);
}

STDMETHODIMP CMorvaneProvider::GetObject(VDS_OBJECT_ID ObjectId, VDS_OBJECT_TYPE type, IUnknown** ppObjectUnk) {
    logInfoMsg(m_hLog, "CMorvaneProvider::GetObject()");
    char text[GUID_TEXT_SIZE];
    FormatGuid(text, &ObjectId);
    logInfoMsg(m_hLog, "    obj type %d guid %s", (int)type, text);
    if (ppObjectUnk == nullptr) return E_POINTER;
    if (!IsR7ObjectType(type)) return E_INVALIDARG;
    // Held from the lookup until the caller's reference is taken, so that work on the tree under
    // the same lock cannot remove the object in between.
    HRESULT hr = Lock(PROVIDER_LOCK_INFINITE);
    if (FAILED(hr)) return hr;
    *ppObjectUnk = nullptr;
    auto it = m_Objects.find(ObjectId);
    // An object that is registered but no longer linked into the tree is answered like an unknown
    // id. The null test has to come before the IsInTree call.
    if (it == m_Objects.end() || it->second.type != type || it->second.ptr == nullptr || !it->second.ptr->IsInTree()) {
        hr = VDS_E_OBJECT_NOT_FOUND;
    } else {
        *ppObjectUnk = GetObjectIUnknown(&it->second);
        if (*ppObjectUnk == nullptr) hr = E_UNEXPECTED;
    }
    Unlock();
    return hr;
}

// Common lookup behind GetDrive and GetLun. The type comparison is what makes the static_cast in
// GetTyped valid. Unlike GetObject, it does not ask IsInTree, so a registered object outside the
// tree is still returned.
HRESULT CMorvaneProvider::FindRegistered(const char* traceLine, VDS_OBJECT_ID id, VDS_OBJECT_TYPE type,
                                         CMorvaneBase** ppObject) {
    logInfoMsg(m_hLog, "%s", traceLine);
    char text[GUID_TEXT_SIZE];
    FormatGuid(text, &id);
    logInfoMsg(m_hLog, "    guid %s", text);
    // Tested only after the trace lines: GetTyped passes null on purpose when its own out pointer
    // is null, to have the call logged.
    if (ppObject == nullptr) return E_POINTER;
    *ppObject = nullptr;
    auto it = m_Objects.find(id);
    if (it == m_Objects.end() || it->second.type != type || it->second.ptr == nullptr) return VDS_E_OBJECT_NOT_FOUND;
    it->second.ptr->GetVdsUnknown()->AddRef();
    *ppObject = it->second.ptr;
    return S_OK;
}

IUnknown* CMorvaneProvider::GetObjectIUnknown(const ObjectTypeAndPtr* pEntry) {
    logInfoMsg(m_hLog, "CMorvaneProvider::GetObjectIUnknown() - obj type %d", pEntry ? (int)pEntry->type : 0);
    if (pEntry == nullptr || pEntry->ptr == nullptr || !IsR7ObjectType(pEntry->type)) {
        logInfoMsg(m_hLog, "CMorvaneProvider::GetObjectIUnknown() hResult=%d", 0);
        return nullptr;
    }
    // Everything handed to the disk service is described in the trace, drives and plexes aside.
    if (pEntry->type == VDS_OT_SUB_SYSTEM || pEntry->type == VDS_OT_CONTROLLER || pEntry->type == VDS_OT_LUN)
        pEntry->ptr->LogObject();
    IUnknown* unknown = nullptr;
    // QueryInterface adds the reference the caller receives; GetVdsUnknown only casts and adds
    // none.
    const HRESULT hr = pEntry->ptr->GetVdsUnknown()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown));
    logInfoMsg(m_hLog, "CMorvaneProvider::GetObjectIUnknown() hResult=%d", (int)hr);
    return SUCCEEDED(hr) ? unknown : nullptr;
}

// The result is all or nothing: one entry that fails discards the whole enumerator. A null map
// gives an empty enumerator and S_OK.
HRESULT CMorvaneProvider::QueryR7Objects(CPrvR7ObjectMap* pMap, IEnumVdsObject** ppEnum) {
    logInfoMsg(m_hLog, "CMorvaneProvider::QueryR7Objects()");
    if (ppEnum == nullptr) return E_POINTER;
    *ppEnum = nullptr;
    CComObject<CMorvaneEnumerator>* enumerator = nullptr;
    HRESULT hr = CComObject<CMorvaneEnumerator>::CreateInstance(&enumerator);
    if (FAILED(hr) || enumerator == nullptr) {
        hr = E_OUTOFMEMORY;
    } else {
        // CreateInstance hands the object over with a reference count of zero. This reference
        // passes to the caller on success, and releasing it on failure destroys the enumerator.
        enumerator->AddRef();
        if (pMap != nullptr) {
            for (auto& [key, entry] : *pMap) {
                IUnknown* unknown = GetObjectIUnknown(&entry);
                if (unknown == nullptr) {
                    hr = E_UNEXPECTED;
                    break;
                }
                hr = enumerator->Append(unknown);
                // Gives back the reference from GetObjectIUnknown before hr is tested, so a failed
                // Append does not leak it.
                unknown->Release();
                if (FAILED(hr)) break;
            }
        }
        if (SUCCEEDED(hr)) {
            enumerator->Reset();
            *ppEnum = enumerator;
        } else {
            enumerator->Release();
        }
    }
    logInfoMsg(m_hLog, "CMorvaneProvider::QueryR7Objects() returns %d", (int)hr);
    return hr;
}
