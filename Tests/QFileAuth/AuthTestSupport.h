// Shared helpers of test_qfileauth: the host-signed fixtures, running the
// check on a file, and a probe of what the platform holds for it.
#pragma once

#include "QFile/QFileAuthInternal.h"
#include "Support/TestSupport.h"

#if defined(QUARRY_PLATFORM_WINDOWS)
#include <wincrypt.h>
#else
// The POSIX layer's test seams: the CryptoAPI's open handles, modules taken away.
#include "Posix/Crypto.h"
#include "Posix/Modules.h"
#endif

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace authtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The key container every check uses.
constexpr const char* kContainer = "Isprltb_Almsih";

// The fixtures signed on the build host (Fixtures/MakeFixtures.cpp) and the
// test keys made at configure time.
fs::path FixturePath(const std::string& name);
Bytes Fixture(const std::string& name);
fs::path KeyPath(const std::string& name);

// A path as portable code spells it: backslashes, and on Windows the drive
// under which Wine shows the host's root.
std::string WinPath(const fs::path& path);

struct Outcome {
    int result;
    uint32_t code;
    uint32_t lastError;
};
inline bool operator==(const Outcome& a, const Outcome& b) {
    return a.result == b.result && a.code == b.code && a.lastError == b.lastError;
}
std::ostream& operator<<(std::ostream& out, const Outcome& o);

// The outcomes of the check: true with code 5, or false with the code and
// last error 1244.
Outcome Valid();
Outcome Refused(uint32_t code);

// Opens the file as an archive, checks it and closes it. An archive that does
// not open gives result -1 with the open's last error.
Outcome Authenticate(const fs::path& file);
// Writes bytes to dir/name first.
Outcome AuthenticateBytes(const test::TempDir& dir, const Bytes& bytes, const std::string& name = "archive.kxa");

// An archived file's block entry as the library sees it: offset is a host-file
// position. False when the file does not open or holds no such name.
bool BlockOf(const fs::path& file, const char* name, KXABLOCK& block);
// The archive's header and its position.
bool HeaderOf(const fs::path& file, uint32_t& archiveOffset, KXAHEADER& header);

uint32_t Load32(const Bytes& bytes, size_t at);
void Store32(Bytes& bytes, size_t at, uint32_t value);

// Whether a key container of the check's provider exists; deleting one.
bool ContainerExists(const char* name);
void DeleteContainer(const char* name);

// What the platform holds for the check, compared with a picture taken when
// the probe was made: the key container, the crypto library and its handles,
// mappings and views of the archive's file, open handles.
class ResourceProbe {
public:
    explicit ResourceProbe(const fs::path& file);
    // Empty when nothing was left behind; otherwise what was.
    std::string Leftovers() const;

private:
    struct Picture {
        bool container = false;
        bool libraryLoaded = false;
        uint64_t handles = 0;       // Windows: the process's handles; POSIX: crypto handles
        uint64_t fileLinks = 0;     // POSIX: descriptors open on the file
        uint64_t views = 0;         // mapped views (POSIX: of the file)
        uint64_t libraryLoads = 0;  // POSIX: LoadLibraryA references of advapi32.dll
    };
    Picture Take() const;
    fs::path file_;
    Picture before_;
};

// Replaces the names the check looks up for a scope.
class ScopedNames {
public:
    ScopedNames() : names_(g_qfileAuthDefaultNames) { g_qfileAuthNames = &names_; }
    ~ScopedNames() { g_qfileAuthNames = &g_qfileAuthDefaultNames; }
    ScopedNames(const ScopedNames&) = delete;
    ScopedNames& operator=(const ScopedNames&) = delete;
    QFILEAUTHNAMES* operator->() { return &names_; }

private:
    QFILEAUTHNAMES names_;
};

// A library that holds the nine entry points but is loaded by nothing else,
// so that a test sees it freed again: on Windows the CryptoAPI's own module
// ("cryptsp.dll", which advapi32 forwards to), on POSIX the built-in one.
const char* LoneCryptoLibrary();

}  // namespace authtest
