// Win32 subset on POSIX: processes, the debugger and code addresses.
// Implemented in Posix/Process.cpp; IsDebuggerPresent belongs to the built-in
// "KERNEL32.DLL" module (Posix/Kernel32Module.cpp).
#pragma once

#include "Posix/Win32Types.h"

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif

// The pseudo handle of the calling process, (HANDLE)-1 as on Windows. It needs
// no closing.
HANDLE GetCurrentProcess(void);

// Ends the process with `exitCode`: static destructors and atexit handlers run,
// as a Windows program's run-time library runs them. From the moment it is
// called, GetExitCodeProcess on the current process reports `exitCode`.
[[noreturn]] void ExitProcess(UINT exitCode);

// On the current process: ends it at once with `exitCode` (_exit: no handler,
// no destructor, no buffered output flushed), as Windows does. Other process
// handles are the launching topic's (CreateProcessA); until it registers its
// handles every other handle fails with ERROR_INVALID_HANDLE.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// STILL_ACTIVE while the process runs, its exit code once ExitProcess has been
// called (atexit handlers and static destructors then run with this answer).
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Whether a debugger traces the process: the "TracerPid:" line of
// /proc/self/status. The entry point of "KERNEL32.DLL" of the same name.
BOOL IsDebuggerPresent(void);

// A breakpoint that stops in an attached debugger and does nothing otherwise:
// SIGTRAP is raised while a handler that ignores it is installed, so a debugger
// stops on it and a process without one carries on. (Windows' DebugBreak ends a
// process without a debugger; callers on both targets guard the breakpoint.)
void DebugBreak(void);

// Layer-internal: the logical address of a code address inside the ELF image
// whose first byte is `module`: the number of the image's section that holds
// `address` (its index in the section header table; 0 is the null section) and
// the offset from that section's start, so that `addr2line -j <section name>`
// finds the place. False when `module` does not start with an ELF header of
// this host or no section holds the address; then `section` and `offset` are
// left unchanged. Section headers are read from `modulePath`, the image's file.
BOOL PosixGetLogicalAddress(HMODULE module, LPCSTR modulePath, const void* address, DWORD* section,
                            DWORD_PTR* offset);

// Test seam: force the answer of IsDebuggerPresent (0 or 1); -1 restores the
// real one.
void PosixSetDebuggerPresent(int present);

// Test seam: how many times DebugBreak raised its breakpoint.
unsigned PosixDebugBreakCount(void);
