// The multi-method decompressor. A block is a method byte followed by data that
// went through up to four methods; they are undone in the reverse of the order
// in which they were applied, the data moving between the caller's output
// buffer and at most one scratch buffer.
#include "QComp/QCompExplode.h"
#include "QComp/QCompInternal.h"
#include "Platform.h"

#include <string.h>

using namespace quarry;

namespace {

struct Method {
    uint32_t mask;
    QCOMPDECODER decoder;
};

// In the order the methods are applied by a coder; the dispatcher walks it from
// the last entry to the first, which both validates the method byte and gives
// the step order: implode, Huffman, stereo ADPCM, mono ADPCM.
const Method kMethods[] = {
    {QCOMP_METHOD_ADPCM_MONO, DecompressAdpcmMono},
    {QCOMP_METHOD_ADPCM_STEREO, DecompressAdpcmStereo},
    {QCOMP_METHOD_HUFFMAN, DecompressHuffman},
    {QCOMP_METHOD_PKWARE, DecompressPkware},
};
constexpr int kMethodCount = sizeof kMethods / sizeof kMethods[0];

// A scratch buffer of up to this size (an archive's usual sector) is on the
// stack: a block of its own would make and release its tag's heap for every
// sector of a small file.
constexpr uint32_t kStackScratchSize = 4096;

// Whether a decoder writing up to `capacity` bytes at `destination` could
// overwrite the `length` bytes at `source` before it has read them. The whole
// capacity counts, not just the input's length: a decoder's output is longer
// than its input, so an input placed in the tail of the output buffer is
// overwritten too.
bool Overlaps(const void* destination, uint32_t capacity, const void* source, uint32_t length) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t s = reinterpret_cast<uintptr_t>(source);
    return d < s + length && s < d + capacity;
}

}  // namespace

int QCompDecompress(void* output, uint32_t* outputLength, const void* input, uint32_t inputLength) {
    if (!output || !outputLength || !input || !inputLength || *outputLength < inputLength) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const uint32_t capacity = *outputLength;

    // A block as long as its capacity did not get smaller by compression and is
    // stored without a method byte.
    if (inputLength == capacity) {
        if (output != input) memmove(output, input, inputLength);
        return 1;
    }

    // Kept apart from the input: in place, the first step overwrites it.
    const uint32_t method = static_cast<const uint8_t*>(input)[0];
    uint32_t unknown = method;
    int methods = 0;
    for (int i = kMethodCount - 1; i >= 0; --i) {
        if (unknown & kMethods[i].mask) {
            unknown &= ~kMethods[i].mask;
            ++methods;
        }
    }
    if (unknown) return 0;

    const uint8_t* current = static_cast<const uint8_t*>(input) + 1;
    uint32_t currentLength = inputLength - 1;
    alignas(16) uint8_t stackScratch[kStackScratchSize];
    uint8_t* scratch = nullptr;
    if (methods >= 2 || (methods == 1 && Overlaps(output, capacity, current, currentLength)))
        scratch = capacity <= kStackScratchSize ? stackScratch
                                                : static_cast<uint8_t*>(QMemAlloc(capacity, QCOMP_TAG, __LINE__, 0));

    // The destination alternates so that the last step writes into the output,
    // unless it would overwrite its own input.
    int remaining = methods;
    for (int i = kMethodCount - 1; i >= 0; --i) {
        if (!(method & kMethods[i].mask)) continue;
        --remaining;
        uint8_t* destination = (remaining % 2 == 0) ? static_cast<uint8_t*>(output) : scratch;
        if (Overlaps(destination, capacity, current, currentLength))
            destination = destination == scratch ? static_cast<uint8_t*>(output) : scratch;
        uint32_t length = capacity;
        kMethods[i].decoder(destination, &length, current, currentLength);
        current = destination;
        currentLength = length;
    }

    if (current != output) memmove(output, current, currentLength);
    *outputLength = currentLength;
    if (scratch && scratch != stackScratch) QMemFree(scratch, QCOMP_TAG, __LINE__, 0);
    return 1;
}

// The work area lives on the caller's stack: a heap block of its own would
// make and release the tag's heap for every sector when nothing else of the
// tag is alive, which cost more than the explode of a small sector itself.
void quarry::DecompressPkware(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    alignas(16) uint8_t workArea[QCOMP_EXPLODE_WORK_SIZE];
    *length = QCompExplodeBuffer(workArea, destination, *length, source, sourceLength, nullptr);
}
