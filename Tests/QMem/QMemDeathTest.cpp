// What ends the process: a write past a protected block faults at once, and
// memory that cannot be had raises the fatal report (exit code 1). Each case
// runs in a child process (the "threadsafe" style re-runs the test program),
// which sets its own settings first.
#include "QMemTestSupport.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

using namespace qmemtest;

namespace {

constexpr int kFaultedWhereExpected = 42;
constexpr int kFaultedElsewhere = 43;

volatile uintptr_t g_expectedFault = 0;

#if defined(_WIN32)
LONG CALLBACK OnException(PEXCEPTION_POINTERS info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
        ExitProcess(r->NumberParameters >= 2 && r->ExceptionInformation[1] == g_expectedFault ? kFaultedWhereExpected
                                                                                              : kFaultedElsewhere);
    return EXCEPTION_CONTINUE_SEARCH;
}
void CatchFaults() { AddVectoredExceptionHandler(1, OnException); }
#else
void OnFault(int, siginfo_t* info, void*) {
    _exit(reinterpret_cast<uintptr_t>(info->si_addr) == g_expectedFault ? kFaultedWhereExpected : kFaultedElsewhere);
}
void CatchFaults() {
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
}
#endif

// Writes the last user byte, then the byte after it.
void WritePastTheEnd(uint32_t n) {
    ApplySettings({.protectMemory = true});
    volatile uint8_t* p = static_cast<uint8_t*>(QMemAlloc(n, "QGuard", 1, 0));
    p[n - 1] = 1;
    g_expectedFault = reinterpret_cast<uintptr_t>(p + n);
    CatchFaults();
    p[n] = 1;
    _exit(0);  // not reached
}

class QMemDeathTest : public QMemTest {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        QMemTest::SetUp();
    }
};

// On POSIX the report's one-line form reaches stderr and names the tag.
#if defined(_WIN32)
#define TAG_IN_REPORT(text) ""
#else
#define TAG_IN_REPORT(text) text
#endif

}  // namespace

TEST_F(QMemDeathTest, UnderProtectMemoryAWriteOneBytePastTheEndFaultsAtOnce) {
    for (uint32_t n : {1u, 100u, 4080u, 70000u}) {
        SCOPED_TRACE(n);
        EXPECT_EXIT(WritePastTheEnd(n), testing::ExitedWithCode(kFaultedWhereExpected), "");
    }
}

TEST_F(QMemDeathTest, MemoryThatCannotBeHadEndsTheProcessWithTheTag) {
    EXPECT_EXIT(QMemAlloc(0x80000000u, "QHuge", 77, 0), testing::ExitedWithCode(1), TAG_IN_REPORT("QHuge"));
    EXPECT_EXIT(QMemReAlloc(QMemAlloc(8, "QHugeRe", 5, 0), 0xFFFFFFFFu, "QOther", 1, 0), testing::ExitedWithCode(1),
                TAG_IN_REPORT("QHugeRe"));
    // The first heap of a tag cannot be reserved.
    EXPECT_EXIT(
        {
            QMemTestRefuseMemory(0, 1);
            QMemAlloc(10, "QNoHeap", 5, 0);
        },
        testing::ExitedWithCode(1), TAG_IN_REPORT("QNoHeap"));
    // A heap cannot commit more.
    EXPECT_EXIT(
        {
            QMemAlloc(10, "QNoCommit", 6, 0);
            QMemTestRefuseMemory(0, 1);
            QMemAlloc(10000, "QNoCommit", 6, 0);
        },
        testing::ExitedWithCode(1), TAG_IN_REPORT("QNoCommit"));
    // A large block's region is refused.
    EXPECT_EXIT(
        {
            QMemAlloc(10, "QNoLarge", 7, 0);
            QMemTestRefuseMemory(0, 1);
            QMemAlloc(100000, "QNoLarge", 7, 0);
        },
        testing::ExitedWithCode(1), TAG_IN_REPORT("QNoLarge"));
    // A full heap's successor cannot be reserved.
    EXPECT_EXIT(
        {
            QMemAlloc(65159, "QNoSuccessor", 8, 0);
            QMemTestRefuseMemory(0, 1);
            QMemAlloc(65159, "QNoSuccessor", 8, 0);
        },
        testing::ExitedWithCode(1), TAG_IN_REPORT("QNoSuccessor"));
    // A heap without a name is reported as the allocator's own operation.
    EXPECT_EXIT(
        {
            QMemAlloc(10, nullptr, 0, 0);
            QMemTestRefuseMemory(0, 1);
            QMemAlloc(10000, nullptr, 0, 0);
        },
        testing::ExitedWithCode(1), TAG_IN_REPORT("QMemHeapAlloc\\(\\)"));
}
