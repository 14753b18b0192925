// Writes the seed corpus of every decoder fuzzer for libFuzzer:
//   fuzz_seeds CORPUS-ROOT      makes CORPUS-ROOT/<fuzzer>/<seed> for each
#include "FuzzSeeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds CORPUS-ROOT\n");
        return 2;
    }
    for (const std::string& fuzzer : fuzzseeds::Fuzzers()) {
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / fuzzer;
        // Missing parents are made as well and an existing directory is accepted, so a second run
        // over the same root works; it overwrites seeds of the same name.
        std::filesystem::create_directories(dir);
        for (const fuzzseeds::Seed& seed : fuzzseeds::SeedsFor(fuzzer)) {
            std::ofstream out(dir / seed.name, std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.bytes.data()),
                      static_cast<std::streamsize>(seed.bytes.size()));
            // A stream that could not be opened is already in a failed state, so this one test
            // after the write covers both cases.
            if (!out) {
                std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", (dir / seed.name).string().c_str());
                return 1;
            }
        }
    }
    return 0;
}
