// The run log: every message of a run goes to one in-memory text, stored with
// CR LF line ends so that it reads right both in "forerun.log" and in the
// failure dialog's multi-line edit control. The runner opens and closes a run
// in it with LogStartRun and LogFinishRun (Forerun.h).
#pragma once

#include "ForerunPlan.h"
#include "Platform.h"
#include "Quarry.h"

// LogText and LogRelease, which tools use too, are declared in ForerunPlan.h.

// Appends a NUL-terminated text: CR is dropped, LF becomes CR LF. Clears the
// clean flag, also for an empty text. Null: last error 87, nothing else.
void LogWrite(const char* text);
// Formats (C printf conventions) into 1024 bytes, at most 1023 characters kept.
void LogPrintf(const char* format, ...) QSTR_PRINTF_FORMAT(1, 2);

// 1 when nothing was written since the log was released or marked clean.
int LogIsClean(void);
void LogMarkClean(void);

// A NUL-terminated copy of the log text (tag "logfile"); LogFreeText frees it.
char* LogCopyText(void);
void LogFreeText(char* copy);

// Replaces `path` with the log text; a failed or short write deletes the file.
int LogSaveToFile(const char* path);
