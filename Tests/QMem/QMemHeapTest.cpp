// Heaps and large blocks: best fit, splitting, merging at free time, the top of the
// carved part, commit steps, successor heaps, release of empty heaps and the
// placement of large and protected blocks.
#include "QMemTestSupport.h"

#include <algorithm>
#include <cstring>

using namespace qmemtest;

namespace {

// With one tag and line per test, the blocks share one key and come from one heap, carved side by
// side in call order until that heap is full. The tests rely on this to know which blocks are
// neighbours.
void* Alloc(uint32_t n, const char* tag = "QHeap") { return QMemAlloc(n, tag, 1, 0); }
// ASSERT_EQ returns from this helper only. After a refused free the calling test still runs on
// with its next line.
void Free(void* p) { ASSERT_EQ(QMemFree(p, "QHeap", 1, 0), 1); }

}  // namespace

TEST_F(QMemTest, BestFitTakesAnExactBlockAtOnceAndAnEightByteLargerOneWhole) {
    // The 8-byte spacers stay live: s1 keeps a and b from merging when both are free, and s2 keeps
    // b from bordering the top, where a free would uncarve it instead of binning it.
    void* a = Alloc(56);  // 64-byte block
    void* s1 = Alloc(8);
    void* b = Alloc(64);  // 72-byte block
    void* s2 = Alloc(8);
    Free(b);
    Free(a);  // at the head of the list
    EXPECT_EQ(Alloc(56), a) << "exact fit";
    // b, just below s2, is still free here, so s2 must still carry the hint. Taking a must not
    // touch it.
    EXPECT_EQ(FlagsOf(s2) & BF_PREVFREE, BF_PREVFREE);
    // The need is 56 + 8 = 64 bytes and only b's 72 are free. The 8 bytes over cannot form a
    // block, so b is handed out whole.
    void* whole = Alloc(56);
    EXPECT_EQ(whole, b);
    EXPECT_EQ(HeaderOf(whole)->size, 72u);
    EXPECT_EQ(HeaderOf(whole)->pad, 8u) << "the 8 spare bytes went to the pad";
    EXPECT_EQ(UserSizeOf(whole), 56u);
    EXPECT_EQ(FlagsOf(s2) & BF_PREVFREE, 0) << "the neighbour's hint follows";
    (void)s1;
}

TEST_F(QMemTest, BestFitTakesTheSmallestFreeBlockThatServes) {
    // Free blocks of 280, 304 and 272 bytes, one range bin: a 264-byte need
    // takes the 272 whole (its 8 spare bytes go to the pad), the next one the
    // 280, whose rest of 16 bytes becomes a free block of its own.
    void* e16 = Alloc(272);  // 280-byte block
    void* g1 = Alloc(8);
    void* e40 = Alloc(296);  // 304
    void* g2 = Alloc(8);
    void* e8 = Alloc(264);  // 272
    void* g3 = Alloc(8);
    // The order of these frees differs from the order of sizes, so a search that took the first
    // block that serves, from either end of the list, would fail one of the two requests below.
    Free(e16);
    Free(e40);
    Free(e8);
    void* p = Alloc(256);
    EXPECT_EQ(p, e8);
    EXPECT_EQ(HeaderOf(p)->pad, 8u);
    void* q = Alloc(256);
    EXPECT_EQ(q, e16);
    // 280 - 264 leaves 16 bytes, enough for a block of its own, where the 8 bytes left in p were
    // not.
    BLOCKHDR* rest = QMemNextBlock(HeaderOf(q));
    EXPECT_EQ(HeaderOf(q)->size, 264u);
    EXPECT_EQ(rest->flags, BF_FREE);
    EXPECT_EQ(rest->size, 16u);
    EXPECT_EQ(HeapOf(q)->bins[QMemBinOf(16)], QMemAddr(rest));
    EXPECT_EQ(FlagsOf(g2) & BF_PREVFREE, BF_PREVFREE) << "the rest is free";
    // 290 + 8 rounds up to 304, an exact fit for e40. The 16-byte rest cannot serve it.
    EXPECT_EQ(Alloc(290), e40);
    (void)g1;
    (void)g3;
}

