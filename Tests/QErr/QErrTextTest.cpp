// Error codes and their texts: the lookup through the facility list into the
// program's message table or the system's texts, the report texts, the report
// lock and the shutdown that lets everything start again.
#include "QErr/QErrInternal.h"
#include "Quarry.h"
#include "Support/WineDifference.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The text of `code`, or "<none>" when the lookup fails (the buffer must then
// be empty).
std::string TextOf(uint32_t code, uint32_t size = 256) {
    std::vector<char> out(size, 'x');
    if (!QErrGetErrorText(code, out.data(), size)) {
        EXPECT_EQ(out[0], '\0') << "code 0x" << std::hex << code;
        return "<none>";
    }
    return std::string(out.data());
}

struct TextCase {
    uint32_t code;
    const char* text;
};

}  // namespace

TEST(QErrGetErrorText, LibraryCodesGiveTheirTableTextWithCrLf) {
    const TextCase cases[] = {
        {QUARRY_ERROR_ASSERTION, "ASSERTION!"},
        {QUARRY_ERROR_BAD_ARGUMENT, "QUARRY_ERROR_BAD_ARGUMENT"},
        {QUARRY_ERROR_NOT_ARCHIVE, "QUARRY_ERROR_NOT_ARCHIVE"},
        {QUARRY_ERROR_REQUIRES_CODEC, "QUARRY_ERROR_REQUIRES_CODEC"},
        {0x85100075, "QUARRY_ERROR_REQUIRES_CODEC"},
        {0x85100076, "QUARRY_ERROR_REQUIRES_CODEC"},
        {QUARRY_ERROR_REQUIRES_UPGRADE, "QUARRY_ERROR_REQUIRES_UPGRADE"},
        {QUARRY_ERROR_VERSION_MISMATCH, "QUARRY_ERROR_VERSION_MISMATCH"},
        {QUARRY_ERROR_BLOCK_NOT_ALLOCATED, "Attempt to free a memory block which is not currently allocated."},
        {QUARRY_ERROR_BLOCK_CORRUPTED, "This memory block has been corrupted by an out-of-bounds memory write."},
        {QUARRY_ERROR_INVALID_BLOCK, "Attempt to free an invalid memory block."},
        {QUARRY_ERROR_MEM_NOT_INITIALIZED,
         "This function call is invalid because the memory manager is not currently initialized."},
        {QUARRY_ERROR_MEMORY_LEAK, "A block of memory was allocated but never freed."},
        {QUARRY_ERROR_HANDLE_LEAK, "A resource handle was obtained but never released."},
        {QUARRY_ERROR_ARRAY_BOUNDS, "Attempt to access beyond the bounds of an array."},
        {QUARRY_ERROR_NULL_POINTER, "Attempt to free a NULL pointer."},
        {QUARRY_ERROR_FILE_CORRUPT, "The file data is corrupt."},
        {QUARRY_ERROR_FATAL, "FATAL ERROR!"},
        {QUARRY_ERROR_GAME_TYPE_UNAVAILABLE, "The requested game type is temporarily unavailable."},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(TextOf(c.code), std::string(c.text) + "\r\n") << "code 0x" << std::hex << c.code;
}

TEST(QErrGetErrorText, PlatformLibraryCodesGiveTheirIdentifiers) {
    const TextCase cases[] = {
        {0x88760005, "DDERR_ALREADYINITIALIZED"}, {0x8876013C, "DDERR_NOT4BITCOLOR"},
        {0x8876013D, "DDERR_NOT4BITCOLORINDEX"},  {0x887601C2, "DDERR_SURFACELOST"},
        {0x8876021C, "DDERR_WASSTILLDRAWING"},    {0x88760230, "DDERR_XALIGN"},
        {0x88760250, "DDERR_INVALIDSURFACETYPE"}, {0x887602A8, "DDERR_NOTPAGELOCKED"},
        {0x8878000A, "DSERR_ALLOCATED"},          {0x88780096, "DSERR_BUFFERLOST"},
        {0x887800AA, "DSERR_UNINITIALIZED"},
    };
    for (const TextCase& c : cases)
        EXPECT_EQ(TextOf(c.code), std::string(c.text) + "\r\n") << "code 0x" << std::hex << c.code;
}

TEST(QErrGetErrorText, CodesOfTheTableFacilitiesWithoutARowHaveNoText) {
    const uint32_t codes[] = {
        QUARRY_ERROR_GAME_TYPE_UNAVAILABLE + 1,  // one above the last row
        0x85100001,
        0x85100064,  // the gap after ASSERTION!
        0x85100082,  // the gap before FILE_CORRUPT
        0x05100065,  // facility 0x510 without the severity bits
        0x88760000,
        0x887600B5,
        0x887602B2,  // later display-library codes are not in the table
        0x887800B4,
        0x88781161,  // later sound-library codes neither
    };
    // These codes are looked up in the program's table only: the system's texts
    // are not asked.
    for (uint32_t code : codes) EXPECT_EQ(TextOf(code), "<none>") << "code 0x" << std::hex << code;
}

TEST(QErrGetErrorText, OtherCodesGiveTheSystemText) {
    const char* const kWineTexts = "Wine has system texts of its own";
    EXPECT_WINDOWS_OR_WINE(TextOf(2), "The system cannot find the file specified.\r\n", "File not found.\r\n",
                           kWineTexts);
    EXPECT_WINDOWS_OR_WINE(TextOf(87), "The parameter is incorrect.\r\n", "Invalid parameter.\r\n", kWineTexts);
    EXPECT_WINDOWS_OR_WINE(
        TextOf(1244),
        "The operation being requested was not performed because the user has not been authenticated.\r\n",
        "User not authenticated.\r\n", kWineTexts);
    // No system text for an unknown code; none for a text with inserts, which
    // the lookup does not fill.
    EXPECT_EQ(TextOf(0x00012345), "<none>");
    EXPECT_EQ(TextOf(193), "<none>");
}

TEST(QErrGetErrorText, MissingBufferFailsWithInvalidParameter) {
    char out[8] = "keep";
    SetLastError(0);
    EXPECT_EQ(QErrGetErrorText(QUARRY_ERROR_NOT_ARCHIVE, nullptr, 64), 0);
    EXPECT_EQ(GetLastError(), 87u);
    SetLastError(0);
    EXPECT_EQ(QErrGetErrorText(QUARRY_ERROR_NOT_ARCHIVE, out, 0), 0);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_STREQ(out, "keep");
}

TEST(QErrGetErrorText, TextThatDoesNotFitGivesNothing) {
    // "QUARRY_ERROR_NOT_ARCHIVE\r\n" is 26 characters: it needs 27 bytes.
    EXPECT_EQ(TextOf(QUARRY_ERROR_NOT_ARCHIVE, 27), "QUARRY_ERROR_NOT_ARCHIVE\r\n");
    EXPECT_EQ(TextOf(QUARRY_ERROR_NOT_ARCHIVE, 26), "<none>");
    EXPECT_EQ(TextOf(QUARRY_ERROR_NOT_ARCHIVE, 1), "<none>");
}

TEST(QErrShutdown, LookupsWorkAgainAfterShutdown) {
    EXPECT_EQ(TextOf(QUARRY_ERROR_NOT_ARCHIVE), "QUARRY_ERROR_NOT_ARCHIVE\r\n");
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(QErrShutdown(), 1);
        EXPECT_EQ(TextOf(QUARRY_ERROR_NOT_ARCHIVE), "QUARRY_ERROR_NOT_ARCHIVE\r\n");
        EXPECT_EQ(TextOf(0x887601C2), "DDERR_SURFACELOST\r\n");
    }
    // A second shutdown in a row finds nothing to free, and a report lock
    // taken afterwards is made anew.
    EXPECT_EQ(QErrShutdown(), 1);
    EXPECT_EQ(QErrShutdown(), 1);
    QErrLockReport();
    QErrUnlockReport();
    EXPECT_EQ(QErrShutdown(), 1);
}

