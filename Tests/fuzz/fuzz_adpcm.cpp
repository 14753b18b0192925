// The ADPCM decoder, one and two channels, on arbitrary input and capacities.
#include "FuzzInput.h"

#include "QComp/QCompInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    const bool stereo = in.Take(1) & 1;
    const uint32_t capacity = in.Take(2);
    ExactBuffer source(in.size);
    // An empty input may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (in.size) std::memcpy(source.bytes, in.data, in.size);
    ExactBuffer out(capacity);
    uint32_t length = capacity;
    (stereo ? quarry::DecompressAdpcmStereo : quarry::DecompressAdpcmMono)(out.bytes, &length, source.bytes,
                                                                           static_cast<uint32_t>(source.size));
    // Samples are 16 bits wide, so the length must be even: a capacity of 7 leaves room for at
    // most 6 bytes.
    FuzzCheck(length <= capacity && length % 2 == 0);
    return 0;
}
