// Growable arrays: the growth rule, contents and count across every growth
// (in place or moved, whichever the memory manager manages), shrinking, freeing
// and requests too large for 32-bit sizes.
#include "Quarry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Record {
    uint32_t key;
    char name[8];
};

std::string Contents(const QGrowArray& a) { return std::string(static_cast<const char*>(a.data), a.count); }

}  // namespace

TEST(QGrowArray, ReservingOneToFiveGivesCapacitiesOneTwoFourFourEight) {
    QGrowArray a = {};
    const uint32_t want[] = {1, 2, 4, 4, 8};
    for (uint32_t extra = 1; extra <= 5; ++extra) {
        QGrowArrayReserve(&a, extra, 1);
        EXPECT_EQ(a.capacity, want[extra - 1]) << "extra " << extra;
        EXPECT_EQ(a.count, 0u);
        EXPECT_NE(a.data, nullptr);
        EXPECT_EQ(a.granularity, 0u);
    }
    QGrowArrayFree(&a);
}

TEST(QGrowArray, GrowthStepRule) {
    struct Case {
        uint32_t granularity;
        uint32_t needed;
        uint32_t capacity;
        uint32_t granularityAfter;
    };
    const Case cases[] = {
        {0, 1, 1, 0},     {0, 2, 2, 0},       {0, 3, 4, 0},       {0, 5, 8, 0},           {0, 200, 256, 0},
        {0, 255, 256, 0}, {0, 256, 256, 256}, {0, 300, 512, 256}, {1024, 30, 1024, 1024}, {2048, 2049, 4096, 2048},
        {3, 7, 9, 3},
    };
    for (const Case& c : cases) {
        QGrowArray a = {0, 0, nullptr, c.granularity};
        QGrowArrayReserve(&a, c.needed, 1);
        EXPECT_EQ(a.capacity, c.capacity) << "granularity " << c.granularity << " needed " << c.needed;
        EXPECT_EQ(a.granularity, c.granularityAfter) << "granularity " << c.granularity << " needed " << c.needed;
        QGrowArrayFree(&a);
    }
}

TEST(QGrowArray, OnceTheStepIs256EveryLaterGrowthUsesIt) {
    QGrowArray a = {};
    QGrowArrayReserve(&a, 300, 1);
    EXPECT_EQ(a.capacity, 512u);
    a.count = 500;
    QGrowArrayReserve(&a, 20, 1);  // 520 needed
    EXPECT_EQ(a.capacity, 768u);
    a.count = 0;
    QGrowArrayReserve(&a, 3, 1);  // fits: nothing happens
    EXPECT_EQ(a.capacity, 768u);
    QGrowArrayFree(&a);
    EXPECT_EQ(a.granularity, 256u);
}

TEST(QGrowArray, AppendingKeepsEveryElementAcrossGrowths) {
    QGrowArray a = {};
    std::string want;
    for (int i = 0; i < 1500; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        QGrowArrayAppend(&a, &c, 1, 1);
        want += c;
        ASSERT_EQ(a.count, want.size());
        ASSERT_GE(a.capacity, a.count);
    }
    EXPECT_EQ(Contents(a), want);
    EXPECT_EQ(a.capacity, 1536u);  // 256 steps from 256 on
    QGrowArrayAppend(&a, "xyz", 3, 1);
    QGrowArrayAppend(&a, "", 0, 1);
    EXPECT_EQ(Contents(a), want + "xyz");
    QGrowArrayFree(&a);
}

TEST(QGrowArray, ElementsLargerThanAByte) {
    QGrowArray a = {0, 0, nullptr, 4};
    std::vector<Record> want;
    for (uint32_t i = 0; i < 37; ++i) {
        Record r = {i * 7919u, {}};
        std::snprintf(r.name, sizeof r.name, "r%u", i);
        QGrowArrayAppend(&a, &r, 1, sizeof(Record));
        want.push_back(r);
    }
    Record batch[3] = {{1, "one"}, {2, "two"}, {3, "three"}};
    QGrowArrayAppend(&a, batch, 3, sizeof(Record));
    want.insert(want.end(), batch, batch + 3);
    ASSERT_EQ(a.count, want.size());
    EXPECT_EQ(a.capacity, 40u);
    const Record* got = static_cast<const Record*>(a.data);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].key, want[i].key) << i;
        EXPECT_STREQ(got[i].name, want[i].name) << i;
    }
    QGrowArrayFree(&a);
}

