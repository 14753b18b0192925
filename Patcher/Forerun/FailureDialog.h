// The failure dialog: a short explanation, OK, and "Show Details" that grows
// the dialog to show the run log. Built from dialog resource 113 of the
// program, with icon resource 1 in its caption.
#pragma once

#include "Quarry.h"
#include "Platform.h"

#define FORERUN_FAILURE_DIALOG_ID 113  // the dialog template
#define FORERUN_ICON_ID           1    // its caption icon

// Controls of the template.
#define FORERUN_ID_DETAILS_TEXT 1001  // the run log, read-only
#define FORERUN_ID_SHOW_DETAILS 1002
#define FORERUN_ID_HIDE_DETAILS 1003
#define FORERUN_ID_SUMMARY_BOX  1004  // the collapsed dialog ends at its top

// Shows the dialog with a copy of the run log as its details; returns when the
// user closes it (at once where no dialog can be shown).
void ShowFailureDialog(int dialogId);

// Runs dialog `dialogId` of the program modally with `parameter` as its
// WM_INITDIALOG parameter (the details text).
void ShowDialog(HWND parent, int dialogId, LPARAM parameter);

// The dialog procedure: WM_INITDIALOG sets it up, WM_COMMAND 1 and 2 close it,
// 1002 and 1003 expand and collapse it.
INT_PTR CALLBACK FailureDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Puts `text` (may be null) in the details, records the two heights, sets the
// caption icon and collapses the dialog. Returns 0: the focus is set.
INT_PTR InitFailureDialog(HWND window, const char* text);

// Expanded: the full height, "Hide Details" and the focus on the details.
// Collapsed: down to the top of the "Summary" box, "Show Details", the focus on
// the default button.
void ShowDetails(HWND window, BOOL expand);
