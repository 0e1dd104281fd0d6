// What libcomrt adds to the system's own COM and kernel services on Windows: worker threads
// that give back their module's reference as they exit, the identity path mapping, error
// texts, process liveness and whole-record appends.
#include <comrt/paths.h>
#include <comrt/win.h>

#include "../worker_hooks.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

struct COMRT_WORKER_ {
    HANDLE thread = nullptr;
    DWORD id = 0;
};

namespace {

// What the thread needs, owned by the thread: the handle may be detached (and freed) before
// the thread has even started.
struct WorkerStart {
    void (*routine)(void*);
    void* arg;
    HMODULE pinned;
};

// Runs in libcomrt's copy inside the calling module: the module may only go once this thread
// has left its code, which FreeLibraryAndExitThread guarantees by never returning.
DWORD WINAPI WorkerMain(LPVOID p) {
    const WorkerStart start = *static_cast<WorkerStart*>(p);
    delete static_cast<WorkerStart*>(p);
    start.routine(start.arg);
    if (start.pinned != nullptr) FreeLibraryAndExitThread(start.pinned, 0);
    return 0;
}

}  // namespace

COMRT_FN COMRT_WORKER comrt_StartWorker(void (*routine)(void*), void* arg, HMODULE pinnedModule) {
    COMRT_WORKER worker = routine != nullptr ? new (std::nothrow) COMRT_WORKER_ : nullptr;
    WorkerStart* start = worker != nullptr ? new (std::nothrow) WorkerStart{routine, arg, pinnedModule} : nullptr;
    if (start != nullptr) {
        worker->thread = CreateThread(nullptr, 0, WorkerMain, start, 0, &worker->id);
        if (worker->thread != nullptr) return worker;
    }
    delete start;
    delete worker;
    if (pinnedModule != nullptr) FreeLibrary(pinnedModule);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

COMRT_FN BOOL comrt_JoinWorker(COMRT_WORKER worker) {
    if (worker == nullptr) return TRUE;
    if (worker->id == GetCurrentThreadId()) return FALSE;
    {
        comrt::worker_hooks::Joining joining;
        if (WaitForSingleObject(worker->thread, INFINITE) != WAIT_OBJECT_0) return FALSE;
    }
    CloseHandle(worker->thread);
    delete worker;
    return TRUE;
}

namespace {

// A count kept here would be this module's alone, each module carrying its own copy of libcomrt:
// a test program that reads the count of the process offers one (program_hooks.cpp), found by
// its name among the program's exports, and every module's copy counts there. A program that
// offers none (the disk service) leaves each copy a count of its own, read by no one.
LONG volatile* JoiningCount() {
    static LONG volatile* const count = [] {
        using OfferFn = LONG volatile* (*)();
        const auto offer = reinterpret_cast<OfferFn>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "comrt_TestProgramJoiningWorkers")));
        static LONG volatile own = 0;
        LONG volatile* offered = offer != nullptr ? offer() : nullptr;
        return offered != nullptr ? offered : &own;
    }();
    return count;
}

}  // namespace

void comrt::worker_hooks::AddJoining(LONG delta) { InterlockedExchangeAdd(JoiningCount(), delta); }

LONG comrt::worker_hooks::JoiningNow() { return InterlockedCompareExchange(JoiningCount(), 0, 0); }

COMRT_FN LONG comrt_TestJoiningWorkers(void) { return comrt::worker_hooks::JoiningNow(); }

COMRT_FN void comrt_DetachWorker(COMRT_WORKER worker) {
    if (worker == nullptr) return;
    CloseHandle(worker->thread);
    delete worker;
}

COMRT_FN BOOL comrt_IsCurrentWorker(COMRT_WORKER worker) {
    return worker != nullptr && worker->id == GetCurrentThreadId() ? TRUE : FALSE;
}

