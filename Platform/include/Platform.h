// The platform seam: what portable code includes to reach the platform.
//
// Portable code calls Win32 functions by their Win32 names and receives Win32
// error codes, because the system's behaviour is defined in those terms. On
// Windows this is <windows.h>; elsewhere it is the POSIX layer's implementation
// of the subset of Win32 the system uses (Platform/Posix/, one header per topic).
// Both sides hold the same topics: the CryptoAPI and the debug help library are
// declared here on Windows as Posix/Win32.h declares them on POSIX, so portable
// code includes nothing of a target's own. What the targets do differently
// beyond the Win32 names is in PlatformFunctions.h.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincrypt.h>
#include <dbghelp.h>
#define QUARRY_PLATFORM_WINDOWS 1
#else
#include "Posix/Win32.h"
#define QUARRY_PLATFORM_POSIX 1
#endif

// The printf conventions of the platform's formatter (PlatformFormatV), for the
// compiler's format checks: on Windows the mingw run-time's C99 formatter, which
// follows GNU's.
#if defined(__MINGW32__)
#define PLATFORM_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define PLATFORM_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define PLATFORM_PRINTF_FORMAT(f, a)
#endif
