// Decode throughput (bytes of output per second) of the decompression methods
// on 1 MB of representative data: English text for Huffman and implode, a
// generated sound wave for ADPCM. Beside them: zlib's inflate on the same data
// compressed by zlib, which is what one would use instead, and memcpy of the
// output size, the physical limit. The data is cut into sectors as an archive
// stores it (4096 bytes, each compressed on its own) and, for comparison, taken
// as one 1 MB block.
#include "QComp/QCompInternal.h"

#include "Encoders.h"
#include "Quarry.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kDataSize = 1 << 20;

// English text: the licence texts every Debian system carries, repeated to
// 1 MB (the repeats lie far outside every dictionary measured here).
const Bytes& Text() {
    static const Bytes text = [] {
        Bytes all;
        std::set<std::filesystem::path> seen;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/share/common-licenses", ec)) {
            const auto real = std::filesystem::canonical(entry.path(), ec);
            if (ec || !std::filesystem::is_regular_file(real) || !seen.insert(real).second) continue;
            std::ifstream in(real, std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (all.empty()) throw std::runtime_error("no text in /usr/share/common-licenses");
        Bytes out;
        while (out.size() < kDataSize) out.insert(out.end(), all.begin(), all.end());
        out.resize(kDataSize);
        return out;
    }();
    return text;
}

// Two channels of 16-bit sound at 22050 Hz: a chord with a slow tremolo and a
// little noise.
const Bytes& Sound() {
    static const Bytes sound = [] {
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(0.0, 150.0);
        Bytes out;
        for (size_t i = 0; out.size() < kDataSize; ++i) {
            const double t = static_cast<double>(i / 2) / 22050.0;
            const double base = i % 2 ? 261.6 : 329.6;
            const double v = (7000.0 * std::sin(2 * std::numbers::pi * base * t) +
                              3000.0 * std::sin(2 * std::numbers::pi * base * 1.5 * t)) *
                                 (0.75 + 0.25 * std::sin(2 * std::numbers::pi * 3.0 * t)) +
                             noise(rng);
            const int16_t s = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
            out.push_back(static_cast<uint8_t>(s & 0xFF));
            out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
        }
        return out;
    }();
    return sound;
}

struct Blocks {
    std::vector<Bytes> blocks;    // compressed
    std::vector<uint32_t> sizes;  // decompressed
    size_t compressed = 0;
};

template <typename Compress>
Blocks Split(const Bytes& data, size_t blockSize, Compress compress) {
    Blocks b;
    for (size_t at = 0; at < data.size(); at += blockSize) {
        const size_t n = std::min(blockSize, data.size() - at);
        b.blocks.push_back(compress(std::span<const uint8_t>(data.data() + at, n)));
        b.sizes.push_back(static_cast<uint32_t>(n));
        b.compressed += b.blocks.back().size();
    }
    return b;
}

// Compressed inputs are made once per benchmark and block size.
template <typename Make>
const Blocks& Cached(const std::string& name, int64_t blockSize, Make make) {
    static std::map<std::string, Blocks> cache;
    const std::string key = name + "/" + std::to_string(blockSize);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, make(static_cast<size_t>(blockSize))).first;
    return it->second;
}

void Report(benchmark::State& state, const Blocks& b) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDataSize));
    state.counters["ratio%"] = 100.0 * static_cast<double>(b.compressed) / static_cast<double>(kDataSize);
}

// Through the dispatcher, as the archive reader calls it.
void Dispatch(benchmark::State& state, const Blocks& b) {
    Bytes out(kDataSize);
    for (auto _ : state) {
        uint8_t* to = out.data();
        for (size_t i = 0; i < b.blocks.size(); ++i) {
            uint32_t length = b.sizes[i];
            if (!QCompDecompress(to, &length, b.blocks[i].data(), static_cast<uint32_t>(b.blocks[i].size())) ||
                length != b.sizes[i])
                state.SkipWithError("decompression failed");
            to += length;
        }
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, b);
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& data = Text();
    Bytes out(kDataSize);
    for (auto _ : state) {
        std::memcpy(out.data(), data.data(), kDataSize);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDataSize));
}

void BM_Huffman(benchmark::State& state) {
    Dispatch(state, Cached("huffman", state.range(0), [](size_t blockSize) {
                 return Split(Text(), blockSize,
                              [](auto s) { return encoders::CompressBlock(s, QCOMP_METHOD_HUFFMAN); });
             }));
}

