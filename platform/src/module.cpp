// The module loader: dlopen with the entry-point calls of a module, handles,
// file names, exports and the resource tables modules carry.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <comrt/paths.h>

#include "internal.h"

namespace {

// Loads shared objects with dlopen and keeps one record per module, whose address serves as the
// handle. Loading finds or creates the record, counts the reference and calls DllMain; freeing
// counts down and at zero detaches, drops the record and closes the library, unless it is pinned.
// Lookups by handle, name or address search the same set of records, and exports and resource
// tables are found as symbols the module defines itself. The set is shared state guarded by the
// recursive loader lock.
constexpr uint32_t kModuleMagic = 0x444F4D43;  // "CMOD"

struct Module {
    uint32_t magic = kModuleMagic;
    void* dl = nullptr;
    std::string path;
    LONG loads = 0;         // LoadLibrary references
    bool attached = false;  // DllMain has seen DLL_PROCESS_ATTACH
    bool pinned = false;    // found by address or the executable: never unloaded
};

// The loader lock: entry points run under it and may load modules themselves.
std::recursive_mutex& LoaderLock() {
    // Allocated once and not freed, so the lock, like the set below, still exists when static
    // destructors load or free modules at exit.
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}
std::set<Module*>& Modules() {
    static std::set<Module*>* s = new std::set<Module*>();
    return *s;
}

std::string ExePath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = 0;
    return buf;
}

Module* ExeModule() {
    // Built on first use, with the loader lock held by the callers because it inserts into the
    // set. dlopen with a null name gives a handle for the running program.
    static Module* exe = [] {
        auto* m = new Module();
        m->dl = dlopen(nullptr, RTLD_NOW);
        m->path = ExePath();
        m->pinned = true;
        Modules().insert(m);
        return m;
    }();
    return exe;
}

// The record of a handle; NULL stands for the executable. Loader lock held.
Module* Find(HMODULE h) {
    if (h == nullptr) return ExeModule();
    Module* m = static_cast<Module*>(h);
    // The pointer value is looked up first, so a stale or foreign handle is turned down before
    // anything is read through it.
    if (Modules().count(m) == 0 || m->magic != kModuleMagic) return nullptr;
    return m;
}

// dlopen returns the same handle for an object that is already open, so comparing handles tells
// whether a record exists.
Module* FindByDl(void* dl) {
    for (Module* m : Modules())
        if (m->dl == dl) return m;
    return nullptr;
}

std::string FullPathOf(void* dl, const std::string& fallback) {
    // The dynamic linker knows which file it opened, which matters when a bare name was found
    // through its search path. The fallback serves only when the link map has no name.
    struct link_map* lm = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) == 0 && lm != nullptr && lm->l_name != nullptr && lm->l_name[0] != 0) {
        char real[PATH_MAX];
        if (realpath(lm->l_name, real) != nullptr) return real;
        return lm->l_name;
    }
    char real[PATH_MAX];
    if (realpath(fallback.c_str(), real) != nullptr) return real;
    return fallback;
}

// A symbol the module itself defines: dlsym would also find the symbols of
// the libraries a module uses, where a module's exports are its own only.
void* OwnSymbol(Module* m, const char* name) {
    void* sym = dlsym(m->dl, name);
    if (sym == nullptr) return nullptr;
    Dl_info info;
    struct link_map* symMap = nullptr;
    struct link_map* modMap = nullptr;
    // The symbol's address leads back to the link map of the object that holds it. If that is not
    // the module's map, a dependency supplied the symbol and it counts as absent.
    if (dladdr1(sym, &info, reinterpret_cast<void**>(&symMap), RTLD_DL_LINKMAP) == 0 ||
        dlinfo(m->dl, RTLD_DI_LINKMAP, &modMap) != 0 || symMap != modMap)
        return nullptr;
    return sym;
}

// Without the own-symbol check, a module lacking DllMain could have the entry point of a
// dependency called in its place.
PFN_DLLMAIN EntryPoint(Module* m) { return reinterpret_cast<PFN_DLLMAIN>(OwnSymbol(m, "DllMain")); }

void Destroy(Module* m) {
    // The record leaves the set before dlclose, because library destructors run inside dlclose and
    // may call back into the loader on this thread.
    Modules().erase(m);
    m->magic = 0;
    dlclose(m->dl);
    delete m;
}

