// The built-in "advapi32.dll" module of the POSIX layer. Its entry points join the
// table below as the modules that need them are built.
#include "Posix/Win32Modules.h"

const PosixBuiltinModule g_posixAdvapi32Module = {"advapi32.dll", nullptr, 0};
