// The allocation interface of the memory manager: initialisation and its
// settings, source tags and heap keys, the block check, and QMemAlloc, QMemFree
// and QMemReAlloc. What a heap does with a request is in QMemHeap.cpp.
//
// Every request carries a source tag (name, line). Its heap key selects the
// heap, so that the blocks of one caller stay together and a report can name
// whoever damaged or leaked them. An operation holds exactly one bucket lock,
// the one of the heap concerned, and releases it before a fatal report.
#include "QMem/QMemInternal.h"

#include <string.h>

// Constant-initialised: the manager works during static initialisation.
constinit QMEMSTATE g_qmem{};

namespace {

// The name hash: two running words over the bytes of the name, mixed through a
// table of 16 words. The constants only have to stay fixed within a process
// (keys are never stored outside it); these were chosen among random ones for
// spreading short, similar names (a common prefix and a two-digit number, or
// one name with neighbouring lines) over the 256 buckets: on such names they
// share a bucket about a tenth as often as random keys would.
const uint32_t kHashTable[16] = {
    0xC2763AC9u, 0x8FA1DB9Du, 0x0A4B4EE9u, 0x08EEBF8Bu, 0x60F5C15Fu, 0xF930A0ADu, 0x18EB6263u, 0xCEC7FF53u,
    0xAA650AD1u, 0xD6E932CFu, 0xFFAFD205u, 0x1D55B313u, 0x4196BB6Bu, 0x64EC35CDu, 0x27861F24u, 0x8E61A5F2u,
};
constexpr uint32_t kHashDefaultSeed = 0x406ECDFAu;  // for line 0
constexpr uint32_t kHashStart = 0x69AD9FB3u;

int ReadSetting(const char* valueName) {
    uint32_t value = 0;
    QRegReadValue("Internal", valueName, 0, &value);
    return value != 0;
}

// The first four bytes of a name, as the key cache compares them. Bytes after
// the NUL count as 0, so that a short name is never read past its end.
uint32_t FirstFour(const char* name) {
    if (!name) return 0;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t c = static_cast<uint8_t>(name[i]);
        value |= c << (8 * i);
        if (!c) break;
    }
    return value;
}

// The tag of a heap, copied before its bucket lock is given up for a report.
struct HeapTag {
    char name[QMEM_NAME_SIZE];
    int32_t line;
};

void CopyTag(const HEAPREC* heap, HeapTag* tag) {
    memcpy(tag->name, heap->name, QMEM_NAME_SIZE);
    tag->name[QMEM_NAME_SIZE - 1] = 0;
    tag->line = heap->line;
}

}  // namespace

void QMemInitialize(void) {
    if (g_qmem.initialized.load(std::memory_order_acquire)) return;
    // Reading the settings must not change what the caller sees as the last
    // error of its own previous call.
    const DWORD lastError = GetLastError();
    g_qmem.debugMemory = ReadSetting("Debug Memory");
    g_qmem.protectMemory = ReadSetting("Protect Memory");
    g_qmem.debugErrorOutput = ReadSetting("Debug Error Output");
    for (uint32_t b = 0; b < QMEM_BUCKET_COUNT; ++b) InitializeCriticalSection(&g_qmem.buckets[b].lock);
    g_qmem.initialized.store(1, std::memory_order_release);
    SetLastError(lastError);
}

void QMemLock(uint32_t bucket) { EnterCriticalSection(&g_qmem.buckets[bucket].lock); }
void QMemUnlock(uint32_t bucket) { LeaveCriticalSection(&g_qmem.buckets[bucket].lock); }

uint32_t QMemNameHash(const char* name, uint32_t seed) {
    uint32_t s1 = seed ? seed : kHashDefaultSeed;
    uint32_t s2 = kHashStart;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(name); *p; ++p) {
        const uint32_t c = *p;
        s1 = (s1 + s2) ^ (kHashTable[c >> 4] - kHashTable[c & 15]);
        s2 = c + 33 * s2 + s1 + 3;
    }
    return s1 ? s1 : 1;
}

// Each thread's key cache: a few entries chosen by the name pointer and the
// line, so that a thread that works with several tags at once keeps them all.
// An entry shared by all threads would be rewritten by every thread whose tag
// differs from the last one served, and move from core to core on every call.
static thread_local QMEMKEYCACHE t_keyCache[QMEM_KEY_CACHE_SIZE];

uint32_t QMemKeyOf(const char* sourceName, int32_t line) {
    const uintptr_t pick = (reinterpret_cast<uintptr_t>(sourceName) + static_cast<uint32_t>(line)) * 0x9E3779B1u;
    QMEMKEYCACHE& cache = t_keyCache[(pick >> 16) % QMEM_KEY_CACHE_SIZE];
    const uint32_t first4 = FirstFour(sourceName);
    if (cache.name == sourceName && cache.line == line && cache.key &&
        !g_qmem.keyCacheDisabled.load(std::memory_order_relaxed)) {
        if (cache.first4 == first4) return cache.key;
        // The caller rewrote the buffer behind a cached name pointer: from
        // now on no pointer can be trusted to name what it named before.
        g_qmem.keyCacheDisabled.store(true, std::memory_order_relaxed);
    }
    uint32_t key = (sourceName ? QMemNameHash(sourceName, static_cast<uint32_t>(line)) : 0) & 0x7FFFFFFFu;
    if (!key) key = 1;
    cache = {sourceName, line, first4, key};
    return key;
}

