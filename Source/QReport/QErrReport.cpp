// The critical-error report: one message that names the error, the program and
// the source of the trouble, sent to the debugger output in one line, shown in
// a message box whose choices depend on whether a debugger is attached and
// whether the caller can go on, written to an error log file, and then acted on:
// break into the debugger, keep running, or end the process.
#include "QReport/QErrReportInternal.h"

#include "PlatformFunctions.h"

namespace {

// Set once a report has chosen to end the process; every later report is
// skipped.
volatile LONG g_terminating = 0;
// Set while a report runs: a report raised meanwhile, from any thread, is
// skipped.
volatile LONG g_inReport = 0;

QERRREPORTHOOK g_reportHook = nullptr;
void* g_reportHookContext = nullptr;
QERRTERMINATEHOOK g_terminateHook = nullptr;
void* g_terminateHookContext = nullptr;

volatile LONG g_breakCount = 0;

// The handle-leak report's own copy of "Debug Memory", read on its first call.
volatile LONG g_debugMemoryRead = 0;
uint32_t g_debugMemory = 0;

// Every box is task-modal, top-most and brought to the foreground.
const uint32_t kBoxPlacement = MB_TASKMODAL | MB_SETFOREGROUND | MB_TOPMOST;

// What a report asks, by situation: the style of its box, the report text of
// its question, and the buttons that break into the debugger and keep running
// (0 where the situation has none; every other answer terminates).
struct SITUATION {
    uint32_t style;
    QERRREPORTTEXT question;
    int breakButton;
    int keepButton;
};

// Indexed by [debugger attached][caller can go on].
const SITUATION kSituations[2][2] = {
    {
        {MB_OK | MB_ICONHAND | kBoxPlacement, QERR_TEXT_ASK_TERMINATE, 0, 0},
        {MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONEXCLAMATION | kBoxPlacement, QERR_TEXT_ASK_KEEP_RUNNING, 0, IDOK},
    },
    {
        {MB_YESNO | MB_DEFBUTTON2 | MB_ICONHAND | kBoxPlacement, QERR_TEXT_ASK_BREAK, IDYES, 0},
        {MB_YESNOCANCEL | MB_DEFBUTTON2 | MB_ICONEXCLAMATION | kBoxPlacement, QERR_TEXT_ASK_BREAK_OR_KEEP, IDYES,
         IDCANCEL},
    },
};

// The report line of each kind code of `line`; any other value is a source
// line, "File:\t%s\nLine:\t%d\n".
struct KINDLINE {
    int32_t line;
    QERRREPORTTEXT text;
};

const KINDLINE kKindLines[] = {
    {QERR_KIND_FUNCTION, QERR_TEXT_FUNCTION},   {QERR_KIND_OBJECT, QERR_TEXT_OBJECT},
    {QERR_KIND_HANDLE, QERR_TEXT_HANDLE},       {QERR_KIND_FILE, QERR_TEXT_FILE},
    {QERR_KIND_EXCEPTION, QERR_TEXT_EXCEPTION},
};

void AppendFormat(char* buffer, uint32_t size, const char* format, ...) {
    uint32_t used = QStrLen(buffer);
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    QStrPrintfV(buffer + used, size - used, format, args);
    va_end(args);
}

// A run-time type name of a structure as the compiler spells it: '.', any two
// characters, 'U', the name, then '?' or '@' (".?AUFILEREC@@").
const char* TypeNameEnd(const char* name) {
    if (QStrLen(name) < 6 || name[0] != '.' || name[3] != 'U') return nullptr;
    for (const char* p = name + 4; *p; ++p)
        if (*p == '?' || *p == '@') return p;
    return nullptr;
}

bool DebuggerAttached() {
    HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
    if (!kernel) return false;
    typedef BOOL(WINAPI * ISDEBUGGERPRESENTPROC)(void);
    FARPROC proc = GetProcAddress(kernel, "IsDebuggerPresent");
    if (!proc) return false;
    ISDEBUGGERPRESENTPROC isDebuggerPresent =
        reinterpret_cast<ISDEBUGGERPRESENTPROC>(reinterpret_cast<void (*)(void)>(proc));
    return isDebuggerPresent() != FALSE;
}

void EndProcess(uint32_t exitCode) {
    if (g_terminateHook) {
        g_terminateHook(exitCode, g_terminateHookContext);
        return;
    }
    TerminateProcess(GetCurrentProcess(), exitCode);
}

}  // namespace

void QErrBreakToDebugger(void) {
    InterlockedIncrement(&g_breakCount);
    PlatformBreakToDebugger();
}

uint32_t QErrBreakCount(void) { return static_cast<uint32_t>(g_breakCount); }

void QErrDisplayName(const char* name, int32_t line, char* out, uint32_t size) {
    if (!out || !size) return;
    out[0] = '\0';
    if (!name) return;
    const char* end = (line == QERR_KIND_OBJECT || line == QERR_KIND_HANDLE) ? TypeNameEnd(name) : nullptr;
    if (!end) {
        QStrCopy(out, name, size);
        return;
    }
    const char* start = name + 4;
    while (end > start && end[-1] == '_') --end;
    uint32_t length = static_cast<uint32_t>(end - start);
    if (length + 1 < size) {
        memmove(out, start, length);
        out[length] = '\0';
    } else {
        QStrCopy(out, start, size);
    }
    QStrAppend(out, " (", size);
    QStrAppend(out, name, size);
    QStrAppend(out, ")", size);
}

