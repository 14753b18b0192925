// The failure dialog: a short explanation, OK, and "Show Details" that grows
// the dialog to show the run log. Built from dialog resource 113 of the
// program, with icon resource 1 in its caption.
#pragma once

#include "Quarry.h"

#define FORERUN_FAILURE_DIALOG_ID 113  // the dialog template
#define FORERUN_ICON_ID 1              // its caption icon

// Shows the dialog with a copy of the run log as its details; returns when the
// user closes it (at once where no dialog can be shown).
void ShowFailureDialog(int dialogId);
