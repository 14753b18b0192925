// Reading open files: the public reads, the positioned read that walks an
// archived file sector by sector, the sector offset tables, per-sector
// deciphering and decompression, the one-sector cache, the read buffer, the
// CRC-32 check and the low-level read with its three error modes.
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
#include "QFile/QFileInternal.h"

#include "QComp/QCompExplode.h"

namespace {

uint32_t g_readErrorMode = QFILE_READ_ERROR_REPORT;
QFILEREADERRORCALLBACK g_readErrorCallback = nullptr;

// The explode work area of imploded sectors: one for the process, made on
// first use, guarded by a lock of its own.
void* g_explodeWorkArea = nullptr;
CRITICAL_SECTION g_explodeLock;
struct ExplodeLockState {
    ExplodeLockState() { InitializeCriticalSection(&g_explodeLock); }
    ~ExplodeLockState() { DeleteCriticalSection(&g_explodeLock); }
};
ExplodeLockState g_explodeLockState;

// The reflected CRC-32 (polynomial 0xEDB88320) eight bytes at a time:
// entries[k][b] is the CRC of byte b followed by k zero bytes, so the eight
// lookups of a word combine without depending on each other. entries[0] is
// the classic byte-at-a-time table.
struct Crc32Table {
    uint32_t entries[8][256];
    constexpr Crc32Table() : entries() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) entries[k][i] = entries[0][entries[k - 1][i] & 0xFFu] ^ (entries[k - 1][i] >> 8);
    }
};
constexpr Crc32Table kCrc32Table;

