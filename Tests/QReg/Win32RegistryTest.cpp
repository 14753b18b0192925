// The registry calls themselves, for the effects the library relies on. The
// same checks run against the real API on Windows and against the POSIX layer,
// which is how the layer is known to be faithful.
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const LONG kMoreData = 234;  // ERROR_MORE_DATA
const LONG kBadPath = 161;   // ERROR_BAD_PATHNAME
const LONG kNoAccess = 998;  // ERROR_NOACCESS

std::string TestKey(const std::string& sub = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string key = std::string("Software\\Win32RegistryTest\\") + info->name();
    return sub.empty() ? key : key + "\\" + sub;
}

// A key handle closed when the test leaves its scope.
struct Key {
    HKEY h = nullptr;
    ~Key() {
        if (h) RegCloseKey(h);
    }
};

LONG Create(HKEY parent, const std::string& path, Key& out, REGSAM access = KEY_ALL_ACCESS,
            DWORD* disposition = nullptr) {
    return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, access, nullptr, &out.h, disposition);
}

LONG Open(HKEY parent, const std::string& path, Key& out, REGSAM access = KEY_READ) {
    return RegOpenKeyExA(parent, path.c_str(), 0, access, &out.h);
}

}  // namespace

TEST(Win32Registry, CreateReportsNewOrExistingAndOpensIgnoringCase) {
    DWORD disposition = 0;
    Key a;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, TestKey("Sub\\Leaf"), a, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    Key b;
    std::string other = TestKey("SUB\\leaf");
    ASSERT_EQ(Create(HKEY_CURRENT_USER, other, b, KEY_ALL_ACCESS, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);

    // A value set through one handle is seen through another of any case.
    ASSERT_EQ(RegSetValueExA(a.h, "Name", 0, REG_SZ, (const BYTE*)"v", 2), ERROR_SUCCESS);
    Key c;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, TestKey("sub\\LEAF"), c), ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(c.h, "NAME", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 2u);

    // Relative opening from a key handle, and the parent itself.
    Key parent, child;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, TestKey("Sub"), parent), ERROR_SUCCESS);
    EXPECT_EQ(Open(parent.h, "leaf", child), ERROR_SUCCESS);
    Key again;
    EXPECT_EQ(RegOpenKeyExA(parent.h, nullptr, 0, KEY_READ, &again.h), ERROR_SUCCESS);
    EXPECT_NE(again.h, nullptr);
}

TEST(Win32Registry, PathSpellings) {
    Key base;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, TestKey("A\\B"), base), ERROR_SUCCESS);
    struct Case {
        std::string path;
        LONG expected;
    } cases[] = {
        {TestKey("A\\B"), ERROR_SUCCESS},        {TestKey("A\\B\\"), ERROR_SUCCESS},  // a trailing backslash is ignored
        {TestKey("A\\\\B"), ERROR_SUCCESS},                                           // so is a doubled one
        {"\\" + TestKey("A"), kBadPath},                                              // a leading one is refused
        {TestKey("A\\C"), ERROR_FILE_NOT_FOUND}, {TestKey("C\\D\\E"), ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Key k;
        EXPECT_EQ(Open(HKEY_CURRENT_USER, c.path, k), c.expected);
    }
    Key lead;
    EXPECT_EQ(Create(HKEY_CURRENT_USER, "\\" + TestKey("X"), lead), kBadPath);
    // Opening a predefined key with no path gives that key.
    HKEY root = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &root), ERROR_SUCCESS);
    EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
}

