// Layer-internal: the kernel objects behind the POSIX layer's HANDLEs.
//
// A HANDLE is the address of a PosixObject. Every live object is entered in one
// process-wide table with the number of handles that refer to it, so that a
// stale, foreign or garbage HANDLE is recognised (ERROR_INVALID_HANDLE) instead
// of being followed. CloseHandle and WaitForSingleObject dispatch through the
// object's virtual functions, so each topic (files, mappings, events, threads,
// processes) adds its own kind without touching the others.
//
// Lifetime: the table holds a shared_ptr to each object; a lookup hands out
// another one, so an object stays alive while a call on it is running even if
// another thread closes its last handle meanwhile.
#pragma once

#include "Posix/Win32Types.h"

#include <memory>

enum class PosixObjectKind {
    File,
    Find,  // FindFirstFileA; closed by FindClose, refused by CloseHandle
    Mapping,
    Event,
    Thread,
    Process,
    ProcessThread,  // the first thread of a started program: waits like the process
};

class PosixObject {
public:
    explicit PosixObject(PosixObjectKind kind) : kind_(kind) {}
    virtual ~PosixObject();
    PosixObject(const PosixObject&) = delete;
    PosixObject& operator=(const PosixObject&) = delete;

    PosixObjectKind kind() const { return kind_; }

    // WaitForSingleObject: WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED with the
    // last error set. `milliseconds` may be INFINITE. Objects that are never
    // signalled by a state change (files) answer WAIT_OBJECT_0 at once, as
    // Windows does for a file handle with no I/O pending; the default does that.
    virtual DWORD Wait(DWORD milliseconds);

    // CloseHandle of one handle: drops it with PosixDropHandle and, when it was
    // the last, calls OnLastHandleClosed. Named objects override it to do both
    // under their name table's lock.
    virtual BOOL CloseOneHandle();

    // The last handle is gone: release what the object holds in the system
    // (descriptors, locks). False with the last error set makes CloseHandle
    // report failure; the handle is closed all the same.
    virtual BOOL OnLastHandleClosed();

private:
    const PosixObjectKind kind_;
};

// A new handle to a new object (handle count 1).
HANDLE PosixNewHandle(std::shared_ptr<PosixObject> object);

// One more handle to an object that already has one (a second CreateEventA of
// the same name). False when the object has no handle left.
bool PosixAddHandle(PosixObject* object);

// Drops one handle: the number of handles left, or -1 when the object has none
// (already closed). At 0 the object leaves the table.
int PosixDropHandle(PosixObject* object);

// The object behind a handle, or null with last error ERROR_INVALID_HANDLE
// (also for null, INVALID_HANDLE_VALUE and the pseudo handles).
std::shared_ptr<PosixObject> PosixLookupHandle(HANDLE handle);

// The same, for one kind only: an object of another kind is an invalid handle.
template <class T>
std::shared_ptr<T> PosixLookupHandleAs(HANDLE handle, PosixObjectKind kind);

void PosixSetInvalidHandleError();

template <class T>
std::shared_ptr<T> PosixLookupHandleAs(HANDLE handle, PosixObjectKind kind) {
    std::shared_ptr<PosixObject> object = PosixLookupHandle(handle);
    if (!object) return nullptr;
    if (object->kind() != kind) {
        PosixSetInvalidHandleError();
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// A duplicate (close-on-exec) of the descriptor of a file handle, with the
// handle's access, for a topic that needs the file itself (mappings); -1 with
// the last error set for a handle that is no file. In Posix/Files.cpp.
int PosixDupFileDescriptor(HANDLE file, bool* canRead, bool* canWrite);

// The pseudo handles, which name the caller and need no closing:
// GetCurrentProcess() is (HANDLE)-1 (the same value as INVALID_HANDLE_VALUE,
// as on Windows) and GetCurrentThread() is (HANDLE)-2.
#define POSIX_CURRENT_PROCESS_HANDLE ((HANDLE)(LONG_PTR)-1)
#define POSIX_CURRENT_THREAD_HANDLE  ((HANDLE)(LONG_PTR)-2)
