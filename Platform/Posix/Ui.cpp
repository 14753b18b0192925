// User interface on POSIX: message boxes, and the GTK library the dialogs
// (Posix/Dialog.cpp) share with them.
//
// GTK 3 is loaded at run time (dlopen of libgtk-3.so.0) the first time a box is
// shown with a display present, rather than linked: programs and test suites
// that never show a box start without loading GTK and its two dozen libraries,
// and a machine without GTK or without a display still gets every box, on the
// terminal.
#include "Posix/Win32Ui.h"
#include "Posix/Ui.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Dialog.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

const DWORD kBoxNotShown = ERROR_INVALID_WINDOW_HANDLE;

struct Button {
    int id;
    const char* gtkLabel;  // with the mnemonic
    const char* name;
    char key;  // the terminal answer
};

const Button kOk = {IDOK, "_OK", "OK", 'o'};
const Button kCancel = {IDCANCEL, "_Cancel", "Cancel", 'c'};
const Button kAbort = {IDABORT, "_Abort", "Abort", 'a'};
const Button kRetry = {IDRETRY, "_Retry", "Retry", 'r'};
const Button kIgnore = {IDIGNORE, "_Ignore", "Ignore", 'i'};
const Button kYes = {IDYES, "_Yes", "Yes", 'y'};
const Button kNo = {IDNO, "_No", "No", 'n'};
const Button kTryAgain = {IDTRYAGAIN, "_Try Again", "Try Again", 't'};
const Button kContinue = {IDCONTINUE, "C_ontinue", "Continue", 'o'};

// The buttons of each MB_TYPEMASK value, in the order Windows lays them out.
struct ButtonSet {
    const Button* buttons[3];
    int count;
};

const ButtonSet kButtonSets[] = {
    {{&kOk}, 1},                             // MB_OK
    {{&kOk, &kCancel}, 2},                   // MB_OKCANCEL
    {{&kAbort, &kRetry, &kIgnore}, 3},       // MB_ABORTRETRYIGNORE
    {{&kYes, &kNo, &kCancel}, 3},            // MB_YESNOCANCEL
    {{&kYes, &kNo}, 2},                      // MB_YESNO
    {{&kRetry, &kCancel}, 2},                // MB_RETRYCANCEL
    {{&kCancel, &kTryAgain, &kContinue}, 3}  // MB_CANCELTRYCONTINUE
};

const ButtonSet& ButtonsOf(UINT type) {
    UINT index = type & MB_TYPEMASK;
    if (index >= sizeof kButtonSets / sizeof kButtonSets[0]) index = 0;
    return kButtonSets[index];
}

int DefaultButton(const ButtonSet& set, UINT type) {
    int index = static_cast<int>((type & MB_DEFMASK) >> 8);
    if (index >= set.count) index = 0;
    return set.buttons[index]->id;
}

bool HasButton(const ButtonSet& set, int id) {
    for (int i = 0; i < set.count; ++i)
        if (set.buttons[i]->id == id) return true;
    return false;
}

// What closing the box without a button answers (Escape, the window's close
// button, end of input): Cancel where there is one, OK on a box with OK alone,
// and nothing (0) on the boxes Windows does not let close.
int CloseAnswer(const ButtonSet& set) {
    if (HasButton(set, IDCANCEL)) return IDCANCEL;
    if (set.count == 1) return set.buttons[0]->id;
    return 0;
}

// Recursive: a dialog's procedure, running inside the dialog's modal loop, may
// show a box.
std::recursive_mutex g_boxLock;
PosixMessageBoxHook g_hook = nullptr;
void* g_hookContext = nullptr;

// ---- GTK back end ------------------------------------------------------

// The few GTK and GLib calls a message box needs, with opaque widget types.
struct GtkApi {
    int (*initCheck)(int*, char***);
    void* (*messageDialogNew)(void*, int, int, int, const char*, ...);
    void* (*dialogAddButton)(void*, const char*, int);
    void (*dialogSetDefaultResponse)(void*, int);
    int (*dialogRun)(void*);
    void (*windowSetTitle)(void*, const char*);
    void (*windowSetKeepAbove)(void*, int);
    void (*windowSetPosition)(void*, int);
    void (*windowSetDeletable)(void*, int);
    void (*windowPresent)(void*);
    void (*widgetDestroy)(void*);
    int (*eventsPending)(void);
    int (*mainIteration)(void);
};

