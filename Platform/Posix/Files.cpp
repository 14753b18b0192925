// Files and directories on POSIX.
#include "Posix/Handles.h"
#include "Posix/Paths.h"
#include "Posix/Win32Errors.h"
#include "Posix/Errors.h"
#include "Posix/Win32Files.h"
#include "Posix/Win32Sync.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The kinds of access that Windows' sharing rules weigh, as bits that line up
// with the FILE_SHARE_* bits that allow them to others.
const DWORD kAccessRead = FILE_SHARE_READ;
const DWORD kAccessWrite = FILE_SHARE_WRITE;
const DWORD kAccessDelete = FILE_SHARE_DELETE;

// The statuses a request record receives in `Internal`: Windows' NTSTATUS
// values. A read at or past the end is STATUS_END_OF_FILE, which
// GetOverlappedResult turns back into ERROR_HANDLE_EOF. Any other failure is
// STATUS_UNSUCCESSFUL, the generic failure status: the last error already holds
// the precise Win32 code, and GetOverlappedResult reports ERROR_GEN_FAILURE.
const ULONG_PTR kStatusEndOfFile = 0xC0000011u;
const ULONG_PTR kStatusUnsuccessful = 0xC0000001u;

// Reduces the access rights of an open to the three kinds, in the same bits as a share mode, so
// SharingConflict can mask one with the other. GENERIC_EXECUTE counts as reading. A request with
// none of these rights, such as one for attributes only, gives 0 and stays out of the sharing
// rules.
DWORD AccessKinds(DWORD desiredAccess) {
    DWORD kinds = 0;
    if (desiredAccess & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | FILE_READ_DATA)) kinds |= kAccessRead;
    if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) kinds |= kAccessWrite;
    if (desiredAccess & (GENERIC_ALL | DELETE)) kinds |= kAccessDelete;
    return kinds;
}

// Looks at the mode bits alone, not at what the calling user may do: 0444 is read-only, 0464 is
// not, because one write bit is enough.
bool IsReadOnlyMode(mode_t mode) { return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Identity of a file whatever path led to it, so hard links and different spellings meet in one
// ShareTable entry group. The device is needed too, since inode numbers are unique only within one
// file system.
struct FileKey {
    dev_t device;
    ino_t inode;
    bool operator<(const FileKey& other) const {
        return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FileKey& other) const { return device == other.device && inode == other.inode; }
};

FileKey KeyOf(const struct stat& st) { return FileKey{st.st_dev, st.st_ino}; }

class File;

// The open files of this process by identity, for the sharing rules. Its lock
// also makes each check-then-act on a path (open, delete, move) one step for
// the threads of this process.
struct ShareTable {
    std::mutex lock;
    // The pointers do not own. CreateFileA enters a File before its handle is given out and
    // OnLastHandleClosed takes it out, both under the lock, so a File found here under the lock
    // can be read.
    std::multimap<FileKey, File*> opens;
};

ShareTable& Shares() {
    static ShareTable* table = new ShareTable;  // leaked: see Handles.cpp
    return *table;
}

// One open of a file, shared by the handles that refer to it. Apart from fd_, the fields below are
// const, so SharingConflict and IsOpen can read them under the table's lock without taking io_.
class File : public PosixObject {
public:
    File(int fd, DWORD accessKinds, DWORD shareMode, FileKey key, std::string path, bool deleteOnClose)
        : PosixObject(PosixObjectKind::File),
          fd_(fd),
          access_(accessKinds),
          share_(shareMode),
          key_(key),
          path_(std::move(path)),
          deleteOnClose_(deleteOnClose) {}

    // Leaves the share table first, under its lock, and closes the descriptor afterwards under
    // io_. The table's lock is released before the wait for io_, so a long transfer on this file
    // delays this close but not the opens and deletes of other threads.
    BOOL OnLastHandleClosed() override {
        {
            ShareTable& shares = Shares();
            std::lock_guard<std::mutex> guard(shares.lock);
            auto range = shares.opens.equal_range(key_);
            for (auto it = range.first; it != range.second; ++it) {
                // Other opens of the same file have the same key, so the entry is picked by
                // pointer.
                if (it->second == this) {
                    shares.opens.erase(it);
                    break;
                }
            }
            // Done while the table is locked, so no open or move by another thread of this process
            // falls between leaving the table and the unlink. The data stays reachable through
            // descriptors still open, which is why unlinking may come before the close.
            if (deleteOnClose_) unlink(path_.c_str());
        }
        std::unique_lock<std::shared_mutex> io(io_);
        int fd = fd_;
        // A thread that looked the object up earlier but gets io_ only now sees -1 and reports an
        // invalid handle instead of using a stale number.
        fd_ = -1;
        // On Linux an interrupted close has already released the descriptor. Repeating it could
        // close a number that another thread has just been given, so EINTR counts as success.
        if (close(fd) != 0 && errno != EINTR) {
            PosixSetLastErrorFromErrno(errno);
            return FALSE;
        }
        return TRUE;
    }

    // I/O holds this shared, the last close exclusive, so a descriptor is never
    // closed (and its number reused) under a call that is using it.
    std::shared_mutex io_;
    // Guarded by io_; -1 once closed.
    int fd_;
    const DWORD access_;
    const DWORD share_;
    const FileKey key_;
    const std::string path_;
    const bool deleteOnClose_;
};

// Windows' rule: an open that reads, writes or deletes needs every other open
// of the file to share that access, and must itself share the accesses the
// others have. Opens without any of the three take part on neither side.
bool SharingConflict(const ShareTable& shares, FileKey key, DWORD accessKinds, DWORD shareMode) {
    // The caller holds the table's lock, and must keep it until it has acted on the answer.
    if (!accessKinds) return false;
    auto range = shares.opens.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
        const File* other = it->second;
        if (!other->access_) continue;
        // Both directions are tested. Example: the other open reads and writes (3) and shares
        // reading (1); a new one reads (1) and shares reading (1). Here 1 & ~1 is 0, so the first
        // test passes, but below 3 & ~1 is 2: the new open does not share the writing already
        // going on, a conflict.
        if ((accessKinds & ~other->share_) != 0) return true;
        if ((other->access_ & ~shareMode) != 0) return true;
    }
    return false;
}

