// The POSIX registry's hive files: their text, their places, and that writes
// never lose data (locked rewrites, crash safety, corrupt hives left alone).
#include "Platform.h"
#include "Posix/RegistryHive.h"
#include "Quarry.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace reg = posix_registry;

namespace {

const LONG kCorrupt = 1015;  // ERROR_REGISTRY_CORRUPT

// Sets or clears an environment variable for the length of a scope.
class EnvGuard {
public:
    // Keeps the name pointer and not a copy, so the name must outlive the guard; the callers here
    // pass string literals. A null value unsets the variable, which differs from setting it to an
    // empty string.
    EnvGuard(const char* name, const char* value) : name_(name) {
        // Copied before the change below, because setenv and unsetenv may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Guards of the same variable can be nested: each puts back what it found, so the inner one
    // must go out of scope first, as block scoping ensures.
    ~EnvGuard() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    // No value means the variable was not set at all, so the destructor unsets it again instead of
    // leaving an empty string.
    std::optional<std::string> saved_;
};

// The bytes come back unchanged, so line ends, byte order marks and NULs all count when a test
// compares the result.
std::string Text(const fs::path& path) {
    auto bytes = test::ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

// Gives the permission bits alone, without the file type. A file that cannot be examined gives 0,
// so a check for 0600 also fails when the file is missing.
unsigned Mode(const fs::path& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
}

// Recognises a temporary file by ".tmp." in its name and looks in this one directory only, not
// below it.
std::vector<std::string> Leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n.find(".tmp.") != std::string::npos) names.push_back(n);
    }
    return names;
}

// Creates the key if needed, then sets a REG_SZ value in it. Returns the first error, and closes
// the key whether or not the value could be set.
LONG SetString(HKEY root, const std::string& path, const char* name, const std::string& value) {
    HKEY key = nullptr;
    LONG r = RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) return r;
    // The size counts the closing NUL that c_str() supplies: "abc" is stored as 4 bytes. Without
    // it the hive would write the text in its hex(1) form.
    r = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return r;
}

// The value's bytes, or the error.
struct Read {
    LONG error = -1;
    DWORD type = 0;
    std::string data;
};

// Opens the key without creating it, so a missing key and a missing value can both show up as
// ERROR_FILE_NOT_FOUND. An empty path means the root key itself. The data stays empty on any
// error.
Read Get(HKEY root, const std::string& path, const char* name) {
    Read out;
    HKEY key = nullptr;
    out.error = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key);
    if (out.error != ERROR_SUCCESS) return out;
    // Larger than any value the tests store (the longest is 5001 bytes), so one query is enough
    // and there is no need to ask for the size first.
    std::vector<BYTE> buffer(70000);
    DWORD size = static_cast<DWORD>(buffer.size());
    out.error = RegQueryValueExA(key, name, nullptr, &out.type, buffer.data(), &size);
    // The query has replaced size with the number of bytes it returned. For a string that includes
    // the NUL, which is why results are compared with Str().
    if (out.error == ERROR_SUCCESS) out.data.assign(reinterpret_cast<char*>(buffer.data()), size);
    RegCloseKey(key);
    return out;
}

// The text with its closing NUL as a real character, the way a REG_SZ value is stored: Str("abc")
// has 4 characters.
std::string Str(const char* s) { return std::string(s, std::strlen(s) + 1); }

// Each test has hives of its own in a fresh directory.
class Hive : public ::testing::Test {
protected:
    Hive() : env_("QUARRY_REGISTRY_DIR", dir_.path().c_str()) {}
    fs::path User() const { return dir_ / "user.reg"; }
    fs::path Machine() const { return dir_ / "machine.reg"; }
    const fs::path& Dir() const { return dir_.path(); }

private:
    // Must be declared before env_: members are built in this order, so the directory exists when
    // env_ takes its path. On destruction the variable is restored first and the directory goes
    // last.
    test::TempDir dir_;
    EnvGuard env_;
};

}  // namespace

