// The platform functions: the few things portable code needs that the two
// targets do differently and that no Win32 call of the same name covers.
//
// Each is declared here once and implemented once per target, in the file of
// its topic: Platform/Windows/<topic>.cpp for win32, Platform/Posix/<topic>.cpp
// for the POSIX layer. The build compiles one set or the other, so portable code
// (Source/, Patcher/) calls these without knowing which target it is built for.
#pragma once

#include "Platform.h"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// ---- paths (Paths.cpp) --------------------------------------------------------

// Whether `c` separates the components of a host path in the target's own
// style, QPATH_STYLE_TARGET of the library's host-path rules (Source/QStr/
// QPath.cpp, which names every other style itself). '\\' does on both
// targets; on POSIX '/' does as well, since the native paths the system meets
// there (the executable's own, a temporary directory) are written with it.
bool PlatformIsPathSeparator(char c);

// ---- text (Text.cpp) ------------------------------------------------------------

// vsnprintf with the C99 conventions (PLATFORM_PRINTF_FORMAT, Platform.h): a
// text cut to `size` is still terminated, and the result is the full length
// the text would have, or negative for a formatting error. The Windows C
// run-time's own _vsnprintf returns -1 for a cut text instead.
int PlatformFormatV(char* dst, size_t size, const char* format, va_list args);

// ---- debugging (Process.cpp) ----------------------------------------------------

// A breakpoint that stops in an attached debugger and lets the thread go on
// when no debugger takes it (Windows' own DebugBreak would end the process).
void PlatformBreakToDebugger(void);

// The logical address of the code address `address` inside the loaded image
// `module`, whose file is `modulePath`: the number of the image's section that
// holds it (Windows: 1-based in the PE section table; POSIX: the ELF section
// header index, 0 being the null section) and the offset from that section's
// start. False, with `section` and `offset` unchanged, when `module` is not the
// base of an image the loader mapped (bytes that only look like an image
// header are never read as one) or no section holds the address.
bool PlatformGetLogicalAddress(HMODULE module, const char* modulePath, const void* address, uint32_t* section,
                               uintptr_t* offset);
