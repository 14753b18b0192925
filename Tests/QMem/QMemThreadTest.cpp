// Several threads allocate, resize and free at once, in tags they share and
// tags of their own; every block's contents are checked before each resize and
// free and at the end.
#include "QMemTestSupport.h"

#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace qmemtest;

namespace {

// Each worker owns 64 slots, so at most 6 * 64 = 384 blocks are live at once, and 6000 steps visit
// a slot about 94 times on average.
constexpr int kThreads = 6;
constexpr int kSlots = 64;
constexpr int kSteps = 6000;

const char* const kTags[16] = {"QT00", "QT01", "QT02", "QT03", "QT04", "QT05", "QT06", "QT07",
                               "QT08", "QT09", "QT10", "QT11", "QT12", "QT13", "QT14", "QT15"};

// A null data marks an empty slot; after a free, size and seed still hold the old block's values
// until the next allocation.
struct Slot {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    uint8_t seed = 0;
};

// The shifted term keeps the pattern from repeating after 256 bytes, so contents displaced by 256
// are noticed. Seed 10 at i = 300 gives 10 + 2100 + 1 = 2111, cut to 63.
uint8_t PatternByte(uint8_t seed, uint32_t i) { return static_cast<uint8_t>(seed + i * 7 + (i >> 8)); }

void Fill(Slot& s, uint32_t from) {
    for (uint32_t i = from; i < s.size; ++i) s.data[i] = PatternByte(s.seed, i);
}

// Takes a limit instead of using s.size, because after a resize just the kept part has known
// contents.
bool Intact(const Slot& s, uint32_t upTo) {
    for (uint32_t i = 0; i < upTo; ++i)
        if (s.data[i] != PatternByte(s.seed, i)) return false;
    return true;
}

// Draws 60% below 128 bytes, 35% below 4000 and 4% below 65000, each of them including 0, and 1%
// from 65160 up.
uint32_t RandomSize(std::mt19937& rng) {
    const uint32_t pick = rng() % 100;
    if (pick < 60) return rng() % 128;
    if (pick < 95) return rng() % 4000;
    if (pick < 99) return rng() % 65000;
    return 65160 + rng() % 100000;  // a large block now and then
}

// Returns the number of damaged blocks it met.
int Worker(int id) {
    // Seeded by id, so a thread draws the same numbers in each run while the interleaving of the
    // threads still varies.
    std::mt19937 rng(static_cast<unsigned>(id * 7919 + 1));
    std::vector<Slot> slots(kSlots);
    int damaged = 0;
    for (int step = 0; step < kSteps; ++step) {
        Slot& s = slots[rng() % kSlots];
        // Half the tags are shared by all threads, the other half by pairs.
        const int tag = rng() % 2 ? static_cast<int>(rng() % 8) : 8 + (id + static_cast<int>(rng() % 2)) % 8;
        const int line = static_cast<int>(rng() % 3);
        if (!s.data) {
            s.size = RandomSize(rng);
            s.seed = static_cast<uint8_t>(rng());
            s.data = static_cast<uint8_t*>(QMemAlloc(s.size, kTags[tag], line, rng() % 4 ? 0 : QMEM_ZEROINIT));
            Fill(s, 0);
        } else if (rng() % 3 == 0) {
            if (!Intact(s, s.size)) ++damaged;
            if (QMemFree(s.data, kTags[tag], line, 0) != 1) ++damaged;
            s.data = nullptr;
        } else {
            if (!Intact(s, s.size)) ++damaged;
            const uint32_t size = RandomSize(rng);
            const uint32_t flags = rng() % 4 ? 0 : QMEM_NOMOVE;
            uint8_t* resized = static_cast<uint8_t*>(QMemReAlloc(s.data, size, kTags[tag], line, flags));
            if (!resized) {
                // A null result is accepted under QMEM_NOMOVE alone; the slot then keeps its
                // pointer and size.
                if (!(flags & QMEM_NOMOVE)) ++damaged;
                continue;  // not resizable in place: unchanged
            }
            // Growing 100 to 300 checks 100 bytes and fills 100 to 299; shrinking 300 to 100
            // checks 100 and fills nothing.
            const uint32_t kept = size < s.size ? size : s.size;
            s.data = resized;
            const uint32_t old = s.size;
            // Fill runs up to s.size, so the new size must be stored before it is called.
            s.size = size;
            if (!Intact(s, kept)) ++damaged;
            if (size > old) Fill(s, old);
        }
    }
    // Frees what is left, here without a tag, so that the test can expect a block count of 0 in
    // each heap.
    for (Slot& s : slots) {
        if (!s.data) continue;
        if (!Intact(s, s.size)) ++damaged;
        if (QMemFree(s.data, nullptr, 0, 0) != 1) ++damaged;
    }
    return damaged;
}

}  // namespace

TEST_F(QMemTest, ThreadsAllocateResizeAndFreeAtOnce) {
    for (const Settings& s : {Settings{}, Settings{.debugMemory = true}}) {
        SCOPED_TRACE(s.debugMemory ? "Debug Memory" : "default");
        Use(s);
        QMemFree(QMemAlloc(1, "QStart", 1, 0), "QStart", 1, 0);  // the first call initialises, alone
        // One element per thread lets the workers store their results without a lock; they are
        // read after the joins.
        std::vector<int> damaged(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back([t, &damaged] { damaged[t] = Worker(t); });
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(damaged[t], 0) << "thread " << t;
        ExpectAllHeapsConsistent();
        for (HEAPREC* h : AllHeaps()) EXPECT_EQ(h->blockCount, 0u) << h->name;
        QMemShutdown();
    }
}
