// A program with string resources (Strings.txt): report texts come from them
// where they exist, and LoadStringA reads the string table.
#include "QErr/QErrInternal.h"
#include "Quarry.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
const std::string kLong = "L" + [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "0123456789";
    return s;
}() + "E";
}  // namespace

TEST(QErrReportText, StringResourcesReplaceTheBuiltInTexts) {
    EXPECT_STREQ(QErrReportText(0), "Failure #%u (code 0x%08x)");
    EXPECT_STREQ(QErrReportText(3), "In file:\t%s\nAt line:\t%d\n");
    EXPECT_STREQ(QErrReportText(9), "Press OK to \"close\" the program.");
    // Texts without a resource stay the built-in ones.
    EXPECT_STREQ(QErrReportText(1), "This application has encountered a critical error:\n\n%s\n");
    EXPECT_STREQ(QErrReportText(2), "Program:\t%s\n");
}

TEST(QErrReportText, ResourceTextsShareOneBufferOf256Bytes) {
    const char* first = QErrReportText(0);
    const char* second = QErrReportText(9);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Press OK to \"close\" the program.");
    // A longer resource (text 14 has 302 characters) is cut to the buffer.
    EXPECT_EQ(std::string(QErrReportText(14)), kLong.substr(0, 255));
}

TEST(LoadString, ReadsTheStringTable) {
    HMODULE program = GetModuleHandleA(nullptr);
    char buffer[400];
    EXPECT_EQ(LoadStringA(program, 42, buffer, sizeof buffer), 6);
    EXPECT_STREQ(buffer, "Answer");
    EXPECT_EQ(LoadStringA(program, 44, buffer, sizeof buffer), 10);
    EXPECT_STREQ(buffer, "Forty-four");
    // 43 shares the table of 42 and 44 but has no string; 45 has no table entry.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(LoadStringA(program, 43, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(LoadStringA(program, 0x5101, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(LoadStringA(program, 1000, buffer, sizeof buffer), 0);
    // Cut to the buffer, with its NUL.
    EXPECT_EQ(LoadStringA(program, 42, buffer, 4), 3);
    EXPECT_STREQ(buffer, "Ans");
    EXPECT_EQ(LoadStringA(program, 0x510E, buffer, sizeof buffer), int(kLong.size()));
    EXPECT_EQ(std::string(buffer), kLong);
}