// Returns the length without the terminator when the path fits, or size itself when it was cut.
// The path /a/bc in a buffer of 4 becomes /a/ plus a zero and returns 4; a buffer of 6 takes it
// whole and returns 5.
template <class Ch>
DWORD CopyPath(const std::basic_string<Ch>& path, Ch* buf, DWORD size) {
    if (buf == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() + 1 > size) {
        std::char_traits<Ch>::copy(buf, path.data(), size - 1);
        buf[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::char_traits<Ch>::copy(buf, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

}  // namespace

COMRT_FN HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
    if (lpLibFileName == nullptr || lpLibFileName[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path;
    try {
        path = comrt::MapPath(lpLibFileName);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const char* why = dlerror();
        std::fprintf(stderr, "comrt: cannot load %s: %s\n", path.c_str(), why ? why : "unknown reason");
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Module* m = FindByDl(dl);
    if (m != nullptr) {
        dlclose(dl);  // the record keeps one reference of its own
        // An attached or pinned module only gains a reference; DllMain is not called again.
        if (m->attached || m->pinned) {
            ++m->loads;
            return m;
        }
    } else {
        try {
            m = new Module();
            m->dl = dl;
            m->path = FullPathOf(dl, path);
            Modules().insert(m);
        } catch (...) {
            // If the allocation itself failed the pointer is null, and deleting null does nothing.
            // No record owns the dlopen reference at this point, so it is given back here.
            delete m;
            dlclose(dl);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    ++m->loads;
    // Set before the entry point runs, so a nested LoadLibrary of the same module from inside
    // DllMain adds a reference instead of attaching twice.
    m->attached = true;
    if (PFN_DLLMAIN entry = EntryPoint(m)) {
        if (!entry(m, DLL_PROCESS_ATTACH, nullptr)) {
            // A refused attach is followed by a detach call, then the reference is taken back. The
            // record survives only if nested loads still hold it or it is pinned.
            entry(m, DLL_PROCESS_DETACH, nullptr);
            m->attached = false;
            if (--m->loads == 0 && !m->pinned) Destroy(m);
            SetLastError(ERROR_DLL_INIT_FAILED);
            return nullptr;
        }
    }
    return m;
}

COMRT_FN HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryA(comrt::Narrow(lpLibFileName).c_str());
}

COMRT_FN BOOL FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    // Find would take null as the executable, which is not the caller's to free, so null is
    // refused first.
    Module* m = hLibModule ? Find(hLibModule) : nullptr;
    if (m == nullptr || m->loads <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A pinned module stays mapped even when its count reaches zero; one more free then fails with
    // ERROR_INVALID_HANDLE.
    if (--m->loads > 0 || m->pinned) return TRUE;
    if (m->attached) {
        m->attached = false;
        if (PFN_DLLMAIN entry = EntryPoint(m)) entry(m, DLL_PROCESS_DETACH, nullptr);
    }
    Destroy(m);
    return TRUE;
}

COMRT_FN FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    // Lookup is by name only. An ordinal packed into the pointer is refused before it could be
    // read as a string.
    if (lpProcName == nullptr || IS_INTRESOURCE(lpProcName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    Module* m = Find(hModule);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void* sym = OwnSymbol(m, lpProcName);
    if (sym == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(sym);
}

// The C-callable calls below copy names into strings: a failed allocation is their error code,
// never an exception into a caller that cannot take one.
COMRT_FN DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize) try {
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> lock(LoaderLock());
        Module* m = Find(hModule);
        if (m == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        // Copied under the lock, since another thread may free the module once the lock is
        // released.
        path = m->path;
    }
    return CopyPath(path, lpFilename, nSize);
} catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

COMRT_FN DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) try {
    char buf[PATH_MAX + 1];
    DWORD n = GetModuleFileNameA(hModule, buf, sizeof buf);
    if (n == 0) return 0;
    return CopyPath(comrt::Widen(buf), lpFilename, nSize);
} catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
}

COMRT_FN BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    // Only the handle is checked: this loader calls DllMain for process attach and detach, so
    // there are no thread calls to switch off.
    if (hLibModule == nullptr || Find(hLibModule) == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The returned handle carries no new reference, so it is good only while something else keeps the
// module loaded.
COMRT_FN HMODULE GetModuleHandleA(LPCSTR lpModuleName) {
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    if (lpModuleName == nullptr) return ExeModule();
    const std::string_view want = lpModuleName;
    for (Module* m : Modules()) {
        if (m->path.empty()) continue;
        const std::string_view path = m->path;
        // Without a slash, find_last_of gives npos and adding one wraps to 0, so the base is the
        // whole path. For /opt/x/libfoo.so both the full path and libfoo.so match, with case
        // respected.
        const std::string_view base = path.substr(path.find_last_of('/') + 1);
        if (path == want || base == want) return m;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

COMRT_FN BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule) {
    if (phModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phModule = nullptr;
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    Module* m = nullptr;
    if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS)) {
        m = static_cast<Module*>(GetModuleHandleA(lpModuleName));
        if (m == nullptr) return FALSE;
    } else {
        Dl_info info;
        struct link_map* lm = nullptr;
        if (lpModuleName == nullptr ||
            dladdr1(lpModuleName, &info, reinterpret_cast<void**>(&lm), RTLD_DL_LINKMAP) == 0 || lm == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        Module* exe = ExeModule();
        struct link_map* exeMap = nullptr;
        // The link map of the executable has an empty name, so it is recognised by comparing maps
        // before a name is used to reopen a library.
        if (dlinfo(exe->dl, RTLD_DI_LINKMAP, &exeMap) == 0 && exeMap == lm) {
            m = exe;
        } else {
            // RTLD_NOLOAD gives a handle only for a library that is already mapped. It still adds
            // a dlopen reference, which is dropped when a record exists and otherwise kept by the
            // new pinned record.
            void* dl = dlopen(lm->l_name, RTLD_NOW | RTLD_NOLOAD);
            if (dl == nullptr) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return FALSE;
            }
            m = FindByDl(dl);
            if (m != nullptr) {
                dlclose(dl);
            } else {
                try {
                    m = new Module();
                } catch (...) {
                    dlclose(dl);
                    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                    return FALSE;
                }
                m->dl = dl;
                m->path = FullPathOf(dl, lm->l_name);
                m->pinned = true;
                Modules().insert(m);
            }
        }
    }
    // With the unchanged-refcount flag the caller gets a borrowed handle and owes no FreeLibrary.
    if (!(dwFlags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) ++m->loads;
    *phModule = m;
    return TRUE;
}

// ---------------------------------------------------------------- resources

namespace {

// Numeric ids match only entries without a name, and text matches only entries with one. The
// integer 101 and the text #101 both match id 101; # alone has no digits and #10x has trailing
// text, so neither matches.
bool NameMatches(LPCSTR want, const char* entryName, DWORD entryId) {
    if (IS_INTRESOURCE(want)) return entryName == nullptr && entryId == static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(want));
    if (want[0] == '#') {
        char* end = nullptr;
        unsigned long id = std::strtoul(want + 1, &end, 10);
        return end != want + 1 && *end == 0 && entryName == nullptr && entryId == id;
    }
    return entryName != nullptr && comrt::internal::EqualNoCase(want, entryName);
}

bool TypeMatches(LPCSTR want, const char* entryType) {
    if (IS_INTRESOURCE(want)) {
        // An integer type is turned into text first, so type 10 matches a table entry spelled #10.
        std::string t = "#" + std::to_string(reinterpret_cast<ULONG_PTR>(want));
        return comrt::internal::EqualNoCase(t, entryType);
    }
    return comrt::internal::EqualNoCase(want, entryType);
}

const COMRT_RESOURCE* ResourceTable(Module* m) {
    return static_cast<const COMRT_RESOURCE*>(OwnSymbol(m, COMRT_RESOURCE_TABLE_SYMBOL));
}

}  // namespace

COMRT_FN HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType) {
    if (lpName == nullptr || lpType == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(LoaderLock());
    Module* m = Find(hModule);
    if (m == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const COMRT_RESOURCE* table = ResourceTable(m);
    if (table == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool typeSeen = false;
    // The table carries no length; an entry with a null type ends it.
    for (const COMRT_RESOURCE* r = table; r->type != nullptr; ++r) {
        if (!TypeMatches(lpType, r->type)) continue;
        typeSeen = true;
        // The handle points into the module's own table, so it is valid only while the module
        // stays mapped.
        if (NameMatches(lpName, r->name, r->id)) return reinterpret_cast<HRSRC>(const_cast<COMRT_RESOURCE*>(r));
    }
    SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
}

COMRT_FN HGLOBAL LoadResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The data is mapped with the module, so nothing is copied or needs freeing, and LockResource
    // can hand back the same pointer.
    return const_cast<void*>(reinterpret_cast<const COMRT_RESOURCE*>(hResInfo)->data);
}

COMRT_FN LPVOID LockResource(HGLOBAL hResData) { return hResData; }

COMRT_FN DWORD SizeofResource(HMODULE, HRSRC hResInfo) {
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return reinterpret_cast<const COMRT_RESOURCE*>(hResInfo)->size;
}
