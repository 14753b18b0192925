// The library's Huffman decoder and explode against the plain decoders of
// ReferenceDecoders.h on the same inputs: arbitrary bytes (which the adaptive
// tree and the implode codes decode in ways no encoder produces) and encoded
// data of every kind, at capacities that cut the output anywhere.
#include "QComp/QCompExplode.h"
#include "QComp/QCompInternal.h"

#include "Encoders.h"
#include "ReferenceDecoders.h"
#include "TestData.h"

#include <gtest/gtest.h>

#include <random>

using namespace qcomp_test;

namespace {

// The length goes in as the capacity and comes back as the number of bytes written, so the final
// resize leaves just the decoded bytes to compare.
Bytes Run(QCOMPDECODER decoder, const Bytes& in, uint32_t capacity) {
    Bytes out(capacity);
    uint32_t length = capacity;
    decoder(out.data(), &length, in.data(), static_cast<uint32_t>(in.size()));
    out.resize(length);
    return out;
}

// One reference run is the yardstick for both library variants, so they are also held equal to
// each other.
void ExpectSameHuffman(const Bytes& in, uint32_t capacity) {
    const Bytes expected = Run(reference::Huffman, in, capacity);
    EXPECT_EQ(Run(quarry::DecompressHuffman, in, capacity), expected) << "capacity " << capacity << ", " << Hex(in);
    EXPECT_EQ(Run(quarry::DecompressHuffmanFromRoot, in, capacity), expected)
        << "capacity " << capacity << ", " << Hex(in);
}

void ExpectSameExplode(const Bytes& in, uint32_t capacity) {
    Bytes expected(capacity), out(capacity);
    Bytes work(QCOMP_EXPLODE_WORK_SIZE);
    // The two codes start out different, so a decoder that leaves its code unset shows up as a
    // mismatch instead of two equal leftovers.
    uint32_t expectedCode = 99, code = 98;
    expected.resize(
        reference::Explode(expected.data(), capacity, in.data(), static_cast<uint32_t>(in.size()), &expectedCode));
    out.resize(
        QCompExplodeBuffer(work.data(), out.data(), capacity, in.data(), static_cast<uint32_t>(in.size()), &code));
    // The reference decodes the whole stream before it cuts the output, so the codes must agree
    // even where the capacity is smaller than the data.
    EXPECT_EQ(code, expectedCode) << "capacity " << capacity << ", " << Hex(in);
    EXPECT_EQ(out, expected) << "capacity " << capacity << ", " << Hex(in);
}

}  // namespace

TEST(Differential, HuffmanOnArbitraryStreams) {
    // A fixed seed gives the same streams on each run, so a failing round can be repeated.
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round) {
        Bytes in(1 + rng() % 1500);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        // The remainder can also equal QCOMP_HUFFMAN_TABLES, one past the last table, for which
        // the output must stay empty. The size of at least 1 above is what makes in[0] exist.
        in[0] = static_cast<uint8_t>(rng() % (QCOMP_HUFFMAN_TABLES + 1));
        ExpectSameHuffman(in, 1 + rng() % 20000);
        if (HasFailure()) return;
    }
}

TEST(Differential, HuffmanOnEncodedData) {
    const Kind kinds[] = {Kind::Text, Kind::Binary, Kind::Random, Kind::Repetitive};
    for (int table = 0; table < QCOMP_HUFFMAN_TABLES; ++table) {
        for (Kind kind : kinds) {
            SCOPED_TRACE(testing::Message() << "table " << table << ", " << KindName(kind));
            const Bytes data = MakeData(kind, 40000, static_cast<uint32_t>(table + 11));
            const Bytes coded = encoders::HuffmanEncode(data, table);
            // The data has 40000 bytes. The smaller capacities cut it, 40000 is full before the
            // end code is read, and 50000 leaves room, so there the end code has to stop decoding.
            for (uint32_t capacity : {1u, 777u, 4096u, 40000u, 50000u}) ExpectSameHuffman(coded, capacity);
        }
    }
}

TEST(Differential, ExplodeOnArbitraryStreams) {
    std::mt19937 rng(4711);
    for (int round = 0; round < 3000; ++round) {
        // Sizes 0 and 1 are possible and give streams too short for a header, which is why the
        // header is only overwritten from two bytes up.
        Bytes in(rng() % 3000);
        for (auto& b : in) b = static_cast<uint8_t>(rng());
        // Mostly valid headers, so that the items behind them are decoded.
        if (in.size() >= 2 && round % 8) {
            in[0] = static_cast<uint8_t>(rng() & 1);
            in[1] = static_cast<uint8_t>(4 + rng() % 3);
        }
        // About two rounds in three get 1 to 70000 bytes of room; the others get 0 to 63, which
        // covers a capacity of zero.
        ExpectSameExplode(in, rng() % 3 ? 1 + rng() % 70000 : rng() % 64);
        if (HasFailure()) return;
    }
}

TEST(Differential, ExplodeOnEncodedData) {
    const Kind kinds[] = {Kind::Text, Kind::Binary, Kind::Random, Kind::Repetitive};
    for (int mode = 0; mode <= 1; ++mode) {
        for (int dictionary = 4; dictionary <= 6; ++dictionary) {
            for (Kind kind : kinds) {
                SCOPED_TRACE(testing::Message()
                             << "mode " << mode << ", dictionary " << dictionary << ", " << KindName(kind));
                const Bytes data = MakeData(kind, 50000, static_cast<uint32_t>(mode * 10 + dictionary));
                const Bytes coded = encoders::ImplodeEncode(data, mode, dictionary);
                // With 50000 bytes of data, the first four capacities cut the output, two of them
                // on either side of 8192; the last two hold all of it.
                for (uint32_t capacity : {1u, 4095u, 8192u, 8193u, 50000u, 60000u}) ExpectSameExplode(coded, capacity);
            }
        }
    }
}
