// Signing KXA archives: RSA key pairs, the PUBLICKEYBLOB that programs carry
// as their "CORVANEKEY" resource, and the "(signature)" file that the
// library's signature check reads. Over OpenSSL's libcrypto on POSIX and the
// CryptoAPI on Windows; the signature room and its location (no
// cryptography) are shared. Private keys are PEM files on both.
//
// An archive is signed after it has been written: the writer leaves room for
// the signature (AddSignatureRoom), and SignArchive fills that room in place.
// Files are read a piece at a time (HostReader), so that signing and checking
// an archive of any size take the same few megabytes.
// "(signature)" is stored neither compressed nor enciphered:
//   0  u32  key index, 0 (the one key the programs know)
//   4  u32  reserved, 0
//   8  ...  PKCS #1 v1.5 signature over the MD5 digest (with its DigestInfo),
//           least significant byte first, as long as the key's modulus
// The digest covers the host file from the archive header up to
// archiveOffset + archiveSize, with the bytes of "(signature)" counted as
// zeros; bytes before the header and after the archive's end are not covered.
//
// Nothing here throws across the interface: failures come back as false (or
// a result code) with a message.
#pragma once

#include "ArchiveWriter.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kxa {

// The result codes of the library's check (QFileAuthenticateArchive).
constexpr uint32_t kAuthNotChecked = 0;
constexpr uint32_t kAuthNoSignature = 1;
constexpr uint32_t kAuthBadSignature = 2;
constexpr uint32_t kAuthUnknownKey = 3;
constexpr uint32_t kAuthValid = 5;

constexpr uint32_t kSignatureHeaderBytes = 8;
// Modulus sizes the Windows RSA providers verify with; keys are made from 512
// bits on. 512 bits is what the format's default describes, but such a key
// can be factored: new keys get 2048 bits unless asked otherwise.
constexpr uint32_t kMinKeyBits = 384;
constexpr uint32_t kMinNewKeyBits = 512;
constexpr uint32_t kMaxKeyBits = 16384;
constexpr uint32_t kDefaultKeyBits = 2048;
// The largest PUBLICKEYBLOB: its 20-byte header and a kMaxKeyBits modulus.
constexpr uint32_t kMaxKeyBlobBytes = 20 + kMaxKeyBits / 8;