// Compares the whole file byte for byte. Creating a deep key gives each ancestor a section of its
// own, and values stand in the order they were set, so the default value comes last here.
TEST_F(Hive, WritesTheExportFormat) {
    const std::string key = "Software\\Corvane Entertainment\\Lanthorn II KWE";
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, key, "InstallPath", "C:\\Games\\\"Lanthorn II\""), ERROR_SUCCESS);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // Little-endian bytes: 00 10 00 00 is 0x1000, which the file must show as dword:00001000.
    const BYTE number[] = {0x00, 0x10, 0x00, 0x00};
    const BYTE binary[] = {0x00, 0x01, 0xff};
    // Five bytes with the NUL the literal adds, as sizeof counts them: "a", "b" and the empty
    // string that ends the list. They appear as 61,00,62,00,00.
    const char multi[] = "a\0b\0";
    ASSERT_EQ(RegSetValueExA(k, "Count", 0, REG_DWORD, number, 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Blob", 0, REG_BINARY, binary, 3), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "List", 0, REG_MULTI_SZ, (const BYTE*)multi, sizeof multi), ERROR_SUCCESS);
    // The empty name is the key's default value, written as @ in the file. The size of 8 is seven
    // letters and the NUL.
    ASSERT_EQ(RegSetValueExA(k, "", 0, REG_SZ, (const BYTE*)"default", 8), ERROR_SUCCESS);
    RegCloseKey(k);

    EXPECT_EQ(Text(User()),
              "REGEDIT4\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\Software]\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\Software\\Corvane Entertainment]\r\n"
              "\r\n"
              "[HKEY_CURRENT_USER\\Software\\Corvane Entertainment\\Lanthorn II KWE]\r\n"
              "\"InstallPath\"=\"C:\\\\Games\\\\\\\"Lanthorn II\\\"\"\r\n"
              "\"Count\"=dword:00001000\r\n"
              "\"Blob\"=hex:00,01,ff\r\n"
              "\"List\"=hex(7):61,00,62,00,00\r\n"
              "@=\"default\"\r\n"
              "\r\n");
    // Only the hive that was written gets a file; a write for the user must not create the machine
    // hive.
    EXPECT_FALSE(fs::exists(Machine()));
    EXPECT_EQ(Mode(User()), 0600u);
    EXPECT_EQ(Mode(Dir() / "user.reg.lock"), 0600u);
}

// Formats one value in memory, checks its exact line, then parses the text again and expects the
// same type and bytes. A REG_SZ is quoted only if its single NUL is at the end and it has no line
// break; otherwise hex(1) keeps the bytes. A dword that is not 4 bytes long likewise falls back to
// hex(4).
TEST_F(Hive, EachValueTakesTheFormThatKeepsItsBytes) {
    struct Case {
        const char* what;
        DWORD type;
        // The stored bytes in full: nothing is added, so a case without Str() really has no
        // closing NUL unless it spells one out.
        std::string data;
        const char* line;  // as written after "v"=
    } cases[] = {
        {"plain text", REG_SZ, Str("abc"), "\"abc\""},
        {"quotes and backslashes", REG_SZ, Str("a\"b\\c\\"), "\"a\\\"b\\\\c\\\\\""},
        {"tab and bytes beyond ASCII", REG_SZ, Str("\t\xe9\xff\x81"), "\"\t\xe9\xff\x81\""},
        {"text without its NUL", REG_SZ, "ab", "hex(1):61,62"},
        {"text with a NUL inside", REG_SZ, std::string("a\0b\0", 4), "hex(1):61,00,62,00"},
        {"text with a line break", REG_SZ, Str("a\r\nb"), "hex(1):61,0d,0a,62,00"},
        {"no bytes at all", REG_SZ, "", "hex(1):"},
        {"dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4), "dword:12345678"},
        {"dword of 3 bytes", REG_DWORD, "abc", "hex(4):61,62,63"},
        {"empty binary", REG_BINARY, "", "hex:"},
        {"binary with trailing NULs", REG_BINARY, std::string("\0\xff\0\0", 4), "hex:00,ff,00,00"},
        {"multi-string", REG_MULTI_SZ, std::string("x\0\0", 3), "hex(7):78,00,00"},
        {"other type", 0x12345, "z", "hex(12345):7a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reg::HiveData data;
        reg::Key& key = data.Ensure("K", nullptr);
        key.Set("v", c.type, {c.data.begin(), c.data.end()});
        std::string text = reg::Format(data, reg::kCurrentUser);
        EXPECT_EQ(text, "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"v\"=" + std::string(c.line) + "\r\n\r\n");

        reg::HiveData back;
        // A line no parser would report, so the failure message shows whether the parser set it.
        int line = -1;
        std::string reason;
        ASSERT_TRUE(reg::Parse(text, reg::kCurrentUser, back, &line, &reason)) << reason << " at line " << line;
        reg::Key* k = back.Find("K");
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(k->values.size(), 1u);
        EXPECT_EQ(k->values[0].type, c.type);
        EXPECT_EQ(std::string(k->values[0].data.begin(), k->values[0].data.end()), c.data);
    }
}

TEST_F(Hive, LongDataWrapsAndRoundTripsThroughTheApi) {
    std::string big;
    // Since 7 and 256 share no factor, the low bytes run through all 256 values before they
    // repeat, so NULs, quotes and backslashes are all among them.
    for (int i = 0; i < 1000; ++i) big += static_cast<char>(i * 7);
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Big", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Data", 0, REG_BINARY, (const BYTE*)big.data(), (DWORD)big.size()), ERROR_SUCCESS);
    RegCloseKey(k);

    std::string text = Text(User());
    size_t start = 0, continued = 0;
    while (start < text.size()) {
        // A line end must be found for every line, the last one included, so a file that stops in
        // the middle of a line fails here.
        size_t end = text.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        // The limit counts the continuing backslash but not the line end.
        EXPECT_LE(end - start, 80u);
        if (end > start && text[end - 1] == '\\') ++continued;
        start = end + 2;
    }
    // At three characters a byte, 1000 bytes need about 3000 characters, so at least 37 lines of
    // 80. The loose bound leaves the exact place of the breaks open.
    EXPECT_GT(continued, 10u);
    Read r = Get(HKEY_CURRENT_USER, "Big", "Data");
    ASSERT_EQ(r.error, ERROR_SUCCESS);
    EXPECT_EQ(r.data, big);
}

TEST_F(Hive, ReadsHandWrittenFiles) {
    // What a person may write: LF line ends, comments, blanks, a byte order
    // mark, loose spacing, short dwords, missing parent sections, repeated
    // sections, and the removal forms of an import file.
    test::WriteAll(User(),
                   "\xEF\xBB\xBFREGEDIT4\n"
                   "; a comment\n"
                   "\n"
                   "[HKEY_CURRENT_USER\\Software\\Deep\\Key]\n"
                   "  \"Text\" = \"a \\\"quoted\\\" word\"\n"
                   "\"Short\"=dword:1f\n"
                   "\"List\"=HEX(7):61, 00,\\\n"
                   "      00\n"
                   "\"Gone\"=\"soon\"\n"
                   "\"Gone\"=-\n"
                   "\"Twice\"=\"first\"\n"
                   "[hkey_current_user\\software\\DEEP\\key]\n"
                   "\"twice\"=\"second\"\n"
                   "[HKEY_CURRENT_USER\\Software\\Doomed\\Child]\n"
                   "\"x\"=\"y\"\n"
                   "[-HKEY_CURRENT_USER\\Software\\Doomed]\n"
                   "[HKEY_CURRENT_USER]\n"
                   "@=\"root default\"\n");
    const std::string key = "Software\\Deep\\Key";
    EXPECT_EQ(Get(HKEY_CURRENT_USER, key, "Text").data, Str("a \"quoted\" word"));
    // A short dword is filled with zeros at the high end: 1f is 0x0000001f, stored as 1f 00 00 00.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, key, "Short").data, std::string("\x1f\0\0\0", 4));
    Read list = Get(HKEY_CURRENT_USER, key, "List");
    EXPECT_EQ(list.type, (DWORD)REG_MULTI_SZ);
    // The value is split over two lines and has spaces after its commas; neither may add or lose a
    // byte.
    EXPECT_EQ(list.data, std::string("a\0\0", 3));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, key, "Gone").error, ERROR_FILE_NOT_FOUND);
    // The second section names the same key in another case, so its value replaces the first one
    // instead of standing beside it.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, key, "Twice").data, Str("second"));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Deep", "x").error, ERROR_FILE_NOT_FOUND);  // the parent exists
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Doomed", "x").error, ERROR_FILE_NOT_FOUND);
    // The removal names only the parent, yet the child section read just before it goes too.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Doomed\\Child", "x").error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "", "").data, Str("root default"));

    // A write keeps every value, in the file's own spelling of each name.
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "SOFTWARE\\deep\\KEY\\New", "n", "v"), ERROR_SUCCESS);
    std::string text = Text(User());
    // Existing parts of the path keep the file's spelling although the write used another; only
    // the new last part takes the caller's.
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Deep\\Key\\New]\r\n\"n\"=\"v\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\"Twice\"=\"second\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER]\r\n@=\"root default\"\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Doomed"), std::string::npos);
    // Comments are not part of the parsed hive, so the first write drops them from a hand-written
    // file.
    EXPECT_EQ(text.find("comment"), std::string::npos);
}

