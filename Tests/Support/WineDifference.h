// Checks where Wine answers otherwise than Windows. The win32 suites run under
// Wine; the native suites run against the POSIX layer, which follows Windows.
// A check of such a call states both answers and the reason:
//
//   EXPECT_WINDOWS_OR_WINE(TerminateProcess(ended, 7), FALSE, TRUE,
//                          "Wine lets an ended process be terminated again");
//
// Outside Wine the value must be Windows' answer; under Wine it must be Wine's
// documented answer (docs/posix-platform.md, "Where Wine and Windows differ").
// A Wine that starts giving Windows' answer fails the check too and says so:
// the difference is gone, and the check can become a plain one.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace test {

// Whether this process runs under Wine (never on the native target).
inline bool RunningUnderWine() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

template <class Actual, class Windows, class Wine>
::testing::AssertionResult WindowsOrWine(const char* actualText, const char* windowsText, const char* wineText,
                                         const char*, const Actual& actual, const Windows& windows, const Wine& wine,
                                         const char* because) {
    const bool underWine = RunningUnderWine();
    const bool isWindows = actual == windows, isWine = actual == wine;
    if (underWine ? isWine : isWindows) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << actualText << " is " << ::testing::PrintToString(actual) << "\n";
    if (underWine && isWindows) {
        failure << "Wine now gives Windows' answer " << windowsText << " where it gave " << wineText << " (" << because
                << "): the difference is gone; make this a plain check and drop its note";
    } else if (underWine) {
        failure << "expected Wine's answer " << wineText << " = " << ::testing::PrintToString(wine) << " (" << because
                << "), Windows' being " << windowsText;
    } else {
        failure << "expected Windows' answer " << windowsText << " = " << ::testing::PrintToString(windows)
                << " (only Wine answers " << wineText << ": " << because << ")";
    }
    return failure;
}

}  // namespace test

// `actual` is Windows' answer, or under Wine Wine's answer, for the reason given.
#define EXPECT_WINDOWS_OR_WINE(actual, windows, wine, because) \
    EXPECT_PRED_FORMAT4(::test::WindowsOrWine, actual, windows, wine, because)
#define ASSERT_WINDOWS_OR_WINE(actual, windows, wine, because) \
    ASSERT_PRED_FORMAT4(::test::WindowsOrWine, actual, windows, wine, because)
