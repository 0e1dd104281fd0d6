// The module's outer layer: the loader's entry point, the configuration read at attach, the
// trace-log handler and the COM entry points with the module's one creatable class.
#include <cstring>

#include <arraylib/errlog.h>
#include <arraylib/records.h>
#include <comrt/atl.h>
#include <comrt/win.h>

#include "base.h"
#include "config.h"
#include "export.h"
#include "globals.h"
#include "provider.h"

// Stays 0 while tracing is off: no configuration opened, or a TraceLevel of 0 or less.
uint32_t g_hLog = 0;
BOOL g_bReportUnusedExtent = TRUE;
DWORD g_dwReDiscoveryDelay = DEFAULT_REDISCOVERY_DELAY;
BOOL g_bEnforceFullDriveArray = TRUE;

// Holds the lock count and object map the COM entry points below rely on; it is set up by Init()
// at attach and torn down by Term() at detach.
CComModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_MorvaneHwProvider, CMorvaneProvider)
END_OBJECT_MAP()

namespace {

// The handler keeps pointers to these texts for as long as it lives.
char s_szLogFilePath[arraylib::LogHandlerParam::kPathBufferSize];

// Puts the same values back as the initialisers above, so each attach starts from the defaults and
// a missing configuration file leaves them in force.
void ResetGlobals() {
    g_hLog = 0;
    g_bReportUnusedExtent = TRUE;
    g_dwReDiscoveryDelay = DEFAULT_REDISCOVERY_DELAY;
    g_bEnforceFullDriveArray = TRUE;
}

void ReadConfiguration(ConfigFile* cfg) {
    InitTraceLog(cfg);
    int value = 0;
    GetConfigInt(cfg, "ReportUnusedExtent", 1, &value);
    g_bReportUnusedExtent = value != 0 ? TRUE : FALSE;
    GetConfigInt(cfg, "ReDiscoveryDelay", static_cast<int>(DEFAULT_REDISCOVERY_DELAY), &value);
    // A configured 0 does not mean "no delay": it leaves the default that ResetGlobals() set.
    if (value != 0) g_dwReDiscoveryDelay = static_cast<DWORD>(value);
    GetConfigInt(cfg, "EnforceFullDriveArray", 1, &value);
    if (value != 0) g_bEnforceFullDriveArray = TRUE;
}

}  // namespace

// Builds the handler's parameter record and creates the handler from it, but only for a positive
// TraceLevel. The handle is cleared first, so an early return leaves logging without a handler.
void InitTraceLog(ConfigFile* cfg) {
    g_hLog = 0;
    int level = 0;
    GetConfigInt(cfg, "TraceLevel", 0, &level);
    if (level <= 0) return;

    namespace P = arraylib::LogHandlerParam;
    std::uint8_t param[P::kSize] = {};
    P::SetConsoleOutput(param, 0);
    P::SetDebugOutput(param, 0);
    P::SetFileOutput(param, 1);
    P::SetReserved03(param, 0);
    P::SetLevel(param, static_cast<std::uint8_t>(level));
    int fileSize = 0;
    GetConfigInt(cfg, "LogFileSize", 0, &fileSize);
    P::SetFileSize(param, static_cast<std::uint16_t>(fileSize));
    P::SetFlags(param, 0);
    GetConfigString(cfg, "LogFilePath", DEFAULT_LOG_FILE_PATH, s_szLogFilePath, sizeof(s_szLogFilePath));
    P::SetPath(param, s_szLogFilePath);
    P::SetName(param, LOG_HANDLER_NAME);
    createErrorHandler(&g_hLog, param);
}

// Configuration is read before the first message because InitTraceLog() sets the handle the
// message goes to.
extern "C" COMRT_ENTRY BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*lpReserved*/) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        ResetGlobals();
        ConfigFile* cfg = nullptr;
        // A configuration that does not open is no reason to refuse the load: the defaults stay
        // and attach goes on.
        if (OpenConfigFile(&cfg, CONFIG_FILE_PATH) == CFG_OK) {
            ReadConfiguration(cfg);
            CloseConfigFile(&cfg);
        }
        logInfoMsg(g_hLog, "DllMain(), DLL_PROCESS_ATTACH");
        _Module.Init(ObjectMap, hInstance);
        logInfoMsg(g_hLog, "DllMain(), after _Module.Init()");
        // Neither branch handles thread attach or detach, so those notifications are switched off.
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        logInfoMsg(g_hLog, "DllMain(), DLL_PROCESS_DETACH");
        _Module.Term();
        // Destroyed last, so the handle stays usable for anything logged while Term() runs.
        destroyErrorHandler(&g_hLog);
    }
    return TRUE;
}

extern "C" MV_EXPORT HRESULT DllCanUnloadNow() {
    logInfoMsg(g_hLog, "DllCanUnloadNow()");
    return _Module.GetLockCount() == 0 ? S_OK : S_FALSE;
}

// The class is looked up in ObjectMap, so only a CLSID listed there can be created from outside.
extern "C" MV_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    logInfoMsg(g_hLog, "DllGetClassObject()");
    return _Module.GetClassObject(rclsid, riid, ppv);
}
