// Internal interface of the archive file system: the records behind HQARCHIVE
// and HQFILE, the process-wide state, and the steps the modules of QFile share
// with each other (and with the read worker and the signature check).
#pragma once

#include "Quarry.h"
#include "KxaFormat.h"
#include "Platform.h"

// One open archive. The HQARCHIVE a caller holds is this record.
struct ARCHIVEREC {
    QLink link;                  // in the archive list, by descending priority
    char path[MAX_PATH];         // resolved path of the host file
    HANDLE fileHandle;           // the host file, open for reading
    uint32_t backgroundMode;     // 0: reads on the caller's thread; 1: through the read worker
    int32_t priority;            // higher is searched first
    struct FILEREC* cacheOwner;  // the file whose sector is in sectorCache, or null
    uint32_t cachePosition;      // position within cacheOwner of the cached sector
    uint32_t sectorSize;         // 512 << (low byte of sectorSizeShift & 31)
    uint8_t* sectorCache;        // sectorSize bytes
    uint32_t cacheLength;        // valid bytes in sectorCache
    uint32_t archiveOffset;      // position of the header in the host file
    KXAHEADER* header;           // copy of the header
    KXABLOCK* blockTable;        // blockTableCount widened entries, offsets absolute
    KXAHASHENTRY* hashTable;     // hashTableCount entries, deciphered
    uint32_t filePointer;        // where the platform file pointer of fileHandle stands
    uint32_t refCount;           // the caller's handle + one per open FILEREC
    uint64_t hostSize;           // size of the host file at open; bounds every table
    // Room for the stored bytes of one sector of a compressed file
    // (sectorSize + 4 bytes), made on its first such read and kept with the
    // archive: the read of a small file decodes from here, not from a block
    // made for the read, whose heap would be made and released per file.
    uint8_t* storedRoom;
    // The I/O lock of the archive: held by every read of the host file once
    // the archive is open, around fileHandle's file pointer, filePointer, the
    // sector cache (sectorCache, cacheOwner, cachePosition, cacheLength), the
    // stored room and the reading state of the archive's files (sector
    // offset tables, CRC state, corrupt). The read worker reads without the file-system lock, so
    // this lock, not that one, keeps two reads of one archive apart.
    CRITICAL_SECTION ioLock;
};

// CRC states of an open file.
#define QFILE_CRC_OFF      1u
#define QFILE_CRC_RUNNING  2u
#define QFILE_CRC_COMPLETE 4u

#define QFILE_READ_BUFFER_SIZE 4096u
// A sector offset table of up to this many entries (a file of up to 15
// sectors) lives in the file record itself, not in a block of its own.
#define QFILE_INLINE_OFFSETS   16u

// One open file, archived or plain on disk. The HQFILE a caller holds is this record.
struct FILEREC {
    QLink link;           // in the open-file list, newest first
    char name[MAX_PATH];  // the name as the caller gave it
    HANDLE diskHandle;    // plain disk file; INVALID_HANDLE_VALUE for an archived one
    ARCHIVEREC* archive;  // the archive holding the file; null for a disk file
    KXABLOCK* block;      // the file's block entry
    uint32_t fileKey;
    uint32_t position;  // read position; moved only by reads
    uint32_t sectorCount;
    uint32_t* sectorOffsets;  // sectorCount + 1 entries, compressed files only: inlineOffsets or a block
    uint32_t inlineOffsets[QFILE_INLINE_OFFSETS];
    uint32_t sectorOffsetsLoaded;
    uint8_t* readBuffer;  // QFILE_READ_BUFFER_SIZE bytes, archived files only
    uint32_t readBufferPos;
    uint32_t readBufferLen;
    uint32_t refCount;
    uint32_t crc;
    uint32_t crcCheck;
    uint32_t crcState;
    uint32_t crcCovered;
    uint32_t corrupt;  // the KxaDamage of a damaged offset table a sector read met, or 0
    // The I/O lock of a plain disk file: the read worker seeks and reads
    // diskHandle without the file-system lock, while a read without a request
    // record reads it at its current position under that lock. Unused for an
    // archived file, whose reads take the archive's ioLock.
    CRITICAL_SECTION ioLock;
};

