// Heaps and large blocks: what a heap does with the requests that the
// allocation interface sends it. Every function here runs with the bucket lock
// of its heap held, except the release of empty heaps, which takes the locks
// itself.
//
// A heap is one reservation, committed in steps as it fills. Blocks are carved
// end to end from `firstBlock`; `top` is where the next one is carved. A freed
// block is merged at once with its free neighbours (while the sum fits the
// 16-bit size) and goes into its bin (HEAPREC), or, when it ends at `top`, back
// to the uncarved part. A request takes the best fit: the smallest free block
// that serves it, found in its own bin or else in the next bin that holds
// blocks; only when no free block serves it is it carved at `top`.
//
// Requests too large for a 16-bit block size, and every request under "Protect
// Memory", get a region of their own: a 16-byte LARGEHDR and the user data,
// represented in the heap by a 16-byte proxy block whose 4 user bytes hold the
// user data's address.
#include "QMem/QMemInternal.h"

#include <string.h>

namespace {

std::atomic<uint32_t> g_refuseSkip{0};
std::atomic<uint32_t> g_refuseCount{0};

// The first block starts at least 3 bytes past the name's NUL, on a multiple
// of 4; on a 64-bit host on a multiple of 8, so that user data, 8 bytes into
// each block and blocks being multiples of 8, can hold pointers.
constexpr uint32_t kFirstBlockAlign = sizeof(void*) > 4 ? 8 : 4;

uint8_t* Bytes(void* p) { return static_cast<uint8_t*>(p); }
BLOCKHDR* BlockAt(QMEMADDR address) { return QMemAt<BLOCKHDR>(address); }
uintptr_t BaseOf(const HEAPREC* heap) { return reinterpret_cast<uintptr_t>(heap); }

// The guard word stands right after the user bytes, at any alignment.
void WriteGuard(BLOCKHDR* block) {
    const uint16_t guard = GUARD_WORD;
    memcpy(Bytes(block) + block->size - block->pad - 2, &guard, sizeof guard);
}

uint32_t Load32(const void* at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}
void Store32(void* at, uint32_t value) { memcpy(at, &value, sizeof value); }

// A free block links to the next block of its bin in bytes 4 to 7 of its
// header (0 ends the bin). One of 16 bytes or more also keeps the previous
// block of its bin in bytes 8 to 11 (0 at the head) and its size in its last 4
// bytes, where the block after it finds it when that one is freed. A free block
// of 8 bytes (a freed request of 0 bytes) has room for neither: its bin is
// searched to unlink it, and the block after it reads its link where a larger
// block keeps its size. A link is 0 or an address in a heap (64 KB or more),
// a size lies between 16 and 0xFFF8: the two never read alike.
uint32_t PrevLinkOf(BLOCKHDR* block) { return Load32(Bytes(block) + 8); }
void SetPrevLink(BLOCKHDR* block, QMEMADDR prev) { Store32(Bytes(block) + 8, prev); }

BLOCKHDR* FreeBlockBefore(BLOCKHDR* block) {
    const uint32_t tail = Load32(Bytes(block) - 4);
    const uint32_t size = tail - 16u <= QMEM_FREE_LIMIT - 16u ? tail : 8u;
    return reinterpret_cast<BLOCKHDR*>(Bytes(block) - size);
}

bool BinHolds(const HEAPREC* heap, uint32_t bin) { return (heap->binMap[bin >> 5] >> (bin & 31)) & 1u; }

void Push(HEAPREC* heap, BLOCKHDR* block) {
    const uint32_t size = block->size, bin = QMemBinOf(size);
    const QMEMADDR at = QMemAddr(block);
    const QMEMADDR next = BinHolds(heap, bin) ? heap->bins[bin] : 0;
    heap->binMap[bin >> 5] |= 1u << (bin & 31);
    if (size == 8) {
        block->link = next;
        heap->bins[bin] = at;
        return;
    }
    Store32(Bytes(block) + size - 4, size);
    block->link = next;
    SetPrevLink(block, 0);
    heap->bins[bin] = at;
    if (next) SetPrevLink(BlockAt(next), at);
}

void Unlink(HEAPREC* heap, BLOCKHDR* block) {
    const uint32_t bin = QMemBinOf(block->size);
    if (block->size == 8) {
        QMEMADDR* link = &heap->bins[bin];
        while (*link != QMemAddr(block)) link = &BlockAt(*link)->link;
        *link = block->link;
    } else {
        const QMEMADDR prev = PrevLinkOf(block), next = block->link;
        if (prev)
            BlockAt(prev)->link = next;
        else
            heap->bins[bin] = next;
        if (next) SetPrevLink(BlockAt(next), prev);
    }
    if (!heap->bins[bin]) heap->binMap[bin >> 5] &= ~(1u << (bin & 31));
}

void ClearBins(HEAPREC* heap) { heap->binMap[0] = heap->binMap[1] = 0; }

// The smallest size each bin can hold.
constexpr struct BinFloors {
    uint16_t size[QMEM_BIN_COUNT] = {};
    constexpr BinFloors() {
        for (uint32_t n = QMEM_FREE_LIMIT; n >= 8; n -= 8) size[QMemBinOf(n)] = static_cast<uint16_t>(n);
    }
} kBinFloors;

// The smallest block of a bin of ranges that serves `need`, or null. The walk
// ends early at a block of the smallest size that could serve.
BLOCKHDR* SmallestInBin(HEAPREC* heap, uint32_t bin, uint32_t need) {
    const uint32_t floor = need > kBinFloors.size[bin] ? need : kBinFloors.size[bin];
    BLOCKHDR* best = nullptr;
    for (QMEMADDR at = heap->bins[bin]; at; at = BlockAt(at)->link) {
        BLOCKHDR* block = BlockAt(at);
        if (block->size >= need && (!best || block->size < best->size)) {
            best = block;
            if (block->size == floor) break;
        }
    }
    return best;
}

// The best fit for a block of `need` bytes, or null when no free block serves
// it: from its own bin, else the smallest block of the next bin that holds one.
BLOCKHDR* FindFit(HEAPREC* heap, uint32_t need) {
    if (!(heap->binMap[0] | heap->binMap[1])) return nullptr;
    uint32_t bin = QMemBinOf(need);
    if (BinHolds(heap, bin)) {
        if (QMemBinIsExact(bin)) return BlockAt(heap->bins[bin]);
        if (BLOCKHDR* fit = SmallestInBin(heap, bin, need)) return fit;
    }
    ++bin;
    for (uint32_t word = bin >> 5; word < 2; ++word) {
        uint32_t bits = heap->binMap[word];
        if (word == bin >> 5) bits &= ~0u << (bin & 31);
        if (!bits) continue;
        const uint32_t found = word * 32 + static_cast<uint32_t>(__builtin_ctz(bits));
        return QMemBinIsExact(found) ? BlockAt(heap->bins[found]) : SmallestInBin(heap, found, need);
    }
    return nullptr;
}

// The `size` bytes at `block`, whose header already says BF_FREE and whether
// the block before it is free, become a free block: merged with a free block
// before and after it while the sum stays within the 16-bit size, then put in
// its bin, or given back to the uncarved part when it ends at `top`.
void Release(HEAPREC* heap, BLOCKHDR* block, uint32_t size) {
    uint32_t prevFree = block->flags & BF_PREVFREE;
    if (prevFree) {
        BLOCKHDR* before = FreeBlockBefore(block);
        if (before->size + size <= QMEM_FREE_LIMIT) {
            Unlink(heap, before);
            size += before->size;
            prevFree = before->flags & BF_PREVFREE;
            block = before;
        }
    }
    BLOCKHDR* next = reinterpret_cast<BLOCKHDR*>(Bytes(block) + size);
    if (QMemAddr(next) == heap->top) {
        // Free blocks before it that were too large to merge go back as well.
        while (prevFree) {
            BLOCKHDR* before = FreeBlockBefore(block);
            Unlink(heap, before);
            prevFree = before->flags & BF_PREVFREE;
            block = before;
        }
        block->link = 0;
        heap->top = QMemAddr(block);
        return;
    }
    if ((next->flags & BF_FREE) && size + next->size <= QMEM_FREE_LIMIT) {
        Unlink(heap, next);
        size += next->size;
        next = reinterpret_cast<BLOCKHDR*>(Bytes(block) + size);
    }
    block->size = static_cast<uint16_t>(size);
    block->pad = 0;
    block->flags = static_cast<uint8_t>(BF_FREE | prevFree);
    QMemSetPrevFree(next);
    Push(heap, block);
}

struct SplitResult {
    uint32_t size;    // the block's size afterwards
    uint32_t padAdd;  // slack the block keeps beyond the requested size
};

// Cuts a block of S bytes, taken out of its bin or allocated, down to N. At
// `top` the rest goes back to the uncarved part; a rest of 16 bytes or more
// becomes a free block; a smaller rest stays with the block as pad.
SplitResult Split(HEAPREC* heap, BLOCKHDR* block, uint32_t S, uint32_t N) {
    BLOCKHDR* next = reinterpret_cast<BLOCKHDR*>(Bytes(block) + S);
    if (QMemAddr(next) == heap->top) {
        heap->top = QMemAddr(block) + N;
        return {N, 0};
    }
    const uint32_t E = S - N;
    if (E >= 16) {
        BLOCKHDR* rest = reinterpret_cast<BLOCKHDR*>(Bytes(block) + N);
        rest->flags = BF_FREE;
        Release(heap, rest, E);
        return {N, 0};
    }
    QMemClearPrevFree(next);
    return {S, E};
}

// Commits up to the end offset `end` (which lies within the reservation), in
// multiples of the heap's commit step.
bool CommitMore(HEAPREC* heap, uint64_t end) {
    if (end <= heap->committed) return true;
    uint64_t grow = end - heap->committed;
    grow = (grow + heap->commitStep - 1) / heap->commitStep * heap->commitStep;
    if (grow > heap->reserved - heap->committed) grow = heap->reserved - heap->committed;
    if (!QMemVirtualAlloc(Bytes(heap) + heap->committed, static_cast<SIZE_T>(grow), MEM_COMMIT, PAGE_READWRITE))
        return false;
    heap->committed += static_cast<uint32_t>(grow);
    return true;
}

// The header flags of a block resized in place: its own, with the guard word
// as the new size wants it.
void RewriteHeader(BLOCKHDR* block, uint32_t size, uint32_t pad, bool guard) {
    block->size = static_cast<uint16_t>(size);
    block->pad = static_cast<uint8_t>(pad);
    block->flags = static_cast<uint8_t>((block->flags & ~BF_GUARD) | (guard ? BF_GUARD : 0u));
    if (guard) WriteGuard(block);
}

// The region of a large block: LARGEHDR and user data, placed by the settings.
// Fills the proxy's 4 user bytes; false when the system refuses the memory.
bool TakeLargeRegion(HEAPREC* heap, BLOCKHDR* proxy, uint32_t n, void** user) {
    uint8_t* proxyUser = reinterpret_cast<uint8_t*>(proxy + 1);
    const QMEMADDR none = 0;
    memcpy(proxyUser, &none, sizeof none);
    const uint64_t P = QMemPageSize();
    const uint64_t T = static_cast<uint64_t>(n) + sizeof(LARGEHDR);
    uint64_t g = 0;
    void* region;
    if (g_qmem.protectMemory) {
        // The user data ends exactly at a page end; the next page stays
        // reserved and inaccessible, so a write past the end faults at once.
        g = (P - T % P) % P;
        region = QMemVirtualAlloc(nullptr, static_cast<SIZE_T>(T + g + 4), MEM_RESERVE, PAGE_NOACCESS);
        if (region && !QMemVirtualAlloc(region, static_cast<SIZE_T>(T + g), MEM_COMMIT, PAGE_READWRITE)) {
            VirtualFree(region, 0, MEM_RELEASE);
            region = nullptr;
        }
    } else {
        // Under "Debug Memory" the user data ends 0 to 3 bytes before the end
        // of its last page, keeping 4-byte alignment.
        if (g_qmem.debugMemory && T % P) g = (P - T % P) & ~uint64_t(3);
        region = QMemVirtualAlloc(nullptr, static_cast<SIZE_T>(T + g), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }
    if (region && !QMemFitsAddr(region, T + g + P)) {
        VirtualFree(region, 0, MEM_RELEASE);
        region = nullptr;
    }
    if (!region) return false;
    // Under "Protect Memory" the header has any alignment: it is written whole.
    LARGEHDR large;
    large.userSize = n;
    large.proxy = QMemAddr(proxy);
    large.tail.size = static_cast<uint16_t>((static_cast<uint64_t>(n) + 0xFFFF) >> 16);
    large.tail.pad = 0;
    large.tail.flags = BF_LARGE | BF_INDIRECT;
    large.tail.signatureDword = heap->signatureDword;
    uint8_t* at = Bytes(region) + g;
    memcpy(at, &large, sizeof large);
    const QMEMADDR data = QMemAddr(at + sizeof large);
    memcpy(proxyUser, &data, sizeof data);
    heap->largeBytes += n;
    *user = at + sizeof large;
    return true;
}

}  // namespace

LPVOID QMemVirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    if (g_refuseCount.load(std::memory_order_relaxed)) {
        if (g_refuseSkip.load(std::memory_order_relaxed)) {
            g_refuseSkip.fetch_sub(1, std::memory_order_relaxed);
        } else {
            g_refuseCount.fetch_sub(1, std::memory_order_relaxed);
            SetLastError(8);  // ERROR_NOT_ENOUGH_MEMORY
            return nullptr;
        }
    }
    return VirtualAlloc(address, size, allocationType, protect);
}

