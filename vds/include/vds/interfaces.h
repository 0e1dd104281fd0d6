// VDS 1.0 interfaces: identifiers and methods in their published slot order.
//
// Each interface holds only its pure virtual methods, in slot order after IUnknown's three.
// There is deliberately no virtual destructor: it would add slots and break the layout.
#pragma once

#include <vds/types.h>

// A caller passes one of these to QueryInterface to name the interface it wants, and the
// implementer compares all 128 bits, so a single changed digit makes the interface unreachable.
// Being inline constexpr, they can be included by many source files without duplicate definitions
// and need no separate library to supply them.
inline constexpr IID IID_IEnumVdsObject = {0x118610B7, 0x8D94, 0x4030, {0xB5, 0xB8, 0x50, 0x08, 0x89, 0x78, 0x8E, 0x4E}};
inline constexpr IID IID_IVdsAsync = {0xD5D23B6D, 0x5A55, 0x4492, {0x98, 0x89, 0x39, 0x7A, 0x3C, 0x2D, 0x2D, 0xBC}};
inline constexpr IID IID_IVdsProvider = {0x10C5E575, 0x7984, 0x4E81, {0xA5, 0x6B, 0x43, 0x1F, 0x5F, 0x92, 0xAE, 0x42}};
inline constexpr IID IID_IVdsHwProvider = {0xD99BDAAE, 0xB13A, 0x4178, {0x9F, 0xDB, 0xE2, 0x7F, 0x16, 0xB4, 0x60, 0x3E}};
inline constexpr IID IID_IVdsProviderPrivate = {0x11F3CD41, 0xB7E8, 0x48FF, {0x94, 0x72, 0x9D, 0xFF, 0x01, 0x8A, 0xA2, 0x92}};
inline constexpr IID IID_IVdsHwProviderPrivate = {0x98F17BF3, 0x9F33, 0x4F12, {0x87, 0x14, 0x8B, 0x40, 0x75, 0x09, 0x2C, 0x2E}};
inline constexpr IID IID_IVdsSubSystem = {0x6FCEE2D3, 0x6D90, 0x4F91, {0x80, 0xE2, 0xA5, 0xC7, 0xCA, 0xAC, 0xA9, 0xD8}};
inline constexpr IID IID_IVdsController = {0xCB53D96E, 0xDFFB, 0x474A, {0xA0, 0x78, 0x79, 0x0D, 0x1E, 0x2B, 0xC0, 0x82}};
inline constexpr IID IID_IVdsDrive = {0xFF24EFA4, 0xAADE, 0x4B6B, {0x89, 0x8B, 0xEA, 0xA6, 0xA2, 0x08, 0x87, 0xC7}};
inline constexpr IID IID_IVdsMaintenance = {0xDAEBEEF3, 0x8523, 0x47ED, {0xA2, 0xB9, 0x05, 0xCE, 0xCC, 0xE2, 0xA1, 0xAE}};
inline constexpr IID IID_IVdsLun = {0x3540A9C7, 0xE60F, 0x4111, {0xA8, 0x40, 0x8B, 0xBA, 0x6C, 0x2C, 0x83, 0xD8}};
inline constexpr IID IID_IVdsLunPlex = {0x0EE1A790, 0x5D2E, 0x4ABB, {0x8C, 0x99, 0xC4, 0x81, 0xE8, 0xBE, 0x21, 0x38}};
inline constexpr IID IID_IVdsAdmin = {0xD188E97D, 0x85AA, 0x4D33, {0xAB, 0xC6, 0x26, 0x29, 0x9A, 0x10, 0xFF, 0xC1}};
inline constexpr IID IID_IVdsAdviseSink = {0x8326CD1D, 0xCF59, 0x4936, {0xB7, 0x86, 0x5E, 0xFC, 0x08, 0x79, 0x8E, 0x25}};
inline constexpr IID IID_IVdsServiceLoader = {0xE0393303, 0x90D4, 0x4A97, {0xAB, 0x71, 0xE9, 0xB6, 0x71, 0xEE, 0x27, 0x29}};
inline constexpr IID IID_IVdsService = {0x0818A8EF, 0x9BA9, 0x40D8, {0xA6, 0xF9, 0xE2, 0x28, 0x33, 0xCC, 0x77, 0x1E}};

