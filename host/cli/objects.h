// Plain copies of the VDS property records (the CoTaskMem strings are freed on copy), and the
// enumeration helpers.
#pragma once

#include <host/com_ptr.h>
#include <vds/vds.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vdsraid {

using vdshost::ComPtr;

std::string GuidText(const GUID& g);
// A name without its trailing blanks, as tables and JSON show it.
std::string Trimmed(const std::string& s);
// Takes over a CoTaskMem string: returns it as UTF-8 and frees it.
std::string TakeString(LPWSTR& s);
std::string TakeString(char*& s);

struct ProviderInfo {
    GUID id{}, versionId{};
    std::string name, version;
    int type = 0;
    ULONG flags = 0, stripeSizeFlags = 0;
    int rebuildPriority = 0;
};
struct SubsystemInfo {
    GUID id{};
    std::string friendlyName, identification;
    ULONG flags = 0, stripeSizeFlags = 0;
    int status = 0, health = 0;
    int numberOfInternalBuses = 0, maxNumberOfSlotsEachBus = 0, maxNumberOfControllers = 0, rebuildPriority = 0;
};
struct ControllerInfo {
    GUID id{};
    std::string friendlyName, identification;
    int status = 0, health = 0, numberOfPorts = 0;
};
struct PortInfo {
    GUID id{};
    std::string friendlyName, identification;
    int status = 0;
};
struct DriveInfo {
    GUID id{};
    ULONGLONG size = 0;
    std::string friendlyName, identification;
    ULONG flags = 0;
    int status = 0, health = 0, internalBusNumber = 0, slotNumber = 0;
};
struct LunInfo {
    GUID id{};
    ULONGLONG size = 0;
    std::string friendlyName, identification, unmaskingList;
    ULONG flags = 0;
    int type = 0, status = 0, health = 0, transitionState = 0, rebuildPriority = 0;
};
struct PlexInfo {
    GUID id{};
    ULONGLONG size = 0;
    int type = 0, status = 0, health = 0, transitionState = 0;
    ULONG flags = 0, stripeSize = 0;
    int rebuildPriority = 0;
};
struct ExtentInfo {
    GUID driveId{}, lunId{};
    ULONGLONG size = 0;
    bool used = false;
};

HRESULT GetInfo(IVdsProvider* p, ProviderInfo* out);
HRESULT GetInfo(IVdsSubSystem* p, SubsystemInfo* out);
HRESULT GetInfo(IVdsController* p, ControllerInfo* out);
HRESULT GetPortInfo(IVdsController* p, SHORT port, PortInfo* out);
HRESULT GetInfo(IVdsDrive* p, DriveInfo* out);
HRESULT GetInfo(IVdsLun* p, LunInfo* out);
HRESULT GetInfo(IVdsLunPlex* p, PlexInfo* out);
// Extents of a drive or a plex; the array is freed here.
HRESULT TakeExtents(VDS_DRIVE_EXTENT* array, LONG count, std::vector<ExtentInfo>* out);
// Identification data as JSON; every allocation in the record is freed here.
nlohmann::ordered_json TakeLunInformation(VDS_LUN_INFORMATION& info);

nlohmann::ordered_json ToJson(const ProviderInfo& i);
nlohmann::ordered_json ToJson(const SubsystemInfo& i);
nlohmann::ordered_json ToJson(const ControllerInfo& i);
nlohmann::ordered_json ToJson(const PortInfo& i);
nlohmann::ordered_json ToJson(const DriveInfo& i);
nlohmann::ordered_json ToJson(const LunInfo& i);
nlohmann::ordered_json ToJson(const PlexInfo& i);
nlohmann::ordered_json ToJson(const ExtentInfo& i);

// Every object an enumerator yields, as interface `iid`; objects that do not answer it are
// skipped.
template <typename T>
HRESULT Collect(IEnumVdsObject* e, const IID& iid, std::vector<ComPtr<T>>* out) {
    out->clear();
    if (!e) return E_POINTER;
    for (int guard = 0; guard < 1000000; ++guard) {
        IUnknown* unk = nullptr;
        ULONG fetched = 0;
        HRESULT hr = e->Next(1, &unk, &fetched);
        if (FAILED(hr)) return hr;
        if (fetched == 0 || !unk) break;
        ComPtr<IUnknown> holder = ComPtr<IUnknown>::Attach(unk);
        ComPtr<T> itf;
        if (SUCCEEDED(holder.As(iid, &itf))) out->push_back(std::move(itf));
        if (hr == S_FALSE) break;
    }
    return S_OK;
}

}  // namespace vdsraid
