// kxa and a host's Authenticode signature: the refusal to change a signed
// host (and --strip-authenticode, which removes the signature first), and the
// line of info and verify that says whether the signature covers the archive.
// A host is read a piece at a time: only its headers, or the part kept.
#include "KxaTool.h"

#include "Authenticode.h"
#include "Signing.h"

#include <algorithm>
#include <cstring>

namespace kxa {

namespace {

// Copies into piece (the bytes at `at`) those of `bytes` that lie there, for
// bytes meant for host position bytesAt.
void Overlay(std::span<uint8_t> piece, uint64_t at, std::span<const uint8_t> bytes, uint64_t bytesAt) {
    uint64_t from = std::max(at, bytesAt), to = std::min(at + piece.size(), bytesAt + bytes.size());
    if (from < to) std::memcpy(piece.data() + (from - at), bytes.data() + (from - bytesAt), (size_t)(to - from));
}

}  // namespace

bool HostSignature(const std::string& path, bool strip, bool& carriedSignature, std::string* error) {
    carriedSignature = false;
    // Only a certificate table found is a reason to refuse: a file whose PE
    // headers do not read is written into as any host is, and one that cannot
    // be read at all is reported where it is read.
    PeLayout layout;
    if (!ReadPeLayoutOfFile(path, layout) || !layout.HasCertificateTable()) return true;
    if (!strip) {
        if (error) *error = AuthenticodeRefusal(path);
        return false;
    }
    carriedSignature = true;
    return true;
}

bool HostForWriting(const std::string& path, bool strip, uint64_t keep, std::vector<uint8_t>& stripped,
                    bool& carriedSignature, std::string* error) {
    if (!HostSignature(path, strip, carriedSignature, error)) return false;
    if (!carriedSignature) return true;
    FileHost file;
    if (!file.Open(path, false, error)) return false;
    PeLayout layout;
    std::string why;
    // The headers, then no more than is kept: the part before the table.
    stripped.resize((size_t)std::min<uint64_t>(file.Size(), 64 * 1024));
    if (!file.ReadAt(0, stripped.data(), stripped.size()) || !ReadPeLayout(stripped, file.Size(), layout, &why)) {
        if (error)
            *error = path + ": cannot remove its Authenticode signature: " + (why.empty() ? "cannot be read" : why);
        return false;
    }
    const uint64_t kept = std::min<uint64_t>({keep, layout.certificateOffset, file.Size()});
    const size_t head = stripped.size();
    if (kept > head) {
        stripped.resize((size_t)kept);
        if (!file.ReadAt(head, stripped.data() + head, (size_t)(kept - head))) {
            if (error) *error = path + ": cannot be read";
            return false;
        }
    }
    if (!StripCertificateTable(stripped, file.Size(), &why)) {
        if (error) *error = path + ": cannot remove its Authenticode signature: " + why;
        return false;
    }
    stripped.resize((size_t)std::min<uint64_t>(stripped.size(), kept));
    RefreshPeChecksum(stripped);
    return true;
}

namespace {

// SignStrippedFile's copy into out, with the file read through a FileHost of
// its own, closed before out replaces the file (Windows replaces no file that
// is open).
bool WriteStripped(const std::string& path, const SigningKey& key, ReplacementFile& out, std::string* error) {
    FileHost host;
    if (!host.Open(path, false, error)) return false;
    Bytes head((size_t)std::min<uint64_t>(host.Size(), 64 * 1024));
    PeLayout layout;
    std::string why;
    auto fail = [&](const std::string& message) {
        if (error) *error = path + ": " + message;
        return false;
    };
    if (!host.ReadAt(0, head.data(), head.size())) return fail("cannot be read");
    // The headers as they will be (entry zeroed), and the checks of a file
    // whose table can be removed.
    Bytes headers = head;
    if (!ReadPeLayout(head, host.Size(), layout, &why) || !StripCertificateTable(headers, host.Size(), &why))
        return fail("cannot remove its Authenticode signature: " + why);
    // The signature, from the file as it is: removing the table changes only
    // the PE headers, which the signed range never holds.
    SignatureLocation where;
    Bytes signature;
    if (!SignatureBytes(host, key, where, signature, &why)) return fail(why);
    if (!CoveredByAuthenticode(layout, where.archiveOffset, where.archiveEnd))
        return fail("the archive does not lie before its certificate table, clear of the PE headers");
    uint32_t oldChecksum = 0;  // a CheckSum of 0 is not kept, and stays 0
    if ((uint64_t)layout.checksumOffset + 4 <= head.size())
        std::memcpy(&oldChecksum, head.data() + layout.checksumOffset, 4);
    const uint8_t noEntry[8] = {};

    // The file up to its table, a piece at a time, with the entry zeroed and
    // the signature in place; the checksum summed on the way and set last.
    if (!out.Open(path, error)) return false;
    PeChecksumSum sum(layout.checksumOffset);
    Bytes piece(kSignedPieceBytes);
    for (uint64_t at = 0; at < layout.certificateOffset;) {
        size_t n = (size_t)std::min<uint64_t>(piece.size(), layout.certificateOffset - at);
        std::span<uint8_t> bytes(piece.data(), n);
        if (!host.ReadAt(at, bytes.data(), n)) return fail("cannot be read");
        Overlay(bytes, at, noEntry, layout.securityEntryOffset);
        Overlay(bytes, at, signature, where.fileOffset);
        sum.Add(bytes);
        if (std::fwrite(bytes.data(), 1, n, out.file()) != n) return fail("cannot be written");
        at += n;
    }
    if (oldChecksum) {
        uint32_t value = sum.Value();
        const uint8_t field[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                                  (uint8_t)(value >> 24)};
        if (!SeekFile(out.file(), layout.checksumOffset) || std::fwrite(field, 1, 4, out.file()) != 4)
            return fail("cannot be written");
    }
    return true;
}

}  // namespace

bool SignStrippedFile(const std::string& path, const SigningKey& key, std::string* error) {
    ReplacementFile out;
    return WriteStripped(path, key, out, error) && out.Commit(path, error);
}

std::string AuthenticodeText(const std::string& path, uint64_t archiveOffset, uint64_t archiveEnd) {
    PeLayout layout;
    std::string error;
    if (!ReadPeLayoutOfFile(path, layout, &error)) return "unknown (" + error + ")";
    if (!layout.HasCertificateTable()) return "none";
    std::string text = "a certificate table of " + std::to_string(layout.certificateSize) + " bytes at byte " +
                       std::to_string(layout.certificateOffset) + "; the archive (bytes " +
                       std::to_string(archiveOffset) + " to " + std::to_string(archiveEnd) + ") lies ";
    if (CoveredByAuthenticode(layout, archiveOffset, archiveEnd)) return text + "inside the range the signature covers";
    return text + "outside the range the signature covers, which does not protect it";
}

}  // namespace kxa
