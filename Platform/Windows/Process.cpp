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

// True when `module` is the base of an image the loader mapped: only then are
// its headers read, and they are whole and readable (the loader checked them).
bool IsLoadedImage(HMODULE module) {
    HMODULE owner = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(module), &owner) &&
           owner == module;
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
bool PlatformGetLogicalAddress(HMODULE module, const char*, const void* address, uint32_t* section, uintptr_t* offset) {
    if (!module || !section || !offset || !IsLoadedImage(module)) return false;
    const unsigned char* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return false;
    const IMAGE_NT_HEADERS* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (headers->Signature != IMAGE_NT_SIGNATURE) return false;
    const uintptr_t rva = reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(base);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(headers);
    for (WORD i = 0; i < headers->FileHeader.NumberOfSections; ++i) {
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
