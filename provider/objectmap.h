// Ordered maps from a library id to an object of the tree.
//
// An entry whose type is one of the five object types (30..34) holds one reference on its
// object, counted through CMorvaneBase::GetVdsUnknown(). Whoever puts an object in adds a
// reference (or hands one over); whoever takes an entry out releases it or takes it over.
// A map returned by a function is heap-allocated and is disposed of with ReleaseR7ObjectMap.
// In a map of drive lists the type is 0 and pList is an owned inner map.
#pragma once

#include <map>

#include <vds/vds.h>

#include "export.h"

class CMorvaneBase;
class CPrvR7ObjectMap;

struct ObjectTypeAndPtr {
    VDS_OBJECT_TYPE type;
    union {
        CMorvaneBase* ptr;        // the object, for the five object types
        CPrvR7ObjectMap* pList;   // the inner map, in a map of drive lists (type 0)
    };
};

class CPrvR7ObjectMap : public std::map<unsigned, ObjectTypeAndPtr> {
public:
    using std::map<unsigned, ObjectTypeAndPtr>::map;
};

// True for the types whose entries hold a counted reference.
inline bool IsR7ObjectType(VDS_OBJECT_TYPE type) {
    return type == VDS_OT_SUB_SYSTEM || type == VDS_OT_CONTROLLER || type == VDS_OT_DRIVE ||
           type == VDS_OT_LUN || type == VDS_OT_LUN_PLEX;
}

// Releases every object reference, frees the map and sets *ppMap to null. Null-safe.
MV_EXPORT void ReleaseR7ObjectMap(CPrvR7ObjectMap** ppMap);
// New heap copy of pSource with one more reference on each object; *ppCopy untouched on failure.
MV_EXPORT HRESULT CloneR7ObjectMap(CPrvR7ObjectMap** ppCopy, CPrvR7ObjectMap* pSource);
// Moves the entry of oldKey to newKey; references are not touched. E_UNEXPECTED when oldKey
// is absent, E_FAIL when newKey is taken (the entry then stays under oldKey).
MV_EXPORT HRESULT AdjustR7ObjectInMap(CPrvR7ObjectMap* pMap, unsigned oldKey, unsigned newKey);
// Releases a map of drive lists: every inner map with ReleaseR7ObjectMap, then the outer one.
MV_EXPORT void ReleaseMapDriveList(CPrvR7ObjectMap** ppMap);
