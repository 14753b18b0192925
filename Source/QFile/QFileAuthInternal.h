// Internal interface of the signature check (QFileAuth.cpp): the names it
// looks up in the platform, behind one pointer so that a test can make the
// library, one entry point or the key resource missing on both targets (on
// Windows the program itself imports the real library, so it is never really
// missing); and the size of the views through which it reads the host file,
// which the tests make small so that every check crosses many view borders.
#pragma once

#include "QFile/QFileInternal.h"

// The CryptoAPI entry points the check needs, in the order it looks them up.
enum QFileAuthProc {
    QFILEAUTH_ACQUIRE_CONTEXT,
    QFILEAUTH_CREATE_HASH,
    QFILEAUTH_DESTROY_HASH,
    QFILEAUTH_DESTROY_KEY,
    QFILEAUTH_HASH_DATA,
    QFILEAUTH_IMPORT_KEY,
    QFILEAUTH_RELEASE_CONTEXT,
    QFILEAUTH_SIGN_HASH,
    QFILEAUTH_VERIFY_SIGNATURE,
    QFILEAUTH_PROC_COUNT
};

struct QFILEAUTHNAMES {
    const char* library;                      // "advapi32.dll"
    const char* procs[QFILEAUTH_PROC_COUNT];  // "CryptAcquireContextA" ...
    const char* keyResource;                  // resource of key index 0 (type #256): "CORVANEKEY"
};

extern const QFILEAUTHNAMES g_qfileAuthDefaultNames;
// The names in use; &g_qfileAuthDefaultNames unless a test replaced them.
extern const QFILEAUTHNAMES* g_qfileAuthNames;

// The signed range is hashed through views of the host file of at most this
// many bytes each, one after the other, never through one view of the whole
// file: a 32-bit process has 2 to 4 GB of address space, fragmented by its
// modules, heaps and stacks, and cannot map a host file of a gigabyte or more
// in one piece, while a hole of a few MB is always there. 4 MB is a multiple of
// the 64 KB allocation granularity that view offsets must keep, and per view
// the check maps, makes one CryptHashData call and unmaps (some tens of
// microseconds) against about 6 ms of MD5 over 4 MB at 700 MB/s: under 1% of
// the time, so the check runs at the speed of MD5 over the bytes.
constexpr uint32_t kQFileAuthViewBytes = 4u << 20;

// The view size in use: kQFileAuthViewBytes unless a test set another. Any
// size from 1 on is valid; a view still starts on the allocation granularity
// below the first byte it hashes.
extern uint32_t g_qfileAuthViewBytes;
