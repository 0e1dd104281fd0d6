/*
 * Gives a test its own registry and file tree by pointing VDS_PREFIX at a new temporary directory,
 * and puts the old setting back afterwards. The registry helpers open a key, do one thing and
 * close it again, so no handle outlives a call. Their failures come back as ordinary values that a
 * test can compare. The environment belongs to the whole process, so prefixes must be undone in
 * the reverse order of their making.
 */
#include "fixture.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <comrt/atl.h>

// The tests' own module object, for the objects they create.
CComModule _Module;

TempPrefix::TempPrefix() {
    char tmpl[] = "/tmp/comrt-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    // Without a directory of its own the test would work on whatever prefix was set before, so the
    // run stops here.
    if (dir == nullptr) std::abort();
    m_path = dir;
    if (const char* old = std::getenv("VDS_PREFIX")) {
        m_hadOld = true;
        m_old = old;
    }
    setenv("VDS_PREFIX", m_path.c_str(), 1);
}

TempPrefix::~TempPrefix() {
    // FTW_DEPTH visits the contents before their directory, since remove fails on a directory that
    // is not empty. FTW_PHYS keeps the walk from following links out of the tree.
    nftw(
        m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    // The flag tells a variable that was unset from one that was set to an empty text.
    if (m_hadOld)
        setenv("VDS_PREFIX", m_old.c_str(), 1);
    else
        unsetenv("VDS_PREFIX");
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened reads as empty text, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

namespace {
// Writes the key's own line, then its values, then calls itself for the subkeys with the longer
// path. A DWORD value Count of 42 under a\b becomes "a\b|Count=4:42"; types other than REG_SZ and
// REG_DWORD are written byte by byte.
void DumpInto(HKEY h, const std::string& path, std::vector<std::string>* out) {
    out->push_back(path);
    for (DWORD i = 0;; ++i) {
        char name[300];
        BYTE data[1024];
        // The sizes go in as room and come out as length, so they are set afresh for each value.
        DWORD cch = sizeof name, cb = sizeof data, type = 0;
        if (RegEnumValueA(h, i, name, &cch, nullptr, &type, data, &cb) != ERROR_SUCCESS) break;
        std::string line = path + "|" + name + "=" + std::to_string(type) + ":";
        if (type == REG_SZ)
            line += reinterpret_cast<const char*>(data);
        else if (type == REG_DWORD)
            line += std::to_string(*reinterpret_cast<const DWORD*>(data));
        else
            for (DWORD k = 0; k < cb; ++k) line += std::to_string(data[k]) + ",";
        out->push_back(line);
    }
    for (DWORD i = 0;; ++i) {
        char name[300];
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(h, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            DumpInto(sub, path + "\\" + name, out);
            RegCloseKey(sub);
        }
    }
}
}  // namespace

std::vector<std::string> DumpKey(HKEY root, const std::string& sub) {
    std::vector<std::string> out;
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
    DumpInto(h, sub, &out);
    RegCloseKey(h);
    // Sorting makes two dumps comparable whatever order the registry lists its entries in.
    std::sort(out.begin(), out.end());
    return out;
}

std::string QueryString(HKEY root, const std::string& sub, const char* name) {
    HKEY h = nullptr;
    LSTATUS st = RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &h);
    if (st != ERROR_SUCCESS) return "<error " + std::to_string(st) + ">";
    char buf[1024];
    DWORD cb = sizeof buf, type = 0;
    st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb);
    RegCloseKey(h);
    if (st != ERROR_SUCCESS) return "<error " + std::to_string(st) + ">";
    if (type != REG_SZ) return "<type " + std::to_string(type) + ">";
    return std::string(buf);
}

DWORD QueryDword(HKEY root, const std::string& sub, const char* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return ~0u;
    DWORD v = 0, cb = sizeof v, type = 0;
    LSTATUS st = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &cb);
    RegCloseKey(h);
    return st == ERROR_SUCCESS && type == REG_DWORD ? v : ~0u;
}

bool KeyExists(HKEY root, const std::string& sub) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(root, sub.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

LSTATUS SetString(HKEY root, const std::string& sub, const char* name, const std::string& value) {
    HKEY h = nullptr;
    LSTATUS st = RegCreateKeyExA(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (st != ERROR_SUCCESS) return st;
    // The size of a REG_SZ value includes the terminating NUL, hence the + 1.
    st = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
    RegCloseKey(h);
    return st;
}

int InChild(const std::function<int()>& fn) {
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    // _exit skips the exit handlers and static destructors the child inherited. Just the low 8
    // bits of the result reach the parent, so 256 would arrive as 0.
    if (pid == 0) _exit(fn());
    int status = 0;
    // A child ended by a signal has no exit status and is reported as -1.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}
