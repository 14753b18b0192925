// Layer-internal (Posix/Ui.cpp): the GTK 3 library that message boxes and
// dialogs share, and the message box's test seam.
#pragma once

#include "Posix/Win32Types.h"

#include <cstddef>

// The GTK 3 library handle, loaded and initialised once, when a display is
// there; null otherwise. GTK then belongs to the thread that first asked.
void* PosixGtkLibrary(void);
// A GTK function a back end calls, by name and by the offset of its pointer in
// the back end's table of calls. PosixLoadGtkSymbols fills the table from
// `library`; false when one of the functions is missing.
struct PosixGtkSymbol {
    const char* name;
    size_t offset;
};
#define POSIX_GTK_SYMBOL(table, field, name) \
    { name, offsetof(table, field) }
bool PosixLoadGtkSymbols(void* library, void* table, const PosixGtkSymbol* symbols, size_t count);
// The GTK calls of a window, made under the lock that also keeps message boxes
// one at a time.
void PosixGtkLock(void);
void PosixGtkUnlock(void);

// Test seam: while a hook is set, MessageBoxA shows nothing and returns what the
// hook returns; the hook sees the box's text, caption and style. Pass null to
// restore the real back ends.
typedef int (*PosixMessageBoxHook)(LPCSTR text, LPCSTR caption, UINT type, void* context);
void PosixSetMessageBoxHook(PosixMessageBoxHook hook, void* context);

// Which back end the next box would use, "hook", "gtk" or "terminal". Loads
// GTK when a display is there.
const char* PosixMessageBoxBackEnd(void);
