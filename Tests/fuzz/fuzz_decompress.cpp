// The dispatcher on arbitrary blocks and capacities, with the block in its own
// buffer, in place at the start of the output, or at the end of the output.
#include "FuzzInput.h"

#include "Quarry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    const uint32_t placement = in.Take(1) % 3;
    const uint32_t capacity = in.Take(2);
    const uint32_t inputLength = static_cast<uint32_t>(in.size);
    uint32_t length = capacity;
    if (placement == 0 || inputLength > capacity) {
        ExactBuffer block(inputLength);
        if (inputLength) std::memcpy(block.bytes, in.data, inputLength);
        ExactBuffer out(capacity);
        const int ok = QCompDecompress(out.bytes, &length, block.bytes, inputLength);
        FuzzCheck(length <= capacity);
        FuzzCheck(ok || length == capacity);
        return 0;
    }
    ExactBuffer buffer(capacity);
    uint8_t* at = buffer.bytes + (placement == 1 ? 0 : capacity - inputLength);
    if (inputLength) std::memcpy(at, in.data, inputLength);
    QCompDecompress(buffer.bytes, &length, at, inputLength);
    FuzzCheck(length <= capacity);
    return 0;
}
