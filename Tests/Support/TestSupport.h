// Shared helpers of the test suites.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test {

// A fresh directory, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path as portable code spells it: backslashes on both targets.
    std::string win() const;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whole-file helpers.
std::vector<unsigned char> ReadAll(const std::filesystem::path& path);
void WriteAll(const std::filesystem::path& path, const void* data, size_t size);
void WriteAll(const std::filesystem::path& path, const std::string& text);

// The directory holding the registry hives of this test process (POSIX); a
// fresh empty one is set up before any test runs.
const std::filesystem::path& RegistryDir();

}  // namespace test
