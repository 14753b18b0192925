// Plans: the effects of a patch, checked as a run would meet them and handed
// to the plan's hook instead of being carried out. The checks stand in for the
// system calls a run makes, and log the run's own messages with the codes
// those calls would give where the outcome can be told without trying.
#include "Forerun.h"
#include "RunState.h"

#include "common/LogFile.h"

const FORERUNPLAN* g_plan = nullptr;

namespace {

bool IsDirectory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void Report(int effect, const char* path, uint32_t size) {
    if (g_plan->hook) g_plan->hook(effect, path, size, g_plan->context);
}

}  // namespace

void SetForerunPlan(const FORERUNPLAN* plan) { g_plan = plan; }

int PlanDelete(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || IsDirectory(attributes)) {
        if (IsDirectory(attributes)) SetLastError(ERROR_ACCESS_DENIED);
        LogPrintf("WARNING: unable to delete file '%s'\n%s\n\n", path, GetLastErrorText());
        return 1;
    }
    Report(FORERUN_EFFECT_DELETE, path, 0);
    return 1;
}

int PlanReplace(const char* destination, uint32_t size) {
    char directory[FORERUN_PATH_SIZE];
    QStrCopy(directory, destination, sizeof directory);
    StripFileName(directory);
    const DWORD parent = GetFileAttributesA(directory);
    const DWORD existing = GetFileAttributesA(destination);
    if (!IsDirectory(parent) || IsDirectory(existing)) {
        SetLastError(IsDirectory(existing) ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", destination, GetLastErrorText());
        return 0;
    }
    Report(existing == INVALID_FILE_ATTRIBUTES ? FORERUN_EFFECT_CREATE : FORERUN_EFFECT_REPLACE, destination, size);
    return 1;
}

int PlanStart(const char* program) {
    const DWORD attributes = GetFileAttributesA(program);
    if (attributes == INVALID_FILE_ATTRIBUTES || IsDirectory(attributes)) {
        if (IsDirectory(attributes)) SetLastError(ERROR_ACCESS_DENIED);
        LogPrintf("ERROR: unable to execute command '%s'\n%s\n\n", program, GetLastErrorText());
        return 0;
    }
    Report(FORERUN_EFFECT_START, program, 0);
    return 1;
}
