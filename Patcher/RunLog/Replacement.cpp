// The runner's temporary files: a new file beside its destination, renamed over
// it. Low, below the log and the effects, which both replace files this way.
#include "Replacement.h"

namespace {

// "~forerun", up to 8 hexadecimal digits, ".tmp": the runner's temporary files.
// Older runners numbered them "~forerun00.tmp" to "~forerun99.tmp".
const char kTempPrefix[] = "~forerun";
const char kTempSuffix[] = ".tmp";
constexpr uint32_t kTempNameTries = 1000;

// Names go on from a start that differs between runs (the tick count), so that
// a temporary of a run that another user's runner makes beside this one (the
// instance guard holds within one session only) is met rarely, and then only
// skipped: a new file is always created new, never opened.
uint32_t s_nextTemporary = 0;
bool s_temporaryStarted = false;

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

int IsTemporaryName(const char* name) {
    const uint32_t prefix = sizeof kTempPrefix - 1, suffix = sizeof kTempSuffix - 1;
    const uint32_t length = QStrLen(name);
    if (length < prefix + 1 + suffix || length > prefix + 8 + suffix) return false;
    if (QStrCmpI(name, kTempPrefix, prefix) != 0 || QStrCmpI(name + length - suffix, kTempSuffix, suffix) != 0)
        return false;
    for (uint32_t i = prefix; i < length - suffix; ++i)
        if (!IsHexDigit(name[i])) return false;
    return true;
}

int CreateReplacement(const char* destination, FORERUNOUTPUT* output) {
    char directory[FORERUN_PATH_SIZE];
    QStrCopy(directory, destination, sizeof directory);
    StripFileName(directory);
    output->file = INVALID_HANDLE_VALUE;
    // The longest name, so that a cut never names another file.
    if (QStrLen(directory) + 1 + sizeof kTempPrefix - 1 + 8 + sizeof kTempSuffix - 1 >= sizeof output->temporary) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    if (!s_temporaryStarted) {
        s_nextTemporary = GetTickCount();
        s_temporaryStarted = true;
    }
    for (uint32_t i = 0; i < kTempNameTries; ++i) {
        char name[24];
        QStrPrintf(name, sizeof name, "%s%08x%s", kTempPrefix, static_cast<unsigned>(s_nextTemporary++), kTempSuffix);
        QStrCopy(output->temporary, directory, sizeof output->temporary);
        AppendPath(output->temporary, name, sizeof output->temporary);
        SetLastError(ERROR_SUCCESS);
        output->file = CreateFileA(output->temporary, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (output->file != INVALID_HANDLE_VALUE) return 1;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return 0;
}
