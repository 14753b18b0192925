// The dispatcher: argument checks, stored blocks and method 0, unknown method
// bits, the step order, the scratch buffer and overlapping buffers, and round
// trips of every method combination through the tools' block compressor.
#include "QComp/QCompInternal.h"
#include "Platform.h"

#include "Encoders.h"
#include "TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace qcomp_test;

namespace {

constexpr uint8_t kHuffman = QCOMP_METHOD_HUFFMAN;
constexpr uint8_t kPkware = QCOMP_METHOD_PKWARE;
constexpr uint8_t kMono = QCOMP_METHOD_ADPCM_MONO;
constexpr uint8_t kStereo = QCOMP_METHOD_ADPCM_STEREO;

// Undoes the methods one by one with the decoders themselves, in the step
// order implode, Huffman, stereo, mono: what the dispatcher must produce.
Bytes Reference(const Bytes& block, uint32_t capacity) {
    Bytes current(block.begin() + 1, block.end());
    const struct {
        uint8_t mask;
        QCOMPDECODER decoder;
    } steps[] = {{kPkware, quarry::DecompressPkware},
                 {kHuffman, quarry::DecompressHuffman},
                 {kStereo, quarry::DecompressAdpcmStereo},
                 {kMono, quarry::DecompressAdpcmMono}};
    for (const auto& step : steps) {
        if (!(block[0] & step.mask)) continue;
        Bytes out(capacity);
        uint32_t length = capacity;
        step.decoder(out.data(), &length, current.data(), static_cast<uint32_t>(current.size()));
        out.resize(length);
        current = out;
    }
    return current;
}

struct Outcome {
    int ok;
    uint32_t length;
    Bytes out;
};

Outcome Decompress(const Bytes& block, uint32_t capacity) {
    Bytes out(capacity + 8, 0xEE);
    uint32_t length = capacity;
    const int ok = QCompDecompress(out.data(), &length, block.data(), static_cast<uint32_t>(block.size()));
    for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the capacity at " << i;
    out.resize(ok ? length : capacity);
    return {ok, length, out};
}

Bytes Block(uint8_t method, const Bytes& payload) {
    Bytes b(payload.size() + 1);
    b[0] = method;
    std::copy(payload.begin(), payload.end(), b.begin() + 1);
    return b;
}

}  // namespace

TEST(Decompress, RefusesBadArguments) {
    uint8_t in[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t out[16];
    uint32_t length;
    struct Case {
        const char* name;
        void* output;
        uint32_t* outputLength;
        const void* input;
        uint32_t inputLength;
        uint32_t capacity;
    } cases[] = {
        {"null output", nullptr, &length, in, 8, 16},         {"null length", out, nullptr, in, 8, 16},
        {"null input", out, &length, nullptr, 8, 16},         {"empty input", out, &length, in, 0, 16},
        {"capacity below the input", out, &length, in, 8, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        length = c.capacity;
        SetLastError(0);
        EXPECT_FALSE(QCompDecompress(c.output, c.outputLength, c.input, c.inputLength));
        EXPECT_EQ(GetLastError(), 87u);
    }
}

TEST(Decompress, StoredBlockAndMethodZero) {
    // As long as the capacity: copied whole, even a first byte that would be a
    // method byte.
    const Bytes stored = {kPkware, 1, 2, 3, 4, 5};
    Outcome r = Decompress(stored, 6);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.length, 6u);
    EXPECT_EQ(r.out, stored);
    // Method byte 0: the rest is the data.
    r = Decompress(Block(0, {9, 8, 7}), 100);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, (Bytes{9, 8, 7}));
    r = Decompress({0}, 10);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.length, 0u);
    // In place.
    Bytes buffer = {0, 'a', 'b', 'c', 'x', 'x'};
    uint32_t length = 6;
    EXPECT_TRUE(QCompDecompress(buffer.data(), &length, buffer.data(), 4));
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{'a', 'b', 'c'}));
    length = 6;
    EXPECT_TRUE(QCompDecompress(buffer.data(), &length, buffer.data(), 6));
    EXPECT_EQ(length, 6u);
}