int QMemCheckBlock(void* ptr) {
    if (!ptr) {
        QErrSetLastError(QUARRY_ERROR_NULL_POINTER);
        return 0;
    }
    // The pointer may be anything: read the header bytes one field at a time,
    // without assuming its alignment.
    const uint8_t* p = static_cast<const uint8_t*>(ptr);
    uint16_t signature;
    memcpy(&signature, p - 2, sizeof signature);
    if (signature != BLOCK_SIGNATURE) {
        QErrSetLastError(QUARRY_ERROR_INVALID_BLOCK);
        return 0;
    }
    const uint8_t flags = QMemLoadFlags(p - 5);
    if (flags & BF_FREE) {
        QErrSetLastError(QUARRY_ERROR_BLOCK_NOT_ALLOCATED);
        return 0;
    }
    if (flags & BF_GUARD) {
        uint16_t size, guard;
        memcpy(&size, p - 8, sizeof size);
        memcpy(&guard, p + size - p[-6] - 10, sizeof guard);
        if (guard != GUARD_WORD) QErrSetLastError(QUARRY_ERROR_BLOCK_CORRUPTED);
    }
    return 1;
}

void* QMemHeapAlloc(HEAPREC* heap, uint32_t flags, uint32_t size) {
    HeapTag tag;
    if (size >= QMEM_SIZE_LIMIT) {
        CopyTag(heap, &tag);
        QMemUnlock(heap->bucket);
        QErrFatal(ERROR_NOT_ENOUGH_MEMORY, tag.name, tag.line);
    }
    const uint32_t blockFlags =
        ((flags & QMEM_NOLEAKREPORT) ? BF_NOLEAKREPORT : 0u) | ((flags & QMEM_PERMANENT) ? BF_PERMANENT : 0u);
    void* user = nullptr;
    HEAPREC* served = heap;
    const QMEMTAKE result = QMemTakeBlock(heap, size, blockFlags, &user, &served);
    if (result != QMEM_TAKE_OK) {
        CopyTag(heap, &tag);
        const char* name = tag.name;
        int32_t line = tag.line;
        if (result == QMEM_TAKE_REFUSED && !name[0]) {
            name = "QMemHeapAlloc()";
            line = QERR_KIND_FUNCTION;
        }
        QMemUnlock(heap->bucket);
        QErrFatal(ERROR_NOT_ENOUGH_MEMORY, name, line);
    }
    if (flags & QMEM_ZEROINIT) memset(user, 0, size);
    return user;
}

void* QMemAlloc(uint32_t size, const char* sourceName, int32_t line, uint32_t flags) {
    QMemInitialize();
    const uint32_t key = QMemKeyOf(sourceName, line);
    const uint32_t bucket = key & 0xFFu;
    QMemLock(bucket);
    HEAPREC* heap = QMemAt<HEAPREC>(g_qmem.buckets[bucket].heaps);
    while (heap && heap->key != key) heap = QMemAt<HEAPREC>(heap->next);
    if (!heap) {
        heap = QMemCreateHeap(sourceName, line, key, bucket, QMEM_FIRST_STEP, QMEM_FIRST_COMMIT, QMEM_FIRST_RESERVE);
        if (!heap) {
            QMemUnlock(bucket);
            QErrFatal(ERROR_NOT_ENOUGH_MEMORY, sourceName, line);
        }
    }
    void* user = QMemHeapAlloc(heap, flags, size);
    QMemUnlock(bucket);
    const QMEMADDR emptied = g_qmem.lastEmptied.load(std::memory_order_relaxed);
    if (emptied && emptied != QMemAddr(heap)) QMemReleaseEmptyHeaps();
    return user;
}

int QMemFree(void* ptr, const char*, int32_t, uint32_t) {
    QMemInitialize();
    if (!QMemCheckBlock(ptr)) return 0;
    BLOCKHDR* header = QMemOwningHeader(ptr);
    HEAPREC* heap = QMemHeapOf(header);
    // The free reads and marks the block after this one, which is rarely in
    // the cache yet: its line comes in while the lock is taken.
    __builtin_prefetch(reinterpret_cast<uint8_t*>(header) + header->size, 1);
    const uint32_t bucket = heap->bucket;
    QMemLock(bucket);
    QMemFreeBlock(heap, header);
    QMemUnlock(bucket);
    return 1;
}

void* QMemReAlloc(void* ptr, uint32_t size, const char* sourceName, int32_t line, uint32_t flags) {
    QMemInitialize();
    if (!ptr || !QMemCheckBlock(ptr)) return QMemAlloc(size, sourceName, line, flags);
    BLOCKHDR* header = QMemOwningHeader(ptr);
    HEAPREC* heap = QMemHeapOf(header);
    const uint32_t bucket = heap->bucket;
    QMemLock(bucket);
    const uint32_t old = QMemUserSize(header);
    void* result = nullptr;
    if (!(header->flags & BF_LARGE)) {
        if (size < old) {
            QMemShrinkInPlace(heap, header, old, size);
            result = ptr;
        } else if (size > old && QMemGrowInPlace(heap, header, old, size)) {
            result = ptr;
        }
    }
    if (!result) {
        if (flags & QMEM_NOMOVE) {
            QMemUnlock(bucket);
            return nullptr;
        }
        // The new block comes from the old block's heap, whatever tag was
        // passed, and carries none of the old block's caller flags.
        result = QMemHeapAlloc(heap, 0, size);
        if (old && size) memcpy(result, ptr, old < size ? old : size);
        QMemFreeBlock(heap, header);
    }
    if (size > old && (flags & QMEM_ZEROINIT)) memset(static_cast<uint8_t*>(result) + old, 0, size - old);
    QMemUnlock(bucket);
    return result;
}
