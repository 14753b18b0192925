// The text of a hive file: the parser and the formatter of registry export
// files, and the model they read into and write from. Text in, model out and
// back; no files, no locks, no state. See Posix/RegistryHiveText.h for the
// format.
#include "Posix/RegistryHiveText.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace posix_registry {

namespace {

// Folds ASCII letters alone and ignores the locale, so bytes from 0x80 up compare exactly: é and É
// in UTF-8 are different names. NameEquals, KeyOrder, NameOrder and IsSameOrBelow share it and so
// agree on which names are equal.
unsigned char Fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes a name or a quoted text cannot hold in the file: control characters
// other than tab end lines or vanish in editors.
bool IsForbidden(unsigned char c) { return c < 0x20 && c != '\t'; }

// Requires at <= s.size(): the subtraction is unsigned, and a larger at would wrap and let the
// loop read past the end.
bool StartsWithI(const std::string& s, size_t at, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Fold(static_cast<unsigned char>(s[at + i])) != Fold(static_cast<unsigned char>(prefix[i]))) return false;
    return true;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Returns -1 for a character that is no hex digit; callers test for a negative result before they
// shift or combine digits.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 1 to 8 hex digits, the whole of `s`.
bool ParseHex32(const std::string& s, DWORD& out) {
    // Eight digits fill a DWORD exactly, so the shifts below lose nothing. Blanks are not digits,
    // so "dword: 1" is refused.
    if (s.empty() || s.size() > 8) return false;
    DWORD v = 0;
    for (char c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<DWORD>(d);
    }
    out = v;
    return true;
}

// A quoted text starting at s[at] == '"'. Only \\ and \" are escapes.
bool ParseQuoted(const std::string& s, size_t& at, std::string& out, std::string* reason) {
    // On success at moves just past the closing quote, which lets the caller check what follows.
    // On failure at stays put, while out may hold part of the text.
    out.clear();
    for (size_t i = at + 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            at = i + 1;
            return true;
        }
        if (c == '\\') {
            if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"')) {
                *reason = "a backslash in a quoted text must be doubled";
                return false;
            }
            out += s[++i];
            continue;
        }
        if (IsForbidden(c)) {
            *reason = "control character in a quoted text";
            return false;
        }
        out += static_cast<char>(c);
    }
    *reason = "quoted text without its closing quote";
    return false;
}

// The inverse of ParseQuoted. It escapes but does not check, so control characters must be ruled
// out beforehand: FitsQuoted does that for data, NameFitsFile for names set through the registry
// calls.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Whether a REG_SZ's bytes come back exactly from the quoted form.
bool FitsQuoted(const std::vector<unsigned char>& data) {
    // ParseData adds exactly one NUL to a quoted text, so the data must end in one and hold no
    // other. The bytes 'a',0 fit as "a"; 'a' alone or 'a',0,0 must be written as hex(1) to keep
    // their length.
    if (data.empty() || data.back() != 0) return false;
    for (size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] == 0 || IsForbidden(data[i])) return false;
    return true;
}

