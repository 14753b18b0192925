// Calls a little of every module through the public header, with the
// resources an outside program gives itself (message table and public key),
// which it finds through the platform's own calls.
#include "Platform.h"
#include "Quarry.h"

#include <cstdio>
#include <cstring>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main() {
    char text[256];
    if (!QErrGetErrorText(QUARRY_ERROR_NOT_ARCHIVE, text, sizeof text) ||
        std::strcmp(text, "QUARRY_ERROR_NOT_ARCHIVE\r\n") != 0)
        return Fail("message table missing");
    if (!FindResourceA(nullptr, "CORVANEKEY", MAKEINTRESOURCEA(256))) return Fail("public key resource missing");

    char path[260];
    QStrCopy(path, "C:\\Game", sizeof path);
    AppendPath(path, "data.kxa", sizeof path);

    QGrowArray numbers{};
    for (uint32_t i = 0; i < 1000; ++i) QGrowArrayAppend(&numbers, &i, 1, sizeof i);
    bool counted = numbers.count == 1000 && static_cast<uint32_t*>(numbers.data)[999] == 999;
    QGrowArrayFree(&numbers);
    if (!counted) return Fail("growable array");

    // A block whose method byte is 0: the bytes after it are the data.
    const uint8_t block[] = {0x00, 'k', 'x', 'a'};
    char out[8] = {};
    uint32_t outLength = sizeof out;
    if (!QCompDecompress(out, &outLength, block, sizeof block) || outLength != 3 || std::memcmp(out, "kxa", 3) != 0)
        return Fail("decompression");

    HQARCHIVE archive = nullptr;
    if (QFileOpenArchive("no such archive.kxa", 0, 0, &archive) || archive) return Fail("a missing archive opened");
    QFileShutdown();

    void* memory = QMemAlloc(100, "consumer", __LINE__, QMEM_ZEROINIT);
    QMemFree(memory, "consumer", __LINE__, 0);
    std::printf("consumer: Quarry %s (%s) %s\n", QuarryVersion(), QuarryTarget(), path);
    return 0;
}
