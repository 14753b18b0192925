// The allocation interface: sizes and the small/large limit, zero-filling,
// the block check and its refusals, reallocation, tags, keys and the key cache.
#include "QMemTestSupport.h"

#include <cstring>
#include <string>
#include <thread>

using namespace qmemtest;

namespace {

// User data is aligned to 8 bytes in a 64-bit program and to 4 in a 32-bit one.
constexpr uint32_t kUserAlign = sizeof(void*) > 4 ? 8 : 4;

// Offset of the first block in a heap whose name has `length` characters.
uint32_t FirstBlockOffset(size_t length) {
    // The length gets 1 for the terminating zero and 3 more bytes, then the sum is rounded up to
    // kUserAlign. With an alignment of 8, a sum of 101 becomes 104.
    return static_cast<uint32_t>((offsetof(HEAPREC, name) + length + 1 + 3 + kUserAlign - 1) & ~size_t(kUserAlign - 1));
}

// Static initialisation of the library's containers allocates before main().
bool AllocateBeforeMain() {
    // Zero-filling is checked at byte 99, the last of the 100. The same byte is checked again
    // after the resize to 5000, so a copy that stops short shows up.
    uint8_t* p = static_cast<uint8_t*>(QMemAlloc(100, "QStatic", 1, QMEM_ZEROINIT));
    if (!p || p[99] != 0) return false;
    memset(p, 0x42, 100);
    p = static_cast<uint8_t*>(QMemReAlloc(p, 5000, "QStatic", 2, 0));
    return p && p[99] == 0x42 && QMemFree(p, "QStatic", 3, 0) == 1;
}
// The initialiser runs the allocations during static initialisation and keeps the outcome, since
// no test can report a failure that early.
const bool g_allocatedBeforeMain = AllocateBeforeMain();

}  // namespace

TEST(QMemStatic, TheManagerWorksBeforeMain) { EXPECT_TRUE(g_allocatedBeforeMain); }

// Follows both sides of the limit with one tag, so the small block and the large block's proxy
// share a heap and its counters can be compared. The large block's user data lies outside the
// heap, behind a 16-byte header of its own.
TEST_F(QMemTest, RequestsUpTo65159BytesAreServedInsideTheHeapAndLargerOnesOutside) {
    void* small = QMemAlloc(65159, "QTest", 1, 0);
    HEAPREC* heap = HeapOf(small);
    EXPECT_EQ(FlagsOf(small) & (BF_LARGE | BF_INDIRECT), 0);
    EXPECT_EQ(HeaderOf(small), reinterpret_cast<BLOCKHDR*>(static_cast<uint8_t*>(small) - 8));
    EXPECT_EQ(heap->reserved, 0x10000u) << "the first heap holds the largest small block";
    // The block header is the 8 bytes before the user data, and 5 is the length of "QTest".
    EXPECT_EQ(Addr(small) - 8 - Addr(heap), FirstBlockOffset(5));
    EXPECT_EQ(UserSizeOf(small), 65159u);
    EXPECT_STREQ(heap->name, "QTest");
    EXPECT_EQ(heap->line, 1);

    void* large = QMemAlloc(65160, "QTest", 1, 0);
    EXPECT_EQ(FlagsOf(large), BF_LARGE | BF_INDIRECT);
    const LARGEHDR* lh = reinterpret_cast<const LARGEHDR*>(static_cast<uint8_t*>(large) - 16);
    EXPECT_EQ(lh->userSize, 65160u);
    EXPECT_EQ(lh->tail.size, 1u);
    EXPECT_EQ(lh->tail.pad, 0u);
    EXPECT_EQ(lh->tail.signatureDword, heap->signatureDword);
    BLOCKHDR* proxy = HeaderOf(large);
    EXPECT_EQ(QMemHeapOf(proxy), heap) << "the proxy lives in the tag's heap";
    // 8 bytes of header and 8 of content, however large the block it stands for.
    EXPECT_EQ(proxy->size, 16u);
    EXPECT_EQ(proxy->flags & BF_LARGE, BF_LARGE);
    EXPECT_EQ(UserSizeOf(large), 65160u);
    EXPECT_EQ(heap->largeBytes, 65160u);
    // The small block and the proxy; the region outside the heap is not counted as a block itself.
    EXPECT_EQ(heap->blockCount, 2u);

    // Without debug settings: user data 16 bytes into a region of its own,
    // 65176 bytes committed (rounded to pages by the platform).
    MEMORY_BASIC_INFORMATION info;
    ASSERT_EQ(VirtualQuery(large, &info, sizeof info), sizeof info);
    EXPECT_EQ(Addr(info.AllocationBase), Addr(large) - 16);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    // 65160 user bytes and the 16-byte header make 65176. With 4096-byte pages that rounds up to
    // 65536, so the committed range ends 65536 bytes after its base.
    EXPECT_EQ(Addr(info.BaseAddress) + info.RegionSize,
              Addr(info.AllocationBase) + ((65176 + PageSize() - 1) & ~(PageSize() - 1)));
    EXPECT_EQ(Addr(large) % 16, 0u);
    memset(large, 0x5A, 65160);

    EXPECT_EQ(QMemFree(large, "QTest", 2, 0), 1);
    EXPECT_EQ(heap->largeBytes, 0u);
    // info still holds the base queried before the free, so the address can be looked up without
    // touching the released memory.
    EXPECT_EQ(StateOf(info.AllocationBase), static_cast<DWORD>(MEM_FREE)) << "the region went with the block";
    EXPECT_EQ(QMemFree(small, "QTest", 3, 0), 1);
}

