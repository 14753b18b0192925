// Archive signing over OpenSSL's libcrypto (3.0 interface).
#include "Signing.h"

#include "KeyFormats.h"

#include "Posix/OpenSslRsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kxa {

// Owns the OpenSSL key and frees it once. EVP_PKEY_free accepts null, so an Impl without a key can
// be destroyed too.
struct SigningKey::Impl {
    EVP_PKEY* pkey = nullptr;
    bool hasPrivate = false;
    ~Impl() { EVP_PKEY_free(pkey); }
};

// The special members are defaulted here because destroying the pointer to Impl needs the complete
// type, which only this file has.
SigningKey::SigningKey() = default;
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
// A default-constructed or moved-from key has no Impl, and then counts as invalid and has 0 bits.
bool SigningKey::Valid() const { return impl_ && impl_->pkey; }
bool SigningKey::HasPrivate() const { return Valid() && impl_->hasPrivate; }
uint32_t SigningKey::Bits() const { return Valid() ? (uint32_t)EVP_PKEY_get_bits(impl_->pkey) : 0; }
// Replacing the pointer destroys the previous Impl, and with it the key held before.
void SigningKey::Adopt(std::unique_ptr<Impl> impl) { impl_ = std::move(impl); }

namespace {

// Empties OpenSSL's error queue so that an old error cannot turn up in a later message. Callers
// may still pass OpenSslReason() within `message`, because arguments are evaluated before the
// queue is cleared.
bool Fail(std::string* error, const std::string& message) {
    ERR_clear_error();
    if (error) *error = message;
    return false;
}

// OpenSSL's reason for the last failure, for messages.
std::string OpenSslReason() {
    // Peeks and leaves the error queued; clearing it is left to Fail.
    unsigned long code = ERR_peek_last_error();
    if (!code) return "unknown reason";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

uint32_t Load32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void Store32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Takes over the caller's reference to `pkey`, which the caller must not free afterwards.
void SetKey(SigningKey& key, EVP_PKEY* pkey, bool hasPrivate) {
    auto impl = std::make_unique<SigningKey::Impl>();
    impl->pkey = pkey;
    impl->hasPrivate = hasPrivate;
    key.Adopt(std::move(impl));
}

// The RSA keys a PUBLICKEYBLOB can carry and the programs can check with.
bool CheckRsaKey(EVP_PKEY* pkey, std::string* error) {
    if (!EVP_PKEY_is_a(pkey, "RSA")) return Fail(error, "not an RSA key");
    int bits = EVP_PKEY_get_bits(pkey);
    if (bits < (int)kMinKeyBits || bits > (int)kMaxKeyBits || bits % 8)
        return Fail(error,
                    "an RSA key of " + std::to_string(bits) + " bits; keys of 384 to 16384 bits in steps of 8 serve");
    BIGNUM* e = nullptr;
    bool fits = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_num_bits(e) <= 32;
    BN_free(e);
    if (!fits) return Fail(error, "the key's public exponent does not fit in 32 bits");
    return true;
}

}  // namespace

bool GenerateKey(uint32_t bits, SigningKey& key, std::string* error) {
    if (bits < kMinNewKeyBits || bits > kMaxKeyBits || bits % 8)
        return Fail(error, "key size " + std::to_string(bits) + ": 512 to 16384 bits, in steps of 8");
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    // Each step runs only if the one before succeeded, so a null context is never used and `pkey`
    // is set only by the final call.
    bool made = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, (int)bits) == 1 &&
                EVP_PKEY_generate(ctx, &pkey) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!made) return Fail(error, "cannot make an RSA key: " + OpenSslReason());
    SetKey(key, pkey, true);
    return true;
}

