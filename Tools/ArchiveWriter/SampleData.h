// Deterministic content of any size for the large patches of the tests and
// benchmarks, made piece by piece from its offset: a file of gigabytes is
// written to an archive (ArchiveWriter::AddSource), to disk and checked again
// without ever being held whole or stored twice.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kxa::sample {

inline uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Bytes that do not compress, as packed media: each 8-byte word a mix of the
// seed and the word's index.
inline void Noise(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size();) {
        uint64_t at = offset + i;
        uint64_t word = Mix(seed ^ (at / 8));
        uint8_t bytes[8];
        std::memcpy(bytes, &word, 8);
        for (size_t k = at % 8; k < 8 && i < out.size(); ++k) out[i++] = bytes[k];
    }
}

// Text that compresses to about a third, as tables and scripts do: 64-byte
// lines of a decimal line number and words chosen by it.
inline void Text(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
    static const char* const kWords[] = {"map ", "tile ", "unit ", "sprite ", "level ", "=1 ", "; ", "0x1F "};
    constexpr size_t kLine = 64;
    char line[kLine];
    uint64_t made = ~0ull;
    for (size_t i = 0; i < out.size(); ++i) {
        uint64_t number = (offset + i) / kLine;
        if (number != made) {
            made = number;
            size_t length = 0;
            for (uint64_t n = number, digit = 0; digit < 10; ++digit, n /= 10) line[9 - digit] = (char)('0' + n % 10);
            length = 10;
            line[length++] = ' ';
            for (uint64_t pick = Mix(seed ^ number); length < kLine - 2; pick >>= 3) {
                const char* word = kWords[pick & 7];
                for (; *word && length < kLine - 2; ++word) line[length++] = *word;
                if (!pick) pick = Mix(pick + number);
            }
            line[kLine - 2] = '\r';
            line[kLine - 1] = '\n';
        }
        out[i] = (uint8_t)line[(offset + i) % kLine];
    }
}

}  // namespace kxa::sample
