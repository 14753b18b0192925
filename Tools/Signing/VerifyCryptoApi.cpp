// kxa verify --key on Windows: the library's signature check, made over
// CryptoAPI with the key blob given instead of the program's own resource.
#include "CryptoApiSupport.h"

#include <cstring>

namespace kxa {

namespace {

uint32_t Fail(std::string* detail, uint32_t code, const std::string& message) {
    if (detail) *detail = message;
    return code;
}

using cryptoapi::Crypto;

}  // namespace

uint32_t VerifyArchiveWithBlob(std::span<const uint8_t> host, std::span<const uint8_t> blob, std::string* detail) {
    SignatureLocation where;
    uint32_t code = kAuthNotChecked;
    if (!LocateSignature(host, where, &code, detail)) return code;
    uint32_t index;
    std::memcpy(&index, host.data() + where.fileOffset, 4);
    if (index != 0) return Fail(detail, kAuthUnknownKey, "the signature names key index " + std::to_string(index));

    Crypto c;
    if (!c.Acquire()) return Fail(detail, kAuthNotChecked, "the cryptographic service is not available");
    if (!CryptImportKey(c.provider, blob.data(), (DWORD)blob.size(), 0, 0, &c.key))
        return Fail(detail, kAuthNotChecked, "not a public key blob");
    if (!CryptCreateHash(c.provider, CALG_MD5, 0, 0, &c.hash))
        return Fail(detail, kAuthNotChecked, "MD5 is not available");
    if (!cryptoapi::HashSignedRange(c.hash, host, where))
        return Fail(detail, kAuthNotChecked, "the archive could not be hashed");
    const uint8_t* signature = host.data() + where.fileOffset + kSignatureHeaderBytes;
    if (!CryptVerifySignatureA(c.hash, signature, where.fileSize - kSignatureHeaderBytes, c.key, nullptr, 0))
        return Fail(detail, kAuthBadSignature, "the signature does not match the archive");
    return kAuthValid;
}

}  // namespace kxa
