// The COM and Win32 subset every module of the system builds against: memory
// shared by all modules, GUIDs, class creation, the module loader, last-error
// values, the registry and a few kernel services. Names, argument orders and
// answers follow the Win32 ones so that the same module sources build there.
//
// Strings: the ...A functions take UTF-8; the ...W functions take wchar_t
// (4 bytes here). Registry string data is kept as text and converted for
// either form.
//
// On Windows the system's own headers and libraries provide all of it; this header then adds
// only what is ours (worker threads, text helpers, the export macros).
#pragma once

#include "types.h"

#include <stdint.h>

#if defined(_WIN32)
// libcomrt is linked into each module there, so its own functions are not exported.
#define COMRT_API
#define COMRT_DLLEXPORT __declspec(dllexport)
#define COMRT_DLLIMPORT __declspec(dllimport)
// The entry point is found by the system's loader through the runtime's start-up code.
#define COMRT_ENTRY
#else
#define COMRT_API __attribute__((visibility("default")))
#define COMRT_DLLEXPORT __attribute__((visibility("default")))
#define COMRT_DLLIMPORT
// Our loader looks the entry point up by name.
#define COMRT_ENTRY __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define COMRT_EXTERN_C extern "C"
#else
#define COMRT_EXTERN_C
#endif

#define COMRT_FN COMRT_EXTERN_C COMRT_API

#if !defined(_WIN32)
// ---------------------------------------------------------------- constants

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Win32 error codes (GetLastError, registry results).
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_FORMAT 11L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_BADDB 1009L
#define ERROR_BADKEY 1010L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814L
#define ERROR_TIMEOUT 1460L

// ---------------------------------------------------------------- memory

// One allocator for every module in the process: a block allocated by one
// module may be freed by any other. CoTaskMemAlloc(0) gives a valid block.
// CoTaskMemRealloc(NULL, n) allocates; CoTaskMemRealloc(p, 0) frees p and
// gives NULL; a failed reallocation leaves p untouched.
COMRT_FN LPVOID CoTaskMemAlloc(SIZE_T cb);
COMRT_FN LPVOID CoTaskMemRealloc(LPVOID pv, SIZE_T cb);
COMRT_FN void CoTaskMemFree(LPVOID pv);

// ---------------------------------------------------------------- GUIDs

// A random version-4 GUID. E_INVALIDARG for a null pointer.
COMRT_FN HRESULT CoCreateGuid(GUID* pguid);

// Registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", uppercase hex.
// Returns the characters written including the terminating NUL (39), or 0
// when cchMax is too small (nothing written then).
COMRT_FN int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The same text in a CoTaskMemAlloc block that the caller frees.
COMRT_FN HRESULT StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz);
COMRT_FN HRESULT StringFromIID(REFIID rclsid, LPOLESTR* lplpsz);
// Reverse of StringFromGUID2 (braces required, hex case-insensitive, no
// trailing text). NULL text gives GUID_NULL. CLSIDFromString also accepts a
// ProgID registered under HKEY_CLASSES_ROOT\<ProgID>\CLSID. Bad text:
// CO_E_CLASSSTRING (CLSIDFromString) or E_INVALIDARG (IIDFromString), and the
// result is cleared.
COMRT_FN HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
COMRT_FN HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
COMRT_FN HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);

// ---------------------------------------------------------------- COM runtime

#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_MULTITHREADED 0x0
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_REMOTE_SERVER 0x10
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

#define REGCLS_SINGLEUSE 0
#define REGCLS_MULTIPLEUSE 1
#define REGCLS_MULTI_SEPARATE 2

struct COSERVERINFO;  // remote activation is not offered: always NULL

// S_OK on a thread's first call, S_FALSE on a nested one (each needs its
// CoUninitialize), RPC_E_CHANGED_MODE when the thread asks for the other mode.
// Class creation does not insist on it.
COMRT_FN HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
COMRT_FN HRESULT CoInitialize(LPVOID pvReserved);
// The process's last CoUninitialize also does CoFreeUnusedLibraries.
COMRT_FN void CoUninitialize(void);

// The in-process class table. A class registered here is found by
// CoGetClassObject/CoCreateInstance whatever the CLSCTX asked; the table
// holds one reference on pUnk until CoRevokeClassObject (CO_E_OBJNOTREG for
// an unknown cookie).
COMRT_FN HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD flags,
                                       LPDWORD lpdwRegister);
