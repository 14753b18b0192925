// Symbolic links as Windows programs meet them: reported as reparse points and
// never followed by the calls that act on a name itself. On win32 the links
// are Unix links made by the host, as a user of a Linux install plants them,
// and Wine shows them to the program in its own way (docs/posix-platform.md).
#include "PlatformTest.h"
#include "Support/WineDifference.h"
#include "Support/WineHost.h"

#include <gtest/gtest.h>

#include <map>

#if !defined(_WIN32)
#include <unistd.h>
#endif

using namespace platform_test;

namespace {

const DWORD kCantAccessFile = 1920;
const DWORD kReparsePoint = 0x400;
const DWORD kDirectoryLink = kReparsePoint | FILE_ATTRIBUTE_DIRECTORY;
const DWORD kFileLink = kReparsePoint | FILE_ATTRIBUTE_ARCHIVE;

#if defined(_WIN32)
// Runs a shell command of the host in `dir` (Wine only).
void RunOnHost(const test::TempDir& dir, const std::string& command) {
    ASSERT_TRUE(test::RunningUnderWine()) << "host commands run under Wine only";
    const std::string host = test::WineUnixPath(dir.path());
    ASSERT_FALSE(host.empty());
    ASSERT_TRUE(test::RunHostShell("cd '" + host + "' && " + command, dir / "made.mark"))
        << "the host's command did not finish: " << command;
}
#endif

// Makes `link` (a name in `dir`) a symbolic link to `target`, as the host's
// `ln -s` makes it.
void MakeLink(const test::TempDir& dir, const std::string& target, const std::string& link) {
#if defined(_WIN32)
    RunOnHost(dir, "ln -s '" + target + "' '" + link + "'");
#else
    ASSERT_EQ(0, symlink(target.c_str(), (dir.path() / link).c_str()));
#endif
}

// Whether a name is in the directory, a link counting as itself (under Wine
// the host looks: Wine does not list a link whose target is missing).
bool Listed(const test::TempDir& dir, const std::string& name) {
#if defined(_WIN32)
    RunOnHost(dir, "if [ -L '" + name + "' ] || [ -e '" + name + "' ]; then : > found.mark; fi");
    return DeleteFileA(Join(dir, "found.mark").c_str()) != FALSE;
#else
    std::error_code ec;
    return std::filesystem::symlink_status(dir.path() / name, ec).type() != std::filesystem::file_type::not_found;
#endif
}

// A directory with a real directory, a file and a link to each, and a link
// whose target is missing.
struct LinkFixture {
    test::TempDir dir;
    LinkFixture() {
        std::filesystem::create_directory(dir / "real");
        test::WriteAll(dir / "real" / "inner.txt", "inner");
        test::WriteAll(dir / "file.txt", "target");
        MakeLink(dir, "real", "dirlink");
        MakeLink(dir, "file.txt", "filelink");
        MakeLink(dir, "missing", "dangling");
    }
#if defined(_WIN32)
    // Windows' removal of a tree, under Wine, would go through the links.
    ~LinkFixture() { RunOnHost(dir, "find . -type l -delete"); }
#endif
    std::string operator[](const std::string& name) const { return Join(dir, name); }
};

TEST(PlatformLinks, AttributesAreTheLinksOwn) {
    LinkFixture f;
    if (::testing::Test::HasFatalFailure()) return;
    const char kWineHidesFileLinks[] = "Wine shows only directory links as reparse points and follows a file link";

    EXPECT_EQ(kDirectoryLink, GetFileAttributesA(f["dirlink"].c_str()));
    EXPECT_WINDOWS_OR_WINE(GetFileAttributesA(f["filelink"].c_str()), kFileLink, (DWORD)FILE_ATTRIBUTE_ARCHIVE,
                           kWineHidesFileLinks);
    SetLastError(kUntouched);
    EXPECT_WINDOWS_OR_WINE(GetFileAttributesA(f["dangling"].c_str()), kFileLink, INVALID_FILE_ATTRIBUTES,
                           kWineHidesFileLinks);
    EXPECT_WINDOWS_OR_WINE((DWORD)GetLastError(), kUntouched, kFileNotFound, kWineHidesFileLinks);
    // What lies behind a link on the way is the target's.
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesA(f["dirlink\\inner.txt"].c_str()));

