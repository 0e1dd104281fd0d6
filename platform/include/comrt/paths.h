// Where a machine's files live. A prefix directory stands for one machine:
// "<prefix>/drive_c" is c:\, "<prefix>/system.reg" the registry. The prefix
// is $VDS_PREFIX, else ~/.local/share/vdsraid; it is read on every call (so a
// test may point it elsewhere) and created on first use.
#pragma once

#include "win.h"

// C-callable forms. Each returns ERROR_SUCCESS or a Win32 error code
// (ERROR_INSUFFICIENT_BUFFER when out is too small, ERROR_PATH_NOT_FOUND when
// a directory cannot be created, ERROR_INVALID_PARAMETER); out is always
// NUL-terminated when size > 0.
COMRT_FN DWORD comrt_GetPrefix(char* out, SIZE_T size);
// "c:\name\x.log" -> "<prefix>/drive_c/name/x.log": the drive letter in any
// case, backslashes and slashes both separate, "." and ".." resolved without
// leaving the drive (as c:\..\x is c:\x). A path not in drive-letter form is
// copied unchanged. createParents: make the directories above the result.
COMRT_FN DWORD comrt_MapPath(const char* path, char* out, SIZE_T size, BOOL createParents);
COMRT_FN DWORD comrt_GetRegistryFile(char* out, SIZE_T size);

#ifdef __cplusplus
#include <string>
#include <string_view>
namespace comrt {
// Empty string on failure (GetLastError tells why).
COMRT_API std::string Prefix();
COMRT_API std::string MapPath(std::string_view path, bool createParents = false);
COMRT_API std::string RegistryFile();
// True when the path starts with a letter and a colon ("c:", "c:\x", "c:x").
COMRT_API bool IsDrivePath(std::string_view path);
}  // namespace comrt
#endif
