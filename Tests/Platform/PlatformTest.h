// Helpers of the platform tests: the same calls run against our POSIX layer on
// the native target and against the real Win32 API (under Wine) on win32.
#pragma once

#include "Platform.h"
#include "Support/TestSupport.h"

#include <string>
#include <vector>

namespace platform_test {

// Win32 codes by number: the POSIX layer and <windows.h> spell them alike, but
// a number in a test says exactly what a Windows caller sees.
const DWORD kFileNotFound = 2;
const DWORD kPathNotFound = 3;
const DWORD kAccessDenied = 5;
const DWORD kInvalidHandle = 6;
const DWORD kNotEnoughMemory = 8;
const DWORD kNoMoreFiles = 18;
const DWORD kSharingViolation = 32;
const DWORD kHandleEof = 38;
const DWORD kFileExists = 80;
const DWORD kInvalidParameter = 87;
const DWORD kBufferOverflow = 111;
const DWORD kInsufficientBuffer = 122;
const DWORD kNegativeSeek = 131;
const DWORD kDirNotEmpty = 145;
const DWORD kAlreadyExists = 183;
const DWORD kDirectory = 267;
const DWORD kInvalidAddress = 487;
const DWORD kFileInvalid = 1006;
const DWORD kMappedAlignment = 1132;
const DWORD kUntouched = 0x4D2;  // set before a call to see whether it sets one

// `dir` joined with `name` by a backslash, as portable code joins them.
inline std::string Join(const test::TempDir& dir, const std::string& name) { return dir.win() + "\\" + name; }

// Closes a handle at the end of a scope.
class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_;
};

inline std::string ReadText(const std::filesystem::path& path) {
    std::vector<unsigned char> bytes = test::ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

// The names in a directory, exactly as the file system stores them.
inline std::vector<std::string> Listing(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    return names;
}

}  // namespace platform_test
