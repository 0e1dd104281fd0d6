// The COM base types (HRESULT, GUID, IUnknown, ...) the VDS declarations are written against.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <unknwn.h>
#elif __has_include(<comrt/win.h>)
#include <comrt/win.h>
#else
#include <comrt/types.h>
#endif

#include <cstdint>

typedef GUID VDS_OBJECT_ID;
