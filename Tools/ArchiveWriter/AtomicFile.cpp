// Whole-file replacement for the tools: the archives kxa writes and signs, and
// the key blobs it makes. Standard C++ with the one system call it needs, so
// that the fixture makers built on the build host can take it alone.
#include "ArchiveWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#ifdef _WIN32
#include <io.h>
#define SyncDescriptor _commit
#else
#include <unistd.h>
#define SyncDescriptor fsync
#endif

namespace kxa {

namespace {

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes, std::string* error,
                     const std::string& modeFrom) {
    namespace fs = std::filesystem;
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", (unsigned)rd());
    fs::path target(path);
    fs::path temp = target;
    temp += suffix;
    std::error_code ec;
    FILE* file = std::fopen(temp.string().c_str(), "wb");
    if (!file) return Fail(error, "cannot create " + temp.string() + ": " + std::strerror(errno));
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() && std::fflush(file) == 0 &&
                   SyncDescriptor(fileno(file)) == 0;
    written = std::fclose(file) == 0 && written;
    // The new file keeps the permissions of what it replaces (an executable
    // stays executable), or takes those of modeFrom.
    fs::file_status mode = fs::status(modeFrom.empty() ? target : fs::path(modeFrom), ec);
    if (written && !ec && fs::exists(mode)) fs::permissions(temp, mode.permissions(), ec);
    if (!written) {
        fs::remove(temp, ec);
        return Fail(error, "cannot write " + temp.string());
    }
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return Fail(error, "cannot replace " + path + ": " + ec.message());
    }
    return true;
}

}  // namespace kxa
