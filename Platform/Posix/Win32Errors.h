// Win32 subset on POSIX: errors. Implemented in Posix/Errors.cpp.
#pragma once

#include "Posix/Win32Types.h"

DWORD GetLastError(void);
void SetLastError(DWORD code);

// Layer-internal: the Win32 code a Windows caller would see for an errno value
// (ENOENT -> 2, EACCES -> 5, EEXIST -> 183, ENOMEM -> 8, ...), and the shortcut
// that sets it as the thread's last error.
DWORD PosixErrorFromErrno(int err);
void PosixSetLastErrorFromErrno(int err);
