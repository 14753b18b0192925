// Error log files: the header lines, the file a report leaves beside the
// executable with its body and line ends, the directory and its fallbacks (run
// in a copy of this program placed in a temporary directory), and the busy
// counter that keeps two blocks from interleaving.
#include "QErrReport/ReportTestSupport.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Names the environment variable that turns ReportHelper.RaiseOneReport into the helper. Its value
// is the mode: RunHelper passes "1" unless told otherwise, and "nodbghelp" hides the debug help
// library on POSIX.
const char kHelperVariable[] = "QERR_REPORT_HELPER";

// A rule is 78 characters, so with its CR LF it takes 80 bytes in the file; the offsets in
// AReportLeavesALogBesideTheExecutable depend on that sum.
std::string Rule(char c) { return std::string(78, c); }

// The buffer holds the longest Windows user name, 256 characters, and its terminator. A failed
// call gives "<unknown>", the text the header is then expected to show as well.
std::string UserName() {
    char user[257];
    DWORD size = sizeof user;
    return GetUserNameA(user, &size) ? std::string(user) : std::string("<unknown>");
}

std::string ComputerName() {
    char computer[16];
    DWORD size = sizeof computer;
    return GetComputerNameA(computer, &size) ? std::string(computer) : std::string("<unknown>");
}

// The record is cleared first because wDayOfWeek is not set from the arguments; it stays 0
// whatever the date, so nothing compared here may depend on the weekday.
SYSTEMTIME Time(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, WORD ms) {
    SYSTEMTIME t;
    std::memset(&t, 0, sizeof t);
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    return t;
}

// Builds the log's name on a 24-hour clock, for example "2001-05-16 14.05.09 Error.txt". Dots
// separate the time because Windows allows no colon in a file name, and the milliseconds are
// dropped, so two times within one second give the same name.
std::string FileNameOf(const SYSTEMTIME& t) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d %02d.%02d.%02d Error.txt", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond);
    return name;
}

// Stays out of line so that the stack trace has a frame of its own to find. The empty asm
// statement after the call keeps the compiler from turning the call into a tail jump, which would
// remove this frame before the report walks the stack.
__attribute__((noinline)) int RaiseLoggedReport(const char* text) {
    int result = QErrReport(0x85100083u, "QFileRead.cpp", 321, text, 1, 1);
    __asm__ volatile("" ::: "memory");
    return result;
}

}  // namespace

// The cases cover the turns of the 12-hour clock: hour 0 is shown as 12 AM, 12 as 12 PM and 13 as
// 1 PM. A one-digit day or hour is padded with a blank, while minutes, seconds and milliseconds
// are padded with zeros, so 7 ms reads ".007".
TEST(QErrLogHeader, SixLinesWithA12HourClock) {
    struct Case {
        SYSTEMTIME time;
        const char* timeLine;
    } cases[] = {
        {Time(2001, 5, 16, 14, 5, 9, 7), "Time:     May 16, 2001  2:05:09.007 PM"},
        {Time(2001, 5, 16, 0, 30, 0, 0), "Time:     May 16, 2001 12:30:00.000 AM"},
        {Time(2001, 5, 16, 12, 0, 0, 999), "Time:     May 16, 2001 12:00:00.999 PM"},
        {Time(2001, 5, 16, 13, 5, 59, 100), "Time:     May 16, 2001  1:05:59.100 PM"},
        {Time(1999, 1, 1, 11, 59, 59, 1), "Time:     Jan  1, 1999 11:59:59.001 AM"},
        {Time(2024, 12, 31, 23, 59, 0, 50), "Time:     Dec 31, 2024 11:59:00.050 PM"},
    };
    for (const Case& c : cases) {
        // The captured lines are shared by all calls of CaptureLine, so without this the second
        // case would find twelve lines instead of six.
        rt::CapturedLines().clear();
        QErrWriteLogHeader(rt::CaptureLine, nullptr, &c.time);
        const std::vector<std::string>& lines = rt::CapturedLines();
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[0], Rule('='));
        EXPECT_EQ(lines[1], "Exe:      " + rt::ExecutablePath().string());
        EXPECT_EQ(lines[2], c.timeLine);
        EXPECT_EQ(lines[3], "User:     " + UserName());
        EXPECT_EQ(lines[4], "Computer: " + ComputerName());
        EXPECT_EQ(lines[5], Rule('-'));
    }
}

