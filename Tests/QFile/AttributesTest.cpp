// The "(attributes)" file: every shape, and every way it is refused.
#include "QFileTestSupport.h"

#include <functional>

namespace qfiletest {
namespace {

// Checks how an open archive takes CRCs and 64-bit values from its "(attributes)" file into the
// block table. One test writes well-formed files and files sized for the wrong number of entries,
// the other files that are too short or have a damaged block. In both, unusable attributes must
// leave zeros in the block entries while the archive opens and its files load as usual.
class AttributesTest : public FileSystemTest {};

struct AttributesCase {
    const char* what;
    uint32_t flags;
    // Entries more or fewer than the block table has, for which the attributes file is made.
    int32_t countDelta;
    // What the block entries must show after the open, which is not always what the flags promise.
    bool crcs, extras;
    std::function<void(kxa::ArchiveOptions&)> more;
};

TEST_F(AttributesTest, EveryShape) {
    // The size must fit exactly: 8 bytes, then 4 per entry for CRCs and 8 per entry for 64-bit
    // values. Six entries with both need 8 + 6 * 12 = 80, so a file made for five, with 68, is
    // ignored altogether.
    const AttributesCase cases[] = {
        {"CRCs and 64-bit values", 3, 0, true, true, nullptr},
        {"64-bit values only, at offset 8", 2, 0, false, true, nullptr},
        {"CRCs only", 1, 0, true, false, nullptr},
        {"neither, size 8", 0, 0, false, false, nullptr},
        {"unknown flag bits do not change the size", 3 | 4 | 0x100, 0, true, true, nullptr},
        {"any reserved word", 3, 0, true, true, [](kxa::ArchiveOptions& o) { o.attributes.reserved = 0xDEADBEEF; }},
        {"stored compressed and enciphered", 3, 0, true, true,
         [](kxa::ArchiveOptions& o) {
             // The values only come out right if the open deciphers and unpacks this file like any
             // other.
             o.attributes.file.storage = kxa::Storage::MultiMethod;
             o.attributes.file.encrypted = true;
             o.attributes.file.keyAdjusted = true;
         }},
        {"made for a block table one entry shorter (12 bytes off)", 3, -1, false, false, nullptr},
        {"CRCs for one entry more (4 bytes off)", 1, +1, false, false, nullptr},
        {"64-bit values for one entry fewer (8 bytes off)", 2, -1, false, false, nullptr},
    };
    for (const AttributesCase& c : cases) {
        SCOPED_TRACE(c.what);
        kxa::ArchiveOptions options;
        options.attributes.write = true;
        options.attributes.flags = c.flags;
        options.attributes.countDelta = c.countDelta;
        // Most cases leave this empty, and calling an empty std::function throws.
        if (c.more) c.more(options);
        kxa::ArchiveWriter writer(options);
        std::vector<Bytes> data;
        for (int i = 0; i < 5; ++i) {
            data.push_back(TextData(1000 + 300 * i, i + 1));
            kxa::FileOptions file;
            // Each file gets its own value, and the two halves differ, so swapped halves or
            // shifted entries would show.
            file.extraAttribute = 0x1122334455667700ull + i;
            writer.Add("file" + std::to_string(i), data.back(), file);
        }
        HQARCHIVE archive = OpenArchive(Build("attributes.kxa", writer));
        ASSERT_NE(archive, nullptr);
        // Five files and "(attributes)" itself, which comes last, so block i belongs to file i.
        ASSERT_EQ(archive->header->blockTableCount, 6u);
        for (uint32_t i = 0; i < 5; ++i) {
            const KXABLOCK& block = archive->blockTable[i];
            EXPECT_EQ(block.crc32, c.crcs ? kxa::Crc32(data[i]) : 0u) << i;
            // The high half is widened before the shift; shifting a 32-bit value by 32 is
            // undefined.
            uint64_t extra = ((uint64_t)block.extraAttributeHigh << 32) | block.extraAttributeLow;
            EXPECT_EQ(extra, c.extras ? 0x1122334455667700ull + i : 0u) << i;
        }
        // The attributes file's own entry carries no CRC.
        EXPECT_EQ(archive->blockTable[5].crc32, 0u);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Load(archive, "file" + std::to_string(i)), data[i]);
        EXPECT_TRUE(reports_.empty());
        QFileCloseArchive(archive);
    }
}

TEST_F(AttributesTest, UnusableAttributesFilesAreIgnored) {
    struct Case {
        const char* what;
        std::function<void(kxa::ArchiveWriter&)> add;
        std::function<void(kxa::Tables&)> damage;
    } cases[] = {
        {"none at all", [](kxa::ArchiveWriter&) {}, nullptr},
        {"shorter than 8 bytes",
         [](kxa::ArchiveWriter& w) {
             w.Add(KXA_ATTRIBUTES_NAME, Bytes{1, 0, 0, 0});
         },
         nullptr},
        {"a block claiming 4 GB",
         [](kxa::ArchiveWriter& w) {
             // The last bytes are 9s, so the zero CRC checked below shows that none of them
             // reached a block entry.
             w.Add(KXA_ATTRIBUTES_NAME, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9});
         },
         [](kxa::Tables& t) { t.blocks.back().fileSize = 0xFFFFFFF0u; }},
        {"a block that cannot be read whole",
         [](kxa::ArchiveWriter& w) {
             // The damage moves this block to about 15 MB, far past the end of this small file.
             w.Add(KXA_ATTRIBUTES_NAME, Bytes{0, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9});
         },
         [](kxa::Tables& t) { t.blocks.back().offset = 0x00F00000; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kxa::ArchiveOptions options;
        options.tamper = c.damage;
        kxa::ArchiveWriter writer(options);
        writer.Add("a", TextData(100));
        // Added after "a", so that the damage, which edits the last block, hits the attributes
        // file and "a" stays readable.
        c.add(writer);
        HQARCHIVE archive = OpenArchive(Build("ignored.kxa", writer));
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->blockTable[0].crc32, 0u);
        EXPECT_EQ(Load(archive, "a"), TextData(100));
        // The attributes file must not stay open after the failed attempt to use it.
        EXPECT_EQ(OpenFileCount(), 0u);
        QFileCloseArchive(archive);
    }
}

}  // namespace
}  // namespace qfiletest