void QMemTestRefuseMemory(uint32_t skip, uint32_t refuse) {
    g_refuseCount.store(0, std::memory_order_relaxed);
    g_refuseSkip.store(skip, std::memory_order_relaxed);
    g_refuseCount.store(refuse, std::memory_order_relaxed);
}

uint32_t QMemPageSize(void) {
    uint32_t p = g_qmem.pageSize.load(std::memory_order_relaxed);
    if (!p) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        p = 1;
        while (p < info.dwPageSize) p <<= 1;
        g_qmem.pageSize.store(p, std::memory_order_relaxed);
    }
    return p;
}

HEAPREC* QMemCreateHeap(const char* name, int32_t line, uint32_t key, uint32_t bucket, uint32_t commitStep,
                        uint32_t commit, uint32_t reserve) {
    void* base = QMemVirtualAlloc(nullptr, reserve, MEM_RESERVE, PAGE_NOACCESS);
    if (!base) return nullptr;
    // The headers keep the base >> 16 in 16 bits: it must be 64 KB-aligned and
    // the whole heap below 4 GB.
    if ((reinterpret_cast<uintptr_t>(base) & 0xFFFF) != 0 || !QMemFitsAddr(base, reserve) ||
        !QMemVirtualAlloc(base, commit, MEM_COMMIT, PAGE_READWRITE)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    HEAPREC* heap = static_cast<HEAPREC*>(base);
    heap->next = 0;
    heap->key = key;
    heap->bucket = bucket;
    heap->signatureDword = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base) >> 16) | (BLOCK_SIGNATURE << 16);
    heap->current = 1;
    heap->blockCount = 0;
    heap->userBytes = 0;
    heap->commitStep = commitStep;
    heap->committed = commit;
    heap->reserved = reserve;
    heap->largeBytes = 0;
    ClearBins(heap);
    heap->line = line;
    uint32_t length = 0;
    if (name) {
        while (length < QMEM_NAME_SIZE - 1 && name[length]) {
            heap->name[length] = name[length];
            ++length;
        }
    }
    heap->name[length] = 0;
    const uint32_t nameEnd = static_cast<uint32_t>(offsetof(HEAPREC, name)) + length + 1;
    const uint32_t first = (nameEnd + 3 + kFirstBlockAlign - 1) & ~(kFirstBlockAlign - 1);
    heap->firstBlock = heap->top = QMemAddr(base) + first;

    // Heaps of one key stand together, newest first.
    QMEMADDR* link = &g_qmem.buckets[bucket].heaps;
    while (*link && QMemAt<HEAPREC>(*link)->key != key) link = &QMemAt<HEAPREC>(*link)->next;
    heap->next = *link;
    *link = QMemAddr(heap);
    return heap;
}

