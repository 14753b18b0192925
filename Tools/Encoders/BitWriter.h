// Least-significant-bit-first bit output, shared by the Huffman and implode
// encoders: the first bit written is bit 0 of the first byte.
#pragma once

#include <cstdint>
#include <vector>

namespace encoders {

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

    // The low `count` bits of `value` (at most 32), bit 0 first.
    void Put(uint32_t value, uint32_t count) {
        buffer_ |= static_cast<uint64_t>(value & (count == 32 ? ~0u : (1u << count) - 1)) << bits_;
        bits_ += count;
        while (bits_ >= 8) {
            out_.push_back(static_cast<uint8_t>(buffer_));
            buffer_ >>= 8;
            bits_ -= 8;
        }
    }

    // Completes the last byte with zero bits.
    void Flush() {
        if (bits_) out_.push_back(static_cast<uint8_t>(buffer_));
        buffer_ = 0;
        bits_ = 0;
    }

private:
    std::vector<uint8_t>& out_;
    uint64_t buffer_ = 0;
    uint32_t bits_ = 0;
};

}  // namespace encoders
