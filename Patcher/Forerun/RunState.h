// Run-wide state of the patch, alive only while RunPatch runs; shared by the
// script's commands and the launcher. Main thread only.
#pragma once

#include "Quarry.h"

extern const char* g_installDir;     // null outside RunPatch
extern HQARCHIVE g_currentArchive;   // null outside ProcessArchive
// Full program paths one after another, each with its NUL; one more NUL ends
// the list before launching.
extern QStaticGrowArray g_launchQueue;
