// The prefix directory and the mapping of drive-letter paths into it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <comrt/paths.h>

#include "internal.h"

namespace {

// mkdir -p; true when the directory exists afterwards.
bool MakeDirs(const std::string& dir) {
    // A relative file name has no parent folder, so an empty path succeeds with nothing to make.
    if (dir.empty()) return true;
    std::string cur;
    size_t i = 0;
    if (dir[0] == '/') {
        cur = "/";
        i = 1;
    }
    // Adds one component at a time and creates it. For /a//b the calls are for /a and /a/b; the
    // empty part between the slashes is skipped.
    while (i <= dir.size()) {
        size_t j = dir.find('/', i);
        if (j == std::string::npos) j = dir.size();
        if (j > i) {
            if (!cur.empty() && cur.back() != '/') cur += '/';
            cur.append(dir, i, j - i);
            // EEXIST is accepted even when the name belongs to a plain file, so the stat after the
            // loop has to confirm that the result is a directory.
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
                SetLastError(comrt::internal::Win32FromErrno(errno));
                return false;
            }
        }
        i = j + 1;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

std::string HomeDir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != 0) return home;
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    // A return of 0 with a null result means that the user has no entry. The strings point into
    // buf, so the folder is copied out on return.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr)
        return res->pw_dir;
    return {};
}

// The size must cover the terminator: 5 characters need a size of 6. A short buffer gets an empty
// string rather than a cut path, which could name something else.
DWORD CopyOut(const std::string& s, char* out, SIZE_T size) {
    if (out == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
    if (s.size() + 1 > size) {
        out[0] = 0;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(out, s.c_str(), s.size() + 1);
    return ERROR_SUCCESS;
}

// Gives /a for /a/b, / for /a, and an empty string for a name without a slash.
std::string ParentOf(const std::string& p) {
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

}  // namespace

namespace comrt {

// A non-empty environment variable wins over the home folder. An empty result means failure, with
// the last error set.
std::string Prefix() {
    std::string prefix;
    const char* env = std::getenv("VDS_PREFIX");
    if (env != nullptr && env[0] != 0) {
        prefix = env;
    } else {
        std::string home = HomeDir();
        if (home.empty()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return {};
        }
        prefix = home + "/.local/share/vdsraid";
    }
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // A run asks for the prefix a hundred times or more; making every folder of its path each
    // time was a mkdir per component per call. The path made last (per thread, so no lock) is
    // only checked with one stat: a prefix removed since, or a different one, is made again.
    thread_local std::string made;
    // The remembered path starts empty and prefix is not empty here, so the first call on a thread
    // goes on to MakeDirs.
    if (prefix == made) {
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return prefix;
    }
    if (!MakeDirs(prefix)) {
        made.clear();
        return {};
    }
    made = prefix;
    return prefix;
}

// A drive path is resolved as text, without looking at the disk for its parts: C:\a\..\b/c becomes
// the prefix plus /drive_c/b/c. Other paths pass through unchanged. An empty result for a
// non-empty path means failure.
std::string MapPath(std::string_view path, bool createParents) {
    std::string result;
    if (!IsDrivePath(path)) {
        result = std::string(path);
    } else {
        std::string prefix = Prefix();
        if (prefix.empty()) return {};
        char drive = path[0];
        // The letter is lowered so that C: and c: share one folder; the rest of the path keeps its
        // case.
        if (drive >= 'A' && drive <= 'Z') drive = static_cast<char>(drive - 'A' + 'a');
        std::vector<std::string_view> parts;
        std::string_view rest = path.substr(2);
        size_t i = 0;
        while (i <= rest.size()) {
            size_t j = rest.find_first_of("\\/", i);
            if (j == std::string_view::npos) j = rest.size();
            std::string_view part = rest.substr(i, j - i);
            if (part == "..") {
                // At the top of the drive there is nothing left to drop, so C:\..\x ends up as
                // drive_c/x.
                if (!parts.empty()) parts.pop_back();
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = j + 1;
        }
        result = prefix + "/drive_" + drive;
        for (std::string_view part : parts) {
            result += '/';
            result += part;
        }
    }
    // Makes the folders above the last component only; the last component itself is left to the
    // caller.
    if (createParents && !result.empty() && !MakeDirs(ParentOf(result))) return {};
    return result;
}

std::string RegistryFile() {
    std::string prefix = Prefix();
    if (prefix.empty()) return {};
    return prefix + "/system.reg";
}

}  // namespace comrt

COMRT_FN DWORD comrt_GetPrefix(char* out, SIZE_T size) {
    if (out == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
    out[0] = 0;
    std::string p = comrt::Prefix();
    if (p.empty()) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_PATH_NOT_FOUND;
    return CopyOut(p, out, size);
}

COMRT_FN DWORD comrt_MapPath(const char* path, char* out, SIZE_T size, BOOL createParents) {
    if (path == nullptr || out == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
    out[0] = 0;
    // Clears an older error, so that the code returned below belongs to this call.
    SetLastError(ERROR_SUCCESS);
    std::string p = comrt::MapPath(path, createParents != FALSE);
    // An empty input maps to an empty result and is a success, so only a non-empty input makes an
    // empty result an error.
    if (p.empty() && path[0] != 0) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_PATH_NOT_FOUND;
    return CopyOut(p, out, size);
}

COMRT_FN DWORD comrt_GetRegistryFile(char* out, SIZE_T size) {
    if (out == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
    out[0] = 0;
    std::string p = comrt::RegistryFile();
    if (p.empty()) return GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_PATH_NOT_FOUND;
    return CopyOut(p, out, size);
}
