/*
 * Turns a check of an archive into a comparable Outcome, and reports what the check left behind on
 * the platform. The helpers that open an archive pass its path through WinPath, copy what they
 * need out of the handle and close it before they return. ResourceProbe works by difference: it
 * takes one picture when made and a second in Leftovers, so it must be made before the check and
 * asked after it, with the archive in the same state both times.
 */
#include "AuthTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#if defined(QUARRY_PLATFORM_POSIX)
#include <unistd.h>
#endif

namespace authtest {

fs::path FixturePath(const std::string& name) { return fs::path(QFILEAUTH_FIXTURE_DIR) / name; }

Bytes Fixture(const std::string& name) {
    std::error_code ec;
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value; the read
    // below is tried even when the file is missing.
    EXPECT_TRUE(fs::exists(FixturePath(name), ec)) << "fixture " << FixturePath(name) << " is missing";
    return test::ReadAll(FixturePath(name));
}

fs::path KeyPath(const std::string& name) { return fs::path(QFILEAUTH_KEY_DIR) / name; }

std::string WinPath(const fs::path& path) {
    std::string s = path.string();
#if defined(QUARRY_PLATFORM_WINDOWS)
    // Must come before the slashes are turned, as it looks for a leading '/': "/tmp/a.kxa" becomes
    // "Z:/tmp/a.kxa", then "Z:\tmp\a.kxa".
    if (!s.empty() && s[0] == '/') s = "Z:" + s;
#endif
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << "{result " << o.result << ", code " << o.code << ", last error " << o.lastError << "}";
}

Outcome Valid() { return {1, QFILE_AUTH_VALID, 0}; }
Outcome Refused(uint32_t code) { return {0, code, 1244}; }

Outcome Authenticate(const fs::path& file) {
    HQARCHIVE archive = nullptr;
    if (!QFileOpenArchive(WinPath(file).c_str(), 0, 0, &archive)) return {-1, 0, (uint32_t)GetLastError()};
    // A marker that shows up in the outcome if the check returns without writing a code.
    uint32_t code = 0xDEAD;
    SetLastError(0);
    int result = QFileAuthenticateArchive(archive, &code);
    // Read before the close, which could change it. A success reports 0 whatever the last error
    // is, so that it can equal Valid().
    uint32_t lastError = result ? 0 : (uint32_t)GetLastError();
    QFileCloseArchive(archive);
    return {result, code, lastError};
}

Outcome AuthenticateBytes(const test::TempDir& dir, const Bytes& bytes, const std::string& name) {
    test::WriteAll(dir / name, bytes.data(), bytes.size());
    return Authenticate(dir / name);
}

bool BlockOf(const fs::path& file, const char* name, KXABLOCK& block) {
    HQARCHIVE archive = nullptr;
    if (!QFileOpenArchive(WinPath(file).c_str(), 0, 0, &archive)) return false;
    int32_t index = quarry::FindHashEntry(archive, name);
    // The hash entry leads to the block entry, which is copied while the archive is still open.
    // When the name is not found, block keeps the caller's value.
    if (index >= 0) block = archive->blockTable[archive->hashTable[index].blockIndex];
    QFileCloseArchive(archive);
    return index >= 0;
}

bool HeaderOf(const fs::path& file, uint32_t& archiveOffset, KXAHEADER& header) {
    HQARCHIVE archive = nullptr;
    if (!QFileOpenArchive(WinPath(file).c_str(), 0, 0, &archive)) return false;
    archiveOffset = archive->archiveOffset;
    header = *archive->header;
    QFileCloseArchive(archive);
    return true;
}

uint32_t Load32(const Bytes& bytes, size_t at) {
    // Little-endian: bytes 78 56 34 12 give 0x12345678. Each byte is widened before its shift,
    // since 0x80 << 24 does not fit an int; at() throws past the end.
    return (uint32_t)bytes.at(at) | ((uint32_t)bytes.at(at + 1) << 8) | ((uint32_t)bytes.at(at + 2) << 16) |
           ((uint32_t)bytes.at(at + 3) << 24);
}

void Store32(Bytes& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = (uint8_t)(value >> (8 * i));
}

bool ContainerExists(const char* name) {
    HCRYPTPROV provider = 0;
    // Without CRYPT_NEWKEYSET this only opens an existing container, so asking does not create
    // one.
    if (!CryptAcquireContextA(&provider, name, MS_DEF_PROV_A, PROV_RSA_FULL, 0)) return false;
    CryptReleaseContext(provider, 0);
    return true;
}

void DeleteContainer(const char* name) {
    HCRYPTPROV provider = 0;
    // With CRYPT_DELETEKEYSET no usable provider handle comes back, so there is nothing to
    // release. The result is ignored because the container may well not exist.
    CryptAcquireContextA(&provider, name, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
}

const char* LoneCryptoLibrary() {
#if defined(QUARRY_PLATFORM_WINDOWS)
    return "cryptsp.dll";
#else
    return "advapi32.dll";
#endif
}

namespace {

#if defined(QUARRY_PLATFORM_WINDOWS)
// The process's open handles, from the system's handle list.
uint64_t ProcessHandleCount() {
    // Laid over the buffer the system fills, so field order and widths must stay as they are.
    struct Entry {
        USHORT processId;
        USHORT creatorBackTraceIndex;
        UCHAR objectType;
        UCHAR flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct Table {
        ULONG count;
        Entry entries[1];
    };
    using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(16 /* SystemHandleInformation */, buffer.data(), (ULONG)buffer.size(), &needed);
        if (status == (LONG)0xC0000004 /* STATUS_INFO_LENGTH_MISMATCH */) {
            // The list covers the handles of all processes and can grow between calls, so the
            // buffer doubles until it fits: 1 MiB, 2 MiB, 4 MiB.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) return 0;
        break;
    }
    const Table* table = reinterpret_cast<const Table*>(buffer.data());
    uint64_t count = 0;
    for (ULONG i = 0; i < table->count; ++i)
        if (table->entries[i].processId == (USHORT)GetCurrentProcessId()) ++count;
    return count;
}

uint64_t MappedViewCount() {
    uint64_t count = 0;
    MEMORY_BASIC_INFORMATION info;
    for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;) {
        // A view whose pages differ in protection is reported as several regions with one
        // AllocationBase; only the first starts there, so the view counts once. Loaded images are
        // MEM_IMAGE and are left out.
        if (info.State != MEM_FREE && info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase) ++count;
        const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        // Ends the walk if the address wraps at the top of the address space.
        if (next <= at) break;
        at = next;
    }
    return count;
}
#else
// Descriptors of this process open on the file.
uint64_t FileLinkCount(const fs::path& file) {
    std::error_code ec;
    // The links under /proc/self/fd hold resolved paths, so the file's own path is resolved before
    // comparing.
    fs::path target = fs::canonical(file, ec);
    uint64_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        fs::path link = fs::read_symlink(entry.path(), ec);
        if (!ec && link == target) ++count;
    }
    return count;
}

// Mappings of the file in this process.
uint64_t FileViewCount(const fs::path& file) {
    std::error_code ec;
    std::string target = fs::canonical(file, ec).string();
    std::ifstream maps("/proc/self/maps");
    uint64_t count = 0;
    // A mapping's line ends with its file's path, hence the comparison of line ends. A file mapped
    // in several pieces has a line, and a count, for each.
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= target.size() && line.compare(line.size() - target.size(), target.size(), target) == 0)
            ++count;
    return count;
}
#endif

}  // namespace

