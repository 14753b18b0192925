// System facts for the error log's header and the fatal report, the error
// mode, and wsprintfA (the leak line, the program-relative path).
#include "PlatformTest.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

using namespace platform_test;

namespace {

TEST(PlatformSystem, VersionIsOfTheNtFamily) {
    // GetVersion packs its answer: the top bit is clear on the NT family, and the low byte of the
    // low word is the major version, so a 5 or anything later passes.
    DWORD version = GetVersion();
    EXPECT_EQ(0u, version & 0x80000000u);  // the fatal report's test for NT
    EXPECT_GE(LOBYTE(LOWORD(version)), 5);
}

TEST(PlatformSystem, UserName) {
    char name[257];
    DWORD size = sizeof name;
    SetLastError(kUntouched);
    ASSERT_TRUE(GetUserNameA(name, &size));
    const DWORD length = (DWORD)std::strlen(name);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(length + 1, size);  // the NUL is counted
#if !defined(_WIN32)
    // The name has to be that of the effective user, which is why the password entry is looked up
    // by geteuid and not by the login name or the environment.
    EXPECT_STREQ(getpwuid(geteuid())->pw_name, name);
#endif
    // Too small, or no buffer: 122 and the size needed.
    size = length;
    // The buffer is one byte short, with room for the characters but not for the NUL. For a name
    // of 3 letters, size goes in as 3 and must come back as 4.
    EXPECT_FALSE(GetUserNameA(name, &size));
    EXPECT_EQ(kInsufficientBuffer, (DWORD)GetLastError());
    EXPECT_EQ(length + 1, size);
    size = 0;
    EXPECT_FALSE(GetUserNameA(nullptr, &size));
    EXPECT_EQ(kInsufficientBuffer, (DWORD)GetLastError());
    EXPECT_EQ(length + 1, size);
    char exact[257];
    // The size reported by the failed calls must be enough when passed back, so this is the
    // smallest buffer that succeeds.
    size = length + 1;
    EXPECT_TRUE(GetUserNameA(exact, &size));
    EXPECT_STREQ(name, exact);
}

TEST(PlatformSystem, ComputerName) {
    char name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = sizeof name;
    SetLastError(kUntouched);
    ASSERT_TRUE(GetComputerNameA(name, &size));
    const DWORD length = (DWORD)std::strlen(name);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, (DWORD)MAX_COMPUTERNAME_LENGTH);
    EXPECT_EQ(length, size);  // the NUL is not counted
#if !defined(_WIN32)
    char host[256] = {};
    // One byte less than the array is offered, because gethostname need not terminate a name it
    // cuts; the zeroed last byte then ends the string.
    gethostname(host, sizeof host - 1);
    // The expected name is the host name up to its first dot, cut to MAX_COMPUTERNAME_LENGTH and
    // put in capitals, so "build-7.example" gives "BUILD-7". The letters are converted by ASCII
    // range, which keeps the locale out of it.
    std::string expected(host, std::strcspn(host, "."));
    expected.resize(std::min<size_t>(expected.size(), MAX_COMPUTERNAME_LENGTH));
    for (char& c : expected) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    EXPECT_EQ(expected, std::string(name));
#endif
    size = length;
    EXPECT_FALSE(GetComputerNameA(name, &size));
    // This call reports another error than GetUserNameA for a short buffer. The meaning of size
    // changes too: for a name of 5 letters it is 6 after a failure, counting the NUL, but 5 after
    // success.
    EXPECT_EQ(kBufferOverflow, (DWORD)GetLastError());
    EXPECT_EQ(length + 1, size);
    size = 0;
    EXPECT_FALSE(GetComputerNameA(nullptr, &size));
    EXPECT_EQ(kBufferOverflow, (DWORD)GetLastError());
    EXPECT_EQ(length + 1, size);
    char exact[MAX_COMPUTERNAME_LENGTH + 1];
    size = length + 1;
    EXPECT_TRUE(GetComputerNameA(exact, &size));
    EXPECT_EQ(length, size);
    EXPECT_STREQ(name, exact);
}

