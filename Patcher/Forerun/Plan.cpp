// Plans: the effects of a patch checked as the system would meet them and
// handed to the plan's hook instead of being carried out. Each check stands in
// for the calls a run makes and fails with the code those calls would give
// where the outcome can be told without trying; the script's code then logs
// the run's own message.
#include "Forerun.h"

namespace {

bool IsDirectory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsReadOnly(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

void Report(void* context, int effect, const char* path, uint32_t size) {
    const FORERUNPLAN* plan = static_cast<const FORERUNPLAN*>(context);
    if (plan->hook) plan->hook(effect, path, size, plan->context);
}

// A file the system would let the run delete or replace: it exists (or, when
// `mayBeMissing`, does not), is no directory and is not read-only.
bool MayChange(const char* path, bool mayBeMissing) {
    SetLastError(ERROR_SUCCESS);
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return mayBeMissing;
    if (IsDirectory(attributes) || IsReadOnly(attributes)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

int PlanDelete(void* context, const char* path) {
    if (!MayChange(path, false)) return 0;
    Report(context, FORERUN_EFFECT_DELETE, path, 0);
    return 1;
}

int PlanCreate(void*, const char* destination, FORERUNOUTPUT* output) {
    QStrCopy(output->temporary, destination, sizeof output->temporary);
    StripFileName(output->temporary);
    if (!IsDirectory(GetFileAttributesA(output->temporary))) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    return 1;
}

int PlanWrite(void*, FORERUNOUTPUT*, const void*, uint32_t) { return 1; }

int PlanClose(void*, FORERUNOUTPUT*) { return 1; }

int PlanCommit(void* context, FORERUNOUTPUT*, const char* destination, uint32_t size) {
    if (!MayChange(destination, true)) return 0;
    const bool exists = GetFileAttributesA(destination) != INVALID_FILE_ATTRIBUTES;
    Report(context, exists ? FORERUN_EFFECT_REPLACE : FORERUN_EFFECT_CREATE, destination, size);
    return 1;
}

void PlanDiscard(void*, FORERUNOUTPUT*) {}

int PlanStart(void* context, const char* program, const char*) {
    SetLastError(ERROR_SUCCESS);
    const DWORD attributes = GetFileAttributesA(program);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (IsDirectory(attributes)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    Report(context, FORERUN_EFFECT_START, program, 0);
    return 1;
}

}  // namespace

int PlanPatch(const char* archives, const char* installDir, const FORERUNPLAN* plan, uint32_t* authentication) {
    if (!plan) {
        if (authentication) *authentication = FORERUN_AUTH_NO_ARCHIVE;
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const FORERUNEFFECTS effects = {
        PlanDelete,          PlanCreate,  PlanWrite, PlanClose,
        PlanCommit,          PlanDiscard, PlanStart, const_cast<FORERUNPLAN*>(plan),
        plan->pastSignature,
    };
    return RunPatchWith(archives, installDir, &effects, authentication);
}
