// What kxa decides about the files it stores: the names they get in an
// archive, and which of them may be stored lossy.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kxa {

// The archive name of a path given to `create`: '/' and '\' both separate,
// "." and empty parts are dropped, and a leading root or drive letter is
// dropped too (*rooted says so). False with a reason for a name that climbs
// with "..", or one with nothing left.
bool ArchiveName(const std::string& path, std::string& name, bool* rooted, std::string* why);

// A name given to list, extract or test: '/' taken as '\'.
std::string CommandLineName(const std::string& name);

// The name as the reader compares it (ASCII upper case, '/' as '\').
std::string FoldedName(const std::string& name);

// The samples of a 16-bit PCM WAVE file, found by its content: the byte range
// of its "data" chunk and the bytes of one sample frame. channels 0: not such
// a file.
struct WaveSamples {
    uint32_t channels = 0;
    uint64_t begin = 0, end = 0;
    uint32_t frameBytes = 0;
};
// head is the start of the file (its first 64 KB will do), fileSize its size.
WaveSamples FindWaveSamples(std::span<const uint8_t> head, uint64_t fileSize);

}  // namespace kxa