// Three calls cover a formatted line, a null format, which gives an empty line, and a text that is
// too long. Of the 2000 characters 1021 remain, and the CR LF still follows them, so the last line
// takes 1023 bytes.
TEST(QErrLogHeader, TheLineWriterEndsEveryLineWithCrLfAndKeeps1021Characters) {
    test::TempDir dir;
    const std::string path = (dir / "lines.txt").string();
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string longText(2000, 'x');
    QErrWriteLogLine(file, "%s-%d", "a", 5);
    QErrWriteLogLine(file, nullptr);
    QErrWriteLogLine(file, "%s", longText.c_str());
    // The file was opened with share mode 0, so it has to be closed before ReadText can open it.
    CloseHandle(file);
    EXPECT_EQ(rt::ReadText(dir / "lines.txt"), "a-5\r\n\r\n" + std::string(1021, 'x') + "\r\n");
}

TEST(QErrLogHeader, ABlockStartedWhileAnotherIsWrittenIsLeftOut) {
    // Raising the counter by hand stands for a block that is being written. Both the header and
    // the diagnostics must then return without passing on a single line.
    InterlockedIncrement(&g_qerrLogBusy);
    rt::CapturedLines().clear();
    SYSTEMTIME t = Time(2001, 5, 16, 14, 5, 9, 7);
    QErrWriteLogHeader(rt::CaptureLine, nullptr, &t);
    QErrWriteDiagnostics(rt::CaptureLine, nullptr, 0);
    // The counter is global: left raised, it would silence every later block in this process. That
    // it is 0 afterwards shows that the two skipped calls also took back whatever they had added.
    InterlockedDecrement(&g_qerrLogBusy);
    EXPECT_TRUE(rt::CapturedLines().empty());
    EXPECT_EQ(g_qerrLogBusy, 0);
    QErrWriteLogHeader(rt::CaptureLine, nullptr, &t);
    EXPECT_EQ(rt::CapturedLines().size(), 6u);
}

