// Path routines: the file name part, cutting it off, and joining a directory
// and a name. Portable code writes backslashes; on POSIX '/' separates too.
#include "Quarry.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
#if defined(_WIN32)
constexpr bool kSlashSeparates = false;
#else
constexpr bool kSlashSeparates = true;
#endif
}  // namespace

TEST(GetFileNamePart, StartsAfterTheLastColonThenTheLastSeparator) {
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"C:\\dir\\file.exe", "file.exe"},
        {"C:\\file.exe", "file.exe"},
        {"C:file.exe", "file.exe"},
        {"file.exe", "file.exe"},
        {"dir\\sub\\", ""},
        {"\\\\server\\share\\f.txt", "f.txt"},
        {"C:\\a:b\\c", "c"},  // a later colon counts, then the separator after it
        {"C:", ""},
        {"", ""},
        {"a/b/c", kSlashSeparates ? "c" : "a/b/c"},
        {"/tmp\\x/y.bin", kSlashSeparates ? "y.bin" : "x/y.bin"},
    };
    for (const Case& c : cases) {
        const char* name = GetFileNamePart(c.path);
        ASSERT_NE(name, nullptr) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_EQ(name, c.path + std::strlen(c.path) - std::strlen(c.name)) << "must point into the path: " << c.path;
    }
}

TEST(StripFileName, CutsOverTheCharacterBeforeTheName) {
    struct Case {
        const char* path;
        const char* want;
    };
    const Case cases[] = {
        {"C:\\dir\\file.exe", "C:\\dir"},
        {"C:\\file.exe", "C:"},
        {"C:file.exe", "C"},  // a drive letter and a name: only the letter is left
        {"file.exe", ""},
        {"dir\\", "dir"},
        {"\\file", ""},
        {"", ""},
        {"/usr/lib/forerun.exe", kSlashSeparates ? "/usr/lib" : ""},
    };
    for (const Case& c : cases) {
        char buffer[MAX_PATH];
        QStrCopy(buffer, c.path, sizeof buffer);
        StripFileName(buffer);
        EXPECT_STREQ(buffer, c.want) << c.path;
    }
}

TEST(AppendPath, JoinsWithExactlyOneBackslash) {
    struct Case {
        const char* dir;
        const char* name;
        uint32_t size;
        const char* want;
    };
    const Case cases[] = {
        {"C:\\dir", "file", MAX_PATH, "C:\\dir\\file"},
        {"C:\\dir\\\\", "\\\\file", MAX_PATH, "C:\\dir\\file"},
        {"C:\\", "file", MAX_PATH, "C:\\file"},
        {"", "file", MAX_PATH, "\\file"},
        {"dir", "", MAX_PATH, "dir\\"},
        {"dir", "sub\\file", MAX_PATH, "dir\\sub\\file"},
        {"dir", "file", 7, "dir\\fi"},  // cut to the buffer
        {"dir", "file", 4, "dir"},
        {"dir", "file", QSTR_UNBOUNDED, "dir\\file"},
        {"/tmp/x/", "/name", MAX_PATH, kSlashSeparates ? "/tmp/x\\name" : "/tmp/x/\\/name"},
    };
    for (const Case& c : cases) {
        char buffer[MAX_PATH] = {};
        QStrCopy(buffer, c.dir, sizeof buffer);
        AppendPath(buffer, c.name, c.size);
        EXPECT_STREQ(buffer, c.want) << c.dir << " + " << c.name << " size " << c.size;
    }
}

TEST(PathRoutines, NullArgumentsAreInvalidParameters) {
    char dir[8] = "dir";
    SetLastError(0);
    EXPECT_EQ(GetFileNamePart(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    SetLastError(0);
    StripFileName(nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    SetLastError(0);
    AppendPath(nullptr, "x", 8);
    EXPECT_EQ(GetLastError(), 87u);
    SetLastError(0);
    AppendPath(dir, nullptr, sizeof dir);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_STREQ(dir, "dir");
}
