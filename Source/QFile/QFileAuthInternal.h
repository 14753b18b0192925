// Internal interface of the signature check (QFileAuth.cpp): the names it
// looks up in the platform, behind one pointer so that a test can make the
// library, one entry point or the key resource missing on both targets (on
// Windows the program itself imports the real library, so it is never really
// missing).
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
