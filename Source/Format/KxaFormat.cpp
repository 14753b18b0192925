// The KXA format primitives: cipher table, name hash, table cipher, header search.
#include "KxaFormat.h"
#include "Platform.h"

#include "Quarry.h"

using namespace quarry;

namespace {

uint32_t* g_cipherTable = nullptr;

inline uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

void quarry::BuildCipherTable(void) {
    if (g_cipherTable) return;
    uint32_t* table =
        static_cast<uint32_t*>(QMemAlloc(KXA_CIPHER_TABLE_WORDS * sizeof(uint32_t), "QFile", __LINE__, 0));
    // Fill order: index i outer, section inner, so that entry s * 256 + i is
    // made from two consecutive generator steps (high half first) and the
    // state runs on across all 1280 entries.
    uint32_t state = KXA_CIPHER_SEED;
    for (uint32_t i = 0; i < KXA_CIPHER_SECTION_WORDS; ++i) {
        for (uint32_t s = 0; s < KXA_CIPHER_TABLE_WORDS / KXA_CIPHER_SECTION_WORDS; ++s) {
            state = (state * KXA_CIPHER_MULTIPLIER + KXA_CIPHER_ADDEND) % KXA_CIPHER_MODULUS;
            uint32_t high = state & 0xFFFFu;
            state = (state * KXA_CIPHER_MULTIPLIER + KXA_CIPHER_ADDEND) % KXA_CIPHER_MODULUS;
            uint32_t low = state & 0xFFFFu;
            table[s * KXA_CIPHER_SECTION_WORDS + i] = (high << 16) | low;
        }
    }
    g_cipherTable = table;
}

void quarry::FreeCipherTable(void) {
    if (!g_cipherTable) return;
    QMemFree(g_cipherTable, "QFile", __LINE__, 0);
    g_cipherTable = nullptr;
}

const uint32_t* quarry::CipherTable(void) { return g_cipherTable; }

uint32_t quarry::NameHash(const char* name, uint32_t kind) {
    const uint32_t* section = g_cipherTable + (kind & 3u) * KXA_CIPHER_SECTION_WORDS;
    uint32_t a = KXA_HASH_START_A;
    uint32_t b = KXA_HASH_START_B;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        uint32_t c = *p;
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        a = section[c] ^ (a + b);
        b = c + a + b + (b << 5) + KXA_STEP_ADDEND;
    }
    return a;
}

void quarry::DecipherWords(void* buffer, uint32_t byteCount, uint32_t key) {
    const uint32_t* section = g_cipherTable + KXA_CIPHER_DECIPHER_SECTION * KXA_CIPHER_SECTION_WORDS;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    uint32_t r = KXA_CIPHER_START;
    for (uint32_t words = byteCount / 4; words; --words, p += 4) {
        r += section[key & 0xFFu];
        uint32_t plain = ReadU32(p) ^ (key + r);
        p[0] = (uint8_t)plain;
        p[1] = (uint8_t)(plain >> 8);
        p[2] = (uint8_t)(plain >> 16);
        p[3] = (uint8_t)(plain >> 24);
        key = ((~key << 21) + KXA_KEY_SCHEDULE_ADDEND) | (key >> 11);
        r = plain + r + (r << 5) + KXA_STEP_ADDEND;
    }
}

bool quarry::FindArchiveHeader(void* fileHandle, uint8_t* window, uint32_t* archiveOffset, KXAHEADER* header) {
    HANDLE file = static_cast<HANDLE>(fileHandle);
    uint32_t windowStart = 0;
    uint32_t windowLength = 0;  // no window yet
    uint32_t candidate = 0;
    bool pointerAtCandidate = false;
    for (;;) {
        if (candidate - windowStart >= windowLength) {
            // After a full window the file pointer already stands at the next
            // candidate: the seek is needed only for the first window.
            if (!pointerAtCandidate) {
                LONG high = 0;
                SetLastError(NO_ERROR);
                if (SetFilePointer(file, (LONG)candidate, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
                    GetLastError() != NO_ERROR)
                    return false;
            }
            DWORD got = 0;
            if (!ReadFile(file, window, KXA_SEARCH_WINDOW, &got, nullptr)) return false;
            if (got < KXA_HEADER_SIZE) return false;
            windowStart = candidate;
            windowLength = got;
            pointerAtCandidate = got == KXA_SEARCH_WINDOW;
        }
        uint32_t at = candidate - windowStart;
        // A candidate needs 32 bytes of file data; a short window means the
        // file ends inside it.
        if (windowLength - at < KXA_HEADER_SIZE) return false;
        const uint8_t* p = window + at;
        if (p[0] == KXA_MAGIC0 && p[1] == KXA_MAGIC1 && p[2] == KXA_MAGIC2 && p[3] == KXA_MAGIC3 &&
            ReadU32(p + 4) >= KXA_HEADER_SIZE) {
            QMemCopy(header, p, KXA_HEADER_SIZE);
            *archiveOffset = candidate;
            return true;
        }
        // Archive offsets are 32-bit: the search ends at 4 GB.
        if (candidate > 0xFFFFFFFFu - KXA_HEADER_ALIGN) return false;
        candidate += KXA_HEADER_ALIGN;
    }
}
