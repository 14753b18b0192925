// Window search and activation on POSIX. No window of another program can be
// found here: FindWindowA answers null, as Windows does for a class with no
// window, and the calls on a window answer as for an invalid window handle.
#include "Posix/Win32Window.h"
#include "Posix/Win32Errors.h"

HWND FindWindowA(LPCSTR, LPCSTR) {
    // Windows leaves the last error at 0 when no window matches.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

HWND GetLastActivePopup(HWND) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

HWND GetTopWindow(HWND) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

BOOL SetForegroundWindow(HWND) { return FALSE; }

HWND SetFocus(HWND) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
}

BOOL ShowWindow(HWND, int) { return FALSE; }
