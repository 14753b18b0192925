// Whole-file replacement for the tools: the archives kxa writes and signs, the
// key blobs it makes, and the files it extracts. Standard C++ with the few
// system calls it needs, so that the fixture makers built on the build host
// can take it alone.
#include "ArchiveWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kxa {

namespace {

namespace fs = std::filesystem;

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// A new file beside target, made exclusively (never an existing file or a
// link planted under the same name). -1 with errno set when it cannot be.
// The names come from one generator seeded once a thread: the exclusive
// creation, not the name, is what keeps a planted file out, and a seed per
// file cost more than writing a small one.
int CreateTemporary(const fs::path& target, fs::path& temp) {
    thread_local std::mt19937 names{std::random_device{}()};
    for (int attempt = 0; attempt < 8; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".kxa-tmp%08x", (unsigned)names());
        temp = target;
        temp += suffix;
#ifdef _WIN32
        int fd = _open(temp.string().c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        size_t chunk = std::min<size_t>(bytes.size() - done, 1u << 30);
#ifdef _WIN32
        int n = _write(fd, bytes.data() + done, (unsigned)chunk);
#else
        ssize_t n = write(fd, bytes.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += (size_t)n;
    }
    return true;
}

bool SyncDescriptor(int fd) {
#ifdef _WIN32
    return _commit(fd) == 0;
#else
    return fsync(fd) == 0;
#endif
}

int CloseDescriptor(int fd) {
#ifdef _WIN32
    return _close(fd);
#else
    return close(fd);
#endif
}

// The replaced file's permissions and, where the process may, its owner (not
// those of a link's target: the link itself is what gets replaced), or those
// of modeFrom; as Windows' ReplaceFile keeps a file's attributes. On POSIX
// the set-user and set-group bits go over only with the owner: new content
// never runs as someone its owner was not.
void CopyMode(const fs::path& temp, const fs::path& target, const std::string& modeFrom) {
#ifdef _WIN32
    std::error_code ec;
    fs::file_status mode = modeFrom.empty() ? fs::symlink_status(target, ec) : fs::status(fs::path(modeFrom), ec);
    if (!ec && fs::is_regular_file(mode)) fs::permissions(temp, mode.permissions(), ec);
#else
    struct stat from;
    int found = modeFrom.empty() ? lstat(target.c_str(), &from) : stat(modeFrom.c_str(), &from);
    if (found != 0 || !S_ISREG(from.st_mode)) return;
    struct stat made;
    bool owned = lstat(temp.c_str(), &made) == 0 && made.st_uid == from.st_uid && made.st_gid == from.st_gid;
    if (!owned) owned = lchown(temp.c_str(), from.st_uid, from.st_gid) == 0;
    chmod(temp.c_str(), from.st_mode & (owned ? 07777 : 0777));
#endif
}

// Writes bytes to a new temporary file beside path; with sync, also to disk.
bool WriteTemporary(const std::string& path, std::span<const uint8_t> bytes, bool sync, fs::path& temp,
                    std::string* error) {
    int fd = CreateTemporary(fs::path(path), temp);
    if (fd < 0) return Fail(error, "cannot write " + path + ": " + std::strerror(errno));
    bool written = WriteAll(fd, bytes) && (!sync || SyncDescriptor(fd));
    int saved = errno;
    written = CloseDescriptor(fd) == 0 && written;
    if (!written) {
        std::error_code ec;
        fs::remove(temp, ec);
        return Fail(error, "cannot write " + path + ": " + std::strerror(saved ? saved : errno));
    }
    return true;
}

bool RenameOver(const fs::path& temp, const std::string& path, std::string* error) {
    std::error_code ec;
    fs::rename(temp, fs::path(path), ec);
    if (!ec) return true;
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Fail(error, "cannot replace " + path + ": " + ec.message());
}

}  // namespace

bool SeekFile(FILE* file, uint64_t at) {
#ifdef _WIN32
    return _fseeki64(file, (int64_t)at, SEEK_SET) == 0;
#else
    return fseeko(file, (off_t)at, SEEK_SET) == 0;
#endif
}

bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes, std::string* error,
                     const std::string& modeFrom) {
    fs::path temp;
    if (!WriteTemporary(path, bytes, true, temp, error)) return false;
    // The new file keeps the permissions of what it replaces (an executable
    // stays executable), or takes those of modeFrom.
    CopyMode(temp, fs::path(path), modeFrom);
    return RenameOver(temp, path, error);
}

ReplacementFile::~ReplacementFile() {
    if (!file_) return;
    std::fclose(file_);
    std::error_code ec;
    fs::remove(temp_, ec);
}

