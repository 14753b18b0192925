// Win32 subset on POSIX: handles, waits, critical sections, interlocked
// operations, events, threads. Implemented in Posix/Handles.cpp (CloseHandle,
// WaitForSingleObject) and Posix/Sync.cpp (the rest).
#pragma once

#include "Posix/Win32Types.h"

#include <pthread.h>

// ---- Handles and waits ----------------------------------------------------

#define WAIT_OBJECT_0  0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT   0x00000102u
#define WAIT_FAILED    0xFFFFFFFFu

#ifndef STILL_ACTIVE
#define STILL_ACTIVE 259u
#endif

// Closes a handle of any kind (file, mapping, event, thread, process). A null,
// stale or foreign handle fails with ERROR_INVALID_HANDLE (6), and so does a
// FindFirstFileA handle (FindClose closes those). The pseudo handles of the
// current process and thread need no closing: TRUE, as on Windows.
BOOL CloseHandle(HANDLE handle);

// WAIT_OBJECT_0 when the object is signalled within `milliseconds` (INFINITE:
// no limit), WAIT_TIMEOUT when the time ran out, WAIT_FAILED with
// ERROR_INVALID_HANDLE for a bad handle. Events (an auto-reset one is reset by
// the wait that sees it set), threads (signalled once ended), processes; a file
// handle is signalled at once.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// ---- Critical sections ------------------------------------------------------

// A recursive lock, as on Windows: the owning thread may enter again and must
// leave as often as it entered. `RecursionCount` and `OwningThread` (the
// owner's thread id, as on Windows) are kept as on Windows; only the owner
// writes them. `LockWord` is the lock itself (0 free, 1 held, 2 held with a
// thread waiting), a futex word: an uncontended enter and leave are one atomic
// operation each, with no call into the kernel.
typedef struct _RTL_CRITICAL_SECTION {
    LONG LockWord;
    LONG RecursionCount;
    HANDLE OwningThread;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the section was free or already the caller's (then entered once
// more); FALSE at once when another thread holds it.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// ---- Interlocked operations -------------------------------------------------
// Full barriers, on 32-bit LONGs, as on Windows. Increment and Decrement return
// the new value; Exchange, CompareExchange and ExchangeAdd the old one.

inline LONG InterlockedIncrement(LONG volatile* addend) { return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* addend) { return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- Events -----------------------------------------------------------------

#define SYNCHRONIZE        0x00100000u
#define EVENT_MODIFY_STATE 0x0002u
#define EVENT_ALL_ACCESS   0x001F0003u

// An unnamed event lives in this process. A named event is also known to the
// user's other processes: creating a name that a live process (this one or
// another) holds returns a handle with last error ERROR_ALREADY_EXISTS (183),
// and the first creator's manual-reset and initial-state arguments stand. The
// name is held by an advisory lock on a file per name in the user's private
// runtime directory, so it disappears when the last process holding it ends,
// even by a crash. Setting or waiting works within one process only: another
// process's handle to the name is an event of that process. Names are
// case-sensitive; "Local\" is the same namespace as no prefix; any other
// backslash fails with ERROR_PATH_NOT_FOUND (3), as Windows answers. An empty
// name is no name.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
// A handle to a named event that a live process holds, or null with
// ERROR_FILE_NOT_FOUND (2); a null name fails with ERROR_INVALID_PARAMETER.
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// ---- Threads ----------------------------------------------------------------

typedef DWORD (*PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#ifndef CREATE_SUSPENDED
#define CREATE_SUSPENDED 0x00000004u
#endif
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define THREAD_PRIORITY_IDLE          (-15)
#define THREAD_PRIORITY_LOWEST        (-2)
#define THREAD_PRIORITY_BELOW_NORMAL  (-1)
#define THREAD_PRIORITY_NORMAL        0
#define THREAD_PRIORITY_ABOVE_NORMAL  1
#define THREAD_PRIORITY_HIGHEST       2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN  0x7FFFFFFF

// Starts `start(parameter)` on a new thread (at once, or at ResumeThread with
// CREATE_SUSPENDED); its return value becomes the thread's exit code. The
// thread runs on after its handle is closed. `threadId` receives the id that
// GetCurrentThreadId answers on the new thread.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// Starts a thread created suspended: the previous suspend count (1), or 0 for a
// thread that was not suspended; (DWORD)-1 for a bad handle.
DWORD ResumeThread(HANDLE thread);
HANDLE GetCurrentThread(void);
// The kernel's id of the calling thread (gettid).
DWORD GetCurrentThreadId(void);
// A relative priority level: THREAD_PRIORITY_* (else ERROR_INVALID_PARAMETER).
// It becomes the thread's nice value relative to the process's, five nice steps
// a level (IDLE 19, TIME_CRITICAL -20). Lowering is always allowed; raising
// above the process's nice value needs CAP_SYS_NICE or room in RLIMIT_NICE, and
// without them the level is recorded (GetThreadPriority answers it) while the
// scheduler keeps the thread at the process's value: the call still succeeds,
// since a priority is a hint and a Windows caller has no other course.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// STILL_ACTIVE (259) while the thread runs, then its exit code.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Sleep(0) yields the processor; INFINITE never returns.
void Sleep(DWORD milliseconds);
