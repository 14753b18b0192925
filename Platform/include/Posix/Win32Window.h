// Win32 subset on POSIX: finding and activating top-level windows, and the
// focus and show state of windows. Implemented in Posix/Window.cpp, over the
// dialog windows of Posix/Dialog.cpp.
//
// The only windows on POSIX are the ones this process makes (its dialogs); no
// other program's window can be found, so FindWindowA finds none, and the
// activation calls answer for another window as they do on Windows for a
// window that is gone.
#pragma once

#include "Posix/Win32Types.h"
#include "Posix/Win32Dialog.h"

// ShowWindow commands.
#define SW_HIDE       0
#define SW_SHOWNORMAL 1
#define SW_NORMAL     1
#define SW_SHOW       5

HWND FindWindowA(LPCSTR className, LPCSTR windowName);
HWND GetLastActivePopup(HWND window);
HWND GetTopWindow(HWND window);
BOOL SetForegroundWindow(HWND window);
HWND SetFocus(HWND window);
BOOL ShowWindow(HWND window, int command);
