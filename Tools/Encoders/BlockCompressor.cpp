// The multi-method block: every method named by the method byte, applied in the
// reverse of the order in which QCompDecompress undoes them.
#include "Encoders.h"

#include "Quarry.h"

#include <utility>

namespace encoders {
namespace {
constexpr uint32_t kKnown =
    QCOMP_METHOD_ADPCM_MONO | QCOMP_METHOD_ADPCM_STEREO | QCOMP_METHOD_HUFFMAN | QCOMP_METHOD_PKWARE;
}

Bytes CompressBlock(std::span<const uint8_t> data, uint8_t methods, const CompressOptions& options) {
    if (methods & ~kKnown) return {};
    Bytes current(data.begin(), data.end());
    // Each step's result is restored by a decoder whose capacity is the size of
    // the data: a result that does not fit cannot come back whole.
    bool first = true;
    auto step = [&](Bytes next) {
        if (!first && current.size() > data.size()) return false;
        first = false;
        current = std::move(next);
        return !current.empty();
    };
    if ((methods & QCOMP_METHOD_ADPCM_MONO) && !step(AdpcmEncode(current, 1, options.adpcmShift))) return {};
    if ((methods & QCOMP_METHOD_ADPCM_STEREO) && !step(AdpcmEncode(current, 2, options.adpcmShift))) return {};
    if ((methods & QCOMP_METHOD_HUFFMAN) && !step(HuffmanEncode(current, options.huffmanTable))) return {};
    if ((methods & QCOMP_METHOD_PKWARE) &&
        !step(ImplodeEncode(current, options.implodeLiteralMode, options.implodeDictionaryBits)))
        return {};
    Bytes block;
    block.reserve(current.size() + 1);
    block.push_back(methods);
    block.insert(block.end(), current.begin(), current.end());
    return block;
}

Bytes CompressSector(std::span<const uint8_t> data, uint8_t methods, const CompressOptions& options) {
    if (methods & ~kKnown) return {};
    Bytes block = CompressBlock(data, methods, options);
    if (!block.empty() && block.size() < data.size()) return block;
    return Bytes(data.begin(), data.end());
}

}  // namespace encoders