// The worst case for the reservation: the longest name pushes the first block furthest in, and the
// guard word makes the block largest. The offset 360 plus the block size 65176 is exactly 65536,
// so one more byte in the heap record or the header can break the fit.
TEST_F(QMemTest, LongestNameAndGuardWordStillFitTheLargestSmallBlockInTheFirstHeap) {
    Use({.debugMemory = true});
    const std::string name(300, 'n');  // the heap keeps QMEM_NAME_SIZE - 1 characters of it
    void* p = QMemAlloc(65159, name.c_str(), 7, 0);
    HEAPREC* heap = HeapOf(p);
    EXPECT_EQ(heap->reserved, 0x10000u);
    EXPECT_EQ(strlen(heap->name), QMEM_NAME_SIZE - 1);
    EXPECT_EQ(Addr(p) - 8 - Addr(heap), 360u);
    // 8 header bytes, 65159 user bytes and 2 guard bytes make 65169, rounded up to a multiple of
    // 8.
    EXPECT_EQ(HeaderOf(p)->size, 65176u);
    EXPECT_EQ(heap->top - Addr(heap), 0x10000u) << "the block ends exactly at the end of the reservation";
    EXPECT_EQ(FlagsOf(p) & BF_GUARD, BF_GUARD);
    EXPECT_EQ(QMemFree(p, nullptr, 0, 0), 1);
}

TEST_F(QMemTest, SizeZeroGivesAValidEmptyBlock) {
    for (const Settings& s : {Settings{}, Settings{.debugMemory = true}, Settings{.protectMemory = true}}) {
        Use(s);
        void* p = QMemAlloc(0, "QTest", 1, QMEM_ZEROINIT);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(UserSizeOf(p), 0u);
        // The last error is cleared first because a damaged guard word does not make QMemFree
        // return 0; it shows only in the error code.
        SetLastError(0);
        EXPECT_EQ(QMemFree(p, "QTest", 1, 0), 1);
        EXPECT_EQ(GetLastError(), 0u);
        QMemShutdown();
    }
}

