// Started programs: CreateProcessA as the runner calls it (the full path as the
// application name and quoted in the command line, the install directory as
// the working directory), the arguments a program receives, waits with a real
// time-out, exit codes, termination, the failures, and (native) the wine rule
// and that no zombie is left behind.
#include "PlatformTest.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace platform_test;

namespace {

// Expected on win32 for a text file, and natively for an executable file the system cannot run and
// for a Windows program when PATH has no wine.
const DWORD kBadExeFormat = 193;
// Under Wine a program takes a few seconds to start: every wait that must end
// gets a minute.
const DWORD kEnds = 60000;

// process_child, built beside this test program for the same target.
std::string ChildPath() {
    char exe[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, exe, sizeof exe);
    std::string path(exe, length);
    // The path may use either separator. Adding 1 keeps the separator itself; with none found,
    // `npos + 1` wraps to 0 and the whole string is erased, which leaves the bare program name.
    path.erase(path.find_last_of("\\/") + 1);
#if defined(_WIN32)
    return path + "process_child.exe";
#else
    return path + "process_child";
#endif
}

// A started program's two handles, closed at the end of a scope.
struct Program {
    // The defaults describe a start that failed: both `Handle` members hold INVALID_HANDLE_VALUE,
    // so their destructors close nothing, and `id` stays 0. Start fills the object through a
    // reference because `Handle` cannot be copied.
    BOOL started = FALSE;
    DWORD error = 0;
    Handle process;
    Handle thread;
    DWORD id = 0;
};

// CreateProcessA as the runner calls it: `application` as the application
// name (may be null) and `commandLine` as given.
void Start(Program& program, const char* application, const std::string& commandLine, const char* directory,
           LPVOID environment = nullptr) {
    STARTUPINFOA startup;
    // CreateProcessA reads the flags and the optional fields of this structure, so stack garbage
    // must not reach it.
    std::memset(&startup, 0, sizeof startup);
    startup.cb = 68;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    // CreateProcessA takes a writable command line, so it gets a private copy. The iterator range
    // leaves out the terminator, which has to be appended.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    SetLastError(kUntouched);
    program.started = CreateProcessA(application, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                                     environment, directory, &startup, &info);
    // Read directly after the call, before another API call can change it. After a successful
    // start the value carries no meaning.
    program.error = GetLastError();
    if (program.started) {
        program.process.reset(info.hProcess);
        program.thread.reset(info.hThread);
        program.id = info.dwProcessId;
    }
}

// process_child with `arguments` (a command-line tail), in `directory`.
void StartChild(Program& program, const std::string& arguments, const char* directory = nullptr) {
    // The path is quoted in the command line because the build directory may contain blanks; the
    // application name is passed without quotes. `child` lives until Start returns, so its
    // `c_str()` stays valid for the call.
    std::string child = ChildPath();
    Start(program, child.c_str(), "\"" + child + "\" " + arguments, directory);
}

DWORD ExitCodeOf(const Program& program) {
    // A value that no test expects, so a query that fails and leaves `code` alone cannot pass for
    // exit code 0. For a program that still runs the query succeeds and gives STILL_ACTIVE.
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeProcess(program.process.get(), &code));
    return code;
}

