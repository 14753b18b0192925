// The platform's virtual memory as the memory manager uses it. The same cases
// run against Windows (under Wine) and the POSIX layer, so the layer is held to
// what the real calls do; the placement in the low 4 GB is native only.
#include "Quarry.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace {

// Takes reservations through reserving, committing, protecting, decommitting and releasing, and
// along the way asks VirtualQuery for state, base, size and protection, so the memory is judged by
// what is reported as well as by what it holds. Sizes and alignment are checked in units of k64K,
// the allocation granularity, and of the page size read at run time. On the passing path a test
// releases what it reserved, because address space is shared by the whole process and later
// placement depends on what is free. The cases compiled without _WIN32 add the layer's own
// placement and reuse rules.
constexpr uintptr_t k64K = 0x10000;

// Integers are needed because % has no meaning on pointers and < gives no dependable result for
// pointers into unrelated allocations.
uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint8_t* At(void* base, size_t offset) { return static_cast<uint8_t*>(base) + offset; }

MEMORY_BASIC_INFORMATION Query(const void* p) {
    MEMORY_BASIC_INFORMATION info;
    // A field that the query leaves unwritten shows up as 0xCC bytes instead of passing for a
    // plausible null or zero.
    memset(&info, 0xCC, sizeof info);
    // EXPECT rather than ASSERT, because an ASSERT returns without a value and so compiles only in
    // a function returning void.
    EXPECT_EQ(VirtualQuery(p, &info, sizeof info), sizeof info);
    return info;
}

DWORD PageSize() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
}

}  // namespace

TEST(VirtualMemory, SystemInfoGivesPageSizeAndGranularity) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    EXPECT_GE(si.dwPageSize, 4096u);
    // Holds only for a power of two: 4096 & 4095 is 0, while 6144 & 6143 leaves 4096.
    EXPECT_EQ(si.dwPageSize & (si.dwPageSize - 1), 0u);
    EXPECT_EQ(si.dwAllocationGranularity, 65536u);
    EXPECT_GE(si.dwNumberOfProcessors, 1u);
    EXPECT_LT(Addr(si.lpMinimumApplicationAddress), Addr(si.lpMaximumApplicationAddress));
}

TEST(VirtualMemory, ReserveCommitDecommitRelease) {
    const DWORD P = PageSize();
    void* base = VirtualAlloc(nullptr, 3 * k64K, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(Addr(base) % k64K, 0u);
    MEMORY_BASIC_INFORMATION info = Query(base);
    EXPECT_EQ(info.BaseAddress, base);
    EXPECT_EQ(info.AllocationBase, base);
    EXPECT_EQ(info.AllocationProtect, static_cast<DWORD>(PAGE_NOACCESS));
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
    EXPECT_EQ(info.RegionSize, 3 * k64K);
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_PRIVATE));

    // A commit covers whole pages and returns the first.
    void* page = VirtualAlloc(At(base, P + 100), 50, MEM_COMMIT, PAGE_READWRITE);
    // With 4 KB pages the request covers bytes 4196 to 4245 of the reservation. All of them lie in
    // its second page, so the result is offset 4096 and not the address passed in.
    ASSERT_EQ(page, At(base, P));
    info = Query(At(base, P + 7));
    EXPECT_EQ(info.BaseAddress, page);
    EXPECT_EQ(info.AllocationBase, base);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_EQ(info.RegionSize, P);
    info = Query(base);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
    // The commit has split the reservation into three regions: one reserved page, the committed
    // page, and the reserved rest. With 4 KB pages the rest is 196608 - 8192 = 188416 bytes.
    EXPECT_EQ(info.RegionSize, P);
    EXPECT_EQ(Query(At(base, 2 * P)).RegionSize, 3 * k64K - 2 * P);
    for (DWORD i = 0; i < P; ++i) ASSERT_EQ(At(page, 0)[i], 0);
    // A nonzero fill lets the next steps tell kept contents from pages that were zeroed again.
    memset(page, 0x6B, P);

    // Committing again keeps the contents; decommitting drops them.
    ASSERT_EQ(VirtualAlloc(page, P, MEM_COMMIT, PAGE_READWRITE), page);
    EXPECT_EQ(At(page, 0)[5], 0x6B);
    // Decommitting gives up the contents but not the address range, which is why the same page can
    // be committed again right after.
    ASSERT_TRUE(VirtualFree(page, P, MEM_DECOMMIT));
    EXPECT_EQ(Query(page).State, static_cast<DWORD>(MEM_RESERVE));
    ASSERT_EQ(VirtualAlloc(page, P, MEM_COMMIT, PAGE_READWRITE), page);
    EXPECT_EQ(At(page, 0)[5], 0);

    // Protection of committed pages, guard pages among them.
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page, P, PAGE_READONLY, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_EQ(Query(page).Protect, static_cast<DWORD>(PAGE_READONLY));
    // A no-access page that is committed differs from one that is merely reserved: both fault when
    // touched, but State tells them apart.
    ASSERT_EQ(VirtualAlloc(At(base, 2 * P), P, MEM_COMMIT, PAGE_NOACCESS), At(base, 2 * P));
    info = Query(At(base, 2 * P));
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_NOACCESS));

    // Release: only the whole reservation, from its base, with size 0.
    SetLastError(0);
    // The two refusals have their own error codes: 87 for a size given along with MEM_RELEASE, 487
    // for an address inside the reservation that is not its base.
    EXPECT_FALSE(VirtualFree(base, P, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_FALSE(VirtualFree(page, 0, MEM_RELEASE));
    EXPECT_EQ(GetLastError(), 487u);
    ASSERT_TRUE(VirtualFree(base, 0, MEM_RELEASE));
    info = Query(base);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(info.AllocationBase, nullptr);

    // Committing where nothing is reserved fails.
    SetLastError(0);
    // The range released just above serves as the unreserved one, so nothing may be reserved
    // between the release and this call.
    EXPECT_EQ(VirtualAlloc(base, P, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), 487u);
}

TEST(VirtualMemory, ReserveAndCommitAtOnce) {
    const DWORD P = PageSize();
    // One byte more than a page takes two pages: with 4 KB pages, 4097 bytes become a region of
    // 8192.
    uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, P + 1, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Addr(p) % k64K, 0u);
    MEMORY_BASIC_INFORMATION info = Query(p);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.RegionSize, 2 * static_cast<SIZE_T>(P));
    p[0] = 1;
    // The last byte of the second page lies beyond the size asked for, yet it is usable because
    // whole pages are committed.
    p[2 * P - 1] = 2;
    // The rest of the 64 KB granule is not part of the reservation.
    EXPECT_EQ(Query(p + 2 * P).State, static_cast<DWORD>(MEM_FREE));
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

