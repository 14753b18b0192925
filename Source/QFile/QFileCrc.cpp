// The CRC-32 of the format, and its check over an open file's reads: the
// reads of one open that cover the file from its start, in order, add up to
// its CRC, which is compared with the block's once the whole file is covered.
#include "QFile/QFileReadPath.h"

using namespace quarry;

namespace {

// The reflected CRC-32 (polynomial 0xEDB88320) sixteen bytes at a time:
// entries[k][b] is the CRC of byte b followed by k zero bytes, so the sixteen
// lookups of a step combine without depending on each other and only the first
// four wait for the previous step's CRC. entries[0] is the classic
// byte-at-a-time table. Sixteen rather than eight: a stored file's Extract
// spent a sixth of its time here at eight, and the 16 KB of tables still sit in
// the first-level cache.
constexpr int kCrc32Slices = 16;

struct Crc32Table {
    uint32_t entries[kCrc32Slices][256];
    constexpr Crc32Table() : entries() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < kCrc32Slices; ++k)
                entries[k][i] = entries[0][entries[k - 1][i] & 0xFFu] ^ (entries[k - 1][i] >> 8);
    }
};
constexpr Crc32Table kCrc32Table;

// Little-endian bytes, assembled one by one: no unaligned load.
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t Crc32Add(uint32_t crc, const uint8_t* p, uint32_t length) {
    const auto& t = kCrc32Table.entries;
    for (; length >= 16; p += 16, length -= 16) {
        const uint32_t low = crc ^ Load32(p);
        crc = t[15][low & 0xFFu] ^ t[14][(low >> 8) & 0xFFu] ^ t[13][(low >> 16) & 0xFFu] ^ t[12][low >> 24] ^
              t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^
              t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    }
    for (; length; ++p, --length) crc = t[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
    return crc;
}

}  // namespace

uint32_t quarry::Crc32(uint32_t crc, const void* data, uint32_t length, uint32_t steps) {
    if (steps & CRC32_START) crc = 0xFFFFFFFFu;
    if (steps & CRC32_ADD) crc = Crc32Add(crc, static_cast<const uint8_t*>(data), length);
    if (steps & CRC32_FINISH) crc = ~crc;
    return crc;
}

void quarry::FinishCrcIfCovered(FILEREC* file) {
    if (file->crcCheck && file->crcState == QFILE_CRC_RUNNING && file->crcCovered == file->block->fileSize) {
        file->crc = Crc32(file->crc, nullptr, 0, CRC32_FINISH);
        file->crcState = QFILE_CRC_COMPLETE;
    }
}

void quarry::CrcContinuity(FILEREC* file, uint32_t segmentStart) {
    if (file->crcCheck && file->crcState != QFILE_CRC_OFF && segmentStart != file->crcCovered)
        file->crcState = QFILE_CRC_OFF;
}

void quarry::CrcAdd(FILEREC* file, const void* data, uint32_t length) {
    if (file->crcState != QFILE_CRC_RUNNING) return;
    file->crc = Crc32(file->crc, data, length, CRC32_ADD);
    file->crcCovered += length;
}

void quarry::CrcVerdict(FILEREC* file) {
    if (!file->crcCheck) return;
    bool differs;
    {
        FileIoGuard io(file);
        differs = file->crcState == QFILE_CRC_COMPLETE && file->crc != file->block->crc32;
    }
    if (differs) ReportDamage(KXA_DAMAGE_CRC_MISMATCH, file->name);
}
