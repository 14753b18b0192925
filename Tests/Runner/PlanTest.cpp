// Plans: a patch run through the runner's own script code with every effect
// handed to a hook, and nothing in the install changed.
#include "RunnerTestSupport.h"

#include "Forerun/Forerun.h"
#include "RunLog/RunLog.h"

#include <gtest/gtest.h>

using namespace runner;

namespace {

// Holds its own copy of the path, so a record stays valid whatever happens to the hook's argument
// after the call.
struct Effect {
    int effect;
    std::string path;
    uint32_t size;
    bool operator==(const Effect&) const = default;
};

// The context is the address of the vector that Plan puts into its FORERUNPLAN. Effects are
// appended as they are reported, so the tests can check their order too.
void Collect(int effect, const char* path, uint32_t size, void* context) {
    static_cast<std::vector<Effect>*>(context)->push_back({effect, path, size});
}

struct PlanResult {
    int ok = 0;
    uint32_t authentication = 0;
    std::vector<Effect> effects;
    std::string log;
};

PlanResult Plan(const Install& install, bool pastSignature) {
    PlanResult result;
    FORERUNPLAN plan = {Collect, &result.effects, pastSignature};
    std::string archives = install.runnerPath().string();
    archives.push_back('\0');
    const std::string dir = install.dirText();
    LogRelease();
    result.ok = PlanPatch(archives.c_str(), dir.c_str(), &plan, &result.authentication);
    uint32_t count = 0;
    const char* text = LogText(&count);
    result.log = std::string(text ? text : "", count);
    LogRelease();
    return result;
}

// Every file of the install with its content, and every directory.
std::string Listing(const Install& install) {
    // Directory iteration has no specified order, so this text suits a before-and-after comparison
    // of one unchanged tree, not a comparison of two installs.
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(install.dir())) {
        out += entry.path().string() + "=";
        out += entry.is_regular_file() ? *install.Get(fs::relative(entry.path(), install.dir()).string()) : "(dir)";
        out += "\n";
    }
    return out;
}

}  // namespace

TEST(Plan, EveryEffectAndNothingChanged) {
    Install install;
    install.Put("old.txt", "old");
    install.Put("kept.txt", "before");
    install.PutProbe("nap1.exe");
    Patch patch;
    patch.script = "Delete old.txt\r\nDelete gone.txt\r\nExtract new.txt\r\nExtract kept.txt\r\nExecute nap1.exe\r\n";
    patch.files = {{"new.txt", "12345", Compressed()}, {"kept.txt", "after!", Stored()}};
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    const std::string before = Listing(install);

    PlanResult plan = Plan(install, false);
    EXPECT_TRUE(plan.ok);
    EXPECT_GE(plan.authentication, QFILE_AUTH_VALID);
    std::vector<Effect> expected = {
        {FORERUN_EFFECT_DELETE, install.Joined("old.txt"), 0},
        {FORERUN_EFFECT_CREATE, install.Joined("new.txt"), 5},
        {FORERUN_EFFECT_REPLACE, install.Joined("kept.txt"), 6},
        {FORERUN_EFFECT_START, install.Joined("nap1.exe"), 0},
    };
    EXPECT_TRUE(plan.effects == expected);
    // The warning a run would log for the missing file.
    EXPECT_NE(plan.log.find("WARNING: unable to delete file '" + install.Joined("gone.txt") + "'"), std::string::npos)
        << plan.log;
    EXPECT_EQ(Listing(install), before);
    EXPECT_TRUE(install.ProbeLines().empty());
}

// The effect count shows where the script stopped. In the first row one Delete is reported, the
// path that leads outside ends the run, and the last Delete is not reached, so the count is 1 and
// not 2.
TEST(Plan, StopsWhereARunStops) {
    struct Case {
        const char* script;
        const char* message;
        size_t effects;
    } cases[] = {
        {"Delete old.txt\r\nDelete ..\\x\r\nDelete old.txt\r\n", "ERROR: path '..\\x' leads outside", 1},
        {"Extract missing.txt\r\n", "ERROR: unable to load file 'missing.txt'", 0},
        {"Extract none\\a.txt\r\n", "ERROR: unable to create file", 0},
        {"Execute nothere.exe\r\n", "ERROR: unable to execute command", 0},
        {"Frobnicate x\r\n", "ERROR: unknown command 'Frobnicate'", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Install install;
        install.Put("old.txt", "old");
        Patch patch;
        patch.script = c.script;
        // Packed for the third row, so that its Extract fails on the absent directory "none" and
        // not on a file lacking from the archive, which is the second row's case.
        patch.files = {{"none\\a.txt", "a", Stored()}};
        std::string error;
        ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
        PlanResult plan = Plan(install, false);
        EXPECT_FALSE(plan.ok);
        EXPECT_NE(plan.log.find(c.message), std::string::npos) << plan.log;
        EXPECT_EQ(plan.effects.size(), c.effects);
        // Still there even in the first row, where its deletion was reported.
        EXPECT_EQ(install.Get("old.txt"), "old");
    }
}

TEST(Plan, PastASignatureOnlyWhenAsked) {
    Install install;
    install.PutProbe("DADAZARE.EXE");
    Patch patch;
    patch.script = "Extract a.txt\r\n";
    patch.files = {{"a.txt", "a", Stored()}};
    patch.sign = false;
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;

    PlanResult strict = Plan(install, false);
    EXPECT_FALSE(strict.ok);
    EXPECT_EQ(strict.authentication, QFILE_AUTH_NO_SIGNATURE);
    EXPECT_TRUE(strict.effects.empty());
    EXPECT_NE(strict.log.find("ERROR: unable to authenticate archive"), std::string::npos);

    PlanResult past = Plan(install, true);
    EXPECT_TRUE(past.ok);
    EXPECT_EQ(past.authentication, QFILE_AUTH_NO_SIGNATURE);
    EXPECT_NE(past.log.find("ERROR: unable to authenticate archive"), std::string::npos);
    ASSERT_EQ(past.effects.size(), 2u);
    EXPECT_EQ(past.effects[0].effect, FORERUN_EFFECT_CREATE);
    EXPECT_EQ(past.effects[1].effect, FORERUN_EFFECT_START);
    EXPECT_EQ(past.effects[1].path, install.Joined("DADAZARE.EXE"));
    EXPECT_FALSE(install.Get("a.txt"));
}

// A link on the way is refused in a plan as in a run: the plan shares the
// run's path checks.
TEST(Plan, RefusesALinkAsARunDoes) {
    Install install;
    install.Put("old.txt", "old");
    fs::create_directories(install.root() / "outside");
    MakeLink((install.root() / "outside").string(), install.dir() / "Data2");
    Patch patch;
    patch.script = "Delete old.txt\r\nExtract Data2\\a.txt\r\n";
    patch.files = {{"Data2\\a.txt", "a", Stored()}};
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    PlanResult plan = Plan(install, false);
    EXPECT_FALSE(plan.ok);
    EXPECT_NE(plan.log.find("ERROR: '" + install.Joined("Data2") + "' is a link, which the runner does not follow\r\n"),
              std::string::npos)
        << plan.log;
    EXPECT_EQ(plan.effects.size(), 1u);
    EXPECT_TRUE(fs::is_empty(install.root() / "outside"));
    RemoveLinks(install.root());
}
