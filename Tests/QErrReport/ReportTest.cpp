// The critical-error report: its message and debugger line for every kind of
// name, the four situations with their boxes and what each answer does, the
// flags that keep a report from running inside another or after termination,
// the handle-leak report and the fatal form.
#include "QErrReport/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Used wherever a test has no need of a particular code. Its text is fetched at run time rather
// than spelled out, but its number is, as "error 8" on the debugger line, so a different value
// here needs that expectation changed too.
const uint32_t kOutOfMemory = 8;
const char kPressOk[] = "Press OK to terminate the application.";
// The questions are compared character for character at the end of the box text, so the tabs and
// line breaks count.
const char kKeepRunning[] =
    "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application";
const char kBreakTwo[] =
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application";
// Begins with the whole of the two-button question. A comparison anchored at the end of the box
// text still tells the two apart, where a search for the shorter one would accept both.
const char kBreakThree[] =
    "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application\n\tCancel:"
    "\tKeep running";

// Turns a failed lookup into an empty string, so a test can ask whether a code has a text at all.
std::string ErrorText(uint32_t code) {
    char text[256];
    return QErrGetErrorText(code, text, sizeof text) ? std::string(text) : std::string();
}

// The message up to its question: error, program, the kind line, then `tail`.
std::string Message(const std::string& errorText, const std::string& kindLine, const std::string& tail) {
    // `errorText` gets a line break of its own here, but `kindLine` has to bring its own, as in
    // "Line:\t57\n". A report without a name passes "" and the tail then follows the program line
    // directly.
    return "This application has encountered a critical error:\n\n" + errorText + "\n" + "Program:\t" +
           rt::ExecutablePath().string() + "\n" + kindLine + tail;
}

}  // namespace

TEST(QErrReport, OutOfMemoryInAModuleAsksOnlyToTerminate) {
    ASSERT_FALSE(ErrorText(kOutOfMemory).empty());
    // The seam has to exist before the report: it answers the box and receives the termination, so
    // the test process survives an answer that would end it.
    rt::ReportSeam seam(IDOK);
    EXPECT_EQ(QErrReport(kOutOfMemory, "QMemHeap.cpp", 57, nullptr, 0, 1), 0);
    // An assertion that stops the test, because reading boxes[0] of an empty vector is undefined.
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].text,
              Message(ErrorText(kOutOfMemory), "File:\tQMemHeap.cpp\nLine:\t57\n", "\n\n\n") + kPressOk);
    EXPECT_EQ(seam.boxes[0].caption, rt::ExecutableCaption());
    EXPECT_EQ(seam.boxes[0].style, 0x52010u);
    EXPECT_EQ(seam.exitCodes, std::vector<uint32_t>{1});
}

