// Shutdown and the leak report: lines per leaked block, permanent and
// no-leak-report blocks, release of every heap, restart.
#include "QMemTestSupport.h"

#include <cstring>
#include <string>
#include <vector>

using namespace qmemtest;

namespace {

// Leaves chosen blocks unfreed, calls QMemShutdown and checks the leak lines, the last-error code
// and the state of the pages afterwards. The output hook is a plain function without a context
// argument, so this pointer leads it to the running test's own vector. The fixture sets the
// pointer and installs the hook before each test. The last two tests do without the fixture: one
// calls the line formatter directly, the other lets the lines take their normal way out.
std::vector<std::string>* g_lines = nullptr;
// Copies the text into a string, so the caller's buffer need not outlive the call.
void CollectLine(const char* line) { g_lines->push_back(line); }

// Each test gets its own empty list of lines, so counts do not carry over from one test to the
// next.
class QMemShutdownTest : public QMemTest {
protected:
    void SetUp() override {
        QMemTest::SetUp();
        // Set before the hook is installed, since CollectLine uses the pointer without a check.
        g_lines = &lines;
        QMemTestSetLeakOutput(CollectLine);
    }
    // The base class goes first: a line put out during its teardown still finds the vector, and
    // the pointer is cleared only then.
    void TearDown() override {
        QMemTest::TearDown();
        g_lines = nullptr;
    }
    std::vector<std::string> lines;
};

}  // namespace

