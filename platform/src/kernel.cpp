// Last-error values and their texts, sleeping, thread and time queries.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {
// Each thread has its own value, so a failure on one thread cannot overwrite the code another is
// about to read.
thread_local DWORD t_lastError = ERROR_SUCCESS;

struct MessageRow {
    DWORD code;
    const char* text;
};

// Searched from the top by FindMessage. The texts carry no line end; FormatMessageA adds one.
const MessageRow kMessages[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, "Incorrect function."},
    {ERROR_FILE_NOT_FOUND, "The file or key was not found."},
    {ERROR_PATH_NOT_FOUND, "The path was not found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many files are open."},
    {ERROR_ACCESS_DENIED, "Access is denied."},
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory is available to complete the operation."},
    {ERROR_BAD_FORMAT, "The file has a bad format."},
    {ERROR_INVALID_DATA, "The data is invalid."},
    {ERROR_OUTOFMEMORY, "Not enough memory is available to complete the operation."},
    {ERROR_WRITE_FAULT, "The device cannot be written to."},
    {ERROR_READ_FAULT, "The device cannot be read from."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_HANDLE_EOF, "The end of the file was reached."},
    {ERROR_NOT_SUPPORTED, "The request is not supported."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_BROKEN_PIPE, "The pipe has been ended."},
    {ERROR_DISK_FULL, "There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, "The file name, directory name or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
    {ERROR_BAD_PATHNAME, "The path name is invalid."},
    {ERROR_BUSY, "The resource is in use."},
    {ERROR_ALREADY_EXISTS, "The object already exists."},
    {ERROR_FILENAME_EXCED_RANGE, "The file name or extension is too long."},
    {ERROR_MORE_DATA, "More data is available."},
    {WAIT_TIMEOUT, "The wait operation timed out."},
    {ERROR_NO_MORE_ITEMS, "No more data is available."},
    {ERROR_NOT_OWNER, "The caller does not own the mutex."},
    {ERROR_BADDB, "The configuration registry database is corrupt."},
    {ERROR_BADKEY, "The configuration registry key is invalid."},
    {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
    {ERROR_CANTREAD, "The configuration registry key could not be read."},
    {ERROR_CANTWRITE, "The configuration registry key could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The registry file is corrupt."},
    {ERROR_REGISTRY_IO_FAILED, "An I/O operation on the registry file failed."},
    {ERROR_KEY_DELETED, "The registry key has been marked for deletion."},
    {ERROR_DLL_INIT_FAILED, "A module initialization routine failed."},
    {ERROR_TIMEOUT, "The operation returned because the timeout period expired."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The module carries no resources."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The resource type cannot be found in the module."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The resource name cannot be found in the module."},
};

// Returns a string with static lifetime, or null for a code without a row. For example, 0x80070005
// is cut to 5 and finds the text of ERROR_ACCESS_DENIED.
const char* FindMessage(DWORD code) {
    // An HRESULT of facility Win32 describes its Win32 code.
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
    for (const MessageRow& row : kMessages)
        if (row.code == code) return row.text;
    return nullptr;
}
}  // namespace

COMRT_FN DWORD GetLastError(void) { return t_lastError; }
COMRT_FN void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

// Returns buf itself so that the call can stand inside another expression. The text is cut to fit
// and always terminated, and the last-error value is left alone. An unknown code is printed in
// full, as FindMessage masks only its own copy.
COMRT_FN const char* comrt_ErrorText(DWORD code, char* buf, SIZE_T size) {
    if (buf == nullptr || size == 0) return buf;
    const char* text = FindMessage(code);
    if (text != nullptr)
        std::snprintf(buf, size, "%s", text);
    else
        std::snprintf(buf, size, "Unknown error 0x%08X", code);
    return buf;
}

// Only the system's own texts are offered; the source, language and insert arguments are ignored.
// The result is the length without the terminator, or 0 with the last error set.
COMRT_FN DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD nSize,
                              void*) {
    // The null check serves both modes: with FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer is the
    // address of the pointer to fill in.
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || lpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char* text = FindMessage(dwMessageId);
    if (text == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);  // no message for this code
        return 0;
    }
    std::string full = std::string(text) + "\r\n";
    if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // Here nSize is a minimum, not a limit. "Access is denied." plus the line end is 19
        // characters, so the block has 20 bytes, or 64 if nSize is 64. The caller frees it with
        // LocalFree.
        size_t cap = full.size() + 1;
        if (cap < nSize) cap = nSize;
        char* p = static_cast<char*>(std::malloc(cap));
        if (p == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(p, full.c_str(), full.size() + 1);
        *reinterpret_cast<char**>(lpBuffer) = p;
        return static_cast<DWORD>(full.size());
    }
    // The text is delivered whole or not at all: those 19 characters need an nSize of at least 20.
    if (nSize < full.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, full.c_str(), full.size() + 1);
    return static_cast<DWORD>(full.size());
}

