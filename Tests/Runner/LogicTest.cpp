// The runner's logic in-process: the run log's text rules, the time stamp,
// the registry list items, the install-path rule and the error texts.
#include "Forerun/Forerun.h"
#include "RunLog/RunLog.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds the string from the count, not up to the first NUL. A null text must come with a count of
// 0, as the empty literal has nothing to copy.
std::string LogAsString() {
    uint32_t count = 0;
    const char* text = LogText(&count);
    return std::string(text ? text : "", count);
}

// The log is one state shared by the whole process. Releasing it before and after each test keeps
// the tests independent of their order.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { LogRelease(); }
    void TearDown() override { LogRelease(); }
};

}  // namespace

// A carriage return is dropped and a line feed is stored as the pair. So "\r\r\n" loses both
// returns and its line feed gives one "\r\n", while "a\rb" becomes "ab".
TEST_F(LogTest, LineEndsAreStoredAsCrLf) {
    struct {
        const char* written;
        const char* stored;
    } cases[] = {
        {"a\r\nb", "a\r\nb"}, {"a\nb", "a\r\nb"}, {"a\rb", "ab"}, {"\n\n", "\r\n\r\n"}, {"\r\r\n", "\r\n"},
    };
    for (const auto& c : cases) {
        // Writes append, so without this each row would also hold the text of the rows before it.
        LogRelease();
        LogWrite(c.written);
        EXPECT_EQ(LogAsString(), c.stored) << c.written;
    }
}

