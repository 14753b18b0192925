// Synchronisation on POSIX: critical sections, events (unnamed and named),
// threads and Sleep.
#include "Posix/Handles.h"
#include "Posix/Win32Errors.h"
#include "Posix/Errors.h"
#include "Posix/Win32Sync.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/file.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#endif
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// ---- Critical sections ------------------------------------------------------

namespace {
thread_local pid_t t_tid = 0;  // GetCurrentThreadId's cache

pid_t CachedThreadId() {
    if (t_tid == 0) t_tid = static_cast<pid_t>(syscall(SYS_gettid));
    return t_tid;
}

HANDLE OwnerTag(pid_t tid) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(static_cast<DWORD>(tid))); }

// Another thread may be entering (and reading the owner) while the owner
// writes it: relaxed atomics, as only the owner's own id can ever compare equal.
bool OwnedBy(LPCRITICAL_SECTION section, HANDLE self) {
    return __atomic_load_n(&section->OwningThread, __ATOMIC_RELAXED) == self;
}

void BecomeOwner(LPCRITICAL_SECTION section, HANDLE self) {
    __atomic_store_n(&section->OwningThread, self, __ATOMIC_RELAXED);
    section->RecursionCount = 1;
}

// While the process has one thread nobody else can enter, so the lock word is
// read and written without a locked instruction, which costs several times the
// rest of an enter and leave; glibc clears the flag before the second thread
// exists, and the thread that creates it is not inside Enter or Leave then.
bool OnlyThread() {
#if __has_include(<sys/single_threaded.h>)
    return __libc_single_threaded;
#else
    return false;
#endif
}

void FutexWait(LONG* word, LONG value) { syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0); }

