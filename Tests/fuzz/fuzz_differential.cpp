// The library's fast decoders against the plain ones kept with the tests
// (Tests/QComp/ReferenceDecoders.h) on the same input: the Huffman decoder,
// with and without its lookahead table, against the walk from the root over a
// linked node list; explode against a decoder that reads one bit and copies
// one byte at a time. Output, its length and explode's result code must agree.
#include "FuzzInput.h"

#include "QComp/QCompExplode.h"
#include "QComp/QCompInternal.h"
#include "ReferenceDecoders.h"

namespace {

void Huffman(const ExactBuffer& stream, uint32_t capacity) {
    ExactBuffer expected(capacity), a(capacity), b(capacity);
    uint32_t lengthExpected = capacity, lengthA = capacity, lengthB = capacity;
    const uint32_t size = static_cast<uint32_t>(stream.size);
    reference::Huffman(expected.bytes, &lengthExpected, stream.bytes, size);
    quarry::DecompressHuffman(a.bytes, &lengthA, stream.bytes, size);
    quarry::DecompressHuffmanFromRoot(b.bytes, &lengthB, stream.bytes, size);
    FuzzCheck(lengthA == lengthExpected && std::memcmp(a.bytes, expected.bytes, lengthA) == 0);
    FuzzCheck(lengthB == lengthExpected && std::memcmp(b.bytes, expected.bytes, lengthB) == 0);
}

void Explode(const ExactBuffer& stream, uint32_t capacity) {
    ExactBuffer expected(capacity), out(capacity), work(QCOMP_EXPLODE_WORK_SIZE);
    const uint32_t size = static_cast<uint32_t>(stream.size);
    uint32_t expectedCode = 0, code = 0;
    const uint32_t expectedLength = reference::Explode(expected.bytes, capacity, stream.bytes, size, &expectedCode);
    const uint32_t length = QCompExplodeBuffer(work.bytes, out.bytes, capacity, stream.bytes, size, &code);
    FuzzCheck(code == expectedCode);
    FuzzCheck(length == expectedLength && std::memcmp(out.bytes, expected.bytes, length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    const uint32_t choice = in.Take(1);
    const uint32_t capacity = in.Take(3) & 0x3FFFF;
    ExactBuffer stream(in.size);
    if (in.size) std::memcpy(stream.bytes, in.data, in.size);
    if (choice & 1) {
        // Mostly a valid header, so that the items behind it get decoded.
        if (stream.size >= 2 && !(choice & 0x80)) {
            stream.bytes[0] = static_cast<uint8_t>((choice >> 1) & 1);
            stream.bytes[1] = static_cast<uint8_t>(4 + (choice >> 2) % 3);
        }
        Explode(stream, capacity);
    } else {
        Huffman(stream, capacity);
    }
    return 0;
}
