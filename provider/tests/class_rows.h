// The registry values the provider's registration writes for its COM class, as the tests expect
// them: key under HKEY_CLASSES_ROOT, value name ("" for the default value), data.
#pragma once

#include <string>
#include <vector>

#include <comrt/win.h>

#include "guids.h"

struct ClassRow {
    std::string key;
    const char* name;
    std::string data;
};

inline std::vector<ClassRow> ExpectedClassRows(const std::string& modulePath) {
    const std::string clsid = comrt::GuidToString(CLSID_MorvaneHwProvider);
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
