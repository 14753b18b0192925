// Internal interface of the archive file system: the records behind HQARCHIVE
// and HQFILE, the process-wide state, and the steps the modules of QFile share
// with each other (and with the read worker and the signature check).
#pragma once

#include "Quarry.h"
#include "QFile/KxaFormat.h"

// One open archive. The HQARCHIVE a caller holds is this record.
struct ARCHIVEREC {
    QLink link;                 // in the archive list, by descending priority
    char path[MAX_PATH];        // resolved path of the host file
    HANDLE fileHandle;          // the host file, open for reading
    uint32_t backgroundMode;    // 0: reads on the caller's thread; 1: through the read worker
    int32_t priority;           // higher is searched first
    struct FILEREC* cacheOwner; // the file whose sector is in sectorCache, or null
    uint32_t cachePosition;     // position within cacheOwner of the cached sector
    uint32_t sectorSize;        // 512 << (low byte of sectorSizeShift & 31)
    uint8_t* sectorCache;       // sectorSize bytes
    uint32_t cacheLength;       // valid bytes in sectorCache
    uint32_t archiveOffset;     // position of the header in the host file
    KXAHEADER* header;          // copy of the header
    KXABLOCK* blockTable;       // blockTableCount widened entries, offsets absolute
    KXAHASHENTRY* hashTable;    // hashTableCount entries, deciphered
    uint32_t filePointer;       // where the platform file pointer of fileHandle stands
    uint32_t refCount;          // the caller's handle + one per open FILEREC
    uint64_t hostSize;          // size of the host file at open; bounds every table
};

// CRC states of an open file.
#define QFILE_CRC_OFF      1u
#define QFILE_CRC_RUNNING  2u
#define QFILE_CRC_COMPLETE 4u

#define QFILE_READ_BUFFER_SIZE 4096u

// One open file, archived or plain on disk. The HQFILE a caller holds is this record.
struct FILEREC {
    QLink link;                 // in the open-file list, newest first
    char name[MAX_PATH];        // the name as the caller gave it
    HANDLE diskHandle;          // plain disk file; INVALID_HANDLE_VALUE for an archived one
    ARCHIVEREC* archive;        // the archive holding the file; null for a disk file
    KXABLOCK* block;            // the file's block entry
    uint32_t fileKey;
    uint32_t position;          // read position; moved only by reads
    uint32_t sectorCount;
    uint32_t* sectorOffsets;    // sectorCount + 1 entries, compressed files only
    uint32_t sectorOffsetsLoaded;
    uint8_t* readBuffer;        // QFILE_READ_BUFFER_SIZE bytes, archived files only
    uint32_t readBufferPos;
    uint32_t readBufferLen;
    uint32_t refCount;
    uint32_t crc;
    uint32_t crcCheck;
    uint32_t crcState;
    uint32_t crcCovered;
    uint32_t corrupt;           // set by a sector read that met a damaged offset table
};

// Memory tags of the two records (type names in their fixed form).
#define QFILE_ARCHIVEREC_TAG ".?AUARCHIVEREC@@"
#define QFILE_FILEREC_TAG    ".?AUFILEREC@@"

// ---- Process-wide state (QFileArchive.cpp) ----
extern QList g_archiveList;   // ARCHIVEREC, descending priority
extern QList g_openFileList;  // FILEREC, newest first
void QFileLock(void);
void QFileUnlock(void);

// Holds the file-system lock for a scope.
struct QFileLockGuard {
    QFileLockGuard() { QFileLock(); }
    ~QFileLockGuard() { QFileUnlock(); }
    QFileLockGuard(const QFileLockGuard&) = delete;
    QFileLockGuard& operator=(const QFileLockGuard&) = delete;
};

bool IsPlainFile(const char* path);
// Joins the program directory (built on first use, ending in a separator) and
// name (its part after the last backslash when baseNameOnly) into out (260
// bytes) and resolves "." and ".." components. False, with out empty, when
// the result would not fit in 259 characters.
bool ProgramRelativePath(const char* name, char* out, bool baseNameOnly);
// True for names that are never taken relative to the program directory:
// starting with a backslash, or holding ":\" or "\\".
bool IsAnchoredName(const char* name);

// Drops one reference of an archive; at 0 the archive is released (and
// unlinked if it is still in the list). Under the lock.
void ReleaseArchive(ARCHIVEREC* archive);
// Drops one reference of a file; at 0 the file is released as its close
// releases it, including the reference it holds on its archive. Under the lock.
void ReleaseFile(FILEREC* file);

// ---- Lookup (QFileLookup.cpp) ----
// Index of the hash entry of name in the archive's hash table, or -1.
int32_t FindHashEntry(ARCHIVEREC* archive, const char* name);
KXABLOCK* FindFileBlock(ARCHIVEREC* archive, const char* name, uint32_t flags, ARCHIVEREC** foundIn);
bool FindOnDisk(const char* name, uint32_t flags, char* path);

// ---- Reading (QFileRead.cpp) ----
#define CRC32_START  1u
#define CRC32_ADD    2u
#define CRC32_FINISH 4u
// The standard reflected CRC-32; steps combine the three flags above.
uint32_t Crc32(uint32_t crc, const void* data, uint32_t length, uint32_t steps);

uint32_t ReadAt(FILEREC* file, uint32_t position, void* destination, uint32_t length);
uint32_t ReadSectors(FILEREC* file, uint32_t position, void* destination, uint32_t length);
uint32_t LoadSector(FILEREC* file, uint32_t sectorPosition);
// Positioned read under the read-error mode; position 0xFFFFFFFF reads at the
// handle's current position. True only when exactly length bytes came.
bool ReadRaw(uint32_t position, uint32_t* filePointer, HANDLE handle, void* buffer, uint32_t length,
             uint32_t* bytesRead, const char* name);
bool ReadDiskFile(FILEREC* file, uint32_t position, void* buffer, uint32_t length, uint32_t* bytesRead);
// Finishes the CRC of a file whose whole data has been covered.
void FinishCrcIfCovered(FILEREC* file);
// Frees the explode work area of imploded sectors (QFileShutdown).
void FreeExplodeWorkArea(void);

// ---- Attributes (QFileAttributes.cpp) ----
bool LoadAttributes(ARCHIVEREC* archive, KXABLOCK* blockTable, uint32_t blockCount);

// ---- Read worker (QFileWorker.cpp) ----
// Starts the worker thread unless it runs already.
void StartWorker(void);
// The worker path of QFileReadFile: queues the read of length bytes at
// position into target. With a request record it returns at once (true);
// otherwise it waits, with the file-system lock left, and yields the bytes read.
bool ReadThroughWorker(FILEREC* file, uint32_t position, void* target, uint32_t length,
                       LPOVERLAPPED request, uint32_t* got);
// Waits until the worker has nothing left to do, then stops it and releases
// what is still queued (QFileShutdown).
void DrainWorker(void);
void StopWorker(void);

// ---- Reports ----
// The two reports the file system raises go through these pointers, which
// start as QErrReport and QErrReportHandleLeak; a test replaces them to
// observe a report (and to let the reading go on after it).
typedef int (*QFileReportFn)(uint32_t code, const char* name, int32_t line, const char* text, int allowContinue,
                             uint32_t exitCode);
typedef int (*QFileHandleLeakFn)(const char* typeName, const char* detail);
extern QFileReportFn g_qfileReport;
extern QFileHandleLeakFn g_qfileReportHandleLeak;

// Line kind of a report about a file.
#define QFILE_REPORT_KIND_FILE (-4)
