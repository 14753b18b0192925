// The kxa command, run end to end in a temporary directory.
#include "QFileTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(QFILE_TEST_KXA)

namespace qfiletest {
namespace {

namespace fs = std::filesystem;

// The outcome of one run of the tool. The exit code stays -1 when the process could not be
// started, and no test expects -1, so such a run cannot pass a check by accident. Standard output
// and standard error are kept apart because the tests check which of the two a message went to.
struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};

// Fixture for the tests below. The tool runs with `dir_` as its working directory, so a relative
// name in an argument list and `dir_ / name` in the test mean the same file. Archives come from
// two places: `create` and `diff` of the tool itself, or `kxa::ArchiveWriter` when a test needs
// contents the tool refuses to make, such as a name with ".." or a wrong CRC-32.
class KxaToolTest : public FileSystemTest {
protected:
    // An archive with attributes whose one file (and a listfile naming it)
    // carries a CRC-32 its data does not have.
    void BuildWithWrongCrc(const std::string& archive, const std::string& file, const std::string& data) {
        kxa::ArchiveOptions options;
        // The writer puts in the attributes only on request; the commands under test have a CRC-32
        // to compare with the data because of this.
        options.attributes.write = true;
        kxa::ArchiveWriter writer(options);
        kxa::FileOptions wrong;
        wrong.crc = 7;
        writer.Add(file, data, wrong);
        // The list gives the commands a name to work with when the test passes none, as `test
        // crc.kxa` does.
        writer.Add("(listfile)", file + "\r\n");
        Build(archive, writer);
    }

