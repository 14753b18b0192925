// The failure dialog: its template and icon as the program carries them, and
// its procedure driven by messages on a real (modeless) dialog of the template.
#include "FailureDialog/DialogResource.h"
#include "Forerun/FailureDialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---- the template, read back ---------------------------------------------

struct Reader {
    const unsigned char* data;
    size_t size;
    // Counted from the start of the resource, because the template's padding is measured from
    // there. It moves only past bytes that were read, or up to a boundary in the template test.
    size_t pos = 0;

    // Reads low byte first, so bytes C0 08 give 0x08C0. Past the end it records a test failure and
    // returns 0 without moving, and that 0 also ends the loop in String, so truncated data cannot
    // make it run on.
    unsigned U16() {
        EXPECT_LE(pos + 2, size);
        if (pos + 2 > size) return 0;
        unsigned value = data[pos] | data[pos + 1] << 8;
        pos += 2;
        return value;
    }
    uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
    // The cast restores the sign: 0xFFFF becomes -1, not 65535.
    int S16() { return static_cast<int16_t>(U16()); }
    // Each 16-bit unit is cut to one char, which keeps the text intact only while it is plain
    // ASCII, as the expected strings here are.
    std::string String() {
        std::string s;
        for (unsigned c = U16(); c; c = U16()) s += static_cast<char>(c);
        return s;
    }
    // A name or 0xFFFF and an ordinal; the ordinal as "#n".
    std::string NameOrOrdinal() {
        // Peeks without consuming, since any other first word is already the first character of a
        // name. A first word of 0 falls through to String and gives "", which is how an absent
        // menu or class reads.
        if (pos + 2 <= size && data[pos] == 0xFF && data[pos + 1] == 0xFF) {
            U16();
            return "#" + std::to_string(U16());
        }
        return String();
    }
};

using dialogtest::ControlRow;
using dialogtest::kControls;
using dialogtest::kDialog;
using dialogtest::Resource;

TEST(FailureDialogTemplate, EveryFieldIsTheTable) {
    DWORD size = 0;
    const void* data = Resource(MAKEINTRESOURCEA(FORERUN_FAILURE_DIALOG_ID), RT_DIALOG, &size);
    ASSERT_NE(data, nullptr) << "no dialog resource 113";
    Reader r{static_cast<const unsigned char*>(data), size};
    EXPECT_EQ(r.U32(), kDialog.style);
    EXPECT_EQ(r.U32(), 0u);  // extended style
    const unsigned count = r.U16();
    ASSERT_EQ(count, sizeof kControls / sizeof kControls[0]);
    EXPECT_EQ(r.S16(), kDialog.x);
    EXPECT_EQ(r.S16(), kDialog.y);
    EXPECT_EQ(r.S16(), kDialog.cx);
    EXPECT_EQ(r.S16(), kDialog.cy);
    EXPECT_EQ(r.NameOrOrdinal(), "");  // no menu
    EXPECT_EQ(r.NameOrOrdinal(), "");  // the system dialog class
    EXPECT_EQ(r.String(), kDialog.caption);
    EXPECT_EQ(r.U16(), kDialog.pointSize);
    EXPECT_EQ(r.String(), kDialog.font);
    for (const ControlRow& row : kControls) {
        SCOPED_TRACE("control " + std::to_string(row.id) + " " + row.text);
        r.pos = (r.pos + 3) & ~size_t(3);
        EXPECT_EQ(r.U32(), row.style);
        EXPECT_EQ(r.U32(), 0u);
        EXPECT_EQ(r.S16(), row.x);
        EXPECT_EQ(r.S16(), row.y);
        EXPECT_EQ(r.S16(), row.cx);
        EXPECT_EQ(r.S16(), row.cy);
        EXPECT_EQ(r.U16(), static_cast<unsigned>(row.id) & 0xFFFF);
        EXPECT_EQ(r.NameOrOrdinal(), row.kind);
        EXPECT_EQ(r.NameOrOrdinal(), row.text);
        EXPECT_EQ(r.U16(), 0u);  // no creation data
    }
    EXPECT_LE(r.pos, size);
}

