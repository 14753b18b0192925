// kxa verify --key on Windows: the library's signature check, made over
// CryptoAPI with the key blob given instead of the program's own resource.
#include "CryptoApiSupport.h"

#include <cstring>

namespace kxa {

namespace {

// Stores the reason when the caller wants one and hands the code back, so a failing step can
// report and return in one statement.
uint32_t Fail(std::string* detail, uint32_t code, const std::string& message) {
    if (detail) *detail = message;
    return code;
}

using cryptoapi::Crypto;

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
    if (!c.Acquire()) return Fail(detail, kAuthNotChecked, "the cryptographic service is not available");
    if (!CryptImportKey(c.provider, blob.data(), (DWORD)blob.size(), 0, 0, &c.key))
        return Fail(detail, kAuthNotChecked, "not a public key blob");
    if (!CryptCreateHash(c.provider, CALG_MD5, 0, 0, &c.hash))
        return Fail(detail, kAuthNotChecked, "MD5 is not available");
    if (!cryptoapi::HashSignedRange(c.hash, host, where))
        return Fail(detail, kAuthNotChecked, "the archive could not be hashed");
    if (!CryptVerifySignatureA(c.hash, file.data() + kSignatureHeaderBytes, where.fileSize - kSignatureHeaderBytes,
                               c.key, nullptr, 0))
        return Fail(detail, kAuthBadSignature, "the signature does not match the archive");
    return kAuthValid;
}

}  // namespace kxa
