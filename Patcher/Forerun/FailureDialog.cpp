// The failure dialog, over the system's dialog manager on both targets: the
// template and the icon are resources of the program (Forerun.rc).
#include "FailureDialog.h"

#include "RunLog/RunLog.h"

namespace {

// Screen pixels, set when the dialog opens: the height it was created with,
// and the height that ends at the top of the "Summary" box.
int g_fullHeight;
int g_compactHeight;

void SwapDetailButtons(HWND hide, HWND show) {
    EnableWindow(hide, FALSE);
    ShowWindow(hide, SW_HIDE);
    EnableWindow(show, TRUE);
    ShowWindow(show, SW_SHOW);
}

}  // namespace

void ShowFailureDialog(int dialogId) {
    char* text = LogCopyText();
    ShowDialog(nullptr, dialogId, reinterpret_cast<LPARAM>(text));
    LogFreeText(text);
}

void ShowDialog(HWND parent, int dialogId, LPARAM parameter) {
    // The answer is not looked at: where no dialog can be shown (no display)
    // the run goes on to its end all the same.
    DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(dialogId), parent, FailureDialogProc, parameter);
}

INT_PTR CALLBACK FailureDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: return InitFailureDialog(window, reinterpret_cast<const char*>(lParam));
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                case IDCANCEL: EndDialog(window, 0); return 1;
                case FORERUN_ID_SHOW_DETAILS: ShowDetails(window, TRUE); return 1;
                case FORERUN_ID_HIDE_DETAILS: ShowDetails(window, FALSE); return 1;
                default: return 0;
            }
        default: return 0;
    }
}

INT_PTR InitFailureDialog(HWND window, const char* text) {
    HWND details = GetDlgItem(window, FORERUN_ID_DETAILS_TEXT);
    if (text && details) SetWindowTextA(details, text);
    RECT rect;
    GetWindowRect(window, &rect);
    g_fullHeight = rect.bottom - rect.top;
    // Without the "Summary" box the dialog never shrinks.
    RECT summary = rect;
    summary.top = rect.bottom;
    GetWindowRect(GetDlgItem(window, FORERUN_ID_SUMMARY_BOX), &summary);
    g_compactHeight = summary.top - rect.top;
    SetClassLongA(window, GCL_HICON,
                  reinterpret_cast<LONG_PTR>(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(FORERUN_ICON_ID))));
    ShowDetails(window, FALSE);
    return 0;
}

void ShowDetails(HWND window, BOOL expand) {
    HWND show = GetDlgItem(window, FORERUN_ID_SHOW_DETAILS);
    HWND hide = GetDlgItem(window, FORERUN_ID_HIDE_DETAILS);
    if (!show || !hide) return;
    RECT rect;
    GetWindowRect(window, &rect);
    int height;
    if (expand) {
        SwapDetailButtons(show, hide);
        height = g_fullHeight;
    } else {
        SwapDetailButtons(hide, show);
        height = g_compactHeight;
    }
    MoveWindow(window, rect.left, rect.top, rect.right - rect.left, height, TRUE);

    HWND focus = expand ? GetDlgItem(window, FORERUN_ID_DETAILS_TEXT) : nullptr;
    if (!focus) focus = GetDlgItem(window, IDOK);
    if (!focus) focus = GetDlgItem(window, IDCANCEL);
    if (focus) SetFocus(focus);
}
