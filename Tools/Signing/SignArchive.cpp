// Filling an archive's "(signature)" in place: the same on both backends,
// which supply the digest (SignedDigest) and the signature (SignDigest).
#include "Signing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kxa {

namespace {

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

bool SignatureBytes(HostReader& host, const SigningKey& key, SignatureLocation& where, Bytes& file,
                    std::string* error) {
    if (!key.HasPrivate()) return Fail(error, "signing needs a private key");
    if (!LocateSignature(host, where, nullptr, error)) return false;
    if (where.fileOffset + where.fileSize > where.archiveEnd)
        return Fail(error, "\"(signature)\" does not lie inside the archive");
    uint32_t room = where.fileSize - kSignatureHeaderBytes;
    if (room != key.ModulusBytes())
        return Fail(error, "\"(signature)\" has room for a " + std::to_string(room * 8) +
                               "-bit key's signature; this key has " + std::to_string(key.Bits()) + " bits");
    std::array<uint8_t, 16> digest{};
    Bytes signature;
    if (!SignedDigest(host, where, digest)) return Fail(error, "the archive cannot be read");
    if (!SignDigest(digest, key, signature, error)) return false;
    file.assign(kSignatureHeaderBytes, 0);
    file.insert(file.end(), signature.begin(), signature.end());
    return true;
}

bool SignArchive(std::span<uint8_t> host, const SigningKey& key, std::string* error) {
    MemoryHost bytes(host);
    SignatureLocation where;
    Bytes file;
    if (!SignatureBytes(bytes, key, where, file, error)) return false;
    std::copy(file.begin(), file.end(), host.begin() + (ptrdiff_t)where.fileOffset);
    return true;
}

// Only the signature's bytes change, so the file is written in place: a copy
// of an archive of gigabytes to sign a few hundred bytes of it would double
// the disk it needs and the time.
bool SignArchiveFile(const std::string& path, const SigningKey& key, std::string* error) {
    FileHost host;
    SignatureLocation where;
    Bytes file;
    std::string why;
    if (!host.Open(path, true, error)) return false;
    if (!SignatureBytes(host, key, where, file, &why)) return Fail(error, path + ": " + why);
    if (!host.WriteAt(where.fileOffset, file.data(), file.size()))
        return Fail(error, "cannot write " + path + ": " + std::strerror(errno));
    return host.Close(error);
}

}  // namespace kxa
