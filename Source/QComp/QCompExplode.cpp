// Explode: decoder of the PKWARE implode format.
//
// Stream: byte 0 is the literal mode (0 = literals are 8 raw bits, 1 = literals
// use the literal code), byte 1 the dictionary bits d (4, 5 or 6: 1024, 2048 or
// 4096 bytes), then a bit stream read least significant bit first. Each item
// starts with a flag bit: 0 a literal, 1 a copy of a length (length code plus
// extra bits; 519 ends the stream) from a distance (distance code, then 2 low
// bits for length 2 and d low bits otherwise; distance = (code << low) + low
// bits + 1). Raw values are LSB first; code words are sent MSB first with every
// bit complemented.
#include "QComp/QCompExplode.h"
#include "QComp/ImplodeCodes.h"

#include <string.h>

namespace {

// The output window is a power of two, twice the largest distance (4096): a
// copy's source and destination runs then never overlap unless the distance is
// shorter than the run. It goes to the write routine whenever it fills up.
constexpr uint32_t kWindowSize = 8192;
constexpr uint32_t kInputSize = 2048;

struct ExplodeState {
    QCOMPEXPLODEREAD read;
    QCOMPEXPLODEWRITE write;
    void* context;
    uint32_t inPos;
    uint32_t inLength;
    uint32_t inputEnded;
    // Zero bits added to the bit buffer after the input ran out. An item that
    // leaves fewer bits in the buffer than this used bits the input never had.
    uint32_t padBits;
    uint8_t input[kInputSize];
    uint8_t window[kWindowSize];
};

static_assert(sizeof(ExplodeState) + alignof(ExplodeState) - 1 <= QCOMP_EXPLODE_WORK_SIZE,
              "the explode state must fit in the work area at any alignment");

// ---- The three fixed prefix codes --------------------------------------------
//
// A table indexed by the next bits of the stream (LSB first) holds each code
// word reversed and complemented.

using implode::kDistanceBits;
using implode::kEndLength;
using implode::kLengthBase;
using implode::kLengthBits;
using implode::kLengthExtra;
using implode::kLiteralBits;

// A decode table indexed by the next kPeekBits bits of the stream; every entry
// is symbol | word length << 8. All three codes are complete, so every index
// holds a code word once kPeekBits is the code's longest word.
template <uint32_t kPeekBits, uint32_t kSymbols>
struct DecodeTable {
    uint16_t entry[1u << kPeekBits];

    constexpr explicit DecodeTable(const uint8_t (&bits)[kSymbols]) : entry() {
        uint32_t code = 0;
        for (uint32_t length = 1; length <= 13; ++length) {
            for (uint32_t symbol = 0; symbol < kSymbols; ++symbol) {
                if (bits[symbol] != length) continue;
                uint32_t pattern = 0;
                for (uint32_t i = 0; i < length; ++i)
                    pattern |= (((code >> (length - 1 - i)) & 1u) ^ 1u) << i;
                for (uint32_t index = pattern; index < (1u << kPeekBits); index += 1u << length)
                    entry[index] = static_cast<uint16_t>(symbol | length << 8);
                ++code;
            }
            code <<= 1;
        }
    }
};

constexpr DecodeTable<13, 256> kLiteralTable(kLiteralBits);
constexpr DecodeTable<7, 16> kLengthTable(kLengthBits);
constexpr DecodeTable<8, 64> kDistanceTable(kDistanceBits);

// ---- Bit input ---------------------------------------------------------------

uint32_t NextByte(ExplodeState* s) {
    if (s->inPos == s->inLength && !s->inputEnded) {
        uint32_t got = s->read(s->input, kInputSize, s->context);
        if (got > kInputSize) got = kInputSize;  // never more than the buffer holds
        s->inPos = 0;
        s->inLength = got;
        s->inputEnded = got == 0;
    }
    if (s->inPos < s->inLength) return s->input[s->inPos++];
    s->padBits += 8;
    return 0;
}

// Tops the bit buffer up to at least 25 bits: enough for a flag, a length word
// and its extra bits, or for a distance word and its low bits.
inline void Fill(ExplodeState* s, uint32_t& bits, uint32_t& count) {
    while (count <= 24) {
        bits |= NextByte(s) << count;
        count += 8;
    }
}

// ---- Output ------------------------------------------------------------------

struct Output {
    uint32_t next;      // position in the window
    bool wrapped;       // the window has been filled (and handed over) at least once
};

inline void FlushWindow(ExplodeState* s, Output& out) {
    s->write(s->window, kWindowSize, s->context);
    out.next = 0;
    out.wrapped = true;
}

void Copy(ExplodeState* s, Output& out, uint32_t distance, uint32_t length) {
    uint32_t from = (out.next - distance) & (kWindowSize - 1);
    while (length) {
        uint32_t n = length;
        if (n > kWindowSize - out.next) n = kWindowSize - out.next;
        if (n > kWindowSize - from) n = kWindowSize - from;
        uint8_t* to = s->window + out.next;
        const uint8_t* src = s->window + from;
        if (distance >= n) {
            memcpy(to, src, n);
        } else if (distance == 1) {
            memset(to, *src, n);
        } else {
            // A copy closer than its length repeats what it has just written.
            for (uint32_t i = 0; i < n; ++i) to[i] = src[i];
        }
        out.next += n;
        from = (from + n) & (kWindowSize - 1);
        length -= n;
        if (out.next == kWindowSize) FlushWindow(s, out);
    }
}

}  // namespace

