// Calls a little of everything through the public header alone.
#include "Quarry.h"

#include <cstdio>
#include <cstring>

int main() {
    char text[256];
    if (!QErrGetErrorText(QUARRY_ERROR_NOT_ARCHIVE, text, sizeof text) ||
        std::strcmp(text, "QUARRY_ERROR_NOT_ARCHIVE\r\n") != 0) {
        std::fprintf(stderr, "consumer: message table missing\n");
        return 1;
    }
    char path[260];
    QStrCopy(path, "C:\\Game", sizeof path);
    AppendPath(path, "data.kxa", sizeof path);
    void* block = QMemAlloc(100, "consumer", __LINE__, QMEM_ZEROINIT);
    QMemFree(block, "consumer", __LINE__, 0);
    std::printf("consumer: Quarry %s (%s) %s\n", QuarryVersion(), QuarryTarget(), path);
    return 0;
}