TEST_F(Hive, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\MiXed", "ValName", "1"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "SOFTWARE\\mixed\\Sub", "x", "2"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "software\\MIXED", "VALNAME", "3"), ERROR_SUCCESS);
    // The third write changed the data to "3" under the names as first spelled, and Sub was filed
    // under MiXed, although both calls wrote the path differently.
    EXPECT_EQ(Text(User()),
              "REGEDIT4\r\n\r\n"
              "[HKEY_CURRENT_USER\\Software]\r\n\r\n"
              "[HKEY_CURRENT_USER\\Software\\MiXed]\r\n\"ValName\"=\"3\"\r\n\r\n"
              "[HKEY_CURRENT_USER\\Software\\MiXed\\Sub]\r\n\"x\"=\"2\"\r\n\r\n");
    // Subkeys follow their parent directly, sorted without regard to case.
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\Mixed Up", "y", "4"), ERROR_SUCCESS);
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Software\\apple", "z", "5"), ERROR_SUCCESS);
    std::string text = Text(User());
    // Two naive orders would fail here. Plain byte order puts capitals first, so MiXed would come
    // before apple. Comparing whole paths as text would put "Mixed Up" before "MiXed\Sub", because
    // a space sorts below a backslash, and so part a key from its subkey.
    size_t apple = text.find("\\apple]"), mixed = text.find("\\MiXed]"), sub = text.find("\\MiXed\\Sub]"),
           up = text.find("\\Mixed Up]");
    EXPECT_LT(apple, mixed);
    EXPECT_LT(mixed, sub);
    EXPECT_LT(sub, up);
}

// Names are written on one line of the file, so a CR or LF in a key or value name is refused
// before it can break the format. A tab does no harm and is accepted.
TEST_F(Hive, NamesTheFileCannotHoldAreRefused) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Line\nBreak", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "Line\rBreak", 0, REG_SZ, (const BYTE*)"", 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "Tab\tis fine", 0, REG_SZ, (const BYTE*)"", 1), ERROR_SUCCESS);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "", "tab\tIS FINE").error, ERROR_SUCCESS);
}