// An RSA key: a key pair, or a public key alone.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;

    bool Valid() const;
    bool HasPrivate() const;
    uint32_t Bits() const;
    uint32_t ModulusBytes() const { return Bits() / 8; }

    // The backend's own, defined in Signing.cpp or SigningCryptoApi.cpp.
    struct Impl;
    Impl* impl() const { return impl_.get(); }
    void Adopt(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

bool GenerateKey(uint32_t bits, SigningKey& key, std::string* error = nullptr);
// A private RSA key in PEM (PKCS #8 or the traditional RSA form).
bool LoadPrivateKeyPem(const std::string& path, SigningKey& key, std::string* error = nullptr);
// Writes a new file (mode 0600) and never replaces an existing one.
bool WritePrivateKeyPem(const SigningKey& key, const std::string& path, std::string* error = nullptr);

// The 20 + bits / 8 bytes of the key's PUBLICKEYBLOB (CALG_RSA_SIGN).
bool PublicKeyBlob(const SigningKey& key, Bytes& blob, std::string* error = nullptr);
bool LoadPublicKeyBlob(std::span<const uint8_t> blob, SigningKey& key, std::string* error = nullptr);

// The zero-filled "(signature)" file for a key of modulusBytes, and how it is
// stored: plain, and with no CRC-32 in "(attributes)" (its bytes change when
// it is signed).
Bytes SignatureRoom(uint32_t modulusBytes);
FileOptions SignatureRoomOptions();
inline void AddSignatureRoom(ArchiveWriter& writer, uint32_t modulusBytes) {
    writer.Add(KXA_SIGNATURE_NAME, SignatureRoom(modulusBytes), SignatureRoomOptions());
}

// A host file's bytes by position, a bounded piece at a time: the signing
// tools never hold more of an archive than a piece, whatever its size.
class HostReader {
public:
    virtual ~HostReader() = default;
    virtual uint64_t Size() const = 0;
    // The size bytes at `at`; false when they are not all there.
    virtual bool ReadAt(uint64_t at, uint8_t* data, size_t size) = 0;
};

// Host bytes already in memory.
class MemoryHost final : public HostReader {
public:
    explicit MemoryHost(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(uint64_t at, uint8_t* data, size_t size) override;

private:
    std::span<const uint8_t> bytes_;
};

// A host file on disk, read (and, opened writable, written in place) by
// position.
class FileHost final : public HostReader {
public:
    FileHost() = default;
    ~FileHost();
    FileHost(const FileHost&) = delete;
    FileHost& operator=(const FileHost&) = delete;

    // False with a message naming path.
    bool Open(const std::string& path, bool writable, std::string* error = nullptr);
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t at, uint8_t* data, size_t size) override;
    bool WriteAt(uint64_t at, const uint8_t* data, size_t size);
    // Writes what is buffered to disk (synced) and closes the file. False with
    // a message.
    bool Close(std::string* error = nullptr);

private:
    std::string path_;
    FILE* file_ = nullptr;
    uint64_t size_ = 0;
};

// Where an archive and its "(signature)" file lie in the host file.
struct SignatureLocation {
    uint32_t archiveOffset = 0;
    uint64_t archiveEnd = 0;  // archiveOffset + archiveSize
    uint64_t fileOffset = 0;  // of "(signature)", a host-file position
    uint32_t fileSize = 0;
};

// Finds the archive header and "(signature)" as the library's reader finds
// them. False with *code kAuthNoSignature (no such file), kAuthBadSignature
// (a file the check refuses: compressed or enciphered, 8 bytes or shorter, at
// offset 0, or not inside the host file) or kAuthNotChecked (no archive).
bool LocateSignature(HostReader& host, SignatureLocation& where, uint32_t* code = nullptr,
                     std::string* error = nullptr);
inline bool LocateSignature(std::span<const uint8_t> host, SignatureLocation& where, uint32_t* code = nullptr,
                            std::string* error = nullptr) {
    MemoryHost bytes(host);
    return LocateSignature(bytes, where, code, error);
}

// The bytes that are signed, handed to `hash` in pieces of at most
// kSignedPieceBytes: the archive from its header to its end, with the bytes of
// "(signature)" as zeros. False when a read fails or `hash` refuses a piece.
constexpr size_t kSignedPieceBytes = 1u << 20;
bool ReadSignedRange(HostReader& host, const SignatureLocation& where,
                     const std::function<bool(const uint8_t* data, size_t size)>& hash);

// The MD5 digest that is signed. False when the host cannot be read.
bool SignedDigest(HostReader& host, const SignatureLocation& where, std::array<uint8_t, 16>& digest);

// A signature as CryptVerifySignatureA takes it (least significant byte
// first, ModulusBytes() long) over an MD5 digest, or over a message's digest.
bool SignDigest(const std::array<uint8_t, 16>& digest, const SigningKey& key, Bytes& signature,
                std::string* error = nullptr);
bool SignMessage(std::span<const uint8_t> message, const SigningKey& key, Bytes& signature,
                 std::string* error = nullptr);

// The "(signature)" file signed for the archive in `host`, and where it lies
// (where): key index 0, the reserved word 0, then the signature least
// significant byte first. What SignArchive and SignArchiveFile write.
bool SignatureBytes(HostReader& host, const SigningKey& key, SignatureLocation& where, Bytes& file,
                    std::string* error = nullptr);

// Fills the "(signature)" file of the archive in `host` (the whole host file)
// with key index 0 and the signature made with the private key. The file must
// lie inside the archive and be exactly 8 + ModulusBytes() long.
bool SignArchive(std::span<uint8_t> host, const SigningKey& key, std::string* error = nullptr);
// The same on a file, read a piece at a time; only the bytes of "(signature)"
// are written, in place, and synced. A file refused is left as it was.
bool SignArchiveFile(const std::string& path, const SigningKey& key, std::string* error = nullptr);

// The library's check done over OpenSSL with the given public key: one of the
// result codes above, with what failed in *detail.
uint32_t VerifyArchive(HostReader& host, const SigningKey& key, std::string* detail = nullptr);
inline uint32_t VerifyArchive(std::span<const uint8_t> host, const SigningKey& key, std::string* detail = nullptr) {
    MemoryHost bytes(host);
    return VerifyArchive(bytes, key, detail);
}

// The same check over CryptoAPI with a PUBLICKEYBLOB (the Windows build,
// which has no OpenSSL).
uint32_t VerifyArchiveWithBlob(HostReader& host, std::span<const uint8_t> blob, std::string* detail = nullptr);

}  // namespace kxa