COMRT_FN const char* comrt_ErrorText(DWORD code, char* buf, SIZE_T size) {
    if (buf == nullptr || size == 0) return buf;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf,
                                   static_cast<DWORD>(size > 0xFFFF ? 0xFFFF : size), nullptr);
    if (n == 0) {
        std::snprintf(buf, size, "Unknown error 0x%08X", static_cast<unsigned>(code));
        return buf;
    }
    size_t len = std::strlen(buf);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r' || buf[len - 1] == ' ')) buf[--len] = '\0';
    return buf;
}

// The system's registry has no transaction of ours: its changes are made as they come.
COMRT_FN LSTATUS comrt_RegBeginTransaction(void) { return ERROR_SUCCESS; }
COMRT_FN LSTATUS comrt_RegEndTransaction(BOOL) { return ERROR_SUCCESS; }

COMRT_FN BOOL comrt_ProcessAlive(DWORD processId) {
    if (processId == 0) return FALSE;
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (h == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER ? FALSE : TRUE;
    const DWORD wait = WaitForSingleObject(h, 0);
    CloseHandle(h);
    return wait == WAIT_TIMEOUT ? TRUE : FALSE;
}

COMRT_FN BOOL comrt_AppendFile(const char* path, const void* data, SIZE_T size) {
    if (path == nullptr || (data == nullptr && size != 0) || size > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Append-only access: the system places each write at the current end of the file.
    HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FALSE;
    DWORD written = 0;
    const BOOL ok = size == 0 || WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr);
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok || written != size) {
        SetLastError(ok ? ERROR_WRITE_FAULT : err);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- paths

// Drive-letter paths are the system's own; only the folders above a path may need making.
COMRT_FN DWORD comrt_MapPath(const char* path, char* out, SIZE_T size, BOOL createParents) {
    if (path == nullptr || out == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
    const size_t len = std::strlen(path);
    if (len + 1 > size) {
        out[0] = '\0';
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(out, path, len + 1);
    if (createParents) {
        // Each folder on the way is made if it is missing; the parts that cannot be (a drive, a
        // server or share of a network path) only have to be there, which the last check tells.
        const std::string dir(path);
        size_t last = std::string::npos;
        for (size_t i = 0; i < dir.size(); ++i) {
            if (dir[i] != '\\' && dir[i] != '/') continue;
            last = i;
            if (i == 0 || dir[i - 1] == ':' || dir[i - 1] == '\\' || dir[i - 1] == '/') continue;
            CreateDirectoryA(dir.substr(0, i).c_str(), nullptr);
        }
        if (last != std::string::npos && last > 0) {
            const DWORD attrs = GetFileAttributesA(dir.substr(0, last).c_str());
            if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_PATH_NOT_FOUND;
        }
    }
    return ERROR_SUCCESS;
}

COMRT_FN DWORD comrt_GetPrefix(char* out, SIZE_T size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return ERROR_NOT_SUPPORTED;
}

COMRT_FN DWORD comrt_GetRegistryFile(char* out, SIZE_T size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return ERROR_NOT_SUPPORTED;
}

namespace comrt {

std::string Prefix() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return {};
}

std::string RegistryFile() {
    SetLastError(ERROR_NOT_SUPPORTED);
    return {};
}

std::string MapPath(std::string_view path, bool createParents) {
    std::string p(path);
    char buf[MAX_PATH * 4];
    const DWORD st = comrt_MapPath(p.c_str(), buf, sizeof buf, createParents ? TRUE : FALSE);
    if (st != ERROR_SUCCESS) {
        SetLastError(st);
        return {};
    }
    return buf;
}

}  // namespace comrt

COMRT_FN BOOL comrt_AtForkChild(void (*fn)(void)) { return fn != nullptr ? TRUE : FALSE; }

COMRT_FN BOOL comrt_LocalTime(int64_t t, struct tm* out) {
    if (out == nullptr) return FALSE;
    const time_t tt = static_cast<time_t>(t);
    if (localtime_s(out, &tt) == 0) return TRUE;
    std::memset(out, 0, sizeof *out);
    return FALSE;
}
