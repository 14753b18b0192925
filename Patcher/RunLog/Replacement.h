// The runner's temporary files: each is created new beside the file it will
// replace and then renamed over it, for the log as for the patch's effects.
#pragma once

#include "ForerunPlan.h"
#include "Platform.h"
#include "Quarry.h"

struct FORERUNOUTPUT {
    HANDLE file;                        // where the pieces go; the plan's is a stand-in
    char temporary[FORERUN_PATH_SIZE];  // beside the destination, until it takes its place
};

// A new, empty file of the runner's temporary name beside `destination`, open
// for writing; created new, so that nothing there (a link above all) is ever
// opened. A rename then puts it in the destination's place, replacing what is
// there (a link itself, never what it points at). False with the last error.
int CreateReplacement(const char* destination, FORERUNOUTPUT* output);
// Whether `name` (no directory) is of the pattern CreateReplacement names its
// files with.
int IsTemporaryName(const char* name);
