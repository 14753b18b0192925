// The public reads: QFileReadFile (at the file's position, or at a request
// record's offset through the read worker) with the read buffer that serves
// small sequential reads, and QFileLoadFile. The steps below them are listed
// in QFile/QFileReadPath.h.
#include "QFile/QFileReadPath.h"

using namespace quarry;

namespace {

inline void SignalRequest(LPOVERLAPPED request) {
    if (request && request->hEvent) SetEvent(request->hEvent);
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
        // The reason travels from the thread that met the damage (perhaps
        // the worker) to the caller's, whose last error this is.
        if (corrupt)
            RefuseAsDamaged(static_cast<KxaDamage>(corrupt));
        else
            QErrSetLastError(ERROR_HANDLE_EOF);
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