// Each text is checked twice: parsed directly, for the line and reason reported, then as the user
// hive, where each call must fail with kCorrupt and leave the bytes as they were. Treating a bad
// file as empty would lose its contents at the next write.
TEST_F(Hive, UnparsableHiveIsNeverOverwritten) {
    struct Case {
        const char* what;
        const char* text;
        int line;
    } cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\A]\r\n", 1},
        {"other header", "Windows Registry Editor Version 4.00\r\n", 1},
        {"whitespace only", "\r\n", 1},
        {"other hive's key", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", 3},
        {"a root that only starts alike", "REGEDIT4\r\n[HKEY_CURRENT_USERS\\A]\r\n", 2},
        {"value before any key", "REGEDIT4\r\n\"x\"=\"y\"\r\n", 2},
        {"single backslash", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"p\"=\"C:\\Games\"\r\n", 3},
        {"open quote", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"p\"=\"abc\r\n", 3},
        {"text after a quote", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"p\"=\"abc\" x\r\n", 3},
        {"bad dword", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"d\"=dword:123456789\r\n", 3},
        {"bad hex byte", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,1g\r\n", 3},
        {"hex byte of 3 digits", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:100\r\n", 3},
        {"trailing comma", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,\r\n", 3},
        {"continued past the end", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,\\", 3},
        {"bad byte on a continued line: that line",
         "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=hex:01,\\\r\n  02,\\\r\n  1g\r\n", 5},
        {"unknown form", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"b\"=qword:1\r\n", 3},
        {"stray line", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\nhello\r\n", 3},
        {"unclosed key", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A\r\n", 2},
        {"root removal", "REGEDIT4\r\n[-HKEY_CURRENT_USER]\r\n", 2},
        {"leading backslash in a key", "REGEDIT4\r\n[HKEY_CURRENT_USER\\\\A]\r\n", 2},
        {"control character", "REGEDIT4\r\n[HKEY_CURRENT_USER\\A\x01]\r\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteAll(User(), c.text);
        reg::HiveData data;
        int line = -1;
        std::string reason;
        EXPECT_FALSE(reg::Parse(c.text, reg::kCurrentUser, data, &line, &reason));
        EXPECT_EQ(line, c.line) << reason;
        EXPECT_FALSE(reason.empty());

        HKEY k = nullptr;
        // Most of the texts do name key A, but nothing read before the bad line may be served.
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &k), kCorrupt);
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "B", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), kCorrupt);
        EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_SZ, (const BYTE*)"", 1), kCorrupt);
        // With no buffer the call asks only for the size, and even that must report the damage.
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(HKEY_CURRENT_USER, "v", nullptr, nullptr, nullptr, &size), kCorrupt);
        // Cleared first so that the code read below can only come from this call.
        SetLastError(0);
        EXPECT_FALSE(QRegWriteString("Key", "Value", 0, "text"));
        EXPECT_EQ(GetLastError(), (DWORD)kCorrupt);
        EXPECT_EQ(Text(User()), c.text);
        // The refused writes must not leave a temporary file beside the hive either.
        EXPECT_TRUE(Leftovers(Dir()).empty());
    }

    // Reads still fall back to an intact machine hive.
    ASSERT_TRUE(QRegWriteString("Key", "Value", QREG_LOCAL_MACHINE, "machine"));
    char buffer[16];
    // The user hive still holds the last bad text. With flags 0 its error does not stop the
    // search, so the value comes from the machine hive.
    ASSERT_TRUE(QRegReadString("Key", "Value", 0, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "machine");
    SetLastError(0);
    // QREG_USER_ONLY rules out the machine hive, so the user hive's own error reaches the caller
    // instead of being covered by the fallback.
    EXPECT_FALSE(QRegReadString("Key", "Value", QREG_USER_ONLY, buffer, sizeof buffer));
    EXPECT_EQ(GetLastError(), (DWORD)kCorrupt);
}

// A hive without a file behaves as one without values: reads report ERROR_FILE_NOT_FOUND, not a
// failure to open the file, and a flush succeeds.
TEST_F(Hive, MissingHiveIsEmptyAndReadsCreateNothing) {
    char buffer[8];
    SetLastError(0);
    EXPECT_FALSE(QRegReadString("Key", "Value", 0, buffer, sizeof buffer));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    // Refused arguments touch nothing either.
    EXPECT_FALSE(QRegWriteString("Key", "", 0, "x"));
    // The directory must be quite empty, so none of these calls may leave even a lock file behind.
    EXPECT_TRUE(fs::is_empty(Dir()));
}

TEST_F(Hive, CreatingAKeyCreatesTheHiveAndItsDirectories) {
    // Neither level exists yet, so the write has to create both.
    fs::path deeper = Dir() / "a" / "b";
    // Replaces the fixture's setting for this test; on leaving, the fixture's directory is in
    // force again.
    EnvGuard env("QUARRY_REGISTRY_DIR", deeper.c_str());
    ASSERT_TRUE(QRegWriteValue("Key", "Value", QREG_LOCAL_MACHINE, 7));
    EXPECT_EQ(Mode(Dir() / "a"), 0700u);
    EXPECT_EQ(Mode(deeper), 0700u);
    // The machine hive is readable by everyone, unlike the user hive with its 0600, while the new
    // directories above it are private.
    EXPECT_EQ(Mode(deeper / "machine.reg"), 0644u);
    EXPECT_FALSE(fs::exists(deeper / "user.reg"));

    // An existing hive keeps the mode it was given.
    chmod((deeper / "machine.reg").c_str(), 0640);
    ASSERT_TRUE(QRegWriteValue("Key", "Value", QREG_LOCAL_MACHINE, 8));
    // A write puts a new file in the old one's place, so the mode has to be carried over;
    // otherwise this would be 0644 again.
    EXPECT_EQ(Mode(deeper / "machine.reg"), 0640u);

    // A directory in the way is an error, not a crash.
    test::WriteAll(Dir() / "file", "x");
    // The path goes through a regular file, so the directory cannot be created. Only failure with
    // some error code is required, not a particular code.
    EnvGuard blocked("QUARRY_REGISTRY_DIR", (Dir() / "file" / "sub").c_str());
    SetLastError(0);
    EXPECT_FALSE(QRegWriteValue("Key", "Value", 0, 1));
    EXPECT_NE(GetLastError(), 0u);
}

