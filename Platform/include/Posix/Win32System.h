// Win32 subset on POSIX: system facts, error mode, text formatting and
// debugger output. Implemented in Posix/System.cpp.
#pragma once

#include "Posix/Win32Types.h"

#include <stdarg.h>

// Debugger output goes to stderr.
void OutputDebugStringA(LPCSTR text);

// The version word as Windows 7 SP1 gives it to a program without a manifest
// (and Wine 8 by default): major 6 in the low byte, minor 1 in the next, build
// 7601 in the high word, whose top bit is clear as on every NT-family system.
DWORD GetVersion(void);

#define UNLEN                   256
#define MAX_COMPUTERNAME_LENGTH 15

// The login name of the process's effective user (the password database, else
// $LOGNAME or $USER). `*size` is the buffer size; on success it becomes the
// length with the NUL. A buffer too small (or none) fails with
// ERROR_INSUFFICIENT_BUFFER (122) and `*size` set to the size needed.
BOOL GetUserNameA(LPSTR buffer, LPDWORD size);

// The host name up to its first '.', in upper case and cut to
// MAX_COMPUTERNAME_LENGTH characters, as Windows keeps a computer name (Wine,
// too, shows the host name in upper case). `*size` is the buffer size; on success it
// becomes the length without the NUL. A buffer too small (or none) fails with
// ERROR_BUFFER_OVERFLOW (111) and `*size` set to the size needed, NUL included.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

#define SEM_FAILCRITICALERRORS     0x0001u
#define SEM_NOGPFAULTERRORBOX      0x0002u
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004u
#define SEM_NOOPENFILEERRORBOX     0x8000u

// Sets the process's error mode and returns the previous one. POSIX shows no
// critical-error boxes in the first place, so the mode is only kept.
UINT SetErrorMode(UINT mode);
UINT GetErrorMode(void);

// Windows' own small formatter, not printf: at most 1024 bytes are stored, the
// NUL included (1023 characters; a result that fills them returns 1024, as
// Wine does). Conversions: c C d i u x X p s S with the flags '-', '#'
// ("0x" before hex, also for 0) and '0', a width, a precision, and the sizes
// h, l, w, I, I32, I64. There is no floating point, no '+', ' ', '*' or 'o': a
// conversion character it does not know is written out as a plain character
// (padded to the width) and takes no argument. 'l' means 32 bits, as long has
// on Windows; a null string prints "(null)"; %p prints the pointer's width in
// upper-case hex digits.
int wsprintfA(LPSTR buffer, LPCSTR format, ...);
int wvsprintfA(LPSTR buffer, LPCSTR format, va_list arguments);