// The arguments process_child wrote to "args.out" in `dir`.
std::vector<std::string> WrittenArgs(const std::filesystem::path& dir) {
    std::string bytes = ReadText(dir / "args.out");
    std::vector<std::string> args;
    size_t start = 0;
    // Each argument ends with a null byte, so empty ones survive: a null, "x" and another null
    // give "" and "x". Text after the last null byte would be dropped.
    for (size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
        args.push_back(bytes.substr(start, end - start));
    return args;
}

// Runs process_child in a fresh directory with `args` as its first word and returns what it
// recorded there. `program` is declared after `dir`, so its handles are closed before the
// directory is removed.
std::vector<std::string> RunForArgs(const std::string& tail) {
    test::TempDir dir;
    Program program;
    StartChild(program, "args " + tail, dir.win().c_str());
    EXPECT_TRUE(program.started) << program.error;
    // Without a process there is nothing to wait for. The empty list differs from what each split
    // case expects, so the caller's comparison fails too.
    if (!program.started) return {};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    EXPECT_EQ(0u, ExitCodeOf(program));
    return WrittenArgs(dir.path());
}

// ---- Arguments --------------------------------------------------------------

struct SplitCase {
    // What follows the word `args` on the command line; the expected list leaves out the program
    // name and that word.
    const char* tail;
    std::vector<std::string> args;
};

TEST(PlatformProcess, CommandLineIsSplitByTheRunTimeLibraryRules) {
    // Backslashes count in pairs only in front of a quote. Three and a quote give one backslash
    // and a literal quote. In the `Program Files` case two give one backslash, and the quote then
    // closes the run, so `after` becomes an argument of its own.
    const SplitCase cases[] = {
        {"a b\tc", {"a", "b", "c"}},
        {"  spaced   out  ", {"spaced", "out"}},
        {"\"with blank\" next", {"with blank", "next"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"\"unterminated run", {"unterminated run"}},
        {"C:\\dir\\file back\\\\slash", {"C:\\dir\\file", "back\\\\slash"}},  // plain before no quote
        {"\\\"quote", {"\"quote"}},                                           // 2n+1 and a quote: literal
        {"\\\\\"in run\"", {"\\in run"}},                                     // 2n and a quote: a run
        {"\\\\\\\"x", {"\\\"x"}},
        {"\"C:\\Program Files\\\\\" after", {"C:\\Program Files\\", "after"}},
        {"\"a \\\"b\\\" c\"", {"a \"b\" c"}},
        {"\"x\"\"y\"", {"x\"y"}},
        {"\"a\"\"b c\"", {"a\"b c"}},  // "" in a run: a literal quote, and the run goes on
    };
    for (const SplitCase& c : cases) EXPECT_EQ(c.args, RunForArgs(c.tail)) << c.tail;
}

// ---- Program and working directory ------------------------------------------

TEST(PlatformProcess, RunsAPathWithBlanksFoundCaseBlindInTheGivenDirectory) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Game Dir" / "Sub");
    // The copy is built for the same target as this test, so natively it is a host program despite
    // the name ending in `.exe`.
    std::filesystem::copy_file(ChildPath(), dir / "Game Dir" / "Child.exe");
    // Written as a patch script names things: backslashes, another case.
    std::string app = Join(dir, "GAME DIR\\child.EXE");
    std::string work = Join(dir, "game dir\\SUB");
    Program program;
    Start(program, app.c_str(), "\"" + app + "\" args one", work.c_str());
    ASSERT_TRUE(program.started) << program.error;
    EXPECT_NE(0u, program.id);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    EXPECT_EQ(0u, ExitCodeOf(program));
    // Read by the spelling on disk: the child must have been started in the existing `Sub`, found
    // through `game dir\SUB`.
    EXPECT_EQ(std::vector<std::string>{"one"}, WrittenArgs(dir / "Game Dir" / "Sub"));
}

TEST(PlatformProcess, WithoutADirectoryTheCallersIsUsedAndARelativeNameIsTheCallers) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Work");
    std::filesystem::copy_file(ChildPath(), dir / "Child.exe");
    // The current directory belongs to the whole process, so the old one is remembered and put
    // back further down.
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        Program program;
        Start(program, "Child.exe", "Child.exe args here", nullptr);
        ASSERT_TRUE(program.started) << program.error;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    }
    {
        // A relative program is found from the caller's directory, not from the
        // new program's.
        Program program;
        // `Work` holds no Child.exe, so a start that succeeds proves the program was looked up
        // from the caller's directory, while its output in `Work` proves where it ran.
        Start(program, "Child.exe", "Child.exe args there", "Work");
        ASSERT_TRUE(program.started) << program.error;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    }
    // Leaves the temporary directory before `dir` is destroyed: Windows does not remove a
    // directory that is the current one of a process.
    std::filesystem::current_path(previous);
    EXPECT_EQ(std::vector<std::string>{"here"}, WrittenArgs(dir.path()));
    EXPECT_EQ(std::vector<std::string>{"there"}, WrittenArgs(dir / "Work"));
}

TEST(PlatformProcess, WithoutAnApplicationNameTheFirstArgumentIsTheProgram) {
    test::TempDir dir;
    Program program;
    // With a null application name the program is cut out of the command line, and the quotes keep
    // blanks in the build path from ending it early.
    Start(program, nullptr, "\"" + ChildPath() + "\" args solo", dir.win().c_str());
    ASSERT_TRUE(program.started) << program.error;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    EXPECT_EQ(std::vector<std::string>{"solo"}, WrittenArgs(dir.path()));
}

// ---- Waits, exit codes, termination -------------------------------------------