void QMemReleaseHeap(HEAPREC* heap) { VirtualFree(heap, 0, MEM_RELEASE); }

QMEMTAKE QMemTakeBlock(HEAPREC* heap, uint32_t n, uint32_t blockFlags, void** user, HEAPREC** served) {
    const QMEMSIZING sz = QMemSizeOf(n);
    const uint32_t need = sz.size;
    BLOCKHDR* chosen = FindFit(heap, need);
    BLOCKHDR* block;
    uint32_t size, padAdd = 0, prevFree;
    if (chosen) {
        Unlink(heap, chosen);
        prevFree = chosen->flags & BF_PREVFREE;
        const SplitResult split = Split(heap, chosen, chosen->size, need);
        block = chosen;
        size = split.size;
        padAdd = split.padAdd;
    } else {
        if (static_cast<uint64_t>(heap->top) + need > BaseOf(heap) + heap->reserved) {
            const uint32_t reserve = heap->reserved < QMEM_SUCCESSOR_CAP ? heap->reserved * 2 : heap->reserved;
            HEAPREC* successor =
                QMemCreateHeap(heap->name, heap->line, heap->key, heap->bucket, reserve / 8, reserve / 8, reserve);
            if (!successor) return QMEM_TAKE_NO_HEAP;
            heap->current = 0;
            heap = successor;
        }
        const uint64_t end = static_cast<uint64_t>(heap->top) + need - BaseOf(heap);
        if (end > heap->committed && !CommitMore(heap, end)) return QMEM_TAKE_REFUSED;
        block = BlockAt(heap->top);
        heap->top += need;
        size = need;
        prevFree = 0;
    }

    ++heap->blockCount;
    heap->userBytes += n;
    block->size = static_cast<uint16_t>(size);
    block->pad = static_cast<uint8_t>(sz.pad + padAdd);
    block->flags =
        static_cast<uint8_t>(prevFree | (sz.large ? BF_LARGE : 0u) | (sz.guard ? BF_GUARD : 0u) | blockFlags);
    block->signatureDword = heap->signatureDword;
    if (sz.guard) WriteGuard(block);
    *served = heap;
    if (!sz.large) {
        *user = block + 1;
        return QMEM_TAKE_OK;
    }
    if (!TakeLargeRegion(heap, block, n, user)) {
        QMemFreeBlock(heap, block);
        heap->userBytes -= n;  // the proxy held no region to tell its size
        return QMEM_TAKE_REFUSED;
    }
    return QMEM_TAKE_OK;
}

