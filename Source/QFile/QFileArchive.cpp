// Open archives: the process-wide state of the file system, opening an archive
// (also one appended to an executable), closing it, and the shutdown that
// releases whatever its owners left open.
#include "QFile/QFileInternal.h"
#include "QStr/QPath.h"

using namespace quarry;

QList quarry::g_archiveList;
QList quarry::g_openFileList;
QList quarry::g_requestList;

QFileReportFn g_qfileReport = QErrReport;
QFileHandleLeakFn g_qfileReportHandleLeak = QErrReportHandleLeak;

namespace {

CRITICAL_SECTION g_fileSystemLock;

// Static initialisation sets up the lists and the lock before the program's
// entry function runs; static termination clears them in reverse order.
struct FileSystemState {
    FileSystemState() {
        InitializeCriticalSection(&g_fileSystemLock);
        QListInit(&g_archiveList);
        QListInit(&g_openFileList);
        QListInit(&g_requestList);
    }
    ~FileSystemState() {
        // A worker still running (no QFileShutdown) would take the lock
        // after it is gone.
        StopWorkerAtExit();
        QListClear(&g_requestList);
        QListClear(&g_openFileList);
        QListClear(&g_archiveList);
        DeleteCriticalSection(&g_fileSystemLock);
    }
};
FileSystemState g_fileSystemState;

// The program's directory, ending in its separator; empty until first needed.
char g_programDir[MAX_PATH];

void BuildProgramDir() {
    if (g_programDir[0]) return;
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(GetModuleHandleA(nullptr), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    path[n] = 0;
    // Read as the system's file calls read it: on POSIX the executable's own
    // path is a native one, with slashes.
    uint32_t cut = 0;
    for (uint32_t i = 0; path[i]; ++i)
        if (QPathIsSeparator(path[i], QPATH_STYLE_WIN32)) cut = i + 1;
    path[cut] = 0;
    QStrCopy(g_programDir, path, MAX_PATH);
}

void CloseArchiveHandle(ARCHIVEREC* archive) {
    if (archive->fileHandle != INVALID_HANDLE_VALUE && archive->fileHandle != nullptr) CloseHandle(archive->fileHandle);
    archive->fileHandle = INVALID_HANDLE_VALUE;
}

// Releases an archive record and everything it holds; unlinks it first if it
// is still in the archive list.
void FreeArchiveRecord(ARCHIVEREC* archive) {
    QLinkUnlink(&archive->link);
    // The worker compares this pointer with the archives of later requests.
    if (g_worker.lastArchive == archive) g_worker.lastArchive = nullptr;
    CloseArchiveHandle(archive);
    if (archive->sectorCache) QMemFree(archive->sectorCache, "QFile", __LINE__, 0);
    if (archive->storedRoom) QMemFree(archive->storedRoom, "QFile", __LINE__, 0);
    if (archive->header) QMemFree(archive->header, "QFile", __LINE__, 0);
    if (archive->blockTable) QMemFree(archive->blockTable, "QFile", __LINE__, 0);
    if (archive->hashTable) QMemFree(archive->hashTable, "QFile", __LINE__, 0);
    DeleteCriticalSection(&archive->ioLock);
    QMemFree(archive, QFILE_ARCHIVEREC_TAG, QERR_KIND_OBJECT, 0);
}

void FreeFileBuffers(FILEREC* file) {
    if (file->diskHandle != INVALID_HANDLE_VALUE && file->diskHandle != nullptr) CloseHandle(file->diskHandle);
    file->diskHandle = INVALID_HANDLE_VALUE;
    if (file->archive) {
        // The worker may be reading another file of the archive.
        FileIoGuard io(file);
        file->archive->cacheOwner = nullptr;
    }
    if (file->sectorOffsets && file->sectorOffsets != file->inlineOffsets)
        QMemFree(file->sectorOffsets, "QFile", __LINE__, 0);
    file->sectorOffsets = nullptr;
    if (file->readBuffer) QMemFree(file->readBuffer, "QFile", __LINE__, 0);
    file->readBuffer = nullptr;
}

// Frees a file record whose buffers are gone; returns the archive whose
// reference it held, or null.
ARCHIVEREC* FreeFileRecord(FILEREC* file) {
    ARCHIVEREC* archive = file->archive;
    QLinkUnlink(&file->link);
    DeleteCriticalSection(&file->ioLock);
    QMemFree(file, QFILE_FILEREC_TAG, QERR_KIND_OBJECT, 0);
    return archive;
}

// The reason of the last damage refusal or report on this thread, kept next
// to the thread's last error (QFileGetDamageReason).
thread_local KxaDamage t_lastDamage = KXA_DAMAGE_NONE;

// Reads one table with ReadRaw. A table that lies within the host file but
// cannot be read whole is damaged (or the file changed under us); a failing
// system read keeps its own code.
bool ReadTable(ARCHIVEREC* archive, uint32_t position, void* buffer, uint32_t length, KxaDamage shortRead) {
    uint32_t got = 0;
    if (ReadRaw(position, &archive->filePointer, archive->fileHandle, buffer, length, &got, archive->path)) return true;
    if (GetLastError() == ERROR_HANDLE_EOF) return RefuseAsDamaged(shortRead);
    return false;
}

// The host file's path: the name itself when it is a plain file or anchored,
// otherwise the name relative to the program directory.
bool ResolveArchivePath(const char* name, char* path) {
    QStrCopy(path, name, MAX_PATH);
    if (IsPlainFile(path) || IsAnchoredName(name)) return true;
    if (ProgramRelativePath(name, path, false)) return true;
    QErrSetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
}

ARCHIVEREC* NewArchiveRecord(const char* path, HANDLE handle, int32_t priority, uint32_t flags) {
    ARCHIVEREC* archive =
        static_cast<ARCHIVEREC*>(QMemAlloc(sizeof(ARCHIVEREC), QFILE_ARCHIVEREC_TAG, QERR_KIND_OBJECT, QMEM_ZEROINIT));
    InitializeCriticalSection(&archive->ioLock);
    QStrCopy(archive->path, path, MAX_PATH);
    archive->fileHandle = handle;
    archive->refCount = 1;
    archive->backgroundMode = (flags & QFILE_ARCHIVE_BACKGROUND) ? 1 : 0;
    archive->priority = priority;
    archive->header = static_cast<KXAHEADER*>(QMemAlloc(KXA_HEADER_SIZE, "QFile", __LINE__, 0));
    return archive;
}

// Finds the header, sizes the host file and checks the header against it;
// then allocates the sector cache the header asks for.
bool ReadHeader(ARCHIVEREC* archive) {
    uint8_t* window = static_cast<uint8_t*>(QMemAlloc(KXA_SEARCH_WINDOW, "QFile", __LINE__, 0));
    bool found = FindArchiveHeader(archive->fileHandle, window, &archive->archiveOffset, archive->header);
    QMemFree(window, "QFile", __LINE__, 0);
    if (!found) {
        QErrSetLastError(QUARRY_ERROR_NOT_ARCHIVE);
        return false;
    }
    // The header search moved the platform file pointer; the first table
    // read seeks wherever it needs to.
    archive->filePointer = 0xFFFFFFFFu;

    DWORD sizeHigh = 0;
    SetLastError(NO_ERROR);
    DWORD sizeLow = GetFileSize(archive->fileHandle, &sizeHigh);
    if (sizeLow == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    archive->hostSize = ((uint64_t)sizeHigh << 32) | sizeLow;

    KxaDamage damage = KxaCheckHeader(*archive->header, archive->archiveOffset, archive->hostSize);
    if (damage != KXA_DAMAGE_NONE) return RefuseAsDamaged(damage);
    archive->sectorSize = KXA_BASE_SECTOR_SIZE << KxaSectorShift(*archive->header);
    archive->sectorCache = static_cast<uint8_t*>(QMemAlloc(archive->sectorSize, "QFile", __LINE__, 0));
    return true;
}

// Widens the block table in place from the last entry down, so that no
// 16-byte entry is overwritten before it has moved to its 28-byte slot. Both
// moves are byte copies: the two layouts share the same memory. A non-zero
// offset becomes a host-file position.
void WidenBlockTable(ARCHIVEREC* archive, uint32_t count) {
    uint8_t* table = reinterpret_cast<uint8_t*>(archive->blockTable);
    for (uint32_t i = count; i-- > 0;) {
        KXADISKBLOCK entry;
        QMemCopy(&entry, table + i * KXA_DISK_BLOCK_BYTES, KXA_DISK_BLOCK_BYTES);
        KXABLOCK slot = {entry.offset, entry.reserved, entry.fileSize, entry.flags, 0, 0, 0};
        if (slot.offset) slot.offset += archive->archiveOffset;
        QMemCopy(table + i * KXA_MEMORY_BLOCK_BYTES, &slot, KXA_MEMORY_BLOCK_BYTES);
    }
}

// Reads and deciphers both tables, and checks every hash entry's block index.
bool ReadTables(ARCHIVEREC* archive) {
    const KXAHEADER& header = *archive->header;
    uint32_t hashBytes = header.hashTableCount * KXA_HASH_ENTRY_BYTES;
    archive->hashTable = static_cast<KXAHASHENTRY*>(QMemAlloc(hashBytes, "QFile", __LINE__, 0));
    if (!ReadTable(archive, archive->archiveOffset + header.hashTableOffset, archive->hashTable, hashBytes,
                   KXA_DAMAGE_HASH_TABLE_SHORT))
        return false;
    DecipherWords(archive->hashTable, hashBytes, NameHash(KXA_HASH_TABLE_KEY_NAME, KXA_HASH_KEY));

    uint32_t count = header.blockTableCount;
    archive->blockTable = static_cast<KXABLOCK*>(QMemAlloc(count * KXA_MEMORY_BLOCK_BYTES, "QFile", __LINE__, 0));
    if (count) {
        uint32_t diskBytes = count * KXA_DISK_BLOCK_BYTES;
        if (!ReadTable(archive, archive->archiveOffset + header.blockTableOffset, archive->blockTable, diskBytes,
                       KXA_DAMAGE_BLOCK_TABLE_SHORT))
            return false;
        DecipherWords(archive->blockTable, diskBytes, NameHash(KXA_BLOCK_TABLE_KEY_NAME, KXA_HASH_KEY));
    }
    WidenBlockTable(archive, count);

    // A hash entry that names a block beyond the block table makes the
    // archive unusable: refusing it here keeps every later lookup (and the
    // signature check) inside the table.
    for (uint32_t i = 0; i < header.hashTableCount; ++i) {
        uint32_t index = archive->hashTable[i].blockIndex;
        if (index != KXA_HASH_ENTRY_EMPTY && index != KXA_HASH_ENTRY_DELETED && index >= count)
            return RefuseAsDamaged(KXA_DAMAGE_BLOCK_INDEX);
    }
    return true;
}

// Opens the host file and reads the archive in it into a new record, or
// fails with the last error of the step that failed and nothing left open.
ARCHIVEREC* OpenArchiveRecord(const char* name, int32_t priority, uint32_t flags) {
    char path[MAX_PATH];
    if (!ResolveArchivePath(name, path)) return nullptr;
    HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    ARCHIVEREC* archive = NewArchiveRecord(path, handle, priority, flags);
    if (ReadHeader(archive) && ReadTables(archive)) return archive;
    DWORD error = GetLastError();
    FreeArchiveRecord(archive);
    QErrSetLastError(error);
    return nullptr;
}

// In front of the first archive of lower or equal priority: among equals the
// one opened last is searched first.
void InsertByPriority(ARCHIVEREC* archive) {
    ARCHIVEREC* before = nullptr;
    for (intptr_t o = g_archiveList.terminator.next; QLinkIsObject(o);
         o = reinterpret_cast<ARCHIVEREC*>(o)->link.next) {
        ARCHIVEREC* other = reinterpret_cast<ARCHIVEREC*>(o);
        if (other->priority <= archive->priority) {
            before = other;
            break;
        }
    }
    QListInsert(&g_archiveList, archive, QLIST_BEFORE, before);
}

}  // namespace

void QFileLock(void) { EnterCriticalSection(&g_fileSystemLock); }
void QFileUnlock(void) { LeaveCriticalSection(&g_fileSystemLock); }

bool quarry::IsPlainFile(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A name given to the file system is read as an archive's names are, with
// '\\' alone: it may name a file inside an archive as well as one on disk.
bool quarry::IsAnchoredName(const char* name) {
    auto separator = [](char c) { return QPathIsSeparator(c, QPATH_STYLE_BACKSLASH) != 0; };
    if (separator(name[0])) return true;
    for (const char* p = name; *p; ++p) {
        if (p[0] == ':' && separator(p[1])) return true;
        if (separator(p[0]) && separator(p[1])) return true;
    }
    return false;
}

bool quarry::ProgramRelativePath(const char* name, char* out, bool baseNameOnly) {
    BuildProgramDir();
    if (baseNameOnly) {
        for (const char* p = name; *p; ++p)
            if (QPathIsSeparator(*p, QPATH_STYLE_BACKSLASH)) name = p + 1;
    }
    // An overlong join is refused rather than cut into the name of some other file.
    if (QStrLen(g_programDir) + QStrLen(name) >= MAX_PATH) {
        out[0] = 0;
        return false;
    }
    char joined[MAX_PATH];
    QStrPrintf(joined, sizeof joined, "%s%s", g_programDir, name);
    NormalizePath(joined, QPATH_STYLE_WIN32);
    QStrCopy(out, joined, MAX_PATH);
    return true;
}

void quarry::ReleaseArchive(ARCHIVEREC* archive) {
    if (--archive->refCount == 0) FreeArchiveRecord(archive);
}

void quarry::ReleaseFile(FILEREC* file) {
    if (--file->refCount != 0) return;
    FreeFileBuffers(file);
    if (ARCHIVEREC* archive = FreeFileRecord(file)) ReleaseArchive(archive);
}

void quarry::InitFileRecordLocks(FILEREC* file) { InitializeCriticalSection(&file->ioLock); }

void quarry::RecordDamage(KxaDamage reason) { t_lastDamage = reason; }

KxaDamage quarry::LastDamage(void) { return t_lastDamage; }

bool quarry::RefuseAsDamaged(KxaDamage reason) {
    RecordDamage(reason);
    QErrSetLastError(QUARRY_ERROR_FILE_CORRUPT);
    return false;
}

int quarry::ReportDamage(KxaDamage reason, const char* name) {
    RecordDamage(reason);
    return g_qfileReport(QUARRY_ERROR_FILE_CORRUPT, name, QFILE_REPORT_KIND_FILE, nullptr, 0, 1);
}

const char* QFileGetDamageReason(void) { return KxaDamageText(t_lastDamage); }

int QFileOpenArchive(const char* name, int32_t priority, uint32_t flags, HQARCHIVE* archiveOut) {
    if (archiveOut) *archiveOut = nullptr;
    if (!archiveOut || !name || !*name) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ARCHIVEREC* archive = nullptr;
    {
        QFileLockGuard lock;
        BuildCipherTable();
        archive = OpenArchiveRecord(name, priority, flags);
        if (!archive) return 0;
        InsertByPriority(archive);
        if (archive->backgroundMode) StartWorker();
        *archiveOut = archive;
    }
    LoadAttributes(archive, archive->blockTable, archive->header->blockTableCount);
    return 1;
}

int QFileCloseArchive(HQARCHIVE archive) {
    QFileLockGuard lock;
    if (!archive) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    QLinkUnlink(&archive->link);
    ReleaseArchive(archive);
    return 1;
}

int QFileShutdown(void) {
    DrainWorker();
    StopWorker();

    intptr_t o = g_openFileList.terminator.next;
    while (QLinkIsObject(o)) {
        FILEREC* file = reinterpret_cast<FILEREC*>(o);
        o = file->link.next;
        g_qfileReportHandleLeak("HQFILE", file->name);
        FreeFileBuffers(file);
        if (ARCHIVEREC* archive = FreeFileRecord(file)) ReleaseArchive(archive);
    }

    o = g_archiveList.terminator.next;
    while (QLinkIsObject(o)) {
        ARCHIVEREC* archive = reinterpret_cast<ARCHIVEREC*>(o);
        o = archive->link.next;
        g_qfileReportHandleLeak("HQARCHIVE", archive->path);
        FreeArchiveRecord(archive);
    }

    FreeCipherTable();
    FreeExplodeWorkArea();
    return 1;
}
