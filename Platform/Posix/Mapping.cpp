// File mapping on POSIX: a mapping object holds its own descriptor of the file
// (or of an anonymous memory file), and each view is one mmap of it.
#include "Posix/Handles.h"
#include "Posix/Win32Errors.h"
#include "Posix/Errors.h"
#include "Posix/Win32Files.h"

#include <cerrno>
#include <map>
#include <mutex>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns Windows mapping calls into mmap in three steps. CreateFileMappingA settles the protection
// and the size, and stores both with a descriptor in a Mapping behind a new handle. MapViewOfFile
// finds that object, checks the requested range and access against it, maps the descriptor and
// records the view's length by address in one process-wide table. UnmapViewOfFile needs only that
// table, so a view stays usable after the mapping's handle is closed.
const uint64_t kAllocationGranularity = 65536;

// Owns the descriptor it is given. The close sits in the destructor, not in OnLastHandleClosed, so
// a MapViewOfFile still holding its shared_ptr keeps a valid descriptor while another thread
// closes the last handle. All fields are const, so views can be made concurrently without a lock.
class Mapping : public PosixObject {
public:
    Mapping(int fd, uint64_t size, bool writable, bool copyOnWrite)
        : PosixObject(PosixObjectKind::Mapping), fd_(fd), size_(size), writable_(writable), copyOnWrite_(copyOnWrite) {}
    ~Mapping() override { close(fd_); }

    const int fd_;
    const uint64_t size_;
    const bool writable_;     // PAGE_READWRITE: views may write through to the file
    const bool copyOnWrite_;  // PAGE_WRITECOPY: views may write private copies
};

// The views by base address, for UnmapViewOfFile.
struct ViewTable {
    std::mutex lock;
    // Byte length of each live view: munmap needs it, but UnmapViewOfFile is given only the
    // address.
    std::map<const void*, size_t> views;
};

ViewTable& Views() {
    static ViewTable* table = new ViewTable;  // leaked: see Handles.cpp
    return *table;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name) {
    if (name && name[0]) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // The low byte holds the page protection, of which exactly one value must match; the bits
    // above it are section flags, checked after the switch.
    const DWORD page = protect & 0xFFu;
    bool writable, copyOnWrite;
    switch (page) {
        case PAGE_READONLY:
        case PAGE_EXECUTE_READ:
            writable = false;
            copyOnWrite = false;
            break;
        case PAGE_READWRITE:
        case PAGE_EXECUTE_READWRITE:
            writable = true;
            copyOnWrite = false;
            break;
        case PAGE_WRITECOPY:
        case PAGE_EXECUTE_WRITECOPY:
            writable = false;
            copyOnWrite = true;
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return nullptr;
    }
    if (protect & ~(0xFFu | SEC_COMMIT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // High 1 and low 0 make 4294967296 bytes; 0 in both asks for the file's current size.
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;

    int fd;
    if (file == INVALID_HANDLE_VALUE) {
        // Memory backed by the paging file on Windows: an anonymous memory file,
        // so that every view of the mapping sees the same bytes.
        if (size == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        fd = memfd_create("quarry-mapping", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            // errno comes from whichever call failed, and is read before close can overwrite it.
            SetLastError(errno == ENOMEM || errno == ENOSPC || errno == EFBIG ? ERROR_NOT_ENOUGH_MEMORY
                                                                              : PosixErrorFromErrno(errno));
            if (fd >= 0) close(fd);
            return nullptr;
        }
    } else {
        bool canRead = false, canWrite = false;
        fd = PosixDupFileDescriptor(file, &canRead, &canWrite);
        if (fd < 0) return nullptr;
        // Read access is required even for a writable mapping, since every view is mapped with
        // PROT_READ.
        if (!canRead || (writable && !canWrite)) {
            close(fd);
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd, &st) != 0) {
            PosixSetLastErrorFromErrno(errno);
            close(fd);
            return nullptr;
        }
        uint64_t fileSize = static_cast<uint64_t>(st.st_size);
        if (size == 0) {
            if (fileSize == 0) {
                close(fd);
                SetLastError(ERROR_FILE_INVALID);
                return nullptr;
            }
            size = fileSize;
        } else if (size > fileSize) {
            // Windows grows the file to a writable mapping's size; a read-only
            // mapping cannot be larger than its file.
            if (!writable || ftruncate(fd, static_cast<off_t>(size)) != 0) {
                close(fd);
                SetLastError(writable ? ERROR_DISK_FULL : ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
        }
    }
    HANDLE handle = PosixNewHandle(std::make_shared<Mapping>(fd, size, writable, copyOnWrite));
    // Windows callers detect an existing mapping by the last error after a successful call, so a
    // stale value must not remain.
    SetLastError(ERROR_SUCCESS);
    return handle;
}

LPVOID MapViewOfFile(HANDLE handle, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    std::shared_ptr<Mapping> mapping = PosixLookupHandleAs<Mapping>(handle, PosixObjectKind::Mapping);
    if (!mapping) return nullptr;
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset % kAllocationGranularity) {
        SetLastError(ERROR_MAPPED_ALIGNMENT);
        return nullptr;
    }
    // This must precede the length check: with offset below size_, the subtractions there cannot
    // wrap.
    if (offset >= mapping->size_) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // With size_ 100000 and offset 65536, 0 bytes means the remaining 34464, and a request for
    // 40000 is refused.
    uint64_t length = bytes ? bytes : mapping->size_ - offset;
    if (length > mapping->size_ - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    const bool write = (desiredAccess & FILE_MAP_WRITE) != 0;
    // A request with both bits set counts as write, so its changes reach the shared file.
    const bool copy = (desiredAccess & FILE_MAP_COPY) != 0 && !write;
    if (write && !mapping->writable_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    int protection = PROT_READ;
    int flags = MAP_SHARED;
    if (write) protection |= PROT_WRITE;
    if (copy || (mapping->copyOnWrite_ && write)) {
        protection |= PROT_WRITE;
        flags = MAP_PRIVATE;
    }
    if (desiredAccess & FILE_MAP_EXECUTE) protection |= PROT_EXEC;
    void* view =
        mmap(nullptr, static_cast<size_t>(length), protection, flags, mapping->fd_, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : PosixErrorFromErrno(errno));
        return nullptr;
    }
    ViewTable& views = Views();
    std::lock_guard<std::mutex> guard(views.lock);
    views.views[view] = static_cast<size_t>(length);
    return view;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
    size_t length;
    {
        ViewTable& views = Views();
        std::lock_guard<std::mutex> guard(views.lock);
        auto it = views.views.find(baseAddress);
        if (it == views.views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        length = it->second;
        // The entry goes before munmap: once unmapped, the address may be reused by a concurrent
        // MapViewOfFile, whose new entry a later erase would remove.
        views.views.erase(it);
    }
    munmap(const_cast<void*>(baseAddress), length);
    return TRUE;
}
