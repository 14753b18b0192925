// The one-sector cache of an archive: the last sector a read did not take
// whole, kept so that reads within one sector decode it once.
#include "QFile/QFileReadPath.h"

using namespace quarry;

uint32_t quarry::LoadSector(FILEREC* file, uint32_t sectorPosition) {
    ARCHIVEREC* archive = file->archive;
    if (archive->cacheOwner == file && archive->cachePosition == sectorPosition) return archive->cacheLength;
    uint32_t length = archive->sectorSize;
    if (!IsCompressed(file) && file->block->fileSize - sectorPosition < length)
        length = file->block->fileSize - sectorPosition;
    archive->cacheOwner = file;
    archive->cachePosition = sectorPosition;
    archive->cacheLength = ReadSectors(file, sectorPosition, archive->sectorCache, length);
    return archive->cacheLength;
}
