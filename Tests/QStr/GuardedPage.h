// One readable page followed by a page that cannot be touched: text placed to
// end at the page's last byte shows any read or write past it as a crash.
#pragma once

#include <cstddef>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

class GuardedPage {
public:
    GuardedPage() {
#if defined(_WIN32)
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        size_ = info.dwPageSize;
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        guarded_ = base_ && VirtualProtect(base_ + size_, size_, PAGE_NOACCESS, &old);
#else
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        guarded_ = base_ && mprotect(base_ + size_, size_, PROT_NONE) == 0;
#endif
    }
    ~GuardedPage() {
        if (!base_) return;
#if defined(_WIN32)
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * size_);
#endif
    }
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;

    bool ok() const { return guarded_; }
    // The first byte past the readable page.
    char* end() const { return base_ + size_; }
    // Copies `bytes` (NUL included if wanted) to end at the page's last byte.
    char* PlaceAtEnd(const char* bytes, size_t n) const {
        char* p = end() - n;
        std::memcpy(p, bytes, n);
        return p;
    }

private:
    char* base_ = nullptr;
    size_t size_ = 0;
    bool guarded_ = false;
};
