#include "FuzzSeeds.h"

#include "Encoders.h"
#include "Quarry.h"

#include <cmath>

namespace fuzzseeds {
namespace {

using encoders::Bytes;

Bytes Text(size_t size) {
    static const char kWords[] = "the archive sector of the patch runner and its table ";
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(kWords[(i * 7 / 5) % (sizeof kWords - 1)]);
    return bytes;
}

// A slow wave of 16-bit little-endian samples, interleaved for two channels.
Bytes Wave(size_t frames, int channels) {
    Bytes bytes;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const int16_t v = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) / (9 + 4 * c)));
            bytes.push_back(static_cast<uint8_t>(v & 0xFF));
            bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
        }
    return bytes;
}

// `value` as `count` little-endian bytes: the parameters a fuzzer takes first.
void Put(Bytes& out, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

Seed Make(std::string name, std::initializer_list<std::pair<uint32_t, int>> parameters, const Bytes& stream) {
    Seed seed{std::move(name), {}};
    for (const auto& [value, count] : parameters) Put(seed.bytes, value, count);
    seed.bytes.insert(seed.bytes.end(), stream.begin(), stream.end());
    return seed;
}

}  // namespace

const std::vector<std::string>& Fuzzers() {
    static const std::vector<std::string> kFuzzers = {"fuzz_adpcm",   "fuzz_decompress", "fuzz_differential",
                                                      "fuzz_explode", "fuzz_huffman",    "fuzz_roundtrip"};
    return kFuzzers;
}

std::vector<Seed> SeedsFor(const std::string& fuzzer) {
    const Bytes text = Text(3000), mono = Wave(1000, 1), stereo = Wave(600, 2);
    std::vector<Seed> seeds;
    if (fuzzer == "fuzz_huffman") {
        // capacity (2 bytes), stream
        for (int table : {0, 1, 8}) {
            seeds.push_back(Make("table" + std::to_string(table), {{(uint32_t)text.size(), 2}},
                                 encoders::HuffmanEncode(text, table)));
        }
        seeds.push_back(Make("short-capacity", {{100, 2}}, encoders::HuffmanEncode(text, 0)));
    } else if (fuzzer == "fuzz_adpcm") {
        // channels (bit 0 of 1 byte), capacity (2 bytes), stream
        seeds.push_back(Make("mono", {{0, 1}, {(uint32_t)mono.size(), 2}}, encoders::AdpcmEncode(mono, 1)));
        seeds.push_back(Make("stereo", {{1, 1}, {(uint32_t)stereo.size(), 2}}, encoders::AdpcmEncode(stereo, 2)));
        seeds.push_back(Make("mono-shift-0", {{0, 1}, {(uint32_t)mono.size(), 2}}, encoders::AdpcmEncode(mono, 1, 0)));
    } else if (fuzzer == "fuzz_explode") {
        // work-area offset (1 byte), piece size - 1 (1 byte), capacity (2 bytes), stream
        for (int mode = 0; mode < 2; ++mode)
            for (int bits = 4; bits <= 6; ++bits) {
                seeds.push_back(Make("mode" + std::to_string(mode) + "-bits" + std::to_string(bits),
                                     {{(uint32_t)bits, 1}, {(uint32_t)(bits * 37), 1}, {(uint32_t)text.size(), 2}},
                                     encoders::ImplodeEncode(text, mode, bits)));
            }
    } else if (fuzzer == "fuzz_decompress") {
        // placement (1 byte), capacity (2 bytes), multi-method block
        struct Block {
            const char* name;
            const Bytes* data;
            uint8_t methods;
        };
        const Block kBlocks[] = {
            {"huffman", &text, QCOMP_METHOD_HUFFMAN},
            {"implode", &text, QCOMP_METHOD_PKWARE},
            {"huffman-implode", &text, QCOMP_METHOD_HUFFMAN | QCOMP_METHOD_PKWARE},
            {"adpcm-mono-huffman", &mono, QCOMP_METHOD_ADPCM_MONO | QCOMP_METHOD_HUFFMAN},
            {"adpcm-stereo-implode", &stereo, QCOMP_METHOD_ADPCM_STEREO | QCOMP_METHOD_PKWARE},
        };
        for (const Block& b : kBlocks)
            for (uint32_t placement = 0; placement < 3; ++placement) {
                seeds.push_back(Make(std::string(b.name) + "-placement" + std::to_string(placement),
                                     {{placement, 1}, {(uint32_t)b.data->size(), 2}},
                                     encoders::CompressBlock(*b.data, b.methods)));
            }
    } else if (fuzzer == "fuzz_differential") {
        // choice (1 byte: odd explode, even Huffman), capacity (3 bytes), stream
        seeds.push_back(Make("huffman", {{0, 1}, {(uint32_t)text.size(), 3}}, encoders::HuffmanEncode(text, 0)));
        seeds.push_back(
            Make("explode-binary", {{0x81, 1}, {(uint32_t)text.size(), 3}}, encoders::ImplodeEncode(text, 0, 6)));
        seeds.push_back(
            Make("explode-coded", {{0x81, 1}, {(uint32_t)text.size(), 3}}, encoders::ImplodeEncode(text, 1, 4)));
    } else if (fuzzer == "fuzz_roundtrip") {
        // choice (1 byte: Huffman, implode, ADPCM, multi-method), option (1 byte), data
        const Bytes small = Text(700);
        seeds.push_back(Make("huffman", {{0, 1}, {2, 1}}, small));
        seeds.push_back(Make("implode", {{1, 1}, {3, 1}}, small));
        seeds.push_back(Make("adpcm", {{2, 1}, {0x29, 1}}, Wave(300, 2)));
        seeds.push_back(Make("multi-method", {{3, 1}, {0x19, 1}}, small));
    }
    return seeds;
}

}  // namespace fuzzseeds
