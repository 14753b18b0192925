// The hive text on its own: Parse and Format with no file, lock or place behind
// them. Every form a hive is read in gives the same model and is written back
// byte for byte; a cut or broken text is refused with its line and a reason,
// and nothing is read past its end (the asan preset runs this suite too).
#include "Posix/RegistryHiveText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace reg = posix_registry;

namespace {

const std::string kMark8 = "\xEF\xBB\xBF", kMark16 = "\xFF\xFE";

// UTF-8 text as UTF-16LE, surrogate pairs included. Written apart from the
// layer's converter; the hex(7) list of the version 5 form below spells its
// UTF-16LE bytes out, which pins both.
std::string Utf16Le(const std::string& text) {
    std::string out;
    auto unit = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char first = static_cast<unsigned char>(text[i]);
        const int length = first < 0x80 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
        uint32_t c = length == 1 ? first : first & (0x7F >> length);
        for (int k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return out;
}

// A key name beyond ASCII, with a character outside the basic plane (a
// surrogate pair in UTF-16).
const std::string kKey = "Software\\Caf\xC3\xA9 \xF0\x9F\x98\x80";

// One hive as it is exported: every ancestor has its section, the root's
// default value, each value form, a hex list long enough to wrap, and a
// multi-string holding the character outside the basic plane, as UTF-8 under
// REGEDIT4 and as UTF-16LE under the version 5 header.
std::string ExportText(bool version5, const std::string& root) {
    const std::string multi =
        version5 ? "hex(7):61,00,00,00,3d,d8,00,de,00,00,00,00" : "hex(7):61,00,f0,9f,98,80,00,00";
    std::string text = version5 ? "Windows Registry Editor Version 5.00\r\n\r\n" : "REGEDIT4\r\n\r\n";
    text += "[" + root + "]\r\n@=\"root\"\r\n\r\n";
    text += "[" + root + "\\Software]\r\n\r\n";
    text += "[" + root + "\\" + kKey + "]\r\n";
    text += "\"Path\"=\"C:\\\\Games\\\\\\\"Lanthorn\\\"\"\r\n";
    text += "\"Count\"=dword:0000ff10\r\n";
    text += "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n";
    text += "  16,17,18,19,1a,1b,1c,1d\r\n";
    text += "\"List\"=" + multi + "\r\n";
    text += "\"None\"=hex(0):\r\n";
    text += "\"Other\"=hex(12345):7a\r\n\r\n";
    return text;
}

// A hive's values as (key, name, type, bytes), keys in order; the same for
// every form, as every text is UTF-8 in memory.
using Entry = std::tuple<std::string, std::string, DWORD, std::string>;

std::vector<Entry> Entries(const reg::HiveData& data) {
    std::vector<Entry> out;
    for (const auto& [path, key] : data.keys)
        for (const reg::Value& v : key.values)
            out.emplace_back(key.path, v.name, v.type, std::string(v.data.begin(), v.data.end()));
    return out;
}

std::vector<Entry> ExportEntries() {
    std::string blob;
    for (char c = 0; c < 30; ++c) blob += c;
    return {
        {"", "", REG_SZ, std::string("root", 5)},
        {kKey, "Path", REG_SZ, std::string("C:\\Games\\\"Lanthorn\"", 20)},
        {kKey, "Count", REG_DWORD, std::string("\x10\xff\0\0", 4)},
        {kKey, "Blob", REG_BINARY, blob},
        {kKey, "List", REG_MULTI_SZ, std::string("a\0\xF0\x9F\x98\x80\0\0", 8)},
        {kKey, "None", REG_NONE, ""},
        {kKey, "Other", 0x12345, "z"},
    };
}

struct Form {
    const char* what;
    reg::Hive hive;
    reg::HiveForm::Header header;
    reg::HiveForm::Encoding encoding;
};

const Form kForms[] = {
    {"REGEDIT4 in UTF-8, as this layer writes a new hive", reg::kCurrentUser, reg::HiveForm::kRegedit4,
     reg::HiveForm::kUtf8},
    {"REGEDIT4 in UTF-8 with a mark", reg::kCurrentUser, reg::HiveForm::kRegedit4, reg::HiveForm::kUtf8WithMark},
    {"version 5 in UTF-16LE with its mark, as exported", reg::kCurrentUser, reg::HiveForm::kVersion5,
     reg::HiveForm::kUtf16Le},
    {"version 5 in UTF-8 with a mark", reg::kLocalMachine, reg::HiveForm::kVersion5, reg::HiveForm::kUtf8WithMark},
    {"version 5 in UTF-8", reg::kCurrentUser, reg::HiveForm::kVersion5, reg::HiveForm::kUtf8},
};

// The bytes of the export hive in a form.
std::string FileBytes(const Form& form) {
    const std::string text = ExportText(form.header == reg::HiveForm::kVersion5, reg::RootName(form.hive));
    switch (form.encoding) {
        case reg::HiveForm::kUtf8WithMark: return kMark8 + text;
        case reg::HiveForm::kUtf16Le: return kMark16 + Utf16Le(text);
        default: return text;
    }
}

// The number of lines in a hive file's bytes, as the parser counts them.
int LineCount(const std::string& bytes, bool wide) {
    int lines = 1;
    for (size_t i = wide ? 2 : 0; i < bytes.size(); i += wide ? 2 : 1)
        if (bytes[i] == '\n' && (!wide || (i + 1 < bytes.size() && bytes[i + 1] == 0))) ++lines;
    return lines;
}

}  // namespace

TEST(HiveText, EachFormParsesToOneModelAndFormatsBackByteForByte) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.what);
        const std::string bytes = FileBytes(form);
        reg::HiveData data;
        int line = -1;
        std::string reason;
        ASSERT_TRUE(reg::Parse(bytes, form.hive, data, &line, &reason)) << reason << " at line " << line;
        EXPECT_EQ(line, 0);
        EXPECT_EQ(data.form.header, form.header);
        EXPECT_EQ(data.form.encoding, form.encoding);
        EXPECT_EQ(Entries(data), ExportEntries());
        EXPECT_EQ(reg::Format(data, form.hive), bytes);
    }
}

