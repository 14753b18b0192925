// Explode: the decoder of the PKWARE implode format (literal-mode byte,
// dictionary-size byte, then an LSB-first bit stream of literals and copies).
//
// The decoder pulls its input through a read routine and hands its output over
// through a write routine, both given a caller's context. Its whole state lives
// in a caller-supplied work area of QCOMP_EXPLODE_WORK_SIZE bytes (any
// alignment); it allocates nothing, so one work area can serve many calls, one
// call at a time.
//
// The archive reader explodes the sectors of PKWARE-only files with its own
// long-lived work area through QCompExplodeBuffer; the dispatcher's method 0x08
// does the same with a work area of its own.
#pragma once

#include "Quarry.h"

// The work area's size is the system's own figure, the one its callers have
// always allocated; it is not derived from ExplodeState. Our state (the 8 KB
// window with its 8 spare bytes, a 2 KB input buffer and the stream's fields,
// about 10.3 KB) fits with room to spare, which QCompExplode.cpp checks at
// compile time for a work area of any alignment.
#define QCOMP_EXPLODE_WORK_SIZE 12596u

// Result codes of QCompExplode. Callers of the system do not examine them; the
// tests do.
#define QCOMP_EXPLODE_OK           0u  // the end-of-stream code was reached
#define QCOMP_EXPLODE_BAD_HEADER   1u  // literal mode not 0/1, dictionary bits not 4-6, or no header
#define QCOMP_EXPLODE_INPUT_ENDED  2u  // the input ran out before the end-of-stream code
#define QCOMP_EXPLODE_BAD_DISTANCE 3u  // a copy reached before the start of the output

// Returns the number of bytes placed in `buffer`, at most `size`; 0 at the end
// of the input.
typedef uint32_t (*QCOMPEXPLODEREAD)(uint8_t* buffer, uint32_t size, void* context);
// Takes `size` bytes of output, in order.
typedef void (*QCOMPEXPLODEWRITE)(const uint8_t* buffer, uint32_t size, void* context);

// Decodes one stream until its end code, the end of the input or the first
// invalid item. Output already handed over stays handed over.
uint32_t QCompExplode(QCOMPEXPLODEREAD read, QCOMPEXPLODEWRITE write, void* workArea, void* context);

// The context of the buffer-to-buffer routines below.
typedef struct QCOMPEXPLODEBUFFERS {
    uint8_t* destination;
    uint32_t written;   // bytes placed in destination so far
    uint32_t capacity;  // of destination; output beyond it is dropped
    const uint8_t* source;
    uint32_t consumed;  // bytes of source handed to explode so far
    uint32_t sourceLength;
} QCOMPEXPLODEBUFFERS;

// Read routine: the next min(size, sourceLength - consumed) bytes of source.
uint32_t QCompExplodeReadBuffer(uint8_t* buffer, uint32_t size, void* context);
// Write routine: keeps min(size, capacity - written) bytes, drops the rest.
void QCompExplodeWriteBuffer(const uint8_t* buffer, uint32_t size, void* context);

// Explodes source into destination through the two routines above with the
// given work area; returns the bytes written (at most capacity). The explode
// result code goes to *result when it is not null.
uint32_t QCompExplodeBuffer(void* workArea, void* destination, uint32_t capacity, const void* source,
                            uint32_t sourceLength, uint32_t* result);