// Heaps of 64 KB come and go all the time; whatever the layer does to make
// that cheap, a released one is gone.
TEST(VirtualMemory, ReleasedSixtyFourKilobyteReservationsAreGone) {
    std::vector<uint8_t*> released;
    for (int i = 0; i < 6; ++i) {
        uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(VirtualAlloc(p, k64K, MEM_COMMIT, PAGE_READWRITE), p);
        // The pattern marks the memory, so the zero checks below would notice contents that
        // outlived the release.
        memset(p, 0x5A, k64K);
        ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
        released.push_back(p);
        // Asking at an offset rather than at the base shows that the inside of the range is free
        // too.
        const MEMORY_BASIC_INFORMATION info = Query(p + 100);
        EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
        EXPECT_EQ(info.AllocationBase, nullptr);
        EXPECT_FALSE(VirtualFree(p, 0, MEM_RELEASE)) << "released twice";
        EXPECT_EQ(VirtualAlloc(p, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
    }
    // Reserved again, wherever it lands, it starts reserved and reads as zeros.
    std::vector<uint8_t*> held;
    // These six are held together, so they are six different ranges. In the loop above each was
    // released before the next was reserved, so one address could serve every time.
    for (int i = 0; i < 6; ++i) {
        uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE, PAGE_NOACCESS));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Query(p).State, static_cast<DWORD>(MEM_RESERVE));
        EXPECT_EQ(Query(p).RegionSize, k64K);
        ASSERT_EQ(VirtualAlloc(p, k64K, MEM_COMMIT, PAGE_READWRITE), p);
        // A step of 512 bytes reads 128 places, which is 8 in each 4 KB page, so a single stale
        // page is noticed.
        for (uintptr_t at = 0; at < k64K; at += 512) ASSERT_EQ(p[at], 0) << "offset " << at;
        held.push_back(p);
    }
    for (uint8_t* p : held) EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));

    // However the next owner commits, nothing of the last one shows: read-only
    // at once, page by page, or after a decommit.
    const DWORD P = PageSize();
    for (int round = 0; round < 8; ++round) {
        uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(p, nullptr);
        memset(p, 0xA5, k64K);
        ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
        uint8_t* q = nullptr;
        switch (round % 4) {
            case 0:
                // The test cannot write to read-only pages, so the zeros it finds must come from
                // the allocation itself.
                q = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY));
                break;
            case 1:
                q = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE, PAGE_NOACCESS));
                ASSERT_NE(q, nullptr);
                // Commits one page at a time, 16 calls with 4 KB pages, so that zeroing must hold
                // for each part and not just for a commit of the whole range.
                for (uintptr_t at = 0; at < k64K; at += P)
                    ASSERT_NE(VirtualAlloc(q + at, P, MEM_COMMIT, PAGE_READWRITE), nullptr);
                break;
            case 2:
                q = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE, PAGE_NOACCESS));
                ASSERT_NE(q, nullptr);
                ASSERT_NE(VirtualAlloc(q, k64K, MEM_COMMIT, PAGE_READONLY), nullptr);
                break;
            case 3:
                q = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
                ASSERT_NE(q, nullptr);
                // Differs from the 0xA5 of the previous owner, so a failed check below shows whose
                // bytes survived.
                memset(q, 0x3C, k64K);
                ASSERT_TRUE(VirtualFree(q, k64K, MEM_DECOMMIT));
                ASSERT_NE(VirtualAlloc(q, k64K, MEM_COMMIT, PAGE_READWRITE), nullptr);
                break;
        }
        ASSERT_NE(q, nullptr);
        for (uintptr_t at = 0; at < k64K; at += 256) ASSERT_EQ(q[at], 0) << "round " << round << ", offset " << at;
        EXPECT_TRUE(VirtualFree(q, 0, MEM_RELEASE));
    }
}

