// The registry file loader over arbitrary file contents: the tree is read (every key, value
// and subkey down to a depth), then changed, which writes the file back; the file written
// must read back with the change in it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <comrt/win.h>

namespace {
std::string g_file;

void Walk(HKEY key, int depth) {
    for (DWORD i = 0; i < 64; ++i) {
        char name[260];
        DWORD cch = sizeof name;
        BYTE value[512];
        DWORD type = 0, cb = sizeof value;
        if (RegEnumValueA(key, i, name, &cch, nullptr, &type, value, &cb) != ERROR_SUCCESS) break;
    }
    if (depth == 0) return;
    for (DWORD i = 0; i < 64; ++i) {
        char name[260];
        DWORD cch = sizeof name;
        if (RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            Walk(sub, depth - 1);
            RegCloseKey(sub);
        }
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/mvfuzz-reg.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    setenv("VDS_PREFIX", tmpl, 1);
    g_file = std::string(tmpl) + "/system.reg";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) Walk(root, 3);
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\FuzzCheck", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == ERROR_SUCCESS) {
        const char text[] = "written";
        const LSTATUS set = RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text);
        RegCloseKey(key);
        if (set == ERROR_SUCCESS) {
            // What was written must read back from the file.
            char back[32] = {};
            DWORD cb = sizeof back, type = 0;
            HKEY again = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\FuzzCheck", 0, KEY_READ, &again) != ERROR_SUCCESS)
                __builtin_trap();
            if (RegQueryValueExA(again, "v", nullptr, &type, reinterpret_cast<BYTE*>(back), &cb) != ERROR_SUCCESS ||
                type != REG_SZ || std::strcmp(back, text) != 0)
                __builtin_trap();
            RegCloseKey(again);
        }
    }
    return 0;
}
