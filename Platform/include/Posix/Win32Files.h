// Win32 subset on POSIX: files, directories and file mapping. Implemented in
// Posix/Files.cpp and Posix/Mapping.cpp.
//
// Every path may use backslashes and any ASCII case for components that exist
// (Posix/Paths.h). Windows' sharing rules hold between the handles of this
// process (POSIX has no mandatory sharing between processes). Failures set the
// code a Windows caller sees: 2 file not found, 3 path not found, 5 access
// denied (a directory, a read-only file, no rights), 32 sharing violation, 80
// file exists, 183 already exists.
#pragma once

#include "Posix/Win32Types.h"
#include "Posix/Win32Memory.h"

// ---- Access, sharing, disposition, attributes, flags -------------------------

#define GENERIC_READ     0x80000000u
#define GENERIC_WRITE    0x40000000u
#define GENERIC_EXECUTE  0x20000000u
#define GENERIC_ALL      0x10000000u
#define FILE_READ_DATA   0x0001u
#define FILE_WRITE_DATA  0x0002u
#define FILE_APPEND_DATA 0x0004u
#ifndef DELETE
#define DELETE 0x00010000u
#endif

#define FILE_SHARE_READ   0x00000001u
#define FILE_SHARE_WRITE  0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW        1
#define CREATE_ALWAYS     2
#define OPEN_EXISTING     3
#define OPEN_ALWAYS       4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY      0x00000001u
#define FILE_ATTRIBUTE_HIDDEN        0x00000002u
#define FILE_ATTRIBUTE_SYSTEM        0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY     0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE       0x00000020u
#define FILE_ATTRIBUTE_NORMAL        0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY     0x00000100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define INVALID_FILE_ATTRIBUTES      0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH      0x80000000u
#define FILE_FLAG_OVERLAPPED         0x40000000u
#define FILE_FLAG_NO_BUFFERING       0x20000000u
#define FILE_FLAG_RANDOM_ACCESS      0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN    0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE    0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS   0x02000000u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

#define FILE_BEGIN               0
#define FILE_CURRENT             1
#define FILE_END                 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE        0xFFFFFFFFu

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED     0x00000002u
#define MOVEFILE_WRITE_THROUGH    0x00000008u

// ---- Records -----------------------------------------------------------------

// The record of a positioned read or write. The layout is Windows' (on win32:
// Offset at byte 8, hEvent at byte 16). On POSIX every operation completes
// before the call returns; `Internal` receives the status (0, or
// STATUS_END_OF_FILE 0xC0000011) and `InternalHigh` the byte count.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// ---- Files -------------------------------------------------------------------

// Opens or creates a file. Dispositions and their codes as on Windows:
// CREATE_NEW fails with 80 on an existing file; CREATE_ALWAYS and OPEN_ALWAYS
// succeed with last error 183 when the file existed (0 otherwise; every other
// success leaves 0); OPEN_EXISTING and TRUNCATE_EXISTING fail with 2 or 3 on a
// missing file. A directory is opened only with FILE_FLAG_BACKUP_SEMANTICS
// (else 5); a file whose attributes are read-only (no write permission bit) is
// not opened for writing or truncated (5), also for root, as Windows refuses
// it. Creating with FILE_ATTRIBUTE_READONLY makes the new file read-only. Of
// the flags, DELETE_ON_CLOSE removes the file at the last close, WRITE_THROUGH
// opens with O_DSYNC, SEQUENTIAL_SCAN and RANDOM_ACCESS advise the kernel; the
// others are accepted and change nothing (OVERLAPPED: see OVERLAPPED).
// OPEN_REPARSE_POINT never follows a symbolic link at the name: since a POSIX
// link cannot be opened itself (Windows opens the reparse point), the open of
// a link fails with ERROR_CANT_ACCESS_FILE (1920), 80 for CREATE_NEW.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Without `overlapped`: at the file pointer, until `toRead` bytes or the end
// of the file (then TRUE with fewer, 0 at the end). With it: at the record's
// 64-bit offset, and the file pointer is left after the bytes read, as for a
// Windows handle opened without FILE_FLAG_OVERLAPPED; the record's event is
// reset first and set when the read is done; nothing to read at the offset
// gives FALSE with ERROR_HANDLE_EOF (38). 5 on a handle not open for reading.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
// The same for writing; 112 when the disk is full, with the count written.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
// Every operation is complete when it returns: the result the record holds.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);

// The distance is signed 32-bit without `distanceHigh`, else the signed 64-bit
// value high:low. Returns the low word of the new position (the high word into
// `distanceHigh`). INVALID_SET_FILE_POINTER on failure: 131 for a position
// before the start, 87 for a bad method. Since 0xFFFFFFFF is also a valid low
// word, a success sets last error 0 when the low word is 0xFFFFFFFF.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod);
// The low word of the size (the high word into `sizeHigh`); INVALID_FILE_SIZE
// with 6 for a bad handle, and last error 0 for a size whose low word is
// 0xFFFFFFFF.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
// Cuts or extends the file at the file pointer; 5 without write access.
BOOL SetEndOfFile(HANDLE file);
// fsync; 5 without write access.
BOOL FlushFileBuffers(HANDLE file);

