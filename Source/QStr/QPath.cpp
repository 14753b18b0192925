// Host paths: the paths the system's own file calls take (the executable's,
// the install directory, a temporary file), and the one place that says which
// characters separate their components. Every rule here reads a path in a
// style its caller names (QPATHSTYLE, Quarry.h); paths are built with
// backslashes on every target.
//
// Names inside an archive are not host paths and do not come here: the archive
// format has its own rule for them (KxaBareName), the same on every target,
// since an archive written on one host is read on the other.
#include "QStr/QPath.h"

#include "PlatformFunctions.h"

using namespace quarry;

int QPathIsSeparator(char c, QPATHSTYLE style) {
    switch (style) {
        case QPATH_STYLE_BACKSLASH: return c == '\\';
        case QPATH_STYLE_WIN32: return c == '\\' || c == '/';
        case QPATH_STYLE_TARGET:
            // The platform's: '\\' alone on Windows, where a '/' has always
            // stayed part of a component for the path routines; both on POSIX.
            return PlatformIsPathSeparator(c);
    }
    return 0;
}

namespace {
inline bool IsSeparator(char c) { return QPathIsSeparator(c, QPATH_STYLE_TARGET); }
}  // namespace

// The file name starts after the last ':' (a drive "C:" or a stream), then
// after the last separator of what follows it.
char* GetFileNamePart(const char* path) {
    if (!path) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == ':') name = p + 1;
    for (const char* p = name; *p; ++p)
        if (IsSeparator(*p)) name = p + 1;
    return const_cast<char*>(name);
}

// The NUL goes over the character before the file name: C:\dir\file.exe ->
// C:\dir, C:\file.exe -> C:, C:file.exe -> C (a drive letter alone), and a
// bare file.exe -> empty.
void StripFileName(char* path) {
    if (!path) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    char* name = GetFileNamePart(path);
    if (name != path)
        name[-1] = 0;
    else
        *name = 0;
}

void AppendPath(char* dir, const char* name, uint32_t size) {
    if (!dir || !name) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    uint32_t length = QStrLen(dir);
    while (length > 0 && IsSeparator(dir[length - 1])) dir[--length] = 0;
    QStrAppend(dir, "\\", size);
    while (IsSeparator(*name)) ++name;
    QStrAppend(dir, name, size);
}

uint32_t quarry::PathRootLength(const char* path, QPATHSTYLE style) {
    if (QPathIsSeparator(path[0], style) && QPathIsSeparator(path[1], style)) {
        uint32_t i = 2;
        for (int part = 0; part < 2 && path[i]; ++part) {
            while (path[i] && !QPathIsSeparator(path[i], style)) ++i;
            if (path[i]) ++i;
        }
        return i;
    }
    if (path[0] && path[1] == ':') return QPathIsSeparator(path[2], style) ? 3 : 2;
    return QPathIsSeparator(path[0], style) ? 1 : 0;
}

void quarry::NormalizePath(char* path, QPATHSTYLE style) {
    const uint32_t root = PathRootLength(path, style);
    uint32_t out = root;
    uint32_t in = root;
    bool climbedLast = false;
    while (path[in]) {
        const uint32_t start = in;
        while (path[in] && !QPathIsSeparator(path[in], style)) ++in;
        const uint32_t length = in - start;
        const char ending = path[in];
        if (ending) ++in;
        climbedLast = false;
        if (length == 0) continue;
        if (length == 1 && path[start] == '.') {
            climbedLast = true;
            continue;
        }
        if (length == 2 && path[start] == '.' && path[start + 1] == '.') {
            if (out > root && QPathIsSeparator(path[out - 1], style)) --out;
            while (out > root && !QPathIsSeparator(path[out - 1], style)) --out;
            climbedLast = true;
            continue;
        }
        for (uint32_t i = 0; i < length; ++i) path[out++] = path[start + i];
        if (ending) path[out++] = ending;
    }
    if (climbedLast && out > root && QPathIsSeparator(path[out - 1], style)) --out;
    path[out] = 0;
}