TEST(QErrSetLastError, SetsTheCallingThreadsCodeOnly) {
    std::atomic<bool> mainSet{false}, otherSet{false};
    DWORD seenByOther = 1;
    std::thread other([&] {
        while (!mainSet) std::this_thread::yield();
        QErrSetLastError(87);
        seenByOther = GetLastError();
        otherSet = true;
    });
    // Starting and joining a thread may change the caller's code: check in between.
    QErrSetLastError(QUARRY_ERROR_FILE_CORRUPT);
    mainSet = true;
    while (!otherSet) std::this_thread::yield();
    const DWORD seenByMain = GetLastError();
    other.join();
    EXPECT_EQ(seenByOther, 87u);
    EXPECT_EQ(seenByMain, QUARRY_ERROR_FILE_CORRUPT);
}

TEST(QErrReportLock, IsRecursiveAndHoldsOffTextLookups) {
    QErrLockReport();
    QErrLockReport();  // the critical-error report may take it while a lookup holds it
    std::atomic<bool> done{false};
    std::string text;
    std::thread lookup([&] {
        text = TextOf(QUARRY_ERROR_NOT_ARCHIVE);
        done = true;
    });
    QErrUnlockReport();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "a lookup ran while the report lock was held";
    QErrUnlockReport();
    lookup.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(text, "QUARRY_ERROR_NOT_ARCHIVE\r\n");
}

