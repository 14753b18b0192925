// Internal interface of the decompressor: the decoder shape shared by the
// dispatcher's methods, and the decoders themselves. The tables that the
// tools' encoders must agree on are the format's (Source/Format).
#pragma once

#include "AdpcmTables.h"
#include "HuffmanWeights.h"
#include "Quarry.h"

// Memory tag of every allocation this module makes.
#define QCOMP_TAG "QComp"

// Every decoder has this shape. *length is the capacity of `destination` on
// entry and the number of bytes written on return; a decoder never writes more
// than the capacity and never reads outside [source, source + sourceLength).
// Decoders report no errors: on data they cannot decode they stop and return
// what they produced.
typedef void (*QCOMPDECODER)(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);

// Method 0x01: adaptive Huffman coding over 258 symbols (256 = end of stream,
// 257 = escape that brings a new byte value into the code).
namespace quarry {
void DecompressHuffman(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);
// The same decoder without its lookahead table: every symbol is found by walking
// the tree from the root. Decodes exactly what DecompressHuffman decodes; kept
// for the benchmark and for the tests that check the table against the walk.
void DecompressHuffmanFromRoot(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);

// Methods 0x40 and 0x80: ADPCM sound coding of 16-bit little-endian samples, one
// or two interleaved channels.
void DecompressAdpcmMono(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);
void DecompressAdpcmStereo(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);

// Method 0x08: the PKWARE implode format, through explode (QCompExplode.h) with
// a work area of its own for the call, on the stack.
void DecompressPkware(void* destination, uint32_t* length, const void* source, uint32_t sourceLength);
}  // namespace quarry