TEST(VirtualMemory, QueryDescribesMemoryOutsideTheReservations) {
    int onStack = 0;
    MEMORY_BASIC_INFORMATION info = Query(&onStack);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_NE(info.AllocationBase, nullptr);
    EXPECT_LE(Addr(info.BaseAddress), Addr(&onStack));
    // Together with the check before, this says that the reported region really contains the
    // address asked about.
    EXPECT_GT(Addr(info.BaseAddress) + info.RegionSize, Addr(&onStack));

    // A function's address is a sure pointer into the program's own code, which is mapped from the
    // executable file.
    info = Query(reinterpret_cast<const void*>(&PageSize));
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Type, static_cast<DWORD>(MEM_IMAGE));
    EXPECT_TRUE(info.Protect == PAGE_EXECUTE_READ || info.Protect == PAGE_EXECUTE ||
                info.Protect == PAGE_EXECUTE_READWRITE || info.Protect == 0x80 /* PAGE_EXECUTE_WRITECOPY */)
        << std::hex << info.Protect;
    EXPECT_LE(Addr(info.AllocationBase), Addr(info.BaseAddress)) << "the module's load address";

    SetLastError(0);
    MEMORY_BASIC_INFORMATION small;
    EXPECT_EQ(VirtualQuery(&onStack, &small, sizeof small - 1), 0u);
    EXPECT_EQ(GetLastError(), 24u);
}

