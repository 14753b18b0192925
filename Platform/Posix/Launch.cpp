// Started programs on POSIX: CreateProcessA over posix_spawn, and the process
// and thread handles of the programs it starts.
//
// A started program is followed through a pidfd: waits poll it, so a time-out
// is real, and the program is reaped through it (waitid P_PIDFD), so no call
// here ever reaps or disturbs another child of the caller, and no SIGCHLD
// handler is needed. The program is reaped by the first call that sees it
// ended; when its last handle is closed while it still runs, a detached thread
// waits for it, so no zombie is left behind.
#include "Posix/Win32Process.h"
#include "Posix/Process.h"
#include "Posix/Handles.h"
#include "Posix/Paths.h"
#include "Posix/Win32Errors.h"
#include "Posix/Errors.h"
#include "Posix/Win32Sync.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// ---- Command lines ------------------------------------------------------------

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The arguments of a Windows command line, by the rules of the Windows C
// run-time library, so that a program started here sees the arguments a
// Windows program would. The first argument is the program name: quotes only
// group, backslashes are plain, and it ends at the first blank outside quotes.
// In the others a run of backslashes is plain unless a quote follows: then 2n
// backslashes give n and the quote opens or closes a quoted run, 2n+1 give n
// and a literal quote; "" inside a quoted run is a literal quote and the run
// goes on. Blanks outside quoted runs separate arguments.
std::vector<std::string> SplitCommandLine(const char* line) {
    std::vector<std::string> args;
    const char* p = line;
    std::string name;
    bool quoted = false;
    for (; *p && (quoted || !IsBlank(*p)); ++p) {
        if (*p == '"')
            quoted = !quoted;
        else
            name += *p;
    }
    args.push_back(name);

    for (;;) {
        while (IsBlank(*p)) ++p;
        if (!*p) break;
        std::string arg;
        quoted = false;
        for (;;) {
            size_t slashes = 0;
            while (*p == '\\') {
                ++p;
                ++slashes;
            }
            bool literal = true;
            if (*p == '"') {
                if (slashes % 2 == 0) {
                    if (quoted && p[1] == '"') {
                        ++p;
                    } else {
                        literal = false;
                        quoted = !quoted;
                    }
                }
                slashes /= 2;
            }
            arg.append(slashes, '\\');
            if (!*p || (!quoted && IsBlank(*p))) break;
            if (literal) arg += *p;
            ++p;
        }
        args.push_back(arg);
    }
    return args;
}

// A Windows environment block: NUL-terminated "NAME=value" strings, ended by an
// empty one.
std::vector<std::string> SplitEnvironment(const char* block) {
    std::vector<std::string> variables;
    for (const char* p = block; *p; p += std::strlen(p) + 1) variables.emplace_back(p);
    return variables;
}

// ---- Finding the program ------------------------------------------------------

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// `name` in the first absolute directory of the caller's PATH that holds it as
// an executable file, or "". Empty and relative entries are skipped: they name
// the working directory, where no program is looked for.
std::string FindOnPath(const std::string& name) {
    const char* path = getenv("PATH");
    if (!path) return "";
    std::string list(path);
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty() && dir[0] == '/') {
            std::string candidate = dir + "/" + name;
            if (IsExecutableFile(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// How a program file is run: directly, or as a Windows program through wine.
// False with the last error set when it cannot be run.
bool ClassifyProgram(const std::string& path, bool* windowsProgram) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        SetLastError(PosixPathError(path, errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);  // a directory, a device, a FIFO
        return false;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(PosixPathError(path, errno));
        return false;
    }
    char magic[2] = {0, 0};
    ssize_t got = pread(fd, magic, sizeof magic, 0);
    close(fd);
    *windowsProgram = got == 2 && magic[0] == 'M' && magic[1] == 'Z';
    // A Windows program needs only to be readable: wine loads it. Anything
    // else is run by the kernel, which needs the execute permission.
    if (!*windowsProgram && access(path.c_str(), X_OK) != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

// An absolute host path: posix_spawn changes to the new program's directory
// before it executes the program, while a Windows caller names the program
// relative to its own.
std::string Absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* cwd = getcwd(nullptr, 0);
    if (!cwd) return path;
    std::string absolute = std::string(cwd) + "/" + path;
    free(cwd);
    return absolute;
}

// ---- Started programs -----------------------------------------------------------

int OpenPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// What the process handle and the thread handle of one started program share.
class Child {
public:
    Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

    // The last handle is gone. A program that still runs is left to a thread of
    // its own that waits for its end, so that it is reaped all the same.
    ~Child() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (ReapLocked()) {
                if (pidfd_ >= 0) close(pidfd_);
                return;
            }
        }
        pid_t pid = pid_;
        int pidfd = pidfd_;
        try {
            std::thread([pid, pidfd] {
                siginfo_t info;
                while ((pidfd >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED)
                                   : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED)) != 0 &&
                       errno == EINTR) {}
                if (pidfd >= 0) close(pidfd);
            }).detach();
        } catch (...) {
            // No thread to spare: the program stays a zombie until this
            // process ends, which is all that is left to do.
        }
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    DWORD Wait(DWORD milliseconds) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            if (Ended()) return WAIT_OBJECT_0;
            int slice = -1;
            if (milliseconds != INFINITE) {
                long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return WAIT_TIMEOUT;
                slice = left > INT_MAX ? INT_MAX : static_cast<int>(left);
            }
            if (pidfd_ < 0) {
                // A kernel without pidfds: look again every few milliseconds.
                usleep(static_cast<useconds_t>(slice < 0 || slice > 5 ? 5000 : slice * 1000));
                continue;
            }
            struct pollfd ready = {pidfd_, POLLIN, 0};
            if (poll(&ready, 1, slice) < 0 && errno != EINTR) {
                PosixSetLastErrorFromErrno(errno);
                return WAIT_FAILED;
            }
        }
    }

    bool Ended() {
        std::lock_guard<std::mutex> hold(lock_);
        return ReapLocked();
    }

    DWORD ExitCode() {
        std::lock_guard<std::mutex> hold(lock_);
        if (!ReapLocked()) return STILL_ACTIVE;
        return terminated_ ? terminateCode_ : exitCode_;
    }

    BOOL Terminate(UINT exitCode) {
        std::lock_guard<std::mutex> hold(lock_);
        // Under the lock the program is not reaped, so its pid still names it.
        if (ReapLocked()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        int sent = pidfd_ >= 0 ? static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0))
                               : kill(pid_, SIGKILL);
        if (sent != 0) {
            PosixSetLastErrorFromErrno(errno);
            return FALSE;
        }
        terminated_ = true;
        terminateCode_ = exitCode;
        return TRUE;
    }

