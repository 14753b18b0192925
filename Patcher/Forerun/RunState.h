// Run-wide state of the patch, alive only while RunPatch runs; shared by the
// script's commands and the launcher. Main thread only.
#pragma once

#include "Quarry.h"

extern const char* g_installDir;    // null outside RunPatch
extern HQARCHIVE g_currentArchive;  // null outside ProcessArchive
// Full program paths one after another, each with its NUL; one more NUL ends
// the list before launching.
extern QStaticGrowArray g_launchQueue;

// The plan in force, or null in a real run; the plan's checks, which log as
// the real steps would and hand the effect to the hook.
struct FORERUNPLAN;
extern const FORERUNPLAN* g_plan;
int PlanDelete(const char* path);
int PlanReplace(const char* destination, uint32_t size);
int PlanStart(const char* program);
