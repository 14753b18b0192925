// Dialog boxes on POSIX: a dialog template (Posix/DialogTemplate.h) becomes a
// set of window objects of the layer (Posix/DialogWindow.h), the model that
// every call here reads and changes; a back end shows it, GTK 3 when a display
// is there (Posix/DialogGtk.cpp), the terminal otherwise
// (Posix/DialogTerminal.cpp).
#include "Posix/DialogWindow.h"
#include "Posix/Ui.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Modules.h"
#include "Posix/Win32Ui.h"
#include "Posix/Win32Window.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace posix_dialog {

namespace {

// What a dialog looks like where no font can be measured (the terminal and
// the off-screen dialogs): the base units of an 8-point dialog font at 96
// pixels an inch, and a screen of 1024 x 768.
const int kPlainBaseX = 6, kPlainBaseY = 13;
const int kPlainScreenWidth = 1024, kPlainScreenHeight = 768;

// Every live dialog and control. A handle is simply the object's address, so membership here
// decides whether it may be dereferenced.
std::set<const Window*> g_windows;
// The one focus shared by all dialogs; each dialog also remembers its own in `focus`, which can
// outlast this one.
Window* g_focus = nullptr;

// Turns a handle into its window. The pointer is only compared until it is found in the set, so a
// stale or made-up handle gives null and an error instead of a read of freed memory.
Window* Find(HWND handle) {
    Window* window = reinterpret_cast<Window*>(handle);
    if (!window || !g_windows.count(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window;
}

bool LoadTemplate(HINSTANCE instance, LPCSTR name, DialogTemplate* out) {
    HRSRC resource = FindResourceA(instance, name, RT_DIALOG);
    if (!resource) return false;
    const void* data = LockResource(LoadResource(instance, resource));
    if (!data || !ParseDialogTemplate(data, SizeofResource(instance, resource), out)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

int Scale(int units, int base, int divisor) {
    // MulDiv: rounded to the nearest pixel.
    long long product = static_cast<long long>(units) * base;
    // Adds half the divisor with the sign of the product, so halves round away from zero: 7 units
    // at base 6 over 4 is 42, plus 2 is 44, giving 11; -7 units give -11.
    return static_cast<int>((product + (product >= 0 ? divisor / 2 : -divisor / 2)) / divisor);
}

// Converts dialog units to pixels: a quarter of the base width across and an eighth of the base
// height down. A 50 by 14 button at base 6 by 13 becomes 75 by 23. The size is scaled apart from
// the position, so equal controls stay equally large wherever they sit.
void Lay(Window* w, int x, int y, int cx, int cy, int baseX, int baseY) {
    w->rect.left = Scale(x, baseX, 4);
    w->rect.top = Scale(y, baseY, 8);
    w->rect.right = w->rect.left + Scale(cx, baseX, 4);
    w->rect.bottom = w->rect.top + Scale(cy, baseY, 8);
}

// The widgets go first, while the model they belong to still exists. Each window leaves g_windows
// before it is deleted and the focus is cleared if it was there, so no lookup can reach freed
// memory. It takes a dialog, not a control.
void Destroy(Window* dialog) {
    GtkDestroy(dialog);
    for (Window* c : dialog->controls) {
        if (g_focus == c) g_focus = nullptr;
        g_windows.erase(c);
        delete c;
    }
    if (g_focus == dialog) g_focus = nullptr;
    g_windows.erase(dialog);
    delete dialog;
}

// Makes the dialog's model (and its widgets with `useGtk`), lays it out and
// sends WM_INITDIALOG. Null when the template cannot be read.
Window* Build(HINSTANCE instance, LPCSTR name, DLGPROC proc, LPARAM parameter, bool useGtk) {
    DialogTemplate t;
    if (!LoadTemplate(instance, name, &t)) return nullptr;
    Window* dialog = new Window;
    // The dialog stays hidden while it is built and during WM_INITDIALOG, whatever the template
    // says; showing it is a later step.
    dialog->style = t.style & ~WS_VISIBLE;
    dialog->text = t.caption;
    dialog->proc = proc;
    g_windows.insert(dialog);
    for (const ItemTemplate& item : t.items) {
        Window* c = new Window;
        c->dialog = dialog;
        // Ids are taken as signed 16-bit values, so 65535 in a template is found as -1.
        c->id = static_cast<short>(item.id);
        c->classAtom = item.classAtom;
        c->style = item.style;
        c->text = item.text;
        // Controls keep the order of the template items; the layout loop below pairs the two by
        // index.
        dialog->controls.push_back(c);
        g_windows.insert(c);
    }

    int baseX = kPlainBaseX, baseY = kPlainBaseY;
    int screenWidth = kPlainScreenWidth, screenHeight = kPlainScreenHeight;
    if (useGtk) {
        // The widgets come before the layout because GtkBuild can replace the base units that all
        // positions are scaled with.
        GtkBuild(dialog, t, &baseX, &baseY);
        GtkScreenSize(&screenWidth, &screenHeight);
    }
    Lay(dialog, t.x, t.y, t.cx, t.cy, baseX, baseY);
    // Centring replaces the template's position and keeps the size: 200 by 100 on a 1024 by 768
    // screen lands at 412, 334.
    if (t.style & DS_CENTER) {
        int width = dialog->rect.right - dialog->rect.left, height = dialog->rect.bottom - dialog->rect.top;
        dialog->rect = {(screenWidth - width) / 2, (screenHeight - height) / 2, 0, 0};
        dialog->rect.right = dialog->rect.left + width;
        dialog->rect.bottom = dialog->rect.top + height;
    }
    for (size_t i = 0; i < t.items.size(); ++i) {
        const ItemTemplate& item = t.items[i];
        Window* c = dialog->controls[i];
        Lay(c, item.x, item.y, item.cx, item.cy, baseX, baseY);
        // These calls are made for dialogs built without GTK as well, so the Gtk functions must
        // accept windows that have no widgets.
        GtkSetText(c);
        GtkPlace(c);
        GtkShowState(c);
    }
    GtkSetText(dialog);
    GtkPlace(dialog);

    Window* first = nullptr;
    for (Window* c : dialog->controls)
        if (!first && (c->style & WS_TABSTOP) && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED)) first = c;
    // A procedure that returns nonzero from WM_INITDIALOG asks for the default focus, the first
    // visible and enabled tab stop; zero means that it has set the focus itself. Without a
    // procedure the default applies.
    INT_PTR setFocus = proc ? proc(Handle(dialog), WM_INITDIALOG, reinterpret_cast<WPARAM>(first), parameter) : 1;
    if (setFocus && first && g_windows.count(dialog)) SetFocus(Handle(first));
    return dialog;
}

}  // namespace

// Only compares the address, so it may be asked about a window that has been deleted.
bool IsLive(const Window* window) { return g_windows.count(window) != 0; }

// Null when there is none; if several buttons carry the default style, the last in template order
// wins. The style is masked because the button type is a number in the low bits, not a flag of its
// own.
Window* DefaultButton(const Window* dialog) {
    Window* found = nullptr;
    for (Window* c : dialog->controls)
        if (c->classAtom == kButtonClass && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) found = c;
    return found;
}

// Reports a button click to the dialog procedure, with the id in the low word of wParam. Once
// EndDialog has run, nothing more is sent.
void SendCommand(Window* dialog, int id, Window* control) {
    if (dialog->proc && !dialog->ended)
        dialog->proc(Handle(dialog), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

// Records a focus change without calling GtkGrabFocus, unlike SetFocus. It must be given a
// control, since a dialog has no owning dialog to update.
void FocusMovedTo(Window* control) {
    control->dialog->focus = control;
    g_focus = control;
}

}  // namespace posix_dialog

using namespace posix_dialog;

// Runs a dialog from creation to destruction and returns the value given to EndDialog, or -1 if
// the template could not be loaded. The GTK lock is held throughout, including while the dialog
// procedure runs, and each return path has to release it.
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND, DLGPROC proc, LPARAM parameter) {
    PosixGtkLock();
    bool useGtk = GtkDialogsReady();
    Window* dialog = Build(instance, templateName, proc, parameter, useGtk);
    if (!dialog) {
        PosixGtkUnlock();
        return -1;
    }
    INT_PTR result;
    if (useGtk) {
        // The procedure may already have called EndDialog during WM_INITDIALOG; such a dialog must
        // not appear.
        if (!dialog->ended) {
            // A dialog box is shown whatever its WS_VISIBLE.
            dialog->style |= WS_VISIBLE;
            GtkShowState(dialog);
        }
        GtkRunModal(dialog);
        result = dialog->result;
    } else {
        result = dialog->ended ? dialog->result : RunOnTerminal(dialog);
    }
    // The result has been copied by now, as it is stored in the dialog being deleted.
    Destroy(dialog);
    PosixGtkUnlock();
    return result;
}

// Builds the model without widgets and leaves it hidden. The dialog lives until DestroyWindow is
// called on it.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND, DLGPROC proc, LPARAM parameter) {
    return Handle(Build(instance, templateName, proc, parameter, false));
}

BOOL DestroyWindow(HWND handle) {
    Window* w = Find(handle);
    if (!w) return FALSE;
    if (w->dialog) {
        SetLastError(ERROR_ACCESS_DENIED);  // controls go with their dialog
        return FALSE;
    }
    Destroy(w);
    return TRUE;
}

// Only marks the dialog as ended and hides it; the object stays alive for DialogBoxParamA to read
// the result and destroy it. Controls are refused.
BOOL EndDialog(HWND handle, INT_PTR result) {
    Window* w = Find(handle);
    if (!w || w->dialog) return FALSE;
    w->ended = true;
    w->result = result;
    // The dialog disappears at once; the modal loop then returns.
    ShowWindow(handle, SW_HIDE);
    return TRUE;
}

// With duplicate ids, as static texts often have, the first in template order is returned.
HWND GetDlgItem(HWND handle, int id) {
    Window* w = Find(handle);
    if (!w) return nullptr;
    for (Window* c : w->controls)
        if (c->id == id) return Handle(c);
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

BOOL SetWindowTextA(HWND handle, LPCSTR text) {
    Window* w = Find(handle);
    if (!w) return FALSE;
    w->text = text ? text : "";
    GtkSetText(w);
    return TRUE;
}

// The size includes the terminator: "Cancel" into 4 bytes gives "Can" and returns 3, and a size of
// 1 gives an empty string and 0.
int GetWindowTextA(HWND handle, LPSTR text, int size) {
    Window* w = Find(handle);
    if (!w || !text || size <= 0) return 0;
    size_t count = w->text.size() < static_cast<size_t>(size - 1) ? w->text.size() : static_cast<size_t>(size - 1);
    std::memcpy(text, w->text.data(), count);
    text[count] = '\0';
    return static_cast<int>(count);
}

BOOL GetWindowRect(HWND handle, LPRECT rect) {
    Window* w = Find(handle);
    if (!w) return FALSE;
    if (!rect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *rect = w->rect;
    // A control's rectangle is kept relative to its dialog, so the dialog's corner is added: left
    // 10 in a dialog at 412 gives 422.
    if (w->dialog) {
        rect->left += w->dialog->rect.left;
        rect->right += w->dialog->rect.left;
        rect->top += w->dialog->rect.top;
        rect->bottom += w->dialog->rect.top;
    }
    return TRUE;
}

BOOL MoveWindow(HWND handle, int x, int y, int width, int height, BOOL) {
    Window* w = Find(handle);
    if (!w) return FALSE;
    // For a control the position is relative to its dialog, as GetWindowRect expects. Negative
    // sizes become 0, so right and bottom never fall before left and top.
    w->rect = {x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)};
    GtkPlace(w);
    return TRUE;
}

// Returns whether the window was disabled before, not whether the call succeeded. Disabling the
// focused window leaves nothing focused.
BOOL EnableWindow(HWND handle, BOOL enable) {
    Window* w = Find(handle);
    if (!w) return FALSE;
    BOOL wasDisabled = (w->style & WS_DISABLED) ? TRUE : FALSE;
    if (enable)
        w->style &= ~WS_DISABLED;
    else
        w->style |= WS_DISABLED;
    if (!enable && g_focus == w) g_focus = nullptr;
    GtkShowState(w);
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND handle) {
    Window* w = Find(handle);
    return w && !(w->style & WS_DISABLED);
}

BOOL IsWindowVisible(HWND handle) {
    Window* w = Find(handle);
    if (!w || !(w->style & WS_VISIBLE)) return FALSE;
    // A control counts as visible only if its dialog is visible too, although its own flag is
    // unaffected by the dialog's.
    return !w->dialog || (w->dialog->style & WS_VISIBLE);
}

// Every command except SW_HIDE simply shows the window. The return value is the window's own
// earlier visibility flag, without regard to its dialog.
BOOL ShowWindow(HWND handle, int command) {
    Window* w = Find(handle);
    if (!w) return FALSE;
    BOOL wasVisible = (w->style & WS_VISIBLE) ? TRUE : FALSE;
    if (command == SW_HIDE)
        w->style &= ~WS_VISIBLE;
    else
        w->style |= WS_VISIBLE;
    if (command == SW_HIDE && g_focus == w) g_focus = nullptr;
    GtkShowState(w);
    return wasVisible;
}

// Returns the window focused before. A null handle clears the global focus but leaves the dialog's
// remembered one; an invalid handle changes nothing and returns null.
HWND SetFocus(HWND handle) {
    HWND previous = Handle(g_focus);
    if (!handle) {
        g_focus = nullptr;
        return previous;
    }
    Window* w = Find(handle);
    if (!w) return nullptr;
    g_focus = w;
    DialogOf(w)->focus = w;
    GtkGrabFocus(w);
    return previous;
}

HWND GetFocus(void) { return Handle(g_focus); }

LONG GetWindowLongA(HWND handle, int index) {
    Window* w = Find(handle);
    if (!w) return 0;
    if (index == GWL_STYLE) return static_cast<LONG>(w->style);
    if (index == GWL_ID) return w->id;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

// The icon is stored with this one dialog, not shared by a window class; GetClassLongA reads it
// back. Controls are refused.
ULONG_PTR SetClassLongA(HWND handle, int index, LONG_PTR value) {
    Window* w = Find(handle);
    if (!w) return 0;
    if (index != GCL_HICON || w->dialog) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ULONG_PTR previous = w->icon;
    w->icon = static_cast<ULONG_PTR>(value);
    GtkSetIcon(w);
    return previous;
}

ULONG_PTR GetClassLongA(HWND handle, int index) {
    Window* w = Find(handle);
    if (!w) return 0;
    if (index != GCL_HICON || w->dialog) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return w->icon;
}

// Picks an image from an icon group and decodes it to RGBA rows, top row first. Any malformed
// size, header or depth gives null with ERROR_INVALID_DATA.
HICON LoadIconA(HINSTANCE instance, LPCSTR name) {
    // GRPICONDIR: reserved, type 1, count; then 14-byte entries {width, height,
    // colours, reserved, planes, bits, bytes, id}.
    HRSRC group = FindResourceA(instance, name, RT_GROUP_ICON);
    if (!group) return nullptr;
    const unsigned char* dir = static_cast<const unsigned char*>(LockResource(LoadResource(instance, group)));
    DWORD dirSize = SizeofResource(instance, group);
    if (!dir || dirSize < 6) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    int count = dir[4] | dir[5] << 8;
    int chosen = -1;
    // The loop stops at the resource's real end even if the count claims more: 34 bytes hold two
    // entries, as 6 + 14 * 2 = 34.
    for (int i = 0; i < count && 6 + 14 * (i + 1) <= static_cast<int>(dirSize); ++i) {
        const unsigned char* entry = dir + 6 + 14 * i;
        // The first entry is the fallback; a 32 by 32 one replaces it, and the last of several
        // such entries wins.
        if (chosen < 0 || (entry[0] == 32 && entry[1] == 32)) chosen = i;
    }
    if (chosen < 0) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const unsigned char* entry = dir + 6 + 14 * chosen;
    HRSRC image = FindResourceA(instance, MAKEINTRESOURCEA(entry[12] | entry[13] << 8), RT_ICON);
    if (!image) return nullptr;
    // Decoded icons are kept by image resource and never freed, so loading one again returns the
    // same handle and handles stay valid.
    static std::map<HRSRC, Icon*> loaded;
    if (loaded.count(image)) return reinterpret_cast<HICON>(loaded[image]);
    const unsigned char* bits = static_cast<const unsigned char*>(LockResource(LoadResource(instance, image)));
    DWORD size = SizeofResource(instance, image);
    // Reads a little-endian value byte by byte, which needs no alignment. It checks no bounds, so
    // the size test below must come before its first use.
    auto u32 = [&](DWORD at) {
        return static_cast<DWORD>(bits[at] | bits[at + 1] << 8 | bits[at + 2] << 16 |
                                  static_cast<DWORD>(bits[at + 3]) << 24);
    };
    // A BITMAPINFOHEADER image of 1, 4 or 8 bits a pixel (its height counts
    // the mask too), palette, colour rows and mask rows, bottom row first.
    if (!bits || size < 40 || u32(0) != 40) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    int width = static_cast<int>(u32(4)), height = static_cast<int>(u32(8)) / 2;
    int depth = bits[14] | bits[15] << 8;
    // A colour count of 0 means a full palette, so 16 entries at 4 bits a pixel.
    DWORD colours = u32(32) ? u32(32) : (1u << depth);
    // These limits also keep the size calculations below from overflowing.
    if (width <= 0 || width > 256 || height <= 0 || height > 256 || (depth != 1 && depth != 4 && depth != 8) ||
        colours > (1u << depth)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    // Rows are padded to 4 bytes: 32 pixels at 4 bits take 16 bytes of colour and 4 of mask.
    DWORD colourStride = (static_cast<DWORD>(width) * depth + 31) / 32 * 4,
          maskStride = (static_cast<DWORD>(width) + 31) / 32 * 4;
    // For a 32 by 32 icon with 16 colours the colour rows start at 104, the mask at 616, and the
    // data ends at 744.
    DWORD palette = 40, colourRows = palette + 4 * colours, maskRows = colourRows + colourStride * height;
    if (maskRows + maskStride * height > size) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    Icon* icon = new Icon{width, height, std::vector<unsigned char>(static_cast<size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        // The image is stored bottom row first, so output row 0 comes from the last stored row.
        const unsigned char* row = bits + colourRows + colourStride * (height - 1 - y);
        const unsigned char* mask = bits + maskRows + maskStride * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            int bit = x * depth;
            // The leftmost pixel sits in the highest bits: at 4 bits, pixel 0 is shifted down by 4
            // and pixel 1 by 0.
            unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
            // A shortened palette can be smaller than the index range, so an index past its end
            // falls back to entry 0.
            if (index >= colours) index = 0;
            const unsigned char* bgr = bits + palette + 4 * index;
            unsigned char* out = &icon->rgba[(static_cast<size_t>(y) * width + x) * 4];
            // Palette entries are stored blue, green, red.
            out[0] = bgr[2];
            out[1] = bgr[1];
            out[2] = bgr[0];
            // A set mask bit means transparent.
            out[3] = (mask[x / 8] & (0x80 >> x % 8)) ? 0 : 255;
        }
    }
    loaded[image] = icon;
    return reinterpret_cast<HICON>(icon);
}

// Unlike Find, this sets no error for an unknown handle.
BOOL IsWindow(HWND handle) { return g_windows.count(reinterpret_cast<Window*>(handle)) ? TRUE : FALSE; }

// The first control in the template is the top of its dialog's children.
HWND GetTopWindow(HWND handle) {
    Window* w = Find(handle);
    if (!w) return nullptr;
    return w->controls.empty() ? nullptr : Handle(w->controls.front());
}

// A message to a dialog goes straight to its procedure, or gives 0 without one. Controls answer
// only EM_GETLINECOUNT on edit controls; anything else returns 0.
LRESULT SendMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(handle);
    if (!w) return 0;
    if (!w->dialog) return w->proc ? w->proc(handle, message, wParam, lParam) : 0;
    if (message == EM_GETLINECOUNT && w->classAtom == kEditClass) {
        if (w->focusWidget) return GtkLineCount(w);
        // Lines end with CR LF, as Windows' edit control takes them.
        LRESULT lines = 1;
        // Empty text counts as one line and "a\r\nb" as two; a lone line feed does not count.
        // Testing i + 1 keeps the look-ahead inside the text, even when it is empty.
        for (size_t i = 0; i + 1 < w->text.size(); ++i)
            if (w->text[i] == '\r' && w->text[i + 1] == '\n') ++lines;
        return lines;
    }
    return 0;
}
