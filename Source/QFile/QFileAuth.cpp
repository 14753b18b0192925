// The signature check of an archive: an RSA signature over the MD5 digest of
// the archive's bytes, stored in the archive as the file "(signature)" and
// checked with the platform's CryptoAPI against a public key that the program
// carries as a resource.
//
// "(signature)" is stored neither compressed nor enciphered:
//   0  u32  key index: which built-in key signed the archive (only 0 exists)
//   4  u32  reserved, not read
//   8  ...  the signature as CryptVerifySignatureA takes it: PKCS #1 v1.5 over
//           the MD5 digest with its DigestInfo, least significant byte first,
//           as long as the key's modulus (64 bytes for a 512-bit key)
// The digest covers the host file from the archive header (archiveOffset) up
// to archiveOffset + archiveSize, with the bytes of "(signature)" counted as
// zeros. What lies before the header (the executable an archive is appended
// to) or after the archive's end is not covered.
//
// The key is a CryptoAPI PUBLICKEYBLOB in the resource "CORVANEKEY" of type 256
// of the program's own module: BLOBHEADER (PUBLICKEYBLOB, version 2,
// CALG_RSA_SIGN), RSAPUBKEY ("RSA1", modulus bits, public exponent), then the
// modulus, least significant byte first. Any modulus size the provider takes
// will do; the blob says which.
//
// The check takes no file-system lock: it reads the archive's tables and maps
// its host file while other threads may use the file system. The caller keeps
// the archive open until it returns. Checks themselves run one at a time.
//
// The host file is read through a read-only mapping of its own, never through
// the archive's handle, whose file pointer belongs to the readers under the
// archive's I/O lock. The mapping is seen through one bounded view at a time
// (g_qfileAuthViewBytes of signed bytes each), so a host file of any size the
// format allows is checked in a few MB of address space.
#include "QFile/QFileAuthInternal.h"

const QFILEAUTHNAMES g_qfileAuthDefaultNames = {
    "advapi32.dll",
    {"CryptAcquireContextA", "CryptCreateHash", "CryptDestroyHash", "CryptDestroyKey", "CryptHashData",
     "CryptImportKey", "CryptReleaseContext", "CryptSignHashA", "CryptVerifySignatureA"},
    "CORVANEKEY",
};
const QFILEAUTHNAMES* g_qfileAuthNames = &g_qfileAuthDefaultNames;
uint32_t g_qfileAuthViewBytes = kQFileAuthViewBytes;