TEST(HivePlace, DefaultPlaces) {
    test::TempDir home;
    // This test does not use the fixture. The variable has to be unset because it overrides the
    // default places, as the last block shows.
    EnvGuard noDir("QUARRY_REGISTRY_DIR", nullptr);
    // Keeps the real write below inside the temporary directory and away from the home of whoever
    // runs the tests.
    EnvGuard homeVar("HOME", home.path().c_str());
    {
        EnvGuard xdg("XDG_CONFIG_HOME", (home.path() / "config").c_str());
        EXPECT_EQ(reg::HivePlace(reg::kCurrentUser).file, (home.path() / "config/corvane/user.reg").string());
        // A real write there: the per-user directories are private.
        ASSERT_TRUE(QRegWriteString("Key", "Value", 0, "here"));
        // The base directory did not exist either, so it is created by the write and must be
        // private too, not only the directory below it.
        EXPECT_EQ(Mode(home.path() / "config"), 0700u);
        EXPECT_EQ(Mode(home.path() / "config/corvane"), 0700u);
        EXPECT_EQ(Mode(home.path() / "config/corvane/user.reg"), 0600u);
        char buffer[8];
        ASSERT_TRUE(QRegReadString("Key", "Value", QREG_USER_ONLY, buffer, sizeof buffer));
        EXPECT_STREQ(buffer, "here");
    }
    {
        EnvGuard xdg("XDG_CONFIG_HOME", nullptr);
        // Without XDG_CONFIG_HOME the place is .config below HOME.
        EXPECT_EQ(reg::HivePlace(reg::kCurrentUser).file, (home.path() / ".config/corvane/user.reg").string());
    }
    {
        EnvGuard xdg("XDG_CONFIG_HOME", "relative/config");  // ignored, as the base directory rules ask
        EXPECT_EQ(reg::HivePlace(reg::kCurrentUser).file, (home.path() / ".config/corvane/user.reg").string());
    }
    // Only the name is checked here; nothing is written to the system directory.
    EXPECT_EQ(reg::HivePlace(reg::kLocalMachine).file, "/etc/corvane/machine.reg");
    EXPECT_FALSE(reg::HivePlace(reg::kLocalMachine).perUser);
    {
        EnvGuard dir("QUARRY_REGISTRY_DIR", "/some/where/");
        // The trailing slash of the variable must not be doubled in the result.
        EXPECT_EQ(reg::HivePlace(reg::kCurrentUser).file, "/some/where/user.reg");
        EXPECT_EQ(reg::HivePlace(reg::kLocalMachine).file, "/some/where/machine.reg");
    }
}

namespace {

// UTF-8 text (ASCII and two-byte sequences) as UTF-16LE.
std::string Utf16Le(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned c = static_cast<unsigned char>(text[i]);
        // The top bits 110 mark the first of two bytes: C3 A9 gives 3 << 6 | 29 hex = E9. The
        // index moves on inside the expression so that the second byte is not converted again.
        // Longer sequences are not handled and must not be passed in.
        if ((c >> 5) == 6 && i + 1 < text.size()) c = (c & 0x1F) << 6 | (static_cast<unsigned char>(text[++i]) & 0x3F);
        // Low byte first. With at most two bytes of input a character stays below 800 hex, so one
        // unit holds it and no surrogates are needed.
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

}  // namespace

// Both headers of export files, in each encoding they come in: what today's
// regedit exports ("Windows Registry Editor Version 5.00", UTF-16LE with a byte
// order mark), the same from an editor in UTF-8 with or without a mark, and
// REGEDIT4. Each is read, and a write keeps its header and encoding.
TEST_F(Hive, ReadsAndKeepsEachHeaderAndEncoding) {
    const std::string kVersion5 = "Windows Registry Editor Version 5.00";
    const std::string kMark8 = "\xEF\xBB\xBF", kMark16 = "\xFF\xFE";
    struct Case {
        const char* what;
        // Separate from the encoding of the file: a version 5 hive in UTF-8 still holds UTF-16LE
        // bytes inside its hex(7) values.
        bool version5;
        std::string mark;  // "" (UTF-8), kMark8 or kMark16 (UTF-16LE)
    };
    const Case kCases[] = {
        {"REGEDIT4", false, ""},
        {"REGEDIT4 with a UTF-8 mark", false, kMark8},
        {"version 5 in UTF-16LE, as regedit exports", true, kMark16},
        {"version 5 in UTF-8", true, ""},
        {"version 5 in UTF-8 with a mark", true, kMark8},
    };
    const std::string key = "Software\\Corvane Entertainment\\Lanthorn II KWE";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // In the version 5 form a hex(7) list is UTF-16LE text.
        const std::string list = c.version5 ? "hex(7):61,00,00,00,e9,00,00,00,00,00" : "hex(7):61,00,c3,a9,00,00";
        // Every ancestor has its section, as in an export, so a rewrite gives
        // back these very lines.
        const std::string text =
            std::string(c.version5 ? kVersion5 : "REGEDIT4") +
            "\r\n\r\n[HKEY_CURRENT_USER\\Software]\r\n\r\n"
            "[HKEY_CURRENT_USER\\Software\\Corvane Entertainment]\r\n\r\n[HKEY_CURRENT_USER\\" +
            key + "]\r\n\"InstallPath\"=\"C:\\\\Games\\\\Lanthorn II\"\r\n\"Caf\xC3\xA9\"=\"cr\xC3\xA8me\"\r\n" +
            "\"List\"=" + list + "\r\n\r\n";
        const bool wide = c.mark == kMark16;
        test::WriteAll(User(), c.mark + (wide ? Utf16Le(text) : text));

        EXPECT_EQ(Get(HKEY_CURRENT_USER, key, "InstallPath").data, Str("C:\\Games\\Lanthorn II"));
        EXPECT_EQ(Get(HKEY_CURRENT_USER, key, "Caf\xC3\xA9").data, Str("cr\xC3\xA8me"));
        Read multi = Get(HKEY_CURRENT_USER, key, "List");
        EXPECT_EQ(multi.type, (DWORD)REG_MULTI_SZ);
        // Callers see the same UTF-8 bytes whichever form the file uses: e9,00 in a version 5 list
        // and c3,a9 in a REGEDIT4 list both arrive as C3 A9.
        EXPECT_EQ(multi.data, std::string("a\0\xC3\xA9\0\0", 6));

        // A write keeps the form: the same bytes plus the new line.
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, key, "Version", "1.07"), ERROR_SUCCESS);
        std::string expected = text;
        // The text ends with a blank line, so two characters before its end is the place right
        // after the last value, where a new value belongs.
        expected.insert(expected.size() - 2, "\"Version\"=\"1.07\"\r\n");
        EXPECT_EQ(Text(User()), c.mark + (wide ? Utf16Le(expected) : expected));
        // The list was decoded for the read and encoded again by the write, so reading it once
        // more shows that the two steps undo each other.
        EXPECT_EQ(Get(HKEY_CURRENT_USER, key, "List").data, multi.data);
    }

    // A new hive is REGEDIT4 in UTF-8.
    fs::remove(User());
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "K", "v", "x"), ERROR_SUCCESS);
    EXPECT_EQ(Text(User()), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n\"v\"=\"x\"\r\n\r\n");
}

