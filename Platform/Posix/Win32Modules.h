// Win32 subset on POSIX: modules and resources. Implemented in Posix/Modules.cpp.
//
// LoadLibraryA finds the layer's built-in modules ("advapi32.dll",
// "dbghelp.dll", "KERNEL32.DLL", matched without regard to case) whose entry
// points GetProcAddress returns, so portable code that loads a library by name
// is the same on both targets.
#pragma once

#include "Posix/Win32Types.h"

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
void PosixSetModuleMissing(const char* moduleName, bool missing);
void PosixSetProcMissing(const char* moduleName, const char* procName, bool missing);

// A PosixProc entry from a function of any signature.
#define POSIX_PROC(name, fn) {name, reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(fn))}