// With no passphrase callback given, OpenSSL asks for the passphrase on the terminal if the PEM is
// encrypted. `key` is replaced only once the new key has passed its checks.
bool LoadPrivateKeyPem(const std::string& path, SigningKey& key, std::string* error) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) return Fail(error, "cannot read the key " + path);
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!pkey) return Fail(error, path + ": not a private key in PEM (" + OpenSslReason() + ")");
    std::string why;
    if (!CheckRsaKey(pkey, &why)) {
        // The key has not been handed to SetKey yet, so it must be freed here.
        EVP_PKEY_free(pkey);
        return Fail(error, path + ": " + why);
    }
    SetKey(key, pkey, true);
    return true;
}

bool WritePrivateKeyPem(const SigningKey& key, const std::string& path, std::string* error) {
    if (!key.HasPrivate()) return Fail(error, "no private key to write");
    // O_EXCL makes the existence test and the creation one step, so a file that appears in between
    // is not overwritten. Mode 0600 keeps the key from other users from the moment the file
    // exists.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return Fail(error, errno == EEXIST ? path + " exists; a private key is never overwritten"
                                           : "cannot create " + path + ": " + std::strerror(errno));
    // BIO_NOCLOSE leaves the descriptor open when the BIO is freed, since it is still needed for
    // fsync and close.
    BIO* bio = BIO_new_fd(fd, BIO_NOCLOSE);
    // No cipher is passed, so the key is stored without a passphrase.
    bool written = bio && PEM_write_bio_PrivateKey(bio, key.impl()->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                   BIO_flush(bio) == 1;
    BIO_free(bio);
    // fsync and close stand before `&& written` so that they run even after a failed write; the
    // other way round the descriptor would leak.
    written = fsync(fd) == 0 && written;
    written = close(fd) == 0 && written;
    if (!written) {
        // A partial file would also block the next attempt, because O_EXCL refuses an existing
        // name.
        unlink(path.c_str());
        return Fail(error, "cannot write " + path);
    }
    return true;
}

bool PublicKeyBlob(const SigningKey& key, Bytes& blob, std::string* error) {
    if (!key.Valid()) return Fail(error, "no key");
    EVP_PKEY* pkey = key.impl()->pkey;
    // Ensures that the modulus is a whole number of bytes and the exponent fits its field before
    // either is converted.
    if (!CheckRsaKey(pkey, error)) return false;
    uint32_t bits = key.Bits();
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // Zero filling also sets the reserved bytes 2 and 3, which are not written later. A 2048-bit
    // key gives 20 + 256 = 276 bytes.
    blob.assign(kBlobHeaderBytes + bits / 8, 0);
    bool done = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                BN_bn2lebinpad(n, blob.data() + kBlobHeaderBytes, (int)(bits / 8)) == (int)(bits / 8);
    uint32_t exponent = done ? (uint32_t)BN_get_word(e) : 0;
    BN_free(n);
    BN_free(e);
    if (!done) return Fail(error, "cannot read the key's modulus: " + OpenSslReason());
    blob[0] = kPublicKeyBlob;
    blob[1] = kBlobVersion;
    // The signing algorithm is written here, although LoadPublicKeyBlob accepts the key exchange
    // identifier too.
    Store32(blob.data() + 4, kCalgRsaSign);
    Store32(blob.data() + 8, kRsa1Magic);
    Store32(blob.data() + 12, bits);
    Store32(blob.data() + 16, exponent);
    return true;
}

bool LoadPublicKeyBlob(std::span<const uint8_t> blob, SigningKey& key, std::string* error) {
    if (blob.size() < kBlobHeaderBytes) return Fail(error, "shorter than a PUBLICKEYBLOB");
    uint32_t algorithm = Load32(blob.data() + 4);
    if (blob[0] != kPublicKeyBlob || blob[1] != kBlobVersion) return Fail(error, "not a version 2 PUBLICKEYBLOB");
    if (algorithm != kCalgRsaSign && algorithm != kCalgRsaKeyx) return Fail(error, "not an RSA key");
    if (Load32(blob.data() + 8) != kRsa1Magic) return Fail(error, "no RSA1 magic");
    uint32_t bits = Load32(blob.data() + 12);
    if (bits < kMinKeyBits || bits > kMaxKeyBits || bits % 8)
        return Fail(error, "a modulus of " + std::to_string(bits) + " bits");
    if (blob.size() < kBlobHeaderBytes + bits / 8) return Fail(error, "shorter than its modulus");
    EVP_PKEY* pkey = posix_openssl::RsaPublicKey(blob.data() + kBlobHeaderBytes, bits / 8, Load32(blob.data() + 16));
    if (!pkey) return Fail(error, "not a usable RSA key: " + OpenSslReason());
    SetKey(key, pkey, false);
    return true;
}

