// Errors on POSIX: the thread's last-error code.
#include "Posix/Win32Errors.h"

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }
