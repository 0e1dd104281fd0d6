// One RAID controller of a subsystem, with its two Fibre Channel ports.
//
// The subsystem creates one per CtrlInfo record, refreshes it from every new record and
// recognises it again by its WWN, whatever id the library gives it. The controller refuses
// every command that would change it and reports every LUN of its subsystem as associated.
// Ports are not objects of their own: their properties live here.
#pragma once

#include <atomic>

#include <comrt/atl.h>
#include <vds/vds.h>

#include "base.h"

class CMorvaneProvider;
class CMorvaneSubSystem;

// The part of a CtrlInfo record the controller keeps.
inline constexpr unsigned CTRL_INFO_KEEP_SIZE = 1048;
// Replies of the controller queries.
inline constexpr unsigned CTRL_INFO_BUFFER_SIZE = 0x458;
inline constexpr unsigned CTRL_REVISION_BUFFER_SIZE = 0xD0;
inline constexpr unsigned FC_PORT_INFO_BUFFER_SIZE = 0x268;
inline constexpr unsigned CTRL_PORT_COUNT = 2;

class CMorvaneController : public CComObjectRootEx<CComMultiThreadModel>,
                           public CMorvaneBase,
                           public IVdsController {
public:
    CMorvaneController();
    ~CMorvaneController();

    BEGIN_COM_MAP(CMorvaneController)
    COM_INTERFACE_ENTRY(IVdsController)
    END_COM_MAP()

    // CMorvaneBase
    void LogObject() override;
    const VDS_OBJECT_ID* GetObjectId() override { return &m_prop.id; }
    IUnknown* GetVdsUnknown() override { return static_cast<IVdsController*>(this); }
    // Still its subsystem's controller under its id (a refresh may have let it go).
    bool IsInTree() override;

    // IVdsController
    STDMETHOD(GetProperties)(VDS_CONTROLLER_PROP* pControllerProp) override;
    STDMETHOD(GetSubSystem)(IVdsSubSystem** ppSubSystem) override;
    STDMETHOD(GetPortProperties)(SHORT sPortNumber, VDS_PORT_PROP* pPortProp) override;
    STDMETHOD(FlushCache)() override;
    STDMETHOD(InvalidateCache)() override;
    STDMETHOD(Reset)() override;
    STDMETHOD(QueryAssociatedLuns)(IEnumVdsObject** ppEnum) override;
    STDMETHOD(SetStatus)(VDS_CONTROLLER_STATUS status) override;

    // The subsystem's side; called under the provider lock.
    HRESULT Initialize(const VDS_OBJECT_ID* id, CMorvaneProvider* pProvider, CMorvaneSubSystem* pSubSystem,
                       const BYTE* ctrlInfo);
    HRESULT Update(const BYTE* ctrlInfo, BOOL bInit);
    // 0 when the record names this controller (same WWN), 1 otherwise.
    DWORD IsSameController(const BYTE* ctrlInfo);
    HRESULT Dispose();

    // The library's id of the controller (the subsystem's map key).
    WORD ControllerId() const;
    // Four-digit revision text, empty when it could not be read.
    const char* Revision() const { return m_szRevision; }

    // Ports.
    HRESULT GetFCPortProperties(SHORT sPortNumber, VDS_PORT_PROP* pPortProp, BOOL bUpdateOnly);
    HRESULT _InitPortProperties();
    HRESULT _RefreshPortProperties();
    HRESULT _FiniPortProperties();

    // Port state of the library to the VDS port status.
    static VDS_PORT_STATUS MapPortState(BYTE state);

private:
    void _BuildRevision();
    // Takes the provider lock for a public method; E_UNEXPECTED once the controller is disposed.
    HRESULT _LockProvider(CMorvaneProvider** ppLocked);

    std::atomic<CMorvaneProvider*> m_pProvider;
    std::atomic<CMorvaneSubSystem*> m_pSubSystem;
    VDS_CONTROLLER_PROP m_prop;
    VDS_PORT_PROP m_PortProp[CTRL_PORT_COUNT];
    BYTE m_CtrlInfo[CTRL_INFO_KEEP_SIZE];
    char m_szRevision[16];
};
