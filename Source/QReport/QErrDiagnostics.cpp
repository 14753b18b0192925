// The diagnostics block of an error log: where the reporting thread stood when
// the error was raised. Two stack traces of that thread, one through the debug
// help library (module, symbol, source file and line of each frame) and one by
// the chain of frame pointers (with logical addresses, which needs no library),
// then a hexadecimal dump of 1024 bytes of its stack.
#include "QReport/QErrReportInternal.h"

#include "PlatformFunctions.h"

namespace {

// ---- memory checks ----------------------------------------------------------

const DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
const DWORD kReadable = kWritable | PAGE_READONLY | PAGE_EXECUTE_READ;

// True when all `size` bytes at `address` are committed with one of the
// protections of `allowed` and without a guard: only such memory is read.
bool IsAccessible(const void* address, uintptr_t size, DWORD allowed) {
    if (size == 0) return true;
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    const uintptr_t last = at + (size - 1);
    if (last < at) return false;
    for (;;) {
        MEMORY_BASIC_INFORMATION region;
        if (!VirtualQuery(reinterpret_cast<LPCVOID>(at), &region, sizeof region)) return false;
        if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) ||
            !(region.Protect & allowed))
            return false;
        const uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (end == 0 || end > last) return true;
        if (end <= at) return false;
        at = end;
    }
}

// ---- writing ------------------------------------------------------------------

void WriteEmptyLine(QERRLOGWRITER writer, HANDLE file) { writer(file, "%s", ""); }

void WriteRule(QERRLOGWRITER writer, HANDLE file, uint32_t length) {
    char rule[79];
    memset(rule, '-', length);
    rule[length] = '\0';
    writer(file, "%s", rule);
}

void WriteSectionTitle(QERRLOGWRITER writer, HANDLE file, const char* title) {
    WriteEmptyLine(writer, file);
    WriteRule(writer, file, 40);
    writer(file, "    %s", title);
    WriteRule(writer, file, 40);
    WriteEmptyLine(writer, file);
}

// ---- the trace through the debug help library -----------------------------------

enum {
    kStackWalk,
    kSymFunctionTableAccess,
    kSymGetLineFromAddr,
    kSymGetModuleBase,
    kSymGetModuleInfo,
    kSymGetOptions,
    kSymGetSymFromAddr,
    kSymInitialize,
    kSymSetOptions,
    kDebugHelpProcCount
};

const char* const kDebugHelpNames[kDebugHelpProcCount] = {
    "StackWalk",     "SymFunctionTableAccess", "SymGetLineFromAddr", "SymGetModuleBase", "SymGetModuleInfo",
    "SymGetOptions", "SymGetSymFromAddr",      "SymInitialize",      "SymSetOptions",
};

// The debug help table: loaded only when the library and all nine functions
// were found. SymCleanup is looked up besides them but not required: where it
// exists, each trace hands back what its SymInitialize read (the symbols of every
// module of the process), which releasing the library alone does not do, so a
// process that keeps running after many reports does not keep them all.
struct DEBUGHELPTABLE {
    HMODULE module;
    FARPROC procs[kDebugHelpProcCount];
    FARPROC symCleanup;
};

DEBUGHELPTABLE g_debugHelp;

// A library still loaded when the process ends is released then.
struct DebugHelpRelease {
    ~DebugHelpRelease() {
        if (g_debugHelp.module) FreeLibrary(g_debugHelp.module);
        g_debugHelp.module = nullptr;
    }
} g_debugHelpRelease;

template <typename FUNCTION>
FUNCTION* Proc(int index) {
    return reinterpret_cast<FUNCTION*>(reinterpret_cast<void (*)(void)>(g_debugHelp.procs[index]));
}

// False with the platform's error code in `error` when the library or one of
// its functions is missing; a partial load is released again.
bool LoadDebugHelp(DWORD* error) {
    HMODULE module = LoadLibraryA("dbghelp.dll");
    if (!module) {
        *error = GetLastError();
        return false;
    }
    for (int i = 0; i < kDebugHelpProcCount; ++i) {
        g_debugHelp.procs[i] = GetProcAddress(module, kDebugHelpNames[i]);
        if (!g_debugHelp.procs[i]) {
            *error = GetLastError();
            FreeLibrary(module);
            return false;
        }
    }
    g_debugHelp.symCleanup = GetProcAddress(module, "SymCleanup");
    g_debugHelp.module = module;
    return true;
}