TEST(QErrLog, AReportLeavesALogBesideTheExecutable) {
    const std::filesystem::path errors = rt::ExecutableDirectory() / "Errors";
    // The listing is taken before the report so that NewLog can tell this report's file from logs
    // left by earlier tests or runs.
    const auto before = rt::LogFiles(errors);
    SYSTEMTIME start;
    GetLocalTime(&start);
    rt::ReportSeam seam(IDOK);
    // The text mixes the line ends on purpose. A bare LF becomes CR LF, an existing CR LF is not
    // doubled, and a lone CR stays as it is, so "three\rfour" remains one line.
    ASSERT_EQ(RaiseLoggedReport("one\ntwo\r\nthree\rfour\n"), 1);
    const std::filesystem::path log = rt::NewLog(errors, before, "\r\none\r\ntwo\r\nthree\rfour\r\n");
    ASSERT_FALSE(log.empty()) << "no new log in " << errors.string();
    const std::string text = rt::ReadText(log);

    // The file is named after the time in its header.
    const std::vector<std::string> lines = rt::SplitCrLf(text);
    ASSERT_GT(lines.size(), 8u);
    char month[4] = "";
    int day = 0, year = 0, hour = 0, minute = 0, second = 0, ms = 0;
    char half = 0;
    // The blanks that pad a one-digit day or hour do no harm, since %d skips white space. Eight
    // conversions must succeed; the final M is literal text and is not counted.
    ASSERT_EQ(std::sscanf(lines[2].c_str(), "Time:     %3s %d, %d %d:%d:%d.%d %cM", month, &day, &year, &hour, &minute,
                          &second, &ms, &half),
              8)
        << lines[2];
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int monthIndex = 0;
    while (monthIndex < 12 && std::strcmp(month, months[monthIndex]) != 0) ++monthIndex;
    ASSERT_LT(monthIndex, 12);
    ASSERT_TRUE(half == 'A' || half == 'P');
    ASSERT_TRUE(hour >= 1 && hour <= 12);
    char expected[64];
    // Turns the header's 12-hour clock back into the 24 hours of the file name: 12 AM gives 12 %
    // 12 + 0 = 0, 12 PM gives 0 + 12 = 12, and 2 PM gives 2 + 12 = 14.
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d.%02d.%02d Error.txt", year, monthIndex + 1, day,
                  hour % 12 + (half == 'P' ? 12 : 0), minute, second);
    EXPECT_EQ(log.filename().string(), expected);
    EXPECT_EQ(year, start.wYear);

    // Header, an empty line, the message without the question, the diagnostics.
    EXPECT_EQ(lines[0], Rule('='));
    EXPECT_EQ(lines[1], "Exe:      " + rt::ExecutablePath().string());
    EXPECT_EQ(lines[5], Rule('-'));
    char errorText[256];
    ASSERT_TRUE(QErrGetErrorText(0x85100083u, errorText, sizeof errorText));
    const std::string body = "\r\nThis application has encountered a critical error:\r\n\r\n" + std::string(errorText) +
                             "\r\nProgram:\t" + rt::ExecutablePath().string() +
                             "\r\nFile:\tQFileRead.cpp\r\nLine:\t321\r\n\r\none\r\ntwo\r\nthree\rfour\r\n\r\n\r\n";
    // The header opens with a rule of '=', so the first rule of '-' is the one that closes it.
    // Adding 80 steps over its 78 characters and CR LF to the first byte of the body.
    const size_t headerEnd = text.find(Rule('-') + "\r\n") + 80;
    EXPECT_EQ(text.substr(headerEnd, body.size()), body);
    EXPECT_EQ(text.substr(headerEnd + body.size(), 80), Rule('-') + "\r\n");
    EXPECT_EQ(text.find("Do you wish"), std::string::npos);
    // Every line ends with CR LF.
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            // Only LF is looked at, so the lone CR kept from the message passes. The test for i >
            // 0 comes first because a LF at the very start has no character before it.
            EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_NE(text.find("    Stack Trace (Using DBGHELP.DLL)"), std::string::npos);
    EXPECT_NE(text.find("    Stack Trace (Manual)"), std::string::npos);
    EXPECT_NE(text.find("    Memory Dump"), std::string::npos);
}

TEST(QErrLog, AFileOfTheSameNameIsReplaced) {
    // Reports within one second share a name: the later one replaces the file.
    const std::filesystem::path errors = rt::ExecutableDirectory() / "Errors";
    // The directory may not exist yet when this test runs alone, and the planted files need it
    // before any report could create it.
    std::filesystem::create_directories(errors);
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::vector<std::filesystem::path> planted;
    // Files for the next minute: under Wine a report's trace alone can take
    // seconds on a loaded machine, and the log is named when it is written.
    for (int s = 0; s < 60; ++s) {
        std::tm local = {};
        local.tm_year = now.wYear - 1900;
        local.tm_mon = now.wMonth - 1;
        local.tm_mday = now.wDay;
        local.tm_hour = now.wHour;
        local.tm_min = now.wMinute;
        // The seconds may run past 59; mktime carries them into the minute, hour and date. From
        // 14:05:58, s = 5 gives 63 seconds, which becomes 14:06:03. With tm_isdst at -1 the C
        // library works out daylight saving time itself.
        local.tm_sec = now.wSecond + s;
        local.tm_isdst = -1;
        std::mktime(&local);
        SYSTEMTIME at = Time(WORD(local.tm_year + 1900), WORD(local.tm_mon + 1), WORD(local.tm_mday),
                             WORD(local.tm_hour), WORD(local.tm_min), WORD(local.tm_sec), 0);
        planted.push_back(errors / FileNameOf(at));
        test::WriteAll(planted.back(), std::string("an older report"));
    }
    const char marker[] = "a report that replaces a file";
    int replaced = 0;
    {
        rt::ReportSeam seam(IDOK);
        RaiseLoggedReport(marker);
        for (const auto& p : planted)
            if (rt::ReadText(p).find(marker) != std::string::npos) ++replaced;
        // No file besides the planted ones took the report. (Judged by content:
        // a file replaced within the second it was planted in keeps its time
        // where the clock of file times counts whole seconds, as under Wine.)
        for (const auto& entry : std::filesystem::directory_iterator(errors)) {
            // Files without the marker are leftovers of other tests or planted files that were not
            // hit, so they prove nothing about where this report went.
            if (rt::ReadText(entry.path()).find(marker) == std::string::npos) continue;
            EXPECT_NE(std::find(planted.begin(), planted.end(), entry.path()), planted.end()) << entry.path().string();
        }
    }
    for (const auto& p : planted) {
        // With an error code, remove does not throw, so one file that cannot be deleted does not
        // keep the rest. The planted names would otherwise stay in the directory as logs for other
        // tests to find.
        std::error_code ec;
        std::filesystem::remove(p, ec);
    }
    EXPECT_EQ(replaced, 1);
}