uint32_t QCompExplode(QCOMPEXPLODEREAD read, QCOMPEXPLODEWRITE write, void* workArea, void* context) {
    uintptr_t address = reinterpret_cast<uintptr_t>(workArea);
    address = (address + alignof(ExplodeState) - 1) & ~static_cast<uintptr_t>(alignof(ExplodeState) - 1);
    ExplodeState* s = reinterpret_cast<ExplodeState*>(address);
    s->read = read;
    s->write = write;
    s->context = context;
    s->inPos = 0;
    s->inLength = 0;
    s->inputEnded = 0;
    s->padBits = 0;

    uint32_t bits = 0;
    uint32_t count = 0;
    Fill(s, bits, count);
    const uint32_t literalMode = bits & 0xFF;
    const uint32_t dictionaryBits = (bits >> 8) & 0xFF;
    bits >>= 16;
    count -= 16;
    if (count < s->padBits || literalMode > 1 || dictionaryBits < 4 || dictionaryBits > 6)
        return QCOMP_EXPLODE_BAD_HEADER;

    Output out = {0, false};
    uint32_t result;
    for (;;) {
        Fill(s, bits, count);
        if (!(bits & 1)) {
            uint32_t literal;
            if (literalMode == 0) {
                literal = (bits >> 1) & 0xFF;
                bits >>= 9;
                count -= 9;
            } else {
                const uint32_t e = kLiteralTable.entry[(bits >> 1) & 0x1FFF];
                literal = e & 0xFF;
                bits >>= 1 + (e >> 8);
                count -= 1 + (e >> 8);
            }
            if (count < s->padBits) {
                result = QCOMP_EXPLODE_INPUT_ENDED;
                break;
            }
            s->window[out.next++] = static_cast<uint8_t>(literal);
            if (out.next == kWindowSize) FlushWindow(s, out);
            continue;
        }

        const uint32_t e = kLengthTable.entry[(bits >> 1) & 0x7F];
        const uint32_t symbol = e & 0xFF;
        bits >>= 1 + (e >> 8);
        count -= 1 + (e >> 8);
        const uint32_t extra = kLengthExtra[symbol];
        const uint32_t length = kLengthBase[symbol] + (bits & ((1u << extra) - 1));
        bits >>= extra;
        count -= extra;
        if (count < s->padBits) {
            result = QCOMP_EXPLODE_INPUT_ENDED;
            break;
        }
        if (length == kEndLength) {
            result = QCOMP_EXPLODE_OK;
            break;
        }

        Fill(s, bits, count);
        const uint32_t d = kDistanceTable.entry[bits & 0xFF];
        bits >>= d >> 8;
        count -= d >> 8;
        const uint32_t low = length == 2 ? 2 : dictionaryBits;
        const uint32_t distance = ((d & 0xFF) << low) + (bits & ((1u << low) - 1)) + 1;
        bits >>= low;
        count -= low;
        if (count < s->padBits) {
            result = QCOMP_EXPLODE_INPUT_ENDED;
            break;
        }
        if (!out.wrapped && distance > out.next) {
            result = QCOMP_EXPLODE_BAD_DISTANCE;
            break;
        }
        Copy(s, out, distance, length);
    }
    if (out.next) s->write(s->window, out.next, s->context);
    return result;
}

uint32_t QCompExplodeReadBuffer(uint8_t* buffer, uint32_t size, void* context) {
    QCOMPEXPLODEBUFFERS* c = static_cast<QCOMPEXPLODEBUFFERS*>(context);
    uint32_t n = c->sourceLength - c->consumed;
    if (n > size) n = size;
    if (n) memcpy(buffer, c->source + c->consumed, n);
    c->consumed += n;
    return n;
}

void QCompExplodeWriteBuffer(const uint8_t* buffer, uint32_t size, void* context) {
    QCOMPEXPLODEBUFFERS* c = static_cast<QCOMPEXPLODEBUFFERS*>(context);
    uint32_t n = c->capacity - c->written;
    if (n > size) n = size;
    if (n) memcpy(c->destination + c->written, buffer, n);
    c->written += n;
}

uint32_t QCompExplodeBuffer(void* workArea, void* destination, uint32_t capacity, const void* source,
                            uint32_t sourceLength, uint32_t* result) {
    QCOMPEXPLODEBUFFERS context = {static_cast<uint8_t*>(destination), 0, capacity,
                                   static_cast<const uint8_t*>(source), 0, sourceLength};
    uint32_t code = QCompExplode(QCompExplodeReadBuffer, QCompExplodeWriteBuffer, workArea, &context);
    if (result) *result = code;
    return context.written;
}
