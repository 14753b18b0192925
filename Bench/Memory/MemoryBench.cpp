// The memory manager against the C library's allocator, jemalloc and mimalloc.
//
// One source, three programs: bench_memory (QMemAlloc and glibc malloc),
// bench_memory_jemalloc and bench_memory_mimalloc (the peer as the process's
// allocator). bench_memory runs the two peer programs beside it first, then its
// own cases, and prints one table of operations per second with the ratio of
// the memory manager to each peer, and the memory each allocator holds per live
// user byte after a fragmenting workload.
//
//   bench_memory [--no-peers] [benchmark flags, e.g. --benchmark_repetitions=5]
//
// Cases:
//   SmallLifo     4096 blocks of 8 to 512 bytes, one tag, freed in reverse order
//   SmallRandom   the same, freed in random order
//   Churn         512 live blocks of 8 to 512 bytes, one tag; 300 x 1024 times one is
//                 freed at random and a new one allocated
//   Threads16Tags 4 threads, 4 tags each (16 in all), the churn with 128 live blocks
//                 per thread
//   OneThread4Tags the work of one of those threads, alone
//   Growth        4 arrays grown side by side by 16-byte appends to 32 KB, with the
//                 growable arrays' capacity rule (QMem: resize in place under
//                 QMEM_NOMOVE, else allocate, copy, free; peers: realloc)
//   Large         blocks of 64 KB to 4 MB, 4 live, first and last byte written
//   FreshHeaps    one block from each of 32 tags in turn, freed at once (a heap
//                 created and released per tag)
// and, for the memory manager alone, the span of one tag's heaps over 10
// million steps of the churn.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#define BENCH_MAIN     0
#define BENCH_JEMALLOC 1
#define BENCH_MIMALLOC 2

#if BENCH_VARIANT == BENCH_MAIN
#include "QMem/QMemInternal.h"
#include "Quarry.h"
#include <malloc.h>
#elif BENCH_VARIANT == BENCH_JEMALLOC
#include <jemalloc/jemalloc.h>
#elif BENCH_VARIANT == BENCH_MIMALLOC
#include <mimalloc.h>
#endif

extern char** environ;

