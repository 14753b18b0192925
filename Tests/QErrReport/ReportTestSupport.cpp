/*
 * Puts the report code into surroundings a test can control and then inspects what it left behind.
 * The guard objects replace the message box, the end of the process, the debugger's presence and
 * the debugger output, and undo this in their destructors. Their hooks and captures are
 * process-wide, so only one guard of a kind may live at a time. The remaining functions find the
 * running program, pick out and split the logs it wrote, and start child programs. Debugger and
 * process handling have separate Windows and POSIX versions with the same interface.
 */
#include "QErrReport/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <iterator>

#if defined(_WIN32)
#include <winternl.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Declared at global scope, outside rt, so that it names the C library's variable.
extern char** environ;
#endif

namespace rt {

// ---- ReportSeam ---------------------------------------------------------------

ReportSeam::ReportSeam(int answer_, bool realTermination) : answer(answer_) {
    // An earlier test may have ended with termination chosen, and reports would be skipped from
    // then on.
    QErrResetReportState();
    // The hook keeps the address of this object, so the seam must stay where it is and outlive the
    // reports made under it.
    QErrSetReportHook(OnBox, this);
    // Without this hook a terminating report really ends the process, which the death tests want
    // in their child.
    if (!realTermination) QErrSetTerminateHook(OnTerminate, this);
}

// The hooks go first, since they hold a pointer to this object.
ReportSeam::~ReportSeam() {
    QErrSetReportHook(nullptr, nullptr);
    QErrSetTerminateHook(nullptr, nullptr);
    QErrResetReportState();
}

// Keeps names and write times, so that a log written again under an old name also counts as new.
LogsCleanup::LogsCleanup() : before_(LogFiles(ExecutableDirectory() / "Errors")) {}

LogsCleanup::~LogsCleanup() {
    // Other test programs beside this one write their logs into the same
    // directory, maybe at the same time: only this program's go.
    const std::filesystem::path errors = ExecutableDirectory() / "Errors";
    // The line breaks on both sides make the whole path match: a program at "/t/app" does not
    // claim the log of "/t/app2".
    const std::string ours = "\r\nExe:      " + ExecutablePath().string() + "\r\n";
    for (const auto& [name, time] : LogFiles(errors)) {
        auto old = before_.find(name);
        if (old != before_.end() && old->second == time) continue;
        std::error_code ec;
        // The error code overload keeps a failed removal from throwing out of a destructor.
        if (ReadText(errors / name).find(ours) != std::string::npos) std::filesystem::remove(errors / name, ec);
    }
}

int ReportSeam::OnBox(const char* text, const char* caption, uint32_t style, void* context) {
    ReportSeam& seam = *static_cast<ReportSeam*>(context);
    // Recorded before onBox runs, so a report raised from there finds the outer box already in the
    // list.
    seam.boxes.push_back(Box{text ? text : "", caption ? caption : "", style});
    return seam.onBox ? seam.onBox(seam) : seam.answer;
}

// Returns to the report, which then carries on and hands its result to the test.
void ReportSeam::OnTerminate(uint32_t exitCode, void* context) {
    static_cast<ReportSeam*>(context)->exitCodes.push_back(exitCode);
}

// ---- FakeDebugger ---------------------------------------------------------------

#if defined(_WIN32)
namespace {
// The process environment block, from the thread environment block (fs:0x30 on
// 32-bit Windows). Read directly: GCC 12 warns about NtCurrentTeb's own read.
PPEB ProcessEnvironmentBlock() {
    PPEB peb;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
    return peb;
}
}  // namespace
#endif

FakeDebugger::FakeDebugger(bool present) {
#if defined(_WIN32)
    // IsDebuggerPresent reads the process environment block's flag.
    PPEB peb = ProcessEnvironmentBlock();
    // The real flag is kept, so a test run under an actual debugger gets it back.
    saved_ = peb->BeingDebugged;
    peb->BeingDebugged = present ? 1 : 0;
#else
    saved_ = 0;
    PosixSetDebuggerPresent(present ? 1 : 0);
#endif
}

FakeDebugger::~FakeDebugger() {
#if defined(_WIN32)
    ProcessEnvironmentBlock()->BeingDebugged = saved_;
#else
    // -1 is neither of the two states the constructor can set.
    PosixSetDebuggerPresent(-1);
#endif
}

// ---- DebuggerOutput ---------------------------------------------------------------

#if defined(_WIN32)
namespace {
// OutputDebugStringA raises DBG_PRINTEXCEPTION_C with the text; a vectored
// handler sees it before the system's own handler turns it into output.
std::string* g_debuggerText = nullptr;
PVOID g_debuggerHandler = nullptr;

// Passing the search on leaves the exception to the system's own handler as usual. The parameter
// count is checked first because the text pointer is the second parameter.
LONG CALLBACK CatchDebuggerText(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == 0x40010006 && record->NumberParameters >= 2 && g_debuggerText)
        *g_debuggerText += reinterpret_cast<const char*>(record->ExceptionInformation[1]);
    return EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

DebuggerOutput::DebuggerOutput() {
    // Set before the handler is registered, so the handler has somewhere to write from its first
    // call. The 1 puts it ahead of other vectored handlers.
    g_debuggerText = &text_;
    g_debuggerHandler = AddVectoredExceptionHandler(1, CatchDebuggerText);
}

// Ends the capture if the test never asked for the text; otherwise the handler would go on writing
// into a destroyed string.
DebuggerOutput::~DebuggerOutput() { Text(); }

// The first call stops the capture and later calls return the same text, so output made in between
// is lost.
std::string DebuggerOutput::Text() {
    if (!done_) {
        RemoveVectoredExceptionHandler(g_debuggerHandler);
        g_debuggerText = nullptr;
        done_ = true;
    }
    return text_;
}
#else
// On POSIX the debugger output is stderr.
DebuggerOutput::DebuggerOutput() { ::testing::internal::CaptureStderr(); }

// GoogleTest allows one capture of stderr at a time, so one left open would break the next.
DebuggerOutput::~DebuggerOutput() { Text(); }

std::string DebuggerOutput::Text() {
    if (!done_) {
        text_ = ::testing::internal::GetCapturedStderr();
        done_ = true;
    }
    return text_;
}
#endif

// ---- captured lines ---------------------------------------------------------------

std::vector<std::string>& CapturedLines() {
    // Shared by the whole process and never emptied here: a test that needs a fresh list has to
    // clear it.
    static std::vector<std::string> lines;
    return lines;
}

// Has the shape of a printf-like output function, but ignores the handle and stores the formatted
// line. A null format gives an empty line.
void CaptureLine(HANDLE, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    QStrPrintfV(line, sizeof line, format ? format : "", args);
    va_end(args);
    CapturedLines().push_back(line);
}

// ---- the executable and its logs ---------------------------------------------------

std::filesystem::path ExecutablePath() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // Uses the returned length; a failed call returns 0 and gives an empty path.
    return std::filesystem::path(std::string(path, n));
}

std::filesystem::path ExecutableDirectory() { return ExecutablePath().parent_path(); }

std::string ExecutableCaption() { return ExecutablePath().stem().string(); }

std::map<std::string, std::filesystem::file_time_type> LogFiles(const std::filesystem::path& directory) {
    std::map<std::string, std::filesystem::file_time_type> files;
    std::error_code ec;
    // With the error code, a directory that does not exist yields an empty map instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
        const std::string name = entry.path().filename().string();
        // " Error.txt" is 10 characters long, and the name must have something in front of it.
        if (name.size() > 10 && name.compare(name.size() - 10, 10, " Error.txt") == 0)
            files[name] = std::filesystem::last_write_time(entry.path(), ec);
    }
    return files;
}

