// Dialog boxes on POSIX: a dialog template becomes a set of window objects of
// the layer (the model every call reads and changes), shown with GTK 3 when a
// display is there and on the terminal otherwise.
//
// GTK is reached through a table of entry points looked up in the library
// Posix/Ui.cpp loads, with opaque widget types, so that nothing links it.
#include "Posix/Win32Window.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Modules.h"
#include "Posix/Win32Ui.h"
#include "Posix/Ui.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const DWORD kNotShown = ERROR_INVALID_WINDOW_HANDLE;

// Class atoms of a template's controls.
const WORD kButtonClass = 0x0080, kEditClass = 0x0081, kStaticClass = 0x0082;

// What a dialog looks like where no font can be measured (the terminal and
// the off-screen dialogs): the base units of an 8-point dialog font at 96
// pixels an inch, and a screen of 1024 x 768.
const int kPlainBaseX = 6, kPlainBaseY = 13;
const int kPlainScreenWidth = 1024, kPlainScreenHeight = 768;

struct Window;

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

std::set<Window*> g_windows;
Window* g_focus = nullptr;

Window* Find(HWND handle) {
    Window* window = reinterpret_cast<Window*>(handle);
    if (!window || !g_windows.count(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return window;
}

HWND Handle(Window* window) { return reinterpret_cast<HWND>(window); }

Window* DialogOf(Window* window) { return window->dialog ? window->dialog : window; }

bool IsPushButton(const Window* w) {
    return w->classAtom == kButtonClass && (w->style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON;
}

// ---- the template --------------------------------------------------------

struct ItemTemplate {
    DWORD style;
    short x, y, cx, cy;
    WORD id;
    WORD classAtom;  // 0: a class by name, not built
    std::string text;
};

struct DialogTemplate {
    DWORD style;
    short x, y, cx, cy;
    std::string caption;
    WORD pointSize;
    std::string font;
    std::vector<ItemTemplate> items;
};

// Reads the standard (not extended) DLGTEMPLATE, with every bound checked.
struct TemplateReader {
    const unsigned char* data;
    size_t size;
    size_t pos = 0;
    bool ok = true;

    WORD U16() {
        if (pos + 2 > size) {
            ok = false;
            return 0;
        }
        WORD value = static_cast<WORD>(data[pos] | data[pos + 1] << 8);
        pos += 2;
        return value;
    }
    DWORD U32() {
        DWORD low = U16();
        return low | static_cast<DWORD>(U16()) << 16;
    }
    short S16() { return static_cast<short>(U16()); }
    // UTF-16 to single-byte text; a character beyond Latin-1 becomes '?'.
    std::string String() {
        std::string text;
        for (WORD c = U16(); ok && c; c = U16()) text += static_cast<char>(c < 0x100 ? c : '?');
        return text;
    }
    // A name or an ordinal (0xFFFF and a number); `ordinal` is 0 for a name.
    std::string NameOrOrdinal(WORD* ordinal) {
        *ordinal = 0;
        if (pos + 2 <= size && data[pos] == 0xFF && data[pos + 1] == 0xFF) {
            U16();
            *ordinal = U16();
            return std::string();
        }
        return String();
    }
    void AlignTo4() { pos = (pos + 3) & ~static_cast<size_t>(3); }
};

bool ParseTemplate(const void* data, DWORD size, DialogTemplate* out) {
    TemplateReader r{static_cast<const unsigned char*>(data), size};
    // 0xFFFF 0x0001 starts an extended template, which this layer does not read.
    if (size >= 4 && r.data[2] == 0xFF && r.data[3] == 0xFF) return false;
    out->style = r.U32();
    r.U32();  // extended style
    WORD count = r.U16();
    out->x = r.S16();
    out->y = r.S16();
    out->cx = r.S16();
    out->cy = r.S16();
    WORD ordinal;
    r.NameOrOrdinal(&ordinal);  // menu: a dialog has none here
    r.NameOrOrdinal(&ordinal);  // class: the system dialog class
    out->caption = r.String();
    out->pointSize = 8;
    if (out->style & DS_SETFONT) {
        out->pointSize = r.U16();
        out->font = r.String();
    }
    for (WORD i = 0; i < count && r.ok; ++i) {
        r.AlignTo4();
        ItemTemplate item;
        item.style = r.U32();
        r.U32();
        item.x = r.S16();
        item.y = r.S16();
        item.cx = r.S16();
        item.cy = r.S16();
        item.id = r.U16();
        std::string className = r.NameOrOrdinal(&item.classAtom);
        WORD textOrdinal;
        item.text = r.NameOrOrdinal(&textOrdinal);
        WORD extra = r.U16();
        r.pos += extra;
        if (r.pos > size) r.ok = false;
        if (!item.classAtom) {
            for (char& c : className) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            if (className == "BUTTON")
                item.classAtom = kButtonClass;
            else if (className == "EDIT")
                item.classAtom = kEditClass;
            else if (className == "STATIC")
                item.classAtom = kStaticClass;
        }
        out->items.push_back(item);
    }
    return r.ok;
}

bool LoadTemplate(HINSTANCE instance, LPCSTR name, DialogTemplate* out) {
    HRSRC resource = FindResourceA(instance, name, RT_DIALOG);
    if (!resource) return false;
    const void* data = LockResource(LoadResource(instance, resource));
    if (!data || !ParseTemplate(data, SizeofResource(instance, resource), out)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

// ---- GTK -----------------------------------------------------------------

struct GtkApi {
    void* (*windowNew)(int);
    void (*windowSetTitle)(void*, const char*);
    void (*windowSetResizable)(void*, int);
    void (*windowSetDeletable)(void*, int);
    void (*windowMove)(void*, int, int);
    void (*windowResize)(void*, int, int);
    void (*windowSetIcon)(void*, void*);
    void (*windowSetTypeHint)(void*, int);
    void (*windowPresent)(void*);
    void* (*windowGetFocus)(void*);
    void* (*layoutNew)(void*, void*);
    void (*layoutPut)(void*, void*, int, int);
    void (*layoutMove)(void*, void*, int, int);
    void (*containerAdd)(void*, void*);
    void (*containerSetFocusChain)(void*, void*);
    void (*widgetSetSizeRequest)(void*, int, int);
    void (*widgetShow)(void*);
    void (*widgetHide)(void*);
    void (*widgetSetSensitive)(void*, int);
    void (*widgetGrabFocus)(void*);
    void (*widgetDestroy)(void*);
    void (*widgetSetName)(void*, const char*);
    void* (*widgetCreatePangoLayout)(void*, const char*);
    void* (*buttonNewWithMnemonic)(const char*);
    void (*buttonSetLabel)(void*, const char*);
    void* (*labelNew)(const char*);
    void (*labelSetTextWithMnemonic)(void*, const char*);
    void (*labelSetLineWrap)(void*, int);
    void (*labelSetXalign)(void*, float);
    void (*labelSetYalign)(void*, float);
    void* (*frameNew)(const char*);
    void (*frameSetLabel)(void*, const char*);
    void* (*scrolledWindowNew)(void*, void*);
    void (*scrolledWindowSetPolicy)(void*, int, int);
    void (*scrolledWindowSetShadowType)(void*, int);
    void* (*textViewNew)(void);
    void (*textViewSetEditable)(void*, int);
    void (*textViewSetWrapMode)(void*, int);
    void* (*textViewGetBuffer)(void*);
    void (*textBufferSetText)(void*, const char*, int);
    int (*textBufferGetLineCount)(void*);
    void* (*cssProviderNew)(void);
    int (*cssProviderLoadFromData)(void*, const char*, long, void*);
    void (*styleContextAddProviderForScreen)(void*, void*, unsigned);
    void* (*screenGetDefault)(void);
    int (*screenGetWidth)(void*);
    int (*screenGetHeight)(void*);
    int (*eventGetKeyval)(const void*, unsigned*);
    unsigned long (*signalConnectData)(void*, const char*, void*, void*, void*, int);
    void (*mainIteration)(void);
    int (*eventsPending)(void);
    void (*layoutGetPixelSize)(void*, int*, int*);
    void (*objectUnref)(void*);
    void* (*listAppend)(void*, void*);
    void (*listFree)(void*);
    void* (*pixbufNewFromData)(const unsigned char*, int, int, int, int, int, int, void*, void*);
};

#define GTK_SLOT(field, name) POSIX_GTK_SYMBOL(GtkApi, field, name)
const PosixGtkSymbol kGtkSlots[] = {
    GTK_SLOT(windowNew, "gtk_window_new"),
    GTK_SLOT(windowSetTitle, "gtk_window_set_title"),
    GTK_SLOT(windowSetResizable, "gtk_window_set_resizable"),
    GTK_SLOT(windowSetDeletable, "gtk_window_set_deletable"),
    GTK_SLOT(windowMove, "gtk_window_move"),
    GTK_SLOT(windowResize, "gtk_window_resize"),
    GTK_SLOT(windowSetIcon, "gtk_window_set_icon"),
    GTK_SLOT(windowSetTypeHint, "gtk_window_set_type_hint"),
    GTK_SLOT(windowPresent, "gtk_window_present"),
    GTK_SLOT(windowGetFocus, "gtk_window_get_focus"),
    GTK_SLOT(layoutNew, "gtk_layout_new"),
    GTK_SLOT(layoutPut, "gtk_layout_put"),
    GTK_SLOT(layoutMove, "gtk_layout_move"),
    GTK_SLOT(containerAdd, "gtk_container_add"),
    GTK_SLOT(containerSetFocusChain, "gtk_container_set_focus_chain"),
    GTK_SLOT(widgetSetSizeRequest, "gtk_widget_set_size_request"),
    GTK_SLOT(widgetShow, "gtk_widget_show"),
    GTK_SLOT(widgetHide, "gtk_widget_hide"),
    GTK_SLOT(widgetSetSensitive, "gtk_widget_set_sensitive"),
    GTK_SLOT(widgetGrabFocus, "gtk_widget_grab_focus"),
    GTK_SLOT(widgetDestroy, "gtk_widget_destroy"),
    GTK_SLOT(widgetSetName, "gtk_widget_set_name"),
    GTK_SLOT(widgetCreatePangoLayout, "gtk_widget_create_pango_layout"),
    GTK_SLOT(buttonNewWithMnemonic, "gtk_button_new_with_mnemonic"),
    GTK_SLOT(buttonSetLabel, "gtk_button_set_label"),
    GTK_SLOT(labelNew, "gtk_label_new"),
    GTK_SLOT(labelSetTextWithMnemonic, "gtk_label_set_text_with_mnemonic"),
    GTK_SLOT(labelSetLineWrap, "gtk_label_set_line_wrap"),
    GTK_SLOT(labelSetXalign, "gtk_label_set_xalign"),
    GTK_SLOT(labelSetYalign, "gtk_label_set_yalign"),
    GTK_SLOT(frameNew, "gtk_frame_new"),
    GTK_SLOT(frameSetLabel, "gtk_frame_set_label"),
    GTK_SLOT(scrolledWindowNew, "gtk_scrolled_window_new"),
    GTK_SLOT(scrolledWindowSetPolicy, "gtk_scrolled_window_set_policy"),
    GTK_SLOT(scrolledWindowSetShadowType, "gtk_scrolled_window_set_shadow_type"),
    GTK_SLOT(textViewNew, "gtk_text_view_new"),
    GTK_SLOT(textViewSetEditable, "gtk_text_view_set_editable"),
    GTK_SLOT(textViewSetWrapMode, "gtk_text_view_set_wrap_mode"),
    GTK_SLOT(textViewGetBuffer, "gtk_text_view_get_buffer"),
    GTK_SLOT(textBufferSetText, "gtk_text_buffer_set_text"),
    GTK_SLOT(textBufferGetLineCount, "gtk_text_buffer_get_line_count"),
    GTK_SLOT(cssProviderNew, "gtk_css_provider_new"),
    GTK_SLOT(cssProviderLoadFromData, "gtk_css_provider_load_from_data"),
    GTK_SLOT(styleContextAddProviderForScreen, "gtk_style_context_add_provider_for_screen"),
    GTK_SLOT(screenGetDefault, "gdk_screen_get_default"),
    GTK_SLOT(screenGetWidth, "gdk_screen_get_width"),
    GTK_SLOT(screenGetHeight, "gdk_screen_get_height"),
    GTK_SLOT(eventGetKeyval, "gdk_event_get_keyval"),
    GTK_SLOT(signalConnectData, "g_signal_connect_data"),
    GTK_SLOT(mainIteration, "gtk_main_iteration"),
    GTK_SLOT(eventsPending, "gtk_events_pending"),
    GTK_SLOT(layoutGetPixelSize, "pango_layout_get_pixel_size"),
    GTK_SLOT(objectUnref, "g_object_unref"),
    GTK_SLOT(listAppend, "g_list_append"),
    GTK_SLOT(listFree, "g_list_free"),
    GTK_SLOT(pixbufNewFromData, "gdk_pixbuf_new_from_data"),
};
#undef GTK_SLOT

// GTK's constants (gtkenums.h, gdkkeysyms.h, gdkwindow.h).
const int kGtkWindowToplevel = 0;
const int kGdkWindowTypeHintDialog = 1;
const int kGtkPolicyAlways = 0, kGtkPolicyNever = 2;
const int kGtkShadowIn = 1;
const int kGtkWrapWordChar = 3;
const unsigned kKeyReturn = 0xff0d, kKeyKeypadEnter = 0xff8d, kKeyIsoEnter = 0xfe34, kKeyEscape = 0xff1b;
const unsigned kStyleProviderPriorityApplication = 600;

GtkApi g_gtk;
bool g_gtkTried = false, g_gtkReady = false;

// Dialog look: the template's font at its pixel size, and push buttons with
// little padding, so that a control fits the rectangle the template gives it.
const char kDialogCss[] =
    "#quarry-dialog button { padding: 0 6px; min-height: 0; min-width: 0; }\n"
    "#quarry-dialog frame > border { border-radius: 0; }\n";

// Whether dialogs can be drawn now: GTK is there and so is a display.
bool GtkDialogsReady() {
    void* library = PosixGtkLibrary();
    if (!library) return false;
    if (!g_gtkTried) {
        g_gtkTried = true;
        if (!PosixLoadGtkSymbols(library, &g_gtk, kGtkSlots, sizeof kGtkSlots / sizeof kGtkSlots[0])) return false;
        void* css = g_gtk.cssProviderNew();
        g_gtk.cssProviderLoadFromData(css, kDialogCss, -1, nullptr);
        g_gtk.styleContextAddProviderForScreen(g_gtk.screenGetDefault(), css, kStyleProviderPriorityApplication);
        g_gtkReady = true;
    }
    return g_gtkReady;
}

// Single-byte (Latin-1) text as the UTF-8 GTK takes.
std::string Utf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// "&OK" shows as OK with O underlined: GTK marks that with '_', and "&&" is a
// plain '&'.
std::string Mnemonic(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (text[i] == '_') {
            out += "__";
        } else {
            out += text[i];
        }
    }
    return Utf8(out);
}

void GtkSetText(Window* w) {
    if (!w->widget) return;
    if (w->classAtom == 0) {
        g_gtk.windowSetTitle(w->widget, Utf8(w->text).c_str());
    } else if (w->classAtom == kButtonClass && (w->style & BS_TYPEMASK) == BS_GROUPBOX) {
        g_gtk.frameSetLabel(w->widget, w->text.empty() ? nullptr : Utf8(w->text).c_str());
    } else if (w->classAtom == kButtonClass) {
        g_gtk.buttonSetLabel(w->widget, Mnemonic(w->text).c_str());
    } else if (w->classAtom == kStaticClass) {
        g_gtk.labelSetTextWithMnemonic(w->widget, Mnemonic(w->text).c_str());
    } else if (w->classAtom == kEditClass) {
        g_gtk.textBufferSetText(g_gtk.textViewGetBuffer(w->focusWidget), Utf8(w->text).c_str(), -1);
    }
}

void GtkPlace(Window* w) {
    if (!w->widget) return;
    int width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
    if (w->classAtom == 0) {
        g_gtk.widgetSetSizeRequest(w->layout, width, height);
        g_gtk.windowResize(w->widget, width, height);
        g_gtk.windowMove(w->widget, w->rect.left, w->rect.top);
    } else {
        g_gtk.widgetSetSizeRequest(w->widget, width, height);
        g_gtk.layoutMove(DialogOf(w)->layout, w->widget, w->rect.left, w->rect.top);
    }
}

void GtkShowState(Window* w) {
    if (!w->widget) return;
    bool visible = w->style & WS_VISIBLE;
    if (w->classAtom == 0) {
        if (visible) {
            g_gtk.widgetShow(w->layout);
            g_gtk.windowPresent(w->widget);
        } else {
            g_gtk.widgetHide(w->widget);
        }
        return;
    }
    if (visible)
        g_gtk.widgetShow(w->widget);
    else
        g_gtk.widgetHide(w->widget);
    g_gtk.widgetSetSensitive(w->widget, !(w->style & WS_DISABLED));
}

void SendCommand(Window* dialog, int id, Window* control) {
    if (dialog->proc && !dialog->ended)
        dialog->proc(Handle(dialog), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

void OnClicked(void*, void* data) {
    Window* control = static_cast<Window*>(data);
    if (g_windows.count(control)) SendCommand(control->dialog, control->id, control);
}

// The dialog manager's keys: Enter presses the focused push button, or else
// the default one (IDOK when there is none); Escape is IDCANCEL.
int OnKeyPress(void*, void* event, void* data) {
    Window* dialog = static_cast<Window*>(data);
    unsigned key = 0;
    if (!g_windows.count(dialog) || !g_gtk.eventGetKeyval(event, &key)) return 0;
    if (key == kKeyEscape) {
        SendCommand(dialog, IDCANCEL, nullptr);
        return 1;
    }
    if (key != kKeyReturn && key != kKeyKeypadEnter && key != kKeyIsoEnter) return 0;
    Window* focus = dialog->focus;
    if (!focus || !IsPushButton(focus)) {
        focus = nullptr;
        for (Window* c : dialog->controls)
            if (c->classAtom == kButtonClass && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) focus = c;
    }
    if (focus && (focus->style & WS_DISABLED)) return 1;
    SendCommand(dialog, focus ? focus->id : IDOK, focus);
    return 1;
}

// Closing by the window manager is the dialog's WM_CLOSE: IDCANCEL.
int OnDelete(void*, void*, void* data) {
    Window* dialog = static_cast<Window*>(data);
    if (g_windows.count(dialog)) SendCommand(dialog, IDCANCEL, nullptr);
    return 1;
}

// Focus changes made by the user (Tab, a click) reach the model.
void OnFocusIn(void*, void*, void* data) {
    Window* control = static_cast<Window*>(data);
    if (g_windows.count(control)) {
        control->dialog->focus = control;
        g_focus = control;
    }
}

void Connect(void* widget, const char* signal, void* handler, Window* data) {
    g_gtk.signalConnectData(widget, signal, handler, data, nullptr, 0);
}

void* GtkIcon(ULONG_PTR handle) {
    const Icon* icon = reinterpret_cast<const Icon*>(handle);
    if (!icon) return nullptr;
    // GDK_COLORSPACE_RGB, with alpha, 8 bits a sample; the icon outlives it.
    return g_gtk.pixbufNewFromData(icon->rgba.data(), 0, 1, 8, icon->width, icon->height, icon->width * 4, nullptr,
                                   nullptr);
}

// Builds the widgets of a dialog whose model is complete, and measures the
// font: returns the base units through `baseX` / `baseY`.
void GtkBuild(Window* dialog, const DialogTemplate& t, int* baseX, int* baseY) {
    dialog->widget = g_gtk.windowNew(kGtkWindowToplevel);
    g_gtk.widgetSetName(dialog->widget, "quarry-dialog");
    g_gtk.windowSetTypeHint(dialog->widget, kGdkWindowTypeHintDialog);
    g_gtk.windowSetResizable(dialog->widget, 0);
    // No system menu in the template: no close box.
    g_gtk.windowSetDeletable(dialog->widget, 0);
    dialog->layout = g_gtk.layoutNew(nullptr, nullptr);
    g_gtk.containerAdd(dialog->widget, dialog->layout);

    // Windows makes the font -MulDiv(points, 96, 72) pixels high at 96 pixels
    // an inch; the template's face where the system has it, else the sans face.
    int pixels = (t.pointSize * 96 + 36) / 72;
    std::string family = t.font.empty() ? "" : "\"" + Utf8(t.font) + "\", ";
    std::string css = "#quarry-dialog, #quarry-dialog * { font-family: " + family +
                      "sans-serif; font-size: " + std::to_string(pixels) + "px; }\n";
    // One provider for every dialog: each one loads its own font into it.
    static void* fontCss = nullptr;
    if (!fontCss) {
        fontCss = g_gtk.cssProviderNew();
        g_gtk.styleContextAddProviderForScreen(g_gtk.screenGetDefault(), fontCss,
                                               kStyleProviderPriorityApplication + 1);
    }
    g_gtk.cssProviderLoadFromData(fontCss, css.c_str(), -1, nullptr);

    // The base units as Windows computes them: the average width of the 52
    // letters, rounded, and the font's height.
    void* pango = g_gtk.widgetCreatePangoLayout(dialog->widget, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int width = 0, height = 0;
    g_gtk.layoutGetPixelSize(pango, &width, &height);
    g_gtk.objectUnref(pango);
    if (width > 0 && height > 0) {
        *baseX = (width / 26 + 1) / 2;
        *baseY = height;
    }

    void* chain = nullptr;
    for (Window* c : dialog->controls) {
        if (c->classAtom == kButtonClass && (c->style & BS_TYPEMASK) == BS_GROUPBOX) {
            c->widget = g_gtk.frameNew(nullptr);
        } else if (c->classAtom == kButtonClass) {
            c->widget = c->focusWidget = g_gtk.buttonNewWithMnemonic("");
            Connect(c->widget, "clicked", reinterpret_cast<void*>(OnClicked), c);
        } else if (c->classAtom == kStaticClass) {
            c->widget = g_gtk.labelNew("");
            g_gtk.labelSetLineWrap(c->widget, 1);
            g_gtk.labelSetXalign(c->widget, 0.0f);
            g_gtk.labelSetYalign(c->widget, 0.0f);
        } else if (c->classAtom == kEditClass) {
            c->widget = g_gtk.scrolledWindowNew(nullptr, nullptr);
            g_gtk.scrolledWindowSetPolicy(c->widget, (c->style & WS_HSCROLL) ? kGtkPolicyAlways : kGtkPolicyNever,
                                          (c->style & WS_VSCROLL) ? kGtkPolicyAlways : kGtkPolicyNever);
            if (c->style & WS_BORDER) g_gtk.scrolledWindowSetShadowType(c->widget, kGtkShadowIn);
            c->focusWidget = g_gtk.textViewNew();
            g_gtk.textViewSetEditable(c->focusWidget, (c->style & ES_READONLY) ? 0 : 1);
            // A multi-line edit without horizontal scrolling wraps its lines.
            if (!(c->style & WS_HSCROLL)) g_gtk.textViewSetWrapMode(c->focusWidget, kGtkWrapWordChar);
            g_gtk.containerAdd(c->widget, c->focusWidget);
            g_gtk.widgetShow(c->focusWidget);
        } else {
            continue;
        }
        if (c->focusWidget) {
            Connect(c->focusWidget, "focus-in-event", reinterpret_cast<void*>(OnFocusIn), c);
            if (c->style & WS_TABSTOP) chain = g_gtk.listAppend(chain, c->widget);
        }
        g_gtk.layoutPut(dialog->layout, c->widget, 0, 0);
    }
    // The tab order is the template's.
    g_gtk.containerSetFocusChain(dialog->layout, chain);
    g_gtk.listFree(chain);
    Connect(dialog->widget, "key-press-event", reinterpret_cast<void*>(OnKeyPress), dialog);
    Connect(dialog->widget, "delete-event", reinterpret_cast<void*>(OnDelete), dialog);
}

// ---- building and ending dialogs -----------------------------------------

int Scale(int units, int base, int divisor) {
    // MulDiv: rounded to the nearest pixel.
    long long product = static_cast<long long>(units) * base;
    return static_cast<int>((product + (product >= 0 ? divisor / 2 : -divisor / 2)) / divisor);
}

void Lay(Window* w, int x, int y, int cx, int cy, int baseX, int baseY) {
    w->rect.left = Scale(x, baseX, 4);
    w->rect.top = Scale(y, baseY, 8);
    w->rect.right = w->rect.left + Scale(cx, baseX, 4);
    w->rect.bottom = w->rect.top + Scale(cy, baseY, 8);
}

void Destroy(Window* dialog) {
    if (dialog->widget) {
        g_gtk.widgetDestroy(dialog->widget);
        while (g_gtk.eventsPending()) g_gtk.mainIteration();
    }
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
    dialog->style = t.style & ~WS_VISIBLE;
    dialog->text = t.caption;
    dialog->proc = proc;
    g_windows.insert(dialog);
    for (const ItemTemplate& item : t.items) {
        Window* c = new Window;
        c->dialog = dialog;
        c->id = static_cast<short>(item.id);
        c->classAtom = item.classAtom;
        c->style = item.style;
        c->text = item.text;
        dialog->controls.push_back(c);
        g_windows.insert(c);
    }

    int baseX = kPlainBaseX, baseY = kPlainBaseY;
    int screenWidth = kPlainScreenWidth, screenHeight = kPlainScreenHeight;
    if (useGtk) {
        GtkBuild(dialog, t, &baseX, &baseY);
        void* screen = g_gtk.screenGetDefault();
        screenWidth = g_gtk.screenGetWidth(screen);
        screenHeight = g_gtk.screenGetHeight(screen);
    }
    Lay(dialog, t.x, t.y, t.cx, t.cy, baseX, baseY);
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
        GtkSetText(c);
        GtkPlace(c);
        GtkShowState(c);
    }
    GtkSetText(dialog);
    GtkPlace(dialog);

    Window* first = nullptr;
    for (Window* c : dialog->controls)
        if (!first && (c->style & WS_TABSTOP) && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED)) first = c;
    INT_PTR setFocus = proc ? proc(Handle(dialog), WM_INITDIALOG, reinterpret_cast<WPARAM>(first), parameter) : 1;
    if (setFocus && first && g_windows.count(dialog)) SetFocus(Handle(first));
    return dialog;
}

// The dialog on the terminal: its caption, its texts and the contents of its
// edit controls (nobody can press a button to see them there), in reading
// order: top to bottom, then left to right. Enter on a terminal presses the
// default button; without one there is nobody to answer.
INT_PTR RunOnTerminal(Window* dialog) {
    std::string out = "\n==== " + dialog->text + " ====\n";
    std::vector<Window*> reading(dialog->controls.begin(), dialog->controls.end());
    std::stable_sort(reading.begin(), reading.end(), [](const Window* a, const Window* b) {
        return a->rect.top != b->rect.top ? a->rect.top < b->rect.top : a->rect.left < b->rect.left;
    });
    for (Window* c : reading) {
        if (c->text.empty() || (c->classAtom != kStaticClass && c->classAtom != kEditClass)) continue;
        std::string text;
        for (char ch : c->text)
            if (ch != '\r') text += ch;
        if (text.empty()) continue;
        if (c->classAtom == kEditClass) out += "\n";
        out += text;
        if (text.back() != '\n') out += "\n";
    }
    std::fputs(out.c_str(), stderr);
    if (!isatty(STDIN_FILENO)) {
        std::fputs("(no terminal to answer on: going on)\n", stderr);
        std::fflush(stderr);
        SetLastError(kNotShown);
        return -1;
    }
    Window* defaultButton = nullptr;
    for (Window* c : dialog->controls)
        if (c->classAtom == kButtonClass && (c->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) defaultButton = c;
    std::fputs("(press Enter to close) > ", stderr);
    std::fflush(stderr);
    // Up to the end of the line, byte by byte, so that nothing after it is
    // taken from stdin's buffer. The end of input is Escape.
    bool ended = false;
    for (;;) {
        char c;
        if (read(STDIN_FILENO, &c, 1) <= 0) {
            ended = true;
            break;
        }
        if (c == '\n') break;
    }
    if (ended) {
        std::fputs("\n", stderr);
        SendCommand(dialog, IDCANCEL, nullptr);
    } else {
        SendCommand(dialog, defaultButton ? defaultButton->id : IDOK, defaultButton);
    }
    // A procedure that does not end the dialog on its default button would
    // wait for ever on Windows; here the dialog ends with nothing chosen.
    return dialog->ended ? dialog->result : 0;
}

}  // namespace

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
        if (!dialog->ended) {
            // A dialog box is shown whatever its WS_VISIBLE.
            dialog->style |= WS_VISIBLE;
            GtkShowState(dialog);
        }
        while (!dialog->ended) g_gtk.mainIteration();
        result = dialog->result;
    } else {
        result = dialog->ended ? dialog->result : RunOnTerminal(dialog);
    }
    Destroy(dialog);
    PosixGtkUnlock();
    return result;
}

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

BOOL EndDialog(HWND handle, INT_PTR result) {
    Window* w = Find(handle);
    if (!w || w->dialog) return FALSE;
    w->ended = true;
    w->result = result;
    // The dialog disappears at once; the modal loop then returns.
    ShowWindow(handle, SW_HIDE);
    return TRUE;
}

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
    if (w->widget) GtkSetText(w);
    return TRUE;
}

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
    w->rect = {x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)};
    GtkPlace(w);
    return TRUE;
}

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
    return !w->dialog || (w->dialog->style & WS_VISIBLE);
}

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
    if (w->focusWidget) g_gtk.widgetGrabFocus(w->focusWidget);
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

