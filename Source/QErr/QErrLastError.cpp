// The thread's last-error code: the platform's own, so that callers read it with
// GetLastError whether a support routine or a platform call set it.
#include "Quarry.h"
#include "Platform.h"

void QErrSetLastError(uint32_t code) { SetLastError(code); }
