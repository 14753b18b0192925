// Window search and activation on POSIX. No window of another program can be
// found here: FindWindowA answers null, as Windows does for a class with no
// window. The windows there are, the dialogs of Posix/Dialog.cpp, have no
// owned popups and are always in front of this process's other windows.
#include "Posix/Win32Window.h"
#include "Posix/Win32Errors.h"

HWND FindWindowA(LPCSTR, LPCSTR) {
    // Windows leaves the last error at 0 when no window matches.
    SetLastError(ERROR_SUCCESS);
    return nullptr;
}

HWND GetLastActivePopup(HWND window) {
    if (!IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window;
}

BOOL SetForegroundWindow(HWND window) { return IsWindow(window) && IsWindowVisible(window); }
