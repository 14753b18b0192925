// Text formatting on Windows.
#include "PlatformFunctions.h"

#include <stdio.h>

// The C99 formatter of the mingw run-time: it terminates a cut text and returns
// the full length, where the system's _vsnprintf returns -1.
int PlatformFormatV(char* dst, size_t size, const char* format, va_list args) {
    return __mingw_vsnprintf(dst, size, format, args);
}
