// The GTK 3 back end of the POSIX layer's dialogs: widgets for a dialog's
// window objects, laid out where the model puts them, and GTK's signals turned
// into the dialog manager's messages.
//
// GTK is reached through a table of entry points looked up in the library
// Posix/Ui.cpp loads, with opaque widget types, so that nothing links it.
#include "Posix/DialogWindow.h"
#include "Posix/Ui.h"
#include "Posix/Win32Ui.h"

#include <string>

namespace posix_dialog {

namespace {

// Builds and runs dialogs with GTK widgets, calling through function pointers that GtkDialogsReady
// loads once; the other functions use them unchecked, so it must have returned true first.
// GtkBuild creates the window and its controls with no text and at position 0,0, and measures the
// dialog's font. GtkSetText, GtkPlace and GtkShowState then each copy one part of a Window object
// (text, rectangle, style) into its widget, so the model stays the source and the widgets follow.
// User input returns through the connected handlers, which check that the object is still live
// before passing it on, while GtkRunModal turns GTK's loop until the dialog is marked as ended.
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

// Pairs a field of GtkApi with the library's exported name. The signatures in GtkApi are written
// by hand and nothing compares them with GTK's headers, so a new entry needs both an exact
// signature there and a row here.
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
// Breaks between words, and inside a word only when it is too long for a line.
const int kGtkWrapWordChar = 3;
// The main Enter key, the one on the keypad and the ISO one arrive as different key values, and
// OnKeyPress treats them alike.
const unsigned kKeyReturn = 0xff0d, kKeyKeypadEnter = 0xff8d, kKeyIsoEnter = 0xfe34, kKeyEscape = 0xff1b;
const unsigned kStyleProviderPriorityApplication = 600;

GtkApi g_gtk;
// Two flags, because a failed load has to be remembered as well: tried without ready means that
// GTK dialogs stay unavailable for the rest of the run.
bool g_gtkTried = false, g_gtkReady = false;

// Dialog look: the template's font at its pixel size, and push buttons with
// little padding, so that a control fits the rectangle the template gives it.
const char kDialogCss[] =
    "#quarry-dialog button { padding: 0 6px; min-height: 0; min-width: 0; }\n"
    "#quarry-dialog frame > border { border-radius: 0; }\n";

// Single-byte (Latin-1) text as the UTF-8 GTK takes.
std::string Utf8(const std::string& text) {
    std::string out;
    // The unsigned type matters: as a signed char, 0xE9 would be negative and pass the test for
    // ASCII below.
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A value from 0x80 to 0xFF always takes two bytes: the top two bits go into the lead
            // byte and the low six into the second. 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
            // 0xA9.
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
    // "Save && E_xit &Now" becomes "Save & E__xit _Now".
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            // The length test comes first, so a single '&' at the very end is not compared with a
            // character past it; it becomes '_'.
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (text[i] == '_') {
            // GTK would take a single underscore as the mark of a mnemonic; doubled, it shows as
            // itself.
            out += "__";
        } else {
            out += text[i];
        }
    }
    // Converting last is harmless to the marks, since '_' and '&' are ASCII and pass through Utf8
    // unchanged.
    return Utf8(out);
}

void OnClicked(void*, void* data) {
    Window* control = static_cast<Window*>(data);
    // The signal carries a bare pointer, so it is checked before any field is read through it.
    if (IsLive(control)) SendCommand(control->dialog, control->id, control);
}

// The dialog manager's keys: Enter presses the focused push button, or else
// the default one (IDOK when there is none); Escape is IDCANCEL.
int OnKeyPress(void*, void* event, void* data) {
    Window* dialog = static_cast<Window*>(data);
    unsigned key = 0;
    // Returning 0 lets GTK go on with the key, and 1 ends its handling here.
    if (!IsLive(dialog) || !g_gtk.eventGetKeyval(event, &key)) return 0;
    if (key == kKeyEscape) {
        SendCommand(dialog, IDCANCEL, nullptr);
        return 1;
    }
    // All other keys stay with GTK, which does the typing, the Tab moves and the underlined
    // letters.
    if (key != kKeyReturn && key != kKeyKeypadEnter && key != kKeyIsoEnter) return 0;
    // This is the model's focus, which OnFocusIn keeps in step with GTK's. When it is not a push
    // button, for example an edit control, the default button takes its place.
    Window* focus = dialog->focus;
    if (!focus || !IsPushButton(focus)) focus = DefaultButton(dialog);
    // A disabled button swallows the key: no command is sent, and GTK does not get the key either.
    if (focus && (focus->style & WS_DISABLED)) return 1;
    SendCommand(dialog, focus ? focus->id : IDOK, focus);
    return 1;
}

// Closing by the window manager is the dialog's WM_CLOSE: IDCANCEL.
int OnDelete(void*, void*, void* data) {
    Window* dialog = static_cast<Window*>(data);
    if (IsLive(dialog)) SendCommand(dialog, IDCANCEL, nullptr);
    // Returning 1 keeps GTK from destroying the window itself; whether the dialog ends is left to
    // the answer to IDCANCEL.
    return 1;
}

// Focus changes made by the user (Tab, a click) reach the model.
void OnFocusIn(void*, void*, void* data) {
    Window* control = static_cast<Window*>(data);
    if (IsLive(control)) FocusMovedTo(control);
}

void Connect(void* widget, const char* signal, void* handler, Window* data) {
    // With flags of 0 the handler runs before the widget's own default handling, which is what
    // lets OnKeyPress and OnDelete stop it. GTK takes no ownership of the data pointer, hence the
    // IsLive checks in the handlers.
    g_gtk.signalConnectData(widget, signal, handler, data, nullptr, 0);
}

// Wraps the icon's pixels without copying them. Rows follow each other with no padding at four
// bytes a pixel, so a width of 32 gives a row of 128 bytes. The caller owns the returned
// reference; a null handle gives null, which GtkSetIcon passes on as no icon.
void* GtkIcon(ULONG_PTR handle) {
    const Icon* icon = reinterpret_cast<const Icon*>(handle);
    if (!icon) return nullptr;
    // GDK_COLORSPACE_RGB, with alpha, 8 bits a sample; the icon outlives it.
    return g_gtk.pixbufNewFromData(icon->rgba.data(), 0, 1, 8, icon->width, icon->height, icon->width * 4, nullptr,
                                   nullptr);
}

}  // namespace

