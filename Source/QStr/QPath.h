// The host-path rules that only the library's modules use: where a path's
// root ends and how "." and ".." resolve in its text. Each takes the style in
// which the path is read (QPATHSTYLE, Quarry.h).
#pragma once

#include "Quarry.h"

namespace quarry {

// Length of the part of a path that "." and ".." never climb above: a drive
// ("C:" and its separator), a UNC server and share (two separators, then two
// components), or a leading separator.
uint32_t PathRootLength(const char* path, QPATHSTYLE style);

// Resolves "." and ".." components and doubled separators in place, in the
// text alone (no component is looked up); the result is never longer than
// the input, and a path that ends in "." or ".." names the directory itself.
void NormalizePath(char* path, QPATHSTYLE style);

}  // namespace quarry
