// The POSIX layer behind the report: MessageBoxA's terminal back end (with and
// without a terminal) and its test seam, IsDebuggerPresent and DebugBreak with
// and without a real tracer, the current process's exit calls, and the built-in
// debug help library called directly.
#if !defined(_WIN32)

#include "Quarry.h"
#include "PlatformFunctions.h"
#include "Posix/Modules.h"
#include "Posix/Process.h"
#include "Posix/Ui.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `child` in a forked process without a display; its exit code and what
// it wrote to stderr. stdin is /dev/null.
struct ChildResult {
    // -1 when the child was ended by a signal instead of exiting, a value that no exit status can
    // take.
    int exitCode;
    std::string stderrText;
};

// The child reports through its return value, of which the exit status keeps the low 8 bits. A
// gtest failure recorded in the forked copy would not reach the parent's results.
ChildResult RunWithoutTerminal(int (*child)()) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // With both variables gone the child finds no X11 or Wayland display, so the box has to
        // fall to the terminal back end.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        // _exit leaves out the atexit handlers and stdio buffers copied by the fork, so the
        // parent's pending output is not written twice and the child does not go on through the
        // remaining tests.
        _exit(child());
    }
    // The read loop ends when every write end is closed. With this copy left open, read would wait
    // forever after the child has gone.
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    // The wait comes after the pipe has been read to its end: a child that writes more than the
    // pipe holds would block, and a wait placed first would not return.
    waitpid(pid, &status, 0);
    return ChildResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Runs MessageBoxA with `type` in a forked process whose stdin and stderr are a
