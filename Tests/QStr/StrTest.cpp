// Bounded string routines: lengths, copies and appends against a byte-by-byte
// model for every alignment of source and destination (the word-at-a-time forms
// must not change a result), reads and writes that stay inside their buffers,
// search, case-blind comparison and formatting.
#include "Quarry.h"
#include "Platform.h"

#include "QStr/GuardedPage.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests set the last error to 0 before a call with a null argument, so this value afterwards
// must come from that call and not from an earlier one.
constexpr DWORD kInvalidParameter = 87;

// Bytes that a zero-byte test on whole words could mistake for a NUL.
const unsigned char kTrickyBytes[] = {0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF, 'a'};

// A text of `length` characters (no NUL) that mixes the tricky bytes.
std::string TrickyText(size_t length, size_t seed = 0) {
    std::string s;
    // Seven bytes and a step of 5 share no factor, so any seven characters in a row hold each
    // tricky byte once. Seed 0 gives 01 FF 81 7F 'a' FE 80 and then repeats; another seed starts
    // elsewhere in the same cycle. No byte in the table is zero, so the text has no NUL inside it.
    for (size_t i = 0; i < length; ++i) s += static_cast<char>(kTrickyBytes[(i * 5 + seed) % sizeof kTrickyBytes]);
    return s;
}

// This must stay a character that the test texts and the tricky bytes do not contain, otherwise a
// stray write of that same value would go unseen.
constexpr char kCanary = '#';

}  // namespace

TEST(QStrLen, CountsToTheFirstNulForEveryAlignment) {
    // Offsets 0 to 7 put the start at every position of a 4-byte or 8-byte word, and lengths up to
    // 33 run through several whole words, so both the unaligned start and the word loop are
    // exercised.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length < 34; ++length) {
            // Exactly the string's bytes, so that an address checker sees any
            // byte read past them other than inside the NUL's own word.
            std::vector<char> buffer(offset + length + 1);
            std::string text = TrickyText(length, offset);
            // The extra byte is the NUL of c_str(), which lands on the last byte of the buffer.
            std::memcpy(buffer.data() + offset, text.c_str(), length + 1);
            EXPECT_EQ(QStrLen(buffer.data() + offset), length) << "offset " << offset << " length " << length;
        }
    }
}

TEST(QStrLen, StopsAtTheFirstNulWhateverFollowsIt) {
    // The alignment makes "ab\0c" exactly one word, so a NUL with text after it in the same word
    // must still end the count. Starting at offset 0, 1 or 2 gives 2, 1 or 0, the last start being
    // the NUL itself.
    alignas(4) const char text[] = "ab\0cdefgh\0";
    for (size_t offset = 0; offset < 3; ++offset) EXPECT_EQ(QStrLen(text + offset), 2 - offset);
    // Here the NUL is the third byte of the second word, so the first word must pass as free of
    // NULs and the position inside the second must be worked out: 4 + 2 = 6.
    alignas(4) const char nulInMiddleOfWord[] = "abcdef\0h";
    EXPECT_EQ(QStrLen(nulInMiddleOfWord), 6u);
}

TEST(QStrLen, NeverReadsPastTheWordOfTheNul) {
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    for (size_t length = 0; length < 20; ++length) {
        std::string text = TrickyText(length);
        // The size passed counts the NUL. As the text grows while its end stays fixed, its start
        // moves through every alignment.
        const char* s = page.PlaceAtEnd(text.c_str(), length + 1);
        EXPECT_EQ(QStrLen(s), length);
    }
}

TEST(QStrLen, NullIsAnInvalidParameter) {
    SetLastError(0);
    // An empty string also has length 0, so only the error code shows that the null was noticed.
    EXPECT_EQ(QStrLen(nullptr), 0u);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
}

