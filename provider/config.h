// The optional configuration file c:\mvvds10_fc.conf, read once while the module is attached.
//
// Line syntax: '#' starts a comment to the end of the line ("\#" is a literal '#'); a line
// carries key K when it begins with exactly K; its value follows the first '=' after K, with
// spaces (not tabs) stripped at both ends. Lines longer than CONFIG_LINE_MAX characters after
// their comment is removed keep their first CONFIG_LINE_MAX characters.
#pragma once

#include <cstdio>

#include <vds/vds.h>

// Statuses of the reader.
inline constexpr DWORD CFG_OK = 0;
inline constexpr DWORD CFG_KEY_NOT_FOUND = 256;
inline constexpr DWORD CFG_NO_MEMORY = 257;
inline constexpr DWORD CFG_CANNOT_OPEN = 259;
inline constexpr DWORD CFG_BUFFER_TOO_SMALL = 263;
inline constexpr DWORD CFG_INVALID_ARG = 1026;

inline constexpr unsigned CONFIG_LINE_MAX = 255;
inline constexpr unsigned CONFIG_VALUE_SIZE = CONFIG_LINE_MAX + 1;  // room for any value

inline constexpr char CONFIG_FILE_PATH[] = "c:\\mvvds10_fc.conf";
inline constexpr char DEFAULT_LOG_FILE_PATH[] = "c:\\mvvds10_fc.log";
inline constexpr char LOG_HANDLER_NAME[] = "MvVDS10";

struct ConfigFile {
    FILE* stream;
};

DWORD OpenConfigFile(ConfigFile** out, const char* path);
DWORD CloseConfigFile(ConfigFile** cfg);
// value must hold CONFIG_VALUE_SIZE characters.
DWORD ReadConfigValue(ConfigFile* cfg, const char* key, char* value);
DWORD GetConfigInt(ConfigFile* cfg, const char* key, int defaultValue, int* out);
DWORD GetConfigString(ConfigFile* cfg, const char* key, const char* defaultValue, char* out, unsigned size);

// Creates the trace-log handler into g_hLog from the open configuration file (its settings
// TraceLevel, LogFileSize and LogFilePath).
void InitTraceLog(ConfigFile* cfg);
