// The run log. The text lives in a growable array of characters with
// granularity 2048 and no terminating NUL; every append reserves one more
// element by the array's rule, so the capacity is always a multiple of 2048.
#include "RunLog.h"

#include "Replacement.h"

namespace {

const char kTag[] = "logfile";
constexpr uint32_t kGranularity = 2048;
constexpr uint32_t kFormatBufferSize = 1024;

QStaticGrowArray s_text(kGranularity);
int s_clean = 1;

void AppendChar(char c) {
    QGrowArrayReserve(&s_text.array, 1, 1);
    static_cast<char*>(s_text.array.data)[s_text.array.count++] = c;
}

}  // namespace

void LogWrite(const char* text) {
    if (!text) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    s_clean = 0;
    s_text.array.granularity = kGranularity;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r') continue;
        if (*p == '\n') AppendChar('\r');
        AppendChar(*p);
    }
}

void LogPrintf(const char* format, ...) {
    char buffer[kFormatBufferSize];
    va_list args;
    va_start(args, format);
    QStrPrintfV(buffer, sizeof buffer, format, args);
    va_end(args);
    buffer[sizeof buffer - 1] = 0;
    LogWrite(buffer);
}

int LogIsClean(void) { return s_clean; }

void LogMarkClean(void) { s_clean = 1; }

char* LogCopyText(void) {
    const uint32_t count = s_text.array.count;
    char* copy = static_cast<char*>(QMemAlloc(count + 1, kTag, __LINE__, 0));
    if (count) QMemCopy(copy, s_text.array.data, count);
    copy[count] = 0;
    return copy;
}

void LogFreeText(char* copy) {
    if (copy) QMemFree(copy, kTag, __LINE__, 0);
}

const char* LogText(uint32_t* count) {
    if (count) *count = s_text.array.count;
    return static_cast<const char*>(s_text.array.data);
}

int LogSaveToFile(const char* path) {
    if (!path) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Written beside the log and renamed over it: a link in the log's place is
    // replaced itself, never written through (which would change whatever file
    // it points at), whether or not the system reports it as a link.
    FORERUNOUTPUT output;
    if (!CreateReplacement(path, &output)) return 0;
    DWORD written = 0;
    const DWORD count = s_text.array.count;
    const bool wrote = WriteFile(output.file, s_text.array.data, count, &written, nullptr) && written == count;
    const bool closed = CloseHandle(output.file) != 0;
    if (wrote && closed && MoveFileExA(output.temporary, path, MOVEFILE_REPLACE_EXISTING)) return 1;
    DeleteFileA(output.temporary);
    // No earlier log stays to be taken for this run's; a link is left alone.
    const DWORD existing = GetFileAttributesA(path);
    if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_REPARSE_POINT)) DeleteFileA(path);
    return 0;
}

void LogRelease(void) {
    QGrowArrayFree(&s_text.array);
    s_clean = 1;
}
