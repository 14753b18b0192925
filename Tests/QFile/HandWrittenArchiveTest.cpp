// Archives written byte by byte from docs/kxa-format.md by
// Tests/Fixtures/archives/make-archives.py, not by our writer, read through the
// public interface only: the reader must agree with the format as documented,
// and refuse each kind of damage.
#include "Platform.h"
#include "Quarry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The fixture folder beside this source file, in the form portable code uses;
// under Wine the host's root is drive Z:.
std::string FixturePath(const std::string& name) {
    std::string path = __FILE__;
    path.erase(path.find_last_of("/\\") + 1);
    path += "../Fixtures/archives/" + name;
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
#endif
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

struct Archive {
    explicit Archive(const std::string& name) {
        SetLastError(0);
        ok = QFileOpenArchive(FixturePath(name).c_str(), 0, 0, &handle) != 0;
        error = GetLastError();
    }
    ~Archive() {
        if (handle) QFileCloseArchive(handle);
    }
    HQARCHIVE handle = nullptr;
    bool ok = false;
    uint32_t error = 0;
};

// The whole file, read in one call.
std::string ReadFile(HQARCHIVE archive, const char* name, bool* ok, uint32_t* error) {
    HQFILE file = nullptr;
    *ok = false;
    if (!QFileOpenFile(archive, name, 0, &file)) {
        *error = GetLastError();
        return {};
    }
    std::vector<char> bytes(QFileGetFileSize(file, nullptr) + 16);
    uint32_t got = 0;
    SetLastError(0);
    *ok = QFileReadFile(file, bytes.data(), (uint32_t)bytes.size(), &got, nullptr) != 0;
    *error = GetLastError();
    QFileCloseFile(file);
    return std::string(bytes.data(), got);
}

const char* const kReadme = "A hand-written archive, made from the format document.\r\n";

std::string Sectors() {
    std::string bytes;
    for (int i = 0; i < 700; ++i) bytes += static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

TEST(HandWrittenArchive, MinimalArchiveReadsAsDocumented) {
    Archive archive("minimal.kxa");
    ASSERT_TRUE(archive.ok) << std::hex << archive.error;
    bool ok = false;
    uint32_t error = 0;
    // Stored plain; the read asks for more than there is and gets the file.
    EXPECT_EQ(ReadFile(archive.handle, "readme.txt", &ok, &error), kReadme);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, 38u);
    // Two sectors behind an enciphered offset table, the key moved by the
    // file's position and size; names are case-blind.
    EXPECT_EQ(ReadFile(archive.handle, "DATA\\Sectors.BIN", &ok, &error), Sectors());
    EXPECT_EQ(error, 38u);

    HQFILE file = nullptr;
    EXPECT_FALSE(QFileOpenFile(archive.handle, "data/sectors.bin", 0, &file));  // '/' is no separator
    EXPECT_FALSE(QFileOpenFile(archive.handle, "missing.txt", 0, &file));
    EXPECT_EQ(GetLastError(), 2u);
}

// One archive per kind of damage, each the minimal archive with one thing
// wrong; each is refused with QUARRY_ERROR_FILE_CORRUPT.
struct Damage {
    const char* file;
    const char* damage;
    bool refusedAtOpen;  // else the archive opens and the read of the damaged file is refused
    const char* reason;  // QFileGetDamageReason() after the refusal
};

const Damage kDamage[] = {
    {"sector-shift-16.kxa", "sector shift above 15", true, "sector size above 16 MB"},
    {"hash-count-zero.kxa", "hash table count 0", true, "hash table size not a power of two"},
    {"hash-count-not-power-of-two.kxa", "hash table count 3, not a power of two", true,
     "hash table size not a power of two"},
    {"hash-table-past-end.kxa", "hash table not wholly within the file", true, "hash table not within the file"},
    {"block-table-offset-wraps.kxa", "block table offset that wraps past 4 GB", true,
     "block table not within the file"},
    {"block-table-size-overflows.kxa", "block table size that does not fit 32 bits", true,
     "block table too large for memory"},
    {"block-index-out-of-range.kxa", "a hash entry's block index at or above the block count", true,
     "hash entry names a block beyond the block table"},
    {"sectors-past-end.kxa", "sector offset table whose sectors end beyond the file", false,
     "sectors not within the file"},
    {"sector-offsets-descending.kxa", "sector offsets 1 and 2 swapped", false, "sector offsets not ascending"},
};

TEST(HandWrittenArchive, DamageIsRefusedAsCorrupt) {
    for (const Damage& d : kDamage) {
        SCOPED_TRACE(d.damage);
        Archive archive(d.file);
        if (d.refusedAtOpen) {
            EXPECT_FALSE(archive.ok);
            EXPECT_EQ(archive.handle, nullptr);
            EXPECT_EQ(archive.error, QUARRY_ERROR_FILE_CORRUPT);
            EXPECT_STREQ(QFileGetDamageReason(), d.reason);
            continue;
        }
        ASSERT_TRUE(archive.ok) << std::hex << archive.error;
        bool ok = true;
        uint32_t error = 0;
        EXPECT_EQ(ReadFile(archive.handle, "data\\sectors.bin", &ok, &error), "");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, QUARRY_ERROR_FILE_CORRUPT);
        EXPECT_STREQ(QFileGetDamageReason(), d.reason);
        // The rest of the archive is unharmed.
        EXPECT_EQ(ReadFile(archive.handle, "readme.txt", &ok, &error), kReadme);
    }
}

}  // namespace
