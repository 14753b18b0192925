// Helpers shared by the decoder fuzzers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Takes the first bytes of a fuzz input as parameters; the rest is the data.
struct FuzzInput {
    const uint8_t* data;
    size_t size;

    uint32_t Take(size_t bytes) {
        uint32_t value = 0;
        for (size_t i = 0; i < bytes && size; ++i, ++data, --size) value |= static_cast<uint32_t>(*data) << (8 * i);
        return value;
    }
};

// A heap block of exactly `size` bytes (at least one byte is allocated, so the
// pointer is valid), so that AddressSanitizer reports any access past its end.
struct ExactBuffer {
    explicit ExactBuffer(size_t n) : size(n), bytes(static_cast<uint8_t*>(std::malloc(n ? n : 1))) {}
    ~ExactBuffer() { std::free(bytes); }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;
    size_t size;
    uint8_t* bytes;
};

inline void FuzzCheck(bool condition) {
    if (!condition) __builtin_trap();
}
