// Win32 subset on POSIX: processes. Implemented in Posix/Process.cpp.
#pragma once

#include "Posix/Win32Types.h"

[[noreturn]] void ExitProcess(UINT exitCode);
