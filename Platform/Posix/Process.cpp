// Processes on POSIX.
#include "Posix/Win32Process.h"

#include <cstdlib>

void ExitProcess(UINT exitCode) { std::exit(static_cast<int>(exitCode)); }
