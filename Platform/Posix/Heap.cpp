// The process heap on POSIX, over the C library's allocator.
#include "Posix/Win32Errors.h"
#include "Posix/Win32Heap.h"

#include <cstdlib>

namespace {
// The heap's handle: any fixed address serves, callers only pass it back.
const char g_processHeap = 0;

bool IsProcessHeap(HANDLE heap) { return heap == static_cast<HANDLE>(const_cast<char*>(&g_processHeap)); }
}  // namespace

HANDLE GetProcessHeap(void) { return static_cast<HANDLE>(const_cast<char*>(&g_processHeap)); }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (!IsProcessHeap(heap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Windows gives a zero-byte request a block of its own.
    if (bytes == 0) bytes = 1;
    return (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes) : std::malloc(bytes);
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
    if (!IsProcessHeap(heap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::free(block);
    return TRUE;
}
