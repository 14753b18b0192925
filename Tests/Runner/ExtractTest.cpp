// Extract of files larger than the runner's read piece: a failure at any
// point (damaged data in the last piece, a read that fails midway, a full
// disk) leaves the old file whole and no temporary file behind.
#include "RunnerTestSupport.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/mount.h>
#endif

using namespace runner;

namespace {

// Three and a half pieces of the runner's reads, in bytes that repeat nowhere,
// so that any part of them can be found in the runner.
std::string LargeData() {
    std::string data(3 * 1024 * 1024 + 512 * 1024, '\0');
    uint32_t x = 0x12345678u;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// No file of the runner's temporary pattern anywhere in the install.
void ExpectNoTemporary(const Install& install) {
    for (const auto& entry : fs::recursive_directory_iterator(install.dir()))
        EXPECT_EQ(entry.path().filename().string().rfind("~forerun", 0), std::string::npos) << entry.path();
}

struct Failure {
    const char* name;
    std::function<void(Patch&, const std::string& data)> prepare;
    std::function<void(Install&, const std::string& data)> damage;  // after the runner is made
    std::string message;
};

}  // namespace

TEST(StreamedExtract, FailuresLeaveTheOldFileWhole) {
    const std::string data = LargeData();
    const Failure failures[] = {
        {"CRC-32 differs in the last piece", nullptr,
         [](Install& install, const std::string& data) {
             install.FlipByteIn(data.substr(data.size() - 4096));
             std::string error;
             ASSERT_TRUE(install.SignRunner(&error)) << error;
         },
         "ERROR: unable to load file 'big.bin' from patch archive\n{0x85100083}\n\n"},
        {"CRC-32 recorded wrong", [](Patch& patch, const std::string&) { patch.files[0].options.crc = 0x0BADF00Du; },
         nullptr, "ERROR: unable to load file 'big.bin' from patch archive\n{0x85100083}\n\n"},
        // The block claims more bytes than the host holds after it: the
        // reads fail at the host's end, after some pieces were written.
        {"read fails midway",
         [](Patch& patch, const std::string& data) {
             patch.tamper = [size = static_cast<uint32_t>(data.size())](kxa::Tables& tables) {
                 for (KXADISKBLOCK& block : tables.blocks)
                     if (block.fileSize == size) block.fileSize += 8u << 20;
             };
         },
         nullptr, "ERROR: unable to load file 'big.bin' from patch archive\n{38}\n\n"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        ClearRegistry();
        Install install;
        install.Put("big.bin", "old");
        install.PutProbe("DADAZARE.EXE");
        Patch patch;
        patch.script = "Extract big.bin\r\n";
        patch.files = {{"big.bin", data, Stored()}};
        if (f.prepare) f.prepare(patch, data);
        std::string error;
        ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
        if (f.damage) f.damage(install, data);
        EXPECT_EQ(install.Run(), 1);
        EXPECT_EQ(BodyOf(install), CrLf(Expand(f.message, install) + "RESULT: Forerun failed\n\n"));
        EXPECT_EQ(install.Get("big.bin"), "old");
        ExpectNoTemporary(install);
        EXPECT_TRUE(install.ProbeLines().empty());
    }
}

TEST(StreamedExtract, LargeFilesOfEveryFormArriveWhole) {
    const std::string data = LargeData();
    ClearRegistry();
    Install install;
    install.Put("s.bin", "old");
    install.PutProbe("DADAZARE.EXE");
    Patch patch;
    patch.script = "Extract s.bin\r\nExtract c.bin\r\nExtract e.bin\r\n";
    patch.files = {{"s.bin", data, Stored()}, {"c.bin", data, Compressed()}, {"e.bin", data, Enciphered()}};
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    EXPECT_EQ(install.Run(), 0);
    EXPECT_EQ(BodyOf(install), CrLf("RESULT: Forerun successful\n\n"));
    for (const char* name : {"s.bin", "c.bin", "e.bin"}) EXPECT_TRUE(install.Get(name) == data) << name;
    ExpectNoTemporary(install);
}

#if !defined(_WIN32)
// A disk that fills up midway: the install directory is a small file system
// of its own.
TEST(StreamedExtract, AFullDiskLeavesTheOldFileWhole) {
    ClearRegistry();
    Install install;
    if (mount("tmpfs", install.dir().c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    struct Unmount {
        fs::path dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{install.dir()};
    install.Put("big.bin", "old");
    Patch patch;
    patch.script = "Extract big.bin\r\n";
    patch.files = {{"big.bin", LargeData(), Stored()}};
    std::string error;
    ASSERT_TRUE(install.MakeRunner(patch, &error)) << error;
    EXPECT_EQ(install.Run(), 1);
    EXPECT_EQ(BodyOf(install),
              CrLf(Expand("ERROR: unable to write file '@\\big.bin'\n{112}\n\nRESULT: Forerun failed\n\n", install)));
    EXPECT_EQ(install.Get("big.bin"), "old");
    ExpectNoTemporary(install);
}
#endif