// The machine whose frames StackWalk walks: the one this code runs on.
#if UINTPTR_MAX > 0xFFFFFFFFu
const DWORD kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
const DWORD kMachine = IMAGE_FILE_MACHINE_I386;
#endif

void WriteFrameLine(QERRLOGWRITER writer, HANDLE file, HANDLE process, DWORD_PTR pc) {
    IMAGEHLP_MODULE module;
    memset(&module, 0, sizeof module);
    module.SizeOfStruct = sizeof module;
    const char* moduleName = "<unknown module>";
    if (Proc<decltype(SymGetModuleInfo)>(kSymGetModuleInfo)(process, pc, &module))
        moduleName = GetFileNamePart(module.ImageName);

    // The symbol record with room for a name of 256 characters.
    union {
        IMAGEHLP_SYMBOL symbol;
        char room[sizeof(IMAGEHLP_SYMBOL) + 256];
    } symbol;
    memset(&symbol, 0, sizeof symbol);
    symbol.symbol.SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    symbol.symbol.MaxNameLength = 256;
    DWORD_PTR displacement = 0;
    const char* symbolName = "<unknown symbol>";
    char source[MAX_PATH];
    source[0] = '\0';
    DWORD sourceLine = 0;
    if (Proc<decltype(SymGetSymFromAddr)>(kSymGetSymFromAddr)(process, pc, &displacement, &symbol.symbol)) {
        symbol.room[sizeof symbol.room - 1] = '\0';
        symbolName = symbol.symbol.Name;
        IMAGEHLP_LINE line;
        memset(&line, 0, sizeof line);
        line.SizeOfStruct = sizeof line;
        DWORD lineDisplacement = 0;
        if (Proc<decltype(SymGetLineFromAddr)>(kSymGetLineFromAddr)(process, pc, &lineDisplacement, &line) &&
            line.FileName) {
            QStrCopy(source, GetFileNamePart(line.FileName), MAX_PATH);
            sourceLine = line.LineNumber;
        }
    } else {
        displacement = 0;
    }
    if (source[0])
        writer(file, QERR_ADDR " %-12s %s+%d (%s,%d)", QERR_ADDR_ARG(pc), moduleName, symbolName,
               static_cast<int>(displacement), source, static_cast<int>(sourceLine));
    else
        writer(file, QERR_ADDR " %-12s %s+%d", QERR_ADDR_ARG(pc), moduleName, symbolName,
               static_cast<int>(displacement));
}

// Kept out of line, as the other two sections are: their buffers then lie below
// the stack pointer the dump starts from, and the dump shows the callers' frames.
QERR_NOINLINE void WriteDebugHelpTrace(QERRLOGWRITER writer, HANDLE file, const void* pc, const void* framePointer,
                                       const void* stackPointer, uint32_t skip) {
    WriteSectionTitle(writer, file, "Stack Trace (Using DBGHELP.DLL)");
    bool loadedHere = false;
    if (!g_debugHelp.module) {
        DWORD error = 0;
        if (!LoadDebugHelp(&error)) {
            writer(file, "****  Couldn't load DBGHELP.DLL, error: %d", static_cast<int>(error));
            WriteEmptyLine(writer, file);
            return;
        }
        loadedHere = true;
    }
    HANDLE process = GetCurrentProcess();
    Proc<decltype(SymSetOptions)>(kSymSetOptions)(Proc<decltype(SymGetOptions)>(kSymGetOptions)() |
                                                  SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
    if (!Proc<decltype(SymInitialize)>(kSymInitialize)(process, nullptr, TRUE)) {
        writer(file, "****  Couldn't initialize Debug Help library, error: %d", static_cast<int>(GetLastError()));
    } else {
        STACKFRAME frame;
        memset(&frame, 0, sizeof frame);
        frame.AddrPC.Offset = reinterpret_cast<uintptr_t>(pc);
        frame.AddrPC.Mode = AddrModeFlat;
        frame.AddrFrame.Offset = reinterpret_cast<uintptr_t>(framePointer);
        frame.AddrFrame.Mode = AddrModeFlat;
        frame.AddrStack.Offset = reinterpret_cast<uintptr_t>(stackPointer);
        frame.AddrStack.Mode = AddrModeFlat;
        // A walk that never ends (a stack that loops) is cut off.
        const uint32_t kFrameLimit = 4096;
        for (uint32_t number = 0; number < kFrameLimit; ++number) {
            if (!Proc<decltype(StackWalk)>(kStackWalk)(kMachine, process, GetCurrentThread(), &frame, nullptr, nullptr,
                                                       Proc<decltype(SymFunctionTableAccess)>(kSymFunctionTableAccess),
                                                       Proc<decltype(SymGetModuleBase)>(kSymGetModuleBase), nullptr))
                break;
            if (frame.AddrPC.Offset == 0 || number < skip + 1) continue;
            WriteFrameLine(writer, file, process, frame.AddrPC.Offset);
        }
        if (g_debugHelp.symCleanup) {
            typedef BOOL(WINAPI * SYMCLEANUPPROC)(HANDLE);
            reinterpret_cast<SYMCLEANUPPROC>(reinterpret_cast<void (*)(void)>(g_debugHelp.symCleanup))(process);
        }
    }
    if (loadedHere) {
        FreeLibrary(g_debugHelp.module);
        g_debugHelp.module = nullptr;
    }
    WriteEmptyLine(writer, file);
}

}  // namespace

