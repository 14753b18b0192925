// Methods 0x40 and 0x80: ADPCM decoder for 16-bit sound, one or two channels.
//
// Input: byte 0 unused (coders write 0), byte 1 the shift (low five bits), one
// signed 16-bit little-endian starting sample per channel, then code bytes.
// With two channels the codes go to the channels in turn, starting with
// channel 0; 0x81 and 0x82 keep the turn, so the code after them belongs to the
// same channel. Output: 16-bit little-endian samples in the order the codes
// produce them.
//
// Code bytes:
//   0x00-0x7F  a sample: bits 0-5 add the step, half of it ... a thirty-second
//              of it to a base of step >> shift; bit 6 makes the change negative
//   0x80       step index - 1, the channel's sample again
//   0x81/0x82  step index + 8 / - 8, no sample, the turn is kept
//   0x83-0xFF  nothing (the turn passes)
#include "QComp/QCompInternal.h"

using namespace quarry;

namespace {

constexpr uint32_t kMaxIndex = QCOMP_ADPCM_STEPS - 1;

inline void PutSample(uint8_t* out, uint32_t at, int32_t sample) {
    out[at] = static_cast<uint8_t>(sample & 0xFF);
    out[at + 1] = static_cast<uint8_t>((sample >> 8) & 0xFF);
}

void DecodeAdpcm(void* destination, uint32_t* length, const void* source, uint32_t sourceLength, uint32_t channels) {
    const uint32_t capacity = *length;
    *length = 0;
    const uint8_t* in = static_cast<const uint8_t*>(source);
    uint8_t* out = static_cast<uint8_t*>(destination);
    // An input shorter than its header holds no decodable sound: nothing is
    // written.
    if (!in || sourceLength < 2 + 2 * channels) return;

    const uint32_t shift = in[1] & 0x1F;
    int32_t predicted[2];
    uint32_t index[2] = {QCOMP_ADPCM_START_INDEX, QCOMP_ADPCM_START_INDEX};
    uint32_t pos = 2;
    uint32_t written = 0;
    for (uint32_t c = 0; c < channels; ++c) {
        predicted[c] = static_cast<int16_t>(in[pos] | in[pos + 1] << 8);
        pos += 2;
        if (capacity - written < 2) {
            *length = written;
            return;
        }
        PutSample(out, written, predicted[c]);
        written += 2;
    }

    uint32_t c = channels - 1;
    for (; pos < sourceLength; ++pos) {
        const uint32_t b = in[pos];
        if (channels == 2) c ^= 1;
        if (b < 0x80) {
            const int32_t step = kQCompAdpcmStep[index[c]];
            int32_t difference = step >> shift;
            if (b & 0x01) difference += step;
            if (b & 0x02) difference += step >> 1;
            if (b & 0x04) difference += step >> 2;
            if (b & 0x08) difference += step >> 3;
            if (b & 0x10) difference += step >> 4;
            if (b & 0x20) difference += step >> 5;
            int32_t sample = predicted[c];
            if (b & 0x40) {
                sample -= difference;
                if (sample < -32768) sample = -32768;
            } else {
                sample += difference;
                if (sample > 32767) sample = 32767;
            }
            predicted[c] = sample;
            if (capacity - written < 2) break;
            PutSample(out, written, sample);
            written += 2;
            int32_t next = static_cast<int32_t>(index[c]) + kQCompAdpcmIndexAdjust[b & 0x1F];
            if (next < 0) next = 0;
            if (next > static_cast<int32_t>(kMaxIndex)) next = kMaxIndex;
            index[c] = static_cast<uint32_t>(next);
        } else if (b == 0x80) {
            if (index[c]) --index[c];
            if (capacity - written < 2) break;
            PutSample(out, written, predicted[c]);
            written += 2;
        } else if (b == 0x81 || b == 0x82) {
            if (b == 0x81)
                index[c] = index[c] + 8 > kMaxIndex ? kMaxIndex : index[c] + 8;
            else
                index[c] = index[c] < 8 ? 0 : index[c] - 8;
            if (channels == 2) c ^= 1;
        }
    }
    *length = written;
}

}  // namespace

void quarry::DecompressAdpcmMono(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    DecodeAdpcm(destination, length, source, sourceLength, 1);
}

void quarry::DecompressAdpcmStereo(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    DecodeAdpcm(destination, length, source, sourceLength, 2);
}