// The service's class: a provider creates it (as a local server) to reach IVdsAdmin.
inline constexpr CLSID CLSID_VdsService = {0x7D1933CB, 0x86F6, 0x4A98, {0x86, 0x28, 0x01, 0xBE, 0x94, 0xC9, 0xA5, 0x75}};
// The client-side loader class (IVdsServiceLoader); providers never need it.
inline constexpr CLSID CLSID_VdsLoader = {0x9C38ED61, 0xD565, 0x4728, {0xAE, 0xEE, 0xC8, 0x09, 0x52, 0xF0, 0xEC, 0xDE}};

// Declared ahead because methods refer to interfaces defined further down, for example GetDrive in
// IVdsSubSystem to IVdsDrive. Pointers to an incomplete type are enough for that.
struct IVdsProvider;
struct IVdsSubSystem;
struct IVdsDrive;
struct IVdsLun;
struct IVdsService;

// The common result of the methods that list objects, whatever kind they hold. Items come back as
// plain IUnknown, so the caller queries each for the interface it needs and releases every pointer
// it received, as well as the enumerator.
struct IEnumVdsObject : public IUnknown {
    // celt is the room in ppObjectArray. By COM convention S_FALSE means fewer items than asked
    // for, so a loop must go by pcFetched and not by SUCCEEDED alone, which S_FALSE also passes.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, IUnknown** ppObjectArray, ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVdsObject** ppEnum) = 0;
};

// Handle to a running operation, given out by calls such as CreateLun, Extend and Recover. There
// are two results to check: the return value tells whether the call on this object worked, and
// *pHrResult how the operation itself stands.
struct IVdsAsync : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
    // Blocks until the operation ends and is the one method here that delivers its output;
    // QueryStatus returns at once with a percentage.
    virtual HRESULT STDMETHODCALLTYPE Wait(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryStatus(HRESULT* pHrResult, ULONG* pulPercentCompleted) = 0;
};

// The provider interfaces derive separately from IUnknown, not from one another. A class that
// implements several therefore has several IUnknown bases and must return the same one for every
// IID_IUnknown query, since COM compares that pointer to decide whether two interfaces belong to
// one object.
struct IVdsProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_PROVIDER_PROP* pProviderProp) = 0;
};

struct IVdsHwProvider : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QuerySubSystems(IEnumVdsObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reenumerate() = 0;
    virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
};

