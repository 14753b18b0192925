// A program that knows the library through Quarry.h alone, as an outside
// program does. The header must bring none of the platform's declarations: this
// file declares a HANDLE and a CreateFileA of its own, which would clash with
// the platform's at compile time, and it is built on both targets.
#include "QuarryAlone.h"

#include "Quarry.h"

#include <string.h>

#if defined(INVALID_HANDLE_VALUE) || defined(MAKEINTRESOURCEA) || defined(WINAPI) || defined(MAX_PATH)
#error "Quarry.h brought the platform's macros with it"
#endif

// A program's own names that the platform also uses.
typedef struct OwnHandle* HANDLE;
HANDLE const CreateFileA = nullptr;

const char* CheckQuarryAlone() {
    if (CreateFileA) return "a program's own CreateFileA";

    char text[64];
    if (!QErrGetErrorText(QUARRY_ERROR_FILE_CORRUPT, text, sizeof text) ||
        strcmp(text, "The file data is corrupt.\r\n") != 0)
        return "the text of a library code";

    char line[32];
    if (QStrPrintf(line, sizeof line, "%s %u", "build", 7u) != 7 || strcmp(line, "build 7") != 0) return "QStrPrintf";

    char path[260];
    QStrCopy(path, "C:\\Game", sizeof path);
    AppendPath(path, "data.kxa", sizeof path);
    if (strcmp(path, "C:\\Game\\data.kxa") != 0 || strcmp(GetFileNamePart(path), "data.kxa") != 0)
        return "the path routines";

    // The request record is the platform's, known here by its tag only.
    struct _OVERLAPPED* noRequest = nullptr;
    void* loaded = nullptr;
    uint32_t size = 0;
    if (QFileLoadFile(nullptr, "missing", &loaded, &size, 0, 0, noRequest) || loaded)
        return "a load without an archive";

    void* block = QMemAlloc(16, "QuarryAlone", __LINE__, QMEM_ZEROINIT);
    const bool zeroed = static_cast<unsigned char*>(block)[15] == 0;
    QMemFree(block, "QuarryAlone", __LINE__, 0);
    return zeroed ? nullptr : "QMEM_ZEROINIT";
}