void FutexWakeOne(LONG* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    section->LockWord = 0;
    section->RecursionCount = 0;
    section->OwningThread = nullptr;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD) {
    InitializeCriticalSection(section);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    const HANDLE self = OwnerTag(CachedThreadId());
    if (OwnedBy(section, self)) {
        ++section->RecursionCount;
        return;
    }
    if (OnlyThread() && section->LockWord == 0) {
        section->LockWord = 1;
        BecomeOwner(section, self);
        return;
    }
    LONG expected = 0;
    if (!__atomic_compare_exchange_n(&section->LockWord, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        // Contended: mark the word "waited for" and sleep until a leave finds
        // the mark and wakes one sleeper, which takes the word marked again
        // since others may still sleep.
        while (__atomic_exchange_n(&section->LockWord, 2, __ATOMIC_ACQUIRE) != 0) FutexWait(&section->LockWord, 2);
    }
    BecomeOwner(section, self);
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    const HANDLE self = OwnerTag(CachedThreadId());
    if (OwnedBy(section, self)) {
        ++section->RecursionCount;
        return TRUE;
    }
    LONG expected = 0;
    if (!__atomic_compare_exchange_n(&section->LockWord, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return FALSE;
    BecomeOwner(section, self);
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (--section->RecursionCount != 0) return;
    __atomic_store_n(&section->OwningThread, nullptr, __ATOMIC_RELAXED);
    if (OnlyThread()) {
        section->LockWord = 0;
        return;
    }
    if (__atomic_exchange_n(&section->LockWord, 0, __ATOMIC_RELEASE) == 2) FutexWakeOne(&section->LockWord);
}

// Nothing is held outside the structure; a section must be left before this.
void DeleteCriticalSection(LPCRITICAL_SECTION) {}

// ---- Waiting ----------------------------------------------------------------

namespace {

typedef std::chrono::steady_clock Clock;

// Waits on `condition` under `lock` until `ready()` holds or `milliseconds`
// have passed (INFINITE: no limit); true when ready.
template <class Ready>
bool WaitFor(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, DWORD milliseconds, Ready ready) {
    if (milliseconds == INFINITE) {
        condition.wait(lock, ready);
        return true;
    }
    return condition.wait_until(lock, Clock::now() + std::chrono::milliseconds(milliseconds), ready);
}

}  // namespace

// ---- Events -----------------------------------------------------------------

namespace {

class Event : public PosixObject {
public:
    Event(bool manualReset, bool initialState)
        : PosixObject(PosixObjectKind::Event), manualReset_(manualReset), signalled_(initialState) {}

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!WaitFor(condition_, lock, milliseconds, [this] { return signalled_; })) return WAIT_TIMEOUT;
        if (!manualReset_) signalled_ = false;
        return WAIT_OBJECT_0;
    }

    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        if (manualReset_)
            condition_.notify_all();
        else
            condition_.notify_one();
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

private:
    const bool manualReset_;
    bool signalled_;
    std::mutex mutex_;
    std::condition_variable condition_;
};

// ---- Named events ----------------------------------------------------------
//
// A name is held across processes by a file per name in the user's private
// runtime directory: every process with a handle to the name keeps a shared
// flock on that file, and the kernel drops the lock when the process ends, even
// by a crash. Whether another process holds a name is asked by trying an
// exclusive lock without waiting. So that the exclusive probe of one process
// never meets the brief exclusive lock of another (which would read as "held"),
// every probe, creation and release runs under an exclusive flock on the
// directory's "guard" file. A release that finds no other holder deletes the
// name's file; a crashed holder's file is reused by the next creator.

const char kEventFilePrefix[] = "event-";

bool IsPrivateDirectory(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// The directory of the name files. Windows keeps names without a prefix per
// session; here the session is the user's: the user's own runtime directory
// "/run/user/<uid>" (which the login manager makes for the user's sessions and
// no one else may enter) when it is a real directory of this user with no
// access for others, else "/tmp/corvane-<uid>". XDG_RUNTIME_DIR is not asked:
// it differs between a user's own programs (su, sudo, ssh, cron, a desktop
// sandbox), and two runners of one user that read it differently both ran.
// QUARRY_EVENT_DIR names another directory of the same kind instead, for
// tests that must not meet the user's own names. The names live in
// "<directory>/corvane", created with mode 0700 and used only when it is a real
// directory of this user with no access for others; otherwise (another user
// squats the name) named events fail with ERROR_ACCESS_DENIED rather than trust
// it. Empty on failure, last error set.
std::string NameDirectory() {
    char session[64];
    std::snprintf(session, sizeof session, "/run/user/%u", static_cast<unsigned>(geteuid()));
    const char* chosen = std::getenv("QUARRY_EVENT_DIR");
    std::string dir;
    if (chosen && chosen[0] == '/' && IsPrivateDirectory(chosen)) {
        dir = std::string(chosen) + "/corvane";
    } else if (IsPrivateDirectory(session)) {
        dir = std::string(session) + "/corvane";
    } else {
        char name[64];
        std::snprintf(name, sizeof name, "/tmp/corvane-%u", static_cast<unsigned>(geteuid()));
        dir = name;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        PosixSetLastErrorFromErrno(errno);
        return std::string();
    }
    if (!IsPrivateDirectory(dir)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::string();
    }
    return dir;
}

// The file name for an event name: letters, digits, blank, '.', '_' and '-'
// stay, every other byte becomes %XX. A long result keeps its first 150
// characters and ends in a 64-bit FNV-1a hash of the whole name, so that it
// stays within NAME_MAX.
std::string NameFileName(const std::string& name) {
    std::string out = kEventFilePrefix;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
            c == '_' || c == '-') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    if (out.size() > 200) {
        uint64_t hash = 0xCBF29CE484222325ull;
        for (unsigned char c : name) hash = (hash ^ c) * 0x100000001B3ull;
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(hash));
        out = out.substr(0, 150) + tail;
    }
    return out;
}

// The exclusive lock on the directory's guard file, held for one probe.
class GuardLock {
public:
    explicit GuardLock(const std::string& dir) {
        fd_ = open((dir + "/guard").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~GuardLock() {
        if (fd_ >= 0) close(fd_);  // closing drops the lock
    }
    GuardLock(const GuardLock&) = delete;
    GuardLock& operator=(const GuardLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool FlockRetry(int fd, int operation) {
    while (flock(fd, operation) != 0)
        if (errno != EINTR) return false;
    return true;
}

// This process's hold on one name: the name file, open with a shared lock.
struct NameHold {
    std::string dir;
    std::string path;
    int fd = -1;
};

// Takes a hold on `name`. `create`: make the name file when it is missing.
// `existed` tells whether another process held the name. False with the last
// error set on failure; without `create`, a name no one holds fails with
// ERROR_FILE_NOT_FOUND.
bool TakeHold(const std::string& name, bool create, NameHold* hold, bool* existed) {
    std::string dir = NameDirectory();
    if (dir.empty()) return false;
    GuardLock guard(dir);
    if (!guard.held()) {
        PosixSetLastErrorFromErrno(errno);
        return false;
    }
    std::string path = dir + "/" + NameFileName(name);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
        if (errno == ENOENT)
            SetLastError(ERROR_FILE_NOT_FOUND);
        else
            PosixSetLastErrorFromErrno(errno);
        return false;
    }
    bool free = FlockRetry(fd, LOCK_EX | LOCK_NB);
    if (!free && errno != EWOULDBLOCK) {
        PosixSetLastErrorFromErrno(errno);
        close(fd);
        return false;
    }
    if (free && !create) {
        // A file left by a holder that has ended: the name is free.
        unlink(path.c_str());
        close(fd);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    // From exclusive (or none) to shared. Other holders have shared locks only,
    // since every exclusive lock is taken under the guard we hold.
    if (!FlockRetry(fd, LOCK_SH)) {
        PosixSetLastErrorFromErrno(errno);
        close(fd);
        return false;
    }
    hold->dir = dir;
    hold->path = path;
    hold->fd = fd;
    *existed = !free;
    return true;
}

void ReleaseHold(NameHold* hold) {
    if (hold->fd < 0) return;
    GuardLock guard(hold->dir);
    if (guard.held() && FlockRetry(hold->fd, LOCK_EX | LOCK_NB)) unlink(hold->path.c_str());
    close(hold->fd);
    hold->fd = -1;
}

class NamedEvent;

// This process's named events by name. Handles of a named event are added and
// dropped under this table's lock, so that a create never meets an event whose
// last handle is being closed.
struct NameTable {
    std::mutex lock;
    std::map<std::string, NamedEvent*> events;
};

NameTable& Names() {
    static NameTable* table = new NameTable;  // leaked: see Handles.cpp
    return *table;
}

class NamedEvent : public Event {
public:
    NamedEvent(bool manualReset, bool initialState, std::string name, NameHold hold)
        : Event(manualReset, initialState), name_(std::move(name)), hold_(std::move(hold)) {}

    BOOL CloseOneHandle() override {
        NameTable& names = Names();
        std::lock_guard<std::mutex> guard(names.lock);
        int left = PosixDropHandle(this);
        if (left < 0) {
            PosixSetInvalidHandleError();
            return FALSE;
        }
        if (left == 0) {
            names.events.erase(name_);
            ReleaseHold(&hold_);
        }
        return TRUE;
    }

private:
    const std::string name_;
    NameHold hold_;
};

// The name as the table keys it, or false with the last error set for a name
// Windows refuses. "Local\" is the session's namespace, which names without a
// prefix are in too; "Global\" is kept apart.
bool NormaliseName(const char* name, std::string* key) {
    std::string text = name;
    if (text.compare(0, 6, "Local\\") == 0) text.erase(0, 6);
    std::string rest = text.compare(0, 7, "Global\\") == 0 ? text.substr(7) : text;
    if (rest.find('\\') != std::string::npos) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (text.size() >= MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    *key = text;
    return true;
}

// A new handle to this process's event of that name, or null when there is none.
HANDLE ExistingNamedEvent(NameTable& names, const std::string& key) {
    auto it = names.events.find(key);
    if (it == names.events.end() || !PosixAddHandle(it->second)) return nullptr;
    return it->second;
}

HANDLE NewNamedEvent(NameTable& names, const std::string& key, bool manualReset, bool initialState, NameHold hold) {
    auto event = std::make_shared<NamedEvent>(manualReset, initialState, key, std::move(hold));
    names.events[key] = event.get();
    return PosixNewHandle(std::move(event));
}

}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
    if (!name || !name[0]) {
        HANDLE handle = PosixNewHandle(std::make_shared<Event>(manualReset != FALSE, initialState != FALSE));
        SetLastError(ERROR_SUCCESS);
        return handle;
    }
    std::string key;
    if (!NormaliseName(name, &key)) return nullptr;
    NameTable& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    if (HANDLE handle = ExistingNamedEvent(names, key)) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    NameHold hold;
    bool existed = false;
    if (!TakeHold(key, true, &hold, &existed)) return nullptr;
    HANDLE handle = NewNamedEvent(names, key, manualReset != FALSE, initialState != FALSE, std::move(hold));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string key;
    if (!NormaliseName(name, &key)) return nullptr;
    NameTable& names = Names();
    std::lock_guard<std::mutex> guard(names.lock);
    if (HANDLE handle = ExistingNamedEvent(names, key)) return handle;
    NameHold hold;
    bool existed = false;
    if (!TakeHold(key, false, &hold, &existed)) return nullptr;
    // Held by another process: this process gets an event of its own under the
    // name (signals do not cross processes), not signalled, auto-reset.
    return NewNamedEvent(names, key, false, false, std::move(hold));
}

BOOL SetEvent(HANDLE handle) {
    std::shared_ptr<Event> event = PosixLookupHandleAs<Event>(handle, PosixObjectKind::Event);
    if (!event) return FALSE;
    event->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
    std::shared_ptr<Event> event = PosixLookupHandleAs<Event>(handle, PosixObjectKind::Event);
    if (!event) return FALSE;
    event->Reset();
    return TRUE;
}

// ---- Threads ----------------------------------------------------------------

namespace {

bool IsPriorityLevel(int level) {
    return level == THREAD_PRIORITY_IDLE || level == THREAD_PRIORITY_TIME_CRITICAL ||
           (level >= THREAD_PRIORITY_LOWEST && level <= THREAD_PRIORITY_HIGHEST);
}

// The nice value of the process when the layer first needed it: the value that
// THREAD_PRIORITY_NORMAL stands for.
int BaseNice() {
    static const int base = [] {
        errno = 0;
        int value = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
        return errno ? 0 : value;
    }();
    return base;
}

int NiceForLevel(int level) {
    if (level == THREAD_PRIORITY_IDLE) return 19;
    if (level == THREAD_PRIORITY_TIME_CRITICAL) return -20;
    int nice = BaseNice() - 5 * level;
    return nice < -20 ? -20 : (nice > 19 ? 19 : nice);
}

// Sets the nice value of thread `tid`. Refusals to raise the priority (no
// CAP_SYS_NICE, RLIMIT_NICE too low) and a thread that has already ended are no
// failures: the level stays recorded (see Win32Sync.h).
void ApplyNice(pid_t tid, int level) { setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceForLevel(level)); }

class Thread : public PosixObject {
public:
    Thread() : PosixObject(PosixObjectKind::Thread) {}

    DWORD Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> lock(mutex_);
        return WaitFor(condition_, lock, milliseconds, [this] { return finished_; }) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    std::mutex mutex_;
    std::condition_variable condition_;
    pid_t tid_ = 0;  // set by the thread as it starts
    bool suspended_ = false;
    bool finished_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    std::atomic<int> level_{THREAD_PRIORITY_NORMAL};
};

thread_local Thread* t_self = nullptr;              // threads made by CreateThread
thread_local int t_level = THREAD_PRIORITY_NORMAL;  // other threads (main)

struct ThreadStart {
    std::shared_ptr<Thread> thread;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
};

void* ThreadMain(void* argument) {
    ThreadStart* start = static_cast<ThreadStart*>(argument);
    std::shared_ptr<Thread> thread = std::move(start->thread);
    LPTHREAD_START_ROUTINE routine = start->start;
    LPVOID parameter = start->parameter;
    delete start;

    t_self = thread.get();
    pid_t tid = static_cast<pid_t>(GetCurrentThreadId());
    // A new thread starts at normal priority, whatever its creator's was.
    if (getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) != BaseNice()) ApplyNice(tid, THREAD_PRIORITY_NORMAL);
    {
        std::unique_lock<std::mutex> lock(thread->mutex_);
        thread->tid_ = tid;
        thread->condition_.notify_all();
        thread->condition_.wait(lock, [&] { return !thread->suspended_; });
    }
    DWORD code = routine(parameter);
    {
        std::lock_guard<std::mutex> lock(thread->mutex_);
        thread->exitCode_ = code;
        thread->finished_ = true;
        thread->condition_.notify_all();
    }
    return nullptr;
}

// A child made by fork runs on a thread of its own id: drop the cached one.
void ForgetThreadId() { t_tid = 0; }
const int g_atForkRegistered = pthread_atfork(nullptr, nullptr, ForgetThreadId);

}  // namespace

DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(CachedThreadId()); }

HANDLE GetCurrentThread(void) { return POSIX_CURRENT_THREAD_HANDLE; }

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    if (!start || (creationFlags & ~(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    thread->suspended_ = (creationFlags & CREATE_SUSPENDED) != 0;

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = (stackSize + page - 1) / page * page;
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attributes, size);
    }
    ThreadStart* block = new ThreadStart{thread, start, parameter};
    pthread_t id;
    int err = pthread_create(&id, &attributes, ThreadMain, block);
    pthread_attr_destroy(&attributes);
    if (err != 0) {
        delete block;
        SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : PosixErrorFromErrno(err));
        return nullptr;
    }
    // Wait until the thread knows its id, so that it can be handed out and the
    // thread's priority set through the handle at once.
    {
        std::unique_lock<std::mutex> lock(thread->mutex_);
        thread->condition_.wait(lock, [&] { return thread->tid_ != 0; });
    }
    if (threadId) *threadId = static_cast<DWORD>(thread->tid_);
    return PosixNewHandle(thread);
}

