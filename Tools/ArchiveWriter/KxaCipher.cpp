// The writer's side of the format's primitives: the cipher table, the name
// hash, the word cipher in both directions, the CRC-32 and the file keys.
#include "ArchiveWriter.h"

#include <array>

namespace kxa {

namespace {

std::array<uint32_t, KXA_CIPHER_TABLE_WORDS> MakeCipherTable() {
    std::array<uint32_t, KXA_CIPHER_TABLE_WORDS> table{};
    uint32_t state = KXA_CIPHER_SEED;
    auto step = [&state] {
        state = (state * KXA_CIPHER_MULTIPLIER + KXA_CIPHER_ADDEND) % KXA_CIPHER_MODULUS;
        return state & 0xFFFFu;
    };
    // The draw order fixes the table: all five sections receive word i before any receives word i
    // + 1, and the high half is drawn before the low. Swapping the loops, or merging the two draws
    // into one expression, could change every hash and key.
    for (uint32_t i = 0; i < KXA_CIPHER_SECTION_WORDS; ++i) {
        for (uint32_t section = 0; section < 5; ++section) {
            uint32_t high = step();
            uint32_t low = step();
            table[section * KXA_CIPHER_SECTION_WORDS + i] = (high << 16) | low;
        }
    }
    return table;
}

// Built on the first call and shared from then on; the static's initialization is thread-safe.
const std::array<uint32_t, KXA_CIPHER_TABLE_WORDS>& CipherTable() {
    static const auto table = MakeCipherTable();
    return table;
}

// Assembles words low byte first whatever the host's byte order or alignment: 01 02 03 04 gives
// 0x04030201. The cast keeps a top byte of 0x80 or more from shifting into an int's sign bit.
inline uint32_t Load(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }
inline void Store(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
inline uint32_t NextKey(uint32_t key) { return ((~key << 21) + KXA_KEY_SCHEDULE_ADDEND) | (key >> 11); }

}  // namespace

uint32_t NameHash(const std::string& name, uint32_t kind) {
    const auto& table = CipherTable();
    uint32_t a = KXA_HASH_START_A, b = KXA_HASH_START_B;
    for (unsigned char c : name) {
        // A name is hashed only up to an embedded NUL.
        if (c == 0) break;
        if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        a = table[kind * KXA_CIPHER_SECTION_WORDS + c] ^ (a + b);
        // Uses the a just updated above, so these two lines cannot trade places.
        b = c + a + b + (b << 5) + KXA_STEP_ADDEND;
    }
    return a;
}

// A stored word is the plain word XOR (key + R); R advances by the plain words.
void EncipherWords(uint8_t* data, size_t byteCount, uint32_t key) {
    const auto& table = CipherTable();
    uint32_t r = KXA_CIPHER_START;
    // Only whole words are enciphered: of 10 bytes, the last 2 stay plain.
    for (size_t i = 0; i + 4 <= byteCount; i += 4) {
        r += table[KXA_CIPHER_DECIPHER_SECTION * KXA_CIPHER_SECTION_WORDS + (key & 0xFF)];
        uint32_t plain = Load(data + i);
        Store(data + i, plain ^ (key + r));
        key = NextKey(key);
        r = plain + r + (r << 5) + KXA_STEP_ADDEND;
    }
}

void DecipherWords(uint8_t* data, size_t byteCount, uint32_t key) {
    const auto& table = CipherTable();
    uint32_t r = KXA_CIPHER_START;
    for (size_t i = 0; i + 4 <= byteCount; i += 4) {
        r += table[KXA_CIPHER_DECIPHER_SECTION * KXA_CIPHER_SECTION_WORDS + (key & 0xFF)];
        // Recovers the plain word first, because r must advance by the same value as in
        // EncipherWords.
        uint32_t plain = Load(data + i) ^ (key + r);
        Store(data + i, plain);
        key = NextKey(key);
        r = plain + r + (r << 5) + KXA_STEP_ADDEND;
    }
}

uint32_t Crc32(std::span<const uint8_t> data, uint32_t previous) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Undoes the final inversion of the previous call, so chained calls match one pass over the
    // joined data. Empty data returns previous unchanged.
    uint32_t crc = ~previous;
    for (uint8_t byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t FileKey(const std::string& name, uint32_t flags, uint32_t dataOffset, uint32_t fileSize) {
    uint32_t key = NameHash(KxaBareName(name.c_str()), KXA_HASH_KEY);
    if (flags & KXA_BLOCK_KEY_ADJUSTED) key = (key + dataOffset) ^ fileSize;
    return key;
}

}  // namespace kxa
