// The product the runner knows, and its registry settings: the install
// directory is read from the product's key; the patch settings for the program
// started after the run are written under the online service's "Patch" key.
// Every registry error goes to the run log in one format.
#include "Forerun.h"

#include "RunLog/RunLog.h"

namespace {

constexpr uint32_t kPathSize = 260;
constexpr uint32_t kJoinedListSize = 1300;  // a ';'-joined list of full paths
constexpr uint32_t kErrorTextSize = 256;

}  // namespace

const FORERUNPRODUCTREC g_forerunProduct = {
    "Patch",
    "Patches",
    "KeepFiles",
    "Lanthorn II KWE",
    "InstallPath",
    {
        {"InstallPath", "Lth2Dat.kxa", "SrcData"},
        {"InstallPath", "Patch_L2.kxa", "DstData"},
        {"InstallPath", "Lanthorn II KWE.exe", "Launcher"},
        {"", "", nullptr},
    },
    "Lanthorn 2",
};

int ReadInstallPath(char* buffer, uint32_t size) {
    if (buffer) buffer[0] = 0;
    if (!buffer || !size) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!RegReadStringLogged(g_forerunProduct.productKey, g_forerunProduct.installPathValue, 0, buffer, size, 1))
        return 0;
    // An empty directory would join every argument to the root of the drive
    // (of the file system on POSIX): the value counts as missing.
    if (!IsBlankInstallPath(buffer)) return 1;
    buffer[0] = 0;
    SetLastError(ERROR_FILE_NOT_FOUND);
    LogRegistryError(g_forerunProduct.productKey, g_forerunProduct.installPathValue, 0);
    return 0;
}

int WritePatchSettings(const char* archives) {
    // Exactly one path: the string after the first NUL is empty.
    if (!archives || !archives[0] || archives[QStrLen(archives) + 1]) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const FORERUNPRODUCTREC& product = g_forerunProduct;
    if (!RegWriteDataLogged(product.patchKey, product.patchListValue, QREG_MULTI_STRING | QREG_SERVICE_BASE, archives,
                            QStrLen(archives) + 2))
        return 0;
    // Only a warning: the run goes on and ends with warnings.
    RegWriteValueLogged(product.patchKey, product.keepFilesValue, QREG_SERVICE_BASE, 1);

    for (const FORERUNPATCHDATAREC* entry = product.patchData; entry->targetValue; ++entry) {
        char directory[kPathSize];
        if (!RegReadStringLogged(product.productKey, entry->sourceValue, 0, directory, sizeof directory, 1)) return 0;
        char joined[kJoinedListSize];
        joined[0] = 0;
        const char* cursor = entry->files;
        char name[kPathSize];
        bool first = true;
        while (NextListItem(&cursor, name, sizeof name)) {
            char path[kPathSize];
            QStrCopy(path, directory, sizeof path);
            AppendPath(path, name, sizeof path);
            if (!first) QStrAppend(joined, ";", sizeof joined);
            QStrAppend(joined, path, sizeof joined);
            first = false;
        }
        if (!RegWriteStringLogged(product.patchKey, entry->targetValue, QREG_SERVICE_BASE, joined)) return 0;
    }
    return 1;
}

int NextListItem(const char** cursor, char* buffer, uint32_t size) {
    const char* p = *cursor;
    if (!*p) return 0;
    while (*p == ';') ++p;
    const char* end = QStrChr(p, ';');
    if (end) {
        uint32_t length = static_cast<uint32_t>(end - p);
        if (size) {
            if (length > size - 1) length = size - 1;
            QMemCopy(buffer, p, length);
            buffer[length] = 0;
        }
        *cursor = end + 1;
        return 1;
    }
    const uint32_t copied = QStrCopy(buffer, p, size);
    *cursor = p + copied;
    return buffer[0] != 0;
}

void LogRegistryError(const char* key, const char* valueName, int saving) {
    if (!key || !valueName) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return;
    }
    const DWORD error = GetLastError();
    char text[kErrorTextSize];
    text[0] = 0;
    if (error != 0 && (!QErrGetErrorText(error, text, sizeof text) || !text[0]))
        QStrPrintf(text, sizeof text, "error 0x%08x", static_cast<unsigned>(error));
    // The looked-up text keeps its own line break, so these messages carry
    // one more empty line than the others.
    LogPrintf("Registry error %s key '%s\\%s'\n%s\n\n", saving ? "saving" : "loading", key, valueName, text);
}

int RegReadStringLogged(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size,
                        int logAlways) {
    if (QRegReadString(key, valueName, flags, buffer, size)) return 1;
    const DWORD error = GetLastError();
    if (buffer && size) buffer[0] = 0;
    SetLastError(error);
    if (logAlways || error != ERROR_FILE_NOT_FOUND) LogRegistryError(key, valueName, 0);
    return 0;
}

int RegWriteDataLogged(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t count) {
    if (QRegWriteData(key, valueName, flags, data, count)) return 1;
    LogRegistryError(key, valueName, 1);
    return 0;
}

int RegWriteStringLogged(const char* key, const char* valueName, uint32_t flags, const char* string) {
    if (QRegWriteString(key, valueName, flags, string)) return 1;
    LogRegistryError(key, valueName, 1);
    return 0;
}

int RegWriteValueLogged(const char* key, const char* valueName, uint32_t flags, uint32_t value) {
    if (QRegWriteValue(key, valueName, flags, value)) return 1;
    LogRegistryError(key, valueName, 1);
    return 0;
}
