// kxa verify, test and plan say what the runner does with a patch's
// signature: for each archive of the table the three agree with a real run.
// A Windows runner's key is read from its "CORVANEKEY" resource; a POSIX
// runner's cannot be, so there kxa is given the key the runner was built with.
#include "Quarry.h"
#include "RunnerTestSupport.h"

#include <gtest/gtest.h>

using namespace runner;

namespace {

struct SignatureCase {
    const char* name;
    bool sign;
    bool otherHost;  // the archive behind a runner built with another key
    bool damage;
    bool accepted;
};

// The runner program and the key it was built with.
struct RunnerBuild {
    const char* program;
    const char* blob;
};
const RunnerBuild kRunner = {RUNNER_PROGRAM, RUNNER_KEY_BLOB};
const RunnerBuild kOtherRunner = {RUNNER_OTHER_PROGRAM, RUNNER_OTHER_KEY_BLOB};

// The runner's archive moved behind another host: its bytes from the header
// on, at a multiple of 512 as the reader looks for it.
void MoveBehind(const fs::path& runner, const char* host) {
    HQARCHIVE archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(runner.string().c_str(), 0, 0, &archive));
    QFILEARCHIVEINFO info{};
    QFileGetArchiveInfo(archive, &info);
    const uint32_t at = info.archiveOffset;
    QFileCloseArchive(archive);
    QFileShutdown();
    std::vector<unsigned char> bytes = test::ReadAll(runner), made = test::ReadAll(host);
    made.resize((made.size() + 511) / 512 * 512, 0);
    made.insert(made.end(), bytes.begin() + at, bytes.end());
    test::WriteAll(runner, made.data(), made.size());
}

int Kxa(const Install& install, std::vector<std::string> args, const RunnerBuild& build) {
#if !defined(_WIN32)
    args.push_back("--key");
    args.push_back(build.blob);
#else
    (void)build;
#endif
    void* process = StartProgram(RUNNER_KXA, install.root(), args);
    return process ? FinishProgram(process, 120000) : kNotRun;
}

}  // namespace

TEST(KxaAgreement, VerifyTestAndPlanSayWhatTheRunnerDoes) {
    const SignatureCase cases[] = {
        {"unsigned", false, false, false, false},
        {"signed with the runner's key", true, false, false, true},
        {"signed with another key", true, true, false, false},
        {"damaged after signing", true, false, true, false},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearRegistry();
        Install install;
        install.Put("old.txt", "old");
        install.PutProbe("DADAZARE.EXE");
        Patch patch;
        patch.script = "Delete old.txt\r\nExtract new.txt\r\n";
        patch.files = {{"new.txt", std::string(5000, 'n'), Stored()}};
        patch.sign = c.sign;
        std::string error;
        ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
        const RunnerBuild& build = c.otherHost ? kOtherRunner : kRunner;
        if (c.otherHost) MoveBehind(install.runnerPath(), build.program);
        if (c.damage) install.FlipByteIn(std::string(5000, 'n'));

        const int expected = c.accepted ? 0 : 1;
        const std::string runner = install.runnerPath().string();
        EXPECT_EQ(Kxa(install, {"verify", runner}, build), expected);
        EXPECT_EQ(Kxa(install, {"test", runner, "forerun.lst", "new.txt"}, build), expected);
        EXPECT_EQ(Kxa(install, {"plan", runner, install.dir().string()}, build), expected);
        EXPECT_EQ(install.Get("old.txt"), std::optional<std::string>("old")) << "kxa changed the install";

        EXPECT_EQ(install.Run(), expected);
        std::optional<std::string> log = install.Log();
        ASSERT_TRUE(log);
        EXPECT_EQ(log->find("unable to authenticate archive") == std::string::npos, c.accepted) << *log;
        EXPECT_EQ(install.Get("old.txt").has_value(), !c.accepted);
    }
}