TEST(Win32Registry, QueryReportsSizesAndShortBuffers) {
    Key k;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, TestKey(), k), ERROR_SUCCESS);
    const BYTE bin[] = {0, 1, 0, 0xFF, 0};
    ASSERT_EQ(RegSetValueExA(k.h, "Bin", 0, REG_BINARY, bin, sizeof bin), ERROR_SUCCESS);

    // Size only.
    DWORD type = 99, size = 0;
    ASSERT_EQ(RegQueryValueExA(k.h, "Bin", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(size, 5u);
    // Too small: the size needed, the type, and the buffer left alone.
    BYTE buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    size = 3;
    type = 99;
    EXPECT_EQ(RegQueryValueExA(k.h, "Bin", nullptr, &type, buffer, &size), kMoreData);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(buffer[0], '#');
    size = 0;
    EXPECT_EQ(RegQueryValueExA(k.h, "Bin", nullptr, nullptr, buffer, &size), kMoreData);
    EXPECT_EQ(size, 5u);
    // Exactly enough.
    size = 5;
    ASSERT_EQ(RegQueryValueExA(k.h, "Bin", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(buffer, bin, 5));
    EXPECT_EQ(buffer[5], '#');

    // Missing value; bad argument forms.
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(k.h, "Nothing", nullptr, &type, buffer, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExA(k.h, "Bin", nullptr, &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    size = sizeof buffer;
    EXPECT_EQ(RegQueryValueExA(k.h, "Bin", &reserved, &type, buffer, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExA(k.h, "Bin", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

TEST(Win32Registry, StringsKeepTheirBytes) {
    Key k;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, TestKey(), k), ERROR_SUCCESS);
    // Stored without a NUL (the byte past the count is not a NUL, so nothing
    // is added): read back as 4 bytes, with a NUL after them when there is room.
    ASSERT_EQ(RegSetValueExA(k.h, "NoNul", 0, REG_SZ, (const BYTE*)"abcdX", 4), ERROR_SUCCESS);
    BYTE buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    DWORD size = sizeof buffer, type = 0;
    ASSERT_EQ(RegQueryValueExA(k.h, "NoNul", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(0, std::memcmp(buffer, "abcd", 5));
    std::memset(buffer, '#', sizeof buffer);
    size = 4;
    ASSERT_EQ(RegQueryValueExA(k.h, "NoNul", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(buffer[4], '#');

    // Embedded NULs and bytes beyond ASCII come back as stored.
    const char embedded[] = "ab\0cd\0\xe9\xff\x81";
    ASSERT_EQ(RegSetValueExA(k.h, "Embedded", 0, REG_SZ, (const BYTE*)embedded, sizeof embedded), ERROR_SUCCESS);
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(k.h, "Embedded", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    ASSERT_EQ(size, sizeof embedded);
    EXPECT_EQ(0, std::memcmp(buffer, embedded, sizeof embedded));

    // The default value: a null name and an empty name are the same value.
    ASSERT_EQ(RegSetValueExA(k.h, nullptr, 0, REG_SZ, (const BYTE*)"def", 4), ERROR_SUCCESS);
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(k.h, "", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_STREQ((const char*)buffer, "def");

    // Other types and sizes are kept as given.
    ASSERT_EQ(RegSetValueExA(k.h, "Short", 0, REG_DWORD, (const BYTE*)"\1\2\3", 3), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k.h, "Odd", 0, 0x12345, (const BYTE*)"z", 1), ERROR_SUCCESS);
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(k.h, "Short", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
    size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(k.h, "Odd", nullptr, &type, buffer, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, 0x12345u);
    ASSERT_EQ(RegSetValueExA(k.h, "Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(k.h, "Nowhere", 0, REG_BINARY, nullptr, 3), kNoAccess);
}

TEST(Win32Registry, HandlesAndAccessRights) {
    Key setup;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, TestKey(), setup), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(setup.h, "V", 0, REG_SZ, (const BYTE*)"v", 2), ERROR_SUCCESS);

    Key reader, writer;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, TestKey(), reader, KEY_READ), ERROR_SUCCESS);
    ASSERT_EQ(Open(HKEY_CURRENT_USER, TestKey(), writer, KEY_WRITE), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(reader.h, "W", 0, REG_SZ, (const BYTE*)"w", 2), ERROR_ACCESS_DENIED);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(writer.h, "V", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExA(writer.h, "W", 0, REG_SZ, (const BYTE*)"w", 2), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(writer.h), ERROR_SUCCESS);

    // Closed, made-up and null handles are refused; predefined ones close.
    HKEY closed = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, TestKey().c_str(), 0, KEY_READ, &closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
    HKEY madeUp = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x1234));
    EXPECT_EQ(RegCloseKey(madeUp), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegFlushKey(madeUp), ERROR_INVALID_HANDLE);
    Key viaMadeUp;
    EXPECT_EQ(Open(madeUp, "x", viaMadeUp), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

    // A value name of 16383 characters is the longest there is.
    std::string longName(16384, 'n');
    EXPECT_EQ(RegSetValueExA(writer.h, longName.c_str(), 0, REG_SZ, (const BYTE*)"", 1), ERROR_INVALID_PARAMETER);
    longName.pop_back();
    EXPECT_EQ(RegSetValueExA(writer.h, longName.c_str(), 0, REG_SZ, (const BYTE*)"", 1), ERROR_SUCCESS);

    Key reservedKey;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, TestKey().c_str(), 1, nullptr, 0, KEY_READ, nullptr, &reservedKey.h,
                              nullptr),
              ERROR_INVALID_PARAMETER);
}