TEST_F(Hive, AVersion5HiveThatCannotBeReadIsLeftAlone) {
    // Valid by itself, so each case below is refused only for what is added to it.
    const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n";
    // The first adds the unit D800, which opens a pair, followed by a plain 0041. The second adds
    // one stray byte. The third is 3 bytes where units take 2. The last is DC00, the second half
    // of a pair, without its first.
    const std::string kCases[] = {
        "\xFF\xFE" + Utf16Le(header) + std::string("\x00\xD8\x41\x00", 4),  // a lone surrogate
        "\xFF\xFE" + Utf16Le(header) + "x",                                 // an odd number of bytes
        header + "\"List\"=hex(7):61,00,00\r\n",                            // UTF-16 text of odd length
        header + "\"Text\"=hex(1):00,dc,00,00\r\n",                         // a lone surrogate in a text
    };
    for (const std::string& bytes : kCases) {
        test::WriteAll(User(), bytes);
        EXPECT_EQ(SetString(HKEY_CURRENT_USER, "A", "v", "x"), kCorrupt);
        EXPECT_EQ(Text(User()), bytes);
    }
}

// A handle does not keep its key alive: when the file no longer has the key, each use must say so,
// and none may bring the key back.
TEST_F(Hive, HandleOfARemovedKey) {
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Doomed\\Child", "v", "x"), ERROR_SUCCESS);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Doomed", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
    // Another program removes the key from the file.
    test::WriteAll(User(), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Other]\r\n");
    DWORD size = 0;
    // ERROR_KEY_DELETED tells the caller that the key itself is gone; ERROR_FILE_NOT_FOUND would
    // read as a missing value in a key that still exists.
    EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExA(k, "v", 0, REG_SZ, (const BYTE*)"", 1), ERROR_KEY_DELETED);
    HKEY child = nullptr;
    EXPECT_EQ(RegOpenKeyExA(k, "Child", 0, KEY_READ, &child), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExA(k, "New", 0, nullptr, 0, KEY_WRITE, nullptr, &child, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(RegFlushKey(k), ERROR_KEY_DELETED);
    // Closing must still succeed, since the handle belongs to the caller whatever became of the
    // key.
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(Text(User()), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Other]\r\n");
}

namespace {

// Runs `body` in a child process and returns its exit status (or 128 + the
// signal that ended it).
template <typename F>
int InChild(F body) {
    // The child gets a copy of unwritten stdio buffers and could print them a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // Leaves without running exit handlers or static destructors, which are the parent's
        // business.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Keeps death by a signal apart from an ordinary exit: SIGKILL gives 128 + 9 = 137, while the
    // bodies here exit with 90 at most.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Has to be set before CrashHook is installed, because the hook passes it to strcmp unchecked.
// Only the child sets it, in its own copy of the memory.
const char* g_crashAt = nullptr;

void CrashHook(const char* point) {
    // SIGKILL cannot be caught, so no cleanup of the writer runs and the files stay just as they
    // were at this point.
    if (std::strcmp(point, g_crashAt) == 0) raise(SIGKILL);
}

}  // namespace

// Kills a writer at three points of a write. Up to the rename the old hive must remain byte for
// byte; after it the new one must be complete. In both cases the file must parse and the untouched
// value must survive.
TEST_F(Hive, CrashLeavesTheOldHiveOrTheNew) {
    struct Case {
        const char* point;
        // Whether a write that dies at this point has already taken effect for readers.
        bool landed;
    } cases[] = {{"temp-half", false}, {"temp-synced", false}, {"renamed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Key", "Value", "old"), ERROR_SUCCESS);
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Key", "Other", "kept"), ERROR_SUCCESS);
        std::string before = Text(User());

        int status = InChild([&] {
            g_crashAt = c.point;
            // Installed only in the child, so the parent's own writes in this loop run
            // undisturbed.
            reg::SetWriteHook(CrashHook);
            SetString(HKEY_CURRENT_USER, "Key", "Value", std::string(5000, 'n'));
            _exit(3);  // the write ended without passing the point
        });
        EXPECT_EQ(status, 128 + SIGKILL);

        reg::HiveData data;
        std::string reason;
        ASSERT_TRUE(reg::Parse(Text(User()), reg::kCurrentUser, data, nullptr, &reason)) << reason;
        Read value = Get(HKEY_CURRENT_USER, "Key", "Value");
        EXPECT_EQ(value.data, c.landed ? Str(std::string(5000, 'n').c_str()) : Str("old"));
        EXPECT_EQ(Get(HKEY_CURRENT_USER, "Key", "Other").data, Str("kept"));
        if (!c.landed) {
            EXPECT_EQ(Text(User()), before);
        }

        // A temporary file the dead writer left is swept by the next writer.
        EXPECT_EQ(Leftovers(Dir()).size(), c.landed ? 0u : 1u);
        ASSERT_EQ(SetString(HKEY_CURRENT_USER, "Key", "After", "crash"), ERROR_SUCCESS);
        EXPECT_TRUE(Leftovers(Dir()).empty());
    }
}

// A write replaces the whole file, so a writer that started from an old copy would erase what
// others had added. Every value has a name of its own, which makes such a loss show up as a
// missing value.
TEST_F(Hive, ConcurrentProcessesAllLand) {
    const int kWriters = 3, kValues = 120;
    std::vector<pid_t> children;
    fflush(nullptr);
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            // Failures are counted and passed on as the exit status, because a failed check inside
            // the child would not reach the parent's test result.
            int failures = 0;
            for (int i = 0; i < kValues; ++i) {
                std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                // One shared key, and keys of each writer's own.
                if (SetString(HKEY_CURRENT_USER, "Shared", name.c_str(), name) != ERROR_SUCCESS) ++failures;
                // Another key but the same file, so these writes compete with the shared ones.
                // With every tenth value, each writer stores 12 of them.
                if (i % 10 == 0 && !QRegWriteValue(("Writer" + std::to_string(w)).c_str(), name.c_str(), 0, i))
                    ++failures;
            }
            _exit(failures ? 1 : 0);
        }
        children.push_back(pid);
    }
    // A reader meanwhile only ever sees whole hives.
    pid_t reader = fork();
    if (reader == 0) {
        int bad = 0;
        for (int i = 0; i < 300; ++i) {
            DWORD size = 0;
            // No one sets this value, so not found is the one right answer, also before the hive
            // exists. A half-written file would give kCorrupt instead.
            LONG r = RegQueryValueExA(HKEY_CURRENT_USER, "none", nullptr, nullptr, nullptr, &size);
            if (r != ERROR_FILE_NOT_FOUND) ++bad;
        }
        _exit(bad ? 1 : 0);
    }
    children.push_back(reader);
    for (pid_t pid : children) {
        int status = 0;
        // All children must have ended before the values are checked, or a write could still be
        // under way.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            ASSERT_EQ(Get(HKEY_CURRENT_USER, "Shared", name.c_str()).data, Str(name.c_str())) << name;
            uint32_t number = 0;
            if (i % 10 == 0) {
                ASSERT_TRUE(QRegReadValue(("Writer" + std::to_string(w)).c_str(), name.c_str(), 0, &number));
                EXPECT_EQ(number, (uint32_t)i);
            }
        }
    }
    EXPECT_TRUE(Leftovers(Dir()).empty());
}

