// Filling an archive's "(signature)" in place: the same on both backends,
// which supply the digest (SignedDigest) and the signature (SignDigest).
#include "Signing.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kxa {

namespace {

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

void Store32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

bool ReadFile(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

bool SignArchive(std::span<uint8_t> host, const SigningKey& key, std::string* error) {
    if (!key.HasPrivate()) return Fail(error, "signing needs a private key");
    SignatureLocation where;
    if (!LocateSignature(host, where, nullptr, error)) return false;
    if (where.fileOffset + where.fileSize > where.archiveEnd)
        return Fail(error, "\"(signature)\" does not lie inside the archive");
    uint32_t room = where.fileSize - kSignatureHeaderBytes;
    if (room != key.ModulusBytes())
        return Fail(error, "\"(signature)\" has room for a " + std::to_string(room * 8) +
                               "-bit key's signature; this key has " + std::to_string(key.Bits()) + " bits");

    Bytes signature;
    if (!SignDigest(SignedDigest(host, where), key, signature, error)) return false;

    // Key index 0, reserved 0, then the signature least significant byte first.
    uint8_t* file = host.data() + where.fileOffset;
    Store32(file, 0);
    Store32(file + 4, 0);
    std::copy(signature.begin(), signature.end(), file + kSignatureHeaderBytes);
    return true;
}

bool SignArchiveFile(const std::string& path, const SigningKey& key, std::string* error) {
    Bytes bytes;
    if (!ReadFile(path, bytes)) return Fail(error, "cannot read " + path);
    std::string why;
    if (!SignArchive(bytes, key, &why)) return Fail(error, path + ": " + why);
    return WriteFileAtomic(path, bytes, error);
}

}  // namespace kxa
