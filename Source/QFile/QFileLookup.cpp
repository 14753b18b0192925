// Finding a named file in the open archives (or on disk first, on request)
// and opening, sizing and closing it.
#include "QFile/QFileInternal.h"

using namespace quarry;

namespace {

FILEREC* NewFileRecord(const char* name) {
    FILEREC* file =
        static_cast<FILEREC*>(QMemAlloc(sizeof(FILEREC), QFILE_FILEREC_TAG, QERR_KIND_OBJECT, QMEM_ZEROINIT));
    QStrCopy(file->name, name, MAX_PATH);
    file->diskHandle = INVALID_HANDLE_VALUE;
    file->refCount = 1;
    InitFileRecordLocks(file);
    return file;
}

}  // namespace

int32_t quarry::FindHashEntry(ARCHIVEREC* archive, const char* name) {
    return KxaFindHashEntry(archive->hashTable, archive->header->hashTableCount, NameHash(name, KXA_HASH_INDEX),
                            NameHash(name, KXA_HASH_CHECK_A), NameHash(name, KXA_HASH_CHECK_B));
}

KXABLOCK* quarry::FindFileBlock(ARCHIVEREC* archive, const char* name, uint32_t flags, ARCHIVEREC** foundIn) {
    int32_t index = -1;
    if (archive) {
        index = FindHashEntry(archive, name);
    } else {
        for (intptr_t o = g_archiveList.terminator.next; QLinkIsObject(o);
             o = reinterpret_cast<ARCHIVEREC*>(o)->link.next) {
            ARCHIVEREC* candidate = reinterpret_cast<ARCHIVEREC*>(o);
            index = FindHashEntry(candidate, name);
            if (index >= 0) {
                archive = candidate;
                break;
            }
        }
    }
    if (index < 0) {
        QErrSetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    // The open checked every blockIndex against the block table.
    KXABLOCK* block = &archive->blockTable[archive->hashTable[index].blockIndex];
    if (!(block->flags & KXA_BLOCK_PRESENT) ||
        ((flags & QFILE_OPEN_RAW_HANDLE) && (block->flags & KXA_BLOCK_NOT_RAW))) {
        QErrSetLastError(ERROR_FILE_INVALID);
        return nullptr;
    }
    if (foundIn) *foundIn = archive;
    return block;
}

bool quarry::FindOnDisk(const char* name, uint32_t flags, char* path) {
    if (!(flags & (QFILE_OPEN_DISK_FIRST | QFILE_OPEN_DISK_BASENAME))) return false;
    if (flags & QFILE_OPEN_DISK_BASENAME) {
        if (ProgramRelativePath(name, path, true) && IsPlainFile(path)) return true;
    }
    if (!(flags & QFILE_OPEN_DISK_FIRST)) return false;
    if (IsAnchoredName(name)) {
        QStrCopy(path, name, MAX_PATH);
    } else if (!ProgramRelativePath(name, path, false)) {
        return false;
    }
    return IsPlainFile(path);
}

int QFileOpenFile(HQARCHIVE archive, const char* name, uint32_t flags, HQFILE* fileOut) {
    if (fileOut) *fileOut = nullptr;
    if (!fileOut || !name || !*name) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    QFileLockGuard lock;
    BuildCipherTable();

    if (flags & (QFILE_OPEN_DISK_FIRST | QFILE_OPEN_DISK_BASENAME)) {
        char path[MAX_PATH];
        if (FindOnDisk(name, flags, path)) {
            HANDLE handle = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                if (flags & QFILE_OPEN_RAW_HANDLE) {
                    *fileOut = reinterpret_cast<HQFILE>(handle);
                    return 1;
                }
                FILEREC* file = NewFileRecord(name);
                file->diskHandle = handle;
                QListInsert(&g_openFileList, file, QLIST_AFTER, nullptr);
                *fileOut = file;
                return 1;
            }
        }
    }

    ARCHIVEREC* found = nullptr;
    KXABLOCK* block = FindFileBlock(archive, name, flags, &found);
    if (!block) return 0;

    if (flags & QFILE_OPEN_RAW_HANDLE) {
        HANDLE handle = CreateFileA(found->path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            QErrSetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        LONG high = 0;
        SetFilePointer(handle, (LONG)block->offset, &high, FILE_BEGIN);
        *fileOut = reinterpret_cast<HQFILE>(handle);
        return 1;
    }

    uint32_t key = NameHash(KxaBareName(name), KXA_HASH_KEY);
    if (block->flags & KXA_BLOCK_KEY_ADJUSTED) key = (key + (block->offset - found->archiveOffset)) ^ block->fileSize;

    FILEREC* file = NewFileRecord(name);
    file->archive = found;
    file->block = block;
    file->fileKey = key;
    file->sectorCount = (uint32_t)(((uint64_t)block->fileSize + found->sectorSize - 1) / found->sectorSize);
    if (block->flags & KXA_BLOCK_COMPRESSION_MASK) {
        if (file->sectorCount + 1 <= QFILE_INLINE_OFFSETS)
            file->sectorOffsets = file->inlineOffsets;
        else
            file->sectorOffsets =
                static_cast<uint32_t*>(QMemAlloc((file->sectorCount + 1) * sizeof(uint32_t), "QFile", __LINE__, 0));
    }
    file->crcCheck = block->crc32 != 0;
    file->crcState = QFILE_CRC_OFF;
    QListInsert(&g_openFileList, file, QLIST_AFTER, nullptr);
    file->readBuffer = static_cast<uint8_t*>(QMemAlloc(QFILE_READ_BUFFER_SIZE, "QFile", __LINE__, 0));
    ++found->refCount;
    *fileOut = file;
    return 1;
}

uint32_t QFileGetFileSize(HQFILE file, uint32_t* sizeHigh) {
    if (sizeHigh) *sizeHigh = 0;
    if (!file) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0xFFFFFFFFu;
    }
    HANDLE handle;
    {
        QFileLockGuard lock;
        if (file->diskHandle == INVALID_HANDLE_VALUE) return file->block->fileSize;
        handle = file->diskHandle;
    }
    DWORD high = 0;
    DWORD low = GetFileSize(handle, &high);
    if (sizeHigh) *sizeHigh = high;
    return low;
}

int QFileCloseFile(HQFILE file) {
    QFileLockGuard lock;
    if (!file) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    QLinkUnlink(&file->link);
    ReleaseFile(file);
    return 1;
}
