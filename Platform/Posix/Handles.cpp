// The handle table of the POSIX layer, CloseHandle and WaitForSingleObject.
#include "Posix/Handles.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Sync.h"

#include <mutex>
#include <unordered_map>

namespace {

// A handle is an object's own address, entered in one mutex-guarded table that owns the object and
// counts its open handles. PosixNewHandle makes the entry, PosixAddHandle and PosixDropHandle move
// the count, and CloseHandle and WaitForSingleObject look a handle up before calling the object's
// virtual functions. Those calls run after the table lock is released, so they may use the table
// again.
struct HandleEntry {
    std::shared_ptr<PosixObject> object;
    int handles;
};

// Leaked on purpose: handles may be closed from static destructors of other
// units, after this unit's own statics would have gone.
struct HandleTable {
    std::mutex lock;
    std::unordered_map<PosixObject*, HandleEntry> entries;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace

PosixObject::~PosixObject() = default;

DWORD PosixObject::Wait(DWORD) { return WAIT_OBJECT_0; }

BOOL PosixObject::CloseOneHandle() {
    int left = PosixDropHandle(this);
    if (left < 0) {
        PosixSetInvalidHandleError();
        return FALSE;
    }
    return left == 0 ? OnLastHandleClosed() : TRUE;
}

BOOL PosixObject::OnLastHandleClosed() { return TRUE; }

void PosixSetInvalidHandleError() { SetLastError(ERROR_INVALID_HANDLE); }

HANDLE PosixNewHandle(std::shared_ptr<PosixObject> object) {
    // Taken before the move below, which leaves the parameter empty.
    PosixObject* key = object.get();
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.entries[key] = HandleEntry{std::move(object), 1};
    return key;
}

bool PosixAddHandle(PosixObject* object) {
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.entries.find(object);
    if (it == table.entries.end()) return false;
    ++it->second.handles;
    return true;
}

int PosixDropHandle(PosixObject* object) {
    std::shared_ptr<PosixObject> last;  // destroyed after the table lock is left
    HandleTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.entries.find(object);
    if (it == table.entries.end()) return -1;
    // With two handles open, the first drop returns 1 and keeps the entry, the second returns 0
    // and erases it, and a third finds nothing and returns -1.
    int left = --it->second.handles;
    if (left == 0) {
        last = std::move(it->second.object);
        table.entries.erase(it);
    }
    return left;
}

std::shared_ptr<PosixObject> PosixLookupHandle(HANDLE handle) {
    HandleTable& table = Table();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        // The value is only compared with stored keys, never dereferenced, so a garbage handle is
        // harmless here.
        auto it = table.entries.find(static_cast<PosixObject*>(handle));
        if (it != table.entries.end()) return it->second.object;
    }
    PosixSetInvalidHandleError();
    return nullptr;
}

BOOL CloseHandle(HANDLE handle) {
    // The pseudo handles need no closing; Windows answers TRUE for them.
    if (handle == POSIX_CURRENT_PROCESS_HANDLE || handle == POSIX_CURRENT_THREAD_HANDLE) return TRUE;
    // This reference keeps the object alive through CloseOneHandle, where dropping the last handle
    // gives up the table's own reference before OnLastHandleClosed runs.
    std::shared_ptr<PosixObject> object = PosixLookupHandle(handle);
    if (!object) return FALSE;
    if (object->kind() == PosixObjectKind::Find) {
        PosixSetInvalidHandleError();
        return FALSE;
    }
    return object->CloseOneHandle();
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<PosixObject> object = PosixLookupHandle(handle);
    if (!object || object->kind() == PosixObjectKind::Find || object->kind() == PosixObjectKind::Mapping) {
        PosixSetInvalidHandleError();
        return WAIT_FAILED;
    }
    // Waits without the table lock, so other threads can still open and close handles meanwhile.
    return object->Wait(milliseconds);
}
