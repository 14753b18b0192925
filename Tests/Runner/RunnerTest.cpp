// The runner as a user meets it: a real process, a fresh install directory, a
// registry of its own, and a signed patch appended to the program.
#include "RunnerTestSupport.h"

#include "Forerun/Forerun.h"

#include <gtest/gtest.h>

using namespace runner;

// One patch script against a small install. Expected texts use LF (the log
// stores CR LF) and "@" for the install directory as the runner joins it.
struct ScriptCase {
    const char* name;
    std::string script;
    std::vector<ArchivedFile> files;                          // archived besides the script
    std::vector<std::pair<std::string, std::string>> before;  // install files
    int exitCode;
    std::string messages;  // the log between time stamp and RESULT
    std::vector<std::pair<std::string, std::optional<std::string>>> after;
    std::vector<std::string> started;  // programs, in order of starting
};

// The exit code is looked at first, so a failed run ends in the failure line whether or not
// messages came before it. With exit code 0, any message at all turns "successful" into "succeeded
// with warnings".
std::string ResultLine(int exitCode, const std::string& messages) {
    if (exitCode != 0) return "RESULT: Forerun failed\n\n";
    if (messages.empty()) return "RESULT: Forerun successful\n\n";
    return "RESULT: Forerun succeeded with warnings noted above\n\n";
}

// Left in the "{n}" form because the text is known only at run time; Expand has to see every
// string built from these constants.
const std::string kNotFound = "{2}";
const std::string kPathNotFound = "{3}";
// Windows refuses a '"' in a file name; on POSIX it is a name like any other,
// which does not exist here.
#if defined(_WIN32)
const std::string kQuotedName = "{123}";
#else
const std::string kQuotedName = kNotFound;
#endif
// Longer than the 259 characters that the runner keeps of an argument, so that the cut shows in
// the log.
const std::string kLong(300, 'L');

