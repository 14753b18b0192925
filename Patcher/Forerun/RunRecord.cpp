// The run's start and finish in the log: the banner before the first message,
// the RESULT line, "forerun.log" beside the executable and the failure dialog
// after the last. They belong to the runner, not to the log, which knows no
// product, no executable and no window.
#include "FailureDialog.h"
#include "Forerun.h"
#include "RunLog/RunLog.h"

namespace {

constexpr uint32_t kPathSize = 260;

const char kBanner[] = "Corvane Forerun v2.23 compiled on May 16 2001\n";
const char kLogFileName[] = "forerun.log";

}  // namespace

void LogStartRun(void) {
    const int wasClean = LogIsClean();
    LogWrite(kBanner);
    LogPrintf("This program patches %s\n\n", g_forerunProduct.displayName);
    SYSTEMTIME now;
    GetLocalTime(&now);
    LogPrintTimeStamp(&now);
    if (wasClean) LogMarkClean();
}

void LogPrintTimeStamp(const SYSTEMTIME* time) {
    const char* marker = time->wHour < 12 ? "am" : "pm";
    const int hour = (time->wHour + 11) % 12 + 1;  // 0 -> 12, 13 -> 1
    LogPrintf("Log created at %2d:%02d %s on %02d/%02d/%02d\n\n", hour, time->wMinute, marker, time->wMonth, time->wDay,
              time->wYear);
}

void LogFinishRun(int failed) {
    if (failed)
        LogWrite("RESULT: Forerun failed\n\n");
    else if (LogIsClean())
        LogWrite("RESULT: Forerun successful\n\n");
    else
        LogWrite("RESULT: Forerun succeeded with warnings noted above\n\n");

    char path[kPathSize];
    if (!GetExecutableDir(path, sizeof path)) path[0] = 0;
    AppendPath(path, kLogFileName, sizeof path);
    LogSaveToFile(path);

    if (failed) ShowFailureDialog(FORERUN_FAILURE_DIALOG_ID);
    LogRelease();
}