TEST_F(QMemTest, FreeingNextToTopLowersTopAndTheLastFreeEmptiesTheHeap) {
    void* x = Alloc(100);
    void* y = Alloc(100);
    HEAPREC* heap = HeapOf(x);
    // y is the last block carved, so it returns to the uncarved part: top drops to its header and
    // no bin receives it.
    Free(y);
    EXPECT_EQ(heap->top, QMemAddr(HeaderOf(y)));
    EXPECT_TRUE(BinnedBlocks(heap).empty());
    EXPECT_EQ(FlagsOf(x) & BF_PREVFREE, 0);

    void* z = Alloc(100);
    Free(x);  // not next to top: binned
    EXPECT_TRUE(BinHolds(heap, QMemBinOf(112)));
    EXPECT_EQ(heap->bins[QMemBinOf(112)], QMemAddr(HeaderOf(x)));
    EXPECT_EQ(g_qmem.lastEmptied.load(), 0u);
    // z borders the top and x below it is already free, so one free takes both back. Top falls to
    // firstBlock, x leaves its bin, and the heap is noted as the last one emptied but not yet
    // released.
    Free(z);
    EXPECT_EQ(heap->blockCount, 0u);
    EXPECT_EQ(heap->top, heap->firstBlock);
    EXPECT_TRUE(BinnedBlocks(heap).empty());
    EXPECT_EQ(g_qmem.lastEmptied.load(), QMemAddr(heap));
    EXPECT_EQ(g_qmem.buckets[heap->bucket].holdsEmpty.load(), 1);
}

TEST_F(QMemTest, AFreedBlockMergesWithItsFreeNeighboursAtOnce) {
    void* b[10];
    // The ten blocks lie next to each other. Blocks 0 and 6 stay live and bound the run that forms
    // between them.
    for (void*& p : b) p = Alloc(24);  // 32-byte blocks
    void* big = Alloc(400);
    void* spacer = Alloc(8);
    HEAPREC* heap = HeapOf(spacer);
    Free(big);  // a 408-byte free block: a 160-byte need fits it too
    // Freed out of order, blocks 1 to 5 become one free block of 160 bytes.
    for (int i : {2, 4, 1, 5, 3}) Free(b[i]);
    ExpectHeapConsistent(heap);
    // Block 1 joins 2 and block 5 joins 4, giving two runs of 64 bytes. Freeing 3 then joins both
    // sides at once: 64 + 32 + 64 = 160.
    EXPECT_EQ(HeaderOf(b[1])->size, 160u);
    EXPECT_EQ(HeaderOf(b[1])->flags, BF_FREE);
    EXPECT_EQ(FlagsOf(b[6]) & BF_PREVFREE, BF_PREVFREE);
    void* merged = Alloc(150);
    EXPECT_EQ(merged, b[1]) << "the merged block fits exactly, better than the larger one";
    EXPECT_EQ(HeaderOf(merged)->size, 160u);
    EXPECT_EQ(QMemNextBlock(HeaderOf(merged)), HeaderOf(b[6]));
    EXPECT_EQ(FlagsOf(b[6]) & BF_PREVFREE, 0);
    ExpectHeapConsistent(heap);
}

TEST_F(QMemTest, WhenTheSearchedListHasNoFitTheLargerListsAreSearchedBeforeTheHeapGrows) {
    void* a = Alloc(100);  // 112 bytes, class 3
    void* spacer = Alloc(8);
    void* big = Alloc(400);  // 408 bytes, class 8
    // This live block keeps big away from the top. Without it, freeing big would lower the top and
    // leave no larger free block to find.
    Alloc(8);
    HEAPREC* heap = HeapOf(spacer);
    Free(a);
    Free(big);
    const QMEMADDR top = heap->top;
    // 120 bytes: class 3 is searched first and holds only the 112-byte block.
    EXPECT_EQ(Alloc(110), big);
    // An unmoved top proves that the request was served from a bin and not by carving.
    EXPECT_EQ(heap->top, top);
    // The rest begins 120 bytes after big's header, and 408 - 120 = 288.
    EXPECT_EQ(QMemAt<BLOCKHDR>(QMemAddr(HeaderOf(big)) + 120)->size, 288u) << "the rest stays free";
    ExpectHeapConsistent(heap);
}

TEST_F(QMemTest, WhenNoFreeBlockFitsExactlyTheNextLargerOneIsTakenWhole) {
    void* b[10];
    for (void*& p : b) p = Alloc(24);  // 32-byte blocks
    void* x = Alloc(160);              // 168 bytes
    void* spacer = Alloc(8);
    HEAPREC* heap = HeapOf(spacer);
    Free(x);
    // Each block joins the run before it, 6 x 32 = 192 bytes. Blocks 7 to 9 stay live and keep
    // this run apart from x.
    for (int i = 1; i <= 6; ++i) Free(b[i]);
    // 184 bytes: the 168-byte block is too small; blocks 1 to 6 merged into
    // 192 bytes, taken whole.
    void* merged = Alloc(176);
    EXPECT_EQ(merged, b[1]);
    EXPECT_EQ(HeaderOf(merged)->size, 192u);
    // The 8 bytes beyond the need of 184 are pad and do not count as user bytes.
    EXPECT_EQ(UserSizeOf(merged), 176u);
    ExpectHeapConsistent(heap);
}

