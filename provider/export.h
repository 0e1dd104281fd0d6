// What the module shows to its loader and to the modules that link against it.
// Everything else stays hidden (the library is built with hidden visibility).
#pragma once

#include <comrt/win.h>

#if defined(MVHWPRV_BUILDING)
#define MV_EXPORT COMRT_DLLEXPORT
#else
#define MV_EXPORT COMRT_DLLIMPORT
#endif
