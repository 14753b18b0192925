// Layer-internal: the text of the hive files behind the POSIX registry and the
// model it is read into; pure (text in, model out, and back), without files,
// locks or state. Posix/RegistryHive.h stores hives in this form; the layer's
// own tests use both. Portable code never sees it.
//
// A hive is one file in the text format of registry export files (the first
// line may also be "Windows Registry Editor Version 5.00", see HiveForm):
//
//   REGEDIT4
//
//   [HKEY_CURRENT_USER\Software\Corvane Entertainment\Lanthorn II KWE]
//   "InstallPath"="C:\\Games\\Lanthorn II"
//   "Count"=dword:00001000
//   "Blob"=hex:00,01,ff
//   "List"=hex(7):61,00,62,00,00,00
//   @="the key's default value"
//
// Quoted texts escape '\' and '"' with a backslash. A REG_SZ is written as a
// quoted text only when that form gives back exactly its bytes (one closing NUL,
// no other NUL, no control character but tab); a REG_DWORD as dword: only when
// it has exactly 4 bytes; everything else as hex(<type in hex>):, REG_BINARY as
// hex:. Long hex lists continue on the next line after a trailing backslash.
// Lines end with CR LF when written; LF alone is accepted. ';' starts a comment
// line. As when a file is imported, "name"=- removes a value and [-path] a key
// with everything under it.
#pragma once

#include "Posix/Win32Registry.h"

#include <map>
#include <string>
#include <vector>

namespace posix_registry {

enum Hive { kCurrentUser = 0, kLocalMachine = 1 };

// Names compare without regard to ASCII case. Keys sort component by component
// (a key's subkeys follow it directly), as an export lists them.
bool NameEquals(const std::string& a, const std::string& b);
struct KeyOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct Value {
    std::string name;  // "" is the key's default value, "@" in the file
    DWORD type = REG_NONE;
    std::vector<unsigned char> data;
};

struct NameOrder {
    bool operator()(const std::string& a, const std::string& b) const;  // without regard to ASCII case
};

struct Key {
    std::string path;                                 // below the hive's root, as first stored; "" is the root
    std::vector<Value> values;                        // in the order they were first set (the file's order)
    std::map<std::string, size_t, NameOrder> byName;  // index of `values`

    Value* Find(const std::string& name);
    const Value* Find(const std::string& name) const;
    // Sets a value's type and data; a new name is added at the end.
    Value& Set(const std::string& name, DWORD type, std::vector<unsigned char> data);
    void Remove(const std::string& name);
};

// The form a hive file was read in, which a rewrite keeps: its first line,
// "REGEDIT4" or "Windows Registry Editor Version 5.00" (what today's exports
// begin with), and its encoding: UTF-8 with or without a byte order mark, or
// UTF-16LE with one (as regedit writes the second form). In the second form a
// hex(1), hex(2) or hex(7) list holds UTF-16LE text, as there; in memory every
// text is UTF-8. A new hive is REGEDIT4 in UTF-8.
struct HiveForm {
    enum Header { kRegedit4, kVersion5 } header = kRegedit4;
    enum Encoding { kUtf8, kUtf8WithMark, kUtf16Le } encoding = kUtf8;
};

// A hive in memory: every key with all its ancestors, the root under "".
struct HiveData {
    std::map<std::string, Key, KeyOrder> keys;
    HiveForm form;

    HiveData() { keys[""]; }
    Key* Find(const std::string& path);
    const Key* Find(const std::string& path) const;
    // Creates the key and its missing ancestors; an existing key keeps the case
    // it was stored with. Sets `created` when the key itself was new.
    Key& Ensure(const std::string& path, bool* created);
    void Remove(const std::string& path);  // a key below the root, with its subtree
};

// Whether a key or value name can be stored: the file cannot hold control
// characters other than tab in a name.
bool NameFitsFile(const char* name);

// The root names of the two hives: "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE".
const char* RootName(Hive hive);

// Splits a key path into its components; empty components (doubled or trailing
// backslashes) are dropped, as Windows does. A leading backslash gives
// ERROR_BAD_PATHNAME, a component with a control character (which the file
// cannot hold) ERROR_INVALID_PARAMETER.
LONG NormalizePath(const char* path, std::string& out);
std::string JoinPath(const std::string& parent, const std::string& child);

// The bytes of a hive file, in either form (HiveForm). Parse fails (false, with
// a line number and a reason) on anything it does not understand, text that
// is not UTF-16LE after its mark included. It reads only the bytes it is
// given. Format writes the form the data was read in.
bool Parse(const std::string& text, Hive hive, HiveData& out, int* errorLine, std::string* reason);
std::string Format(const HiveData& data, Hive hive);

}  // namespace posix_registry
