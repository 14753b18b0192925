// The terminal back end of the POSIX layer's dialogs: with no display, a
// dialog's texts go to stderr and a line from the terminal presses its default
// button.
#include "Posix/DialogWindow.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Ui.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace posix_dialog {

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
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Window* defaultButton = DefaultButton(dialog);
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

}  // namespace posix_dialog