// The decoder with its lookahead table against the same decoder walking the
// tree from the root for every symbol (called directly, one 1 MB stream), with
// the adaptive table 0 and with table 2, whose tree only changes when a new
// byte value comes in.
template <bool kLookahead>
void BM_HuffmanDecoder(benchmark::State& state) {
    const int table = static_cast<int>(state.range(0));
    static std::map<int, Bytes> coded;
    if (!coded.count(table)) coded[table] = encoders::HuffmanEncode(Text(), table);
    const Bytes& in = coded[table];
    Bytes out(kDataSize);
    for (auto _ : state) {
        uint32_t length = kDataSize;
        (kLookahead ? quarry::DecompressHuffman : quarry::DecompressHuffmanFromRoot)(out.data(), &length, in.data(),
                                                                                     static_cast<uint32_t>(in.size()));
        if (length != kDataSize) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(out.data());
    }
    Blocks b;
    b.compressed = in.size();
    Report(state, b);
}

template <int kLiteralMode>
void BM_Implode(benchmark::State& state) {
    Dispatch(state, Cached("implode" + std::to_string(kLiteralMode), state.range(0), [](size_t blockSize) {
                 return Split(Text(), blockSize, [](auto s) {
                     encoders::CompressOptions o;
                     o.implodeLiteralMode = kLiteralMode;
                     o.implodeDictionaryBits = 6;
                     return encoders::CompressBlock(s, QCOMP_METHOD_PKWARE, o);
                 });
             }));
}

template <int kChannels>
void BM_Adpcm(benchmark::State& state) {
    Dispatch(state, Cached("adpcm" + std::to_string(kChannels), state.range(0), [](size_t blockSize) {
                 return Split(Sound(), blockSize, [](auto s) {
                     return encoders::CompressBlock(
                         s, kChannels == 1 ? QCOMP_METHOD_ADPCM_MONO : QCOMP_METHOD_ADPCM_STEREO);
                 });
             }));
}

// zlib at its default level on the same blocks.
void Inflate(benchmark::State& state, const char* name, const Bytes& data) {
    const Blocks& b = Cached(name, state.range(0), [&data](size_t blockSize) {
        return Split(data, blockSize, [](auto s) {
            uLongf length = compressBound(static_cast<uLong>(s.size()));
            Bytes out(length);
            compress2(out.data(), &length, s.data(), static_cast<uLong>(s.size()), Z_DEFAULT_COMPRESSION);
            out.resize(length);
            return out;
        });
    });
    Bytes out(kDataSize);
    for (auto _ : state) {
        uint8_t* to = out.data();
        for (size_t i = 0; i < b.blocks.size(); ++i) {
            uLongf length = b.sizes[i];
            if (uncompress(to, &length, b.blocks[i].data(), static_cast<uLong>(b.blocks[i].size())) != Z_OK)
                state.SkipWithError("inflate failed");
            to += length;
        }
        benchmark::DoNotOptimize(out.data());
    }
    Report(state, b);
}

void BM_InflateText(benchmark::State& state) { Inflate(state, "inflate-text", Text()); }
void BM_InflateSound(benchmark::State& state) { Inflate(state, "inflate-sound", Sound()); }

constexpr int64_t kSector = 4096;
constexpr int64_t kWhole = kDataSize;

}  // namespace

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Huffman)->Arg(kSector)->Arg(kWhole);
BENCHMARK(BM_HuffmanDecoder<true>)->Name("BM_HuffmanLookahead")->Arg(0)->Arg(2);
BENCHMARK(BM_HuffmanDecoder<false>)->Name("BM_HuffmanFromRoot")->Arg(0)->Arg(2);
BENCHMARK(BM_Implode<0>)->Name("BM_ImplodeRawLiterals")->Arg(kSector)->Arg(kWhole);
BENCHMARK(BM_Implode<1>)->Name("BM_ImplodeCodedLiterals")->Arg(kSector)->Arg(kWhole);
BENCHMARK(BM_InflateText)->Arg(kSector)->Arg(kWhole);
BENCHMARK(BM_Adpcm<1>)->Name("BM_AdpcmMono")->Arg(kSector)->Arg(kWhole);
BENCHMARK(BM_Adpcm<2>)->Name("BM_AdpcmStereo")->Arg(kSector)->Arg(kWhole);
BENCHMARK(BM_InflateSound)->Arg(kSector)->Arg(kWhole);

BENCHMARK_MAIN();
