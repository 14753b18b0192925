// Registry access: both hives, the flags, the base keys, the conversions. Runs
// against the real registry on Windows and the hive files on POSIX; the raw
// Win32 calls check what was actually stored.
#include "Quarry.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stores values with the QReg functions and reads them back, and also looks at the same paths
// through the Win32 registry calls, so a mistake made alike in writing and reading cannot cancel
// itself out. RawQuery and KeyExists inspect a hive directly, while RawSet plants data such as
// text without its NUL. TestKey gives a test its own subtree, and kMaker or kService in front of
// it forms the full path for the raw calls. Where an error code matters, the last error is set to
// 0 first, so that a stale code cannot pass for the expected one.
const DWORD kNotFound = 2;      // ERROR_FILE_NOT_FOUND
const DWORD kBadArgument = 87;  // ERROR_INVALID_PARAMETER
const DWORD kMoreData = 234;    // ERROR_MORE_DATA
const DWORD kCantOpen = 1011;   // ERROR_CANTOPEN

// The default base put before a key. It ends in a backslash, so a key can be appended as it is.
const std::string kMaker = "Software\\Corvane Entertainment\\";
// The base used instead when QREG_SERVICE_BASE is given.
const std::string kService = "Software\\Kingsway\\";

using Bytes = std::vector<unsigned char>;

// Takes an explicit length because the expected data contains NULs, at which a plain string
// conversion would stop.
Bytes B(const char* s, size_t n) { return Bytes(s, s + n); }

// A key of this test's own, so tests sharing one registry never meet.
std::string TestKey(const std::string& sub = "") {
    // The test info exists only while a test is running, so keys must be built inside a test body
    // and not in a global initializer.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string key = std::string("QRegTest\\") + info->name();
    return sub.empty() ? key : key + "\\" + sub;
}

// The outcome of a raw read. The type and data count only when error is ERROR_SUCCESS; data then
// holds the exact bytes stored, including any closing NUL.
struct Raw {
    LONG error = -1;
    DWORD type = 0;
    Bytes data;
};

// What the registry holds, through the platform's own calls.
Raw RawQuery(HKEY hive, const std::string& path, const char* name) {
    Raw raw;
    HKEY key = nullptr;
    raw.error = RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &key);
    if (raw.error != ERROR_SUCCESS) return raw;
    DWORD size = 0;
    // With no buffer the call reports only the type and the size, which the second call needs.
    raw.error = RegQueryValueExA(key, name, nullptr, &raw.type, nullptr, &size);
    if (raw.error == ERROR_SUCCESS) {
        // The spare byte keeps data() from being null for an empty value, which would turn the
        // second call into another size query. The resize after it cuts the vector back to the
        // bytes stored.
        raw.data.resize(size + 1);
        raw.error = RegQueryValueExA(key, name, nullptr, &raw.type, raw.data.data(), &size);
        raw.data.resize(size);
    }
    RegCloseKey(key);
    return raw;
}

bool KeyExists(HKEY hive, const std::string& path) {
    HKEY key = nullptr;
    // Any failure to open counts as absent, so a key that exists but may not be read gives false
    // as well.
    if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Creates missing keys on the path and stores exactly count bytes. No terminator is checked or
// added, which is how the tests get text stored without one.
LONG RawSet(HKEY hive, const std::string& path, const char* name, DWORD type, const void* data, DWORD count) {
    HKEY key = nullptr;
    LONG error = RegCreateKeyExA(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (error != ERROR_SUCCESS) return error;
    error = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), count);
    RegCloseKey(key);
    return error;
}

}  // namespace