namespace {

// ---- allocators ---------------------------------------------------------------

// Only the library's own allocator tags its blocks; the other builds leave these unused.
[[maybe_unused]] const char* const kTags[16] = {"QBench00", "QBench01", "QBench02", "QBench03", "QBench04", "QBench05",
                                                "QBench06", "QBench07", "QBench08", "QBench09", "QBench10", "QBench11",
                                                "QBench12", "QBench13", "QBench14", "QBench15"};

// The capacity rule of the growable arrays (granularity 0): steps of the highest
// power of two not above the count needed, 256 from 256 elements on.
uint32_t GrowCapacity(uint32_t needed) {
    uint32_t step = 256;
    if (needed < 256) {
        step = 1;
        while (step <= needed / 2) step <<= 1;
    }
    return (needed + step - 1) / step * step;
}

struct ByteArray {
    char* data = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

// A peer grows an array with realloc.
template <typename Peer>
struct PeerArrays {
    static void Append(ByteArray& a, const char* bytes, uint32_t n) {
        if (a.count + n > a.capacity) {
            a.capacity = GrowCapacity(a.count + n);
            a.data = static_cast<char*>(Peer::Realloc(a.data, a.capacity, 0));
        }
        memcpy(a.data + a.count, bytes, n);
        a.count += n;
    }
    static void Release(ByteArray& a) {
        Peer::Free(a.data, 0);
        a = ByteArray();
    }
};

#if BENCH_VARIANT == BENCH_MAIN
struct QMem {
    static constexpr const char* kName = "QMem";
    static void* Alloc(size_t n, int tag) { return QMemAlloc(static_cast<uint32_t>(n), kTags[tag], 1, 0); }
    static void Free(void* p, int tag) { QMemFree(p, kTags[tag], 1, 0); }
    static void* Realloc(void* p, size_t n, int tag) {
        return QMemReAlloc(p, static_cast<uint32_t>(n), kTags[tag], 1, 0);
    }
    // Growth as QGrowArray grows (its tag, its capacity rule, a resize in place
    // first, else a new block, a copy and a free), with memcpy for the copy so
    // that only the allocator differs from the peers.
    struct Arrays {
        using Array = ByteArray;
        static void Append(Array& a, const char* bytes, uint32_t n) {
            if (a.count + n > a.capacity) {
                a.capacity = GrowCapacity(a.count + n);
                void* data = QMemReAlloc(a.data, a.capacity, ".D", -2, QMEM_NOMOVE);
                if (!data) {
                    data = QMemAlloc(a.capacity, ".D", -2, 0);
                    memcpy(data, a.data, a.count);
                    QMemFree(a.data, ".D", -2, 0);
                }
                a.data = static_cast<char*>(data);
            }
            memcpy(a.data + a.count, bytes, n);
            a.count += n;
        }
        static void Release(Array& a) {
            QMemFree(a.data, ".D", -2, 0);
            a = ByteArray();
        }
    };
    // Committed bytes of every heap and large region.
    static uint64_t Committed() {
        uint64_t total = 0;
        for (uint32_t b = 0; b < QMEM_BUCKET_COUNT; ++b) {
            QMemLock(b);
            for (QMEMADDR a = g_qmem.buckets[b].heaps; a; a = QMemAt<HEAPREC>(a)->next) {
                HEAPREC* heap = QMemAt<HEAPREC>(a);
                total += heap->committed;
                for (QMEMADDR at = heap->firstBlock; at < heap->top; at += QMemAt<BLOCKHDR>(at)->size) {
                    BLOCKHDR* block = QMemAt<BLOCKHDR>(at);
                    if ((block->flags & (BF_LARGE | BF_FREE)) == BF_LARGE) total += QMemUserSize(block) + 16;
                }
            }
            QMemUnlock(b);
        }
        return total;
    }
};

struct Glibc {
    static constexpr const char* kName = "glibc";
    static void* Alloc(size_t n, int) { return malloc(n); }
    static void Free(void* p, int) { free(p); }
    static void* Realloc(void* p, size_t n, int) { return realloc(p, n); }
    struct Arrays : PeerArrays<Glibc> {
        using Array = ByteArray;
    };
    static uint64_t Committed() {
        struct mallinfo2 info = mallinfo2();
        return info.arena + info.hblkhd;
    }
};
#elif BENCH_VARIANT == BENCH_JEMALLOC
struct Jemalloc {
    static constexpr const char* kName = "jemalloc";
    static void* Alloc(size_t n, int) { return malloc(n); }
    static void Free(void* p, int) { free(p); }
    static void* Realloc(void* p, size_t n, int) { return realloc(p, n); }
    struct Arrays : PeerArrays<Jemalloc> {
        using Array = ByteArray;
    };
    static uint64_t Committed() {
        uint64_t epoch = 1;
        size_t size = sizeof epoch;
        mallctl("epoch", &epoch, &size, &epoch, size);
        size_t resident = 0;
        size = sizeof resident;
        mallctl("stats.resident", &resident, &size, nullptr, 0);
        return resident;
    }
};
#elif BENCH_VARIANT == BENCH_MIMALLOC
struct Mimalloc {
    static constexpr const char* kName = "mimalloc";
    static void* Alloc(size_t n, int) { return mi_malloc(n); }
    static void Free(void* p, int) { mi_free(p); }
    static void* Realloc(void* p, size_t n, int) { return mi_realloc(p, n); }
    struct Arrays : PeerArrays<Mimalloc> {
        using Array = ByteArray;
    };
    static uint64_t Committed() {
        size_t elapsed, user, system, rss, peakRss, commit, peakCommit, faults;
        mi_process_info(&elapsed, &user, &system, &rss, &peakRss, &commit, &peakCommit, &faults);
        return commit;
    }
};
#endif

// ---- cases --------------------------------------------------------------------

std::vector<uint32_t> RandomSizes(size_t count, uint32_t low, uint32_t high, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> pick(low, high);
    std::vector<uint32_t> sizes(count);
    for (uint32_t& s : sizes) s = pick(rng);
    return sizes;
}

constexpr size_t kSmallBatch = 4096;

template <typename A>
void SmallBatch(benchmark::State& state, bool randomOrder) {
    static const std::vector<uint32_t> sizes = RandomSizes(kSmallBatch, 8, 512, 1);
    std::vector<size_t> order(kSmallBatch);
    for (size_t i = 0; i < kSmallBatch; ++i) order[i] = kSmallBatch - 1 - i;
    if (randomOrder) std::shuffle(order.begin(), order.end(), std::mt19937(2));
    std::vector<void*> blocks(kSmallBatch);
    for (auto _ : state) {
        for (size_t i = 0; i < kSmallBatch; ++i) {
            blocks[i] = A::Alloc(sizes[i], 0);
            *static_cast<char*>(blocks[i]) = 1;
        }
        benchmark::ClobberMemory();
        for (size_t i : order) A::Free(blocks[i], 0);
    }
    state.SetItemsProcessed(state.iterations() * 2 * kSmallBatch);
}

template <typename A>
void SmallLifo(benchmark::State& state) {
    SmallBatch<A>(state, false);
}
template <typename A>
void SmallRandom(benchmark::State& state) {
    SmallBatch<A>(state, true);
}

// Steady churn: `live` blocks of random sizes; each step frees one at random
// and allocates a new one in its place. The blocks live across iterations, so
// the run measures an allocator in a long-running state; the number of
// iterations is fixed so that every allocator does the same work.
template <typename A>
void ChurnSteps(benchmark::State& state, int live, int tagBase, int tagCount, unsigned seed) {
    constexpr int kSteps = 1024;
    std::mt19937 rng(seed);
    const std::vector<uint32_t> sizes = RandomSizes(kSteps, 8, 512, seed + 1);
    std::vector<int> slots(kSteps);
    for (int& s : slots) s = static_cast<int>(rng() % static_cast<unsigned>(live));
    std::vector<void*> blocks(static_cast<size_t>(live));
    std::vector<int> tags(static_cast<size_t>(live));
    for (int i = 0; i < live; ++i) {
        tags[i] = tagBase + i % tagCount;
        blocks[i] = A::Alloc(sizes[i], tags[i]);
    }
    for (auto _ : state) {
        for (int k = 0; k < kSteps; ++k) {
            const int s = slots[k];
            A::Free(blocks[s], tags[s]);
            blocks[s] = A::Alloc(sizes[k], tags[s]);
            *static_cast<char*>(blocks[s]) = 1;
        }
    }
    for (int i = 0; i < live; ++i) A::Free(blocks[i], tags[i]);
    state.SetItemsProcessed(state.iterations() * 2 * kSteps);
}

template <typename A>
void Churn(benchmark::State& state) {
    ChurnSteps<A>(state, 512, 0, 1, 5);
}

// Each thread works with 4 tags of its own, 16 in all.
template <typename A>
void Threads16Tags(benchmark::State& state) {
    const int t = state.thread_index();
    ChurnSteps<A>(state, 128, 4 * t, 4, static_cast<unsigned>(10 + t));
}

template <typename A>
void Growth(benchmark::State& state) {
    constexpr uint32_t kAppends = 2048, kChunk = 16;
    char chunk[kChunk] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    using Arrays = typename A::Arrays;
    for (auto _ : state) {
        typename Arrays::Array arrays[4];
        for (uint32_t i = 0; i < kAppends; ++i)
            for (auto& a : arrays) Arrays::Append(a, chunk, kChunk);
        benchmark::ClobberMemory();
        for (auto& a : arrays) Arrays::Release(a);
    }
    state.SetItemsProcessed(state.iterations() * 4 * kAppends);
}

template <typename A>
void Large(benchmark::State& state) {
    constexpr int kSizes = 64, kLive = 4;
    std::mt19937 rng(3);
    std::vector<size_t> sizes(kSizes);
    for (size_t& s : sizes)
        s = static_cast<size_t>(65536.0 * std::pow(64.0, std::uniform_real_distribution<double>(0, 1)(rng)));
    void* live[kLive] = {};
    size_t liveSize[kLive] = {};
    for (auto _ : state) {
        for (int k = 0; k < kSizes; ++k) {
            const int s = k % kLive;
            if (live[s]) A::Free(live[s], 0);
            live[s] = A::Alloc(sizes[k], 0);
            liveSize[s] = sizes[k];
            static_cast<char*>(live[s])[0] = 1;
            static_cast<char*>(live[s])[liveSize[s] - 1] = 1;
        }
    }
    for (void* p : live)
        if (p) A::Free(p, 0);
    state.SetItemsProcessed(state.iterations() * 2 * kSizes);
}

// Small work: one block from each of 32 call sites (tags) in turn, freed
// again at once, as a program opening and reading a small archive does. The
// memory manager gives every tag a heap, and an empty heap is released by the
// next request of another one, so this measures creating and releasing heaps.
template <typename A>
void* SiteAlloc(size_t n, int) {
    return A::Alloc(n, 0);
}
template <typename A>
void SiteFree(void* p, int) {
    A::Free(p, 0);
}
#if BENCH_VARIANT == BENCH_MAIN
template <>
void* SiteAlloc<QMem>(size_t n, int site) {
    return QMemAlloc(static_cast<uint32_t>(n), "QSite", site + 1, 0);
}
template <>
void SiteFree<QMem>(void* p, int site) {
    QMemFree(p, "QSite", site + 1, 0);
}
#endif

template <typename A>
void FreshHeaps(benchmark::State& state) {
    constexpr int kSites = 32;
    for (auto _ : state) {
        for (int site = 0; site < kSites; ++site) {
            void* p = SiteAlloc<A>(100, site);
            *static_cast<char*>(p) = 1;
            benchmark::ClobberMemory();
            SiteFree<A>(p, site);
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * kSites);
}

template <typename A>
void RegisterCases() {
    const std::string suffix = std::string("/") + A::kName;
    benchmark::RegisterBenchmark(("SmallLifo" + suffix).c_str(), SmallLifo<A>);
    benchmark::RegisterBenchmark(("SmallRandom" + suffix).c_str(), SmallRandom<A>);
    benchmark::RegisterBenchmark(("Churn" + suffix).c_str(), Churn<A>)->Iterations(300);
    benchmark::RegisterBenchmark(("Threads16Tags" + suffix).c_str(), Threads16Tags<A>)
        ->Threads(4)
        ->Iterations(300)
        ->UseRealTime();
    // The same per-thread work in one thread alone: what four threads would
    // reach if they slowed each other down not at all is four times this.
    benchmark::RegisterBenchmark(("OneThread4Tags" + suffix).c_str(), Threads16Tags<A>)
        ->Threads(1)
        ->Iterations(300)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Growth" + suffix).c_str(), Growth<A>);
    benchmark::RegisterBenchmark(("Large" + suffix).c_str(), Large<A>);
    benchmark::RegisterBenchmark(("FreshHeaps" + suffix).c_str(), FreshHeaps<A>);
}

// ---- fragmenting workload -------------------------------------------------------

uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

struct MemoryResult {
    std::string allocator;
    double residentPerLive;
    double committedPerLive;
};

// 200000 blocks of 8 to 512 bytes in 4 tags, 60 % of them freed at random,
// then 60000 blocks of 8 to 1024 bytes. Every block is written whole.
template <typename A>
MemoryResult Fragment() {
    std::mt19937 rng(4);
    const uint64_t residentBefore = ResidentBytes();
    struct Block {
        void* p;
        uint32_t size;
        int tag;
    };
    std::vector<Block> blocks;
    blocks.reserve(260000);
    std::uniform_int_distribution<uint32_t> small(8, 512), medium(8, 1024);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t n = small(rng);
        blocks.push_back({A::Alloc(n, i % 4), n, i % 4});
        memset(blocks.back().p, 0x5A, n);
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (size_t i = 0; i < 120000; ++i) A::Free(blocks[i].p, blocks[i].tag);
    blocks.erase(blocks.begin(), blocks.begin() + 120000);
    for (int i = 0; i < 60000; ++i) {
        const uint32_t n = medium(rng);
        blocks.push_back({A::Alloc(n, i % 4), n, i % 4});
        memset(blocks.back().p, 0x5A, n);
    }
    uint64_t live = 0;
    for (const Block& b : blocks) live += b.size;
    const uint64_t resident = ResidentBytes() - residentBefore;
    const uint64_t committed = A::Committed();
    for (const Block& b : blocks) A::Free(b.p, b.tag);
    return {A::kName, static_cast<double>(resident) / live, static_cast<double>(committed) / live};
}

// ---- heap span under a steady load ------------------------------------------------

#if BENCH_VARIANT == BENCH_MAIN
struct SpanPoint {
    uint64_t steps, span, live;
    uint32_t freeBlocks;
};

// The churn of one tag for 10 million steps (512 live blocks of 8 to 512
// bytes, one freed at random and one allocated per step): the bytes its heaps
// span from their bases to their tops, against the live user bytes.
std::vector<SpanPoint> HeapSpan() {
    const char* const tag = "QSpan";
    const uint32_t key = QMemKeyOf(tag, 1);
    auto measure = [&](uint64_t steps, uint64_t live) {
        SpanPoint point{steps, 0, live, 0};
        QMemLock(key & 0xFF);
        for (QMEMADDR a = g_qmem.buckets[key & 0xFF].heaps; a; a = QMemAt<HEAPREC>(a)->next) {
            HEAPREC* heap = QMemAt<HEAPREC>(a);
            if (heap->key != key) continue;
            point.span += heap->top - a;
            for (QMEMADDR at = heap->firstBlock; at < heap->top; at += QMemAt<BLOCKHDR>(at)->size)
                point.freeBlocks += (QMemAt<BLOCKHDR>(at)->flags & BF_FREE) != 0;
        }
        QMemUnlock(key & 0xFF);
        return point;
    };
    std::mt19937 rng(5);
    std::uniform_int_distribution<uint32_t> size(8, 512);
    std::vector<void*> blocks(512);
    std::vector<uint32_t> sizes(512);
    uint64_t live = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        sizes[i] = size(rng);
        blocks[i] = QMemAlloc(sizes[i], tag, 1, 0);
        live += sizes[i];
    }
    std::vector<SpanPoint> points;
    const uint64_t marks[] = {300000, 1000000, 2000000, 5000000, 10000000};
    uint64_t step = 0;
    for (uint64_t mark : marks) {
        for (; step < mark; ++step) {
            const size_t i = rng() % blocks.size();
            QMemFree(blocks[i], tag, 1, 0);
            live -= sizes[i];
            sizes[i] = size(rng);
            blocks[i] = QMemAlloc(sizes[i], tag, 1, 0);
            live += sizes[i];
        }
        points.push_back(measure(step, live));
    }
    for (void* p : blocks) QMemFree(p, tag, 1, 0);
    return points;
}
#endif

// ---- results --------------------------------------------------------------------

struct Collector : benchmark::ConsoleReporter {
    std::map<std::string, double> itemsPerSecond;  // "case/allocator"
    std::set<std::string> medians;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median stands for the case.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) continue;
            // "Case/allocator" as registered, without "/iterations:N",
            // "/real_time", "/threads:N" or an aggregate's "_median".
            const std::string name = run.run_name.function_name;
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end() || (!median && medians.count(name))) continue;
            itemsPerSecond[name] = it->second;
            if (median) medians.insert(name);
        }
    }
};