namespace {

const char kProvider[] = "Microsoft Base Cryptographic Provider v1.0";
// Every check acquires this key container, creating it when it is not there,
// and deletes it again at its end.
const char kContainer[] = "Isprltb_Almsih";
const char kKeyResourceType[] = "#256";

// Key index and reserved word in front of the signature.
constexpr uint32_t kSignatureHeaderBytes = 8;
// An RSA signature is as long as its key's modulus, and the CryptoAPI's RSA
// providers take moduli of at most 16384 bits: a longer signature matches no
// key, so it is refused without being mapped (a forged size could ask for a
// view larger than the address space).
constexpr uint32_t kLongestSignatureBytes = 16384 / 8;
// The zeros that stand for the signature file are hashed from a block of at
// most this size, so a forged size cannot ask for an allocation of gigabytes.
constexpr uint32_t kZeroBlockBytes = 65536;

// The key table: the code a matching signature of each key index gives. Key
// index 0 is the key in the resource g_qfileAuthNames->keyResource.
const uint32_t kKeyCodes[] = {QFILE_AUTH_VALID};
constexpr uint32_t kKeyCount = sizeof kKeyCodes / sizeof kKeyCodes[0];

// Checks run one at a time. They share the one key container, which each
// makes when it is missing and deletes at its end: two at once would fail to
// make it (it exists by then) or delete it under each other. This lock is the
// check's own; the file-system lock is not taken.
CRITICAL_SECTION g_authLock;
struct AuthLockState {
    AuthLockState() { InitializeCriticalSection(&g_authLock); }
    ~AuthLockState() { DeleteCriticalSection(&g_authLock); }
};
AuthLockState g_authLockState;

struct AuthLockGuard {
    AuthLockGuard() { EnterCriticalSection(&g_authLock); }
    ~AuthLockGuard() { LeaveCriticalSection(&g_authLock); }
    AuthLockGuard(const AuthLockGuard&) = delete;
    AuthLockGuard& operator=(const AuthLockGuard&) = delete;
};

using AcquireContextFn = decltype(&CryptAcquireContextA);
using CreateHashFn = decltype(&CryptCreateHash);
using DestroyHashFn = decltype(&CryptDestroyHash);
using DestroyKeyFn = decltype(&CryptDestroyKey);
using HashDataFn = decltype(&CryptHashData);
using ImportKeyFn = decltype(&CryptImportKey);
using ReleaseContextFn = decltype(&CryptReleaseContext);
using VerifySignatureFn = decltype(&CryptVerifySignatureA);

// What one check holds; step by step released by ReleaseCrypto.
struct CRYPTOSTATE {
    HMODULE library = nullptr;
    FARPROC procs[QFILEAUTH_PROC_COUNT] = {};
    bool haveProvider = false;
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    HANDLE mapping = nullptr;
    uint64_t fileSize = 0;          // of the host file when the check mapped it
    uint32_t granularity = 0;       // view offsets are multiples of this
    const uint8_t* view = nullptr;  // the one view mapped at a time, or null

    template <typename Fn>
    Fn Entry(QFileAuthProc which) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(procs[which]));
    }
};

