// Paths on Windows.
#include "PlatformFunctions.h"

// '\\' alone: the paths the system hands back (the executable's own, the
// temporary directory) are written with it, and the library builds every host
// path with it. A '/' stays part of a component here, as it always has.
bool PlatformIsPathSeparator(char c) { return c == '\\'; }
