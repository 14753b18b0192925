// Plain decoders of the Huffman and implode streams, written for clarity rather
// than speed: the library's decoders must produce exactly what these produce,
// byte for byte and, for explode, result code for result code. The Huffman
// decoder keeps its nodes in a linked list and finds every symbol by walking
// the tree from the root; explode takes its input one bit at a time and copies
// one byte at a time.
#pragma once

#include <cstdint>

namespace reference {

// The decoder shape of the library: *length is the capacity on entry and the
// number of bytes written on return.
void Huffman(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);

// Decodes one implode stream into destination, keeping at most `capacity`
// bytes; returns the number kept and the explode result code in *result.
uint32_t Explode(void* destination, uint32_t capacity, const void* source, uint32_t sourceLength, uint32_t* result);

}  // namespace reference
