// Test build only: shows the configuration globals the attach has set.
#include "export.h"
#include "globals.h"

struct MvSettingsView {
    uint32_t hLog;
    BOOL bReportUnusedExtent;
    DWORD dwReDiscoveryDelay;
    BOOL bEnforceFullDriveArray;
};

extern "C" MV_EXPORT void MvTestGetSettings(MvSettingsView* out) {
    out->hLog = g_hLog;
    out->bReportUnusedExtent = g_bReportUnusedExtent;
    out->dwReDiscoveryDelay = g_dwReDiscoveryDelay;
    out->bEnforceFullDriveArray = g_bEnforceFullDriveArray;
}