TEST(PlatformProcess, ExitCodeIsReportedOnceTheProgramHasEnded) {
    // 255 is the largest exit status a POSIX parent can read from a child that exited, so it is
    // the upper end that both targets can report.
    for (int code : {0, 3, 255}) {
        Program program;
        StartChild(program, "exit " + std::to_string(code));
        ASSERT_TRUE(program.started) << program.error;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), INFINITE));
        EXPECT_EQ(static_cast<DWORD>(code), ExitCodeOf(program));
        // The thread handle is signalled with the process.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.thread.get(), 0));
    }
}

TEST(PlatformProcess, WaitTimesOutOnARunningProgramUntilItIsTerminated) {
    Program program;
    StartChild(program, "sleep 120000");
    ASSERT_TRUE(program.started) << program.error;
    // The runner's wait: at most 2000 ms for a program that keeps running.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(program.process.get(), 2000));
    // A time-out of 0 only asks for the present state: the thread handle must not be signalled
    // before the process has ended.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(program.thread.get(), 0));
    EXPECT_EQ(STILL_ACTIVE, ExitCodeOf(program));

    // The second argument becomes the exit code. Windows ends the process asynchronously, so the
    // code is read only after the waits below.
    EXPECT_TRUE(TerminateProcess(program.process.get(), 42));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.thread.get(), kEnds));
    EXPECT_EQ(42u, ExitCodeOf(program));
    // An ended program cannot be terminated again (Windows: 5); its code stays.
    SetLastError(kUntouched);
    // The answer is stored because it differs between Windows and Wine, and the error code is
    // checked only where the call was refused. In both cases the code must remain 42 and not turn
    // into 7.
    BOOL again = TerminateProcess(program.process.get(), 7);
    EXPECT_WINDOWS_OR_WINE(again, FALSE, TRUE, "Wine answers TRUE for an ended process and changes nothing else");
    if (!again) {
        EXPECT_EQ(kAccessDenied, GetLastError());
    }
    EXPECT_EQ(42u, ExitCodeOf(program));
}

TEST(PlatformProcess, HandlesAreInvalidOnceClosed) {
    Program program;
    StartChild(program, "exit 0");
    ASSERT_TRUE(program.started) << program.error;
    // `release()` takes the raw handles out of their owners. The test closes them itself, and the
    // destructors must not close the same values a second time.
    HANDLE process = program.process.release();
    HANDLE thread = program.thread.release();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, kEnds));
    EXPECT_TRUE(CloseHandle(thread));
    // The process handle still answers once the thread handle is gone.
    EXPECT_EQ(0u, [&] {
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeProcess(process, &code));
        return code;
    }());
    EXPECT_TRUE(CloseHandle(process));

    DWORD code = 0;
    // The marker is set again before each of the four calls, since they all expect code 6: without
    // it a call that sets no error would pass on the value left by the one before.
    SetLastError(kUntouched);
    EXPECT_FALSE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(kInvalidHandle, GetLastError());
    SetLastError(kUntouched);
    // A wait on a closed handle fails at once; it is neither a time-out nor taken for an ended
    // process.
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(process, 0));
    EXPECT_EQ(kInvalidHandle, GetLastError());
    SetLastError(kUntouched);
    EXPECT_FALSE(TerminateProcess(process, 1));
    EXPECT_EQ(kInvalidHandle, GetLastError());
    SetLastError(kUntouched);
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(kInvalidHandle, GetLastError());
}

// ---- Failures -------------------------------------------------------------------

TEST(PlatformProcess, ProgramsThatCannotRunFailWithWindowsCodes) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "Folder");
    // Plain text without an execute bit: Windows judges the content and answers 193, the native
    // layer stops at the permission and answers 5.
    test::WriteAll(dir / "notes.txt", std::string("not a program\n"));
    struct Case {
        std::string application;
        DWORD error;
    } cases[] = {
        {Join(dir, "missing.exe"), kFileNotFound},
        {Join(dir, "no such dir\\missing.exe"), kPathNotFound},
        {Join(dir, "Folder"), kAccessDenied},
#if defined(_WIN32)
        {Join(dir, "notes.txt"), kBadExeFormat},  // no MZ header
#else
        {Join(dir, "notes.txt"), kAccessDenied},  // no execute permission
#endif
    };
    for (const Case& c : cases) {
        Program program;
        Start(program, c.application.c_str(), "\"" + c.application + "\"", dir.win().c_str());
        EXPECT_FALSE(program.started) << c.application;
        // Wine has a code of its own for the directory, so this case is compared separately and
        // skips the strict check below.
        if (c.application == Join(dir, "Folder")) {
            EXPECT_WINDOWS_OR_WINE(program.error, c.error, kInvalidHandle,
                                   "Wine fails to map a directory as an image and passes that on");
            continue;
        }
        EXPECT_EQ(c.error, program.error) << c.application;
    }
}

