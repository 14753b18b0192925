// Layer-internal: what the process topic (Posix/Process.cpp, Posix/Launch.cpp,
// Posix/Kernel32Module.cpp) offers the rest of the layer and the tests.
#pragma once

#include "Posix/Win32Types.h"

// TerminateProcess and GetExitCodeProcess on a handle of a started program
// (Posix/Launch.cpp), for Posix/Process.cpp; ERROR_INVALID_HANDLE for any other.
BOOL PosixTerminateChild(HANDLE process, UINT exitCode);
BOOL PosixGetChildExitCode(HANDLE process, LPDWORD exitCode);

// Test seam: force the answer of IsDebuggerPresent (0 or 1); -1 restores the
// real one.
void PosixSetDebuggerPresent(int present);

// Test seam: how many times DebugBreak raised its breakpoint.
unsigned PosixDebugBreakCount(void);
