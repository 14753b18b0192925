// The built-in "dbghelp.dll" module of the POSIX layer: stack walking over
// libunwind, module, symbol and line lookup over libdw's libdwfl.
#include "Posix/Win32DebugHelp.h"
#include "Posix/Win32Errors.h"
#include "Posix/Errors.h"
#include "Posix/Win32Modules.h"
#include "Posix/Modules.h"
#include "Posix/Win32Process.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <elfutils/libdwfl.h>
#include <libelf.h>

#include <cxxabi.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
const DWORD kHostMachine = IMAGE_FILE_MACHINE_AMD64;
// UnwindHere reads this register for every frame, because StackWalk first looks for its starting
// frame by frame pointer.
const int kFramePointerRegister = UNW_X86_64_RBP;
#elif defined(__i386__)
const DWORD kHostMachine = IMAGE_FILE_MACHINE_I386;
const int kFramePointerRegister = UNW_X86_EBP;
#else
#error "the debug help library knows the frame pointer of x86 and x86-64 hosts only"
#endif

// One library-wide lock, as the Windows library is single-threaded too.
std::mutex g_lock;
// SymGetSymFromAddr reads the SYMOPT_UNDNAME bit; the other bits are merely stored and handed
// back.
DWORD g_options = SYMOPT_UNDNAME;

// ---- symbols: one libdwfl session over the process's mappings ---------------

// Separate debug files are not searched: our programs carry their DWARF, and a
// search may go to the network (debuginfod) while an error is being reported.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
    return -1;
}

// Images are read with plain reads, not mapped: a mapping of an image's file
// beside the image itself would make the process's memory map, which the rest
// of the error log reads, show one image where there are two.
int FindElfUnmapped(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base, char** fileName,
                    Elf** elf) {
    // Mappings without a file path, such as the kernel's "[vdso]", cannot be opened by name, so
    // libdwfl's own finder deals with them.
    if (!name || name[0] != '/') return dwfl_linux_proc_find_elf(module, userdata, name, base, fileName, elf);
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Elf* opened = elf_begin(fd, ELF_C_READ, nullptr);
    // libdwfl frees the name it is given with free(), so it has to be a malloc'ed copy rather than
    // the caller's pointer.
    char* copy = strdup(name);
    if (!opened || !copy) {
        if (opened) elf_end(opened);
        std::free(copy);
        close(fd);
        return -1;
    }
    *elf = opened;
    *fileName = copy;
    // On success the descriptor, the Elf handle and the name copy all pass to libdwfl, which
    // releases them with the module. On failure everything opened here has been released already.
    return fd;
}

// dwfl_begin keeps a pointer to this table, so it must outlive every session. The section address
// callback stays null because only relocatable object files need one.
const Dwfl_Callbacks kCallbacks = {
    FindElfUnmapped,
    NoSeparateDebugInfo,
    nullptr,
    nullptr,
};

// Owns the libdwfl session; a null pointer means that SymInitialize has not succeeded or that the
// session has ended. End resets the pointer, so calling it again, or destroying the object
// afterwards, does nothing.
struct Session {
    Dwfl* dwfl = nullptr;
    ~Session() { End(); }
    void End() {
        if (dwfl) dwfl_end(dwfl);
        dwfl = nullptr;
    }
};
Session g_session;

// The file name a line lookup hands out, kept until the next lookup.
std::string g_lineFile;

// Finds the module covering an address, or returns null with the last error set, which lets
// callers simply return. The caller must hold g_lock. The session knows the mappings as
// SymInitialize reported them, so an image loaded later is not found until SymInitialize runs
// again.
Dwfl_Module* ModuleOf(DWORD_PTR address) {
    if (!g_session.dwfl) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Dwfl_Module* module = dwfl_addrmodule(g_session.dwfl, static_cast<Dwarf_Addr>(address));
    if (!module) SetLastError(ERROR_MOD_NOT_FOUND);
    return module;
}

