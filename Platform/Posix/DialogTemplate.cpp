// The DLGTEMPLATE reader of the POSIX layer's dialogs.
#include "Posix/DialogTemplate.h"
#include "Posix/Win32Dialog.h"

namespace posix_dialog {

namespace {

struct TemplateReader {
    const unsigned char* data;
    size_t size;
    size_t pos = 0;
    bool ok = true;

    WORD U16() {
        if (pos + 2 > size) {
            ok = false;
            return 0;
        }
        WORD value = static_cast<WORD>(data[pos] | data[pos + 1] << 8);
        pos += 2;
        return value;
    }
    DWORD U32() {
        DWORD low = U16();
        return low | static_cast<DWORD>(U16()) << 16;
    }
    short S16() { return static_cast<short>(U16()); }
    // UTF-16 to single-byte text; a character beyond Latin-1 becomes '?'.
    std::string String() {
        std::string text;
        for (WORD c = U16(); ok && c; c = U16()) text += static_cast<char>(c < 0x100 ? c : '?');
        return text;
    }
    // A name or an ordinal (0xFFFF and a number); `ordinal` is 0 for a name.
    std::string NameOrOrdinal(WORD* ordinal) {
        *ordinal = 0;
        if (pos + 2 <= size && data[pos] == 0xFF && data[pos + 1] == 0xFF) {
            U16();
            *ordinal = U16();
            return std::string();
        }
        return String();
    }
    void AlignTo4() { pos = (pos + 3) & ~static_cast<size_t>(3); }
};

}  // namespace

bool ParseDialogTemplate(const void* data, size_t size, DialogTemplate* out) {
    TemplateReader r{static_cast<const unsigned char*>(data), size};
    // 0xFFFF 0x0001 starts an extended template, which this layer does not read.
    if (size >= 4 && r.data[2] == 0xFF && r.data[3] == 0xFF) return false;
    out->style = r.U32();
    r.U32();  // extended style
    WORD count = r.U16();
    out->x = r.S16();
    out->y = r.S16();
    out->cx = r.S16();
    out->cy = r.S16();
    WORD ordinal;
    r.NameOrOrdinal(&ordinal);  // menu: a dialog has none here
    r.NameOrOrdinal(&ordinal);  // class: the system dialog class
    out->caption = r.String();
    out->pointSize = 8;
    if (out->style & DS_SETFONT) {
        out->pointSize = r.U16();
        out->font = r.String();
    }
    for (WORD i = 0; i < count && r.ok; ++i) {
        r.AlignTo4();
        ItemTemplate item;
        item.style = r.U32();
        r.U32();
        item.x = r.S16();
        item.y = r.S16();
        item.cx = r.S16();
        item.cy = r.S16();
        item.id = r.U16();
        std::string className = r.NameOrOrdinal(&item.classAtom);
        WORD textOrdinal;
        item.text = r.NameOrOrdinal(&textOrdinal);
        WORD extra = r.U16();
        r.pos += extra;
        if (r.pos > size) r.ok = false;
        if (!item.classAtom) {
            for (char& c : className) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            if (className == "BUTTON")
                item.classAtom = kButtonClass;
            else if (className == "EDIT")
                item.classAtom = kEditClass;
            else if (className == "STATIC")
                item.classAtom = kStaticClass;
        }
        out->items.push_back(item);
    }
    return r.ok;
}

}  // namespace posix_dialog
