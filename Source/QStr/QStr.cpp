// Bounded string routines and the tokenizer.
//
// Every size is a buffer size in bytes, terminating NUL included; no routine
// writes more than that many bytes. A null string or buffer sets last error 87
// and gives 0 or null with nothing written. QStrLen, QStrCopy and QStrAppend sit
// on every path of the library: they step byte by byte until the source is
// word aligned, then scan whole words (QStrWord.h), then finish byte by byte.
#include "Quarry.h"

#include "QStr/QStrWord.h"

#include "PlatformFunctions.h"

namespace {

// Copies src into dst, at most size - 1 characters, and terminates; size >= 1.
// Returns the number of characters copied.
uint32_t CopyBounded(char* dst, const char* src, uint32_t size) {
    const uint32_t limit = size - 1;
    uint32_t n = 0;
    while (n < limit && !QIsWordAligned(src + n)) {
        const char c = src[n];
        if (c == 0) {
            dst[n] = 0;
            return n;
        }
        dst[n] = c;
        ++n;
    }
    // A word is stored only when all four of its bytes are characters and fit.
    while (limit - n >= 4) {
        const uint32_t w = QStrLoadAlignedWord(src + n);
        if (QWordHasZeroByte(w)) break;
        QStoreWord(dst + n, w);
        n += 4;
    }
    while (n < limit) {
        const char c = src[n];
        if (c == 0) break;
        dst[n] = c;
        ++n;
    }
    dst[n] = 0;
    return n;
}

uint32_t Length(const char* s) {
    const char* p = s;
    while (!QIsWordAligned(p)) {
        if (*p == 0) return static_cast<uint32_t>(p - s);
        ++p;
    }
    while (!QWordHasZeroByte(QStrLoadAlignedWord(p))) p += 4;
    while (*p) ++p;
    return static_cast<uint32_t>(p - s);
}

inline unsigned char FoldCase(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Membership in a delimiter set; the set's own NUL is never a member.
inline bool IsIn(const char* set, char c) { return c != 0 && QStrChr(set, c) != nullptr; }

}  // namespace

uint32_t QStrLen(const char* s) {
    if (!s) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Length(s);
}

uint32_t QStrCopy(char* dst, const char* src, uint32_t size) {
    if (!dst || !src) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) return 0;
    return CopyBounded(dst, src, size);
}

uint32_t QStrAppend(char* dst, const char* src, uint32_t size) {
    if (!dst || !src) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) return 0;
    // Cut a destination that already fills the buffer, so that the length
    // scan below stays inside it. QSTR_UNBOUNDED means the caller vouches for
    // the room and the buffer's last byte is not known.
    if (size != QSTR_UNBOUNDED) dst[size - 1] = 0;
    const uint32_t length = Length(dst);
    if (length >= size - 1) return length;
    return length + CopyBounded(dst + length, src, size - length);
}

char* QStrChr(const char* s, char c) {
    if (!s) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    for (; *s; ++s)
        if (*s == c) return const_cast<char*>(s);
    return nullptr;
}

char* QStrChrR(const char* s, char c) {
    if (!s) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const char* last = nullptr;
    for (; *s; ++s)
        if (*s == c) last = s;
    return const_cast<char*>(last);
}

int QStrCmpI(const char* a, const char* b, uint32_t maxLength) {
    if (!a || !b) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        // The order of the two addresses as unsigned integers, as -1, 0 or 1:
        // a raw difference would not fit an int on a 64-bit host.
        const uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
        return (pa > pb) - (pa < pb);
    }
    for (uint32_t i = 0; i < maxLength; ++i) {
        const unsigned char ca = FoldCase(static_cast<unsigned char>(a[i]));
        const unsigned char cb = FoldCase(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) break;
    }
    return 0;
}

uint32_t QStrPrintfV(char* dst, uint32_t size, const char* format, va_list args) {
    if (!dst || !format) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) return 0;
    const int n = PlatformFormatV(dst, size, format, args);
    if (n < 0) {
        // A formatting error (a character that cannot be converted, for
        // instance): the buffer's contents are not defined, so leave it empty.
        dst[0] = 0;
        return 0;
    }
    if (static_cast<uint32_t>(n) < size) return static_cast<uint32_t>(n);
    dst[size - 1] = 0;
    return size - 1;
}

uint32_t QStrPrintf(char* dst, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const uint32_t n = QStrPrintfV(dst, size, format, args);
    va_end(args);
    return n;
}

// Tokens are runs of characters between delimiters. When the delimiter set
// holds the double quote, a quoted run is one token in which delimiters are
// ordinary characters; a quote that follows token characters ends the token
// and opens the next one. Characters beyond size - 1 are consumed and dropped.
void QStrTokenize(const char** cursor, char* dst, uint32_t size, const char* delimiters, int* quoted) {
    if (!cursor || !*cursor || !delimiters || (!dst && size != 0)) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    const bool quoting = QStrChr(delimiters, '"') != nullptr;
    bool inQuotes = false;
    bool sawQuote = false;
    const char* p = *cursor;

    while (IsIn(delimiters, *p)) {
        if (quoting && *p == '"') {
            inQuotes = true;
            sawQuote = true;
            ++p;
            break;
        }
        ++p;
    }

    // `taken` counts the token's characters whether stored or dropped, so
    // that where a token ends never depends on the size of the buffer (a call
    // with size 0 skips exactly the token that a larger buffer would receive).
    uint32_t count = 0;
    uint32_t taken = 0;
    while (*p) {
        const char c = *p;
        if (quoting && c == '"') {
            if (taken > 0 && !inQuotes) break;
            sawQuote = true;
            ++p;
            inQuotes = !inQuotes;
            if (!inQuotes) break;
            continue;
        }
        ++p;
        if (!inQuotes && IsIn(delimiters, c)) break;
        ++taken;
        if (count + 1 < size) dst[count++] = c;
    }

    if (count < size) dst[count] = 0;
    *cursor = p;
    if (quoted) *quoted = sawQuote ? 1 : 0;
}
