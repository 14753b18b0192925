// Layer-internal (Posix/Modules.cpp): the built-in modules' tables, and the
// test seams that take a module or an entry point away.
#pragma once

#include "Posix/Win32Types.h"

#include <cstddef>

// One entry point of a built-in module.
struct PosixProc {
    const char* name;
    FARPROC proc;
};

// A built-in module: its file name and its entry points.
struct PosixBuiltinModule {
    const char* name;
    const PosixProc* procs;
    size_t procCount;
};

// The built-in modules, each defined in the topic file that implements it
// (Posix/Crypto.cpp, Posix/DebugHelp.cpp, Posix/Kernel32Module.cpp). Modules.cpp
// lists them by name so that the linker always keeps them.
extern const PosixBuiltinModule g_posixAdvapi32Module;
extern const PosixBuiltinModule g_posixDbghelpModule;
extern const PosixBuiltinModule g_posixKernel32Module;

// Test seams: make a built-in module, or one entry point of it, missing (as a
// machine without that DLL or with an older one would be). Pass false to restore.
// A missing module fails LoadLibraryA and GetModuleHandleA with
// ERROR_MOD_NOT_FOUND; a missing entry point fails GetProcAddress with
// ERROR_PROC_NOT_FOUND. Handles already given out stay valid.
void PosixSetModuleMissing(const char* moduleName, bool missing);
void PosixSetProcMissing(const char* moduleName, const char* procName, bool missing);

// Test queries: the LoadLibraryA references of a built-in module not yet
// balanced by FreeLibrary (0 for an unknown name), and their sum over all
// built-in modules, so that a test can see that nothing was left loaded.
DWORD PosixModuleLoadCount(const char* moduleName);
DWORD PosixLoadedModuleCount(void);

// A PosixProc entry from a function of any signature.
#define POSIX_PROC(name, fn) \
    { name, reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn)) }
