// Win32 subset on POSIX: system facts and debugger output. Implemented in
// Posix/System.cpp.
#pragma once

#include "Posix/Win32Types.h"

// Debugger output goes to stderr.
void OutputDebugStringA(LPCSTR text);
