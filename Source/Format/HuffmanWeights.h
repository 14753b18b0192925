// The weight tables of the adaptive Huffman method (0x01), shared by the
// decoder (Source/QComp/QCompHuffman.cpp) and the tools' encoder, which must
// start from the very same tree. The first byte of a stream chooses the table.
#pragma once

#include <stdint.h>

// Tables 0-8: the weight of each byte value in the initial tree, 0 for a value
// that starts without a leaf.
#define QCOMP_HUFFMAN_TABLES 9
extern const uint8_t kQCompHuffmanWeights[QCOMP_HUFFMAN_TABLES][256];
