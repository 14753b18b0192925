// Raw memory block routines: every count and alignment against the C
// library's result, nothing touched past the count, and the one overlap the
// forward copy allows.
#include "Quarry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {
// Successive bytes step by 37 modulo 256. As 37 is odd, no value repeats within 256 bytes, so in
// these short buffers a byte taken from the wrong offset differs from the right one. Seed 1 gives
// 12, 49, 86.
std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 37 + seed * 11 + 1);
    return v;
}
}  // namespace

TEST(QMemCopy, CopiesEveryCountAtEveryAlignment) {
    for (size_t srcOffset = 0; srcOffset < 4; ++srcOffset) {
        for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset) {
            for (uint32_t count = 0; count < 41; ++count) {
                std::vector<unsigned char> src = Pattern(srcOffset + count, static_cast<unsigned>(count));
                // The offset bytes in front and four bytes behind keep 0xEE, so comparing whole
                // vectors also checks the surroundings of the copied range.
                std::vector<unsigned char> dst(dstOffset + count + 4, 0xEE);
                std::vector<unsigned char> want = dst;
                // With offset and count both zero the source vector is empty and its data() may be
                // null, which memcpy does not permit even for zero bytes.
                if (count) std::memcpy(want.data() + dstOffset, src.data() + srcOffset, count);
                EXPECT_EQ(QMemCopy(dst.data() + dstOffset, src.data() + srcOffset, count), count);
                ASSERT_EQ(dst, want) << "src+" << srcOffset << " dst+" << dstOffset << " count " << count;
            }
        }
    }
}

TEST(QMemCopy, ADestinationBelowAnOverlappingSourceIsCopiedCorrectly) {
    // Distances below and above the word size: a word must be read whole
    // before it is written, and a later word must not see an earlier write.
    for (size_t distance = 0; distance < 10; ++distance) {
        for (size_t start = 0; start < 4; ++start) {
            for (uint32_t count = 0; count < 41; ++count) {
                std::vector<unsigned char> buffer =
                    Pattern(start + distance + count + 4, static_cast<unsigned>(distance));
                std::vector<unsigned char> want = buffer;
                // memmove acts as if through a temporary buffer, which gives the expected overlap
                // result. With distance 1, start 0 and count 2, the bytes 12, 49, 86 become 49,
                // 86, 86.
                std::memmove(want.data() + start, want.data() + start + distance, count);
                EXPECT_EQ(QMemCopy(buffer.data() + start, buffer.data() + start + distance, count), count);
                ASSERT_EQ(buffer, want) << "distance " << distance << " start " << start << " count " << count;
            }
        }
    }
}

TEST(QMemFill, SetsTheLowByteOfTheValueOverExactlyTheCount) {
    // The last two values have bits above the low byte, which must be dropped: 0x1FF fills with
    // 0xFF and 0xFFFFFF80 with 0x80.
    const uint32_t values[] = {0, 0xAB, 0x1FF, 0xFFFFFF80u};
    for (uint32_t value : values) {
        for (size_t offset = 0; offset < 4; ++offset) {
            for (uint32_t count = 0; count < 23; ++count) {
                std::vector<unsigned char> dst(offset + count + 4, 0x5A);
                std::vector<unsigned char> want = dst;
                std::memset(want.data() + offset, static_cast<unsigned char>(value), count);
                // The count comes before the value, the reverse of memset; swapped integers would
                // still compile.
                QMemFill(dst.data() + offset, count, value);
                ASSERT_EQ(dst, want) << "value " << value << " offset " << offset << " count " << count;

                std::vector<unsigned char> zeroed(offset + count + 4, 0x5A);
                std::vector<unsigned char> wantZero = zeroed;
                std::memset(wantZero.data() + offset, 0, count);
                QMemZero(zeroed.data() + offset, count);
                ASSERT_EQ(zeroed, wantZero) << "offset " << offset << " count " << count;
            }
        }
    }
}

// Null pointers are valid here only because the count is zero.
TEST(QMemFill, CountZeroTouchesNothing) {
    QMemFill(nullptr, 0, 1);
    QMemZero(nullptr, 0);
    EXPECT_EQ(QMemCopy(nullptr, nullptr, 0), 0u);
}
