// The heap's choice of block under long random sequences: every address the
// manager returns equals what the plain best-fit walk over the one searched
// list returns, and a steady load keeps the heap's span near its live bytes.
#include "QMemTestSupport.h"

#include <random>
#include <vector>

using namespace qmemtest;

namespace {

// The reference: best fit over list c walked from its head; the first block
// within a threshold that starts at 16 and loosens by 4 with each better
// candidate, else the best one seen. Reads the heap and changes nothing.
BLOCKHDR* PlainWalk(HEAPREC* heap, uint32_t c, uint32_t need) {
    BLOCKHDR* chosen = nullptr;
    uint32_t best = 0x7FFFFFFFu, threshold = 16;
    for (QMEMADDR a = heap->freeLists[c]; a; a = QMemAt<BLOCKHDR>(a)->link) {
        BLOCKHDR* block = QMemAt<BLOCKHDR>(a);
        const uint32_t excess = static_cast<uint32_t>(block->size) - need;
        if (excess < best) {
            chosen = block;
            best = excess;
            if (excess < threshold) break;
            threshold += 4;
        }
    }
    return chosen;
}

HEAPREC* CurrentHeapOf(const char* tag, int32_t line) {
    const uint32_t key = QMemKeyOf(tag, line);
    for (HEAPREC* heap : HeapsOfBucket(key & 0xFF))
        if (heap->key == key) return heap;
    return nullptr;
}

// Where the next request of `need` bytes belongs: the walk of the first
// non-empty list at or above the wanted class; when it finds nothing, the
// first list from the wanted class up whose walk finds a block, and failing
// that the same after a merge. The reference merges where the heap merges, so
// that the heap under test sees the same lists.
QMEMADDR ExpectedBlock(HEAPREC* heap, uint32_t need) {
    const uint32_t wanted = QMemClassOf(need);
    if (heap->mergeHint >= 4 && !heap->freeLists[wanted]) QMemMerge(heap);
    uint32_t c = wanted;
    while (c < QMEM_CLASS_COUNT - 1 && !heap->freeLists[c]) ++c;
    BLOCKHDR* chosen = PlainWalk(heap, c, need);
    for (c = wanted; !chosen && c < QMEM_CLASS_COUNT; ++c) chosen = PlainWalk(heap, c, need);
    if (!chosen && heap->mergeHint >= 4) {
        QMemMerge(heap);
        for (c = wanted; !chosen && c < QMEM_CLASS_COUNT; ++c) chosen = PlainWalk(heap, c, need);
    }
    if (chosen) return QMemAddr(chosen);
    if (static_cast<uint64_t>(heap->top) + need > Addr(heap) + heap->reserved) return 0;  // a successor serves it
    return heap->top;
}

struct Mix {
    const char* what;
    uint32_t low, high;  // most sizes
    uint32_t bigEvery;   // every so many requests one of up to bigHigh bytes
    uint32_t bigHigh;
    uint32_t live;  // blocks kept live
};

}  // namespace

TEST_F(QMemTest, EveryChoiceEqualsThePlainWalk) {
    const Mix mixes[] = {
        {"small blocks", 8, 512, 0, 0, 300},
        {"mostly the top list", 200, 2000, 0, 0, 60},
        {"small with rare big ones", 8, 300, 17, 12000, 200},
    };
    for (const Settings& settings : {Settings{}, Settings{.debugMemory = true}}) {
        Use(settings);
        for (const Mix& mix : mixes) {
            SCOPED_TRACE(mix.what);
            std::mt19937 rng(7);
            std::uniform_int_distribution<uint32_t> size(mix.low, mix.high), big(mix.high, mix.bigHigh);
            std::vector<void*> live;
            uint32_t checked = 0;
            for (uint32_t step = 0; step < 60000; ++step) {
                if (live.size() >= mix.live || (!live.empty() && rng() % 3 == 0)) {
                    const size_t i = rng() % live.size();
                    ASSERT_EQ(QMemFree(live[i], "QFit", 1, 0), 1);
                    live[i] = live.back();
                    live.pop_back();
                }
                const uint32_t n = mix.bigEvery && step % mix.bigEvery == 0 ? big(rng) : size(rng);
                HEAPREC* heap = CurrentHeapOf("QFit", 1);
                const QMEMADDR expected = heap ? ExpectedBlock(heap, QMemSizeOf(n).size) : 0;
                void* p = QMemAlloc(n, "QFit", 1, 0);
                if (expected) {
                    ASSERT_EQ(QMemAddr(HeaderOf(p)), expected) << "step " << step << ", " << n << " bytes";
                    ++checked;
                }
                live.push_back(p);
                if (step % 5000 == 0) ExpectHeapConsistent(HeapOf(p));
            }
            EXPECT_GT(checked, 50000u);
            for (void* p : live) ASSERT_EQ(QMemFree(p, "QFit", 1, 0), 1);
        }
    }
}

// One block freed and one allocated per step, 512 live blocks of one tag: the
// heaps must span a small multiple of the live bytes, however long it runs.
TEST_F(QMemTest, ASteadyLoadKeepsTheHeapNearItsLiveBytes) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> size(8, 512);
    std::vector<void*> live(512);
    std::vector<uint32_t> sizes(512);
    uint64_t liveBytes = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        sizes[i] = size(rng);
        live[i] = QMemAlloc(sizes[i], "QSteady", 1, 0);
        liveBytes += sizes[i];
    }
    for (uint32_t step = 0; step < 400000; ++step) {
        const size_t i = rng() % live.size();
        ASSERT_EQ(QMemFree(live[i], "QSteady", 1, 0), 1);
        liveBytes -= sizes[i];
        sizes[i] = size(rng);
        live[i] = QMemAlloc(sizes[i], "QSteady", 1, 0);
        liveBytes += sizes[i];
    }
    uint64_t span = 0;
    for (HEAPREC* heap : AllHeaps())
        if (heap->key == QMemKeyOf("QSteady", 1)) span += heap->top - Addr(heap);
    EXPECT_LT(span, 2 * liveBytes) << "span " << span << " for " << liveBytes << " live bytes";
    for (void* p : live) ASSERT_EQ(QMemFree(p, "QSteady", 1, 0), 1);
}
