// The Huffman decoder on arbitrary streams and capacities; the lookahead table
// must also decode exactly what the walk from the root decodes.
#include "FuzzInput.h"

#include "QComp/QCompInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    const uint32_t capacity = in.Take(2);
    ExactBuffer stream(in.size);
    if (in.size) std::memcpy(stream.bytes, in.data, in.size);
    ExactBuffer a(capacity), b(capacity);
    uint32_t lengthA = capacity, lengthB = capacity;
    quarry::DecompressHuffman(a.bytes, &lengthA, stream.bytes, static_cast<uint32_t>(stream.size));
    quarry::DecompressHuffmanFromRoot(b.bytes, &lengthB, stream.bytes, static_cast<uint32_t>(stream.size));
    FuzzCheck(lengthA <= capacity);
    FuzzCheck(lengthA == lengthB && std::memcmp(a.bytes, b.bytes, lengthA) == 0);
    return 0;
}
