// The archive file system on arbitrary host files: each input is written to a
// file, opened as an archive, and every file found in it is read whole, in
// pieces and through QFileLoadFile. The names tried are a fixed set (those the
// seed archives use) and the names in the archive's own "(listfile)".
//
// The reports the file system raises on corrupt data are counted instead of
// shown, so that reading goes on as it does when a report returns.
#include "QFile/QFileInternal.h"
#include "Quarry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace {

std::string g_path;
uint32_t g_reports = 0;

int CountReport(uint32_t, const char*, int32_t, const char*, int, uint32_t) {
    ++g_reports;
    return 1;
}
int CountLeak(const char*, const char*) { return 0; }
void RemoveInputFile() { std::remove(g_path.c_str()); }

const char* const kNames[] = {
    "(listfile)",        "(attributes)", "(signature)", "forerun.lst", "a.txt",         "b.bin",           "c",
    "sub\\d.txt",        "src\\a.txt",   "src\\b.bin",  "src\\c.wav",  "src\\mono.wav", "src\\stereo.wav", "readme.txt",
    "data\\sectors.bin",
};

// Only this much of a file is read: the format lets a damaged block claim
// up to 4 GB, and the fuzzer's point is the decoding, not the size.
constexpr uint32_t kReadLimit = 1u << 20;

uint32_t Checksum(const std::vector<uint8_t>& bytes, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum = sum * 31 + bytes[i];
    return sum;
}

void ReadFileInPieces(HQARCHIVE archive, const char* name, uint32_t piece) {
    HQFILE file = nullptr;
    if (!QFileOpenFile(archive, name, 0, &file)) return;
    uint32_t size = QFileGetFileSize(file, nullptr);
    uint32_t limit = size < kReadLimit ? size : kReadLimit;
    std::vector<uint8_t> buffer(limit + 1);
    uint32_t at = 0;
    while (at < limit) {
        uint32_t n = piece < limit - at ? piece : limit - at;
        uint32_t got = 0;
        bool ok = QFileReadFile(file, buffer.data() + at, n, &got, nullptr);
        at += got;
        if (!ok) break;
    }
    volatile uint32_t sink = Checksum(buffer, at);
    (void)sink;
    QFileCloseFile(file);
}

void ReadEverything(HQARCHIVE archive, uint32_t piece) {
    std::vector<std::string> names(std::begin(kNames), std::end(kNames));
    void* list = nullptr;
    uint32_t listSize = 0;
    HQFILE probe = nullptr;
    // The listfile is loaded whole only when it is small.
    if (QFileOpenFile(archive, "(listfile)", 0, &probe)) {
        bool small = QFileGetFileSize(probe, nullptr) <= 4096;
        QFileCloseFile(probe);
        if (small && QFileLoadFile(archive, "(listfile)", &list, &listSize, 1, 0, nullptr)) {
            std::string text(static_cast<char*>(list), listSize);
            QMemFree(list, "fuzz", __LINE__, 0);
            size_t start = 0;
            while (start < text.size() && names.size() < 64) {
                size_t end = text.find_first_of("\r\n", start);
                if (end == std::string::npos) end = text.size();
                if (end > start) names.push_back(text.substr(start, end - start));
                start = end + 1;
            }
        }
    }
    for (const std::string& name : names) {
        ReadFileInPieces(archive, name.c_str(), 0x7FFFFFFF);
        ReadFileInPieces(archive, name.c_str(), piece);
        HQFILE file = nullptr;
        if (QFileOpenFile(archive, name.c_str(), 0, &file)) {
            bool small = QFileGetFileSize(file, nullptr) <= kReadLimit;
            QFileCloseFile(file);
            void* whole = nullptr;
            if (small && QFileLoadFile(archive, name.c_str(), &whole, nullptr, 0, 0, nullptr))
                QMemFree(whole, "fuzz", __LINE__, 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[64];
    std::snprintf(name, sizeof name, "fuzz-archive-%d.kxa", (int)getpid());
    g_path = (std::filesystem::temp_directory_path() / name).string();
    std::atexit(RemoveInputFile);
    g_qfileReport = &CountReport;
    g_qfileReportHandleLeak = &CountLeak;
    QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The whole input is the host file, so that an archive made by the
    // writer is a seed as it is; its length picks the size of the small reads.
    static const uint32_t kPieces[] = {1, 3, 100, 511, 512, 4095, 4096, 5000};
    uint32_t piece = kPieces[size & 7];
    FILE* file = std::fopen(g_path.c_str(), "wb");
    if (!file) return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    HQARCHIVE archive = nullptr;
    if (QFileOpenArchive(g_path.c_str(), 0, 0, &archive)) {
        ReadEverything(archive, piece);
        QFileCloseArchive(archive);
    }
    QFileShutdown();
    return 0;
}