bool SignedDigest(HostReader& host, const SignatureLocation& where, std::array<uint8_t, 16>& digest) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int length = 0;
    bool done =
        ctx && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
        ReadSignedRange(host, where,
                        [&](const uint8_t* data, size_t size) { return EVP_DigestUpdate(ctx, data, size) == 1; }) &&
        EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
    EVP_MD_CTX_free(ctx);
    return done;
}

// Expects a finished MD5 digest and does not hash again. The signature is as long as the modulus
// and is returned least significant byte first, as VerifyArchive expects it.
bool SignDigest(const std::array<uint8_t, 16>& digest, const SigningKey& key, Bytes& signature, std::string* error) {
    if (!key.HasPrivate()) return Fail(error, "signing needs a private key");
    signature.assign(key.ModulusBytes(), 0);
    // Holds the buffer's size going in and the number of bytes written coming out, which is
    // compared with the size again below.
    size_t length = signature.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.impl()->pkey, nullptr);
    // Naming MD5 makes the PKCS #1 padding carry the hash's identifier along with the digest.
    // VerifyArchive has to use the same padding and hash, or no signature would match.
    bool made = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) == 1 &&
                EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), digest.size()) == 1 &&
                length == signature.size();
    EVP_PKEY_CTX_free(ctx);
    if (!made) return Fail(error, "cannot sign: " + OpenSslReason());
    // PKCS #1 gives the most significant byte first; CryptoAPI stores the least.
    std::reverse(signature.begin(), signature.end());
    return true;
}

// Hashes the message as it stands, with no zeroed range, unlike the archive path through
// SignedDigest.
bool SignMessage(std::span<const uint8_t> message, const SigningKey& key, Bytes& signature, std::string* error) {
    std::array<uint8_t, 16> digest{};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_md5(), nullptr) != 1)
        return Fail(error, "cannot hash: " + OpenSslReason());
    return SignDigest(digest, key, signature, error);
}

uint32_t VerifyArchive(HostReader& host, const SigningKey& key, std::string* detail) {
    SignatureLocation where;
    uint32_t code = kAuthNotChecked;
    if (!LocateSignature(host, where, &code, detail)) return code;
    Bytes file(where.fileSize);
    if (!host.ReadAt(where.fileOffset, file.data(), file.size())) {
        Fail(detail, "the archive cannot be read");
        return kAuthNotChecked;
    }
    if (Load32(file.data()) != 0) {
        Fail(detail, "the signature names key index " + std::to_string(Load32(file.data())));
        return kAuthUnknownKey;
    }
    if (!key.Valid()) {
        Fail(detail, "no key");
        return kAuthNotChecked;
    }
    uint32_t length = where.fileSize - kSignatureHeaderBytes;
    if (length != key.ModulusBytes()) {
        Fail(detail, "the signature is not as long as the key's modulus");
        return kAuthBadSignature;
    }
    std::array<uint8_t, 16> digest{};
    if (!SignedDigest(host, where, digest)) {
        Fail(detail, "the archive cannot be read");
        return kAuthNotChecked;
    }
    std::vector<uint8_t> signature(file.begin() + kSignatureHeaderBytes, file.end());
    std::reverse(signature.begin(), signature.end());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.impl()->pkey, nullptr);
    bool valid = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5()) == 1 &&
                 EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!valid) {
        Fail(detail, "the signature does not match the archive");
        return kAuthBadSignature;
    }
    return kAuthValid;
}

}  // namespace kxa
