// The registry values the provider's registration writes for its COM class, as the tests expect
// them (key under HKEY_CLASSES_ROOT, value name ("" for the default value), data), and the reads
// the tests check them with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <comrt/win.h>

#include "guids.h"

inline std::string Clsid() { return comrt::GuidToString(CLSID_MorvaneHwProvider); }

inline bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// The provider's COM class gone from the registry. On our stand-in each test's prefix has a
// registry of its own; on Windows the machine's outlives the test, so a test that registers
// starts from this.
inline void RemoveProviderClass() {
    for (const std::string& key : {"CLSID\\" + Clsid(), "AppID\\" + Clsid(), std::string("MvHwPrv.MvHwPrvProvider"),
                                   std::string("MvHwPrv.MvHwPrvProvider.1")})
        RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
}

// A REG_SZ value under HKEY_CLASSES_ROOT; nothing when the key or the value is missing.
inline std::optional<std::string> Value(const std::string& path, const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    char data[1024] = {};
    DWORD size = sizeof(data), type = 0;
    const LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::string(data);
}

struct ClassRow {
    std::string key;
    const char* name;
    std::string data;
};

inline std::vector<ClassRow> ExpectedClassRows(const std::string& modulePath) {
    const std::string clsid = Clsid();
    const std::string clsidKey = "CLSID\\" + clsid;
    return {
        {"MvHwPrv.MvHwPrvProvider.1", "", "MvHwPrvProvider Class"},
        {"MvHwPrv.MvHwPrvProvider.1\\CLSID", "", clsid},
        {"MvHwPrv.MvHwPrvProvider", "", "MvHwPrvProvider Class"},
        {"MvHwPrv.MvHwPrvProvider\\CLSID", "", clsid},
        {"MvHwPrv.MvHwPrvProvider\\CurVer", "", "MvHwPrv.MvHwPrvProvider.1"},
        {clsidKey, "", "MvHwPrvPovider Class"},
        {clsidKey, "AppID", clsid},
        {clsidKey + "\\ProgID", "", "MvHwPrv.MvHwPrvProvider.1"},
        {clsidKey + "\\VersionIndependentProgID", "", "MvHwPrvPovider"},
        {clsidKey + "\\InprocServer32", "", modulePath},
        {clsidKey + "\\InprocServer32", "ThreadingModel", "Free"},
        {"AppID\\" + clsid, "", "MvHwPrvPovider Class"},
        {"AppID\\" + clsid, "DllSurrogate", ""},
    };
}