TEST(Decompress, UnknownMethodBitsFailWithoutTouchingTheOutput) {
    const uint8_t methods[] = {0x02, 0x04, 0x10, 0x20, 0x03, 0x0A, 0x21, 0xFF, 0x36};
    const Bytes payload = encoders::HuffmanEncode(MakeData(Kind::Text, 200), 0);
    for (uint8_t m : methods) {
        SCOPED_TRACE(static_cast<int>(m));
        SetLastError(12345);
        Outcome r = Decompress(Block(m, payload), 1000);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(GetLastError(), 12345u);
        EXPECT_EQ(r.length, 1000u);
        EXPECT_EQ(r.out, Bytes(1000, 0xEE));
    }
}

TEST(Decompress, StepOrder) {
    // 0x09: the data was Huffman coded, then imploded; undone in the reverse.
    const Bytes text = MakeData(Kind::Text, 5000, 8);
    const Bytes h9 = Block(kHuffman | kPkware, encoders::ImplodeEncode(encoders::HuffmanEncode(text, 2), 1, 6));
    Outcome r = Decompress(h9, 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, text);
    // 0x41: mono ADPCM first, then Huffman.
    const Bytes sound = MakeSound(2000, 1, 3);
    Bytes expected;
    const Bytes adpcm = encoders::AdpcmEncode(sound, 1, 5, &expected);
    r = Decompress(Block(kHuffman | kMono, encoders::HuffmanEncode(adpcm, 0)), 4000);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, expected);
    // Both ADPCM bits: stereo is undone before mono.
    const Bytes sound2 = MakeSound(2001, 1, 4);
    const Bytes mono = encoders::AdpcmEncode(sound2, 1, 5);
    ASSERT_EQ(mono.size() % 2, 0u);
    Bytes monoDecoded;
    const Bytes both = Block(kMono | kStereo, encoders::AdpcmEncode(mono, 2, 5, &monoDecoded));
    Bytes expectedBoth(4002);
    uint32_t length = 4002;
    quarry::DecompressAdpcmMono(expectedBoth.data(), &length, monoDecoded.data(),
                                static_cast<uint32_t>(monoDecoded.size()));
    expectedBoth.resize(length);
    r = Decompress(both, 4002);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, expectedBoth);
}

TEST(Decompress, EveryMethodCombination) {
    // All sixteen combinations of the four bits on data that each can take:
    // sound for the ADPCM bits (an odd sample count keeps the mono output even
    // for a following stereo step), text otherwise.
    for (int m = 0; m < 16; ++m) {
        const uint8_t methods = static_cast<uint8_t>((m & 1 ? kHuffman : 0) | (m & 2 ? kPkware : 0) |
                                                     (m & 4 ? kMono : 0) | (m & 8 ? kStereo : 0));
        SCOPED_TRACE(static_cast<int>(methods));
        const bool sound = methods & (kMono | kStereo);
        const Bytes data = sound ? MakeSound(3001, 2, 6) : MakeData(Kind::Text, 6002, 6);
        const Bytes block = encoders::CompressBlock(data, methods);
        ASSERT_FALSE(block.empty());
        ASSERT_EQ(block[0], methods);
        const uint32_t capacity = static_cast<uint32_t>(data.size() + 2);
        ASSERT_LT(block.size(), capacity);
        Outcome r = Decompress(block, capacity);
        EXPECT_TRUE(r.ok);
        const Bytes expected = Reference(block, capacity);
        EXPECT_EQ(r.out, expected);
        if (!sound) {
            EXPECT_EQ(r.out, data);
        }
    }
}

TEST(Decompress, OutputCutAtTheCapacity) {
    const Bytes data = MakeData(Kind::Text, 8000, 9);
    for (uint8_t methods : {kHuffman, kPkware, uint8_t(kHuffman | kPkware)}) {
        SCOPED_TRACE(static_cast<int>(methods));
        const Bytes block = encoders::CompressBlock(data, methods);
        const uint32_t capacity = static_cast<uint32_t>(block.size() + 10);
        ASSERT_LT(capacity, data.size());
        Outcome r = Decompress(block, capacity);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.out, Bytes(data.begin(), data.begin() + capacity));
    }
}

