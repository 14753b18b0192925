// Win32 subset on POSIX: the debug help library. Implemented in
// Posix/DebugHelp.cpp as the built-in module "dbghelp.dll"; portable code
// reaches these functions only through LoadLibraryA and GetProcAddress, as on
// Windows, and uses the declarations below for their types.
//
// The records keep the layout of the 32-bit Windows ones with every address
// field widened to the host's pointer width (DWORD_PTR), so on a 64-bit host
// they are the records of the 32-bit interface with 64-bit addresses: the same
// member names, SizeOfStruct set to sizeof the record.
//
// The stack is walked with libunwind, which reads the unwind tables of every
// image and so also passes frames built without a frame pointer; modules,
// symbols, source files and lines come from libdw (elfutils) over the images of
// /proc/self/maps and the DWARF they carry. Symbol names are demangled and cut
// before their parameter list while SYMOPT_UNDNAME is set (the default).
#pragma once

#include "Posix/Win32Types.h"

typedef DWORD_PTR* PDWORD_PTR;

#define IMAGE_FILE_MACHINE_I386  0x014Cu
#define IMAGE_FILE_MACHINE_AMD64 0x8664u

#define SYMOPT_CASE_INSENSITIVE 0x00000001u
#define SYMOPT_UNDNAME          0x00000002u
#define SYMOPT_DEFERRED_LOADS   0x00000004u
#define SYMOPT_NO_CPP           0x00000008u
#define SYMOPT_LOAD_LINES       0x00000010u

typedef enum { AddrMode1616, AddrMode1632, AddrModeReal, AddrModeFlat } ADDRESS_MODE;

typedef struct _tagADDRESS {
    DWORD_PTR Offset;
    WORD Segment;
    ADDRESS_MODE Mode;
} ADDRESS, *LPADDRESS;

typedef struct _KDHELP {
    DWORD_PTR Thread;
    DWORD ThCallbackStack;
    DWORD NextCallback;
    DWORD FramePointer;
    DWORD_PTR KiCallUserMode;
    DWORD_PTR KeUserCallbackDispatcher;
    DWORD_PTR SystemRangeStart;
    DWORD ThCallbackBStore;
    DWORD_PTR KiUserExceptionDispatcher;
    DWORD_PTR StackBase;
    DWORD_PTR StackLimit;
    DWORD Reserved[5];
} KDHELP, *PKDHELP;

// One frame of a walk. The first StackWalk call of a walk takes AddrPC,
// AddrFrame and AddrStack as the frame to start from (a frame of the calling
// thread that is still active) and returns it; each later call returns its
// caller. Reserved[0] ties the record to its walk; a zeroed record starts a new
// one.
typedef struct _tagSTACKFRAME {
    ADDRESS AddrPC;
    ADDRESS AddrReturn;
    ADDRESS AddrFrame;
    ADDRESS AddrStack;
    PVOID FuncTableEntry;
    DWORD_PTR Params[4];
    BOOL Far;
    BOOL Virtual;
    DWORD_PTR Reserved[3];
    KDHELP KdHelp;
    ADDRESS AddrBStore;
} STACKFRAME, *LPSTACKFRAME;

typedef BOOL(WINAPI* PREAD_PROCESS_MEMORY_ROUTINE)(HANDLE process, DWORD_PTR baseAddress, PVOID buffer, DWORD size,
                                                   LPDWORD bytesRead);
typedef PVOID(WINAPI* PFUNCTION_TABLE_ACCESS_ROUTINE)(HANDLE process, DWORD_PTR addrBase);
typedef DWORD_PTR(WINAPI* PGET_MODULE_BASE_ROUTINE)(HANDLE process, DWORD_PTR address);
typedef DWORD_PTR(WINAPI* PTRANSLATE_ADDRESS_ROUTINE)(HANDLE process, HANDLE thread, LPADDRESS address);

typedef enum {
    SymNone = 0,
    SymCoff,
    SymCv,
    SymPdb,
    SymExport,
    SymDeferred,
    SymSym,
    SymDia,
    SymVirtual,
    NumSymTypes
} SYM_TYPE;

typedef struct _IMAGEHLP_SYMBOL {
    DWORD SizeOfStruct;
    DWORD_PTR Address;
    DWORD Size;
    DWORD Flags;
    DWORD MaxNameLength;  // room in Name, the NUL included
    CHAR Name[1];
} IMAGEHLP_SYMBOL, *PIMAGEHLP_SYMBOL;

typedef struct _IMAGEHLP_MODULE {
    DWORD SizeOfStruct;
    DWORD_PTR BaseOfImage;
    DWORD ImageSize;
    DWORD TimeDateStamp;
    DWORD CheckSum;
    DWORD NumSyms;
    SYM_TYPE SymType;
    CHAR ModuleName[32];
    CHAR ImageName[256];
    CHAR LoadedImageName[256];
} IMAGEHLP_MODULE, *PIMAGEHLP_MODULE;

// FileName points into the library's own storage, valid until the next call.
typedef struct _IMAGEHLP_LINE {
    DWORD SizeOfStruct;
    PVOID Key;
    DWORD LineNumber;
    CHAR* FileName;
    DWORD_PTR Address;
} IMAGEHLP_LINE, *PIMAGEHLP_LINE;

// The walk of the calling thread's own stack (the only one a process can walk
// in itself): `machine` must be the host's (IMAGE_FILE_MACHINE_AMD64 on x86-64,
// IMAGE_FILE_MACHINE_I386 on x86), `context` and the three routines are not
// needed and may be null.
BOOL WINAPI StackWalk(DWORD machine, HANDLE process, HANDLE thread, LPSTACKFRAME frame, PVOID context,
                      PREAD_PROCESS_MEMORY_ROUTINE readMemory, PFUNCTION_TABLE_ACCESS_ROUTINE functionTableAccess,
                      PGET_MODULE_BASE_ROUTINE getModuleBase, PTRANSLATE_ADDRESS_ROUTINE translateAddress);
PVOID WINAPI SymFunctionTableAccess(HANDLE process, DWORD_PTR addrBase);
BOOL WINAPI SymGetLineFromAddr(HANDLE process, DWORD_PTR address, PDWORD displacement, PIMAGEHLP_LINE line);
DWORD_PTR WINAPI SymGetModuleBase(HANDLE process, DWORD_PTR address);
BOOL WINAPI SymGetModuleInfo(HANDLE process, DWORD_PTR address, PIMAGEHLP_MODULE moduleInfo);
DWORD WINAPI SymGetOptions(void);
BOOL WINAPI SymGetSymFromAddr(HANDLE process, DWORD_PTR address, PDWORD_PTR displacement, PIMAGEHLP_SYMBOL symbol);
// Reads the modules of the process as they are now (a later call reads them
// again). Only the current process can be read.
BOOL WINAPI SymInitialize(HANDLE process, LPCSTR searchPath, BOOL invadeProcess);
DWORD WINAPI SymSetOptions(DWORD options);
// Hands back what SymInitialize read.
BOOL WINAPI SymCleanup(HANDLE process);
