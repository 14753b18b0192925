// The fatal form of the critical-error report, for errors after which nothing
// can go on (the memory manager's exhausted memory).
#include "QReport/QErrReportInternal.h"

void QErrFatal(uint32_t code, const char* name, int32_t line) {
    QErrReport(code, name, line, nullptr, 0, 1);
    // Whatever the report did (a break into the debugger returns; a report
    // skipped because another one runs returns 0), the process ends here.
    ExitProcess(1);
}
