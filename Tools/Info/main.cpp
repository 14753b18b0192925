// quarry-info: prints the library's version, the target it was built for, and
// the message text of one library error code, which shows that the program's
// message table is in place.
#include "Quarry.h"
#include "Platform.h"

#include <cstdio>
#include <cstring>

int main() {
    std::printf("Quarry %s (%s)\n", QuarryVersion(), QuarryTarget());
    char text[256];
    if (QErrGetErrorText(QUARRY_ERROR_NOT_ARCHIVE, text, sizeof text)) {
        // The text ends with the CR LF the table stores.
        size_t n = std::strlen(text);
        while (n && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = '\0';
        std::printf("0x%08X: %s\n", (unsigned)QUARRY_ERROR_NOT_ARCHIVE, text);
    } else
        std::printf("0x%08X: no message text (error %u)\n", (unsigned)QUARRY_ERROR_NOT_ARCHIVE,
                    (unsigned)GetLastError());
    QErrShutdown();
    return 0;
}