// The opening lines leave the log clean although it is no longer empty, so clean and empty are
// different states. Even an empty write ends the clean state, and only the release brings it back
// here.
TEST_F(LogTest, CleanUntilTheFirstWriteAfterTheOpeningLines) {
    EXPECT_TRUE(LogIsClean());
    LogStartRun();
    EXPECT_TRUE(LogIsClean());
    EXPECT_FALSE(LogAsString().empty());
    LogWrite("");
    EXPECT_FALSE(LogIsClean());
    LogRelease();
    EXPECT_TRUE(LogIsClean());
    EXPECT_TRUE(LogAsString().empty());
    // Null writes nothing and leaves the flag.
    SetLastError(0);
    LogWrite(nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(LogIsClean());
}

// The limit holds for each formatted message, not for the log: two messages of 2000 characters are
// cut to 1023 each and add up to 2046.
TEST_F(LogTest, FormattedMessagesKeep1023Characters) {
    const std::string longText(2000, 'x');
    LogPrintf("%s", longText.c_str());
    EXPECT_EQ(LogAsString(), longText.substr(0, 1023));
    // The array grows in steps of 2048.
    LogPrintf("%s", longText.c_str());
    uint32_t count = 0;
    LogText(&count);
    EXPECT_EQ(count, 2046u);
}

TEST_F(LogTest, TimeStampOnTheTwelveHourClock) {
    // Hour 0 prints as 12 am and hour 12 as 12 pm; 17 becomes 5 with a blank in front, so the line
    // keeps its width. Minutes are padded with a zero instead.
    struct {
        WORD hour, minute;
        const char* line;
    } cases[] = {
        {0, 5, "Log created at 12:05 am on 05/16/2001\r\n\r\n"},
        {12, 0, "Log created at 12:00 pm on 05/16/2001\r\n\r\n"},
        {17, 30, "Log created at  5:30 pm on 05/16/2001\r\n\r\n"},
        {11, 59, "Log created at 11:59 am on 05/16/2001\r\n\r\n"},
        {23, 1, "Log created at 11:01 pm on 05/16/2001\r\n\r\n"},
    };
    for (const auto& c : cases) {
        LogRelease();
        SYSTEMTIME time = {};
        time.wYear = 2001;
        time.wMonth = 5;
        time.wDay = 16;
        time.wHour = c.hour;
        time.wMinute = c.minute;
        LogPrintTimeStamp(&time);
        EXPECT_EQ(LogAsString(), c.line);
    }
}

// Compares bytes because the log already holds "\r\n": a file written in text mode on Windows
// would get a second carriage return at each line end and differ from the copy.
TEST_F(LogTest, CopyAndFileHoldTheSameBytes) {
    LogStartRun();
    LogWrite("WARNING: one\n\n");
    char* copy = LogCopyText();
    test::TempDir dir;
    const std::string path = dir.win() + "\\forerun.log";
    ASSERT_TRUE(LogSaveToFile(path.c_str()));
    std::vector<unsigned char> file = test::ReadAll(dir / "forerun.log");
    EXPECT_EQ(std::string(file.begin(), file.end()), std::string(copy));
    EXPECT_EQ(std::string(copy), LogAsString());
    // The copy belongs to the caller until it is handed back here.
    LogFreeText(copy);
    // A log that cannot be written leaves no file.
    EXPECT_FALSE(LogSaveToFile((dir.win() + "\\missing\\forerun.log").c_str()));
    EXPECT_FALSE(LogSaveToFile(nullptr));
}

// Empty items are skipped wherever they stand, so a false return means the end of the list and not
// an empty name.
TEST(ListItems, SemicolonSeparatedNames) {
    struct {
        const char* list;
        std::vector<std::string> names;
    } cases[] = {
        {"a.kxa", {"a.kxa"}},
        {"a.kxa;b.kxa", {"a.kxa", "b.kxa"}},
        {"a.kxa;;b.kxa", {"a.kxa", "b.kxa"}},
        {";a.kxa;", {"a.kxa"}},
        {"", {}},
        {";;", {}},
    };
    for (const auto& c : cases) {
        const char* cursor = c.list;
        char name[260];
        std::vector<std::string> names;
        while (NextListItem(&cursor, name, sizeof name)) names.push_back(name);
        EXPECT_EQ(names, c.names) << c.list;
    }
    // A name longer than the buffer is cut, and the next one still found.
    const char* cursor = "abcdefgh;ij";
    // Room for four characters and the NUL. "abcdefgh" is cut to "abcd" and the cursor still moves
    // past the whole item; otherwise the next call would return "efgh" instead of "ij".
    char small[5];
    ASSERT_TRUE(NextListItem(&cursor, small, sizeof small));
    EXPECT_STREQ(small, "abcd");
    ASSERT_TRUE(NextListItem(&cursor, small, sizeof small));
    EXPECT_STREQ(small, "ij");
}

TEST(InstallPaths, WhatStaysInside) {
    struct {
        const char* argument;
        bool inside;
        const char* joined;
    } cases[] = {
        {"a.txt", true, "C:\\Game\\a.txt"},
        {"Data\\a.txt", true, "C:\\Game\\Data\\a.txt"},
        {"\\\\a.txt", true, "C:\\Game\\a.txt"},
        {"Data\\..\\a.txt", true, "C:\\Game\\Data\\..\\a.txt"},
        {".\\a.txt", true, "C:\\Game\\.\\a.txt"},
        {"..\\a.txt", false, "C:\\Game\\..\\a.txt"},
        {"Data\\..\\..\\a.txt", false, nullptr},
        {"Data/../../a.txt", false, nullptr},
        {"..", false, nullptr},
        {"...\\a.txt", false, nullptr},  // Windows takes "..." for ".."
        {"Data\\.. \\..\\a.txt", false, nullptr},
        {"..a\\b", true, nullptr},
        {"C:\\Windows\\a.txt", false, nullptr},
        {"C:a.txt", false, nullptr},
        {"a.txt:stream", false, nullptr},
        {"/etc/passwd", false, nullptr},
    };
    for (const auto& c : cases) {
        char joined[260];
        EXPECT_EQ(JoinInstallPath("C:\\Game\\", c.argument, joined, sizeof joined),
                  c.inside ? FORERUN_JOIN_INSIDE : FORERUN_JOIN_OUTSIDE)
            << c.argument;
        if (c.joined) {
            EXPECT_STREQ(joined, c.joined) << c.argument;
        }
    }
}

TEST(InstallPaths, AJoinThatDoesNotFitIsRefused) {
    // With 259 characters in all the join fits; one more and it would be cut,
    // and a cut names another file (here one that climbs out: "dir\..").
    const std::string dir = "C:\\" + std::string(253, 'd');  // 256 characters
    char joined[260];
    EXPECT_EQ(JoinInstallPath(dir.c_str(), "ab", joined, sizeof joined), FORERUN_JOIN_INSIDE);
    EXPECT_EQ(std::string(joined), dir + "\\ab");
    EXPECT_EQ(JoinInstallPath(dir.c_str(), "abc", joined, sizeof joined), FORERUN_JOIN_TOO_LONG);
    EXPECT_EQ(JoinInstallPath(dir.c_str(), "..xyz", joined, sizeof joined), FORERUN_JOIN_TOO_LONG);
    // A climb is judged on the whole text, however long.
    EXPECT_EQ(JoinInstallPath(dir.c_str(), ("..\\" + std::string(250, 'x')).c_str(), joined, sizeof joined),
              FORERUN_JOIN_OUTSIDE);
    // Leading separators are not part of the join.
    EXPECT_EQ(JoinInstallPath(dir.c_str(), "\\\\ab", joined, sizeof joined), FORERUN_JOIN_INSIDE);
}

TEST(ErrorTexts, OneLineOrTheCode) {
    EXPECT_EQ(std::string(GetErrorText(ERROR_FILE_NOT_FOUND)).find('\n'), std::string::npos);
    EXPECT_NE(std::string(GetErrorText(ERROR_FILE_NOT_FOUND)), "");
    // A code without a system message falls back to its number, in eight hex digits with leading
    // zeros.
    EXPECT_STREQ(GetErrorText(0x0BADC0DEu), "error 0x0badc0de");
    SetLastError(0x0BADC0DEu);
    EXPECT_STREQ(GetLastErrorText(), "error 0x0badc0de");
    // A writable array, since the trim works in place. It removes the whole mixed run of line
    // breaks at the end, not just one pair.
    char text[] = "line\r\n\n\r";
    TrimLineBreaks(text);
    EXPECT_STREQ(text, "line");
}

// The list is a run of NUL-terminated strings closed by an empty one. The literal's own NUL closes
// the list of two, and both a null list and a second path are refused with the same error.
TEST(PatchSettings, TheListMustHoldOnePath) {
    SetLastError(0);
    EXPECT_FALSE(WritePatchSettings(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    const char two[] = "a.exe\0b.exe\0";
    SetLastError(0);
    EXPECT_FALSE(WritePatchSettings(two));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // Starts non-empty, so the check below proves that the failed read itself leaves an empty
    // string.
    char buffer[4] = "x";
    EXPECT_FALSE(ReadInstallPath(buffer, 0));
    EXPECT_EQ(buffer[0], 0);
}
