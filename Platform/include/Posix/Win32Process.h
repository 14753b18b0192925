// Win32 subset on POSIX: processes, the debugger and code addresses.
// Implemented in Posix/Process.cpp (the current process) and Posix/Launch.cpp
// (the programs CreateProcessA starts); IsDebuggerPresent belongs to the
// built-in "KERNEL32.DLL" module (Posix/Kernel32Module.cpp).
#pragma once

#include "Posix/Win32Types.h"

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif

// ---- Starting programs ------------------------------------------------------

// Creation flags. Only the normal priority class is provided; CreateProcessA
// refuses every other flag with ERROR_INVALID_PARAMETER.
#define NORMAL_PRIORITY_CLASS 0x00000020u

// Window and standard-stream requests for a new program, in Windows' layout
// (68 bytes on 32-bit Windows). CreateProcessA reads none of its fields: a
// program started here has no window, and it inherits the caller's standard
// streams.
typedef struct _STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// Starts a program (posix_spawn) and fills `processInformation` with a process
// handle, a handle of its first thread (which waits like the process) and their
// ids (both the child's pid: a process's first thread has the process's id).
// `commandLine` is split into arguments by Windows' rules (see
// docs/posix-platform.md); the program is `applicationName`, used as given, or
// else the first argument (a name without a directory is looked up on PATH).
// Paths are resolved like every path of the layer. A Windows program (a file
// that starts with "MZ") runs through `wine` when `wine` is on PATH, otherwise
// the call fails with ERROR_BAD_EXE_FORMAT (193), as does an executable file of
// no format the host runs. A missing program is 2 or 3, a directory, a
// non-executable file or an unreadable one 5, a missing `currentDirectory`
// ERROR_DIRECTORY (267). `environment` is a Windows block ("A=1\0B=2\0\0") or
// null for the caller's. Without `inheritHandles` the program inherits only the
// standard streams. Security attributes and `startupInfo` are not read.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);

// ---- Process handles ----------------------------------------------------------

// The pseudo handle of the calling process, (HANDLE)-1 as on Windows. It needs
// no closing.
HANDLE GetCurrentProcess(void);

// Ends the process with `exitCode`: static destructors and atexit handlers run,
// as a Windows program's run-time library runs them. From the moment it is
// called, GetExitCodeProcess on the current process reports `exitCode`.
[[noreturn]] void ExitProcess(UINT exitCode);

// On the current process: ends it at once with `exitCode` (_exit: no handler,
// no destructor, no buffered output flushed), as Windows does. On a started
// program: SIGKILL, and from then on GetExitCodeProcess reports `exitCode` once
// the program has ended (it ends asynchronously, as on Windows: wait on the
// handle). A program that has already ended: FALSE with ERROR_ACCESS_DENIED, as
// Windows answers.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// The current process: STILL_ACTIVE while it runs, its exit code once
// ExitProcess has been called (atexit handlers and static destructors then run
// with this answer). A started program: STILL_ACTIVE (259) while it runs, then
// its exit status, 128 + the signal number for a program a signal ended (as a
// shell reports it), or the code given to TerminateProcess.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// Whether a debugger traces the process: the "TracerPid:" line of
// /proc/self/status. The entry point of "KERNEL32.DLL" of the same name.
BOOL IsDebuggerPresent(void);

// A breakpoint that stops in an attached debugger and does nothing otherwise:
// SIGTRAP is raised while a handler that ignores it is installed, so a debugger
// stops on it and a process without one carries on. (Windows' DebugBreak ends a
// process without a debugger: portable code calls PlatformBreakToDebugger,
// PlatformFunctions.h, which is guarded on both targets.)
void DebugBreak(void);
