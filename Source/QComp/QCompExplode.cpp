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
#include "ImplodeCodes.h"

#include <bit>
#include <string.h>

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads input words little-endian");

// The output window is a power of two, twice the largest distance (4096): a
// copy's source and destination runs then never overlap unless the distance is
// shorter than the run. It goes to the write routine whenever it fills up.
// Copies move 8 bytes at a time and may run up to 7 bytes past their end,
// into the spare bytes behind the window when the copy ends at its end.
constexpr uint32_t kWindowSize = 8192;
constexpr uint32_t kWindowSpare = 8;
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
    uint8_t window[kWindowSize + kWindowSpare];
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
                for (uint32_t i = 0; i < length; ++i) pattern |= (((code >> (length - 1 - i)) & 1u) ^ 1u) << i;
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

// The start of every item in one look: the flag bit and the 8 bits after it
// give a literal whose word has at most 8 bits (every raw literal) or the
// length symbol of a copy (length words have at most 7 bits). Each entry holds
// the literal or the copy's base length (bits 0-8), the copy's number of extra
// bits (9-12), the bits the flag and the word use (16-19) and the kind; a
// coded literal with a longer word is looked up again in the literal table.
constexpr uint32_t kItemPeekBits = 9;
constexpr uint32_t kItemLiteral = 0u << 24;
constexpr uint32_t kItemLongLiteral = 1u << 24;
constexpr uint32_t kItemCopy = 2u << 24;
constexpr uint32_t kItemKind = 3u << 24;

constexpr uint32_t ItemEntry(uint32_t kind, uint32_t value, uint32_t used, uint32_t extra = 0) {
    return kind | value | extra << 9 | used << 16;
}

struct ItemTable {
    uint32_t entry[1u << kItemPeekBits];

    constexpr explicit ItemTable(bool codedLiterals) : entry() {
        for (uint32_t i = 0; i < (1u << kItemPeekBits); ++i) {
            const uint32_t after = i >> 1;
            if (i & 1) {
                const uint32_t e = kLengthTable.entry[after & 0x7F];
                const uint32_t symbol = e & 0xFF;
                entry[i] = ItemEntry(kItemCopy, kLengthBase[symbol], 1 + (e >> 8), kLengthExtra[symbol]);
            } else if (!codedLiterals) {
                entry[i] = ItemEntry(kItemLiteral, after, 9);
            } else {
                // The literal table at an index below 256 holds the word whose
                // low bits these are, when that word has at most 8 bits.
                const uint32_t e = kLiteralTable.entry[after];
                entry[i] = (e >> 8) <= 8 ? ItemEntry(kItemLiteral, e & 0xFF, 1 + (e >> 8)) : kItemLongLiteral;
            }
        }
    }
};

constexpr ItemTable kRawItems(false);
constexpr ItemTable kCodedItems(true);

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

// Tops the bit buffer up to at least 56 bits, enough for the longest item (a
// copy: flag, length word, extra bits, distance word, low bits: 30 bits) with
// room to spare. With 8 bytes in the input buffer one unaligned load does it:
// the bits it places above the new count belong to the next input byte, and
// the next load or byte places the same bits there again.
inline void Fill(ExplodeState* s, uint64_t& bits, uint32_t& count) {
    if (s->inLength - s->inPos >= 8) {
        uint64_t word;
        memcpy(&word, s->input + s->inPos, 8);
        bits |= word << count;
        s->inPos += (63 - count) >> 3;
        count |= 56;
        return;
    }
    while (count <= 56) {
        bits |= static_cast<uint64_t>(NextByte(s)) << count;
        count += 8;
    }
}

// ---- Output ------------------------------------------------------------------

struct Output {
    uint32_t next;  // position in the window
    bool wrapped;   // the window has been filled (and handed over) at least once
};

inline void FlushWindow(ExplodeState* s, Output& out) {
    s->write(s->window, kWindowSize, s->context);
    out.next = 0;
    out.wrapped = true;
}

