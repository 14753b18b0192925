// The sector offset table of a compressed file: loaded on its first sector
// read, deciphered, and checked against the host file's size.
#include "QFile/QFileReadPath.h"

using namespace quarry;

// Loads and checks the sector offset table of a compressed file. False
// leaves it unloaded, so that the next sector read tries again; a damaged
// table also leaves its reason in file->corrupt.
bool quarry::LoadSectorOffsets(FILEREC* file) {
    ARCHIVEREC* archive = file->archive;
    uint32_t entries = file->sectorCount + 1;
    uint32_t bytes = entries * sizeof(uint32_t);
    uint64_t dataStart = file->block->offset;
    // The table and the sectors it describes must lie within the host file.
    if (dataStart + bytes > archive->hostSize) {
        file->corrupt = KXA_DAMAGE_SECTOR_TABLE_OUTSIDE;
        return false;
    }
    uint32_t got = 0;
    if (!ReadRaw(file->block->offset, &archive->filePointer, archive->fileHandle, file->sectorOffsets, bytes, &got,
                 archive->path))
        return false;
    if (file->block->flags & KXA_BLOCK_ENCRYPTED) DecipherWords(file->sectorOffsets, bytes, file->fileKey - 1);
    const uint32_t* offsets = file->sectorOffsets;
    for (uint32_t i = 0; i < file->sectorCount; ++i) {
        if (offsets[i] > offsets[i + 1]) {
            file->corrupt = KXA_DAMAGE_SECTOR_OFFSETS_ORDER;
            return false;
        }
    }
    // Within the host, and within the first 4 GiB - 1 bytes of it, where the
    // format's 32-bit positions reach: a run of sectors beyond that would be
    // read at a wrapped position, and its length with the decoders' look-ahead
    // would wrap to a small buffer.
    const uint64_t dataEnd = dataStart + offsets[file->sectorCount];
    if (dataEnd > archive->hostSize || dataEnd > 0xFFFFFFFFu) {
        file->corrupt = KXA_DAMAGE_SECTORS_OUTSIDE;
        return false;
    }
    file->sectorOffsetsLoaded = 1;
    return true;
}