// GTK's constants (gtkmessagedialog.h, gtkdialog.h, gtkenums.h).
const int kGtkDialogModal = 1;
const int kGtkMessageInfo = 0, kGtkMessageWarning = 1, kGtkMessageQuestion = 2, kGtkMessageError = 3,
          kGtkMessageOther = 4;
const int kGtkButtonsNone = 0;
const int kGtkResponseDeleteEvent = -4;
const int kGtkWinPosCenter = 1;

#define GTK_SLOT(field, name) POSIX_GTK_SYMBOL(GtkApi, field, name)
const PosixGtkSymbol kGtkSlots[] = {
    GTK_SLOT(initCheck, "gtk_init_check"),
    GTK_SLOT(messageDialogNew, "gtk_message_dialog_new"),
    GTK_SLOT(dialogAddButton, "gtk_dialog_add_button"),
    GTK_SLOT(dialogSetDefaultResponse, "gtk_dialog_set_default_response"),
    GTK_SLOT(dialogRun, "gtk_dialog_run"),
    GTK_SLOT(windowSetTitle, "gtk_window_set_title"),
    GTK_SLOT(windowSetKeepAbove, "gtk_window_set_keep_above"),
    GTK_SLOT(windowSetPosition, "gtk_window_set_position"),
    GTK_SLOT(windowSetDeletable, "gtk_window_set_deletable"),
    GTK_SLOT(windowPresent, "gtk_window_present"),
    GTK_SLOT(widgetDestroy, "gtk_widget_destroy"),
    GTK_SLOT(eventsPending, "gtk_events_pending"),
    GTK_SLOT(mainIteration, "gtk_main_iteration"),
};
#undef GTK_SLOT

GtkApi g_gtk;
enum class GtkState { Untried, Ready, Unavailable };
GtkState g_gtkState = GtkState::Untried;
void* g_gtkLibrary = nullptr;

bool HasDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

// Loads and initialises GTK once; called with g_boxLock held. GTK then belongs
// to the thread that initialised it, and every box is shown under the lock.
bool GtkReady() {
    if (g_gtkState == GtkState::Untried) {
        g_gtkState = GtkState::Unavailable;
        void* library = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library || !PosixLoadGtkSymbols(library, &g_gtk, kGtkSlots, sizeof kGtkSlots / sizeof kGtkSlots[0]))
            return false;
        // GTK is never unloaded: it registers types and handlers that live as
        // long as the process.
        if (!g_gtk.initCheck(nullptr, nullptr)) return false;
        g_gtkLibrary = library;
        g_gtkState = GtkState::Ready;
    }
    return g_gtkState == GtkState::Ready;
}

int GtkMessageType(UINT type) {
    switch (type & MB_ICONMASK) {
        case MB_ICONHAND: return kGtkMessageError;
        case MB_ICONQUESTION: return kGtkMessageQuestion;
        case MB_ICONEXCLAMATION: return kGtkMessageWarning;
        case MB_ICONASTERISK: return kGtkMessageInfo;
        default: return kGtkMessageOther;
    }
}

int ShowGtkBox(LPCSTR text, LPCSTR caption, UINT type) {
    const ButtonSet& set = ButtonsOf(type);
    void* dialog =
        g_gtk.messageDialogNew(nullptr, kGtkDialogModal, GtkMessageType(type), kGtkButtonsNone, "%s", text ? text : "");
    if (!dialog) {
        SetLastError(kBoxNotShown);
        return 0;
    }
    g_gtk.windowSetTitle(dialog, caption ? caption : "Error");
    for (int i = 0; i < set.count; ++i) g_gtk.dialogAddButton(dialog, set.buttons[i]->gtkLabel, set.buttons[i]->id);
    g_gtk.dialogSetDefaultResponse(dialog, DefaultButton(set, type));
    g_gtk.windowSetKeepAbove(dialog, 1);
    g_gtk.windowSetPosition(dialog, kGtkWinPosCenter);
    int closeAnswer = CloseAnswer(set);
    if (!closeAnswer) g_gtk.windowSetDeletable(dialog, 0);
    g_gtk.windowPresent(dialog);
    int answer = 0;
    for (;;) {
        int response = g_gtk.dialogRun(dialog);
        if (HasButton(set, response)) {
            answer = response;
            break;
        }
        if (response == kGtkResponseDeleteEvent && closeAnswer) {
            answer = closeAnswer;
            break;
        }
        // A box Windows does not let close stays until a button is chosen.
    }
    g_gtk.widgetDestroy(dialog);
    while (g_gtk.eventsPending()) g_gtk.mainIteration();
    return answer;
}

