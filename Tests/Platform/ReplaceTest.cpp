// Replacing a file: the runner's "write a temporary, then put it in the
// file's place" by MoveFileExA or ReplaceFileA. A read-only file is never
// replaced, and a replaced file keeps what it was.
#include "PlatformTest.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace platform_test;

namespace {

struct ReplaceFixture {
    test::TempDir dir;
    const std::string replaced = Join(dir, "game.cfg");
    const std::string replacement = Join(dir, "~new.tmp");
    ReplaceFixture() {
        test::WriteAll(dir / "game.cfg", "old");
        test::WriteAll(dir / "~new.tmp", "new");
    }
};

TEST(PlatformReplace, AReadOnlyFileIsNeverReplaced) {
    ReplaceFixture f;
    ASSERT_TRUE(SetFileAttributesA(f.replaced.c_str(), FILE_ATTRIBUTE_READONLY));

    SetLastError(kUntouched);
    EXPECT_WINDOWS_OR_WINE(MoveFileExA(f.replacement.c_str(), f.replaced.c_str(), MOVEFILE_REPLACE_EXISTING), FALSE,
                           TRUE, "Wine renames over a read-only file");
    if (!test::RunningUnderWine()) {
        EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
        EXPECT_EQ("old", ReadText(f.dir / "game.cfg"));
        EXPECT_EQ("new", ReadText(f.dir / "~new.tmp"));
    }

    ReplaceFixture g;
    ASSERT_TRUE(SetFileAttributesA(g.replaced.c_str(), FILE_ATTRIBUTE_READONLY));
    SetLastError(kUntouched);
    EXPECT_FALSE(ReplaceFileA(g.replaced.c_str(), g.replacement.c_str(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
    EXPECT_EQ("old", ReadText(g.dir / "game.cfg"));
    EXPECT_EQ((DWORD)(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY), GetFileAttributesA(g.replaced.c_str()));
}

TEST(PlatformReplace, ReplaceFilePutsTheNewFileInPlace) {
    {
        ReplaceFixture f;
        SetLastError(kUntouched);
        EXPECT_TRUE(ReplaceFileA(f.replaced.c_str(), f.replacement.c_str(), nullptr, REPLACEFILE_WRITE_THROUGH, nullptr,
                                 nullptr));
        EXPECT_EQ("new", ReadText(f.dir / "game.cfg"));
        EXPECT_EQ(std::vector<std::string>{"game.cfg"}, Listing(f.dir.path()));
    }
    {
        // A backup keeps the old file under its name, replacing an older one.
        ReplaceFixture f;
        test::WriteAll(f.dir / "game.bak", "older");
        const std::string backup = Join(f.dir, "game.bak");
        EXPECT_TRUE(ReplaceFileA(f.replaced.c_str(), f.replacement.c_str(), backup.c_str(), 0, nullptr, nullptr));
        EXPECT_EQ("new", ReadText(f.dir / "game.cfg"));
        EXPECT_EQ("old", ReadText(f.dir / "game.bak"));
        EXPECT_FALSE(std::filesystem::exists(f.dir / "~new.tmp"));
    }

    ReplaceFixture f;
    std::filesystem::create_directory(f.dir / "sub");
    struct Case {
        std::string replaced, replacement;
        DWORD error;
    };
    const Case kCases[] = {
        {Join(f.dir, "missing.cfg"), f.replacement, kFileNotFound},
        {f.replaced, Join(f.dir, "missing.tmp"), kFileNotFound},
        {Join(f.dir, "none\\game.cfg"), f.replacement, kPathNotFound},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.replaced + " <- " + c.replacement);
        SetLastError(kUntouched);
        EXPECT_FALSE(ReplaceFileA(c.replaced.c_str(), c.replacement.c_str(), nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(c.error, (DWORD)GetLastError());
    }
    // The replaced file open in this process without FILE_SHARE_DELETE stays.
    Handle open(CreateFileA(f.replaced.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(open.valid());
    SetLastError(kUntouched);
    EXPECT_FALSE(ReplaceFileA(f.replaced.c_str(), f.replacement.c_str(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(kSharingViolation, (DWORD)GetLastError());
    EXPECT_EQ("old", ReadText(f.dir / "game.cfg"));
    EXPECT_EQ("new", ReadText(f.dir / "~new.tmp"));
}

#if !defined(_WIN32)
// Windows keeps a replaced file's attributes; here its permission bits and,
// where the process may, its owner and group (a patched program stays
// executable).
TEST(PlatformReplace, TheReplacedFileKeepsItsModeAndOwner) {
    ReplaceFixture f;
    ASSERT_EQ(0, chmod((f.dir / "game.cfg").c_str(), 0750));
    ASSERT_EQ(0, chmod((f.dir / "~new.tmp").c_str(), 0600));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown((f.dir / "game.cfg").c_str(), 4321, 4322));
    }
    EXPECT_TRUE(ReplaceFileA(f.replaced.c_str(), f.replacement.c_str(), nullptr, 0, nullptr, nullptr));
    struct stat st;
    ASSERT_EQ(0, stat((f.dir / "game.cfg").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    EXPECT_EQ("new", ReadText(f.dir / "game.cfg"));
    if (root) {
        EXPECT_EQ(4321u, st.st_uid);
        EXPECT_EQ(4322u, st.st_gid);
    }

    // Set-id bits stay only with the owner and group they were given for.
    ReplaceFixture g;
    ASSERT_EQ(0, chmod((g.dir / "game.cfg").c_str(), 04755));
    EXPECT_TRUE(ReplaceFileA(g.replaced.c_str(), g.replacement.c_str(), nullptr, 0, nullptr, nullptr));
    ASSERT_EQ(0, stat((g.dir / "game.cfg").c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);
}
#endif

}  // namespace
