// Internal interface between the error texts and the critical-error report.
#pragma once

#include "Quarry.h"

// Report text i (0 to 14): the string resource 0x5100 + i of the program's
// module when it exists (in one shared 256-byte buffer that the next lookup
// overwrites), else the built-in text.
const char* QErrReportText(int index);

// The report lock, shared by the text lookup and the critical-error report.
// Created on first use, deleted by QErrShutdown.
void QErrLockReport(void);
void QErrUnlockReport(void);