// Threads share one process and whatever the registry keeps in its memory, so keeping processes
// apart is not enough: writes from threads must exclude each other too.
TEST_F(Hive, ConcurrentThreadsAllLand) {
    const int kThreads = 4, kValues = 50;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread touches only its own element, so no lock is
    // needed for the counts.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // The number is captured by value, since the loop changes it while the threads start. The
        // reference to failures holds because the threads are joined before it goes away.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < kValues; ++i) {
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                if (!QRegWriteString("Threads", name.c_str(), 0, name.c_str())) ++failures[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        for (int i = 0; i < kValues; ++i) {
            std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
            char buffer[16];
            ASSERT_TRUE(QRegReadString("Threads", name.c_str(), 0, buffer, sizeof buffer)) << name;
            EXPECT_EQ(std::string(buffer), name);
        }
    }
}

TEST_F(Hive, UnwritableMachineHiveFailsWithAccessDenied) {
    ASSERT_TRUE(QRegWriteString("Key", "Value", QREG_LOCAL_MACHINE, "machine"));
    ASSERT_TRUE(QRegWriteString("Key", "Value", 0, "user"));
    // The child may run as another user, who could not read a user hive with mode 0600.
    chmod(User().c_str(), 0644);
    std::string before = Text(Machine());

    // As a user who may read the hives but not write their directory (root
    // may write anywhere, so the child gives its rights up first).
    int status = InChild([&] {
        if (geteuid() == 0) {
            // The group goes first: once the user is changed, the process no longer has the right
            // to change its group. Status 90 stands apart from the check results, which reach 15
            // at most.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        } else {
            // This changes the real directory, not a copy of the child's, so the parent has to
            // undo it afterwards.
            chmod(Dir().c_str(), 0555);
        }
        // One bit for each check, so the exit status tells which ones failed: 5 would mean the key
        // creation (1) and QRegWriteString (4).
        int bad = 0;
        HKEY k = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "New", 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) !=
            ERROR_ACCESS_DENIED)
            bad |= 1;
        if (RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ, (const BYTE*)"", 1) != ERROR_ACCESS_DENIED) bad |= 2;
        SetLastError(0);
        if (QRegWriteString("Key", "Value", QREG_LOCAL_MACHINE, "changed") || GetLastError() != ERROR_ACCESS_DENIED)
            bad |= 4;
        char buffer[16];
        // Reading must go on working without the right to write in the directory.
        if (!QRegReadString("Key", "Value", QREG_LOCAL_MACHINE, buffer, sizeof buffer) ||
            std::strcmp(buffer, "machine") != 0)
            bad |= 8;
        _exit(bad);
    });
    // Needed so that the temporary directory can be emptied and removed at the end of the test.
    chmod(Dir().c_str(), 0755);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Text(Machine()), before);
}

