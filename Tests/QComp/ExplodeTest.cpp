// Explode: the known stream, invalid headers and copies, the ends of decoding,
// the read and write routines and the work area, and round trips through the
// tools' implode encoder for both literal modes and all dictionary sizes.
#include "QComp/QCompExplode.h"
#include "QComp/QCompInternal.h"

#include "Encoders.h"
#include "TestData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace qcomp_test;

namespace {

struct Result {
    Bytes out;
    uint32_t code;
};

Result Explode(const Bytes& in, uint32_t capacity, size_t workOffset = 0) {
    Bytes work(QCOMP_EXPLODE_WORK_SIZE + 16);
    Bytes out(capacity + 8, 0xEE);
    uint32_t code = 99;
    uint32_t n = QCompExplodeBuffer(work.data() + workOffset, out.data(), capacity, in.data(),
                                    static_cast<uint32_t>(in.size()), &code);
    EXPECT_LE(n, capacity);
    for (size_t i = capacity; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the capacity at " << i;
    out.resize(n);
    return {out, code};
}

Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

// Stream bits for the items used below (reading order): a raw literal is a 0
// flag and the byte LSB first; the end code is flag 1, length word 0000000
// (symbol 15 complemented) and eight 1 bits.
std::string RawLiteral(uint8_t v) {
    std::string s = "0";
    for (int i = 0; i < 8; ++i) s += (v >> i & 1) ? '1' : '0';
    return s;
}
const char* const kEnd = "1 0000000 11111111";

}  // namespace

TEST(Explode, KnownStream) {
    const Bytes in = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    Result r = Explode(in, 100);
    EXPECT_EQ(r.out, Text("AIAIAIAIAIAIA"));
    EXPECT_EQ(r.code, QCOMP_EXPLODE_OK);
    // The same stream from its bits: two literals, length 11 (symbol 8,
    // word 11011 complemented, extra bit 1) at distance 2 (symbol 0, word 00
    // complemented, low bits 0001), end.
    EXPECT_EQ(BitsToBytes("00000000 00100000" + RawLiteral('A') + RawLiteral('I') + "1 00100 1 11 1000" + kEnd), in);
}

TEST(Explode, CapacityAndInputEnds) {
    const Bytes in = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8f, 0x80, 0x7f};
    Result cut = Explode(in, 5);
    EXPECT_EQ(cut.out, Text("AIAIA"));
    EXPECT_TRUE(Explode(in, 0).out.empty());
    // Cut inside the copy: the two literals only.
    Result shortInput = Explode(Bytes(in.begin(), in.begin() + 5), 100);
    EXPECT_EQ(shortInput.out, Text("AI"));
    EXPECT_EQ(shortInput.code, QCOMP_EXPLODE_INPUT_ENDED);
    // Cut inside the end code: the copy is complete.
    Result noEnd = Explode(Bytes(in.begin(), in.begin() + 7), 100);
    EXPECT_EQ(noEnd.out, Text("AIAIAIAIAIAIA"));
    EXPECT_EQ(noEnd.code, QCOMP_EXPLODE_INPUT_ENDED);
}

TEST(Explode, InvalidHeaders) {
    const Bytes cases[] = {{}, {0x00}, {0x02, 0x04, 0xFF}, {0x00, 0x03, 0xFF}, {0x01, 0x07, 0xFF}, {0xFF, 0xFF}};
    for (const Bytes& in : cases) {
        SCOPED_TRACE(Hex(in));
        Result r = Explode(in, 100);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(r.code, QCOMP_EXPLODE_BAD_HEADER);
    }
}

TEST(Explode, DistanceBeforeTheStartStops) {
    // 'A', then length 3 (symbol 0, word 00 complemented) at distance 2 with
    // one byte written; then a literal that must not appear.
    const Bytes in = BitsToBytes("00000000 00100000" + RawLiteral('A') + "1 11 11 1000" + RawLiteral('B') + kEnd);
    Result r = Explode(in, 100);
    EXPECT_EQ(r.out, Text("A"));
    EXPECT_EQ(r.code, QCOMP_EXPLODE_BAD_DISTANCE);
    // At distance 1 the same copy is valid and repeats the byte.
    const Bytes ok = BitsToBytes("00000000 00100000" + RawLiteral('A') + "1 11 11 0000" + RawLiteral('B') + kEnd);
    EXPECT_EQ(Explode(ok, 100).out, Text("AAAAB"));
}

TEST(Explode, LengthTwoUsesTwoLowBits) {
    // Length 2 (symbol 1, word 010 complemented: 101) at distance 3: symbol 0,
    // low bits 10 (LSB first: 0 1) even with a 4096-byte dictionary.
    const Bytes in =
        BitsToBytes("00000000 01100000" + RawLiteral('x') + RawLiteral('y') + RawLiteral('z') + "1 101 11 01" + kEnd);
    Result r = Explode(in, 100);
    EXPECT_EQ(r.out, Text("xyzxy"));
    EXPECT_EQ(r.code, QCOMP_EXPLODE_OK);
}