// Copies as much of the text as fits and always terminates it: "libdw" into 4 bytes gives "lib". A
// size of zero has to return first, since size - 1 would wrap round and let the copy run past the
// buffer.
void CopyBounded(char* dst, size_t size, const char* src) {
    if (!size) return;
    size_t n = std::strlen(src);
    if (n > size - 1) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The undecorated form of a symbol name: demangled and without its parameter
// list and the qualifiers after it ("ns::Type::Run(int) const" gives
// "ns::Type::Run").
std::string Undecorate(const char* name) {
    // A name that is not a mangled C++ name, such as "main", makes the demangler report a failure
    // and is returned unchanged.
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || !demangled) return name;
    std::string text = demangled;
    std::free(demangled);
    size_t end = text.size();
    // Each pass takes one qualifier off the end, so "f() const &" loses " &" first and " const" on
    // the second pass. Only `end` moves; the text itself stays whole for the returns below.
    for (;;) {
        static const char* const kQualifiers[] = {" const", " volatile", " &&", " &"};
        bool cut = false;
        for (const char* q : kQualifiers) {
            size_t n = std::strlen(q);
            if (end >= n && text.compare(end - n, n, q) == 0) {
                end -= n;
                cut = true;
                break;
            }
        }
        if (!cut) break;
    }
    // Without a closing parenthesis there is no parameter list to remove, as with the name of a
    // variable.
    if (end == 0 || text[end - 1] != ')') return text;
    // Scans backwards for the parenthesis that matches the last one, so that nested ones stay
    // inside the list: "run(void (*)(int))" reaches depth 0 only at index 3 and gives "run". A
    // return type in front, which demangled template functions carry, is kept.
    int depth = 0;
    for (size_t i = end; i-- > 0;) {
        if (text[i] == ')')
            ++depth;
        else if (text[i] == '(' && --depth == 0) {
            // Cutting at the first character would leave an empty name.
            if (i == 0) return text;
            return text.substr(0, i);
        }
    }
    return text;
}

// ---- the walk ---------------------------------------------------------------

struct Frame {
    DWORD_PTR pc;
    DWORD_PTR sp;
    DWORD_PTR fp;
};

// The frames of the walk in progress, unwound all at once by its first call:
// later calls come from other frames, whose stack memory the walk's own frames
// would then overlap.
const size_t kMaxFrames = 512;
// State of the one walk the library can hold. Its serial number is also written to the caller's
// Reserved[0], which ties later calls to it. A new walk overwrites the frames, so an older walk
// then ends instead of continuing with frames that are not its own.
struct Walk {
    DWORD_PTR serial = 0;
    pid_t thread = 0;
    size_t count = 0;
    size_t next = 0;
    // Kept in static storage, so that starting a walk does not need this much room on a stack that
    // may be nearly used up.
    Frame frames[kMaxFrames];
};
Walk g_walk;
// Incremented before use, so the first walk gets 1; 0 in Reserved[0] is what marks a walk not yet
// begun.
DWORD_PTR g_lastSerial = 0;

// Records the calling thread's frames from the innermost outwards, beginning with this function
// itself, which is why StackWalk has to search for its starting point. The cursor is valid only
// while the function that took the context is still running, so both stay in here. The capacity
// must be at least 1, since the first frame is stored before the limit is tested.
__attribute__((noinline)) size_t UnwindHere(Frame* frames, size_t capacity) {
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return 0;
    size_t count = 0;
    do {
        unw_word_t pc = 0, sp = 0, fp = 0;
        unw_get_reg(&cursor, UNW_REG_IP, &pc);
        unw_get_reg(&cursor, UNW_REG_SP, &sp);
        unw_get_reg(&cursor, kFramePointerRegister, &fp);
        // A zero program counter marks the end of the call chain and is not a frame to report.
        if (!pc) break;
        frames[count++] = Frame{static_cast<DWORD_PTR>(pc), static_cast<DWORD_PTR>(sp), static_cast<DWORD_PTR>(fp)};
    } while (count < capacity && unw_step(&cursor) > 0);
    return count;
}

void SetAddress(ADDRESS& address, DWORD_PTR offset) {
    address.Offset = offset;
    address.Segment = 0;
    address.Mode = AddrModeFlat;
}

// Fills in one frame for the caller. The return address is the program counter of the next frame
// outwards, or 0 for the last one recorded.
void Emit(LPSTACKFRAME frame, const Frame& f, const Frame* caller) {
    SetAddress(frame->AddrPC, f.pc);
    SetAddress(frame->AddrFrame, f.fp);
    SetAddress(frame->AddrStack, f.sp);
    SetAddress(frame->AddrReturn, caller ? caller->pc : 0);
}

}  // namespace

