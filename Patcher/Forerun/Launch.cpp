// The launch queue and the programs it starts once the last script has run.
#include "Forerun.h"
#include "RunState.h"

#include "common/LogFile.h"

namespace {

constexpr DWORD kLaunchWaitMilliseconds = 2000;

}  // namespace

QStaticGrowArray g_launchQueue;

uint32_t QueueProgram(const char* name) {
    char path[FORERUN_PATH_SIZE];
    QStrCopy(path, g_installDir, sizeof path);
    AppendPath(path, name, sizeof path);
    const uint32_t bytes = QStrLen(path) + 1;
    QGrowArrayAppend(&g_launchQueue.array, path, bytes, 1);
    return g_launchQueue.array.count;
}

int LaunchQueuedPrograms(void) {
    const char* queue = static_cast<const char*>(g_launchQueue.array.data);
    if (!queue) return 1;
    for (const char* program = queue; *program; program += QStrLen(program) + 1) {
        if (g_plan) {
            if (!PlanStart(program)) return 0;
            continue;
        }
        STARTUPINFOA startup;
        QMemZero(&startup, sizeof startup);
        startup.cb = sizeof startup;  // 68 on the 32-bit target
        PROCESS_INFORMATION process;
        QMemZero(&process, sizeof process);
        // The path is the program, named as the application and quoted on the
        // command line: an unquoted path with blanks ("C:\Program Files\...")
        // would have the system try "C:\Program" first.
        char commandLine[FORERUN_PATH_SIZE + 2];
        QStrPrintf(commandLine, sizeof commandLine, "\"%s\"", program);
        if (!CreateProcessA(program, commandLine, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, g_installDir,
                            &startup, &process)) {
            LogPrintf("ERROR: unable to execute command '%s'\n%s\n\n", program, GetLastErrorText());
            return 0;
        }
        // Each program gets a moment to finish before the next one starts; how
        // the wait ends is not looked at.
        WaitForSingleObject(process.hProcess, kLaunchWaitMilliseconds);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    return 1;
}