TEST(PlatformProcess, AMissingWorkingDirectoryIsRefused) {
    test::TempDir dir;
    Program program;
    StartChild(program, "exit 0", Join(dir, "gone").c_str());
    EXPECT_FALSE(program.started);
    // The program itself exists, so code 267 points at the working directory and cannot be
    // confused with the 2 or 3 of a missing program.
    EXPECT_EQ(kDirectory, program.error);
}

#if !defined(_WIN32)

// ---- Native only: how host programs run -----------------------------------------

void WriteExecutable(const std::filesystem::path& path, const std::string& text) {
    test::WriteAll(path, text);
    // The execute bits decide the outcome: a text file without them is refused with 5, as the case
    // of `notes.txt` shows.
    chmod(path.c_str(), 0755);
}

TEST(PlatformProcess, NativeScriptsRunDirectlyWithTheGivenEnvironment) {
    test::TempDir dir;
    // The script reports its working directory and one variable, then ends with 5, so a single run
    // checks the directory, the environment and the exit code. It is started as UPDATE.SH, which
    // also needs the case-blind lookup.
    WriteExecutable(dir / "update.sh", "#!/bin/sh\nprintf '%s|%s' \"$(pwd)\" \"$QUARRY_MARK\" > where.out\nexit 5\n");
    std::string app = Join(dir, "UPDATE.SH");
    // In an environment block each entry ends with a null byte and one more ends the block. The
    // written `\0` closes the last entry, and the literal's own terminator closes the block.
    const char environment[] = "QUARRY_MARK=set\0OTHER=1\0";
    Program program;
    Start(program, app.c_str(), "\"" + app + "\"", dir.win().c_str(), const_cast<char*>(environment));
    ASSERT_TRUE(program.started) << program.error;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    EXPECT_EQ(5u, ExitCodeOf(program));
    // The expected directory has its links resolved, since the temporary directory may be reached
    // through one. `|set` shows that the block arrived.
    EXPECT_EQ(std::filesystem::canonical(dir.path()).string() + "|set", ReadText(dir / "where.out"));
}

TEST(PlatformProcess, NativeBareNameIsLookedUpOnPath) {
    Program program;
    // The quotes must keep `exit 4` together. Split in two, `sh -c exit 4` would run a bare
    // `exit`, with 4 as the shell's `$0`, and end with 0.
    Start(program, nullptr, "sh -c \"exit 4\"", nullptr);
    ASSERT_TRUE(program.started) << program.error;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    EXPECT_EQ(4u, ExitCodeOf(program));
}

TEST(PlatformProcess, NativeFileOfNoHostFormatIsBadExeFormat) {
    test::TempDir dir;
    // The file has the execute bit but neither a `#!` line nor a program header, so the kernel
    // refuses it. Code 193 also rules out a retry through sh, which `execvp` makes for such files.
    WriteExecutable(dir / "data.bin", "plain text with the execute bit\n");
    std::string app = Join(dir, "data.bin");
    Program program;
    Start(program, app.c_str(), "\"" + app + "\"", nullptr);
    EXPECT_FALSE(program.started);
    EXPECT_EQ(kBadExeFormat, program.error);
}

// PATH set for one scope.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& path) {
        // The old value is copied into `old_` because `setenv` may invalidate the pointer from
        // `getenv`. `hadPath_` tells an unset PATH from an empty one, so the destructor can
        // restore either.
        const char* old = getenv("PATH");
        hadPath_ = old != nullptr;
        if (old) old_ = old;
        setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() {
        if (hadPath_)
            setenv("PATH", old_.c_str(), 1);
        else
            unsetenv("PATH");
    }

private:
    bool hadPath_;
    std::string old_;
};

