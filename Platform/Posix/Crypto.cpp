// The built-in "advapi32.dll" module of the POSIX layer: the CryptoAPI calls
// that check a signature, over OpenSSL's libcrypto.
//
// Contexts, keys and hashes are objects in one process-wide table under handle
// values that are never given out twice, so a stale or made-up handle is
// refused (NTE_BAD_UID, NTE_BAD_KEY, NTE_BAD_HASH) instead of being followed.
// Keys and hashes keep their context alive. Key containers are names only.
#include "Posix/OpenSslRsa.h"
#include "Posix/Win32Crypto.h"
#include "Posix/Crypto.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Modules.h"
#include "Posix/Modules.h"
#include "Posix/Win32System.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The RSA modulus sizes the Windows RSA providers take for signature keys.
constexpr DWORD kMinModulusBits = 384;
constexpr DWORD kMaxModulusBits = 16384;

// Any bit outside this set makes CryptAcquireContextA fail with NTE_BAD_FLAGS. CRYPT_SILENT and
// CRYPT_DEFAULT_CONTAINER_OPTIONAL are accepted but change nothing.
constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                                CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;
// These are accepted and then ignored, since an import takes public keys only.
constexpr DWORD kImportFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED | CRYPT_NO_SALT | CRYPT_OAEP;

// The provider names of type PROV_RSA_FULL that this layer answers to.
const char* const kProviderNames[] = {MS_DEF_PROV_A, MS_ENHANCED_PROV_A, MS_STRONG_PROV_A};

struct Provider {
    bool verifyOnly;  // CRYPT_VERIFYCONTEXT: no container
};

// Owns `pkey`. Calls hold the object through a shared_ptr, so a verification under way keeps its
// key even if another thread destroys the handle.
struct Key {
    std::shared_ptr<Provider> provider;
    EVP_PKEY* pkey = nullptr;
    // A signature must have exactly this length: 256 bytes for a 2048-bit key.
    DWORD modulusBytes = 0;
    // EVP_PKEY_free accepts null, so a key whose import failed needs no special case.
    ~Key() { EVP_PKEY_free(pkey); }
};

// Data runs into `ctx` until the first verification sets `finished`; from then on only `digest`
// counts and CryptHashData refuses more.
struct Hash {
    std::shared_ptr<Provider> provider;
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int digestLength = 0;
    ~Hash() { EVP_MD_CTX_free(ctx); }
};

// `lock` guards the counter, the tables and the container names, but not the objects behind the
// shared_ptrs: those are used after it is released.
struct State {
    std::mutex lock;
    // One counter serves all three tables, so a key's handle never matches a hash's. Handles run
    // 0x10000, 0x10008, 0x10010 and so on, which leaves 0 free to mean none.
    ULONG_PTR nextHandle = 0x10000;
    std::map<ULONG_PTR, std::shared_ptr<Provider>> providers;
    std::map<ULONG_PTR, std::shared_ptr<Key>> keys;
    std::map<ULONG_PTR, std::shared_ptr<Hash>> hashes;
    std::set<std::pair<bool, std::string>> containers;  // (machine set, lower-case name)
};

State& TheState() {
    static State* state = new State;  // leaked: calls may come during static destruction
    return *state;
}

// The caller must hold `state.lock`. Locking here as well would deadlock, because std::mutex is
// not recursive.
template <class T>
ULONG_PTR AddHandle(std::map<ULONG_PTR, std::shared_ptr<T>>& table, std::shared_ptr<T> object) {
    State& state = TheState();
    ULONG_PTR handle = state.nextHandle;
    state.nextHandle += 8;
    table.emplace(handle, std::move(object));
    return handle;
}

// Call with the lock held. The returned copy of the shared_ptr keeps the object alive after the
// lock is left; an unknown handle gives null.
template <class T>
std::shared_ptr<T> Find(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR handle) {
    auto it = table.find(handle);
    return it == table.end() ? nullptr : it->second;
}

// Also empties OpenSSL's error queue for this thread, so that a failure here is not found there by
// a later, unrelated OpenSSL call.
BOOL Fail(DWORD code) {
    ERR_clear_error();
    SetLastError(code);
    return FALSE;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (AsciiLower(*a) != AsciiLower(*b)) return false;
    // At least one text has ended here, so they are equal only if both have: "abc" against "abcd"
    // compares NUL with 'd' and fails.
    return *a == *b;
}

