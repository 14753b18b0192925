// A report hook's answer QERR_ANSWER_KEEP_RUNNING: in every situation, also
// those whose box offers no way to go on, the report returns 1 and neither
// breaks into the debugger nor ends the process; the error log is written as
// for any answer.
#include "QErrReport/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <string>

TEST(QErrReport, KeepRunningGoesOnInEverySituation) {
    for (bool debugger : {false, true}) {
        for (int allowContinue : {0, 1}) {
            SCOPED_TRACE("debugger " + std::to_string(debugger) + ", allowContinue " + std::to_string(allowContinue));
            rt::FakeDebugger fake(debugger);
            const auto before = rt::LogFiles(rt::ExecutableDirectory() / "Errors");
            rt::ReportSeam seam(QERR_ANSWER_KEEP_RUNNING);
            const uint32_t breaks = QErrBreakCount();
            const std::string marker = "keep running " + std::to_string(debugger) + std::to_string(allowContinue);
            EXPECT_EQ(QErrReport(0x85100083u, "data.bin", -4, marker.c_str(), allowContinue, 23), 1);
            EXPECT_EQ(seam.boxes.size(), 1u);
            EXPECT_EQ(QErrBreakCount(), breaks);
            EXPECT_TRUE(seam.exitCodes.empty());
            EXPECT_FALSE(rt::NewLog(rt::ExecutableDirectory() / "Errors", before, marker).empty());
            // The next report is not skipped: the report is over.
            EXPECT_EQ(QErrReport(0x85100083u, "data.bin", -4, nullptr, allowContinue, 23), 1);
            EXPECT_EQ(seam.boxes.size(), 2u);
        }
    }
}
