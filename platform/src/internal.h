// Pieces shared by the sources of libcomrt; not installed.
#pragma once

#include <comrt/win.h>

#include <string>
#include <string_view>

namespace comrt::internal {

// ASCII case folding, as registry names and resource names compare.
std::string Fold(std::string_view s);
bool EqualNoCase(std::string_view a, std::string_view b);

// Maps an errno value to the closest Win32 error code.
DWORD Win32FromErrno(int err);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" into a fixed buffer.
void FormatGuid(REFGUID g, char (&buf)[40]);

// Registry roots by their full names ("HKEY_CLASSES_ROOT"); NULL when unknown.
HKEY RootFromName(std::string_view name);
const char* RootName(HKEY root);

}  // namespace comrt::internal
