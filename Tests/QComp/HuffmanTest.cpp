// The adaptive Huffman decoder: the streams whose codes are known by hand, the
// ends of decoding (end code, capacity, input, streams outside the format), and
// round trips through the tools' encoder for every weight table.
#include "QComp/QCompInternal.h"

#include "Encoders.h"
#include "TestData.h"

#include <gtest/gtest.h>

#include <random>

using namespace qcomp_test;

namespace {

Bytes Decode(const Bytes& in, uint32_t capacity, bool fromRoot = false) {
    Bytes out(capacity + 8, 0xEE);
    uint32_t length = capacity;
    (fromRoot ? quarry::DecompressHuffmanFromRoot : quarry::DecompressHuffman)(out.data(), &length, in.data(),
                                                                               static_cast<uint32_t>(in.size()));
    EXPECT_LE(length, capacity);
    for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the capacity at " << i;
    out.resize(length);
    return out;
}

}  // namespace

TEST(Huffman, HandCodedStreamsOfTableZero) {
    // Table 0 starts with the codes, in reading order: 00 = 1, FF = 01,
    // end of stream = 001, escape = 000.
    struct Case {
        const char* name;
        std::string bits;
        uint32_t capacity;
        Bytes expected;
    } cases[] = {
        {"end code only (00 04)", "00000000 001", 16, {}},
        {"three 00 (00 27)", "00000000 1 1 1 001", 16, {0, 0, 0}},
        {"FF then end", "00000000 01 001", 16, {0xFF}},
        {"escape brings in 41", "00000000 000 10000010", 1, {0x41}},
        {"capacity ends before the end code", "00000000 1 1 1 001", 2, {0, 0}},
        {"no end code at all, capacity reached", "00000000 1 1", 2, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(BitsToBytes(c.bits), c.capacity), c.expected);
    }
    EXPECT_EQ(BitsToBytes("00000000 001"), (Bytes{0x00, 0x04}));
    EXPECT_EQ(BitsToBytes("00000000 1 1 1 001"), (Bytes{0x00, 0x27}));
}

TEST(Huffman, CapacityZeroReadsNothing) {
    uint8_t out = 0xEE;
    uint32_t length = 0;
    quarry::DecompressHuffman(&out, &length, nullptr, 1000);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, 0xEE);
}

TEST(Huffman, StreamsOutsideTheFormatStopSafely) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes expected;
    } cases[] = {
        {"table 9", {0x09, 0xFF, 0xFF, 0xFF}, {}},
        {"table 255", {0xFF, 0x00, 0x00}, {}},
        // Table 0, escape 000, value 00 which already has a leaf.
        {"second introduction of a value", BitsToBytes("00000000 000 00000000 1 1 1"), {}},
        // Table 0, 00 00 00, then an escape whose value is missing.
        {"input ends inside an escape", {0x00, 0x07}, {0, 0, 0}},
        {"input ends inside a code", BitsToBytes("00000000 1 0"), {0}},
        {"no table number", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Decode(c.in, 4096), c.expected);
    }
}

TEST(Huffman, RoundTripsEveryTable) {
    const Kind kinds[] = {Kind::Text, Kind::Binary, Kind::Random, Kind::Repetitive};
    const size_t sizes[] = {0, 1, 2, 4095, 4096, 4097, 30000};
    for (int table = 0; table < QCOMP_HUFFMAN_TABLES; ++table) {
        for (Kind kind : kinds) {
            for (size_t size : sizes) {
                SCOPED_TRACE(testing::Message() << "table " << table << ", " << KindName(kind) << ", " << size);
                const Bytes data = MakeData(kind, size, static_cast<uint32_t>(table + 7));
                const Bytes coded = encoders::HuffmanEncode(data, table);
                ASSERT_FALSE(coded.empty());
                // A larger capacity shows that the end code ends decoding.
                EXPECT_EQ(Decode(coded, static_cast<uint32_t>(size + 100)), data);
                if (size > 3) {
                    const uint32_t cut = static_cast<uint32_t>(size / 3);
                    EXPECT_EQ(Decode(coded, cut), Bytes(data.begin(), data.begin() + cut));
                }
            }
        }
    }
}

TEST(Huffman, LookaheadTableDecodesWhatTheWalkDecodes) {
    // The lookahead table must always agree with the walk from the root, which
    // defines the code: on valid streams of every table and on arbitrary bytes.
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        Bytes in(1 + rng() % 600);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        in[0] = static_cast<uint8_t>(rng() % QCOMP_HUFFMAN_TABLES);
        SCOPED_TRACE(round);
        EXPECT_EQ(Decode(in, 8192), Decode(in, 8192, true));
    }
    for (int table = 0; table < QCOMP_HUFFMAN_TABLES; ++table) {
        const Bytes data = MakeData(Kind::Text, 20000, 3);
        const Bytes coded = encoders::HuffmanEncode(data, table);
        EXPECT_EQ(Decode(coded, 20000, true), data);
    }
}

TEST(Huffman, EveryByteValueIntroducedOnce) {
    // All 256 values brought in by escapes fill the node pool exactly.
    Bytes data;
    for (int round = 0; round < 3; ++round)
        for (int v = 255; v >= 0; --v) data.push_back(static_cast<uint8_t>(v));
    for (int table = 0; table < QCOMP_HUFFMAN_TABLES; ++table) {
        SCOPED_TRACE(table);
        EXPECT_EQ(Decode(encoders::HuffmanEncode(data, table), 1000), data);
    }
}
