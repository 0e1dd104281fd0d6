// What the module shows to its loader and to the modules that link against it.
// Everything else stays hidden (the library is built with hidden visibility).
#pragma once

#if defined(_WIN32)
#if defined(MVHWPRV_BUILDING)
#define MV_EXPORT __declspec(dllexport)
#else
#define MV_EXPORT __declspec(dllimport)
#endif
#else
#define MV_EXPORT __attribute__((visibility("default")))
#endif
