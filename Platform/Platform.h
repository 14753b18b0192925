// The platform seam: what portable code includes to reach the platform.
//
// Portable code calls Win32 functions by their Win32 names and receives Win32
// error codes, because the system's behaviour is defined in those terms. On
// Windows this is <windows.h>; elsewhere it is the POSIX layer's implementation
// of the subset of Win32 the system uses (Platform/Posix/, one header per topic).
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#define QUARRY_PLATFORM_WINDOWS 1
#else
#include "Posix/Win32.h"
#define QUARRY_PLATFORM_POSIX 1
#endif