// The lock that a read of this file's host file holds (see ioLock above).
// Lock order: the file-system lock, then an I/O lock, then the explode work
// area's lock and the memory manager's; no thread that holds an I/O lock
// takes the file-system lock.
inline CRITICAL_SECTION* IoLockOf(FILEREC* file) { return file->archive ? &file->archive->ioLock : &file->ioLock; }

struct FileIoGuard {
    explicit FileIoGuard(FILEREC* file) : lock_(IoLockOf(file)) { EnterCriticalSection(lock_); }
    ~FileIoGuard() { LeaveCriticalSection(lock_); }
    FileIoGuard(const FileIoGuard&) = delete;
    FileIoGuard& operator=(const FileIoGuard&) = delete;

private:
    CRITICAL_SECTION* lock_;
};

// Memory tags of the two records (type names in their fixed form).
#define QFILE_ARCHIVEREC_TAG ".?AUARCHIVEREC@@"
#define QFILE_FILEREC_TAG    ".?AUFILEREC@@"

// ---- Process-wide state (QFileArchive.cpp) ----
namespace quarry {
extern QList g_archiveList;   // ARCHIVEREC, descending priority
extern QList g_openFileList;  // FILEREC, newest first
extern QList g_requestList;   // REQUEST, pending reads of the worker, in queueing order
}  // namespace quarry
void QFileLock(void);
void QFileUnlock(void);

// Holds the file-system lock for a scope.
struct QFileLockGuard {
    QFileLockGuard() { QFileLock(); }
    ~QFileLockGuard() { QFileUnlock(); }
    QFileLockGuard(const QFileLockGuard&) = delete;
    QFileLockGuard& operator=(const QFileLockGuard&) = delete;
};

namespace quarry {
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
// Gives a new file record its I/O lock (QFileLookup.cpp makes the records).
void InitFileRecordLocks(FILEREC* file);

// ---- Lookup (QFileLookup.cpp) ----
// Index of the hash entry of name in the archive's hash table, or -1.
int32_t FindHashEntry(ARCHIVEREC* archive, const char* name);
KXABLOCK* FindFileBlock(ARCHIVEREC* archive, const char* name, uint32_t flags, ARCHIVEREC** foundIn);
bool FindOnDisk(const char* name, uint32_t flags, char* path);

// ---- Reading (QFileRead.cpp and the files QFile/QFileReadPath.h lists) ----
#define CRC32_START  1u
#define CRC32_ADD    2u
#define CRC32_FINISH 4u
// The standard reflected CRC-32; steps combine the three flags above.
uint32_t Crc32(uint32_t crc, const void* data, uint32_t length, uint32_t steps);

uint32_t ReadAt(FILEREC* file, uint32_t position, void* destination, uint32_t length);
// One read of an open file at a position, under its I/O lock: ReadAt (and the
// end of the CRC when the read covered the whole file) for an archived file,
// ReadDiskFile for a plain one. Returns the bytes delivered; *corrupt is the
// KxaDamage of a damaged offset table that cut the read short, or 0.
uint32_t ReadFileAt(FILEREC* file, uint32_t position, void* destination, uint32_t length, uint32_t* corrupt);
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
}  // namespace quarry

// ---- Read worker (QFileWorker.cpp) ----
// One read queued for the worker: a whole read, or one piece of a longer one.
struct READTALLY;
struct REQUEST {
    QLink link;         // in g_requestList while pending
    HANDLE event;       // signalled when the read is done, or null
    FILEREC* file;      // holds one reference on the file
    uint32_t position;  // read position within the file
    uint32_t sortKey;   // estimated host-file position: position / 2 + offset, or position
    uint32_t dueTime;   // GetTickCount tick by which the read should start
    uint32_t waitedOn;  // a caller is blocked until it is done
    uint8_t* destination;
    uint8_t* base;  // start of the caller's whole buffer, shared by the pieces of one read
    uint32_t length;
    uint32_t freeWhenDone;  // the worker releases it; otherwise the waiting caller does
    uint32_t result;        // bytes read
    READTALLY* tally;       // the waiting caller's count of the whole read, or null
};

