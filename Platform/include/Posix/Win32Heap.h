// Win32 subset on POSIX: the process heap. Implemented in Posix/Heap.cpp.
//
// Only the process's own heap exists (GetProcessHeap); its blocks come from the
// C library's allocator. Another heap handle fails with ERROR_INVALID_HANDLE.
#pragma once

#include "Posix/Win32Types.h"

#define HEAP_ZERO_MEMORY 0x00000008

HANDLE GetProcessHeap(void);
// Null when the memory is not there (as on Windows, without a last-error code).
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// A null block is freed successfully, as on Windows.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
