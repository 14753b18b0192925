// Raw memory block routines: whole 32-bit words first, then the last 0 to 3
// bytes. They check nothing; a count of 0 touches nothing.
#include "Quarry.h"

#include "QStr/QStrWord.h"

// Forward copy. Each word is loaded whole before it is stored, so with a
// destination below an overlapping source every source byte is read before the
// copy overwrites it, word by word exactly as byte by byte.
uint32_t QMemCopy(void* dst, const void* src, uint32_t count) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char* s = static_cast<const unsigned char*>(src);
    uint32_t i = 0;
    for (; count - i >= 4; i += 4) QStoreWord(d + i, QLoadWord(s + i));
    for (; i < count; ++i) d[i] = s[i];
    return count;
}

void QMemFill(void* dst, uint32_t count, uint32_t value) {
    unsigned char* d = static_cast<unsigned char*>(dst);
    const unsigned char byte = static_cast<unsigned char>(value);
    const uint32_t word = byte * 0x01010101u;
    uint32_t i = 0;
    for (; count - i >= 4; i += 4) QStoreWord(d + i, word);
    for (; i < count; ++i) d[i] = byte;
}

void QMemZero(void* dst, uint32_t count) { QMemFill(dst, count, 0); }