namespace {

// Moves the file's times a second back, as if it had been written a while ago:
// a parse of it is then kept.
void Age(const fs::path& path) {
    struct stat st;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec -= 1;
    times[1].tv_sec -= 1;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Rewrites the file's bytes in place: the same inode, possibly the same size.
void EditInPlace(const fs::path& path, const std::string& text) {
    // Mode "r+b" opens the existing file without emptying it, so its inode stays; a missing file
    // is an error and is not created.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fflush(f), 0);
    // Cuts off the rest of the old text when the new one is shorter, as with the broken hive
    // below.
    ASSERT_EQ(ftruncate(fileno(f), static_cast<off_t>(text.size())), 0);
    std::fclose(f);
}

// Has the very form a write produces, so values of equal length give files of equal size: "one",
// "two" and "six", then "seven" and "eight".
std::string HiveText(const char* value) {
    return std::string("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"") + value + "\"\r\n\r\n";
}

}  // namespace

// A parse may be reused only while the file is unchanged. The steps take away one sign of change
// after another: first a new inode of the same size, then the same inode and size, then perhaps
// even the same time.
TEST_F(Hive, AKeptHiveFollowsEveryChangeOfItsFile) {
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "A", "v", "one"), ERROR_SUCCESS);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("one"));
    Age(User());
    // Read twice after ageing: the first read may keep its parse and the second may be answered
    // from it.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("one"));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("one"));

    // Another file renamed into place, of the same size.
    test::WriteAll(Dir() / "other.reg", HiveText("two"));
    fs::rename(Dir() / "other.reg", User());
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("two"));
    // Without this step the parse of the renamed file would be too fresh to be kept, and the edit
    // below would not meet a kept one.
    Age(User());
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("two"));

    // The same file edited in place, with the same size and with another.
    EditInPlace(User(), HiveText("six"));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("six"));
    EditInPlace(User(), HiveText("seven"));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("seven"));
    // Edited again at once, in the same step of the file's clock: still seen.
    EditInPlace(User(), HiveText("eight"));
    // Size, inode and perhaps the time all match the previous file, so file data alone could not
    // show the change. This works only because a parse of a file written just now is not kept.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("eight"));

    // Our own write is kept as written; a later edit that breaks the file is
    // seen, and the broken file is left alone.
    Age(User());
    ASSERT_EQ(SetString(HKEY_CURRENT_USER, "A", "w", "mine"), ERROR_SUCCESS);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "w").data, Str("mine"));
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").data, Str("eight"));
    Age(User());
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "w").data, Str("mine"));
    const std::string broken = "REGEDIT4\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"open\r\n";
    EditInPlace(User(), broken);
    // The good parse from before must not hide the damage.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").error, kCorrupt);
    EXPECT_EQ(SetString(HKEY_CURRENT_USER, "A", "v", "x"), kCorrupt);
    Age(User());
    // Checked again once the file is old enough for its result to be kept: the error must persist
    // and not turn into an empty hive.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").error, kCorrupt);
    EXPECT_EQ(Text(User()), broken);

    // A hive that goes away is empty again.
    fs::remove(User());
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "A", "v").error, ERROR_FILE_NOT_FOUND);
}

TEST_F(Hive, ValuesAreFoundByNameWithoutRegardToCaseAmongMany) {
    std::string text = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Many]\r\n";
    for (int i = 0; i < 16000; ++i)
        text += "\"Value" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\r\n";
    test::WriteAll(User(), text);
    // Lets the lookups below share one kept parse of the large file.
    Age(User());
    // The first value, an early one, the last and one from the middle.
    for (int i : {0, 7, 15999, 8123}) {
        const std::string name = "vALUE" + std::to_string(i);
        const Read r = Get(HKEY_CURRENT_USER, "many", name.c_str());
        ASSERT_EQ(r.error, ERROR_SUCCESS) << name;
        EXPECT_EQ(r.type, static_cast<DWORD>(REG_DWORD));
        // The lowest byte comes first, so for numbers below 10 it is the whole value: 8123 gives
        // 3.
        EXPECT_EQ(static_cast<unsigned char>(r.data[0]), i % 10);
    }
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Many", "Value16000").error, ERROR_FILE_NOT_FOUND);

    // Removed and set again, a value moves to the end under its new spelling;
    // the others keep their places and stay found.
    reg::HiveData data;
    // Starts as a, b, c. "B"=- removes b, "C" replaces the data of c in place under its old
    // spelling, and the last line adds B at the end: a, c, B.
    ASSERT_TRUE(
        reg::Parse("REGEDIT4\r\n[HKEY_CURRENT_USER\\K]\r\n\"a\"=\"1\"\r\n\"b\"=\"2\"\r\n\"c\"=\"3\"\r\n"
                   "\"B\"=-\r\n\"C\"=\"4\"\r\n\"B\"=\"5\"\r\n",
                   reg::kCurrentUser, data, nullptr, nullptr));
    reg::Key* k = data.Find("k");
    ASSERT_NE(k, nullptr);
    std::vector<std::string> names;
    for (const reg::Value& v : k->values) names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "B"}));
    ASSERT_NE(k->Find("b"), nullptr);
    // The text in the file has no NUL; the parser adds it to the stored data.
    EXPECT_EQ(k->Find("b")->data, (std::vector<unsigned char>{'5', 0}));
    EXPECT_EQ(k->Find("c")->data, (std::vector<unsigned char>{'4', 0}));
    EXPECT_EQ(k->Find("A")->data, (std::vector<unsigned char>{'1', 0}));
    // Removing the first value moves all the others one place forward, so a lookup that remembered
    // old places would now miss them or return the wrong one.
    k->Remove("A");
    EXPECT_EQ(k->Find("a"), nullptr);
    EXPECT_EQ(k->Find("c")->data, (std::vector<unsigned char>{'4', 0}));
    EXPECT_EQ(k->Find("B")->data, (std::vector<unsigned char>{'5', 0}));
}