void QErrLogicalAddress(const void* pc, uint32_t* section, uintptr_t* offset, char* path, uint32_t pathSize) {
    *section = 0;
    *offset = 0;
    QStrCopy(path, "<unknown>", pathSize);
    MEMORY_BASIC_INFORMATION region;
    if (!VirtualQuery(pc, &region, sizeof region)) return;
    HMODULE module = region.AllocationBase ? static_cast<HMODULE>(region.AllocationBase) : GetModuleHandleA(nullptr);
    if (!GetModuleFileNameA(module, path, pathSize)) {
        QStrCopy(path, "<unknown>", pathSize);
        return;
    }
    path[pathSize - 1] = '\0';
    // The platform reads the image in its own format (PE or ELF); an image it
    // does not take keeps the zeros set above.
    PlatformGetLogicalAddress(module, path, pc, section, offset);
}

namespace {

// A word of a frame record, which may lie at any address (the first frame
// pointer is taken as it comes), read byte by byte.
QERR_NO_SANITIZE uintptr_t ReadWord(uintptr_t address) {
    const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(address);
    uintptr_t word = 0;
    for (size_t i = sizeof word; i-- > 0;) word = (word << 8) | bytes[i];
    return word;
}

}  // namespace

QERR_NOINLINE QERR_NO_SANITIZE void QErrWriteManualTrace(QERRLOGWRITER writer, HANDLE file, const void* pc,
                                                         const void* framePointer, uint32_t skip) {
    WriteSectionTitle(writer, file, "Stack Trace (Manual)");
#if QERR_ADDR_DIGITS == 16
    writer(file, "%s", "Address          Frame            Logical addr  Module");
#else
    writer(file, "%s", "Address  Frame    Logical addr  Module");
#endif
    WriteEmptyLine(writer, file);
    // A frame record is two words at the frame pointer: the caller's frame
    // pointer, then the return address into the caller.
    const uintptr_t kRecord = 2 * sizeof(uintptr_t);
    uintptr_t address = reinterpret_cast<uintptr_t>(pc);
    uintptr_t frame = reinterpret_cast<uintptr_t>(framePointer);
    for (uint32_t number = 0;; ++number) {
        if (number >= skip + 1) {
            uint32_t section = 0;
            uintptr_t offset = 0;
            char module[MAX_PATH];
            QErrLogicalAddress(reinterpret_cast<const void*>(address), &section, &offset, module, sizeof module);
            writer(file, QERR_ADDR " " QERR_ADDR " %04X:%08X %s", QERR_ADDR_ARG(address), QERR_ADDR_ARG(frame),
                   static_cast<unsigned>(section), static_cast<unsigned>(offset), module);
        }
        if (!IsAccessible(reinterpret_cast<const void*>(frame), kRecord, kWritable)) break;
        const uintptr_t nextFrame = ReadWord(frame);
        const uintptr_t nextAddress = ReadWord(frame + sizeof(uintptr_t));
        if (nextFrame % sizeof(uintptr_t) != 0 || nextFrame <= frame ||
            !IsAccessible(reinterpret_cast<const void*>(nextFrame), kRecord, kWritable))
            break;
        address = nextAddress;
        frame = nextFrame;
    }
}

