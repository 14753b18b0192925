// The heap's choice of block under long random sequences: every block handed
// out is a best fit among the free blocks of its heap at that moment (the
// smallest that serves the request; carved at the top only when none does),
// in one thread and against a model in several threads at once; and a steady
// load keeps the heap's span near its live bytes.
#include "QMemTestSupport.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

using namespace qmemtest;

namespace {

// The current heap of a tag, or null before its first request. Call with the
// tag's bucket lock held when other threads may change the bucket.
HEAPREC* CurrentHeapOf(const char* tag, int32_t line) {
    const uint32_t key = QMemKeyOf(tag, line);
    for (HEAPREC* heap : HeapsOfBucket(key & 0xFF))
        if (heap->key == key) return heap;
    return nullptr;
}

// What a best fit means for the next request of `need` bytes from `heap`,
// read from the blocks themselves, not from the bins.
struct Expectation {
    HEAPREC* heap = nullptr;
    uint32_t bestSize = 0;         // the smallest free block that serves it; 0 when none
    std::vector<QMEMADDR> bestAt;  // every free block of that size
    QMEMADDR top = 0;
};

Expectation Expect(HEAPREC* heap, uint32_t need) {
    Expectation e;
    e.heap = heap;
    if (!heap) return e;
    e.top = heap->top;
    for (QMEMADDR at = heap->firstBlock; at < heap->top; at += QMemAt<BLOCKHDR>(at)->size) {
        const BLOCKHDR* b = QMemAt<BLOCKHDR>(at);
        if (!(b->flags & BF_FREE) || b->size < need) continue;
        if (!e.bestSize || b->size < e.bestSize) {
            e.bestSize = b->size;
            e.bestAt.clear();
        }
        if (b->size == e.bestSize) e.bestAt.push_back(at);
    }
    return e;
}

// Empty when the block at `user` is what the expectation allows.
std::string CheckChoice(const Expectation& e, void* user) {
    const BLOCKHDR* header = QMemOwningHeader(user);
    const QMEMADDR at = QMemAddr(header);
    const bool sameHeap = QMemHeapOf(header) == e.heap;
    if (e.bestSize) {
        if (sameHeap && std::find(e.bestAt.begin(), e.bestAt.end(), at) != e.bestAt.end()) return "";
        return "not a free block of " + std::to_string(e.bestSize) + " bytes, the best fit";
    }
    // No free block served: carved at the top, or in a new heap (a successor,
    // or a fresh one after an empty heap was released).
    if (!sameHeap || at == e.top) return "";
    return "no free block served, yet it was not carved at the top";
}

struct Mix {
    const char* what;
    uint32_t low, high;  // most sizes
    uint32_t bigEvery;   // every so many requests one of up to bigHigh bytes
    uint32_t bigHigh;
    uint32_t live;  // blocks kept live
};

}  // namespace

TEST_F(QMemTest, EveryChoiceIsABestFit) {
    const Mix mixes[] = {
        {"small blocks", 8, 512, 0, 0, 300},
        {"mostly the range bins", 200, 2000, 0, 0, 60},
        {"small with rare big ones", 8, 300, 17, 12000, 200},
        {"zero-byte blocks among small ones", 0, 24, 0, 0, 100},
    };
    for (const Settings& settings : {Settings{}, Settings{.debugMemory = true}}) {
        Use(settings);
        for (const Mix& mix : mixes) {
            SCOPED_TRACE(mix.what);
            std::mt19937 rng(7);
            std::uniform_int_distribution<uint32_t> size(mix.low, mix.high), big(mix.high, mix.bigHigh);
            std::vector<void*> live;
            uint32_t fromFree = 0;
            for (uint32_t step = 0; step < 40000; ++step) {
                if (live.size() >= mix.live || (!live.empty() && rng() % 3 == 0)) {
                    const size_t i = rng() % live.size();
                    ASSERT_EQ(QMemFree(live[i], "QFit", 1, 0), 1);
                    live[i] = live.back();
                    live.pop_back();
                }
                const uint32_t n = mix.bigEvery && step % mix.bigEvery == 0 ? big(rng) : size(rng);
                const Expectation e = Expect(CurrentHeapOf("QFit", 1), QMemSizeOf(n).size);
                void* p = QMemAlloc(n, "QFit", 1, 0);
                ASSERT_EQ(CheckChoice(e, p), "") << "step " << step << ", " << n << " bytes";
                fromFree += e.bestSize != 0;
                live.push_back(p);
                if (step % 5000 == 0) ExpectHeapConsistent(HeapOf(p));
            }
            EXPECT_GT(fromFree, 10000u) << "most requests meet a free block that serves them";
            for (void* p : live) ASSERT_EQ(QMemFree(p, "QFit", 1, 0), 1);
        }
    }
}