inline uint32_t Crc32Add(uint32_t crc, const uint8_t* p, uint32_t length) {
    const auto& t = kCrc32Table.entries;
    for (; length >= 8; p += 8, length -= 8) {
        // Little-endian bytes, assembled one by one: no unaligned load.
        const uint32_t low = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; length; ++p, --length) crc = t[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
    return crc;
}

inline uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

inline bool IsCompressed(const FILEREC* file) { return (file->block->flags & KXA_BLOCK_COMPRESSION_MASK) != 0; }

// Expected (decompressed) size of sector i.
inline uint32_t ExpectedSectorSize(const FILEREC* file, uint32_t i) {
    uint32_t sectorSize = file->archive->sectorSize;
    uint32_t remainder = file->block->fileSize % sectorSize;
    return (i == file->sectorCount - 1 && remainder) ? remainder : sectorSize;
}

// A segment of a read must continue exactly where the CRC has got to; any
// other read turns the check off for the rest of this open.
inline void CrcContinuity(FILEREC* file, uint32_t segmentStart) {
    if (file->crcCheck && file->crcState != QFILE_CRC_OFF && segmentStart != file->crcCovered)
        file->crcState = QFILE_CRC_OFF;
}

inline void CrcAdd(FILEREC* file, const void* data, uint32_t length) {
    if (file->crcState != QFILE_CRC_RUNNING) return;
    file->crc = Crc32(file->crc, data, length, CRC32_ADD);
    file->crcCovered += length;
}

inline void SignalRequest(LPOVERLAPPED request) {
    if (request && request->hEvent) SetEvent(request->hEvent);
}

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

// Loads and checks the sector offset table of a compressed file. False
// leaves it unloaded, so that the next sector read tries again.
bool LoadSectorOffsets(FILEREC* file) {
    ARCHIVEREC* archive = file->archive;
    uint32_t entries = file->sectorCount + 1;
    uint32_t bytes = entries * sizeof(uint32_t);
    uint64_t dataStart = file->block->offset;
    // The table and the sectors it describes must lie within the host file.
    if (dataStart + bytes > archive->hostSize) {
        file->corrupt = 1;
        return false;
    }
    uint32_t got = 0;
    if (!ReadRaw(file->block->offset, &archive->filePointer, archive->fileHandle, file->sectorOffsets, bytes, &got,
                 archive->path))
        return false;
    if (file->block->flags & KXA_BLOCK_ENCRYPTED) DecipherWords(file->sectorOffsets, bytes, file->fileKey - 1);
    const uint32_t* offsets = file->sectorOffsets;
    for (uint32_t i = 0; i < file->sectorCount; ++i)
        if (offsets[i] > offsets[i + 1]) return false;
    if (dataStart + offsets[file->sectorCount] > archive->hostSize) {
        file->corrupt = 1;
        return false;
    }
    file->sectorOffsetsLoaded = 1;
    return true;
}

// Decodes the stored sectors of a compressed file, from sector `first` on,
// into destination until length bytes are made.
void DecodeSectors(FILEREC* file, uint32_t first, uint8_t* destination, uint32_t length, const uint8_t* stored) {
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
                if (!lossy)
                    g_qfileReport(QUARRY_ERROR_FILE_CORRUPT, file->archive->path, QFILE_REPORT_KIND_FILE, nullptr, 0,
                                  1);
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

// The CRC verdict of a read that delivered everything it was asked for. The
// CRC state is read under the I/O lock (the worker may be reading another
// request of the file); the report is raised after leaving it.
void CrcVerdict(FILEREC* file) {
    if (!file->crcCheck) return;
    bool differs;
    {
        FileIoGuard io(file);
        differs = file->crcState == QFILE_CRC_COMPLETE && file->crc != file->block->crc32;
    }
    if (differs) g_qfileReport(QUARRY_ERROR_FILE_CORRUPT, file->name, QFILE_REPORT_KIND_FILE, nullptr, 0, 1);
}

// Holds the reference on a file that a read through the worker hands back,
// and drops it (under the file-system lock) when the read is done with it.
struct FileReference {
    FILEREC* file = nullptr;
    FileReference() = default;
    ~FileReference() {
        if (file) ReleaseFile(file);
    }
    FileReference(const FileReference&) = delete;
    FileReference& operator=(const FileReference&) = delete;
};

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, uint32_t length, uint32_t steps) {
    if (steps & CRC32_START) crc = 0xFFFFFFFFu;
    if (steps & CRC32_ADD) crc = Crc32Add(crc, static_cast<const uint8_t*>(data), length);
    if (steps & CRC32_FINISH) crc = ~crc;
    return crc;
}

void FinishCrcIfCovered(FILEREC* file) {
    if (file->crcCheck && file->crcState == QFILE_CRC_RUNNING && file->crcCovered == file->block->fileSize) {
        file->crc = Crc32(file->crc, nullptr, 0, CRC32_FINISH);
        file->crcState = QFILE_CRC_COMPLETE;
    }
}

void FreeExplodeWorkArea(void) {
    if (!g_explodeWorkArea) return;
    QMemFree(g_explodeWorkArea, "QFile", __LINE__, 0);
    g_explodeWorkArea = nullptr;
}

bool ReadRaw(uint32_t position, uint32_t* filePointer, HANDLE handle, void* buffer, uint32_t length,
             uint32_t* bytesRead, const char* name) {
    for (uint32_t retry = 0;; ++retry) {
        DWORD got = 0;
        BOOL ok = TRUE;
        if (position != 0xFFFFFFFFu && position != *filePointer) {
            LONG high = 0;
            SetLastError(NO_ERROR);
            if (SetFilePointer(handle, (LONG)position, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
                GetLastError() != NO_ERROR)
                ok = FALSE;
        }
        if (ok) {
            ok = ReadFile(handle, buffer, length, &got, nullptr);
            *filePointer = position + got;
        } else {
            // The seek failed: where the platform pointer stands is unknown.
            *filePointer = 0xFFFFFFFFu;
        }
        if (bytesRead) *bytesRead = got;
        if (ok) {
            // A short read is no error and is not retried.
            if (got == length) return true;
            QErrSetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        DWORD error = GetLastError();
        switch (g_readErrorMode) {
            case QFILE_READ_ERROR_FAIL:
                return false;
            case QFILE_READ_ERROR_CALLBACK:
                if (!g_readErrorCallback || !g_readErrorCallback(name, error, retry)) {
                    SetLastError(error);
                    return false;
                }
                break;
            case QFILE_READ_ERROR_REPORT:
                g_qfileReport(error, name, QFILE_REPORT_KIND_FILE, nullptr, 0, 1);
                break;
            default:
                break;
        }
    }
}

bool ReadDiskFile(FILEREC* file, uint32_t position, void* buffer, uint32_t length, uint32_t* bytesRead) {
    uint32_t filePointer = 0xFFFFFFFFu;
    return ReadRaw(position, &filePointer, file->diskHandle, buffer, length, bytesRead, file->name);
}

uint32_t ReadSectors(FILEREC* file, uint32_t position, void* destination, uint32_t length) {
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
        // 4 spare bytes after the stored sectors, the look-ahead room that
        // decoders of this format may count on (ours reads none of it).
        stored = static_cast<uint8_t*>(QMemAlloc(storedLength + 4, "QFile", __LINE__, 0));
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
        QMemFree(stored, "QFile", __LINE__, 0);
    }
    return length;
}

uint32_t LoadSector(FILEREC* file, uint32_t sectorPosition) {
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

uint32_t ReadFileAt(FILEREC* file, uint32_t position, void* destination, uint32_t length, uint32_t* corrupt) {
    FileIoGuard io(file);
    if (!file->archive) {
        uint32_t got = 0;
        ReadDiskFile(file, position, destination, length, &got);
        *corrupt = 0;
        return got;
    }
    file->corrupt = 0;
    uint32_t got = ReadAt(file, position, destination, length);
    FinishCrcIfCovered(file);
    *corrupt = file->corrupt;
    return got;
}

uint32_t ReadAt(FILEREC* file, uint32_t position, void* destination, uint32_t length) {
    uint32_t fileSize = file->block->fileSize;
    if (position >= fileSize) return 0;
    length = Min(length, fileSize - position);
    if (file->crcCheck && position == 0) {
        file->crc = Crc32(0, nullptr, 0, CRC32_START);
        file->crcCovered = 0;
        file->crcState = QFILE_CRC_RUNNING;
    }

    ARCHIVEREC* archive = file->archive;
    uint32_t sectorSize = archive->sectorSize;
    uint8_t* out = static_cast<uint8_t*>(destination);
    uint32_t head = 0;

    uint32_t inSector = position % sectorSize;
    if (inSector) {
        CrcContinuity(file, position);
        uint32_t valid = LoadSector(file, position - inSector);
        uint32_t n = Min(length, sectorSize - inSector);
        QMemCopy(out, archive->sectorCache + inSector, n);
        if (valid < sectorSize || n == length) {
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
    uint32_t tail = Min(LoadSector(file, position), length);
    QMemCopy(out, archive->sectorCache, tail);
    CrcAdd(file, out, tail);
    return head + middle + tail;
}

int QFileReadFile(HQFILE file, void* buffer, uint32_t toRead, uint32_t* read, LPOVERLAPPED request) {
    if (read) *read = 0;
    if (!buffer || !file) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    QFileLockGuard lock;
    // Declared after the lock guard: a reference handed back by the worker
    // path is dropped while the lock is still held.
    FileReference reference;
    if (!toRead) {
        SignalRequest(request);
        return 1;
    }

    if (file->diskHandle != INVALID_HANDLE_VALUE && !request) {
        uint32_t got = 0;
        FileIoGuard io(file);
        bool ok = ReadDiskFile(file, 0xFFFFFFFFu, buffer, toRead, &got);
        if (read) *read = got;
        return ok ? 1 : 0;
    }

    uint8_t* destination = static_cast<uint8_t*>(buffer);
    uint32_t delivered = 0;
    if (file->readBuffer && !request && file->readBufferPos < file->readBufferLen) {
        uint32_t n = Min(toRead, file->readBufferLen - file->readBufferPos);
        QMemCopy(destination, file->readBuffer + file->readBufferPos, n);
        file->readBufferPos += n;
        file->position += n;
        destination += n;
        toRead -= n;
        delivered = n;
        if (read) *read = n;
        if (!toRead) {
            CrcVerdict(file);
            return 1;
        }
    }

    // A read shorter than the rest of the current sector (at most 4096
    // bytes) is served through the read buffer, so that small sequential
    // reads cost one sector decode per sector.
    uint8_t* target = destination;
    uint32_t length = toRead;
    bool viaReadBuffer = false;
    if (!request) {
        uint32_t sectorSize = file->archive->sectorSize;
        uint32_t chunk = Min(sectorSize - file->position % sectorSize, QFILE_READ_BUFFER_SIZE);
        if (toRead < chunk) {
            target = file->readBuffer;
            length = chunk;
            viaReadBuffer = true;
        }
    }
    uint32_t position = request ? request->Offset : file->position;

    uint32_t got = 0;
    uint32_t corrupt = 0;
    if (file->diskHandle != INVALID_HANDLE_VALUE || file->archive->backgroundMode) {
        bool queued = ReadThroughWorker(file, position, target, length, request, &got, &corrupt);
        if (request) return queued ? 1 : 0;
        reference.file = file;
    } else {
        got = ReadFileAt(file, position, target, length, &corrupt);
        SignalRequest(request);
    }

    uint32_t taken = Min(toRead, got);
    if (viaReadBuffer) {
        QMemCopy(destination, file->readBuffer, taken);
        file->readBufferPos = taken;
        file->readBufferLen = got;
    }
    if (!request) file->position += taken;
    delivered += taken;
    if (read) *read = delivered;
    if (taken < toRead) {
        QErrSetLastError(corrupt ? QUARRY_ERROR_FILE_CORRUPT : ERROR_HANDLE_EOF);
        return 0;
    }
    CrcVerdict(file);
    return 1;
}

int QFileLoadFile(HQARCHIVE archive, const char* name, void** buffer, uint32_t* size, uint32_t extra,
                  uint32_t openFlags, LPOVERLAPPED request) {
    if (!buffer) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    *buffer = nullptr;
    // A raw handle is no HQFILE: it cannot be sized or read here.
    if (!name || (openFlags & QFILE_OPEN_RAW_HANDLE)) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size) *size = 0;

    HQFILE file = nullptr;
    if (!QFileOpenFile(archive, name, openFlags, &file)) return 0;
    uint32_t n = QFileGetFileSize(file, nullptr);
    if (n > 0xFFFFFFFFu - extra) {
        QFileCloseFile(file);
        QErrSetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    uint8_t* block = static_cast<uint8_t*>(QMemAlloc(n + extra, "QFile", __LINE__, 0));
    if (QFileReadFile(file, block, n, nullptr, request)) {
        QMemZero(block + n, extra);
        *buffer = block;
        if (size) *size = n;
    } else {
        DWORD error = GetLastError();
        QMemFree(block, "QFile", __LINE__, 0);
        QFileCloseFile(file);
        QErrSetLastError(error);
        return 0;
    }
    QFileCloseFile(file);
    return 1;
}

int QFileSetReadErrorMode(uint32_t mode, QFILEREADERRORCALLBACK callback) {
    g_readErrorMode = mode;
    g_readErrorCallback = callback;
    return 1;
}
