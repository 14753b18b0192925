// Layer-internal (Posix/Errors.cpp): errno as the Win32 code a Windows caller
// would see.
#pragma once

#include "Posix/Win32Types.h"

// The Win32 code for an errno value (ENOENT -> 2, EACCES -> 5, EEXIST -> 183,
// ENOMEM -> 8, ...), and the shortcut that sets it as the thread's last error.
// Callers for which Windows reports a different code for the same condition
// (ENOENT on a missing directory -> 3, EEXIST on a create-new -> 80) choose
// that code themselves.
DWORD PosixErrorFromErrno(int err);
void PosixSetLastErrorFromErrno(int err);