// Walks the calling thread only: the process, the thread, the context and the callbacks are
// ignored. The first call, with Reserved[0] at 0, unwinds the whole stack and reports the starting
// frame; each later call with the same structure moves one frame outwards, until FALSE ends the
// walk.
BOOL WINAPI StackWalk(DWORD machine, HANDLE, HANDLE, LPSTACKFRAME frame, PVOID, PREAD_PROCESS_MEMORY_ROUTINE,
                      PFUNCTION_TABLE_ACCESS_ROUTINE, PGET_MODULE_BASE_ROUTINE, PTRANSLATE_ADDRESS_ROUTINE) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (machine != kHostMachine || !frame) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    pid_t self = gettid();
    if (frame->Reserved[0] == 0) {
        // A new walk: find the frame it starts from among this thread's active
        // frames, by its frame pointer, else as the first frame at or above its
        // stack pointer.
        if (!frame->AddrPC.Offset) return FALSE;
        Walk& walk = g_walk;
        walk.count = UnwindHere(walk.frames, kMaxFrames);
        size_t start = walk.count;
        // An exact frame pointer match is tried first. Code built without frame pointers may leave
        // the same value in several frames, and then the innermost of them is taken.
        if (frame->AddrFrame.Offset) {
            for (size_t i = 0; i < walk.count; ++i)
                if (walk.frames[i].fp == frame->AddrFrame.Offset) {
                    start = i;
                    break;
                }
        }
        // Stack pointers rise towards the outer frames, so the first one not below the caller's is
        // the nearest. With frames at 0x100, 0x180 and 0x240, a start of 0x1A0 picks the third.
        if (start == walk.count && frame->AddrStack.Offset) {
            for (size_t i = 0; i < walk.count; ++i)
                if (walk.frames[i].sp >= frame->AddrStack.Offset) {
                    start = i;
                    break;
                }
        }
        // A count of 0 also ends any earlier walk, whose frames have just been overwritten.
        if (start == walk.count) {
            walk.count = 0;
            return FALSE;
        }
        walk.serial = ++g_lastSerial;
        walk.thread = self;
        walk.next = start + 1;
        frame->Reserved[0] = walk.serial;
        // The first frame repeats the registers the caller passed in, because the unwound program
        // counter of that frame is where it stands now, not the place the caller recorded. Only
        // the return address comes from the unwound frames.
        Frame first{frame->AddrPC.Offset, frame->AddrStack.Offset, frame->AddrFrame.Offset};
        Emit(frame, first, walk.next < walk.count ? &walk.frames[walk.next] : nullptr);
        return TRUE;
    }
    Walk& walk = g_walk;
    // A stale serial, another thread or an exhausted walk all end here, without setting an error.
    if (frame->Reserved[0] != walk.serial || walk.thread != self || walk.next >= walk.count) return FALSE;
    // `next` is advanced before Emit, so it already names the caller of the frame being reported.
    const Frame& f = walk.frames[walk.next++];
    Emit(frame, f, walk.next < walk.count ? &walk.frames[walk.next] : nullptr);
    return TRUE;
}

PVOID WINAPI SymFunctionTableAccess(HANDLE, DWORD_PTR) {
    // The unwinder finds the unwind tables itself.
    return nullptr;
}

DWORD_PTR WINAPI SymGetModuleBase(HANDLE, DWORD_PTR address) {
    std::lock_guard<std::mutex> hold(g_lock);
    Dwfl_Module* module = ModuleOf(address);
    if (!module) return 0;
    Dwarf_Addr start = 0;
    dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    return static_cast<DWORD_PTR>(start);
}

BOOL WINAPI SymGetModuleInfo(HANDLE, DWORD_PTR address, PIMAGEHLP_MODULE info) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The size must match exactly, because the whole structure is cleared and rewritten below.
    if (!info || info->SizeOfStruct != sizeof(IMAGEHLP_MODULE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dwfl_Module* module = ModuleOf(address);
    if (!module) return FALSE;
    Dwarf_Addr start = 0, end = 0;
    const char* name = dwfl_module_info(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
    if (!name) name = "";
    DWORD size = info->SizeOfStruct;
    std::memset(info, 0, sizeof *info);
    info->SizeOfStruct = size;
    info->BaseOfImage = static_cast<DWORD_PTR>(start);
    info->ImageSize = static_cast<DWORD>(end - start);
    info->SymType = SymDeferred;
    const char* base = std::strrchr(name, '/');
    base = base ? base + 1 : name;
    CopyBounded(info->ModuleName, sizeof info->ModuleName, base);
    // The module name stops at its first dot, so "/usr/lib/libc.so.6" becomes "libc"; the two
    // image names keep the full path.
    if (char* dot = std::strchr(info->ModuleName, '.')) *dot = '\0';
    CopyBounded(info->ImageName, sizeof info->ImageName, name);
    CopyBounded(info->LoadedImageName, sizeof info->LoadedImageName, name);
    return TRUE;
}

DWORD WINAPI SymGetOptions(void) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_options;
}

DWORD WINAPI SymSetOptions(DWORD options) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_options = options;
    return g_options;
}