// For each mix of offsets, length and size the expected buffer is built with plain memcpy and
// compared whole with what QStrCopy left.
TEST(QStrCopy, MatchesTheByteModelForEveryAlignmentAndSize) {
    for (size_t srcOffset = 0; srcOffset < 8; ++srcOffset) {
        for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset) {
            for (size_t length = 0; length < 21; ++length) {
                std::string text = TrickyText(length, srcOffset + dstOffset);
                std::vector<char> src(srcOffset + length + 1);
                std::memcpy(src.data() + srcOffset, text.c_str(), length + 1);
                for (uint32_t size = 0; size < 25; ++size) {
                    // There are canaries before the destination (when dstOffset is not 0) and four
                    // after it, so a write on either side of the `size` bytes makes the vectors
                    // differ.
                    std::vector<char> dst(dstOffset + size + 4, kCanary);
                    uint32_t n = QStrCopy(dst.data() + dstOffset, src.data() + srcOffset, size);

                    std::vector<char> want(dst.size(), kCanary);
                    uint32_t wantN = 0;
                    // With size 0 the unsigned `size - 1` would wrap to 4294967295 and the model
                    // would expect a full copy. Skipping the block leaves all canaries and a
                    // result of 0.
                    if (size > 0) {
                        // One byte is kept for the NUL: length 20 with size 5 gives 4 characters,
                        // length 3 with size 5 gives 3.
                        wantN = static_cast<uint32_t>(std::min<size_t>(length, size - 1));
                        std::memcpy(want.data() + dstOffset, text.data(), wantN);
                        // Bytes after this NUL stay canaries in the model, so QStrCopy may not pad
                        // the rest of the buffer with zeros as strncpy does.
                        want[dstOffset + wantN] = 0;
                    }
                    // ASSERT stops at the first mismatch; with 16800 combinations, EXPECT could
                    // bury it under thousands of messages.
                    ASSERT_EQ(n, wantN) << "src+" << srcOffset << " dst+" << dstOffset << " len " << length << " size "
                                        << size;
                    ASSERT_EQ(dst, want) << "src+" << srcOffset << " dst+" << dstOffset << " len " << length << " size "
                                         << size;
                }
            }
        }
    }
}

TEST(QStrCopy, StaysInsideBothBuffersAtAPageEnd) {
    GuardedPage srcPage, dstPage;
    ASSERT_TRUE(srcPage.ok() && dstPage.ok());
    for (uint32_t length = 0; length < 20; ++length) {
        std::string text = TrickyText(length);
        const char* src = srcPage.PlaceAtEnd(text.c_str(), length + 1);
        for (uint32_t size = 1; size < 24; ++size) {
            // The destination's last usable byte is the last one before the page end, so a
            // word-sized store that runs over `size` leaves the page.
            char* dst = dstPage.end() - size;
            uint32_t n = QStrCopy(dst, src, size);
            uint32_t want = std::min(length, size - 1);
            ASSERT_EQ(n, want);
            ASSERT_EQ(std::string(dst, n), text.substr(0, want));
            ASSERT_EQ(dst[n], 0);
        }
    }
}

TEST(QStrCopy, SizeOneWritesOnlyTheNulAndALongSourceIsCut) {
    char dst[8];
    std::memset(dst, kCanary, sizeof dst);
    // Room for one byte means no characters at all, and the next byte must keep its canary.
    EXPECT_EQ(QStrCopy(dst, "hello", 1), 0u);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(dst[1], kCanary);

    // The result counts the characters stored, not the length of the source: 8 bytes hold 7
    // characters and the NUL.
    EXPECT_EQ(QStrCopy(dst, "a longer text", sizeof dst), 7u);
    EXPECT_STREQ(dst, "a longe");
}

TEST(QStrCopy, NullArgumentsAndSizeZeroWriteNothing) {
    char dst[4] = {kCanary, kCanary, kCanary, kCanary};
    SetLastError(0);
    EXPECT_EQ(QStrCopy(nullptr, "x", 4), 0u);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    SetLastError(0);
    EXPECT_EQ(QStrCopy(dst, nullptr, 4), 0u);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    EXPECT_EQ(QStrCopy(dst, "x", 0), 0u);
    // The array has no NUL, so it is compared by its size. A null source must not even empty the
    // destination.
    EXPECT_EQ(std::string(dst, 4), "####");
}