// The default container is named after the user, as on Windows.
std::string ContainerKey(LPCSTR container) {
    std::string name;
    if (container && container[0]) {
        name = container;
    } else {
        char user[256];
        DWORD size = sizeof user;
        name = GetUserNameA(user, &size) ? user : "default";
    }
    // Container names therefore match without regard to ASCII case: "Game" and "GAME" are one
    // container.
    for (char& c : name) c = AsciiLower(c);
    return name;
}

// Reads least significant byte first, one byte at a time, so neither the host's byte order nor the
// alignment of `p` matters: 00 08 00 00 gives 0x800, or 2048.
DWORD Load32(const BYTE* p) { return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24); }

}  // namespace

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                          DWORD flags) {
    if (!provider) return Fail(ERROR_INVALID_PARAMETER);
    *provider = 0;
    if (flags & ~kAcquireFlags) return Fail(NTE_BAD_FLAGS);
    if (providerName) {
        bool known = false;
        for (const char* name : kProviderNames) known = known || EqualNoCase(providerName, name);
        if (!known) return Fail(NTE_KEYSET_NOT_DEF);
        if (providerType != PROV_RSA_FULL) return Fail(NTE_PROV_TYPE_NO_MATCH);
    } else if (providerType != PROV_RSA_FULL) {
        return Fail(NTE_PROV_TYPE_NOT_DEF);
    }

    const DWORD action = flags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
    State& state = TheState();
    // Held to the end, so that looking a container name up and adding or removing it are one step
    // for other threads.
    std::lock_guard<std::mutex> guard(state.lock);
    // CRYPT_VERIFYCONTEXT is a value of several bits, so the whole value is compared; a plain `&`
    // test would also take a part of it.
    if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        if (action != CRYPT_VERIFYCONTEXT || (container && container[0])) return Fail(NTE_BAD_FLAGS);
        *provider = AddHandle(state.providers, std::make_shared<Provider>(Provider{true}));
        return TRUE;
    }
    if ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET)) return Fail(NTE_BAD_FLAGS);

    // The machine flag is part of the key: the same name may exist once for the machine and once
    // for the user.
    std::pair<bool, std::string> name((flags & CRYPT_MACHINE_KEYSET) != 0, ContainerKey(container));
    const bool exists = state.containers.count(name) != 0;
    // Deleting opens no context: the call succeeds and `*provider` stays 0, so there is nothing to
    // release.
    if (flags & CRYPT_DELETEKEYSET) {
        if (!exists) return Fail(NTE_BAD_KEYSET);
        state.containers.erase(name);
        return TRUE;
    }
    // Creating only records the name; no key pair is made. Without this flag the container must
    // already have been created in this process.
    if (flags & CRYPT_NEWKEYSET) {
        if (exists) return Fail(NTE_EXISTS);
        state.containers.insert(name);
    } else if (!exists) {
        return Fail(NTE_BAD_KEYSET);
    }
    *provider = AddHandle(state.providers, std::make_shared<Provider>(Provider{false}));
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.providers.erase(provider)) return Fail(NTE_BAD_UID);
    // Checked after the erase, so a call with nonzero flags reports failure although the handle is
    // already gone.
    if (flags) return Fail(NTE_BAD_FLAGS);
    return TRUE;
}