#define QFILE_REQUEST_TAG      ".?AUREQUEST@@"
// Reads are cut into pieces of at most this size (128 KiB), and the worker
// chooses anew after every piece: a waited-on read waits behind at most one
// piece of earlier work.
#define QFILE_WORKER_PIECE     0x20000u
// The delay of every queued read: far away, so that only the cap of a
// waited-on read's urgency makes it urgent. It is INT32_MAX, the farthest due
// time (about 24.8 days) that the urgency, dueTime - now read as a signed
// 32-bit value, still sees as ahead rather than past.
#define QFILE_WORKER_DELAY     0x7FFFFFFFu
// A waited-on request counts as due within this many milliseconds, and the
// worker takes the most urgent request when it is due within it.
#define QFILE_WORKER_URGENT_MS 1000
#define QFILE_WORKER_IDLE_MS   250u
#define QFILE_WORKER_STOP_MS   1000u

// The worker's state; all of it under the file-system lock, except
// `generation`, which the worker reads without it.
struct WORKERSTATE {
    HANDLE thread;     // null until started
    HANDLE wakeEvent;  // auto-reset
    // A worker runs while this is the number it was started with; a stop
    // moves it on. So a worker that outlives its stop never stops the one
    // started after it, nor is kept running by it.
    volatile LONG generation;
    REQUEST* current;         // being read, or null
    ARCHIVEREC* lastArchive;  // archive of the request taken last (null: a disk file)
    uint32_t lastSortKey;
};
namespace quarry {
extern WORKERSTATE g_worker;

// Starts the worker thread unless it runs already. Under the lock.
void StartWorker(void);
// What a caller asks of QueueRequest, filled by name; the fields are those of
// REQUEST, except that delay gives the due time and `wake` is no field there.
struct REQUESTARGS {
    FILEREC* file = nullptr;  // the request takes one reference on it
    uint32_t position = 0;
    void* destination = nullptr;  // null is refused
    void* base = nullptr;
    uint32_t length = 0;
    uint32_t delay = 0;  // milliseconds from now to the due time
    bool waitedOn = false;
    HANDLE event = nullptr;
    bool freeWhenDone = false;
    bool wake = false;  // signal the worker's wake event once queued
    READTALLY* tally = nullptr;
};
// Queues a read (see REQUEST); null with last error 87 when destination is
// null. Takes the lock; signals the wake event after leaving it when `wake`.
REQUEST* QueueRequest(const REQUESTARGS& args);
// The next request for the worker, or null; under the lock.
REQUEST* ChooseRequest(uint32_t now);
// Drops the request's file reference, unlinks and frees it. Under the lock.
void ReleaseRequest(REQUEST* request);
// The worker path of QFileReadFile, under the lock: queues the read of length
// bytes at position into target. With a request record it returns at once;
// otherwise it waits with the file-system lock left and yields the bytes read
// and the reason (KxaDamage, or 0) of a damaged offset table that cut them
// short. The caller then holds one reference on the file (the last piece's),
// which it drops with ReleaseFile once it no longer uses the file: a close on
// another thread during the wait cannot free the record under it.
bool ReadThroughWorker(FILEREC* file, uint32_t position, void* target, uint32_t length, LPOVERLAPPED request,
                       uint32_t* got, uint32_t* corrupt);
// Waits until the worker has nothing left to do (QFileShutdown).
void DrainWorker(void);
// Stops the worker and releases what is still queued (QFileShutdown).
void StopWorker(void);
// Stops the worker at static termination of a process that never called
// QFileShutdown, before the file-system lock goes.
void StopWorkerAtExit(void);
}  // namespace quarry
// Test seam: when set, the worker calls it with each request it takes, after
// leaving the lock and before reading. Set it under the lock; the worker
// reads it as it takes a request.
extern void (*g_qfileWorkerTakeHook)(REQUEST* request);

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
#define QFILE_REPORT_KIND_FILE QERR_KIND_FILE

// ---- Damage (QFileArchive.cpp) ----
// Every refusal of a damaged archive, and every report of damaged data,
// records its reason for the calling thread, next to its last error; the
// public QFileGetDamageReason gives the text of the last one.
namespace quarry {
void RecordDamage(KxaDamage reason);
KxaDamage LastDamage(void);
// Records the reason, sets QUARRY_ERROR_FILE_CORRUPT and returns false.
bool RefuseAsDamaged(KxaDamage reason);
// Records the reason and raises the report of damaged data about name (the
// caller may go on when the report returns).
int ReportDamage(KxaDamage reason, const char* name);
}  // namespace quarry
