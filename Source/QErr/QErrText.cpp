// Error texts: the lookup of a text for any error code through the facility
// list, the report texts of the critical-error report, and the report lock that
// both share. The bottom error layer: it calls the platform only.
#include "QErr/QErrInternal.h"
#include "Platform.h"

namespace {

// Which module's message table holds the texts of a facility (bits 16 to 27 of
// a code). Records come from the process's platform heap, not from the memory
// manager: the memory manager reports through these texts.
struct FACILITYREC {
    uint16_t facility;
    HMODULE module;
    FACILITYREC* next;
};

// The facilities whose texts the program's own message table holds: the
// library's codes, then the DirectDraw and DirectSound codes.
const uint16_t kFacilities[] = {0x510, 0x876, 0x878};

FACILITYREC* s_facilities = nullptr;
bool s_facilitiesBuilt = false;

// The report lock. The counter starts at -1: the thread whose increment brings
// it to 0 creates the lock. Every other thread waits until the creator has
// marked the lock ready, so that no thread enters it half made.
CRITICAL_SECTION s_reportLock;
volatile LONG s_reportLockCount = -1;
volatile LONG s_reportLockReady = 0;

// The built-in report texts, used when the program has no string resource
// 0x5100 + i; in the order of QERRREPORTTEXT.
const char* const kReportTexts[] = {
    "ERROR #%u (0x%08x)",
    "This application has encountered a critical error:\n\n%s\n",
    "Program:\t%s\n",
    "File:\t%s\nLine:\t%d\n",
    "Function:\t%s\n",
    "Object:\t%s\n",
    "Handle:\t%s\n",
    "Expr:\t%s\n\n",
    "\n%s\n\n",
    "Press OK to terminate the application.",
    "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application",
    "File:\t%s\n",
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application",
    // One text over two lines; the parentheses tell the compiler the
    // concatenation is meant.
    ("Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application"
     "\n\tCancel:\tKeep running"),
    "Exception:\t%s\n",
};
static_assert(sizeof kReportTexts / sizeof kReportTexts[0] == QERR_TEXT_COUNT, "one built-in text per index");
const UINT kReportTextResourceBase = 0x5100;

// Shared by every report-text lookup; the next lookup overwrites it.
char s_reportTextBuffer[256];

// Appends the records in the order of kFacilities, each naming the program's
// own module. Called with the report lock held.
void BuildFacilityList() {
    HMODULE program = GetModuleHandleA(nullptr);
    FACILITYREC** tail = &s_facilities;
    for (uint16_t facility : kFacilities) {
        FACILITYREC* rec = static_cast<FACILITYREC*>(HeapAlloc(GetProcessHeap(), 0, sizeof(FACILITYREC)));
        // Without a record the facility's codes are looked up among the system's texts.
        if (!rec) continue;
        rec->facility = facility;
        rec->module = program;
        rec->next = nullptr;
        *tail = rec;
        tail = &rec->next;
    }
    s_facilitiesBuilt = true;
}

void FreeFacilityList() {
    FACILITYREC* rec = s_facilities;
    s_facilities = nullptr;
    s_facilitiesBuilt = false;
    while (rec) {
        FACILITYREC* next = rec->next;
        HeapFree(GetProcessHeap(), 0, rec);
        rec = next;
    }
}

}  // namespace

void QErrLockReport(void) {
    if (InterlockedIncrement(&s_reportLockCount) == 0) {
        InitializeCriticalSection(&s_reportLock);
        InterlockedIncrement(&s_reportLockReady);
    } else {
        InterlockedDecrement(&s_reportLockCount);
        // The creator may still be initialising the lock.
        while (InterlockedCompareExchange(&s_reportLockReady, 0, 0) == 0) Sleep(0);
    }
    EnterCriticalSection(&s_reportLock);
}

void QErrUnlockReport(void) { LeaveCriticalSection(&s_reportLock); }

int QErrGetErrorText(uint32_t code, char* out, uint32_t size) {
    if (!out || !size) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const uint16_t facility = uint16_t((code >> 16) & 0xFFF);
    HMODULE module = nullptr;
    bool inTable = false;
    QErrLockReport();
    if (!s_facilitiesBuilt) BuildFacilityList();
    for (const FACILITYREC* rec = s_facilities; rec; rec = rec->next) {
        if (rec->facility == facility) {
            module = rec->module;
            inTable = true;
            break;
        }
    }
    QErrUnlockReport();

    out[0] = '\0';
    // No argument list and inserts not ignored: a system text with inserts
    // yields no text rather than one with unfilled %1.
    const DWORD written = FormatMessageA(inTable ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM, module,
                                         code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out, size, nullptr);
    if (!written) out[0] = '\0';
    return written != 0;
}

const char* QErrReportText(int index) {
    if (index < 0 || index >= QERR_TEXT_COUNT) return "";
    // A missing string resource must not change the error code being reported.
    const DWORD lastError = GetLastError();
    const int length = LoadStringA(GetModuleHandleA(nullptr), kReportTextResourceBase + UINT(index), s_reportTextBuffer,
                                   sizeof s_reportTextBuffer);
    SetLastError(lastError);
    return length > 0 ? s_reportTextBuffer : kReportTexts[index];
}

int QErrShutdown(void) {
    if (s_reportLockCount != -1) {
        EnterCriticalSection(&s_reportLock);
        FreeFacilityList();
        LeaveCriticalSection(&s_reportLock);
        DeleteCriticalSection(&s_reportLock);
        s_reportLockReady = 0;
        s_reportLockCount = -1;
    } else {
        FreeFacilityList();
    }
    return 1;
}