// Comma-separated bytes, each one or two hex digits; blanks allowed around them.
bool ParseHexList(const std::string& text, std::vector<unsigned char>& out, std::string* reason) {
    out.clear();
    std::string all = Trim(text);
    // Nothing after the colon is a value of zero bytes, not an error. An empty item between or
    // after commas is refused below, so "01," fails.
    if (all.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t comma = all.find(',', start);
        std::string item = Trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        int hi = item.size() >= 1 ? HexDigit(item[0]) : -1;
        // A one-digit item gets a harmless 0 here to pass the test below; its value is hi alone,
        // so "a" is 0x0a and "7f" is 7 << 4 | 15 = 127.
        int lo = item.size() == 2 ? HexDigit(item[1]) : 0;
        if (item.empty() || item.size() > 2 || hi < 0 || lo < 0) {
            *reason = "bad byte in a hex list";
            return false;
        }
        out.push_back(static_cast<unsigned char>(item.size() == 2 ? (hi << 4) | lo : hi));
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// The column argument is the number of characters already on the line, so that the first line
// breaks at the same width as the later ones.
void AppendHexList(std::string& out, const std::vector<unsigned char>& data, size_t column) {
    static const char kDigits[] = "0123456789abcdef";
    // Lines stay within 80 columns, each continued line ending in ",\".
    for (size_t i = 0; i < data.size(); ++i) {
        // Two digits and a comma, or two digits for the last byte. A continued line starts at
        // column 2 and takes 25 bytes, 2 + 25 * 3 = 77, before the closing backslash.
        size_t width = (i + 1 < data.size()) ? 3 : 2;
        // The test on i keeps the first byte next to its prefix, however long the value name is.
        if (i > 0 && column + width > 77) {
            out += "\\\r\n  ";
            column = 2;
        }
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
        if (i + 1 < data.size()) out += ',';
        column += width;
    }
}

const char kRegedit4[] = "REGEDIT4";
const char kVersion5[] = "Windows Registry Editor Version 5.00";
const char kUtf8Mark[] = "\xEF\xBB\xBF";
const char kUtf16LeMark[] = "\xFF\xFE";

// Expects a code point up to 0x10FFFF; surrogates are the callers' concern. U+20AC takes the
// three-byte branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, giving E2 82 AC.
void AppendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16LE to UTF-8; false for an odd length or a lone surrogate.
bool Utf16LeToUtf8(const unsigned char* bytes, size_t size, std::string& out) {
    out.clear();
    if (size % 2) return false;
    for (size_t i = 0; i < size; i += 2) {
        uint32_t c = bytes[i] | bytes[i + 1] << 8;
        if (c >= 0xDC00 && c < 0xE000) return false;
        if (c >= 0xD800 && c < 0xDC00) {
            // A high surrogate needs two more bytes after its own pair; this check keeps the reads
            // of bytes i + 2 and i + 3 inside the buffer.
            if (i + 3 >= size) return false;
            uint32_t low = bytes[i + 2] | bytes[i + 3] << 8;
            if (low < 0xDC00 || low >= 0xE000) return false;
            // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low half; the loop's own step skips the high one.
            i += 2;
        }
        AppendUtf8(out, c);
    }
    return true;
}

// The next character of UTF-8 text at `at`. A byte that starts no valid
// sequence stands for itself (as Latin-1), so that any bytes can be written.
uint32_t NextUtf8(const std::string& s, size_t& at) {
    const unsigned char first = static_cast<unsigned char>(s[at]);
    // The leading one bits of the first byte give the sequence length. Continuation bytes and
    // bytes from 0xF8 up get 0, which makes the sequence invalid.
    const int length = first < 0x80 ? 1 : (first >> 5) == 6 ? 2 : (first >> 4) == 14 ? 3 : (first >> 3) == 30 ? 4 : 0;
    uint32_t c = length == 1 ? first : length == 2 ? first & 0x1F : length == 3 ? first & 0x0F : first & 0x07;
    bool valid = length > 0 && at + length <= s.size();
    for (int k = 1; valid && k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(s[at + k]);
        valid = (next & 0xC0) == 0x80;
        c = c << 6 | (next & 0x3F);
    }
    // The least code point that needs a sequence of this length, indexed by length. It refuses
    // overlong forms: C0 80 decodes to 0, below 0x80, so C0 is taken as a single byte.
    static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && c >= kLeast[length] && c <= 0x10FFFF && (c < 0xD800 || c >= 0xE000);
    if (!valid) {
        // Steps over one byte, not the claimed length, so the bytes after a broken start are
        // decoded on their own. Either way at advances, which ends the loop in AppendUtf16Le.
        ++at;
        return first;
    }
    at += length;
    return c;
}

// Works on the string's length, so NULs inside it are written as 00 00. The text types depend on
// this for their terminators.
void AppendUtf16Le(std::string& out, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        uint32_t c = NextUtf8(text, at);
        auto unit = [&out](uint32_t u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>(u >> 8);
        };
        if (c >= 0x10000) {
            // The reverse of the sum in Utf16LeToUtf8: for U+1F600 the remainder 0xF600 splits
            // into 0x3D and 0x200, giving D83D DE00.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
}

// The types whose hex bytes are UTF-16LE in a version 5 file. FormatValue and ParseHexData must
// both use this test, or data would be converted in one direction and not in the other.
bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Picks a readable form when the data fits it and falls back to a hex list, which can carry any
// type and length. A REG_DWORD that is not four bytes long is therefore written as hex(4).
std::string FormatValue(const Value& v, const HiveForm& form) {
    std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
    line += '=';
    if (v.type == REG_SZ && FitsQuoted(v.data)) {
        // Leaves out the final NUL, which FitsQuoted has checked and ParseData puts back.
        line += Quote(std::string(v.data.begin(), v.data.end() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // The stored bytes are little-endian, whatever the machine: 02 01 00 00 becomes
        // dword:00000102.
        DWORD n = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8 |
                  static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
        char text[20];
        std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(n));
        line += text;
    } else {
        char prefix[24];
        if (v.type == REG_BINARY)
            std::snprintf(prefix, sizeof prefix, "hex:");
        else
            std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(v.type));
        line += prefix;
        // The model holds text as narrow bytes, so a version 5 file needs them widened: 'A',0 is
        // listed as 41,00,00,00. With the REGEDIT4 header the bytes are listed as they are.
        if (form.header == HiveForm::kVersion5 && IsTextType(v.type)) {
            std::string wide;
            AppendUtf16Le(wide, std::string(v.data.begin(), v.data.end()));
            AppendHexList(line, std::vector<unsigned char>(wide.begin(), wide.end()), line.size());
        } else {
            AppendHexList(line, v.data, line.size());
        }
    }
    line += "\r\n";
    return line;
}

// True when `path` is `base` itself or lies below it.
bool IsSameOrBelow(const std::string& path, const std::string& base) {
    if (path.size() < base.size()) return false;
    for (size_t i = 0; i < base.size(); ++i)
        if (Fold(static_cast<unsigned char>(path[i])) != Fold(static_cast<unsigned char>(base[i]))) return false;
    // A matching prefix is not enough: Software\Apple is not below Software\App, because the next
    // character must be the separator. An empty base is the root, which holds every path.
    return path.size() == base.size() || base.empty() || path[base.size()] == '\\';
}

}  // namespace

bool NameEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Ranks the separator lowest so that a key's subtree follows it without a gap, which
// HiveData::Remove needs. In plain byte order "a!" would fall between "a" and "a\b", since '!' is
// less than a backslash.
bool KeyOrder::operator()(const std::string& a, const std::string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // The separator sorts below every character a name can hold.
        unsigned ca = a[i] == '\\' ? 0u : Fold(static_cast<unsigned char>(a[i]));
        unsigned cb = b[i] == '\\' ? 0u : Fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

Key* HiveData::Find(const std::string& path) {
    auto it = keys.find(path);
    return it == keys.end() ? nullptr : &it->second;
}

const Key* HiveData::Find(const std::string& path) const {
    auto it = keys.find(path);
    return it == keys.end() ? nullptr : &it->second;
}

// Walks the path from the root and adds what is missing. Existing keys keep their spelling: with
// Software present, SOFTWARE\App is stored as Software\App. The flag created speaks of the last
// component, not of ancestors added on the way; an empty path returns the root and leaves it
// false.
Key& HiveData::Ensure(const std::string& path, bool* created) {
    if (created) *created = false;
    Key* parent = &keys[""];
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        std::string wanted = JoinPath(parent->path, path.substr(start, end - start));
        auto it = keys.find(wanted);
        if (it == keys.end()) {
            it = keys.emplace(wanted, Key{}).first;
            it->second.path = wanted;
            if (created && end == path.size()) *created = true;
        }
        // This pointer is used after later inserts, as is HiveParser's current_, so the container
        // must not move its elements when it grows.
        parent = &it->second;
        start = end + 1;
    }
    return *parent;
}

// Starts at the key, or at the place where it would be, and erases while entries lie in its
// subtree. A missing key with nothing below it is a no-op, and the root is left alone.
void HiveData::Remove(const std::string& path) {
    if (path.empty()) return;
    auto it = keys.lower_bound(path);
    while (it != keys.end() && IsSameOrBelow(it->first, path)) it = keys.erase(it);
}

// Like KeyOrder but without the separator rule: in a value name a backslash is an ordinary
// character.
bool NameOrder::operator()(const std::string& a, const std::string& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = Fold(static_cast<unsigned char>(a[i])), cb = Fold(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

// The index byName holds positions in values, which keeps the order in which values were added.
// The returned pointer is good until Set adds a value or Remove takes one out.
Value* Key::Find(const std::string& name) {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &values[it->second];
}

const Value* Key::Find(const std::string& name) const {
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : &values[it->second];
}

Value& Key::Set(const std::string& name, DWORD type, std::vector<unsigned char> data) {
    // Offers the position a new value would get. If the name is already there, in whatever case,
    // emplace changes nothing and the value keeps its place and its first spelling.
    auto [it, added] = byName.emplace(name, values.size());
    if (added) values.push_back(Value{name, type, {}});
    Value& v = values[it->second];
    v.type = type;
    v.data = std::move(data);
    return v;
}

void Key::Remove(const std::string& name) {
    auto it = byName.find(name);
    if (it == byName.end()) return;
    const size_t at = it->second;
    byName.erase(it);
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
    // Values behind the removed one have moved down by one, so their positions must follow:
    // removing the first of a, b, c turns b from 1 to 0 and c from 2 to 1.
    for (auto& [other, index] : byName)
        if (index > at) --index;
}

// ParseQuoted refuses these characters, so a name that fails this test, once written, would make
// the whole hive unreadable. Callers check it before they store the name.
bool NameFitsFile(const char* name) {
    for (const char* p = name; *p; ++p)
        if (IsForbidden(static_cast<unsigned char>(*p))) return false;
    return true;
}

const char* RootName(Hive hive) { return hive == kCurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE"; }

LONG NormalizePath(const char* path, std::string& out) {
    out.clear();
    if (!path) return ERROR_SUCCESS;
    if (path[0] == '\\') return ERROR_BAD_PATHNAME;
    for (const char* p = path; *p; ++p) {
        if (IsForbidden(static_cast<unsigned char>(*p))) return ERROR_INVALID_PARAMETER;
        if (*p == '\\') {
            if (!out.empty() && out.back() != '\\') out += '\\';
        } else {
            out += *p;
        }
    }
    if (!out.empty() && out.back() == '\\') out.pop_back();
    return ERROR_SUCCESS;
}

// The root's path is empty, so it must add no separator; a path with a leading one would match no
// stored key.
std::string JoinPath(const std::string& parent, const std::string& child) {
    if (parent.empty()) return child;
    if (child.empty()) return parent;
    return parent + "\\" + child;
}

namespace {

// The lines of a hive's text, without their line ends (LF or CR LF). No lines
// at all for an empty text.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    // The comparison includes the end, so a text ending in a line feed yields one last empty line,
    // which ParseLine skips.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// One parse of a hive's text into a HiveData, line by line. Every refusal
// ends in Fail (or in a helper that sets reason_ and returns false): the
// reason is kept and line_ names the line where the parse stands.
class HiveParser {
public:
    // Keeps a reference to out, which must outlive the parser and start empty: the parse adds to
    // it in place, and after a refusal it holds what was read so far.
    HiveParser(const std::string& text, Hive hive, HiveData& out)
        : lines_(SplitLines(text)), root_(RootName(hive)), out_(out) {}

    // False when the text is refused; Reason and Line then say why and where.
    bool Run() {
        // The index is a member because ParseHexData moves it over continued lines; this loop then
        // goes on after them. A text without lines never reaches the header check and is accepted
        // as an empty hive.
        for (n_ = 0; n_ < lines_.size(); ++n_) {
            line_ = static_cast<int>(n_ + 1);
            if (!ParseLine(Trim(lines_[n_]))) return false;
        }
        return true;
    }
    const std::string& Reason() const { return reason_; }
    int Line() const { return line_; }

private:
    bool Fail(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    bool ParseLine(const std::string& line) {
        if (n_ == 0) {
            // The header is compared exactly, case included, once outer blanks are trimmed. It is
            // kept because it decides how text in hex lists is read and written.
            if (line == kRegedit4)
                out_.form.header = HiveForm::kRegedit4;
            else if (line == kVersion5)
                out_.form.header = HiveForm::kVersion5;
            else
                return Fail(std::string("the first line is neither ") + kRegedit4 + " nor " + kVersion5);
            return true;
        }
        // Comments and blank lines are not stored in the model, so a rewrite of the hive drops
        // them.
        if (line.empty() || line[0] == ';') return true;
        if (line[0] == '[') return ParseKeyLine(line);
        if (line[0] == '"' || line[0] == '@') return ParseValueLine(line);
        return Fail("not a key, a value or a comment");
    }

    // [<root>\path] opens a key (with its missing ancestors) for the values
    // that follow; [-<root>\path] removes one with its subtree.
    bool ParseKeyLine(const std::string& line) {
        // Also makes sure the line has at least two characters, so the length taken below cannot
        // wrap: a lone [ ends here.
        if (line.back() != ']') return Fail("a key line must end with ]");
        std::string inner = line.substr(1, line.size() - 2);
        const bool remove = !inner.empty() && inner[0] == '-';
        if (remove) inner.erase(0, 1);
        // The second test demands a separator or the end after the root name, which refuses names
        // such as HKEY_CURRENT_USERS.
        if (!StartsWithI(inner, 0, root_.c_str()) || (inner.size() > root_.size() && inner[root_.size()] != '\\'))
            return Fail("a key of this hive must start with " + root_);
        std::string rest = inner.substr(root_.size());
        // Drops the one separator after the root, since NormalizePath refuses a path that starts
        // with one.
        if (!rest.empty()) rest.erase(0, 1);
        std::string path;
        if (NormalizePath(rest.c_str(), path) != ERROR_SUCCESS) return Fail("bad key name");
        if (!remove) {
            current_ = &out_.Ensure(path, nullptr);
            return true;
        }
        if (path.empty()) return Fail("the root key cannot be removed");
        out_.Remove(path);
        // The open key may have been in the removed subtree, and its pointer would dangle. Values
        // need a new key line first.
        current_ = nullptr;
        return true;
    }

    // "name"=<data> or @=<data> sets a value of the open key; =- removes it.
    bool ParseValueLine(const std::string& line) {
        if (!current_) return Fail("a value outside a key");
        std::string name;
        size_t at = 0;
        if (line[0] == '@')
            at = 1;
        else if (!ParseQuoted(line, at, name, &reason_))
            return false;
        while (at < line.size() && IsBlank(line[at])) ++at;
        if (at >= line.size() || line[at] != '=') return Fail("a value name must be followed by =");
        ++at;
        while (at < line.size() && IsBlank(line[at])) ++at;

        // The line is already trimmed, so a removal is exactly one dash. Removing a name that is
        // not there is no error.
        if (line.compare(at, std::string::npos, "-") == 0) {
            current_->Remove(name);
            return true;
        }
        Value value;
        if (!ParseData(line, at, value)) return false;
        current_->Set(name, value.type, std::move(value.data));
        return true;
    }

    // The data form from line[at] on: a quoted text, dword:, or hex[(type)]:.
    bool ParseData(const std::string& line, size_t at, Value& value) {
        if (at < line.size() && line[at] == '"') {
            std::string s;
            if (!ParseQuoted(line, at, s, &reason_)) return false;
            if (at != line.size()) return Fail("text after a quoted value");
            value.type = REG_SZ;
            value.data.assign(s.begin(), s.end());
            value.data.push_back(0);
            return true;
        }
        if (StartsWithI(line, at, "dword:")) {
            DWORD v;
            if (!ParseHex32(line.substr(at + 6), v)) return Fail("dword: needs 1 to 8 hex digits");
            value.type = REG_DWORD;
            // Little-endian bytes, as FormatValue expects them: dword:00000102 gives 02 01 00 00.
            value.data = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
            return true;
        }
        if (StartsWithI(line, at, "hex")) return ParseHexData(line, at + 3, value);
        return Fail("unknown value form");
    }

    // After "hex": an optional (type), a colon and a byte list, which goes on
    // over the next lines while a line ends in a backslash. A fault in the
    // list is reported on the list's last line.
    bool ParseHexData(const std::string& line, size_t at, Value& value) {
        // Plain "hex:" means REG_BINARY; a type in parentheses replaces it. Empty parentheses are
        // refused, because ParseHex32 wants at least one digit.
        value.type = REG_BINARY;
        if (at < line.size() && line[at] == '(') {
            size_t close = line.find(')', at);
            if (close == std::string::npos || !ParseHex32(line.substr(at + 1, close - at - 1), value.type))
                return Fail("hex( needs a type of 1 to 8 hex digits and )");
            at = close + 1;
        }
        if (at >= line.size() || line[at] != ':') return Fail("hex needs a :");
        std::string list = line.substr(at + 1);
        while (!list.empty() && list.back() == '\\') {
            list.pop_back();
            if (n_ + 1 >= lines_.size()) return Fail("hex list continued past the end of the file");
            // Trimming removes the indentation AppendHexList writes and brings a further backslash
            // to the end, where the loop looks for it.
            list += Trim(lines_[++n_]);
        }
        line_ = static_cast<int>(n_ + 1);
        if (!ParseHexList(list, value.data, &reason_)) return false;
        if (out_.form.header != HiveForm::kVersion5 || !IsTextType(value.type)) return true;
        std::string text;
        if (!Utf16LeToUtf8(value.data.data(), value.data.size(), text))
            return Fail("a text in hex(1), hex(2) or hex(7) of this form must be UTF-16LE");
        // Copies by length, so terminators and the NULs between the strings of a REG_MULTI_SZ
        // survive.
        value.data.assign(text.begin(), text.end());
        return true;
    }

    const std::vector<std::string> lines_;
    size_t n_ = 0;  // index of the line being parsed
    int line_ = 0;  // the line a refusal names, from 1
    const std::string root_;
    HiveData& out_;
    // The key that values set; none before the first key line and after a
    // removal.
    Key* current_ = nullptr;
    std::string reason_;
};

}  // namespace

bool Parse(const std::string& bytes, Hive hive, HiveData& out, int* errorLine, std::string* reason) {
    // Starts from an empty hive, so nothing from an earlier use of out mixes with the new text.
    out = HiveData();
    HiveForm::Encoding encoding = HiveForm::kUtf8;
    std::string text;
    // A text shorter than the mark compares unequal, so an empty or one-byte file falls through to
    // the plain branch.
    if (bytes.compare(0, 2, kUtf16LeMark) == 0) {
        encoding = HiveForm::kUtf16Le;
        if (!Utf16LeToUtf8(reinterpret_cast<const unsigned char*>(bytes.data()) + 2, bytes.size() - 2, text)) {
            if (errorLine) *errorLine = 1;
            if (reason) *reason = "not UTF-16LE text after its byte order mark";
            return false;
        }
    } else if (bytes.compare(0, 3, kUtf8Mark) == 0) {
        encoding = HiveForm::kUtf8WithMark;
        text = bytes.substr(3);
    } else {
        text = bytes;
    }
    HiveParser parser(text, hive, out);
    const bool parsed = parser.Run();
    // Recorded beside the header that Run has set, so that Format writes the file back in the
    // encoding it came in.
    out.form.encoding = encoding;
    if (errorLine) *errorLine = parsed ? 0 : parser.Line();
    if (reason && !parsed) *reason = parser.Reason();
    return parsed;
}

// Builds the whole text in UTF-8 and converts it once at the end, so the code above need not know
// the file's encoding.
std::string Format(const HiveData& data, Hive hive) {
    std::string out = data.form.header == HiveForm::kVersion5 ? kVersion5 : kRegedit4;
    out += "\r\n\r\n";
    const std::string root = RootName(hive);
    for (const auto& [path, key] : data.keys) {
        // The root exists without being listed, so it is written just for its values. Other keys
        // are written even when empty, or they would be gone at the next parse.
        if (path.empty() && key.values.empty()) continue;
        out += "[" + root + (path.empty() ? "" : "\\" + key.path) + "]\r\n";
        for (const Value& v : key.values) out += FormatValue(v, data.form);
        out += "\r\n";
    }
    if (data.form.encoding == HiveForm::kUtf8WithMark) return kUtf8Mark + out;
    if (data.form.encoding != HiveForm::kUtf16Le) return out;
    std::string wide = kUtf16LeMark;
    AppendUtf16Le(wide, out);
    return wide;
}

}  // namespace posix_registry
