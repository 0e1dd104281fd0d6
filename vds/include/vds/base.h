// The COM base types (HRESULT, GUID, IUnknown, ...) the VDS declarations are written against.
#pragma once

// On Windows these headers bring the system's own.
#if __has_include(<comrt/win.h>)
#include <comrt/win.h>
#else
#include <comrt/types.h>
#endif

#include <cstdint>

typedef GUID VDS_OBJECT_ID;