// file_ must be set before Take(), which reads it on POSIX.
ResourceProbe::ResourceProbe(const fs::path& file) : file_(file) { before_ = Take(); }

ResourceProbe::Picture ResourceProbe::Take() const {
    Picture p;
    // Asked before the counts, so that whatever opening the provider loads or keeps is already in
    // the first picture.
    p.container = ContainerExists(kContainer);
#if defined(QUARRY_PLATFORM_WINDOWS)
    // GetModuleHandleA adds no reference, so looking does not keep the library loaded.
    p.libraryLoaded = GetModuleHandleA(LoneCryptoLibrary()) != nullptr;
    p.handles = ProcessHandleCount();
    p.views = MappedViewCount();
#else
    p.libraryLoaded = PosixModuleLoadCount("advapi32.dll") != 0;
    p.libraryLoads = PosixModuleLoadCount("advapi32.dll");
    p.handles = PosixCryptoHandleCount();
    p.fileLinks = FileLinkCount(file_);
    p.views = FileViewCount(file_);
#endif
    return p;
}

std::string ResourceProbe::Leftovers() const {
    Picture now = Take();
    std::ostringstream out;
    // The container and the library are reported only when they are new; one that was there before
    // and is gone now is no leftover. The counts below are reported on a change in either
    // direction, as "handles 40 -> 41; ". Fields that a platform does not fill stay 0 in both
    // pictures and so add nothing.
    if (now.container && !before_.container) out << "the key container " << kContainer << " is left; ";
    if (now.libraryLoaded && !before_.libraryLoaded) out << "the crypto library is still loaded; ";
    if (now.libraryLoads != before_.libraryLoads)
        out << "advapi32.dll loads " << before_.libraryLoads << " -> " << now.libraryLoads << "; ";
    if (now.handles != before_.handles) out << "handles " << before_.handles << " -> " << now.handles << "; ";
    if (now.fileLinks != before_.fileLinks)
        out << "descriptors on the file " << before_.fileLinks << " -> " << now.fileLinks << "; ";
    if (now.views != before_.views) out << "mapped views " << before_.views << " -> " << now.views << "; ";
    return out.str();
}

}  // namespace authtest
