// What a tool may use of the runner (forerun_core): a patch planned through the
// runner's own code, the script's delimiters and its install-path rule, and the
// run log a plan writes to. Everything else of the runner stays behind
// Patcher/Forerun/ and Patcher/RunLog/, which only the runner and its tests see.
#pragma once

#include <stdint.h>

#include "Quarry.h"

// The buffer size of a path in the runner (characters including the NUL).
#define FORERUN_PATH_SIZE 260u

// Token delimiters of a script line: no quote among them, so a double quote is
// an ordinary character.
extern const char g_forerunDelimiters[];

// The program the runner starts, relative to the install directory, when no
// Execute line of a patch names one.
extern const char g_forerunDefaultProgram[];

// ---- Install paths ------------------------------------------------------
enum FORERUNJOIN {
    FORERUN_JOIN_OUTSIDE = 0,  // the path leads outside the install directory
    FORERUN_JOIN_INSIDE = 1,
    FORERUN_JOIN_TOO_LONG = 2,  // inside, but the joined path does not fit
};
// Joins `installDir` and a script argument as the commands do (AppendPath into
// `size` characters), and tells whether the result stays inside the install
// directory: outside for an argument that is absolute on either target (a
// leading '/'), holds a ':' (a drive, a drive-relative name, a stream), or whose
// ".." components climb above the directory. Leading backslashes are joined as
// if absent, so such a path is inside. A joined path that does not fit is
// refused as too long rather than cut, since a cut one names another file.
// `joined` is filled in every case (cut when too long).
int JoinInstallPath(const char* installDir, const char* argument, char* joined, uint32_t size);

// ---- Plans ---------------------------------------------------------------
// A plan runs a patch through the same code as a run and changes nothing:
// every effect a run would have goes to the plan's hook instead, after the
// checks that tell whether the system would allow it, and every message goes
// to the run log as in a run. Tools show with it what a runner would do to an
// install (kxa plan).
enum FORERUNEFFECT {
    FORERUN_EFFECT_DELETE,   // a file deleted
    FORERUN_EFFECT_CREATE,   // a new file written (size bytes)
    FORERUN_EFFECT_REPLACE,  // a file replaced (size bytes)
    FORERUN_EFFECT_START,    // a program started
};
typedef void (*FORERUNPLANHOOK)(int effect, const char* path, uint32_t size, void* context);
struct FORERUNPLAN {
    FORERUNPLANHOOK hook;
    void* context;
    int pastSignature;  // as in FORERUNEFFECTS
};
// RunPatchWith the plan's effects.
int PlanPatch(const char* archives, const char* installDir, const FORERUNPLAN* plan, uint32_t* authentication);
// The result code when no archive could be opened to be checked (PlanPatch's
// `authentication`; RunPatchWith's too).
#define FORERUN_AUTH_NO_ARCHIVE 0xFFFFFFFFu

// ---- The run log ---------------------------------------------------------
// The log text as it stands (not NUL-terminated), as a plan left it.
const char* LogText(uint32_t* count);
void LogRelease(void);
