// The runner's entry: exactly one run, then the shutdown of the library.
#include "Forerun.h"

#include "RunLog/RunLog.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // No system box for a drive without a medium: such errors come back as
    // failures and reach the log.
    SetErrorMode(SEM_FAILCRITICALERRORS);
    // A failed archive read fails at once: no retry prompt, no report.
    QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);

    int exitCode = 0;
    if (!IsOtherInstanceRunning()) {
        LogStartRun();
        const int ok = RunForerun();
        exitCode = ok ? 0 : 1;
        LogFinishRun(!ok);
    }

    QFileShutdown();
    QErrShutdown();
    QMemShutdown();
    return exitCode;
}
