// System facts and debugger output on POSIX.
#include "Posix/Win32System.h"

#include <cstdio>

void OutputDebugStringA(LPCSTR text) {
    if (text) std::fputs(text, stderr);
}
