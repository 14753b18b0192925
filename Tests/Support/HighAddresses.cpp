#include "Support/HighAddresses.h"

#include "Platform.h"
#include "Quarry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test {

namespace {

uintptr_t Granularity() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwAllocationGranularity ? info.dwAllocationGranularity : 0x10000;
}

// Reserves [lo, hi), both on the granularity; where something already lies
// inside (the POSIX layer sees only its own reservations as taken, so a
// foreign mapping shows as free), the two halves are tried on their own.
uint64_t ReserveRange(uintptr_t lo, uintptr_t hi, uintptr_t granularity) {
    if (hi <= lo) return 0;
    if (VirtualAlloc(reinterpret_cast<void*>(lo), hi - lo, MEM_RESERVE, PAGE_NOACCESS)) return hi - lo;
    if (hi - lo <= granularity) return 0;
    const uintptr_t middle = lo + (hi - lo) / 2 / granularity * granularity;
    return ReserveRange(lo, middle, granularity) + ReserveRange(middle, hi, granularity);
}

bool IsHigh(const void* p) { return reinterpret_cast<uintptr_t>(p) >= kHighAddressStart; }

class HighAddressEnvironment : public ::testing::Environment {
public:
    explicit HighAddressEnvironment(uint64_t reservedBytes) : reservedBytes_(reservedBytes) {}

    void SetUp() override {
        std::printf("High addresses: %llu MB below 2 GB reserved\n", (unsigned long long)(reservedBytes_ >> 20));
        void* small = QMemAlloc(16, "HighAddressProbe", __LINE__, 0);
        void* large = QMemAlloc(1u << 20, "HighAddressProbe", __LINE__, 0);
        void* reservation = VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
        EXPECT_TRUE(IsHigh(small)) << small;
        EXPECT_TRUE(IsHigh(large)) << large;
        EXPECT_TRUE(IsHigh(reservation)) << reservation;
        QMemFree(small, "HighAddressProbe", __LINE__, 0);
        QMemFree(large, "HighAddressProbe", __LINE__, 0);
        if (reservation) VirtualFree(reservation, 0, MEM_RELEASE);
    }

private:
    uint64_t reservedBytes_;
};

}  // namespace

bool HighAddressesWanted() {
    const char* value = std::getenv("QUARRY_TEST_HIGH_ADDRESSES");
    return value && *value && std::strcmp(value, "0") != 0;
}

uint64_t TakeLowAddressSpace() {
    const uintptr_t granularity = Granularity();
    uint64_t reserved = 0;
    for (uintptr_t at = granularity; at < kHighAddressStart;) {
        MEMORY_BASIC_INFORMATION region;
        if (!VirtualQuery(reinterpret_cast<void*>(at), &region, sizeof region)) break;
        uintptr_t end = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
        if (end <= at || end > kHighAddressStart) end = kHighAddressStart;
        if (region.State == MEM_FREE) {
            const uintptr_t lo = (at + granularity - 1) / granularity * granularity;
            const uintptr_t hi = end / granularity * granularity;
            reserved += ReserveRange(lo, hi, granularity);
        }
        at = end;
    }
    return reserved;
}

void ExpectHighAddresses(uint64_t reservedBytes) {
    ::testing::AddGlobalTestEnvironment(new HighAddressEnvironment(reservedBytes));
}

}  // namespace test