TEST(QStrAppend, MatchesTheByteModelForEveryAlignmentAndSize) {
    for (size_t srcOffset = 0; srcOffset < 4; ++srcOffset) {
        for (size_t dstOffset = 0; dstOffset < 4; ++dstOffset) {
            for (size_t head = 0; head < 11; ++head) {
                for (size_t tail = 0; tail < 13; ++tail) {
                    std::string first = std::string("0123456789").substr(0, head);
                    std::string second = TrickyText(tail, head);
                    std::vector<char> src(srcOffset + tail + 1);
                    std::memcpy(src.data() + srcOffset, second.c_str(), tail + 1);
                    // Sizes run from 0 to 25 while the text already there has up to 10 characters,
                    // so many sizes are smaller than that text and reach the cutting branch.
                    for (uint32_t size = 0; size < 26; ++size) {
                        // The 40 bytes exceed both the longest result (10 + 12 characters and a
                        // NUL) and the largest size, so the model's own writes stay inside.
                        std::vector<char> dst(dstOffset + 40, kCanary);
                        std::memcpy(dst.data() + dstOffset, first.c_str(), head + 1);
                        std::vector<char> want = dst;
                        uint32_t wantN = 0;
                        if (size > 0) {
                            // The buffer's last byte is always made a NUL first.
                            want[dstOffset + size - 1] = 0;
                            // Head 10 with size 5 takes this branch: the NUL already put at index
                            // 4 cuts the text to 4 characters. Otherwise head is below `size - 1`,
                            // which keeps the subtraction in the other branch from wrapping.
                            if (head >= size - 1) {
                                // Cut to the buffer, nothing appended.
                                wantN = size - 1;
                            } else {
                                // Head 3, size 8 and tail 12 leave room for 8 - 1 - 3 = 4
                                // characters, for a total of 7.
                                size_t added = std::min(tail, size - 1 - head);
                                std::memcpy(want.data() + dstOffset + head, second.data(), added);
                                // When the tail is cut, this is the same byte as the NUL at `size
                                // - 1`; when it fits with room to spare, the buffer ends up with
                                // both NULs.
                                want[dstOffset + head + added] = 0;
                                wantN = static_cast<uint32_t>(head + added);
                            }
                        }
                        uint32_t n = QStrAppend(dst.data() + dstOffset, src.data() + srcOffset, size);
                        ASSERT_EQ(n, wantN) << "head " << head << " tail " << tail << " size " << size;
                        ASSERT_EQ(dst, want) << "head " << head << " tail " << tail << " size " << size;
                    }
                }
            }
        }
    }
}

TEST(QStrAppend, ADestinationThatFillsTheBufferIsCutAndGetsNothing) {
    // The buffer is 6 bytes, but its text runs on past them.
    char dst[16] = "abcdefghij";
    // The NUL goes to dst[5], over the 'f', and the result is the length that is left, 5.
    EXPECT_EQ(QStrAppend(dst, "XY", 6), 5u);
    EXPECT_STREQ(dst, "abcde");

    char exact[6] = "abcde";
    // Five characters and the NUL already fill the six bytes, so the text stays as it was and
    // nothing is added.
    EXPECT_EQ(QStrAppend(exact, "XY", sizeof exact), 5u);
    EXPECT_STREQ(exact, "abcde");
}

TEST(QStrAppend, UnboundedSizeNeverWritesAtTheFarEnd) {
    // A NUL at dst[0x7FFFFFFE] would be far outside this buffer.
    char dst[16] = "ab";
    EXPECT_EQ(QStrAppend(dst, "cd", QSTR_UNBOUNDED), 4u);
    EXPECT_STREQ(dst, "abcd");
    // The result is the length of the whole string, not the number of characters added, so an
    // empty source gives 4.
    EXPECT_EQ(QStrAppend(dst, "", QSTR_UNBOUNDED), 4u);
    EXPECT_STREQ(dst, "abcd");
}

TEST(QStrAppend, StaysInsideTheBufferAtAPageEnd) {
    GuardedPage page;
    ASSERT_TRUE(page.ok());
    for (uint32_t size = 1; size < 16; ++size) {
        // Head stops at `size - 1`, where the buffer is already full and the append has no room
        // left.
        for (uint32_t head = 0; head < size; ++head) {
            char* dst = page.end() - size;
            std::memset(dst, 'h', head);
            dst[head] = 0;
            // The source has 20 characters, more than any size here can take, so every call must
            // fill the buffer to exactly `size - 1`.
            uint32_t n = QStrAppend(dst, "0123456789abcdefghij", size);
            ASSERT_EQ(n, size - 1);
            ASSERT_EQ(dst[size - 1], 0);
            ASSERT_EQ(std::string(dst, n),
                      std::string(head, 'h') + std::string("0123456789abcdefghij").substr(0, n - head));
        }
    }
}

