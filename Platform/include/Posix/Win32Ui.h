// Win32 subset on POSIX: user interface. Implemented in Posix/Ui.cpp.
//
// MessageBoxA has two back ends. With a display ($DISPLAY or $WAYLAND_DISPLAY)
// and GTK 3 loadable at run time, it shows a modal GTK message box and returns
// the button chosen. Otherwise it writes the box (caption, text, buttons) to
// stderr; when stdin is a terminal it reads the choice from it, and without a
// terminal it answers 0, as a box that could not be shown does on Windows
// (last error 1400).
#pragma once

#include "Posix/Win32Types.h"

// Buttons (MB_TYPEMASK).
#define MB_OK                0x00000000u
#define MB_OKCANCEL          0x00000001u
#define MB_ABORTRETRYIGNORE  0x00000002u
#define MB_YESNOCANCEL       0x00000003u
#define MB_YESNO             0x00000004u
#define MB_RETRYCANCEL       0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK          0x0000000Fu
// Icons (MB_ICONMASK).
#define MB_ICONHAND          0x00000010u
#define MB_ICONSTOP          0x00000010u
#define MB_ICONERROR         0x00000010u
#define MB_ICONQUESTION      0x00000020u
#define MB_ICONEXCLAMATION   0x00000030u
#define MB_ICONWARNING       0x00000030u
#define MB_ICONASTERISK      0x00000040u
#define MB_ICONINFORMATION   0x00000040u
#define MB_ICONMASK          0x000000F0u
// Default button (MB_DEFMASK).
#define MB_DEFBUTTON1        0x00000000u
#define MB_DEFBUTTON2        0x00000100u
#define MB_DEFBUTTON3        0x00000200u
#define MB_DEFBUTTON4        0x00000300u
#define MB_DEFMASK           0x00000F00u
// Modality and window placement. Every GTK box is modal and kept above other
// windows; the flags are accepted for the Windows meaning.
#define MB_APPLMODAL         0x00000000u
#define MB_SYSTEMMODAL       0x00001000u
#define MB_TASKMODAL         0x00002000u
#define MB_SETFOREGROUND     0x00010000u
#define MB_TOPMOST           0x00040000u

// Answers.
#define IDOK       1
#define IDCANCEL   2
#define IDABORT    3
#define IDRETRY    4
#define IDIGNORE   5
#define IDYES      6
#define IDNO       7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
