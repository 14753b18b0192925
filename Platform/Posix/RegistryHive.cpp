// Where the hive files live, and their storage: the kept parse of each, and the
// locked, crash-safe rewrite. Their text is Posix/RegistryHiveText.cpp's.
#include "Posix/RegistryHive.h"
#include "Posix/Errors.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace posix_registry {

namespace {

std::atomic<WriteHook> g_writeHook{nullptr};

void CallHook(const char* point) {
    WriteHook hook = g_writeHook.load();
    if (hook) hook(point);
}

// Owns a file descriptor for the length of a function.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

LONG FromErrno(int err) { return static_cast<LONG>(PosixErrorFromErrno(err)); }

// Creates `dir` and any missing parent, each new one with `mode`.
LONG MakeDirs(const std::string& dir, mode_t mode) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : FromErrno(ENOTDIR);
    // Starts at 1 so that the leading slash of an absolute path is not taken for a directory to
    // make. For /a/b this calls mkdir on /a and then on /a/b. EEXIST is no error, since a parent
    // may be there already or another process may have just made it.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return FromErrno(errno);
    }
    return ERROR_SUCCESS;
}

bool WriteFully(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string TempPrefix(const Place& place) { return BaseName(place.file) + ".tmp."; }

// Only a writer holding the lock makes temporary files, so any found while we
// hold it were left by a writer that died.
void RemoveStaleTemps(const Place& place) {
    DIR* d = opendir(place.dir.c_str());
    if (!d) return;
    std::string prefix = TempPrefix(place);
    while (struct dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

LONG WriteHive(const Place& place, const std::string& text, mode_t mode) {
    // The temporary file lies in the hive's own directory because rename works only within one
    // file system, where it replaces the old file in one step.
    std::string temp = place.dir + "/" + TempPrefix(place) + "XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    // Removes the temporary file on each early return. The return value is computed from errno
    // before this destructor runs, so close and unlink cannot spoil it.
    struct Cleanup {
        int fd;
        const char* path;
        bool done = false;
        ~Cleanup() {
            if (fd >= 0) close(fd);
            if (!done) unlink(path);
        }
    } cleanup{fd, name.data()};

    // mkostemp creates the file with mode 0600. The wanted mode is set before the rename, so that
    // readers find the hive with its final mode from the start; fchmod is not subject to the
    // umask.
    if (fchmod(fd, mode) != 0) return FromErrno(errno);
    size_t half = text.size() / 2;
    if (!WriteFully(fd, text.data(), half)) return FromErrno(errno);
    CallHook("temp-half");
    if (!WriteFully(fd, text.data() + half, text.size() - half)) return FromErrno(errno);
    // The data must be on disk before the real name points to it. Without this, a crash after the
    // rename could leave an empty or partial hive under that name.
    if (fsync(fd) != 0) return FromErrno(errno);
    // Ownership is given up before close is called: Linux releases the descriptor even when close
    // reports an error, and a second close in Cleanup could hit a file that another thread has
    // just opened under the same number.
    cleanup.fd = -1;
    if (close(fd) != 0) return FromErrno(errno);
    CallHook("temp-synced");
    if (rename(name.data(), place.file.c_str()) != 0) return FromErrno(errno);
    cleanup.done = true;
    CallHook("renamed");
    // The rename itself reaches the disk with the directory.
    Fd dir(open(place.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) fsync(dir.fd);
    return ERROR_SUCCESS;
}

}  // namespace

// The place is worked out on each call, so a change of the environment takes effect at the next
// Load or Update. The override directory serves both hives; without it the machine hive has one
// fixed directory and the user hive lies under the user's configuration directory.
Place HivePlace(Hive hive) {
    Place place;
    const char* file = hive == kCurrentUser ? "user.reg" : "machine.reg";
    const char* dir = std::getenv("QUARRY_REGISTRY_DIR");
    if (dir && *dir) {
        place.dir = dir;
        while (place.dir.size() > 1 && place.dir.back() == '/') place.dir.pop_back();
        place.perUser = true;
    } else if (hive == kLocalMachine) {
        place.dir = "/etc/corvane";
    } else {
        // Relative values of XDG_CONFIG_HOME are ignored, as the base directory
        // rules ask.
        const char* config = std::getenv("XDG_CONFIG_HOME");
        if (config && config[0] == '/') {
            place.dir = config;
        } else {
            const char* home = std::getenv("HOME");
            std::string homeDir = home && *home ? home : "";
            if (homeDir.empty()) {
                struct passwd pw;
                struct passwd* found = nullptr;
                char buffer[4096];
                // getpwuid_r returns 0 with found null when the user has no entry, so both are
                // tested. The strings of pw lie in buffer, so pw_dir is copied while buffer is
                // still alive.
                if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
                    homeDir = found->pw_dir;
            }
            place.dir = homeDir + "/.config";
        }
        while (place.dir.size() > 1 && place.dir.back() == '/') place.dir.pop_back();
        place.dir += "/corvane";
        place.perUser = true;
    }
    place.file = place.dir + "/" + file;
    return place;
}

namespace {

// What a hive file was when it was parsed: the same file (a rewrite is a new
// file renamed into place), the same size, the same modification and change
// times.
struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0, changed = 0;  // nanoseconds
    mode_t mode = 0;

    // mode is left out of the comparison; a chmod moves the change time anyway. It is kept for
    // Update, which gives the rewritten file the mode of the old one.
    bool operator==(const Stamp& o) const {
        return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
               modified == o.modified && changed == o.changed;
    }
};

Stamp StampOf(const struct stat& st) {
    Stamp s;
    s.exists = true;
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    s.changed = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    s.mode = st.st_mode & 07777;
    return s;
}

// The file's stamp now; ERROR_SUCCESS with `exists` false when there is none.
LONG StampNow(const std::string& path, Stamp& out) {
    out = Stamp();
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : FromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    out = StampOf(st);
    return ERROR_SUCCESS;
}

// A file's times come from a clock that ticks in steps (a few milliseconds on
// Linux file systems): an edit in place in the same step as a read, keeping
// the size, would keep the stamp too. A parse made less than this long after
// the file's modification is therefore not trusted: the next call parses again.
constexpr long long kStampStepNs = 100000000;  // 100 ms

long long NowNs() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The last parse of each hive, for the file it was read from (the place
// follows the environment, which tests change).
struct Cached {
    std::string file;
    Stamp stamp;
    HiveRef data;  // null: the file could not be parsed
    bool valid = false;
};

Cached Entry(const std::string& file, const Stamp& stamp, HiveRef data, long long readAt) {
    // For a file modified at 5.00 s, a read begun at 5.05 s gives an entry that is not valid and
    // one begun at 5.10 s gives a valid one. A modification time in the future keeps the entry
    // invalid too.
    return Cached{file, stamp, std::move(data), stamp.modified + kStampStepNs <= readAt};
}

struct Cache {
    std::mutex lock;
    Cached hives[2];
};

// Never destroyed: the registry is read during static termination too.
Cache& TheCache() {
    static Cache* cache = new Cache;
    return *cache;
}

const HiveRef& EmptyHive() {
    static const HiveRef* empty = new HiveRef(std::make_shared<const HiveData>());
    return *empty;
}

// Reads and parses the file now at `file`, with the stamp of what was read.
LONG ReadAndParse(const std::string& file, Hive hive, HiveRef& out, Stamp& stamp) {
    stamp = Stamp();
    Fd f(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno != ENOENT) return FromErrno(errno);
        out = EmptyHive();
        return ERROR_SUCCESS;
    }
    struct stat st;
    // fstat asks about the open file and not the name, so a rename in the meantime cannot pair
    // this text with the stamp of another file.
    if (fstat(f.fd, &st) != 0) return FromErrno(errno);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(f.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FromErrno(errno);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    // A file that grew or changed while it was read is stamped as it is now,
    // which the text may not match: stamp it as never seen, so that the next
    // call reads it again.
    struct stat after;
    if (fstat(f.fd, &after) == 0 && StampOf(after) == StampOf(st)) stamp = StampOf(st);
    auto data = std::make_shared<HiveData>();
    if (!Parse(text, hive, *data, nullptr, nullptr)) {
        out = nullptr;
        return ERROR_REGISTRY_CORRUPT;
    }
    out = std::move(data);
    return ERROR_SUCCESS;
}

// The hive at `file` as it is now: the kept parse while the file is unchanged,
// else a fresh one, which is kept in its place.
LONG LoadAt(Hive hive, const std::string& file, HiveRef& out, Stamp* stampOut) {
    Stamp now;
    LONG r = StampNow(file, now);
    if (r != ERROR_SUCCESS) return r;
    if (stampOut) *stampOut = now;
    if (!now.exists) {
        out = EmptyHive();
        return ERROR_SUCCESS;
    }
    Cache& cache = TheCache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        const Cached& c = cache.hives[hive];
        if (c.valid && c.file == file && c.stamp == now) {
            out = c.data;
            return out ? ERROR_SUCCESS : ERROR_REGISTRY_CORRUPT;
        }
    }
    Stamp read;
    // Taken before the read begins: a later time would make the modification look older than it
    // was when the bytes were read.
    const long long readAt = NowNs();
    r = ReadAndParse(file, hive, out, read);
    if (r != ERROR_SUCCESS && r != ERROR_REGISTRY_CORRUPT) return r;
    if (read.exists) {
        if (stampOut) *stampOut = read;
        std::lock_guard<std::mutex> guard(cache.lock);
        cache.hives[hive] = Entry(file, read, r == ERROR_SUCCESS ? out : nullptr, readAt);
    }
    return r;
}

// After a rewrite under the lock: the new hive is what the file now holds.
void Remember(Hive hive, const std::string& file, HiveRef data) {
    Stamp now;
    const long long readAt = NowNs();
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    // A file modified less than 100 ms before readAt, as after a quick rewrite, gets an entry that
    // is not valid, and the next Load parses it again. If the file cannot be found, the old entry
    // is dropped.
    if (StampNow(file, now) == ERROR_SUCCESS && now.exists)
        cache.hives[hive] = Entry(file, now, std::move(data), readAt);
    else
        cache.hives[hive].valid = false;
}

}  // namespace

LONG Load(Hive hive, HiveRef& out) { return LoadAt(hive, HivePlace(hive).file, out, nullptr); }

LONG Load(Hive hive, HiveData& out) {
    HiveRef data;
    const LONG r = Load(hive, data);
    if (r == ERROR_SUCCESS) out = *data;
    return r;
}

// change runs with the lock held and must not call Update for the same hive: that call would open
// the lock file a second time and wait forever for the first. If change returns an error or leaves
// changed false, nothing is written.
LONG Update(Hive hive, const ChangeFn& change) {
    Place place = HivePlace(hive);
    LONG r = MakeDirs(place.dir, place.perUser ? 0700 : 0755);
    if (r != ERROR_SUCCESS) return r;

    // Owner-only, so that another user cannot take the lock and stall writers.
    Fd lock(open((place.file + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0) return FromErrno(errno);
    // The lock is on a file of its own, because the rename puts a new file in the hive's place and
    // a lock on the old one would not hold off a writer that opens the new one. A signal can
    // interrupt the wait, hence the loop. The lock is released when its descriptor is closed at
    // the end of the function.
    while (flock(lock.fd, LOCK_EX) != 0)
        if (errno != EINTR) return FromErrno(errno);
    RemoveStaleTemps(place);

    // Under the lock no other writer can change the file: what it holds now
    // is what the change applies to.
    HiveRef current;
    Stamp stamp;
    r = LoadAt(hive, place.file, current, &stamp);
    // A hive that does not parse stops the update here, so its file is not replaced by one that
    // lacks its contents.
    if (r != ERROR_SUCCESS) return r;
    // A new user hive is private; the machine hive is for every user to read.
    const mode_t mode = stamp.exists ? stamp.mode : hive == kCurrentUser ? 0600 : 0644;
    // The loaded hive is shared with the cache and with callers that hold a HiveRef, so the change
    // is made on a copy, and readers keep the state they loaded.
    auto data = std::make_shared<HiveData>(*current);

    bool changed = false;
    r = change(*data, changed);
    if (r != ERROR_SUCCESS || !changed) return r;
    r = WriteHive(place, Format(*data, hive), mode);
    if (r == ERROR_SUCCESS) Remember(hive, place.file, std::move(data));
    return r;
}

void SetWriteHook(WriteHook hook) { g_writeHook.store(hook); }

}  // namespace posix_registry