#if !defined(_WIN32)
TEST(VirtualMemory, NativeReservationsLieInTheLow4GigabytesOn64KBoundaries) {
    std::vector<void*> regions;
    // The sizes are a single byte, exactly one granule, a size that is no multiple of a granule,
    // and 256 MB. They stay reserved together, so each must find room beside the others.
    for (SIZE_T size : {SIZE_T(1), SIZE_T(0x10000), SIZE_T(0x123456), SIZE_T(0x10000000)}) {
        void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(Addr(p) % k64K, 0u);
        EXPECT_LE(Addr(p) + size, 0xFFFF0000u);
        EXPECT_GE(Addr(p), 0x10000000u);
        regions.push_back(p);
    }
    for (void* p : regions) EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(VirtualMemory, NativePlacementStepsOverMappingsItDidNotMake) {
    // The next reservation would follow this one: put a foreign mapping there.
    // (128 KB: a 64 KB one may be a released one handed out again. Released
    // addresses are used again, so the place behind may be taken: the
    // reservations go on until there is room behind one.)
    std::vector<void*> before;
    void* first = nullptr;
    void* foreign = MAP_FAILED;
    for (int tries = 0; tries < 64 && foreign == MAP_FAILED; ++tries) {
        if (first) before.push_back(first);
        first = VirtualAlloc(nullptr, 2 * k64K, MEM_RESERVE, PAGE_NOACCESS);
        ASSERT_NE(first, nullptr);
        // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping, so a taken place
        // gives MAP_FAILED and another try. Plain MAP_FIXED would silently overwrite whatever is
        // there.
        foreign =
            mmap(At(first, 2 * k64K), 3 * k64K, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    // A kernel that does not know the flag treats the address as a hint and may map elsewhere,
    // which would end the loop with a mapping in the wrong place.
    ASSERT_EQ(foreign, At(first, 2 * k64K));
    void* next = VirtualAlloc(nullptr, 2 * k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(next, nullptr);
    // If first starts at X, the foreign mapping covers X + 0x20000 up to X + 0x50000, so next may
    // start at X + 0x50000 at the earliest.
    EXPECT_GE(Addr(next), Addr(foreign) + 3 * k64K) << "nothing was placed over the foreign mapping";
    EXPECT_EQ(Addr(next) % k64K, 0u);
    static_cast<uint8_t*>(next)[0] = 1;
    EXPECT_EQ(Query(foreign).State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(Query(foreign).Protect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_EQ(Query(foreign).AllocationBase, foreign);
    munmap(foreign, 3 * k64K);
    EXPECT_TRUE(VirtualFree(first, 0, MEM_RELEASE));
    EXPECT_TRUE(VirtualFree(next, 0, MEM_RELEASE));
    for (void* p : before) EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(VirtualMemory, NativePlacementWrapsAroundWhenTheTopIsTaken) {
    constexpr SIZE_T kChunk = 0x10000000;  // 256 MB
    std::vector<void*> held;
    for (;;) {
        void* p = VirtualAlloc(nullptr, kChunk, MEM_RESERVE, PAGE_NOACCESS);
        if (!p) break;
        held.push_back(p);
        // 4 GB hold 16 chunks of 256 MB, so reaching 20 means that reservations have left the low
        // range. It also keeps the loop from running on.
        ASSERT_LT(held.size(), 20u) << "more than 4 GB of low address space";
    }
    EXPECT_EQ(GetLastError(), 8u) << "out of low address space";
    ASSERT_GE(held.size(), 2u);
    // Free one in the middle: the next reservation finds it from the bottom.
    void* gap = held[held.size() / 2];
    ASSERT_TRUE(VirtualFree(gap, 0, MEM_RELEASE));
    // Taken out of the list so that the cleanup below does not release the range a second time, or
    // release it under its new owner.
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));
    void* again = VirtualAlloc(nullptr, kChunk, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(again, nullptr);
    EXPECT_LE(Addr(again) + kChunk, 0xFFFF0000u);
    held.push_back(again);
    for (void* p : held) EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

TEST(VirtualMemory, NativeReservationAtAGivenAddress) {
    void* probe = VirtualAlloc(nullptr, 2 * k64K, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(probe, nullptr);
    ASSERT_TRUE(VirtualFree(probe, 0, MEM_RELEASE));
    // The probe found an address that is free again by now, and 100 bytes past it must round down
    // to the same boundary.
    void* p = VirtualAlloc(At(probe, 100), k64K, MEM_RESERVE, PAGE_READWRITE);
    EXPECT_EQ(p, probe) << "rounded down to 64 KB";
    SetLastError(0);
    // A given address that is taken makes the call fail; it does not move the reservation
    // elsewhere.
    EXPECT_EQ(VirtualAlloc(probe, k64K, MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), 487u);
    EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

// The layer hands a released 64 KB reservation out again (the same addresses
// keep a sanitizer's shadow small); until then it faults and gives way to a
// reservation asked for at its address.
TEST(VirtualMemory, NativeReleasedHeapsAreReused) {
    uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(p, nullptr);
    p[0] = 1;
    ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    // The write runs in a child process, so its crash leaves this test running. Volatile keeps the
    // compiler from dropping the store, and the empty pattern accepts whatever the child prints.
    EXPECT_DEATH(*reinterpret_cast<volatile uint8_t*>(p) = 2, "") << "a released page is inaccessible";
    uint8_t* again = static_cast<uint8_t*>(VirtualAlloc(nullptr, k64K, MEM_RESERVE, PAGE_NOACCESS));
    EXPECT_EQ(again, p);
    ASSERT_TRUE(VirtualFree(again, 0, MEM_RELEASE));
    // Twice the size of the released range and at its address, so the range kept for reuse must be
    // given up to make room.
    uint8_t* at = static_cast<uint8_t*>(VirtualAlloc(p, 2 * k64K, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    EXPECT_EQ(at, p);
    if (at) {
        EXPECT_EQ(at[0], 0);
        EXPECT_EQ(Query(at).RegionSize, 2 * k64K);
        EXPECT_TRUE(VirtualFree(at, 0, MEM_RELEASE));
    }
}

TEST(VirtualMemory, NativeQueryOfUnmappedAndImpossibleAddresses) {
    void* p = VirtualAlloc(nullptr, k64K, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
    MEMORY_BASIC_INFORMATION info = Query(p);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_NOACCESS));
    EXPECT_EQ(info.AllocationBase, nullptr);
    // At least, not exactly: free space next to the released range may be reported as part of the
    // same region.
    EXPECT_GE(info.RegionSize, k64K);
    SetLastError(0);
    EXPECT_EQ(VirtualQuery(reinterpret_cast<void*>(~uintptr_t(0) - 4096), &info, sizeof info), 0u);
    EXPECT_EQ(GetLastError(), 87u);
}
#endif
