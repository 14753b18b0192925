// The memory manager's records and internal steps, shared by its units
// (QMemAlloc.cpp: interface, tags and checks; QMemHeap.cpp: heaps, blocks and
// large blocks; QMemShutdown.cpp: shutdown and leak report) and by the tests.
//
// Every block of memory lives in a heap: one reservation of address space that
// starts on a 64 KB boundary, with its HEAPREC at the start and blocks carved
// one after the other behind the record. Heaps serve one heap key each (a hash
// of the caller's source tag); 256 buckets, chosen by the key's low byte, each
// hold a list of heaps and one lock.
//
// Addresses inside heaps and large blocks are kept in 32 bits (QMEMADDR): the
// block header holds the heap base >> 16 in 16 bits, free-list links and
// large-block links are 32-bit words. On the 64-bit native target the platform
// layer places every reservation in the low 4 GB, so these fields mean there
// what they mean in the 32-bit program.
#pragma once

#include "Quarry.h"
#include "Platform.h"

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef uint32_t QMEMADDR;

#define BLOCK_SIGNATURE 0x6F6Du  // bytes 6D 6F at offset 6 of every block header
#define GUARD_WORD      0x12B1u  // bytes B1 12 right after the user bytes

// Block flags (byte 3 of a block header).
#define BF_GUARD        0x01u  // a guard word follows the user bytes
#define BF_FREE         0x02u  // the block is free
#define BF_LARGE        0x04u  // proxy of a large block: its 4 user bytes hold the large block's user address
#define BF_INDIRECT     0x08u  // only in a LARGEHDR: the owning header is found through `proxy`
#define BF_PREVFREE     0x10u  // the block before this one is free (a hint for merging)
#define BF_NOLEAKREPORT 0x40u
#define BF_PERMANENT    0x80u

#define QMEM_SMALL_LIMIT  65159u       // largest request served inside a heap (0xFE87)
#define QMEM_SIZE_LIMIT   0x80000000u  // requests of this size or more end the process
#define QMEM_BUCKET_COUNT 256u
#define QMEM_BIN_COUNT    56u
#define QMEM_FREE_LIMIT   0xFFF8u  // largest free block: neighbours merge only up to this size
// A heap keeps at most this much of its tag's name, NUL included (the tags of
// the system are far shorter). With the 288-byte record this keeps the largest
// guarded small block inside a first heap of 64 KB: 288 + 68 rounds to 360,
// and 360 + 65176 = 0x10000.
#define QMEM_NAME_SIZE    68u

#define QMEM_FIRST_RESERVE 0x10000u
#define QMEM_FIRST_COMMIT  0x1000u
#define QMEM_FIRST_STEP    0x1000u
#define QMEM_SUCCESSOR_CAP 0x10000000u  // successors double their reservation up to 256 MB

// Header of every heap block, right in front of its user data (8 bytes). A
// free block reuses bytes 4 to 7 as its free-list link.
struct BLOCKHDR {
    uint16_t size;  // whole block: header, user bytes, guard word and pad; a multiple of 8
    uint8_t pad;    // slack at the end, after the user bytes and the guard word
    uint8_t flags;  // BF_*
    union {
        struct {
            uint16_t heapHigh;   // heap base >> 16
            uint16_t signature;  // BLOCK_SIGNATURE
        } id;
        uint32_t signatureDword;  // the heap's signatureDword
        QMEMADDR link;            // free blocks: next block of the class list, 0 at the end
    };
};
static_assert(sizeof(BLOCKHDR) == 8, "block header layout");

// Header of a large block's user data (16 bytes). Its last 8 bytes have the
// shape of a BLOCKHDR, so every user pointer has its signature 2 bytes and its
// flags 5 bytes before it.
struct LARGEHDR {
    uint32_t userSize;  // requested size
    QMEMADDR proxy;     // header of the proxy block in the heap
    BLOCKHDR tail;      // size = (userSize + 0xFFFF) >> 16, pad 0, flags BF_LARGE | BF_INDIRECT
};
static_assert(sizeof(LARGEHDR) == 16, "large header layout");