uint32_t LoadU32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The library, its nine entry points (the signing one is never called, but a
// library without it is not the one the check was written for) and the
// provider context on the fixed key container.
bool LoadCrypto(CRYPTOSTATE& s) {
    const QFILEAUTHNAMES* names = g_qfileAuthNames;
    s.library = LoadLibraryA(names->library);
    if (!s.library) return false;
    for (int i = 0; i < QFILEAUTH_PROC_COUNT; ++i) {
        s.procs[i] = GetProcAddress(s.library, names->procs[i]);
        if (!s.procs[i]) return false;
    }
    AcquireContextFn acquire = s.Entry<AcquireContextFn>(QFILEAUTH_ACQUIRE_CONTEXT);
    HCRYPTPROV provider = 0;
    if (!acquire(&provider, kContainer, kProvider, PROV_RSA_FULL, 0) &&
        !acquire(&provider, kContainer, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET))
        return false;
    s.provider = provider;
    s.haveProvider = true;
    return true;
}

// The mapping object covers the whole file but takes no address space; only
// the views do.
bool MapHostFile(ARCHIVEREC* archive, CRYPTOSTATE& s) {
    DWORD high = 0;
    SetLastError(NO_ERROR);
    DWORD low = GetFileSize(archive->fileHandle, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    s.fileSize = ((uint64_t)high << 32) | low;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    s.granularity = system.dwAllocationGranularity ? system.dwAllocationGranularity : 1;
    s.mapping = CreateFileMappingA(archive->fileHandle, nullptr, SEC_COMMIT | PAGE_READONLY, 0, 0, nullptr);
    return s.mapping != nullptr;
}

void UnmapView(CRYPTOSTATE& s) {
    if (s.view) UnmapViewOfFile(s.view);
    s.view = nullptr;
}

// The host-file bytes [position, position + length), which lie inside the
// file, through a view that replaces the one before: it starts on the
// allocation granularity at or below position. Null when it cannot be mapped.
const uint8_t* ViewOf(CRYPTOSTATE& s, uint64_t position, uint32_t length) {
    UnmapView(s);
    uint64_t base = position - position % s.granularity;
    uint64_t bytes = position + length - base;
    s.view = static_cast<const uint8_t*>(
        MapViewOfFile(s.mapping, FILE_MAP_READ, (DWORD)(base >> 32), (DWORD)base, (SIZE_T)bytes));
    return s.view ? s.view + (position - base) : nullptr;
}

// Hashes the host-file bytes [from, to), at most g_qfileAuthViewBytes of them
// through each view; a view's bytes end on a multiple of that size, so the
// views of the two pieces around the signature file fall on one grid.
bool HashHostRange(CRYPTOSTATE& s, uint64_t from, uint64_t to) {
    HashDataFn hashData = s.Entry<HashDataFn>(QFILEAUTH_HASH_DATA);
    const uint64_t step = g_qfileAuthViewBytes ? g_qfileAuthViewBytes : kQFileAuthViewBytes;
    for (uint64_t at = from; at < to;) {
        uint64_t end = at - at % step + step;
        if (end > to) end = to;
        const uint8_t* bytes = ViewOf(s, at, (uint32_t)(end - at));
        if (!bytes || !hashData(s.hash, bytes, (DWORD)(end - at), 0)) return false;
        at = end;
    }
    UnmapView(s);
    return true;
}

// The format's conditions on the signature file, and (beyond them) that the
// file and the signed range lie inside the host file, with the file at or
// after the header, so that every byte the check reads is inside the view.
bool SignatureFileUsable(const ARCHIVEREC* archive, const KXABLOCK& block, uint64_t fileSize) {
    if ((block.flags & KXA_BLOCK_NOT_RAW) || block.fileSize <= kSignatureHeaderBytes || block.offset == 0) return false;
    uint64_t start = block.offset;
    uint64_t end = start + block.fileSize;
    uint64_t archiveEnd = (uint64_t)archive->archiveOffset + archive->header->archiveSize;
    return start >= archive->archiveOffset && end <= fileSize && archiveEnd <= fileSize;
}

bool ImportKey(uint32_t keyIndex, CRYPTOSTATE& s) {
    (void)keyIndex;  // one key: index 0
    HMODULE self = GetModuleHandleA(nullptr);
    HRSRC resource = FindResourceA(self, g_qfileAuthNames->keyResource, kKeyResourceType);
    if (!resource) return false;
    HGLOBAL loaded = LoadResource(self, resource);
    const BYTE* blob = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    DWORD size = SizeofResource(self, resource);
    HCRYPTKEY key = 0;
    bool imported = blob && size && s.Entry<ImportKeyFn>(QFILEAUTH_IMPORT_KEY)(s.provider, blob, size, 0, 0, &key);
    if (loaded) FreeResource(loaded);
    if (imported) s.key = key;
    return imported;
}

bool HashZeros(CRYPTOSTATE& s, uint32_t count) {
    uint32_t blockBytes = count < kZeroBlockBytes ? count : kZeroBlockBytes;
    void* zeros = QMemAlloc(blockBytes, "QFile", __LINE__, QMEM_ZEROINIT);
    HashDataFn hashData = s.Entry<HashDataFn>(QFILEAUTH_HASH_DATA);
    bool hashed = true;
    for (uint32_t left = count; hashed && left;) {
        uint32_t n = left < blockBytes ? left : blockBytes;
        hashed = hashData(s.hash, static_cast<const BYTE*>(zeros), n, 0) != FALSE;
        left -= n;
    }
    QMemFree(zeros, "QFile", __LINE__, 0);
    return hashed;
}

// Steps of the check after the "(signature)" file has been found. Returns
// the result code; *valid tells whether the signature matched.
uint32_t CheckSignature(ARCHIVEREC* archive, CRYPTOSTATE& s, bool* valid) {
    if (!LoadCrypto(s) || !MapHostFile(archive, s)) return QFILE_AUTH_NOT_CHECKED;

    int32_t index = FindHashEntry(archive, KXA_SIGNATURE_NAME);
    if (index < 0) return QFILE_AUTH_NO_SIGNATURE;
    const KXABLOCK& block = archive->blockTable[archive->hashTable[index].blockIndex];
    if (!SignatureFileUsable(archive, block, s.fileSize)) return QFILE_AUTH_BAD_SIGNATURE;

    const uint8_t* keyIndexBytes = ViewOf(s, block.offset, 4);
    if (!keyIndexBytes) return QFILE_AUTH_NOT_CHECKED;
    uint32_t keyIndex = LoadU32(keyIndexBytes);
    UnmapView(s);
    if (keyIndex >= kKeyCount) return QFILE_AUTH_UNKNOWN_KEY;
    if (!ImportKey(keyIndex, s)) return QFILE_AUTH_NOT_CHECKED;

    HCRYPTHASH hash = 0;
    if (!s.Entry<CreateHashFn>(QFILEAUTH_CREATE_HASH)(s.provider, CALG_MD5, 0, 0, &hash)) return QFILE_AUTH_NOT_CHECKED;
    s.hash = hash;

    // Three pieces: the archive up to the signature file, the signature file
    // as zeros, the rest of the archive (none when the file ends it).
    uint64_t signatureEnd = (uint64_t)block.offset + block.fileSize;
    uint64_t archiveEnd = (uint64_t)archive->archiveOffset + archive->header->archiveSize;
    if (!HashHostRange(s, archive->archiveOffset, block.offset) || !HashZeros(s, block.fileSize) ||
        !HashHostRange(s, signatureEnd, archiveEnd))
        return QFILE_AUTH_NOT_CHECKED;

    uint32_t signatureBytes = block.fileSize - kSignatureHeaderBytes;
    if (signatureBytes > kLongestSignatureBytes) return QFILE_AUTH_BAD_SIGNATURE;
    const uint8_t* signature = ViewOf(s, (uint64_t)block.offset + kSignatureHeaderBytes, signatureBytes);
    if (!signature) return QFILE_AUTH_NOT_CHECKED;
    if (!s.Entry<VerifySignatureFn>(QFILEAUTH_VERIFY_SIGNATURE)(s.hash, signature, signatureBytes, s.key, nullptr, 0))
        return QFILE_AUTH_BAD_SIGNATURE;
    *valid = true;
    return kKeyCodes[keyIndex];
}

// Releases whatever the check took, in this order: hash, key, view, mapping,
// provider context and its key container, library.
void ReleaseCrypto(CRYPTOSTATE& s) {
    if (s.hash) s.Entry<DestroyHashFn>(QFILEAUTH_DESTROY_HASH)(s.hash);
    if (s.key) s.Entry<DestroyKeyFn>(QFILEAUTH_DESTROY_KEY)(s.key);
    UnmapView(s);
    if (s.mapping) CloseHandle(s.mapping);
    if (s.haveProvider) {
        s.Entry<ReleaseContextFn>(QFILEAUTH_RELEASE_CONTEXT)(s.provider, 0);
        HCRYPTPROV deleted = 0;
        s.Entry<AcquireContextFn>(QFILEAUTH_ACQUIRE_CONTEXT)(&deleted, kContainer, kProvider, PROV_RSA_FULL,
                                                             CRYPT_DELETEKEYSET);
    }
    if (s.library) FreeLibrary(s.library);
}

}  // namespace

int QFileAuthenticateArchive(HQARCHIVE archive, uint32_t* resultCode) {
    if (resultCode) *resultCode = QFILE_AUTH_NOT_CHECKED;
    if (!archive) {
        QErrSetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    uint32_t code = QFILE_AUTH_NO_SIGNATURE;
    bool valid = false;
    if (FindHashEntry(archive, KXA_SIGNATURE_NAME) >= 0) {
        AuthLockGuard lock;
        CRYPTOSTATE state;
        code = CheckSignature(archive, state, &valid);
        ReleaseCrypto(state);
    }
    if (!valid) QErrSetLastError(ERROR_NOT_AUTHENTICATED);
    if (resultCode) *resultCode = code;
    return valid ? 1 : 0;
}
