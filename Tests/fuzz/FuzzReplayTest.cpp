// Every fuzzer's entry point on its seeds and on every input a fuzzer has
// found failing, as an ordinary test on both targets: the fuzzers run only
// natively with clang and for a bounded time, this runs in every build. A
// failing input is kept under Tests/Fixtures/fuzz/<fuzzer>/ (one file each,
// named for what it broke); the archive fuzzer also reads the hand-written
// archives of Tests/Fixtures/archives. A fuzzer's own check that fails ends
// this program as it ends the fuzzer: the last test started names the input.
#include "FuzzSeeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// The fuzzers' entry points, each built here under a name of its own.
extern "C" int FuzzAdpcmOneInput(const uint8_t* data, size_t size);
extern "C" int FuzzArchiveInitialize(int* argc, char*** argv);
extern "C" int FuzzArchiveOneInput(const uint8_t* data, size_t size);
extern "C" int FuzzDecompressOneInput(const uint8_t* data, size_t size);
extern "C" int FuzzDifferentialOneInput(const uint8_t* data, size_t size);
extern "C" int FuzzExplodeOneInput(const uint8_t* data, size_t size);
extern "C" int FuzzHuffmanOneInput(const uint8_t* data, size_t size);
extern "C" int FuzzRoundTripOneInput(const uint8_t* data, size_t size);
#if !defined(_WIN32)
extern "C" int FuzzHiveOneInput(const uint8_t* data, size_t size);
#endif

namespace {

namespace fs = std::filesystem;
using Entry = int (*)(const uint8_t*, size_t);

const std::map<std::string, Entry>& Entries() {
    static const std::map<std::string, Entry> kEntries = {
        {"fuzz_adpcm", FuzzAdpcmOneInput},
        {"fuzz_archive", FuzzArchiveOneInput},
        {"fuzz_decompress", FuzzDecompressOneInput},
        {"fuzz_differential", FuzzDifferentialOneInput},
        {"fuzz_explode", FuzzExplodeOneInput},
        {"fuzz_huffman", FuzzHuffmanOneInput},
        {"fuzz_roundtrip", FuzzRoundTripOneInput},
#if !defined(_WIN32)
        {"fuzz_hive", FuzzHiveOneInput},  // the POSIX layer's registry
#endif
    };
    return kEntries;
}

struct Input {
    std::string fuzzer;
    std::string name;
    std::vector<uint8_t> bytes;
};

// Tests/Fixtures beside this source's folder (under Wine the host's root is
// drive Z:).
fs::path Fixtures() {
    std::string here = __FILE__;
#if defined(_WIN32)
    if (!here.empty() && here[0] == '/') here = "Z:" + here;
#endif
    return fs::path(here).parent_path().parent_path() / "Fixtures";
}

void AddFiles(std::vector<Input>& inputs, const std::string& fuzzer, const fs::path& dir, const char* extension) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && (!extension || entry.path().extension() == extension))
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        inputs.push_back({fuzzer, file.filename().string(),
                          std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
}

std::vector<Input> Inputs() {
    std::vector<Input> inputs;
    for (const std::string& fuzzer : fuzzseeds::Fuzzers())
        for (fuzzseeds::Seed& seed : fuzzseeds::SeedsFor(fuzzer))
            inputs.push_back({fuzzer, "seed-" + seed.name, std::move(seed.bytes)});
    AddFiles(inputs, "fuzz_archive", Fixtures() / "archives", ".kxa");
    for (const auto& [fuzzer, entry] : Entries()) AddFiles(inputs, fuzzer, Fixtures() / "fuzz" / fuzzer, nullptr);
    return inputs;
}

class FuzzReplay : public ::testing::TestWithParam<Input> {
protected:
    static void SetUpTestSuite() { FuzzArchiveInitialize(nullptr, nullptr); }
};

TEST_P(FuzzReplay, RunsWithoutFailing) {
    const Input& input = GetParam();
    ASSERT_FALSE(input.bytes.empty());
    EXPECT_EQ(0, Entries().at(input.fuzzer)(input.bytes.data(), input.bytes.size()));
}

std::string TestName(const ::testing::TestParamInfo<Input>& info) {
    std::string name = info.param.fuzzer.substr(5) + "_" + info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, ::testing::ValuesIn(Inputs()), TestName);

// Every fuzzer but the archive fuzzer has seeds of its own.
TEST(FuzzSeeds, EveryDecoderFuzzerHasSeeds) {
    for (const std::string& fuzzer : fuzzseeds::Fuzzers()) {
        EXPECT_EQ(1u, Entries().count(fuzzer)) << fuzzer;
        EXPECT_FALSE(fuzzseeds::SeedsFor(fuzzer).empty()) << fuzzer;
    }
}

}  // namespace
