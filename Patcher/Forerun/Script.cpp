// The patch script "forerun.lst" and its commands. A line is a command word
// and one argument; lines end at any run of CR, LF and Ctrl-Z, and there is no
// quoting. Commands take effect at once and in script order; the first
// failing line ends the run, and nothing is rolled back.
#include "Forerun.h"
#include "RunState.h"

#include "RunLog/RunLog.h"

namespace {

const char kTag[] = "forerun";
const char kScriptName[] = "forerun.lst";
constexpr uint32_t kLaunchQueueGranularity = 1024;

// Pieces of an archived file read and written at a time. Large enough that
// the calls around each piece (the file-system lock, a write) cost nothing
// beside the copy, and a multiple of every usual sector size, so that a piece
// ends on a sector border and no sector is decoded twice; small enough that
// the runner's memory stays the same whatever the size of the file.
constexpr uint32_t kExtractPieceSize = 1u << 20;

inline bool IsLineBreak(char c) { return c == '\r' || c == '\n' || c == '\x1a'; }

// The argument of a command joined to the install directory, or false after
// logging why the command may not act on it.
bool JoinArgument(const char* argument, char* joined) {
    switch (JoinInstallPath(g_installDir, argument, joined, FORERUN_PATH_SIZE)) {
        case FORERUN_JOIN_INSIDE: {
            // A link on the way would let the command act wherever it points.
            char link[FORERUN_PATH_SIZE];
            if (!FindLinkOnPath(g_installDir, joined, link, sizeof link)) return true;
            LogPrintf("ERROR: '%s' is a link, which the runner does not follow\n\n", link);
            return false;
        }
        case FORERUN_JOIN_TOO_LONG:
            LogPrintf("ERROR: path '%s' is too long once joined to the install directory\n\n", argument);
            return false;
        default: LogPrintf("ERROR: path '%s' leads outside the install directory\n\n", argument); return false;
    }
}

// Damaged archived data (a CRC-32 that differs, a sector that does not decode)
// is reported by the file system while it reads. During an Extract the report
// only marks the read as failed: the line then fails with the load message,
// and the temporary file is removed instead of being left by an ended process.
int NoteDamage(const char*, const char*, uint32_t, void* context) {
    *static_cast<bool*>(context) = true;
    return QERR_ANSWER_KEEP_RUNNING;
}

// The archived file `source` (of `size` bytes) piece by piece into an output
// beside `destination`, which takes the destination's place after the last
// piece has been read and checked, so that a failure at any point (a read
// error, damaged data, a full disk, a crash) leaves the old file whole. Logs
// the failure in the words of the step it stands for.
bool ExtractFile(HQFILE source, const char* name, const char* destination, uint32_t size) {
    const FORERUNEFFECTS& effects = *g_effects;
    FORERUNOUTPUT output;
    output.file = INVALID_HANDLE_VALUE;
    output.temporary[0] = 0;
    if (!effects.createOutput(effects.context, destination, &output)) {
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", destination, GetLastErrorText());
        return false;
    }
    const uint32_t pieceSize = size < kExtractPieceSize ? (size ? size : 1) : kExtractPieceSize;
    void* piece = QMemAlloc(pieceSize, kTag, __LINE__, 0);
    bool damaged = false;
    QErrSetReportHook(NoteDamage, &damaged);
    bool ok = true;
    for (uint32_t done = 0, wanted = 0; ok && done < size; done += wanted) {
        wanted = pieceSize < size - done ? pieceSize : size - done;
        uint32_t got = 0;
        SetLastError(ERROR_SUCCESS);
        if (!QFileReadFile(source, piece, wanted, &got, nullptr) || got != wanted || damaged) {
            if (damaged) QErrSetLastError(QUARRY_ERROR_FILE_CORRUPT);
            LogPrintf("ERROR: unable to load file '%s' from patch archive\n%s\n\n", name, GetLastErrorText());
            ok = false;
        } else if (!effects.writeOutput(effects.context, &output, piece, wanted)) {
            LogPrintf("ERROR: unable to write file '%s'\n%s\n\n", destination, GetLastErrorText());
            ok = false;
        }
    }
    QErrSetReportHook(nullptr, nullptr);
    QMemFree(piece, kTag, __LINE__, 0);
    if (ok && !effects.closeOutput(effects.context, &output)) {
        LogPrintf("ERROR: unable to output file '%s'\n%s\n\n", destination, GetLastErrorText());
        ok = false;
    }
    // Where the replacement is refused, creating the destination in its place
    // would have been refused too (a directory, a read-only file).
    if (ok && !effects.commitOutput(effects.context, &output, destination, size)) {
        LogPrintf("ERROR: unable to create file '%s'\n%s\n\n", destination, GetLastErrorText());
        ok = false;
    }
    if (!ok) effects.discardOutput(effects.context, &output);
    return ok;
}

}  // namespace

const char* g_installDir = nullptr;
HQARCHIVE g_currentArchive = nullptr;
const FORERUNEFFECTS* g_effects = nullptr;

const char g_forerunDelimiters[] = " \t\r\n\x1a";
const char g_forerunDefaultProgram[] = "DADAZARE.EXE";

const FORERUNCOMMANDREC g_forerunCommands[] = {
    {"Delete", DeleteCommand},
    {"Extract", ExtractCommand},
    {"Execute", ExecuteCommand},
    {nullptr, nullptr},
};

int RunPatch(const char* archives, const char* installDir) {
    return RunPatchWith(archives, installDir, &g_forerunRunEffects, nullptr);
}

namespace {

// The outcome of the last archive's signature check, for RunPatchWith's caller.
uint32_t s_authentication = FORERUN_AUTH_NO_ARCHIVE;

}  // namespace

