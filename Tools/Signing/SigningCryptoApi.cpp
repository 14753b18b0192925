// Archive signing over the CryptoAPI: the Windows build's backend, the same
// interface as the OpenSSL one (Signing.cpp). A key is kept as its CryptoAPI
// blob (PRIVATEKEYBLOB, or PUBLICKEYBLOB for a public key alone) and imported
// into a fresh verify-only context for each use, so nothing is left in a key
// container. The key file is the same PEM the OpenSSL side reads and writes
// (KeyFormats.h converts), so a key made on either target signs on both.
#include "CryptoApiSupport.h"
#include "KeyFormats.h"
#include "KxaCommands.h"

#include <sddl.h>

#include <cstring>

namespace kxa {

struct SigningKey::Impl {
    Bytes blob;
    bool hasPrivate = false;
    uint32_t bits = 0;
};

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
bool SigningKey::Valid() const { return impl_ && !impl_->blob.empty(); }
bool SigningKey::HasPrivate() const { return Valid() && impl_->hasPrivate; }
uint32_t SigningKey::Bits() const { return Valid() ? impl_->bits : 0; }
void SigningKey::Adopt(std::unique_ptr<Impl> impl) { impl_ = std::move(impl); }

namespace {

using cryptoapi::Crypto;
using cryptoapi::HashSignedRange;

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

std::string WithCode(const std::string& message) { return message + " (error " + std::to_string(GetLastError()) + ")"; }

void SetKey(SigningKey& key, Bytes blob, bool hasPrivate) {
    auto impl = std::make_unique<SigningKey::Impl>();
    std::memcpy(&impl->bits, blob.data() + 12, 4);
    impl->blob = std::move(blob);
    impl->hasPrivate = hasPrivate;
    key.Adopt(std::move(impl));
}

// An ACL that gives the current user alone access, for the private key file.
struct OwnerOnly {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    ~OwnerOnly() { LocalFree(descriptor); }
    bool Make() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
        alignas(8) BYTE buffer[256];
        DWORD length = 0;
        bool made = false;
        char* sid = nullptr;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) &&
            ConvertSidToStringSidA(((TOKEN_USER*)buffer)->User.Sid, &sid)) {
            // Protected (nothing inherited), full access for that user only.
            std::string sddl = std::string("D:P(A;;FA;;;") + sid + ")";
            made = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                        nullptr);
            LocalFree(sid);
        }
        CloseHandle(token);
        attributes.lpSecurityDescriptor = descriptor;
        return made;
    }
};

std::array<uint8_t, 16> FinishDigest(HCRYPTHASH hash) {
    std::array<uint8_t, 16> digest{};
    DWORD length = (DWORD)digest.size();
    if (!CryptGetHashParam(hash, HP_HASHVAL, digest.data(), &length, 0)) digest.fill(0);
    return digest;
}

}  // namespace

bool GenerateKey(uint32_t bits, SigningKey& key, std::string* error) {
    if (bits < kMinNewKeyBits || bits > kMaxKeyBits || bits % 16)
        return Fail(error, "key size " + std::to_string(bits) + ": 512 to 16384 bits, in steps of 16");
    Crypto c;
    DWORD length = 0;
    if (!c.Acquire() || !CryptGenKey(c.provider, AT_SIGNATURE, (bits << 16) | CRYPT_EXPORTABLE, &c.key) ||
        !CryptExportKey(c.key, 0, PRIVATEKEYBLOB, 0, nullptr, &length))
        return Fail(error, WithCode("cannot make an RSA key"));
    Bytes blob(length);
    if (!CryptExportKey(c.key, 0, PRIVATEKEYBLOB, 0, blob.data(), &length))
        return Fail(error, WithCode("cannot export the new key"));
    blob.resize(length);
    SetKey(key, std::move(blob), true);
    return true;
}

bool LoadPrivateKeyPem(const std::string& path, SigningKey& key, std::string* error) {
    Bytes bytes;
    std::string unread;
    if (!ReadBytes(path, bytes, &unread)) return Fail(error, "cannot read the key " + path);
    std::string pem(bytes.begin(), bytes.end());
    SecureZeroMemory(bytes.data(), bytes.size());
    Bytes blob;
    std::string why;
    bool converted = PrivateKeyBlobFromPem(pem, blob, &why);
    SecureZeroMemory(pem.data(), pem.size());
    if (!converted) return Fail(error, path + ": " + why);
    // The provider must take it: a key it cannot import is refused now, not
    // when the archive is signed.
    Crypto c;
    if (!c.Acquire() || !CryptImportKey(c.provider, blob.data(), (DWORD)blob.size(), 0, 0, &c.key))
        return Fail(error, WithCode(path + ": the cryptographic service does not take this key"));
    SetKey(key, std::move(blob), true);
    return true;
}

