// Win32 subset on POSIX: errors. Implemented in Posix/Errors.cpp.
#pragma once

#include "Posix/Win32Types.h"

DWORD GetLastError(void);
void SetLastError(DWORD code);