int RunPatchWith(const char* archives, const char* installDir, const FORERUNEFFECTS* effects,
                 uint32_t* authentication) {
    if (authentication) *authentication = FORERUN_AUTH_NO_ARCHIVE;
    if (!archives || !installDir || IsBlankInstallPath(installDir) || !effects) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    g_installDir = installDir;
    g_effects = effects;
    s_authentication = FORERUN_AUTH_NO_ARCHIVE;
    g_launchQueue.array.granularity = kLaunchQueueGranularity;

    int result = 1;
    for (const char* path = archives; *path; path += QStrLen(path) + 1) {
        if (!ProcessArchive(path)) {
            result = 0;
            break;
        }
    }
    if (result && g_launchQueue.array.count == 0) {
        // The default program is judged as a script's Execute would be.
        char path[FORERUN_PATH_SIZE];
        if (JoinArgument(g_forerunDefaultProgram, path))
            QueueProgram(g_forerunDefaultProgram);
        else
            result = 0;
    }
    if (result) {
        const char end = 0;
        QGrowArrayAppend(&g_launchQueue.array, &end, 1, 1);
        result = LaunchQueuedPrograms();
    }

    if (authentication) *authentication = s_authentication;
    g_installDir = nullptr;
    g_effects = nullptr;
    QGrowArrayFree(&g_launchQueue.array);
    QGrowArrayFree(&g_cleanedDirectories.array);
    return result;
}

int ProcessArchive(const char* archivePath) {
    if (!QFileOpenArchive(archivePath, 0, 0, &g_currentArchive)) {
        g_currentArchive = nullptr;
        s_authentication = FORERUN_AUTH_NO_ARCHIVE;
        LogPrintf("ERROR: unable to open patch archive '%s'\n%s\n\n", archivePath, GetLastErrorText());
        return 0;
    }
    int result = 0;
    char* text = nullptr;
    s_authentication = QFILE_AUTH_NOT_CHECKED;
    QFileAuthenticateArchive(g_currentArchive, &s_authentication);
    if (s_authentication < QFILE_AUTH_VALID) LogWrite("ERROR: unable to authenticate archive\n\n");
    const bool accepted = s_authentication >= QFILE_AUTH_VALID || g_effects->pastSignature;
    if (accepted &&
        QFileLoadFile(g_currentArchive, kScriptName, reinterpret_cast<void**>(&text), nullptr, 1, 0, nullptr)) {
        // The extra zero byte ends the text; a NUL inside it ends the script there.
        char* cursor = text;
        result = 1;
        while (cursor) {
            if (!ProcessScriptLine(&cursor)) {
                result = 0;
                break;
            }
        }
    }
    if (text) QMemFree(text, kTag, __LINE__, 0);
    QFileCloseArchive(g_currentArchive);
    g_currentArchive = nullptr;
    return result;
}

int ProcessScriptLine(char** cursor) {
    char* line = *cursor;
    char* end = line;
    while (*end && !IsLineBreak(*end)) ++end;
    if (*end) {
        *end++ = 0;
        while (IsLineBreak(*end)) ++end;
        *cursor = end;
    } else {
        *cursor = nullptr;
    }

    const char* position = line;
    char word[FORERUN_WORD_SIZE];
    QStrTokenize(&position, word, sizeof word, g_forerunDelimiters, nullptr);
    if (!word[0]) return 1;
    for (const FORERUNCOMMANDREC* command = g_forerunCommands; command->name; ++command)
        if (QStrCmpI(word, command->name, QSTR_UNBOUNDED) == 0) return command->handler(position);
    LogPrintf("ERROR: unknown command '%s' in forerun script\n\n", word);
    return 0;
}

int GetCommandArgument(const char** position, char* buffer, uint32_t size) {
    QStrTokenize(position, buffer, size, g_forerunDelimiters, nullptr);
    return buffer[0] != 0;
}

int DeleteCommand(const char* position) {
    char argument[FORERUN_PATH_SIZE];
    if (!GetCommandArgument(&position, argument, sizeof argument)) {
        LogWrite("ERROR: invalid argument to delete command\n\n");
        return 0;
    }
    char path[FORERUN_PATH_SIZE];
    if (!JoinArgument(argument, path)) return 0;
    if (!g_effects->deleteFile(g_effects->context, path))
        LogPrintf("WARNING: unable to delete file '%s'\n%s\n\n", path, GetLastErrorText());
    return 1;
}

int ExtractCommand(const char* position) {
    char argument[FORERUN_PATH_SIZE];
    if (!GetCommandArgument(&position, argument, sizeof argument)) {
        LogWrite("ERROR: invalid argument to EXTRACT command\n\n");
        return 0;
    }
    char destination[FORERUN_PATH_SIZE];
    if (!JoinArgument(argument, destination)) return 0;
    HQFILE source = nullptr;
    if (!QFileOpenFile(g_currentArchive, argument, 0, &source)) {
        LogPrintf("ERROR: unable to load file '%s' from patch archive\n%s\n\n", argument, GetLastErrorText());
        return 0;
    }
    const uint32_t size = QFileGetFileSize(source, nullptr);
    const bool ok = ExtractFile(source, argument, destination, size);
    QFileCloseFile(source);
    return ok;
}

int ExecuteCommand(const char* position) {
    char argument[FORERUN_PATH_SIZE];
    if (!GetCommandArgument(&position, argument, sizeof argument)) {
        LogWrite("ERROR: invalid argument to EXECUTE command\n\n");
        return 0;
    }
    char path[FORERUN_PATH_SIZE];
    if (!JoinArgument(argument, path)) return 0;
    QueueProgram(argument);
    return 1;
}