COMRT_FN HRESULT CoRevokeClassObject(DWORD dwRegister);

// Class object lookup: the class table first; then, when the context allows
// an in-process server, HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32
// (default value: the module path, drive-letter form allowed): the module is
// loaded (once; it stays loaded until CoFreeUnusedLibraries finds that its
// DllCanUnloadNow answers S_OK) and its DllGetClassObject asked. Otherwise
// REGDB_E_CLASSNOTREG; CO_E_DLLNOTFOUND when the module does not load,
// CO_E_ERRORINDLL when it has no DllGetClassObject.
COMRT_FN HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, COSERVERINFO* pServerInfo, REFIID riid,
                                  LPVOID* ppv);
COMRT_FN HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                  LPVOID* ppv);
// Within an apartment only: outside one nothing is freed.
COMRT_FN void CoFreeUnusedLibraries(void);

// ---------------------------------------------------------------- last error

COMRT_FN DWORD GetLastError(void);
COMRT_FN void SetLastError(DWORD dwErrCode);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

// Minimal message formatting: only FORMAT_MESSAGE_FROM_SYSTEM (inserts are
// never expanded), with or without FORMAT_MESSAGE_ALLOCATE_BUFFER (then
// lpBuffer is really a char** and the text is freed with LocalFree). The text
// ends with "\r\n" as the system's own does. Returns the characters stored
// without the NUL, 0 on failure (ERROR_INSUFFICIENT_BUFFER, ...).
// An HRESULT of facility Win32 is described like its Win32 code.
COMRT_FN DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                              LPSTR lpBuffer, DWORD nSize, void* Arguments);
typedef void* HLOCAL;
COMRT_FN HLOCAL LocalFree(HLOCAL hMem);


// ---------------------------------------------------------------- kernel

COMRT_FN void Sleep(DWORD dwMilliseconds);
COMRT_FN DWORD GetCurrentThreadId(void);
COMRT_FN DWORD GetCurrentProcessId(void);
COMRT_FN DWORD GetTickCount(void);
// The host name. *nSize: in, the buffer's size; out, the name's length without the NUL (or the
// size needed with ERROR_BUFFER_OVERFLOW).
COMRT_FN BOOL GetComputerNameA(LPSTR lpBuffer, LPDWORD nSize);
COMRT_FN ULONGLONG GetTickCount64(void);

#ifdef __cplusplus
// Full barriers, like their Win32 namesakes. Each returns the new value
// (Exchange and CompareExchange: the previous one).
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
#endif

// ---------------------------------------------------------------- modules

typedef void (*FARPROC)(void);  // cast to the real type before the call


// Loads a module (path as given, or drive-letter form). The first load in the
// process calls the module's DllMain(h, DLL_PROCESS_ATTACH, NULL); loading it
// again gives the same handle and only counts. An attach that answers FALSE
// is followed by DLL_PROCESS_DETACH, the module is unloaded and the result is
// NULL with ERROR_DLL_INIT_FAILED. Failure: NULL and GetLastError
// (ERROR_MOD_NOT_FOUND; the loader's own text is on stderr).
COMRT_FN HMODULE LoadLibraryA(LPCSTR lpLibFileName);
COMRT_FN HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
// The last FreeLibrary calls DllMain(h, DLL_PROCESS_DETACH, NULL), then
// unloads. FALSE with ERROR_INVALID_HANDLE for a handle that is not loaded.
COMRT_FN BOOL FreeLibrary(HMODULE hLibModule);
// Only the module's own exports: NULL with ERROR_PROC_NOT_FOUND when the
// module does not define the name (even if a library it uses does).
COMRT_FN FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// Full path of a module handle (NULL: the executable). Returns the length
// without NUL; when the buffer is too small the path is truncated, the buffer
// still NUL-terminated, nSize is returned and the error is
// ERROR_INSUFFICIENT_BUFFER. 0 on failure.
COMRT_FN DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
COMRT_FN DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
// Thread notifications are never delivered; this only answers TRUE for a
// valid handle.
COMRT_FN BOOL DisableThreadLibraryCalls(HMODULE hLibModule);