// ---- the directory, in a copy of this program ----------------------------------------

namespace {
// A copy of this program started with the helper variable set is the report
// helper of the tests below: before any test runs it raises one report and
// exits with 0 when the report returned as answered. In a normal run it does
// nothing and is no test.
class ReportHelper : public ::testing::Environment {
public:
    void SetUp() override {
        const char* mode = std::getenv(kHelperVariable);
        if (!mode) return;
#if !defined(_WIN32)
        if (std::strcmp(mode, "nodbghelp") == 0) PosixSetModuleMissing("dbghelp.dll", true);
#endif
        rt::ReportSeam seam(IDOK);
        std::exit(RaiseLoggedReport("from the helper") == 1 ? 0 : 3);
    }
};
::testing::Environment* const g_reportHelper = ::testing::AddGlobalTestEnvironment(new ReportHelper);

// The helper's command line: gtest sets up its environments only when a test
// is to run, so it names one, which writes no log of its own: a helper that did
// not take over would be seen by the missing log.
const std::vector<std::string> kHelperArguments = {"--gtest_filter=QErrLogHeader.SixLinesWithA12HourClock"};

// Runs a copy of this program in `dir` as the report helper; its exit code.
int RunHelper(const std::filesystem::path& dir, const char* mode = "1", std::vector<std::string> environment = {}) {
    std::filesystem::path program = rt::CopyOfThisProgram(dir);
    environment.push_back(std::string(kHelperVariable) + "=" + mode);
    return rt::RunProgram(program, kHelperArguments, environment);
}

size_t CountLogs(const std::filesystem::path& dir) { return rt::LogFiles(dir).size(); }
}  // namespace