// A copy whose source wraps around the window or whose run crosses its end.
// It takes and returns the output position by value so that the decoding loop
// can keep it in a register.
[[gnu::noinline]] Output CopyAcrossTheEnd(ExplodeState* s, Output out, uint32_t distance, uint32_t length) {
    uint32_t from = (out.next - distance) & (kWindowSize - 1);
    while (length) {
        uint32_t n = length;
        if (n > kWindowSize - out.next) n = kWindowSize - out.next;
        if (n > kWindowSize - from) n = kWindowSize - from;
        uint8_t* to = s->window + out.next;
        const uint8_t* src = s->window + from;
        if (distance >= n) {
            memcpy(to, src, n);
        } else {
            // A copy closer than its length repeats what it has just written.
            for (uint32_t i = 0; i < n; ++i) to[i] = src[i];
        }
        out.next += n;
        from = (from + n) & (kWindowSize - 1);
        length -= n;
        if (out.next == kWindowSize) FlushWindow(s, out);
    }
    return out;
}

inline void Copy(ExplodeState* s, Output& out, uint32_t distance, uint32_t length) {
    if (distance > out.next || out.next + length > kWindowSize) {
        out = CopyAcrossTheEnd(s, out, distance, length);
        return;
    }
    uint8_t* to = s->window + out.next;
    const uint8_t* from = to - distance;
    uint8_t* const end = to + length;
    if (distance >= 8) {
        // Each 8 bytes read lie before the 8 written: whole words repeat the
        // output correctly, and the last may run into bytes not yet used.
        do {
            memcpy(to, from, 8);
            to += 8;
            from += 8;
        } while (to < end);
    } else if (distance == 1) {
        memset(to, *from, length);
    } else {
        while (to < end) *to++ = *from++;
    }
    out.next += length;
    if (out.next == kWindowSize) FlushWindow(s, out);
}

inline void Consume(uint64_t& bits, uint32_t& count, uint32_t n) {
    bits >>= n;
    count -= n;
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

    uint64_t bits = 0;
    uint32_t count = 0;
    Fill(s, bits, count);
    const uint32_t literalMode = bits & 0xFF;
    const uint32_t dictionaryBits = (bits >> 8) & 0xFF;
    Consume(bits, count, 16);
    if (count < s->padBits || literalMode > 1 || dictionaryBits < 4 || dictionaryBits > 6)
        return QCOMP_EXPLODE_BAD_HEADER;
    const uint32_t* items = literalMode ? kCodedItems.entry : kRawItems.entry;

    Output out = {0, false};
    uint32_t result;
    for (;;) {
        if (count < 32) Fill(s, bits, count);
        const uint32_t item = items[bits & ((1u << kItemPeekBits) - 1)];
        if ((item & kItemKind) != kItemCopy) {
            uint32_t literal = item & 0xFF;
            uint32_t used = (item >> 16) & 0xF;
            if ((item & kItemKind) == kItemLongLiteral) {
                const uint32_t e = kLiteralTable.entry[(bits >> 1) & 0x1FFF];
                literal = e & 0xFF;
                used = 1 + (e >> 8);
            }
            Consume(bits, count, used);
            if (count < s->padBits) {
                result = QCOMP_EXPLODE_INPUT_ENDED;
                break;
            }
            s->window[out.next++] = static_cast<uint8_t>(literal);
            if (out.next == kWindowSize) FlushWindow(s, out);
            continue;
        }

        const uint32_t used = (item >> 16) & 0xF;
        const uint32_t extra = (item >> 9) & 0xF;
        const uint32_t length = (item & 0x1FF) + (static_cast<uint32_t>(bits >> used) & ((1u << extra) - 1));
        Consume(bits, count, used + extra);
        if (count < s->padBits) {
            result = QCOMP_EXPLODE_INPUT_ENDED;
            break;
        }
        if (length == kEndLength) {
            result = QCOMP_EXPLODE_OK;
            break;
        }

        const uint32_t d = kDistanceTable.entry[bits & 0xFF];
        Consume(bits, count, d >> 8);
        const uint32_t low = length == 2 ? 2 : dictionaryBits;
        const uint32_t distance = ((d & 0xFF) << low) + (static_cast<uint32_t>(bits) & ((1u << low) - 1)) + 1;
        Consume(bits, count, low);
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
    QCOMPEXPLODEBUFFERS context = {static_cast<uint8_t*>(destination),  0, capacity,
                                   static_cast<const uint8_t*>(source), 0, sourceLength};
    uint32_t code = QCompExplode(QCompExplodeReadBuffer, QCompExplodeWriteBuffer, workArea, &context);
    if (result) *result = code;
    return context.written;
}
