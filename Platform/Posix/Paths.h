// Layer-internal: from the paths portable code builds to host paths.
//
// Portable code spells paths as on Windows, with backslashes, and a script or a
// registry value written for a Windows install names files in any case. Every
// call of the layer that takes a path passes it through PosixResolvePath:
// backslashes become slashes, and when the exact path does not exist, each
// existing component is looked up without regard to ASCII case, as Windows (and
// Wine) find it. A component that does not exist in any case ends the walk; it
// and the rest stay as given, so a file created in a directory that was found
// case-blind gets that directory's real name and its own name as given.
#pragma once

#include "Posix/Win32Types.h"

#include <string>

// Backslashes to slashes; nothing else changes.
std::string PosixPathFromWin(const char* path);

// "." and ".." resolved in the text of a host path, as Windows resolves them
// before any file system sees the path: the kernel would resolve ".." after
// following a link ("cur/../x" with "cur" a link to "." is "../x" for it), so
// a path would name another file than on Windows. ".." at the root stays at
// the root, as on Windows; a relative path keeps its leading "..", which the
// kernel takes from the working directory (a directory whose own path holds
// no link). Doubled slashes become one; a trailing slash stays.
std::string PosixResolveDots(const std::string& path);

// The host path a Windows caller means: PosixPathFromWin and PosixResolveDots,
// then case-blind
// resolution of the components that exist (see above). Where one directory
// holds several names that match without regard to case, the exact spelling
// wins, else the first in byte order, so the answer does not depend on the
// order in which the directory lists them.
std::string PosixResolvePath(const char* path);

// The parent directory of a host path ("." for a bare name, "/" for a name in
// the root); trailing slashes are ignored.
std::string PosixParentPath(const std::string& path);

// The last component of a host path, trailing slashes ignored.
std::string PosixLeafName(const std::string& path);

// True when `name` matches `pattern` with '*' (any run) and '?' (any one
// character), ASCII letters compared without regard to case. "*.*" matches
// every name, as on Windows.
bool PosixWildcardMatch(const char* pattern, const char* name);

// The Win32 code for a failed call on host path `path` with errno `err`: a
// missing file is ERROR_FILE_NOT_FOUND (2) when its directory exists and
// ERROR_PATH_NOT_FOUND (3) when it does not; a path through a file (ENOTDIR)
// is 3; the rest as PosixErrorFromErrno.
DWORD PosixPathError(const std::string& path, int err);
