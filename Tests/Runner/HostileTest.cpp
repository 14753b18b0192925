// The runner in an install directory that someone else prepared: links on the
// way and at the final name of each command, an empty install path, names that
// do not fit, read-only files, leftovers of killed runs and a linked log. Each
// case checks the log's words and that nothing outside the install changed.
//
// Under Wine a Unix symbolic link to a directory shows to Windows programs as a
// reparse point, but one to a file shows as the file itself; there the runner
// cannot tell a file link from a file, and acts on the link's own entry (a
// rename or delete replaces the link, not what it points at), except that a
// program started through such a link is the program it points at.
#include "RunnerTestSupport.h"

#include "Platform.h"
#include "Quarry.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#include <map>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace runner;

namespace {

// Everything below `dir`, links as links: path, kind and content (a link's
// target), so that any change shows.
void DigestInto(const fs::path& dir, const std::string& prefix, std::map<std::string, std::string>& out) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = prefix + entry.path().filename().string();
        const fs::file_status status = fs::symlink_status(entry.path(), ec);
        if (fs::is_symlink(status)) {
            out[name] = "link " + fs::read_symlink(entry.path(), ec).string();
        } else if (fs::is_directory(status)) {
            out[name] = "dir";
            DigestInto(entry.path(), name + "/", out);
        } else {
            std::vector<unsigned char> bytes = test::ReadAll(entry.path());
            out[name] = "file " + std::string(bytes.begin(), bytes.end());
        }
    }
}

std::map<std::string, std::string> Digest(const fs::path& dir) {
    std::map<std::string, std::string> out;
    DigestInto(dir, "", out);
    return out;
}

void SetReadOnly(const fs::path& path, bool readOnly) {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    readOnly ? fs::perm_options::remove : fs::perm_options::add, ec);
}

bool IsReadOnly(const fs::path& path) {
    std::error_code ec;
    return (fs::status(path, ec).permissions() & fs::perms::owner_write) == fs::perms::none;
}

// A prepared install: the guarded tree "outside" beside it holds files and a
// program that the runner must never touch or start.
struct Scene {
    Install install;
    fs::path outside() const { return install.root() / "outside"; }
    fs::path in(const std::string& name) const { return install.dir() / name; }

    Scene() {
        install.Put("game.cfg", "game");
        install.Put("sub/keep.txt", "keep");
        install.PutProbe("DADAZARE.EXE");
        fs::create_directories(outside() / "dir");
        test::WriteAll(outside() / "victim.txt", std::string("victim"));
        test::WriteAll(outside() / "dir" / "victim.txt", std::string("victim in dir"));
        fs::copy_file(RUNNER_PROBE, outside() / "evil.exe");
        fs::copy_file(RUNNER_PROBE, outside() / "dir" / "evil.exe");
    }
    ~Scene() {
        RemoveLinks(install.root());
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(install.dir(), ec))
            if (!entry.is_symlink(ec)) SetReadOnly(entry.path(), false);
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
};

// Programs the probes started, in order.
std::vector<std::string> Started(const Install& install) {
    std::vector<std::string> started;
    for (const std::string& line : install.ProbeLines())
        if (line.rfind("start ", 0) == 0) started.push_back(line.substr(6, line.find(' ', 6) - 6));
    return started;
}

struct Outcome {
    int exitCode;
    std::string messages;  // between the time stamp and RESULT; "@" and "{n}" as Expand
    std::vector<std::string> started;
    bool outsideUnchanged = true;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "exit " << o.exitCode << ", log \"" << o.messages << "\", started";
    for (const std::string& s : o.started) *out << " " << s;
    *out << (o.outsideUnchanged ? ", nothing outside changed" : ", a file outside CHANGED");
}

struct HostileCase {
    const char* name;
    std::function<void(Scene&)> plant;
    std::string script;
    std::vector<ArchivedFile> files;
    Outcome windows;                             // on Windows and on the POSIX layer
    std::optional<Outcome> wine = std::nullopt;  // where Wine differs, and why
    const char* wineReason = "";
    std::function<void(const Scene&)> check = nullptr;  // what else must hold afterwards
};

const Outcome kSucceeds = {0, "", {"DADAZARE.EXE"}};

Outcome Refused(const std::string& link) {
    return {1, "ERROR: '@\\" + link + "' is a link, which the runner does not follow\n\n", {}};
}