bool ReplacementFile::Open(const std::string& path, std::string* error) {
    fs::path temp;
    int fd = CreateTemporary(fs::path(path), temp);
    if (fd < 0) return Fail(error, "cannot write " + path + ": " + std::strerror(errno));
#ifdef _WIN32
    file_ = _fdopen(fd, "wb");
#else
    file_ = fdopen(fd, "wb");
#endif
    if (!file_) {
        CloseDescriptor(fd);
        std::error_code ec;
        fs::remove(temp, ec);
        return Fail(error, "cannot write " + path + ": " + std::strerror(errno));
    }
    path_ = path;
    temp_ = temp.string();
    return true;
}

bool ReplacementFile::Commit(const std::string& modeFrom, std::string* error) {
    FILE* file = file_;
    file_ = nullptr;
    bool written = std::fflush(file) == 0 && SyncDescriptor(fileno(file));
    int saved = errno;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        std::error_code ec;
        fs::remove(temp_, ec);
        return Fail(error, "cannot write " + path_ + ": " + std::strerror(saved ? saved : errno));
    }
    CopyMode(fs::path(temp_), fs::path(path_), modeFrom);
    return RenameOver(fs::path(temp_), path_, error);
}

StagedFiles::~StagedFiles() {
    Discard();
    std::error_code ec;
    for (const Staged& file : staged_) fs::remove(file.temp, ec);
}

bool StagedFiles::Stage(const std::string& path, std::span<const uint8_t> bytes, std::string* error) {
    return Begin(path, error) && Write(bytes, error) && Finish(error);
}

bool StagedFiles::Begin(const std::string& path, std::string* error) {
    Discard();
    fs::path temp;
    fd_ = CreateTemporary(fs::path(path), temp);
    if (fd_ < 0) return Fail(error, "cannot write " + path + ": " + std::strerror(errno));
    open_ = {temp.string(), path};
    return true;
}

bool StagedFiles::Write(std::span<const uint8_t> bytes, std::string* error) {
    if (WriteAll(fd_, bytes)) return true;
    std::string message = "cannot write " + open_.target + ": " + std::strerror(errno);
    Discard();
    return Fail(error, message);
}

bool StagedFiles::Finish(std::string* error) {
    int fd = fd_;
    fd_ = -1;
    if (CloseDescriptor(fd) != 0) {
        std::string message = "cannot write " + open_.target + ": " + std::strerror(errno);
        std::error_code ec;
        fs::remove(open_.temp, ec);
        return Fail(error, message);
    }
    CopyMode(fs::path(open_.temp), fs::path(open_.target), {});
    staged_.push_back(open_);
    return true;
}

void StagedFiles::Discard() {
    if (fd_ < 0) return;
    CloseDescriptor(fd_);
    fd_ = -1;
    std::error_code ec;
    fs::remove(open_.temp, ec);
}

// One sync for all the data before any rename, so that no name ever points at
// data that is not yet on disk; one more after, so that the renames last. On
// Linux a file system sync is one journal commit where a sync per file is one
// each; elsewhere the files are synced one by one.
bool StagedFiles::Commit(std::vector<std::string>* errors) {
    bool ok = true;
    auto report = [&](const std::string& message) {
        ok = false;
        if (errors) errors->push_back(message);
    };
    std::set<std::string> directories;
    for (const Staged& file : staged_) directories.insert(fs::path(file.target).parent_path().string());
    auto syncAll = [&](bool files) {
#if defined(__linux__)
        (void)files;
        for (const std::string& dir : directories) {
            int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            // One directory's file system stands for all: syncfs is per file system.
            bool synced = syncfs(fd) == 0;
            close(fd);
            if (synced) return true;
        }
        return false;
#else
        if (!files) return true;
        for (const Staged& file : staged_) {
#ifdef _WIN32
            int fd = _open(file.temp.c_str(), _O_RDWR | _O_BINARY);
#else
            int fd = open(file.temp.c_str(), O_RDONLY | O_CLOEXEC);
#endif
            if (fd < 0 || !SyncDescriptor(fd)) {
                if (fd >= 0) CloseDescriptor(fd);
                return false;
            }
            CloseDescriptor(fd);
        }
        return true;
#endif
    };
    if (!syncAll(true)) {
        report("cannot write the extracted files to disk: " + std::string(std::strerror(errno)));
        return false;  // the destructor removes the temporaries; nothing was replaced
    }
    std::vector<Staged> staged = std::move(staged_);
    staged_.clear();
    for (const Staged& file : staged) {
        std::string error;
        if (!RenameOver(fs::path(file.temp), file.target, &error)) report(error);
    }
    if (!syncAll(false)) report("cannot write the directories to disk: " + std::string(std::strerror(errno)));
    return ok;
}

}  // namespace kxa