    // A listing and a plain-name find report the same.
    std::map<std::string, DWORD> listed;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(f["*"].c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    do listed[data.cFileName] = data.dwFileAttributes;
    while (FindNextFileA(find, &data));
    FindClose(find);
    EXPECT_EQ(kDirectoryLink, listed["dirlink"]);
    EXPECT_WINDOWS_OR_WINE(listed["filelink"], kFileLink, (DWORD)FILE_ATTRIBUTE_ARCHIVE, kWineHidesFileLinks);
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_DIRECTORY, listed["real"]);

    find = FindFirstFileA(f["filelink"].c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    FindClose(find);
    EXPECT_WINDOWS_OR_WINE(data.dwFileAttributes, kFileLink, (DWORD)FILE_ATTRIBUTE_ARCHIVE, kWineHidesFileLinks);
    EXPECT_WINDOWS_OR_WINE(data.nFileSizeLow, 0u, 6u, kWineHidesFileLinks);
}

TEST(PlatformLinks, OpeningTheReparsePointNeverReachesTheTarget) {
    LinkFixture f;
    if (::testing::Test::HasFatalFailure()) return;
    const DWORD kItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

    // A plain file opens as without the flag.
    Handle plain(
        CreateFileA(f["file.txt"].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kItself, nullptr));
    EXPECT_TRUE(plain.valid());
    plain.reset();

    for (const char* link : {"filelink", "dirlink"}) {
        for (DWORD disposition : {(DWORD)OPEN_EXISTING, (DWORD)CREATE_ALWAYS, (DWORD)TRUNCATE_EXISTING}) {
            SCOPED_TRACE(testing::Message() << link << " disposition " << disposition);
            SetLastError(kUntouched);
            Handle opened(
                CreateFileA(f[link].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, kItself, nullptr));
            const DWORD error = GetLastError();
#if defined(_WIN32)
            // Windows opens the link itself; Wine follows it (to the file; a
            // directory refuses the write access).
            if (!test::RunningUnderWine()) {
                EXPECT_TRUE(opened.valid());
            }
#else
            // The layer cannot open a link as a file.
            EXPECT_FALSE(opened.valid());
            EXPECT_EQ(kCantAccessFile, error);
#endif
            (void)error;
        }
    }
    // A link is an existing name: CREATE_NEW on one fails with 80.
    SetLastError(kUntouched);
    Handle created(CreateFileA(f["dangling"].c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, kItself, nullptr));
    EXPECT_FALSE(created.valid());
    EXPECT_EQ(kFileExists, (DWORD)GetLastError());
    EXPECT_FALSE(Listed(f.dir, "missing"));
    EXPECT_WINDOWS_OR_WINE(ReadText(f.dir / "file.txt"), std::string("target"), std::string(),
                           "Wine opens the link's target, and CREATE_ALWAYS above truncated it");
}

TEST(PlatformLinks, DeletingALinkRemovesTheLinkOnly) {
    LinkFixture f;
    if (::testing::Test::HasFatalFailure()) return;
    const char kWineFollows[] = "Wine deletes through a file link, and does not see a dangling one";

    EXPECT_TRUE(DeleteFileA(f["filelink"].c_str()));
    EXPECT_WINDOWS_OR_WINE(Listed(f.dir, "filelink"), false, true, kWineFollows);
    EXPECT_WINDOWS_OR_WINE(Listed(f.dir, "file.txt"), true, false, kWineFollows);

    SetLastError(kUntouched);
    EXPECT_WINDOWS_OR_WINE(DeleteFileA(f["dangling"].c_str()), TRUE, FALSE, kWineFollows);
    EXPECT_WINDOWS_OR_WINE(Listed(f.dir, "dangling"), false, true, kWineFollows);

    // A directory link is a directory: DeleteFileA refuses it, RemoveDirectoryA
    // removes the link and leaves the directory it points at, contents and all.
    SetLastError(kUntouched);
    EXPECT_FALSE(DeleteFileA(f["dirlink"].c_str()));
    EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
    SetLastError(kUntouched);
    EXPECT_WINDOWS_OR_WINE(RemoveDirectoryA(f["dirlink"].c_str()), TRUE, FALSE,
                           "Wine removes the directory a link points at (here not empty)");
    EXPECT_WINDOWS_OR_WINE(Listed(f.dir, "dirlink"), false, true, "Wine does not remove the link");
    EXPECT_EQ("inner", ReadText(f.dir / "real" / "inner.txt"));
}

// "." and ".." are resolved in the text of the path, before any link on the
// way is followed: "cur\..\x" with "cur" a link to "." is "x" beside "cur",
// as on Windows, not "x" in the parent of the directory "cur" points at.
TEST(PlatformLinks, DotsAreResolvedInThePathText) {
    test::TempDir outer;
    std::filesystem::create_directory(outer / "install");
    test::WriteAll(outer / "x", "outside");
    test::WriteAll(outer / "install" / "x", "inside");
    test::WriteAll(outer / "install" / "plain.txt", "plain");
    MakeLink(outer, ".", "install/cur");
    MakeLink(outer, "../install", "install/dirlink");
    const std::string install = Join(outer, "install");

    struct Case {
        const char* path;
        DWORD attributes;
    };
    const Case kCases[] = {
        {"\\cur\\..\\plain.txt", FILE_ATTRIBUTE_ARCHIVE},  // outside there is none
        {"\\cur\\..\\..\\install", FILE_ATTRIBUTE_DIRECTORY},
        {"\\dirlink\\.", kDirectoryLink},  // the link itself, not the directory behind it
        {"\\dirlink\\..\\dirlink", kDirectoryLink},
        {"\\.\\plain.txt\\..\\x", FILE_ATTRIBUTE_ARCHIVE},
        {"\\cur\\.\\..\\missing", INVALID_FILE_ATTRIBUTES},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.attributes, GetFileAttributesA((install + c.path).c_str()));
    }

