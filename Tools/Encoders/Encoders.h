// Encoders for the compressed-data formats that Quarry decodes: the adaptive
// Huffman stream, the ADPCM sound stream, the PKWARE implode stream, and the
// multi-method block that QCompDecompress restores.
//
// Every function takes bytes and returns bytes. Every encoding is at least two
// bytes long, so an empty result means the function could not encode (each
// says when); only CompressSector returns empty data for empty data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace encoders {

using Bytes = std::vector<uint8_t>;

// Adaptive Huffman stream of `data` with the initial tree of weight table
// `table` (0-8), ended by the end-of-stream code. Table 0 adapts to every byte;
// tables 1-8 suit data whose bytes they list.
Bytes HuffmanEncode(std::span<const uint8_t> data, int table = 0);

// ADPCM stream of 16-bit little-endian samples, interleaved when `channels` is
// 2. `shift` (0-31) sets the smallest change of a sample code to step >> shift.
// The coding is lossy: when `decoded` is given it receives exactly what the
// decoder will produce from the result (with a capacity of samples.size()).
// Empty for an odd byte count, a channel count other than 1 or 2, or a shift
// out of range.
constexpr int kAdpcmDefaultShift = 5;
Bytes AdpcmEncode(std::span<const uint8_t> samples, int channels, int shift = kAdpcmDefaultShift,
                  Bytes* decoded = nullptr);

// PKWARE implode stream of `data` (greedy LZ77): literalMode 0 stores literals
// as raw bytes, 1 codes them; dictionaryBits 4, 5 or 6 allow distances up to
// 1024, 2048 or 4096 bytes.
Bytes ImplodeEncode(std::span<const uint8_t> data, int literalMode = 0, int dictionaryBits = 6);

struct CompressOptions {
    int huffmanTable = 0;
    int adpcmShift = kAdpcmDefaultShift;
    int implodeLiteralMode = 0;
    int implodeDictionaryBits = 6;
};

// A multi-method block: the method byte `methods` (QCOMP_METHOD_* bits), then
// `data` after each method in `methods`, applied in the order mono ADPCM,
// stereo ADPCM, Huffman, implode (the reverse of the order the decompressor
// undoes them). Empty for an unknown method bit, for data that an ADPCM step
// cannot take (an odd byte count), and when a step's result that a later step
// takes is longer than the data: the decompressor restores every step into a
// buffer of the data's size.
Bytes CompressBlock(std::span<const uint8_t> data, uint8_t methods, const CompressOptions& options = {});

// What an archive stores for a sector holding `data`: the compressed block when
// it is shorter than the data, otherwise (also when CompressBlock cannot make
// a block of these methods) the data itself; empty for an unknown method bit. The decompressor
// reads a block exactly as long as its expected size as stored data, and
// refuses a longer one.
Bytes CompressSector(std::span<const uint8_t> data, uint8_t methods, const CompressOptions& options = {});

}  // namespace encoders
