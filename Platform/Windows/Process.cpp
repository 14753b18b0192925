// Processes on Windows: the guarded breakpoint and the logical address of a
// code address in a loaded PE image.
#include "PlatformFunctions.h"

namespace {

// The thread whose breakpoint the guard absorbs.
volatile DWORD g_breakThread = 0;

// Runs after an attached debugger has declined the breakpoint, or at once when
// there is none: steps over the int3 and lets the thread go on.
LONG CALLBACK AbsorbBreakpoint(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT || GetCurrentThreadId() != g_breakThread)
        return EXCEPTION_CONTINUE_SEARCH;
    const unsigned char* at = static_cast<const unsigned char*>(info->ExceptionRecord->ExceptionAddress);
#if defined(__i386__) || defined(_M_IX86)
    if (info->ContextRecord->Eip == reinterpret_cast<DWORD>(at) && *at == 0xCC) info->ContextRecord->Eip += 1;
#elif defined(__x86_64__) || defined(_M_X64)
    if (info->ContextRecord->Rip == reinterpret_cast<DWORD64>(at) && *at == 0xCC) info->ContextRecord->Rip += 1;
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

// True when all `size` bytes at `address` are committed, readable and not a
// guard page: the headers of a module are read only then.
bool IsReadable(const void* address, uintptr_t size) {
    const DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    if (size == 0) return true;
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    const uintptr_t last = at + (size - 1);
    if (last < at) return false;
    for (;;) {
        MEMORY_BASIC_INFORMATION region;
        if (!VirtualQuery(reinterpret_cast<LPCVOID>(at), &region, sizeof region)) return false;
        if (region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) ||
            !(region.Protect & kReadable))
            return false;
        const uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (end == 0 || end > last) return true;
        if (end <= at) return false;
        at = end;
    }
}

}  // namespace

void PlatformBreakToDebugger(void) {
    g_breakThread = GetCurrentThreadId();
    PVOID guard = AddVectoredExceptionHandler(1, AbsorbBreakpoint);
    // Unguarded, a breakpoint no debugger takes would end the process.
    if (guard) {
        DebugBreak();
        RemoveVectoredExceptionHandler(guard);
    }
    g_breakThread = 0;
}

// The section of the PE image that holds the address: the first whose span (the
// larger of its raw and virtual sizes) covers its offset from the image base.
// The headers are read from memory, where the loader mapped them; the file is
// not needed.
bool PlatformGetLogicalAddress(HMODULE module, const char*, const void* address, uint32_t* section,
                               uintptr_t* offset) {
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    if (!base || !section || !offset) return false;
    const uintptr_t rva = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base);
    if (!IsReadable(base, 0x40) || base[0] != 'M' || base[1] != 'Z') return false;
    const DWORD newHeader = *reinterpret_cast<const DWORD*>(base + 0x3C);
    if (newHeader == 0) return false;
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + newHeader);
    if (!IsReadable(headers, sizeof(DWORD) + sizeof(IMAGE_FILE_HEADER)) || headers->Signature != IMAGE_NT_SIGNATURE)
        return false;
    const WORD count = headers->FileHeader.NumberOfSections;
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(headers);
    if (!IsReadable(sections, count * sizeof(IMAGE_SECTION_HEADER))) return false;
    for (WORD i = 0; i < count; ++i) {
        const IMAGE_SECTION_HEADER& s = sections[i];
        const uintptr_t span = s.SizeOfRawData > s.Misc.VirtualSize ? s.SizeOfRawData : s.Misc.VirtualSize;
        if (s.VirtualAddress <= rva && rva <= s.VirtualAddress + span) {
            *section = static_cast<uint32_t>(i + 1);
            *offset = rva - s.VirtualAddress;
            return true;
        }
    }
    return false;
}