bool WritePrivateKeyPem(const SigningKey& key, const std::string& path, std::string* error) {
    if (!key.HasPrivate()) return Fail(error, "no private key to write");
    std::string pem;
    if (!PemFromPrivateKeyBlob(key.impl()->blob, pem, error)) return false;
    OwnerOnly access;
    if (!access.Make()) return Fail(error, WithCode("cannot make an owner-only access list for " + path));
    HANDLE file =
        CreateFileA(path.c_str(), GENERIC_WRITE, 0, &access.attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        SecureZeroMemory(pem.data(), pem.size());
        DWORD code = GetLastError();
        return Fail(error, code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS
                               ? path + " exists; a private key is never overwritten"
                               : WithCode("cannot create " + path));
    }
    DWORD written = 0;
    bool done = WriteFile(file, pem.data(), (DWORD)pem.size(), &written, nullptr) && written == pem.size() &&
                FlushFileBuffers(file);
    done = CloseHandle(file) && done;
    SecureZeroMemory(pem.data(), pem.size());
    if (!done) {
        DeleteFileA(path.c_str());
        return Fail(error, WithCode("cannot write " + path));
    }
    return true;
}

bool PublicKeyBlob(const SigningKey& key, Bytes& blob, std::string* error) {
    if (!key.Valid()) return Fail(error, "no key");
    if (!key.HasPrivate()) {
        blob = key.impl()->blob;
        return true;
    }
    return PublicBlobFromPrivateBlob(key.impl()->blob, blob, error);
}

bool LoadPublicKeyBlob(std::span<const uint8_t> blob, SigningKey& key, std::string* error) {
    Crypto c;
    if (blob.size() < kBlobHeaderBytes || blob[0] != kPublicKeyBlob) return Fail(error, "not a PUBLICKEYBLOB");
    if (!c.Acquire() || !CryptImportKey(c.provider, blob.data(), (DWORD)blob.size(), 0, 0, &c.key))
        return Fail(error, WithCode("not a usable public key blob"));
    uint32_t bits = 0;
    std::memcpy(&bits, blob.data() + 12, 4);
    if (bits < kMinKeyBits || bits > kMaxKeyBits || bits % 8)
        return Fail(error, "a modulus of " + std::to_string(bits) + " bits");
    if (blob.size() < kBlobHeaderBytes + bits / 8) return Fail(error, "shorter than its modulus");
    SetKey(key, Bytes(blob.begin(), blob.begin() + kBlobHeaderBytes + bits / 8), false);
    return true;
}

bool SignedDigest(HostReader& host, const SignatureLocation& where, std::array<uint8_t, 16>& digest) {
    Crypto c;
    if (!c.Acquire() || !CryptCreateHash(c.provider, CALG_MD5, 0, 0, &c.hash) || !HashSignedRange(c.hash, host, where))
        return false;
    DWORD length = (DWORD)digest.size();
    return CryptGetHashParam(c.hash, HP_HASHVAL, digest.data(), &length, 0) && length == digest.size();
}

bool SignDigest(const std::array<uint8_t, 16>& digest, const SigningKey& key, Bytes& signature, std::string* error) {
    if (!key.HasPrivate()) return Fail(error, "signing needs a private key");
    const Bytes& blob = key.impl()->blob;
    Crypto c;
    DWORD length = key.ModulusBytes();
    signature.assign(length, 0);
    // The hash object takes the digest as its value; CryptSignHashA wraps it
    // in MD5's DigestInfo and PKCS #1 v1.5 padding, and gives the signature
    // least significant byte first, the order the format stores.
    bool made = c.Acquire() && CryptImportKey(c.provider, blob.data(), (DWORD)blob.size(), 0, 0, &c.key) &&
                CryptCreateHash(c.provider, CALG_MD5, 0, 0, &c.hash) &&
                CryptSetHashParam(c.hash, HP_HASHVAL, digest.data(), 0) &&
                CryptSignHashA(c.hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length) &&
                length == signature.size();
    if (!made) return Fail(error, WithCode("cannot sign"));
    return true;
}

bool SignMessage(std::span<const uint8_t> message, const SigningKey& key, Bytes& signature, std::string* error) {
    Crypto c;
    if (!c.Acquire() || !CryptCreateHash(c.provider, CALG_MD5, 0, 0, &c.hash) ||
        !CryptHashData(c.hash, message.data(), (DWORD)message.size(), 0))
        return Fail(error, WithCode("cannot hash"));
    return SignDigest(FinishDigest(c.hash), key, signature, error);
}

uint32_t VerifyArchive(HostReader& host, const SigningKey& key, std::string* detail) {
    if (!key.Valid()) {
        SignatureLocation where;
        uint32_t code = kAuthNotChecked;
        if (!LocateSignature(host, where, &code, detail)) return code;
        if (detail) *detail = "no key";
        return kAuthNotChecked;
    }
    Bytes blob;
    std::string error;
    if (!PublicKeyBlob(key, blob, &error)) {
        if (detail) *detail = error;
        return kAuthNotChecked;
    }
    return VerifyArchiveWithBlob(host, blob, detail);
}

}  // namespace kxa