QERR_NOINLINE int QErrReport(uint32_t code, const char* name, int32_t line, const char* text, int allowContinue,
                             uint32_t exitCode) {
    if (g_terminating || InterlockedExchange(&g_inReport, 1) != 0) return 0;
    QErrLockReport();

    // Program path, and the caption: the executable's file name as the file
    // system stores it, without its extension.
    char program[MAX_PATH];
    if (!GetModuleFileNameA(nullptr, program, MAX_PATH)) program[0] = '\0';
    program[MAX_PATH - 1] = '\0';
    char caption[MAX_PATH];
    caption[0] = '\0';
    if (program[0]) {
        WIN32_FIND_DATAA found;
        HANDLE find = FindFirstFileA(program, &found);
        if (find != INVALID_HANDLE_VALUE) {
            QStrCopy(caption, found.cFileName, MAX_PATH);
            FindClose(find);
            if (char* dot = QStrChrR(caption, '.')) *dot = '\0';
        }
    }

    char errorText[256];
    if (!QErrGetErrorText(code, errorText, sizeof errorText))
        QStrPrintf(errorText, sizeof errorText, QErrReportText(QERR_TEXT_ERROR_NUMBER),
                   static_cast<unsigned>(code & 0xFFFF), static_cast<unsigned>(code));

    char display[512];
    QErrDisplayName(name, line, display, sizeof display);

    // The one-line form for the debugger output.
    char message[1024];
    message[0] = '\0';
    if (name) QStrAppend(message, display, sizeof message);
    if (line > 0) AppendFormat(message, sizeof message, "(%u)", static_cast<unsigned>(line));
    AppendFormat(message, sizeof message, " : error %u: ", static_cast<unsigned>(code & 0xFFFF));
    QStrAppend(message, errorText, sizeof message);
    OutputDebugStringA(message);

    // The message of the box and the log.
    message[0] = '\0';
    AppendFormat(message, sizeof message, QErrReportText(QERR_TEXT_CRITICAL_ERROR), errorText);
    AppendFormat(message, sizeof message, QErrReportText(QERR_TEXT_PROGRAM), program);
    if (display[0]) {
        QERRREPORTTEXT kindText = QERR_TEXT_SOURCE_LINE;
        for (const KINDLINE& kind : kKindLines)
            if (kind.line == line) kindText = kind.text;
        if (kindText == QERR_TEXT_SOURCE_LINE)
            AppendFormat(message, sizeof message, QErrReportText(kindText), display, static_cast<int>(line));
        else
            AppendFormat(message, sizeof message, QErrReportText(kindText), display);
    }
    const QERRREPORTTEXT detailText = code == QUARRY_ERROR_ASSERTION ? QERR_TEXT_EXPRESSION : QERR_TEXT_DETAIL;
    AppendFormat(message, sizeof message, QErrReportText(detailText), text ? text : "");
    uint32_t messageEnd = QStrLen(message);

    const SITUATION& situation = kSituations[DebuggerAttached() ? 1 : 0][allowContinue ? 1 : 0];
    QStrAppend(message, QErrReportText(situation.question), sizeof message);

    int answer = g_reportHook ? g_reportHook(message, caption, situation.style, g_reportHookContext)
                              : MessageBoxA(nullptr, message, caption, situation.style);
    QErrUnlockReport();

    // The question is not logged.
    message[messageEnd] = '\0';
    QErrWriteLog(message);

    if (answer == situation.breakButton) {
        QErrBreakToDebugger();
        InterlockedExchange(&g_inReport, 0);
        return 1;
    }
    if (answer == situation.keepButton || answer == QERR_ANSWER_KEEP_RUNNING) {
        InterlockedExchange(&g_inReport, 0);
        return 1;
    }
    InterlockedExchange(&g_terminating, 1);
    // The NT family (top bit of the version word clear) ends the process at
    // once; older systems do the same unless the process is already exiting.
    DWORD status = 0;
    if ((GetVersion() & 0x80000000u) == 0 || !GetExitCodeProcess(GetCurrentProcess(), &status) ||
        status == STILL_ACTIVE)
        EndProcess(exitCode);
    InterlockedExchange(&g_inReport, 0);
    return 0;
}

int QErrReportHandleLeak(const char* typeName, const char* detail) {
    if (!g_debugMemoryRead) {
        uint32_t value = 0;
        if (!QRegReadValue("Internal", "Debug Memory", 0, &value)) value = 0;
        g_debugMemory = value;
        InterlockedExchange(&g_debugMemoryRead, 1);
    }
    if (!g_debugMemory) return 0;
    char name[256];
    if (detail && *detail)
        QStrPrintf(name, sizeof name, "%s (%s)", typeName ? typeName : "", detail);
    else
        QStrPrintf(name, sizeof name, "%s", typeName ? typeName : "");
    return QErrReport(QUARRY_ERROR_HANDLE_LEAK, name, QERR_KIND_HANDLE, nullptr, 1, 1);
}

void QErrSetReportHook(QERRREPORTHOOK hook, void* context) {
    g_reportHookContext = context;
    g_reportHook = hook;
}

void QErrSetTerminateHook(QERRTERMINATEHOOK hook, void* context) {
    g_terminateHookContext = context;
    g_terminateHook = hook;
}

void QErrResetReportState(void) {
    InterlockedExchange(&g_terminating, 0);
    InterlockedExchange(&g_debugMemoryRead, 0);
    g_debugMemory = 0;
}