    EXPECT_TRUE(DeleteFileA((install + "\\cur\\..\\x").c_str()));
    EXPECT_EQ("outside", ReadText(outer / "x"));
    EXPECT_FALSE(Listed(outer, "install/x"));

    // Climbing above the root stays at the root.
    const std::string win = outer.win();
    const size_t root = win.find('\\') + 1;
    const std::string climbed = win.substr(0, root) + "..\\..\\..\\" + win.substr(root) + "\\install\\plain.txt";
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesA(climbed.c_str()));
    Handle opened(CreateFileA(climbed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(opened.valid());
#if defined(_WIN32)
    RunOnHost(outer, "find . -type l -delete");
#endif
}

#if !defined(_WIN32)
// The layer resolves names case-blind; the link is what every spelling and a
// trailing separator name, never what lies behind it unseen.
TEST(PlatformLinks, EverySpellingOfALinkNamesTheLink) {
    LinkFixture f;
    for (const char* spelling : {"dirlink", "DIRLINK", "DirLink\\", "dirlink\\\\"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(kDirectoryLink, GetFileAttributesA(f[spelling].c_str()));
        Handle opened(CreateFileA(f[spelling].c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        EXPECT_FALSE(opened.valid());
    }
    EXPECT_EQ(kFileLink, GetFileAttributesA(f["FileLink"].c_str()));
    // A trailing separator after a file link is a lookup through a file.
    SetLastError(kUntouched);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(f["filelink\\"].c_str()));
    EXPECT_EQ(kPathNotFound, (DWORD)GetLastError());
    // A link beside a directory of the same name in another case: the exact
    // spelling wins, and each is what it is.
    std::filesystem::create_directory(f.dir / "Data");
    MakeLink(f.dir, "real", "data");
    EXPECT_EQ(kDirectoryLink, GetFileAttributesA(f["data"].c_str()));
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA(f["Data"].c_str()));
    // SetFileAttributesA leaves a link's target alone.
    EXPECT_TRUE(SetFileAttributesA(f["filelink"].c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ((DWORD)FILE_ATTRIBUTE_ARCHIVE, GetFileAttributesA(f["file.txt"].c_str()));
}
#endif

}  // namespace