// terminal, and types `input` once the prompt is there; the box's answer.
int AnswerOnTerminal(UINT type, const std::string& input, std::string* shown) {
    int master = -1;
    // forkpty gives the child a session of its own with the new terminal as stdin, stdout and
    // stderr; the parent types and reads at the master end.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        _exit(MessageBoxA(nullptr, "Keep going?", "Quarry Box", type));
    }
    std::string output;
    char buffer[4096];
    bool typed = false;
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        // Ten seconds without output give up. Closing the master then hangs up the terminal, and
        // the SIGHUP ends by default a child that still waits, so waitpid returns and the answer
        // is -1.
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t n = read(master, buffer, sizeof buffer);
        // Once the child has closed its side, Linux reports an error on the master instead of an
        // end of file; both leave the loop.
        if (n <= 0) break;
        output.append(buffer, static_cast<size_t>(n));
        // The end of the prompt is looked for in all output so far, since it may arrive split over
        // two reads. Input is typed once: for "x\nn\n" the terminal holds the second line until
        // the box asks again.
        if (!typed && output.find(") > ") != std::string::npos) {
            typed = true;
            if (write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    // The text is what a terminal shows: it includes the echo of the typed input, and line ends
    // arrive as CR LF. Searches in it should stay within one line.
    if (shown) *shown = output;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(PosixMessageBox, TheTestSeamAnswersAndSeesTheBox) {
    struct Seen {
        std::string text, caption;
        UINT type = 0;
    } seen;
    // The hook is a plain function pointer, so the lambda captures nothing and reaches `seen`
    // through the context argument.
    PosixSetMessageBoxHook(
        [](LPCSTR text, LPCSTR caption, UINT type, void* context) {
            Seen* s = static_cast<Seen*>(context);
            s->text = text;
            s->caption = caption;
            s->type = type;
            return IDRETRY;
        },
        &seen);
    EXPECT_STREQ(PosixMessageBoxBackEnd(), "hook");
    EXPECT_EQ(MessageBoxA(nullptr, "the text", "the caption", MB_RETRYCANCEL | MB_ICONHAND), IDRETRY);
    // The hook must go before `seen` leaves scope, as it writes through that pointer. Left in
    // place it would also be inherited by the children forked in the tests below and answer their
    // boxes.
    PosixSetMessageBoxHook(nullptr, nullptr);
    EXPECT_EQ(seen.text, "the text");
    EXPECT_EQ(seen.caption, "the caption");
    EXPECT_EQ(seen.type, MB_RETRYCANCEL | MB_ICONHAND);
    EXPECT_STRNE(PosixMessageBoxBackEnd(), "hook");
}

TEST(PosixMessageBox, WithoutATerminalTheBoxGoesToStderrAndAnswers0) {
    // The exit code tells which check failed: 10 for the wrong back end, 11 for a wrong answer or
    // last error, 0 when both hold.
    ChildResult r = RunWithoutTerminal([] {
        if (std::strcmp(PosixMessageBoxBackEnd(), "terminal") != 0) return 10;
        SetLastError(0);
        // The second button, Cancel, is the default here. The expected 0 differs from IDCANCEL
        // (2), so a box that nobody can answer does not pass off its default as a choice.
        int answer = MessageBoxA(nullptr, "Line one\n\tLine two", "Quarry Box", MB_OKCANCEL | MB_DEFBUTTON2);
        return answer == 0 && GetLastError() == 1400 ? 0 : 11;
    });
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.stderrText.find("==== Quarry Box ====\nLine one\n\tLine two\n"), std::string::npos) << r.stderrText;
    EXPECT_NE(r.stderrText.find("not shown"), std::string::npos) << r.stderrText;
}

// The cases cover a letter, a whole word with blanks before it, a bare Enter and the end of input.
// With MB_DEFBUTTON2 the second button is the default, so Enter gives No in a Yes/No/Cancel box
// and Cancel in an OK/Cancel box. The byte 4 is Ctrl-D, which a terminal in line mode turns into
// end of input.
TEST(PosixMessageBox, OnATerminalTheChoiceIsRead) {
    struct Case {
        UINT type;
        const char* input;
        int answer;
    } cases[] = {
        {MB_YESNOCANCEL | MB_DEFBUTTON2, "y\n", IDYES},
        {MB_YESNOCANCEL | MB_DEFBUTTON2, "\n", IDNO},  // the default button
        {MB_YESNOCANCEL | MB_DEFBUTTON2, "  Cancel\n", IDCANCEL},
        {MB_YESNOCANCEL | MB_DEFBUTTON2, "x\nn\n", IDNO},  // asked again
        {MB_YESNOCANCEL, "\x04", IDCANCEL},                // end of input closes the box
        {MB_YESNO, "\x04", 0},                             // which a Yes/No box cannot
        {MB_OK, "\n", IDOK},
        {MB_OK, "\x04", IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, "o\n", IDOK},
        {MB_OKCANCEL | MB_DEFBUTTON2, "\n", IDCANCEL},
    };
    for (const Case& c : cases) {
        std::string shown;
        // A child that hung or was killed gives -1, which equals none of the expected answers.
        EXPECT_EQ(AnswerOnTerminal(c.type, c.input, &shown), c.answer) << "input " << c.input << "\n" << shown;
    }
    std::string shown;
    AnswerOnTerminal(MB_YESNOCANCEL | MB_DEFBUTTON2, "y\n", &shown);
    EXPECT_NE(shown.find("==== Quarry Box ===="), std::string::npos) << shown;
    EXPECT_NE(shown.find("(Y) Yes / (N) No / (C) Cancel  (Enter: No) > "), std::string::npos) << shown;
}

TEST(PosixDebugger, NoDebuggerAndABreakpointThatDoesNothing) {
    ASSERT_FALSE(IsDebuggerPresent()) << "run without a debugger";
    struct sigaction before, after;
    // With a null new action sigaction just reads the current handler; the second call below shows
    // that DebugBreak left it as it was.
    sigaction(SIGTRAP, nullptr, &before);
    const unsigned count = PosixDebugBreakCount();
    // The default action of SIGTRAP ends the process, so reaching the next line is part of the
    // check.
    DebugBreak();
    EXPECT_EQ(PosixDebugBreakCount(), count + 1);
    sigaction(SIGTRAP, nullptr, &after);
    EXPECT_EQ(before.sa_handler, after.sa_handler);
    // 1 and 0 force the answer; -1 hands it back to the search for a real tracer. If the forced 0
    // stayed, the tracer test below would not see its tracer when run in the same process.
    PosixSetDebuggerPresent(1);
    EXPECT_TRUE(IsDebuggerPresent());
    PosixSetDebuggerPresent(0);
    EXPECT_FALSE(IsDebuggerPresent());
    PosixSetDebuggerPresent(-1);
    // The built-in KERNEL32.DLL gives the same function by name.
    FARPROC proc = GetProcAddress(GetModuleHandleA("KERNEL32.DLL"), "IsDebuggerPresent");
    ASSERT_NE(proc, nullptr);
    EXPECT_EQ(reinterpret_cast<BOOL (*)(void)>(reinterpret_cast<void (*)(void)>(proc))(), FALSE);
}

TEST(PosixDebugger, ATracerIsADebuggerAndTakesTheBreakpoint) {
    // A child process traces this one, as a debugger would, and reports the
    // SIGTRAP stops it sees (it takes each one: the process goes on without it).
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    // toParent carries one byte, 'a' for attached or 'f' for failed; toChild carries the request
    // to stop. The parent blocks on the first until the tracer has settled, so the breakpoint
    // cannot come too early.
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t self = getpid();
    pid_t tracer = fork();
    if (tracer == 0) {
        // PTRACE_SEIZE attaches without stopping the process, and it is what makes
        // PTRACE_INTERRUPT usable below.
        char status = ptrace(PTRACE_SEIZE, self, nullptr, nullptr) == 0 ? 'a' : 'f';
        if (write(toParent[1], &status, 1) != 1 || status == 'f') _exit(1);
        char traps = 0;
        for (;;) {
            pollfd p = {toChild[0], POLLIN, 0};
            // Neither this poll nor the waitpid blocks, so one loop can serve both the stop
            // request and the signals. The traced process stands still at its SIGTRAP until
            // PTRACE_CONT, so the trap is counted before "q" can be written.
            if (poll(&p, 1, 0) > 0) break;
            int wstatus = 0;
            pid_t got = waitpid(self, &wstatus, __WALL | WNOHANG);
            if (got == self && WIFSTOPPED(wstatus)) {
                int sig = WSTOPSIG(wstatus);
                if (sig == SIGTRAP) ++traps;
                // The last argument is the signal to deliver on resuming: 0 swallows the SIGTRAP,
                // while other signals are passed on.
                ptrace(PTRACE_CONT, self, nullptr,
                       reinterpret_cast<void*>(static_cast<long>(sig == SIGTRAP ? 0 : sig)));
            } else {
                usleep(1000);
            }
        }
        // PTRACE_DETACH needs a stopped process, so it is interrupted first and the stop is waited
        // for.
        ptrace(PTRACE_INTERRUPT, self, nullptr, nullptr);
        int wstatus = 0;
        waitpid(self, &wstatus, __WALL);
        ptrace(PTRACE_DETACH, self, nullptr, nullptr);
        _exit(traps);
    }
    char status = 0;
    ASSERT_EQ(read(toParent[0], &status, 1), 1);
    if (status != 'a') {
        waitpid(tracer, nullptr, 0);
        GTEST_SKIP() << "this process cannot be traced here";
    }
    const bool present = IsDebuggerPresent();
    DebugBreak();
    if (write(toChild[1], "q", 1) != 1) ADD_FAILURE() << "tracer not told to stop";
    int wstatus = 0;
    // Waiting for the tracer's exit makes sure it has detached before IsDebuggerPresent is asked
    // again; its exit code is the number of traps.
    waitpid(tracer, &wstatus, 0);
    EXPECT_TRUE(present);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 1) << "SIGTRAP stops seen by the tracer";
    EXPECT_FALSE(IsDebuggerPresent());
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST(PosixProcess, TheCurrentProcessAndItsExitCode) {
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The address of a local variable serves as a handle that names no process. Both calls must
    // refuse it, and the test goes on running.
    int local = 0;
    SetLastError(0);
    EXPECT_FALSE(TerminateProcess(reinterpret_cast<HANDLE>(&local), 3));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_FALSE(GetExitCodeProcess(reinterpret_cast<HANDLE>(&local), &code));
    EXPECT_EQ(GetLastError(), 6u);
}

TEST(PosixProcessDeathTest, TerminateProcessEndsAtOnceAndExitProcessTellsItsCode) {
    // TerminateProcess runs no handler.
    EXPECT_EXIT(
        {
            std::atexit([] { _exit(50); });
            TerminateProcess(GetCurrentProcess(), 9);
        },
        ::testing::ExitedWithCode(9), "");
    // While ExitProcess runs the handlers, the exit code is already known.
    EXPECT_EXIT(
        {
            std::atexit([] {
                DWORD code = 0;
                // The handler's own _exit replaces the code 5: 42 means that 5 was readable, 43
                // that it was not, and a plain 5 that no handler ran.
                _exit(GetExitCodeProcess(GetCurrentProcess(), &code) && code == 5 ? 42 : 43);
            });
            ExitProcess(5);
        },
        ::testing::ExitedWithCode(42), "");
}

// ---- the built-in debug help library -----------------------------------------------

namespace {
// A const member function, whose undecorated name drops the qualifier too; a
// static one where the compiler cannot take a member function's code address.
#if defined(__clang__)
struct Probe {
    __attribute__((noinline)) static int Measure(int x);
};

// kMeasureLine counts four lines back to this one, so a line added or removed in between needs its
// offset changed. noinline and the empty asm keep a real body with its own symbol and line
// records.
int Probe::Measure(int x) {
    __asm__ volatile("" ::: "memory");
    return x * 3 + 1;
}
const int kMeasureLine = __LINE__ - 4;

DWORD_PTR MeasureAddress() { return reinterpret_cast<DWORD_PTR>(&Probe::Measure); }
#else
struct Probe {
    __attribute__((noinline)) int Measure(int x) const;
};

// Here too kMeasureLine lies exactly four lines below and must keep that distance.
int Probe::Measure(int x) const {
    __asm__ volatile("" ::: "memory");
    return x * 3 + 1;
}
const int kMeasureLine = __LINE__ - 4;

// The code address of the member function (a GNU C++ extension).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
DWORD_PTR MeasureAddress() {
    // The hidden `this` is spelled out as the first parameter.
    typedef int (*Plain)(const Probe*, int);
    return reinterpret_cast<DWORD_PTR>(reinterpret_cast<Plain>(&Probe::Measure));
}
#pragma GCC diagnostic pop
#endif

// F is a function type such as decltype(SymCleanup). GetModuleHandleA does not load the library,
// so it must be loaded already.
template <typename F>
F* DbghelpProc(const char* name) {
    FARPROC proc = GetProcAddress(GetModuleHandleA("dbghelp.dll"), name);
    return reinterpret_cast<F*>(reinterpret_cast<void (*)(void)>(proc));
}
}  // namespace

TEST(PosixDebugHelp, ModulesSymbolsAndLines) {
    HMODULE dbghelp = LoadLibraryA("dbghelp.dll");
    ASSERT_NE(dbghelp, nullptr);
    HANDLE process = GetCurrentProcess();
    ASSERT_TRUE(SymInitialize(process, nullptr, TRUE));
    EXPECT_EQ(SymGetOptions() & SYMOPT_UNDNAME, SYMOPT_UNDNAME);
    // Four bytes into the function, so that the displacement and the symbol's start can be told
    // apart from the address asked for.
    const DWORD_PTR measure = MeasureAddress() + 4;

    IMAGEHLP_MODULE module;
    std::memset(&module, 0, sizeof module);
    module.SizeOfStruct = sizeof module;
    ASSERT_TRUE(SymGetModuleInfo(process, measure, &module));
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    EXPECT_STREQ(module.ImageName, exe);
    EXPECT_STREQ(module.ModuleName, "test_qerrreport");
    EXPECT_EQ(SymGetModuleBase(process, measure), module.BaseOfImage);
    EXPECT_LE(module.BaseOfImage, measure);

    // Undecorated: demangled, without the parameters and the qualifier.
    union {
        // Name is a single character at the end of the record, and the text runs on into the
        // memory behind it. The union supplies 256 more bytes with the right alignment.
        IMAGEHLP_SYMBOL symbol;
        char room[sizeof(IMAGEHLP_SYMBOL) + 256];
    } sym;
    std::memset(&sym, 0, sizeof sym);
    sym.symbol.SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    sym.symbol.MaxNameLength = 256;
    DWORD_PTR displacement = 0;
    ASSERT_TRUE(SymGetSymFromAddr(process, measure, &displacement, &sym.symbol));
    EXPECT_STREQ(sym.symbol.Name, "(anonymous namespace)::Probe::Measure");
    EXPECT_EQ(displacement, 4u);
    EXPECT_EQ(sym.symbol.Address, measure - 4);
    // A name longer than the room is cut, terminated inside it.
    std::memset(&sym, '#', sizeof sym);
    sym.symbol.SizeOfStruct = sizeof(IMAGEHLP_SYMBOL);
    // Room for 6 means five characters and the terminator, "(anon"; the byte after them must still
    // hold the '#' fill.
    sym.symbol.MaxNameLength = 6;
    ASSERT_TRUE(SymGetSymFromAddr(process, measure, &displacement, &sym.symbol));
    EXPECT_STREQ(sym.symbol.Name, "(anon");
    EXPECT_EQ(sym.room[offsetof(IMAGEHLP_SYMBOL, Name) + 6], '#');
    // Decorated when asked.
    const DWORD options = SymGetOptions();
    SymSetOptions(options & ~SYMOPT_UNDNAME);
    sym.symbol.MaxNameLength = 256;
    ASSERT_TRUE(SymGetSymFromAddr(process, measure, &displacement, &sym.symbol));
    // Read through the room: Name is declared as one character, which the
    // optimiser would otherwise hold the comparison to.
    const std::string decorated = &sym.room[offsetof(IMAGEHLP_SYMBOL, Name)];
    EXPECT_EQ(decorated.rfind("_ZN", 0), 0u) << decorated;
    SymSetOptions(options);

    IMAGEHLP_LINE line;
    std::memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    DWORD lineDisplacement = 0;
    ASSERT_TRUE(SymGetLineFromAddr(process, MeasureAddress(), &lineDisplacement, &line));
    const std::string file = line.FileName;
    // The compiler may have recorded a relative or an absolute path, so the end of the name is
    // compared.
    EXPECT_EQ(file.substr(file.size() - std::strlen("PosixLayerTest.cpp")), "PosixLayerTest.cpp");
    // A line of the function (the compiler may put its first instruction on any).
    EXPECT_GE(line.LineNumber, static_cast<DWORD>(kMeasureLine));
    EXPECT_LE(line.LineNumber, static_cast<DWORD>(kMeasureLine + 3));
    EXPECT_EQ(line.Address, MeasureAddress() - lineDisplacement);

    // Nothing there: no module, no symbol.
    EXPECT_FALSE(SymGetModuleInfo(process, 0x10, &module));
    EXPECT_EQ(GetLastError(), 126u);
    EXPECT_FALSE(SymGetSymFromAddr(process, 0x10, &displacement, &sym.symbol));
    // Records of another size are refused.
    module.SizeOfStruct = 0x23C;
    EXPECT_FALSE(SymGetModuleInfo(process, measure, &module));
    EXPECT_EQ(GetLastError(), 87u);

    EXPECT_TRUE(DbghelpProc<decltype(SymCleanup)>("SymCleanup")(process));
    // The accepted size is put back, so that the refusal that follows comes from SymCleanup and
    // not from the record.
    module.SizeOfStruct = sizeof module;
    EXPECT_FALSE(SymGetModuleInfo(process, measure, &module));
    EXPECT_FALSE(SymInitialize(reinterpret_cast<HANDLE>(&module), nullptr, TRUE));
    FreeLibrary(dbghelp);
}

TEST(PosixDebugHelp, StackWalkStartsFromALiveFrameOfTheCallingThread) {
    STACKFRAME frame;
    std::memset(&frame, 0, sizeof frame);
    // Measure is not running: its address is just a recognisable starting point, while the frame
    // and stack addresses belong to this live function, from which the walk can find the caller.
    frame.AddrPC.Offset = MeasureAddress();
    frame.AddrFrame.Offset = reinterpret_cast<DWORD_PTR>(__builtin_frame_address(0));
    int local = 0;
    frame.AddrStack.Offset = reinterpret_cast<DWORD_PTR>(&local);
    SetLastError(0);
    EXPECT_FALSE(StackWalk(IMAGE_FILE_MACHINE_I386, GetCurrentProcess(), GetCurrentThread(), &frame, nullptr, nullptr,
                           nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
    // The first call gives the starting frame itself, the next one its caller.
    ASSERT_TRUE(StackWalk(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, nullptr, nullptr,
                          nullptr, nullptr, nullptr));
    EXPECT_EQ(frame.AddrPC.Offset, MeasureAddress());
    EXPECT_EQ(frame.AddrPC.Mode, AddrModeFlat);
    EXPECT_NE(frame.AddrReturn.Offset, 0u);
    const DWORD_PTR caller = frame.AddrReturn.Offset;
    ASSERT_TRUE(StackWalk(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, nullptr, nullptr,
                          nullptr, nullptr, nullptr));
    EXPECT_EQ(frame.AddrPC.Offset, caller);
    // Two frames have been walked above; the loop counts on until StackWalk finds no further
    // caller.
    int frames = 2;
    while (StackWalk(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, nullptr, nullptr,
                     nullptr, nullptr, nullptr))
        ++frames;
    EXPECT_GT(frames, 5);  // through gtest and main into the C library
    // A frame that is not on this thread's stack starts no walk.
    std::memset(&frame, 0, sizeof frame);
    frame.AddrPC.Offset = 0x1000;
    frame.AddrFrame.Offset = 0x2000;
    frame.AddrStack.Offset = ~static_cast<DWORD_PTR>(0) - 0x1000;
    EXPECT_FALSE(StackWalk(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), GetCurrentThread(), &frame, nullptr, nullptr,
                           nullptr, nullptr, nullptr));
}

TEST(PosixLogicalAddress, OnlyTheHeaderOfALoadedImageCounts) {
    // 77 is a mark: a refused call must leave it in place.
    DWORD section = 77;
    DWORD_PTR offset = 77;
    std::vector<char> notAnImage(4096, 0);
    std::memcpy(notAnImage.data(),
                "\x7F"
                "ELF",
                4);
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    EXPECT_FALSE(PlatformGetLogicalAddress(reinterpret_cast<HMODULE>(notAnImage.data()), exe,
                                           reinterpret_cast<const void*>(MeasureAddress()), &section, &offset));
    EXPECT_EQ(section, 77u);
    HMODULE program = GetModuleHandleA(nullptr);
    EXPECT_TRUE(
        PlatformGetLogicalAddress(program, exe, reinterpret_cast<const void*>(MeasureAddress()), &section, &offset));
    EXPECT_GE(section, 1u);
    // The section headers come from the image's own file.
    EXPECT_FALSE(PlatformGetLogicalAddress(program, "/nonexistent/file",
                                           reinterpret_cast<const void*>(MeasureAddress()), &section, &offset));
}

#endif