QERR_NOINLINE QERR_NO_SANITIZE void QErrWriteMemoryDump(QERRLOGWRITER writer, HANDLE file, const void* stackPointer) {
    // Columns of a dump line: the address and ": ", four groups of four bytes
    // ("XX XX XX XX" and two spaces each), then the sixteen bytes as characters.
    const uint32_t kHexColumn = QERR_ADDR_DIGITS + 2;
    const uint32_t kCharColumn = kHexColumn + 52;
    const uint32_t kLineLength = kCharColumn + 16;
    static const char kHex[] = "0123456789ABCDEF";

    WriteSectionTitle(writer, file, "Memory Dump");
    writer(file, "Stack: %d bytes starting at (ESP = " QERR_ADDR ")", 1024, QERR_ADDR_ARG(stackPointer));
    WriteEmptyLine(writer, file);

    const uintptr_t start = reinterpret_cast<uintptr_t>(stackPointer);
    const uint32_t first = static_cast<uint32_t>(start % 16);
    char line[QERR_ADDR_DIGITS + 2 + 52 + 16 + 1];
    memset(line, ' ', kLineLength);
    line[kLineLength] = '\0';
    memcpy(line, "* = addr", 8);
    const uint32_t rulerHex = kHexColumn + 3 * first + first / 4;
    line[rulerHex] = '*';
    line[rulerHex + 1] = '*';
    line[kCharColumn + first] = '*';
    writer(file, "%s", line);

    const uint32_t lines = first ? 65 : 64;
    uintptr_t at = start - first;
    for (uint32_t n = 0; n < lines; ++n, at += 16) {
        if (!IsAccessible(reinterpret_cast<const void*>(at), 16, kReadable)) {
            writer(file, QERR_ADDR ": <can't read from this address>", QERR_ADDR_ARG(at));
            continue;
        }
        memset(line, ' ', kLineLength);
        QStrPrintf(line, sizeof line, QERR_ADDR ": ", QERR_ADDR_ARG(at));
        const volatile unsigned char* bytes = reinterpret_cast<const volatile unsigned char*>(at);
        for (uint32_t k = 0; k < 16; ++k) {
            const unsigned char b = bytes[k];
            const uint32_t column = kHexColumn + 3 * k + k / 4;
            line[column] = kHex[b >> 4];
            line[column + 1] = kHex[b & 15];
            line[kCharColumn + k] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : '.';
        }
        line[kLineLength] = '\0';
        writer(file, "%s", line);
    }
    WriteEmptyLine(writer, file);
    WriteEmptyLine(writer, file);
}

QERR_NOINLINE void QErrWriteDiagnostics(QERRLOGWRITER writer, HANDLE file, uint32_t skip) {
    if (InterlockedIncrement(&g_qerrLogBusy) == 1) {
        // The starting point: this function's own instruction address, frame
        // pointer and stack pointer.
        const void* pc;
        const void* stackPointer;
#if defined(__x86_64__)
        __asm__ volatile("lea 0(%%rip), %0" : "=r"(pc));
        __asm__ volatile("mov %%rsp, %0" : "=r"(stackPointer));
#elif defined(__i386__)
        __asm__ volatile("call 1f\n1: pop %0" : "=r"(pc));
        __asm__ volatile("mov %%esp, %0" : "=r"(stackPointer));
#else
        pc = &&start;
    start:
        stackPointer = &pc;
#endif
        const void* framePointer = __builtin_frame_address(0);

        WriteRule(writer, file, 78);
        WriteDebugHelpTrace(writer, file, pc, framePointer, stackPointer, skip);
        QErrWriteManualTrace(writer, file, pc, framePointer, skip);
        QErrWriteMemoryDump(writer, file, stackPointer);
        WriteRule(writer, file, 78);
    }
    InterlockedDecrement(&g_qerrLogBusy);
}
