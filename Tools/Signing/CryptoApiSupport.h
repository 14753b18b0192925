// What the two CryptoAPI files of the Windows build share: handles released
// on every way out, and the digest's input fed to a hash object.
#pragma once

#include "Signing.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

namespace kxa::cryptoapi {

struct Crypto {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    Crypto() = default;
    Crypto(const Crypto&) = delete;
    Crypto& operator=(const Crypto&) = delete;
    ~Crypto() {
        if (hash) CryptDestroyHash(hash);
        if (key) CryptDestroyKey(key);
        if (provider) CryptReleaseContext(provider, 0);
    }
    // The default RSA provider without a key container: keys live only as
    // long as their handles, and nothing is left behind.
    bool Acquire() { return CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT); }
};

// The archive from its header to its end, "(signature)" counted as zeros.
inline bool HashSignedRange(HCRYPTHASH hash, std::span<const uint8_t> host, const SignatureLocation& where) {
    static const uint8_t zeros[4096] = {};
    uint64_t fileEnd = where.fileOffset + where.fileSize;
    bool hashed =
        CryptHashData(hash, host.data() + where.archiveOffset, (DWORD)(where.fileOffset - where.archiveOffset), 0);
    for (uint64_t left = where.fileSize; hashed && left;) {
        DWORD n = (DWORD)std::min<uint64_t>(left, sizeof zeros);
        hashed = CryptHashData(hash, zeros, n, 0);
        left -= n;
    }
    if (hashed && fileEnd < where.archiveEnd)
        hashed = CryptHashData(hash, host.data() + fileEnd, (DWORD)(where.archiveEnd - fileEnd), 0);
    return hashed;
}

}  // namespace kxa::cryptoapi
