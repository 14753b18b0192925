// kxa and a host's Authenticode signature: the refusal to change a signed
// host (and --strip-authenticode, which removes the signature first), and the
// line of info and verify that says whether the signature covers the archive.
#include "KxaTool.h"

#include "Authenticode.h"

namespace kxa {

bool HostForWriting(const std::string& path, bool strip, std::vector<uint8_t>& stripped, bool& carriedSignature,
                    std::string* error) {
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
    if (!ReadWholeFile(path, stripped, error)) return false;
    std::string why;
    if (!StripCertificateTable(stripped, &why)) {
        if (error) *error = path + ": cannot remove its Authenticode signature: " + why;
        return false;
    }
    carriedSignature = true;
    return true;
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