// Looks for a log that is new or has a changed write time and contains the marker. If several
// match, the last by name wins; if none does, the path is empty.
std::filesystem::path NewLog(const std::filesystem::path& directory,
                             const std::map<std::string, std::filesystem::file_time_type>& before,
                             const std::string& marker) {
    std::filesystem::path found;
    for (const auto& [name, time] : LogFiles(directory)) {
        auto old = before.find(name);
        if (old != before.end() && old->second == time) continue;
        if (ReadText(directory / name).find(marker) != std::string::npos) found = directory / name;
    }
    return found;
}

std::string ReadText(const std::filesystem::path& path) {
    // Binary mode keeps "\r\n" intact, which the searches and SplitCrLf rely on. A file that
    // cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Empty lines are kept, but a final line break adds none: "a\r\n\r\nb" gives "a", "" and "b",
// while "a\r\n" gives just "a".
std::vector<std::string> SplitCrLf(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            if (start < text.size()) lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
}

// ---- child programs -------------------------------------------------------------------

#if defined(_WIN32)
namespace {
// Nothing is escaped, so an argument must not contain a quote or end in a backslash.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
    std::string commandLine = Quote(program.string());
    for (const std::string& a : arguments) commandLine += " " + Quote(a);
    // The child inherits this process's environment with the additions.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const std::string& e : environment) {
        size_t eq = e.find('=');
        std::string name = e.substr(0, eq);
        char old[4096];
        DWORD n = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
        // "\x01" marks a variable for which no value was found; restoring it then deletes the
        // variable.
        saved.emplace_back(name, n ? std::string(old, n) : std::string("\x01"));
        SetEnvironmentVariableA(name.c_str(), e.substr(eq + 1).c_str());
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    // CreateProcessA takes a writable, terminated buffer, hence the copy.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info);
    // Runs before the start is checked, so the environment is restored after a failed start too.
    for (const auto& [name, value] : saved)
        SetEnvironmentVariableA(name.c_str(), value == "\x01" ? nullptr : value.c_str());
    if (!started) return -1;
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return static_cast<int>(code);
}
#else
int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment) {
    std::vector<std::string> args = {program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into `args`, so it must be complete by now: adding a string later could
    // move them.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

bool CanCreateFileIn(const std::filesystem::path& directory) {
    std::filesystem::path probe = directory / "probe.tmp";
    {
        // The inner block closes the file before it is removed, as Windows does not delete a file
        // that is open this way.
        std::ofstream out(probe, std::ios::binary);
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return true;
}

// An older copy is overwritten. If copying fails, copy_file throws and the calling test fails.
std::filesystem::path CopyOfThisProgram(const std::filesystem::path& directory) {
    std::filesystem::path target = directory / ExecutablePath().filename();
    std::filesystem::copy_file(ExecutablePath(), target, std::filesystem::copy_options::overwrite_existing);
    return target;
}

}  // namespace rt