// NULL name: the executable's handle. Otherwise a module already loaded by
// LoadLibrary whose path or file name matches (case-sensitive).
COMRT_FN HMODULE GetModuleHandleA(LPCSTR lpModuleName);
#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x1
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4
// With FROM_ADDRESS, lpModuleName is any address inside a module: gives that
// module's handle (also for a module the system's linker loaded, which then
// works with GetModuleFileName, GetProcAddress and FindResource; DllMain is
// not called for it). Without UNCHANGED_REFCOUNT the handle is counted and
// must be freed with FreeLibrary.
COMRT_FN BOOL GetModuleHandleExA(DWORD dwFlags, LPCSTR lpModuleName, HMODULE* phModule);

// ---------------------------------------------------------------- resources

// A module carries resources as an exported table (see platform/README.md):
//   extern "C" const COMRT_RESOURCE comrt_module_resources[] = {..., {0}};
// ended by an entry whose type is NULL. Entries have a numeric id or a name.
typedef struct COMRT_RESOURCE {
    const char* type;  // "REGISTRY", ... (compared case-insensitively)
    const char* name;  // NULL for a numeric resource
    DWORD id;          // used when name is NULL
    const void* data;
    DWORD size;
} COMRT_RESOURCE;
#define COMRT_RESOURCE_TABLE_SYMBOL "comrt_module_resources"

typedef struct HRSRC__* HRSRC;
typedef void* HGLOBAL;
#define MAKEINTRESOURCEA(i) ((LPSTR)(ULONG_PTR)((WORD)(i)))
#define MAKEINTRESOURCE(i) MAKEINTRESOURCEA(i)
#define IS_INTRESOURCE(p) ((((ULONG_PTR)(p)) >> 16) == 0)

// lpName and lpType: a string, a "#123" string or MAKEINTRESOURCE(123).
// NULL with ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_RESOURCE_NAME_NOT_FOUND
// (ERROR_RESOURCE_DATA_NOT_FOUND when the module has no table).
COMRT_FN HRSRC FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
COMRT_FN HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo);
COMRT_FN LPVOID LockResource(HGLOBAL hResData);
COMRT_FN DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo);

// ---------------------------------------------------------------- registry

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define HKEY_USERS ((HKEY)(ULONG_PTR)0x80000003u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define DELETE 0x00010000
#define READ_CONTROL 0x00020000
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ (READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY)
#define KEY_WRITE (READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY)
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x0
#define REG_OPTION_VOLATILE 0x1
#define REG_CREATED_NEW_KEY 0x1
#define REG_OPENED_EXISTING_KEY 0x2

struct SECURITY_ATTRIBUTES;  // ignored
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// Keys are case-insensitive and keep the case they were created with; a key
// name holds at most 255 characters and no backslash (the separator). A
// handle names a key by its path: it answers ERROR_KEY_DELETED once the key
// is gone. Access is checked against samDesired (KEY_SET_VALUE to set or
// delete values, KEY_QUERY_VALUE to query, KEY_ENUMERATE_SUB_KEYS to
// enumerate, KEY_CREATE_SUB_KEY to create); the predefined keys allow all.
// Every call rereads the registry file under its lock and every change writes
// it back atomically before the call returns. A registry file that cannot be
// read gives ERROR_REGISTRY_CORRUPT (the file and line are written to
// stderr) and is never overwritten.
COMRT_FN LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                 REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                 LPDWORD lpdwDisposition);
COMRT_FN LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                                 REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                                 LPDWORD lpdwDisposition);
COMRT_FN LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
COMRT_FN LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
COMRT_FN LSTATUS RegCloseKey(HKEY hKey);

// Value name NULL or "" is the key's default value. REG_SZ data through the
// A form is UTF-8, through the W form wchar_t; cbData counts bytes
// including the terminating NUL. REG_DWORD needs cbData 4.
COMRT_FN LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                DWORD cbData);
COMRT_FN LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                                DWORD cbData);
// lpData NULL: only the size. Too small a buffer: ERROR_MORE_DATA and
// *lpcbData set to the size needed.
COMRT_FN LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                  LPDWORD lpcbData);
COMRT_FN LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                  LPBYTE lpData, LPDWORD lpcbData);
// Subkeys come in case-insensitive alphabetical order; *lpcchName: in, the
// buffer size in characters with the NUL; out, the name length without it.
COMRT_FN LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                               LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
COMRT_FN LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                               LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
// Values come in the order they were first set (the default value, when set,
// has the empty name).
COMRT_FN LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName,
                               LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
