// Text formatting on POSIX: the C library's vsnprintf has the C99 conventions.
#include "PlatformFunctions.h"

#include <stdio.h>

int PlatformFormatV(char* dst, size_t size, const char* format, va_list args) {
    return vsnprintf(dst, size, format, args);
}
