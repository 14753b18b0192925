// The failure dialog (placeholder until the dialog lands: the log is shown on
// the debugger output).
#include "FailureDialog.h"

#include "common/LogFile.h"

void ShowFailureDialog(int) {
    char* text = LogCopyText();
    OutputDebugStringA(text);
    LogFreeText(text);
}
