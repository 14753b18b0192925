// The failure dialog's resources as the test program carries them, and what
// Patcher/Forerun/Forerun.rc says dialog 113 holds, for the tests that read the
// template back.
#pragma once

#include "Platform.h"

#include <cstdint>

namespace dialogtest {

// A resource of this program, or null; its size through `size`.
inline const void* Resource(LPCSTR name, LPCSTR type, DWORD* size) {
    HMODULE self = GetModuleHandleA(nullptr);
    HRSRC found = FindResourceA(self, name, type);
    if (!found) return nullptr;
    *size = SizeofResource(self, found);
    return LockResource(LoadResource(self, found));
}

struct ControlRow {
    int id;
    const char* kind;  // the class atom, "#128" button, "#129" edit, "#130" static
    const char* text;
    uint32_t style;
    int x, y, cx, cy;
};

inline constexpr ControlRow kControls[] = {
    {2, "#128", "&OK", 0x50030001, 192, 66, 66, 15},
    {1001, "#129", "", 0x50A10844, 17, 104, 319, 118},
    {-1, "#130", "Please press \"OK\" to exit or press \"Show Details\" to see more information about the error.",
     0x50020000, 17, 46, 319, 11},
    {-1, "#128", "", 0x50000007, 7, 7, 339, 80},
    {1004, "#128", "Summary", 0x50000007, 7, 94, 339, 137},
    {-1, "#130",
     "An error has occurred preparing the patch. This problem can commonly be corrected by reinstalling the game and "
     "trying the update again. If this error repeats then contact Corvane Technical Support.",
     0x50020000, 17, 20, 319, 24},
    {1002, "#128", "&Show Details >>", 0x50010000, 266, 66, 70, 15},
    {1003, "#128", "&Hide Details <<", 0x50010000, 266, 66, 70, 15},
};

// The dialog's own fields.
struct DialogRow {
    uint32_t style;
    int x, y, cx, cy;
    const char* caption;
    unsigned pointSize;
    const char* font;
};

inline constexpr DialogRow kDialog = {0x80C008C0, 0, 0, 353, 239, "Corvane Forerun v2.23", 8, "MS Sans Serif"};

}  // namespace dialogtest
