// Growable arrays of fixed-size elements.
//
// A zero-filled QGrowArray is empty and valid. Capacity grows in whole steps of
// the granularity, so that appending one element at a time costs one
// reallocation per step; with granularity 0 the step is the highest power of
// two not above the count needed, until 256 elements are needed, from when on
// the step is 256 for good. Storage carries the container tag (".D" with
// QERR_KIND_OBJECT) so that leak reports name it, and growth first tries to
// resize the block in place.
#include "Quarry.h"
#include "Platform.h"

namespace {

const char kTag[] = ".D";
constexpr int32_t kTagLine = QERR_KIND_OBJECT;
constexpr uint32_t kAutoStepLimit = 256;

// A request that does not fit the allocator's 32-bit sizes is an exhausted
// memory for the caller, who cannot be handed a smaller block: report it as
// the memory manager reports memory it cannot get.
[[noreturn]] void Exhausted() { QErrFatal(ERROR_NOT_ENOUGH_MEMORY, kTag, kTagLine); }

uint32_t HighestPowerOfTwoAtMost(uint32_t n) {
    uint32_t p = 1;
    while (p <= n / 2) p <<= 1;
    return p;
}

}  // namespace

void QGrowArrayReserve(QGrowArray* array, uint32_t extra, uint32_t elementSize) {
    const uint64_t needed = static_cast<uint64_t>(array->count) + extra;
    if (needed <= array->capacity) return;
    if (needed > UINT32_MAX) Exhausted();
    uint32_t step = array->granularity;
    if (step == 0) {
        if (needed >= kAutoStepLimit) {
            step = kAutoStepLimit;
            array->granularity = kAutoStepLimit;
        } else {
            step = HighestPowerOfTwoAtMost(static_cast<uint32_t>(needed));
        }
    }
    const uint64_t capacity = (needed + step - 1) / step * step;
    if (capacity > UINT32_MAX) Exhausted();
    QGrowArraySetCapacity(array, static_cast<uint32_t>(capacity), elementSize);
}

// A capacity below the count keeps the first `capacity` elements, and the
// count drops with it: the elements beyond are gone, and a count above the
// capacity would let the next growth copy from past the end of the block.
void QGrowArraySetCapacity(QGrowArray* array, uint32_t capacity, uint32_t elementSize) {
    const uint64_t bytes = static_cast<uint64_t>(capacity) * elementSize;
    if (bytes > UINT32_MAX) Exhausted();
    void* old = array->data;
    const uint32_t kept = array->count < capacity ? array->count : capacity;
    void* data = QMemReAlloc(old, static_cast<uint32_t>(bytes), kTag, kTagLine, QMEM_NOMOVE);
    if (!data) {
        data = QMemAlloc(static_cast<uint32_t>(bytes), kTag, kTagLine, 0);
        if (old) {
            QMemCopy(data, old, kept * elementSize);
            QMemFree(old, kTag, kTagLine, 0);
        }
    }
    array->data = data;
    array->capacity = capacity;
    array->count = kept;
}

void QGrowArrayAppend(QGrowArray* array, const void* elements, uint32_t count, uint32_t elementSize) {
    if (count == 0) return;
    QGrowArrayReserve(array, count, elementSize);
    QMemCopy(static_cast<char*>(array->data) + static_cast<size_t>(array->count) * elementSize, elements,
             count * elementSize);
    array->count += count;
}

void QGrowArrayFree(QGrowArray* array) {
    if (array->data) QMemFree(array->data, kTag, kTagLine, 0);
    array->data = nullptr;
    array->capacity = 0;
    array->count = 0;
}
