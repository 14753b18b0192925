#include "Support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace test {

namespace {
std::filesystem::path MakeUniqueDir(const char* prefix) {
    std::random_device rd;
    std::mt19937_64 rng(rd());
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%016llx", prefix, (unsigned long long)rng());
        auto p = base / name;
        std::error_code ec;
        // The result is true when this call made the directory, so a name already taken leads to
        // another draw and two processes cannot share one.
        if (std::filesystem::create_directory(p, ec)) return p;
    }
}
}  // namespace

TempDir::TempDir() : path_(MakeUniqueDir("quarry-test")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::win() const {
    std::string s = path_.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

std::vector<unsigned char> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void WriteAll(const std::filesystem::path& path, const std::string& text) { WriteAll(path, text.data(), text.size()); }

const std::filesystem::path& RegistryDir() {
    // Made on the first call; later calls return the same path.
    static const std::filesystem::path dir = MakeUniqueDir("quarry-registry");
    return dir;
}

}  // namespace test
