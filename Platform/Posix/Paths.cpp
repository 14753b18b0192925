// Path translation and case-blind resolution on POSIX.
#include "Posix/Paths.h"
#include "Posix/Win32Errors.h"
#include "PlatformFunctions.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The loop stops at the first difference or when either string ends. The final comparison is then
// true only if both ended together, so "ab" does not equal "abc".
bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (FoldAscii(*a) != FoldAscii(*b)) return false;
    return *a == *b;
}

// lstat does not follow a final link, so a dangling link still counts as existing. On failure
// errno is left set, and PosixResolvePath reads it right after the call.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The entry of directory `dir` that matches `name` without regard to case, by
// the rule of Paths.h; empty when there is none.
std::string FindNoCase(const std::string& dir, const std::string& name) {
    // An empty `dir` is the start of a relative path, so the working directory is searched.
    DIR* stream = opendir(dir.empty() ? "." : dir.c_str());
    if (!stream) return std::string();
    std::string best;
    while (struct dirent* entry = readdir(stream)) {
        if (!EqualNoCase(entry->d_name, name.c_str())) continue;
        if (name == entry->d_name) {
            best = name;
            break;
        }
        if (best.empty() || std::strcmp(entry->d_name, best.c_str()) < 0) best = entry->d_name;
    }
    closedir(stream);
    return best;
}

}  // namespace

// Components go onto a stack and ".." pops the last one: "a/b/../c" gives "a/c", "a/../../b" gives
// "../b", and "/../b" gives "/b".
std::string PosixResolveDots(const std::string& path) {
    const bool absolute = !path.empty() && path[0] == '/';
    const bool trailingSlash = path.size() > 1 && path.back() == '/';
    std::vector<std::string> kept;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        const std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..")
            kept.push_back(part);
        else if (!kept.empty() && kept.back() != "..")
            kept.pop_back();
        else if (!absolute)
            kept.push_back(part);  // above the working directory, which has no link in its path
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < kept.size(); ++k) out += (k ? "/" : "") + kept[k];
    // A relative path whose parts cancel out, such as "a/..", names the working directory; an
    // empty input stays empty.
    if (out.empty()) out = path.empty() ? "" : ".";
    if (trailingSlash && out != "/") out += '/';
    return out;
}

std::string PosixPathFromWin(const char* path) {
    std::string out = path ? path : "";
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::string PosixResolvePath(const char* path) {
    std::string given = PosixResolveDots(PosixPathFromWin(path));
    // The early return for an empty path also makes given[0] and given.back() below valid.
    if (given.empty() || Exists(given)) return given;

    std::vector<std::string> parts;
    size_t i = 0;
    while (i < given.size()) {
        size_t j = given.find('/', i);
        if (j == std::string::npos) j = given.size();
        if (j > i) parts.push_back(given.substr(i, j - i));
        i = j + 1;
    }
    const bool absolute = given[0] == '/';
    const bool trailingSlash = given.back() == '/';

    std::string out = absolute ? "/" : "";
    // Once false, the remaining components are appended as given, without further lookups.
    bool walking = true;
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k];
        std::string name = part;
        if (walking && part != "." && part != "..") {
            std::string exact = out + part;
            if (!Exists(exact)) {
                // Only a missing name is worth a directory search; another error, such as a file
                // used as a directory, ends the walk.
                if (errno == ENOENT) {
                    std::string found = FindNoCase(out, part);
                    if (found.empty())
                        walking = false;
                    else
                        name = found;
                } else {
                    walking = false;
                }
            }
        }
        out += name;
        if (k + 1 < parts.size() || trailingSlash) out += '/';
    }
    return out;
}

std::string PosixParentPath(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // For an empty path end - 1 wraps to npos; rfind accepts that, finds nothing, and the result
    // is ".".
    size_t slash = path.rfind('/', end - 1);
    if (slash == std::string::npos) return ".";
    while (slash > 0 && path[slash - 1] == '/') --slash;
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "/a/b/" gives "b". For "/" the start equals the end, so the result is empty.
std::string PosixLeafName(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start);
}

// On a mismatch the last '*' takes one more character and matching resumes after it. With "*ab"
// and "aab", 'b' fails against the second 'a', so the name restarts at "ab" and matches.
bool PosixWildcardMatch(const char* pattern, const char* name) {
    // Without this case the pattern would demand a dot and miss names such as "README".
    if (std::strcmp(pattern, "*.*") == 0) return true;
    // Greedy match with one back-track point: the last '*' seen.
    const char* starPattern = nullptr;
    const char* starName = nullptr;
    while (*name) {
        if (*pattern == '*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == '?' || (*pattern && FoldAscii(*pattern) == FoldAscii(*name))) {
            ++pattern;
            ++name;
        } else if (starPattern) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

DWORD PosixPathError(const std::string& path, int err) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err == ENOENT) {
        struct stat st;
        std::string parent = PosixParentPath(path);
        // stat follows links, so a parent that is a link to a directory counts as one. It may
        // overwrite errno, which is why the caller's value comes in as `err`.
        return (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    }
    return PosixErrorFromErrno(err);
}

// The file calls of this layer take both: a '\\' becomes '/' before the host
// sees the path (PosixPathFromWin), and native paths come with '/'.
bool PlatformIsPathSeparator(char c) { return c == '\\' || c == '/'; }
