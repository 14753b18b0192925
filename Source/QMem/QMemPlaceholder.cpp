// PLACEHOLDER until the memory manager lands: forwards to the C heap with a size
// header. Replaced wholesale by Source/QMem.
#include "Quarry.h"

#include <stdlib.h>
#include <string.h>

namespace {
// Lies directly before the pointer the caller holds; free and realloc step back one Header to
// reach it.
struct Header { size_t size; size_t magic; };
constexpr size_t kMagic = 0x6F6D6F6D;
}

void* QMemAlloc(uint32_t size, const char*, int32_t, uint32_t flags) {
    Header* h = static_cast<Header*>(malloc(sizeof(Header) + size));
    // Callers get no null from here, so QMemReAlloc copies without a check.
    if (!h) abort();
    h->size = size; h->magic = kMagic;
    if (flags & QMEM_ZEROINIT) memset(h + 1, 0, size);
    return h + 1;
}

int QMemFree(void* ptr, const char*, int32_t, uint32_t) {
    if (!ptr) { QErrSetLastError(QUARRY_ERROR_NULL_POINTER); return 0; }
    Header* h = static_cast<Header*>(ptr) - 1;
    h->magic = 0;
    free(h);
    return 1;
}

void* QMemReAlloc(void* ptr, uint32_t size, const char* name, int32_t line, uint32_t flags) {
    if (!ptr) return QMemAlloc(size, name, line, flags);
    Header* h = static_cast<Header*>(ptr) - 1;
    // The spare room is forgotten: 100 cut to 40, then raised to 60, moves and copies 40 bytes.
    if (size <= h->size) { h->size = size; return ptr; }
    // The old block stays allocated and unchanged.
    if (flags & QMEM_NOMOVE) return nullptr;
    // With QMEM_ZEROINIT the bytes past the old contents stay zero.
    void* n = QMemAlloc(size, name, line, flags);
    memcpy(n, ptr, h->size);
    QMemFree(ptr, name, line, 0);
    return n;
}

int QMemShutdown(void) { return 1; }