TEST(QReg, EveryTypeRoundTripsExactly) {
    const std::string key = TestKey();
    // NULs at the start, in the middle and at the end would expose code that measures binary data
    // as a string.
    const char binary[] = {'\0', 'a', '\0', '\xff', '\x80', '\0', '\0'};
    const char multi[] = "first\0second\0\xe9t\xe9\0";  // with both closing NULs
    // Backslashes, quotes and bytes above 0x7F must reach the registry unchanged, neither escaped
    // nor recoded.
    const char text[] = "C:\\Games\\\"Lanthorn\" \xe9\xfc\xff\x81 end";

    ASSERT_TRUE(QRegWriteString(key.c_str(), "Text", 0, text));
    ASSERT_TRUE(QRegWriteString(key.c_str(), "Empty", 0, ""));
    // Each byte of this number differs, so a wrong byte order would show. It is stored low byte
    // first, as EF BE AD DE.
    ASSERT_TRUE(QRegWriteValue(key.c_str(), "Number", 0, 0xDEADBEEFu));
    ASSERT_TRUE(QRegWriteData(key.c_str(), "Binary", 0, binary, sizeof binary));
    ASSERT_TRUE(QRegWriteData(key.c_str(), "Multi", QREG_MULTI_STRING, multi, sizeof multi));

    struct Case {
        const char* name;
        DWORD type;
        Bytes data;
    } cases[] = {
        {"Text", REG_SZ, B(text, sizeof text)},          {"Empty", REG_SZ, B("", 1)},
        {"Number", REG_DWORD, B("\xef\xbe\xad\xde", 4)}, {"Binary", REG_BINARY, B(binary, sizeof binary)},
        {"Multi", REG_MULTI_SZ, B(multi, sizeof multi)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raw raw = RawQuery(HKEY_CURRENT_USER, kMaker + key, c.name);
        ASSERT_EQ(raw.error, ERROR_SUCCESS);
        EXPECT_EQ(raw.type, c.type);
        EXPECT_EQ(raw.data, c.data);
    }

    char buffer[100];
    ASSERT_TRUE(QRegReadString(key.c_str(), "Text", 0, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, text);
    uint32_t number = 0;
    ASSERT_TRUE(QRegReadValue(key.c_str(), "Number", 0, &number));
    EXPECT_EQ(number, 0xDEADBEEFu);

    // Other types come back as the bytes stored.
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_TRUE(QRegReadString(key.c_str(), "Binary", 0, buffer, sizeof buffer));
    EXPECT_EQ(0, std::memcmp(buffer, binary, sizeof binary));
    // The value has 7 bytes and the eighth byte of the buffer is still the fill, so no NUL is
    // added to data that is not text.
    EXPECT_EQ(buffer[sizeof binary], '#');
    number = 77;
    ASSERT_TRUE(QRegReadValue(key.c_str(), "Binary", 0, &number));
    // The read reports success but leaves the output alone, so a caller must set a default
    // beforehand and cannot take success as proof of a number.
    EXPECT_EQ(number, 77u);
}

TEST(QReg, ReadsUserHiveFirstAndMachineAsFallback) {
    const std::string key = TestKey();
    ASSERT_TRUE(QRegWriteString(key.c_str(), "Both", 0, "user"));
    ASSERT_TRUE(QRegWriteString(key.c_str(), "Both", QREG_LOCAL_MACHINE, "machine"));
    ASSERT_TRUE(QRegWriteString(key.c_str(), "MachineOnly", QREG_LOCAL_MACHINE, "machine only"));
    ASSERT_TRUE(QRegWriteString(key.c_str(), "UserOnly", 0, "user only"));

    // The machine write went to HKEY_LOCAL_MACHINE and nowhere else.
    EXPECT_EQ(RawQuery(HKEY_LOCAL_MACHINE, kMaker + key, "MachineOnly").error, ERROR_SUCCESS);
    EXPECT_EQ(RawQuery(HKEY_CURRENT_USER, kMaker + key, "MachineOnly").error, ERROR_FILE_NOT_FOUND);

    struct Case {
        const char* name;
        uint32_t flags;
        const char* expected;  // null: the read fails
        DWORD error;
    } cases[] = {
        {"Both", 0, "user", 0},
        {"Both", QREG_LOCAL_MACHINE, "machine", 0},
        {"Both", QREG_USER_ONLY, "user", 0},
        {"MachineOnly", 0, "machine only", 0},
        {"MachineOnly", QREG_USER_ONLY, nullptr, kNotFound},
        {"UserOnly", QREG_LOCAL_MACHINE, nullptr, kNotFound},
        {"Both", QREG_USER_ONLY | QREG_LOCAL_MACHINE, nullptr, kCantOpen},
        {"Missing", 0, nullptr, kNotFound},
    };
    // Both is stored in each hive with a different text, so the text returned shows which hive
    // answered. With both flags set the read fails with kCantOpen, although either hive could have
    // supplied the value.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        char buffer[64] = "untouched";
        SetLastError(0);
        int ok = QRegReadString(key.c_str(), c.name, c.flags, buffer, sizeof buffer);
        if (c.expected) {
            EXPECT_TRUE(ok);
            EXPECT_STREQ(buffer, c.expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
}

TEST(QReg, MissingKeyOrValueFailsWithNotFound) {
    const std::string key = TestKey();
    // Creates the key, so the first case lacks only the value while the second lacks the key
    // itself. Callers cannot tell the two apart by the error.
    ASSERT_TRUE(QRegWriteValue(key.c_str(), "Present", 0, 1));
    char buffer[16];
    uint32_t number = 5;
    struct Case {
        std::string key;
        const char* name;
    } cases[] = {{key, "Absent"}, {TestKey("NoSuchKey"), "Present"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " " + c.name);
        SetLastError(0);
        EXPECT_FALSE(QRegReadString(c.key.c_str(), c.name, 0, buffer, sizeof buffer));
        EXPECT_EQ(GetLastError(), kNotFound);
        SetLastError(0);
        EXPECT_FALSE(QRegReadValue(c.key.c_str(), c.name, 0, &number));
        EXPECT_EQ(GetLastError(), kNotFound);
        // A failed read leaves the output as it was, so a default set before the call survives.
        EXPECT_EQ(number, 5u);
    }
}

TEST(QReg, NumbersAndTextsConvert) {
    const std::string key = TestKey();
    ASSERT_TRUE(QRegWriteValue(key.c_str(), "Dword", 0, 4096));
    char buffer[16];
    ASSERT_TRUE(QRegReadString(key.c_str(), "Dword", 0, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "4096");
    // The decimal text is cut to the buffer like any bounded text.
    ASSERT_TRUE(QRegReadString(key.c_str(), "Dword", 0, buffer, 4));
    // A 4-byte buffer holds three digits and the NUL. It passes the size check because the stored
    // number itself takes 4 bytes.
    EXPECT_STREQ(buffer, "409");
    // Too small for the value's 4 bytes. (Only the user hive was asked: after a
    // fall-back the machine hive's answer would be the error.)
    SetLastError(0);
    EXPECT_FALSE(QRegReadString(key.c_str(), "Dword", QREG_USER_ONLY, buffer, 3));
    EXPECT_EQ(GetLastError(), kMoreData);

    // Texts convert with base detection and the range of a 32-bit unsigned long.
    struct Case {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"0x10", 16},
        {"010", 8},
        {"12", 12},
        {"  42abc", 42},
        {"junk", 0},
        {"", 0},
        {"0xFFFFFFFF", 0xFFFFFFFFu},
        {"0x100000000", 0xFFFFFFFFu},
        {"99999999999999999999999", 0xFFFFFFFFu},
        {"-1", 0xFFFFFFFFu},
        {"-2", 0xFFFFFFFEu},
        {"-4294967296", 0xFFFFFFFFu},
    };
    // Out-of-range texts stop at the maximum: 0x100000000 gives 0xFFFFFFFF, where cutting a 64-bit
    // result to 32 bits would give 0. A minus sign wraps a magnitude that fits, so -2 becomes
    // 0xFFFFFFFE, but -4294967296 is too large before the sign counts and gives the maximum too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(QRegWriteString(key.c_str(), "Text", 0, c.text));
        // A start value that no case expects, so a result of 0 for junk or empty text proves that
        // the output was written.
        uint32_t number = 12345;
        ASSERT_TRUE(QRegReadValue(key.c_str(), "Text", 0, &number));
        EXPECT_EQ(number, c.expected);
    }

    // A text longer than the 256-byte read buffer does not fit.
    std::string longText(300, '7');
    // 300 digits and the NUL make 301 bytes.
    ASSERT_TRUE(QRegWriteString(key.c_str(), "Long", 0, longText.c_str()));
    uint32_t number = 3;
    SetLastError(0);
    EXPECT_FALSE(QRegReadValue(key.c_str(), "Long", QREG_USER_ONLY, &number));
    EXPECT_EQ(GetLastError(), kMoreData);
    EXPECT_EQ(number, 3u);
    // One of exactly 256 bytes with no NUL is still read as a whole number.
    std::string full(256, '0');
    full[255] = '9';
    // The X lies just past the 256 bytes stored, so code that looks there for a terminator finds
    // none.
    ASSERT_EQ(RawSet(HKEY_CURRENT_USER, kMaker + key, "Full", REG_SZ, (full + "X").c_str(), 256), ERROR_SUCCESS);
    ASSERT_TRUE(QRegReadValue(key.c_str(), "Full", 0, &number));
    EXPECT_EQ(number, 0u);  // a leading 0 is octal, which ends at the 9
    full[0] = '9';
    ASSERT_EQ(RawSet(HKEY_CURRENT_USER, kMaker + key, "Full", REG_SZ, (full + "X").c_str(), 256), ERROR_SUCCESS);
    ASSERT_TRUE(QRegReadValue(key.c_str(), "Full", 0, &number));
    // Now the text is a decimal number of 256 digits, far beyond 32 bits, so it ends at the
    // maximum.
    EXPECT_EQ(number, 0xFFFFFFFFu);
}

TEST(QReg, StringIsTerminatedInsideTheBuffer) {
    const std::string key = TestKey();
    const std::string path = kMaker + key;
    // Stored without its NUL: 4 bytes fill a 4-byte buffer exactly, so the last
    // character gives way to the NUL. (The byte past the count is not a NUL.)
    ASSERT_EQ(RawSet(HKEY_CURRENT_USER, path, "NoNul", REG_SZ, "abcdX", 4), ERROR_SUCCESS);
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_TRUE(QRegReadString(key.c_str(), "NoNul", 0, buffer, 4));
    EXPECT_STREQ(buffer, "abc");
    // The byte after the stated size keeps its fill, so the NUL was not written past the end.
    EXPECT_EQ(buffer[4], '#');
    ASSERT_TRUE(QRegReadString(key.c_str(), "NoNul", 0, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "abcd");

    // Stored with its NUL: it fits a buffer of its full size, not one less.
    ASSERT_TRUE(QRegWriteString(key.c_str(), "WithNul", 0, "abcd"));
    ASSERT_TRUE(QRegReadString(key.c_str(), "WithNul", 0, buffer, 5));
    EXPECT_STREQ(buffer, "abcd");
    SetLastError(0);
    // Four bytes cannot hold the five stored, so the read fails. It does not shorten the text as
    // it did for NoNul, whose four stored bytes did fit.
    EXPECT_FALSE(QRegReadString(key.c_str(), "WithNul", QREG_USER_ONLY, buffer, 4));
    EXPECT_EQ(GetLastError(), kMoreData);
    // With the fall-back, the last attempt's error is the machine hive's.
    SetLastError(0);
    EXPECT_FALSE(QRegReadString(key.c_str(), "WithNul", 0, buffer, 4));
    EXPECT_EQ(GetLastError(), kNotFound);
}

TEST(QReg, WritesCreateTheWholePath) {
    const std::string key = TestKey("One\\Two\\Three");
    // Needs a registry without this test's keys: ones left by an earlier run would fail here.
    // Without this check, the existence checks below would prove nothing.
    ASSERT_FALSE(KeyExists(HKEY_CURRENT_USER, kMaker + TestKey()));
    ASSERT_TRUE(QRegWriteValue(key.c_str(), "Deep", QREG_FLUSH, 3));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kMaker + TestKey()));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kMaker + TestKey("One\\Two")));
    uint32_t number = 0;
    ASSERT_TRUE(QRegReadValue(key.c_str(), "Deep", 0, &number));
    EXPECT_EQ(number, 3u);
    // A later write of another type replaces the value.
    ASSERT_TRUE(QRegWriteString(key.c_str(), "Deep", 0, "now text"));
    // The value was a number before, so the type must change along with the data.
    EXPECT_EQ(RawQuery(HKEY_CURRENT_USER, kMaker + key, "Deep").type, REG_SZ);
}

