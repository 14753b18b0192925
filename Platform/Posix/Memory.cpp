// Virtual memory on POSIX: VirtualAlloc, VirtualFree, VirtualProtect and
// VirtualQuery over mmap, mprotect, madvise and munmap; GetSystemInfo.
//
// Placement. A Windows reservation starts on a 64 KB boundary, and in a 32-bit
// process every address fits in 32 bits; the memory manager relies on both (its
// block headers keep the heap base >> 16 in 16 bits and large-block links in 32
// bits). The kernel offers neither, so this layer places reservations itself:
// it walks 64 KB-aligned candidates in [kPlacementStart, kPlacementEnd) and maps
// each with MAP_FIXED_NOREPLACE, which fails instead of replacing anything that
// is already there. Its own reservations are kept in a table (VirtualQuery needs
// their page states anyway), so the walk jumps over them without asking the
// kernel; a candidate that collides with a mapping the layer did not make (the
// program's image, a loader or sanitizer mapping) makes it read
// /proc/self/maps once and remember those ranges too. The walk goes on after
// the last reservation, or from the lowest address released since, and wraps
// around to the start when it reaches the end: released addresses are handed
// out again, lowest first as on Windows, so that a program that keeps making
// and dropping reservations stays in the same few addresses (a sanitizer keeps
// shadow mappings for every address ever used).
//
// Spare reservations. The memory manager creates a 64 KB heap for every source
// tag and releases it again once it is empty, so small work makes and drops
// many of them. A released reservation of exactly 64 KB is therefore kept
// mapped and made inaccessible with one mprotect, its pages kept, and the next
// 64 KB reservation takes it: no placement and no mmap, and the same addresses
// again, which keeps a sanitizer's shadow mappings from piling up. Replacing
// the pages by fresh ones at the release (an mmap over them) cost more than
// the rest of a heap's life: the kernel tore the pages down and faulted new
// ones in at the next touch. The kept pages still hold what the heap left, so
// each page that was committed when its reservation was released is marked
// stale and cleared when it is committed again (a page committed on Windows
// reads as zeros). A spare is no reservation for anyone: it answers
// VirtualQuery as free memory and gives way to a reservation asked for at its
// address. At most four spares of 64 KB stay resident.
#include "Posix/Win32Memory.h"
#include "Posix/Win32Errors.h"
#include "Posix/Errors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr uintptr_t kGranularity = 0x10000;
// The lowest 256 MB stay unmapped, so that a small integer used as a pointer
// still faults; the last 64 KB below 4 GB stay unused, as on Windows, so that
// the end of a reservation is always representable in 32 bits.
constexpr uintptr_t kPlacementStart = 0x10000000u;
constexpr uintptr_t kPlacementEnd = 0xFFFF0000u;
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uintptr_t kUserSpaceEnd = 0x00007FFFFFFFF000ull;
#else
constexpr uintptr_t kUserSpaceEnd = 0xFFFF0000u;
#endif

