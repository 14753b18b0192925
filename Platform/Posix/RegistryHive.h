// Layer-internal: the hive files behind the POSIX registry, where they live and
// how they are read and rewritten. Used by Posix/Registry.cpp and by the
// layer's own tests; portable code never sees it. Their text and the model of
// a hive are Posix/RegistryHiveText.h's.
#pragma once

#include "Posix/RegistryHiveText.h"

#include <functional>
#include <memory>
#include <string>

namespace posix_registry {

// Where a hive lives: QUARRY_REGISTRY_DIR/{user,machine}.reg when that variable
// is set, else $XDG_CONFIG_HOME/corvane/user.reg (~/.config when unset) and
// /etc/corvane/machine.reg.
struct Place {
    std::string dir;
    std::string file;      // full path
    bool perUser = false;  // its directories are created with mode 0700, else 0755
};
Place HivePlace(Hive hive);

// Reads and parses a hive. A hive file that does not exist is an empty hive.
// Errors: ERROR_REGISTRY_CORRUPT for an unparsable file, the errno mapping for
// a file that cannot be read. The parsed hive is kept while its file stays the
// same file (device and inode) with the same size and times, so a call costs
// one stat while nobody writes; any rewrite (always a new file, renamed into
// place) or edit in place is seen by the next call. A parse made within 100 ms
// of the file's last modification is not kept: the file's clock ticks in
// steps, and an edit in the same step could keep the stamp.
using HiveRef = std::shared_ptr<const HiveData>;
LONG Load(Hive hive, HiveRef& out);
LONG Load(Hive hive, HiveData& out);  // a copy of the above

// Read, change, write under the hive's lock. `change` returns a Win32 code and
// sets `changed` when the hive must be written. The hive is re-read under the
// lock, rewritten into a temporary file in its directory, synced and renamed
// over the old one, so a crash leaves the old hive or the new, never half.
// A hive that Parse refuses is never rewritten: the call fails with
// ERROR_REGISTRY_CORRUPT.
// Writes of two processes (or threads) are serialised by an advisory lock on
// "<hive>.lock" beside the hive; readers take no lock.
using ChangeFn = std::function<LONG(HiveData& data, bool& changed)>;
LONG Update(Hive hive, const ChangeFn& change);

// Test seam: called at the named points of a hive rewrite:
//   "temp-half"    half of the new hive's bytes are in the temporary file
//   "temp-synced"  the temporary file is complete and synced, not yet renamed
//   "renamed"      the new hive is in place
// A test makes a child process die there to show what a crash leaves behind.
using WriteHook = void (*)(const char* point);
void SetWriteHook(WriteHook hook);

}  // namespace posix_registry