ULONG_PTR SetClassLongA(HWND handle, int index, LONG_PTR value) {
    Window* w = Find(handle);
    if (!w) return 0;
    if (index != GCL_HICON || w->dialog) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    ULONG_PTR previous = w->icon;
    w->icon = static_cast<ULONG_PTR>(value);
    if (w->widget) {
        void* pixbuf = GtkIcon(w->icon);
        g_gtk.windowSetIcon(w->widget, pixbuf);
        if (pixbuf) g_gtk.objectUnref(pixbuf);
    }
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
    for (int i = 0; i < count && 6 + 14 * (i + 1) <= static_cast<int>(dirSize); ++i) {
        const unsigned char* entry = dir + 6 + 14 * i;
        if (chosen < 0 || (entry[0] == 32 && entry[1] == 32)) chosen = i;
    }
    if (chosen < 0) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    const unsigned char* entry = dir + 6 + 14 * chosen;
    HRSRC image = FindResourceA(instance, MAKEINTRESOURCEA(entry[12] | entry[13] << 8), RT_ICON);
    if (!image) return nullptr;
    static std::map<HRSRC, Icon*> loaded;
    if (loaded.count(image)) return reinterpret_cast<HICON>(loaded[image]);
    const unsigned char* bits = static_cast<const unsigned char*>(LockResource(LoadResource(instance, image)));
    DWORD size = SizeofResource(instance, image);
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
    DWORD colours = u32(32) ? u32(32) : (1u << depth);
    if (width <= 0 || width > 256 || height <= 0 || height > 256 || (depth != 1 && depth != 4 && depth != 8) ||
        colours > (1u << depth)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    DWORD colourStride = (static_cast<DWORD>(width) * depth + 31) / 32 * 4,
          maskStride = (static_cast<DWORD>(width) + 31) / 32 * 4;
    DWORD palette = 40, colourRows = palette + 4 * colours, maskRows = colourRows + colourStride * height;
    if (maskRows + maskStride * height > size) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    Icon* icon = new Icon{width, height, std::vector<unsigned char>(static_cast<size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = bits + colourRows + colourStride * (height - 1 - y);
        const unsigned char* mask = bits + maskRows + maskStride * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            int bit = x * depth;
            unsigned index = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
            if (index >= colours) index = 0;
            const unsigned char* bgr = bits + palette + 4 * index;
            unsigned char* out = &icon->rgba[(static_cast<size_t>(y) * width + x) * 4];
            out[0] = bgr[2];
            out[1] = bgr[1];
            out[2] = bgr[0];
            out[3] = (mask[x / 8] & (0x80 >> x % 8)) ? 0 : 255;
        }
    }
    loaded[image] = icon;
    return reinterpret_cast<HICON>(icon);
}

BOOL IsWindow(HWND handle) { return g_windows.count(reinterpret_cast<Window*>(handle)) ? TRUE : FALSE; }

// The first control in the template is the top of its dialog's children.
HWND GetTopWindow(HWND handle) {
    Window* w = Find(handle);
    if (!w) return nullptr;
    return w->controls.empty() ? nullptr : Handle(w->controls.front());
}

LRESULT SendMessageA(HWND handle, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* w = Find(handle);
    if (!w) return 0;
    if (!w->dialog) return w->proc ? w->proc(handle, message, wParam, lParam) : 0;
    if (message == EM_GETLINECOUNT && w->classAtom == kEditClass) {
        if (w->focusWidget) return g_gtk.textBufferGetLineCount(g_gtk.textViewGetBuffer(w->focusWidget));
        // Lines end with CR LF, as Windows' edit control takes them.
        LRESULT lines = 1;
        for (size_t i = 0; i + 1 < w->text.size(); ++i)
            if (w->text[i] == '\r' && w->text[i + 1] == '\n') ++lines;
        return lines;
    }
    return 0;
}
