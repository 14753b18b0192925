// The attributes of an archive: the archived file "(attributes)" holds, per
// block-table entry, the CRC-32 of the file's data and a 64-bit value; they
// are read into the in-memory block table when the archive opens.
#include "QFile/QFileInternal.h"

using namespace quarry;

namespace {

inline uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

bool quarry::LoadAttributes(ARCHIVEREC* archive, KXABLOCK* blockTable, uint32_t blockCount) {
    HQFILE file = nullptr;
    if (!QFileOpenFile(archive, KXA_ATTRIBUTES_NAME, 0, &file)) return false;
    uint32_t n = QFileGetFileSize(file, nullptr);
    // No valid attributes file is larger than both arrays together; a size
    // beyond that is refused before anything is allocated for it.
    uint64_t largest = KXA_ATTRIBUTES_HEADER_BYTES + 12ull * blockCount;
    if (n > largest) {
        QFileCloseFile(file);
        return false;
    }
    uint8_t* data = static_cast<uint8_t*>(QMemAlloc(n, "QFile", __LINE__, 0));
    bool result = false;
    if (QFileReadFile(file, data, n, nullptr, nullptr) && n >= KXA_ATTRIBUTES_HEADER_BYTES) {
        uint32_t flags = ReadU32(data + 4);
        uint64_t expected = KXA_ATTRIBUTES_HEADER_BYTES;
        if (flags & KXA_ATTRIBUTES_CRC32) expected += 4ull * blockCount;
        if (flags & KXA_ATTRIBUTES_EXTRA) expected += 8ull * blockCount;
        if (n == expected) {
            uint32_t at = KXA_ATTRIBUTES_HEADER_BYTES;
            if (flags & KXA_ATTRIBUTES_CRC32) {
                for (uint32_t i = 0; i < blockCount; ++i, at += 4) blockTable[i].crc32 = ReadU32(data + at);
            }
            if (flags & KXA_ATTRIBUTES_EXTRA) {
                for (uint32_t i = 0; i < blockCount; ++i, at += 8) {
                    blockTable[i].extraAttributeLow = ReadU32(data + at);
                    blockTable[i].extraAttributeHigh = ReadU32(data + at + 4);
                }
            }
            result = true;
        }
    }
    QMemFree(data, "QFile", __LINE__, 0);
    QFileCloseFile(file);
    return result;
}