TEST(PlatformSystem, ErrorModeReturnsThePrevious) {
    UINT original = SetErrorMode(SEM_FAILCRITICALERRORS);
    EXPECT_EQ((UINT)SEM_FAILCRITICALERRORS, SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
    EXPECT_EQ((UINT)(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX), SetErrorMode(original));
}

// Expected texts as Windows' wsprintfA (under Wine) writes them.
#define EXPECT_WSPRINTF(expected, ...)                          \
    do {                                                        \
        char buffer[1100];                                      \
        std::memset(buffer, 'Q', sizeof buffer);                \
        int n = wsprintfA(buffer, __VA_ARGS__);                 \
        EXPECT_STREQ(expected, buffer);                         \
        EXPECT_EQ((int)std::strlen(expected), n) << (expected); \
    } while (0)

TEST(PlatformSystem, WsprintfConversions) {
    // The leak line of the memory report.
    EXPECT_WSPRINTF("Quarry Error : memory never released -- QFile, 123\n",
                    "Quarry Error : memory never released -- %s, %i\n", "QFile", 123);
    EXPECT_WSPRINTF("C:\\Game\\forerun.exe", "%s%s", "C:\\Game\\", "forerun.exe");
    EXPECT_WSPRINTF("Z|   ab|cd   |xy|00042|-7   |ff|FF|0xff", "%c|%5s|%-5s|%.2s|%05d|%-5d|%x|%X|%#x", 'Z', "ab", "cd",
                    "xyz", 42, -7, 255u, 255u, 255u);
    EXPECT_WSPRINTF("4000000000|-5|-3|3000000000|hs|wide|00000abc|%", "%lu|%ld|%i|%u|%hs|%S|%08lx|%%",
                    (DWORD)4000000000u, (LONG)-5, -3, 3000000000u, "hs", L"wide", (DWORD)0xabc);
    EXPECT_WSPRINTF("ffffffff|4294967295|-2147483648|0", "%x|%u|%d|%i", -1, -1, (int)0x80000000, 0);
    EXPECT_WSPRINTF("    a|b  |7|0|005|      0042|9         |0XAB|  x|zz|0x1f    |  k",
                    "%5c|%-3c|%.1d|%.0d|%.3x|%10.4d|%-010d|%#X|%03s|%.0s|%-#6x|%03c", 'a', 'b', 7, 0, 5, 42, 9, 0xab,
                    "x", "zz", 0x1f, 'k');
    EXPECT_WSPRINTF("-0042|  -42|-42  |-04|00000005|0x0|0X0", "%05d|%5d|%-05d|%.3d|%08.3d|%#x|%#X", -42, -42, -42, -4,
                    5, 0, 0);
    EXPECT_WSPRINTF("0x00001f|        0x1f|0x1f      |70000|70000", "%#06x|%#10x|%-#8x|%hd|%hu", 0x1f, 0x1f, 0x1f,
                    70000, 70000);
    EXPECT_WSPRINTF("abcde|    q|(null)", "%.5s|%5.1s|%s", "abcdefgh", "qrs", (const char*)nullptr);
    EXPECT_WSPRINTF("W|X|y|Z|wstr", "%C|%lc|%hc|%wc|%ws", L'W', L'X', 'y', L'Z', L"wstr");
    EXPECT_WSPRINTF("25769803781|100000000|5|6", "%I64d|%I64x|%I32d|%Id", (long long)0x600000005LL,
                    (long long)0x100000000LL, 5, (INT_PTR)6);
    // No floating point and no '+', ' ', '*', 'o' or "ll": the character is
    // written as text, padded to the width, and takes no argument.
    EXPECT_WSPRINTF("f|   f|q|+d| d|*d|o|ld|z|7", "%f|%5.2f|%q|%+d|% d|%*d|%o|%lld|%z|%d", 7);
    EXPECT_WSPRINTF("abc", "abc%");
}

TEST(PlatformSystem, WsprintfPointer) {
    char buffer[64];
    wsprintfA(buffer, "%p", (void*)0xab);
    // A pointer is written at full width in capitals without a prefix: with 8-byte pointers, 14
    // zeros come before "AB".
    std::string expected(2 * sizeof(void*) - 2, '0');
    EXPECT_EQ(expected + "AB", std::string(buffer));
}

TEST(PlatformSystem, WsprintfKeeps1024Bytes) {
    std::string long_(3000, 'a');
    char buffer[2048];
    std::memset(buffer, 'Q', sizeof buffer);
    // A result of 1023 characters or more is cut to 1023; the count is 1024.
    EXPECT_EQ(1024, wsprintfA(buffer, "%s", long_.c_str()));
    EXPECT_EQ(1023u, std::strlen(buffer));
    EXPECT_EQ('Q', buffer[1024]);
    EXPECT_EQ(1024, wsprintfA(buffer, long_.c_str()));
    EXPECT_EQ(1023u, std::strlen(buffer));
    EXPECT_EQ(1024, wsprintfA(buffer, "%2000d|", 1));
    EXPECT_EQ(1023u, std::strlen(buffer));
    EXPECT_EQ(1022, wsprintfA(buffer, "%s", long_.substr(0, 1022).c_str()));
    EXPECT_EQ(1024, wsprintfA(buffer, "%s", long_.substr(0, 1023).c_str()));
    // A NUL character is stored and counted.
    EXPECT_EQ(2, wsprintfA(buffer, "%c%c", 0, 'x'));
    EXPECT_EQ('x', buffer[1]);
}

// The "0x" of '#' is not measured against the room left; what does not fit is
// dropped rather than written past the 1024 bytes.
TEST(PlatformSystem, WsprintfPrefixAtTheLimit) {
    std::string long_(1021, 'a');
    char buffer[1100];
    std::memset(buffer, 'Q', sizeof buffer);
    const int n = wsprintfA(buffer, "%s%#x", long_.c_str(), 0x1f);
    // Wine drops the prefix, writes the digits, and counts and writes two bytes
    // more than the 1024.
    const char* const kWineWritesPast =
        "Wine measures the prefix apart from the room left and writes past the 1024 bytes";
    EXPECT_WINDOWS_OR_WINE(std::string(buffer, std::strlen(buffer)), long_ + "0x", long_ + "1f", kWineWritesPast);
    EXPECT_WINDOWS_OR_WINE(n, 1024, 1025, kWineWritesPast);
    size_t touched = 0;
    for (size_t i = 1024; i < sizeof buffer; ++i) touched += buffer[i] != 'Q';
    EXPECT_WINDOWS_OR_WINE(touched, 0u, 2u, kWineWritesPast);
}

#if !defined(_WIN32)

TEST(PlatformSystem, DebuggerOutputGoesToStderr) {
    test::TempDir dir;
    // Text still buffered from earlier must reach the real stderr before descriptor 2 is pointed
    // at the file, or it would end up in the capture.
    std::fflush(stderr);
    int saved = dup(2);
    FILE* capture = std::fopen((dir / "stderr.txt").c_str(), "w");
    dup2(fileno(capture), 2);
    OutputDebugStringA("Quarry Error : a line\n");
    // Flushing has to come before descriptor 2 is restored; a line still in the buffer would
    // otherwise miss the file.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(capture);
    EXPECT_EQ("Quarry Error : a line\n", ReadText(dir / "stderr.txt"));
}
#endif

}  // namespace
