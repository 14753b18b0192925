// Win32 subset on POSIX: modules and resources. Implemented in Posix/Modules.cpp.
//
// LoadLibraryA finds the layer's built-in modules ("advapi32.dll",
// "dbghelp.dll", "KERNEL32.DLL", matched without regard to case) whose entry
// points GetProcAddress returns, so portable code that loads a library by name
// is the same on both targets.
//
// Module handles: the program's module (GetModuleHandleA(NULL)) is the address
// of its first loaded segment, where Windows has the image base; a built-in
// module's handle is an address inside the layer. Resources belong to the
// program's module only (Posix/Resources.h).
#pragma once

#include "Posix/Win32Types.h"

// Modules. A name is matched by its file name (anything up to the last '\' or
// '/' is ignored) without regard to case; a name without an extension gets
// ".dll", as Windows adds it. "KERNEL32.DLL" is always loaded, as in every
// Windows process; the other built-in modules only between LoadLibraryA and
// the FreeLibrary that balances it.
HMODULE GetModuleHandleA(LPCSTR moduleName);
// The native absolute path of the executable (/proc/self/exe) for the program's
// module, a null module or a built-in module (whose code lives in the program);
// the path of the shared object for the base address of one. A buffer that is
// too small gets the path cut to size - 1 characters and its NUL, the result is
// `size` and the last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
HMODULE LoadLibraryA(LPCSTR fileName);
// Entry points by name only; an ordinal finds nothing (ERROR_PROC_NOT_FOUND).
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

// Resources. Names and types are strings, integers (MAKEINTRESOURCEA) or
// "#n" strings standing for the integer n, as Windows takes them. The module is
// the program's (or null). Errors as on Windows: ERROR_RESOURCE_TYPE_NOT_FOUND
// when no resource has the type, ERROR_RESOURCE_NAME_NOT_FOUND when none of the
// type has the name.
#define RT_CURSOR       MAKEINTRESOURCEA(1)
#define RT_BITMAP       MAKEINTRESOURCEA(2)
#define RT_ICON         MAKEINTRESOURCEA(3)
#define RT_MENU         MAKEINTRESOURCEA(4)
#define RT_DIALOG       MAKEINTRESOURCEA(5)
#define RT_STRING       MAKEINTRESOURCEA(6)
#define RT_RCDATA       MAKEINTRESOURCEA(10)
#define RT_MESSAGETABLE MAKEINTRESOURCEA(11)
#define RT_GROUP_ICON   MAKEINTRESOURCEA(14)
#define RT_VERSION      MAKEINTRESOURCEA(16)

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Resource data lives as long as the program: always FALSE, as on Win32.
BOOL FreeResource(HGLOBAL data);
// String `id` of the module's string tables, converted to single-byte text
// (Latin-1 as is, other characters '?'), cut to bufferMax - 1 characters.
// Returns its length; 0 with an empty buffer when there is no such string.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax);