// The lock is taken twice, for finding the context and for storing the key, and the blob is parsed
// between the two without it. A context released meanwhile lives on through `context`.
BOOL CryptImportKey(HCRYPTPROV provider, const BYTE* data, DWORD dataLength, HCRYPTKEY, DWORD flags, HCRYPTKEY* key) {
    if (key) *key = 0;
    if (!data || !key) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Provider> context;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        context = Find(state.providers, provider);
    }
    if (!context) return Fail(NTE_BAD_UID);
    if (flags & ~kImportFlags) return Fail(NTE_BAD_FLAGS);

    // BLOBHEADER (8 bytes), RSAPUBKEY (12 bytes), modulus.
    if (dataLength < 8) return Fail(NTE_BAD_DATA);
    if (data[0] != PUBLICKEYBLOB) return Fail(NTE_BAD_TYPE);
    if (data[1] != CUR_BLOB_VERSION) return Fail(NTE_BAD_VER);
    const ALG_ID algorithm = Load32(data + 4);
    if (algorithm != CALG_RSA_SIGN && algorithm != CALG_RSA_KEYX) return Fail(NTE_BAD_ALGID);
    // The length test comes first, so that the fields from byte 8 on are read only when all 20
    // header bytes are there.
    if (dataLength < 20 || Load32(data + 8) != RSA1_MAGIC) return Fail(NTE_BAD_DATA);
    const DWORD bits = Load32(data + 12);
    const DWORD exponent = Load32(data + 16);
    // Whole bytes only: 2048 passes, while 1028 leaves a remainder of 4 and is refused.
    if (bits < kMinModulusBits || bits > kMaxModulusBits || bits % 8) return Fail(NTE_BAD_DATA);
    const DWORD modulusBytes = bits / 8;
    // `dataLength` is at least 20 here, so the subtraction cannot wrap. A 2048-bit key needs 20 +
    // 256 = 276 bytes; bytes after the modulus are ignored.
    if (dataLength - 20 < modulusBytes) return Fail(NTE_BAD_DATA);

    auto object = std::make_shared<Key>();
    object->provider = context;
    object->modulusBytes = modulusBytes;
    object->pkey = posix_openssl::RsaPublicKey(data + 20, modulusBytes, exponent);
    if (!object->pkey) return Fail(NTE_BAD_DATA);

    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    *key = AddHandle(state.keys, std::move(object));
    return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
    // Locals are destroyed in reverse order, so this must stay declared above `guard`.
    std::shared_ptr<Key> object;  // freed after the lock is left
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.keys.find(key);
    if (it == state.keys.end()) return Fail(NTE_BAD_KEY);
    object = std::move(it->second);
    state.keys.erase(it);
    return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    if (hash) *hash = 0;
    if (!hash) return Fail(ERROR_INVALID_PARAMETER);
    std::shared_ptr<Provider> context;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        context = Find(state.providers, provider);
        // A key handle only has to exist; it does not enter the digest. With an unknown context
        // this test is skipped and NTE_BAD_UID is reported below.
        if (context && key && !Find(state.keys, key)) return Fail(NTE_BAD_KEY);
    }
    if (!context) return Fail(NTE_BAD_UID);
    if (flags) return Fail(NTE_BAD_FLAGS);
    const EVP_MD* md = algorithm == CALG_MD5 ? EVP_md5() : algorithm == CALG_SHA1 ? EVP_sha1() : nullptr;
    if (!md) return Fail(NTE_BAD_ALGID);

    auto object = std::make_shared<Hash>();
    object->provider = context;
    object->md = md;
    object->ctx = EVP_MD_CTX_new();
    // On failure `object` goes out of scope and its destructor frees the context, null or not.
    if (!object->ctx || EVP_DigestInit_ex(object->ctx, md, nullptr) != 1) return Fail(ERROR_NOT_ENOUGH_MEMORY);

    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    *hash = AddHandle(state.hashes, std::move(object));
    return TRUE;
}

// May be called repeatedly: "ab" and then "c" gives the digest of "abc". The digest is updated
// outside the lock, so one hash must not be fed by two threads at once.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD dataLength, DWORD flags) {
    std::shared_ptr<Hash> object;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        object = Find(state.hashes, hash);
    }
    if (!object) return Fail(NTE_BAD_HASH);
    if (flags & ~CRYPT_USERDATA) return Fail(NTE_BAD_FLAGS);
    if (object->finished) return Fail(NTE_BAD_HASH_STATE);
    if (!data && dataLength) return Fail(ERROR_INVALID_PARAMETER);
    if (dataLength && EVP_DigestUpdate(object->ctx, data, dataLength) != 1) return Fail(NTE_BAD_HASH_STATE);
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
    // Above `guard` for the same reason as in CryptDestroyKey.
    std::shared_ptr<Hash> object;
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.hashes.find(hash);
    if (it == state.hashes.end()) return Fail(NTE_BAD_HASH);
    object = std::move(it->second);
    state.hashes.erase(it);
    return TRUE;
}

BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD signatureLength, HCRYPTKEY publicKey,
                           LPCSTR description, DWORD flags) {
    std::shared_ptr<Hash> hashObject;
    std::shared_ptr<Key> keyObject;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        hashObject = Find(state.hashes, hash);
        keyObject = Find(state.keys, publicKey);
    }
    if (!hashObject) return Fail(NTE_BAD_HASH);
    if (!keyObject) return Fail(NTE_BAD_KEY);
    if (flags & ~CRYPT_NOHASHOID) return Fail(NTE_BAD_FLAGS);
    if (!signature || description) return Fail(ERROR_INVALID_PARAMETER);

    // Verifying finishes the hash; later verifications use the same digest.
    if (!hashObject->finished) {
        if (EVP_DigestFinal_ex(hashObject->ctx, hashObject->digest, &hashObject->digestLength) != 1)
            return Fail(NTE_BAD_HASH_STATE);
        hashObject->finished = true;
    }
    // Tested after the digest is finished, so even a signature of the wrong length closes the hash
    // to further data.
    if (signatureLength != keyObject->modulusBytes) return Fail(NTE_BAD_SIGNATURE);

    // CryptoAPI stores the signature least significant byte first; PKCS #1
    // has it most significant byte first.
    std::vector<unsigned char> bigEndian(signature, signature + signatureLength);
    // Reverses in place: 01 02 03 becomes 03 02 01. The size is never 0, as imported keys have at
    // least 48 modulus bytes, so `size() - 1` does not wrap.
    for (size_t i = 0, j = bigEndian.size() - 1; i < j; ++i, --j) std::swap(bigEndian[i], bigEndian[j]);

    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keyObject->pkey, nullptr);
    // The steps stop at the first that fails. Each is compared with 1 because OpenSSL may return
    // negative values for errors, which would count as true. With CRYPT_NOHASHOID no digest type
    // is set, and the padded block must then hold the bare digest without its algorithm
    // identifier.
    bool valid =
        ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
        ((flags & CRYPT_NOHASHOID) || EVP_PKEY_CTX_set_signature_md(ctx, hashObject->md) == 1) &&
        EVP_PKEY_verify(ctx, bigEndian.data(), bigEndian.size(), hashObject->digest, hashObject->digestLength) == 1;
    EVP_PKEY_CTX_free(ctx);
    // A failed set-up step is reported like a mismatch, so the caller sees one code for both.
    if (!valid) return Fail(NTE_BAD_SIGNATURE);
    return TRUE;
}

// No private key is ever held, so even a well-formed call ends in NTE_NO_KEY, with
// `*signatureLength` left unwritten.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR, DWORD flags, BYTE*, DWORD* signatureLength) {
    std::shared_ptr<Hash> object;
    {
        State& state = TheState();
        std::lock_guard<std::mutex> guard(state.lock);
        object = Find(state.hashes, hash);
    }
    if (!object) return Fail(NTE_BAD_HASH);
    if (!signatureLength) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~CRYPT_NOHASHOID) return Fail(NTE_BAD_FLAGS);
    if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return Fail(NTE_BAD_ALGID);
    return Fail(NTE_NO_KEY);
}

// Counts handles, not objects: a released context that a key still shares is no longer included.
DWORD PosixCryptoHandleCount(void) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return (DWORD)(state.providers.size() + state.keys.size() + state.hashes.size());
}

namespace {
// The nine entry points the signature check looks up, in its order.
const PosixProc kAdvapi32Procs[] = {
    POSIX_PROC("CryptAcquireContextA", CryptAcquireContextA),
    POSIX_PROC("CryptCreateHash", CryptCreateHash),
    POSIX_PROC("CryptDestroyHash", CryptDestroyHash),
    POSIX_PROC("CryptDestroyKey", CryptDestroyKey),
    POSIX_PROC("CryptHashData", CryptHashData),
    POSIX_PROC("CryptImportKey", CryptImportKey),
    POSIX_PROC("CryptReleaseContext", CryptReleaseContext),
    POSIX_PROC("CryptSignHashA", CryptSignHashA),
    POSIX_PROC("CryptVerifySignatureA", CryptVerifySignatureA),
};
}  // namespace

// The entry count is derived from the table, so a new entry needs no change here.
const PosixBuiltinModule g_posixAdvapi32Module = {"advapi32.dll", kAdvapi32Procs,
                                                  sizeof kAdvapi32Procs / sizeof kAdvapi32Procs[0]};