std::vector<ScriptCase> ScriptCases() {
    const ArchivedFile a = {"a.txt", "alpha", Compressed()};
    const ArchivedFile b = {"b.txt", "bravo", Stored()};
    const std::vector<std::pair<std::string, std::string>> old = {{"old.txt", "old"}};
    const std::vector<std::pair<std::string, std::optional<std::string>>> ab = {{"a.txt", "alpha"}, {"b.txt", "bravo"}};
    // clang-format off
    return {
        {"Empty", "", {}, {}, 0, "", {}, {"DADAZARE.EXE"}},
        {"CrLf", "Extract a.txt\r\nExtract b.txt\r\n", {a, b}, {}, 0, "", ab, {"DADAZARE.EXE"}},
        {"BareLf", "Extract a.txt\nExtract b.txt\n", {a, b}, {}, 0, "", ab, {"DADAZARE.EXE"}},
        {"CtrlZAndBlankLines", "\r\n  \t \r\nExtract a.txt\n\n\x1a\x1a\nExtract b.txt\x1a", {a, b}, {}, 0, "", ab,
         {"DADAZARE.EXE"}},
        {"NoFinalLineBreak", "Extract a.txt\r\nExtract b.txt", {a, b}, {}, 0, "", ab, {"DADAZARE.EXE"}},
        {"WordsInAnyCase", "extract a.txt\r\nEXTRACT b.txt\r\ndElEtE old.txt\r\n", {a, b}, old, 0, "",
         {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"old.txt", std::nullopt}}, {"DADAZARE.EXE"}},
        {"UnknownWordStopsTheRun", "Extract a.txt\r\nDeletes old.txt\r\nExtract b.txt\r\n", {a, b}, old, 1,
         "ERROR: unknown command 'Deletes' in forerun script\n\n",
         {{"a.txt", "alpha"}, {"old.txt", "old"}, {"b.txt", std::nullopt}}, {}},
        {"SecondArgumentIgnored", "Extract a.txt b.txt\r\n", {a, b}, {}, 0, "",
         {{"a.txt", "alpha"}, {"b.txt", std::nullopt}}, {"DADAZARE.EXE"}},
        {"QuoteIsAnOrdinaryCharacter", "Delete \"my file.txt\"\r\n", {}, {{"my file.txt", "kept"}}, 0,
         "WARNING: unable to delete file '@\\\"my'\n" + kQuotedName + "\n\n", {{"my file.txt", "kept"}},
         {"DADAZARE.EXE"}},
        {"DeleteOfAMissingFileWarns", "Delete gone.txt\r\n", {}, {}, 0,
         "WARNING: unable to delete file '@\\gone.txt'\n" + kNotFound + "\n\n", {}, {"DADAZARE.EXE"}},
        {"NulEndsTheScript", std::string("Extract a.txt\r\n\0Extract b.txt\r\n", 31), {a, b}, {}, 0, "",
         {{"a.txt", "alpha"}, {"b.txt", std::nullopt}}, {"DADAZARE.EXE"}},
        {"LeadingBackslashesAreDropped", "Delete \\\\old.txt\r\n", {}, old, 0, "", {{"old.txt", std::nullopt}},
         {"DADAZARE.EXE"}},
        // The argument keeps 259 characters, which do not fit once joined.
        {"LongArgumentIsCut", "Delete " + kLong + "\r\n", {}, {}, 1,
         "ERROR: path '" + kLong.substr(0, 259) + "' is too long once joined to the install directory\n\n", {}, {}},
        {"ExecuteReplacesTheDefault", "Execute nap1.exe\r\nExecute second.exe\r\n", {}, {}, 0, "", {},
         {"nap1.exe", "second.exe"}},
        {"EveryFormOfData", "Extract s.bin\r\nExtract c.bin\r\nExtract i.bin\r\nExtract e.bin\r\n",
         {{"s.bin", std::string(9000, 's'), Stored()},
          {"c.bin", std::string(9000, 'c'), Compressed()},
          {"i.bin", std::string(9000, 'i'), Imploded()},
          {"e.bin", std::string(9000, 'e'), Enciphered()}},
         {},
         0,
         "",
         {{"s.bin", std::string(9000, 's')},
          {"c.bin", std::string(9000, 'c')},
          {"i.bin", std::string(9000, 'i')},
          {"e.bin", std::string(9000, 'e')}},
         {"DADAZARE.EXE"}},
        {"ExtractReplacesAFile", "Extract a.txt\r\n", {a}, {{"a.txt", "previous"}}, 0, "", {{"a.txt", "alpha"}},
         {"DADAZARE.EXE"}},
        {"ExtractIntoASubdirectory", "Extract sub\\a.txt\r\n", {{"sub\\a.txt", "deep", Stored()}},
         {{"sub/keep.txt", "k"}}, 0, "", {{"sub/a.txt", "deep"}}, {"DADAZARE.EXE"}},
        // Messages of the script, one case each.
        {"DeleteWithoutArgument", "Delete\r\n", {}, {}, 1, "ERROR: invalid argument to delete command\n\n", {}, {}},
        {"ExtractWithoutArgument", "Extract  \t\r\n", {}, {}, 1, "ERROR: invalid argument to EXTRACT command\n\n",
         {}, {}},
        {"ExecuteWithoutArgument", "Execute\r\n", {}, {}, 1, "ERROR: invalid argument to EXECUTE command\n\n", {},
         {}},
        {"ExtractOfAMissingFile", "Extract missing.txt\r\n", {}, {}, 1,
         "ERROR: unable to load file 'missing.txt' from patch archive\n{2}\n\n", {}, {}},
        {"ExtractCreatesNoDirectory", "Extract none\\a.txt\r\n", {{"none\\a.txt", "x", Stored()}}, {}, 1,
         "ERROR: unable to create file '@\\none\\a.txt'\n" + kPathNotFound + "\n\n", {{"none/a.txt", std::nullopt}},
         {}},
        {"ExecuteOfAMissingProgram", "Execute missing.exe\r\nExecute nap1.exe\r\n", {}, {}, 1,
         "ERROR: unable to execute command '@\\missing.exe'\n" + kNotFound + "\n\n", {}, {}},
        {"AFailureStartsNothing", "Execute nap1.exe\r\nExtract missing.txt\r\n", {}, {}, 1,
         "ERROR: unable to load file 'missing.txt' from patch archive\n{2}\n\n", {}, {}},
        // Paths that would leave the install directory.
        {"ParentDirectoryRefused", "Extract a.txt\r\nDelete ..\\outside.txt\r\nExtract b.txt\r\n", {a, b}, {}, 1,
         "ERROR: path '..\\outside.txt' leads outside the install directory\n\n",
         {{"a.txt", "alpha"}, {"b.txt", std::nullopt}}, {}},
        {"DeepClimbRefused", "Delete sub\\..\\..\\inst\\old.txt\r\n", {}, old, 1,
         "ERROR: path 'sub\\..\\..\\inst\\old.txt' leads outside the install directory\n\n", {{"old.txt", "old"}},
         {}},
        {"ForwardSlashClimbRefused", "Extract x/../../a.txt\r\n", {{"x/../../a.txt", "x", Stored()}}, {}, 1,
         "ERROR: path 'x/../../a.txt' leads outside the install directory\n\n", {}, {}},
        {"DriveRefused", "Extract C:\\evil.txt\r\n", {{"C:\\evil.txt", "x", Stored()}}, {}, 1,
         "ERROR: path 'C:\\evil.txt' leads outside the install directory\n\n", {}, {}},
        {"StreamRefused", "Delete old.txt:secret\r\n", {}, old, 1,
         "ERROR: path 'old.txt:secret' leads outside the install directory\n\n", {{"old.txt", "old"}}, {}},
        {"RootRefused", "Execute /bin/sh\r\n", {}, {}, 1,
         "ERROR: path '/bin/sh' leads outside the install directory\n\n", {}, {}},
        // "sub" exists: POSIX resolves ".." after the directory before it.
        {"ClimbThatStaysInsideIsFine", "Delete sub\\..\\old.txt\r\n", {}, {{"old.txt", "old"}, {"sub/keep.txt", "k"}},
         0, "", {{"old.txt", std::nullopt}},
         {"DADAZARE.EXE"}},
    };
    // clang-format on
}