// Must stay paired with the malloc in FormatMessageA. A null result means success, and freeing
// null does nothing.
COMRT_FN HLOCAL LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

// 1500 ms becomes 1 s and 500,000,000 ns. The remainder keeps tv_nsec below one second, as
// nanosleep requires.
COMRT_FN void Sleep(DWORD dwMilliseconds) {
    struct timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep writes the remaining time back into ts, so the
    // loop goes on with the rest instead of starting over.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The kernel's thread id, which in a process's main thread equals the process id.
COMRT_FN DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }
COMRT_FN DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// The monotonic clock does not jump when the wall clock is set, so differences are usable as
// durations. 12 s and 345,678,901 ns give 12345.
COMRT_FN ULONGLONG GetTickCount64(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}
// Keeps the low 32 bits, so the value wraps after about 49.7 days; an unsigned subtraction still
// gives the right interval across one wrap.
COMRT_FN DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

COMRT_FN BOOL comrt_ProcessAlive(DWORD processId) {
    // For kill, 0 means the caller's own process group, not a process.
    if (processId == 0) return FALSE;
    // Signal 0 only checks and delivers nothing. An error other than ESRCH, such as EPERM for
    // another user's process, still means the process exists. A child that has exited but has not
    // been waited for counts as alive too.
    return ::kill(static_cast<pid_t>(processId), 0) == 0 || errno != ESRCH ? TRUE : FALSE;
}

// Creates the file if needed; with size 0 that is all it does, and data may then be null.
COMRT_FN BOOL comrt_AppendFile(const char* path, const void* data, SIZE_T size) {
    if (path == nullptr || (data == nullptr && size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(comrt::internal::Win32FromErrno(errno));
        return FALSE;
    }
    // O_APPEND makes each write land whole at the end, whoever else appends.
    const ssize_t n = size == 0 ? 0 : ::write(fd, data, size);
    // Saved because close may change errno before it is translated.
    const int err = errno;
    ::close(fd);
    // A short write counts as a failure with ERROR_WRITE_FAULT, but the bytes already written stay
    // in the file, so a retry of the whole block would repeat them.
    if (n < 0 || static_cast<SIZE_T>(n) != size) {
        SetLastError(n < 0 ? comrt::internal::Win32FromErrno(err) : ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

COMRT_FN BOOL comrt_AtForkChild(void (*fn)(void)) {
    // pthread_atfork takes a null handler as none and would report success. A handler once
    // registered cannot be removed.
    if (fn == nullptr) return FALSE;
    return pthread_atfork(nullptr, nullptr, fn) == 0 ? TRUE : FALSE;
}

COMRT_FN BOOL comrt_LocalTime(int64_t t, struct tm* out) {
    if (out == nullptr) return FALSE;
    const time_t tt = static_cast<time_t>(t);
    if (localtime_r(&tt, out) != nullptr) return TRUE;
    // Gives the caller zeroed fields instead of leftovers when the time cannot be converted.
    std::memset(out, 0, sizeof *out);
    return FALSE;
}

COMRT_FN BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize) {
    if (nSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char name[256] = {};
    // Withholding the last byte of the zeroed array keeps the name terminated even if gethostname
    // cuts it off.
    if (gethostname(name, sizeof name - 1) != 0) {
        SetLastError(comrt::internal::Win32FromErrno(errno));
        return FALSE;
    }
    const DWORD len = static_cast<DWORD>(std::strlen(name));
    // On failure nSize receives the size needed with the terminator, on success the length without
    // it. For "host1", a size of 5 fails and is set to 6; calling again with 6 succeeds and sets
    // it to 5.
    if (lpBuffer == nullptr || *nSize <= len) {
        *nSize = len + 1;
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(lpBuffer, name, len + 1);
    *nSize = len;
    return TRUE;
}
