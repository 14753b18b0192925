// The POSIX layer's reader of dialog templates on its own: the runner's real
// dialog 113 as windres compiled it, every cut of it, and small templates
// written here for what that one does not hold.
#include "FailureDialog/DialogResource.h"
#include "Forerun/FailureDialog.h"
#include "Posix/DialogTemplate.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

using posix_dialog::DialogTemplate;
using posix_dialog::ParseDialogTemplate;

// The class atom that a row's kind ("#128") names.
WORD AtomOf(const char* kind) { return static_cast<WORD>(std::stoi(kind + 1)); }

std::vector<unsigned char> Dialog113() {
    DWORD size = 0;
    const void* data = dialogtest::Resource(MAKEINTRESOURCEA(FORERUN_FAILURE_DIALOG_ID), RT_DIALOG, &size);
    EXPECT_NE(data, nullptr) << "no dialog resource 113";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return data ? std::vector<unsigned char>(bytes, bytes + size) : std::vector<unsigned char>();
}

bool SameTemplate(const DialogTemplate& a, const DialogTemplate& b) {
    if (a.style != b.style || a.x != b.x || a.y != b.y || a.cx != b.cx || a.cy != b.cy || a.caption != b.caption ||
        a.pointSize != b.pointSize || a.font != b.font || a.items.size() != b.items.size())
        return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
        const auto &p = a.items[i], &q = b.items[i];
        if (p.style != q.style || p.x != q.x || p.y != q.y || p.cx != q.cx || p.cy != q.cy || p.id != q.id ||
            p.classAtom != q.classAtom || p.text != q.text)
            return false;
    }
    return true;
}

TEST(DialogTemplateReader, ReadsTheRunnersDialogAsItsScriptWritesIt) {
    std::vector<unsigned char> bytes = Dialog113();
    DialogTemplate t;
    ASSERT_TRUE(ParseDialogTemplate(bytes.data(), bytes.size(), &t));
    EXPECT_EQ(t.style, dialogtest::kDialog.style);
    EXPECT_EQ(t.x, dialogtest::kDialog.x);
    EXPECT_EQ(t.y, dialogtest::kDialog.y);
    EXPECT_EQ(t.cx, dialogtest::kDialog.cx);
    EXPECT_EQ(t.cy, dialogtest::kDialog.cy);
    EXPECT_EQ(t.caption, dialogtest::kDialog.caption);
    EXPECT_EQ(t.pointSize, dialogtest::kDialog.pointSize);
    EXPECT_EQ(t.font, dialogtest::kDialog.font);
    ASSERT_EQ(t.items.size(), std::size(dialogtest::kControls));
    for (size_t i = 0; i < t.items.size(); ++i) {
        const dialogtest::ControlRow& row = dialogtest::kControls[i];
        const auto& item = t.items[i];
        SCOPED_TRACE("control " + std::to_string(row.id) + " " + row.text);
        EXPECT_EQ(item.style, row.style);
        EXPECT_EQ(item.x, row.x);
        EXPECT_EQ(item.y, row.y);
        EXPECT_EQ(item.cx, row.cx);
        EXPECT_EQ(item.cy, row.cy);
        EXPECT_EQ(item.id, static_cast<WORD>(row.id));
        EXPECT_EQ(item.classAtom, AtomOf(row.kind));
        EXPECT_EQ(item.text, row.text);
    }
}

// Every cut of the real template is refused, or lost only padding after its
// last control. Each cut lies in a buffer of exactly its size, so that a read
// beyond it is seen under the sanitizers.
TEST(DialogTemplateReader, ACutTemplateIsRefusedOrLostOnlyItsPadding) {
    std::vector<unsigned char> bytes = Dialog113();
    DialogTemplate whole;
    ASSERT_TRUE(ParseDialogTemplate(bytes.data(), bytes.size(), &whole));
    size_t accepted = 0;
    for (size_t size = 0; size < bytes.size(); ++size) {
        std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + size);
        DialogTemplate t;
        if (!ParseDialogTemplate(cut.data(), cut.size(), &t)) continue;
        ++accepted;
        EXPECT_TRUE(SameTemplate(t, whole)) << "a cut to " << size << " bytes read as another template";
    }
    EXPECT_LT(accepted, 4u) << "more than padding was cut without a refusal";
}

// ---- templates written here ----------------------------------------------

// A standard DLGTEMPLATE, little-endian UTF-16 as windres writes it.
struct TemplateWriter {
    std::vector<unsigned char> bytes;

