// PKWARE implode encoder: greedy LZ77 over hash chains. At each position it
// takes the longest match within the dictionary when sending it costs fewer
// bits than sending its bytes as literals, else one literal.
//
// Stream: literal mode byte, dictionary bits byte, then LSB-first bits. An item
// is a flag bit (0 literal, 1 copy); a copy is a length code word plus extra
// bits, then a distance code word plus low bits (2 for length 2, else the
// dictionary bits). Code words are canonical, sent MSB first and complemented.
// The length 519 ends the stream.
#include "BitWriter.h"
#include "Encoders.h"
#include "ImplodeCodes.h"

#include <algorithm>
#include <array>

namespace encoders {
namespace {

using implode::kDistanceBits;
using implode::kEndLength;
using implode::kLengthBase;
using implode::kLengthBits;
using implode::kLengthExtra;
using implode::kLiteralBits;

constexpr uint32_t kMinLength = 2;
constexpr uint32_t kMaxLength = 518;
constexpr uint32_t kMaxShortDistance = 256;  // a length-2 copy has 6 + 2 distance bits
constexpr int kMaxChain = 128;

// A code word as the stream carries it: the canonical word, complemented and
// reversed, so that it can be written LSB first.
struct Word {
    uint32_t pattern = 0;
    uint32_t bits = 0;
};

template <size_t N>
std::array<Word, N> MakeCode(const uint8_t (&bits)[N]) {
    std::array<Word, N> words{};
    uint32_t code = 0;
    for (uint32_t length = 1; length <= 13; ++length) {
        for (size_t s = 0; s < N; ++s) {
            if (bits[s] != length) continue;
            uint32_t pattern = 0;
            for (uint32_t i = 0; i < length; ++i) pattern |= (((code >> (length - 1 - i)) & 1u) ^ 1u) << i;
            words[s] = {pattern, length};
            ++code;
        }
        code <<= 1;
    }
    return words;
}

const std::array<Word, 256> kLiteral = MakeCode(kLiteralBits);
const std::array<Word, 16> kLength = MakeCode(kLengthBits);
const std::array<Word, 64> kDistance = MakeCode(kDistanceBits);

uint32_t LengthSymbol(uint32_t length) {
    if (length == 2) return 1;
    if (length == 3) return 0;
    for (uint32_t s = 2; s < 15; ++s)
        if (length < kLengthBase[s] + (1u << kLengthExtra[s])) return s;
    return 15;
}

class Implode {
public:
    Implode(Bytes& out, int literalMode, int dictionaryBits)
        : bits_(out), literalMode_(literalMode), dictionaryBits_(static_cast<uint32_t>(dictionaryBits)) {}

    uint32_t LiteralCost(uint8_t v) const { return 1 + (literalMode_ ? kLiteral[v].bits : 8); }

    uint32_t CopyCost(uint32_t length, uint32_t distance) const {
        const uint32_t s = LengthSymbol(length);
        const uint32_t low = length == 2 ? 2 : dictionaryBits_;
        return 1 + kLength[s].bits + kLengthExtra[s] + kDistance[(distance - 1) >> low].bits + low;
    }

    void Literal(uint8_t v) {
        bits_.Put(0, 1);
        if (literalMode_)
            bits_.Put(kLiteral[v].pattern, kLiteral[v].bits);
        else
            bits_.Put(v, 8);
    }

    void Length(uint32_t length) {
        const uint32_t s = LengthSymbol(length);
        bits_.Put(1, 1);
        bits_.Put(kLength[s].pattern, kLength[s].bits);
        bits_.Put(length - kLengthBase[s], kLengthExtra[s]);
    }

    void Copy(uint32_t length, uint32_t distance) {
        Length(length);
        const uint32_t low = length == 2 ? 2 : dictionaryBits_;
        const uint32_t t = (distance - 1) >> low;
        bits_.Put(kDistance[t].pattern, kDistance[t].bits);
        bits_.Put(distance - 1, low);
    }

    void End() {
        Length(kEndLength);
        bits_.Flush();
    }

private:
    BitWriter bits_;
    int literalMode_;
    uint32_t dictionaryBits_;
};

}  // namespace

Bytes ImplodeEncode(std::span<const uint8_t> data, int literalMode, int dictionaryBits) {
    Bytes out;
    if ((literalMode != 0 && literalMode != 1) || dictionaryBits < 4 || dictionaryBits > 6) return out;
    out.push_back(static_cast<uint8_t>(literalMode));
    out.push_back(static_cast<uint8_t>(dictionaryBits));
    Implode coder(out, literalMode, dictionaryBits);

    const size_t n = data.size();
    const size_t window = size_t{1} << (dictionaryBits + 6);
    constexpr size_t kHashSize = 1 << 15;
    std::vector<int64_t> head(kHashSize, -1);
    // The chain link of each position, in a ring twice the window: a walk
    // stops at the first candidate beyond the window, and a link is
    // overwritten only a whole ring later, so every link it follows is
    // intact. Memory stays a few pages whatever the block's size.
    const size_t ringMask = 2 * window - 1;
    std::vector<int64_t> previous(2 * window, -1);
    std::vector<int64_t> lastPair(1 << 16, -1);
    auto hash3 = [&](size_t i) { return ((data[i] << 10) ^ (data[i + 1] << 5) ^ data[i + 2]) & (kHashSize - 1); };
    auto insert = [&](size_t i) {
        if (i + 1 < n) lastPair[data[i] << 8 | data[i + 1]] = static_cast<int64_t>(i);
        if (i + 2 < n) {
            const size_t h = hash3(i);
            previous[i & ringMask] = head[h];
            head[h] = static_cast<int64_t>(i);
        }
    };

    size_t pos = 0;
    while (pos < n) {
        uint32_t bestLength = 0;
        uint32_t bestDistance = 0;
        const size_t limit = std::min<size_t>(kMaxLength, n - pos);
        if (pos + 2 < n) {
            int chain = kMaxChain;
            for (int64_t cand = head[hash3(pos)]; cand >= 0 && chain-- > 0;
                 cand = previous[static_cast<size_t>(cand) & ringMask]) {
                const size_t c = static_cast<size_t>(cand);
                if (pos - c > window) break;
                size_t length = 0;
                while (length < limit && data[c + length] == data[pos + length]) ++length;
                if (length > bestLength) {
                    bestLength = static_cast<uint32_t>(length);
                    bestDistance = static_cast<uint32_t>(pos - c);
                    if (length == limit) break;
                }
            }
        }
        if (bestLength < 3 && pos + 1 < n) {
            const int64_t cand = lastPair[data[pos] << 8 | data[pos + 1]];
            if (cand >= 0 && pos - static_cast<size_t>(cand) <= kMaxShortDistance) {
                bestLength = kMinLength;
                bestDistance = static_cast<uint32_t>(pos - static_cast<size_t>(cand));
            }
        }
        if (bestLength >= kMinLength) {
            uint32_t literalCost = 0;
            for (uint32_t i = 0; i < bestLength; ++i) literalCost += coder.LiteralCost(data[pos + i]);
            if (coder.CopyCost(bestLength, bestDistance) < literalCost) {
                coder.Copy(bestLength, bestDistance);
                for (uint32_t i = 0; i < bestLength; ++i) insert(pos + i);
                pos += bestLength;
                continue;
            }
        }
        coder.Literal(data[pos]);
        insert(pos);
        ++pos;
    }
    coder.End();
    return out;
}

}  // namespace encoders