TEST(QGrowArray, SetCapacityMovesOrResizesAndKeepsTheContents) {
    // Whether the block grows where it lies or moves is the memory manager's
    // affair; either way the elements and the count must survive.
    QGrowArray a = {};
    QGrowArrayAppend(&a, "abcdefgh", 8, 1);
    for (uint32_t capacity : {9u, 64u, 4096u, 8u, 100000u}) {
        QGrowArraySetCapacity(&a, capacity, 1);
        EXPECT_EQ(a.capacity, capacity);
        EXPECT_EQ(a.count, 8u);
        EXPECT_EQ(Contents(a), "abcdefgh") << "capacity " << capacity;
        // The new room is usable up to the capacity.
        std::memset(static_cast<char*>(a.data) + a.count, 'z', a.capacity - a.count);
    }
    QGrowArrayFree(&a);
}

TEST(QGrowArray, ShrinkingBelowTheCountKeepsTheFirstElements) {
    QGrowArray a = {};
    QGrowArrayAppend(&a, "abcdefghij", 10, 1);
    QGrowArraySetCapacity(&a, 4, 1);
    EXPECT_EQ(a.capacity, 4u);
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(Contents(a), "abcd");
    // Growing again copies only what the shrunk block holds.
    QGrowArrayAppend(&a, "XY", 2, 1);
    EXPECT_EQ(Contents(a), "abcdXY");
    QGrowArraySetCapacity(&a, 0, 1);
    EXPECT_EQ(a.count, 0u);
    QGrowArrayAppend(&a, "q", 1, 1);
    EXPECT_EQ(Contents(a), "q");
    QGrowArrayFree(&a);
}

TEST(QGrowArray, FreeingClearsAllButTheGranularity) {
    QGrowArray a = {0, 0, nullptr, 16};
    QGrowArrayFree(&a);  // nothing held: fine
    EXPECT_EQ(a.data, nullptr);
    QGrowArrayAppend(&a, "abc", 3, 1);
    QGrowArrayFree(&a);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.granularity, 16u);
    // And it can be used again.
    QGrowArrayAppend(&a, "de", 2, 1);
    EXPECT_EQ(a.capacity, 16u);
    EXPECT_EQ(Contents(a), "de");
    QGrowArrayFree(&a);
}

namespace {
QStaticGrowArray gLog(2048);
}  // namespace

TEST(QStaticGrowArray, StartsEmptyWithItsGranularity) {
    EXPECT_EQ(gLog.array.capacity, 0u);
    EXPECT_EQ(gLog.array.count, 0u);
    EXPECT_EQ(gLog.array.data, nullptr);
    EXPECT_EQ(gLog.array.granularity, 2048u);
    // Left held on purpose: static termination frees it.
    QGrowArrayAppend(&gLog.array, "log line\r\n", 10, 1);
    EXPECT_EQ(gLog.array.capacity, 2048u);
}

#if !defined(_WIN32)
// A size that does not fit the allocator's 32-bit sizes ends the process as
// exhausted memory does, rather than wrapping to a small block that an append
// would overrun. (Death tests re-run the program; under Wine that is slow and
// the fatal report's dialog path differs, so they run on the native target.)
namespace {
void ReserveCountOverflow() {
    QGrowArray a = {0, 0xFFFFFFF0u, nullptr, 0};
    QGrowArrayReserve(&a, 0x20, 1);
}
void CapacityBytesOverflow() {
    QGrowArray a = {};
    QGrowArraySetCapacity(&a, 0x40000000u, 8);
}
void RoundingOverflow() {
    QGrowArray a = {0, 0, nullptr, 0x80000000u};
    QGrowArrayReserve(&a, 0x80000001u, 1);  // rounds up past 2^32
}
}  // namespace

TEST(QGrowArrayDeathTest, RequestsBeyond32BitSizesEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ReserveCountOverflow(), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(CapacityBytesOverflow(), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(RoundingOverflow(), ::testing::ExitedWithCode(1), "");
}
#endif
