// A program linked beside the library that defines, in the global namespace and
// with the very signatures the library's reader uses inside, functions of the
// same names as the reader's. A program cannot know which names a static
// library keeps for itself: were the library's in the global namespace too,
// this would not link, or one side would call the other's.
#include "OwnNames.h"

#include "Quarry.h"

#include <string.h>

namespace {

unsigned g_ownCalls;

}  // namespace

struct FILEREC;  // a record of the program's own

uint32_t Crc32(uint32_t crc, const void* data, uint32_t length, uint32_t steps) {
    ++g_ownCalls;
    (void)data;
    return crc + length + steps;
}

uint32_t NameHash(const char* name, uint32_t kind) {
    ++g_ownCalls;
    return static_cast<uint32_t>(strlen(name)) * 100 + kind;
}

void DecipherWords(void* buffer, uint32_t byteCount, uint32_t key) {
    ++g_ownCalls;
    memset(buffer, static_cast<int>(key), byteCount);
}

uint32_t ReadAt(FILEREC* file, uint32_t position, void* destination, uint32_t length) {
    ++g_ownCalls;
    (void)file;
    (void)destination;
    return position + length;
}

void ReleaseFile(FILEREC* file) {
    ++g_ownCalls;
    (void)file;
}

const char* CheckOwnNames(const char* archivePath, const char* expected) {
    g_ownCalls = 0;
    char word[4] = {1, 2, 3, 4};
    DecipherWords(word, sizeof word, 7);
    if (Crc32(1, word, 2, 3) != 6 || NameHash("abc", 2) != 302 || ReadAt(nullptr, 5, word, 6) != 11 || word[3] != 7)
        return "the program's own functions";
    ReleaseFile(nullptr);
    if (g_ownCalls != 5) return "the program's own functions, counted";

    // The library hashes the names, deciphers the tables and the file, reads
    // it sector by sector and checks its CRC-32: none of that may reach the
    // program's functions.
    g_ownCalls = 0;
    HQARCHIVE archive = nullptr;
    HQFILE file = nullptr;
    if (!QFileOpenArchive(archivePath, 0, 0, &archive)) return "the archive does not open";
    const uint32_t length = static_cast<uint32_t>(strlen(expected));
    char text[256] = {};
    uint32_t got = 0;
    const bool opened = QFileOpenFile(archive, "data\\own.txt", 0, &file);
    const bool read = opened && length < sizeof text && QFileReadFile(file, text, length, &got, nullptr);
    if (opened) QFileCloseFile(file);
    QFileCloseArchive(archive);
    if (!read || got != length || memcmp(text, expected, length) != 0) return "the library's read of the file";
    return g_ownCalls == 0 ? nullptr : "the library called the program's functions";
}
