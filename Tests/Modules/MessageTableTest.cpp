// The program's message table as the platform holds it (RT_MESSAGETABLE, id 1):
// its block structure and every entry, read through the resource calls and
// through FormatMessageA. On win32 this checks what the message compiler made.
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One run of consecutive message ids; both ends belong to it.
struct Block {
    DWORD low;
    DWORD high;
};

// The blocks keep the order of the table, which a later test checks; the texts are sorted by
// message id.
struct Table {
    std::vector<Block> blocks;
    std::map<DWORD, std::string> texts;
};

// Reads little-endian numbers byte by byte, so the data needs no alignment.
DWORD U16(const unsigned char* p) { return DWORD(p[0]) | DWORD(p[1]) << 8; }
DWORD U32(const unsigned char* p) { return U16(p) | U16(p + 2) << 16; }

// Reads the message table of the program with the layout checks a reader needs.
Table ReadTable() {
    Table table;
    HRSRC resource = FindResourceA(nullptr, MAKEINTRESOURCEA(1), RT_MESSAGETABLE);
    EXPECT_NE(resource, nullptr) << GetLastError();
    // The function returns a value, so it cannot use ASSERT, which needs a void function. Each
    // EXPECT that guards a read is therefore followed by a return, and the caller gets what was
    // read so far.
    if (!resource) return table;
    const DWORD size = SizeofResource(nullptr, resource);
    const unsigned char* data = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, resource)));
    EXPECT_NE(data, nullptr);
    if (!data || size < 4) return table;
    const DWORD count = U32(data);
    EXPECT_LE(4 + 12 * count, size);
    // The table starts with a 4-byte block count, followed by 12 bytes for each block: lowest id,
    // highest id and the offset of its first entry.
    if (4 + 12 * count > size) return table;
    for (DWORD b = 0; b < count; ++b) {
        const unsigned char* block = data + 4 + 12 * b;
        Block blk{U32(block), U32(block + 4)};
        table.blocks.push_back(blk);
        // The offset counts from the start of the table. The entries of a block lie back to back,
        // so adding each entry's length leads to the next.
        DWORD offset = U32(block + 8);
        for (DWORD id = blk.low; id <= blk.high; ++id) {
            EXPECT_LE(offset + 4, size);
            if (offset + 4 > size) return table;
            // An entry starts with a 2-byte length, which includes these 4 header bytes, and 2
            // bytes of flags.
            const DWORD length = U16(data + offset), flags = U16(data + offset + 2);
            EXPECT_EQ(flags, 0u) << "entry 0x" << std::hex << id << " is not single-byte";
            EXPECT_EQ(length % 4, 0u) << "entry 0x" << std::hex << id;
            EXPECT_LE(offset + length, size);
            // A length below 4 would make length - 4 wrap around, and one past the end would read
            // outside the resource.
            if (length < 4 || offset + length > size) return table;
            const char* text = reinterpret_cast<const char*>(data + offset + 4);
            // The entry is padded with NULs to a multiple of four; strnlen drops them and cannot
            // run past the entry.
            table.texts[id] = std::string(text, strnlen(text, length - 4));
            offset += length;
        }
    }
    return table;
}

std::vector<Block> BlocksOfFacility(const Table& table, DWORD facility) {
    std::vector<Block> result;
    for (const Block& b : table.blocks)
        if (((b.low >> 16) & 0xFFF) == facility) result.push_back(b);
    return result;
}

DWORD CodesIn(const std::vector<Block>& blocks) {
    DWORD n = 0;
    // Both ends count: 0x85100065 to 0x85100081 holds 29 ids.
    for (const Block& b : blocks) n += b.high - b.low + 1;
    return n;
}

}  // namespace