// The block size is the header's 8 bytes, the request and, with a guard, 2 more, rounded up to a
// multiple of 8; pad is what the rounding added. For 7 bytes with a guard: 8 + 7 + 2 = 17, so the
// size is 24 and pad is 7.
TEST_F(QMemTest, HeaderFieldsAndPaddingFollowTheRequestedSize) {
    struct Case {
        uint32_t n;
        bool guard;
        uint32_t size, pad;
    } cases[] = {
        {0, false, 8, 0}, {1, false, 16, 7}, {8, false, 16, 0}, {9, false, 24, 7},
        {0, true, 16, 6}, {6, true, 16, 0},  {7, true, 24, 7},  {65159, true, 65176, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " guard=" << c.guard);
        Use({.debugMemory = c.guard});
        uint8_t* p = static_cast<uint8_t*>(QMemAlloc(c.n, "QTest", 1, 0));
        BLOCKHDR* h = HeaderOf(p);
        EXPECT_EQ(h->size, c.size);
        EXPECT_EQ(h->pad, c.pad);
        EXPECT_EQ(h->id.signature, BLOCK_SIGNATURE);
        // The header stores just the upper 16 bits of the heap's address, so a heap must start at
        // a multiple of 64 KB for the shift to give its address back.
        EXPECT_EQ(static_cast<uint32_t>(h->id.heapHigh) << 16, Addr(HeapOf(p)));
        EXPECT_EQ((h->flags & BF_GUARD) != 0, c.guard);
        if (c.guard) {
            // The guard word begins right behind the last requested byte, not at the end of the
            // block; the padding follows it. An overrun of a single byte therefore already damages
            // it.
            EXPECT_EQ(p[c.n], 0xB1);
            EXPECT_EQ(p[c.n + 1], 0x12);
        }
        EXPECT_EQ(UserSizeOf(p), c.n);
        EXPECT_EQ(Addr(p) % kUserAlign, 0u);
        // Ends the round, so that the next case's settings meet a new heap and not one built under
        // the previous settings.
        QMemShutdown();
    }
}

TEST_F(QMemTest, UserDataIsAlignedWhateverTheNameLength) {
    // The name lies in front of the first block, so its length shifts the block. Lengths 0 to 11
    // cover every remainder modulo 8, and each length is a tag, and so a heap, of its own.
    for (size_t length = 0; length < 12; ++length) {
        const std::string name(length, 'a');
        for (uint32_t n : {1u, 5u, 13u, 100u}) {
            void* p = QMemAlloc(n, name.c_str(), 3, 0);
            EXPECT_EQ(Addr(p) % kUserAlign, 0u) << "name length " << length << " size " << n;
        }
    }
}

TEST_F(QMemTest, ZeroInitClearsReusedMemory) {
    uint8_t* p = static_cast<uint8_t*>(QMemAlloc(200, "QTest", 1, 0));
    memset(p, 0xAB, 200);
    QMemFree(p, "QTest", 1, 0);
    uint8_t* again = static_cast<uint8_t*>(QMemAlloc(200, "QTest", 1, 0));
    ASSERT_EQ(again, p) << "the block at the top is carved again";
    EXPECT_EQ(again[0], 0xAB) << "without QMEM_ZEROINIT the old bytes stay";
    QMemFree(again, "QTest", 1, 0);
    // The address is the same as before, so the zeros must come from the flag and not from fresh
    // pages.
    uint8_t* zeroed = static_cast<uint8_t*>(QMemAlloc(200, "QTest", 1, QMEM_ZEROINIT));
    ASSERT_EQ(zeroed, p);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(zeroed[i], 0) << i;
}