bool GtkDialogsReady() {
    void* library = PosixGtkLibrary();
    if (!library) return false;
    if (!g_gtkTried) {
        // Set before the attempt, so that a failed load is not repeated on each call.
        g_gtkTried = true;
        // The early return leaves g_gtkReady false, and later calls then skip this block and
        // report that.
        if (!PosixLoadGtkSymbols(library, &g_gtk, kGtkSlots, sizeof kGtkSlots / sizeof kGtkSlots[0])) return false;
        void* css = g_gtk.cssProviderNew();
        // A length of -1 means that the text ends at its null character.
        g_gtk.cssProviderLoadFromData(css, kDialogCss, -1, nullptr);
        g_gtk.styleContextAddProviderForScreen(g_gtk.screenGetDefault(), css, kStyleProviderPriorityApplication);
        g_gtkReady = true;
    }
    return g_gtkReady;
}

void GtkSetText(Window* w) {
    if (!w->widget) return;
    // Zero marks the dialog window itself. A control of a class that GtkBuild does not know gets
    // no widget there, so it has no business past the test above.
    if (w->classAtom == 0) {
        g_gtk.windowSetTitle(w->widget, Utf8(w->text).c_str());
    } else if (w->classAtom == kButtonClass && (w->style & BS_TYPEMASK) == BS_GROUPBOX) {
        // A null label removes the title altogether, so that the frame's top edge is drawn without
        // a gap.
        g_gtk.frameSetLabel(w->widget, w->text.empty() ? nullptr : Utf8(w->text).c_str());
    } else if (w->classAtom == kButtonClass) {
        // The button was made with a mnemonic label and keeps reading '_' that way when its text
        // changes.
        g_gtk.buttonSetLabel(w->widget, Mnemonic(w->text).c_str());
    } else if (w->classAtom == kStaticClass) {
        g_gtk.labelSetTextWithMnemonic(w->widget, Mnemonic(w->text).c_str());
    } else if (w->classAtom == kEditClass) {
        // For an edit control the widget is the scrolled window around it; the text belongs to the
        // buffer of the text view inside, which is focusWidget.
        g_gtk.textBufferSetText(g_gtk.textViewGetBuffer(w->focusWidget), Utf8(w->text).c_str(), -1);
    }
}

void GtkPlace(Window* w) {
    if (!w->widget) return;
    int width = w->rect.right - w->rect.left, height = w->rect.bottom - w->rect.top;
    if (w->classAtom == 0) {
        // A window that cannot be resized takes its size from what its content asks for, so the
        // layout has to ask for the dialog's size. A rectangle of 100, 80, 400, 280 asks for 300
        // by 200 and puts the window at 100, 80.
        g_gtk.widgetSetSizeRequest(w->layout, width, height);
        g_gtk.windowResize(w->widget, width, height);
        g_gtk.windowMove(w->widget, w->rect.left, w->rect.top);
    } else {
        g_gtk.widgetSetSizeRequest(w->widget, width, height);
        // A control's rectangle is relative to the dialog, so its corner is used as it stands.
        // Moving works only on a child that GtkBuild has already put into this layout.
        g_gtk.layoutMove(DialogOf(w)->layout, w->widget, w->rect.left, w->rect.top);
    }
}