TEST(Explode, RoutinesInSmallPieces) {
    // A read routine that hands over one byte at a time and a write routine
    // that keeps everything: the result equals the buffer form's.
    const Bytes data = MakeData(Kind::Text, 50000, 5);
    const Bytes coded = encoders::ImplodeEncode(data, 1, 5);
    struct Context {
        const Bytes* in;
        size_t pos;
        Bytes out;
        int writes;
    } context = {&coded, 0, {}, 0};
    auto read = [](uint8_t* buffer, uint32_t size, void* c) -> uint32_t {
        Context* ctx = static_cast<Context*>(c);
        if (!size || ctx->pos == ctx->in->size()) return 0;
        buffer[0] = (*ctx->in)[ctx->pos++];
        return 1;
    };
    auto write = [](const uint8_t* buffer, uint32_t size, void* c) {
        Context* ctx = static_cast<Context*>(c);
        ctx->out.insert(ctx->out.end(), buffer, buffer + size);
        ++ctx->writes;
    };
    Bytes work(QCOMP_EXPLODE_WORK_SIZE);
    EXPECT_EQ(QCompExplode(read, write, work.data(), &context), QCOMP_EXPLODE_OK);
    EXPECT_EQ(context.out, data);
    EXPECT_GT(context.writes, 1);
    EXPECT_EQ(context.pos, coded.size());
}

TEST(Explode, StaysInsideItsWorkAreaAtAnyAlignment) {
    const Bytes data = MakeData(Kind::Binary, 30000, 2);
    const Bytes coded = encoders::ImplodeEncode(data, 0, 6);
    for (size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        Bytes work(QCOMP_EXPLODE_WORK_SIZE + 64, 0xA5);
        Bytes out(data.size());
        uint32_t code = 99;
        uint32_t n = QCompExplodeBuffer(work.data() + 32 + offset, out.data(), static_cast<uint32_t>(out.size()),
                                        coded.data(), static_cast<uint32_t>(coded.size()), &code);
        EXPECT_EQ(code, QCOMP_EXPLODE_OK);
        EXPECT_EQ(n, data.size());
        EXPECT_EQ(out, data);
        EXPECT_TRUE(std::all_of(work.begin(), work.begin() + 32 + static_cast<long>(offset),
                                [](uint8_t b) { return b == 0xA5; }));
        EXPECT_TRUE(std::all_of(work.begin() + 32 + static_cast<long>(offset + QCOMP_EXPLODE_WORK_SIZE), work.end(),
                                [](uint8_t b) { return b == 0xA5; }));
    }
}

TEST(Explode, RoundTripsBothModesAndAllDictionaries) {
    const Kind kinds[] = {Kind::Text, Kind::Binary, Kind::Random, Kind::Repetitive};
    const size_t sizes[] = {0, 1, 2, 3, 4095, 4096, 4097, 70000};
    for (int mode = 0; mode <= 1; ++mode) {
        for (int dictionary = 4; dictionary <= 6; ++dictionary) {
            for (Kind kind : kinds) {
                for (size_t size : sizes) {
                    SCOPED_TRACE(testing::Message() << "mode " << mode << ", dictionary " << dictionary << ", "
                                                    << KindName(kind) << ", " << size);
                    const Bytes data = MakeData(kind, size, static_cast<uint32_t>(size + dictionary));
                    const Bytes coded = encoders::ImplodeEncode(data, mode, dictionary);
                    ASSERT_EQ(coded.size() >= 2 ? coded[0] : 99, mode);
                    Result r = Explode(coded, static_cast<uint32_t>(size + 100));
                    EXPECT_EQ(r.code, QCOMP_EXPLODE_OK);
                    EXPECT_EQ(r.out, data);
                    if (kind == Kind::Repetitive && size > 1000) {
                        EXPECT_LT(coded.size(), size / 10);
                    }
                }
            }
        }
    }
}

TEST(Explode, FarthestDistanceOfEachDictionary) {
    // A random block repeated at exactly the dictionary size: the copies reach
    // back 1024, 2048 or 4096 bytes, across the output window's wrap.
    for (int dictionary = 4; dictionary <= 6; ++dictionary) {
        const size_t window = size_t{1} << (dictionary + 6);
        Bytes block = MakeData(Kind::Random, window, 11);
        Bytes data;
        for (int i = 0; i < 5; ++i) data.insert(data.end(), block.begin(), block.end());
        const Bytes coded = encoders::ImplodeEncode(data, 0, dictionary);
        EXPECT_LT(coded.size(), window + window / 4);
        Result r = Explode(coded, static_cast<uint32_t>(data.size()));
        EXPECT_EQ(r.code, QCOMP_EXPLODE_OK);
        EXPECT_EQ(r.out, data) << "dictionary " << dictionary;
    }
}

TEST(Explode, PkwareMethodUsesItsOwnWorkArea) {
    const Bytes data = MakeData(Kind::Text, 10000, 4);
    const Bytes coded = encoders::ImplodeEncode(data, 1, 6);
    Bytes out(data.size());
    uint32_t length = static_cast<uint32_t>(out.size());
    quarry::DecompressPkware(out.data(), &length, coded.data(), static_cast<uint32_t>(coded.size()));
    EXPECT_EQ(length, data.size());
    EXPECT_EQ(out, data);
}
