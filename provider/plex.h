// A plex of a LUN: the whole LUN, or one side of a mirror, with the drive extents it is made of.
#pragma once

#include <comrt/atl.h>
#include <vds/vds.h>

#include "base.h"

class CMorvaneProvider;
class CMorvaneLun;

class CMorvaneLunPlex : public CMorvaneBase, public IVdsLunPlex, public CComObjectRootEx<CComMultiThreadModel> {
public:
    CMorvaneLunPlex();
    ~CMorvaneLunPlex() override;

    BEGIN_COM_MAP(CMorvaneLunPlex)
    COM_INTERFACE_ENTRY(IVdsLunPlex)
    END_COM_MAP()

    // CMorvaneBase
    const VDS_OBJECT_ID* GetObjectId() override { return &m_prop.id; }
    IUnknown* GetVdsUnknown() override { return static_cast<IVdsLunPlex*>(this); }
    // One of its LUN's plexes, and the LUN in the tree.
    bool IsInTree() override;

    // Called by the LUN inside its Update (under the provider lock). pEntry is the LD's
    // LogDrvInArray entry in its disk-array configuration.
    HRESULT Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* provider, CMorvaneLun* lun, USHORT index,
                       const BYTE* pEntry);
    HRESULT Update(const BYTE* pEntry);
    HRESULT Dispose();

    static void MapType_MorvaneToVDS(const BYTE* pEntry, VDS_LUN_PLEX_PROP* prop);
    static void MapStatusHealth_MorvaneToVDS(const BYTE* pEntry, VDS_LUN_PLEX_PROP* prop);

    USHORT GetIndex() const { return m_index; }
    USHORT GetExtentCount() const { return m_nExtents; }
    const VDS_DRIVE_EXTENT* GetExtents() const { return m_pExtents; }

    // IVdsLunPlex
    STDMETHOD(GetProperties)(VDS_LUN_PLEX_PROP* pPlexProp) override;
    STDMETHOD(GetLun)(IVdsLun** ppLun) override;
    STDMETHOD(QueryExtents)(VDS_DRIVE_EXTENT** ppExtentArray, LONG* plNumberOfExtents) override;
    STDMETHOD(QueryHints)(VDS_HINTS* pHints) override;
    STDMETHOD(ApplyHints)(VDS_HINTS* pHints) override;

protected:
    CMorvaneProvider* m_pProvider;
    CMorvaneLun* m_pLun;
    VDS_LUN_PLEX_PROP m_prop;
    USHORT m_index;
    USHORT m_nExtents;
    VDS_DRIVE_EXTENT* m_pExtents;

    HRESULT _InitializeExtents(const BYTE* pEntry);
    void _SetSizes(const BYTE* pEntry);
    HRESULT _InitExtentsForMirror(const BYTE* pEntry);
    HRESULT _InitExtentsForHybridMirror(const BYTE* pEntry);
    HRESULT _InitExtentsForOther(const BYTE* pEntry);
    // Fills extent i from an axle component; fails as the subsystem's drive lookup fails.
    HRESULT _SetExtentFromComponent(USHORT i, const BYTE* pComponent);
    // Takes the provider lock when there is a provider; false when taking it failed.
    HRESULT _Lock();
    void _Unlock();
};
