// Win32 subset on POSIX: dialog boxes from dialog templates, and the calls on
// their windows. Implemented in Posix/Dialog.cpp (included by Win32Window.h).
//
// A dialog is built from a standard DLGTEMPLATE resource of the program (the
// bytes windres compiles from a resource script) and laid out in pixels from
// the dialog font's base units as Windows computes them. Its windows are the
// layer's own objects; DialogBoxParamA shows them with GTK 3 (loaded at run
// time, shared with MessageBoxA) when there is a display, and otherwise on the
// terminal. The dialog procedure receives WM_INITDIALOG and WM_COMMAND.
//
// Differences from Windows: the window rectangle of a dialog is its client
// area (the caption and frame are the window manager's, outside it); only the
// controls of the classes Button (push button, group box), Edit and Static are
// built; CreateDialogParamA keeps its dialog off screen (the layer's model
// only); texts are single-byte (Latin-1) and shown as such.
#pragma once

#include "Posix/Win32Types.h"

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT* LPRECT;

typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define MAKEWPARAM(low, high) ((WPARAM)(DWORD)(((WORD)(low)) | ((DWORD)((WORD)(high))) << 16))

// Messages the dialog procedure receives.
#define WM_INITDIALOG   0x0110
#define WM_COMMAND      0x0111
#define BN_CLICKED      0
// The lines of an edit control's text (not counting wrapping on POSIX).
#define EM_GETLINECOUNT 0x00BA

// Window styles.
#define WS_POPUP         0x80000000u
#define WS_CHILD         0x40000000u
#define WS_VISIBLE       0x10000000u
#define WS_DISABLED      0x08000000u
#define WS_CAPTION       0x00C00000u
#define WS_BORDER        0x00800000u
#define WS_VSCROLL       0x00200000u
#define WS_HSCROLL       0x00100000u
#define WS_SYSMENU       0x00080000u
#define WS_GROUP         0x00020000u
#define WS_TABSTOP       0x00010000u
// Dialog styles.
#define DS_MODALFRAME    0x0080u
#define DS_SETFONT       0x0040u
#define DS_CENTER        0x0800u
// Button, edit and static styles.
#define BS_PUSHBUTTON    0x0000u
#define BS_DEFPUSHBUTTON 0x0001u
#define BS_GROUPBOX      0x0007u
#define BS_TYPEMASK      0x000Fu
#define ES_MULTILINE     0x0004u
#define ES_AUTOVSCROLL   0x0040u
#define ES_READONLY      0x0800u
#define SS_LEFT          0x0000u

// Window and class values.
#define GWL_STYLE (-16)
#define GWL_ID    (-12)
#define GCL_HICON (-14)

// The modal loop returns `result` of EndDialog; -1 when the dialog cannot be
// made (no such template, a damaged one) or shown (no display and no terminal
// to answer on: last error 1400).
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM parameter);
// A modeless dialog; on POSIX never drawn (see above). WM_INITDIALOG is sent.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM parameter);
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL EndDialog(HWND dialog, INT_PTR result);

// A dialog's procedure answers (its own return value, not a message result);
// an edit control answers EM_GETLINECOUNT; anything else answers 0.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

HWND GetDlgItem(HWND dialog, int id);
BOOL SetWindowTextA(HWND window, LPCSTR text);
int GetWindowTextA(HWND window, LPSTR text, int size);
// Screen coordinates.
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
// Nonzero when the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL IsWindowVisible(HWND window);
HWND GetFocus(void);
LONG GetWindowLongA(HWND window, int index);

// The class value GCL_HICON is the dialog's caption icon. The value is pointer
// sized (as SetClassLongPtrA takes it): an icon handle does not fit 32 bits here.
ULONG_PTR SetClassLongA(HWND window, int index, LONG_PTR value);
ULONG_PTR GetClassLongA(HWND window, int index);
// An icon of the program's resources (RT_GROUP_ICON `name`, its 32 x 32 image).
// Icons of a module live as long as the process, as Windows' shared icons do.
HICON LoadIconA(HINSTANCE instance, LPCSTR name);
