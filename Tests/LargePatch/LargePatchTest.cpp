// One signed patch of the sizes games ship, applied by the real runner in a
// fresh install directory with a registry of its own: a stored file above
// 2 GiB, so that every file position past the signed 32-bit range is read,
// extracted and checked, and a compressed file of several hundred MB. The
// runner's peak resident memory must stay under a fixed bound far below the
// files' sizes: it streams the signature check and every file.
//
// The files' data is made from its offsets as the patch is written and again
// as the extracted files are compared, so nothing of it is ever held whole or
// stored on disk beyond the patch and the extracted files.
#include "RunnerTestSupport.h"

#include "SampleData.h"
#include "Signing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace runner {
namespace {

constexpr uint64_t kStoredBytes = (1ull << 31) + (1ull << 27);  // 2.125 GiB
constexpr uint64_t kCompressedBytes = 384ull << 20;
constexpr uint64_t kStoredSeed = 0x5EED0001, kTextSeed = 0x5EED0002;
// The bound on the runner's peak resident memory. The run holds a few sector
// buffers and the signature check's view; the rest is the program and, under
// Wine, Wine itself (natively about 12 MB in all, under Wine 20 MB).
constexpr long kPeakBoundKb = 64 * 1024;
constexpr uint32_t kTestKeyModulusBytes = 128;  // the runner tests' 1024-bit key
constexpr unsigned kRunMilliseconds = 15 * 60 * 1000;

using Fill = void (*)(uint64_t seed, uint64_t offset, std::span<uint8_t> out);

struct LargeFile {
    const char* name;  // in the archive and under the install directory
    uint64_t size;
    Fill fill;
    uint64_t seed;
    kxa::FileOptions options;
};

kxa::FileOptions Imploded() {
    kxa::FileOptions options;
    options.storage = kxa::Storage::MultiMethod;
    options.methods = kxa::kMethodImplode;
    return options;
}

// The first offset at which the file at path differs from what fill makes,
// or -1 when it holds exactly that, read a piece at a time.
int64_t FirstDifference(const fs::path& path, const LargeFile& file) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got(1 << 20), want(1 << 20);
    uint64_t at = 0;
    for (; at < file.size; at += got.size()) {
        size_t n = (size_t)std::min<uint64_t>(got.size(), file.size - at);
        if (!in.read(reinterpret_cast<char*>(got.data()), (std::streamsize)n)) return (int64_t)at;
        file.fill(file.seed, at, std::span<uint8_t>(want.data(), n));
        if (std::memcmp(got.data(), want.data(), n) != 0) {
            size_t i = 0;
            while (got[i] == want[i]) ++i;
            return (int64_t)(at + i);
        }
    }
    return in.peek() == EOF ? -1 : (int64_t)at;
}

// The runner's peak resident memory in KB, or -1 when it cannot be told.
// Natively the runner is this process's only child, reaped by the platform
// layer; under Wine it is a process of its own, recorded as it ends by the
// reaper the test runs below (QUARRY_PEAKS_FILE, see PeakMemory/).
long RunnerPeakKb() {
#if defined(_WIN32)
    const char* report = std::getenv("QUARRY_PEAKS_FILE");
    if (!report) return -1;
    std::string path = std::string(report[0] == '/' ? "Z:" : "") + report;
    // The reaper writes the runner's line as it reaps it, which may be just
    // after this process saw the runner end.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ifstream in(path);
        std::string name;
        long kb = 0;
        while (in >> name >> kb)
            if (name == "Forerun.exe") return kb;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
#else
    struct rusage usage = {};
    return getrusage(RUSAGE_CHILDREN, &usage) == 0 ? usage.ru_maxrss : -1;
#endif
}

TEST(LargePatchTest, APatchOfGigabytesAppliesInBoundedMemory) {
    const LargeFile files[] = {
        {"Data\\Movies.bin", kStoredBytes, kxa::sample::Noise, kStoredSeed, Stored()},
        {"Data\\Tables.txt", kCompressedBytes, kxa::sample::Text, kTextSeed, Imploded()},
    };
    ClearRegistry();
    Install install;
    install.Put("Data/Tables.txt", "the old tables\r\n");  // replaced by the patch
    install.PutProbe("DADAZARE.EXE");                      // the updater a run starts

    kxa::ArchiveOptions options;
    options.attributes.write = true;  // every file's CRC-32, checked as the runner extracts it
    kxa::ArchiveWriter writer(options);
    std::string script;
    for (const LargeFile& file : files) {
        script += std::string("Extract ") + file.name + "\r\n";
        writer.AddSource(
            file.name, file.size,
            [&file](uint64_t offset, std::span<uint8_t> out) {
                file.fill(file.seed, offset, out);
                return true;
            },
            file.options);
    }
    writer.Add("forerun.lst", script);
    kxa::AddSignatureRoom(writer, kTestKeyModulusBytes);
    fs::create_directories(install.runnerPath().parent_path());
    std::string error;
    ASSERT_TRUE(
        writer.BuildFile(RUNNER_PROGRAM, fs::file_size(RUNNER_PROGRAM), install.runnerPath().string(), nullptr, &error))
        << error;
    ASSERT_TRUE(install.SignRunner(&error)) << error;
    ASSERT_GT(fs::file_size(install.runnerPath()), kStoredBytes);

    SetInstallPath(install.dirText());
    fs::create_directories(install.root() / "elsewhere");
    void* process = StartProgram(install.runnerPath(), install.root() / "elsewhere");
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(FinishProgram(process, kRunMilliseconds), 0) << install.Log().value_or("(no log)");
    std::optional<std::string> body = LogBody(install.Log().value_or(""));
    ASSERT_TRUE(body.has_value()) << install.Log().value_or("(no log)");
    EXPECT_EQ(*body, "RESULT: Forerun successful\r\n\r\n");

    for (const LargeFile& file : files) {
        SCOPED_TRACE(file.name);
        const std::string name = file.name;
        const fs::path extracted = install.dir() / "Data" / name.substr(name.find('\\') + 1);
        ASSERT_TRUE(fs::is_regular_file(extracted));
        EXPECT_EQ(fs::file_size(extracted), file.size);
        EXPECT_EQ(FirstDifference(extracted, file), -1);
    }

    long peakKb = RunnerPeakKb();
    ASSERT_GT(peakKb, 0) << "the runner's peak memory could not be told";
    std::printf("runner peak resident memory: %ld KB for a patch of %llu bytes\n", peakKb,
                (unsigned long long)fs::file_size(install.runnerPath()));
    EXPECT_LT(peakKb, kPeakBoundKb);
}

}  // namespace
}  // namespace runner
