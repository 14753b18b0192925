// The low-level read of a host or disk file, with its three read-error modes
// (fail, ask a callback whether to retry, report and retry) and the call that
// sets them.
#include "QFile/QFileReadPath.h"

using namespace quarry;

namespace {

uint32_t g_readErrorMode = QFILE_READ_ERROR_REPORT;
QFILEREADERRORCALLBACK g_readErrorCallback = nullptr;

}  // namespace

bool quarry::ReadRaw(uint32_t position, uint32_t* filePointer, HANDLE handle, void* buffer, uint32_t length,
                     uint32_t* bytesRead, const char* name) {
    for (uint32_t retry = 0;; ++retry) {
        DWORD got = 0;
        BOOL ok = TRUE;
        if (position != 0xFFFFFFFFu && position != *filePointer) {
            LONG high = 0;
            SetLastError(NO_ERROR);
            if (SetFilePointer(handle, (LONG)position, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
                GetLastError() != NO_ERROR)
                ok = FALSE;
        }
        if (ok) {
            ok = ReadFile(handle, buffer, length, &got, nullptr);
            *filePointer = position + got;
        } else {
            // The seek failed: where the platform pointer stands is unknown.
            *filePointer = 0xFFFFFFFFu;
        }
        if (bytesRead) *bytesRead = got;
        if (ok) {
            // A short read is no error and is not retried.
            if (got == length) return true;
            QErrSetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        DWORD error = GetLastError();
        switch (g_readErrorMode) {
            case QFILE_READ_ERROR_FAIL: return false;
            case QFILE_READ_ERROR_CALLBACK:
                if (!g_readErrorCallback || !g_readErrorCallback(name, error, retry)) {
                    SetLastError(error);
                    return false;
                }
                break;
            case QFILE_READ_ERROR_REPORT: g_qfileReport(error, name, QFILE_REPORT_KIND_FILE, nullptr, 0, 1); break;
            default: break;
        }
    }
}

bool quarry::ReadDiskFile(FILEREC* file, uint32_t position, void* buffer, uint32_t length, uint32_t* bytesRead) {
    uint32_t filePointer = 0xFFFFFFFFu;
    return ReadRaw(position, &filePointer, file->diskHandle, buffer, length, bytesRead, file->name);
}

int QFileSetReadErrorMode(uint32_t mode, QFILEREADERRORCALLBACK callback) {
    g_readErrorMode = mode;
    g_readErrorCallback = callback;
    return 1;
}
