// Layer-internal (Posix/DialogTemplate.cpp): the standard DLGTEMPLATE resource
// that windres compiles from a resource script, read into plain values. Pure:
// it calls nothing, so the dialogs' model and its tests share it.
#pragma once

#include "Posix/Win32Types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace posix_dialog {

// Class atoms of a template's controls.
const WORD kButtonClass = 0x0080, kEditClass = 0x0081, kStaticClass = 0x0082;

struct ItemTemplate {
    DWORD style;
    short x, y, cx, cy;  // dialog units
    WORD id;
    WORD classAtom;    // also for the classes Button, Edit and Static by name; 0: another class, not built
    std::string text;  // single-byte (Latin-1, else '?'); empty for a text given as an ordinal
};

struct DialogTemplate {
    DWORD style;
    short x, y, cx, cy;  // dialog units
    std::string caption;
    WORD pointSize;    // 8 without DS_SETFONT
    std::string font;  // empty without DS_SETFONT
    std::vector<ItemTemplate> items;
};

// Reads a standard (not extended) template of `size` bytes, with every bound
// checked; false for an extended or a damaged one, `out` then incomplete.
bool ParseDialogTemplate(const void* data, size_t size, DialogTemplate* out);

}  // namespace posix_dialog
