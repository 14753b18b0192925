// Describing an open archive through the public interface (what kxa info and
// list show): the header's fields, the hash table's use and every block entry,
// by name or by number.
#include "QFileTestSupport.h"

#include <functional>

namespace qfiletest {
namespace {

using DescribeTest = FileSystemTest;

TEST_F(DescribeTest, TheHeaderTheHashTableAndEveryBlockOfAnAppendedArchive) {
    kxa::ArchiveOptions options;
    options.hashTableCount = 16;
    options.sectorSizeShift = 4;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    kxa::FileOptions recorded;
    recorded.crc = 0x12345678u;
    writer.Add("data\\one.bin", TextData(9000), recorded);
    writer.AddDeleted("gone");
    kxa::FileOptions absent;
    absent.present = false;
    writer.Add("absent", "not there", absent);
    kxa::Layout layout;
    const Bytes host(1500, 0x90);
    HQARCHIVE archive = OpenArchive(Build("described.kxa", writer, host, &layout));
    ASSERT_NE(archive, nullptr);
    ASSERT_EQ(layout.archiveOffset, 1536u);

    QFILEARCHIVEINFO info;
    ASSERT_TRUE(QFileGetArchiveInfo(archive, &info));
    EXPECT_STREQ(info.path, archive->path);
    EXPECT_EQ(info.hostSize, archive->hostSize);
    EXPECT_EQ(info.archiveOffset, 1536u);
    EXPECT_EQ(info.headerSize, layout.header.headerSize);
    EXPECT_EQ(info.archiveSize, layout.header.archiveSize);
    EXPECT_EQ(info.sectorSizeShift, 4u);
    EXPECT_EQ(info.sectorSize, 8192u);
    EXPECT_EQ(info.hashTableOffset, layout.header.hashTableOffset);
    EXPECT_EQ(info.hashTableCount, 16u);
    EXPECT_EQ(info.blockTableOffset, layout.header.blockTableOffset);
    EXPECT_EQ(info.blockTableCount, layout.header.blockTableCount);
    // The two files and "(attributes)" point at blocks; one entry is deleted.
    EXPECT_EQ(info.hashEntriesUsed, 3u);
    EXPECT_EQ(info.hashEntriesDeleted, 1u);

    // By name: the entry's block, also for a file that is not present, which
    // no open would give.
    const kxa::FileLayout* one = layout.Find("data\\one.bin");
    ASSERT_NE(one, nullptr);
    QFILEBLOCKINFO block;
    ASSERT_TRUE(QFileGetBlockInfo(archive, "DATA\\ONE.BIN", 0, &block));
    EXPECT_EQ(block.offset, 1536u + one->dataOffset);
    EXPECT_EQ(block.fileSize, 9000u);
    EXPECT_EQ(block.flags, one->flags);
    EXPECT_EQ(block.crc32, 0x12345678u);
    ASSERT_TRUE(QFileGetBlockInfo(archive, "absent", 0, &block));
    EXPECT_EQ(block.flags & KXA_BLOCK_PRESENT, 0u);
    EXPECT_EQ(block.fileSize, 9u);

    // By number: every entry of the block table, and none past it.
    uint32_t count = 0;
    while (QFileGetBlockInfo(archive, nullptr, count, &block)) ++count;
    EXPECT_EQ(count, info.blockTableCount);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    QFileCloseArchive(archive);
}

TEST_F(DescribeTest, RefusalsSetTheirLastError) {
    kxa::ArchiveWriter writer;
    writer.Add("one", "1");
    HQARCHIVE archive = OpenArchive(Build("refusals.kxa", writer));
    ASSERT_NE(archive, nullptr);
    QFILEARCHIVEINFO info;
    QFILEBLOCKINFO block;
    struct Case {
        const char* what;
        std::function<int()> call;
        DWORD error;
    } cases[] = {
        {"info of no archive", [&] { return QFileGetArchiveInfo(nullptr, &info); }, ERROR_INVALID_PARAMETER},
        {"info into nothing", [&] { return QFileGetArchiveInfo(archive, nullptr); }, ERROR_INVALID_PARAMETER},
        {"block of no archive", [&] { return QFileGetBlockInfo(nullptr, "one", 0, &block); }, ERROR_INVALID_PARAMETER},
        {"block into nothing", [&] { return QFileGetBlockInfo(archive, "one", 0, nullptr); }, ERROR_INVALID_PARAMETER},
        {"a name not held", [&] { return QFileGetBlockInfo(archive, "two", 0, &block); }, ERROR_FILE_NOT_FOUND},
        {"a number past the table", [&] { return QFileGetBlockInfo(archive, nullptr, 0xFFFFFFFFu, &block); },
         ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(c.call(), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    QFileCloseArchive(archive);
}

}  // namespace
}  // namespace qfiletest
