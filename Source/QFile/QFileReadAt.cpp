// The positioned read of an open file: for an archived file, a head through
// the sector cache, whole sectors straight into the caller's buffer, and a
// tail through the cache again, adding each part to the CRC.
#include "QFile/QFileReadPath.h"

using namespace quarry;

// The I/O guard spans the whole read because the sector cache, the host file pointer and the CRC
// state are shared between reads.
uint32_t quarry::ReadFileAt(FILEREC* file, uint32_t position, void* destination, uint32_t length, uint32_t* corrupt) {
    FileIoGuard io(file);
    if (!file->archive) {
        uint32_t got = 0;
        ReadDiskFile(file, position, destination, length, &got);
        *corrupt = 0;
        return got;
    }
    // LoadSectorOffsets sets this when it refuses a table, so a reason left by an earlier read
    // must not reach this caller.
    file->corrupt = 0;
    uint32_t got = ReadAt(file, position, destination, length);
    FinishCrcIfCovered(file);
    *corrupt = file->corrupt;
    return got;
}

uint32_t quarry::ReadAt(FILEREC* file, uint32_t position, void* destination, uint32_t length) {
    uint32_t fileSize = file->block->fileSize;
    if (position >= fileSize) return 0;
    length = Min(length, fileSize - position);
    // Reading from position 0 again restarts the sum, so bytes of an earlier pass are not counted
    // twice.
    if (file->crcCheck && position == 0) {
        file->crc = Crc32(0, nullptr, 0, CRC32_START);
        file->crcCovered = 0;
        file->crcState = QFILE_CRC_RUNNING;
    }

    ARCHIVEREC* archive = file->archive;
    uint32_t sectorSize = archive->sectorSize;
    uint8_t* out = static_cast<uint8_t*>(destination);
    uint32_t head = 0;

    // With 4096-byte sectors, 10000 bytes at 5000 split into a head of 3192, one whole sector and
    // a tail of 2712.
    uint32_t inSector = position % sectorSize;
    if (inSector) {
        CrcContinuity(file, position);
        uint32_t valid = LoadSector(file, position - inSector);
        uint32_t n = Min(length, sectorSize - inSector);
        QMemCopy(out, archive->sectorCache + inSector, n);
        if (valid < sectorSize || n == length) {
            // The subtraction would wrap if the sector came back shorter than the starting offset,
            // so that case delivers nothing.
            uint32_t delivered = valid < inSector ? 0 : Min(n, valid - inSector);
            CrcAdd(file, out, delivered);
            return delivered;
        }
        CrcAdd(file, out, n);
        head = n;
        position += n;
        out += n;
        length -= n;
    }

    uint32_t whole = length - length % sectorSize;
    uint32_t middle = 0;
    if (whole) {
        CrcContinuity(file, position);
        middle = Min(ReadSectors(file, position, out, whole), whole);
        CrcAdd(file, out, middle);
        if (middle < whole || whole == length) return head + middle;
        position += whole;
        out += whole;
        length -= whole;
    }

    CrcContinuity(file, position);
    // For a compressed file LoadSector can report a full sector even for a shorter last one;
    // length keeps the count within the file.
    uint32_t tail = Min(LoadSector(file, position), length);
    QMemCopy(out, archive->sectorCache, tail);
    CrcAdd(file, out, tail);
    return head + middle + tail;
}
