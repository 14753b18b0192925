// The tables of the ADPCM methods (0x40 mono, 0x80 stereo), shared by the
// decoder (Source/QComp/QCompAdpcm.cpp) and the tools' encoder, which must
// predict every sample as the decoder will.
#pragma once

#include <stdint.h>

// The step table (standard IMA ADPCM, 89 entries), where each channel's step
// index starts, and the step index adjustment by the low five bits of a sample
// code.
#define QCOMP_ADPCM_STEPS       89
#define QCOMP_ADPCM_START_INDEX 44
extern const int32_t kQCompAdpcmStep[QCOMP_ADPCM_STEPS];
extern const int8_t kQCompAdpcmIndexAdjust[32];
