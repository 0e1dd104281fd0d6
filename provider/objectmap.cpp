/*
 * Releases, copies and re-keys maps of tree objects while keeping one counted reference per stored
 * object. Cloning relies on ReleaseR7ObjectMap() to undo a half-built copy. Nothing here takes a
 * lock, so a shared map must be kept still by the caller.
 */
#include "objectmap.h"

#include <new>

#include "base.h"

void ReleaseR7ObjectMap(CPrvR7ObjectMap** ppMap) {
    if (ppMap == nullptr || *ppMap == nullptr) return;
    // The caller's pointer is cleared before the releases, so code run by a last Release() cannot
    // reach the dying map through it.
    CPrvR7ObjectMap* map = *ppMap;
    *ppMap = nullptr;
    for (auto& [key, entry] : *map) {
        if (IsR7ObjectType(entry.type) && entry.ptr != nullptr) entry.ptr->GetVdsUnknown()->Release();
    }
    delete map;
}

HRESULT CloneR7ObjectMap(CPrvR7ObjectMap** ppCopy, CPrvR7ObjectMap* pSource) {
    if (pSource == nullptr) return E_POINTER;
    if (ppCopy == nullptr) return E_POINTER;
    auto* copy = new (std::nothrow) CPrvR7ObjectMap;
    if (copy == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    try {
        for (auto& [key, entry] : *pSource) {
            // Type 0 entries are refused: copying pList would give one inner map two owners.
            if (!IsR7ObjectType(entry.type)) {
                hr = E_UNEXPECTED;
                break;
            }
            // The reference belongs to the copy only once the entry is in it.
            if (!copy->emplace(key, entry).second) {
                hr = E_FAIL;
                break;
            }
            if (entry.ptr != nullptr) entry.ptr->GetVdsUnknown()->AddRef();
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr)) {
        ReleaseR7ObjectMap(&copy);
        return hr;
    }
    *ppCopy = copy;
    return S_OK;
}

HRESULT AdjustR7ObjectInMap(CPrvR7ObjectMap* pMap, unsigned oldKey, unsigned newKey) {
    if (oldKey == newKey) return S_OK;
    if (pMap == nullptr) return E_POINTER;
    auto old = pMap->find(oldKey);
    if (old == pMap->end()) return E_UNEXPECTED;
    // A taken key would drop the entry together with the reference it holds; keep it where it is.
    if (pMap->count(newKey) != 0) return E_FAIL;
    // Extracting moves the node itself, so re-keying 5 to 9 allocates nothing and leaves the
    // reference count alone.
    auto node = pMap->extract(old);
    node.key() = newKey;
    pMap->insert(std::move(node));
    return S_OK;
}

void ReleaseMapDriveList(CPrvR7ObjectMap** ppMap) {
    logInfoMsg(g_hLog, "ReleaseMapDriveList()");
    if (ppMap == nullptr || *ppMap == nullptr) return;
    CPrvR7ObjectMap* map = *ppMap;
    *ppMap = nullptr;
    for (auto& [key, entry] : *map) ReleaseR7ObjectMap(&entry.pList);
    delete map;
}
