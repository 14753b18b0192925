// The format's 32-bit limits as the archive writer enforces them: files are
// refused by their sizes before anything is read or written, so the cases
// need no data (AddFile is given sizes; its paths are never opened).
#include "ArchiveWriter.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace {

constexpr uint64_t kLimit = 0xFFFFFFFFu;
// A lone stored file behind no host, with the writer's smallest tables: the
// header, a 16-entry hash table and one block entry.
constexpr uint64_t kLargestLoneFile = kLimit - KXA_HEADER_SIZE - 16 * KXA_HASH_ENTRY_BYTES - KXA_DISK_BLOCK_BYTES;

kxa::FileOptions Compressed() {
    kxa::FileOptions options;
    options.storage = kxa::Storage::MultiMethod;
    return options;
}

TEST(WriterLimitsTest, WhatDoesNotFitIsRefusedByName) {
    struct Case {
        const char* what;
        uint64_t hostSize;
        std::function<void(kxa::ArchiveWriter&)> add;
        const char* named;  // "" when the files fit
        const char* why;
    };
    const Case cases[] = {
        {"a file of 4 GiB", 0, [](kxa::ArchiveWriter& w) { w.AddFile("big", "big.bin", kLimit + 1); }, "big.bin",
         "holds at most 4294967295 bytes (4 GiB - 1), as its size is a 32-bit field"},
        {"a compressed file of 4 GiB", 0,
         [](kxa::ArchiveWriter& w) { w.AddFile("big", "big.bin", kLimit + 1, Compressed()); }, "big.bin",
         "32-bit field"},
        {"the largest lone stored file", 0,
         [](kxa::ArchiveWriter& w) { w.AddFile("lone", "lone.bin", kLargestLoneFile); }, "", ""},
        {"one byte more", 0, [](kxa::ArchiveWriter& w) { w.AddFile("lone", "lone.bin", kLargestLoneFile + 1); },
         "tables would end 4294967296 bytes", "must end within the first 4294967295 bytes"},
        {"two stored files of 2 GiB", 0,
         [](kxa::ArchiveWriter& w) {
             w.AddFile("one", "one.bin", 1ull << 31);
             w.AddFile("two", "two.bin", 1ull << 31);
         },
         "two.bin: with this file the archive reaches", "offsets are 32-bit"},
        {"the same compressed (each may shrink)", 0,
         [](kxa::ArchiveWriter& w) {
             w.AddFile("one", "one.bin", 1ull << 31, Compressed());
             w.AddFile("two", "two.bin", 1ull << 31, Compressed());
         },
         "", ""},
        {"a file behind a host that leaves it too little room", 3ull << 30,
         [](kxa::ArchiveWriter& w) { w.AddFile("data", "data.bin", 1ull << 30); }, "data.bin", "of its host"},
        {"a host that leaves no room for a header", kLimit - 256,
         [](kxa::ArchiveWriter& w) { w.Add("a.txt", std::string("a")); }, "the host is 4294967039 bytes long",
         "within the first 4294967295 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kxa::ArchiveWriter writer;
        c.add(writer);
        std::string error;
        bool fits = writer.Fits(c.hostSize, &error);
        EXPECT_EQ(fits, c.named[0] == 0) << error;
        EXPECT_NE(error.find(c.named), std::string::npos) << error;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

// The build refuses before it writes: no output file, not even a temporary
// one, and an existing output stays as it was.
TEST(WriterLimitsTest, ARefusedBuildWritesNothing) {
    test::TempDir dir;
    const std::filesystem::path output = dir / "patch.kxa";
    kxa::ArchiveWriter writer;
    writer.AddFile("big", (dir / "big.bin").string(), kLimit + 1);
    std::string error;
    EXPECT_FALSE(writer.BuildFile({}, 0, output.string(), nullptr, &error));
    EXPECT_NE(error.find("big.bin"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    test::WriteAll(output, std::string("old"));
    EXPECT_FALSE(writer.BuildFile({}, 0, output.string(), nullptr, &error));
    EXPECT_EQ(test::ReadAll(output), std::vector<unsigned char>({'o', 'l', 'd'}));
}

}  // namespace