// The record at the start of every heap. The same layout on both targets,
// with addresses as 32-bit words.
//
// Free blocks are kept in 56 bins by size (QMemBinOf): one bin per size up to
// 256 bytes, then bins of 32-byte ranges up to 512, of 64-byte ranges up to
// 1024, and 8 wider ones up to 0xFFF8. Every bin is a stack: a block of a bin
// of one size is taken from the head, one of a bin of ranges by a walk for the
// smallest that serves (which ends at the first block of the smallest size that
// could). Keeping those bins sorted instead would make every free walk them:
// freeing thousands of blocks in random order spent most of its time there. A
// bit of `binMap` is set exactly when its bin holds a block; a bin's head means
// nothing while its bit is clear.
struct HEAPREC {
    QMEMADDR next;            // next heap in the bucket's list
    uint32_t key;             // the 31-bit key served
    uint32_t bucket;          // key & 0xFF
    uint32_t signatureDword;  // bytes 4 to 7 of every header: (base >> 16) | (BLOCK_SIGNATURE << 16)
    uint32_t current;         // 1 until a successor for the same key has been created
    uint32_t blockCount;      // allocated blocks, large ones included
    uint32_t userBytes;       // sum of the requested sizes of the allocated blocks
    QMEMADDR firstBlock;
    QMEMADDR top;  // end of the carved part
    uint32_t commitStep;
    uint32_t committed;   // bytes committed from the base
    uint32_t reserved;    // bytes reserved from the base
    uint32_t largeBytes;  // sum of the requested sizes of the large blocks
    uint32_t binMap[2];   // bit b: bins[b] holds a block
    QMEMADDR bins[QMEM_BIN_COUNT];
    int32_t line;
    char name[QMEM_NAME_SIZE];  // the tag's name with its NUL; the first block follows it
};
static_assert(offsetof(HEAPREC, name) == 288, "heap record layout");

// Each bucket has a cache line of its own, so that threads working in
// different buckets do not share the lines of their locks.
struct alignas(64) QMEMBUCKET {
    CRITICAL_SECTION lock;
    QMEMADDR heaps;                   // list of the bucket's heaps, newest of each key first
    std::atomic<uint8_t> holdsEmpty;  // the bucket holds an empty heap
};

// One entry of a thread's key cache. Each thread keeps its own few entries,
// so that threads working with different tags never write a line that another
// reads.
struct QMEMKEYCACHE {
    const char* name;
    int32_t line;
    uint32_t first4;
    uint32_t key;  // 0: the entry was never filled
};
#define QMEM_KEY_CACHE_SIZE 8u

// Read by every call, written almost never: these share no line with anything
// that a call writes.
struct QMEMSTATE {
    std::atomic<int> initialized;
    int debugMemory;                    // "Debug Memory"
    int protectMemory;                  // "Protect Memory"
    int debugErrorOutput;               // "Debug Error Output"
    std::atomic<uint32_t> pageSize;     // P: the platform's page size rounded up to a power of two
    std::atomic<QMEMADDR> lastEmptied;  // heap that became empty since the last release
    // Set for good once a cached name buffer was seen rewritten; it turns off
    // every thread's cache.
    std::atomic<bool> keyCacheDisabled;
    alignas(64) QMEMBUCKET buckets[QMEM_BUCKET_COUNT];
};

extern constinit QMEMSTATE g_qmem;

