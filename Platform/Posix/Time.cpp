// Time on POSIX.
#include "Posix/Win32Time.h"

#include <time.h>

namespace {

// Converts POSIX clock readings to Win32 forms. GetLocalTime and GetSystemTime read the real-time
// clock, split it as local time or UTC and let Fill store the parts, while the tick counts use the
// monotonic clock, so setting the wall clock does not move them.
void Fill(LPSYSTEMTIME out, const struct tm& parts, long nanoseconds) {
    out->wYear = static_cast<WORD>(parts.tm_year + 1900);
    out->wMonth = static_cast<WORD>(parts.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(parts.tm_wday);
    out->wDay = static_cast<WORD>(parts.tm_mday);
    out->wHour = static_cast<WORD>(parts.tm_hour);
    out->wMinute = static_cast<WORD>(parts.tm_min);
    // A leap second (tm_sec 60) is shown as the last second of its minute.
    out->wSecond = static_cast<WORD>(parts.tm_sec > 59 ? 59 : parts.tm_sec);
    out->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000L);
}

}  // namespace

void GetLocalTime(LPSYSTEMTIME time) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    localtime_r(&now.tv_sec, &parts);
    Fill(time, parts, now.tv_nsec);
}

void GetSystemTime(LPSYSTEMTIME time) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    gmtime_r(&now.tv_sec, &parts);
    Fill(time, parts, now.tv_nsec);
}

ULONGLONG GetTickCount64(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000u + static_cast<ULONGLONG>(now.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the count wraps after about 49.7 days; unsigned subtraction still
// measures an interval across one wrap.
DWORD GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }
