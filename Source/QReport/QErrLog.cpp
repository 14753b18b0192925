// Error log files: every critical-error report leaves a text file in "Errors\"
// beside the executable, named after the local date and time, with a header
// (program, time, user, computer), the report's message and the diagnostics
// block. Lines end with CR LF.
#include "QReport/QErrReportInternal.h"

volatile LONG g_qerrLogBusy = 0;

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char kUnknown[] = "<unknown>";
const uint32_t kMessageLimit = 1024;

void WriteRule(QERRLOGWRITER writer, HANDLE file, char c) {
    char rule[79];
    memset(rule, static_cast<uint8_t>(c), 78);
    rule[78] = '\0';
    writer(file, "%s", rule);
}

}  // namespace

void QErrWriteLogLine(HANDLE file, const char* format, ...) {
    // At most 1021 characters, so that CR LF always fits.
    char line[1024];
    uint32_t length = 0;
    line[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        length = QStrPrintfV(line, 1022, format, args);
        va_end(args);
    }
    line[length] = '\r';
    line[length + 1] = '\n';
    DWORD written = 0;
    WriteFile(file, line, length + 2, &written, nullptr);
}

void QErrWriteLogHeader(QERRLOGWRITER writer, HANDLE file, const SYSTEMTIME* time) {
    if (InterlockedIncrement(&g_qerrLogBusy) == 1) {
        char program[MAX_PATH];
        if (!GetModuleFileNameA(nullptr, program, MAX_PATH)) program[0] = '\0';
        program[MAX_PATH - 1] = '\0';
        int hour = time->wHour % 12;
        if (hour == 0) hour = 12;
        const char* month = time->wMonth >= 1 && time->wMonth <= 12 ? kMonths[time->wMonth - 1] : "???";
        char user[257];
        DWORD userSize = sizeof user;
        if (!GetUserNameA(user, &userSize)) QStrCopy(user, kUnknown, sizeof user);
        char computer[16];
        DWORD computerSize = sizeof computer;
        if (!GetComputerNameA(computer, &computerSize)) QStrCopy(computer, kUnknown, sizeof computer);

        WriteRule(writer, file, '=');
        writer(file, "%-10s%s", "Exe:", program);
        writer(file, "%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", month, time->wDay, time->wYear, hour,
               time->wMinute, time->wSecond, time->wMilliseconds, time->wHour < 12 ? 'A' : 'P');
        writer(file, "%-10s%s", "User:", user);
        writer(file, "%-10s%s", "Computer:", computer);
        WriteRule(writer, file, '-');
    }
    InterlockedDecrement(&g_qerrLogBusy);
}

QERR_NOINLINE void QErrWriteLog(const char* message) {
    SYSTEMTIME time;
    GetLocalTime(&time);
    char path[MAX_PATH];
    if (!GetModuleFileNameA(nullptr, path, MAX_PATH)) path[0] = '\0';
    path[MAX_PATH - 1] = '\0';

    // "Errors\" beside the executable, or the executable's own directory when
    // that cannot be had as a directory.
    char directory[MAX_PATH];
    QStrCopy(directory, path, MAX_PATH);
    *GetFileNamePart(directory) = '\0';
    uint32_t ownDirectory = QStrLen(directory);
    QStrAppend(directory, "Errors\\", MAX_PATH);
    if (!CreateDirectoryA(directory, nullptr)) {
        DWORD error = GetLastError();
        DWORD attributes = INVALID_FILE_ATTRIBUTES;
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) attributes = GetFileAttributesA(directory);
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            directory[ownDirectory] = '\0';
    }

    char name[64];
    QStrPrintf(name, sizeof name, "%04d-%02d-%02d %02d.%02d.%02d %s.txt", time.wYear, time.wMonth, time.wDay,
               time.wHour, time.wMinute, time.wSecond, "Error");
    char fileName[MAX_PATH];
    QStrCopy(fileName, directory, MAX_PATH);
    QStrAppend(fileName, name, MAX_PATH);
    HANDLE file = CreateFileA(fileName, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;

    QErrWriteLogHeader(QErrWriteLogLine, file, &time);

    // The body in one write: CR LF, then the message with every LF that has no
    // CR before it written as CR LF.
    char body[2 + 2 * kMessageLimit];
    uint32_t used = 0;
    body[used++] = '\r';
    body[used++] = '\n';
    char previous = '\0';
    for (const char* p = message ? message : ""; *p && used + 2 <= sizeof body; ++p) {
        if (*p == '\n' && previous != '\r') body[used++] = '\r';
        body[used++] = *p;
        previous = *p;
    }
    DWORD written = 0;
    WriteFile(file, body, used, &written, nullptr);

    QErrWriteDiagnostics(QErrWriteLogLine, file, 2);
    CloseHandle(file);
}