TEST(QErrReport, KindLinesAndTheDebuggerLine) {
    const std::string error = ErrorText(kOutOfMemory);
    struct Case {
        int32_t line;
        const char* name;
        const char* kindLine;
        const char* debuggerName;  // what the debugger line starts with
    } cases[] = {
        {-1, "QMemAlloc", "Function:\tQMemAlloc\n", "QMemAlloc"},
        {-2, ".?AUREQUEST@@", "Object:\tREQUEST (.?AUREQUEST@@)\n", "REQUEST (.?AUREQUEST@@)"},
        {-2, ".D", "Object:\t.D\n", ".D"},
        {-3, "HQFILE (forerun.lst)", "Handle:\tHQFILE (forerun.lst)\n", "HQFILE (forerun.lst)"},
        {-3, ".?AUFILEREC@@", "Handle:\tFILEREC (.?AUFILEREC@@)\n", "FILEREC (.?AUFILEREC@@)"},
        {-4, "C:\\Game\\data.kxa", "File:\tC:\\Game\\data.kxa\n", "C:\\Game\\data.kxa"},
        {-5, "ACCESS_VIOLATION", "Exception:\tACCESS_VIOLATION\n", "ACCESS_VIOLATION"},
        {-1, ".?AUFILEREC@@", "Function:\t.?AUFILEREC@@\n", ".?AUFILEREC@@"},
        {0, "QFileRead.cpp", "File:\tQFileRead.cpp\nLine:\t0\n", "QFileRead.cpp"},
        {-6, "QFileRead.cpp", "File:\tQFileRead.cpp\nLine:\t-6\n", "QFileRead.cpp"},
        {412, "QFileRead.cpp", "File:\tQFileRead.cpp\nLine:\t412\n", "QFileRead.cpp(412)"},
        {412, nullptr, "", "(412)"},
        {-3, nullptr, "", ""},
        {-2, "", "", ""},
    };
    for (const Case& c : cases) {
        // A std::string must not be built from a null pointer, and two of the cases have no name.
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + std::to_string(c.line));
        // A fresh seam for each case, because IDOK chooses termination here and the flag that sets
        // would make the next report be skipped. Making a new seam resets it.
        rt::ReportSeam seam(IDOK);
        rt::DebuggerOutput debugger;
        QErrReport(kOutOfMemory, c.name, c.line, nullptr, 0, 1);
        EXPECT_EQ(debugger.Text(), std::string(c.debuggerName) + " : error 8: " + error);
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].text, Message(error, c.kindLine, "\n\n\n") + kPressOk);
    }
}

// The code decides how the text is framed. 0x85100000 puts it behind "Expr:", which stays even for
// a null text; the other code puts it after an empty line, and with a null text its tail is the
// same "\n\n\n" that reports without a text have.
TEST(QErrReport, TheExpressionOfAnAssertionAndTheTextOfOtherCodes) {
    struct Case {
        uint32_t code;
        const char* text;
        const char* tail;
    } cases[] = {
        {0x85100000u, "p != NULL", "Expr:\tp != NULL\n\n"},
        {0x85100000u, nullptr, "Expr:\t\n\n"},
        {0x85100083u, "sector 12 of data.kxa", "\nsector 12 of data.kxa\n\n"},
        {0x85100083u, nullptr, "\n\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        rt::ReportSeam seam(IDOK);
        QErrReport(c.code, "QFileRead.cpp", 7, c.text, 1, 1);
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].text,
                  Message(ErrorText(c.code), "File:\tQFileRead.cpp\nLine:\t7\n", c.tail) + kKeepRunning);
    }
}

TEST(QErrReport, ACodeWithoutATextShowsItsNumber) {
    // The number in decimal is the low part of the code, 0x86 = 134, while the parentheses hold
    // the full code. Both the debugger line and the box fall back to this form.
    const uint32_t code = 0x85100086u;
    // The test needs a code without a text; should this one gain a text, it stops here and another
    // code has to be chosen.
    ASSERT_TRUE(ErrorText(code).empty());
    rt::ReportSeam seam(IDOK);
    rt::DebuggerOutput debugger;
    QErrReport(code, nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(debugger.Text(), " : error 134: ERROR #134 (0x85100086)");
    ASSERT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.boxes[0].text, Message("ERROR #134 (0x85100086)", "", "\n\n\n") + kPressOk);
}

