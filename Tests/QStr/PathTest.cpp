// Host paths: the separator of each style, the file name part, cutting it
// off, joining a directory and a name, and resolving "." and "..". Portable
// code writes backslashes; in the target's style '/' separates on POSIX too.
#include "QStr/QPath.h"
#include "Quarry.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
#if defined(_WIN32)
// The value picks the expected results in the tables below. It affects only how '/' is read in a
// path; the separator that AppendPath inserts is a backslash on both targets.
constexpr bool kSlashSeparates = false;
#else
constexpr bool kSlashSeparates = true;
#endif
}  // namespace

TEST(QPathIsSeparator, EachStyleNamesItsSeparators) {
    struct Case {
        QPATHSTYLE style;
        bool backslash, slash;
    };
    const Case cases[] = {
        {QPATH_STYLE_BACKSLASH, true, false},
        {QPATH_STYLE_WIN32, true, true},
        {QPATH_STYLE_TARGET, true, kSlashSeparates},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QPathIsSeparator('\\', c.style) != 0, c.backslash) << c.style;
        EXPECT_EQ(QPathIsSeparator('/', c.style) != 0, c.slash) << c.style;
        // A drive's or a stream's ':' is no separator in any style.
        for (char other : {':', 'a', '.', ' ', '\0'}) EXPECT_FALSE(QPathIsSeparator(other, c.style)) << c.style;
    }
}

// The search runs in two steps. In C:\a:b\c the last colon is at index 4 and the last separator
// after it at index 6, so the name starts at index 7. A path that ends in a colon or separator has
// an empty name.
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
        // The result is a pointer into the caller's path and not a copy. For an empty name it must
        // be the address of the path's NUL, as in "C:", where it is path + 2.
        EXPECT_EQ(name, c.path + std::strlen(c.path) - std::strlen(c.name)) << "must point into the path: " << c.path;
    }
}

// The cut puts a NUL on the character before the name, whatever it is. In C:\file.exe the name
// starts at index 3, so index 2 is overwritten and "C:" is left. When the name starts at index 0
// there is no such character and the whole text is emptied.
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
        // StripFileName edits its argument in place, so each literal is first copied to a writable
        // buffer.
        QStrCopy(buffer, c.path, sizeof buffer);
        StripFileName(buffer);
        EXPECT_STREQ(buffer, c.want) << c.path;
    }
}

// Separators at the end of the directory and the start of the name are dropped before one
// backslash is put between them. The size counts the whole buffer with its NUL: size 7 leaves six
// characters, "dir\fi", and size 4 has no room even for the backslash.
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
    // The last error is cleared before each call, since an 87 left by the call before would
    // otherwise satisfy the check.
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

TEST(NormalizePath, ResolvesDotsInTheTextAboveTheRoot) {
    struct Case {
        const char* path;
        QPATHSTYLE style;
        const char* want;
    };
    const Case cases[] = {
        {"C:\\game\\sub\\..\\x.kxa", QPATH_STYLE_WIN32, "C:\\game\\x.kxa"},
        {"C:\\game\\.\\x.kxa", QPATH_STYLE_WIN32, "C:\\game\\x.kxa"},
        {"C:\\game\\\\x.kxa", QPATH_STYLE_WIN32, "C:\\game\\x.kxa"},  // a doubled separator
        {"C:\\..\\..\\x", QPATH_STYLE_WIN32, "C:\\x"},                // never above the drive
        {"\\\\server\\share\\..\\x", QPATH_STYLE_WIN32, "\\\\server\\share\\x"},
        {"/opt/game/bin/../x.kxa", QPATH_STYLE_WIN32, "/opt/game/x.kxa"},
        {"/opt/game/sub/..", QPATH_STYLE_WIN32, "/opt/game"},  // the directory itself
        {"/opt/game/.", QPATH_STYLE_WIN32, "/opt/game"},
        {"C:\\game\\sub\\", QPATH_STYLE_WIN32, "C:\\game\\sub\\"},
        {"C:x\\..\\y", QPATH_STYLE_WIN32, "C:y"},  // drive-relative: the root is "C:"
        {"...\\x", QPATH_STYLE_WIN32, "...\\x"},   // a name of three dots is a name
        // In the backslash style "a/.." is one component, a name.
        {"C:\\a/..\\b", QPATH_STYLE_BACKSLASH, "C:\\a/..\\b"},
        {"C:\\a\\.\\b/..", QPATH_STYLE_BACKSLASH, "C:\\a\\b/.."},
    };
    for (const Case& c : cases) {
        char buffer[MAX_PATH];
        QStrCopy(buffer, c.path, sizeof buffer);
        quarry::NormalizePath(buffer, c.style);
        EXPECT_STREQ(buffer, c.want) << c.path;
    }
}
