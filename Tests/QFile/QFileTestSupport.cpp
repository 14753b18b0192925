/*
 * Gives the file system tests repeatable data, archives built and opened from temporary files, and
 * a fixture that watches the library's global state. SetUp points the library's report hooks at
 * capturing functions and insists that no archive or file is open; TearDown shuts down whatever a
 * test left open and then puts the default hooks back. The captured records are static because the
 * hooks are plain function pointers without a fixture object. Helpers that return a value record
 * problems as non-fatal failures, so callers may receive a null handle or incomplete data and
 * carry on.
 */
#include "QFileTestSupport.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qfiletest {

std::vector<Report> FileSystemTest::reports_;
std::vector<Leak> FileSystemTest::leaks_;
void (*FileSystemTest::onReport_)() = nullptr;

// Makes compressible text from a small vocabulary. The same size and seed give the same bytes
// everywhere, since the output of mt19937 is fixed by the standard. The last word is cut to fit:
// if "archive " comes first, a size of 10 leaves room for two characters of the next word.
Bytes TextData(size_t size, uint32_t seed) {
    static const char* const words[] = {"archive ", "sector ",   "the ",  "patch ", "runner ", "of ",
                                        "file\r\n", "Lanthorn ", "data ", "and ",   "KXA ",    "table "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        const char* w = words[rng() % (sizeof words / sizeof words[0])];
        for (const char* p = w; *p && out.size() < size; ++p) out.push_back((uint8_t)*p);
    }
    return out;
}

Bytes RandomData(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = (uint8_t)rng();
    return out;
}

// Writes interleaved 16-bit little-endian samples, a sine of slightly different pitch per channel
// plus noise from -100 to 99, which stays well inside the int16_t range. With two channels,
// samples 0 and 1 share time 0. An odd size ends in a zero byte: 5 gives two samples and one zero.
// The channel count must not be zero, as it is a divisor.
Bytes SoundData(size_t size, int channels, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    for (size_t i = 0; out.size() + 2 <= size; ++i) {
        int channel = (int)(i % channels);
        double t = (double)(i / channels);
        double v = 9000.0 * std::sin(t * (0.03 + 0.01 * channel)) + (double)(rng() % 200) - 100.0;
        int16_t s = (int16_t)v;
        out.push_back((uint8_t)s);
        out.push_back((uint8_t)((uint16_t)s >> 8));
    }
    while (out.size() < size) out.push_back(0);
    return out;
}

Bytes FilledData(size_t size, uint8_t value) { return Bytes(size, value); }

bool IsOpenHere(const std::string& path) {
#if defined(_WIN32)
    // Share mode 0 asks for exclusive use, so the open fails with a sharing violation while
    // another handle to the file exists.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
#else
    std::string native = path;
    for (char& c : native)
        if (c == '\\') c = '/';
    std::error_code ec;
    // The links under /proc/self/fd show resolved paths, so the name must have its symbolic links
    // resolved before the two can be compared.
    std::filesystem::path target = std::filesystem::canonical(native, ec);
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::filesystem::path link = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && link == target) return true;
    }
    return false;
#endif
}

// The random part differs between runs and the counter between calls, so repeated stems do not
// clash. A prefix takes at most 26 characters, which fits the buffer.
std::string UniqueName(const std::string& stem) {
    static const unsigned run = std::random_device()();
    static unsigned counter = 0;
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "qfile-%08x-%u-", run, counter++);
    return prefix + stem;
}

std::string ProgramDir() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    size_t cut = s.find_last_of("\\/");
    // Keeps the trailing separator. Without any separator, find_last_of gives npos, npos + 1 wraps
    // to 0, and the result is an empty string.
    return s.substr(0, cut + 1);
}

int FileSystemTest::CaptureReport(uint32_t code, const char* name, int32_t line, const char*, int allowContinue,
                                  uint32_t) {
    // The damage value is copied now, because a later RecordDamage would replace it. The record is
    // stored before the callback runs, so the callback can already see it.
    reports_.push_back({code, name ? name : "", line, allowContinue, LastDamage()});
    if (onReport_) onReport_();
    return 1;
}

int FileSystemTest::CaptureLeak(const char* typeName, const char* detail) {
    leaks_.push_back({typeName ? typeName : "", detail ? detail : ""});
    return 0;
}

void FileSystemTest::SetUp() {
    reports_.clear();
    // Each captured report copies the last damage, so a value left by an earlier test would show
    // up in this one's reports.
    RecordDamage(KXA_DAMAGE_NONE);
    leaks_.clear();
    onReport_ = nullptr;
    g_qfileReport = &CaptureReport;
    g_qfileReportHandleLeak = &CaptureLeak;
    // A failing system read must not retry for ever in a test that does not
    // expect one; the tests of the modes set them themselves.
    QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
    ASSERT_EQ(ArchiveCount(), 0u) << "an earlier test left an archive open";
    ASSERT_EQ(OpenFileCount(), 0u) << "an earlier test left a file open";
}

