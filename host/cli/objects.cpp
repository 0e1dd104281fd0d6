/*
 * Reads properties from VDS COM objects into the structs declared in the header and renders those
 * structs as ordered JSON. Data takes two steps: a getter asks the provider for a property record
 * and moves its strings out through TakeString, then ToJson builds the output from the copy
 * without touching COM again. Extent arrays and LUN identification records arrive already fetched
 * and are emptied and freed here, the latter going straight to JSON with no struct between.
 * Ownership is the shared concern: memory the provider allocated has to be released exactly once,
 * on failure paths too.
 */
#include "objects.h"

#include <vds/names.h>

#include <comrt/win.h>

#include <cstdio>

namespace vdsraid {

using json = nlohmann::ordered_json;

std::string GuidText(const GUID& g) { return comrt::GuidToString(g); }

// A null pointer gives an empty string. The caller's pointer is taken by reference and set to null
// after the free, so a second call on the same field returns an empty string instead of freeing
// the block twice.
std::string TakeString(LPWSTR& s) {
    if (!s) return {};
    std::string r = comrt::Narrow(s);
    CoTaskMemFree(s);
    s = nullptr;
    return r;
}

// Same ownership rule as the wide overload, but the bytes are copied as they stand, with no
// conversion of the character set.
std::string TakeString(char*& s) {
    if (!s) return {};
    std::string r = s;
    CoTaskMemFree(s);
    s = nullptr;
    return r;
}

namespace {
// Two uppercase digits per byte with no separator: the bytes 0A FF give "0AFF". A null pointer
// gives an empty string even when n is not 0, because p is tested in the loop condition.
std::string Hex(const BYTE* p, ULONG n) {
    std::string r;
    // Room for two digits and the terminator that snprintf writes.
    char b[3];
    for (ULONG i = 0; p && i < n; ++i) {
        std::snprintf(b, sizeof b, "%02X", p[i]);
        r += b;
    }
    return r;
}
}  // namespace

// The pattern of all the property getters here: a failing HRESULT is returned before out is
// touched, so the caller's struct keeps its old content.
HRESULT GetInfo(IVdsProvider* p, ProviderInfo* out) {
    // Zeroed first, so a string the provider leaves unset is null and TakeString turns it into an
    // empty one.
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

// A port is read by its number through the controller that holds it, hence a function of its own
// instead of another GetInfo overload.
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
    // A third string in this record beside the two names; it needs TakeString as well, or its
    // block would leak.
    out->unmaskingList = TakeString(prop.pwszUnmaskingList);
    out->flags = prop.ulFlags;
    out->type = prop.type;
    out->status = prop.status;
    out->health = prop.health;
    out->transitionState = prop.TransitionState;
    out->rebuildPriority = prop.sRebuildPriority;
    return hr;
}

// This record holds no strings, so nothing has to be freed after the copy.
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

// Consumes the array on both return paths, so the caller must not use or free it afterwards. After
// a refusal out is empty, since it is cleared before the check.
HRESULT TakeExtents(VDS_DRIVE_EXTENT* array, LONG count, std::vector<ExtentInfo>* out) {
    out->clear();
    // A count of 0 with a null array is a valid empty list. A negative count, or a positive one
    // without an array, is refused before the loop could read through the pointer.
    if (count < 0 || (count > 0 && !array)) {
        // A negative count can still come with an allocated array; CoTaskMemFree accepts null for
        // the other case.
        CoTaskMemFree(array);
        return VDS_E_BAD_PROVIDER_DATA;
    }
    for (LONG i = 0; i < count; ++i)
        out->push_back({array[i].id, array[i].LunId, array[i].ullSize, array[i].bUsed != FALSE});
    CoTaskMemFree(array);
    return S_OK;
}

// Leaves the record stripped: strings and both array pointers become null while the counts keep
// their values. The loops test the pointer as well as the count, so a second call would find empty
// lists and not read freed memory.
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
    // Starts as an explicit array so that a record without identifiers shows [] and not null,
    // which is what a default json value would print.
    json ids = json::array();
    auto& d = info.m_deviceIdDescriptor;
    for (ULONG i = 0; d.m_rgIdentifiers && i < d.m_cIdentifiers; ++i) {
        auto& id = d.m_rgIdentifiers[i];
        ids.push_back({{"codeSet", id.m_CodeSet}, {"type", id.m_Type}, {"identifier", Hex(id.m_rgbIdentifier, id.m_cbIdentifier)}});
        // Hex has already copied the bytes. The inner blocks have to go before the array that
        // holds their pointers is freed below.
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
        // Port and address are separate allocations, both released while the interconnect entry is
        // still readable.
        CoTaskMemFree(ic.m_pbPort);
        CoTaskMemFree(ic.m_pbAddress);
    }
    CoTaskMemFree(info.m_rgInterconnects);
    info.m_rgInterconnects = nullptr;
    j["interconnects"] = ics;
    return j;
}