#if BENCH_VARIANT != BENCH_MAIN
void WriteReport(const std::string& path, const Collector& collector, const std::vector<MemoryResult>& memory) {
    std::ofstream out(path);
    for (const auto& [name, rate] : collector.itemsPerSecond) out << "rate\t" << name << '\t' << rate << '\n';
    for (const MemoryResult& m : memory)
        out << "memory\t" << m.allocator << '\t' << m.residentPerLive << '\t' << m.committedPerLive << '\n';
}

#else
void ReadReport(const std::string& path, std::map<std::string, double>* rates, std::vector<MemoryResult>* memory) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string kind, name;
        row >> kind >> name;
        if (kind == "rate") {
            double rate = 0;
            row >> rate;
            (*rates)[name] = rate;
        } else if (kind == "memory") {
            MemoryResult m{name, 0, 0};
            row >> m.residentPerLive >> m.committedPerLive;
            memory->push_back(m);
        }
    }
}

// Runs a peer program beside this one; false when it is not there or fails.
bool RunPeer(const std::string& program, const std::vector<std::string>& passOn, const std::string& report) {
    if (access(program.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "bench_memory: %s not found, its column stays empty\n", program.c_str());
        return false;
    }
    std::vector<std::string> args = {program, "--peer-report=" + report};
    args.insert(args.end(), passOn.begin(), passOn.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PrintSpan(const std::vector<SpanPoint>& points) {
    std::printf("\nHeap span of one tag under a steady load (512 live blocks of 8 to 512 bytes)\n");
    std::printf("%12s %12s %12s %10s %12s\n", "steps", "span (KB)", "live (KB)", "span/live", "free blocks");
    for (const SpanPoint& p : points)
        std::printf("%12llu %12.1f %12.1f %10.2f %12u\n", static_cast<unsigned long long>(p.steps), p.span / 1024.0,
                    p.live / 1024.0, static_cast<double>(p.span) / static_cast<double>(p.live), p.freeBlocks);
}

void PrintTable(const std::map<std::string, double>& rates, const std::vector<MemoryResult>& memory) {
    const char* const cases[] = {"SmallLifo",      "SmallRandom", "Churn", "Threads16Tags",
                                 "OneThread4Tags", "Growth",      "Large", "FreshHeaps"};
    const char* const peers[] = {"glibc", "jemalloc", "mimalloc"};
    auto rate = [&](const std::string& c, const std::string& a) {
        auto it = rates.find(c + "/" + a);
        return it == rates.end() ? 0.0 : it->second;
    };
    std::printf("\nOperations per second (millions; an allocation and a free are one operation each)\n");
    std::printf("%-14s %9s %9s %9s %9s   %12s %12s %12s\n", "case", "QMem", "glibc", "jemalloc", "mimalloc",
                "QMem/glibc", "QMem/jemal.", "QMem/mimal.");
    for (const char* c : cases) {
        const double q = rate(c, "QMem");
        std::printf("%-14s %9.2f", c, q / 1e6);
        for (const char* p : peers) std::printf(" %9.2f", rate(c, p) / 1e6);
        std::printf("  ");
        for (const char* p : peers) {
            const double r = rate(c, p);
            if (r > 0)
                std::printf(" %12.2f", q / r);
            else
                std::printf(" %12s", "-");
        }
        std::printf("\n");
    }
    std::printf("\nAfter the fragmenting workload, per live user byte\n");
    std::printf("%-10s %14s %14s\n", "allocator", "RSS growth", "held (own)");
    for (const MemoryResult& m : memory)
        std::printf("%-10s %14.2f %14.2f\n", m.allocator.c_str(), m.residentPerLive, m.committedPerLive);
    std::printf(
        "(held: QMem committed heap pages; glibc arena + mmapped; jemalloc stats.resident; mimalloc committed)\n");
}
#endif

}  // namespace

int main(int argc, char** argv) {
    std::string peerReport;
    bool peers = true;
    std::vector<std::string> passOn;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--peer-report=", 0) == 0) {
            peerReport = arg.substr(14);
        } else if (arg == "--no-peers") {
            peers = false;
        } else {
            passOn.push_back(arg);
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    std::vector<MemoryResult> memory;
    Collector collector;
#if BENCH_VARIANT == BENCH_MAIN
    (void)peerReport;
    std::map<std::string, double> rates;
    if (peers) {
        const std::string self = argv[0];
        const std::string dir = self.substr(0, self.find_last_of('/') + 1);
        for (const char* peer : {"bench_memory_jemalloc", "bench_memory_mimalloc"}) {
            char path[] = "/tmp/bench-memory-XXXXXX";
            const int fd = mkstemp(path);
            if (fd < 0) continue;
            close(fd);
            if (RunPeer(dir + peer, passOn, path)) ReadReport(path, &rates, &memory);
            unlink(path);
        }
    }
    memory.push_back(Fragment<Glibc>());
    memory.push_back(Fragment<QMem>());
    const std::vector<SpanPoint> span = HeapSpan();
    RegisterCases<QMem>();
    RegisterCases<Glibc>();
    benchmark::RunSpecifiedBenchmarks(&collector);
    for (const auto& [name, rate] : collector.itemsPerSecond) rates[name] = rate;
    std::sort(memory.begin(), memory.end(), [](const MemoryResult& a, const MemoryResult& b) {
        auto rank = [](const std::string& n) { return n == "QMem" ? 0 : n == "glibc" ? 1 : n == "jemalloc" ? 2 : 3; };
        return rank(a.allocator) < rank(b.allocator);
    });
    PrintTable(rates, memory);
    PrintSpan(span);
#else
    (void)peers;
#if BENCH_VARIANT == BENCH_JEMALLOC
    using Peer = Jemalloc;
    // Linking jemalloc made it the process's malloc; make sure.
    uint64_t before = 0, after = 0;
    size_t size = sizeof before;
    mallctl("thread.allocated", &before, &size, nullptr, 0);
    void* probe = malloc(1000);
    benchmark::DoNotOptimize(probe);
    mallctl("thread.allocated", &after, &size, nullptr, 0);
    free(probe);
    if (after <= before) {
        std::fprintf(stderr, "bench_memory_jemalloc: malloc is not jemalloc's\n");
        return 1;
    }
#else
    using Peer = Mimalloc;
#endif
    memory.push_back(Fragment<Peer>());
    RegisterCases<Peer>();
    benchmark::RunSpecifiedBenchmarks(&collector);
    if (!peerReport.empty()) WriteReport(peerReport, collector, memory);
#endif
    benchmark::Shutdown();
    return 0;
}