void QMemFreeBlock(HEAPREC* heap, BLOCKHDR* block) {
    uint32_t userSize = 0;
    if (block->flags & BF_LARGE) {
        QMEMADDR data;
        memcpy(&data, block + 1, sizeof data);
        if (data) {
            userSize = QMemUserSize(block);
            const QMEMADDR region = (data - static_cast<QMEMADDR>(sizeof(LARGEHDR))) & ~(QMemPageSize() - 1);
            VirtualFree(QMemAt<void>(region), 0, MEM_RELEASE);
            heap->largeBytes -= userSize;
        }
    } else {
        userSize = QMemUserSize(block);
    }
    --heap->blockCount;
    heap->userBytes -= userSize;
    // A second free of the block meets BF_FREE and a broken signature.
    block->pad = 0;
    block->flags = static_cast<uint8_t>((block->flags & BF_PREVFREE) | BF_FREE);
    block->link = 0;
    if (heap->blockCount == 0) {
        heap->top = heap->firstBlock;
        ClearBins(heap);
        g_qmem.lastEmptied.store(QMemAddr(heap), std::memory_order_relaxed);
        g_qmem.buckets[heap->bucket].holdsEmpty.store(1, std::memory_order_relaxed);
        return;
    }
    Release(heap, block, block->size);
}