TEST(MessageTable, HoldsTheLibrarysRowsInThreeBlocks) {
    const Table table = ReadTable();
    const std::vector<Block> blocks = BlocksOfFacility(table, 0x510);
    // Must stop on failure, because the lines below index all three blocks.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].low, 0x85100000u);
    EXPECT_EQ(blocks[0].high, 0x85100000u);
    EXPECT_EQ(blocks[1].low, 0x85100065u);
    EXPECT_EQ(blocks[1].high, 0x85100081u);
    EXPECT_EQ(blocks[2].low, 0x85100083u);
    EXPECT_EQ(blocks[2].high, 0x85100085u);
}

TEST(MessageTable, DirectDrawCodesFormSixtyTwoBlocks) {
    const Table table = ReadTable();
    const std::vector<Block> blocks = BlocksOfFacility(table, 0x876);
    EXPECT_EQ(blocks.size(), 62u);
    // 60 blocks of one id, the pair (2) and the run 0x230 to 0x250 (33) make 95.
    EXPECT_EQ(CodesIn(blocks), 95u);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().low, 0x88760005u);
    EXPECT_EQ(blocks.back().high, 0x887602A8u);
    int pairs = 0, runs = 0;
    for (const Block& b : blocks) {
        const bool pair = b.low == 0x8876013C && b.high == 0x8876013D;
        const bool run = b.low == 0x88760230 && b.high == 0x88760250;
        // A bool adds 0 or 1, so the totals show that the pair and the run each occur once.
        pairs += pair;
        runs += run;
        if (!pair && !run) {
            EXPECT_EQ(b.low, b.high) << "block 0x" << std::hex << b.low << "-0x" << b.high;
        }
    }
    EXPECT_EQ(pairs, 1);
    EXPECT_EQ(runs, 1);
}

TEST(MessageTable, DirectSoundCodesFormTenBlocksOfOne) {
    const Table table = ReadTable();
    const std::vector<Block> blocks = BlocksOfFacility(table, 0x878);
    ASSERT_EQ(blocks.size(), 10u);
    // Ten ids in ten blocks, none of them empty, mean one id in each.
    EXPECT_EQ(CodesIn(blocks), 10u);
    EXPECT_EQ(blocks.front().low, 0x8878000Au);
    EXPECT_EQ(blocks.back().high, 0x887800AAu);
}

TEST(MessageTable, NoOtherFacilitiesAndBlocksInOrder) {
    const Table table = ReadTable();
    // These 75 blocks are also the count that ResourcesTest.cpp reads from the raw table; a change
    // to the table touches both. With 3, 62 and 10 blocks found above, no room is left for another
    // facility.
    EXPECT_EQ(table.blocks.size(), 3u + 62u + 10u);
    for (size_t i = 1; i < table.blocks.size(); ++i)
        EXPECT_GT(table.blocks[i].low, table.blocks[i - 1].high + 1) << "blocks " << i - 1 << " and " << i;
}

TEST(MessageTable, EveryTextEndsWithCrLfAndIsWhatFormatMessageGives) {
    const Table table = ReadTable();
    // The library's blocks hold 1 + 29 + 3 = 33 ids. The map keeps one text for each id, so an id
    // listed twice would make the total fall short.
    ASSERT_EQ(table.texts.size(), 33u + 95u + 10u);
    for (const auto& [code, text] : table.texts) {
        ASSERT_GE(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "code 0x" << std::hex << code;
        const DWORD facility = (code >> 16) & 0xFFF;
        if (facility == 0x876) {
            EXPECT_EQ(text.compare(0, 6, "DDERR_"), 0) << text;
        }
        if (facility == 0x878) {
            EXPECT_EQ(text.compare(0, 6, "DSERR_"), 0) << text;
        }
        char out[256];
        // Inserts are not ignored here, so a match also means that the text passes through the
        // insert handling unchanged. A text too long for out would return 0 and compare as empty.
        const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, nullptr, code,
                                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out, sizeof out, nullptr);
        EXPECT_EQ(std::string(out, n), text) << "code 0x" << std::hex << code;
    }
}