TEST(FailureDialogTemplate, IconIsOne32x32ImageOf16Colours) {
    DWORD size = 0;
    const unsigned char* group =
        static_cast<const unsigned char*>(Resource(MAKEINTRESOURCEA(FORERUN_ICON_ID), RT_GROUP_ICON, &size));
    ASSERT_NE(group, nullptr) << "no icon resource 1";
    // A 6-byte header and one 14-byte entry. Stopping here on any other size keeps the reads
    // below, up to entry[13], inside the data.
    ASSERT_EQ(size, 6u + 14u);
    EXPECT_EQ(group[2] | group[3] << 8, 1);  // an icon
    EXPECT_EQ(group[4] | group[5] << 8, 1);  // one image
    const unsigned char* entry = group + 6;
    EXPECT_EQ(entry[0], 32);
    EXPECT_EQ(entry[1], 32);
    EXPECT_EQ(entry[2], 16);
    EXPECT_EQ(entry[6] | entry[7] << 8, 4);  // bits a pixel
    DWORD imageSize = 0;
    // The last two bytes of the entry are the id of the separate resource that holds the image.
    const unsigned char* image =
        static_cast<const unsigned char*>(Resource(MAKEINTRESOURCEA(entry[12] | entry[13] << 8), RT_ICON, &imageSize));
    ASSERT_NE(image, nullptr);
    // BITMAPINFOHEADER, 16-colour palette, 4-bit colour rows, 1-bit mask rows.
    EXPECT_EQ(imageSize, 40u + 64u + 512u + 128u);
    EXPECT_EQ(image[4], 32);
    // The header's height counts colour rows and mask rows together, 32 + 32. The sizes added
    // above follow from it: 32 * 32 / 2 = 512 bytes of colour and 32 * 32 / 8 = 128 of mask.
    EXPECT_EQ(image[8], 64);
    EXPECT_EQ(image[14], 4);
    EXPECT_NE(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(FORERUN_ICON_ID)), nullptr);
}

// ---- the procedure, by messages ------------------------------------------

const char kLog[] = "first line\r\nsecond line\r\nRESULT: Forerun failed\r\n\r\n";

struct Dialog {
    HWND window = nullptr;
    explicit Dialog(const char* text) {
        // The text travels as the creation parameter, which the procedure receives with
        // WM_INITDIALOG.
        window = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(FORERUN_FAILURE_DIALOG_ID), nullptr,
                                    FailureDialogProc, reinterpret_cast<LPARAM>(text));
        // Needed for the visibility checks: IsWindowVisible is false for a control while its
        // parent is hidden.
        if (window) ShowWindow(window, SW_SHOW);
    }
    ~Dialog() {
        if (window) DestroyWindow(window);
    }
    HWND Item(int id) const { return GetDlgItem(window, id); }
    // Id 0 means the dialog itself. The results are screen coordinates, so the edges of the dialog
    // and of its controls compare directly.
    RECT Rect(int id = 0) const {
        RECT r = {};
        GetWindowRect(id ? Item(id) : window, &r);
        return r;
    }
};

bool Shown(HWND w) { return IsWindowVisible(w) && IsWindowEnabled(w); }
// Not the negation of Shown: a control that is visible but disabled satisfies neither.
bool Gone(HWND w) { return !IsWindowVisible(w) && !IsWindowEnabled(w); }

void ExpectCollapsed(const Dialog& d) {
    RECT dialog = d.Rect(), summary = d.Rect(FORERUN_ID_SUMMARY_BOX);
    EXPECT_EQ(dialog.bottom, summary.top) << "the collapsed dialog ends at the top of the Summary box";
    EXPECT_TRUE(Shown(d.Item(FORERUN_ID_SHOW_DETAILS)));
    EXPECT_TRUE(Gone(d.Item(FORERUN_ID_HIDE_DETAILS)));
    EXPECT_EQ(GetFocus(), d.Item(IDCANCEL)) << "the focus is on OK";
}

TEST(FailureDialogProcedure, OpensCollapsedWithTheLogAndTheIcon) {
    Dialog d(kLog);
    ASSERT_NE(d.window, nullptr);
    ExpectCollapsed(d);
    char text[256] = {};
    GetWindowTextA(d.Item(FORERUN_ID_DETAILS_TEXT), text, sizeof text);
    EXPECT_STREQ(text, kLog);
    EXPECT_NE(GetClassLongA(d.window, GCL_HICON), 0u);
    // The OK button and the visible detail button share a row inside the box.
    EXPECT_EQ(d.Rect(IDCANCEL).top, d.Rect(FORERUN_ID_SHOW_DETAILS).top);
}