// GoogleTest finds this by argument lookup when it prints a parameter. Without it, the output
// would show the raw bytes of the structure.
void PrintTo(const ScriptCase& c, std::ostream* out) { *out << c.name; }

// Needs no state of its own: each test builds its install from the parameter.
class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTest, RunsAsWritten) {
    const ScriptCase& c = GetParam();
    ClearRegistry();
    Install install;
    for (const auto& [name, content] : c.before) install.Put(name, content);
    for (const char* probe : {"DADAZARE.EXE", "nap1.exe", "second.exe"}) install.PutProbe(probe);
    Patch patch;
    patch.script = c.script;
    patch.files = c.files;
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;

    EXPECT_EQ(install.Run(), c.exitCode);

    std::optional<std::string> log = install.Log();
    ASSERT_TRUE(log) << "no forerun.log";
    std::optional<std::string> body = LogBody(*log);
    ASSERT_TRUE(body) << *log;
    const std::string messages = Expand(c.messages, install);
    EXPECT_EQ(*body, CrLf(messages + ResultLine(c.exitCode, messages)));

    for (const auto& [name, content] : c.after) EXPECT_EQ(install.Get(name), content) << name;
    std::vector<std::string> started;
    for (const std::string& line : install.ProbeLines())
        if (line.rfind("start ", 0) == 0) started.push_back(line.substr(6, line.find(' ', 6) - 6));
    EXPECT_EQ(started, c.started);
    // No temporary file of a replacement is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(install.dir()))
        EXPECT_EQ(entry.path().filename().string().rfind("~forerun", 0), std::string::npos) << entry.path();
}

// The function at the end names each test after its case instead of its index, so a test keeps its
// name when cases are added or moved.
INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTest, ::testing::ValuesIn(ScriptCases()),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return info.param.name; });

// The runner's path in the spelling its log and registry values are expected to use: backslashes
// on Windows, unchanged elsewhere.
std::string RunnerPathText(const Install& install) {
    std::string s = install.runnerPath().string();
#if defined(_WIN32)
    for (char& c : s)
        if (c == '/') c = '\\';
#endif
    return s;
}

// Waits until the probes have written `line`, for up to `seconds`.
bool WaitForProbeLine(const Install& install, const std::string& line, int seconds) {
    // Ten polls a second, so 30 seconds are 300 rounds; the time spent reading the log comes on
    // top.
    for (int i = 0; i < seconds * 10; ++i) {
        // Reads the whole log anew in each round and compares only the beginning, so "start
        // sleep1.exe" matches although arguments and a directory follow it.
        for (const std::string& l : install.ProbeLines())
            if (l.rfind(line, 0) == 0) return true;
        Sleep(100);
    }
    return false;
}

