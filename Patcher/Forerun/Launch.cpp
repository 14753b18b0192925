// The launch queue and the programs it starts once the last script has run.
#include "Forerun.h"
#include "RunState.h"

#include "RunLog/RunLog.h"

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
        if (!g_effects->startProgram(g_effects->context, program, g_installDir)) {
            LogPrintf("ERROR: unable to execute command '%s'\n%s\n\n", program, GetLastErrorText());
            return 0;
        }
    }
    return 1;
}
