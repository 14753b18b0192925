// Processes on POSIX: the current process's pseudo handle, its end, its exit
// code, the guarded breakpoint, and the logical address of a code address in
// the ELF images the loader mapped. The programs CreateProcessA starts are
// Posix/Launch.cpp's.
#include "Posix/Win32Process.h"
#include "Posix/Process.h"
#include "Posix/Win32Errors.h"
#include "PlatformFunctions.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
typedef Elf64_Ehdr ElfHeader;
typedef Elf64_Shdr ElfSection;
typedef Elf64_Phdr ElfSegment;
const unsigned char kElfClass = ELFCLASS64;
#else
typedef Elf32_Ehdr ElfHeader;
typedef Elf32_Shdr ElfSection;
typedef Elf32_Phdr ElfSegment;
const unsigned char kElfClass = ELFCLASS32;
#endif

const HANDLE kCurrentProcess = (HANDLE)(LONG_PTR)-1;

std::atomic<bool> g_exiting{false};
std::atomic<DWORD> g_exitCode{STILL_ACTIVE};

std::mutex g_breakLock;
std::atomic<unsigned> g_breakCount{0};

void IgnoreTrap(int) {}

// True when the first bytes at `header` are an ELF header of this host's class
// and byte order (the POSIX counterpart of the MZ and PE signatures).
bool IsHostElfHeader(const ElfHeader* header) {
    return std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == kElfClass &&
           header->e_ident[EI_DATA] == ELFDATA2LSB && header->e_ident[EI_VERSION] == EV_CURRENT;
}

struct ImageSearch {
    uintptr_t header;    // in: the address of the image's ELF header
    uintptr_t loadBias;  // out: what the loader added to the image's virtual addresses
    bool found = false;
};

int VisitImage(struct dl_phdr_info* info, size_t, void* data) {
    ImageSearch* search = static_cast<ImageSearch*>(data);
    const ElfSegment* first = nullptr;
    for (int i = 0; i < info->dlpi_phnum && !first; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) first = &info->dlpi_phdr[i];
    // The ELF header is in memory when the first segment maps the file from
    // its start, as every linker lays images out.
    if (!first || first->p_offset != 0) return 0;
    uintptr_t header = info->dlpi_addr + first->p_vaddr;
    if (header != search->header) return 0;
    search->loadBias = info->dlpi_addr;
    search->found = true;
    return 1;
}

bool ReadAt(int fd, void* buffer, size_t size, off_t offset) {
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, offset);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

HANDLE GetCurrentProcess(void) { return kCurrentProcess; }

void ExitProcess(UINT exitCode) {
    g_exitCode.store(exitCode);
    g_exiting.store(true);
    std::exit(static_cast<int>(exitCode));
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
    if (process != kCurrentProcess) return PosixTerminateChild(process, exitCode);
    _exit(static_cast<int>(exitCode));
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (process != kCurrentProcess) return PosixGetChildExitCode(process, exitCode);
    if (!exitCode) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *exitCode = g_exiting.load() ? g_exitCode.load() : STILL_ACTIVE;
    return TRUE;
}

void DebugBreak(void) {
    std::lock_guard<std::mutex> hold(g_breakLock);
    struct sigaction absorb, previous;
    std::memset(&absorb, 0, sizeof absorb);
    absorb.sa_handler = IgnoreTrap;
    sigemptyset(&absorb.sa_mask);
    if (sigaction(SIGTRAP, &absorb, &previous) != 0) return;
    g_breakCount.fetch_add(1);
    raise(SIGTRAP);
    sigaction(SIGTRAP, &previous, nullptr);
}

unsigned PosixDebugBreakCount(void) { return g_breakCount.load(); }

// The layer's DebugBreak already carries the guard.
void PlatformBreakToDebugger(void) { DebugBreak(); }

// The section is the image's index in the ELF section header table, so that
// `addr2line -j <section name>` finds the place.
bool PlatformGetLogicalAddress(HMODULE module, const char* modulePath, const void* address, uint32_t* section,
                               uintptr_t* offset) {
    if (!module || !modulePath || !section || !offset) return false;
    // Only an image the loader mapped is read through `module`: its header
    // then lies in readable memory.
    ImageSearch search;
    search.header = reinterpret_cast<uintptr_t>(module);
    if (!dl_iterate_phdr(VisitImage, &search) || !search.found) return false;
    const ElfHeader* header = reinterpret_cast<const ElfHeader*>(module);
    if (!IsHostElfHeader(header)) return false;

    // Section headers are not part of any loaded segment: read them from the
    // image's file, after checking that the file still is that image.
    int fd = open(modulePath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct CloseGuard {
        int fd;
        ~CloseGuard() { close(fd); }
    } guard{fd};
    ElfHeader fileHeader;
    if (!ReadAt(fd, &fileHeader, sizeof fileHeader, 0) || std::memcmp(&fileHeader, header, sizeof fileHeader) != 0)
        return false;
    if (fileHeader.e_shoff == 0 || fileHeader.e_shentsize != sizeof(ElfSection)) return false;
    size_t count = fileHeader.e_shnum;
    if (count == 0) {
        // More sections than the header's field holds: the count is the size
        // field of section 0.
        ElfSection zero;
        if (!ReadAt(fd, &zero, sizeof zero, static_cast<off_t>(fileHeader.e_shoff))) return false;
        count = static_cast<size_t>(zero.sh_size);
    }
    if (count > 0x100000) return false;
    std::vector<ElfSection> sections(count);
    if (!ReadAt(fd, sections.data(), count * sizeof(ElfSection), static_cast<off_t>(fileHeader.e_shoff))) return false;

    uintptr_t vaddr = reinterpret_cast<uintptr_t>(address) - search.loadBias;
    for (size_t i = 1; i < count; ++i) {
        const ElfSection& s = sections[i];
        if (!(s.sh_flags & SHF_ALLOC)) continue;
        // Thread-local sections that occupy no file space overlap the sections
        // after them in the address space; they hold no code.
        if ((s.sh_flags & SHF_TLS) && s.sh_type == SHT_NOBITS) continue;
        if (s.sh_addr <= vaddr && vaddr - s.sh_addr <= s.sh_size) {
            *section = static_cast<uint32_t>(i);
            *offset = static_cast<uintptr_t>(vaddr - s.sh_addr);
            return true;
        }
    }
    return false;
}
