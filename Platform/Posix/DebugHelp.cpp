// The built-in "dbghelp.dll" module of the POSIX layer. Its entry points join the
// table below as the modules that need them are built.
#include "Posix/Win32Modules.h"

const PosixBuiltinModule g_posixDbghelpModule = {"dbghelp.dll", nullptr, 0};