TEST_F(QMemTest, MergedRunsStayWithinTheSixteenBitSize) {
    Alloc(65159);  // fills the first heap: the rest go to a 128 KB successor
    // This stays live below the others, so the heap is never emptied and the final top is b[0],
    // not firstBlock.
    void* keep = Alloc(3000);
    void* b[6];
    for (void*& p : b) p = Alloc(20000);
    HEAPREC* heap = HeapOf(b[0]);
    ASSERT_EQ(HeapOf(b[5]), heap);
    ASSERT_EQ(HeapOf(keep), heap);
    // Blocks 0 to 2 join to 60024 bytes. Adding block 3 would make 80032, more than 65535, so
    // block 3 starts a second run, which block 4 joins.
    for (int i = 0; i < 5; ++i) Free(b[i]);
    ExpectHeapConsistent(heap);
    // 5 x 20008 bytes: a run of three (60024) and one of two.
    std::vector<uint32_t> runs;
    for (BLOCKHDR* free : BinnedBlocks(heap)) runs.push_back(free->size);
    std::sort(runs.begin(), runs.end());
    EXPECT_EQ(runs, (std::vector<uint32_t>{40016, 60024}));
    EXPECT_EQ(HeaderOf(b[0])->size, 60024u);
    EXPECT_EQ(HeaderOf(b[3])->size, 40016u);
    EXPECT_EQ(HeaderOf(b[3])->flags, BF_FREE | BF_PREVFREE) << "free, beside a free block too large to join";
    // The last one joins the run of two, which then ends at the top: it goes
    // back to the uncarved part, and so does the run of three before it.
    Free(b[5]);
    EXPECT_EQ(heap->top, QMemAddr(HeaderOf(b[0])));
    EXPECT_TRUE(BinnedBlocks(heap).empty());
}

