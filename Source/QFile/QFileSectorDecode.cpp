// Decompressing a compressed file's stored sectors, and the explode work area
// that imploded sectors share.
#include "QFile/QFileReadPath.h"

#include "QComp/QCompExplode.h"

using namespace quarry;

namespace {

// The explode work area of imploded sectors: one for the process, made on
// first use, guarded by a lock of its own.
void* g_explodeWorkArea = nullptr;
CRITICAL_SECTION g_explodeLock;
struct ExplodeLockState {
    ExplodeLockState() { InitializeCriticalSection(&g_explodeLock); }
    ~ExplodeLockState() { DeleteCriticalSection(&g_explodeLock); }
};
ExplodeLockState g_explodeLockState;

// Returns the bytes explode wrote, at most capacity; a damaged sector yields
// what could be decoded.
uint32_t ExplodeSector(void* destination, uint32_t capacity, const void* source, uint32_t sourceLength) {
    EnterCriticalSection(&g_explodeLock);
    if (!g_explodeWorkArea) g_explodeWorkArea = QMemAlloc(QCOMP_EXPLODE_WORK_SIZE, "QFile", __LINE__, 0);
    const uint32_t written =
        QCompExplodeBuffer(g_explodeWorkArea, destination, capacity, source, sourceLength, nullptr);
    LeaveCriticalSection(&g_explodeLock);
    return written;
}

}  // namespace

// Decodes the stored sectors of a compressed file, from sector `first` on,
// into destination until length bytes are made.
void quarry::DecodeSectors(FILEREC* file, uint32_t first, uint8_t* destination, uint32_t length,
                           const uint8_t* stored) {
    const uint32_t* offsets = file->sectorOffsets;
    uint32_t method = file->block->flags & KXA_BLOCK_COMPRESSION_MASK;
    uint32_t in = 0;
    uint32_t out = 0;
    for (uint32_t i = first; out < length && i < file->sectorCount; ++i) {
        uint32_t expected = Min(ExpectedSectorSize(file, i), length - out);
        uint32_t storedLength = offsets[i + 1] - offsets[i];
        const uint8_t* source = stored + in;
        if (storedLength < expected) {
            // A sector that decodes to less than its size is damaged like one
            // whose method is refused: one report either way. The ADPCM
            // methods are lossy in length too (whole samples, and mono after
            // stereo), so their short output is no damage.
            uint32_t produced = 0;
            bool lossy = false;
            if (method == KXA_BLOCK_COMPRESSED) {
                lossy = storedLength && (source[0] & (QCOMP_METHOD_ADPCM_MONO | QCOMP_METHOD_ADPCM_STEREO));
                // Lossy output differs from the bytes whose CRC was recorded.
                if (file->crcCheck && file->crcState != QFILE_CRC_OFF && lossy) file->crcState = QFILE_CRC_OFF;
                uint32_t capacity = expected;
                const bool decoded = QCompDecompress(destination + out, &capacity, source, storedLength);
                if (decoded) produced = capacity;
                if (!decoded) lossy = false;
            } else if (method == KXA_BLOCK_IMPLODED) {
                produced = ExplodeSector(destination + out, expected, source, storedLength);
            } else {
                produced = expected;  // a compression this reader does not know: no decoder, no verdict
                QMemZero(destination + out, expected);
            }
            if (produced < expected) {
                if (!lossy) ReportDamage(KXA_DAMAGE_SECTOR_UNDECODED, file->archive->path);
                // Never hand back bytes no decoder wrote: through the sector
                // cache they would be another sector's, perhaps another file's.
                QMemZero(destination + out + produced, expected - produced);
            }
        } else {
            QMemCopy(destination + out, source, expected);
        }
        out += expected;
        in += storedLength;
    }
}

void quarry::FreeExplodeWorkArea(void) {
    if (!g_explodeWorkArea) return;
    QMemFree(g_explodeWorkArea, "QFile", __LINE__, 0);
    g_explodeWorkArea = nullptr;
}
