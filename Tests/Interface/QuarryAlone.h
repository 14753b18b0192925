// The check of QuarryAlone.cpp, for the suite to run.
#pragma once

// Null when every call made through the public header alone answered as
// documented; otherwise what did not.
const char* CheckQuarryAlone();