std::vector<std::string> Events(const Install& install) {
    std::vector<std::string> events;
    // Turns "start nap1.exe args 0 in ..." into "start nap1.exe". An "end" line has no " args", so
    // find returns npos and substr keeps the line whole.
    for (const std::string& line : install.ProbeLines()) events.push_back(line.substr(0, line.find(" args")));
    return events;
}

TEST(Runner, SuccessfulRunRecordsThePatchSettings) {
    ClearRegistry();
    Install install;
    install.Put("old.txt", "old");
    install.PutProbe("DADAZARE.EXE");
    Patch patch;
    patch.script = "Delete old.txt\r\nExtract new.txt\r\n";
    patch.files = {{"new.txt", "new data", Compressed()}};
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    // A separator at the end of the install directory is not doubled.
    SetInstallPath(install.dirText() + "\\");
    // The false keeps the install path set just above; Run would otherwise write it again without
    // the trailing separator and the case would be lost.
    EXPECT_EQ(install.Run(false), 0);

    EXPECT_EQ(BodyOf(install), CrLf("RESULT: Forerun successful\n\n"));
    EXPECT_FALSE(install.Get("old.txt"));
    EXPECT_EQ(install.Get("new.txt"), "new data");
    // A multi-string value: the path, the NUL that ends it and the NUL that ends the list.
    // PatchValue keeps both.
    EXPECT_EQ(PatchValue("Patches"), RunnerPathText(install) + std::string(2, '\0'));
    // PatchValue gives numbers as decimal text, so this check cannot tell a REG_DWORD of 1 from
    // the string "1".
    EXPECT_EQ(PatchValue("KeepFiles"), "1");
    // Joined puts exactly one backslash after the directory, so these three comparisons fail if
    // the separator given above is doubled.
    EXPECT_EQ(PatchValue("SrcData"), install.Joined("Lth2Dat.kxa"));
    EXPECT_EQ(PatchValue("DstData"), install.Joined("Patch_L2.kxa"));
    EXPECT_EQ(PatchValue("Launcher"), install.Joined("Lanthorn II KWE.exe"));
    std::vector<std::string> lines = install.ProbeLines();
    // An ASSERT, because the lines below index the first element.
    ASSERT_EQ(lines.size(), 1u);
    // Started in the install directory.
    const std::string prefix = "start DADAZARE.EXE args 0 in ";
    // The prefix also shows that the runner passed no arguments. It has to match before substr may
    // cut it off.
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    std::error_code ec;
    // Compares the directories themselves and not their spelling, so a symbolic link or a short
    // name in the path does no harm. With the error code, a path that does not exist gives false
    // instead of an exception.
    EXPECT_TRUE(fs::equivalent(lines[0].substr(prefix.size()), install.dir(), ec)) << lines[0];
}

TEST(Runner, InstallPathFromTheMachineHive) {
    ClearRegistry();
    Install install;
    install.PutProbe("DADAZARE.EXE");
    Patch patch;
    patch.script = "";
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    // The path is written to the machine hive only, and Run(false) adds none for the user, so the
    // runner can find it nowhere else.
    QRegWriteString("Lanthorn II KWE", "InstallPath", QREG_LOCAL_MACHINE, install.dirText().c_str());
    EXPECT_EQ(install.Run(false), 0);
    EXPECT_EQ(BodyOf(install), CrLf("RESULT: Forerun successful\n\n"));
    EXPECT_EQ(PatchValue("SrcData"), install.Joined("Lth2Dat.kxa"));
}