// Names as the tables show them: a provider may pad a name with blanks (a model and an empty
// alias); the JSON gives the text without trailing blanks, the property itself keeps them.
std::string Trimmed(const std::string& s) {
    // Cuts after the last character that is neither blank nor tab: for "Disk  " end is 3 and the
    // first 4 characters stay. Leading blanks are kept, and a text of blanks alone becomes empty.
    const size_t end = s.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

namespace {

// An enumeration member and its published name beside it ("type": 14, "typeName":
// "VDS_LT_PARITY"); null for a value without a published name.
template <typename E>
void Enum(json& j, const char* key, int value) {
    j[key] = value;
    // The structs hold enumerations as plain int, so E cannot be deduced; the caller names it, and
    // that choice decides which enumeration the value is looked up in.
    const char* name = vds::NameOf(static_cast<E>(value));
    // The test comes first because a json string cannot be built from a null pointer. With key
    // "status" the second entry is "statusName".
    j[std::string(key) + "Name"] = name ? json(name) : json(nullptr);
}

// The caller passes the naming function that belongs to its object type, as the same bit means
// different things on a drive and on a LUN. Without a function flagNames is an empty string, not
// null.
void Flags(json& j, ULONG flags, std::string (*names)(ULONG)) {
    j["flags"] = flags;
    j["flagNames"] = names ? names(flags) : std::string();
}

}  // namespace

json ToJson(const ProviderInfo& i) {
    // A braced list whose elements are all pairs starting with a string becomes a JSON object.
    // ordered_json keeps insertion order, so the order of the statements here is the order of the
    // output.
    json j = {{"id", GuidText(i.id)}, {"name", Trimmed(i.name)}, {"versionId", GuidText(i.versionId)},
              {"version", Trimmed(i.version)}};
    Enum<VDS_PROVIDER_TYPE>(j, "type", i.type);
    Flags(j, i.flags, vds::ProviderFlagNames);
    j["stripeSizeFlags"] = i.stripeSizeFlags;
    j["rebuildPriority"] = i.rebuildPriority;
    return j;
}
json ToJson(const SubsystemInfo& i) {
    json j = {{"id", GuidText(i.id)},
              {"friendlyName", Trimmed(i.friendlyName)},
              {"identification", Trimmed(i.identification)}};
    Flags(j, i.flags, vds::SubSystemFlagNames);
    j["stripeSizeFlags"] = i.stripeSizeFlags;
    Enum<VDS_SUB_SYSTEM_STATUS>(j, "status", i.status);
    Enum<VDS_HEALTH>(j, "health", i.health);
    j["numberOfInternalBuses"] = i.numberOfInternalBuses;
    j["maxNumberOfSlotsEachBus"] = i.maxNumberOfSlotsEachBus;
    j["maxNumberOfControllers"] = i.maxNumberOfControllers;
    j["rebuildPriority"] = i.rebuildPriority;
    return j;
}
json ToJson(const ControllerInfo& i) {
    json j = {{"id", GuidText(i.id)},
              {"friendlyName", Trimmed(i.friendlyName)},
              {"identification", Trimmed(i.identification)}};
    Enum<VDS_CONTROLLER_STATUS>(j, "status", i.status);
    Enum<VDS_HEALTH>(j, "health", i.health);
    j["numberOfPorts"] = i.numberOfPorts;
    return j;
}
json ToJson(const PortInfo& i) {
    json j = {{"id", GuidText(i.id)},
              {"friendlyName", Trimmed(i.friendlyName)},
              {"identification", Trimmed(i.identification)}};
    Enum<VDS_PORT_STATUS>(j, "status", i.status);
    return j;
}
json ToJson(const DriveInfo& i) {
    json j = {{"id", GuidText(i.id)},
              {"size", i.size},
              {"friendlyName", Trimmed(i.friendlyName)},
              {"identification", Trimmed(i.identification)}};
    Flags(j, i.flags, vds::DriveFlagNames);
    Enum<VDS_DRIVE_STATUS>(j, "status", i.status);
    Enum<VDS_HEALTH>(j, "health", i.health);
    j["internalBusNumber"] = i.internalBusNumber;
    j["slotNumber"] = i.slotNumber;
    return j;
}
json ToJson(const LunInfo& i) {
    // The unmasking list is written as received, while the two names beside it lose their trailing
    // blanks.
    json j = {{"id", GuidText(i.id)},
              {"size", i.size},
              {"friendlyName", Trimmed(i.friendlyName)},
              {"identification", Trimmed(i.identification)},
              {"unmaskingList", i.unmaskingList}};
    Flags(j, i.flags, vds::LunFlagNames);
    Enum<VDS_LUN_TYPE>(j, "type", i.type);
    Enum<VDS_LUN_STATUS>(j, "status", i.status);
    Enum<VDS_HEALTH>(j, "health", i.health);
    Enum<VDS_TRANSITION_STATE>(j, "transitionState", i.transitionState);
    j["rebuildPriority"] = i.rebuildPriority;
    return j;
}
json ToJson(const PlexInfo& i) {
    json j = {{"id", GuidText(i.id)}, {"size", i.size}};
    Enum<VDS_LUN_PLEX_TYPE>(j, "type", i.type);
    Enum<VDS_LUN_PLEX_STATUS>(j, "status", i.status);
    Enum<VDS_HEALTH>(j, "health", i.health);
    Enum<VDS_TRANSITION_STATE>(j, "transitionState", i.transitionState);
    Flags(j, i.flags, vds::LunPlexFlagNames);
    j["stripeSize"] = i.stripeSize;
    j["rebuildPriority"] = i.rebuildPriority;
    return j;
}
json ToJson(const ExtentInfo& i) {
    return {{"driveId", GuidText(i.driveId)}, {"lunId", GuidText(i.lunId)}, {"size", i.size}, {"used", i.used}};
}

}  // namespace vdsraid