TEST_F(QMemTest, CommitsGrowInStepsOfTheHeapsCommitStep) {
    void* first = Alloc(1000);
    HEAPREC* heap = HeapOf(first);
    EXPECT_EQ(heap->commitStep, 0x1000u);
    EXPECT_EQ(heap->committed, 0x1000u);
    for (int i = 0; i < 40; ++i) {
        Alloc(1000);
        const uint32_t used = heap->top - QMemAddr(heap);
        // Committed is always the used bytes rounded up to whole steps of 0x1000. With four blocks
        // the use is 112 + 4 x 1008 = 4144 on native, so a second step is committed.
        EXPECT_EQ(heap->committed, (used + 0xFFF) & ~0xFFFu);
    }
    MEMORY_BASIC_INFORMATION info;
    // VirtualQuery reports the run of pages in one state from the given address, so its size must
    // equal the committed part. The next query shows that what follows is still only reserved, in
    // the same allocation.
    ASSERT_EQ(VirtualQuery(heap, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.RegionSize, heap->committed);
    ASSERT_EQ(VirtualQuery(reinterpret_cast<uint8_t*>(heap) + heap->committed, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
    EXPECT_EQ(info.AllocationBase, static_cast<void*>(heap));
}

TEST_F(QMemTest, AFullHeapGetsASuccessorThatServesTheKeyFromThenOn) {
    void* first = Alloc(1000);
    HEAPREC* heap = HeapOf(first);
    void* p = first;
    int inFirst = 0;
    // The loop ends on the first block outside the first heap, so p is then the successor's first
    // block and inFirst does not count it.
    while (HeapOf(p) == heap) {
        ++inFirst;
        p = Alloc(1000);
    }
    EXPECT_EQ(inFirst, 64);  // (0x10000 - 112) / 1008 on native, (0x10000 - 108) / 1008 on win32
    HEAPREC* successor = HeapOf(p);
    EXPECT_EQ(successor->reserved, 0x20000u);
    EXPECT_EQ(successor->committed, 0x4000u);
    EXPECT_EQ(successor->commitStep, 0x4000u);
    EXPECT_EQ(successor->key, heap->key);
    EXPECT_STREQ(successor->name, "QHeap");
    EXPECT_EQ(successor->current, 1u);
    EXPECT_EQ(heap->current, 0u);
    std::vector<HEAPREC*> list = HeapsOfBucket(heap->bucket);
    auto at = std::find(list.begin(), list.end(), successor);
    ASSERT_NE(at, list.end());
    ASSERT_NE(at + 1, list.end());
    EXPECT_EQ(at[1], heap) << "the successor stands in front of its predecessor";

    // The predecessor keeps serving its own blocks; new requests go on.
    uint8_t* old = static_cast<uint8_t*>(first);
    EXPECT_EQ(QMemReAlloc(old, 500, "QHeap", 1, QMEM_NOMOVE), old);
    Free(old);
    EXPECT_EQ(heap->blockCount, 63u);
    // The freed room in the predecessor would hold this block, but only the current heap of a key
    // serves new requests.
    EXPECT_EQ(HeapOf(Alloc(100)), successor);
}

TEST_F(QMemTest, SuccessorsDoubleUpTo256MegabytesAndThenKeepTheSize) {
    std::vector<uint32_t> reserves;
    HEAPREC* last = nullptr;
    while (reserves.size() < 14) {
        void* p = Alloc(65159, "QBig");
        HEAPREC* heap = HeapOf(p);
        // Comparing with the last heap alone is enough, because a key's requests move on to the
        // successor and do not return.
        if (heap != last) {
            reserves.push_back(heap->reserved);
            EXPECT_EQ(heap->commitStep, heap->reserved > 0x10000 ? heap->reserved / 8 : 0x1000u);
            EXPECT_EQ(heap->committed % heap->commitStep, 0u);
            last = heap;
        }
    }
    const std::vector<uint32_t> expected = {0x10000,   0x20000,   0x40000,    0x80000,   0x100000,
                                            0x200000,  0x400000,  0x800000,   0x1000000, 0x2000000,
                                            0x4000000, 0x8000000, 0x10000000, 0x10000000};
    EXPECT_EQ(reserves, expected);
    QMemShutdown();
}

TEST_F(QMemTest, EmptyHeapsAreReleasedByTheNextRequestOfAnotherHeap) {
    void* a = QMemAlloc(10, "QRelA", 1, 0);
    HEAPREC* heapA = HeapOf(a);
    QMemFree(a, "QRelA", 1, 0);
    EXPECT_EQ(g_qmem.lastEmptied.load(), QMemAddr(heapA));
    // A request of the same key reuses the emptied heap instead of releasing it and reserving
    // another.
    void* again = QMemAlloc(10, "QRelA", 1, 0);
    EXPECT_EQ(HeapOf(again), heapA) << "the heap just used is kept";
    EXPECT_TRUE(HeapListed(heapA));
    QMemFree(again, "QRelA", 1, 0);

    void* b = QMemAlloc(10, "QRelB", 1, 0);
    // From here heapA is only an address to look up. Its memory is gone, so its fields must not be
    // read.
    EXPECT_FALSE(HeapListed(heapA));
    EXPECT_EQ(StateOf(heapA), static_cast<DWORD>(MEM_FREE)) << "the reservation went back to the system";
    EXPECT_EQ(g_qmem.lastEmptied.load(), 0u);
    EXPECT_EQ(g_qmem.buckets[QMemKeyOf("QRelA", 1) & 0xFF].holdsEmpty.load(), 0);
    void* c = QMemAlloc(10, "QRelA", 1, 0);
    EXPECT_STREQ(HeapOf(c)->name, "QRelA");
    QMemFree(b, "QRelB", 1, 0);
    QMemFree(c, "QRelA", 1, 0);
}

TEST_F(QMemTest, LargeBlocksArePlacedAsTheSettingsWant) {
    struct Case {
        Settings settings;
        uint32_t n;
    } cases[] = {
        {{}, 65160},
        {{}, 300000},
        {{.debugMemory = true}, 65160},
        {{.debugMemory = true}, 4096 * 20 - 16},  // a whole number of pages: no gap
        {{.debugMemory = true}, 300001},
        {{.protectMemory = true}, 1},
        {{.protectMemory = true}, 100},
        {{.protectMemory = true}, 4080},
        {{.protectMemory = true}, 4081},
        {{.debugMemory = false, .protectMemory = true}, 65160},
        {{.debugMemory = true, .protectMemory = true}, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "debug " << c.settings.debugMemory << " protect " << c.settings.protectMemory
                                        << " n " << c.n);
        Use(c.settings);
        const uint32_t P = PageSize();
        uint8_t* p = static_cast<uint8_t*>(QMemAlloc(c.n, "QLarge", 1, 0));
        EXPECT_EQ(FlagsOf(p), BF_LARGE | BF_INDIRECT);
        EXPECT_EQ(UserSizeOf(p), c.n);
        EXPECT_EQ(HeaderOf(p)->flags & BF_GUARD, 0) << "proxies carry no guard word";
        MEMORY_BASIC_INFORMATION info;
        ASSERT_EQ(VirtualQuery(p, &info, sizeof info), sizeof info);
        const uintptr_t base = Addr(info.AllocationBase);
        const uintptr_t end = Addr(p) + c.n;
        // This is the end of the user data rounded up to a page. With 4096-byte pages and default
        // settings, 65160 bytes end 65176 after the base, so pageEnd is 65536 after it.
        const uintptr_t pageEnd = (end + P - 1) / P * P;
        memset(p, 0x77, c.n);
        if (c.settings.protectMemory) {
            EXPECT_EQ(end % P, 0u) << "the user data ends exactly at a page end";
            EXPECT_EQ(StateOf(p + c.n), static_cast<DWORD>(MEM_RESERVE)) << "the page behind it is inaccessible";
            // Only the slack needed to reach the page end may lie in front. With 4096-byte pages,
            // 4080 bytes plus 16 fill one page with no slack, while 4081 need two pages and leave
            // 4095.
            EXPECT_LT(Addr(p) - 16 - base, P);
        } else if (c.settings.debugMemory) {
            EXPECT_EQ(Addr(p) % 4, 0u);
            // The start stays 4-byte aligned, so the end can miss the page end by up to 3 bytes:
            // 300001 bytes leave 3, 65160 leave none.
            EXPECT_LE(pageEnd - end, 3u);
            if ((c.n + 16) % P == 0) {
                EXPECT_EQ(Addr(p) - 16, base);
            }
        } else {
            EXPECT_EQ(Addr(p) - 16, base);
            EXPECT_EQ(Addr(p) % 16, 0u);
        }
        ASSERT_EQ(VirtualQuery(reinterpret_cast<void*>(pageEnd - 1), &info, sizeof info), sizeof info);
        EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
        EXPECT_EQ(Addr(info.AllocationBase), base);
        EXPECT_EQ(QMemFree(p, "QLarge", 1, 0), 1);
        EXPECT_EQ(StateOf(reinterpret_cast<void*>(base)), static_cast<DWORD>(MEM_FREE));
        QMemShutdown();
    }
}

TEST_F(QMemTest, ProtectMemoryMakesEveryRequestALargeBlock) {
    Use({.debugMemory = true, .protectMemory = true});
    uint8_t* p = static_cast<uint8_t*>(QMemAlloc(1, "QProt", 1, QMEM_ZEROINIT));
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ((Addr(p) + 1) % PageSize(), 0u) << "the one user byte is the last byte of its page";
    p[0] = 9;
    // The data must again end at a page end, so the larger block starts elsewhere. The old byte is
    // carried over and only the two new ones are zeroed.
    uint8_t* q = static_cast<uint8_t*>(QMemReAlloc(p, 3, "QProt", 1, QMEM_ZEROINIT));
    EXPECT_NE(q, p);
    EXPECT_EQ(q[0], 9);
    EXPECT_EQ(q[1], 0);
    EXPECT_EQ(q[2], 0);
    EXPECT_EQ((Addr(q) + 3) % PageSize(), 0u);
    // The count is of user bytes, not pages, and the one byte of the block given up by the resize
    // is no longer in it.
    EXPECT_EQ(HeapOf(q)->largeBytes, 3u);
    EXPECT_EQ(QMemFree(q, "QProt", 1, 0), 1);
}

TEST_F(QMemTest, ARefusedCommitFailsTheGrowthAndChangesNothing) {
    uint8_t* p = static_cast<uint8_t*>(Alloc(100));
    memset(p, 0x3C, 100);
    HEAPREC* heap = HeapOf(p);
    const QMEMADDR top = heap->top;
    const uint32_t committed = heap->committed;
    // One refusal is armed: the first resize below meets it, and the same call succeeds
    // afterwards.
    QMemTestRefuseMemory(0, 1);
    // p is the heap's only block and could grow in place, but 20008 bytes exceed the first
    // committed step. Under QMEM_NOMOVE the refused commit yields null, and the caller keeps p as
    // it was.
    EXPECT_EQ(QMemReAlloc(p, 20000, "QHeap", 1, QMEM_NOMOVE), nullptr);
    EXPECT_EQ(heap->top, top);
    EXPECT_EQ(heap->committed, committed);
    EXPECT_EQ(UserSizeOf(p), 100u);
    EXPECT_EQ(QMemReAlloc(p, 20000, "QHeap", 1, QMEM_NOMOVE), p) << "the system gives memory again";
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0x3C);
}
