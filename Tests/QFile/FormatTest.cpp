// The format primitives: cipher table, name hash, word cipher, header search, bare name.
#include "QFileTestSupport.h"

#include <cstring>
#include <utility>

namespace qfiletest {
namespace {

class FormatTest : public FileSystemTest {
protected:
    void SetUp() override {
        FileSystemTest::SetUp();
        quarry::BuildCipherTable();
    }
};

// Values computed by a third, independent implementation of the format's
// constants, so that reader and writer cannot agree on a shared mistake.
TEST_F(FormatTest, CipherTableAndNameHashHaveTheFormatsValues) {
    const uint32_t* table = quarry::CipherTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], 0xA2F5EBD6u);
    EXPECT_EQ(table[1], 0x58689D08u);
    EXPECT_EQ(table[256], 0x94AF064Fu);
    EXPECT_EQ(table[1279], 0x062DA80Au);

    EXPECT_EQ(quarry::NameHash("(hash table)", KXA_HASH_KEY), 0xE65E537Fu);
    EXPECT_EQ(quarry::NameHash("(block table)", KXA_HASH_KEY), 0x7BE1BE25u);
    EXPECT_EQ(quarry::NameHash("forerun.lst", KXA_HASH_INDEX), 0xC0D0595Eu);
    EXPECT_EQ(quarry::NameHash("forerun.lst", KXA_HASH_CHECK_A), 0x55AE8067u);
    EXPECT_EQ(quarry::NameHash("forerun.lst", KXA_HASH_CHECK_B), 0xB6C48A47u);
    EXPECT_EQ(quarry::NameHash("FORERUN.LST", KXA_HASH_KEY), 0xD6A3E7D1u);
    EXPECT_EQ(quarry::NameHash("a\\b", KXA_HASH_CHECK_A), 0x37F2D6E8u);
    EXPECT_EQ(quarry::NameHash("a/b", KXA_HASH_CHECK_A), 0x7E88CCDDu);
    EXPECT_EQ(quarry::NameHash("", KXA_HASH_CHECK_B), KXA_HASH_START_A);
}

TEST_F(FormatTest, ReaderAndWriterHashAlike) {
    const char* names[] = {"forerun.lst", "Data\\Sound\\x.wav", "(attributes)", "\xE9t\xE9", "a", "", "~!@#$%^&*()"};
    for (const char* name : names)
        for (uint32_t kind = 0; kind < 4; ++kind)
            EXPECT_EQ(quarry::NameHash(name, kind), kxa::NameHash(name, kind)) << name << " kind " << kind;
}

TEST_F(FormatTest, NameHashFoldsAsciiLettersOnly) {
    for (uint32_t kind = 0; kind < 4; ++kind) {
        EXPECT_EQ(quarry::NameHash("abc", kind), quarry::NameHash("ABC", kind));
        EXPECT_EQ(quarry::NameHash("Data\\File.Txt", kind), quarry::NameHash("DATA\\FILE.TXT", kind));
        EXPECT_NE(quarry::NameHash("data\\file", kind), quarry::NameHash("data/file", kind));
        // Bytes 0x80-0xFF index their own entries: no folding of e-acute.
        EXPECT_NE(quarry::NameHash("\xE9", kind), quarry::NameHash("\xC9", kind));
        // '@' and '[' sit next to the letters and are not folded either.
        EXPECT_NE(quarry::NameHash("`", kind), quarry::NameHash("@", kind));
        EXPECT_NE(quarry::NameHash("{", kind), quarry::NameHash("[", kind));
    }
    // Each kind uses its own section of the table.
    EXPECT_NE(quarry::NameHash("x", KXA_HASH_INDEX), quarry::NameHash("x", KXA_HASH_CHECK_A));
}

// The bare name keys the cipher of every stored file: the format's rule,
// the same on every target, whatever the host's path separators are.
TEST_F(FormatTest, TheBareNameFollowsTheFormatNotTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"file.txt", "file.txt"},
        {"Data\\Sound\\x.wav", "x.wav"},
        {"Data/Sound/x.wav", "Data/Sound/x.wav"},  // a slash is no separator
        {"Data\\Sound/x.wav", "Sound/x.wav"},
        {"C:file", "file"},
        {"C:\\dir\\file", "file"},
        {"a\\b:c", "c"},  // the last colon first, then the last backslash after it
        {"a:b\\c:d\\e", "e"},
        {"dir\\", ""},
        {"", ""},
    };
    for (const auto& [name, bare] : cases) EXPECT_STREQ(KxaBareName(name), bare) << name;
}

