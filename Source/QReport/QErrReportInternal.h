// Internal interface of the critical-error report, its error log files and
// their diagnostics block (stack traces and stack dump): the top error layer,
// above the registry and the strings, below the memory manager.
#pragma once

#include "QErr/QErrInternal.h"
#include "Platform.h"

// The report lies below the memory manager, which reports through it, so it
// calls nothing of the memory manager's module: its copies and fills are the
// C library's.
#include <string.h>

#if defined(__GNUC__)
// The report, the log writer and the diagnostics are frames 2, 1 and 0 of the
// traces, which hide them by count: none of them may be inlined away.
#define QERR_NOINLINE     __attribute__((noinline))
// The stack dump and the frame walk read whatever lies on the stack, including
// the guard zones a sanitizer puts between locals.
#define QERR_NO_SANITIZE  __attribute__((no_sanitize_address))
#define QERR_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QERR_NOINLINE
#define QERR_NO_SANITIZE
#define QERR_PRINTF(f, a)
#endif

// Addresses print at the width of a pointer: 8 hexadecimal digits on 32-bit
// Windows, 16 on a 64-bit host.
#if UINTPTR_MAX > 0xFFFFFFFFu
#define QERR_ADDR        "%016llX"
#define QERR_ADDR_ARG(p) ((unsigned long long)(uintptr_t)(p))
#define QERR_ADDR_DIGITS 16
#else
#define QERR_ADDR        "%08X"
#define QERR_ADDR_ARG(p) ((unsigned)(uintptr_t)(p))
#define QERR_ADDR_DIGITS 8
#endif

// The line writer: formats into a 1024-byte buffer (at most 1021 characters),
// appends CR LF and writes the line to `file`; the write's result is ignored.
typedef void (*QERRLOGWRITER)(HANDLE file, const char* format, ...);
void QErrWriteLogLine(HANDLE file, const char* format, ...) QERR_PRINTF(2, 3);

// Writes one error log file "Errors\<date> <time> Error.txt" beside the
// executable (or in the executable's own directory) from the report's message.
QERR_NOINLINE void QErrWriteLog(const char* message);

// The six header lines: program, time (the local time that named the file),
// user and computer.
void QErrWriteLogHeader(QERRLOGWRITER writer, HANDLE file, const SYSTEMTIME* time);

// The diagnostics block: the trace through the debug help library, the manual
// frame-pointer trace and 1024 bytes of the stack, of the calling thread as it
// stands when the call starts. Frames 0 to `skip` (this call and the `skip`
// frames above it) are walked but not written.
QERR_NOINLINE void QErrWriteDiagnostics(QERRLOGWRITER writer, HANDLE file, uint32_t skip);

// The busy counter shared by the header and the diagnostics block: each writes
// only when its increment gives 1.
extern volatile LONG g_qerrLogBusy;

// Parts of the diagnostics block, with the starting point given.
void QErrWriteManualTrace(QERRLOGWRITER writer, HANDLE file, const void* pc, const void* framePointer, uint32_t skip);
void QErrWriteMemoryDump(QERRLOGWRITER writer, HANDLE file, const void* stackPointer);

// The logical address of a code address: the number of the section of its image
// that holds it (0 for none) and the offset within that section, and the path
// of the image ("<unknown>" when there is none).
void QErrLogicalAddress(const void* pc, uint32_t* section, uintptr_t* offset, char* path, uint32_t pathSize);

// The name a report shows for `name` with kind `line`: a run-time type name of
// a structure (QERR_KIND_OBJECT and QERR_KIND_HANDLE) in readable form, any other name unchanged.
void QErrDisplayName(const char* name, int32_t line, char* out, uint32_t size);

// Test seams. While a terminate hook is set, a report that terminates calls it
// with the exit code instead of ending the process (and then returns 0 as the
// older-Windows path does). QErrResetReportState clears the terminating flag
// and forgets the "Debug Memory" copy of the handle-leak report.
typedef void (*QERRTERMINATEHOOK)(uint32_t exitCode, void* context);
void QErrSetTerminateHook(QERRTERMINATEHOOK hook, void* context);
void QErrResetReportState(void);

// The breakpoint of the break-to-debugger choice, inside a guard that absorbs
// it when no debugger takes it; and, for tests, how many it has raised.
void QErrBreakToDebugger(void);
uint32_t QErrBreakCount(void);
