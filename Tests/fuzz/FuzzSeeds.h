// Seed inputs of the decoder fuzzers: small valid streams of each format, made
// by the tools' encoders, with the parameter bytes each fuzzer takes first.
// The fuzzers start from them instead of from nothing, and the replay suite
// (FuzzReplayTest.cpp) runs them through every fuzzer on both targets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fuzzseeds {

struct Seed {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The fuzzers with seeds made here: every fuzz_<name> but fuzz_archive, whose
// seeds are archives (Tests/fuzz/archive-seeds.sh, Tests/Fixtures/archives).
const std::vector<std::string>& Fuzzers();

// The seeds of fuzzer `fuzzer` ("fuzz_huffman", ...).
std::vector<Seed> SeedsFor(const std::string& fuzzer);

}  // namespace fuzzseeds