// Five blocks are allocated and two freed. The three leaks share tag and line number, so the
// report must repeat the same text and not fold it into one line.
TEST_F(QMemShutdownTest, EachLeakedBlockGivesOneLineWithDebugErrorOutput) {
    Use({.debugErrorOutput = true});
    void* a = QMemAlloc(10, "logfile", 90, 0);
    QMemAlloc(20, "logfile", 90, 0);
    QMemAlloc(70000, "logfile", 90, 0);  // a large block
    void* freed = QMemAlloc(30, "logfile", 90, 0);
    QMemFree(freed, "logfile", 90, 0);
    void* other = QMemAlloc(5, "QFile", 120, 0);
    QMemFree(other, "QFile", 120, 0);
    HEAPREC* heap = HeapOf(a);
    // Clears any earlier code, so that the check below sees only what the shutdown sets.
    SetLastError(0);
    EXPECT_EQ(QMemShutdown(), 1);
    const std::string line = "Quarry Error : memory never released -- logfile, 90\n";
    EXPECT_EQ(lines, (std::vector<std::string>{line, line, line}));
    EXPECT_EQ(GetLastError(), 0u) << "with the lines on, no last-error code";
    EXPECT_EQ(StateOf(heap), static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(QMemShutdown(), 1) << "a second shutdown returns at once";
    EXPECT_EQ(lines.size(), 3u);
}

// The opposite of the case above: the same kind of leak gives no text, and the last-error code is
// the only sign. The shutdown itself still returns 1.
TEST_F(QMemShutdownTest, WithoutDebugErrorOutputALeakOnlySetsTheLastError) {
    QMemAlloc(10, "logfile", 90, 0);
    QMemAlloc(10, "logfile", 90, 0);
    SetLastError(0);
    EXPECT_EQ(QMemShutdown(), 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(GetLastError(), QUARRY_ERROR_MEMORY_LEAK);
}

TEST_F(QMemShutdownTest, ARunThatFreedEverythingReportsNothingAndReleasesEveryHeap) {
    Use({.debugErrorOutput = true});
    std::vector<void*> blocks;
    std::vector<HEAPREC*> heaps;
    // Two tags and three line numbers give six keys, so the heaps vector names each heap several
    // times. The sizes run from 100 to 13400 bytes, and a large block is added after the loop.
    for (int i = 0; i < 20; ++i) {
        blocks.push_back(QMemAlloc(100 + i * 700, i % 2 ? "QOdd" : "QEven", i % 3, 0));
        heaps.push_back(HeapOf(blocks.back()));
    }
    blocks.push_back(QMemAlloc(200000, "QEven", 0, 0));
    // Freed without a tag, so the block alone has to lead to its heap. The results are not checked
    // here, but a block left behind would show up as a leak line.
    for (void* p : blocks) QMemFree(p, nullptr, 0, 0);
    SetLastError(0);
    EXPECT_EQ(QMemShutdown(), 1);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(GetLastError(), 0u);
    for (HEAPREC* h : heaps) EXPECT_EQ(StateOf(h), static_cast<DWORD>(MEM_FREE));
    for (uint32_t b = 0; b < QMEM_BUCKET_COUNT; ++b) EXPECT_EQ(g_qmem.buckets[b].heaps, 0u);
}

// Compares three kinds of leftover block in one shutdown: the permanent one keeps its heap, the
// plain one beside it is reported and removed, and the silent ones go without a line.
TEST_F(QMemShutdownTest, PermanentBlocksStayAndNoLeakReportBlocksGoSilently) {
    Use({.debugErrorOutput = true});
    uint8_t* permanent = static_cast<uint8_t*>(QMemAlloc(64, "QPerm", 1, QMEM_PERMANENT));
    memset(permanent, 0x5E, 64);
    void* leakedBeside = QMemAlloc(16, "QPerm", 1, 0);
    void* silent = QMemAlloc(16, "QSilent", 1, QMEM_NOLEAKREPORT);
    void* silentLarge = QMemAlloc(80000, "QSilent", 1, QMEM_NOLEAKREPORT);
    HEAPREC* permHeap = HeapOf(permanent);
    HEAPREC* silentHeap = HeapOf(silent);
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(silentLarge, &info, sizeof info), sizeof info);
    // The region's base is noted while the block lives, because nothing could be asked about it
    // after the release.
    void* largeRegion = info.AllocationBase;
    (void)leakedBeside;

    EXPECT_EQ(QMemShutdown(), 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"Quarry Error : memory never released -- QPerm, 1\n"}));
    EXPECT_EQ(StateOf(silentHeap), static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(StateOf(largeRegion), static_cast<DWORD>(MEM_FREE)) << "a leaked large block's region goes too";
    EXPECT_EQ(StateOf(permHeap), static_cast<DWORD>(MEM_COMMIT));
    // Only the permanent block is left; the leaked neighbour no longer counts although it was
    // never freed.
    EXPECT_EQ(permHeap->blockCount, 1u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(permanent[i], 0x5E);

    // After a restart the heap serves its key again.
    void* more = QMemAlloc(16, "QPerm", 1, 0);
    EXPECT_EQ(HeapOf(more), permHeap);
    EXPECT_TRUE(HeapListed(permHeap));
    // QMEM_PERMANENT shields a block from shutdown, not from an explicit free.
    EXPECT_EQ(QMemFree(permanent, "QPerm", 1, 0), 1);
    EXPECT_EQ(QMemFree(more, "QPerm", 1, 0), 1);
    // Drops the line from the first shutdown, so the emptiness check covers the second one alone.
    lines.clear();
    EXPECT_EQ(QMemShutdown(), 1);
    EXPECT_TRUE(lines.empty());
    // With its permanent block gone, nothing holds the heap any longer and this shutdown releases
    // it.
    EXPECT_EQ(StateOf(permHeap), static_cast<DWORD>(MEM_FREE));
}

// Uses the flags of a 10-byte block to see which settings are in force. Every call of Use ends the
// previous run, so the earlier pointers are dead and only the last block is freed.
TEST_F(QMemShutdownTest, ARestartReadsTheSettingsAgain) {
    void* plain = QMemAlloc(10, "QRestart", 1, 0);
    EXPECT_EQ(FlagsOf(plain) & BF_GUARD, 0);
    Use({.debugMemory = true});  // shuts down; the next call starts afresh
    void* guarded = QMemAlloc(10, "QRestart", 1, 0);
    EXPECT_EQ(FlagsOf(guarded) & BF_GUARD, BF_GUARD);
    Use({.protectMemory = true});
    void* large = QMemAlloc(10, "QRestart", 1, 0);
    // Ten bytes are far below the large limit, so these flags can come only from protectMemory.
    EXPECT_EQ(FlagsOf(large), BF_LARGE | BF_INDIRECT);
    Use({});
    void* again = QMemAlloc(10, "QRestart", 1, 0);
    EXPECT_EQ(FlagsOf(again), 0);
    EXPECT_EQ(QMemFree(again, "QRestart", 1, 0), 1);
}

// Needs no heap, hence no fixture. The smallest int is written as a subtraction because 2147483648
// does not fit in an int before the minus sign is applied.
TEST(QMemLeakLine, ALongNameIsShortenedNotTheEndOfTheLine) {
    char out[QMEM_LEAK_LINE_SIZE];
    QMemFormatLeakLine(out, sizeof out, "logfile", 90);
    EXPECT_STREQ(out, "Quarry Error : memory never released -- logfile, 90\n");
    QMemFormatLeakLine(out, sizeof out, ".?AUFILEREC@@", -2);
    EXPECT_STREQ(out, "Quarry Error : memory never released -- .?AUFILEREC@@, -2\n");
    QMemFormatLeakLine(out, sizeof out, "", -2147483647 - 1);
    EXPECT_STREQ(out, "Quarry Error : memory never released -- , -2147483648\n");
    const std::string name(400, 'x');
    QMemFormatLeakLine(out, sizeof out, name.c_str(), -2147483647 - 1);
    const std::string text = out;
    // The text fills the buffer except for the closing zero, so the name is cut no more than
    // needed.
    EXPECT_EQ(text.size(), QMEM_LEAK_LINE_SIZE - 1);
    // The last 14 characters are the comma, a space, the 11 of the number and the newline; they
    // must survive whole, as must the 40 in front of the name.
    EXPECT_EQ(text.substr(text.size() - 14), ", -2147483648\n");
    EXPECT_EQ(text.substr(0, 40), "Quarry Error : memory never released -- ");
}

#if !defined(_WIN32)
// Native only: the leak lines go to the debugger output, which is stderr on
// POSIX. (Under Wine debugger output does not reach stderr; the tests above see
// the same lines through the output seam on both targets.)
TEST_F(QMemTest, LeakLinesReachTheDebuggerOutput) {
    // The plain fixture installs no CollectLine, so the lines go out by the default way. Capturing
    // starts just before the shutdown and keeps output from the calls above out of the exact
    // comparison.
    Use({.debugErrorOutput = true});
    QMemAlloc(10, "logfile", 90, 0);
    QMemAlloc(10, "logfile", 90, 0);
    testing::internal::CaptureStderr();
    QMemShutdown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quarry Error : memory never released -- logfile, 90\n"
              "Quarry Error : memory never released -- logfile, 90\n");
}
#endif
