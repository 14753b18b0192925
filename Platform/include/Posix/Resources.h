// Program resources on POSIX. Windows programs carry resources compiled by
// windres; here quarry_add_resources() adds a generated unit to the executable
// whose static registration adds them to the program's module before main()
// runs. The module calls (FindResourceA, LoadResource, SizeofResource,
// LoadStringA, FormatMessageA with FORMAT_MESSAGE_FROM_HMODULE) read them.
//
// Resource data has the layout of the Windows resource of the same type, so the
// calls and their callers are the same on both targets: a message table
// (RT_MESSAGETABLE, id 1) is a MESSAGE_RESOURCE_DATA block, a string table
// (RT_STRING, id = string id / 16 + 1) sixteen counted UTF-16LE strings.
#pragma once

#include "Posix/Win32Types.h"

// One resource of the program's module. A type or name given as a number
// (MAKEINTRESOURCEA(n), or "#n" in a resource script) has its string left
// null and the number in `typeId` / `nameId`. String names and types compare
// without regard to ASCII case, as Windows compares them.
struct PosixResource {
    const char* type;
    WORD typeId;
    const char* name;
    WORD nameId;
    const void* data;
    DWORD size;
};

// A list of resources registered with the program's module. The registry links
// the list through `next`; the storage belongs to the registrant and must stay
// in place while the list is registered.
struct PosixResourceList {
    const PosixResource* resources;
    size_t count;
    PosixResourceList* next;
};

// Adds a list to the program's module (the generated unit does this during
// static initialisation, for good). Returns true, so that a namespace-scope
// `const bool` can make the call. A resource registered later is found before
// an earlier one with the same type and name.
bool PosixRegisterResources(PosixResourceList* list);
// Takes a list out again (tests that register resources of their own).
void PosixUnregisterResources(PosixResourceList* list);

// One string of a string table, as single-byte (Latin-1) text.
struct PosixString {
    UINT id;
    const char* text;
};

// Lays out string tables (RT_STRING, 16 strings a resource) from the given
// strings and adds them to the program's module for good, as a STRINGTABLE of
// a resource script gives them on Windows. Returns true.
bool PosixRegisterStrings(const PosixString* strings, size_t count);

// A registration for the lifetime of a scope.
class PosixScopedResources {
public:
    PosixScopedResources(const PosixResource* resources, size_t count) : list_{resources, count, nullptr} {
        PosixRegisterResources(&list_);
    }
    ~PosixScopedResources() { PosixUnregisterResources(&list_); }
    PosixScopedResources(const PosixScopedResources&) = delete;
    PosixScopedResources& operator=(const PosixScopedResources&) = delete;

private:
    PosixResourceList list_;
};