// Every prefix of every form: a file cut anywhere, in a line, a quoted text, a
// hex list, a UTF-8 mark, a UTF-16 unit or a surrogate pair. Each parses or is
// refused with a reason and a line it has.
TEST(HiveText, ATextCutAnywhereParsesOrIsRefusedWithinItself) {
    for (const Form& form : kForms) {
        SCOPED_TRACE(form.what);
        const std::string bytes = FileBytes(form);
        const bool wide = form.encoding == reg::HiveForm::kUtf16Le;
        for (size_t size = 0; size < bytes.size(); ++size) {
            SCOPED_TRACE(size);
            const std::string cut(bytes, 0, size);  // an allocation of its own, which a sanitizer bounds
            reg::HiveData data;
            int line = -1;
            std::string reason;
            if (reg::Parse(cut, form.hive, data, &line, &reason)) {
                EXPECT_EQ(line, 0);
                continue;
            }
            EXPECT_FALSE(reason.empty());
            EXPECT_GE(line, 1);
            EXPECT_LE(line, LineCount(cut, wide));
        }
    }
}

// Texts that end where a form needs more, and encodings that break at the end.
TEST(HiveText, TextsEndingInsideAFormAreRefusedOnTheirLine) {
    const std::string key = "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n";
    const std::string key5 = "Windows Registry Editor Version 5.00\r\n[HKEY_CURRENT_USER\\A]\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        int line;
    } cases[] = {
        {"a quoted value ending in its escape", key + "\"p\"=\"abc\\", 3},
        {"a value name without its closing quote", key + "\"p", 3},
        {"a default value without =", key + "@", 3},
        {"a value without data", key + "\"p\"=", 3},
        {"hex( at the end", key + "\"p\"=hex(", 3},
        {"hex( without )", key + "\"p\"=hex(7:00", 3},
        {"a key line that only opens", "REGEDIT4\r\n[", 2},
        {"a UTF-8 mark cut short", "\xEF\xBB" + key, 1},
        {"UTF-16LE ending in a high surrogate", kMark16 + Utf16Le(key) + "\x3d\xd8", 1},
        {"a version 5 text ending in a high surrogate", key5 + "\"p\"=hex(7):61,00,3d,d8", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reg::HiveData data;
        int line = -1;
        std::string reason;
        EXPECT_FALSE(reg::Parse(c.bytes, reg::kCurrentUser, data, &line, &reason));
        EXPECT_EQ(line, c.line) << reason;
        EXPECT_FALSE(reason.empty());
    }
}

// A version 5 hive holds its texts as UTF-16LE: bytes in memory that are not
// UTF-8 each stand for one character, even a sequence cut by the data's end.
TEST(HiveText, Version5FormatsBytesThatAreNotUtf8AsCharactersOfTheirOwn) {
    reg::HiveData data;
    data.form.header = reg::HiveForm::kVersion5;
    data.Ensure("K", nullptr).Set("v", REG_EXPAND_SZ, {'a', 0xFF, 'b', 0xE2, 0x82});
    EXPECT_EQ(reg::Format(data, reg::kCurrentUser),
              "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n"
              "\"v\"=hex(2):61,00,ff,00,62,00,e2,00,82,00\r\n\r\n");
}
