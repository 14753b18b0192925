// Helpers of the memory manager's tests: settings through the registry, a view
// of block headers and heaps, and a consistency check of every heap.
#pragma once

#include "QMem/QMemInternal.h"
#include "Quarry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qmemtest {

struct Settings {
    bool debugMemory = false;
    bool protectMemory = false;
    bool debugErrorOutput = false;
};

// Writes the three switches under "Internal" (only those that changed) and shuts
// the manager down, so that its next call reads them.
inline void ApplySettings(const Settings& s) {
    static Settings written;
    static bool any = false;
    struct Row {
        const char* name;
        bool want, had;
    } rows[] = {{"Debug Memory", s.debugMemory, written.debugMemory},
                {"Protect Memory", s.protectMemory, written.protectMemory},
                {"Debug Error Output", s.debugErrorOutput, written.debugErrorOutput}};
    for (const Row& r : rows)
        if (!any || r.want != r.had) {
            ASSERT_TRUE(QRegWriteValue("Internal", r.name, 0, r.want ? 1u : 0u)) << r.name;
        }
    written = s;
    any = true;
    QMemShutdown();
}

inline BLOCKHDR* HeaderOf(void* p) { return QMemOwningHeader(p); }
inline HEAPREC* HeapOf(void* p) { return QMemHeapOf(QMemOwningHeader(p)); }
inline uint32_t UserSizeOf(void* p) { return QMemUserSize(QMemOwningHeader(p)); }
inline uint8_t FlagsOf(const void* p) { return static_cast<const uint8_t*>(p)[-5]; }
inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline uint32_t PageSize() { return QMemPageSize(); }

inline std::vector<HEAPREC*> HeapsOfBucket(uint32_t bucket) {
    std::vector<HEAPREC*> heaps;
    for (QMEMADDR a = g_qmem.buckets[bucket].heaps; a; a = QMemAt<HEAPREC>(a)->next)
        heaps.push_back(QMemAt<HEAPREC>(a));
    return heaps;
}

inline std::vector<HEAPREC*> AllHeaps() {
    std::vector<HEAPREC*> heaps;
    if (!g_qmem.initialized.load()) return heaps;
    for (uint32_t b = 0; b < QMEM_BUCKET_COUNT; ++b)
        for (HEAPREC* h : HeapsOfBucket(b)) heaps.push_back(h);
    return heaps;
}

inline bool HeapListed(const HEAPREC* heap) {
    for (HEAPREC* h : AllHeaps())
        if (h == heap) return true;
    return false;
}

inline DWORD StateOf(const void* address) {
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(address, &info, sizeof info) != sizeof info) return 0;
    return info.State;
}

inline bool BinHolds(const HEAPREC* heap, uint32_t bin) { return (heap->binMap[bin >> 5] >> (bin & 31)) & 1u; }

// The free blocks of a heap's bins, bin by bin, each bin from its head.
inline std::vector<BLOCKHDR*> BinnedBlocks(const HEAPREC* heap) {
    std::vector<BLOCKHDR*> blocks;
    for (uint32_t bin = 0; bin < QMEM_BIN_COUNT; ++bin)
        if (BinHolds(heap, bin))
            for (QMEMADDR a = heap->bins[bin]; a; a = QMemAt<BLOCKHDR>(a)->link) blocks.push_back(QMemAt<BLOCKHDR>(a));
    return blocks;
}