TEST(Decompress, OverlappingBuffers) {
    // The block at the start of the output buffer (in place) and at its end:
    // with one method or several, the result arrives whole in the output.
    const Bytes text = MakeData(Kind::Text, 9000, 10);
    const Bytes sound = MakeSound(4501, 2, 10);
    const uint8_t methodSets[] = {kHuffman,
                                  kPkware,
                                  kMono,
                                  kStereo,
                                  kHuffman | kPkware,
                                  kHuffman | kMono,
                                  kPkware | kHuffman | kStereo,
                                  kPkware | kHuffman | kStereo | kMono};
    for (uint8_t methods : methodSets) {
        const Bytes& data = (methods & (kMono | kStereo)) ? sound : text;
        const Bytes block = encoders::CompressBlock(data, methods);
        ASSERT_LT(block.size(), data.size());
        const uint32_t capacity = static_cast<uint32_t>(data.size());
        const Bytes expected = Reference(block, capacity);
        for (bool atEnd : {false, true}) {
            SCOPED_TRACE(testing::Message() << "methods " << int(methods) << (atEnd ? ", at the end" : ", in place"));
            Bytes buffer(capacity + 8, 0xEE);
            const size_t at = atEnd ? capacity - block.size() : 0;
            std::memcpy(buffer.data() + at, block.data(), block.size());
            uint32_t length = capacity;
            EXPECT_TRUE(
                QCompDecompress(buffer.data(), &length, buffer.data() + at, static_cast<uint32_t>(block.size())));
            ASSERT_EQ(length, expected.size());
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), expected);
            EXPECT_EQ(Bytes(buffer.begin() + capacity, buffer.end()), Bytes(8, 0xEE));
        }
    }
}

TEST(Decompress, BlockInTheTailOfTheOutputWithUnevenData) {
    // Data whose start compresses far better than its end: decoding straight
    // into the output would catch up with the unread end of a block placed in
    // the output's tail, although the block's own length does not reach the
    // start of the output. The decoder's whole capacity counts as its range.
    Bytes data = MakeData(Kind::Repetitive, 8000);
    const Bytes tail = MakeData(Kind::Random, 2000, 5);
    data.insert(data.end(), tail.begin(), tail.end());
    const Bytes block = encoders::CompressBlock(data, kHuffman);
    const uint32_t capacity = static_cast<uint32_t>(data.size());
    ASSERT_LT(2 * block.size(), capacity);
    Bytes buffer(capacity);
    const size_t at = capacity - block.size();
    std::memcpy(buffer.data() + at, block.data(), block.size());
    uint32_t length = capacity;
    EXPECT_TRUE(QCompDecompress(buffer.data(), &length, buffer.data() + at, static_cast<uint32_t>(block.size())));
    EXPECT_EQ(length, capacity);
    EXPECT_EQ(buffer, data);
}

TEST(Decompress, SectorsOfEverySizeAndKind) {
    // What an archive stores for a sector (compressed when smaller, else the
    // data) always decompresses to the data.
    const Kind kinds[] = {Kind::Text, Kind::Binary, Kind::Random, Kind::Repetitive};
    const size_t sizes[] = {1, 2, 3, 4095, 4096, 4097};
    const uint8_t methodSets[] = {kHuffman, kPkware, kHuffman | kPkware};
    for (uint8_t methods : methodSets) {
        for (Kind kind : kinds) {
            for (size_t size : sizes) {
                SCOPED_TRACE(testing::Message() << int(methods) << ", " << KindName(kind) << ", " << size);
                const Bytes data = MakeData(kind, size, static_cast<uint32_t>(size));
                encoders::CompressOptions options;
                options.huffmanTable = static_cast<int>(size % QCOMP_HUFFMAN_TABLES);
                options.implodeLiteralMode = static_cast<int>(size % 2);
                options.implodeDictionaryBits = 4 + static_cast<int>(size % 3);
                const Bytes sector = encoders::CompressSector(data, methods, options);
                ASSERT_LE(sector.size(), data.size());
                Outcome r = Decompress(sector, static_cast<uint32_t>(size));
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(r.out, data);
                if (methods == kPkware && kind == Kind::Repetitive && size > 4000) {
                    EXPECT_LT(sector.size(), size / 4);
                }
            }
        }
    }
}
