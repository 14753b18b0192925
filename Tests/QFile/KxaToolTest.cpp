// The kxa command, run end to end in a temporary directory.
#include "QFileTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#if defined(QFILE_TEST_KXA)

namespace qfiletest {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

class KxaToolTest : public FileSystemTest {
protected:
    ToolRun Kxa(const std::vector<std::string>& args) {
        ToolRun run;
        fs::path outFile = dir_ / "kxa.out", errFile = dir_ / "kxa.err";
#if defined(_WIN32)
        // The build gives the tool's path in the host's form; under Wine the
        // host's root is drive Z:.
        std::string exe = QFILE_TEST_KXA;
        if (!exe.empty() && exe[0] == '/') exe = "Z:" + exe;
        for (char& c : exe)
            if (c == '/') c = '\\';
        std::string line = "\"" + exe + "\"";
        for (const std::string& a : args) line += " \"" + a + "\"";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out = CreateFileA(outFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                                 nullptr);
        HANDLE err = CreateFileA(errFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                                 nullptr);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION process{};
        std::vector<char> commandLine(line.begin(), line.end());
        commandLine.push_back(0);
        if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           dir_.path().string().c_str(), &startup, &process)) {
            WaitForSingleObject(process.hProcess, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.exitCode = (int)code;
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        } else {
            ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
        }
        CloseHandle(out);
        CloseHandle(err);
#else
        std::string line = "cd '" + dir_.path().string() + "' && '" + QFILE_TEST_KXA + "'";
        for (const std::string& a : args) line += " '" + a + "'";
        line += " >'" + outFile.string() + "' 2>'" + errFile.string() + "' </dev/null";
        int status = std::system(line.c_str());
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
        Bytes o = test::ReadAll(outFile), e = test::ReadAll(errFile);
        run.out.assign(o.begin(), o.end());
        run.err.assign(e.begin(), e.end());
        return run;
    }
};

TEST_F(KxaToolTest, CreateListInfoExtract) {
    fs::create_directories(dir_ / "src" / "sub");
    Bytes text = TextData(30000, 1), random = RandomData(5000, 2);
    test::WriteAll(dir_ / "src" / "a.txt", text.data(), text.size());
    test::WriteAll(dir_ / "src" / "sub" / "b.bin", random.data(), random.size());
    test::WriteAll(dir_ / "script.lst", "Extract Data\\a.txt\r\n");

    for (std::vector<std::string> options : std::vector<std::vector<std::string>>{
             {}, {"-c", "huffman", "-e", "-a", "-s", "1"}, {"-c", "pkware", "-k", "-a", "--hash-table", "64"},
             {"-c", "0x09", "-a"}}) {
        std::vector<std::string> create = {"create", "t.kxa", "src", "script.lst=forerun.lst"};
        create.insert(create.end(), options.begin(), options.end());
        ToolRun made = Kxa(create);
        ASSERT_EQ(made.exitCode, 0) << made.err;

        ToolRun listed = Kxa({"list", "t.kxa"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_NE(listed.out.find("src\\a.txt"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("src\\sub\\b.bin"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("forerun.lst"), std::string::npos) << listed.out;
        if (std::find(options.begin(), options.end(), "-a") != options.end()) {
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08x", (unsigned)kxa::Crc32(text));
            EXPECT_NE(listed.out.find(crc), std::string::npos) << listed.out;
        }

        ToolRun info = Kxa({"info", "t.kxa"});
        EXPECT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find("archive offset   0"), std::string::npos) << info.out;

        fs::remove_all(dir_ / "out");
        ToolRun extracted = Kxa({"extract", "t.kxa", "-C", "out"});
        ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
        EXPECT_EQ(test::ReadAll(dir_ / "out" / "src" / "a.txt"), text);
        EXPECT_EQ(test::ReadAll(dir_ / "out" / "src" / "sub" / "b.bin"), random);

        // The library reads what the tool wrote.
        HQARCHIVE archive = OpenArchive(PathOf("t.kxa"));
        Bytes script = Load(archive, "FORERUN.LST");
        EXPECT_EQ(std::string(script.begin(), script.end()), "Extract Data\\a.txt\r\n");
        QFileCloseArchive(archive);
    }
}

TEST_F(KxaToolTest, AnArchiveAppendedToAHost) {
    Bytes host = RandomData(70000, 3);
    host[0] = 'M', host[1] = 'Z';
    test::WriteAll(dir_ / "host.exe", host.data(), host.size());
    test::WriteAll(dir_ / "f.txt", "payload");
#if !defined(_WIN32)
    fs::permissions(dir_ / "host.exe", fs::perms(0755));
#endif
    ASSERT_EQ(Kxa({"create", "runner.exe", "f.txt", "--host", "host.exe"}).exitCode, 0);
    Bytes made = test::ReadAll(dir_ / "runner.exe");
    EXPECT_EQ(Bytes(made.begin(), made.begin() + host.size()), host);
#if !defined(_WIN32)
    // A runner made from an executable host can be started as its host could.
    EXPECT_EQ(fs::status(dir_ / "runner.exe").permissions() & fs::perms(0777), fs::perms(0755));
#endif
    ToolRun info = Kxa({"info", "runner.exe"});
    EXPECT_NE(info.out.find("archive offset   70144"), std::string::npos) << info.out;
    ToolRun extracted = Kxa({"extract", "runner.exe", "f.txt", "-C", "x"});
    EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_EQ(test::ReadAll(dir_ / "x" / "f.txt"), Bytes({'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
}

TEST_F(KxaToolTest, ErrorsAndExitCodes) {
    ToolRun help = Kxa({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: kxa"), std::string::npos);
    EXPECT_EQ(Kxa({}).exitCode, 2);
    EXPECT_EQ(Kxa({"frobnicate", "x"}).exitCode, 2);
    EXPECT_EQ(Kxa({"create", "only-archive.kxa"}).exitCode, 2);
    EXPECT_EQ(Kxa({"create", "a.kxa", "x", "-s", "16"}).exitCode, 2);

    ToolRun missing = Kxa({"list", "missing.kxa"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("missing.kxa"), std::string::npos) << missing.err;
    test::WriteAll(dir_ / "plain.txt", "not an archive at all, just some text that is long enough");
    EXPECT_EQ(Kxa({"info", "plain.txt"}).exitCode, 1);

    // Names that would leave the target directory are refused; a file whose
    // data does not match its CRC is reported and not written.
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    writer.Add("..\\evil.txt", "x");
    writer.Add("good.txt", "good");
    kxa::FileOptions wrong;
    wrong.crc = 12345;
    writer.Add("bad.txt", "bad", wrong);
    Build("odd.kxa", writer);
    ToolRun evil = Kxa({"extract", "odd.kxa", "..\\evil.txt", "good.txt", "bad.txt", "nope.txt", "-C", "out"});
    EXPECT_EQ(evil.exitCode, 1);
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "good.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "bad.txt"));
    EXPECT_NE(evil.err.find("nope.txt"), std::string::npos) << evil.err;
    EXPECT_NE(evil.err.find("bad.txt"), std::string::npos) << evil.err;
    EXPECT_EQ(Kxa({"list", "odd.kxa", "nope.txt"}).exitCode, 1);
    // Without names or a "(listfile)", list shows the block table by number.
    ToolRun numbered = Kxa({"list", "odd.kxa"});
    EXPECT_EQ(numbered.exitCode, 0);
    EXPECT_NE(numbered.out.find("#3"), std::string::npos) << numbered.out;
}

}  // namespace
}  // namespace qfiletest

#endif  // QFILE_TEST_KXA