DWORD ResumeThread(HANDLE handle) {
    std::shared_ptr<Thread> thread = PosixLookupHandleAs<Thread>(handle, PosixObjectKind::Thread);
    if (!thread) return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> lock(thread->mutex_);
    if (!thread->suspended_) return 0;
    thread->suspended_ = false;
    thread->condition_.notify_all();
    return 1;
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
    if (handle == POSIX_CURRENT_THREAD_HANDLE) {
        if (!IsPriorityLevel(priority)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (t_self)
            t_self->level_ = priority;
        else
            t_level = priority;
        ApplyNice(static_cast<pid_t>(GetCurrentThreadId()), priority);
        return TRUE;
    }
    std::shared_ptr<Thread> thread = PosixLookupHandleAs<Thread>(handle, PosixObjectKind::Thread);
    if (!thread) return FALSE;
    if (!IsPriorityLevel(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    thread->level_ = priority;
    std::lock_guard<std::mutex> lock(thread->mutex_);
    if (!thread->finished_) ApplyNice(thread->tid_, priority);
    return TRUE;
}

int GetThreadPriority(HANDLE handle) {
    if (handle == POSIX_CURRENT_THREAD_HANDLE) return t_self ? t_self->level_.load() : t_level;
    std::shared_ptr<Thread> thread = PosixLookupHandleAs<Thread>(handle, PosixObjectKind::Thread);
    if (!thread) return THREAD_PRIORITY_ERROR_RETURN;
    return thread->level_;
}

BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    std::shared_ptr<Thread> thread = PosixLookupHandleAs<Thread>(handle, PosixObjectKind::Thread);
    if (!thread) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(thread->mutex_);
    *exitCode = thread->finished_ ? thread->exitCode_ : STILL_ACTIVE;
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    struct timespec left;
    left.tv_sec = static_cast<time_t>(milliseconds / 1000);
    left.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}