void FileSystemTest::TearDown() {
    // Whatever a failed test left open is released here, so that the next
    // test starts clean; the leaks it reports are the failed test's.
    if (ArchiveCount() || OpenFileCount()) {
        ADD_FAILURE() << "test left " << ArchiveCount() << " archives and " << OpenFileCount() << " files open";
        QFileShutdown();
    }
    // The hooks go back only after the shutdown above, so that the leaks it reports still reach
    // CaptureLeak.
    g_qfileReport = QErrReport;
    g_qfileReportHandleLeak = QErrReportHandleLeak;
    onReport_ = nullptr;
    QFileSetReadErrorMode(QFILE_READ_ERROR_REPORT, nullptr);
}

std::string FileSystemTest::PathOf(const std::string& fileName) const { return dir_.win() + "\\" + fileName; }

std::string FileSystemTest::WriteBytes(const std::string& fileName, const Bytes& bytes) {
    test::WriteAll(dir_ / fileName, bytes.data(), bytes.size());
    return PathOf(fileName);
}

// The layout, when asked for, receives where the writer placed things, such as the hash slot of
// each file.
std::string FileSystemTest::Build(const std::string& fileName, const kxa::ArchiveWriter& writer, const Bytes& host,
                                  kxa::Layout* layout) {
    Bytes bytes;
    std::string error;
    EXPECT_TRUE(writer.Build(host, bytes, layout, &error)) << error;
    return WriteBytes(fileName, bytes);
}

HQARCHIVE FileSystemTest::OpenArchive(const std::string& path, int32_t priority, uint32_t flags) {
    HQARCHIVE archive = nullptr;
    EXPECT_TRUE(QFileOpenArchive(path.c_str(), priority, flags, &archive))
        << path << ": error 0x" << std::hex << (unsigned)GetLastError();
    return archive;
}

Bytes FileSystemTest::ReadWhole(HQFILE file) {
    uint32_t size = QFileGetFileSize(file, nullptr);
    Bytes out(size);
    uint32_t got = 0;
    uint8_t none = 0;
    // An empty vector may return a null data pointer, so an empty file is read through a local
    // byte instead.
    EXPECT_TRUE(QFileReadFile(file, size ? out.data() : &none, size, &got, nullptr)) << "error " << GetLastError();
    EXPECT_EQ(got, size);
    return out;
}

// Cycles through the sizes and clips the last piece to what is left, because a read past the end
// returns false. A 10-byte file with sizes 4 and 3 is read as 4, 3, 3. The list must not be empty
// and needs a size above zero, or the loop cannot advance.
Bytes FileSystemTest::ReadInPieces(HQFILE file, const std::vector<uint32_t>& sizes) {
    uint32_t size = QFileGetFileSize(file, nullptr);
    Bytes out(size);
    uint32_t at = 0;
    for (size_t i = 0; at < size; ++i) {
        uint32_t n = std::min(sizes[i % sizes.size()], size - at);
        uint32_t got = 0;
        if (!QFileReadFile(file, out.data() + at, n, &got, nullptr)) {
            ADD_FAILURE() << "read of " << n << " at " << at << " failed, error " << GetLastError();
            break;
        }
        EXPECT_EQ(got, n);
        at += n;
    }
    return out;
}

Bytes FileSystemTest::Load(HQARCHIVE archive, const std::string& name, uint32_t openFlags) {
    void* buffer = nullptr;
    uint32_t size = 0;
    if (!QFileLoadFile(archive, name.c_str(), &buffer, &size, 0, openFlags, nullptr)) {
        ADD_FAILURE() << "QFileLoadFile(" << name << ") failed, error 0x" << std::hex << (unsigned)GetLastError();
        return {};
    }
    // Copies the contents so that the library's buffer can be freed here and callers have nothing
    // to release.
    Bytes out(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + size);
    QMemFree(buffer, "test", __LINE__, 0);
    return out;
}

size_t FileSystemTest::ArchiveCount() const {
    size_t n = 0;
    // Follows the links through the records themselves until a link no longer denotes an object,
    // which marks the end of the list.
    for (intptr_t o = g_archiveList.terminator.next; QLinkIsObject(o); o = reinterpret_cast<ARCHIVEREC*>(o)->link.next)
        ++n;
    return n;
}

size_t FileSystemTest::OpenFileCount() const {
    size_t n = 0;
    for (intptr_t o = g_openFileList.terminator.next; QLinkIsObject(o); o = reinterpret_cast<FILEREC*>(o)->link.next)
        ++n;
    return n;
}

}  // namespace qfiletest