TEST_F(QMemTest, RefusedPointersAreLeftAloneWithTheReason) {
    alignas(8) uint8_t foreign[32] = {};
    alignas(8) uint8_t fakeFree[32] = {};
    // The pointer handed in is fakeFree + 16, so its header is bytes 8 to 15. The flags are the
    // header's byte 3 and the signature its last two bytes, which is why these offsets count back
    // from 16.
    fakeFree[16 - 5] = BF_FREE;  // a header that looks freed: flags and signature
    fakeFree[16 - 2] = 0x6D;
    fakeFree[16 - 1] = 0x6F;
    void* spacer = nullptr;
    void* freed = QMemAlloc(40, "QTest", 1, 0);
    spacer = QMemAlloc(40, "QTest", 1, 0);  // keeps `freed` off the top
    ASSERT_EQ(QMemFree(freed, "QTest", 1, 0), 1);

    struct Case {
        const char* what;
        void* ptr;
        uint32_t code;
    } cases[] = {
        {"null", nullptr, QUARRY_ERROR_NULL_POINTER},
        {"foreign", foreign + 16, QUARRY_ERROR_INVALID_BLOCK},
        {"free header", fakeFree + 16, QUARRY_ERROR_BLOCK_NOT_ALLOCATED},
        // Freeing put the free-list link where the signature was.
        {"freed block", freed, QUARRY_ERROR_INVALID_BLOCK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t before[32];
        // Saves 16 bytes on either side of the pointer, header included. In the two local arrays
        // this is exactly the whole array.
        if (c.ptr) memcpy(before, static_cast<uint8_t*>(c.ptr) - 16, 32);
        SetLastError(0);
        EXPECT_EQ(QMemFree(c.ptr, "QTest", 2, 0), 0);
        EXPECT_EQ(GetLastError(), c.code);

        SetLastError(0);
        uint8_t* fresh = static_cast<uint8_t*>(QMemReAlloc(c.ptr, 24, "QTest", 3, QMEM_ZEROINIT));
        ASSERT_NE(fresh, nullptr);
        EXPECT_NE(static_cast<void*>(fresh), c.ptr);
        // A null pointer is an allocation, not a refusal; a refused pointer's
        // code stays set.
        EXPECT_EQ(GetLastError(), c.ptr ? c.code : 0u);
        EXPECT_EQ(UserSizeOf(fresh), 24u);
        for (int i = 0; i < 24; ++i) EXPECT_EQ(fresh[i], 0);
        if (c.ptr) {
            EXPECT_EQ(memcmp(before, static_cast<uint8_t*>(c.ptr) - 16, 32), 0) << "refused memory was touched";
        }
        QMemFree(fresh, "QTest", 3, 0);
    }
    QMemFree(spacer, "QTest", 1, 0);
}

// Covers both ways a freed block can end up: given back to the uncarved part at the top, or kept
// in a free list. In either case its header must no longer pass the block check.
TEST_F(QMemTest, ASmallBlockFreedTwiceIsRefusedTheSecondTime) {
    void* atTop = QMemAlloc(40, "QTest", 1, 0);
    EXPECT_EQ(QMemFree(atTop, "QTest", 1, 0), 1);
    SetLastError(0);
    EXPECT_EQ(QMemFree(atTop, "QTest", 1, 0), 0);
    EXPECT_EQ(GetLastError(), QUARRY_ERROR_INVALID_BLOCK);

    void* listed = QMemAlloc(40, "QTest", 1, 0);
    void* spacer = QMemAlloc(40, "QTest", 1, 0);
    void* other = QMemAlloc(40, "QTest", 1, 0);
    // With this one gone the spacer is the top block, so the next free has to put `listed` in a
    // free list.
    EXPECT_EQ(QMemFree(other, "QTest", 1, 0), 1);
    EXPECT_EQ(QMemFree(listed, "QTest", 1, 0), 1);
    EXPECT_EQ(HeapOf(spacer)->blockCount, 1u);
    EXPECT_EQ(QMemFree(listed, "QTest", 1, 0), 0);
    EXPECT_EQ(HeapOf(spacer)->blockCount, 1u) << "the second free changed nothing";
    QMemFree(spacer, "QTest", 1, 0);
}

TEST_F(QMemTest, DamagedGuardWordIsReportedAndTheBlockFreedAnyway) {
    Use({.debugMemory = true});
    uint8_t* p = static_cast<uint8_t*>(QMemAlloc(10, "QTest", 1, 0));
    // Stays allocated so that the heap's count has a known value, 1, after the damaged block is
    // freed.
    void* keep = QMemAlloc(10, "QTest", 1, 0);
    HEAPREC* heap = HeapOf(p);
    p[10] = 0;  // one byte past the end
    SetLastError(0);
    EXPECT_EQ(QMemFree(p, "QTest", 1, 0), 1);
    EXPECT_EQ(GetLastError(), QUARRY_ERROR_BLOCK_CORRUPTED);
    EXPECT_EQ(heap->blockCount, 1u);

    // A resize goes ahead too, with the same code.
    uint8_t* q = static_cast<uint8_t*>(QMemAlloc(10, "QTest", 1, 0));
    memset(q, 7, 10);
    // The second guard byte this time; p[10] above was the first. Damage to either one has to be
    // noticed.
    q[11] = 0;
    SetLastError(0);
    uint8_t* r = static_cast<uint8_t*>(QMemReAlloc(q, 100, "QTest", 1, 0));
    EXPECT_EQ(GetLastError(), QUARRY_ERROR_BLOCK_CORRUPTED);
    EXPECT_EQ(r[9], 7);
    EXPECT_EQ(UserSizeOf(r), 100u);
    SetLastError(0);
    EXPECT_EQ(QMemFree(r, "QTest", 1, 0), 1);
    EXPECT_EQ(GetLastError(), 0u) << "the resized block has a fresh guard word";
    QMemFree(keep, "QTest", 1, 0);
}

TEST_F(QMemTest, InitialisationKeepsTheCallersLastError) {
    // Set before the test's first allocation, so whatever error codes that call causes while
    // setting up must not reach the caller.
    SetLastError(1234);
    void* p = QMemAlloc(1, "QTest", 1, 0);
    EXPECT_EQ(GetLastError(), 1234u);
    QMemFree(p, "QTest", 1, 0);
}

TEST_F(QMemTest, ReAllocOfNullIsAnAllocation) {
    // QMEM_NOMOVE does not make this fail: with a null pointer there is no block that would have
    // to move.
    uint8_t* p = static_cast<uint8_t*>(QMemReAlloc(nullptr, 50, "QTestRe", 9, QMEM_ZEROINIT | QMEM_NOMOVE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(UserSizeOf(p), 50u);
    EXPECT_STREQ(HeapOf(p)->name, "QTestRe");
    EXPECT_EQ(HeapOf(p)->line, 9);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(p[i], 0);
    QMemFree(p, "QTestRe", 9, 0);
}

namespace {

// All blocks made here carry the same tag and so share a heap. The resize tests rely on this:
// blocks filled one after another in a new heap lie side by side.
uint8_t* Filled(uint32_t n, uint8_t value, uint32_t flags = 0) {
    uint8_t* p = static_cast<uint8_t*>(QMemAlloc(n, "QTest", 1, flags));
    memset(p, value, n);
    return p;
}

// Checks the half-open range from `from` up to but not including `to`. A failed ASSERT leaves this
// helper only; the calling test carries on.
void ExpectBytes(const uint8_t* p, uint32_t from, uint32_t to, uint8_t value) {
    for (uint32_t i = from; i < to; ++i) ASSERT_EQ(p[i], value) << "byte " << i;
}

}  // namespace

TEST_F(QMemTest, ShrinkingStaysInPlace) {
    for (bool guard : {false, true}) {
        SCOPED_TRACE(guard ? "guard" : "no guard");
        Use({.debugMemory = guard});
        uint8_t* p = Filled(1000, 0x11, QMEM_PERMANENT);
        // Keeps p off the top, so the bytes cut from p have to become a free block instead of
        // joining the uncarved part.
        uint8_t* next = Filled(100, 0x22);
        // Without a guard the block goes from 1008 bytes to 312 and leaves 696; with one it goes
        // from 1016 to 312 and leaves 704. QMEM_NOMOVE would turn any need to move into a null
        // result.
        EXPECT_EQ(QMemReAlloc(p, 300, "QTest", 1, QMEM_NOMOVE), p);
        EXPECT_EQ(UserSizeOf(p), 300u);
        EXPECT_EQ(FlagsOf(p) & BF_PERMANENT, BF_PERMANENT) << "a block resized in place keeps its flags";
        ExpectBytes(p, 0, 300, 0x11);
        ExpectBytes(next, 0, 100, 0x22);
        // The rest became a free block between the two.
        BLOCKHDR* rest = QMemNextBlock(HeaderOf(p));
        EXPECT_EQ(rest->flags & BF_FREE, BF_FREE);
        EXPECT_EQ(QMemNextBlock(rest), HeaderOf(next));
        // Shrinking the last block gives the rest back to the uncarved part.
        EXPECT_EQ(QMemReAlloc(next, 10, "QTest", 1, 0), next);
        EXPECT_EQ(HeapOf(p)->top, QMemAddr(QMemNextBlock(HeaderOf(next))));
        // Even at size 0 the header stays, and with debug memory a guard word too, so the block
        // can still be checked and freed.
        EXPECT_EQ(QMemReAlloc(p, 0, "QTest", 1, 0), p);
        EXPECT_EQ(UserSizeOf(p), 0u);
        SetLastError(0);
        EXPECT_EQ(QMemFree(p, "QTest", 1, 0), 1);
        EXPECT_EQ(GetLastError(), 0u);
        QMemFree(next, "QTest", 1, 0);
        ExpectAllHeapsConsistent();
        QMemShutdown();
    }
}

TEST_F(QMemTest, GrowingUsesAFreeNeighbourOrTheTopAndMovesWhenBlocked) {
    // Into a free neighbour.
    uint8_t* a = Filled(100, 0xA1);
    uint8_t* b = Filled(200, 0xB2);
    uint8_t* c = Filled(100, 0xC3);
    QMemFree(b, "QTest", 1, 0);
    // Block a takes 112 bytes and the freed b 208, 320 together. 250 bytes need a block of 264,
    // which fits; the 400 tried below need 408, which does not.
    EXPECT_EQ(QMemReAlloc(a, 250, "QTest", 1, QMEM_NOMOVE | QMEM_ZEROINIT), a);
    EXPECT_EQ(UserSizeOf(a), 250u);
    ExpectBytes(a, 0, 100, 0xA1);
    // Only the added bytes are cleared; the first 100 are the caller's data.
    ExpectBytes(a, 100, 250, 0);
    ExpectBytes(c, 0, 100, 0xC3);
    ExpectHeapConsistent(HeapOf(a));  // the neighbour left its list

    // Past the next allocated block it cannot: null under QMEM_NOMOVE, else a move.
    EXPECT_EQ(QMemReAlloc(a, 400, "QTest", 1, QMEM_NOMOVE), nullptr);
    // A null result means that nothing happened: the old block is still allocated, with its size
    // and contents, and the caller still owns it.
    EXPECT_EQ(UserSizeOf(a), 250u);
    ExpectBytes(a, 0, 100, 0xA1);
    uint8_t* moved = static_cast<uint8_t*>(QMemReAlloc(a, 400, "QOther", 5, QMEM_ZEROINIT));
    ASSERT_NE(moved, a);
    EXPECT_EQ(HeapOf(moved), HeapOf(c)) << "a moved block stays in its heap, whatever the tag";
    ExpectBytes(moved, 0, 100, 0xA1);
    ExpectBytes(moved, 100, 400, 0);
    EXPECT_EQ(QMemFree(a, "QTest", 1, 0), 0) << "the old block was freed";

    // The last block grows into the uncarved part, committing as it goes.
    HEAPREC* heap = HeapOf(c);
    // The block needs 512 bytes, while the run left by a and b has only 320.
    uint8_t* last = Filled(500, 0xD4);  // larger than any free run: carved at the top
    ASSERT_EQ(heap->top, QMemAddr(QMemNextBlock(HeaderOf(last))));
    const uint32_t committed = heap->committed;
    EXPECT_EQ(QMemReAlloc(last, 30000, "QTest", 1, QMEM_NOMOVE), last);
    EXPECT_GT(heap->committed, committed);
    EXPECT_EQ(heap->committed % 0x1000, 0u);
    EXPECT_EQ(heap->top, QMemAddr(QMemNextBlock(HeaderOf(last))));
    ExpectBytes(last, 0, 500, 0xD4);
    // Writes every byte of the grown block, which would fault if too few pages had been committed.
    memset(last, 0xD5, 30000);

    // Growing past the limit of small blocks always moves (into a large block).
    uint8_t* big = static_cast<uint8_t*>(QMemReAlloc(last, 70000, "QTest", 1, 0));
    EXPECT_NE(big, last);
    EXPECT_EQ(FlagsOf(big), BF_LARGE | BF_INDIRECT);
    // The move copies the 30000 bytes the old block held; what lies beyond them is not promised,
    // as QMEM_ZEROINIT was not given.
    ExpectBytes(big, 0, 30000, 0xD5);
    for (void* p : {static_cast<void*>(moved), static_cast<void*>(c), static_cast<void*>(big)})
        EXPECT_EQ(QMemFree(p, "QTest", 1, 0), 1);
}

// An equal size is not a shortcut: the block moves, and under QMEM_NOMOVE the call gives null.
// Callers must therefore take the returned pointer even when the size has not changed.
TEST_F(QMemTest, ReAllocToTheSameSizeOrOfALargeBlockMoves) {
    uint8_t* p = Filled(64, 0x31, QMEM_NOLEAKREPORT);
    EXPECT_EQ(QMemReAlloc(p, 64, "QTest", 1, QMEM_NOMOVE), nullptr);
    EXPECT_EQ(UserSizeOf(p), 64u);
    uint8_t* q = static_cast<uint8_t*>(QMemReAlloc(p, 64, "QTest", 1, 0));
    EXPECT_NE(q, p);
    ExpectBytes(q, 0, 64, 0x31);
    EXPECT_EQ(FlagsOf(q) & BF_NOLEAKREPORT, 0) << "a moved block loses the caller flags";

    uint8_t* large = Filled(100000, 0x41);
    EXPECT_EQ(QMemReAlloc(large, 50000, "QTest", 1, QMEM_NOMOVE), nullptr) << "large blocks never resize in place";
    uint8_t* smaller = static_cast<uint8_t*>(QMemReAlloc(large, 50000, "QTest", 1, 0));
    EXPECT_NE(smaller, large);
    EXPECT_EQ(FlagsOf(smaller) & BF_LARGE, 0) << "50000 bytes fit a small block";
    // When a block shrinks by moving, only the new size is copied: 50000 of the 100000 bytes.
    ExpectBytes(smaller, 0, 50000, 0x41);
    QMemFree(q, "QTest", 1, 0);
    QMemFree(smaller, "QTest", 1, 0);
}

TEST_F(QMemTest, TagsChooseHeaps) {
    void* a1 = QMemAlloc(10, "QFile", 100, 0);
    void* a2 = QMemAlloc(10, "QFile", 100, 0);
    void* b = QMemAlloc(10, "QFile", 101, 0);
    void* c = QMemAlloc(10, ".?AUFILEREC@@", -2, 0);
    void* n = QMemAlloc(10, nullptr, 0, 0);
    EXPECT_EQ(HeapOf(a1), HeapOf(a2));
    EXPECT_NE(HeapOf(a1), HeapOf(b)) << "the line is part of the tag";
    EXPECT_NE(HeapOf(a1), HeapOf(c));
    EXPECT_EQ(HeapOf(a1)->key, QMemKeyOf("QFile", 100));
    // The bucket is the low 8 bits of the key, so there are at most 256 buckets and different keys
    // can share one.
    EXPECT_EQ(HeapOf(a1)->bucket, HeapOf(a1)->key & 0xFF);
    EXPECT_EQ(HeapOf(a1)->key & 0x80000000u, 0u);
    EXPECT_EQ(HeapOf(n)->key, 1u) << "a null name gives key 1";
    EXPECT_STREQ(HeapOf(n)->name, "");
    // The tag given here matches none of the named heaps, and need not: the heap is found from the
    // block, not from the tag.
    for (void* p : {a1, a2, b, c, n}) QMemFree(p, nullptr, 0, 0);
}

// A cached key is reused when the pointer, the line and the first four characters agree. The test
// rewrites one buffer twice: first behind those four characters, which goes unnoticed, then within
// them, which is noticed and turns the cache off.
TEST_F(QMemTest, KeyCacheSwitchesItselfOffWhenANameBufferIsRewritten) {
    // The switch outlasts a shutdown, so an earlier test may have left the cache off.
    g_qmem.keyCacheDisabled = false;
    char name[16] = "AAAA-one";
    void* first = QMemAlloc(8, name, 5, 0);
    // Same pointer, line and first four bytes: the cached key answers, so the
    // block joins the first heap although the name now differs further on.
    strcpy(name, "AAAA-two");
    void* cached = QMemAlloc(8, name, 5, 0);
    EXPECT_EQ(HeapOf(cached), HeapOf(first));
    EXPECT_FALSE(g_qmem.keyCacheDisabled.load());

    strcpy(name, "BBBB-two");
    // "BBBB" differs from the cached "AAAA", so the name is hashed afresh and the block gets a
    // heap of its own.
    void* renamed = QMemAlloc(8, name, 5, 0);
    EXPECT_NE(HeapOf(renamed), HeapOf(first));
    EXPECT_STREQ(HeapOf(renamed)->name, "BBBB-two");
    EXPECT_TRUE(g_qmem.keyCacheDisabled.load()) << "off for the rest of the process";

    // Off in every thread: another thread's own entries are not consulted.
    strcpy(name, "CCCC-one");
    void* before = nullptr;
    void* hashed = nullptr;
    // Both names start with "CCCC", so a cache still in use would put the second block in the
    // "CCCC-one" heap. The join below makes it valid to read the captured pointers afterwards.
    std::thread([&] {
        before = QMemAlloc(8, name, 5, 0);
        strcpy(name, "CCCC-two");
        hashed = QMemAlloc(8, name, 5, 0);
    }).join();
    EXPECT_STREQ(HeapOf(before)->name, "CCCC-one");
    EXPECT_STREQ(HeapOf(hashed)->name, "CCCC-two") << "with the cache off every request is hashed";
    QMemShutdown();
    EXPECT_TRUE(g_qmem.keyCacheDisabled.load()) << "a restart does not switch it on again";
    g_qmem.keyCacheDisabled = false;  // for the other tests of this process
    (void)cached;
}

TEST_F(QMemTest, NameHashIsSeededByTheLineAndNeverZero) {
    EXPECT_NE(QMemNameHash("QFile", 1), QMemNameHash("QFile", 2));
    EXPECT_NE(QMemNameHash("QFile", 1), QMemNameHash("qfile", 1)) << "case matters";
    // Equal names and lines must hash alike, or two requests with one tag would not meet in the
    // same heap.
    EXPECT_EQ(QMemNameHash("QFile", 1), QMemNameHash("QFile", 1));
    EXPECT_NE(QMemNameHash("", 0), 0u);
    EXPECT_NE(QMemKeyOf("", 0), 0u);
}
