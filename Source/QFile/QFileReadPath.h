// The read path's steps that its files share, private to them:
//   QFileRead.cpp          the public reads (QFileReadFile, QFileLoadFile) and
//                          the read buffer that serves small sequential reads
//   QFileReadAt.cpp        the positioned read that walks an archived file
//                          sector by sector
//   QFileSectorCache.cpp   the one-sector cache of an archive
//   QFileSectorRead.cpp    reading and deciphering a run of stored sectors
//   QFileSectorTable.cpp   the sector offset table of a compressed file
//   QFileSectorDecode.cpp  decompressing stored sectors; the explode work area
//   QFileCrc.cpp           the CRC-32, and its check over an open file's reads
//   QFileReadRaw.cpp       the low-level read of a host or disk file with its
//                          three read-error modes
//
// Layout of a file's data at its block's offset:
//  - uncompressed: the bytes themselves. Enciphered, slice i of sectorSize
//    bytes (the last one shorter) is one cipher stream with key fileKey + i.
//  - compressed (any bit of KXA_BLOCK_COMPRESSION_MASK): a table of
//    sectorCount + 1 u32 offsets relative to the data's start (enciphered as
//    one stream with key fileKey - 1), then the stored sectors; sector i runs
//    from offset[i] to offset[i + 1] and is enciphered with key fileKey + i.
//    A sector stored shorter than its expected size (sectorSize, or the
//    remainder for the last one) is compressed; otherwise its first
//    expected-size bytes are the data.
#pragma once

#include "QFile/QFileInternal.h"

inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline bool IsCompressed(const FILEREC* file) { return (file->block->flags & KXA_BLOCK_COMPRESSION_MASK) != 0; }

// Expected (decompressed) size of sector i.
inline uint32_t ExpectedSectorSize(const FILEREC* file, uint32_t i) {
    uint32_t sectorSize = file->archive->sectorSize;
    uint32_t remainder = file->block->fileSize % sectorSize;
    return (i == file->sectorCount - 1 && remainder) ? remainder : sectorSize;
}

// ---- Sector offset table (QFileSectorTable.cpp) ----
// Loads and checks the sector offset table of a compressed file. False
// leaves it unloaded, so that the next sector read tries again.
namespace quarry {
bool LoadSectorOffsets(FILEREC* file);

// ---- Sector decoding (QFileSectorDecode.cpp) ----
// Decodes the stored sectors of a compressed file, from sector `first` on,
// into destination until length bytes are made.
void DecodeSectors(FILEREC* file, uint32_t first, uint8_t* destination, uint32_t length, const uint8_t* stored);

// ---- CRC check (QFileCrc.cpp) ----
// A segment of a read must continue exactly where the CRC has got to; any
// other read turns the check off for the rest of this open.
void CrcContinuity(FILEREC* file, uint32_t segmentStart);

// Adds bytes a read delivered to a running CRC.
void CrcAdd(FILEREC* file, const void* data, uint32_t length);

// The CRC verdict of a read that delivered everything it was asked for. The
// CRC state is read under the I/O lock (the worker may be reading another
// request of the file); the report is raised after leaving it.
void CrcVerdict(FILEREC* file);
}  // namespace quarry
