// The failure dialog as the runner shows it, with a run log of several lines,
// for the end-to-end and terminal tests.
//
//   DialogProgram plain   ShowFailureDialog, as the runner calls it.
//   DialogProgram probe   the same dialog with its procedure watched: after
//                         each message it prints what a user would see change
//                         (heights, button places, line count, focus) so that
//                         the driving script can check the window against it.
// Either way it prints "closed <result>" when the dialog has gone.
#include "Forerun/FailureDialog.h"
#include "RunLog/RunLog.h"

#include <stdio.h>
#include <string.h>

namespace {

const char* FocusName(HWND dialog) {
    HWND focus = GetFocus();
    if (!focus) return "none";
    if (focus == GetDlgItem(dialog, IDCANCEL)) return "ok";
    if (focus == GetDlgItem(dialog, FORERUN_ID_DETAILS_TEXT)) return "details";
    return "other";
}

void PrintRect(const char* name, HWND window) {
    RECT r;
    GetWindowRect(window, &r);
    printf("%s %ld %ld %ld %ld\n", name, (long)r.left, (long)r.top, (long)(r.right - r.left), (long)(r.bottom - r.top));
}

INT_PTR CALLBACK ProbeProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    INT_PTR answer = FailureDialogProc(dialog, message, wParam, lParam);
    if (message == WM_INITDIALOG) {
        PrintRect("summary", GetDlgItem(dialog, FORERUN_ID_SUMMARY_BOX));
        PrintRect("ok", GetDlgItem(dialog, IDCANCEL));
        PrintRect("show", GetDlgItem(dialog, FORERUN_ID_SHOW_DETAILS));
        PrintRect("dialog", dialog);
        printf("focus %s\n", FocusName(dialog));
    } else if (message == WM_COMMAND && LOWORD(wParam) == FORERUN_ID_SHOW_DETAILS) {
        PrintRect("expanded", dialog);
        printf("lines %ld\n", (long)SendMessageA(GetDlgItem(dialog, FORERUN_ID_DETAILS_TEXT), EM_GETLINECOUNT, 0, 0));
        printf("focus %s\n", FocusName(dialog));
    } else if (message == WM_COMMAND && LOWORD(wParam) == FORERUN_ID_HIDE_DETAILS) {
        PrintRect("collapsed", dialog);
        printf("focus %s\n", FocusName(dialog));
    } else if (message == WM_COMMAND) {
        printf("command %u\n", (unsigned)LOWORD(wParam));
    }
    fflush(stdout);
    return answer;
}

}  // namespace

int main(int argc, char** argv) {
    const bool probe = argc > 1 && strcmp(argv[1], "probe") == 0;
    // Six lines: the log stores each LF as CR LF.
    LogWrite("Corvane Forerun v2.23 compiled on May 16 2001\n");
    LogWrite("This program patches Lanthorn 2\n");
    LogWrite("ERROR: the patch archive is damaged\n");
    LogWrite("line four\nline five\n");
    LogWrite("RESULT: Forerun failed");
    INT_PTR result = 0;
    if (probe) {
        char* text = LogCopyText();
        result = DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(FORERUN_FAILURE_DIALOG_ID), nullptr,
                                 ProbeProc, reinterpret_cast<LPARAM>(text));
        LogFreeText(text);
    } else {
        ShowFailureDialog(FORERUN_FAILURE_DIALOG_ID);
    }
    LogRelease();
    printf("closed %ld\n", (long)result);
    fflush(stdout);
    return 0;
}
