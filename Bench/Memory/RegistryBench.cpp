// Registry reads on the POSIX layer: QRegReadValue of one value in a key of
// 1,000 or 16,000 values (the memory manager reads its settings this way at
// every start), and a write of one value into such a key.
//
//   bench_registry [benchmark flags]
#include <benchmark/benchmark.h>

#include "Quarry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_dir;

// A user hive with `count` values in the key "Bench<count>", written a while
// ago (its times moved back), as a hive is between a program's runs.
void WriteHive(int count) {
    const std::string path = g_dir + "/user.reg";
    std::string text =
        "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Corvane Entertainment\\Bench" + std::to_string(count) + "]\r\n";
    for (int i = 0; i < count; ++i) text += "\"Value" + std::to_string(i) + "\"=dword:0000002a\r\n";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    struct stat st;
    stat(path.c_str(), &st);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    times[0].tv_sec -= 10;
    times[1].tv_sec -= 10;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void ReadOne(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    WriteHive(count);
    const std::string key = "Bench" + std::to_string(count);
    const std::string name = "Value" + std::to_string(count / 2);
    for (auto _ : state) {
        uint32_t value = 0;
        if (!QRegReadValue(key.c_str(), name.c_str(), QREG_USER_ONLY, &value) || value != 42) {
            state.SkipWithError("read failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void WriteOne(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    WriteHive(count);
    const std::string key = "Bench" + std::to_string(count);
    uint32_t n = 0;
    for (auto _ : state) {
        if (!QRegWriteValue(key.c_str(), "Value0", 0, ++n)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(ReadOne)->Arg(1000)->Arg(16000)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteOne)->Arg(1000)->Arg(16000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    char dir[] = "/tmp/bench-registry-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_dir = dir;
    setenv("QUARRY_REGISTRY_DIR", dir, 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* f : {"/user.reg", "/user.reg.lock"}) unlink((g_dir + f).c_str());
    rmdir(dir);
    return 0;
}
