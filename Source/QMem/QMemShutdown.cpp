// Shutdown of the memory manager and the leak report: every block still
// allocated is reported (unless its owner said not to) and freed, every heap
// goes back to the system, except heaps that hold permanent blocks, and the
// bucket locks are deleted. It runs when no other thread uses the manager.
#include "QMem/QMemInternal.h"

namespace {

void (*g_leakOutput)(const char* line) = nullptr;

void ReportLeak(const HEAPREC* heap) {
    if (!g_qmem.debugErrorOutput) {
        QErrSetLastError(QUARRY_ERROR_MEMORY_LEAK);
        return;
    }
    char line[QMEM_LEAK_LINE_SIZE];
    QMemFormatLeakLine(line, sizeof line, heap->name, heap->line);
    if (g_leakOutput)
        g_leakOutput(line);
    else
        OutputDebugStringA(line);
}

// Reports and frees the blocks of a heap that were never freed. The walk takes
// each block's size before the block is freed, and trusts the sizes: freeing
// the last allocated block collapses the carved part and so ends the walk.
// True when the heap holds a permanent block and must stay.
bool FreeLeakedBlocks(HEAPREC* heap) {
    bool permanent = false;
    for (QMEMADDR at = heap->firstBlock; at < heap->top;) {
        BLOCKHDR* block = QMemAt<BLOCKHDR>(at);
        at += block->size;
        if (block->flags & BF_FREE) continue;
        if (block->flags & BF_PERMANENT) {
            permanent = true;
            continue;
        }
        if (!(block->flags & BF_NOLEAKREPORT)) ReportLeak(heap);
        QMemFreeBlock(heap, block);
    }
    return permanent;
}

}  // namespace

void QMemTestSetLeakOutput(void (*output)(const char* line)) { g_leakOutput = output; }

void QMemFormatLeakLine(char* out, uint32_t size, const char* name, int32_t line) {
    static const char kPrefix[] = "Quarry Error : memory never released -- ";
    char number[16];
    const uint32_t numberLength = QStrPrintf(number, sizeof number, ", %i\n", static_cast<int>(line));
    // Shorten the name, not the end of the line.
    const uint32_t fixed = static_cast<uint32_t>(sizeof kPrefix - 1) + numberLength + 1;
    const uint32_t room = size > fixed ? size - fixed : 0;
    QStrPrintf(out, size, "%s%.*s%s", kPrefix, static_cast<int>(room), name ? name : "", number);
}

int QMemShutdown(void) {
    if (!g_qmem.initialized.load(std::memory_order_acquire)) return 1;
    g_qmem.initialized.store(0, std::memory_order_release);
    for (uint32_t b = 0; b < QMEM_BUCKET_COUNT; ++b) {
        QMEMBUCKET& bucket = g_qmem.buckets[b];
        QMemLock(b);
        bucket.holdsEmpty.store(0, std::memory_order_relaxed);
        for (QMEMADDR* link = &bucket.heaps; *link;) {
            HEAPREC* heap = QMemAt<HEAPREC>(*link);
            if (heap->blockCount != 0 && FreeLeakedBlocks(heap)) {
                link = &heap->next;
            } else {
                *link = heap->next;
                QMemReleaseHeap(heap);
            }
        }
        // Freeing the last blocks marked heaps empty; they are gone now.
        bucket.holdsEmpty.store(0, std::memory_order_relaxed);
        QMemUnlock(b);
        DeleteCriticalSection(&bucket.lock);
    }
    g_qmem.lastEmptied.store(0, std::memory_order_relaxed);
    return 1;
}