// Tells whether an open that reads, writes or deletes exists, whatever it shares; attribute-only
// opens do not count. MoveFileExA uses it to refuse replacing a target in use. The caller holds
// the table's lock.
bool IsOpen(const ShareTable& shares, FileKey key) {
    auto range = shares.opens.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->access_) return true;
    return false;
}

// The most one read(2) or write(2) is asked for: a power of two below the
// 0x7FFFF000 bytes Linux moves at most in one call.
constexpr size_t kLargestChunk = 0x40000000u;

// Reads or writes up to `size` bytes at `offset` (-1: the file pointer), on
// through short transfers until done, the end of the file (reads) or an error.
// The count done; on an error `*err` holds errno.
size_t TransferAll(int fd, bool write, void* buffer, size_t size, off_t offset, int* err) {
    size_t done = 0;
    *err = 0;
    char* bytes = static_cast<char*>(buffer);
    while (done < size) {
        size_t chunk = std::min<size_t>(size - done, kLargestChunk);
        ssize_t n;
        if (write)
            n = offset < 0 ? ::write(fd, bytes + done, chunk) : pwrite(fd, bytes + done, chunk, offset + (off_t)done);
        else
            n = offset < 0 ? ::read(fd, bytes + done, chunk) : pread(fd, bytes + done, chunk, offset + (off_t)done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            break;
        }
        if (n == 0) {
            if (write) *err = ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

FILETIME FileTimeOf(const struct timespec& ts) {
    // 100-nanosecond intervals since 1601-01-01, which is 11644473600 seconds
    // before the Unix epoch.
    int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
    // Times before 1601 become 0; a negative count would turn into a huge unsigned one in the two
    // halves. For comparison, the Unix epoch gives 116444736000000000 ticks, high half 0x019DB1DE
    // and low half 0xD53E8000.
    if (ticks < 0) ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

// A directory is reported as a directory only, even when its mode has no write bit, in step with
// SetFileAttributesA, which leaves directories unchanged. Anything else is ARCHIVE, so a file of
// mode 0444 gives ARCHIVE | READONLY.
DWORD AttributesOf(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    if (IsReadOnlyMode(st.st_mode)) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes;
}

std::string WithoutTrailingSlashes(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    return path.substr(0, end);
}

bool IsLinkToDirectory(const std::string& link) {
    struct stat target;
    return stat(link.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
}

// The entry a path names and its attributes, as Windows reports a reparse
// point: a symbolic link is the link itself (lstat of the last component, also
// when the path ends in a separator, through which the kernel would follow
// it), FILE_ATTRIBUTE_REPARSE_POINT with FILE_ATTRIBUTE_DIRECTORY when it
// points at a directory (as a directory link or junction shows), else with
// FILE_ATTRIBUTE_ARCHIVE (as a file link shows; a link whose target is missing
// too). A trailing separator after anything but a directory fails with
// ENOTDIR, as a lookup through a file does.
bool StatEntry(const std::string& path, struct stat* st, DWORD* attributes) {
    const std::string entry = WithoutTrailingSlashes(path);
    if (lstat(entry.c_str(), st) != 0) return false;
    bool directory = S_ISDIR(st->st_mode);
    if (S_ISLNK(st->st_mode)) {
        directory = IsLinkToDirectory(entry);
        *attributes = FILE_ATTRIBUTE_REPARSE_POINT | (directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
    } else {
        *attributes = AttributesOf(*st);
    }
    if (entry.size() != path.size() && !directory) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace

// ---- Layer-internal -----------------------------------------------------------

int PosixDupFileDescriptor(HANDLE file, bool* canRead, bool* canWrite) {
    // Gives the caller a descriptor of its own, to be closed by the caller and valid after the
    // handle is closed. It shares the file pointer with the original, as duplicates do. On failure
    // the result is -1 and the two flags are not written.
    std::shared_ptr<File> object = PosixLookupHandleAs<File>(file, PosixObjectKind::File);
    if (!object) return -1;
    // Keeps the last close away until the duplicate is made.
    std::shared_lock<std::shared_mutex> io(object->io_);
    int fd = object->fd_ < 0 ? -1 : fcntl(object->fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        if (object->fd_ < 0)
            PosixSetInvalidHandleError();
        else
            PosixSetLastErrorFromErrno(errno);
        return -1;
    }
    // Taken from the access asked for at the open, not from the descriptor's mode: an open for
    // DELETE alone has an O_RDONLY descriptor but reports neither reading nor writing.
    if (canRead) *canRead = (object->access_ & kAccessRead) != 0;
    if (canWrite) *canWrite = (object->access_ & kAccessWrite) != 0;
    return fd;
}

// ---- Files --------------------------------------------------------------------

namespace {

// A name that another process creates or removes between the look and the
// open is looked at again, this many times, before the open's error stands.
constexpr int kLookRetries = 3;

// What a CreateFileA call asks for, decoded once from its arguments.
struct OpenRequest {
    std::string path;
    DWORD disposition;
    DWORD kinds;  // the accesses the sharing rules weigh
    DWORD shareMode;
    DWORD flagsAndAttributes;
    bool inherit;     // bInheritHandle: the descriptor survives exec
    bool appendOnly;  // FILE_APPEND_DATA without any other write access
    bool truncate;    // CREATE_ALWAYS, TRUNCATE_EXISTING
    bool backup;      // FILE_FLAG_BACKUP_SEMANTICS: a directory may open
    // FILE_FLAG_OPEN_REPARSE_POINT. Windows opens the reparse point itself; a
    // POSIX link cannot be opened as a file, so the open of a link fails as
    // Windows fails on a reparse point it cannot access, and nothing is ever
    // reached through it.
    bool linkItself;
    // With linkItself, the path ended in a separator (now dropped), which
    // would make the kernel follow a link at the end: only a directory opens.
    bool trailingSeparator;

    bool wantsRead() const { return kinds & kAccessRead; }
    bool wantsWrite() const { return kinds & kAccessWrite; }
};

OpenRequest DecodeOpenRequest(std::string path, DWORD desiredAccess, DWORD shareMode,
                              const SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flagsAndAttributes) {
    OpenRequest request;
    request.linkItself = flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
    request.trailingSeparator = request.linkItself && path.size() > 1 && path.back() == '/';
    request.path = request.trailingSeparator ? WithoutTrailingSlashes(path) : std::move(path);
    request.disposition = disposition;
    // Delete-on-close asks for DELETE access, which the sharing rules weigh.
    request.kinds = AccessKinds(desiredAccess) | ((flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) ? kAccessDelete : 0);
    request.shareMode = shareMode;
    request.flagsAndAttributes = flagsAndAttributes;
    request.inherit = security && security->bInheritHandle;
    request.appendOnly =
        (desiredAccess & FILE_APPEND_DATA) && !(desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
    request.truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    request.backup = flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;
    return request;
}

// The name as the open finds it: the link itself under linkItself, else what
// it leads to.
struct NameLook {
    bool exists;
    int err;  // the look's errno when the name does not exist
    struct stat st;

    bool directory() const { return exists && S_ISDIR(st.st_mode); }
    bool special() const { return exists && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode); }  // FIFO, device
};

NameLook LookAtName(const OpenRequest& request) {
    NameLook look;
    const char* path = request.path.c_str();
    look.exists = (request.linkItself ? lstat(path, &look.st) : stat(path, &look.st)) == 0;
    look.err = look.exists ? 0 : errno;
    return look;
}

// The code that refuses a missing name, or ERROR_SUCCESS when the disposition
// creates it.
DWORD MissingNameRefusal(const OpenRequest& request, const NameLook& look) {
    const bool mustExist = request.disposition == OPEN_EXISTING || request.disposition == TRUNCATE_EXISTING;
    return look.err != ENOENT || mustExist ? PosixPathError(request.path, look.err) : ERROR_SUCCESS;
}

// The code that refuses an existing name, or ERROR_SUCCESS. The sharing check
// comes last, and before anything is truncated.
DWORD ExistingNameRefusal(const ShareTable& shares, const OpenRequest& request, const NameLook& look) {
    if (request.disposition == CREATE_NEW) return ERROR_FILE_EXISTS;
    if (S_ISLNK(look.st.st_mode)) return ERROR_CANT_ACCESS_FILE;
    if (request.trailingSeparator && !look.directory()) return ERROR_PATH_NOT_FOUND;
    const bool refused = look.directory()
                             ? !request.backup || request.truncate
                             : IsReadOnlyMode(look.st.st_mode) && (request.wantsWrite() || request.truncate);
    if (refused) return ERROR_ACCESS_DENIED;
    if (SharingConflict(shares, KeyOf(look.st), request.kinds, request.shareMode)) return ERROR_SHARING_VIOLATION;
    return ERROR_SUCCESS;
}

// The access, the disposition and the flags as open(2) flags, for the name as
// it was found: a missing name is created exclusively and an existing one is
// never created, so a change between the look and the open is noticed.
int OpenFlags(const OpenRequest& request, const NameLook& look) {
    int flags = O_NOCTTY | (request.inherit ? 0 : O_CLOEXEC) | (request.linkItself ? O_NOFOLLOW : 0);
    if (look.directory()) return flags | O_RDONLY | O_DIRECTORY;
    flags |= request.wantsRead() && request.wantsWrite() ? O_RDWR : (request.wantsWrite() ? O_WRONLY : O_RDONLY);
    if (look.exists && request.truncate) flags |= O_TRUNC;
    if (!look.exists) flags |= O_CREAT | O_EXCL;
    if (request.appendOnly) flags |= O_APPEND;
    if (request.flagsAndAttributes & FILE_FLAG_WRITE_THROUGH) flags |= O_DSYNC;
    // A FIFO or device must not block the open (and with it every file call
    // of the process, which waits for the share table's lock).
    if (look.special()) flags |= O_NONBLOCK;
    return flags;
}

// The descriptor for the name; -1 with errno. An open without data access (for
// the handle alone) of a file this process may not read gets a descriptor of
// the path, which needs no permission on the file itself.
int OpenDescriptor(const OpenRequest& request, const NameLook& look) {
    const mode_t mode = (request.flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    int fd = open(request.path.c_str(), OpenFlags(request, look), mode);
    if (fd >= 0 && look.special()) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd < 0 && look.exists && !request.kinds && errno == EACCES) {
        // Not through a link that took the file's place since the first open:
        // O_PATH would open the link itself, which linkItself never does.
        fd = open(request.path.c_str(), O_PATH | O_CLOEXEC | (request.linkItself ? O_NOFOLLOW : 0));
        struct stat st;
        if (fd >= 0 && request.linkItself && (fstat(fd, &st) != 0 || S_ISLNK(st.st_mode))) {
            close(fd);
            fd = -1;
            errno = ELOOP;
        }
    }
    return fd;
}

// Another process made or removed the name since the look.
bool LookIsStale(const NameLook& look, int err) { return look.exists ? err == ENOENT : err == EEXIST; }

// The code for an open(2) that failed after the look let it through.
DWORD OpenFailureCode(const OpenRequest& request, int err) {
    // A directory where a file was to be opened (one made since the look, or a
    // name to create that ends in a separator): 5, as Windows refuses a create
    // over a directory.
    if (err == EISDIR) return ERROR_ACCESS_DENIED;
    // ELOOP under O_NOFOLLOW: a link took the file's place since the look.
    if (request.linkItself && err == ELOOP) return ERROR_CANT_ACCESS_FILE;
    return PosixPathError(request.path, err);
}

void AdviseAccessPattern(int fd, DWORD flagsAndAttributes) {
    if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (flagsAndAttributes & FILE_FLAG_RANDOM_ACCESS) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

// The handle of a file object for a descriptor just opened, entered in the
// share table under the identity of what was opened. When that identity
// cannot be read the descriptor is closed: INVALID_HANDLE_VALUE with the last
// error set.
HANDLE NewFileHandle(ShareTable& shares, const OpenRequest& request, int fd) {
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        const int err = errno;
        close(fd);
        PosixSetLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    AdviseAccessPattern(fd, request.flagsAndAttributes);
    auto file = std::make_shared<File>(fd, request.kinds, request.shareMode, KeyOf(opened), request.path,
                                       (request.flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
    shares.opens.emplace(file->key_, file.get());
    return PosixNewHandle(std::move(file));
}

DWORD SuccessCode(const OpenRequest& request, const NameLook& look) {
    const bool mayExist = request.disposition == CREATE_ALWAYS || request.disposition == OPEN_ALWAYS;
    return look.exists && mayExist ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
}

}  // namespace

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE) {
    if (!fileName || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Backslashes, dots, and case-blind lookup where the exact path does not exist.
    std::string path = PosixResolvePath(fileName);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const OpenRequest request =
        DecodeOpenRequest(std::move(path), desiredAccess, shareMode, security, disposition, flagsAndAttributes);

    ShareTable& shares = Shares();
    std::lock_guard<std::mutex> guard(shares.lock);
    // The look decides; the open notices a name made or removed since.
    for (int retry = 0;; ++retry) {
        const NameLook look = LookAtName(request);
        const DWORD refusal =
            look.exists ? ExistingNameRefusal(shares, request, look) : MissingNameRefusal(request, look);
        if (refusal != ERROR_SUCCESS) {
            SetLastError(refusal);
            return INVALID_HANDLE_VALUE;
        }
        const int fd = OpenDescriptor(request, look);
        if (fd < 0) {
            const int err = errno;
            if (retry < kLookRetries && LookIsStale(look, err)) continue;
            SetLastError(OpenFailureCode(request, err));
            return INVALID_HANDLE_VALUE;
        }
        HANDLE handle = NewFileHandle(shares, request, fd);
        if (handle != INVALID_HANDLE_VALUE) SetLastError(SuccessCode(request, look));
        return handle;
    }
}

namespace {

// The file behind `handle`, with its I/O lock held shared and the access kind
// `need` checked (5 when missing); null with the last error set.
class FileUse {
public:
    // The descriptor is checked after the lock is taken, because another thread may close the last
    // handle between the lookup and the lock. A `need` of 0 accepts any open file. Callers test
    // the object before using fd().
    FileUse(HANDLE handle, DWORD need) : file_(PosixLookupHandleAs<File>(handle, PosixObjectKind::File)) {
        if (!file_) return;
        lock_ = std::shared_lock<std::shared_mutex>(file_->io_);
        if (file_->fd_ < 0) {
            PosixSetInvalidHandleError();
            Drop();
        } else if ((file_->access_ & need) != need) {
            SetLastError(ERROR_ACCESS_DENIED);
            Drop();
        }
    }
    explicit operator bool() const { return file_ != nullptr; }
    int fd() const { return file_->fd_; }

private:
    void Drop() {
        // The lock goes first: its mutex lives in the File, which the reset below may destroy.
        lock_ = std::shared_lock<std::shared_mutex>();
        file_.reset();
    }
    std::shared_ptr<File> file_;
    // Declared after file_ so that it is destroyed before it, and the mutex is unlocked while the
    // File still exists.
    std::shared_lock<std::shared_mutex> lock_;
};

void CompleteOverlapped(LPOVERLAPPED overlapped, ULONG_PTR status, size_t count) {
    overlapped->Internal = status;
    overlapped->InternalHigh = count;
    // Signalled last, since a thread waiting on the event may read the status and count as soon as
    // it wakes.
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
}

// The record's offset as a file position; false for one of 2^63 or more,
// which no file has and which TransferAll would take for the file pointer.
// Windows and Wine refuse those with 87 too, but for two they give a meaning
// that no caller here asks for (0xFFFFFFFF in both words: write at the end;
// high word 0xFFFFFFFF and low word 0xFFFFFFFE: at the file pointer).
bool OverlappedOffset(const OVERLAPPED* overlapped, off_t* offset) {
    const uint64_t position = (static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    *offset = static_cast<off_t>(position);
    return true;
}

// The transfer at the record's offset, and the record completed.
BOOL TransferAtOffset(int fd, bool write, void* buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
    int err = 0;
    size_t count = 0;
    off_t offset;
    if (!OverlappedOffset(overlapped, &offset)) {
        err = EINVAL;
    } else {
        count = size ? TransferAll(fd, write, buffer, size, offset, &err) : 0;
        // As for a Windows handle opened without FILE_FLAG_OVERLAPPED, the file
        // pointer moves to the end of the transfer. A failed seek fails no
        // call: a FIFO or device has no pointer (ESPIPE), and a file refuses
        // only a position beyond its largest size, where the transfer has
        // failed already or moved nothing.
        lseek(fd, offset + static_cast<off_t>(count), SEEK_SET);
    }
    if (done) *done = static_cast<DWORD>(count);
    if (err) {
        CompleteOverlapped(overlapped, kStatusUnsuccessful, count);
        SetLastError(err == ENOSPC ? ERROR_DISK_FULL : PosixErrorFromErrno(err));
        return FALSE;
    }
    if (!write && size && count == 0) {
        CompleteOverlapped(overlapped, kStatusEndOfFile, 0);
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    CompleteOverlapped(overlapped, 0, count);
    return TRUE;
}

BOOL Transfer(HANDLE handle, bool write, void* buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    if (done) *done = 0;
    FileUse use(handle, write ? kAccessWrite : kAccessRead);
    if (!use) return FALSE;
    if (size && !buffer) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (overlapped) return TransferAtOffset(use.fd(), write, buffer, size, done, overlapped);
    int err = 0;
    const size_t count = size ? TransferAll(use.fd(), write, buffer, size, -1, &err) : 0;
    if (done) *done = static_cast<DWORD>(count);
    if (err) {
        SetLastError(err == ENOSPC ? ERROR_DISK_FULL : PosixErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    return Transfer(file, false, buffer, toRead, read, overlapped);
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    // The const is dropped only to share Transfer; with `write` true the buffer goes to write and
    // pwrite, which just read it.
    return Transfer(file, true, const_cast<void*>(buffer), toWrite, written, overlapped);
}

// The wait argument is unused, because Transfer has completed the operation before the caller can
// ask. The outcome is read back from the OVERLAPPED, and the count is given for failures too.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL) {
    if (!PosixLookupHandleAs<File>(file, PosixObjectKind::File)) return FALSE;
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
    if (overlapped->Internal == kStatusEndOfFile) {
        SetLastError(ERROR_HANDLE_EOF);
        return FALSE;
    }
    if (overlapped->Internal != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

// Works out the absolute position itself instead of passing the method to lseek, so overflow and a
// negative result get their own errors and the pointer stays put when the request is refused.
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD moveMethod) {
    FileUse use(file, 0);
    if (!use) return FALSE;
    int64_t base;
    if (moveMethod == FILE_BEGIN) {
        base = 0;
    } else if (moveMethod == FILE_CURRENT) {
        // Fails for something that cannot seek, such as a pipe; the -1 and its errno are handled
        // below.
        base = lseek(use.fd(), 0, SEEK_CUR);
    } else if (moveMethod == FILE_END) {
        struct stat st;
        base = fstat(use.fd(), &st) == 0 ? st.st_size : -1;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (base < 0) {
        PosixSetLastErrorFromErrno(errno);
        return FALSE;
    }
    int64_t position;
    if (__builtin_add_overflow(base, distance.QuadPart, &position)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // With a size of 100, FILE_END and a distance of -150 give -50 and end here. A position past
    // the end is allowed and does not change the size by itself.
    if (position < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    if (lseek(use.fd(), static_cast<off_t>(position), SEEK_SET) < 0) {
        PosixSetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (newPosition) newPosition->QuadPart = position;
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD moveMethod) {
    LARGE_INTEGER move;
    // With a high part, `distance` is the unsigned low half of a 64-bit number; without one it is
    // a signed distance. So -1 with a high part of 0 means 4294967295 forward, and -1 alone means
    // one byte back.
    if (distanceHigh) {
        move.LowPart = static_cast<DWORD>(distance);
        move.HighPart = *distanceHigh;
    } else {
        move.QuadPart = distance;
    }
    LARGE_INTEGER position;
    if (!SetFilePointerEx(file, move, &position, moveMethod)) return INVALID_SET_FILE_POINTER;
    if (distanceHigh) *distanceHigh = position.HighPart;
    // A valid position can have the low half 0xFFFFFFFF, which is also the failure value. Clearing
    // the last error lets the caller tell them apart.
    if (position.LowPart == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);
    return position.LowPart;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    FileUse use(file, 0);
    if (!use) return FALSE;
    struct stat st;
    if (fstat(use.fd(), &st) != 0) {
        PosixSetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (size) size->QuadPart = st.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.HighPart);
    // As in SetFilePointer, a size whose low half equals the failure value is marked as success by
    // a cleared last error.
    if (size.LowPart == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
    return size.LowPart;
}

BOOL SetEndOfFile(HANDLE file) {
    FileUse use(file, kAccessWrite);
    if (!use) return FALSE;
    off_t position = lseek(use.fd(), 0, SEEK_CUR);
    // Cuts or extends the file to the pointer; the added part reads as zeros. ftruncate is skipped
    // when lseek fails, so errno belongs to the call that failed.
    if (position < 0 || ftruncate(use.fd(), position) != 0) {
        SetLastError(errno == EFBIG ? ERROR_DISK_FULL : PosixErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    FileUse use(file, kAccessWrite);
    if (!use) return FALSE;
    if (fsync(use.fd()) != 0) {
        PosixSetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// ---- Names and directories ----------------------------------------------------

BOOL DeleteFileA(LPCSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = PosixResolvePath(fileName);
    ShareTable& shares = Shares();
    std::lock_guard<std::mutex> guard(shares.lock);
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : PosixPathError(path, errno));
        return FALSE;
    }
    // A link goes itself, never what it points at; a link to a directory is
    // one, as Windows refuses to delete a directory link as a file.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode)) ||
        (S_ISLNK(st.st_mode) && IsLinkToDirectory(path))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Deleting opens the file for DELETE access, sharing everything.
    if (SharingConflict(shares, KeyOf(st), kAccessDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(path.c_str()) != 0) {
        SetLastError(errno == EISDIR || errno == EPERM ? ERROR_ACCESS_DENIED : PosixPathError(path, errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path = PosixResolvePath(fileName);
    struct stat st;
    DWORD attributes;
    if (path.empty() || !StatEntry(path, &st, &attributes)) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : PosixPathError(path, errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes;
}

BOOL SetFileAttributesA(LPCSTR fileName, DWORD attributes) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = PosixResolvePath(fileName);
    struct stat st;
    if (path.empty() || lstat(WithoutTrailingSlashes(path).c_str(), &st) != 0) {
        SetLastError(path.empty() ? ERROR_PATH_NOT_FOUND : PosixPathError(path, errno));
        return FALSE;
    }
    // Windows sets a reparse point's own attributes; a POSIX link has no
    // write bits of its own, and chmod would reach its target.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return TRUE;
    mode_t mode = st.st_mode & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    } else if (IsReadOnlyMode(mode)) {
        mode_t mask = umask(022);
        umask(mask);
        mode |= S_IWUSR | (static_cast<mode_t>(S_IWGRP | S_IWOTH) & ~mask);
    }
    if (chmod(path.c_str(), mode) != 0) {
        PosixSetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES) {
    if (!pathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = PosixResolvePath(pathName);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        SetLastError(err == EEXIST                       ? ERROR_ALREADY_EXISTS
                     : (err == ENOENT || err == ENOTDIR) ? ERROR_PATH_NOT_FOUND
                                                         : PosixErrorFromErrno(err));
        return FALSE;
    }
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR pathName) {
    if (!pathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = PosixResolvePath(pathName);
    // A link to a directory is removed itself, as Windows removes a directory
    // link or junction; rmdir would refuse it, and nothing here goes through it.
    struct stat st;
    const std::string entry = WithoutTrailingSlashes(path);
    if (!path.empty() && lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (!IsLinkToDirectory(entry)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
        if (unlink(entry.c_str()) != 0) {
            PosixSetLastErrorFromErrno(errno);
            return FALSE;
        }
        return TRUE;
    }
    if (path.empty() || rmdir(path.c_str()) != 0) {
        int err = path.empty() ? ENOENT : errno;
        SetLastError(err == ENOTDIR                        ? ERROR_DIRECTORY
                     : (err == ENOTEMPTY || err == EEXIST) ? ERROR_DIR_NOT_EMPTY
                                                           : PosixPathError(path, err));
        return FALSE;
    }
    return TRUE;
}

// ---- Find -----------------------------------------------------------------------

namespace {

// A search is a list taken whole by FindFirstFileA. FindNextFileA only steps through it, so files
// created or removed meanwhile do not disturb a running search.
class Find : public PosixObject {
public:
    Find() : PosixObject(PosixObjectKind::Find) {}
    std::mutex lock;
    std::vector<WIN32_FIND_DATAA> entries;
    // Index of the entry to return next, guarded by `lock`.
    size_t next = 0;
};

WIN32_FIND_DATAA FindData(const std::string& dir, const std::string& name) {
    WIN32_FIND_DATAA data;
    std::memset(&data, 0, sizeof data);
    struct stat st;
    DWORD attributes;
    if (StatEntry(dir + "/" + name, &st, &attributes)) {
        data.dwFileAttributes = attributes;
        data.ftCreationTime = FileTimeOf(st.st_mtim);
        data.ftLastAccessTime = FileTimeOf(st.st_atim);
        data.ftLastWriteTime = FileTimeOf(st.st_mtim);
        // A link's size is its own, none, as Windows lists a reparse point.
        if (S_ISREG(st.st_mode)) {
            uint64_t size = static_cast<uint64_t>(st.st_size);
            data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
            data.nFileSizeLow = static_cast<DWORD>(size);
        }
    } else {
        data.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    }
    std::snprintf(data.cFileName, sizeof data.cFileName, "%s", name.c_str());
    return data;
}

// Byte order of names folded to lower case; the unfolded bytes break ties.
bool FindOrder(const std::string& a, const std::string& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Only ASCII letters are folded, so the order does not depend on the locale. Folding to
        // lower case puts "_" (0x5F) before every letter, "Z" included.
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y;
    }
    // A name that is the start of another comes first. Names that differ only in case have equal
    // sizes and fall to their bytes, so "README" precedes "readme" and the order stays the same
    // from run to run.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData) {
    if (!fileName || !findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string given = PosixResolveDots(PosixPathFromWin(fileName));
    if (given.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    size_t slash = given.rfind('/');
    std::string pattern = slash == std::string::npos ? given : given.substr(slash + 1);
    std::string dirPart = slash == std::string::npos ? "." : (slash == 0 ? "/" : given.substr(0, slash));
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string dir = PosixResolvePath(dirPart.c_str());
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    auto find = std::make_shared<Find>();
    if (pattern.find_first_of("*?") == std::string::npos) {
        std::string found = PosixLeafName(PosixResolvePath((dir + "/" + pattern).c_str()));
        struct stat entry;
        if (lstat((dir + "/" + found).c_str(), &entry) != 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        find->entries.push_back(FindData(dir, found));
    } else {
        DIR* stream = opendir(dir.c_str());
        if (!stream) {
            PosixSetLastErrorFromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        bool root = dir == "/";
        bool dot = false, dotDot = false;
        std::vector<std::string> names;
        while (struct dirent* entry = readdir(stream)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                if (!root && PosixWildcardMatch(pattern.c_str(), name.c_str())) (name == "." ? dot : dotDot) = true;
                continue;
            }
            if (PosixWildcardMatch(pattern.c_str(), name.c_str())) names.push_back(name);
        }
        closedir(stream);
        std::sort(names.begin(), names.end(), FindOrder);
        if (dotDot) names.insert(names.begin(), "..");
        if (dot) names.insert(names.begin(), ".");
        for (const std::string& name : names) find->entries.push_back(FindData(dir, name));
    }
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = find->entries[0];
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return PosixNewHandle(std::move(find));
}

BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA findData) {
    std::shared_ptr<Find> find = PosixLookupHandleAs<Find>(handle, PosixObjectKind::Find);
    if (!find) return FALSE;
    if (!findData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Threads sharing one search handle each get a different entry.
    std::lock_guard<std::mutex> guard(find->lock);
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findData = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The lookup by kind makes this refuse handles of other objects, and the pointer keeps the
    // search alive while its handle is closed.
    std::shared_ptr<Find> find = PosixLookupHandleAs<Find>(handle, PosixObjectKind::Find);
    if (!find) return FALSE;
    return find->CloseOneHandle();
}

// ---- Moving -----------------------------------------------------------------------

namespace {

// Copies a regular file to `to` (created, or replaced when `replace`) and
// syncs it; for a move across file systems.
bool CopyFileContents(const std::string& from, const std::string& to, bool replace, int* err) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *err = errno;
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0) {
        *err = errno;
        close(in);
        return false;
    }
    std::string temporary = to + ".moving";
    int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        *err = errno;
        close(in);
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) ok = false, *err = errno;
            break;
        }
        int writeErr;
        if (TransferAll(out, true, buffer.data(), static_cast<size_t>(n), -1, &writeErr) != static_cast<size_t>(n)) {
            ok = false;
            *err = writeErr;
            break;
        }
    }
    if (ok && fsync(out) != 0) ok = false, *err = errno;
    close(out);
    close(in);
    if (ok) {
        struct stat existing;
        if (!replace && lstat(to.c_str(), &existing) == 0) {
            ok = false;
            *err = EEXIST;
        } else if (rename(temporary.c_str(), to.c_str()) != 0) {
            ok = false;
            *err = errno;
        }
    }
    if (!ok) unlink(temporary.c_str());
    return ok;
}

// A rename is sure to survive a crash only once the directory that holds the name is synced.
// Failures are ignored, since the move itself has been made.
void SyncDirectory(const std::string& path) {
    int fd = open(PosixParentPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

BOOL MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName ||
        (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    std::string from = PosixResolvePath(existingFileName);
    std::string to = PosixResolvePath(newFileName);
    ShareTable& shares = Shares();
    std::lock_guard<std::mutex> guard(shares.lock);
    struct stat source;
    if (from.empty() || lstat(from.c_str(), &source) != 0) {
        SetLastError(from.empty() ? ERROR_PATH_NOT_FOUND : PosixPathError(from, errno));
        return FALSE;
    }
    if (SharingConflict(shares, KeyOf(source), kAccessDelete, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (to.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat target;
    bool targetExists = lstat(to.c_str(), &target) == 0;
    if (targetExists) {
        if (KeyOf(target) == KeyOf(source)) {
            // The same file under another spelling: a change of case only.
            to = PosixParentPath(to) + "/" + PosixLeafName(PosixResolveDots(PosixPathFromWin(newFileName)));
        } else if (!replace) {
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        } else if (S_ISDIR(target.st_mode) || (S_ISREG(target.st_mode) && IsReadOnlyMode(target.st_mode)) ||
                   IsOpen(shares, KeyOf(target))) {
            // Windows refuses to replace a read-only file, also to an administrator.
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    } else if (errno != ENOENT) {
        SetLastError(PosixPathError(to, errno));
        return FALSE;
    }
    int err = 0;
    // Without MOVEFILE_REPLACE_EXISTING a target that appears meanwhile must not
    // be replaced: RENAME_NOREPLACE where the file system offers it.
    int moved = targetExists || replace ? rename(from.c_str(), to.c_str())
                                        : renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && !targetExists && !replace && (errno == EINVAL || errno == ENOSYS))
        moved = rename(from.c_str(), to.c_str());
    if (moved != 0) {
        err = errno;
        if (err == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(source.st_mode)) {
            if (CopyFileContents(from, to, replace, &err)) {
                // A source that cannot be deleted after the copy stays, and the
                // move succeeds, as Windows documents for MOVEFILE_COPY_ALLOWED.
                unlink(from.c_str());
                err = 0;
            }
        }
    }
    if (err) {
        SetLastError(err == EXDEV                          ? ERROR_NOT_SAME_DEVICE
                     : err == EEXIST                       ? ERROR_ALREADY_EXISTS
                     : (err == EISDIR || err == ENOTEMPTY) ? ERROR_ACCESS_DENIED
                                                           : PosixPathError(to, err));
        return FALSE;
    }
    if (flags & MOVEFILE_WRITE_THROUGH) SyncDirectory(to);
    return TRUE;
}

// With no flags, an existing target is an error and a move to another file system is refused.
BOOL MoveFileA(LPCSTR existingFileName, LPCSTR newFileName) { return MoveFileExA(existingFileName, newFileName, 0); }

namespace {

// Gives the replacement the replaced file's owner and group where the process
// may (only root may give a file away), then its permission bits; the set-id
// bits only where both owner and group were kept, so that a new program never
// runs as a user it did not belong to. False with errno when the bits cannot
// be set.
bool KeepOwnerAndMode(int fd, const struct stat& replaced) {
    struct stat current;
    if (fstat(fd, &current) != 0) return false;
    bool kept = current.st_uid == replaced.st_uid && current.st_gid == replaced.st_gid;
    if (!kept) kept = fchown(fd, replaced.st_uid, replaced.st_gid) == 0;
    const mode_t mode = replaced.st_mode & (kept ? 07777 : 0777);
    return fchmod(fd, mode) == 0;
}

// A hard link of `from` at `backup`, replacing a file there by a rename.
bool LinkBackup(const std::string& from, const std::string& backup) {
    const std::string temporary = backup + ".replacing";
    if (link(from.c_str(), temporary.c_str()) != 0) return false;
    if (rename(temporary.c_str(), backup.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

BOOL ReplaceFileA(LPCSTR replacedFileName, LPCSTR replacementFileName, LPCSTR backupFileName, DWORD flags,
                  LPVOID exclude, LPVOID reserved) {
    if (!replacedFileName || !replacementFileName || exclude || reserved ||
        (flags & ~(REPLACEFILE_WRITE_THROUGH | REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string replaced = PosixResolvePath(replacedFileName);
    const std::string replacement = PosixResolvePath(replacementFileName);
    const std::string backup = backupFileName ? PosixResolvePath(backupFileName) : std::string();
    ShareTable& shares = Shares();
    std::lock_guard<std::mutex> guard(shares.lock);
    struct stat old, fresh;
    for (const std::string* path : {&replaced, &replacement}) {
        if (path->empty() || stat(path->c_str(), path == &replaced ? &old : &fresh) != 0) {
            SetLastError(path->empty() ? ERROR_PATH_NOT_FOUND : PosixPathError(*path, errno));
            return FALSE;
        }
    }
    if (!S_ISREG(old.st_mode) || !S_ISREG(fresh.st_mode) || IsReadOnlyMode(old.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Both files are opened for deleting, sharing everything.
    for (const struct stat* st : {&old, &fresh}) {
        if (SharingConflict(shares, KeyOf(*st), kAccessDelete,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    int fd = open(replacement.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        SetLastError(PosixPathError(replacement, errno));
        return FALSE;
    }
    const bool keptMode = KeepOwnerAndMode(fd, old);
    const int modeErr = errno;
    if (keptMode && (flags & REPLACEFILE_WRITE_THROUGH)) fsync(fd);
    close(fd);
    if (!keptMode) {
        PosixSetLastErrorFromErrno(modeErr);
        return FALSE;
    }
    if (!backup.empty() && !LinkBackup(replaced, backup)) {
        SetLastError(ERROR_UNABLE_TO_REMOVE_REPLACED);
        return FALSE;
    }
    if (rename(replacement.c_str(), replaced.c_str()) != 0) {
        SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
        return FALSE;
    }
    if (flags & REPLACEFILE_WRITE_THROUGH) SyncDirectory(replaced);
    return TRUE;
}
