// The real effects of a run on the install: files deleted, files replaced
// through a temporary file beside them, programs started.
#include "Forerun.h"
#include "RunState.h"

namespace {

constexpr DWORD kLaunchWaitMilliseconds = 2000;

// Removes what killed runs left in `directory`: regular files of the runner's
// own name pattern only, never a directory or a link (of which deleting would
// remove the link only, but it is not the runner's). Once per directory and
// run. The directory itself was reached through no link.
void RemoveStaleTemporaries(const char* directory) {
    const char* cleaned = static_cast<const char*>(g_cleanedDirectories.array.data);
    for (uint32_t at = 0; at < g_cleanedDirectories.array.count; at += QStrLen(cleaned + at) + 1)
        if (QStrCmpI(cleaned + at, directory, QSTR_UNBOUNDED) == 0) return;
    QGrowArrayAppend(&g_cleanedDirectories.array, directory, QStrLen(directory) + 1, 1);
    cleaned = nullptr;

    char pattern[FORERUN_PATH_SIZE];
    QStrCopy(pattern, directory, sizeof pattern);
    AppendPath(pattern, "~forerun*.tmp", sizeof pattern);
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        const DWORD notRegular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        if ((found.dwFileAttributes & notRegular) || !IsTemporaryName(found.cFileName)) continue;
        char stale[FORERUN_PATH_SIZE];
        QStrCopy(stale, directory, sizeof stale);
        AppendPath(stale, found.cFileName, sizeof stale);
        DeleteFileA(stale);  // one that cannot go stays, and is skipped by name
    } while (FindNextFileA(find, &found));
    FindClose(find);
}

int DeleteForReal(void*, const char* path) { return DeleteFileA(path) ? 1 : 0; }

int CreateForReal(void*, const char* destination, FORERUNOUTPUT* output) {
    char directory[FORERUN_PATH_SIZE];
    QStrCopy(directory, destination, sizeof directory);
    StripFileName(directory);
    RemoveStaleTemporaries(directory);
    return CreateReplacement(destination, output);
}

int WriteForReal(void*, FORERUNOUTPUT* output, const void* data, uint32_t size) {
    DWORD written = 0;
    SetLastError(ERROR_SUCCESS);
    if (!WriteFile(output->file, data, size, &written, nullptr)) return 0;
    if (written == size) return 1;
    SetLastError(ERROR_DISK_FULL);  // a short write: the disk is full
    return 0;
}

int CloseForReal(void*, FORERUNOUTPUT* output) {
    const BOOL closed = CloseHandle(output->file);
    output->file = INVALID_HANDLE_VALUE;
    return closed ? 1 : 0;
}

// An existing file is replaced by the system's replacement, which keeps what
// the old file was (its attributes on Windows; its mode and, where the process
// may, its owner on POSIX): a patched program stays executable. A new one is
// moved into place. Not forced to the disk first: that costs a disk round trip
// per file (1.3 s of 2.2 s for a patch of 1,000 files), and the rename already
// keeps every failure of the run from leaving part of a file.
int CommitForReal(void*, FORERUNOUTPUT* output, const char* destination, uint32_t) {
    if (GetFileAttributesA(destination) == INVALID_FILE_ATTRIBUTES)
        return MoveFileExA(output->temporary, destination, MOVEFILE_REPLACE_EXISTING) ? 1 : 0;
    return ReplaceFileA(destination, output->temporary, nullptr, 0, nullptr, nullptr) ? 1 : 0;
}

void DiscardForReal(void*, FORERUNOUTPUT* output) {
    if (output->file != INVALID_HANDLE_VALUE) CloseForReal(nullptr, output);
    DeleteFileA(output->temporary);
}

int StartForReal(void*, const char* program, const char* directory) {
    STARTUPINFOA startup;
    QMemZero(&startup, sizeof startup);
    startup.cb = sizeof startup;  // 68 on the 32-bit target
    PROCESS_INFORMATION process;
    QMemZero(&process, sizeof process);
    // The path is the program, named as the application and quoted on the
    // command line: an unquoted path with blanks ("C:\Program Files\...")
    // would have the system try "C:\Program" first.
    char commandLine[FORERUN_PATH_SIZE + 2];
    QStrPrintf(commandLine, sizeof commandLine, "\"%s\"", program);
    if (!CreateProcessA(program, commandLine, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, directory,
                        &startup, &process))
        return 0;
    // Each program gets a moment to finish before the next one starts; how
    // the wait ends is not looked at.
    WaitForSingleObject(process.hProcess, kLaunchWaitMilliseconds);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 1;
}

}  // namespace

QStaticGrowArray g_cleanedDirectories;

const FORERUNEFFECTS g_forerunRunEffects = {
    DeleteForReal, CreateForReal, WriteForReal, CloseForReal, CommitForReal, DiscardForReal, StartForReal, nullptr, 0,
};
