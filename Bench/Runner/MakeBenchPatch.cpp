// Writes the runner benchmark's patch: 1,000 files of 100 MB in all under
// OUT/files (the tree unzip gets, zipped by bench-runner.sh) and OUT/Forerun,
// the runner with the same files appended as a signed patch whose script
// extracts every one of them. A third of the files are stored, a third
// imploded, a third imploded and enciphered; every one carries a CRC-32.
//
//   bench_runner_patch OUT RUNNER KEY.pem
//
// With --large it writes the large case instead: three files of 3.25 GiB in
// all under OUT/files/Data (a stored one of 2.25 GiB and one of 512 MiB, both
// noise as packed media is, and 512 MiB of text, imploded), OUT/patch.kxa, a
// plain signed archive of them (3.1 GB) whose script extracts all three, and
// OUT/stored.kxa, the same for the largest file alone; bench-runner-large.sh
// appends them to each runner it measures. The data is made from its
// offsets as it is written, so the maker holds a few MB whatever the sizes.
//
//   bench_runner_patch --large OUT KEY.pem
#include "ArchiveWriter.h"
#include "SampleData.h"
#include "Signing.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 1000;
constexpr size_t kTotalBytes = 100u << 20;

// Game data is a mix: tables and text that compress well, and packed media
// that does not. Half of each file is words, half noise.
kxa::Bytes Content(std::mt19937& random, size_t size) {
    static const char* const kWords[] = {"map ", "tile ", "unit ", "sprite ", "0x1F ", "level ", "\r\n", "=", "; "};
    kxa::Bytes data;
    data.reserve(size);
    while (data.size() < size / 2) {
        const char* word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
        data.insert(data.end(), word, word + std::char_traits<char>::length(word));
    }
    while (data.size() < size) data.push_back(static_cast<uint8_t>(random()));
    data.resize(size);
    return data;
}

int Failed(const std::string& error) {
    std::fprintf(stderr, "bench_runner_patch: %s\n", error.c_str());
    return 1;
}

struct LargeFile {
    const char* name;
    uint64_t size;
    void (*fill)(uint64_t seed, uint64_t offset, std::span<uint8_t> out);
    kxa::Storage storage;
};

uint64_t Seed(const LargeFile& file) { return std::hash<std::string>{}(file.name); }

// A plain signed archive of the files whose script extracts them all.
int BuildLargePatch(const std::string& patch, std::span<const LargeFile> files, const kxa::SigningKey& key) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    std::string script;
    for (const LargeFile& file : files) {
        kxa::FileOptions stored;
        stored.storage = file.storage;
        stored.methods = kxa::kMethodImplode;
        writer.AddSource(
            std::string("Data\\") + file.name, file.size,
            [&file](uint64_t offset, std::span<uint8_t> data) {
                file.fill(Seed(file), offset, data);
                return true;
            },
            stored);
        script += std::string("Extract Data\\") + file.name + "\r\n";
    }
    writer.Add("forerun.lst", script);
    kxa::AddSignatureRoom(writer, key.ModulusBytes());
    std::string error;
    if (!writer.BuildFile({}, 0, patch, nullptr, &error) || !kxa::SignArchiveFile(patch, key, &error))
        return Failed(error);
    return 0;
}

int MakeLargePatch(const fs::path& out, const char* keyPath) {
    const LargeFile files[] = {
        {"Movies.bin", 2304ull << 20, kxa::sample::Noise, kxa::Storage::Stored},
        {"Sounds.bin", 512ull << 20, kxa::sample::Noise, kxa::Storage::Stored},
        {"Tables.txt", 512ull << 20, kxa::sample::Text, kxa::Storage::MultiMethod},
    };
    kxa::SigningKey key;
    std::string error;
    if (!kxa::LoadPrivateKeyPem(keyPath, key, &error)) return Failed(error);
    fs::create_directories(out / "files" / "Data");
    std::vector<uint8_t> piece(1 << 20);
    for (const LargeFile& file : files) {
        std::ofstream disk(out / "files" / "Data" / file.name, std::ios::binary);
        for (uint64_t at = 0; at < file.size; at += piece.size()) {
            file.fill(Seed(file), at, piece);
            disk.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
        }
        if (!disk.flush()) return Failed("cannot write " + (out / "files" / "Data" / file.name).string());
    }
    // The whole patch, and one of the largest stored file alone, which times
    // the Extract of a stored file against cp of it.
    if (int failed = BuildLargePatch((out / "patch.kxa").string(), files, key)) return failed;
    return BuildLargePatch((out / "stored.kxa").string(), std::span<const LargeFile>(files, 1), key);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--large") return MakeLargePatch(argv[2], argv[3]);
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_runner_patch OUT RUNNER KEY.pem | --large OUT KEY.pem\n");
        return 2;
    }
    const fs::path out = argv[1];
    std::mt19937 random(20011516);
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    options.hashTableCount = 2048;
    kxa::ArchiveWriter writer(options);
    std::string script;
    for (int i = 0; i < kFiles; ++i) {
        // Sizes from 20 KB to 180 KB, 100 KB on average.
        const size_t size = kTotalBytes / kFiles * (2 + (i * 7919) % 17) / 10;
        char name[64];
        std::snprintf(name, sizeof name, "Data\\Set%02d\\file%04d.bin", i % 20, i);
        kxa::FileOptions file;
        if (i % 3 != 0) file.storage = kxa::Storage::Imploded;
        if (i % 3 == 2) file.encrypted = true;
        kxa::Bytes data = Content(random, size);
        fs::path onDisk = out / "files" / "Data";
        char set[16];
        std::snprintf(set, sizeof set, "Set%02d", i % 20);
        fs::create_directories(onDisk / set);
        std::ofstream(onDisk / set / (std::string(name).substr(std::string(name).rfind('\\') + 1)), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        writer.Add(name, std::move(data), file);
        script += std::string("Extract ") + name + "\r\n";
    }
    writer.Add("forerun.lst", script);

    kxa::SigningKey key;
    std::string error;
    if (!kxa::LoadPrivateKeyPem(argv[3], key, &error)) {
        std::fprintf(stderr, "bench_runner_patch: %s\n", error.c_str());
        return 1;
    }
    kxa::AddSignatureRoom(writer, key.ModulusBytes());
    std::ifstream hostFile(argv[2], std::ios::binary);
    kxa::Bytes host((std::istreambuf_iterator<char>(hostFile)), std::istreambuf_iterator<char>());
    kxa::Bytes runner;
    if (host.empty() || !writer.Build(host, runner, nullptr, &error) || !kxa::SignArchive(runner, key, &error)) {
        std::fprintf(stderr, "bench_runner_patch: %s\n", error.empty() ? "no runner" : error.c_str());
        return 1;
    }
    if (!kxa::WriteFileAtomic((out / "Forerun").string(), runner, &error, argv[2])) {
        std::fprintf(stderr, "bench_runner_patch: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