namespace {

// The differential test's model of one thread's blocks: each live block's
// bytes follow from its seed, and the blocks' extents (header to end) are
// kept in address order to find overlaps.
constexpr int kModelThreads = 4;
constexpr int kModelTags = 3;
constexpr uint32_t kModelSteps = 8000;
constexpr size_t kModelLive = 40;
constexpr uint32_t kPatternSpan = 200000;

// Byte i of a block with seed s is kPattern[s + i].
std::vector<uint8_t> MakePattern() {
    std::vector<uint8_t> pattern(kPatternSpan + 256);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return pattern;
}
const std::vector<uint8_t> kPattern = MakePattern();

struct ModelBlock {
    uint8_t* data;
    uint32_t size;
    uint8_t seed;
    uintptr_t start;  // of its extent, set by the model
};

struct Model {
    int thread;
    char tags[kModelTags][16];
    std::vector<ModelBlock> live;
    std::map<uintptr_t, uintptr_t> extents;  // start -> end
    std::string failure;

    // The bytes a live block occupies: its header to its end, or the user
    // data of a large block.
    static std::pair<uintptr_t, uintptr_t> ExtentOf(const ModelBlock& b) {
        const BLOCKHDR* header = QMemOwningHeader(b.data);
        if (header->flags & BF_LARGE) return {Addr(b.data), Addr(b.data) + b.size};
        return {Addr(header), Addr(header) + header->size};
    }

    bool Fail(const std::string& what) {
        if (failure.empty()) failure = "thread " + std::to_string(thread) + ": " + what;
        return false;
    }

    bool Add(ModelBlock b) {
        const auto [start, end] = ExtentOf(b);
        b.start = start;
        auto next = extents.lower_bound(start);
        if (next != extents.end() && next->first < end) return Fail("two live blocks overlap");
        if (next != extents.begin() && std::prev(next)->second > start) return Fail("two live blocks overlap");
        extents[start] = end;
        live.push_back(b);
        return true;
    }

    void Remove(size_t i) {
        extents.erase(live[i].start);
        live[i] = live.back();
        live.pop_back();
    }

