// Layer-internal: the window objects of dialogs. A dialog template becomes a
// set of these (Posix/Dialog.cpp), the model that every Win32 window call reads
// and changes; a back end shows it: GTK 3 when a display is there
// (Posix/DialogGtk.cpp), the terminal otherwise (Posix/DialogTerminal.cpp).
#pragma once

#include "Posix/DialogTemplate.h"
#include "Posix/Win32Dialog.h"
#include "Posix/Win32Types.h"

#include <string>
#include <vector>

namespace posix_dialog {

struct Icon {
    int width, height;
    std::vector<unsigned char> rgba;  // top row first
};

struct Window {
    Window* dialog = nullptr;  // null for a dialog itself
    int id = 0;
    WORD classAtom = 0;  // 0: the dialog
    DWORD style = 0;
    RECT rect = {};  // a dialog: screen; a control: in its dialog
    std::string text;
    // GTK: the widget placed in the dialog, and the one that takes the focus.
    void* widget = nullptr;
    void* focusWidget = nullptr;
    // A dialog's own.
    std::vector<Window*> controls;
    DLGPROC proc = nullptr;
    bool ended = false;
    INT_PTR result = 0;
    ULONG_PTR icon = 0;
    Window* focus = nullptr;
    void* layout = nullptr;
};

inline HWND Handle(Window* window) { return reinterpret_cast<HWND>(window); }

inline Window* DialogOf(Window* window) { return window->dialog ? window->dialog : window; }

inline bool IsPushButton(const Window* w) {
    return w->classAtom == kButtonClass && (w->style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON;
}

// The model (Posix/Dialog.cpp). Whether `window` is still there: a back end's
// event may come for a window destroyed meanwhile.
bool IsLive(const Window* window);
// The dialog's BS_DEFPUSHBUTTON control (the last, if several), or null.
Window* DefaultButton(const Window* dialog);
// WM_COMMAND (BN_CLICKED) of `id` to the dialog's procedure, unless it ended.
void SendCommand(Window* dialog, int id, Window* control);
// The user moved the focus to `control` (Tab, a click).
void FocusMovedTo(Window* control);

// The GTK back end (Posix/DialogGtk.cpp). Each call on a window does nothing
// for a window without widgets (off screen, or on the terminal).
//
// Whether dialogs can be drawn now: GTK is there and so is a display.
bool GtkDialogsReady();
// Builds the widgets of a dialog whose model is complete, and measures the
// font: returns the base units through `baseX` / `baseY`.
void GtkBuild(Window* dialog, const DialogTemplate& t, int* baseX, int* baseY);
void GtkScreenSize(int* width, int* height);
void GtkSetText(Window* w);
void GtkPlace(Window* w);
void GtkShowState(Window* w);
void GtkGrabFocus(Window* w);
void GtkSetIcon(Window* dialog);
// The lines of a shown edit control's text.
int GtkLineCount(Window* edit);
// Destroys the dialog's widgets and lets GTK finish with them.
void GtkDestroy(Window* dialog);
// Runs GTK's loop until the dialog has ended.
void GtkRunModal(Window* dialog);

// The terminal back end (Posix/DialogTerminal.cpp): shows the dialog and waits
// for its answer; its result, or -1 when nobody can answer.
INT_PTR RunOnTerminal(Window* dialog);

}  // namespace posix_dialog