void QMemShrinkInPlace(HEAPREC* heap, BLOCKHDR* block, uint32_t oldSize, uint32_t newSize) {
    QMEMSIZING sz = QMemSmallSizeOf(newSize);
    if (sz.size > block->size) {
        // Only a block made without a guard word, kept by a permanent block
        // across a restart with "Debug Memory" on, can get here: it stays without.
        sz.guard = false;
        sz.raw -= 2;
        sz.size = (sz.raw + 7) & ~7u;
        sz.pad = sz.size - sz.raw;
    }
    const SplitResult split = Split(heap, block, block->size, sz.size);
    RewriteHeader(block, split.size, sz.pad + split.padAdd, sz.guard);
    heap->userBytes -= oldSize - newSize;
}

bool QMemGrowInPlace(HEAPREC* heap, BLOCKHDR* block, uint32_t oldSize, uint32_t newSize) {
    const QMEMSIZING sz = QMemSizeOf(newSize);
    if (sz.large || sz.size > 0xFFFF) return false;
    const uint32_t S = block->size;
    if (sz.size <= S) {
        RewriteHeader(block, S, S - sz.raw, sz.guard);
        heap->userBytes += newSize - oldSize;
        return true;
    }

    // Gather the blocks behind it up to the size wanted; they must all be free.
    const uint32_t extra = sz.size - S;
    uint32_t gathered = 0;
    bool reachedTop = false;
    for (BLOCKHDR* next = QMemNextBlock(block); gathered < extra; next = QMemNextBlock(next)) {
        if (QMemAddr(next) == heap->top) {
            reachedTop = true;
            break;
        }
        if (!(next->flags & BF_FREE)) return false;
        gathered += next->size;
    }
    const uint32_t added = gathered > extra ? gathered : extra;
    if (S + added > 0xFFFF) return false;
    if (reachedTop && gathered < extra) {
        // The uncarved part supplies the rest.
        const uint64_t end = static_cast<uint64_t>(QMemAddr(block)) + sz.size - BaseOf(heap);
        if (end > heap->reserved) return false;
        if (end > heap->committed && !CommitMore(heap, end)) return false;
    }
    // The gathered blocks leave their bins and become part of this one.
    for (uint32_t taken = 0; taken < gathered;) {
        BLOCKHDR* next = reinterpret_cast<BLOCKHDR*>(Bytes(block) + S + taken);
        taken += next->size;
        Unlink(heap, next);
    }
    if (reachedTop && gathered < extra) heap->top = QMemAddr(block) + sz.size;
    const SplitResult split = Split(heap, block, S + added, sz.size);
    RewriteHeader(block, split.size, sz.pad + split.padAdd, sz.guard);
    heap->userBytes += newSize - oldSize;
    return true;
}

void QMemReleaseEmptyHeaps(void) {
    g_qmem.lastEmptied.store(0, std::memory_order_relaxed);
    for (uint32_t b = 0; b < QMEM_BUCKET_COUNT; ++b) {
        QMEMBUCKET& bucket = g_qmem.buckets[b];
        if (!bucket.holdsEmpty.load(std::memory_order_relaxed)) continue;
        QMemLock(b);
        bucket.holdsEmpty.store(0, std::memory_order_relaxed);
        for (QMEMADDR* link = &bucket.heaps; *link;) {
            HEAPREC* heap = QMemAt<HEAPREC>(*link);
            if (heap->blockCount == 0) {
                *link = heap->next;
                QMemReleaseHeap(heap);
            } else {
                link = &heap->next;
            }
        }
        QMemUnlock(b);
    }
}