    void U16(unsigned v) {
        bytes.push_back(static_cast<unsigned char>(v));
        bytes.push_back(static_cast<unsigned char>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Text(const std::u16string& text) {
        for (char16_t c : text) U16(c);
        U16(0);
    }
    void Ordinal(unsigned v) {
        U16(0xFFFF);
        U16(v);
    }
    // The dialog: no menu, the system class; a font only with DS_SETFONT.
    void Dialog(uint32_t style, unsigned count, const std::u16string& caption) {
        U32(style);
        U32(0);
        U16(count);
        for (int v : {10, 20, 200, 100}) U16(static_cast<unsigned>(v));
        U16(0);
        U16(0);
        Text(caption);
        if (style & DS_SETFONT) {
            U16(9);
            Text(u"Tahoma");
        }
    }
    // A control whose class is given by name and whose text is `text`, with
    // `extra` bytes of creation data.
    void Item(unsigned id, const std::u16string& className, const std::u16string& text, unsigned extra = 0) {
        while (bytes.size() % 4) bytes.push_back(0);
        U32(WS_CHILD | WS_VISIBLE);
        U32(0);
        for (int v : {1, 2, 30, 14}) U16(static_cast<unsigned>(v));
        U16(id);
        Text(className);
        Text(text);
        U16(extra);
        bytes.insert(bytes.end(), extra, 0xEE);
    }
};

TEST(DialogTemplateReader, ClassNamesTextsAndCreationData) {
    TemplateWriter w;
    w.Dialog(WS_POPUP | DS_SETFONT, 5, u"Caf\u00e9 \u20ac");
    w.Item(1, u"button", u"&Go");
    w.Item(2, u"Edit", u"", 6);  // creation data is skipped
    w.Item(3, u"STATIC", u"\u00c5 \u0416");
    w.Item(4, u"ComboBox", u"list");  // a class that is not built
    // A text given as an ordinal (an icon's, say) has no text.
    while (w.bytes.size() % 4) w.bytes.push_back(0);
    w.U32(WS_CHILD);
    w.U32(0);
    for (int v : {0, 0, 8, 8}) w.U16(static_cast<unsigned>(v));
    w.U16(5);
    w.Ordinal(0x0082);
    w.Ordinal(7);
    w.U16(0);

    DialogTemplate t;
    ASSERT_TRUE(ParseDialogTemplate(w.bytes.data(), w.bytes.size(), &t));
    EXPECT_EQ(t.caption, "Caf\xe9 ?");  // Latin-1 kept, anything beyond it '?'
    EXPECT_EQ(t.pointSize, 9u);
    EXPECT_EQ(t.font, "Tahoma");
    EXPECT_EQ(t.x, 10);
    EXPECT_EQ(t.cy, 100);
    struct Expected {
        WORD id, classAtom;
        const char* text;
    } expected[] = {
        {1, posix_dialog::kButtonClass, "&Go"},    {2, posix_dialog::kEditClass, ""},
        {3, posix_dialog::kStaticClass, "\xc5 ?"}, {4, 0, "list"},
        {5, posix_dialog::kStaticClass, ""},
    };
    ASSERT_EQ(t.items.size(), std::size(expected));
    for (size_t i = 0; i < t.items.size(); ++i) {
        SCOPED_TRACE("control " + std::to_string(expected[i].id));
        EXPECT_EQ(t.items[i].id, expected[i].id);
        EXPECT_EQ(t.items[i].classAtom, expected[i].classAtom);
        EXPECT_EQ(t.items[i].text, expected[i].text);
    }
    EXPECT_EQ(t.items[1].x, 1);
    EXPECT_EQ(t.items[3].cy, 14);
}

TEST(DialogTemplateReader, WithoutASetFontTheFontIsTheSystemsEightPoints) {
    TemplateWriter w;
    w.Dialog(WS_POPUP, 1, u"Plain");
    w.Item(1, u"button", u"OK");
    DialogTemplate t;
    ASSERT_TRUE(ParseDialogTemplate(w.bytes.data(), w.bytes.size(), &t));
    EXPECT_EQ(t.pointSize, 8u);
    EXPECT_EQ(t.font, "");
    ASSERT_EQ(t.items.size(), 1u);
    EXPECT_EQ(t.items[0].text, "OK");
}

TEST(DialogTemplateReader, RefusesWhatItCannotRead) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    std::vector<Case> cases;
    {
        TemplateWriter w;  // the extended form starts 1, 0xFFFF
        w.U16(1);
        w.U16(0xFFFF);
        w.U32(0);
        w.U32(0);
        w.U32(WS_POPUP);
        cases.push_back({"an extended template", w.bytes});
    }
    {
        TemplateWriter w;
        w.Dialog(WS_POPUP, 3, u"Short");
        w.Item(1, u"button", u"OK");
        w.Item(2, u"button", u"Cancel");
        cases.push_back({"fewer controls than its count", w.bytes});
    }
    {
        TemplateWriter w;
        w.Dialog(WS_POPUP, 1, u"Data");
        w.Item(1, u"button", u"OK", 8);
        w.bytes.resize(w.bytes.size() - 4);
        cases.push_back({"creation data beyond the end", w.bytes});
    }
    {
        TemplateWriter w;
        w.Dialog(WS_POPUP, 0, u"Unended");
        w.bytes.resize(w.bytes.size() - 2);
        cases.push_back({"a caption without its end", w.bytes});
    }
    cases.push_back({"nothing", {}});
    for (const Case& c : cases) {
        DialogTemplate t;
        EXPECT_FALSE(ParseDialogTemplate(c.bytes.data(), c.bytes.size(), &t)) << c.what;
    }
}

}  // namespace
