// Sample data for the decompression tests, generated so that every run and
// both targets see the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qcomp_test {

using Bytes = std::vector<uint8_t>;

enum class Kind { Text, Binary, Random, Repetitive };

const char* KindName(Kind kind);
// `size` bytes of: English-like text; a structured binary record layout; random
// bytes; a short pattern repeated.
Bytes MakeData(Kind kind, size_t size, uint32_t seed = 1);
// 16-bit little-endian samples of a wave (sum of tones and a little noise),
// interleaved when channels is 2.
Bytes MakeSound(size_t samples, int channels, uint32_t seed = 1);

std::string Hex(const Bytes& bytes, size_t max = 64);

}  // namespace qcomp_test

namespace qcomp_test {
// Bytes from bits written in reading order ('0' and '1'; anything else is
// ignored), packed least significant bit first; the last byte is padded with 0.
Bytes BitsToBytes(const std::string& bits);
}  // namespace qcomp_test
