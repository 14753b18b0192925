// Heaps and large blocks: what a heap does with the requests that the
// allocation interface sends it. Every function here runs with the bucket lock
// of its heap held, except the release of empty heaps, which takes the locks
// itself.
//
// A heap is one reservation, committed in steps as it fills. Blocks are carved
// end to end from `firstBlock`; `top` is where the next one is carved. Freed
// blocks go on nine lists by size class (min(size >> 5, 8): 32-byte steps below
// 256, then one list for everything larger) and are reused best-fit from the
// first non-empty list at or above the wanted class; when that list has no fit,
// from the first list above it that has one, before the heap grows. Free
// neighbours are merged lazily, once enough frees have left them side by side:
// when the wanted class is empty, or when no list has a fit. A free block that
// ends at `top` goes straight back to the uncarved part.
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

void PushFree(HEAPREC* heap, BLOCKHDR* block) {
    const uint32_t c = QMemClassOf(block->size);
    block->link = heap->freeLists[c];
    heap->freeLists[c] = QMemAddr(block);
    if (block->size > heap->freeBound[c]) heap->freeBound[c] = block->size;
}

void ClearFreeLists(HEAPREC* heap) {
    for (uint32_t c = 0; c < QMEM_CLASS_COUNT; ++c) {
        heap->freeLists[c] = 0;
        heap->freeBound[c] = 0;
    }
}

// Best fit within list c, stopping early once a block fits within a threshold
// that loosens with each better candidate. Null when the list holds no block
// large enough.
BLOCKHDR* WalkList(HEAPREC* heap, uint32_t c, uint32_t need, QMEMADDR** chosenLink) {
    if (heap->freeBound[c] < need) return nullptr;
    BLOCKHDR* chosen = nullptr;
    uint32_t best = 0x7FFFFFFFu, threshold = 16, largest = 0;
    for (QMEMADDR* link = &heap->freeLists[c]; *link; link = &BlockAt(*link)->link) {
        BLOCKHDR* candidate = BlockAt(*link);
        const uint32_t excess = static_cast<uint32_t>(candidate->size) - need;
        if (candidate->size > largest) largest = candidate->size;
        if (excess < best) {
            chosen = candidate;
            *chosenLink = link;
            best = excess;
            if (excess < threshold) break;
            threshold += 4;
        }
    }
    // A walk that found nothing has seen every block of the list.
    if (!chosen) heap->freeBound[c] = static_cast<uint16_t>(largest);
    return chosen;
}

struct SplitResult {
    uint32_t size;    // the block's size afterwards
    uint32_t padAdd;  // slack the block keeps beyond the requested size
};