// Every invariant a heap keeps between operations: the blocks tile the carved
// part exactly; allocated headers carry the heap's signature (and guard word);
// BF_PREVFREE says whether the block before is free; no two free neighbours
// could have been merged and no free block ends at the top; the bins hold
// exactly the free blocks, each once, in the bin of its size, linked both
// ways; the counts add up; the carved
// part lies in the committed part.
inline void ExpectHeapConsistent(HEAPREC* heap) {
    SCOPED_TRACE(std::string("heap ") + heap->name);
    const uintptr_t base = Addr(heap);
    EXPECT_EQ(base & 0xFFFF, 0u);
    EXPECT_EQ(heap->signatureDword, static_cast<uint32_t>(base >> 16) | (BLOCK_SIGNATURE << 16));
    EXPECT_LE(heap->committed, heap->reserved);
    EXPECT_LE(heap->top - base, heap->committed);
    std::set<QMEMADDR> freeBlocks;
    uint32_t allocated = 0;
    QMEMADDR at = heap->firstBlock;
    const BLOCKHDR* before = nullptr;
    while (at < heap->top) {
        BLOCKHDR* b = QMemAt<BLOCKHDR>(at);
        ASSERT_GE(b->size, 8u);
        ASSERT_EQ(b->size % 8, 0u) << "block at " << std::hex << at;
        const bool beforeFree = before && (before->flags & BF_FREE);
        EXPECT_EQ((b->flags & BF_PREVFREE) != 0, beforeFree) << "BF_PREVFREE of the block at " << std::hex << at;
        if (b->flags & BF_FREE) {
            freeBlocks.insert(at);
            if (beforeFree) {
                EXPECT_GT(before->size + b->size, QMEM_FREE_LIMIT)
                    << "free neighbours left unmerged at " << std::hex << at;
            }
            if (b->size >= 16) {
                uint32_t tail;
                memcpy(&tail, reinterpret_cast<uint8_t*>(b) + b->size - 4, 4);
                EXPECT_EQ(tail, b->size) << "size at the end of the free block at " << std::hex << at;
            }
        } else {
            ++allocated;
            EXPECT_EQ(b->signatureDword, heap->signatureDword) << "block at " << std::hex << at;
            if (b->flags & BF_GUARD) {
                uint16_t guard;
                memcpy(&guard, reinterpret_cast<uint8_t*>(b) + b->size - b->pad - 2, 2);
                EXPECT_EQ(guard, GUARD_WORD);
            }
        }
        before = b;
        at += b->size;
    }
    EXPECT_EQ(at, heap->top) << "blocks overrun top";
    if (before) {
        EXPECT_FALSE(before->flags & BF_FREE) << "a free block ends at the top";
    }
    EXPECT_EQ(allocated, heap->blockCount);
    std::set<QMEMADDR> listed;
    for (uint32_t bin = 0; bin < QMEM_BIN_COUNT; ++bin) {
        if (!BinHolds(heap, bin)) continue;
        EXPECT_NE(heap->bins[bin], 0u) << "bin " << bin << " is marked but empty";
        QMEMADDR prev = 0;
        for (QMEMADDR a = heap->bins[bin]; a; a = QMemAt<BLOCKHDR>(a)->link) {
            const BLOCKHDR* b = QMemAt<BLOCKHDR>(a);
            ASSERT_TRUE(freeBlocks.count(a)) << "bin " << bin << " holds a block that is not free: " << std::hex << a;
            ASSERT_TRUE(listed.insert(a).second) << "block listed twice";
            EXPECT_EQ(QMemBinOf(b->size), bin);
            if (b->size >= 16) {
                uint32_t back;
                memcpy(&back, reinterpret_cast<const uint8_t*>(b) + 8, 4);
                EXPECT_EQ(back, prev) << "backward link in bin " << bin;
            }
            prev = a;
        }
    }
    EXPECT_EQ(listed.size(), freeBlocks.size()) << "free blocks missing from the bins";
}

inline void ExpectAllHeapsConsistent() {
    for (HEAPREC* h : AllHeaps()) ExpectHeapConsistent(h);
}

// Each test starts and ends with a manager that was shut down, default
// settings and no test seam in effect; every heap is checked before the end.
class QMemTest : public ::testing::Test {
protected:
    void SetUp() override {
        QMemTestRefuseMemory(0, 0);
        QMemTestSetLeakOutput(nullptr);
        ApplySettings(Settings());
    }
    void TearDown() override {
        ExpectAllHeapsConsistent();
        QMemTestRefuseMemory(0, 0);
        QMemTestSetLeakOutput(nullptr);
        QMemShutdown();
    }
    void Use(const Settings& s) { ApplySettings(s); }
};

}  // namespace qmemtest