uintptr_t PageSize() {
    static const uintptr_t size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

uintptr_t AlignUp(uintptr_t value, uintptr_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
uintptr_t AlignDown(uintptr_t value, uintptr_t alignment) { return value & ~(alignment - 1); }

// One reservation of this layer. `pages` holds per page 0 (reserved) or the
// PAGE_* protection it was committed with.
struct Reservation {
    uintptr_t size;  // mapped bytes, a multiple of the page size
    DWORD allocationProtect;
    std::vector<uint8_t> pages;
    uint64_t stale = 0;  // of a reused spare: bit i, page i still holds the last owner's bytes
};

constexpr size_t kSpareCount = 4;
static_assert(kGranularity / 4096 <= 64, "a spare's stale pages fit one word");

struct Spare {
    uintptr_t base;
    uint64_t stale;  // the pages committed when it was released
};

struct VmState {
    std::mutex lock;
    std::map<uintptr_t, Reservation> reservations;  // by base
    std::map<uintptr_t, uintptr_t> foreign;         // other mappings in the placement range: start -> end
    uintptr_t cursor = kPlacementStart;
    Spare spares[kSpareCount] = {};  // released 64 KB reservations kept mapped without access
    size_t spareCount = 0;
};

// The index of the spare that overlaps [start, end), or kSpareCount.
size_t SpareIn(const VmState& s, uintptr_t start, uintptr_t end) {
    for (size_t i = 0; i < s.spareCount; ++i)
        if (s.spares[i].base < end && start < s.spares[i].base + kGranularity) return i;
    return kSpareCount;
}

void DropSpare(VmState& s, size_t i) {
    munmap(reinterpret_cast<void*>(s.spares[i].base), kGranularity);
    s.spares[i] = s.spares[--s.spareCount];
}

// Never destroyed: memory may be released during static termination.
VmState& State() {
    static VmState* state = new VmState;
    return *state;
}

uintptr_t SpanOf(const Reservation& r) { return AlignUp(r.size, kGranularity); }

bool ProtectionOf(DWORD protect, int* prot) {
    switch (protect) {
        case PAGE_NOACCESS: *prot = PROT_NONE; return true;
        case PAGE_READONLY: *prot = PROT_READ; return true;
        case PAGE_READWRITE: *prot = PROT_READ | PROT_WRITE; return true;
        case PAGE_EXECUTE: *prot = PROT_EXEC; return true;
        case PAGE_EXECUTE_READ: *prot = PROT_READ | PROT_EXEC; return true;
        case PAGE_EXECUTE_READWRITE: *prot = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
        default: return false;
    }
}

DWORD PageProtectionOf(const char* perms) {
    const bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    if (w) return PAGE_READWRITE;
    if (r) return PAGE_READONLY;
    return PAGE_NOACCESS;
}

// The reservation holding `address`, or end().
std::map<uintptr_t, Reservation>::iterator FindReservation(VmState& s, uintptr_t address) {
    auto it = s.reservations.upper_bound(address);
    if (it == s.reservations.begin()) return s.reservations.end();
    --it;
    return address < it->first + it->second.size ? it : s.reservations.end();
}

// ---- /proc/self/maps, read without allocating (the crash report may ask) ----

struct MapsEntry {
    uintptr_t start;
    uintptr_t end;
    char perms[5];
    unsigned long long offset;
    unsigned long long device;
    unsigned long long inode;
};

class MapsReader {
public:
    MapsReader() : fd_(open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
    ~MapsReader() {
        if (fd_ >= 0) close(fd_);
    }
    MapsReader(const MapsReader&) = delete;
    MapsReader& operator=(const MapsReader&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool Next(MapsEntry* entry) {
        char line[512];
        for (;;) {
            if (!ReadLine(line, sizeof line)) return false;
            if (Parse(line, entry)) return true;
        }
    }

private:
    // One line without its newline; a longer line is cut (only the path is lost).
    bool ReadLine(char* line, size_t size) {
        size_t n = 0;
        bool any = false;
        for (;;) {
            if (pos_ == len_) {
                ssize_t got;
                do got = read(fd_, buffer_, sizeof buffer_);
                while (got < 0 && errno == EINTR);
                if (got <= 0) return any;
                len_ = static_cast<size_t>(got);
                pos_ = 0;
            }
            any = true;
            const char c = buffer_[pos_++];
            if (c == '\n') break;
            if (n + 1 < size) line[n++] = c;
        }
        line[n] = '\0';
        return true;
    }

    static bool Parse(const char* line, MapsEntry* e) {
        unsigned long long start, end, major, minor;
        char perms[5] = {};
        if (std::sscanf(line, "%llx-%llx %4s %llx %llx:%llx %llu", &start, &end, perms, &e->offset, &major, &minor,
                        &e->inode) != 7)
            return false;
        e->start = static_cast<uintptr_t>(start);
        e->end = static_cast<uintptr_t>(end);
        std::memcpy(e->perms, perms, sizeof perms);
        e->device = (major << 32) | minor;
        return true;
    }

    int fd_;
    char buffer_[4096];
    size_t len_ = 0;
    size_t pos_ = 0;
};

// Forgets what was known of other mappings and reads them afresh: every part of
// a mapping in the placement range that is not one of our reservations.
bool LearnForeignMappings(VmState& s) {
    s.foreign.clear();
    MapsReader maps;
    if (!maps.ok()) return false;
    MapsEntry e;
    while (maps.Next(&e)) {
        if (e.end <= kPlacementStart || e.start >= kPlacementEnd) continue;
        // A spare, or ours joined with one: a line the kernel shows for a
        // foreign mapping there is learnt when a placement runs into it.
        if (SpareIn(s, e.start, e.end) != kSpareCount) continue;
        uintptr_t from = e.start;
        // Adjacent mappings of the same kind show as one line: cut ours out.
        auto it = s.reservations.upper_bound(from);
        if (it != s.reservations.begin()) {
            auto prev = std::prev(it);
            if (prev->first + prev->second.size > from) from = prev->first + prev->second.size;
        }
        for (; from < e.end; ++it) {
            const uintptr_t next = it == s.reservations.end() ? e.end : std::min(it->first, e.end);
            if (next > from) s.foreign[from] = next;
            if (it == s.reservations.end() || it->first >= e.end) break;
            from = it->first + it->second.size;
        }
    }
    return true;
}

// End of whatever in `ranges` overlaps [cand, cand + span), or 0.
template <typename Map, typename EndOf>
uintptr_t BlockedUntil(const Map& ranges, uintptr_t cand, uintptr_t span, EndOf endOf) {
    auto it = ranges.upper_bound(cand);
    if (it != ranges.begin()) {
        auto prev = std::prev(it);
        if (endOf(*prev) > cand) return endOf(*prev);
    }
    if (it != ranges.end() && it->first < cand + span) return endOf(*it);
    return 0;
}

// First 64 KB-aligned address at or after `from` where `span` bytes overlap
// nothing we know of; 0 when there is none below kPlacementEnd.
uintptr_t NextCandidate(VmState& s, uintptr_t from, uintptr_t span) {
    uintptr_t cand = AlignUp(from < kPlacementStart ? kPlacementStart : from, kGranularity);
    for (;;) {
        if (cand >= kPlacementEnd || kPlacementEnd - cand < span) return 0;
        uintptr_t blocked =
            BlockedUntil(s.reservations, cand, span, [](const auto& r) { return r.first + SpanOf(r.second); });
        if (!blocked) blocked = BlockedUntil(s.foreign, cand, span, [](const auto& r) { return r.second; });
        if (!blocked) {
            const size_t spare = SpareIn(s, cand, cand + span);
            if (spare != kSpareCount) blocked = s.spares[spare].base + kGranularity;
        }
        if (!blocked) return cand;
        cand = AlignUp(blocked, kGranularity);
    }
}

Reservation& Record(VmState& s, uintptr_t base, uintptr_t size, DWORD allocationProtect, uint8_t pageState) {
    Reservation r;
    r.size = size;
    r.allocationProtect = allocationProtect;
    r.pages.assign(size / PageSize(), pageState);
    return s.reservations.emplace(base, std::move(r)).first->second;
}

// Clears the stale pages among [lo, hi) of `r` (at `base`), just committed with
// `prot`: a writable page is zeroed in place, which costs less than the fault
// of a fresh page; any other is dropped, to read as zeros at its next touch.
void ClearStale(Reservation& r, uintptr_t base, uintptr_t lo, uintptr_t hi, int prot) {
    for (uintptr_t page = lo; r.stale && page < hi; page += PageSize()) {
        const uint64_t bit = uint64_t(1) << ((page - base) / PageSize());
        if (!(r.stale & bit)) continue;
        if (prot & PROT_WRITE)
            std::memset(reinterpret_cast<void*>(page), 0, PageSize());
        else
            madvise(reinterpret_cast<void*>(page), PageSize(), MADV_DONTNEED);
        r.stale &= ~bit;
    }
}

// Maps `size` bytes (a multiple of the page size) at an address of our choice.
void* Reserve(VmState& s, uintptr_t size, int prot, DWORD allocationProtect, uint8_t pageState) {
    const uintptr_t span = AlignUp(size, kGranularity);
    if (span < size) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (size == kGranularity && s.spareCount) {
        const Spare spare = s.spares[--s.spareCount];
        const uintptr_t base = spare.base;
        if (prot == PROT_NONE || mprotect(reinterpret_cast<void*>(base), size, prot) == 0) {
            Reservation& r = Record(s, base, size, allocationProtect, pageState);
            r.stale = spare.stale;
            if (prot != PROT_NONE) ClearStale(r, base, base, base + size, prot);
            return reinterpret_cast<void*>(base);
        }
        munmap(reinterpret_cast<void*>(base), size);
    }
    for (int pass = 0; pass < 2; ++pass) {
        uintptr_t from = s.cursor;
        if (pass == 1) {
            // Wrapped around: start over from the bottom, forgetting ranges of
            // other mappings that may have gone since.
            from = kPlacementStart;
            LearnForeignMappings(s);
        }
        for (;;) {
            const uintptr_t cand = NextCandidate(s, from, span);
            if (!cand) break;
            void* p = mmap(reinterpret_cast<void*>(cand), size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                           -1, 0);
            if (p == reinterpret_cast<void*>(cand)) {
                Record(s, cand, size, allocationProtect, pageState);
                s.cursor = cand + span;
                return p;
            }
            if (p != MAP_FAILED) {
                // A kernel without MAP_FIXED_NOREPLACE took the address as a hint.
                munmap(p, size);
            } else if (errno != EEXIST) {
                PosixSetLastErrorFromErrno(errno);
                return nullptr;
            }
            // Something we did not place is there: learn what and go past it, or
            // step on when the kernel's list does not show it.
            LearnForeignMappings(s);
            const bool seen = BlockedUntil(s.foreign, cand, span, [](const auto& r) { return r.second; }) != 0;
            from = seen ? cand : cand + kGranularity;
        }
    }
    if (s.spareCount) {
        // The spares may stand in the way of the only place left.
        while (s.spareCount) DropSpare(s, 0);
        return Reserve(s, size, prot, allocationProtect, pageState);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// A reservation at a given address, as Windows makes it: from the 64 KB boundary
// below `address` to the page end past address + size.
void* ReserveAt(VmState& s, uintptr_t address, uintptr_t size, int prot, DWORD allocationProtect, uint8_t pageState) {
    const uintptr_t base = AlignDown(address, kGranularity);
    const uintptr_t end = AlignUp(address + size, PageSize());
    if (end <= base || end > kUserSpaceEnd ||
        BlockedUntil(s.reservations, base, end - base, [](const auto& r) { return r.first + SpanOf(r.second); })) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    for (size_t spare; (spare = SpareIn(s, base, end)) != kSpareCount;) DropSpare(s, spare);
    void* p =
        mmap(reinterpret_cast<void*>(base), end - base, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED || p != reinterpret_cast<void*>(base)) {
        if (p != MAP_FAILED) munmap(p, end - base);
        SetLastError(p == MAP_FAILED && errno != EEXIST ? PosixErrorFromErrno(errno) : ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    Record(s, base, end - base, allocationProtect, pageState);
    return p;
}

// The pages [lo, hi) of `address`/`size`, which must lie inside one reservation.
bool PageRange(VmState& s, uintptr_t address, uintptr_t size, std::map<uintptr_t, Reservation>::iterator* it,
               uintptr_t* lo, uintptr_t* hi) {
    *it = FindReservation(s, address);
    if (*it == s.reservations.end()) return false;
    *lo = AlignDown(address, PageSize());
    *hi = AlignUp(address + size, PageSize());
    return *hi > *lo && *hi <= (*it)->first + (*it)->second.size;
}

void SetPages(Reservation& r, uintptr_t base, uintptr_t lo, uintptr_t hi, uint8_t state) {
    std::memset(r.pages.data() + (lo - base) / PageSize(), state, (hi - lo) / PageSize());
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    int prot;
    const DWORD kind = allocationType & (MEM_RESERVE | MEM_COMMIT);
    if (size == 0 || kind == 0 || (allocationType & ~(MEM_RESERVE | MEM_COMMIT)) != 0 ||
        !ProtectionOf(protect, &prot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    VmState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    const uintptr_t where = reinterpret_cast<uintptr_t>(address);

    if ((kind & MEM_RESERVE) || !address) {
        // A reservation, committed at once when MEM_COMMIT is given too.
        const bool commit = (kind & MEM_COMMIT) != 0;
        const uint8_t state = commit ? static_cast<uint8_t>(protect) : 0;
        if (!address) {
            const uintptr_t rounded = AlignUp(size, PageSize());
            if (rounded < size) {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return nullptr;
            }
            return Reserve(s, rounded, commit ? prot : PROT_NONE, protect, state);
        }
        return ReserveAt(s, where, size, commit ? prot : PROT_NONE, protect, state);
    }

    // A commit inside a reservation. Pages committed before keep their contents.
    std::map<uintptr_t, Reservation>::iterator it;
    uintptr_t lo, hi;
    if (!PageRange(s, where, size, &it, &lo, &hi)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    if (mprotect(reinterpret_cast<void*>(lo), hi - lo, prot) != 0) {
        PosixSetLastErrorFromErrno(errno);
        return nullptr;
    }
    ClearStale(it->second, it->first, lo, hi, prot);
    SetPages(it->second, it->first, lo, hi, static_cast<uint8_t>(protect));
    return reinterpret_cast<void*>(lo);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
    VmState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    const uintptr_t where = reinterpret_cast<uintptr_t>(address);
    if (freeType == MEM_RELEASE) {
        if (size != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        auto it = s.reservations.find(where);
        if (it == s.reservations.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        const Reservation& r = it->second;
        if (r.size == kGranularity && s.spareCount < kSpareCount && mprotect(address, kGranularity, PROT_NONE) == 0) {
            uint64_t stale = r.stale;
            for (size_t i = 0; i < r.pages.size(); ++i)
                if (r.pages[i]) stale |= uint64_t(1) << i;
            s.spares[s.spareCount++] = Spare{where, stale};
        } else {
            munmap(address, it->second.size);
            if (where < s.cursor) s.cursor = where;
        }
        s.reservations.erase(it);
        return TRUE;
    }
    if (freeType == MEM_DECOMMIT) {
        std::map<uintptr_t, Reservation>::iterator it;
        uintptr_t lo, hi;
        bool ok;
        if (size == 0) {
            it = s.reservations.find(where);
            ok = it != s.reservations.end();
            if (ok) {
                lo = where;
                hi = where + it->second.size;
            }
        } else {
            ok = PageRange(s, where, size, &it, &lo, &hi);
        }
        if (!ok) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        // Private anonymous pages dropped by MADV_DONTNEED read as zeros later,
        // as decommitted pages do when they are committed again.
        madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
        mprotect(reinterpret_cast<void*>(lo), hi - lo, PROT_NONE);
        SetPages(it->second, it->first, lo, hi, 0);
        for (uintptr_t page = lo; it->second.stale && page < hi; page += PageSize())
            it->second.stale &= ~(uint64_t(1) << ((page - it->first) / PageSize()));
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

BOOL VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect) {
    int prot;
    if (!oldProtect || size == 0 || !ProtectionOf(newProtect, &prot)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    VmState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::map<uintptr_t, Reservation>::iterator it;
    uintptr_t lo, hi;
    if (!PageRange(s, reinterpret_cast<uintptr_t>(address), size, &it, &lo, &hi)) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    Reservation& r = it->second;
    const size_t first = (lo - it->first) / PageSize(), last = (hi - it->first) / PageSize();
    for (size_t i = first; i < last; ++i) {
        if (r.pages[i] == 0) {  // only committed pages have a protection
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
    }
    if (mprotect(reinterpret_cast<void*>(lo), hi - lo, prot) != 0) {
        PosixSetLastErrorFromErrno(errno);
        return FALSE;
    }
    *oldProtect = r.pages[first];
    SetPages(r, it->first, lo, hi, static_cast<uint8_t>(newProtect));
    return TRUE;
}

SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return 0;
    }
    const uintptr_t page = AlignDown(reinterpret_cast<uintptr_t>(address), PageSize());
    if (page >= kUserSpaceEnd) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uintptr_t ownNext = kUserSpaceEnd;  // our next reservation above `page`: the kernel may show it merged
    {
        VmState& s = State();
        std::lock_guard<std::mutex> guard(s.lock);
        auto above = s.reservations.upper_bound(page);
        if (above != s.reservations.end()) ownNext = above->first;
        const size_t spare = SpareIn(s, page, page + 1);
        if (spare != kSpareCount) {
            // Released memory, as far as anyone can tell.
            info->BaseAddress = reinterpret_cast<PVOID>(page);
            info->AllocationBase = nullptr;
            info->AllocationProtect = 0;
            info->RegionSize = s.spares[spare].base + kGranularity - page;
            info->State = MEM_FREE;
            info->Protect = PAGE_NOACCESS;
            info->Type = 0;
            return sizeof(MEMORY_BASIC_INFORMATION);
        }
        auto it = FindReservation(s, page);
        if (it != s.reservations.end()) {
            const Reservation& r = it->second;
            const size_t first = (page - it->first) / PageSize();
            size_t last = first + 1;
            while (last < r.pages.size() && r.pages[last] == r.pages[first]) ++last;
            info->BaseAddress = reinterpret_cast<PVOID>(page);
            info->AllocationBase = reinterpret_cast<PVOID>(it->first);
            info->AllocationProtect = r.allocationProtect;
            info->RegionSize = (last - first) * PageSize();
            info->State = r.pages[first] ? MEM_COMMIT : MEM_RESERVE;
            info->Protect = r.pages[first];
            info->Type = MEM_PRIVATE;
            return sizeof(MEMORY_BASIC_INFORMATION);
        }
    }

    // Not ours: the process's mappings tell.
    MapsReader maps;
    if (!maps.ok()) {
        PosixSetLastErrorFromErrno(errno);
        return 0;
    }
    MapsEntry e;
    uintptr_t fileStart = 0;
    unsigned long long fileDevice = 0, fileInode = 0;
    uintptr_t nextStart = kUserSpaceEnd;
    while (maps.Next(&e)) {
        // A mapped file's mappings stand together; the first one is its load address.
        if (e.inode == 0 || e.inode != fileInode || e.device != fileDevice) {
            fileStart = e.start;
            fileDevice = e.device;
            fileInode = e.inode;
        }
        if (e.end <= page) continue;
        if (e.start > page) {
            nextStart = e.start;
            break;
        }
        const DWORD protect = PageProtectionOf(e.perms);
        const bool reserved = protect == PAGE_NOACCESS;
        info->BaseAddress = reinterpret_cast<PVOID>(page);
        info->AllocationBase = reinterpret_cast<PVOID>(e.inode ? fileStart : e.start);
        info->AllocationProtect = protect;
        info->RegionSize = std::min(e.end, ownNext) - page;
        info->State = reserved ? MEM_RESERVE : MEM_COMMIT;
        info->Protect = reserved ? 0 : protect;
        info->Type = e.inode ? MEM_IMAGE : MEM_PRIVATE;
        return sizeof(MEMORY_BASIC_INFORMATION);
    }
    info->BaseAddress = reinterpret_cast<PVOID>(page);
    info->AllocationBase = nullptr;
    info->AllocationProtect = 0;
    info->RegionSize = std::min(nextStart, ownNext) - page;
    info->State = MEM_FREE;
    info->Protect = PAGE_NOACCESS;
    info->Type = 0;
    return sizeof(MEMORY_BASIC_INFORMATION);
}

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 1) cpus = 1;
#if defined(__x86_64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = PROCESSOR_AMD_X8664;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    info->dwProcessorType = PROCESSOR_INTEL_386;
#endif
    info->dwPageSize = static_cast<DWORD>(PageSize());
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(kGranularity);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(kUserSpaceEnd - kGranularity - 1);
    info->dwActiveProcessorMask = cpus >= 64 ? ~DWORD_PTR(0) : (DWORD_PTR(1) << cpus) - 1;
    info->dwNumberOfProcessors = static_cast<DWORD>(cpus);
    info->dwAllocationGranularity = static_cast<DWORD>(kGranularity > PageSize() ? kGranularity : PageSize());
    info->wProcessorLevel = 6;
}
