// Run-wide state of the patch, alive only while RunPatchWith runs; shared by
// the script's commands and the launcher. Main thread only.
#pragma once

#include "Quarry.h"

struct FORERUNEFFECTS;

extern const char* g_installDir;         // null outside RunPatchWith
extern HQARCHIVE g_currentArchive;       // null outside ProcessArchive
extern const FORERUNEFFECTS* g_effects;  // the run's or a plan's; null outside RunPatchWith
// Full program paths one after another, each with its NUL; one more NUL ends
// the list before launching.
extern QStaticGrowArray g_launchQueue;
