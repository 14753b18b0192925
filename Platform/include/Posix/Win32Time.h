// Win32 subset on POSIX: time. Implemented in Posix/Time.cpp.
#pragma once

#include "Posix/Win32Types.h"

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;      // 1 to 12
    WORD wDayOfWeek;  // 0 (Sunday) to 6
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// The wall clock to the millisecond, in the host's local time zone (TZ and
// /etc/localtime, as the C library reads them) or in UTC.
void GetLocalTime(LPSYSTEMTIME time);
void GetSystemTime(LPSYSTEMTIME time);

// Milliseconds of the monotonic clock (since boot on Linux); the 32-bit form
// wraps after 49.7 days, as on Windows.
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);
