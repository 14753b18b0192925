// Path routines of the runner, for host paths: the paths the system's own file
// calls take (the executable's, the install directory, a temporary file).
// Paths are built with backslashes on every target; which characters separate
// components is the host's rule, so the platform decides it
// (PlatformIsPathSeparator: '\\' on both targets, '/' on POSIX as well, where
// native paths are written with it).
//
// Names inside an archive are not host paths and do not come here: the archive
// format has its own rule for them, the same on every target, since an archive
// written on one host is read on the other.
#include "Quarry.h"

#include "PlatformFunctions.h"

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
        if (PlatformIsPathSeparator(*p)) name = p + 1;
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
    while (length > 0 && PlatformIsPathSeparator(dir[length - 1])) dir[--length] = 0;
    QStrAppend(dir, "\\", size);
    while (PlatformIsPathSeparator(*name)) ++name;
    QStrAppend(dir, name, size);
}
