// Internal interface of the bottom error layer (last error, codes, texts) to
// the layers above it: the report texts and the report lock that the
// critical-error report (Source/QReport/) uses. Nothing here calls upward.
#pragma once

#include "Quarry.h"

// The report texts, by index: the string resource 0x5100 + index of the
// program's module when it exists, else the built-in text. A program's string
// table holds its texts under those numbers, so the indexes are fixed.
enum QERRREPORTTEXT {
    QERR_TEXT_ERROR_NUMBER = 0,        // "ERROR #%u (0x%08x)": a code without a text
    QERR_TEXT_CRITICAL_ERROR = 1,      // the opening line, with the error's text
    QERR_TEXT_PROGRAM = 2,             // "Program:"
    QERR_TEXT_SOURCE_LINE = 3,         // "File:" and "Line:", for a positive `line`
    QERR_TEXT_FUNCTION = 4,            // "Function:", QERR_KIND_FUNCTION
    QERR_TEXT_OBJECT = 5,              // "Object:", QERR_KIND_OBJECT
    QERR_TEXT_HANDLE = 6,              // "Handle:", QERR_KIND_HANDLE
    QERR_TEXT_EXPRESSION = 7,          // "Expr:", the text of a failed assertion
    QERR_TEXT_DETAIL = 8,              // the caller's text of any other error
    QERR_TEXT_ASK_TERMINATE = 9,       // no debugger, cannot go on: OK terminates
    QERR_TEXT_ASK_KEEP_RUNNING = 10,   // no debugger, can go on: OK keeps running
    QERR_TEXT_FILE = 11,               // "File:", QERR_KIND_FILE
    QERR_TEXT_ASK_BREAK = 12,          // debugger, cannot go on: Yes breaks
    QERR_TEXT_ASK_BREAK_OR_KEEP = 13,  // debugger, can go on: Yes breaks, Cancel keeps running
    QERR_TEXT_EXCEPTION = 14,          // "Exception:", QERR_KIND_EXCEPTION
    QERR_TEXT_COUNT = 15
};

// Report text `index` (an int, so that an index out of range can be asked for
// and gives ""): found in one shared 256-byte buffer that the next lookup
// overwrites, or the built-in text.
const char* QErrReportText(int index);

// The report lock, shared by the text lookup and the critical-error report.
// Created on first use, deleted by QErrShutdown.
void QErrLockReport(void);
void QErrUnlockReport(void);
