// What the tests need of the machine where Linux and Windows differ: a fresh directory of its own,
// the process environment, and the folder that is c:\ for the provider.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mvtest {

// A new, empty directory under the system's temporary folder, with forward slashes.
inline std::string MakeTempDir(const char* stem) {
#ifdef _WIN32
    std::filesystem::path base = std::filesystem::temp_directory_path();
    static unsigned counter = 0;
    for (;;) {
        std::filesystem::path dir =
            base / (std::string(stem) + "." + std::to_string(GetCurrentProcessId()) + "." +
                    std::to_string(GetTickCount()) + "." + std::to_string(++counter));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) return dir.generic_string();
        if (ec) std::abort();
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
#endif
}

inline void SetEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

inline void UnsetEnv(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

// c:\ of the machine the provider runs on, with its trailing slash. On our stand-in it is
// <prefix>/drive_c/, so every test has one of its own; on Windows it is the machine's own C:\,
// shared by the tests of a run, which therefore run one after another and remove what they leave
// there.
inline std::string DriveC(const std::string& prefix) {
#ifdef _WIN32
    (void)prefix;
    return "C:/";
#else
    return prefix + "/drive_c/";
#endif
}

// Removes what the provider and the tests leave in c:\ (the configuration and the trace logs).
inline void ClearDriveC(const std::string& prefix) {
    std::error_code ec;
    for (const char* name : {"mvvds10_fc.conf", "mvvds10_fc.log", "masking.log"})
        std::filesystem::remove(DriveC(prefix) + name, ec);
}

// Makes sure that c:\ exists (on Windows it always does).
inline void MakeDriveC(const std::string& prefix) {
#ifdef _WIN32
    (void)prefix;
#else
    std::filesystem::create_directories(DriveC(prefix));
#endif
}

}  // namespace mvtest
