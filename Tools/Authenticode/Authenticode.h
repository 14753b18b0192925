// The part of a PE file that an Authenticode signature involves, for tools
// that write into a host executable (kxa create --host, sign, diff --host).
//
// An Authenticode signature is a PKCS #7 blob in the PE's certificate table:
// the data directory entry IMAGE_DIRECTORY_ENTRY_SECURITY (index 4) holds the
// table's file position (not an RVA) and size, and the table sits at the end
// of the file, 8-byte aligned. The signed digest covers the whole file except
// the optional header's CheckSum, that directory entry and the table itself,
// so an archive appended to the image before signing lies inside the covered
// range, and any byte changed afterwards (signing the archive again, appending
// another) breaks the signature.
//
// PE layout read here: "MZ" at 0, e_lfanew (u32) at 0x3C; there "PE\0\0",
// the 20-byte COFF header (SizeOfOptionalHeader u16 at +16), then the
// optional header: Magic 0x10B (PE32) or 0x20B (PE32+), CheckSum at +64,
// NumberOfRvaAndSizes at +92 (PE32) or +108 (PE32+), the data directories
// after it, 8 bytes each.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kxa {

struct PeLayout {
    bool isPe = false;
    uint32_t checksumOffset = 0;  // file position of CheckSum
    // File position of the security directory entry; 0 when the optional
    // header has no room for one (then the file cannot carry a table).
    uint32_t securityEntryOffset = 0;
    uint32_t certificateOffset = 0;  // the table; both 0 when there is none
    uint32_t certificateSize = 0;

    bool HasCertificateTable() const { return certificateSize != 0; }
};

// Reads the layout. A file that is not a PE (no "MZ", or no "PE\0\0" where
// e_lfanew points) is not an error: isPe stays false. False with a message
// for a PE whose headers or security entry do not fit inside the file.
bool ReadPeLayout(std::span<const uint8_t> file, PeLayout& layout, std::string* error = nullptr);
// The same from the file's first bytes (the headers must lie in them) and its
// size, for files too large to read whole.
bool ReadPeLayout(std::span<const uint8_t> head, uint64_t fileSize, PeLayout& layout, std::string* error = nullptr);
// From a file on disk; false with a message when it cannot be read.
bool ReadPeLayoutOfFile(const std::string& path, PeLayout& layout, std::string* error = nullptr);

// Whether the host-file range [begin, end) lies inside what the signature
// covers: before the certificate table, clear of CheckSum and the entry.
bool CoveredByAuthenticode(const PeLayout& layout, uint64_t begin, uint64_t end);

// The PE checksum (the image help library's algorithm): the file's 16-bit
// little-endian words summed with their carries folded back, CheckSum itself
// counted as zero, plus the file's length.
uint32_t PeChecksum(std::span<const uint8_t> file, uint32_t checksumOffset);
// The same a piece at a time, for files too large to hold: the pieces in
// order from the file's start, each of even length but the last.
class PeChecksumSum {
public:
    explicit PeChecksumSum(uint32_t checksumOffset) : checksumOffset_(checksumOffset) {}
    void Add(std::span<const uint8_t> piece);
    uint32_t Value() const;

private:
    uint32_t checksumOffset_;
    uint64_t sum_ = 0;
    uint64_t length_ = 0;
};

// Sets CheckSum anew when it is set (a zero CheckSum means "not kept").
void RefreshPeChecksum(std::vector<uint8_t>& file);

// Removes the certificate table: the file is cut where the table starts, the
// security entry is zeroed and a CheckSum that was set is computed anew. True
// and nothing changed for a PE without a table. False (file unchanged) for a
// file that is not a PE, or whose table does not end the file (bytes were
// added after signing, and cutting would lose them).
bool StripCertificateTable(std::vector<uint8_t>& file, std::string* error = nullptr);
// The same on the first bytes of a file of fileSize bytes (its headers among
// them), cut to at most where the table starts: for a host of which only its
// beginning is wanted.
bool StripCertificateTable(std::vector<uint8_t>& head, uint64_t fileSize, std::string* error = nullptr);

// kxa's sentence for a host it refuses to change, naming the file.
std::string AuthenticodeRefusal(const std::string& path);

}  // namespace kxa
