// Win32 subset on POSIX: virtual memory and system facts. Implemented in
// Posix/Memory.cpp.
//
// Reservations are mmap'ed PROT_NONE and start on 64 KB boundaries (the
// allocation granularity); committing gives pages their protection, decommitting
// drops their contents (they read as zeros when committed again), releasing
// unmaps the whole reservation. On a 64-bit host every reservation lies in the
// low 4 GB of the address space, as in a 32-bit Windows process, so that
// addresses of reserved memory fit in 32 bits.
#pragma once

#include "Posix/Win32Types.h"

#define MEM_COMMIT   0x00001000u
#define MEM_RESERVE  0x00002000u
#define MEM_DECOMMIT 0x00004000u
#define MEM_RELEASE  0x00008000u
#define MEM_FREE     0x00010000u
#define MEM_PRIVATE  0x00020000u
#define MEM_MAPPED   0x00040000u
#define MEM_IMAGE    0x01000000u

#define PAGE_NOACCESS          0x01u
#define PAGE_READONLY          0x02u
#define PAGE_READWRITE         0x04u
#define PAGE_EXECUTE           0x10u
#define PAGE_EXECUTE_READ      0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
// Copy-on-write protections: taken by CreateFileMappingA; VirtualAlloc and
// VirtualQuery never use them, and there are no guard pages on POSIX either.
#define PAGE_WRITECOPY         0x08u
#define PAGE_EXECUTE_WRITECOPY 0x80u
#define PAGE_GUARD             0x100u

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_INTEL_386          386
#define PROCESSOR_AMD_X8664          8664

typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;

// MEM_RESERVE, MEM_COMMIT or both. A reservation at a null address is placed
// by the layer (in the low 4 GB on a 64-bit host); one at a given address is
// rounded down to 64 KB and fails with 487 when that range is not free. A
// commit must lie inside one reservation (else 487); `protect` is one of the
// PAGE_* values above (else 87). Out of address space or memory: 8.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_RELEASE with size 0 at a reservation's base, or MEM_DECOMMIT of a range
// inside one reservation (size 0 at the base: all of it).
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);
BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect);
// The run of pages from `address` that share one state. Inside a reservation of
// this layer: its base, MEM_RESERVE or MEM_COMMIT and the pages' protection.
// Elsewhere the process's mappings (/proc/self/maps) answer: a mapping is
// MEM_COMMIT with its protection (MEM_RESERVE when it has none), its allocation
// base is the mapping's start or, for a mapped file, the start of the file's
// first mapping (a module's load address); an unmapped address is MEM_FREE.
// 0 with error 87 above the user address space, 24 for a short buffer.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);
// Page size of the host (4096 on x86), allocation granularity 65536.
void GetSystemInfo(LPSYSTEM_INFO info);