TEST(QStrAppend, NullArgumentsAndSizeZeroWriteNothing) {
    char dst[4] = {'a', 0, kCanary, kCanary};
    SetLastError(0);
    EXPECT_EQ(QStrAppend(nullptr, "x", 4), 0u);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    SetLastError(0);
    EXPECT_EQ(QStrAppend(dst, nullptr, 4), 0u);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    // Size 0 gives 0 although dst holds a one-character text.
    EXPECT_EQ(QStrAppend(dst, "x", 0), 0u);
    // The explicit length 4 is needed, because a string built from the literal alone would end at
    // its NUL.
    EXPECT_EQ(std::string(dst, 4), std::string("a\0##", 4));
}

TEST(QStrChr, FindsFirstAndLastOccurrence) {
    struct Case {
        const char* text;
        char c;
        int first;  // offset, or -1 for null
        int last;
    };
    // The \xE9 row has the high bit set, which makes it negative where char is signed; it must
    // still match.
    const Case cases[] = {
        {"abcabc", 'b', 1, 4}, {"abcabc", 'a', 0, 3}, {"abcabc", 'z', -1, -1},
        {"abcabc", 0, -1, -1},  // the terminating NUL never matches
        {"", 'a', -1, -1},     {"", 0, -1, -1},       {"x\xE9y\xE9", '\xE9', 1, 3},
        {"ab\0b", 'b', 1, 1},  // nothing past the NUL is searched
    };
    for (const Case& c : cases) {
        const char* first = QStrChr(c.text, c.c);
        const char* last = QStrChrR(c.text, c.c);
        // EXPECT_EQ on const char* compares addresses, so the result must point into the text at
        // the given offset, not merely at an equal character.
        EXPECT_EQ(first, c.first < 0 ? nullptr : c.text + c.first) << c.text << " / " << int(c.c);
        EXPECT_EQ(last, c.last < 0 ? nullptr : c.text + c.last) << c.text << " / " << int(c.c);
    }
}

TEST(QStrChr, NullIsAnInvalidParameter) {
    SetLastError(0);
    EXPECT_EQ(QStrChr(nullptr, 'a'), nullptr);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    SetLastError(0);
    EXPECT_EQ(QStrChrR(nullptr, 'a'), nullptr);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
}

TEST(QStrCmpI, ComparesCaseBlindUnsignedAndBounded) {
    struct Case {
        const char* a;
        const char* b;
        uint32_t n;
        int want;
    };
    const Case cases[] = {
        {"abc", "ABC", QSTR_UNBOUNDED, 0},
        {"Hello World", "hELLO wORLD", QSTR_UNBOUNDED, 0},
        {"ab", "abc", QSTR_UNBOUNDED, -1},  // the shorter string's NUL is below
        {"abc", "ab", QSTR_UNBOUNDED, 1},
        {"abcd", "abce", 3, 0},  // at most n bytes
        {"abcd", "abce", 4, -1},
        {"abc", "xyz", 0, 0},
        {"", "", QSTR_UNBOUNDED, 0},
        {"a", "B", QSTR_UNBOUNDED, -1},
        {"Z", "a", QSTR_UNBOUNDED, 1},
        {"[", "A", QSTR_UNBOUNDED, -1},         // 'A' is folded to 'a' (0x61) before comparing with 0x5B
        {"\xE9", "e", QSTR_UNBOUNDED, 1},       // bytes compare unsigned
        {"\xC9", "\xE9", QSTR_UNBOUNDED, -1},   // only ASCII letters fold
        {"ab\0x", "ab\0y", QSTR_UNBOUNDED, 0},  // nothing past a common NUL counts
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QStrCmpI(c.a, c.b, c.n), c.want) << '"' << c.a << "\" vs \"" << c.b << "\" n " << c.n;
        // Swapping the arguments must flip the sign, so each row tests both orders. The results
        // are compared exactly, so they have to be -1, 0 or 1 and not just any negative or
        // positive number.
        EXPECT_EQ(QStrCmpI(c.b, c.a, c.n), -c.want) << '"' << c.b << "\" vs \"" << c.a << "\" n " << c.n;
    }
}

