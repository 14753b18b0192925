// Reading a run of whole sectors of an archived file: the stored bytes from
// the host file, deciphered sector by sector, then decoded when the file is
// compressed.
#include "QFile/QFileReadPath.h"

using namespace quarry;

namespace {

// Spare bytes after a run of stored sectors: the look-ahead room that
// decoders of this format may count on (ours reads none of it).
constexpr uint32_t kDecoderLookAhead = 4;

// Where the stored bytes of a compressed run are read to: the archive's room
// when they fit in one sector (the usual read of a small file, or of the
// sector cache), otherwise a block of their own, which ReleaseStored frees.
uint8_t* StoredBuffer(ARCHIVEREC* archive, uint32_t bytes) {
    if (bytes <= archive->sectorSize + kDecoderLookAhead) {
        if (!archive->storedRoom)
            archive->storedRoom =
                static_cast<uint8_t*>(QMemAlloc(archive->sectorSize + kDecoderLookAhead, "QFile", __LINE__, 0));
        return archive->storedRoom;
    }
    return static_cast<uint8_t*>(QMemAlloc(bytes, "QFile", __LINE__, 0));
}

void ReleaseStored(ARCHIVEREC* archive, uint8_t* stored) {
    if (stored != archive->storedRoom) QMemFree(stored, "QFile", __LINE__, 0);
}

}  // namespace

uint32_t quarry::ReadSectors(FILEREC* file, uint32_t position, void* destination, uint32_t length) {
    ARCHIVEREC* archive = file->archive;
    uint32_t sectorSize = archive->sectorSize;
    if (position % sectorSize) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!length) return 0;
    bool compressed = IsCompressed(file);
    if (compressed && !file->sectorOffsetsLoaded && !LoadSectorOffsets(file)) return 0;

    uint32_t first = position / sectorSize;
    uint32_t rangeStart;
    uint32_t storedLength;
    uint8_t* stored;
    if (compressed) {
        uint32_t last = (uint32_t)(((uint64_t)position + length) / sectorSize);
        if (last > file->sectorCount) last = file->sectorCount;
        rangeStart = file->sectorOffsets[first];
        storedLength = file->sectorOffsets[last] - rangeStart;
        stored = StoredBuffer(archive, storedLength + kDecoderLookAhead);
    } else {
        rangeStart = position;
        storedLength = length;
        stored = static_cast<uint8_t*>(destination);
    }

    uint32_t got = 0;
    if (!ReadRaw(file->block->offset + rangeStart, &archive->filePointer, archive->fileHandle, stored, storedLength,
                 &got, archive->path)) {
        if (compressed) {
            uint32_t whole = 0;
            for (uint32_t i = first; i < file->sectorCount && file->sectorOffsets[i + 1] - rangeStart <= got; ++i)
                ++whole;
            length = Min(length, whole * sectorSize);
        } else {
            length = got;
        }
    }

    if (file->block->flags & KXA_BLOCK_ENCRYPTED) {
        uint32_t done = 0;
        for (uint32_t i = first; done < length && i < file->sectorCount; ++i) {
            if (compressed) {
                DecipherWords(stored + (file->sectorOffsets[i] - rangeStart),
                              file->sectorOffsets[i + 1] - file->sectorOffsets[i], file->fileKey + i);
                done += sectorSize;
            } else {
                uint32_t slice = Min(Min(sectorSize, length - done), ExpectedSectorSize(file, i));
                DecipherWords(stored + done, slice, file->fileKey + i);
                done += slice;
            }
        }
    }

    if (compressed) {
        DecodeSectors(file, first, static_cast<uint8_t*>(destination), length, stored);
        ReleaseStored(archive, stored);
    }
    return length;
}
