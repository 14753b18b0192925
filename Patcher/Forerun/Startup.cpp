// Start-up: the instance guard, the run proper and the executable's own path.
#include "Forerun.h"

#include "RunLog/RunLog.h"

namespace {

const char kForerunWindowClass[] = "Forerun Fake Window Class";
const char kForerunEvent[] = "Forerun Check For Other Instances";
const char kUpdaterWindowClass[] = "DADazareWndClass";
const char kUpdaterEvent[] = "DADazare Check For Other Instances";

// About 2 seconds for the other program to show its window.
constexpr int kWindowTries = 8;
constexpr DWORD kWindowTryMilliseconds = 250;

constexpr uint32_t kPathSize = 260;

}  // namespace

int IsOtherInstanceRunning(void) {
    // The runner's own event is never closed: while it exists, a later copy
    // finds it.
    if (CheckForOtherInstances(kForerunWindowClass, kForerunEvent, nullptr)) return 1;
    HANDLE updater = nullptr;
    const int running = CheckForOtherInstances(kUpdaterWindowClass, kUpdaterEvent, &updater);
    if (updater) CloseHandle(updater);
    return running;
}

int CheckForOtherInstances(const char* windowClass, const char* eventName, HANDLE* event) {
    if (event) *event = nullptr;
    if (!windowClass || !eventName) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    HANDLE handle = CreateEventA(nullptr, FALSE, FALSE, eventName);
    if (event) *event = handle;
    // A failed creation counts as no other instance.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 0;
    for (int i = 0; i < kWindowTries; ++i) {
        Sleep(kWindowTryMilliseconds);
        HWND window = FindWindowA(windowClass, nullptr);
        if (!window) continue;
        if (HWND popup = GetLastActivePopup(window)) window = popup;
        HWND focus = GetTopWindow(window);
        if (!focus) focus = window;
        SetForegroundWindow(window);
        SetFocus(focus);
        ShowWindow(window, SW_SHOWNORMAL);
        return 1;
    }
    return 1;
}

int RunForerun(void) {
    char installDir[kPathSize];
    if (!ReadInstallPath(installDir, sizeof installDir)) return 0;
    // A second NUL after the path makes it a list of archives with one entry.
    char archives[kPathSize + 1];
    QMemZero(archives, sizeof archives);
    if (!GetExecutablePath(archives, kPathSize)) return 0;
    if (!WritePatchSettings(archives)) return 0;
    return RunPatch(archives, installDir);
}

int GetExecutablePath(char* buffer, uint32_t size) {
    if (GetModuleFileNameA(nullptr, buffer, size)) return 1;
    LogPrintf("ERROR: Unable to get executable name\n%s\n\n", GetLastErrorText());
    return 0;
}

int GetExecutableDir(char* buffer, uint32_t size) {
    if (!GetExecutablePath(buffer, size)) return 0;
    StripFileName(buffer);
    return 1;
}
