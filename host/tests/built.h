// Where a test finds the programs and modules of the build and the project files it reads.
#pragma once

#include <string>
#ifdef _WIN32
#include <windows.h>
#endif

namespace subprocess {

// What the build made, as the test finds it where it runs: on Linux the build's own path; on
// Windows the build's paths name the build machine, so the file is looked for in the test's own
// folder (where every program, module and the project files the tests read are put).
inline std::string Built(const std::string& path) {
#ifdef _WIN32
    char self[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dir(self, n);
    dir.erase(dir.find_last_of("\\/") + 1);
    return dir + path.substr(path.find_last_of("\\/") + 1);
#else
    return path;
#endif
}

}  // namespace subprocess
