// The archive file system's speed, beside what the machine allows:
//  - reading a 64 MB file stored plain, enciphered, multi-method compressed
//    (Huffman) and imploded, whole through QFileLoadFile and in 4 KB
//    QFileReadFile calls, beside a plain read() of the same stored bytes from
//    the page cache (the physical limit: the reader cannot beat the copy);
//  - the header search over a 64 MB host file with the archive at its end,
//    beside a plain sequential read of that file in the same 4 KB windows;
//  - name lookups in an archive of 100,000 names.
// The archives are built once per run in the temporary directory.
#include "ArchiveWriter.h"
#include "QFile/QFileInternal.h"
#include "Quarry.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
constexpr size_t kFileSize = 64u << 20;
constexpr uint32_t kNameCount = 100000;

fs::path WorkDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("quarry-bench-fs-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// English text: the licence texts every Debian system carries, repeated.
const Bytes& Text() {
    static const Bytes text = [] {
        Bytes all;
        std::set<fs::path> seen;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/usr/share/common-licenses", ec)) {
            const auto real = fs::canonical(entry.path(), ec);
            if (ec || !fs::is_regular_file(real) || !seen.insert(real).second) continue;
            std::ifstream in(real, std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (all.empty()) throw std::runtime_error("no text in /usr/share/common-licenses");
        Bytes out;
        out.reserve(kFileSize);
        while (out.size() < kFileSize) out.insert(out.end(), all.begin(), all.end());
        out.resize(kFileSize);
        return out;
    }();
    return text;
}

struct Stored {
    std::string path;
    uint32_t dataOffset;  // in the host file
    uint32_t storedSize;
};

// One archive per storage form, holding the 64 MB file "data".
const Stored& Archive(const std::string& form) {
    static std::map<std::string, Stored> archives;
    auto it = archives.find(form);
    if (it != archives.end()) return it->second;
    kxa::FileOptions options;
    if (form == "enciphered") options.encrypted = true;
    if (form == "huffman") options.storage = kxa::Storage::MultiMethod, options.methods = kxa::kMethodHuffman;
    if (form == "imploded") options.storage = kxa::Storage::Imploded, options.implodeLiteralMode = 1;
    kxa::ArchiveWriter writer;
    writer.Add("data", Text(), options);
    Bytes bytes;
    kxa::Layout layout;
    std::string error;
    if (!writer.Build(bytes, &layout, &error)) throw std::runtime_error(error);
    Stored stored{(WorkDir() / (form + ".kxa")).string(), layout.files[0].dataOffset, layout.files[0].storedSize};
    if (!kxa::WriteFileAtomic(stored.path, bytes, &error)) throw std::runtime_error(error);
    return archives[form] = stored;
}

HQARCHIVE OpenOrThrow(const std::string& path) {
    HQARCHIVE archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) throw std::runtime_error("cannot open " + path);
    return archive;
}

void LoadFile(benchmark::State& state, const std::string& form) {
    HQARCHIVE archive = OpenOrThrow(Archive(form).path);
    for (auto _ : state) {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!QFileLoadFile(archive, "data", &buffer, &size, 0, 0, nullptr)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(buffer);
        QMemFree(buffer, "bench", __LINE__, 0);
    }
    QFileCloseArchive(archive);
    state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

void ReadFile4K(benchmark::State& state, const std::string& form) {
    HQARCHIVE archive = OpenOrThrow(Archive(form).path);
    Bytes chunk(4096);
    for (auto _ : state) {
        HQFILE file = nullptr;
        QFileOpenFile(archive, "data", 0, &file);
        for (size_t at = 0; at < kFileSize; at += chunk.size())
            if (!QFileReadFile(file, chunk.data(), (uint32_t)chunk.size(), nullptr, nullptr))
                state.SkipWithError("read failed");
        benchmark::DoNotOptimize(chunk.data());
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
    state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

// The stored bytes of the plain form, read with read() from the page cache:
// in one call into one buffer, and in 4 KB calls.
void PlainRead(benchmark::State& state, size_t chunkSize) {
    const Stored& stored = Archive("plain");
    int fd = open(stored.path.c_str(), O_RDONLY);
    Bytes buffer(chunkSize == 0 ? kFileSize : chunkSize);
    for (auto _ : state) {
        lseek(fd, stored.dataOffset, SEEK_SET);
        size_t left = kFileSize;
        while (left) {
            size_t n = std::min(left, buffer.size());
            ssize_t got = read(fd, buffer.data() + (chunkSize ? 0 : kFileSize - left), n);
            if (got <= 0) {
                state.SkipWithError("read failed");
                break;
            }
            left -= (size_t)got;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

// One read() into a block allocated for it, as QFileLoadFile does: the
// difference to the whole read above is the cost of fresh memory.
void PlainReadNewBuffer(benchmark::State& state) {
    const Stored& stored = Archive("plain");
    int fd = open(stored.path.c_str(), O_RDONLY);
    for (auto _ : state) {
        void* buffer = QMemAlloc(kFileSize, "bench", __LINE__, 0);
        if (pread(fd, buffer, kFileSize, stored.dataOffset) != (ssize_t)kFileSize) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(buffer);
        QMemFree(buffer, "bench", __LINE__, 0);
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

// A 64 MB host (random bytes, no magic on the 512 grid) with a small archive
// appended at its end.
const std::string& Host() {
    static const std::string path = [] {
        Bytes host(kFileSize);
        std::mt19937 rng(1);
        for (auto& b : host) b = (uint8_t)rng();
        for (size_t at = 0; at < host.size(); at += 512) host[at] = 0;
        kxa::ArchiveWriter writer;
        writer.Add("forerun.lst", "Extract a\r\n");
        Bytes bytes;
        std::string error;
        if (!writer.Build(host, bytes, nullptr, &error)) throw std::runtime_error(error);
        std::string p = (WorkDir() / "host.exe").string();
        if (!kxa::WriteFileAtomic(p, bytes, &error)) throw std::runtime_error(error);
        return p;
    }();
    return path;
}

void HeaderSearch(benchmark::State& state) {
    HANDLE file = CreateFileA(Host().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    uint8_t window[KXA_SEARCH_WINDOW];
    for (auto _ : state) {
        uint32_t offset = 0;
        KXAHEADER header;
        if (!quarry::FindArchiveHeader(file, window, &offset, &header)) state.SkipWithError("no header");
        benchmark::DoNotOptimize(offset);
    }
    CloseHandle(file);
    state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

void OpenAppendedArchive(benchmark::State& state) {
    for (auto _ : state) {
        HQARCHIVE archive = OpenOrThrow(Host());
        QFileCloseArchive(archive);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

void PlainSequentialRead(benchmark::State& state) {
    int fd = open(Host().c_str(), O_RDONLY);
    uint8_t window[KXA_SEARCH_WINDOW];
    for (auto _ : state) {
        lseek(fd, 0, SEEK_SET);
        size_t total = 0;
        while (total < kFileSize) {
            ssize_t got = read(fd, window, sizeof window);
            if (got <= 0) break;
            total += (size_t)got;
        }
        benchmark::DoNotOptimize(window[0]);
    }
    close(fd);
    state.SetBytesProcessed((int64_t)state.iterations() * kFileSize);
}

std::string NameOf(uint32_t i) {
    char name[64];
    std::snprintf(name, sizeof name, "Data\\Sound\\Unit%05u\\Speech%02u.wav", i / 100, i % 100);
    return name;
}

HQARCHIVE ManyNames() {
    static const std::string path = [] {
        kxa::ArchiveWriter writer;
        for (uint32_t i = 0; i < kNameCount; ++i) writer.Add(NameOf(i), Bytes{});
        Bytes bytes;
        std::string error;
        if (!writer.Build(bytes, nullptr, &error)) throw std::runtime_error(error);
        std::string p = (WorkDir() / "names.kxa").string();
        if (!kxa::WriteFileAtomic(p, bytes, &error)) throw std::runtime_error(error);
        return p;
    }();
    return OpenOrThrow(path);
}

// The probe alone (three name hashes and a walk through memory), for names
// that are there and names that are not.
void Lookup(benchmark::State& state, bool present) {
    HQARCHIVE archive = ManyNames();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 4096; ++i) names.push_back(NameOf((i * 7919) % kNameCount) + (present ? "" : "x"));
    size_t i = 0;
    for (auto _ : state) {
        int32_t index = quarry::FindHashEntry(archive, names[i++ & 4095].c_str());
        benchmark::DoNotOptimize(index);
    }
    QFileCloseArchive(archive);
    state.SetItemsProcessed(state.iterations());
}

// The whole open and close of an archived file by name, all archives searched.
void OpenClose(benchmark::State& state) {
    HQARCHIVE archive = ManyNames();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 4096; ++i) names.push_back(NameOf((i * 7919) % kNameCount));
    size_t i = 0;
    for (auto _ : state) {
        HQFILE file = nullptr;
        QFileOpenFile(nullptr, names[i++ & 4095].c_str(), 0, &file);
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
    QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
    for (const char* form : {"plain", "enciphered", "huffman", "imploded"}) {
        benchmark::RegisterBenchmark((std::string("Read64MB/LoadFile/") + form).c_str(), [form](benchmark::State& s) {
            LoadFile(s, form);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("Read64MB/ReadFile4K/") + form).c_str(), [form](benchmark::State& s) {
            ReadFile4K(s, form);
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("Read64MB/PlainRead/whole", [](benchmark::State& s) {
        PlainRead(s, 0);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Read64MB/PlainRead/whole-new-buffer", PlainReadNewBuffer)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Read64MB/PlainRead/4K", [](benchmark::State& s) {
        PlainRead(s, 4096);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("HeaderSearch64MB/FindArchiveHeader", HeaderSearch)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("HeaderSearch64MB/QFileOpenArchive", OpenAppendedArchive)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("HeaderSearch64MB/PlainSequentialRead4K", PlainSequentialRead)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Lookup100k/FindHashEntry/present", [](benchmark::State& s) { Lookup(s, true); });
    benchmark::RegisterBenchmark("Lookup100k/FindHashEntry/missing", [](benchmark::State& s) { Lookup(s, false); });
    benchmark::RegisterBenchmark("Lookup100k/QFileOpenFile+Close", OpenClose);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QFileShutdown();
    std::error_code ec;
    fs::remove_all(WorkDir(), ec);
    return 0;
}
