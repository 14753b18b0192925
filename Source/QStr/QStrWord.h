// Word-at-a-time helpers of the string and memory block routines.
//
// The scanning routines read whole aligned 32-bit words of a source string and
// test the four bytes at once for a NUL. The word holding the NUL may extend up
// to three bytes past it. That read is safe: an aligned 4-byte word never
// straddles a page (pages are multiples of 4 bytes and start aligned), so if
// the NUL's page is readable the whole word is, and the extra bytes are only
// tested, never used. Memory checkers do not know this, so the one load that
// may pass the end is kept in a function of its own that address and thread
// sanitizers leave alone; in builds without sanitizers it inlines to one load.
#pragma once

#include <stdint.h>

// Types that may alias any object (no strict-aliasing fault), aligned and
// unaligned, so that word access compiles to a plain load or store.
typedef uint32_t QAlignedWord __attribute__((may_alias));
typedef uint32_t QUnalignedWord __attribute__((may_alias, aligned(1)));

// Reads the aligned word at p; its bytes past a string's NUL are indeterminate.
__attribute__((no_sanitize("address", "thread"))) static inline uint32_t QStrLoadAlignedWord(const char* p) {
    return *reinterpret_cast<const QAlignedWord*>(p);
}

static inline void QStoreWord(void* p, uint32_t w) { *static_cast<QUnalignedWord*>(p) = w; }
static inline uint32_t QLoadWord(const void* p) { return *static_cast<const QUnalignedWord*>(p); }

// Nonzero exactly when one of the four bytes of w is 0 (which one is left to
// the byte loop that follows every use).
static inline uint32_t QWordHasZeroByte(uint32_t w) { return (w - 0x01010101u) & ~w & 0x80808080u; }

static inline bool QIsWordAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3u) == 0; }