// ---- addresses --------------------------------------------------------------
template <typename T>
inline T* QMemAt(QMEMADDR address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
inline QMEMADDR QMemAddr(const void* p) { return static_cast<QMEMADDR>(reinterpret_cast<uintptr_t>(p)); }
inline bool QMemFitsAddr(const void* p, uint64_t size) {
    return reinterpret_cast<uintptr_t>(p) + size <= 0xFFFFFFFFull;
}
inline BLOCKHDR* QMemNextBlock(BLOCKHDR* block) {
    return reinterpret_cast<BLOCKHDR*>(reinterpret_cast<uint8_t*>(block) + block->size);
}
inline HEAPREC* QMemHeapOf(const BLOCKHDR* header) {
    return QMemAt<HEAPREC>(static_cast<QMEMADDR>(header->id.heapHigh) << 16);
}
// The bin of a free block of `size` bytes (a multiple of 8, 8 to 0xFFF8).
constexpr uint32_t QMemBinOfSize(uint32_t size) {
    if (size <= 256) return (size >> 3) - 1;
    if (size <= 512) return 32 + ((size - 257) >> 5);
    if (size <= 1024) return 40 + ((size - 513) >> 6);
    if (size <= 2048) return 46 + ((size - 1) >> 9);
    if (size <= 4096) return 48 + ((size - 1) >> 10);
    return 40 + (31 - __builtin_clz(size - 1));  // 4097 to 8192: 52, ..., above 32768: 55
}
// The bins of the sizes up to 1024, looked up rather than computed: the sizes
// a heap sees most often would otherwise take a branch each that rarely
// predicts.
constexpr struct QMEMBINTABLE {
    uint8_t bin[128] = {};
    constexpr QMEMBINTABLE() {
        for (uint32_t i = 0; i < 128; ++i) bin[i] = static_cast<uint8_t>(QMemBinOfSize(8 * (i + 1)));
    }
} kQMemBinTable;
constexpr uint32_t QMemBinOf(uint32_t size) {
    return size <= 1024 ? kQMemBinTable.bin[(size >> 3) - 1] : QMemBinOfSize(size);
}
constexpr bool QMemBinIsExact(uint32_t bin) { return bin < 32; }

// The flags byte of an allocated block is read without a lock by the block
// check, while the owner of the block before it may set or clear the block's
// BF_PREVFREE under the bucket lock. Those accesses are atomic, but plain
// loads and stores, not locked read-modify-writes: every write of a header
// happens under its heap's bucket lock, so no two writes race, and a locked
// operation on a line that is rarely in the cache stalled every free.
inline uint8_t QMemLoadFlags(const void* flagsByte) {
    return __atomic_load_n(static_cast<const uint8_t*>(flagsByte), __ATOMIC_RELAXED);
}
inline void QMemSetPrevFree(BLOCKHDR* block) {
    __atomic_store_n(&block->flags, static_cast<uint8_t>(QMemLoadFlags(&block->flags) | BF_PREVFREE), __ATOMIC_RELAXED);
}
inline void QMemClearPrevFree(BLOCKHDR* block) {
    __atomic_store_n(&block->flags, static_cast<uint8_t>(QMemLoadFlags(&block->flags) & ~BF_PREVFREE),
                     __ATOMIC_RELAXED);
}

// ---- sizing -----------------------------------------------------------------
struct QMEMSIZING {
    bool large;     // served by a region of its own behind a proxy block
    bool guard;     // a guard word follows the user bytes
    uint32_t raw;   // header + payload (+ guard word)
    uint32_t size;  // raw rounded up to 8: the block's `size`
    uint32_t pad;   // size - raw
};
// As a new request of n bytes.
inline QMEMSIZING QMemSizeOf(uint32_t n) {
    QMEMSIZING s;
    s.large = g_qmem.protectMemory || n > QMEM_SMALL_LIMIT;
    s.guard = g_qmem.debugMemory && !s.large;
    s.raw = (s.large ? 4 : n) + 8 + (s.guard ? 2 : 0);
    s.size = (s.raw + 7) & ~7u;
    s.pad = s.size - s.raw;
    return s;
}
// As a block inside the heap, never large.
inline QMEMSIZING QMemSmallSizeOf(uint32_t n) {
    QMEMSIZING s;
    s.large = false;
    s.guard = g_qmem.debugMemory != 0;
    s.raw = n + 8 + (s.guard ? 2 : 0);
    s.size = (s.raw + 7) & ~7u;
    s.pad = s.size - s.raw;
    return s;
}

// ---- Allocation interface (QMemAlloc.cpp) -----------------------------------
void QMemInitialize(void);
uint32_t QMemNameHash(const char* name, uint32_t seed);
uint32_t QMemKeyOf(const char* sourceName, int32_t line);
// A block from `heap`, called with the heap's bucket lock held. Never returns
// null: on failure the lock is released and the process ends.
void* QMemHeapAlloc(HEAPREC* heap, uint32_t flags, uint32_t size);
// 1 when ptr is an allocated block of this manager (also with a damaged guard
// word, with QUARRY_ERROR_BLOCK_CORRUPTED set), 0 with the reason set.
int QMemCheckBlock(void* ptr);
inline BLOCKHDR* QMemOwningHeader(void* ptr) {
    uint8_t* p = static_cast<uint8_t*>(ptr);
    if (QMemLoadFlags(p - 5) & BF_INDIRECT) {
        QMEMADDR proxy;
        memcpy(&proxy, p - 12, sizeof proxy);
        return QMemAt<BLOCKHDR>(proxy);
    }
    return reinterpret_cast<BLOCKHDR*>(p - 8);
}
inline uint32_t QMemUserSize(const BLOCKHDR* header) {
    if (header->flags & BF_LARGE) {
        QMEMADDR user;
        memcpy(&user, header + 1, sizeof user);
        if (!user) return 0;
        uint32_t userSize;  // LARGEHDR.userSize, at any alignment
        memcpy(&userSize, QMemAt<uint8_t>(user - sizeof(LARGEHDR)), sizeof userSize);
        return userSize;
    }
    return header->size - header->pad - 8u - ((header->flags & BF_GUARD) ? 2u : 0u);
}
void QMemLock(uint32_t bucket);
void QMemUnlock(uint32_t bucket);

// ---- Heaps and large blocks (QMemHeap.cpp) ----------------------------------
uint32_t QMemPageSize(void);
// Null when the system refuses the reservation or its first commit.
HEAPREC* QMemCreateHeap(const char* name, int32_t line, uint32_t key, uint32_t bucket, uint32_t commitStep,
                        uint32_t commit, uint32_t reserve);
enum QMEMTAKE {
    QMEM_TAKE_OK = 0,
    QMEM_TAKE_REFUSED = 1,  // a commit or a large region was refused
    QMEM_TAKE_NO_HEAP = 2,  // the successor heap could not be created
};
// `blockFlags` are the caller's BF_NOLEAKREPORT / BF_PERMANENT. On success
// *user is the user pointer; *served is the heap that holds the block (a new
// successor of `heap` when it was full).
QMEMTAKE QMemTakeBlock(HEAPREC* heap, uint32_t n, uint32_t blockFlags, void** user, HEAPREC** served);
void QMemFreeBlock(HEAPREC* heap, BLOCKHDR* header);
void QMemShrinkInPlace(HEAPREC* heap, BLOCKHDR* header, uint32_t oldSize, uint32_t newSize);
bool QMemGrowInPlace(HEAPREC* heap, BLOCKHDR* header, uint32_t oldSize, uint32_t newSize);
void QMemReleaseHeap(HEAPREC* heap);
// Takes the bucket locks itself.
void QMemReleaseEmptyHeaps(void);

// The platform's VirtualAlloc, through the refusal seam below.
LPVOID QMemVirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);

// ---- Shutdown (QMemShutdown.cpp) --------------------------------------------
// Formats the leak line of a block of the tag (name, line) into `out` (200
// bytes): "Quarry Error : memory never released -- %s, %i\n", the name
// shortened so that the line always ends with its number and newline.
void QMemFormatLeakLine(char* out, uint32_t size, const char* name, int32_t line);
#define QMEM_LEAK_LINE_SIZE 200u

// ---- test seams ---------------------------------------------------------------
// After `skip` more successful calls, the platform refuses the next `refuse`
// virtual-memory requests of the manager (reservations and commits), as when
// address space or memory has run out. (0, 0) turns it off.
void QMemTestRefuseMemory(uint32_t skip, uint32_t refuse);
// Where leak lines go (OutputDebugStringA when null).
void QMemTestSetLeakOutput(void (*output)(const char* line));