void GtkShowState(Window* w) {
    if (!w->widget) return;
    bool visible = w->style & WS_VISIBLE;
    if (w->classAtom == 0) {
        if (visible) {
            // The layout has to be shown too, or the window would come up empty. Presenting then
            // shows the window if it is hidden and brings it to the front.
            g_gtk.widgetShow(w->layout);
            g_gtk.windowPresent(w->widget);
        } else {
            g_gtk.widgetHide(w->widget);
        }
        // WS_DISABLED is applied to controls only, not to the dialog window.
        return;
    }
    if (visible)
        g_gtk.widgetShow(w->widget);
    else
        g_gtk.widgetHide(w->widget);
    g_gtk.widgetSetSensitive(w->widget, !(w->style & WS_DISABLED));
}

void GtkBuild(Window* dialog, const DialogTemplate& t, int* baseX, int* baseY) {
    dialog->widget = g_gtk.windowNew(kGtkWindowToplevel);
    // The style sheets select by this name, which keeps their rules off the program's other GTK
    // windows.
    g_gtk.widgetSetName(dialog->widget, "quarry-dialog");
    g_gtk.windowSetTypeHint(dialog->widget, kGdkWindowTypeHintDialog);
    g_gtk.windowSetResizable(dialog->widget, 0);
    // No system menu in the template: no close box.
    g_gtk.windowSetDeletable(dialog->widget, 0);
    // A layout places its children at fixed pixel positions, as a template needs; GTK's other
    // containers would arrange them by their own rules.
    dialog->layout = g_gtk.layoutNew(nullptr, nullptr);
    g_gtk.containerAdd(dialog->widget, dialog->layout);

    // Windows makes the font -MulDiv(points, 96, 72) pixels high at 96 pixels
    // an inch; the template's face where the system has it, else the sans face.
    int pixels = (t.pointSize * 96 + 36) / 72;
    std::string family = t.font.empty() ? "" : "\"" + Utf8(t.font) + "\", ";
    // Adding 36, half of 72, rounds to the nearest pixel: 8 points give (768 + 36) / 72 = 11, for
    // an exact 10.67.
    std::string css = "#quarry-dialog, #quarry-dialog * { font-family: " + family +
                      "sans-serif; font-size: " + std::to_string(pixels) + "px; }\n";
    // One provider for every dialog: each one loads its own font into it.
    static void* fontCss = nullptr;
    // Added to the screen only once, and one priority above the rules of kDialogCss.
    if (!fontCss) {
        fontCss = g_gtk.cssProviderNew();
        g_gtk.styleContextAddProviderForScreen(g_gtk.screenGetDefault(), fontCss,
                                               kStyleProviderPriorityApplication + 1);
    }
    // Loading replaces what the provider held before. It has to come before the measuring below,
    // which uses the font that the window's style gives.
    g_gtk.cssProviderLoadFromData(fontCss, css.c_str(), -1, nullptr);

    // The base units as Windows computes them: the average width of the 52
    // letters, rounded, and the font's height.
    void* pango = g_gtk.widgetCreatePangoLayout(dialog->widget, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int width = 0, height = 0;
    g_gtk.layoutGetPixelSize(pango, &width, &height);
    g_gtk.objectUnref(pango);
    // If nothing could be measured, the caller's values stay. Otherwise the width is divided by 52
    // with rounding: 338 pixels give 338 / 26 = 13, then (13 + 1) / 2 = 7, for an exact 6.5.
    if (width > 0 && height > 0) {
        *baseX = (width / 26 + 1) / 2;
        *baseY = height;
    }

    void* chain = nullptr;
    // Texts, places and visibility are not set here; they come from GtkSetText, GtkPlace and
    // GtkShowState.
    for (Window* c : dialog->controls) {
        if (c->classAtom == kButtonClass && (c->style & BS_TYPEMASK) == BS_GROUPBOX) {
            c->widget = g_gtk.frameNew(nullptr);
        } else if (c->classAtom == kButtonClass) {
            // A button is both the widget that is placed and the one that takes the focus; for an
            // edit control the two differ.
            c->widget = c->focusWidget = g_gtk.buttonNewWithMnemonic("");
            Connect(c->widget, "clicked", reinterpret_cast<void*>(OnClicked), c);
        } else if (c->classAtom == kStaticClass) {
            c->widget = g_gtk.labelNew("");
            g_gtk.labelSetLineWrap(c->widget, 1);
            g_gtk.labelSetXalign(c->widget, 0.0f);
            g_gtk.labelSetYalign(c->widget, 0.0f);
        } else if (c->classAtom == kEditClass) {
            // The outer scrolled window is what gets placed, sized and hidden, while the text view
            // inside holds the text and takes the focus.
            c->widget = g_gtk.scrolledWindowNew(nullptr, nullptr);
            // The scroll bars follow the style bits alone: one that is asked for shows even when
            // the text fits.
            g_gtk.scrolledWindowSetPolicy(c->widget, (c->style & WS_HSCROLL) ? kGtkPolicyAlways : kGtkPolicyNever,
                                          (c->style & WS_VSCROLL) ? kGtkPolicyAlways : kGtkPolicyNever);
            if (c->style & WS_BORDER) g_gtk.scrolledWindowSetShadowType(c->widget, kGtkShadowIn);
            c->focusWidget = g_gtk.textViewNew();
            g_gtk.textViewSetEditable(c->focusWidget, (c->style & ES_READONLY) ? 0 : 1);
            // A multi-line edit without horizontal scrolling wraps its lines.
            if (!(c->style & WS_HSCROLL)) g_gtk.textViewSetWrapMode(c->focusWidget, kGtkWrapWordChar);
            g_gtk.containerAdd(c->widget, c->focusWidget);
            // Shown here once and for all, because GtkShowState shows and hides only the outer
            // widget.
            g_gtk.widgetShow(c->focusWidget);
        } else {
            // A control of another class gets no widget, no signals and no place in the layout.
            continue;
        }
        if (c->focusWidget) {
            Connect(c->focusWidget, "focus-in-event", reinterpret_cast<void*>(OnFocusIn), c);
            // The chain lists the layout's own children, so an edit control enters it as its
            // scrolled window. Appending returns the head of the list, which has to be kept
            // because the first append creates the list.
            if (c->style & WS_TABSTOP) chain = g_gtk.listAppend(chain, c->widget);
        }
        // A provisional position that makes the widget the layout's child; GtkPlace moves it
        // later.
        g_gtk.layoutPut(dialog->layout, c->widget, 0, 0);
    }
    // The tab order is the template's.
    g_gtk.containerSetFocusChain(dialog->layout, chain);
    // GTK keeps its own copy of the chain, so the list can go; the widgets in it are not touched.
    g_gtk.listFree(chain);
    // Connected to the window rather than to the controls, so that Enter and Escape are seen
    // before the focused widget handles them.
    Connect(dialog->widget, "key-press-event", reinterpret_cast<void*>(OnKeyPress), dialog);
    Connect(dialog->widget, "delete-event", reinterpret_cast<void*>(OnDelete), dialog);
}

void GtkScreenSize(int* width, int* height) {
    void* screen = g_gtk.screenGetDefault();
    *width = g_gtk.screenGetWidth(screen);
    *height = g_gtk.screenGetHeight(screen);
}

void GtkGrabFocus(Window* w) {
    // Labels and group boxes are built without a focusWidget, so asking for the focus does nothing
    // for them.
    if (w->focusWidget) g_gtk.widgetGrabFocus(w->focusWidget);
}

void GtkSetIcon(Window* dialog) {
    if (!dialog->widget) return;
    void* pixbuf = GtkIcon(dialog->icon);
    g_gtk.windowSetIcon(dialog->widget, pixbuf);
    // The window holds its own reference to the icon, so the one from GtkIcon is dropped here.
    if (pixbuf) g_gtk.objectUnref(pixbuf);
}

// Needs an edit control that GtkBuild has built. An empty text counts as one line.
int GtkLineCount(Window* edit) { return g_gtk.textBufferGetLineCount(g_gtk.textViewGetBuffer(edit->focusWidget)); }

void GtkDestroy(Window* dialog) {
    if (!dialog->widget) return;
    // Destroying the window takes its layout and controls with it. The loop after it works off the
    // events still waiting, so that the window leaves the screen even if no GTK loop runs next.
    g_gtk.widgetDestroy(dialog->widget);
    while (g_gtk.eventsPending()) g_gtk.mainIteration();
}

// Each turn waits for an event and handles it, and the end mark is tested only between turns. A
// dialog that has already ended returns at once.
void GtkRunModal(Window* dialog) {
    while (!dialog->ended) g_gtk.mainIteration();
}

}  // namespace posix_dialog