TEST(QErrLogDirectory, ErrorsIsCreatedBesideTheExecutableAndReused) {
    test::TempDir dir;
    ASSERT_EQ(RunHelper(dir.path()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Errors"));
    EXPECT_EQ(CountLogs(dir / "Errors"), 1u);
    EXPECT_EQ(CountLogs(dir.path()), 0u);
    // An existing directory is used as it is.
    for (const auto& [name, time] : rt::LogFiles(dir / "Errors")) std::filesystem::remove(dir / "Errors" / name);
    // The first log had to be removed before this run: two runs within one second would leave one
    // file and slower ones two, while now exactly one is right in both cases.
    ASSERT_EQ(RunHelper(dir.path()), 0);
    EXPECT_EQ(CountLogs(dir / "Errors"), 1u);
}

TEST(QErrLogDirectory, ErrorsAsAFileSendsTheLogToTheExecutablesDirectory) {
    test::TempDir dir;
    test::WriteAll(dir / "Errors", std::string("not a directory"));
    ASSERT_EQ(RunHelper(dir.path()), 0);
    // The file that takes the name "Errors" must keep its content; the log moves one level up
    // instead of overwriting it.
    EXPECT_EQ(rt::ReadText(dir / "Errors"), "not a directory");
    EXPECT_EQ(CountLogs(dir.path()), 1u);
}

TEST(QErrLogDirectory, WithoutRightsTheLogIsSkippedAndTheReportGoesOn) {
    struct Case {
        const char* what;
        bool errorsExists;  // a read-only "Errors" directory, else a read-only executable directory
    } cases[] = {{"read-only directory of the executable", false}, {"read-only Errors directory", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        rt::CopyOfThisProgram(dir.path());
        std::filesystem::path locked = dir.path();
        if (c.errorsExists) {
            locked = dir / "Errors";
            std::filesystem::create_directory(locked);
        }
        using std::filesystem::perms;
        std::filesystem::permissions(locked, perms::owner_read | perms::owner_exec | perms::group_read |
                                                 perms::group_exec | perms::others_read | perms::others_exec);
        const bool locks = !rt::CanCreateFileIn(locked);
        int code = locks ? rt::RunProgram(dir.path() / rt::ExecutablePath().filename(), kHelperArguments,
                                          {std::string(kHelperVariable) + "=1"})
                         : 0;
        std::filesystem::permissions(locked, perms::owner_all);
        if (!locks) GTEST_SKIP() << "this user writes into read-only directories";
        EXPECT_EQ(code, 0);
        EXPECT_EQ(CountLogs(dir.path()), 0u);
        EXPECT_EQ(CountLogs(dir / "Errors"), 0u);
    }
}

TEST(QErrLogDirectory, WithoutTheDebugHelpLibraryTheOtherSectionsFollow) {
    test::TempDir dir;
#if defined(_WIN32)
    // Wine leaves out a DLL its settings disable for one program (an empty
    // override); Windows has no such switch.
    if (!GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")) GTEST_SKIP() << "not running under Wine";
    const std::string key =
        "Software\\Wine\\AppDefaults\\" + rt::ExecutablePath().filename().string() + "\\DllOverrides";
    HKEY overrides = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &overrides, nullptr),
        ERROR_SUCCESS);
    RegSetValueExA(overrides, "dbghelp", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1);
    const int code = RunHelper(dir.path());
    RegDeleteValueA(overrides, "dbghelp");
    RegCloseKey(overrides);
    ASSERT_EQ(code, 0);
#else
    ASSERT_EQ(RunHelper(dir.path(), "nodbghelp"), 0);
#endif
    const auto logs = rt::LogFiles(dir / "Errors");
    ASSERT_EQ(logs.size(), 1u);
    const std::vector<std::string> lines = rt::SplitCrLf(rt::ReadText(dir / "Errors" / logs.begin()->first));
    size_t title = 0;
    while (title < lines.size() && lines[title] != "    Stack Trace (Using DBGHELP.DLL)") ++title;
    ASSERT_LT(title + 6, lines.size());
    EXPECT_EQ(lines[title + 1], std::string(40, '-'));
    EXPECT_EQ(lines[title + 2], "");
    EXPECT_EQ(lines[title + 3], "****  Couldn't load DBGHELP.DLL, error: 126");
    EXPECT_EQ(lines[title + 4], "");
    EXPECT_EQ(lines[title + 5], "");
    EXPECT_EQ(lines[title + 6], std::string(40, '-'));
    EXPECT_EQ(lines[title + 7], "    Stack Trace (Manual)");
    // The manual trace names the helper's frames, and the dump follows.
    bool helperFrame = false;
    for (size_t i = title + 12; i < lines.size() && !lines[i].empty(); ++i)
        if (lines[i].find(rt::ExecutablePath().filename().string()) != std::string::npos) helperFrame = true;
    EXPECT_TRUE(helperFrame);
    size_t dump = title;
    while (dump < lines.size() && lines[dump] != "    Memory Dump") ++dump;
    ASSERT_LT(dump + 4, lines.size());
    EXPECT_EQ(lines[dump + 3].rfind("Stack: 1024 bytes starting at (ESP = ", 0), 0u);
}
