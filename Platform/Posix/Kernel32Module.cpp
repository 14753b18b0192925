// The built-in "KERNEL32.DLL" module of the POSIX layer. Its entry points join the
// table below as the modules that need them are built.
#include "Posix/Win32Modules.h"

const PosixBuiltinModule g_posixKernel32Module = {"KERNEL32.DLL", nullptr, 0};