struct IVdsProviderPrivate : public IUnknown {
    // The Windows GDI headers define GetObject as a macro for GetObjectA or GetObjectW, so the
    // method may be renamed where they are included. The slot stays the same, but declaration and
    // implementation must be compiled under the same name.
    virtual HRESULT STDMETHODCALLTYPE GetObject(VDS_OBJECT_ID ObjectId, VDS_OBJECT_TYPE type, IUnknown** ppObjectUnk) = 0;
    // The callback arrives as IUnknown; the provider queries it for IVdsAdviseSink to send
    // notifications. A provider that keeps the pointer must hold a reference and release it when
    // unloaded.
    virtual HRESULT STDMETHODCALLTYPE OnLoad(LPWSTR pwszMachineName, IUnknown* pCallbackObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnUnload(BOOL bForceUnload) = 0;
};

struct IVdsHwProviderPrivate : public IUnknown {
    // The path and the LUN information describe a disk as seen by the host; when it is one of the
    // provider's own, pLunId receives the identifier of the matching LUN.
    virtual HRESULT STDMETHODCALLTYPE QueryIfCreatedLun(LPWSTR pwszDevicePath, VDS_LUN_INFORMATION* pVdsLunInformation,
                                                        VDS_OBJECT_ID* pLunId) = 0;
};

// Slots count from 0 and IUnknown takes 0 to 2, so GetProperties is slot 3 here and
// QueryMaxLunCreateSize slot 14. A method inserted or moved would make existing binaries call the
// wrong function without any error from the compiler.
struct IVdsSubSystem : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_SUB_SYSTEM_PROP* pSubSystemProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProvider(IVdsProvider** ppProvider) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryControllers(IEnumVdsObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryLuns(IEnumVdsObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDrives(IEnumVdsObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDrive(SHORT sBusNumber, SHORT sSlotNumber, IVdsDrive** ppDrive) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reenumerate() = 0;
    // Two separate lists, each with its own count.
    virtual HRESULT STDMETHODCALLTYPE SetControllerStatus(VDS_OBJECT_ID* pOnlineControllerIdArray,
                                                          LONG lNumberOfOnlineControllers,
                                                          VDS_OBJECT_ID* pOfflineControllerIdArray,
                                                          LONG lNumberOfOfflineControllers) = 0;
    // The size is in bytes. Creation can outlast the call, so its outcome is read from the
    // IVdsAsync object and not from this return value alone.
    virtual HRESULT STDMETHODCALLTYPE CreateLun(VDS_LUN_TYPE type, ULONGLONG ullSizeInBytes, VDS_OBJECT_ID* pDriveIdArray,
                                                LONG lNumberOfDrives, LPWSTR pwszUnmaskingList, VDS_HINTS* pHints,
                                                IVdsAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReplaceDrive(VDS_OBJECT_ID DriveToBeReplaced, VDS_OBJECT_ID ReplacementDrive) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(VDS_SUB_SYSTEM_STATUS status) = 0;
    // Takes the same type, drives and hints as CreateLun, so a caller can ask for the limit with
    // the very arguments it will create with.
    virtual HRESULT STDMETHODCALLTYPE QueryMaxLunCreateSize(VDS_LUN_TYPE type, VDS_OBJECT_ID* pDriveIdArray,
                                                            LONG lNumberOfDrives, VDS_HINTS* pHints,
                                                            ULONGLONG* pullMaxLunSize) = 0;
};

struct IVdsController : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_CONTROLLER_PROP* pControllerProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubSystem(IVdsSubSystem** ppSubSystem) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetPortProperties(SHORT sPortNumber, VDS_PORT_PROP* pPortProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE FlushCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE InvalidateCache() = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryAssociatedLuns(IEnumVdsObject** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(VDS_CONTROLLER_STATUS status) = 0;
};

struct IVdsDrive : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_DRIVE_PROP* pDriveProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubSystem(IVdsSubSystem** ppSubSystem) = 0;
    // The callee allocates the array and the caller frees it with CoTaskMemFree, the COM rule for
    // memory handed out through a pointer to a pointer.
    virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DRIVE_EXTENT** ppExtentArray, LONG* plNumberOfExtents) = 0;
    // SetFlags and ClearFlags each act on the bits passed, so one flag can be changed without
    // first reading the others.
    virtual HRESULT STDMETHODCALLTYPE SetFlags(ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE ClearFlags(ULONG ulFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(VDS_DRIVE_STATUS status) = 0;
};

struct IVdsMaintenance : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE StartMaintenance(VDS_MAINTENANCE_OPERATION operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopMaintenance(VDS_MAINTENANCE_OPERATION operation) = 0;
    virtual HRESULT STDMETHODCALLTYPE PulseMaintenance(VDS_MAINTENANCE_OPERATION operation, ULONG ulCount) = 0;
};

struct IVdsLun : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_LUN_PROP* pLunProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSubSystem(IVdsSubSystem** ppSubSystem) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIdentificationData(VDS_LUN_INFORMATION* pLunInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryActiveControllers(IEnumVdsObject** ppEnum) = 0;
    // Extend and Shrink take the difference, not the new size: growing a LUN from 30 to 40 GiB
    // passes 10,737,418,240 bytes.
    virtual HRESULT STDMETHODCALLTYPE Extend(ULONGLONG ullNumberOfBytesToAdd, VDS_OBJECT_ID* pDriveIdArray,
                                             LONG lNumberOfDrives, IVdsAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE Shrink(ULONGLONG ullNumberOfBytesToRemove, IVdsAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPlexes(IEnumVdsObject** ppEnum) = 0;
    // AddPlex expects the id of a LUN but RemovePlex the id of a plex. Both are VDS_OBJECT_ID, a
    // plain GUID, so the compiler cannot catch a mix-up.
    virtual HRESULT STDMETHODCALLTYPE AddPlex(VDS_OBJECT_ID lunId, IVdsAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemovePlex(VDS_OBJECT_ID plexId, IVdsAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE Recover(IVdsAsync** ppAsync) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMask(LPWSTR pwszUnmaskingList) = 0;
    // Has no IVdsAsync output, so the return value is the whole answer. The caller still has to
    // release its interface pointer afterwards.
    virtual HRESULT STDMETHODCALLTYPE Delete() = 0;
    virtual HRESULT STDMETHODCALLTYPE AssociateControllers(VDS_OBJECT_ID* pActiveControllerIdArray,
                                                           LONG lNumberOfActiveControllers,
                                                           VDS_OBJECT_ID* pInactiveControllerIdArray,
                                                           LONG lNumberOfInactiveControllers) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHints(VDS_HINTS* pHints) = 0;
    virtual HRESULT STDMETHODCALLTYPE ApplyHints(VDS_HINTS* pHints) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetStatus(VDS_LUN_STATUS status) = 0;
    // Gives the most that can be added, in the same unit as the first argument of Extend, not the
    // largest total size.
    virtual HRESULT STDMETHODCALLTYPE QueryMaxLunExtendSize(VDS_OBJECT_ID* pDriveIdArray, LONG lNumberOfDrives,
                                                            ULONGLONG* pullMaxBytesToBeAdded) = 0;
};

struct IVdsLunPlex : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetProperties(VDS_LUN_PLEX_PROP* pPlexProp) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetLun(IVdsLun** ppLun) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryExtents(VDS_DRIVE_EXTENT** ppExtentArray, LONG* plNumberOfExtents) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryHints(VDS_HINTS* pHints) = 0;
    virtual HRESULT STDMETHODCALLTYPE ApplyHints(VDS_HINTS* pHints) = 0;
};

// Implemented by the service; a provider calls it from its registration entry points.
struct IVdsAdmin : public IUnknown {
    // Three of the arguments are GUIDs under different type names, so swapping them compiles.
    // providerId is the one UnregisterProvider takes later and must therefore stay the same
    // between the two calls.
    virtual HRESULT STDMETHODCALLTYPE RegisterProvider(VDS_OBJECT_ID providerId, CLSID providerClsid, LPWSTR pwszName,
                                                       VDS_PROVIDER_TYPE type, LPWSTR pwszMachineName,
                                                       LPWSTR pwszVersion, GUID guidVersionId) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterProvider(VDS_OBJECT_ID providerId) = 0;
};

// Implemented by the service's OnLoad callback object.
struct IVdsAdviseSink : public IUnknown {
    // The count comes first and covers the whole array, so several events can be sent in one call.
    virtual HRESULT STDMETHODCALLTYPE OnNotify(LONG lNumberOfNotifications, VDS_NOTIFICATION* pNotificationArray) = 0;
};

// Client side. IVdsService's own methods are not used by anything in this system, so only its
// identifier and the loader that hands it out are declared.
struct IVdsServiceLoader : public IUnknown {
    // IVdsService stays an incomplete type here, so a caller can receive and pass on the pointer
    // but cannot call even Release through it without a definition of its own.
    virtual HRESULT STDMETHODCALLTYPE LoadService(LPWSTR pwszMachineName, IVdsService** ppService) = 0;
};