TEST_F(FormatTest, DecipherWordsUndoesTheWritersCipher) {
    uint8_t plain[16] = {0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    uint8_t data[16];
    std::memcpy(data, plain, sizeof data);
    kxa::EncipherWords(data, sizeof data, 0x12345678u);
    // Known stored words for this key and these plain words.
    const uint32_t expected[4] = {0xD6549146u, 0x0DA202E3u, 0x143BCB70u, 0xB1E73DE0u};
    for (int i = 0; i < 4; ++i) {
        uint32_t w;
        std::memcpy(&w, data + 4 * i, 4);
        EXPECT_EQ(w, expected[i]) << i;
    }
    quarry::DecipherWords(data, sizeof data, 0x12345678u);
    EXPECT_EQ(0, std::memcmp(data, plain, sizeof data));
}

TEST_F(FormatTest, DecipherWordsLeavesTrailingBytesAndRunsAsOneStream) {
    Bytes plain = RandomData(4 * 9 + 3, 7);
    for (uint32_t key : {0u, 1u, 0xFFFFFFFFu, 0x8000'0000u}) {
        Bytes data = plain;
        kxa::EncipherWords(data.data(), data.size(), key);
        // The last 3 bytes are stored in plain.
        EXPECT_EQ(0, std::memcmp(data.data() + 36, plain.data() + 36, 3));
        Bytes whole = data;
        quarry::DecipherWords(whole.data(), (uint32_t)whole.size(), key);
        EXPECT_EQ(whole, plain) << "key " << key;
        // The second half deciphered on its own is not the plain text.
        Bytes half(data.begin() + 16, data.end());
        quarry::DecipherWords(half.data(), (uint32_t)half.size(), key);
        EXPECT_NE(Bytes(half.begin(), half.begin() + 16), Bytes(plain.begin() + 16, plain.begin() + 32));
    }
}

// Copies a header with a given headerSize into bytes at `at`.
void PutHeader(Bytes& bytes, size_t at, uint32_t headerSize) {
    if (bytes.size() < at + 32) bytes.resize(at + 32, 0);
    const uint8_t magic[4] = {0x4B, 0x58, 0x41, 0x1A};
    std::memcpy(bytes.data() + at, magic, 4);
    std::memcpy(bytes.data() + at + 4, &headerSize, 4);
}

struct SearchCase {
    const char* what;
    size_t fileSize;
    std::vector<std::pair<size_t, uint32_t>> headers;  // position, headerSize
    bool found;
    uint32_t offset;
};

TEST_F(FormatTest, HeaderSearch) {
    const SearchCase cases[] = {
        {"at 0", 64, {{0, 32}}, true, 0},
        {"at 512", 2000, {{512, 32}}, true, 512},
        {"in the second window", 20000, {{4096 + 1536, 32}}, true, 4096 + 1536},
        {"at the last candidate of a window", 9000, {{3584, 32}}, true, 3584},
        {"at the start of the second window", 9000, {{4096, 32}}, true, 4096},
        {"first of two", 9000, {{1024, 32}, {2048, 32}}, true, 1024},
        {"short header size passed over", 9000, {{512, 31}, {1024, 32}}, true, 1024},
        {"larger header size", 4096, {{0, 0x1000}}, true, 0},
        {"magic off the grid", 9000, {{100, 32}, {513, 32}}, false, 0},
        {"shorter than 32 bytes", 31, {}, false, 0},
        {"magic in the last 31 bytes", 512 + 31, {{512, 32}}, false, 0},
        {"magic with exactly 32 bytes left", 512 + 32, {{512, 32}}, true, 512},
        {"empty file", 0, {}, false, 0},
    };
    for (const SearchCase& c : cases) {
        Bytes bytes(c.fileSize, 0x55);
        for (auto [at, size] : c.headers) PutHeader(bytes, at, size);
        bytes.resize(c.fileSize);
        std::string path = WriteBytes("search.bin", bytes);

        HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE) << c.what;
        uint8_t window[KXA_SEARCH_WINDOW];
        uint32_t offset = 0xDEAD;
        KXAHEADER header{};
        bool found = quarry::FindArchiveHeader(handle, window, &offset, &header);
        CloseHandle(handle);
        EXPECT_EQ(found, c.found) << c.what;
        if (found && c.found) {
            EXPECT_EQ(offset, c.offset) << c.what;
            EXPECT_EQ(0, std::memcmp(&header, bytes.data() + offset, 32)) << c.what;
        }

        // Through the open, a file without a header is not an archive.
        if (!c.found) {
            HQARCHIVE archive = reinterpret_cast<HQARCHIVE>(1);
            EXPECT_FALSE(QFileOpenArchive(path.c_str(), 0, 0, &archive)) << c.what;
            EXPECT_EQ(GetLastError(), QUARRY_ERROR_NOT_ARCHIVE) << c.what;
            EXPECT_EQ(archive, nullptr);
        }
    }
}

}  // namespace
}  // namespace qfiletest
