// Path routines of the runner. Paths are built with backslashes on every
// target; on POSIX a '/' is a separator as well, so that native paths (the
// executable's own, a temporary directory) split the same way.
#include "Quarry.h"

namespace {

inline bool IsSeparator(char c) {
#if defined(QUARRY_PLATFORM_POSIX)
    return c == '\\' || c == '/';
#else
    return c == '\\';
#endif
}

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
