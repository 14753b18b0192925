// kxa verify --key on Windows: the library's signature check, made over
// CryptoAPI with the key blob given instead of the program's own resource.
#include "Signing.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>

namespace kxa {

namespace {

uint32_t Fail(std::string* detail, uint32_t code, const std::string& message) {
    if (detail) *detail = message;
    return code;
}

// Releases what CryptoAPI handed out, on every way out.
struct Crypto {
    HCRYPTPROV provider = 0;
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    ~Crypto() {
        if (hash) CryptDestroyHash(hash);
        if (key) CryptDestroyKey(key);
        if (provider) CryptReleaseContext(provider, 0);
    }
};

}  // namespace

uint32_t VerifyArchiveWithBlob(HostReader& host, std::span<const uint8_t> blob, std::string* detail) {
    SignatureLocation where;
    uint32_t code = kAuthNotChecked;
    if (!LocateSignature(host, where, &code, detail)) return code;
    Bytes file(where.fileSize);
    if (!host.ReadAt(where.fileOffset, file.data(), file.size()))
        return Fail(detail, kAuthNotChecked, "the archive cannot be read");
    uint32_t index;
    std::memcpy(&index, file.data(), 4);
    if (index != 0) return Fail(detail, kAuthUnknownKey, "the signature names key index " + std::to_string(index));

    Crypto c;
    if (!CryptAcquireContextA(&c.provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return Fail(detail, kAuthNotChecked, "the cryptographic service is not available");
    if (!CryptImportKey(c.provider, blob.data(), (DWORD)blob.size(), 0, 0, &c.key))
        return Fail(detail, kAuthNotChecked, "not a public key blob");
    if (!CryptCreateHash(c.provider, CALG_MD5, 0, 0, &c.hash))
        return Fail(detail, kAuthNotChecked, "MD5 is not available");
    bool hashed = ReadSignedRange(host, where, [&](const uint8_t* data, size_t size) {
        return CryptHashData(c.hash, data, (DWORD)size, 0) != 0;
    });
    if (!hashed) return Fail(detail, kAuthNotChecked, "the archive could not be hashed");
    if (!CryptVerifySignatureA(c.hash, file.data() + kSignatureHeaderBytes, where.fileSize - kSignatureHeaderBytes,
                               c.key, nullptr, 0))
        return Fail(detail, kAuthBadSignature, "the signature does not match the archive");
    return kAuthValid;
}

}  // namespace kxa