COMRT_FN LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                               LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
COMRT_FN LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                                  LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                                  LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                                  LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);
COMRT_FN LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
COMRT_FN LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// A key that still has subkeys is not deleted: ERROR_ACCESS_DENIED.
COMRT_FN LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
COMRT_FN LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes the subkey with everything below it; a NULL subkey empties hKey
// (its values and subkeys) and keeps it.
COMRT_FN LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
COMRT_FN LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

#endif  // !_WIN32

// ---------------------------------------------------------------- ours, on every platform

// A module's entry points, as GetProcAddress gives them: extern "C" BOOL DllMain(...) and the
// COM server's exports.
typedef BOOL (WINAPI* PFN_DLLMAIN)(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);
typedef HRESULT (STDAPICALLTYPE* PFN_DLLGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT (STDAPICALLTYPE* PFN_DLLCANUNLOADNOW)(void);

// A Win32 error code's system text without the "\r\n", always NUL-terminated and truncated to
// fit; unknown codes give "Unknown error 0x%08X". Returns buf.
COMRT_FN const char* comrt_ErrorText(DWORD code, char* buf, SIZE_T size);

// A registry transaction of this process. From Begin to End every registry call of the process
// works on the registry in memory while the registry file's lock is held (other processes wait
// for it), and End(TRUE) writes the file once, whole, with every change made since Begin;
// End(FALSE) forgets them. A process killed in between leaves the file as it was before Begin.
// Not nested: a second Begin answers ERROR_BUSY. Where the system keeps the registry, both
// answer ERROR_SUCCESS and the changes are made as they come.
COMRT_FN LSTATUS comrt_RegBeginTransaction(void);
COMRT_FN LSTATUS comrt_RegEndTransaction(BOOL commit);

// Whether a process of this id still runs (a process that cannot be asked counts as running).
COMRT_FN BOOL comrt_ProcessAlive(DWORD processId);

#ifdef __cplusplus
#include <ctime>
#else
#include <time.h>
#endif
// The local calendar time of t (seconds since 1970), safe from any thread. FALSE when t does
// not convert (out is then zeroed).
COMRT_FN BOOL comrt_LocalTime(int64_t t, struct tm* out);

// Runs fn in the child after a fork, where processes fork (a child must not use its parent's
// connections); TRUE. Elsewhere nothing is registered.
COMRT_FN BOOL comrt_AtForkChild(void (*fn)(void));

// Appends the bytes to the file in one write, creating the file (and not its folders) when
// needed, so that lines from several processes never interleave. FALSE with the last error set.
COMRT_FN BOOL comrt_AppendFile(const char* path, const void* data, SIZE_T size);

// ---------------------------------------------------------------- worker threads

// A thread that may outlive the module whose routine it runs. Its start and its end run in
// this library, and the module handle it is given (a reference taken with GetModuleHandleExA)
// is released here once the routine has returned, so a module whose last object goes away
// on its own worker is unloaded only after that worker has left its code. This is what
// FreeLibraryAndExitThread gives a worker on Windows. `pinnedModule` may be NULL; the thread
// owns it in every case (a failed start releases it at once). NULL when the thread cannot be
// started.
typedef struct COMRT_WORKER_* COMRT_WORKER;
COMRT_FN COMRT_WORKER comrt_StartWorker(void (*routine)(void*), void* arg, HMODULE pinnedModule);
// Waits for the worker to end and frees the handle. FALSE (nothing freed) when called on the
// worker itself.
COMRT_FN BOOL comrt_JoinWorker(COMRT_WORKER worker);
// Lets the worker go: it frees its handle when it ends.
COMRT_FN void comrt_DetachWorker(COMRT_WORKER worker);
COMRT_FN BOOL comrt_IsCurrentWorker(COMRT_WORKER worker);

// ---------------------------------------------------------------- text helpers

#ifdef __cplusplus
#include <string>
#include <string_view>
namespace comrt {
// UTF-8 <-> wchar_t; invalid sequences become U+FFFD.
COMRT_API std::wstring Widen(std::string_view utf8);
COMRT_API std::string Narrow(std::wstring_view wide);
// "{XXXXXXXX-...}" as a narrow string, and its reverse (false on bad text).
COMRT_API std::string GuidToString(REFGUID guid);
COMRT_API bool GuidFromString(std::string_view text, GUID* guid);
}  // namespace comrt
#endif
