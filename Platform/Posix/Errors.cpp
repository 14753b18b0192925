// Errors on POSIX: the thread's last-error code and the errno mapping.
#include "Posix/Win32Errors.h"

#include <cerrno>

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

DWORD PosixErrorFromErrno(int err) {
    switch (err) {
    case 0: return 0;
    case ENOENT: return 2;        // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;       // ERROR_PATH_NOT_FOUND
    case EMFILE: case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES: case EPERM: case EROFS: return 5;  // ERROR_ACCESS_DENIED
    case EBADF: return 6;         // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;        // ERROR_NOT_ENOUGH_MEMORY
    case EXDEV: return 17;        // ERROR_NOT_SAME_DEVICE
    case EBUSY: case ETXTBSY: return 32;  // ERROR_SHARING_VIOLATION
    case EAGAIN: return 33;       // ERROR_LOCK_VIOLATION
    case ENOSPC: return 112;      // ERROR_DISK_FULL
    case EEXIST: return 183;      // ERROR_ALREADY_EXISTS
    case ENOTEMPTY: return 145;   // ERROR_DIR_NOT_EMPTY
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case EISDIR: return 5;
    case EINVAL: return 87;       // ERROR_INVALID_PARAMETER
    case EIO: return 1117;        // ERROR_IO_DEVICE
    case ENOSYS: case EOPNOTSUPP: return 50;  // ERROR_NOT_SUPPORTED
    case ETIMEDOUT: return 1460;  // ERROR_TIMEOUT
    default: return 31;           // ERROR_GEN_FAILURE
    }
}

void PosixSetLastErrorFromErrno(int err) { t_lastError = PosixErrorFromErrno(err); }
