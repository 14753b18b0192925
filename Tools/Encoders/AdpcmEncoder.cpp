// ADPCM encoder. It runs the decoder's state for every channel and picks, for
// each sample, the code whose decoded sample lands nearest to it: a sample code
// built by successive approximation of the difference, or the repeat code 0x80
// when the sample did not move by enough to be worth a step.
#include "Encoders.h"

#include "AdpcmTables.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace encoders {
namespace {

struct Channel {
    int32_t predicted = 0;
    int32_t index = QCOMP_ADPCM_START_INDEX;
};

int16_t SampleAt(std::span<const uint8_t> samples, size_t i) {
    return static_cast<int16_t>(samples[2 * i] | samples[2 * i + 1] << 8);
}

void PutSample(Bytes& out, int32_t sample) {
    out.push_back(static_cast<uint8_t>(sample & 0xFF));
    out.push_back(static_cast<uint8_t>((sample >> 8) & 0xFF));
}

// The decoder's effect of sample code `code` on a channel.
int32_t ApplySampleCode(Channel& c, uint8_t code, int shift) {
    const int32_t step = kQCompAdpcmStep[c.index];
    int32_t difference = step >> shift;
    for (int bit = 0; bit < 6; ++bit)
        if (code & (1 << bit)) difference += step >> bit;
    int32_t sample = c.predicted;
    if (code & 0x40)
        sample = std::max(sample - difference, -32768);
    else
        sample = std::min(sample + difference, 32767);
    c.predicted = sample;
    c.index = std::min(std::max(c.index + kQCompAdpcmIndexAdjust[code & 0x1F], 0), QCOMP_ADPCM_STEPS - 1);
    return sample;
}

uint8_t ChooseSampleCode(const Channel& c, int32_t target, int shift) {
    const int32_t step = kQCompAdpcmStep[c.index];
    int32_t difference = target - c.predicted;
    uint8_t code = 0;
    if (difference < 0) {
        code = 0x40;
        difference = -difference;
    }
    int32_t rest = difference - (step >> shift);
    for (int bit = 0; bit < 6; ++bit) {
        const int32_t part = step >> bit;
        if (part && rest >= part) {
            code |= static_cast<uint8_t>(1 << bit);
            rest -= part;
        }
    }
    return code;
}

}  // namespace

Bytes AdpcmEncode(std::span<const uint8_t> samples, int channels, int shift, Bytes* decoded) {
    Bytes out;
    if ((samples.size() & 1) || (channels != 1 && channels != 2) || shift < 0 || shift > 31) return out;
    const size_t count = samples.size() / 2;
    Bytes reconstruction;
    Channel state[2];
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(shift));
    for (int c = 0; c < channels; ++c) {
        const int32_t start = static_cast<size_t>(c) < count ? SampleAt(samples, static_cast<size_t>(c)) : 0;
        state[c].predicted = start;
        PutSample(out, start);
        if (static_cast<size_t>(c) < count) PutSample(reconstruction, start);
    }
    for (size_t i = static_cast<size_t>(channels); i < count; ++i) {
        Channel& c = state[i % static_cast<size_t>(channels)];
        const int32_t target = SampleAt(samples, i);
        const uint8_t code = ChooseSampleCode(c, target, shift);
        Channel trial = c;
        const int32_t coded = ApplySampleCode(trial, code, shift);
        if (std::abs(target - c.predicted) < std::abs(target - coded)) {
            out.push_back(0x80);
            if (c.index) --c.index;
            PutSample(reconstruction, c.predicted);
        } else {
            out.push_back(code);
            c = trial;
            PutSample(reconstruction, coded);
        }
    }
    if (decoded) *decoded = std::move(reconstruction);
    return out;
}

}  // namespace encoders