// Cuts a block of S bytes down to N. At `top` the rest goes back to the
// uncarved part; a rest of 16 bytes or more becomes a free block; a smaller
// rest stays with the block as pad.
SplitResult Split(HEAPREC* heap, BLOCKHDR* block, uint32_t S, uint32_t N) {
    BLOCKHDR* next = reinterpret_cast<BLOCKHDR*>(Bytes(block) + S);
    if (QMemAddr(next) == heap->top) {
        heap->top = QMemAddr(block) + N;
        return {N, 0};
    }
    const uint32_t E = S - N;
    if (E >= 16) {
        BLOCKHDR* rest = reinterpret_cast<BLOCKHDR*>(Bytes(block) + N);
        rest->size = static_cast<uint16_t>(E);
        rest->pad = 0;
        rest->flags = BF_FREE;
        PushFree(heap, rest);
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
    heap->mergeHint = 0;
    heap->commitStep = commitStep;
    heap->committed = commit;
    heap->reserved = reserve;
    heap->largeBytes = 0;
    ClearFreeLists(heap);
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
    const uint32_t wanted = QMemClassOf(need);
    if (heap->mergeHint >= 4 && !heap->freeLists[wanted]) QMemMerge(heap);
    uint32_t c = wanted;
    while (c < QMEM_CLASS_COUNT - 1 && !heap->freeLists[c]) ++c;
    QMEMADDR* chosenLink = nullptr;
    BLOCKHDR* chosen = WalkList(heap, c, need, &chosenLink);
    // Before the heap grows, every list from the wanted class up is searched,
    // and then, when enough frees have left free neighbours, once more after
    // merging them. Searching only the first non-empty list, and merging only
    // when the wanted class is empty, lets the heap grow without bound under a
    // steady load: the lists always hold a few blocks too small for most
    // requests, so neither the larger blocks above them nor merging are ever
    // reached.
    for (uint32_t pass = 0; !chosen && pass < 2; ++pass) {
        if (pass == 1) {
            if (heap->mergeHint < 4) break;
            QMemMerge(heap);
        }
        for (c = wanted; !chosen && c < QMEM_CLASS_COUNT; ++c)
            if (heap->freeLists[c]) chosen = WalkList(heap, c, need, &chosenLink);
    }
    BLOCKHDR* block;
    uint32_t size, padAdd = 0, prevFree;
    if (chosen) {
        *chosenLink = chosen->link;
        BLOCKHDR* after = QMemNextBlock(chosen);
        if (heap->mergeHint > 0 &&
            ((chosen->flags & BF_PREVFREE) || (QMemAddr(after) != heap->top && (after->flags & BF_FREE))))
            --heap->mergeHint;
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
    block->pad = 0;
    block->flags = static_cast<uint8_t>((block->flags & BF_PREVFREE) | BF_FREE);
    BLOCKHDR* next = QMemNextBlock(block);
    if (QMemAddr(next) == heap->top) {
        block->link = 0;
        heap->top = QMemAddr(block);
    } else {
        QMemSetPrevFree(next);
        PushFree(heap, block);
        if ((block->flags & BF_PREVFREE) || (next->flags & BF_FREE)) ++heap->mergeHint;
    }
    if (heap->blockCount == 0) {
        heap->top = heap->firstBlock;
        ClearFreeLists(heap);
        heap->mergeHint = 0;
        g_qmem.lastEmptied.store(QMemAddr(heap), std::memory_order_relaxed);
        g_qmem.buckets[heap->bucket].holdsEmpty.store(1, std::memory_order_relaxed);
    }
}

void QMemMerge(HEAPREC* heap) {
    // Runs of free blocks become one block each (while the size fits in 16
    // bits) and are appended at the tails of the lists, which thus come out in
    // address order.
    QMEMADDR tails[QMEM_CLASS_COUNT] = {};
    ClearFreeLists(heap);
    auto close = [&](BLOCKHDR* run) {
        const uint32_t c = QMemClassOf(run->size);
        run->link = 0;
        if (run->size > heap->freeBound[c]) heap->freeBound[c] = run->size;
        if (tails[c])
            BlockAt(tails[c])->link = QMemAddr(run);
        else
            heap->freeLists[c] = QMemAddr(run);
        tails[c] = QMemAddr(run);
    };
    BLOCKHDR* run = nullptr;
    uint32_t runSize = 0;
    for (QMEMADDR at = heap->firstBlock; at < heap->top;) {
        BLOCKHDR* block = BlockAt(at);
        const uint32_t size = block->size;
        if (block->flags & BF_FREE) {
            block->link = 0;
            if (run && runSize + size <= 0xFFFF) {
                runSize += size;
                run->size = static_cast<uint16_t>(runSize);
            } else {
                if (run) close(run);
                run = block;
                runSize = size;
            }
        } else if (run) {
            close(run);
            run = nullptr;
        }
        at += size;
    }
    if (run) close(run);
    heap->mergeHint = 0;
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
        heap->top = QMemAddr(block) + sz.size;
    }
    const SplitResult split = Split(heap, block, S + added, sz.size);
    block->size = static_cast<uint16_t>(split.size);
    BLOCKHDR* following = QMemNextBlock(block);
    if (QMemAddr(following) != heap->top) QMemClearPrevFree(following);
    // The absorbed blocks are still on their lists: rebuilding them drops them.
    QMemMerge(heap);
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