// ---- terminal back end -------------------------------------------------

int ShowTerminalBox(LPCSTR text, LPCSTR caption, UINT type) {
    const ButtonSet& set = ButtonsOf(type);
    int defaultId = DefaultButton(set, type);
    std::string box = "\n==== ";
    box += caption ? caption : "Error";
    box += " ====\n";
    box += text ? text : "";
    box += "\n";
    std::string prompt;
    const char* defaultName = "";
    for (int i = 0; i < set.count; ++i) {
        const Button& b = *set.buttons[i];
        if (i) prompt += " / ";
        prompt += '(';
        prompt += static_cast<char>(std::toupper(static_cast<unsigned char>(b.key)));
        prompt += ") ";
        prompt += b.name;
        if (b.id == defaultId) defaultName = b.name;
    }
    prompt += "  (Enter: ";
    prompt += defaultName;
    prompt += ") > ";

    std::fputs(box.c_str(), stderr);
    if (!isatty(STDIN_FILENO)) {
        std::fputs("(no terminal to answer on: the box is not shown)\n", stderr);
        std::fflush(stderr);
        SetLastError(kBoxNotShown);
        return 0;
    }
    for (;;) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        // Read one line straight from the terminal, byte by byte, so that
        // nothing after it is taken from stdin's buffer.
        std::string line;
        bool ended = false;
        for (;;) {
            char c;
            ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n <= 0) {
                ended = true;
                break;
            }
            if (c == '\n') break;
            line += c;
        }
        if (ended && line.empty()) {
            std::fputs("\n", stderr);
            int answer = CloseAnswer(set);
            if (!answer) SetLastError(kBoxNotShown);
            return answer;
        }
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) return defaultId;
        char key = static_cast<char>(std::tolower(static_cast<unsigned char>(line[first])));
        for (int i = 0; i < set.count; ++i)
            if (set.buttons[i]->key == key) return set.buttons[i]->id;
        if (ended) return CloseAnswer(set);
    }
}

}  // namespace

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    std::lock_guard<std::recursive_mutex> hold(g_boxLock);
    if (g_hook) return g_hook(text, caption, type, g_hookContext);
    if (HasDisplay() && GtkReady()) return ShowGtkBox(text, caption, type);
    return ShowTerminalBox(text, caption, type);
}

void PosixSetMessageBoxHook(PosixMessageBoxHook hook, void* context) {
    std::lock_guard<std::recursive_mutex> hold(g_boxLock);
    g_hook = hook;
    g_hookContext = context;
}

const char* PosixMessageBoxBackEnd(void) {
    std::lock_guard<std::recursive_mutex> hold(g_boxLock);
    if (g_hook) return "hook";
    if (HasDisplay() && GtkReady()) return "gtk";
    return "terminal";
}

bool PosixLoadGtkSymbols(void* library, void* table, const PosixGtkSymbol* symbols, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        void* proc = dlsym(library, symbols[i].name);
        if (!proc) return false;
        std::memcpy(static_cast<char*>(table) + symbols[i].offset, &proc, sizeof proc);
    }
    return true;
}

void* PosixGtkLibrary(void) {
    std::lock_guard<std::recursive_mutex> hold(g_boxLock);
    return HasDisplay() && GtkReady() ? g_gtkLibrary : nullptr;
}

void PosixGtkLock(void) { g_boxLock.lock(); }

void PosixGtkUnlock(void) { g_boxLock.unlock(); }
