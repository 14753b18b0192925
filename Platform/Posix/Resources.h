// Program resources on POSIX. Windows programs carry resources compiled by
// windres; here quarry_add_resources() adds a generated unit to the executable
// whose static registrations fill these tables before main() runs. The module
// calls (FindResourceA, FormatMessageA with FORMAT_MESSAGE_FROM_HMODULE,
// LoadStringA) read them for the program's own module.
#pragma once

#include "Posix/Win32Types.h"

// One row of the program's message table: the text is stored with its CR LF.
struct PosixMessage {
    DWORD code;
    const char* text;
};

// One binary resource (the public key and the like). A name or type given as a
// small integer (MAKEINTRESOURCEA) is stored in `typeId`/`nameId` with the
// string left null.
struct PosixResource {
    const char* type;
    WORD typeId;
    const char* name;
    WORD nameId;
    const void* data;
    DWORD size;
};

struct PosixResourceRegistration {
    PosixResourceRegistration(const PosixMessage* messages, size_t count);
    PosixResourceRegistration(const PosixResource* resources, size_t count);
};

// The message table of the program's module, or null when none was registered.
const PosixMessage* PosixFindMessage(DWORD code);
