// Pieces shared by the drive, LUN and plex tests.
#pragma once

#include <gtest/gtest.h>

#include <comrt/win.h>
#include <vds/vds.h>

#include <string>
#include <vector>

#include "tree_fixture.h"

namespace objtest {

using namespace treetest;

// A subsystem with both controllers and the given drives, arrays and extra top-level keys
// ("lmm", "spares", ...) as JSON text.
inline std::string OneSubsystem(const std::vector<std::string>& drives, const std::vector<std::string>& arrays,
                                const std::string& extra = "", const std::string& vendor = "Morvane") {
    SubsystemPlan s;
    s.wwn = "2000000000000D0D";
    s.vendor = vendor;
    s.model = "MV-FC2400";
    s.controllers = {ControllerJson(0, "5000000000000D01", "left"), ControllerJson(1, "5000000000000D02", "right")};
    s.ports = {PortJson(0, "2100000000000001"), PortJson(1, "2100000000000002")};
    s.drives = drives;
    s.arrays = arrays;
    std::string json = s.Json();
    // The extra text is a bare list of members without braces, such as "spares":[2]. The closing
    // brace is cut off, the members are added after a comma and the brace is put back.
    if (!extra.empty()) json = json.substr(0, json.size() - 1) + "," + extra + "}";
    return "{\"subsystems\":[" + json + "]}";
}

// The strings go into the JSON unescaped, so they must not contain quotes or backslashes. The
// object ends in its closing brace, and callers rely on that to splice in further members.
inline std::string Drive(int id, const std::string& serial, const std::string& capacity = "1GiB",
                         const std::string& model = "MV-DRIVE", const std::string& alias = "") {
    return "{\"id\":" + std::to_string(id) + ",\"bus\":" + std::to_string(id / 15) + ",\"slot\":" +
           std::to_string(id % 15) + ",\"serial\":\"" + serial + "\",\"capacity\":\"" + capacity +
           "\",\"model\":\"" + model + "\",\"alias\":\"" + alias + "\"}";
}

// Drives 0..n-1, serials S0.., 1 GiB each.
inline std::vector<std::string> DriveList(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(Drive(i, "S" + std::to_string(i)));
    return out;
}

inline std::string Ld(int id, const std::string& raid, const std::string& size, const std::string& more = "") {
    // Pads the id to four digits so that the WWN always has sixteen: id 7 ends in 0007. Ids must
    // therefore not exceed four digits.
    std::string wwn = "600000000000" + std::string(4 - std::to_string(id).size(), '0') + std::to_string(id);
    return "{\"id\":" + std::to_string(id) + ",\"raid\":\"" + raid + "\",\"size\":\"" + size + "\",\"serial\":\"LD-" +
           std::to_string(id) + "\",\"wwn\":\"" + wwn + "\"" + (more.empty() ? "" : "," + more) + "}";
}

// The LDs are written in the order given, which is the order in which drive extents list them.
// Empty lists give valid empty JSON arrays.
inline std::string Array(int id, const std::vector<int>& drives, const std::vector<std::string>& lds) {
    std::string d, l;
    for (size_t i = 0; i < drives.size(); ++i) d += (i ? "," : "") + std::to_string(drives[i]);
    for (size_t i = 0; i < lds.size(); ++i) l += (i ? "," : "") + lds[i];
    return "{\"id\":" + std::to_string(id) + ",\"drives\":[" + d + "],\"lds\":[" + l + "]}";
}

// Owns the strings that GetProperties allocates. The structure starts zeroed, so the destructor is
// harmless after a failed call, as CoTaskMemFree accepts null. Use a fresh object for each call,
// or the first strings are lost.
struct DriveProps {
    VDS_DRIVE_PROP p{};
    ~DriveProps() {
        CoTaskMemFree(p.pwszFriendlyName);
        CoTaskMemFree(p.pwszIdentification);
    }
};

// The same ownership for LUN properties, which have the unmasking list as a third string.
struct LunProps {
    VDS_LUN_PROP p{};
    ~LunProps() {
        CoTaskMemFree(p.pwszFriendlyName);
        CoTaskMemFree(p.pwszIdentification);
        CoTaskMemFree(p.pwszUnmaskingList);
    }
};

// Copies the extents into a vector and frees the returned block, so callers have nothing to
// release. A failed call gives an empty vector, just as a drive without extents does; pass phr to
// tell them apart.
inline std::vector<VDS_DRIVE_EXTENT> ExtentsOf(IVdsDrive* d, HRESULT* phr = nullptr) {
    VDS_DRIVE_EXTENT* a = nullptr;
    LONG n = -1;
    HRESULT hr = d->QueryExtents(&a, &n);
    if (phr) *phr = hr;
    std::vector<VDS_DRIVE_EXTENT> out;
    // Success with a null array is a valid answer when there is nothing to report.
    if (SUCCEEDED(hr) && a != nullptr)
        for (LONG i = 0; i < n; ++i) out.push_back(a[i]);
    CoTaskMemFree(a);
    return out;
}

// The plex form has no HRESULT output, so a failure looks the same as a plex without extents.
inline std::vector<VDS_DRIVE_EXTENT> ExtentsOf(IVdsLunPlex* x) {
    VDS_DRIVE_EXTENT* a = nullptr;
    LONG n = -1;
    std::vector<VDS_DRIVE_EXTENT> out;
    if (SUCCEEDED(x->QueryExtents(&a, &n)) && a != nullptr)
        for (LONG i = 0; i < n; ++i) out.push_back(a[i]);
    CoTaskMemFree(a);
    return out;
}

inline bool SameId(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

}  // namespace objtest
