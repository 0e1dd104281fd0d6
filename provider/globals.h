// Process-wide settings. They are written only while the loader attaches the module and are
// read afterwards by any thread without a lock.
#pragma once

#include <cstdint>

#include <arraylib/errlog.h>
#include <vds/vds.h>

extern uint32_t g_hLog;                   // 0: no trace log (log calls are still made)
extern BOOL g_bReportUnusedExtent;        // report a drive's unused extent
extern DWORD g_dwReDiscoveryDelay;        // argument of the library's rescan after a change
extern BOOL g_bEnforceFullDriveArray;     // LUN sizing uses whole drives

inline constexpr DWORD DEFAULT_REDISCOVERY_DELAY = 180;