TEST(QReg, FlagsChooseTheBaseKey) {
    const std::string key = TestKey();
    // A full path from the hive's root, for the cases where no base is put in front. The last case
    // appends 2 so that it cannot find the key made by the case before it.
    const std::string asGiven = "Software\\QRegTest Plain\\" + key;
    struct Case {
        uint32_t flags;
        std::string key;
        std::string path;
    } cases[] = {
        {0, key, kMaker + key},
        {QREG_SERVICE_BASE, key, kService + key},
        {QREG_NO_BASE, asGiven, asGiven},
        {QREG_NO_BASE | QREG_SERVICE_BASE, asGiven + "2", asGiven + "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string name = "Flags" + std::to_string(c.flags);
        // Name and number both depend on the flags, so a read that went to another case's key
        // would fail or give a different number.
        ASSERT_TRUE(QRegWriteValue(c.key.c_str(), name.c_str(), c.flags, c.flags + 100));
        Raw raw = RawQuery(HKEY_CURRENT_USER, c.path, name.c_str());
        ASSERT_EQ(raw.error, ERROR_SUCCESS);
        EXPECT_EQ(raw.data.size(), 4u);
        uint32_t number = 0;
        ASSERT_TRUE(QRegReadValue(c.key.c_str(), name.c_str(), c.flags, &number));
        EXPECT_EQ(number, c.flags + 100);
    }
    // Had QREG_NO_BASE been ignored, the path would have landed under the default base.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kMaker + asGiven));
}

TEST(QReg, KeyPathIsCutTo259Characters) {
    // Base and key together are longer than a key path buffer: the write lands
    // under the first 259 characters, and a read with the same key finds it.
    std::string key = TestKey() + "\\" + std::string(300, 'k');
    // The base takes 31 characters, the test's key 36 and the backslash 1, which leaves room for
    // 191 of the 300 k's.
    std::string cut = (kMaker + key).substr(0, 259);
    ASSERT_TRUE(QRegWriteString(key.c_str(), "Cut", 0, "here"));
    Raw raw = RawQuery(HKEY_CURRENT_USER, cut, "Cut");
    ASSERT_EQ(raw.error, ERROR_SUCCESS);
    EXPECT_EQ(raw.data, B("here", 5));
    char buffer[8];
    // Reading cuts the path the same way as writing. It follows that long keys differing only
    // after the cut share one place.
    ASSERT_TRUE(QRegReadString(key.c_str(), "Cut", 0, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "here");
}

TEST(QReg, NamesIgnoreCase) {
    const std::string key = TestKey("MixedCase");
    ASSERT_TRUE(QRegWriteString(key.c_str(), "ValueName", 0, "first"));
    std::string upper = TestKey("MIXEDCASE");
    ASSERT_TRUE(QRegWriteString(upper.c_str(), "VALUENAME", 0, "second"));
    char buffer[16];
    std::string lower = TestKey("mixedcase");
    // A third spelling finds the second text, so the second write replaced the first value and did
    // not add another beside it.
    ASSERT_TRUE(QRegReadString(lower.c_str(), "valuename", 0, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "second");
}

TEST(QReg, BadArgumentsAreRefusedBeforeTheRegistry) {
    const std::string key = TestKey("Refused");
    const char* k = key.c_str();
    char buffer[8];
    uint32_t number;
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; what they need
        // comes in as arguments.
        int (*call)(const char* key, char* buffer, uint32_t* number);
    };
    // Each call names the test's key, so a wrongly written value would create it.
    const Case cases[] = {
        {"read string, null key",
         [](const char*, char* b, uint32_t*) { return QRegReadString(nullptr, "v", 0, b, 8); }},
        {"read string, empty key", [](const char*, char* b, uint32_t*) { return QRegReadString("", "v", 0, b, 8); }},
        {"read string, empty name", [](const char* k, char* b, uint32_t*) { return QRegReadString(k, "", 0, b, 8); }},
        {"read string, null buffer",
         [](const char* k, char*, uint32_t*) { return QRegReadString(k, "v", 0, nullptr, 8); }},
        {"read string, size 0", [](const char* k, char* b, uint32_t*) { return QRegReadString(k, "v", 0, b, 0); }},
        {"read value, null name", [](const char* k, char*, uint32_t* n) { return QRegReadValue(k, nullptr, 0, n); }},
        {"read value, null out", [](const char* k, char*, uint32_t*) { return QRegReadValue(k, "v", 0, nullptr); }},
        {"write data, empty name", [](const char* k, char*, uint32_t*) { return QRegWriteData(k, "", 0, "x", 1); }},
        {"write data, null key", [](const char*, char*, uint32_t*) { return QRegWriteData(nullptr, "v", 0, "x", 1); }},
        {"write string, empty name", [](const char* k, char*, uint32_t*) { return QRegWriteString(k, "", 0, "x"); }},
        {"write string, null string",
         [](const char* k, char*, uint32_t*) { return QRegWriteString(k, "v", 0, nullptr); }},
        {"write value, empty key", [](const char*, char*, uint32_t*) { return QRegWriteValue("", "v", 0, 1); }},
        {"write value, null name", [](const char* k, char*, uint32_t*) { return QRegWriteValue(k, nullptr, 0, 1); }},
        // Without data there is only the empty text's NUL to write.
        {"write data, no data, 2 bytes",
         [](const char* k, char*, uint32_t*) { return QRegWriteData(k, "v", 0, nullptr, 2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        EXPECT_FALSE(c.call(k, buffer, &number));
        EXPECT_EQ(GetLastError(), kBadArgument);
    }
    // An error code alone would not show that nothing was stored. The key's absence does, and the
    // next check covers the same key without a base in front.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kMaker + key));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key));
}

TEST(QReg, WriteDataWithoutDataWritesTheEmptyText) {
    const std::string key = TestKey();
    // Null data is accepted with a count of 0 or 1: 0 stores a value with no bytes, 1 stores a
    // single NUL. A count of 2 is among the refused calls of the test above.
    ASSERT_TRUE(QRegWriteData(key.c_str(), "Zero", 0, nullptr, 0));
    ASSERT_TRUE(QRegWriteData(key.c_str(), "One", 0, nullptr, 1));
    ASSERT_TRUE(QRegWriteData(key.c_str(), "Multi", QREG_MULTI_STRING, nullptr, 1));
    Raw zero = RawQuery(HKEY_CURRENT_USER, kMaker + key, "Zero");
    Raw one = RawQuery(HKEY_CURRENT_USER, kMaker + key, "One");
    Raw multi = RawQuery(HKEY_CURRENT_USER, kMaker + key, "Multi");
    EXPECT_EQ(zero.type, REG_BINARY);
    EXPECT_EQ(zero.data, Bytes());
    EXPECT_EQ(one.type, REG_BINARY);
    EXPECT_EQ(one.data, B("", 1));
    // The flag changes the stored type only; the data is the same single NUL as for One.
    EXPECT_EQ(multi.type, REG_MULTI_SZ);
    EXPECT_EQ(multi.data, B("", 1));
}
