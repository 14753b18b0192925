// Round trips of arbitrary data through the tools' encoders and the library's
// decoders: Huffman with every table, implode in both literal modes and all
// dictionary sizes, ADPCM with one and two channels (whose decoded form is the
// encoder's own reconstruction), and multi-method blocks through the
// dispatcher. A disagreement is a crash.
#include "FuzzInput.h"

#include "Encoders.h"
#include "QComp/QCompExplode.h"
#include "QComp/QCompInternal.h"

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Run(QCOMPDECODER decoder, const Bytes& in, size_t capacity) {
    Bytes out(capacity);
    uint32_t length = static_cast<uint32_t>(capacity);
    decoder(out.data(), &length, in.data(), static_cast<uint32_t>(in.size()));
    out.resize(length);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    const uint32_t choice = in.Take(1);
    const uint32_t option = in.Take(1);
    const Bytes bytes(in.data, in.data + in.size);
    switch (choice % 4) {
        case 0: {
            const int table = static_cast<int>(option % QCOMP_HUFFMAN_TABLES);
            FuzzCheck(Run(quarry::DecompressHuffman, encoders::HuffmanEncode(bytes, table), bytes.size()) == bytes);
            break;
        }
        case 1: {
            const Bytes coded =
                encoders::ImplodeEncode(bytes, static_cast<int>(option & 1), 4 + static_cast<int>((option >> 1) % 3));
            FuzzCheck(Run(quarry::DecompressPkware, coded, bytes.size() + 1) == bytes);
            break;
        }
        case 2: {
            const Bytes sound(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() & ~size_t{1}));
            const int channels = 1 + static_cast<int>(option & 1);
            Bytes expected;
            const Bytes coded = encoders::AdpcmEncode(sound, channels, static_cast<int>(option >> 3), &expected);
            FuzzCheck(Run(channels == 1 ? quarry::DecompressAdpcmMono : quarry::DecompressAdpcmStereo, coded,
                          sound.size()) == expected);
            break;
        }
        case 3: {
            // Methods without ADPCM, so that the result must equal the data.
            const uint8_t methods = static_cast<uint8_t>(option & (QCOMP_METHOD_HUFFMAN | QCOMP_METHOD_PKWARE));
            encoders::CompressOptions options;
            options.huffmanTable = static_cast<int>((option >> 4) % QCOMP_HUFFMAN_TABLES);
            options.implodeLiteralMode = static_cast<int>((option >> 1) & 1);
            options.implodeDictionaryBits = 4 + static_cast<int>((option >> 2) % 3);
            const Bytes sector = encoders::CompressSector(bytes, methods, options);
            if (bytes.empty()) break;
            Bytes out(bytes.size());
            uint32_t length = static_cast<uint32_t>(out.size());
            FuzzCheck(QCompDecompress(out.data(), &length, sector.data(), static_cast<uint32_t>(sector.size())));
            out.resize(length);
            FuzzCheck(out == bytes);
            break;
        }
    }
    return 0;
}
