// PLACEHOLDER until the critical-error report lands: the one-line debugger
// output and exit code 1. Replaced by the report module.
#include "Quarry.h"

#include <stdio.h>

int QErrReport(uint32_t code, const char* name, int32_t line, const char*, int, uint32_t) {
    char text[512];
    QStrPrintf(text, sizeof text, "Quarry Error: 0x%08x %s (%d)\n", (unsigned)code, name ? name : "", (int)line);
    OutputDebugStringA(text);
    return 0;
}

void QErrFatal(uint32_t code, const char* name, int32_t line) {
    QErrReport(code, name, line, nullptr, 0, 1);
    ExitProcess(1);
    for (;;) {}
}

int QErrReportHandleLeak(const char*, const char*) { return 0; }
