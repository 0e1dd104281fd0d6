#include "objects.h"

#include <comrt/win.h>

#include <cstdio>

namespace vdsraid {

using json = nlohmann::ordered_json;

std::string GuidText(const GUID& g) { return comrt::GuidToString(g); }

std::string TakeString(LPWSTR& s) {
    if (!s) return {};
    std::string r = comrt::Narrow(s);
    CoTaskMemFree(s);
    s = nullptr;
    return r;
}

std::string TakeString(char*& s) {
    if (!s) return {};
    std::string r = s;
    CoTaskMemFree(s);
    s = nullptr;
    return r;
}

namespace {
std::string Hex(const BYTE* p, ULONG n) {
    std::string r;
    char b[3];
    for (ULONG i = 0; p && i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        r += b;
    }
    return r;
}
}  // namespace

HRESULT GetInfo(IVdsProvider* p, ProviderInfo* out) {
    VDS_PROVIDER_PROP prop{};
    HRESULT hr = p->GetProperties(&prop);
    if (FAILED(hr)) return hr;
    out->id = prop.id;
    out->name = TakeString(prop.pwszName);
    out->versionId = prop.guidVersionId;
    out->version = TakeString(prop.pwszVersion);
    out->type = prop.type;
    out->flags = prop.ulFlags;
    out->stripeSizeFlags = prop.ulStripeSizeFlags;
    out->rebuildPriority = prop.sRebuildPriority;
    return hr;
}

HRESULT GetInfo(IVdsSubSystem* p, SubsystemInfo* out) {
    VDS_SUB_SYSTEM_PROP prop{};
    HRESULT hr = p->GetProperties(&prop);
    if (FAILED(hr)) return hr;
    out->id = prop.id;
    out->friendlyName = TakeString(prop.pwszFriendlyName);
    out->identification = TakeString(prop.pwszIdentification);
    out->flags = prop.ulFlags;
    out->stripeSizeFlags = prop.ulStripeSizeFlags;
    out->status = prop.status;
    out->health = prop.health;
    out->numberOfInternalBuses = prop.sNumberOfInternalBuses;
    out->maxNumberOfSlotsEachBus = prop.sMaxNumberOfSlotsEachBus;
    out->maxNumberOfControllers = prop.sMaxNumberOfControllers;
    out->rebuildPriority = prop.sRebuildPriority;
    return hr;
}

HRESULT GetInfo(IVdsController* p, ControllerInfo* out) {
    VDS_CONTROLLER_PROP prop{};
    HRESULT hr = p->GetProperties(&prop);
    if (FAILED(hr)) return hr;
    out->id = prop.id;
    out->friendlyName = TakeString(prop.pwszFriendlyName);
    out->identification = TakeString(prop.pwszIdentification);
    out->status = prop.status;
    out->health = prop.health;
    out->numberOfPorts = prop.sNumberOfPorts;
    return hr;
}

HRESULT GetPortInfo(IVdsController* p, SHORT port, PortInfo* out) {
    VDS_PORT_PROP prop{};
    HRESULT hr = p->GetPortProperties(port, &prop);
    if (FAILED(hr)) return hr;
    out->id = prop.id;
    out->friendlyName = TakeString(prop.pwszFriendlyName);
    out->identification = TakeString(prop.pwszIdentification);
    out->status = prop.status;
    return hr;
}

HRESULT GetInfo(IVdsDrive* p, DriveInfo* out) {
    VDS_DRIVE_PROP prop{};
    HRESULT hr = p->GetProperties(&prop);
    if (FAILED(hr)) return hr;
    out->id = prop.id;
    out->size = prop.ullSize;
    out->friendlyName = TakeString(prop.pwszFriendlyName);
    out->identification = TakeString(prop.pwszIdentification);
    out->flags = prop.ulFlags;
    out->status = prop.status;
    out->health = prop.health;
    out->internalBusNumber = prop.sInternalBusNumber;
    out->slotNumber = prop.sSlotNumber;
    return hr;
}

HRESULT GetInfo(IVdsLun* p, LunInfo* out) {
    VDS_LUN_PROP prop{};
    HRESULT hr = p->GetProperties(&prop);
    if (FAILED(hr)) return hr;
    out->id = prop.id;
    out->size = prop.ullSize;
    out->friendlyName = TakeString(prop.pwszFriendlyName);
    out->identification = TakeString(prop.pwszIdentification);
    out->unmaskingList = TakeString(prop.pwszUnmaskingList);
    out->flags = prop.ulFlags;
    out->type = prop.type;
    out->status = prop.status;
    out->health = prop.health;
    out->transitionState = prop.TransitionState;
    out->rebuildPriority = prop.sRebuildPriority;
    return hr;
}

HRESULT GetInfo(IVdsLunPlex* p, PlexInfo* out) {
    VDS_LUN_PLEX_PROP prop{};
    HRESULT hr = p->GetProperties(&prop);
    if (FAILED(hr)) return hr;
    out->id = prop.id;
    out->size = prop.ullSize;
    out->type = prop.type;
    out->status = prop.status;
    out->health = prop.health;
    out->transitionState = prop.TransitionState;
    out->flags = prop.ulFlags;
    out->stripeSize = prop.ulStripeSize;
    out->rebuildPriority = prop.sRebuildPriority;
    return hr;
}

HRESULT TakeExtents(VDS_DRIVE_EXTENT* array, LONG count, std::vector<ExtentInfo>* out) {
    out->clear();
    if (count < 0 || (count > 0 && !array)) {
        CoTaskMemFree(array);
        return VDS_E_BAD_PROVIDER_DATA;
    }
    for (LONG i = 0; i < count; ++i)
        out->push_back({array[i].id, array[i].LunId, array[i].ullSize, array[i].bUsed != FALSE});
    CoTaskMemFree(array);
    return S_OK;
}

json TakeLunInformation(VDS_LUN_INFORMATION& info) {
    json j;
    j["version"] = info.m_version;
    j["deviceType"] = info.m_DeviceType;
    j["deviceTypeModifier"] = info.m_DeviceTypeModifier;
    j["commandQueueing"] = info.m_bCommandQueueing != FALSE;
    j["busType"] = info.m_BusType;
    j["vendorId"] = TakeString(info.m_szVendorId);
    j["productId"] = TakeString(info.m_szProductId);
    j["productRevision"] = TakeString(info.m_szProductRevision);
    j["serialNumber"] = TakeString(info.m_szSerialNumber);
    j["diskSignature"] = GuidText(info.m_diskSignature);
    json ids = json::array();
    auto& d = info.m_deviceIdDescriptor;
    for (ULONG i = 0; d.m_rgIdentifiers && i < d.m_cIdentifiers; ++i) {
        auto& id = d.m_rgIdentifiers[i];
        ids.push_back({{"codeSet", id.m_CodeSet}, {"type", id.m_Type}, {"identifier", Hex(id.m_rgbIdentifier, id.m_cbIdentifier)}});
        CoTaskMemFree(id.m_rgbIdentifier);
    }
    CoTaskMemFree(d.m_rgIdentifiers);
    d.m_rgIdentifiers = nullptr;
    j["deviceIdDescriptor"] = {{"version", d.m_version}, {"identifiers", ids}};
    json ics = json::array();
    for (ULONG i = 0; info.m_rgInterconnects && i < info.m_cInterconnects; ++i) {
        auto& ic = info.m_rgInterconnects[i];
        ics.push_back({{"addressType", ic.m_addressType},
                       {"port", Hex(ic.m_pbPort, ic.m_cbPort)},
                       {"address", Hex(ic.m_pbAddress, ic.m_cbAddress)}});
        CoTaskMemFree(ic.m_pbPort);
        CoTaskMemFree(ic.m_pbAddress);
    }
    CoTaskMemFree(info.m_rgInterconnects);
    info.m_rgInterconnects = nullptr;
    j["interconnects"] = ics;
    return j;
}

json ToJson(const ProviderInfo& i) {
    return {{"id", GuidText(i.id)},         {"name", i.name},       {"versionId", GuidText(i.versionId)},
            {"version", i.version},         {"type", i.type},       {"flags", i.flags},
            {"stripeSizeFlags", i.stripeSizeFlags}, {"rebuildPriority", i.rebuildPriority}};
}
json ToJson(const SubsystemInfo& i) {
    return {{"id", GuidText(i.id)},
            {"friendlyName", i.friendlyName},
            {"identification", i.identification},
            {"flags", i.flags},
            {"stripeSizeFlags", i.stripeSizeFlags},
            {"status", i.status},
            {"health", i.health},
            {"numberOfInternalBuses", i.numberOfInternalBuses},
            {"maxNumberOfSlotsEachBus", i.maxNumberOfSlotsEachBus},
            {"maxNumberOfControllers", i.maxNumberOfControllers},
            {"rebuildPriority", i.rebuildPriority}};
}
json ToJson(const ControllerInfo& i) {
    return {{"id", GuidText(i.id)}, {"friendlyName", i.friendlyName}, {"identification", i.identification},
            {"status", i.status},   {"health", i.health},             {"numberOfPorts", i.numberOfPorts}};
}
json ToJson(const PortInfo& i) {
    return {{"id", GuidText(i.id)}, {"friendlyName", i.friendlyName}, {"identification", i.identification},
            {"status", i.status}};
}
json ToJson(const DriveInfo& i) {
    return {{"id", GuidText(i.id)},
            {"size", i.size},
            {"friendlyName", i.friendlyName},
            {"identification", i.identification},
            {"flags", i.flags},
            {"status", i.status},
            {"health", i.health},
            {"internalBusNumber", i.internalBusNumber},
            {"slotNumber", i.slotNumber}};
}
json ToJson(const LunInfo& i) {
    return {{"id", GuidText(i.id)},
            {"size", i.size},
            {"friendlyName", i.friendlyName},
            {"identification", i.identification},
            {"unmaskingList", i.unmaskingList},
            {"flags", i.flags},
            {"type", i.type},
            {"status", i.status},
            {"health", i.health},
            {"transitionState", i.transitionState},
            {"rebuildPriority", i.rebuildPriority}};
}
json ToJson(const PlexInfo& i) {
    return {{"id", GuidText(i.id)},   {"size", i.size},
            {"type", i.type},         {"status", i.status},
            {"health", i.health},     {"transitionState", i.transitionState},
            {"flags", i.flags},       {"stripeSize", i.stripeSize},
            {"rebuildPriority", i.rebuildPriority}};
}
json ToJson(const ExtentInfo& i) {
    return {{"driveId", GuidText(i.driveId)}, {"lunId", GuidText(i.lunId)}, {"size", i.size}, {"used", i.used}};
}

}  // namespace vdsraid
