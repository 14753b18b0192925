/*
 * Makes repeatable input for the decoder tests and converts between bytes and readable text. Each
 * generator seeds its own random engine from its argument, so calls share no state and their order
 * does not matter. BitsToBytes packs bits lowest first, the order in which the streams are read,
 * so that tests can spell out a stream by its codes.
 */
#include "TestData.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <random>

namespace qcomp_test {

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Text: return "text";
        case Kind::Binary: return "binary";
        case Kind::Random: return "random";
        case Kind::Repetitive: return "repetitive";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

// Text and binary data grow by whole words and records and may overshoot, so the exact size comes
// from the resize at the end. A size of 0 gives an empty result for every kind.
Bytes MakeData(Kind kind, size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    switch (kind) {
        case Kind::Text: {
            static const char* const kWords[] = {
                "the",     "of",    "and",     "a",       "to",        "in",      "is",     "you",   "that", "it",
                "he",      "was",   "for",     "on",      "are",       "as",      "with",   "his",   "they", "at",
                "be",      "this",  "have",    "from",    "or",        "one",     "had",    "by",    "word", "but",
                "not",     "what",  "all",     "were",    "we",        "when",    "your",   "can",   "said", "there",
                "use",     "an",    "each",    "which",   "she",       "do",      "how",    "their", "if",   "will",
                "up",      "other", "about",   "out",     "many",      "then",    "them",   "these", "so",   "some",
                "archive", "patch", "lantern", "install", "directory", "Forerun", "sector", "table"};
            constexpr size_t kCount = sizeof kWords / sizeof kWords[0];
            size_t sentence = 0;
            while (out.size() < size) {
                // Zipf-like choice: low indexes far more often.
                std::uniform_real_distribution<double> u(0.0, 1.0);
                // Raising u to 2.5 pulls it towards 0: u = 0.5 becomes about 0.177, which times 68
                // words picks index 12, "for". The remainder keeps the index inside the table even
                // if the product reaches kCount.
                size_t i = static_cast<size_t>(std::pow(u(rng), 2.5) * kCount) % kCount;
                std::string w = kWords[i];
                // Upper and lower case are 32 apart in ASCII. A word that already starts with a
                // capital is below 'a' and stays as it is.
                if (sentence == 0 && w[0] >= 'a') w[0] = static_cast<char>(w[0] - 32);
                for (char c : w) out.push_back(static_cast<uint8_t>(c));
                // The limit of 6 to 15 is drawn again after each word, so a sentence has at least
                // 7 and at most 16 words.
                if (++sentence > 6 + rng() % 10) {
                    out.push_back('.');
                    if (rng() % 4 == 0) {
                        out.push_back('\r');
                        out.push_back('\n');
                    } else {
                        out.push_back(' ');
                    }
                    sentence = 0;
                } else {
                    out.push_back(rng() % 12 == 0 ? ',' : ' ');
                    if (out.back() == ',') out.push_back(' ');
                }
            }
            break;
        }
        case Kind::Binary: {
            // Records of a small header, a counter, a float and padding.
            uint32_t counter = 0;
            while (out.size() < size) {
                // The braces are evaluated from left to right, so the random draws keep a fixed
                // order. At counter 300 the counter bytes are 2C 01 and the last byte is 2100 mod
                // 256, or 34 in hex.
                const uint8_t record[16] = {'R',
                                            'E',
                                            'C',
                                            static_cast<uint8_t>(rng() % 4),
                                            static_cast<uint8_t>(counter),
                                            static_cast<uint8_t>(counter >> 8),
                                            0,
                                            0,
                                            static_cast<uint8_t>(rng()),
                                            static_cast<uint8_t>(rng() % 16),
                                            0x80,
                                            0x3F,
                                            0,
                                            0,
                                            0,
                                            static_cast<uint8_t>(counter * 7)};
                out.insert(out.end(), record, record + 16);
                ++counter;
            }
            break;
        }
        case Kind::Random:
            while (out.size() < size) out.push_back(static_cast<uint8_t>(rng()));
            break;
        case Kind::Repetitive: {
            static const char kPattern[] = "ABABABABCCCC";
            // The index wraps at sizeof minus 1, which leaves out the terminating zero and gives a
            // period of 12 bytes.
            size_t i = 0;
            while (out.size() < size) out.push_back(static_cast<uint8_t>(kPattern[i++ % (sizeof kPattern - 1)]));
            break;
        }
    }
    out.resize(size);
    return out;
}

// `samples` counts all channels together, interleaved, at two bytes each. `channels` must not be
// 0, since it is a divisor.
Bytes MakeSound(size_t samples, int channels, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 200.0);
    Bytes out;
    out.reserve(samples * 2);
    for (size_t i = 0; i < samples; ++i) {
        // The integer division gives samples of one frame the same time: with two channels,
        // samples 4 and 5 are both frame 2. The rate is 22050 frames a second.
        const double t = static_cast<double>(i / static_cast<size_t>(channels)) / 22050.0;
        const int c = static_cast<int>(i % static_cast<size_t>(channels));
        // The first tone rises by 110 Hz per channel, so the channels differ; the 1375 Hz tone is
        // common to them.
        double v = 9000.0 * std::sin(2 * std::numbers::pi * (220.0 + 110.0 * c) * t) +
                   4000.0 * std::sin(2 * std::numbers::pi * 1375.0 * t) + noise(rng);
        // The noise has no upper bound, so the sum is clamped before it is narrowed to 16 bits.
        v = std::max(-32768.0, std::min(32767.0, v));
        const int16_t s = static_cast<int16_t>(std::lround(v));
        // Samples are stored low byte first, whatever the byte order of the machine.
        out.push_back(static_cast<uint8_t>(s & 0xFF));
        out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return out;
}

std::string Hex(const Bytes& bytes, size_t max) {
    std::string s;
    // Holds two digits, the space and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%02x ", bytes[i]);
        s += buf;
    }
    if (bytes.size() > max) s += "...";
    return s;
}

}  // namespace qcomp_test

namespace qcomp_test {
// Characters other than 0 and 1 are skipped, so spaces can separate the codes. "1 01" sets bits 0
// and 2 and gives 05; unused bits of the last byte stay 0.
Bytes BitsToBytes(const std::string& bits) {
    Bytes out;
    int n = 0;
    for (char c : bits) {
        if (c != '0' && c != '1') continue;
        if (n % 8 == 0) out.push_back(0);
        if (c == '1') out.back() |= static_cast<uint8_t>(1 << (n % 8));
        ++n;
    }
    return out;
}
}  // namespace qcomp_test
