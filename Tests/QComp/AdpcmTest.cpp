// The ADPCM decoder: header, sample codes, the step-index codes and the turn of
// the two channels, saturation and clamping, the capacity, and round trips
// through the tools' encoder.
#include "QComp/QCompInternal.h"

#include "Encoders.h"
#include "TestData.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace qcomp_test;

namespace {

std::vector<int> Decode(const Bytes& in, int channels, uint32_t capacity = 4096) {
    Bytes out(capacity + 4, 0xEE);
    uint32_t length = capacity;
    (channels == 1 ? quarry::DecompressAdpcmMono : quarry::DecompressAdpcmStereo)(out.data(), &length, in.data(),
                                                                                  static_cast<uint32_t>(in.size()));
    EXPECT_LE(length, capacity);
    EXPECT_EQ(length % 2, 0u);
    for (size_t i = length; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "written past the output at " << i;
    std::vector<int> samples;
    for (uint32_t i = 0; i + 1 < length; i += 2) samples.push_back(static_cast<int16_t>(out[i] | out[i + 1] << 8));
    return samples;
}

// Header with shift 31 (no base part) and the given starting samples.
Bytes Header(std::initializer_list<int> starts) {
    Bytes h = {0, 31};
    for (int s : starts) {
        h.push_back(static_cast<uint8_t>(s & 0xFF));
        h.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
    return h;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(Adpcm, HeaderAndCapacity) {
    EXPECT_EQ(Decode(Header({0x1234}), 1), (std::vector<int>{0x1234}));
    EXPECT_EQ(Decode(Header({-2, 0x5678}), 2), (std::vector<int>{-2, 0x5678}));
    // Shorter than the header: nothing.
    EXPECT_TRUE(Decode({0, 31, 0x34}, 1).empty());
    EXPECT_TRUE(Decode(Header({1}) + Bytes{0x01}, 2).empty());
    EXPECT_TRUE(Decode({}, 1).empty());
    // Capacity below one sample, and an odd capacity: whole samples only.
    EXPECT_TRUE(Decode(Header({5}) + Bytes{0x01, 0x01}, 1, 1).empty());
    EXPECT_TRUE(Decode(Header({5}) + Bytes{0x01, 0x01}, 1, 0).empty());
    EXPECT_EQ(Decode(Header({5}) + Bytes{0x01, 0x01}, 1, 5).size(), 2u);
    EXPECT_EQ(Decode(Header({5, 6}), 2, 3), (std::vector<int>{5}));
}

TEST(Adpcm, SampleCodes) {
    // Index 44: step 494. Bit k adds step >> k; bit 6 is the sign; the shift
    // adds step >> shift.
    const int step = 494;
    EXPECT_EQ(Decode(Header({0}) + Bytes{0x01}, 1), (std::vector<int>{0, step}));
    EXPECT_EQ(Decode(Header({0}) + Bytes{0x3E}, 1),
              (std::vector<int>{0, (step >> 1) + (step >> 2) + (step >> 3) + (step >> 4) + (step >> 5)}));
    EXPECT_EQ(Decode(Header({1000}) + Bytes{0x42}, 1), (std::vector<int>{1000, 1000 - (step >> 1)}));
    EXPECT_EQ(Decode(Bytes{0, 3, 0, 0, 0x00}, 1), (std::vector<int>{0, step >> 3}));
    // Only the low five bits of the shift byte count: 0xE3 is shift 3.
    EXPECT_EQ(Decode(Bytes{0, 0xE3, 0, 0, 0x00}, 1), (std::vector<int>{0, step >> 3}));
    // 0x01 adjusts the index by 0, 0x03 by +4 (step 724), 0x00 by -1.
    EXPECT_EQ(Decode(Header({0}) + Bytes{0x03, 0x01, 0x00, 0x01}, 1),
              (std::vector<int>{0, step + (step >> 1), step + (step >> 1) + 724, step + (step >> 1) + 724,
                                step + (step >> 1) + 724 + 658}));
}

TEST(Adpcm, StepIndexCodes) {
    // 0x81 raises the index by 8 (index 52: step 1060), 0x82 lowers it by 8
    // (index 36: step 230); neither writes a sample.
    EXPECT_EQ(Decode(Header({0}) + Bytes{0x81, 0x01}, 1), (std::vector<int>{0, 1060}));
    EXPECT_EQ(Decode(Header({0}) + Bytes{0x82, 0x01}, 1), (std::vector<int>{0, 230}));
    // 0x80 lowers the index by 1 (step 449) and repeats the sample.
    EXPECT_EQ(Decode(Header({7}) + Bytes{0x80, 0x01}, 1), (std::vector<int>{7, 7, 7 + 449}));
    // Codes 0x83-0xFF do nothing.
    EXPECT_EQ(Decode(Header({0}) + Bytes{0x83, 0xC4, 0xFF, 0x01}, 1), (std::vector<int>{0, 494}));
}

TEST(Adpcm, StepIndexStaysInRange) {
    const Bytes up(10, 0x81), down(10, 0x82);
    // At the top: step 32767; 0x80 then steps to 29794.
    EXPECT_EQ(Decode(Header({0}) + up + Bytes{0x01}, 1), (std::vector<int>{0, 32767}));
    EXPECT_EQ(Decode(Header({0}) + up + Bytes{0x80, 0x01}, 1), (std::vector<int>{0, 0, 29794}));
    // 0x0F adjusts by +7 at the top without leaving it.
    EXPECT_EQ(Decode(Header({-32768}) + up + Bytes{0x0F, 0x00, 0x01}, 1).back(), 32767);
    // At the bottom: step 7; 0x80 and 0x00 (-1) stay at index 0.
    EXPECT_EQ(Decode(Header({0}) + down + Bytes{0x80, 0x01}, 1), (std::vector<int>{0, 0, 7}));
    EXPECT_EQ(Decode(Header({0}) + down + Bytes{0x00, 0x00, 0x01}, 1), (std::vector<int>{0, 0, 0, 7}));
}

TEST(Adpcm, Saturation) {
    const Bytes up(6, 0x81);
    // Index 88, 0x3F: the difference is nearly twice 32767.
    EXPECT_EQ(Decode(Header({30000}) + up + Bytes{0x3F}, 1), (std::vector<int>{30000, 32767}));
    EXPECT_EQ(Decode(Header({-30000}) + up + Bytes{0x7F}, 1), (std::vector<int>{-30000, -32768}));
    EXPECT_EQ(Decode(Header({32767}) + up + Bytes{0x7F, 0x7F}, 1), (std::vector<int>{32767, 32767 - 64506, -32768}));
}

TEST(Adpcm, StereoTurns) {
    // Codes alternate channel 0, channel 1; starting samples 100 and -100.
    EXPECT_EQ(Decode(Header({100, -100}) + Bytes{0x01, 0x41, 0x01}, 2),
              (std::vector<int>{100, -100, 100 + 494, -100 - 494, 100 + 494 + 494}));
    // S1, 0x81, S2: 0x81 and S2 belong to channel 1, S1 to channel 0.
    EXPECT_EQ(Decode(Header({0, 0}) + Bytes{0x01, 0x81, 0x01}, 2), (std::vector<int>{0, 0, 494, 1060}));
    EXPECT_EQ(Decode(Header({0, 0}) + Bytes{0x01, 0x82, 0x01, 0x01}, 2), (std::vector<int>{0, 0, 494, 230, 988}));
    // A code that keeps the turn as the first code: channel 0 keeps it.
    EXPECT_EQ(Decode(Header({0, 0}) + Bytes{0x81, 0x01, 0x01}, 2), (std::vector<int>{0, 0, 1060, 494}));
    // 0x80 repeats the sample of the channel whose turn it is.
    EXPECT_EQ(Decode(Header({5, 9}) + Bytes{0x80, 0x80}, 2), (std::vector<int>{5, 9, 5, 9}));
    // Other codes pass the turn: S1, 0x90, S2 gives S2 to channel 0.
    EXPECT_EQ(Decode(Header({0, 0}) + Bytes{0x01, 0x90, 0x01}, 2), (std::vector<int>{0, 0, 494, 988}));
}

TEST(Adpcm, RoundTripsThroughTheEncoder) {
    const size_t counts[] = {0, 1, 2, 3, 2047, 2048, 2049, 40000};
    for (int channels = 1; channels <= 2; ++channels) {
        for (int shift : {0, 3, 5, 12, 31}) {
            for (size_t count : counts) {
                SCOPED_TRACE(testing::Message() << channels << " channels, shift " << shift << ", " << count);
                const Bytes sound = MakeSound(count, channels, static_cast<uint32_t>(count + shift));
                Bytes expected;
                const Bytes coded = encoders::AdpcmEncode(sound, channels, shift, &expected);
                ASSERT_FALSE(coded.empty());
                ASSERT_EQ(expected.size(), sound.size());
                Bytes out(sound.size() + 16, 0xEE);
                uint32_t length = static_cast<uint32_t>(sound.size());
                (channels == 1 ? quarry::DecompressAdpcmMono : quarry::DecompressAdpcmStereo)(
                    out.data(), &length, coded.data(), static_cast<uint32_t>(coded.size()));
                ASSERT_EQ(length, sound.size());
                out.resize(length);
                EXPECT_EQ(out, expected);
                // The coding is lossy but follows the wave closely.
                if (count > 100 && shift >= 3) {
                    double error = 0;
                    for (size_t i = 0; i < sound.size(); i += 2)
                        error += std::abs(static_cast<int16_t>(sound[i] | sound[i + 1] << 8) -
                                          static_cast<int16_t>(out[i] | out[i + 1] << 8));
                    EXPECT_LT(error / static_cast<double>(count), 400.0);
                }
            }
        }
    }
}

TEST(Adpcm, RoundTripsAnyData) {
    // Whatever the bytes, the decoder produces exactly the encoder's own
    // reconstruction; sizes are even (whole samples).
    const Kind kinds[] = {Kind::Text, Kind::Binary, Kind::Random, Kind::Repetitive};
    for (int channels = 1; channels <= 2; ++channels) {
        for (Kind kind : kinds) {
            for (size_t size : {size_t{0}, size_t{2}, size_t{4094}, size_t{4096}, size_t{4098}}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, " << KindName(kind) << ", " << size);
                const Bytes data = MakeData(kind, size, static_cast<uint32_t>(size));
                Bytes expected;
                const Bytes coded = encoders::AdpcmEncode(data, channels, encoders::kAdpcmDefaultShift, &expected);
                Bytes out(size);
                uint32_t length = static_cast<uint32_t>(size);
                (channels == 1 ? quarry::DecompressAdpcmMono : quarry::DecompressAdpcmStereo)(
                    out.data(), &length, coded.data(), static_cast<uint32_t>(coded.size()));
                out.resize(length);
                EXPECT_EQ(out, expected);
            }
        }
    }
    // An odd byte count is not sound.
    EXPECT_TRUE(encoders::AdpcmEncode(Bytes(3), 1).empty());
}