// A type name is unwrapped only for lines -2 and -3. The part after ".?AU" runs to the first '?'
// or '@', so ".?AUX?Y@@" gives "X" and ".?AU?x" gives an empty name before " (.?AU?x)". The two
// underscores ending ARCHIVEREC__ are dropped from the short name but kept in the parentheses.
// Names that do not qualify come out unchanged.
TEST(QErrReport, DisplayNameOfTypeNames) {
    struct Case {
        const char* name;
        int32_t line;
        const char* shown;
    } cases[] = {
        {".?AUFILEREC@@", -2, "FILEREC (.?AUFILEREC@@)"},
        {".?AUFILEREC@@", -3, "FILEREC (.?AUFILEREC@@)"},
        {".?AUREQUEST@@", -2, "REQUEST (.?AUREQUEST@@)"},
        {".?AUARCHIVEREC__@@", -2, "ARCHIVEREC (.?AUARCHIVEREC__@@)"},
        {".?AUX?Y@@", -2, "X (.?AUX?Y@@)"},
        {".?AU?x", -2, " (.?AU?x)"},
        {".?AUFILEREC@@", -1, ".?AUFILEREC@@"},
        {".?AUFILEREC@@", 12, ".?AUFILEREC@@"},
        {".?AVFILEREC@@", -2, ".?AVFILEREC@@"},  // 'U' must be the fourth character
        {"x?AUFILEREC@@", -2, "x?AUFILEREC@@"},  // and '.' the first
        {".?AU@", -2, ".?AU@"},                  // at least 6 characters
        {".?AUFILEREC", -2, ".?AUFILEREC"},      // with '?' or '@' after the fourth
        {".D", -2, ".D"},
        {"HQFILE (forerun.lst)", -3, "HQFILE (forerun.lst)"},
    };
    for (const Case& c : cases) {
        char out[512];
        QErrDisplayName(c.name, c.line, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.name << " " << c.line;
    }
    // A small buffer keeps what fits, terminated.
    char small[8];
    // The full result would be "FILEREC (.?AUFILEREC@@)"; eight bytes hold the seven letters of
    // FILEREC and the NUL.
    QErrDisplayName(".?AUFILEREC@@", -2, small, sizeof small);
    EXPECT_STREQ(small, "FILEREC");
    // The buffer still holds "FILEREC" from the call before, so the empty result shows that a null
    // name writes a terminator and does not leave the buffer alone.
    QErrDisplayName(nullptr, -2, small, sizeof small);
    EXPECT_STREQ(small, "");
}

// What an answer leads to in each of the four situations.
enum class Outcome { Break, Keep, Terminate };

TEST(QErrReport, EachSituationAsksItsQuestionAndActsOnEveryAnswer) {
    // `debugger` and `allowContinue` together select the style, the question and the meaning of
    // each answer. The same answer can differ between rows: IDOK keeps running in the second row
    // but terminates in the fourth, and 0 breaks, keeps running or terminates depending on the
    // row.
    struct Situation {
        bool debugger;
        int allowContinue;
        uint32_t style;
        const char* question;
        // Outcomes of IDOK, IDCANCEL, IDYES, IDNO, 0 (no box) and -1 (Wine without display).
        Outcome outcomes[6];
    } situations[] = {
        {false,
         0,
         0x52010u,
         kPressOk,
         {Outcome::Terminate, Outcome::Terminate, Outcome::Terminate, Outcome::Terminate, Outcome::Break,
          Outcome::Terminate}},
        {false,
         1,
         0x52131u,
         kKeepRunning,
         {Outcome::Keep, Outcome::Terminate, Outcome::Terminate, Outcome::Terminate, Outcome::Break,
          Outcome::Terminate}},
        {true,
         0,
         0x52114u,
         kBreakTwo,
         {Outcome::Terminate, Outcome::Terminate, Outcome::Break, Outcome::Terminate, Outcome::Keep,
          Outcome::Terminate}},
        {true,
         1,
         0x52133u,
         kBreakThree,
         {Outcome::Terminate, Outcome::Keep, Outcome::Break, Outcome::Terminate, Outcome::Terminate,
          Outcome::Terminate}},
    };
    // Same order as the columns of `outcomes`; the loop uses one index for both, so a change to
    // one needs the same change to the other.
    const int answers[6] = {IDOK, IDCANCEL, IDYES, IDNO, 0, -1};
    for (const Situation& s : situations) {
        for (int i = 0; i < 6; ++i) {
            SCOPED_TRACE("debugger " + std::to_string(s.debugger) + ", allowContinue " +
                         std::to_string(s.allowContinue) + ", answer " + std::to_string(answers[i]));
            // Set in the rows without a debugger too, so that running the tests under a real one
            // does not change the question.
            rt::FakeDebugger debugger(s.debugger);
            rt::ReportSeam seam(answers[i]);
            // Earlier rounds of the loop raise this count, so it is compared with a reading taken
            // just before the report and not with a fixed number.
            const uint32_t breaks = QErrBreakCount();
            const int result = QErrReport(0x85100083u, "QFileRead.cpp", 90, nullptr, s.allowContinue, 23);
            ASSERT_EQ(seam.boxes.size(), 1u);
            EXPECT_EQ(seam.boxes[0].style, s.style);
            const std::string& text = seam.boxes[0].text;
            // Guards the subtraction below: with a shorter text the unsigned difference would wrap
            // to a huge position and substr would throw.
            ASSERT_GE(text.size(), std::string(s.question).size());
            EXPECT_EQ(text.substr(text.size() - std::string(s.question).size()), s.question);
            // Break and Keep both return 1 and record no exit code; the break count is what
            // separates them. Terminate can return 0 here because the seam records the exit code,
            // 23, and lets the report go on to its end.
            switch (s.outcomes[i]) {
                case Outcome::Break:
                    EXPECT_EQ(result, 1);
                    EXPECT_EQ(QErrBreakCount(), breaks + 1);
                    EXPECT_TRUE(seam.exitCodes.empty());
                    break;
                case Outcome::Keep:
                    EXPECT_EQ(result, 1);
                    EXPECT_EQ(QErrBreakCount(), breaks);
                    EXPECT_TRUE(seam.exitCodes.empty());
                    break;
                case Outcome::Terminate:
                    EXPECT_EQ(result, 0);
                    EXPECT_EQ(QErrBreakCount(), breaks);
                    EXPECT_EQ(seam.exitCodes, std::vector<uint32_t>{23});
                    break;
            }
        }
    }
}

TEST(QErrReport, WithoutIsDebuggerPresentNoDebuggerIsAttached) {
#if defined(_WIN32)
    GTEST_SKIP() << "KERNEL32.DLL cannot be made to lack IsDebuggerPresent on Windows";
#else
    // A debugger is faked as present throughout, so the first two boxes can lose the break
    // question only because the function, then the whole module, cannot be found.
    rt::FakeDebugger debugger(true);
    PosixSetProcMissing("KERNEL32.DLL", "IsDebuggerPresent", true);
    rt::ReportSeam seam(IDOK);
    QErrReport(kOutOfMemory, "x.cpp", 1, nullptr, 1, 1);
    PosixSetProcMissing("KERNEL32.DLL", "IsDebuggerPresent", false);
    PosixSetModuleMissing("KERNEL32.DLL", true);
    QErrReport(kOutOfMemory, "x.cpp", 1, nullptr, 1, 1);
    PosixSetModuleMissing("KERNEL32.DLL", false);
    // With both restored the debugger is seen again, so the earlier failed lookups were not
    // remembered. This report has to come last: with a debugger, IDOK terminates, and any later
    // report under this seam would be skipped.
    QErrReport(kOutOfMemory, "x.cpp", 1, nullptr, 1, 1);
    ASSERT_EQ(seam.boxes.size(), 3u);
    EXPECT_EQ(seam.boxes[0].style, 0x52131u);
    EXPECT_EQ(seam.boxes[1].style, 0x52131u);
    EXPECT_EQ(seam.boxes[2].style, 0x52133u);
#endif
}

namespace {
// A value none of the reports here return, so a test can tell a report that returned 0 from one
// that was not raised.
int g_innerResult = -7;

// Runs from within the outer report, while its box counts as shown, and then hands back the seam's
// answer so that the outer report finishes as usual.
int RaiseAnotherReport(rt::ReportSeam& seam) {
    g_innerResult = QErrReport(kOutOfMemory, "inner.cpp", 2, nullptr, 1, 1);
    return seam.answer;
}

int RaiseFromAnotherThread(rt::ReportSeam& seam) {
    std::thread other([] { g_innerResult = QErrReport(kOutOfMemory, "thread.cpp", 3, nullptr, 1, 1); });
    // Joining before the answer is given keeps the outer box up during the whole second report and
    // makes its result visible to this thread. A second report that waited for the first, instead
    // of being skipped, would hang here.
    other.join();
    return seam.answer;
}
}  // namespace

TEST(QErrReport, ASecondReportWhileOneIsShowingIsSkipped) {
    for (auto raise : {RaiseAnotherReport, RaiseFromAnotherThread}) {
        rt::ReportSeam seam(IDOK);
        seam.onBox = raise;
        g_innerResult = -7;
        EXPECT_EQ(QErrReport(kOutOfMemory, "outer.cpp", 1, nullptr, 1, 1), 1);
        EXPECT_EQ(g_innerResult, 0);
        EXPECT_EQ(seam.boxes.size(), 1u);
        // Once the first is over, reports run again.
        seam.onBox = nullptr;
        // Uses the same seam on purpose: the way is clear because the first report returned, not
        // because a new seam reset the state.
        EXPECT_EQ(QErrReport(kOutOfMemory, "after.cpp", 4, nullptr, 1, 1), 1);
        EXPECT_EQ(seam.boxes.size(), 2u);
    }
}

// Termination is chosen, but the seam only records it, so the process lives on with the
// terminating flag set.
TEST(QErrReport, ReportsAfterTerminationWasChosenAreSkipped) {
    rt::ReportSeam seam(IDCANCEL);
    EXPECT_EQ(QErrReport(kOutOfMemory, "first.cpp", 1, nullptr, 1, 5), 0);
    EXPECT_EQ(seam.exitCodes, std::vector<uint32_t>{5});
    // Created after the first report, so that it holds only what the skipped reports would send.
    rt::DebuggerOutput debugger;
    // IDOK would keep running and return 1, so the 0 below can only come from a skipped report.
    seam.answer = IDOK;
    EXPECT_EQ(QErrReport(kOutOfMemory, "second.cpp", 2, nullptr, 1, 6), 0);
    EXPECT_EQ(QErrReportHandleLeak("HQFILE", "x"), 0);
    EXPECT_EQ(debugger.Text(), "");
    EXPECT_EQ(seam.boxes.size(), 1u);
    EXPECT_EQ(seam.exitCodes.size(), 1u);
}

namespace {
// A failed ASSERT_TRUE in a helper returns from the helper alone; the calling test records the
// failure and goes on.
void SetDebugMemory(uint32_t value) { ASSERT_TRUE(QRegWriteValue("Internal", "Debug Memory", 0, value)); }
}  // namespace

TEST(QErrReportHandleLeak, OffByDefaultAndTheSettingIsReadOnce) {
    // Resets the library's copy of the setting, so the first call below reads it anew whatever
    // earlier tests did.
    rt::ReportSeam seam(IDOK);
    rt::DebuggerOutput debugger;
    EXPECT_EQ(QErrReportHandleLeak("HQFILE", "forerun.lst"), 0);
    // The first call's copy stays for the rest of the process.
    SetDebugMemory(1);
    EXPECT_EQ(QErrReportHandleLeak("HQFILE", "forerun.lst"), 0);
    EXPECT_EQ(debugger.Text(), "");
    EXPECT_TRUE(seam.boxes.empty());
    SetDebugMemory(0);
}

TEST(QErrReportHandleLeak, InDebugModeReportsTheHandleAndOffersToKeepRunning) {
    // Written before any seam is made. Each seam below clears the copy, so the first leak report
    // under it reads the 1.
    SetDebugMemory(1);
    const std::string error = ErrorText(0x8510007Fu);
    // The error text is pinned literally here, with its closing CR LF, so the box shows that line
    // end followed by the message's own "\n".
    ASSERT_EQ(error, "A resource handle was obtained but never released.\r\n");
    // An empty and a null detail give the same line, without the parentheses.
    struct Case {
        const char* type;
        const char* detail;
        const char* handleLine;
    } cases[] = {
        {"HQFILE", "forerun.lst", "Handle:\tHQFILE (forerun.lst)\n"},
        {"HQARCHIVE", "C:\\Game\\data.kxa", "Handle:\tHQARCHIVE (C:\\Game\\data.kxa)\n"},
        {"HQARCHIVE", "", "Handle:\tHQARCHIVE\n"},
        {"HQARCHIVE", nullptr, "Handle:\tHQARCHIVE\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handleLine);
        rt::ReportSeam seam(IDOK);
        EXPECT_EQ(QErrReportHandleLeak(c.type, c.detail), 1);
        ASSERT_EQ(seam.boxes.size(), 1u);
        EXPECT_EQ(seam.boxes[0].style, 0x52131u);
        EXPECT_EQ(seam.boxes[0].text, Message(error, c.handleLine, "\n\n\n") + kKeepRunning);
    }
    {
        rt::ReportSeam seam(IDCANCEL);
        EXPECT_EQ(QErrReportHandleLeak("HQFILE", "x"), 0);
        // The caller passes no exit code to a leak report; the 1 is the report's own choice.
        EXPECT_EQ(seam.exitCodes, std::vector<uint32_t>{1});
    }
    SetDebugMemory(0);
}

// ---- the process really ends -------------------------------------------------------

TEST(QErrReportDeathTest, TerminatingEndsTheProcessWithTheReportsExitCode) {
    // Lives in the parent process. The child leaves through an exit that does not destroy its
    // local objects, so its seam cannot remove the logs the report wrote.
    rt::LogsCleanup cleanup;
    // The statement runs in a child process with real termination. The 99 is reached only if the
    // report returns, so exit code 7 can come only from the report.
    EXPECT_EXIT(
        {
            rt::ReportSeam seam(IDCANCEL, true);
            QErrReport(kOutOfMemory, "QMemHeap.cpp", 1, nullptr, 1, 7);
            std::exit(99);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(QErrReportDeathTest, KeepRunningGoesOn) {
    rt::LogsCleanup cleanup;
    // Three endings stay distinct: 42 if the report returned 1, 99 if it returned anything else,
    // and 7 if it ended the process.
    EXPECT_EXIT(
        {
            rt::ReportSeam seam(IDOK, true);
            std::exit(QErrReport(kOutOfMemory, "QMemHeap.cpp", 1, nullptr, 1, 7) == 1 ? 42 : 99);
        },
        ::testing::ExitedWithCode(42), "");
}

// Each block ends with the fatal call, so a return from it fails the test as a process that did
// not die. In the last block the seam only records the first report's 5; the fatal report is then
// skipped, and the exit with 1 has to come from the fatal form itself.
TEST(QErrFatalDeathTest, EndsTheProcessWithExitCode1) {
    rt::LogsCleanup cleanup;
    // Terminate chosen: the report ends the process with the fatal exit code.
    EXPECT_EXIT(
        {
            rt::ReportSeam seam(IDOK, true);
            QErrFatal(kOutOfMemory, "QMemHeap.cpp", 88);
        },
        ::testing::ExitedWithCode(1), "");
    // A box that could not be shown counts as a break, after which the report
    // returns; the fatal form ends the process all the same.
    EXPECT_EXIT(
        {
            rt::ReportSeam seam(0, true);
            QErrFatal(kOutOfMemory, "QMemHeap.cpp", 88);
        },
        ::testing::ExitedWithCode(1), "");
    // So does a debugger's break.
    EXPECT_EXIT(
        {
            rt::FakeDebugger debugger(true);
            rt::ReportSeam seam(IDYES, true);
            QErrFatal(kOutOfMemory, "QMemHeap.cpp", 88);
        },
        ::testing::ExitedWithCode(1), "");
    // And a report skipped because termination was chosen before.
    EXPECT_EXIT(
        {
            rt::ReportSeam seam(IDOK);
            QErrReport(kOutOfMemory, "first.cpp", 1, nullptr, 0, 5);
            QErrFatal(kOutOfMemory, "QMemHeap.cpp", 88);
        },
        ::testing::ExitedWithCode(1), "");
}
