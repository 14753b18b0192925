// Time: the run log's time stamp and the error log's name and time line take
// the local time with milliseconds; the read worker's due times take ticks.
#include "PlatformTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace platform_test;

namespace {

void ExpectSameSecond(const SYSTEMTIME& st, const std::tm& parts) {
    EXPECT_EQ(parts.tm_year + 1900, st.wYear);
    EXPECT_EQ(parts.tm_mon + 1, st.wMonth);
    EXPECT_EQ(parts.tm_mday, st.wDay);
    EXPECT_EQ(parts.tm_wday, st.wDayOfWeek);
    EXPECT_EQ(parts.tm_hour, st.wHour);
    EXPECT_EQ(parts.tm_min, st.wMinute);
    EXPECT_EQ(parts.tm_sec, st.wSecond);
    EXPECT_LT(st.wMilliseconds, 1000);
}

// The system clock's second, read from the clock the calls read. Not
// std::time: glibc answers it from the coarse clock, which may still show the
// last second for a few milliseconds after the fine one has left it, so a
// second boundary could fall between the call and both readings unseen.
std::time_t Now() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// The call and the C library agree on the date and time of the same second.
template <class Call, class Convert>
void CompareWithC(Call call, Convert convert) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::time_t before = Now();
        SYSTEMTIME st;
        call(&st);
        std::time_t after = Now();
        if (before != after) continue;  // a second boundary in between: again
        std::tm parts = *convert(&before);
        ExpectSameSecond(st, parts);
        return;
    }
    FAIL() << "the clock never stood still for a second";
}

TEST(PlatformTime, LocalAndSystemTime) {
    CompareWithC(GetLocalTime, [](const std::time_t* t) { return std::localtime(t); });
    CompareWithC(GetSystemTime, [](const std::time_t* t) { return std::gmtime(t); });
}

TEST(PlatformTime, MillisecondsAdvance) {
    SYSTEMTIME first;
    GetLocalTime(&first);
    SYSTEMTIME later = first;
    for (int i = 0; i < 100 && later.wMilliseconds == first.wMilliseconds && later.wSecond == first.wSecond; ++i) {
        Sleep(7);
        GetLocalTime(&later);
    }
    EXPECT_TRUE(later.wMilliseconds != first.wMilliseconds || later.wSecond != first.wSecond);
}

TEST(PlatformTime, TickCountIsMonotonic) {
    DWORD start = GetTickCount();
    DWORD previous = start;
    for (int i = 0; i < 10000; ++i) {
        DWORD now = GetTickCount();
        EXPECT_GE((LONG)(now - previous), 0);
        previous = now;
    }
    Sleep(50);
    EXPECT_GE(GetTickCount() - start, 30u);  // with room for the tick's granularity
}

}  // namespace