// A symbolic link is deleted itself, never its target; a link to a directory
// counts as a directory.
// 2 or 3 when missing, 5 for a directory or a read-only file, 32 when a handle
// of this process has it open without FILE_SHARE_DELETE. (Windows marks a file
// deleted while handles shared for deleting keep it; POSIX removes its name at
// once.)
BOOL DeleteFileA(LPCSTR fileName);
// FILE_ATTRIBUTE_DIRECTORY for a directory, FILE_ATTRIBUTE_ARCHIVE for a file
// (as Windows reports a file written since the last backup, and Wine every
// file), with FILE_ATTRIBUTE_READONLY when it has no write permission bit.
// A symbolic link is reported itself, as Windows reports a reparse point:
// FILE_ATTRIBUTE_REPARSE_POINT with FILE_ATTRIBUTE_DIRECTORY when it points at
// a directory, else with FILE_ATTRIBUTE_ARCHIVE. The find calls report the same.
// INVALID_FILE_ATTRIBUTES with 2 or 3 when missing.
DWORD GetFileAttributesA(LPCSTR fileName);
// FILE_ATTRIBUTE_READONLY clears the write permission bits of a file; without
// it they are given back (owner, and group and others as the umask allows).
// Other attributes are accepted and not kept. Directories keep their bits.
BOOL SetFileAttributesA(LPCSTR fileName, DWORD attributes);
// 183 when a file or directory of that name exists, 3 when the parent is missing.
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES security);
// 145 when not empty, 267 for a file, 2 or 3 when missing. A symbolic link to a
// directory is removed itself, as Windows removes a directory link.
BOOL RemoveDirectoryA(LPCSTR pathName);

// `fileName` is a directory part and a last component that may hold '*' and
// '?' (matched without regard to case; "*.*" matches every name). A pattern
// with wildcards lists "." and ".." first (except in the root), then the
// matching names in byte order, folded to lower case; a plain name finds that
// one entry, with its name as the file system stores it. No match: 2; missing
// directory: 3; an empty last component: 2. FindNextFileA at the end: FALSE
// with 18. The names are taken when FindFirstFileA is called. Find handles are
// closed by FindClose only.
HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA findData);
BOOL FindClose(HANDLE find);

// rename(2), which replaces a file atomically: with MOVEFILE_REPLACE_EXISTING
// an existing file is replaced (not a directory, a read-only file or a file
// this process has open: 5), without it an existing target fails with 183. The source may
// not be open in this process without FILE_SHARE_DELETE (32). Across file
// systems only with MOVEFILE_COPY_ALLOWED (copied, then the source removed;
// else 17). MOVEFILE_WRITE_THROUGH also syncs the target's directory.
BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);
BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName);

#define REPLACEFILE_WRITE_THROUGH       0x00000001u
#define REPLACEFILE_IGNORE_MERGE_ERRORS 0x00000002u
#define REPLACEFILE_IGNORE_ACL_ERRORS   0x00000004u

// Puts `replacementFileName` in the place of `replacedFileName` by one rename,
// so a reader sees the old file or the new one, and the new file keeps what
// the replaced one was: its permission bits and, where the process may, its
// owner and group (the set-id bits only with both), as Windows keeps a
// replaced file's attributes. With `backupFileName`, the replaced file stays
// under that name too (a hard link, replacing an existing backup). Errors: 2
// or 3 for a missing file; 5 for a directory or a read-only replaced file (as
// Windows refuses), or permission bits that cannot be set; 32 for either file
// open in this process without FILE_SHARE_DELETE; 1175
// (ERROR_UNABLE_TO_REMOVE_REPLACED) for a backup that cannot be made, 1176 (ERROR_UNABLE_TO_MOVE_REPLACEMENT)
// when the rename fails (17's cause, other file systems, included); nothing
// has changed then, but for a backup already made. `exclude` and `reserved`
// must be null, flags the REPLACEFILE_* above (87 otherwise); WRITE_THROUGH
// syncs the new file and its directory.
BOOL ReplaceFileA(LPCSTR replacedFileName, LPCSTR replacementFileName, LPCSTR backupFileName, DWORD flags,
                  LPVOID exclude, LPVOID reserved);

// ---- File mapping --------------------------------------------------------------

#define SEC_COMMIT  0x08000000u
#define SEC_RESERVE 0x04000000u
#define SEC_IMAGE   0x01000000u

#define FILE_MAP_COPY       0x0001u
#define FILE_MAP_WRITE      0x0002u
#define FILE_MAP_READ       0x0004u
#define FILE_MAP_EXECUTE    0x0020u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu

// A mapping of `file` (or, with INVALID_HANDLE_VALUE, of `size` bytes of
// memory shared by its views) with page protection PAGE_READONLY,
// PAGE_READWRITE, PAGE_WRITECOPY or their EXECUTE forms, optionally with
// SEC_COMMIT. Size 0 is the file's size: 1006 for an empty file. A read-only
// mapping larger than the file fails with 8; a writable one extends the file.
// A writable protection on a handle without write access, or any on a handle
// without read access: 5. Named mappings are not provided (50).
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
// A view from a 64 KB multiple (else 1132), of `bytes` (0: to the end of the
// mapping). A view past the end: 5; an offset at or past the end: 87;
// FILE_MAP_WRITE on a read-only mapping: 5. The view stays valid after the
// mapping's and the file's handles are closed.
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
// 487 for an address that is not the start of a view.
BOOL UnmapViewOfFile(LPCVOID baseAddress);