TEST(FailureDialogProcedure, ShowAndHideDetailsChangeOnlyTheHeight) {
    Dialog d(kLog);
    ASSERT_NE(d.window, nullptr);
    const RECT compact = d.Rect();

    // Called directly because SendMessage to a dialog does not hand back the procedure's own
    // return value.
    EXPECT_EQ(FailureDialogProc(d.window, WM_COMMAND, MAKEWPARAM(FORERUN_ID_SHOW_DETAILS, BN_CLICKED), 0), 1);
    const RECT full = d.Rect();
    EXPECT_EQ(full.left, compact.left);
    EXPECT_EQ(full.top, compact.top);
    EXPECT_EQ(full.right, compact.right);
    EXPECT_GE(full.bottom, d.Rect(FORERUN_ID_SUMMARY_BOX).bottom) << "the whole Summary box shows";
    EXPECT_TRUE(Shown(d.Item(FORERUN_ID_HIDE_DETAILS)));
    EXPECT_TRUE(Gone(d.Item(FORERUN_ID_SHOW_DETAILS)));
    EXPECT_EQ(GetFocus(), d.Item(FORERUN_ID_DETAILS_TEXT));
    // The log has four CR LF pairs, and the empty line after the last one counts too, which makes
    // 5.
    EXPECT_EQ(SendMessageA(d.Item(FORERUN_ID_DETAILS_TEXT), EM_GETLINECOUNT, 0, 0), 5) << "CR LF ends a line";

    // Twice in a row changes nothing more.
    EXPECT_EQ(FailureDialogProc(d.window, WM_COMMAND, FORERUN_ID_SHOW_DETAILS, 0), 1);
    EXPECT_EQ(d.Rect().bottom, full.bottom);

    EXPECT_EQ(FailureDialogProc(d.window, WM_COMMAND, FORERUN_ID_HIDE_DETAILS, 0), 1);
    const RECT again = d.Rect();
    EXPECT_EQ(again.left, compact.left);
    EXPECT_EQ(again.top, compact.top);
    EXPECT_EQ(again.right, compact.right);
    EXPECT_EQ(again.bottom, compact.bottom);
    ExpectCollapsed(d);
}

TEST(FailureDialogProcedure, OnlyOkAndCancelIdsClose) {
    struct Case {
        WPARAM wParam;
        INT_PTR answer;
        bool closes;
    };
    const Case cases[] = {
        {IDOK, 1, true},
        {IDCANCEL, 1, true},
        {MAKEWPARAM(IDCANCEL, BN_CLICKED), 1, true},
        {MAKEWPARAM(IDCANCEL, 1), 1, true},  // the high word is not looked at
        {FORERUN_ID_SUMMARY_BOX, 0, false},
        {FORERUN_ID_DETAILS_TEXT, 0, false},
        {7, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("wParam " + std::to_string(c.wParam));
        // A new dialog for each case, since a closing case leaves its window hidden.
        Dialog d(kLog);
        ASSERT_NE(d.window, nullptr);
        const RECT before = d.Rect();
        EXPECT_EQ(FailureDialogProc(d.window, WM_COMMAND, c.wParam, 0), c.answer);
        // Closing is seen as hiding. The window must still exist afterwards, because its rectangle
        // is read next and the destructor destroys it.
        EXPECT_EQ(IsWindowVisible(d.window) != 0, !c.closes);
        EXPECT_EQ(d.Rect().bottom, before.bottom);
    }
}

TEST(FailureDialogProcedure, OtherMessagesAndANullTextAreIgnored) {
    Dialog d(nullptr);
    ASSERT_NE(d.window, nullptr);
    char text[16] = "unchanged";
    EXPECT_EQ(GetWindowTextA(d.Item(FORERUN_ID_DETAILS_TEXT), text, sizeof text), 0);
    ExpectCollapsed(d);
    // IDOK as wParam shows that the id counts only together with WM_COMMAND.
    EXPECT_EQ(FailureDialogProc(d.window, 0x0400 /* WM_USER */, IDOK, 0), 0);
    // An answer of 0 leaves a message to the system's default handling, which a direct call does
    // not run, so the window stays visible.
    EXPECT_EQ(FailureDialogProc(d.window, 0x0010 /* WM_CLOSE */, 0, 0), 0);
    EXPECT_TRUE(IsWindowVisible(d.window));
}

}  // namespace