private:
    // True once the program has ended and been reaped (its status kept).
    bool ReapLocked() {
        if (reaped_) return true;
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const int flags = WEXITED | WNOHANG;
        int result;
        do {
            result = pidfd_ >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, flags)
                                 : waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            // ECHILD: the caller reaped the program itself (a waitpid of any
            // child, or SIGCHLD ignored); it has ended, with a status unknown.
            if (errno != ECHILD) return false;
            exitCode_ = 1;
        } else if (info.si_pid == 0) {
            return false;  // still running
        } else {
            exitCode_ = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                   : 128u + static_cast<DWORD>(info.si_status);
        }
        reaped_ = true;
        return true;
    }

    std::mutex lock_;
    const pid_t pid_;
    const int pidfd_;  // -1 on a kernel without pidfds
    bool reaped_ = false;
    DWORD exitCode_ = STILL_ACTIVE;
    bool terminated_ = false;
    DWORD terminateCode_ = 0;
};

// A handle object of a started program: its process (kind Process) or its
// first thread (kind ProcessThread). Both wait for the program's end.
class ChildHandle : public PosixObject {
public:
    ChildHandle(PosixObjectKind kind, std::shared_ptr<Child> child) : PosixObject(kind), child_(std::move(child)) {}
    DWORD Wait(DWORD milliseconds) override { return child_->Wait(milliseconds); }
    Child& child() { return *child_; }

private:
    std::shared_ptr<Child> child_;
};

std::shared_ptr<ChildHandle> LookUpChild(HANDLE process) {
    return PosixLookupHandleAs<ChildHandle>(process, PosixObjectKind::Process);
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

std::vector<char*> PointersOf(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                    LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation) {
    if (!startupInfo || !processInformation || (creationFlags & ~NORMAL_PRIORITY_CLASS) ||
        ((!applicationName || !*applicationName) && (!commandLine || !*commandLine))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> args =
        commandLine && *commandLine ? SplitCommandLine(commandLine) : std::vector<std::string>{applicationName};

    std::string program;
    if (applicationName && *applicationName) {
        program = Absolute(PosixResolvePath(applicationName));
    } else {
        std::string name = PosixPathFromWin(args[0].c_str());
        if (name.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        program = name.find('/') == std::string::npos ? FindOnPath(name) : Absolute(PosixResolvePath(name.c_str()));
        if (program.empty()) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
    }

    std::string directory;
    if (currentDirectory) {
        directory = PosixResolvePath(currentDirectory);
        struct stat st;
        if (stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(ERROR_DIRECTORY);
            return FALSE;
        }
    }

    bool windowsProgram = false;
    if (!ClassifyProgram(program, &windowsProgram)) return FALSE;
    std::string executable = program;
    if (windowsProgram) {
        executable = FindOnPath("wine");
        if (executable.empty()) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return FALSE;
        }
        args[0] = program;
        args.insert(args.begin(), "wine");
    }

    SpawnSetup setup;
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str());
    // Without inherited handles the program gets the standard streams only; the
    // layer's own descriptors are close-on-exec anyway, this also drops those a
    // caller opened as inheritable.
    if (!inheritHandles) posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // A Windows program inherits no signal mask or ignored signal of its parent.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> variables;
    if (environment) variables = SplitEnvironment(static_cast<const char*>(environment));
    std::vector<char*> argv = PointersOf(args);
    std::vector<char*> envp = PointersOf(variables);

    pid_t pid;
    int err = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                          environment ? envp.data() : environ);
    if (err != 0) {
        SetLastError(err == ENOENT ? PosixPathError(executable, err) : PosixErrorFromErrno(err));
        return FALSE;
    }

    auto child = std::make_shared<Child>(pid, OpenPidfd(pid));
    processInformation->hProcess = PosixNewHandle(std::make_shared<ChildHandle>(PosixObjectKind::Process, child));
    processInformation->hThread = PosixNewHandle(std::make_shared<ChildHandle>(PosixObjectKind::ProcessThread, child));
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

BOOL PosixTerminateChild(HANDLE process, UINT exitCode) {
    std::shared_ptr<ChildHandle> handle = LookUpChild(process);
    return handle ? handle->child().Terminate(exitCode) : FALSE;
}

BOOL PosixGetChildExitCode(HANDLE process, LPDWORD exitCode) {
    std::shared_ptr<ChildHandle> handle = LookUpChild(process);
    if (!handle) return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *exitCode = handle->child().ExitCode();
    return TRUE;
}