    // Runs the tool to its end and returns what it left behind. Output goes to two files in `dir_`
    // rather than through pipes, so a long output cannot block the tool while nobody reads. Each
    // run overwrites kxa.out and kxa.err, which is why their text is copied into the result.
    // Arguments are put in quotes but not escaped: they must hold no double quote on Windows and
    // no single quote elsewhere. A test that walks `dir_` itself meets these two files as well.
    ToolRun Kxa(const std::vector<std::string>& args) {
        ToolRun run;
        fs::path outFile = dir_ / "kxa.out", errFile = dir_ / "kxa.err";
#if defined(_WIN32)
        // The build gives the tool's path in the host's form; under Wine the
        // host's root is drive Z:.
        std::string exe = QFILE_TEST_KXA;
        // A path that begins with '/' cannot come from a native Windows build, so a drive is put
        // before it; a path such as C:\build\kxa.exe passes through unchanged.
        if (!exe.empty() && exe[0] == '/') exe = "Z:" + exe;
        for (char& c : exe)
            if (c == '/') c = '\\';
        // The quotes keep a path with blanks in one piece. CreateProcess gets no application name
        // below, so it takes the program from this first quoted part of the line.
        std::string line = "\"" + exe + "\"";
        for (const std::string& a : args) line += " \"" + a + "\"";
        // The handles must be inheritable, and CreateProcess must be told to let handles be
        // inherited; without both, the child could not write to the two files.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out =
            CreateFileA(outFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        HANDLE err =
            CreateFileA(errFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        // Without this flag the three standard handles set below would be ignored.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION process{};
        // CreateProcessA takes its command line as a pointer to writable characters, so the line
        // is copied into a buffer of its own and given its terminating zero by hand.
        std::vector<char> commandLine(line.begin(), line.end());
        commandLine.push_back(0);
        if (CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           dir_.path().string().c_str(), &startup, &process)) {
            // The wait comes before the exit code is asked for: a process still running would
            // report STILL_ACTIVE (259), and its output files would be incomplete.
            WaitForSingleObject(process.hProcess, INFINITE);
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            run.exitCode = (int)code;
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        } else {
            // The test is marked as failed here, but the function goes on, so the handles below
            // are still closed and the caller gets a result with exit code -1.
            ADD_FAILURE() << "cannot start " << exe << ": error " << GetLastError();
        }
        // Closed on both paths. The files are opened without write sharing, so a handle left open
        // here would make the next run's CreateFileA on the same name fail.
        CloseHandle(out);
        CloseHandle(err);
#else
        // The `cd` happens in the shell that `system` starts, so the test process keeps its own
        // working directory. The output files are opened after it, which works because their paths
        // start from the directory's full path and not from the new working directory.
        std::string line = "cd '" + dir_.path().string() + "' && '" + QFILE_TEST_KXA + "'";
        for (const std::string& a : args) line += " '" + a + "'";
        // Standard input comes from /dev/null, so a command that tried to read it would see the
        // end at once instead of waiting on the terminal of whoever runs the tests.
        line += " >'" + outFile.string() + "' 2>'" + errFile.string() + "' </dev/null";
        int status = std::system(line.c_str());
        // `system` returns a wait status and not the exit code: on Linux a tool that exits with 1
        // gives 256 here, and WEXITSTATUS turns that back into 1. A tool killed by a signal shows
        // up as -1 or as the shell's 128 plus the signal number, such as 139 for signal 11; both
        // differ from the 0, 1 and 2 the tests expect.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
        // The bytes are taken as they are, so on Windows the text may hold carriage returns; a
        // test that compares whole lines has to remove them first.
        Bytes o = test::ReadAll(outFile), e = test::ReadAll(errFile);
        run.out.assign(o.begin(), o.end());
        run.err.assign(e.begin(), e.end());
        return run;
    }
};

// Makes the same tree into an archive under four sets of options and takes it through `list`,
// `info` and `extract`, then opens it with the library as well. A directory given to `create` is
// stored with its own name in front, so src/sub/b.bin becomes src\sub\b.bin.
TEST_F(KxaToolTest, CreateListInfoExtract) {
    fs::create_directories(dir_ / "src" / "sub");
    Bytes text = TextData(30000, 1), random = RandomData(5000, 2);
    test::WriteAll(dir_ / "src" / "a.txt", text.data(), text.size());
    test::WriteAll(dir_ / "src" / "sub" / "b.bin", random.data(), random.size());
    test::WriteAll(dir_ / "script.lst", "Extract Data\\a.txt\r\n");

    // The first set is empty and covers the defaults. Each round writes t.kxa again over the one
    // before, so `create` must be able to replace an existing archive.
    for (std::vector<std::string> options :
         std::vector<std::vector<std::string>>{{},
                                               {"-c", "huffman", "-e", "-a", "-s", "1"},
                                               {"-c", "pkware", "-k", "-a", "--hash-table", "64"},
                                               {"-c", "0x09", "-a"}}) {
        // "script.lst=forerun.lst" stores the file on the left under the name on the right; the
        // listing is therefore searched for forerun.lst.
        std::vector<std::string> create = {"create", "t.kxa", "src", "script.lst=forerun.lst"};
        create.insert(create.end(), options.begin(), options.end());
        ToolRun made = Kxa(create);
        ASSERT_EQ(made.exitCode, 0) << made.err;

        ToolRun listed = Kxa({"list", "t.kxa"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_NE(listed.out.find("src\\a.txt"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("src\\sub\\b.bin"), std::string::npos) << listed.out;
        EXPECT_NE(listed.out.find("forerun.lst"), std::string::npos) << listed.out;
        // The checksum is looked for only where "-a" was given, as the other rounds record none.
        // It is computed over the plain text, not the compressed bytes, and %08x keeps leading
        // zeros: a value of 0x1234 would be looked for as "00001234".
        if (std::find(options.begin(), options.end(), "-a") != options.end()) {
            char crc[16];
            std::snprintf(crc, sizeof crc, "%08x", (unsigned)kxa::Crc32(text));
            EXPECT_NE(listed.out.find(crc), std::string::npos) << listed.out;
        }

        ToolRun info = Kxa({"info", "t.kxa"});
        EXPECT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find("archive offset   0"), std::string::npos) << info.out;

        // Without this, files extracted in the round before could satisfy the comparisons even if
        // this round wrote nothing.
        fs::remove_all(dir_ / "out");
        ToolRun extracted = Kxa({"extract", "t.kxa", "-C", "out"});
        ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
        EXPECT_EQ(test::ReadAll(dir_ / "out" / "src" / "a.txt"), text);
        EXPECT_EQ(test::ReadAll(dir_ / "out" / "src" / "sub" / "b.bin"), random);

        // The library reads what the tool wrote.
        HQARCHIVE archive = OpenArchive(PathOf("t.kxa"));
        // Asked for in capitals although it was stored in small letters, since names in an archive
        // are looked up without regard to case.
        Bytes script = Load(archive, "FORERUN.LST");
        EXPECT_EQ(std::string(script.begin(), script.end()), "Extract Data\\a.txt\r\n");
        QFileCloseArchive(archive);
    }
}

// An archive can follow a program in the same file. The test checks that the host's bytes stay
// unchanged at the front, that the tool finds the archive behind them, and that a file can be
// extracted straight from the result.
TEST_F(KxaToolTest, AnArchiveAppendedToAHost) {
    Bytes host = RandomData(70000, 3);
    // "MZ" are the first two bytes of a Windows executable; the rest of the host is filler.
    host[0] = 'M', host[1] = 'Z';
    test::WriteAll(dir_ / "host.exe", host.data(), host.size());
    test::WriteAll(dir_ / "f.txt", "payload");
#if !defined(_WIN32)
    // Set explicitly so that the expected mode does not depend on the umask the tests run under.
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
    // The archive starts at the next multiple of 512 after the host: 70000 / 512 is a little over
    // 136, so it begins at 137 * 512 = 70144.
    EXPECT_NE(info.out.find("archive offset   70144"), std::string::npos) << info.out;
    ToolRun extracted = Kxa({"extract", "runner.exe", "f.txt", "-C", "x"});
    EXPECT_EQ(extracted.exitCode, 0) << extracted.err;
    EXPECT_EQ(test::ReadAll(dir_ / "x" / "f.txt"), Bytes({'p', 'a', 'y', 'l', 'o', 'a', 'd'}));
}

// Pins the exit codes that scripts depend on: 0 for success, 2 for a command line that is wrong in
// itself, and 1 when the command was understood but the work failed, wholly or in part.
TEST_F(KxaToolTest, ErrorsAndExitCodes) {
    ToolRun help = Kxa({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("usage: kxa"), std::string::npos);
    EXPECT_EQ(Kxa({}).exitCode, 2);
    EXPECT_EQ(Kxa({"frobnicate", "x"}).exitCode, 2);
    EXPECT_EQ(Kxa({"create", "only-archive.kxa"}).exitCode, 2);
    // There is no file x here either. A missing input ends with 1, so the 2 shows that the
    // option's value is judged before the input is looked for.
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
    // The library's writer stores the name as given. `create` cannot be used to make this archive
    // because it refuses names that contain "..".
    writer.Add("..\\evil.txt", "x");
    writer.Add("good.txt", "good");
    kxa::FileOptions wrong;
    wrong.crc = 12345;
    writer.Add("bad.txt", "bad", wrong);
    Build("odd.kxa", writer);
    // One run mixes a refused name, a sound file, a file with a wrong CRC-32 and a name the
    // archive does not hold. The failures set the exit code to 1 but do not stop the run: good.txt
    // is still written.
    ToolRun evil = Kxa({"extract", "odd.kxa", "..\\evil.txt", "good.txt", "bad.txt", "nope.txt", "-C", "out"});
    EXPECT_EQ(evil.exitCode, 1);
    // This is where out\..\evil.txt would have landed, one level above the target directory.
    EXPECT_FALSE(fs::exists(dir_ / "evil.txt"));
    EXPECT_TRUE(fs::exists(dir_ / "out" / "good.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "out" / "bad.txt"));
    EXPECT_NE(evil.err.find("nope.txt"), std::string::npos) << evil.err;
    EXPECT_NE(evil.err.find("bad.txt"), std::string::npos) << evil.err;
    // A name asked for and not found makes `list` fail, whereas the listing without names below
    // succeeds on the same archive.
    EXPECT_EQ(Kxa({"list", "odd.kxa", "nope.txt"}).exitCode, 1);
    // Without names or a "(listfile)", list shows the block table by number.
    ToolRun numbered = Kxa({"list", "odd.kxa"});
    EXPECT_EQ(numbered.exitCode, 0);
    EXPECT_NE(numbered.out.find("#3"), std::string::npos) << numbered.out;
}

// A 16-bit PCM WAVE file: header, the samples, and a chunk after them.
Bytes WaveFile(const Bytes& samples, int channels) {
    // WAVE fields are little-endian, so the bytes are pushed lowest first whatever the host's
    // order: 16 becomes 10 00 00 00 in hexadecimal.
    auto u32 = [](Bytes& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(v >> (8 * i)));
    };
    auto u16 = [](Bytes& b, uint32_t v) {
        b.push_back((uint8_t)v);
        b.push_back((uint8_t)(v >> 8));
    };
    // A LIST chunk of 12 bytes: the tag, a length of 4, and the four letters INFO as its contents.
    // It gives the ADPCM test something after the samples that must come back exact.
    Bytes trailer = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
    Bytes w = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows the size field: 4 for "WAVE", 24 for the fmt chunk with
    // its 8-byte header, 8 for the data chunk's header, then the samples and the trailer. With
    // 1000 bytes of samples that is 4 + 24 + 8 + 1000 + 12 = 1048, in a file of 1056 bytes.
    u32(w, (uint32_t)(4 + 24 + 8 + samples.size() + trailer.size()));
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(w, 16);
    // Format tag 1 is uncompressed PCM, the kind of WAVE file the test is about.
    u16(w, 1);
    u16(w, (uint32_t)channels);
    u32(w, 22050);
    // Bytes per second, at two bytes a sample: 44100 for mono and 88200 for stereo. The block size
    // that follows, 2 or 4, is one sample for every channel; it has to change together with this
    // value.
    u32(w, 22050 * 2 * (uint32_t)channels);
    u16(w, 2 * (uint32_t)channels);
    u16(w, 16);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    u32(w, (uint32_t)samples.size());
    w.insert(w.end(), samples.begin(), samples.end());
    w.insert(w.end(), trailer.begin(), trailer.end());
    return w;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ADPCM loses detail, so it may touch only samples of a PCM WAVE file with a fitting channel
// count. A text file named .wav and a file of random bytes must come back exact under each method,
// and so must a sound file whose channel count the method does not serve.
TEST_F(KxaToolTest, AdpcmOnlyForTheSamplesOfPcmWaveFiles) {
    fs::create_directories(dir_ / "tree");
    Bytes text = TextData(20000, 4), random = RandomData(9000, 5);
    Bytes mono = WaveFile(SoundData(30000, 1, 6), 1), stereo = WaveFile(SoundData(30000, 2, 7), 2);
    // Looks like sound by name only.
    test::WriteAll(dir_ / "tree" / "notes.wav", text.data(), text.size());
    test::WriteAll(dir_ / "tree" / "data.bin", random.data(), random.size());
    test::WriteAll(dir_ / "tree" / "mono.wav", mono.data(), mono.size());
    test::WriteAll(dir_ / "tree" / "stereo.wav", stereo.data(), stereo.size());

    // For each method, which of the two sound files is expected to change. The one-channel method
    // leaves the stereo file exact and the other way round, while plain "adpcm" takes both.
    const struct {
        const char* method;
        bool monoLossy, stereoLossy;
    } cases[] = {
        {"adpcm-mono", true, false}, {"adpcm-stereo", false, true}, {"adpcm", true, true}, {"0x49", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        ToolRun made = Kxa({"create", "s.kxa", "tree", "-c", c.method, "-a"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        // Loss is announced on standard error although the run succeeds, so nobody gives up exact
        // copies without being told.
        EXPECT_NE(made.err.find("stored lossy"), std::string::npos) << made.err;
        fs::remove_all(dir_ / "out");
        ToolRun extracted = Kxa({"extract", "s.kxa", "-C", "out"});
        ASSERT_EQ(extracted.exitCode, 0) << extracted.err;
        EXPECT_EQ(test::ReadAll(dir_ / "out" / "tree" / "notes.wav"), text);
        EXPECT_EQ(test::ReadAll(dir_ / "out" / "tree" / "data.bin"), random);
        for (auto [name, original, lossy] :
             {std::tuple{"mono.wav", &mono, c.monoLossy}, std::tuple{"stereo.wav", &stereo, c.stereoLossy}}) {
            Bytes back = test::ReadAll(dir_ / "out" / "tree" / name);
            // Has to stop the test on a mismatch: the comparisons below step 44 bytes from the
            // start and 12 from the end of both buffers and rely on equal lengths.
            ASSERT_EQ(back.size(), original->size()) << name;
            // The header and the chunk after the samples come back exact;
            // only the samples may differ.
            EXPECT_TRUE(std::equal(back.begin(), back.begin() + 44, original->begin())) << name;
            EXPECT_TRUE(std::equal(back.end() - 12, back.end(), original->end() - 12)) << name;
            // Works in both directions. A file expected to be lossy must really differ, which
            // proves the method was applied, and the other must match to the last byte.
            EXPECT_EQ(back != *original, lossy) << name;
        }
        ToolRun listed = Kxa({"list", "s.kxa", "--tsv"});
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        for (auto [name, lossy] :
             {std::pair{"tree\\mono.wav", c.monoLossy}, std::pair{"tree\\stereo.wav", c.stereoLossy},
              std::pair{"tree\\notes.wav", false}, std::pair{"tree\\data.bin", false}}) {
            // The tab after the name makes sure that the name's field ends here, so a longer name
            // with the same beginning is not taken for it.
            size_t at = listed.out.find(std::string(name) + "\t");
            ASSERT_NE(at, std::string::npos) << listed.out;
            std::string line = listed.out.substr(at, listed.out.find('\n', at) - at);
            size_t flags = 0;
            // Steps over three tabs to reach the fourth field, counted from the name. In
            // "n\t1\t2\tL\t" the position goes 0, 2, 4, 6, and the text from 6 to the next tab is
            // "L". A change in the order of the --tsv columns has to be followed here.
            for (int i = 0; i < 3; ++i) flags = line.find('\t', flags) + 1;
            std::string flagText = line.substr(flags, line.find('\t', flags) - flags);
            // The letter L among the flags marks a file stored lossy; it must agree with what the
            // extracted bytes showed above.
            EXPECT_EQ(flagText.find('L') != std::string::npos, lossy) << line;
        }
    }
}

// Follows an archive from unsigned to signed. `create` leaves room for a signature by default,
// `sign` later fills that room in place, and `verify` and `test` judge the result; an archive made
// without the room cannot be signed afterwards.
TEST_F(KxaToolTest, ArchivesHaveRoomForASignatureUnlessToldOtherwise) {
    test::WriteAll(dir_ / "f.txt", "payload");
    ASSERT_EQ(Kxa({"create", "room.kxa", "f.txt"}).exitCode, 0);
    EXPECT_NE(Kxa({"info", "room.kxa"}).out.find("signature        yes"), std::string::npos);
    // The runner refuses an unsigned archive, and so do test and verify, in one sentence.
    for (const char* command : {"test", "verify"}) {
        ToolRun tested = Kxa({command, "room.kxa"});
        EXPECT_EQ(tested.exitCode, 1) << tested.out << tested.err;
        EXPECT_NE(tested.out.find("room.kxa: not signed (its signature room is empty): the runner will refuse it"),
                  std::string::npos)
            << tested.out;
    }
    // An unsigned runner is still made, with exit code 0 and a warning. The host here is just the
    // text file, so `create` does not insist that a host be a program.
    ToolRun unsignedHost = Kxa({"create", "runner.exe", "f.txt", "--host", "f.txt"});
    EXPECT_EQ(unsignedHost.exitCode, 0);
    EXPECT_NE(unsignedHost.err.find("warning: runner.exe is not signed, and the runner will refuse it"),
              std::string::npos)
        << unsignedHost.err;
    // With -q the warning goes too, and standard error must be completely empty.
    EXPECT_EQ(Kxa({"create", "runner.exe", "f.txt", "--host", "f.txt", "-q"}).err, "");
    ASSERT_EQ(Kxa({"create", "bare.kxa", "f.txt", "--no-signature-room"}).exitCode, 0);
    EXPECT_NE(Kxa({"info", "bare.kxa"}).out.find("signature        no"), std::string::npos);
#if !defined(_WIN32)
    // Signed later with a studio key, and checked against its public half.
    ASSERT_EQ(Kxa({"keygen", "studio.pem", "studio.blob"}).exitCode, 0);
    // `keygen` wrote the private key to its first file and the public half to its second, so
    // signing names studio.pem while checking names studio.blob.
    ToolRun signedRun = Kxa({"sign", "room.kxa", "--key", "studio.pem"});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    ToolRun verified = Kxa({"verify", "room.kxa", "--key", "studio.blob"});
    EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("room.kxa: signed, and the signature matches the key in studio.blob: the runner will "
                                "accept it (result code 5)"),
              std::string::npos)
        << verified.out;
    ToolRun other = Kxa({"verify", "room.kxa"});  // the built-in key is not the studio's
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_NE(other.out.find("room.kxa: the signature does not match this kxa's built-in key"), std::string::npos)
        << other.out;
    // `test` covers the signature as well as the data, so it fails without the matching public key
    // even though the files are whole, and passes with it below.
    EXPECT_EQ(Kxa({"test", "room.kxa"}).exitCode, 1);
    ToolRun testedWithKey = Kxa({"test", "room.kxa", "--key", "studio.blob"});
    EXPECT_EQ(testedWithKey.exitCode, 0) << testedWithKey.out << testedWithKey.err;
    // There is nowhere to put the signature in this archive, and the message has to name the
    // option that caused this.
    ToolRun bare = Kxa({"sign", "bare.kxa", "--key", "studio.pem"});
    EXPECT_EQ(bare.exitCode, 1);
    EXPECT_NE(bare.err.find("--no-signature-room"), std::string::npos) << bare.err;
    // A file that is not a key makes the check fail; the archive itself is correctly signed at
    // this point.
    EXPECT_EQ(Kxa({"verify", "room.kxa", "--key", "f.txt"}).exitCode, 1);
#endif
}

// Uses a finished runner as the host of another. The old archive must be dropped and the new one
// put in its place, not appended behind it, or runners would grow with every rebuild.
TEST_F(KxaToolTest, AHostThatCarriesAnArchiveGetsTheNewOneInstead) {
    Bytes host = RandomData(3000, 8);
    host[0] = 'M', host[1] = 'Z';
    test::WriteAll(dir_ / "host.exe", host.data(), host.size());
    test::WriteAll(dir_ / "f.txt", "first");
    ASSERT_EQ(Kxa({"create", "run1.exe", "f.txt", "--host", "host.exe"}).exitCode, 0);
    test::WriteAll(dir_ / "f.txt", "second");
    ToolRun made = Kxa({"create", "run2.exe", "f.txt", "--host", "run1.exe"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.err.find("already carries an archive"), std::string::npos) << made.err;
    // The two contents, "first" and "second", have 5 and 6 bytes, so the whole file may grow by
    // exactly one byte. An old archive still inside would make the difference far larger.
    EXPECT_EQ(test::ReadAll(dir_ / "run2.exe").size(), test::ReadAll(dir_ / "run1.exe").size() + 1);
    // 3000 bytes of host rounded up to a multiple of 512 give 3072, so the new archive starts
    // right behind the original host and not behind run1.exe as a whole.
    EXPECT_NE(Kxa({"info", "run2.exe"}).out.find("archive offset   3072"), std::string::npos);
    ASSERT_EQ(Kxa({"extract", "run2.exe", "f.txt", "-C", "x"}).exitCode, 0);
    EXPECT_EQ(Text(test::ReadAll(dir_ / "x" / "f.txt")), "second");
}

// Covers how a path on the command line becomes a stored name: "." parts and doubled separators
// disappear, '/' becomes '\', and an absolute path loses its root. Names that climb with "..", or
// that differ from another only in case, are refused.
TEST_F(KxaToolTest, StoredNamesAreRelativeAndNormalised) {
    fs::create_directories(dir_ / "tree" / "sub");
    test::WriteAll(dir_ / "tree" / "top.txt", "top");
    test::WriteAll(dir_ / "tree" / "sub" / "deep.txt", "deep");
    test::WriteAll(dir_ / "-dash.txt", "dash");
    test::WriteAll(dir_ / "a=b.txt", "equals");
    std::string absolute = (dir_.path() / "tree" / "top.txt").string();
    // "a=b.txt" is the name of an existing file and is stored whole, although '=' otherwise
    // divides a path from its stored name. The "--" ends the options, so "-dash.txt" after it is
    // taken as a file.
    ToolRun made = Kxa({"create", "n.kxa", "./tree/top.txt", "tree/sub/deep.txt=.\\tree\\sub\\deep.txt", absolute,
                        "a=b.txt", "tree/top.txt=x//y/./z.txt", "--", "-dash.txt"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ToolRun listed = Kxa({"list", "n.kxa", "--tsv"});
    // Works out the stored name expected for the absolute path: the drive is dropped, the
    // separators are turned, and leading ones are removed. /tmp/t/tree/top.txt becomes
    // tmp\t\tree\top.txt, and C:\t\tree\top.txt becomes t\tree\top.txt.
    std::string relativeAbsolute = absolute;
    if (relativeAbsolute.size() > 1 && relativeAbsolute[1] == ':') relativeAbsolute.erase(0, 2);
    for (char& ch : relativeAbsolute)
        if (ch == '/') ch = '\\';
    relativeAbsolute.erase(0, relativeAbsolute.find_first_not_of('\\'));
    for (std::string name : {std::string("tree\\top.txt"), std::string("tree\\sub\\deep.txt"), relativeAbsolute,
                             std::string("a=b.txt"), std::string("x\\y\\z.txt"), std::string("-dash.txt")})
        EXPECT_NE(listed.out.find(name + "\t"), std::string::npos) << name << "\n" << listed.out;
    // Names on the command line may use either separator.
    ASSERT_EQ(Kxa({"extract", "n.kxa", "x/y/z.txt", "-C", "out"}).exitCode, 0);
    EXPECT_EQ(Text(test::ReadAll(dir_ / "out" / "x" / "y" / "z.txt")), "top");

    ToolRun climbing = Kxa({"create", "c.kxa", "../outside.txt"});
    // The file does not exist, yet the message must be about the ".." and no archive may be left
    // behind.
    EXPECT_EQ(climbing.exitCode, 1);
    EXPECT_NE(climbing.err.find("\"..\""), std::string::npos) << climbing.err;
    EXPECT_FALSE(fs::exists(dir_ / "c.kxa"));
    // Agrees with top.txt, apart from case, up to its extra ending, so it must not be reported as
    // a clash.
    test::WriteAll(dir_ / "tree" / "TOP.TXT.bak", "x");
    test::WriteAll(dir_ / "Top.txt", "other");
    // The tree brings in tree\top.txt and the second argument stores another file as tree\Top.txt.
    // Lookup ignores case, so only one of them could ever be found.
    ToolRun clash = Kxa({"create", "c.kxa", "tree", "Top.txt=tree/Top.txt"});
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_NE(clash.err.find("tree\\top.txt and tree\\Top.txt are the same name in an archive"), std::string::npos)
        << clash.err;
#if !defined(_WIN32)
    // A link to a file is stored under the link's name.
    fs::create_symlink(dir_ / "Top.txt", dir_ / "tree" / "link.txt");
    ToolRun linked = Kxa({"create", "l.kxa", "tree"});
    ASSERT_EQ(linked.exitCode, 0) << linked.err;
    EXPECT_NE(Kxa({"list", "l.kxa"}).out.find("tree\\link.txt"), std::string::npos);
#endif
}

// Extraction over an existing tree: an old file is replaced completely, one that cannot be written
// is reported by its destination, and no temporary file stays behind.
TEST_F(KxaToolTest, ExtractReplacesFilesWholeAndNamesTheDestination) {
    fs::create_directories(dir_ / "tree");
    for (int i = 0; i < 40; ++i) test::WriteAll(dir_ / "tree" / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    ASSERT_EQ(Kxa({"create", "t.kxa", "tree"}).exitCode, 0);
    fs::create_directories(dir_ / "out" / "tree");
    test::WriteAll(dir_ / "out" / "tree" / "f1.txt", "old contents");
    // A directory stands where one file should go.
    fs::create_directories(dir_ / "out" / "tree" / "f2.txt");
    // A directory cannot be replaced by a file, so f2.txt fails and the exit code is 1, but the
    // files after it are still extracted.
    ToolRun extracted = Kxa({"extract", "t.kxa", "-C", "out"});
    EXPECT_EQ(extracted.exitCode, 1);
    EXPECT_NE(extracted.err.find("f2.txt"), std::string::npos) << extracted.err;
    // The message must name the place the user knows, not the temporary name used while writing.
    EXPECT_EQ(extracted.err.find("tmp"), std::string::npos) << extracted.err;
    EXPECT_EQ(Text(test::ReadAll(dir_ / "out" / "tree" / "f1.txt")), "1");
    EXPECT_EQ(Text(test::ReadAll(dir_ / "out" / "tree" / "f39.txt")), "39");
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
        EXPECT_EQ(entry.path().filename().string().find("kxa-tmp"), std::string::npos) << entry.path();
        files += entry.is_regular_file();
    }
    // 40 files were stored and f2.txt could not be written, so 39 regular files remain; a leftover
    // temporary file would raise the count.
    EXPECT_EQ(files, 39u);
}

// Messages name the file first and then say what is wrong in words, without the library's error
// constants. A wrong option gets a short answer instead of the full list of commands.
TEST_F(KxaToolTest, ErrorsAreSentencesAboutTheirFile) {
    fs::create_directories(dir_ / "adir");
    test::WriteAll(dir_ / "plain.txt", "not an archive at all, just some text that is long enough");
    ToolRun directory = Kxa({"list", "adir"});
    EXPECT_EQ(directory.exitCode, 1);
    EXPECT_NE(directory.err.find("adir: is a directory"), std::string::npos) << directory.err;
    ToolRun plain = Kxa({"info", "plain.txt"});
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.err.find("plain.txt: not a KXA archive"), std::string::npos) << plain.err;
    EXPECT_EQ(plain.err.find("QUARRY_ERROR"), std::string::npos) << plain.err;
    ToolRun unreadable = Kxa({"create", "u.kxa", "adir/missing.txt"});
    EXPECT_EQ(unreadable.exitCode, 1);
    EXPECT_NE(unreadable.err.find("missing.txt: no such file"), std::string::npos) << unreadable.err;
    ToolRun usage = Kxa({"list", "--frobnicate"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.err.find("--frobnicate"), std::string::npos);
    EXPECT_EQ(usage.err.find("commands:"), std::string::npos) << usage.err;
    ToolRun version = Kxa({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Its own version and the release it belongs to, as its version resource
    // names the product: "kxa 0.1.0 (Corvane Forerun 2.23.0.0)".
    const std::string& line = version.out;
    // `rfind` with position 0 can only match at the very start, so this is a test for the prefix.
    EXPECT_EQ(line.rfind("kxa ", 0), 0u) << line;
    const size_t open = line.find(" ("), close = line.rfind(')');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << line;
    const std::string release = line.substr(open + 2, close - open - 2);
    const std::string number = release.substr(release.rfind(' ') + 1);
    EXPECT_EQ(std::count(number.begin(), number.end(), '.'), 3) << line;
}

// Sizes the format's 32-bit fields cannot hold are refused, naming the file
// and the limit, before anything is written. The inputs are sparse: the
// refusal comes before they are read.
TEST_F(KxaToolTest, WhatTheFormatCannotHoldIsRefusedBeforeWriting) {
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
    for (const char* name : {"new/one.bin", "new/two.bin"}) {
        test::WriteAll(dir_ / name, "");
        // 5 * 2^29 is 2684354560 bytes. One such file fits below the limit of 4294967295, while
        // two make 5368709120, so it is the second file that the message must blame.
        fs::resize_file(dir_ / name, 5ull << 29);  // 2.5 GiB
    }
    const std::vector<std::vector<std::string>> commands = {
        {"create", "out.kxa", "new/one.bin", "new/two.bin"},
        // diff's own checks pass (it starts a program of the new build):
        // the refusal is the writer's.
        {"diff", "old", "new", "-o", "out.kxa", "--execute", "one.bin"},
    };
    for (const std::vector<std::string>& command : commands) {
        ToolRun run = Kxa(command);
        EXPECT_EQ(run.exitCode, 1) << command[0];
        EXPECT_NE(run.err.find("two.bin: with this file the archive reaches"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("4294967295 bytes (4 GiB - 1)"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir_ / "out.kxa")) << command[0];
    }
    // A temporary archive would stand beside out.kxa, so looking through the top directory is
    // enough to find one left over.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_EQ(entry.path().string().find(".kxa-tmp"), std::string::npos) << entry.path();
}

// Every command is in kxa help, shows its own usage with --help, takes -q and
// -v, and sends a wrong command line to its usage in the same words.
TEST_F(KxaToolTest, EveryCommandHasItsUsageAndTheCommonOptions) {
    // The checks compare the general help with each command's own, so a command added to the tool
    // should be added to the list below too.
    ToolRun help = Kxa({"help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const char* command :
         {"list", "extract", "test", "info", "create", "diff", "plan", "sign", "verify", "keygen"}) {
        SCOPED_TRACE(command);
        // The line break and two blanks before the name tie the match to the start of an entry;
        // the bare word could also turn up in the middle of a description.
        EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << help.out;
        ToolRun own = Kxa({command, "--help"});
        EXPECT_EQ(own.exitCode, 0);
        EXPECT_EQ(own.out.rfind(std::string("usage: kxa ") + command + " ", 0), 0u) << own.out;
        EXPECT_EQ(own.out.find("commands:"), std::string::npos) << own.out;
        EXPECT_EQ(Kxa({"help", command}).out, own.out);
        // The common options are taken; what is missing is the arguments.
        ToolRun bare = Kxa({command, "-q", "--verbose"});
        // Exit code 2 alone would not show why the line was refused, so the next check rules out
        // that -q or --verbose was the reason.
        EXPECT_EQ(bare.exitCode, 2);
        EXPECT_EQ(bare.err.find("unknown option"), std::string::npos) << bare.err;
        ToolRun wrong = Kxa({command, "--frobnicate"});
        EXPECT_EQ(wrong.exitCode, 2);
        EXPECT_NE(wrong.err.find(std::string("kxa: ") + command + ": unknown option --frobnicate"), std::string::npos)
            << wrong.err;
        EXPECT_NE(wrong.err.find(std::string("Try 'kxa help ") + command + "' for the usage."), std::string::npos)
            << wrong.err;
    }
}

// A refusal of damaged data names the damage, in the library's words: at the
// open, at a read, and in the report of a CRC-32 that differs.
TEST_F(KxaToolTest, DamageSaysWhy) {
    kxa::ArchiveOptions beyond;
    // `tamper` lets the test change the header while the archive is being built. 0x00100000 is 1
    // MiB, far beyond the end of an archive that holds one byte of data.
    beyond.tamper = [](kxa::Tables& t) { t.header.hashTableOffset = 0x00100000; };
    kxa::ArchiveWriter tables(beyond);
    tables.Add("f.txt", "f");
    Build("tables.kxa", tables);

    kxa::ArchiveWriter sectors;
    kxa::FileOptions compressed;
    compressed.storage = kxa::Storage::MultiMethod;
    sectors.Add("f.txt", TextData(3 * 4096, 3), compressed);
    sectors.Add("(listfile)", "f.txt\r\n");
    kxa::Layout layout;
    Bytes bytes;
    // Building into memory gives the test both the bytes and the place where each file's data
    // begins, so the damage can be put at an exact position. On failure the test must stop, since
    // `layout.files[0]` is read next.
    ASSERT_TRUE(sectors.Build(bytes, &layout));
    // The stored file begins with its table of 32-bit sector offsets, so adding 4 reaches the
    // second entry. The first sector lies behind the table and its offset is therefore larger than
    // 3, which makes the entries descend.
    uint32_t fallBack = 3;  // the second offset, below the first
    std::memcpy(bytes.data() + layout.files[0].dataOffset + 4, &fallBack, 4);
    WriteBytes("offsets.kxa", bytes);

    // Here the structure is sound and only the recorded checksum is wrong, so the damage shows
    // once the data has been read.
    BuildWithWrongCrc("crc.kxa", "f.txt", "f");

    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"list", "tables.kxa"}, "tables.kxa: damaged: hash table not within the file"},
        {{"test", "offsets.kxa"}, "f.txt: damaged: sector offsets not ascending"},
        {{"test", "crc.kxa"}, "damaged: data does not match its CRC-32"},
    };
    for (const Case& c : cases) {
        ToolRun run = Kxa(c.args);
        EXPECT_EQ(run.exitCode, 1) << c.args[1];
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}

// When the list of names is itself damaged, no name from it may be used or shown, and the command
// has to fail instead of working from a partial list.
TEST_F(KxaToolTest, ADamagedListfileStopsTheCommand) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    writer.Add("table.bin", "right");
    writer.Add("Table.bin.old", "wrong");
    kxa::FileOptions damaged;
    damaged.crc = 1;  // as if a byte of it had flipped
    writer.Add("(listfile)", "Table.bin.old\r\n", damaged);
    Build("d.kxa", writer);
    for (std::string command : {"list", "extract", "test"}) {
        ToolRun run = Kxa({command, "d.kxa", "-C", "out"});
        // "-C" belongs to `extract`. For the other two commands the first result is thrown away
        // and the command is run again without the option, so the checks see a failure caused by
        // the list and not by the command line.
        if (command != "extract") run = Kxa({command, "d.kxa"});
        EXPECT_EQ(run.exitCode, 1) << command;
        EXPECT_NE(run.err.find("(listfile)"), std::string::npos) << command << run.err;
        // A name read from the damaged list must not reach standard output, even ahead of the
        // error.
        EXPECT_EQ(run.out.find("Table.bin.old"), std::string::npos) << command << run.out;
    }
    EXPECT_FALSE(fs::exists(dir_ / "out" / "Table.bin.old"));
    // Names given on the command line do not need the list.
    EXPECT_EQ(Kxa({"extract", "d.kxa", "table.bin", "-C", "out"}).exitCode, 0);
    EXPECT_EQ(Text(test::ReadAll(dir_ / "out" / "table.bin")), "right");
}

#if !defined(_WIN32)
// The target directory already holds a link that leads out of it. Extraction must refuse to follow
// the link for the one file and still write the other.
TEST_F(KxaToolTest, ExtractNeverWritesThroughALinkInTheTarget) {
    kxa::ArchiveWriter writer;
    writer.Add("lnk\\victim.txt", "planted");
    writer.Add("safe.txt", "safe");
    Build("l.kxa", writer);
    fs::create_directories(dir_ / "out");
    fs::create_directories(dir_ / "elsewhere");
    // out/lnk points to elsewhere, so a plain write to out/lnk/victim.txt would create
    // elsewhere/victim.txt.
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "out" / "lnk");
    ToolRun run = Kxa({"extract", "l.kxa", "lnk\\victim.txt", "safe.txt", "-C", "out"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("symbolic link"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "victim.txt"));
    EXPECT_EQ(Text(test::ReadAll(dir_ / "out" / "safe.txt")), "safe");
}
#endif

TEST_F(KxaToolTest, ListTotalsAndTest) {
    fs::create_directories(dir_ / "tree");
    // 3 << 20 is 3145728 bytes, shown as "3.0M" with -H. Together with the 5 bytes of "small" it
    // gives the 3145733 in the message of `test`. Both totals speak of 2 files: the archive's own
    // files are not counted.
    Bytes big = TextData(3 << 20, 9);
    test::WriteAll(dir_ / "tree" / "big.txt", big.data(), big.size());
    test::WriteAll(dir_ / "tree" / "small.txt", "small");
    ASSERT_EQ(Kxa({"create", "t.kxa", "tree", "-c", "implode", "-a"}).exitCode, 0);
    ToolRun listed = Kxa({"list", "t.kxa", "-H"});
    EXPECT_NE(listed.out.find("3.0M"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("2 files"), std::string::npos) << listed.out;
    ToolRun tested = Kxa({"test", "t.kxa"});
    EXPECT_EQ(tested.exitCode, 1) << tested.err;  // whole, but not signed
    EXPECT_NE(tested.out.find("t.kxa: every file read whole, CRC-32s as recorded (2 files, 3145733 bytes)"),
              std::string::npos)
        << tested.out;
    // A damaged file fails the test.
    BuildWithWrongCrc("bad.kxa", "bad.txt", "bad");
    ToolRun failed = Kxa({"test", "bad.kxa"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("bad.txt"), std::string::npos) << failed.err;
}

// Reads a tree into a map from relative path to contents. The keys use '/' on every platform, so
// tests can look up "Data/level2.dat" on Windows too. Directories have no entry of their own,
// which means an empty one leaves no trace.
std::map<std::string, Bytes> TreeContents(const fs::path& root) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).generic_string()] = test::ReadAll(entry.path());
    return files;
}

// Compares two builds and checks the patch that `diff` makes of them: the summary, the exact
// script, and the stored files. The two trees hold one case each of changed, unchanged, new,
// removed and kept files, and one that differs only in the case of its name.
TEST_F(KxaToolTest, DiffTurnsTheOldBuildIntoTheNewOne) {
    auto write = [&](const std::string& path, const Bytes& data) {
        fs::create_directories((dir_ / path).parent_path());
        test::WriteAll(dir_ / path, data.data(), data.size());
    };
    Bytes engine = RandomData(50000, 10), level = TextData(70000, 11);
    write("old/Game.exe", engine);
    write("old/Data/level1.dat", level);
    write("old/Data/level2.dat", TextData(9000, 12));
    write("old/Data/Sub/retired.dat", TextData(100, 13));
    write("old/Saves/slot1.sav", TextData(300, 14));
    write("old/readme.txt", TextData(500, 15));
    write("new/Game.exe", RandomData(50000, 16));
    write("new/Data/level1.dat", level);
    // One byte longer than the old level2.dat, so it has to count as changed.
    write("new/Data/level2.dat", TextData(9001, 12));
    write("new/Data/level3.dat", TextData(4000, 17));
    write("new/Data/Sub/keep.txt", TextData(10, 18));
    write("new/README.TXT", TextData(500, 15));  // same file, another case
    fs::create_directories(dir_ / "new" / "Saves");

    Bytes host = RandomData(4000, 19);
    host[0] = 'M', host[1] = 'Z';
    write("Forerun.exe", host);
    ToolRun made = Kxa({"diff", "old", "new", "--host", "Forerun.exe", "-o", "runner.exe", "--keep", "saves/*",
                        "--execute", "Game.exe", "-c", "implode"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    EXPECT_NE(made.out.find("delete"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("Data\\Sub\\retired.dat"), std::string::npos) << made.out;
    // The two are level1.dat and the readme, whose name changed only in case; neither may appear
    // in the script.
    EXPECT_NE(made.out.find("2 unchanged"), std::string::npos) << made.out;
    EXPECT_NE(made.out.find("1 kept"), std::string::npos) << made.out;
    EXPECT_NE(made.err.find("warning: runner.exe is not signed"), std::string::npos) << made.err;

    HQARCHIVE archive = OpenArchive(PathOf("runner.exe"));
    Bytes script = Load(archive, "forerun.lst");
    std::string text = Text(script);
    // Deletions come first, then the files to extract, and the program is started last, when its
    // files are in place. The order ignores case: by byte value 'S' comes before 'l', and Data\Sub
    // would stand ahead of Data\level2.dat.
    EXPECT_EQ(text,
              "Delete Data\\Sub\\retired.dat\r\n"
              "Extract Data\\level2.dat\r\n"
              "Extract Data\\level3.dat\r\n"
              "Extract Data\\Sub\\keep.txt\r\n"
              "Extract Game.exe\r\n"
              "Execute Game.exe\r\n");
    // Every file named in an Extract line is in the archive as it is in the
    // new build. (Tests/Runner applies such a patch with the real runner.)
    std::map<std::string, Bytes> built = TreeContents(dir_ / "new");
    for (const char* name : {"Data/level2.dat", "Data/level3.dat", "Data/Sub/keep.txt", "Game.exe"}) {
        std::string stored = name;
        std::replace(stored.begin(), stored.end(), '/', '\\');
        // A name missing from the new build would give an empty entry in the map, and the
        // comparison would fail.
        EXPECT_EQ(Load(archive, stored), built[name]) << name;
    }
    QFileCloseArchive(archive);
}

// Each case adds one file to a copy of the old build that the runner could not put in place, and
// `diff` must refuse with the reason and write no patch.
TEST_F(KxaToolTest, DiffRefusesWhatTheRunnerCannotDo) {
    fs::create_directories(dir_ / "old" / "Data");
    test::WriteAll(dir_ / "old" / "Data" / "a.txt", "a");
    test::WriteAll(dir_ / "old" / "Data" / "dir", "a file that becomes a directory");
    const struct {
        const char* file;
        const char* says;
    } cases[] = {
        {"Data/with blank.txt", "blank"},
        {"NewDir/file.txt", "the runner makes no directories"},
        {"Data/dir/inside.txt", "the runner makes no directories"},
        {"forerun.lst", "the archive's own"},
#if !defined(_WIN32)  // names Windows cannot hold, or holds as one
        {"Data/with\ttab.txt", "tab"},
        {"Data/A.TXT", "the same name for the runner"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(dir_ / "new");
        // Starting from a fresh copy leaves the case's own file as the only difference, so the
        // refusal cannot come from an earlier case.
        fs::copy(dir_ / "old", dir_ / "new", fs::copy_options::recursive);
        fs::path file = dir_ / "new" / c.file;
        // In the old build Data/dir is a regular file. It has to go before a directory of the same
        // name can be created for Data/dir/inside.txt.
        if (fs::is_regular_file(file.parent_path())) fs::remove(file.parent_path());
        fs::create_directories(file.parent_path());
        test::WriteAll(file, "new");
        // Removed beforehand so that the check for a missing patch speaks about this run alone.
        fs::remove(dir_ / "p.kxa");
        ToolRun run = Kxa({"diff", "old", "new", "-o", "p.kxa"});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir_ / "p.kxa"));
    }
    fs::remove_all(dir_ / "new");
    fs::copy(dir_ / "old", dir_ / "new", fs::copy_options::recursive);
    // 270 characters is more than Windows' usual path limit of 260 (MAX_PATH).
    std::string longName(270, 'x');
    // The first two name a program outside the install directory, by climbing and by an absolute
    // path; the third is too long.
    for (const std::string& program : {std::string("..\\outside.exe"), std::string("C:\\game.exe"), longName}) {
        ToolRun run = Kxa({"diff", "old", "new", "-o", "p.kxa", "--execute", program});
        EXPECT_EQ(run.exitCode, 1) << program;
        EXPECT_NE(run.err.find("cannot be started by the runner"), std::string::npos) << run.err;
    }
}

// The runner starts the programs the script names, or its default one; diff
// refuses a patch whose program the new build lacks, and says which one runs.
TEST_F(KxaToolTest, DiffChecksWhatTheRunnerWillStartAndKeep) {
    for (const char* build : {"old", "new"}) {
        fs::create_directories(dir_ / build / "Saves");
        test::WriteAll(dir_ / build / "Game.exe", "game");
    }
    test::WriteAll(dir_ / "old" / "Saves" / "slot1.sav", "save");
    // The program differs between the builds, so there is a real change to put in a patch.
    test::WriteAll(dir_ / "new" / "Game.exe", "game 2");
    // A mistyped program and a missing default program are errors. A --keep pattern that matches
    // nothing is only a warning: "Saves" alone names the directory and no file in it. "game.exe"
    // is accepted for Game.exe, as case does not count.
    const struct {
        std::vector<std::string> options;
        int exitCode;
        const char* says;
    } cases[] = {
        {{"--execute", "Gmae.exe"}, 1, "Gmae.exe: the new build holds no such program"},
        {{}, 1, "with no --execute the runner starts its default program \"DADAZARE.EXE\", which the new build"},
        {{"--execute", "game.exe", "--keep", "Saves"}, 0, "warning: --keep Saves matches no file of old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = {"diff", "old", "new", "-o", "p.kxa"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ToolRun run = Kxa(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(fs::exists(dir_ / "p.kxa"), c.exitCode == 0);
        fs::remove(dir_ / "p.kxa");
    }
    test::WriteAll(dir_ / "new" / "DADAZARE.EXE", "updater");
    ToolRun run = Kxa({"diff", "old", "new", "-o", "p.kxa", "--keep", "saves/*"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("DADAZARE.EXE (the runner's default program: no --execute was given)"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err.find("--keep"), std::string::npos) << run.err;
}

// Every file the runner cannot handle is listed in one go, with where such
// changes belong.
TEST_F(KxaToolTest, DiffListsEverythingTheRunnerCannotDoAndWhereItBelongs) {
    // The old build is empty, so each directory in the new one would have to be made by the
    // runner.
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new" / "Maps" / "North");
    for (const char* file : {"Maps/North/a.map", "Maps/b.map", "with blank.txt", "Game.exe"})
        test::WriteAll(dir_ / "new" / file, "new");
    // Game.exe exists in the new build and is named, so a missing program cannot be the cause of
    // the refusal.
    ToolRun run = Kxa({"diff", "old", "new", "-o", "p.kxa", "--execute", "Game.exe"});
    EXPECT_EQ(run.exitCode, 1);
    for (const char* says :
         {"Maps\\North\\a.map: needs the directory Maps\\North", "Maps\\b.map: needs the directory Maps,",
          "with blank.txt: cannot be extracted by the runner: the name holds a blank",
          "directory changes and names with blanks belong to the product's updater"})
        EXPECT_NE(run.err.find(says), std::string::npos) << says << "\n" << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "p.kxa"));
}

// diff and plan --tsv: one record a line, the fields the help names.
TEST_F(KxaToolTest, DiffAndPlanInTabSeparatedRecords) {
    for (const char* build : {"old", "new"}) {
        fs::create_directories(dir_ / build);
        // The same in both builds, so it gives no extract record, but it has to be there because
        // the patch is made without --execute and starts the default program.
        test::WriteAll(dir_ / build / "DADAZARE.EXE", "updater");
    }
    test::WriteAll(dir_ / "old" / "old.txt", "old");
    test::WriteAll(dir_ / "new" / "new.txt", "new");
    // Records end in the platform's line end.
    auto lines = [](std::string text) {
        // Removes the carriage returns of the Windows line end, so one expected text serves all
        // platforms.
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    };
    ToolRun diff = Kxa({"diff", "old", "new", "-o", "p.kxa", "--tsv"});
    ASSERT_EQ(diff.exitCode, 0) << diff.err;
    // The fields are the action, a detail, the size and the name, with empty fields kept so that
    // the columns stay in place. new.txt holds 3 bytes; a deletion has neither detail nor size.
    EXPECT_EQ(lines(diff.out), "extract\tnew\t3\tnew.txt\ndelete\t\t\told.txt\nexecute\tdefault\t\tDADAZARE.EXE\n");

    fs::copy(dir_ / "old", dir_ / "inst", fs::copy_options::recursive);
    // The patch is unsigned. The option lets the plan go on to the end, with the signature
    // reported as unknown.
    ToolRun plan = Kxa({"plan", "p.kxa", "inst", "--tsv", "--ignore-signature"});
    plan.out = lines(plan.out);
    EXPECT_EQ(plan.exitCode, 0) << plan.out << plan.err;
    // In the run's order, messages of the run between them.
    size_t from = 0;
    for (const char* record : {"signature\t\tunknown\n", "delete\t\told.txt\n", "create\t3\tnew.txt\n",
                               "start\t\tDADAZARE.EXE\n", "result\t\tsucceed\n"}) {
        // Each search starts where the last record was found, so the records must come in this
        // order. If one is missing the position stays put, and the later ones are still checked.
        size_t at = plan.out.find(record, from);
        EXPECT_NE(at, std::string::npos) << record << plan.out;
        from = at == std::string::npos ? from : at;
    }
    // In this mode the output is records only, without headings.
    EXPECT_EQ(plan.out.find("=="), std::string::npos) << plan.out;
    // Without --ignore-signature a plan whose runner's key is not known fails.
    ToolRun unknown = Kxa({"plan", "p.kxa", "inst", "--tsv"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(lines(unknown.out).find("result\t\tfail\n"), std::string::npos) << unknown.out;
    // The plan lists old.txt as deleted, but planning must not change the installation, so the
    // file is still there after both runs.
    EXPECT_TRUE(fs::exists(dir_ / "inst" / "old.txt"));
}

#if !defined(_WIN32)
// On a terminal, work that ends within a second draws no progress line.
TEST_F(KxaToolTest, QuickWorkDrawsNoProgress) {
    fs::create_directories(dir_ / "src");
    for (int i = 0; i < 20; ++i) test::WriteAll(dir_ / "src" / (std::to_string(i) + ".txt"), "x");
    ASSERT_EQ(Kxa({"create", "t.kxa", "src"}).exitCode, 0);
    // `script` runs the tool on a pseudo-terminal, which it needs in order to think of drawing
    // progress at all. Its -e passes the tool's exit code on, and what the terminal showed ends up
    // in terminal.txt.
    std::string line = "cd '" + dir_.path().string() +
                       "' && script -qec \"'" QFILE_TEST_KXA "' extract t.kxa -C out\" /dev/null >terminal.txt 2>&1";
    // `script` is not installed everywhere; without it the test is skipped rather than failed.
    if (std::system("command -v script >/dev/null") != 0) GTEST_SKIP() << "no script(1) for a terminal";
    ASSERT_EQ(std::system(line.c_str()), 0);
    Bytes shown = test::ReadAll(dir_ / "terminal.txt");
    EXPECT_EQ(std::string(shown.begin(), shown.end()).find("extracting"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir_ / "out" / "src" / "19.txt"));
}
#endif

// extract judges names as the runner does, and never replaces the archive it
// reads; create keeps the names of the archive's own files for them.
TEST_F(KxaToolTest, NamesTheRunnerWouldRefuseAreRefused) {
    kxa::ArchiveWriter writer;
    for (const char* name : {"...\\v", ".. \\t", "a\\...\\b", "self.kxa", "good.txt"}) writer.Add(name, "x");
    Build("self.kxa", writer);
    const Bytes archive = test::ReadAll(dir_ / "self.kxa");
    // No -C is given, so the files go to the directory that holds the archive, and the entry
    // self.kxa would overwrite the very file being read.
    ToolRun run = Kxa({"extract", "self.kxa", "...\\v", ".. \\t", "a\\...\\b", "self.kxa", "good.txt"});
    EXPECT_EQ(run.exitCode, 1);
    for (const char* says : {"...\\v: refused: the runner takes it for a path outside the install directory",
                             ".. \\t: refused: the runner takes it",
                             "a\\...\\b: refused: its part \"...\" climbs out of its directory on Windows",
                             "self.kxa: refused: it would replace self.kxa, the archive being read"})
        EXPECT_NE(run.err.find(says), std::string::npos) << says << "\n" << run.err;
    EXPECT_EQ(test::ReadAll(dir_ / "self.kxa"), archive);
    EXPECT_TRUE(fs::exists(dir_ / "good.txt"));
    // The refusal comes before anything is created: not even the first directory of a\...\b may
    // appear.
    EXPECT_FALSE(fs::exists(dir_ / "a"));

    // "(Signature)" is spelled with a capital on purpose, because the reserved names are compared
    // without regard to case.
    for (const char* own : {"(listfile)", "(Signature)", "(attributes)"}) {
        test::WriteAll(dir_ / "f.txt", "f");
        ToolRun made = Kxa({"create", "own.kxa", std::string("f.txt=") + own});
        EXPECT_EQ(made.exitCode, 1) << own;
        EXPECT_NE(made.err.find(std::string("the name ") + own + " is kept for the archive's own file"),
                  std::string::npos)
            << made.err;
        EXPECT_FALSE(fs::exists(dir_ / "own.kxa"));
    }
}

#if !defined(_WIN32)
// A replaced file keeps its mode and, where the process may (as root here),
// its owner; the set-id bits only with the owner.
TEST_F(KxaToolTest, ExtractKeepsTheReplacedFilesModeAndOwner) {
    kxa::ArchiveWriter writer;
    writer.Add("tool.exe", "new tool");
    writer.Add("plain.txt", "new text");
    Build("p.kxa", writer);
    fs::create_directories(dir_ / "out");
    test::WriteAll(dir_ / "out" / "tool.exe", "old tool");
    test::WriteAll(dir_ / "out" / "plain.txt", "old text");
    const bool root = geteuid() == 0;
    if (root) {
        // Changing the owner comes before setting the mode, because chown may clear the set-id
        // bits of an executable. Done the other way round, the mode expected below would already
        // be lost.
        ASSERT_EQ(chown((dir_ / "out" / "tool.exe").c_str(), 4321, 4322), 0);
    }
    // As root the old file gets the set-user-id bit as well (04751); otherwise only 0751 is used,
    // as the owner is not changed then.
    ASSERT_EQ(chmod((dir_ / "out" / "tool.exe").c_str(), root ? 04751 : 0751), 0);
    ToolRun run = Kxa({"extract", "p.kxa", "tool.exe", "plain.txt", "-C", "out"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    struct stat tool;
    ASSERT_EQ(stat((dir_ / "out" / "tool.exe").c_str(), &tool), 0);
    EXPECT_EQ(test::ReadAll(dir_ / "out" / "tool.exe"), Bytes({'n', 'e', 'w', ' ', 't', 'o', 'o', 'l'}));
    // The mask drops the file type from st_mode and keeps the set-id bits beside the permissions,
    // so losing the 04000 bit would be noticed.
    EXPECT_EQ(tool.st_mode & 07777, root ? 04751u : 0751u);
    if (root) {
        EXPECT_EQ(tool.st_uid, 4321u);
        EXPECT_EQ(tool.st_gid, 4322u);
    }
}
#endif

}  // namespace
}  // namespace qfiletest

#endif  // QFILE_TEST_KXA
