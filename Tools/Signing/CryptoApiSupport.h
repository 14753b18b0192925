// What the two CryptoAPI files of the Windows build share: handles released
// on every way out, and the digest's input fed to a hash object.
#pragma once

#include "Signing.h"

#include <windows.h>
#include <wincrypt.h>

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

// The archive from its header to its end, "(signature)" counted as zeros,
// read a piece at a time (ReadSignedRange).
inline bool HashSignedRange(HCRYPTHASH hash, HostReader& host, const SignatureLocation& where) {
    return ReadSignedRange(host, where, [hash](const uint8_t* data, size_t size) {
        return CryptHashData(hash, data, (DWORD)size, 0) != 0;
    });
}

}  // namespace kxa::cryptoapi
