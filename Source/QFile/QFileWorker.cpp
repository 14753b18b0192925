// PLACEHOLDER until the read worker lands: reads that would go through the
// worker are done here, on the caller's thread, with the same results a
// waited-on worker read gives. Replaced by the worker module.
#include "QFile/QFileInternal.h"

void StartWorker(void) {}

bool ReadThroughWorker(FILEREC* file, uint32_t position, void* target, uint32_t length, LPOVERLAPPED request,
                       uint32_t* got) {
    if (file->diskHandle != INVALID_HANDLE_VALUE) {
        uint32_t n = 0;
        ReadDiskFile(file, position, target, length, &n);
        *got = n;
    } else {
        *got = ReadAt(file, position, target, length);
        FinishCrcIfCovered(file);
    }
    if (request && request->hEvent) SetEvent(request->hEvent);
    return true;
}

void DrainWorker(void) {}
void StopWorker(void) {}
