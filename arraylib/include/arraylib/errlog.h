/* The logging library (mverrlog): one trace file per handler, one line per
 * entry, written in batches (see flushErrorHandler). Handles are 32-bit ids; handle 0 is legal and writes nothing, an
 * unknown handle is ignored. Formats follow the trace dialect: printf
 * conversions plus %S (wide string), %ls, %I64d/%I64u/%I64x/%I64X (64-bit),
 * rendered the same on every platform. */
#ifndef ARRAYLIB_ERRLOG_H
#define ARRAYLIB_ERRLOG_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(MVERRLOG_BUILD)
#    define ERRLOGAPI __declspec(dllexport)
#  else
#    define ERRLOGAPI __declspec(dllimport)
#  endif
#else
#  define ERRLOGAPI __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define ERRLOG_OK 0u
#define ERRLOG_E_INVALID_ARG 0x0401u
#define ERRLOG_E_NO_MEMORY 0x0402u
#define ERRLOG_E_OPEN_FAILED 0x0403u
#define ERRLOG_E_NO_HANDLE 0x0404u

/* Severity levels a handler's level admits: 1 errors, 2 also information,
 * 3 and above also data dumps. */
#define ERRLOG_LEVEL_ERROR 1u
#define ERRLOG_LEVEL_INFO 2u
#define ERRLOG_LEVEL_DATA 3u

/* `param` is a LogHandlerParam block (arraylib/records.h). On success
 * *handle is a non-zero id; on failure it is 0. */
ERRLOGAPI uint32_t createErrorHandler(uint32_t* handle, const void* param);
/* Writes every line the handler holds and closes it, then sets *handle to 0. */
ERRLOGAPI uint32_t destroyErrorHandler(uint32_t* handle);
/* Writes the lines the handler holds to its file before it returns; handle 0
 * does so for every handler of the process. A handler holds information and
 * data lines for at most 50 ms (or until 64 KiB of them gather) and writes
 * them in one write; an error line is in the file, after every line made
 * before it, when its call returns, and every line is in the file when the
 * handler is destroyed, the library unloaded or the process ends normally.
 * A reader of a live trace file calls this first. */
ERRLOGAPI uint32_t flushErrorHandler(uint32_t handle);

ERRLOGAPI uint32_t logInfoMsg(uint32_t handle, const char* format, ...);
ERRLOGAPI uint32_t logErrMsg(uint32_t handle, uint32_t status, const char* format, ...);
/* Adds the calling thread's last system error and its text. */
ERRLOGAPI uint32_t logSysErrMsg(uint32_t handle, const char* format, ...);
/* A titled hex dump of `size` bytes. */
ERRLOGAPI uint32_t logDataMsg(uint32_t handle, const void* data, uint32_t size, const char* title);

#ifdef __cplusplus
}
#endif

/* With tracing off (handle 0) a call returns before it is made: the check is the caller's, a
 * load and a compare, and no argument is evaluated. The functions themselves answer handle 0
 * alike, for callers that reach them by name in parentheses or through a pointer. */
#if !defined(MVERRLOG_BUILD)
#define logInfoMsg(handle, ...) ((handle) == 0 ? ERRLOG_OK : (logInfoMsg)((handle), __VA_ARGS__))
#define logErrMsg(handle, ...) ((handle) == 0 ? ERRLOG_OK : (logErrMsg)((handle), __VA_ARGS__))
#define logSysErrMsg(handle, ...) ((handle) == 0 ? ERRLOG_OK : (logSysErrMsg)((handle), __VA_ARGS__))
#define logDataMsg(handle, ...) ((handle) == 0 ? ERRLOG_OK : (logDataMsg)((handle), __VA_ARGS__))
#endif

#endif /* ARRAYLIB_ERRLOG_H */