TEST(QStrCmpI, NullArgumentsGiveTheOrderOfThePointers) {
    const char* s = "a";
    SetLastError(0);
    // Two null pointers count as equal, yet the call is still reported as an invalid parameter.
    EXPECT_EQ(QStrCmpI(nullptr, nullptr, 5), 0);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    SetLastError(0);
    // A null sorts below any string, whatever the string holds.
    EXPECT_EQ(QStrCmpI(nullptr, s, 5), -1);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    EXPECT_EQ(QStrCmpI(s, nullptr, 5), 1);
}

namespace {
// Turns a variable argument list into a va_list so that the tests can call QStrPrintfV directly.
// The result is held in a variable because va_end must run before the return.
uint32_t CallPrintfV(char* dst, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    uint32_t n = QStrPrintfV(dst, size, format, args);
    va_end(args);
    return n;
}
}  // namespace

TEST(QStrPrintf, KeepsSizeMinusOneCharactersAndAlwaysTerminates) {
    struct Case {
        uint32_t size;
        const char* want;
        uint32_t n;
    };
    const Case cases[] = {
        {1, "", 0},      {2, "h", 1},      {5, "hell", 4}, {6, "hello", 5},  // "hello" needs 6: it fits exactly
        {7, "hello", 5}, {64, "hello", 5},
    };
    for (const Case& c : cases) {
        // Both entry points go through the same cases and must agree.
        for (int variadic = 0; variadic < 2; ++variadic) {
            std::vector<char> dst(c.size + 4, kCanary);
            // The text comes from two conversions, so size 2 cuts inside the %s and size 5 drops
            // exactly what %c would add.
            uint32_t n = variadic ? QStrPrintf(dst.data(), c.size, "%s%c", "hell", 'o')
                                  : CallPrintfV(dst.data(), c.size, "%s%c", "hell", 'o');
            EXPECT_EQ(n, c.n) << "size " << c.size;
            EXPECT_STREQ(dst.data(), c.want) << "size " << c.size;
            for (size_t i = c.size; i < dst.size(); ++i) EXPECT_EQ(dst[i], kCanary) << "size " << c.size;
        }
    }
}

TEST(QStrPrintf, FollowsTheC99ConventionsOnBothTargets) {
    char dst[128];
    // The values are picked to show a wrong width: 4294967295 would print as -1 if taken as
    // signed, and -9000000000 does not fit in 32 bits.
    uint32_t n = QStrPrintf(dst, sizeof dst, "%d|%u|%x|%08X|%5.2f|%-4s|%c|%%|%lld|%zu|%.3s", -12, 4294967295u, 255u,
                            0xBEEFu, 3.14159, "ab", 'z', -9000000000LL, static_cast<size_t>(77), "abcdef");
    EXPECT_STREQ(dst, "-12|4294967295|ff|0000BEEF| 3.14|ab  |z|%|-9000000000|77|abc");
    EXPECT_EQ(n, QStrLen(dst));

    std::string longText(300, 'x');
    // The result is the 127 characters kept, where the C99 snprintf would return the 300 it
    // needed.
    EXPECT_EQ(QStrPrintf(dst, sizeof dst, "%s", longText.c_str()), sizeof dst - 1);
    EXPECT_EQ(std::string(dst), longText.substr(0, sizeof dst - 1));
}

TEST(QStrPrintf, NullArgumentsAndSizeZeroWriteNothing) {
    char dst[4] = {kCanary, kCanary, kCanary, kCanary};
    SetLastError(0);
    EXPECT_EQ(QStrPrintf(nullptr, 4, "x"), 0u);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    SetLastError(0);
    const char* noFormat = nullptr;
    EXPECT_EQ(CallPrintfV(dst, 4, noFormat), 0u);
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    EXPECT_EQ(QStrPrintf(dst, 0, "x"), 0u);
    EXPECT_EQ(std::string(dst, 4), "####");
}

#if !defined(_WIN32)
TEST(QStrPrintf, AFormattingErrorLeavesAnEmptyString) {
    // A wide character that the "C" locale cannot convert makes the C
    // library's formatter fail; the buffer must still hold a string.
    char dst[16];
    // With the buffer full of canaries, the empty string found afterwards must have been written
    // by the call.
    std::memset(dst, kCanary, sizeof dst);
    // The "ab" before the failing conversion must not remain as a partial result.
    EXPECT_EQ(QStrPrintf(dst, sizeof dst, "ab%ls", L"\x100"), 0u);
    EXPECT_STREQ(dst, "");
}
#endif