BOOL WINAPI SymGetSymFromAddr(HANDLE, DWORD_PTR address, PDWORD_PTR displacement, PIMAGEHLP_SYMBOL symbol) {
    std::lock_guard<std::mutex> hold(g_lock);
    // A larger SizeOfStruct is accepted here because the name buffer extends past the end of the
    // structure. MaxNameLength counts the terminator, so at least 1 is needed.
    if (!symbol || symbol->SizeOfStruct < sizeof(IMAGEHLP_SYMBOL) || symbol->MaxNameLength == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dwfl_Module* module = ModuleOf(address);
    if (!module) return FALSE;
    GElf_Off offset = 0;
    GElf_Sym sym;
    const char* name =
        dwfl_module_addrinfo(module, static_cast<GElf_Addr>(address), &offset, &sym, nullptr, nullptr, nullptr);
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    std::string shown = (g_options & SYMOPT_UNDNAME) ? Undecorate(name) : std::string(name);
    // `offset` is the distance from the start of the symbol: an address of 0x4011A6 with offset
    // 0x16 gives a symbol at 0x401190.
    symbol->Address = static_cast<DWORD_PTR>(address - offset);
    symbol->Size = static_cast<DWORD>(sym.st_size);
    symbol->Flags = 0;
    CopyBounded(symbol->Name, symbol->MaxNameLength, shown.c_str());
    if (displacement) *displacement = static_cast<DWORD_PTR>(offset);
    return TRUE;
}

BOOL WINAPI SymGetLineFromAddr(HANDLE, DWORD_PTR address, PDWORD displacement, PIMAGEHLP_LINE line) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!line || line->SizeOfStruct != sizeof(IMAGEHLP_LINE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dwfl_Module* module = ModuleOf(address);
    if (!module) return FALSE;
    Dwfl_Line* source = dwfl_module_getsrc(module, static_cast<Dwarf_Addr>(address));
    Dwarf_Addr lineAddress = 0;
    int lineNumber = 0;
    const char* file = source ? dwfl_lineinfo(source, &lineAddress, &lineNumber, nullptr, nullptr, nullptr) : nullptr;
    if (!file) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    // The text is copied so that the pointer handed out belongs to this library and not to the
    // libdwfl session. It stays valid until the next successful line lookup or SymCleanup.
    g_lineFile = file;
    line->Key = nullptr;
    line->LineNumber = static_cast<DWORD>(lineNumber);
    line->FileName = &g_lineFile[0];
    line->Address = static_cast<DWORD_PTR>(lineAddress);
    if (displacement) *displacement = static_cast<DWORD>(address - lineAddress);
    return TRUE;
}

// Opens a session for the current process only; the search path and the last flag are ignored. An
// existing session is ended first, so calling this again refreshes the module list, and a failure
// leaves no session at all.
BOOL WINAPI SymInitialize(HANDLE process, LPCSTR, BOOL) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    g_session.End();
    // libelf refuses to open anything until its version has been set, and FindElfUnmapped depends
    // on it.
    elf_version(EV_CURRENT);
    Dwfl* dwfl = dwfl_begin(&kCallbacks);
    if (!dwfl) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    dwfl_report_begin(dwfl);
    int failure = dwfl_linux_proc_report(dwfl, getpid());
    // The report must be closed even when reading the mappings failed, so dwfl_report_end comes
    // first in the condition. A positive failure is an errno value and is translated; a negative
    // one is libdwfl's own error.
    if (dwfl_report_end(dwfl, nullptr, nullptr) != 0 || failure != 0) {
        dwfl_end(dwfl);
        SetLastError(failure > 0 ? PosixErrorFromErrno(failure) : ERROR_GEN_FAILURE);
        return FALSE;
    }
    g_session.dwfl = dwfl;
    return TRUE;
}

BOOL WINAPI SymCleanup(HANDLE process) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (process != GetCurrentProcess() || !g_session.dwfl) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    g_session.End();
    // Invalidates the FileName of the last line lookup, so callers must have finished with it.
    g_lineFile.clear();
    g_lineFile.shrink_to_fit();
    return TRUE;
}

namespace {
// The nine entry points the error log's stack trace needs, and SymCleanup.
const PosixProc kDbghelpProcs[] = {
    POSIX_PROC("StackWalk", StackWalk),
    POSIX_PROC("SymCleanup", SymCleanup),
    POSIX_PROC("SymFunctionTableAccess", SymFunctionTableAccess),
    POSIX_PROC("SymGetLineFromAddr", SymGetLineFromAddr),
    POSIX_PROC("SymGetModuleBase", SymGetModuleBase),
    POSIX_PROC("SymGetModuleInfo", SymGetModuleInfo),
    POSIX_PROC("SymGetOptions", SymGetOptions),
    POSIX_PROC("SymGetSymFromAddr", SymGetSymFromAddr),
    POSIX_PROC("SymInitialize", SymInitialize),
    POSIX_PROC("SymSetOptions", SymSetOptions),
};
}  // namespace

const PosixBuiltinModule g_posixDbghelpModule = {"dbghelp.dll", kDbghelpProcs,
                                                 sizeof kDbghelpProcs / sizeof kDbghelpProcs[0]};
