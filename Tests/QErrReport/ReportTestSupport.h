// Helpers of the critical-error report tests: answering and watching the
// report's message box, faking an attached debugger, catching the debugger
// output, capturing what the log writer would write, finding error log files,
// and running a copy of this test program elsewhere.
#pragma once

#include "Quarry.h"
#include "QReport/QErrReportInternal.h"

#if !defined(_WIN32)
// The POSIX layer's test seams: modules taken away, a debugger faked.
#include "Posix/Modules.h"
#include "Posix/Process.h"
#endif

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace rt {

// Removes, when it goes, the error logs written beside the executable while it
// lived.
class LogsCleanup {
public:
    LogsCleanup();
    ~LogsCleanup();
    LogsCleanup(const LogsCleanup&) = delete;
    LogsCleanup& operator=(const LogsCleanup&) = delete;

private:
    std::map<std::string, std::filesystem::file_time_type> before_;
};

// One message box a report asked.
struct Box {
    std::string text;
    std::string caption;
    uint32_t style;
};

// While it lives, reports show no box: each is recorded and answered with
// `answer` (or by `onBox`, when set). Unless `realTermination`, a report that
// terminates calls the terminate hook instead of ending the process (recorded
// in `exitCodes`). The report state (terminating flag, "Debug Memory" copy) is
// reset on both ends, and the error logs its reports left beside the
// executable are removed at the end.
class ReportSeam {
public:
    explicit ReportSeam(int answer = IDOK, bool realTermination = false);
    ~ReportSeam();
    ReportSeam(const ReportSeam&) = delete;
    ReportSeam& operator=(const ReportSeam&) = delete;

    int answer;
    std::vector<Box> boxes;
    std::vector<uint32_t> exitCodes;
    // Called in place of the fixed answer; runs while the box is "shown".
    int (*onBox)(ReportSeam& seam) = nullptr;

private:
    LogsCleanup cleanup_;
    static int OnBox(const char* text, const char* caption, uint32_t style, void* context);
    static void OnTerminate(uint32_t exitCode, void* context);
};

// Makes IsDebuggerPresent answer yes (or no) while it lives: the POSIX layer's
// seam there, the process's own "being debugged" flag on Windows.
class FakeDebugger {
public:
    explicit FakeDebugger(bool present = true);
    ~FakeDebugger();

private:
    unsigned char saved_;
};

// Catches what is sent to the debugger output while it lives.
class DebuggerOutput {
public:
    DebuggerOutput();
    ~DebuggerOutput();
    std::string Text();

private:
    bool done_ = false;
    std::string text_;
};

// A line writer that keeps the lines (without CR LF) instead of writing them.
std::vector<std::string>& CapturedLines();
void CaptureLine(HANDLE file, const char* format, ...);

// The executable and its directory, as the library sees them.
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableDirectory();
std::string ExecutableCaption();

// The error log files in `directory` and their last write times.
std::map<std::string, std::filesystem::file_time_type> LogFiles(const std::filesystem::path& directory);
// The log written since `before` was taken (a new file, or one replaced) that
// holds `marker`, or an empty path.
std::filesystem::path NewLog(const std::filesystem::path& directory,
                             const std::map<std::string, std::filesystem::file_time_type>& before,
                             const std::string& marker);
std::string ReadText(const std::filesystem::path& path);
// Splits at CR LF; a bare LF or CR stays inside its line.
std::vector<std::string> SplitCrLf(const std::string& text);

// Runs `program` with `arguments`, adding `environment` (NAME=value) to this
// process's environment; the exit code, or -1 when it could not be started.
int RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);

// This test program, copied into `directory`.
std::filesystem::path CopyOfThisProgram(const std::filesystem::path& directory);

// Whether a file can be made in `directory` (a privileged user ignores the
// rights a test takes away).
bool CanCreateFileIn(const std::filesystem::path& directory);

}  // namespace rt
