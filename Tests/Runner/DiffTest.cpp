// From two builds to a patched install: kxa diff makes the runner from an old
// and a new build of an install tree, kxa plan shows what it would do, and the
// real runner applied to a copy of the old build leaves exactly the new build,
// plus the files kept.
#include "RunnerTestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace runner;

namespace {

std::map<std::string, std::string> TreeContents(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::vector<unsigned char> bytes = test::ReadAll(entry.path());
        files[entry.path().lexically_relative(root).generic_string()] = std::string(bytes.begin(), bytes.end());
    }
    return files;
}

std::string Text(size_t size, unsigned seed) {
    std::string s;
    while (s.size() < size) s += "line " + std::to_string(seed++ * 7919 % 1000) + " of the data\r\n";
    s.resize(size);
    return s;
}

}  // namespace

TEST(Diff, TheRunnerTurnsTheOldBuildIntoTheNewOne) {
    ClearRegistry();
    Install install;
    const fs::path root = install.root();
    auto write = [&](const std::string& path, const std::string& data) {
        fs::create_directories((root / path).parent_path());
        test::WriteAll(root / path, data);
    };
    write("old/Data/level1.dat", Text(70000, 1));
    write("old/Data/level2.dat", Text(9000, 2));
    write("old/Data/Sub/retired.dat", Text(100, 3));
    write("old/Saves/slot1.sav", Text(300, 4));
    write("new/Data/level1.dat", Text(70000, 1));
    write("new/Data/level2.dat", Text(9001, 2));
    write("new/Data/level3.dat", Text(4000, 5));
    write("new/Data/Sub/keep.txt", Text(10, 6));
    fs::create_directories(root / "new" / "Saves");
    // The program the patch starts, the same in both builds.
    for (const char* build : {"old", "new"}) fs::copy_file(RUNNER_PROBE, root / build / "nap1.exe");

    fs::create_directories(install.runnerPath().parent_path());
    void* diff =
        StartProgram(RUNNER_KXA, root,
                     {"diff", "old", "new", "--host", RUNNER_PROGRAM, "-o", install.runnerPath().string(), "--keep",
                      "saves/*", "--execute", "nap1.exe", "-c", "implode", "-a", "--signature-room", "1024"});
    ASSERT_TRUE(diff);
    ASSERT_EQ(FinishProgram(diff, 120000), 0);
    std::string error;
    ASSERT_TRUE(install.SignRunner(&error)) << error;

    fs::remove_all(install.dir());
    fs::copy(root / "old", install.dir(), fs::copy_options::recursive);

    // kxa plan runs the same script through the runner's code and changes
    // nothing; on an install that lacks a directory it says the run would fail.
    fs::create_directories(root / "bare");
    for (const auto& [dir, code] : {std::pair{install.dir(), 0}, std::pair{root / "bare", 1}}) {
        // A POSIX runner's key cannot be read from it: kxa is given it.
        std::vector<std::string> args = {"plan", install.runnerPath().string(), dir.string()};
#if !defined(_WIN32)
        args.insert(args.end(), {"--key", RUNNER_KEY_BLOB});
#endif
        void* plan = StartProgram(RUNNER_KXA, root, args);
        ASSERT_TRUE(plan);
        EXPECT_EQ(FinishProgram(plan, 120000), code) << dir;
    }
    EXPECT_EQ(TreeContents(install.dir()), TreeContents(root / "old"));

    EXPECT_EQ(install.Run(), 0);
    std::optional<std::string> log = install.Log();
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("RESULT: Forerun successful"), std::string::npos) << *log;

    std::map<std::string, std::string> expected = TreeContents(root / "new");
    expected["Saves/slot1.sav"] = Text(300, 4);
    std::map<std::string, std::string> patched = TreeContents(install.dir());
    ASSERT_EQ(patched.count("probe.log"), 1u) << "the patch's program did not start";
    patched.erase("probe.log");
    EXPECT_EQ(patched, expected);
}