const char kFileLinkUnderWine[] = "Wine shows a link to a file as the file";
// What Wine's DeleteFile and ReplaceFile do with a link to a file they show
// as the file: they remove the file it points at.
const char kFileLinkTargetUnderWine[] =
    "Wine shows a link to a file as the file, and its DeleteFile and ReplaceFile remove what the link points at";
const Outcome kSucceedsButTheTargetGoes = {0, "", {"DADAZARE.EXE"}, false};

std::vector<HostileCase> HostileCases() {
    auto dirLink = [](Scene& s) { MakeLink((s.outside() / "dir").string(), s.in("Data2")); };
    auto fileLink = [](const char* name, const char* target) {
        return [name, target](Scene& s) {
            fs::remove(s.in(name));
            MakeLink((s.outside() / target).string(), s.in(name));
        };
    };
    const ArchivedFile evil = {"Data2\\victim.txt", "changed", Stored()};
    const ArchivedFile game = {"game.cfg", "new game", Stored()};
    return {
        {"DirectoryLinkBeforeExtract", dirLink, "Extract Data2\\victim.txt\r\n", {evil}, Refused("Data2")},
        {"DirectoryLinkBeforeDelete", dirLink, "Delete Data2\\victim.txt\r\n", {}, Refused("Data2")},
        {"DirectoryLinkBeforeExecute", dirLink, "Execute Data2\\evil.exe\r\n", {}, Refused("Data2")},
        {"DirectoryLinkDeeper",
         [](Scene& s) { MakeLink((s.outside() / "dir").string(), s.in("sub/deep")); },
         "Extract sub\\deep\\victim.txt\r\n",
         {{"sub\\deep\\victim.txt", "x", Stored()}},
         Refused("sub\\deep")},
        {"FileLinkAtExtract",
         fileLink("game.cfg", "victim.txt"),
         "Extract game.cfg\r\n",
         {game},
         Refused("game.cfg"),
         kSucceedsButTheTargetGoes,
         kFileLinkTargetUnderWine},
        {"FileLinkAtDelete",
         fileLink("game.cfg", "victim.txt"),
         "Delete game.cfg\r\n",
         {},
         Refused("game.cfg"),
         kSucceedsButTheTargetGoes,
         kFileLinkTargetUnderWine},
        {"FileLinkAtExecute",
         fileLink("readme.txt", "evil.exe"),
         "Execute readme.txt\r\n",
         {},
         Refused("readme.txt"),
         Outcome{0, "", {"readme.txt"}},
         "Wine shows a link to a file as the file, and starts what it points at"},
        {"DanglingLinkAtExtract",
         fileLink("new.cfg", "created.txt"),
         "Extract new.cfg\r\n",
         {{"new.cfg", "x", Stored()}},
         Refused("new.cfg"),
         kSucceeds,
         "Wine does not show a link to nothing"},
        {"DefaultProgramIsALink",
         fileLink("DADAZARE.EXE", "evil.exe"),
         "",
         {},
         Refused("DADAZARE.EXE"),
         kSucceeds,
         "Wine shows a link to a file as the file, and starts what it points at"},
        // Inside, and spelled with "..": still a link, and not followed.
        {"LinkToItselfWithDotDot",
         [](Scene& s) { MakeLink(".", s.in("cur"), false); },
         "Delete cur\\..\\game.cfg\r\n",
         {},
         Refused("cur")},
        {"LinkPointingInside",
         [](Scene& s) { MakeLink("../inst/sub", s.in("alias"), false); },
         "Extract alias\\keep.txt\r\n",
         {{"alias\\keep.txt", "x", Stored()}},
         Refused("alias")},
        {"ReadOnlyDestination",
         [](Scene& s) { SetReadOnly(s.in("game.cfg"), true); },
         "Extract game.cfg\r\n",
         {game},
         {1, "ERROR: unable to create file '@\\game.cfg'\n{5}\n\n", {}},
         std::nullopt,
         "",
         [](const Scene& s) {
             EXPECT_EQ(s.install.Get("game.cfg"), "game");
             EXPECT_TRUE(IsReadOnly(s.in("game.cfg")));
         }},
        {"ReadOnlyDelete",
         [](Scene& s) { SetReadOnly(s.in("game.cfg"), true); },
         "Delete game.cfg\r\n",
         {},
         {0, "WARNING: unable to delete file '@\\game.cfg'\n{5}\n\n", {"DADAZARE.EXE"}}},
        // What killed runs left: the runner's own regular files go, and
        // nothing else of a like name.
        {"StaleTemporaries",
         [](Scene& s) {
             char name[32];
             for (int i = 0; i < 100; ++i) {
                 std::snprintf(name, sizeof name, "~forerun%02d.tmp", i);
                 s.install.Put(name, "stale");
             }
             s.install.Put("~forerun0badc0de.tmp", "stale");
             fs::create_directories(s.in("~forerunAA.tmp"));
             s.install.Put("~forerunXYZ.tmp", "not ours");
             MakeLink((s.outside() / "victim.txt").string(), s.in("~forerunBB.tmp"));
         },
         "Extract game.cfg\r\n",
         {game},
         kSucceeds,
         kSucceedsButTheTargetGoes,
         kFileLinkTargetUnderWine,
         [](const Scene& s) {
             EXPECT_EQ(s.install.Get("game.cfg"), "new game");
             std::vector<std::string> left;
             for (const auto& entry : fs::directory_iterator(s.install.dir()))
                 if (entry.path().filename().string().rfind("~forerun", 0) == 0)
                     left.push_back(entry.path().filename().string());
             std::sort(left.begin(), left.end());
             const std::vector<std::string> windows = {"~forerunAA.tmp", "~forerunBB.tmp", "~forerunXYZ.tmp"};
             const std::vector<std::string> wine = {"~forerunAA.tmp", "~forerunXYZ.tmp"};
             EXPECT_WINDOWS_OR_WINE(left, windows, wine, "Wine lists no link whose target is gone");
         }},
    };
}

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTest, NothingOutsideChanges) {
    const HostileCase& c = GetParam();
    ClearRegistry();
    Scene scene;
    c.plant(scene);
    Patch patch;
    patch.script = c.script;
    patch.files = c.files;
    std::string error;
    ASSERT_TRUE(scene.install.MakeRunner(patch, &error)) << error;
    const auto before = Digest(scene.outside());

    const int exitCode = scene.install.Run();
    std::optional<std::string> body = LogBody(scene.install.Log().value_or(""));
    ASSERT_TRUE(body) << BodyOf(scene.install);
    const std::string result = "RESULT: Forerun ";
    Outcome got = {exitCode, body->substr(0, body->rfind(CrLf(result))), Started(scene.install),
                   Digest(scene.outside()) == before};
    auto expand = [&](Outcome o) {
        o.messages = CrLf(Expand(o.messages, scene.install));
        return o;
    };
    if (c.wine)
        EXPECT_WINDOWS_OR_WINE(got, expand(c.windows), expand(*c.wine), c.wineReason);
    else
        EXPECT_EQ(got, expand(c.windows));
    if (c.check) c.check(scene);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace

// The install directory itself may be reached through a link: a user may
// keep a game on another drive.
TEST(Hostile, InstallDirectoryThroughALink) {
    ClearRegistry();
    Scene scene;
    MakeLink(scene.install.dir().string(), scene.install.root() / "instlink");
    Patch patch;
    patch.script = "Extract a.txt\r\n";
    patch.files = {{"a.txt", "alpha", Stored()}};
    std::string error;
    ASSERT_TRUE(scene.install.MakeRunner(patch, &error)) << error;
    std::string linked = scene.install.dirText();
    linked = linked.substr(0, linked.size() - 4) + "instlink";
    SetInstallPath(linked);
    EXPECT_EQ(scene.install.Run(false), 0);
    EXPECT_EQ(BodyOf(scene.install), CrLf("RESULT: Forerun successful\n\n"));
    EXPECT_EQ(scene.install.Get("a.txt"), "alpha");
}

// An empty or blank install path would put every path at the root: the run
// fails before any line, as for a missing value, and records nothing.
TEST(Hostile, EmptyInstallPathFailsTheRun) {
    for (const char* value : {"", "   ", " \t "}) {
        SCOPED_TRACE(std::string("\"") + value + "\"");
        ClearRegistry();
        Scene scene;
        Patch patch;
        patch.script = "Extract rel-forerun-probe.txt\r\nDelete game.cfg\r\n";
        patch.files = {{"rel-forerun-probe.txt", "x", Stored()}};
        std::string error;
        ASSERT_TRUE(scene.install.MakeRunner(patch, &error)) << error;
        SetInstallPath(value);
        EXPECT_EQ(scene.install.Run(false), 1);
        char text[256] = "";
        QErrGetErrorText(ERROR_FILE_NOT_FOUND, text, sizeof text);
        EXPECT_EQ(BodyOf(scene.install), CrLf("Registry error loading key 'Lanthorn II KWE\\InstallPath'\n") + text +
                                             CrLf("\n\nRESULT: Forerun failed\n\n"));
        EXPECT_FALSE(PatchValue("Patches"));
        EXPECT_EQ(scene.install.Get("game.cfg"), "game");
        EXPECT_TRUE(scene.install.ProbeLines().empty());
    }
}

// A name that fits the script's buffer but not once joined is refused, not cut
// to another name.
TEST(Hostile, ANameThatDoesNotFitIsRefused) {
    ClearRegistry();
    Scene scene;
    const size_t room = 259 - scene.install.dirText().size() - 1;  // what the joined path has room for
    const std::string name = std::string(room + 15, 'n');
    ASSERT_LE(name.size(), 259u);
    Patch patch;
    patch.script = "Extract " + name + "\r\n";
    patch.files = {{name, "x", Stored()}};
    std::string error;
    ASSERT_TRUE(scene.install.MakeRunner(patch, &error)) << error;
    EXPECT_EQ(scene.install.Run(), 1);
    EXPECT_EQ(BodyOf(scene.install),
              CrLf("ERROR: path '" + name +
                   "' is too long once joined to the install directory\n\nRESULT: Forerun failed\n\n"));
    for (const auto& entry : fs::directory_iterator(scene.install.dir()))
        EXPECT_NE(entry.path().filename().string().rfind("nnn", 0), 0u) << entry.path();
}

// A log in the runner's place that is a link is replaced as a link: what it
// points at is never written.
TEST(Hostile, ALinkedLogIsReplacedNotWrittenThrough) {
    ClearRegistry();
    Scene scene;
    Patch patch;
    patch.script = "Delete gone.txt\r\n";
    std::string error;
    ASSERT_TRUE(scene.install.MakeRunner(patch, &error)) << error;
    const fs::path log = scene.install.runnerPath().parent_path() / "forerun.log";
    MakeLink((scene.outside() / "victim.txt").string(), log);
    const auto before = Digest(scene.outside());
    EXPECT_EQ(scene.install.Run(), 0);
    EXPECT_EQ(Digest(scene.outside()), before);
    std::error_code ec;
    EXPECT_FALSE(fs::is_symlink(log, ec));
    EXPECT_EQ(BodyOf(scene.install),
              CrLf(Expand("WARNING: unable to delete file '@\\gone.txt'\n{2}\n\n", scene.install) +
                   "RESULT: Forerun succeeded with warnings noted above\n\n"));
}

#if !defined(_WIN32)
// Run as a user who may not write into the install directory (the tests run
// as root, for whom permissions do not hold): Extract then cannot create its
// temporary file there, fails the line with the system's words and leaves the
// old file as it was.
TEST(Hostile, AnUnprivilegedRunCannotWriteWhereItMayNot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the runner as another user";
    const uid_t nobody = 65534;
    ClearRegistry();
    Scene scene;
    Patch patch;
    patch.script = "Extract game.cfg\r\n";
    patch.files = {{"game.cfg", "new game", Stored()}};
    std::string error;
    ASSERT_TRUE(scene.install.MakeRunner(patch, &error)) << error;
    SetInstallPath(scene.install.dirText());
    // The user may read the install and the registry and write the log, but
    // not write into the install directory.
    const fs::path registry = getenv("QUARRY_REGISTRY_DIR");
    for (const fs::path& p : {scene.install.root(), scene.install.root() / "bin", registry})
        fs::permissions(p, fs::perms(0777));
    for (const auto& entry : fs::directory_iterator(registry)) fs::permissions(entry.path(), fs::perms(0666));
    fs::permissions(scene.install.runnerPath(), fs::perms(0755));
    fs::permissions(scene.install.dir(), fs::perms(0555));
    fs::create_directories(scene.install.root() / "elsewhere");
    const pid_t child = fork();
    if (child == 0) {
        if (chdir((scene.install.root() / "elsewhere").c_str()) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(98);
        const std::string program = scene.install.runnerPath().string();
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::permissions(scene.install.dir(), fs::perms(0755));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(
        BodyOf(scene.install),
        CrLf(Expand("ERROR: unable to create file '@\\game.cfg'\n{5}\n\nRESULT: Forerun failed\n\n", scene.install)));
    EXPECT_EQ(scene.install.Get("game.cfg"), "game");
}
#endif