TEST(PlatformProcess, NativeWindowsProgramRunsThroughWineOnPathOnly) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "empty");
    // A stand-in for wine that records what it was asked to run.
    WriteExecutable(dir / "bin" / "wine", "#!/bin/sh\nprintf '%s\\n' \"$@\" > wine.out\nexit 6\n");
    // A Windows program as an archive extracts it: readable, not executable.
    test::WriteAll(dir / "Setup.exe", std::string("MZ\x90\0rest of the image", 20));
    std::string app = Join(dir, "setup.exe");
    std::string line = "\"" + app + "\" one \"two words\"";
    {
        ScopedPath path("relative/bin:" + (dir / "bin").string());
        Program program;
        Start(program, app.c_str(), line, dir.win().c_str());
        ASSERT_TRUE(program.started) << program.error;
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
        EXPECT_EQ(6u, ExitCodeOf(program));
        EXPECT_EQ((dir / "Setup.exe").string() + "\none\ntwo words\n", ReadText(dir / "wine.out"));
    }
    {
        // PATH now names only an empty directory. Without a wine to pass it to, the same program
        // is refused as a bad format.
        ScopedPath path((dir / "empty").string());
        Program program;
        Start(program, app.c_str(), line, dir.win().c_str());
        EXPECT_FALSE(program.started);
        EXPECT_EQ(kBadExeFormat, program.error);
    }
}

TEST(PlatformProcess, NativeSignalEndIsReportedAs128PlusTheSignal) {
    Program program;
    StartChild(program, "sleep 120000");
    ASSERT_TRUE(program.started) << program.error;
    // Natively `id` is the real process id, so the signal can be sent past the layer. SIGTERM is
    // 15, which makes the expected code 143.
    ASSERT_EQ(0, kill(static_cast<pid_t>(program.id), SIGTERM));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    EXPECT_EQ(128u + SIGTERM, ExitCodeOf(program));
}

// The state letter of /proc/<pid>/stat, or 0 once the process is gone.
char ProcessState(DWORD pid) {
    std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain blanks or a `)`, so the last
    // one is searched. For `12 (a) b) S 1` the state is two characters after it, the `S`. Empty
    // text finds no parenthesis and gives 0.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Asks every 10 ms and once more after the loop, for an end during the last sleep. A zombie still
// has a state, `Z`, and does not count as gone. Only the sleeps are counted, so the real limit is
// a little longer.
bool GoneWithin(DWORD pid, int milliseconds) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (ProcessState(pid) == 0) return true;
        usleep(10000);
    }
    return ProcessState(pid) == 0;
}

TEST(PlatformProcess, NativeNoZombieIsLeftWhateverTheOrderOfEndAndClose) {
    // Kept outside the blocks because each `Program`, and with it the `id`, is gone when its block
    // ends.
    DWORD pid;
    {
        // Closed while it runs: reaped when it ends.
        Program program;
        StartChild(program, "sleep 300");
        ASSERT_TRUE(program.started) << program.error;
        pid = program.id;
    }
    // Closing the handles does not end the program, so this waits for its own end and for the
    // reaping after it.
    EXPECT_TRUE(GoneWithin(pid, 20000));
    {
        // Ended unwaited (a zombie for now), then closed.
        Program program;
        StartChild(program, "exit 0");
        ASSERT_TRUE(program.started) << program.error;
        pid = program.id;
        // Nothing waits on the handle here, so the ended child has to stay a zombie until the
        // block closes it.
        for (int waited = 0; ProcessState(pid) != 'Z' && waited < 20000; waited += 10) usleep(10000);
        EXPECT_EQ('Z', ProcessState(pid));
    }
    // There is no polling this time: the child must already be reaped when the close returns.
    EXPECT_EQ(0, ProcessState(pid));
}

TEST(PlatformProcess, NativeCallersOwnChildrenAreLeftToTheCaller) {
    // A child made without the layer, to show that the layer collects only the processes it
    // started itself.
    pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
        usleep(300000);
        // `_exit` ends the forked copy without running the exit handlers or flushing the buffers
        // it inherited from the test program.
        _exit(9);
    }
    {
        Program program;
        StartChild(program, "exit 0");
        ASSERT_TRUE(program.started) << program.error;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(program.process.get(), kEnds));
    }
    {
        // Closed while still running, this one is reaped in the background, the path most likely
        // to pick up a foreign child by mistake.
        Program closedRunning;
        StartChild(closedRunning, "sleep 100");
    }
    int status = 0;
    // Had the layer collected this child, `waitpid` would return -1 and the exit status 9 would be
    // lost.
    ASSERT_EQ(own, waitpid(own, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(9, WEXITSTATUS(status));
}

#endif

}  // namespace
