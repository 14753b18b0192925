// Registry access under the maker's and the online service's base keys.
//
// Key paths are the caller's key appended to "Software\Corvane Entertainment\"
// (or "Software\Kingsway\" with QREG_SERVICE_BASE, or nothing with
// QREG_NO_BASE), cut to 259 characters. Reads try HKEY_CURRENT_USER, then
// HKEY_LOCAL_MACHINE; writes go to one of the two and create missing keys.
// Nothing here logs: callers decide what to report.
#include "Quarry.h"
#include "Platform.h"

#include <stdlib.h>

namespace {

const char kMakerBase[] = "Software\\Corvane Entertainment\\";
const char kServiceBase[] = "Software\\Kingsway\\";

constexpr uint32_t kKeyPathSize = MAX_PATH;
constexpr uint32_t kValueBufferSize = 256;  // QRegReadValue's read buffer

bool IsEmpty(const char* s) { return !s || !*s; }

void BuildKeyPath(char* path, const char* key, uint32_t flags) {
    path[0] = '\0';
    if (!(flags & QREG_NO_BASE)) QStrCopy(path, (flags & QREG_SERVICE_BASE) ? kServiceBase : kMakerBase, kKeyPathSize);
    QStrAppend(path, key, kKeyPathSize);
}

LONG ReadFromHive(HKEY hive, const char* path, const char* name, DWORD* type, BYTE* buffer, uint32_t size,
                  uint32_t* byteCount) {
    HKEY key = nullptr;
    LONG error = RegOpenKeyExA(hive, path, 0, KEY_READ, &key);
    if (error != ERROR_SUCCESS) return error;
    DWORD count = size;
    error = RegQueryValueExA(key, name, nullptr, type, buffer, &count);
    RegCloseKey(key);
    if (error == ERROR_SUCCESS) *byteCount = static_cast<uint32_t>(count);
    return error;
}

// One value from the current user's hive, else the local machine's, as the
// flags allow. On failure the last error is the last attempt's error.
bool ReadOne(const char* key, const char* name, uint32_t flags, DWORD* type, BYTE* buffer, uint32_t size,
             uint32_t* byteCount) {
    *byteCount = 0;
    char path[kKeyPathSize];
    BuildKeyPath(path, key, flags);
    // The error when neither hive was tried.
    DWORD error = ERROR_CANTOPEN;
    if (!(flags & QREG_LOCAL_MACHINE)) {
        error = static_cast<DWORD>(ReadFromHive(HKEY_CURRENT_USER, path, name, type, buffer, size, byteCount));
        if (error == ERROR_SUCCESS) return true;
    }
    if (!(flags & QREG_USER_ONLY)) {
        error = static_cast<DWORD>(ReadFromHive(HKEY_LOCAL_MACHINE, path, name, type, buffer, size, byteCount));
        if (error == ERROR_SUCCESS) return true;
    }
    QErrSetLastError(error);
    return false;
}

bool WriteOne(const char* key, const char* name, uint32_t flags, DWORD type, const void* data, uint32_t byteCount) {
    char path[kKeyPathSize];
    BuildKeyPath(path, key, flags);
    HKEY hive = (flags & QREG_LOCAL_MACHINE) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY handle = nullptr;
    DWORD disposition = 0;
    LONG error = RegCreateKeyExA(hive, path, 0, nullptr, 0, KEY_WRITE, nullptr, &handle, &disposition);
    if (error == ERROR_SUCCESS) {
        error = RegSetValueExA(handle, name, 0, type, static_cast<const BYTE*>(data), byteCount);
        if (error == ERROR_SUCCESS && (flags & QREG_FLUSH)) error = RegFlushKey(handle);
        RegCloseKey(handle);
    }
    if (error != ERROR_SUCCESS) {
        QErrSetLastError(static_cast<uint32_t>(error));
        return false;
    }
    return true;
}

// A REG_DWORD's number, little-endian. A value stored shorter than 4 bytes
// gives only its own bytes; nothing past them (or past the buffer) is read.
uint32_t DwordFrom(const char* buffer, uint32_t count) {
    const BYTE* b = reinterpret_cast<const BYTE*>(buffer);
    uint32_t number = 0;
    for (uint32_t i = 0; i < count && i < 4; ++i) number |= static_cast<uint32_t>(b[i]) << (8 * i);
    return number;
}

// strtoul with base detection, giving what a 32-bit unsigned long gives on
// every host: a magnitude beyond 32 bits saturates, a minus sign negates
// modulo 2^32.
uint32_t ToNumber(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = *p == '-';
    unsigned long long v = strtoull(text, nullptr, 0);
    unsigned long long magnitude = negative ? 0ull - v : v;
    // strtoull itself saturates a magnitude beyond 64 bits.
    if (v == ~0ull || magnitude > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    return negative ? static_cast<uint32_t>(0u - static_cast<uint32_t>(magnitude)) : static_cast<uint32_t>(magnitude);
}

}  // namespace

int QRegReadString(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t bufferSize) {
    if (IsEmpty(key) || IsEmpty(valueName) || !buffer || !bufferSize) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD type = REG_NONE;
    uint32_t count = 0;
    if (!ReadOne(key, valueName, flags, &type, reinterpret_cast<BYTE*>(buffer), bufferSize, &count)) return 0;
    if (type == REG_SZ) {
        buffer[count < bufferSize - 1 ? count : bufferSize - 1] = '\0';
    } else if (type == REG_DWORD) {
        QStrPrintf(buffer, bufferSize, "%u", static_cast<unsigned>(DwordFrom(buffer, count)));
    }
    return 1;
}

int QRegReadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* value) {
    if (IsEmpty(key) || IsEmpty(valueName) || !value) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // One byte beyond the read size, so that a text that fills the read size
    // is still terminated for the conversion.
    char buffer[kValueBufferSize + 1];
    buffer[0] = '\0';
    DWORD type = REG_NONE;
    uint32_t count = 0;
    if (!ReadOne(key, valueName, flags, &type, reinterpret_cast<BYTE*>(buffer), kValueBufferSize, &count)) return 0;
    buffer[count] = '\0';
    if (type == REG_SZ) {
        *value = ToNumber(buffer);
    } else if (type == REG_DWORD) {
        *value = DwordFrom(buffer, count);
    }
    return 1;
}

int QRegWriteData(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t byteCount) {
    if (IsEmpty(key) || IsEmpty(valueName)) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Without data only the empty text's own bytes exist to be written: a
    // count beyond its NUL would read past it.
    if (!data) {
        if (byteCount > 1) {
            QErrSetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        data = "";
    }
    DWORD type = (flags & QREG_MULTI_STRING) ? REG_MULTI_SZ : REG_BINARY;
    return WriteOne(key, valueName, flags, type, data, byteCount) ? 1 : 0;
}

int QRegWriteString(const char* key, const char* valueName, uint32_t flags, const char* string) {
    if (IsEmpty(key) || IsEmpty(valueName) || !string) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return WriteOne(key, valueName, flags, REG_SZ, string, QStrLen(string) + 1) ? 1 : 0;
}

int QRegWriteValue(const char* key, const char* valueName, uint32_t flags, uint32_t value) {
    if (IsEmpty(key) || IsEmpty(valueName)) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // REG_DWORD is little-endian on every target.
    const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
                           static_cast<BYTE>(value >> 24)};
    return WriteOne(key, valueName, flags, REG_DWORD, bytes, 4) ? 1 : 0;
}