TEST(Runner, MissingInstallPathFailsBeforeAnything) {
    ClearRegistry();
    Install install;
    install.PutProbe("DADAZARE.EXE");
    Patch patch;
    patch.script = "";
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    // The registry was cleared and Run(false) writes no path, so there is none in either hive.
    EXPECT_EQ(install.Run(false), 1);
    // The registry's text keeps its own line break.
    char text[256] = "";
    QErrGetErrorText(ERROR_FILE_NOT_FOUND, text, sizeof text);
    // Only the fixed parts go through CrLf. The registry's text is inserted as it is, since a CR
    // LF already in it would get a second CR.
    EXPECT_EQ(BodyOf(install), CrLf("Registry error loading key 'Lanthorn II KWE\\InstallPath'\n") + text +
                                   CrLf("\n\nRESULT: Forerun failed\n\n"));
    // Without an install path no settings are recorded at all, unlike the failures in
    // ArchiveFailures, which come later in the run.
    EXPECT_FALSE(PatchValue("Patches"));
    EXPECT_TRUE(install.ProbeLines().empty());
}

// Each case spoils one thing about an otherwise good runner. In all of them the script must not
// take effect and no program may start.
TEST(Runner, ArchiveFailures) {
    struct Case {
        const char* name;
        // When false, the archive has neither a signature nor the room for one.
        bool sign;
        bool script;
        // When false, the runner is the bare program with no archive behind it.
        bool append;
        bool damageData;  // one byte of a stored file changed
        // A '#' stands for the runner's own path, which Expand does not know. An empty text means
        // that the log holds only the RESULT line.
        std::string messages;
    } cases[] = {
        // clang-format off
        {"unsigned", false, true, true, false, "ERROR: unable to authenticate archive\n\n"},
        {"damaged", true, true, true, true, "ERROR: unable to authenticate archive\n\n"},
        {"no script", true, false, true, false, ""},
        {"no archive", true, true, false, false, "ERROR: unable to open patch archive '#'\n{0x8510006C}\n\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearRegistry();
        Install install;
        install.PutProbe("DADAZARE.EXE");
        install.Put("old.txt", "old");
        Patch patch;
        if (c.script) patch.script = "Delete old.txt\r\n";
        // Stored, so that its 2000 bytes appear unchanged in the runner's file, where FlipByteIn
        // can find them. The script never names this file, so the damage can only show when the
        // archive as a whole is checked.
        patch.files = {{"big.bin", std::string(2000, 'b'), Stored()}};
        patch.sign = c.sign;
        std::string error;
        if (c.append) {
            ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
        } else {
            // MakeRunner would have created this directory; the bare copy has to do it itself.
            fs::create_directories(install.runnerPath().parent_path());
            fs::copy_file(RUNNER_PROGRAM, install.runnerPath());
        }
        // Done after MakeRunner has signed the archive, so the signature no longer fits the data.
        if (c.damageData) install.FlipByteIn(std::string(2000, 'b'));
        EXPECT_EQ(install.Run(), 1);
        std::string messages = Expand(c.messages, install);
        size_t hash = messages.find('#');
        if (hash != std::string::npos) messages.replace(hash, 1, RunnerPathText(install));
        EXPECT_EQ(BodyOf(install), CrLf(messages + "RESULT: Forerun failed\n\n"));
        EXPECT_EQ(install.Get("old.txt"), "old");
        EXPECT_TRUE(install.ProbeLines().empty());
        // The settings were recorded before the archive was opened.
        EXPECT_EQ(PatchValue("Patches"), RunnerPathText(install) + std::string(2, '\0'));
    }
}

// Run returns while sleep1 is still asleep. Counting from the first start, nap1 ends at 0.2 s and
// sleep1 starts; second starts at about 2.2 s, and sleep1 ends at about 6.2 s.
TEST(Runner, EachProgramGetsTwoSecondsBeforeTheNext) {
    ClearRegistry();
    Install install;
    for (const char* probe : {"nap1.exe", "sleep1.exe", "second.exe"}) install.PutProbe(probe);
    Patch patch;
    patch.script = "Execute nap1.exe\r\nExecute sleep1.exe\r\nExecute second.exe\r\n";
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    EXPECT_EQ(install.Run(), 0);
    // sleep1 is still running when the runner ends; wait for it to finish.
    EXPECT_TRUE(WaitForProbeLine(install, "end sleep1.exe", 30));
    // nap1 ends within its wait, so sleep1 starts after it; sleep1 outlasts
    // its wait, so second starts while it runs.
    std::vector<std::string> expected = {"start nap1.exe", "end nap1.exe", "start sleep1.exe", "start second.exe",
                                         "end sleep1.exe"};
    // All probes append to one log in the install directory, so the order of its lines is the
    // order of events across the three processes.
    EXPECT_EQ(Events(install), expected);
}

TEST(Runner, LogIsReplacedBesideTheExecutable) {
    ClearRegistry();
    Install install;
    install.PutProbe("DADAZARE.EXE");
    Patch patch;
    patch.script = "Delete gone.txt\r\n";
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    // Far longer than the new log. Writing over only its beginning would leave a tail of x's in
    // the body, and appending would make LogBody reject the log.
    test::WriteAll(install.runnerPath().parent_path() / "forerun.log", std::string(100000, 'x'));
    EXPECT_EQ(install.Run(), 0);
    EXPECT_EQ(BodyOf(install), CrLf(Expand("WARNING: unable to delete file '@\\gone.txt'\n{2}\n\n", install) +
                                    "RESULT: Forerun succeeded with warnings noted above\n\n"));
    // Nothing in the current directory.
    EXPECT_TRUE(fs::is_empty(install.root() / "elsewhere"));
}

// The first copy has to be still running when the second starts, so it is started with
// StartProgram; Run would wait for its end. The steps that Run does beforehand are therefore
// repeated here by hand.
TEST(Runner, SecondCopyIsRefusedWhileOneRuns) {
    ClearRegistry();
    Install first;
    for (const char* probe : {"sleep1.exe", "sleep2.exe", "sleep3.exe"}) first.PutProbe(probe);
    Patch patch;
    patch.script = "Execute sleep1.exe\r\nExecute sleep2.exe\r\nExecute sleep3.exe\r\n";
    std::string error;
    ASSERT_TRUE(first.MakeRunner(patch, &error)) << error;
    first.PutProbe("DADAZARE.EXE");
    SetInstallPath(first.dirText());
    fs::create_directories(first.root() / "elsewhere");
    void* running = StartProgram(first.runnerPath(), first.root() / "elsewhere");
    ASSERT_TRUE(running);
    // The first copy waits on its programs for about 6 seconds.
    ASSERT_TRUE(WaitForProbeLine(first, "start sleep1.exe", 60));

    Install second;
    second.Put("old.txt", "old");
    Patch other;
    other.script = "Delete old.txt\r\n";
    ASSERT_TRUE(second.MakeRunner(other, &error)) << error;
    fs::create_directories(second.root() / "elsewhere");
    void* refused = StartProgram(second.runnerPath(), second.root() / "elsewhere");
    ASSERT_TRUE(refused);
    // A refusal ends with exit code 0, so the code alone does not tell it from a successful run;
    // the missing log does.
    EXPECT_EQ(FinishProgram(refused, 60000), 0);
    EXPECT_FALSE(second.Log());
    EXPECT_EQ(second.Get("old.txt"), "old");

    EXPECT_EQ(FinishProgram(running, 60000), 0);
    EXPECT_EQ(BodyOf(first), CrLf("RESULT: Forerun successful\n\n"));
    // The third program starts about 4 seconds into the run and sleeps for 6, so it outlives the
    // runner by about 4 seconds.
    EXPECT_TRUE(WaitForProbeLine(first, "end sleep3.exe", 30));
}

TEST(Runner, RefusedWhileTheUpdaterRuns) {
    ClearRegistry();
    Install install;
    install.Put("old.txt", "old");
    install.PutProbe("DADAZARE.EXE");
    install.PutProbe("updater.exe");
    Patch patch;
    patch.script = "Delete old.txt\r\n";
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    // The probe named "updater" holds the updater's event while it runs.
    void* updater = StartProgram(install.dir() / "updater.exe", install.dir());
    ASSERT_TRUE(updater);
    ASSERT_TRUE(WaitForProbeLine(install, "start updater.exe", 60));
    EXPECT_EQ(install.Run(), 0);
    EXPECT_FALSE(install.Log());
    EXPECT_EQ(install.Get("old.txt"), "old");
    // The probe sleeps for a minute, so a wait of 0 runs out at once and FinishProgram kills it.
    // The named event goes when the process that holds its last handle is gone.
    FinishProgram(updater, 0);
    // Once it is gone, the runner runs.
    EXPECT_EQ(install.Run(), 0);
    // The same runner file now does its work, so the refusal came from the event and not from the
    // patch.
    EXPECT_FALSE(install.Get("old.txt"));
}