// The first lookups after start or shutdown build the lock and the list; when
// several threads make them at once, every one must still get its text.
TEST(QErrReportLock, ConcurrentFirstUseIsSafe) {
    const TextCase cases[] = {
        {QUARRY_ERROR_NOT_ARCHIVE, "QUARRY_ERROR_NOT_ARCHIVE\r\n"},
        {0x887601C2, "DDERR_SURFACELOST\r\n"},
        {0x88780096, "DSERR_BUFFERLOST\r\n"},
        {QUARRY_ERROR_FATAL, "FATAL ERROR!\r\n"},
    };
    const int threadCount = 8;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(QErrShutdown(), 1);
        std::atomic<int> ready{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                const TextCase& c = cases[t % 4];
                ++ready;
                while (ready < threadCount) std::this_thread::yield();
                char out[64];
                if (!QErrGetErrorText(c.code, out, sizeof out) || std::strcmp(out, c.text) != 0) ++failures;
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failures, 0) << "round " << round;
    }
}

// The built-in texts (this program has no string resources 0x5100 + i), judged
// by what the report makes of them: each text formatted with the values the
// report passes it, as the box and the error log show it.
TEST(QErrReportText, BuiltInTextsFormatWhatTheReportPassesThem) {
    const char kName[] = "QFileRead.cpp";
    struct NamedCase {
        int index;
        const char* shown;  // with kName as its one value
    } named[] = {
        {QERR_TEXT_CRITICAL_ERROR, "This application has encountered a critical error:\n\nQFileRead.cpp\n"},
        {QERR_TEXT_PROGRAM, "Program:\tQFileRead.cpp\n"},
        {QERR_TEXT_FUNCTION, "Function:\tQFileRead.cpp\n"},
        {QERR_TEXT_OBJECT, "Object:\tQFileRead.cpp\n"},
        {QERR_TEXT_HANDLE, "Handle:\tQFileRead.cpp\n"},
        {QERR_TEXT_EXPRESSION, "Expr:\tQFileRead.cpp\n\n"},
        {QERR_TEXT_DETAIL, "\nQFileRead.cpp\n\n"},
        {QERR_TEXT_FILE, "File:\tQFileRead.cpp\n"},
        {QERR_TEXT_EXCEPTION, "Exception:\tQFileRead.cpp\n"},
    };
    char out[256];
    for (const NamedCase& c : named) {
        QStrPrintf(out, sizeof out, QErrReportText(c.index), kName);
        EXPECT_STREQ(out, c.shown) << "text " << c.index;
    }
    QStrPrintf(out, sizeof out, QErrReportText(QERR_TEXT_ERROR_NUMBER), 0x85100083u, 0x85100083u);
    EXPECT_STREQ(out, "ERROR #2232418435 (0x85100083)");
    QStrPrintf(out, sizeof out, QErrReportText(QERR_TEXT_SOURCE_LINE), kName, 412);
    EXPECT_STREQ(out, "File:\tQFileRead.cpp\nLine:\t412\n");
}

// The questions name the buttons of the box each one is shown in.
TEST(QErrReportText, EachQuestionNamesTheButtonsOfItsBox) {
    EXPECT_STREQ(QErrReportText(QERR_TEXT_ASK_TERMINATE), "Press OK to terminate the application.");
    EXPECT_STREQ(QErrReportText(QERR_TEXT_ASK_KEEP_RUNNING),
                 "Do you wish to keep running anyway?\n\tOK:\tKeep running\n\tCancel:\tTerminate application");
    const std::string askBreak = QErrReportText(QERR_TEXT_ASK_BREAK);
    EXPECT_EQ(askBreak,
              "Do you wish to break to the debugger?\n\tYes:\tBreak to debugger\n\tNo:\tTerminate application");
    // The box that can also go on asks the same and adds its third button.
    EXPECT_EQ(std::string(QErrReportText(QERR_TEXT_ASK_BREAK_OR_KEEP)), askBreak + "\n\tCancel:\tKeep running");
}

TEST(QErrReportText, EveryIndexHasATextAndNoneBeyond) {
    for (int i = 0; i < QERR_TEXT_COUNT; ++i) EXPECT_STRNE(QErrReportText(i), "") << "text " << i;
    EXPECT_STREQ(QErrReportText(-1), "");
    EXPECT_STREQ(QErrReportText(QERR_TEXT_COUNT), "");
}

TEST(QErrReportText, LeavesTheLastErrorAlone) {
    SetLastError(QUARRY_ERROR_BLOCK_CORRUPTED);
    QErrReportText(0);
    EXPECT_EQ(GetLastError(), QUARRY_ERROR_BLOCK_CORRUPTED);
}
