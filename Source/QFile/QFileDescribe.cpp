// What an open archive holds, for the tools that describe archives: its header,
// its hash table's use and its block table, read from the archive record
// without touching the host file.
#include "QFile/QFileInternal.h"

using namespace quarry;

int QFileGetArchiveInfo(HQARCHIVE archive, QFILEARCHIVEINFO* info) {
    if (!archive || !info) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    QFileLockGuard lock;
    const KXAHEADER& header = *archive->header;
    QFILEARCHIVEINFO result = {};
    result.path = archive->path;
    result.hostSize = archive->hostSize;
    result.archiveOffset = archive->archiveOffset;
    result.headerSize = header.headerSize;
    result.archiveSize = header.archiveSize;
    result.sectorSizeShift = header.sectorSizeShift;
    result.sectorSize = archive->sectorSize;
    result.hashTableOffset = header.hashTableOffset;
    result.hashTableCount = header.hashTableCount;
    result.blockTableOffset = header.blockTableOffset;
    result.blockTableCount = header.blockTableCount;
    for (uint32_t i = 0; i < header.hashTableCount; ++i) {
        const uint32_t blockIndex = archive->hashTable[i].blockIndex;
        if (blockIndex == KXA_HASH_ENTRY_DELETED)
            ++result.hashEntriesDeleted;
        else if (blockIndex != KXA_HASH_ENTRY_EMPTY)
            ++result.hashEntriesUsed;
    }
    *info = result;
    return 1;
}

int QFileGetBlockInfo(HQARCHIVE archive, const char* name, uint32_t index, QFILEBLOCKINFO* info) {
    if (!archive || !info) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    QFileLockGuard lock;
    if (name) {
        const int32_t entry = FindHashEntry(archive, name);
        if (entry < 0) {
            QErrSetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        // The open checked every blockIndex against the block table.
        index = archive->hashTable[entry].blockIndex;
    } else if (index >= archive->header->blockTableCount) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const KXABLOCK& block = archive->blockTable[index];
    info->offset = block.offset;
    info->fileSize = block.fileSize;
    info->flags = block.flags;
    info->crc32 = block.crc32;
    return 1;
}