    bool AllIntact() {
        for (const ModelBlock& b : live)
            if (memcmp(b.data, &kPattern[b.seed], b.size) != 0) return Fail("a live block's bytes changed");
        return true;
    }
};

uint32_t ModelSize(std::mt19937& rng) {
    const uint32_t pick = rng() % 100;
    if (pick < 3) return 0;
    if (pick < 70) return rng() % 600;
    if (pick < 98) return rng() % 5000;
    return 65160 + rng() % 60000;  // large
}

// The expectation for a request of `n` bytes from `heap`, or from the tag's
// current heap when `heap` is null, read under the bucket lock so that no
// other thread changes the bucket meanwhile.
Expectation ExpectLocked(HEAPREC* heap, const char* tag, int32_t line, uint32_t n) {
    const uint32_t bucket = heap ? heap->bucket : QMemKeyOf(tag, line) & 0xFF;
    QMemLock(bucket);
    Expectation e = Expect(heap ? heap : CurrentHeapOf(tag, line), QMemSizeOf(n).size);
    QMemUnlock(bucket);
    return e;
}

void RunModel(Model& m) {
    std::mt19937 rng(static_cast<unsigned>(1000 + m.thread));
    for (uint32_t step = 0; step < kModelSteps && m.failure.empty(); ++step) {
        const int tag = static_cast<int>(rng() % kModelTags);
        const int32_t line = 100 + m.thread;
        const uint32_t op = rng() % 3;
        if (op == 0 && !m.live.empty()) {
            const size_t i = rng() % m.live.size();
            if (memcmp(m.live[i].data, &kPattern[m.live[i].seed], m.live[i].size) != 0)
                m.Fail("a block's bytes changed before its free");
            if (QMemFree(m.live[i].data, m.tags[tag], line, 0) != 1) m.Fail("a live block was refused");
            m.Remove(i);
        } else if (op == 1 && !m.live.empty()) {
            const size_t i = rng() % m.live.size();
            ModelBlock b = m.live[i];
            const uint32_t size = ModelSize(rng);
            const uint32_t flags = rng() % 4 ? 0 : QMEM_NOMOVE;
            const Expectation e = ExpectLocked(HeapOf(b.data), nullptr, 0, size);
            void* resized = QMemReAlloc(b.data, size, m.tags[tag], line, flags);
            if (!resized) {
                if (!(flags & QMEM_NOMOVE)) m.Fail("a resize without QMEM_NOMOVE returned null");
            } else {
                if (resized != b.data) {
                    const std::string wrong = CheckChoice(e, resized);
                    if (!wrong.empty()) m.Fail("moved block: " + wrong);
                }
                const uint32_t kept = std::min(size, b.size);
                if (memcmp(resized, &kPattern[b.seed], kept) != 0) m.Fail("a resize lost bytes");
                m.Remove(i);
                b.data = static_cast<uint8_t*>(resized);
                b.size = size;
                memcpy(b.data, &kPattern[b.seed], size);
                m.Add(b);
            }
        } else if (m.live.size() < kModelLive) {
            ModelBlock b{nullptr, ModelSize(rng), static_cast<uint8_t>(rng()), 0};
            const Expectation e = ExpectLocked(nullptr, m.tags[tag], line, b.size);
            b.data = static_cast<uint8_t*>(QMemAlloc(b.size, m.tags[tag], line, 0));
            const std::string wrong = CheckChoice(e, b.data);
            if (!wrong.empty()) m.Fail("new block of " + std::to_string(b.size) + " bytes: " + wrong);
            memcpy(b.data, &kPattern[b.seed], b.size);
            m.Add(b);
        }
        m.AllIntact();
    }
    for (const ModelBlock& b : m.live) QMemFree(b.data, nullptr, 0, 0);
}

}  // namespace

// Random allocations, resizes and frees in several tags of each of several
// threads, checked after every step against each thread's model: every live
// block keeps its bytes, no two live blocks overlap, and every block handed
// out, new or moved, is a best fit in its heap at that moment.
TEST_F(QMemTest, RandomSequencesInThreadsMatchTheModel) {
    for (const Settings& s : {Settings{}, Settings{.debugMemory = true}}) {
        SCOPED_TRACE(s.debugMemory ? "Debug Memory" : "default");
        Use(s);
        QMemFree(QMemAlloc(1, "QStart", 1, 0), "QStart", 1, 0);  // the first call initialises, alone
        std::vector<Model> models(kModelThreads);
        for (int t = 0; t < kModelThreads; ++t) {
            models[t].thread = t;
            for (int k = 0; k < kModelTags; ++k)
                snprintf(models[t].tags[k], sizeof models[t].tags[k], "QDiff%d%d", t, k);
        }
        std::vector<std::thread> threads;
        for (Model& m : models) threads.emplace_back([&m] { RunModel(m); });
        for (std::thread& t : threads) t.join();
        for (const Model& m : models) EXPECT_EQ(m.failure, "");
        ExpectAllHeapsConsistent();
        QMemShutdown();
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
