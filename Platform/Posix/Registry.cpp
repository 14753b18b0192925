// Registry on POSIX: the Win32 key and value calls over the two hive files of
// Posix/RegistryHive.cpp.
//
// A key handle names a hive and a key path; every call looks at the hive file
// afresh (a stat, and a parse only when the file changed), so a handle always
// sees what other processes have written. Each
// write is one locked rewrite of the hive, already synced when the call
// returns. Effects follow Windows (checked against the same tests on the real
// API): access rights of a handle, ERROR_MORE_DATA with the size needed,
// ERROR_KEY_DELETED for a handle whose key has gone, ERROR_BAD_PATHNAME for a
// path that starts with a backslash, doubled backslashes ignored.
#include "Posix/Win32Registry.h"

#include "Posix/RegistryHive.h"

#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

using namespace posix_registry;

namespace {

// Longest value name Windows accepts, in characters.
constexpr size_t kMaxValueName = 16383;

struct KeyRecord {
    Hive hive;
    std::string path;
    REGSAM access;
};

// Live handles, so that a stale or made-up handle gets ERROR_INVALID_HANDLE
// rather than a crash. Never destroyed: calls made during static termination
// still find it.
struct HandleTable {
    std::mutex lock;
    std::unordered_set<KeyRecord*> live;
};

HandleTable& Handles() {
    static HandleTable* table = new HandleTable;
    return *table;
}

// What a handle stands for, copied out under the table's lock.
struct Target {
    Hive hive = kCurrentUser;
    std::string path;
    REGSAM access = 0;
    bool predefined = false;
};

LONG Resolve(HKEY key, Target& out) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) {
        out.hive = key == HKEY_CURRENT_USER ? kCurrentUser : kLocalMachine;
        out.path.clear();
        out.access = KEY_ALL_ACCESS;
        out.predefined = true;
        return ERROR_SUCCESS;
    }
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto* record = reinterpret_cast<KeyRecord*>(key);
    if (!key || !table.live.count(record)) return ERROR_INVALID_HANDLE;
    out.hive = record->hive;
    out.path = record->path;
    out.access = record->access;
    out.predefined = false;
    return ERROR_SUCCESS;
}

LONG NewHandle(Hive hive, const std::string& path, REGSAM access, PHKEY result) {
    auto* record = new (std::nothrow) KeyRecord{hive, path, access};
    if (!record) return ERROR_NOT_ENOUGH_MEMORY;
    HandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    table.live.insert(record);
    *result = reinterpret_cast<HKEY>(record);
    return ERROR_SUCCESS;
}

bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    Target parent;
    LONG r = Resolve(key, parent);
    if (r != ERROR_SUCCESS) return r;
    std::string sub;
    r = NormalizePath(subKey, sub);
    if (r != ERROR_SUCCESS) return r;
    if (sub.empty() && parent.predefined) {
        *result = key;
        return ERROR_SUCCESS;
    }

    HiveRef data;
    r = Load(parent.hive, data);
    if (r != ERROR_SUCCESS) return r;
    if (!data->Find(parent.path)) return ERROR_KEY_DELETED;
    const Key* found = data->Find(JoinPath(parent.path, sub));
    if (!found) return ERROR_FILE_NOT_FOUND;
    return NewHandle(parent.hive, found->path, desired, result);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR, DWORD, REGSAM desired, LPSECURITY_ATTRIBUTES,
                     PHKEY result, LPDWORD disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    if (reserved) return ERROR_INVALID_PARAMETER;
    Target parent;
    LONG r = Resolve(key, parent);
    if (r != ERROR_SUCCESS) return r;
    std::string sub;
    r = NormalizePath(subKey, sub);
    if (r != ERROR_SUCCESS) return r;
    const std::string full = JoinPath(parent.path, sub);

    // An existing key is opened without taking the write lock.
    HiveRef data;
    r = Load(parent.hive, data);
    if (r != ERROR_SUCCESS) return r;
    if (!data->Find(parent.path)) return ERROR_KEY_DELETED;
    std::string stored;
    bool created = false;
    if (const Key* found = data->Find(full)) {
        stored = found->path;
    } else {
        r = Update(parent.hive, [&](HiveData& hive, bool& changed) -> LONG {
            if (!hive.Find(parent.path)) return ERROR_KEY_DELETED;
            Key& k = hive.Ensure(full, &created);
            stored = k.path;
            changed = created;
            return ERROR_SUCCESS;
        });
        if (r != ERROR_SUCCESS) return r;
    }
    r = NewHandle(parent.hive, stored, desired, result);
    if (r == ERROR_SUCCESS && disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return r;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD byteCount) {
    if (reserved || (data && !byteCount)) return ERROR_INVALID_PARAMETER;
    Target target;
    LONG r = Resolve(key, target);
    if (r != ERROR_SUCCESS) return r;
    if (!(target.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;

    HiveRef hive;
    r = Load(target.hive, hive);
    if (r != ERROR_SUCCESS) return r;
    const Key* k = hive->Find(target.path);
    if (!k) return ERROR_KEY_DELETED;
    const Value* v = k->Find(valueName ? valueName : "");
    if (!v) return ERROR_FILE_NOT_FOUND;

    DWORD size = static_cast<DWORD>(v->data.size());
    if (type) *type = v->type;
    if (data) {
        // Too small: the buffer is left alone and the size needed reported.
        if (*byteCount < size) {
            *byteCount = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, v->data.data(), size);
        // As on Windows: a string stored without its NUL gets one when there is
        // room, not counted in the size.
        if (IsStringType(v->type) && size < *byteCount && (size == 0 || data[size - 1] != 0)) data[size] = 0;
    }
    if (byteCount) *byteCount = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD byteCount) {
    if (!data && byteCount) return ERROR_NOACCESS;
    Target target;
    LONG r = Resolve(key, target);
    if (r != ERROR_SUCCESS) return r;
    if (!(target.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    const std::string name = valueName ? valueName : "";
    if (name.size() > kMaxValueName || !NameFitsFile(name.c_str())) return ERROR_INVALID_PARAMETER;

    // Exactly the bytes given. (Windows also stores one byte past the count
    // when a string's count leaves out its NUL; that byte is the caller's to
    // give, so it is not read here.)
    std::vector<unsigned char> bytes(data, data + byteCount);
    return Update(target.hive, [&](HiveData& hive, bool& changed) -> LONG {
        Key* k = hive.Find(target.path);
        if (!k) return ERROR_KEY_DELETED;
        const Value* v = k->Find(name);
        if (v && v->type == type && v->data == bytes) return ERROR_SUCCESS;
        k->Set(name, type, std::move(bytes));
        changed = true;
        return ERROR_SUCCESS;
    });
}

LONG RegFlushKey(HKEY key) {
    Target target;
    LONG r = Resolve(key, target);
    if (r != ERROR_SUCCESS) return r;
    if (target.path.empty()) return ERROR_SUCCESS;
    // Every write is on disk when it returns; only the key's presence is left
    // to report.
    HiveRef hive;
    r = Load(target.hive, hive);
    if (r != ERROR_SUCCESS) return r;
    return hive->Find(target.path) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LONG RegCloseKey(HKEY key) {
    if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
    auto* record = reinterpret_cast<KeyRecord*>(key);
    HandleTable& table = Handles();
    {
        std::lock_guard<std::mutex> guard(table.lock);
        if (!key || !table.live.erase(record)) return ERROR_INVALID_HANDLE;
    }
    delete record;
    return ERROR_SUCCESS;
}
