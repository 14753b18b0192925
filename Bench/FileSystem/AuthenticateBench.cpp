// The signature check's speed beside md5sum over the same bytes: the check
// is MD5 over the signed range read through bounded views of the host file
// (plus one RSA verification), so md5sum reading the whole host file from the
// page cache is what bounds it. The archive holds one stored file of random
// bytes and is signed with a 2048-bit key made at configure time, whose
// public half is this program's "CORVANEKEY".
//
//   bench_authenticate [--benchmark_...]      256 MB
//   QUARRY_BENCH_AUTH_MB=2048 bench_authenticate   any other size up to the
//                                                  format's limit
//
// SignatureCheck/views also runs the check with other view sizes, for the
// cost of a view (map, one CryptHashData call, unmap) against its MD5 time.
#include "ArchiveWriter.h"
#include "QFile/QFileAuthInternal.h"
#include "Quarry.h"
#include "Signing.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

uint64_t ArchiveMegabytes() {
    const char* value = std::getenv("QUARRY_BENCH_AUTH_MB");
    return value && *value ? std::strtoull(value, nullptr, 10) : 256;
}

fs::path WorkDir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("quarry-bench-auth-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// The signed archive, built once per run: "data" of random bytes, then the
// signature room; returns its path and its size.
const std::string& SignedArchive(uint64_t* bytes = nullptr) {
    static uint64_t size = 0;
    static const std::string path = [] {
        kxa::Bytes data(ArchiveMegabytes() << 20);
        std::mt19937_64 rng(1);
        for (size_t at = 0; at + 8 <= data.size(); at += 8) {
            const uint64_t word = rng();
            for (int i = 0; i < 8; ++i) data[at + i] = (uint8_t)(word >> (8 * i));
        }
        kxa::SigningKey key;
        std::string error;
        if (!kxa::LoadPrivateKeyPem(BENCH_AUTH_KEY_PEM, key, &error)) throw std::runtime_error(error);
        kxa::ArchiveWriter writer;
        writer.Add("data", std::move(data));
        kxa::AddSignatureRoom(writer, key.ModulusBytes());
        kxa::Bytes archive;
        if (!writer.Build(archive, nullptr, &error) || !kxa::SignArchive(archive, key, &error))
            throw std::runtime_error(error);
        std::string p = (WorkDir() / "signed.kxa").string();
        if (!kxa::WriteFileAtomic(p, archive, &error)) throw std::runtime_error(error);
        size = archive.size();
        return p;
    }();
    if (bytes) *bytes = size;
    return path;
}

void Authenticate(benchmark::State& state, uint32_t viewBytes) {
    uint64_t bytes = 0;
    const std::string& path = SignedArchive(&bytes);
    HQARCHIVE archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive)) throw std::runtime_error("cannot open " + path);
    g_qfileAuthViewBytes = viewBytes;
    for (auto _ : state) {
        uint32_t code = 0;
        if (!QFileAuthenticateArchive(archive, &code)) state.SkipWithError("the check failed");
        benchmark::DoNotOptimize(code);
    }
    g_qfileAuthViewBytes = kQFileAuthViewBytes;
    QFileCloseArchive(archive);
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

void Md5sum(benchmark::State& state) {
    uint64_t bytes = 0;
    const std::string command = "md5sum '" + SignedArchive(&bytes) + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("md5sum failed");
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
    QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
    benchmark::RegisterBenchmark("SignatureCheck/QFileAuthenticateArchive",
                                 [](benchmark::State& s) { Authenticate(s, kQFileAuthViewBytes); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("SignatureCheck/md5sum", Md5sum)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (uint32_t viewBytes : {64u << 10, 1u << 20, 16u << 20, 64u << 20})
        benchmark::RegisterBenchmark(("SignatureCheck/views/" + std::to_string(viewBytes >> 10) + "KB").c_str(),
                                     [viewBytes](benchmark::State& s) { Authenticate(s, viewBytes); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    SignedArchive();  // made before the first timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    QFileShutdown();
    std::error_code ec;
    fs::remove_all(WorkDir(), ec);
    return 0;
}
