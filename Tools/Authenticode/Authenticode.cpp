#include "Authenticode.h"

#include <algorithm>
#include <fstream>

namespace kxa {

namespace {

constexpr uint32_t kLfanewOffset = 0x3C;
constexpr uint32_t kCoffHeaderBytes = 20;
constexpr uint32_t kPe32Magic = 0x10B;
constexpr uint32_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kChecksumField = 64;
constexpr uint32_t kSecurityDirectory = 4;
constexpr uint32_t kDirectoryEntryBytes = 8;
// Where a PE's headers lie, for reading them from a large file.
constexpr uint64_t kHeadBytes = 64 * 1024;

uint32_t Load16(std::span<const uint8_t> p, uint64_t at) { return (uint32_t)p[at] | ((uint32_t)p[at + 1] << 8); }
uint32_t Load32(std::span<const uint8_t> p, uint64_t at) { return Load16(p, at) | (Load16(p, at + 2) << 16); }
void Store32(std::span<uint8_t> p, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) p[at + i] = (uint8_t)(v >> (8 * i));
}

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

bool ReadPeLayout(std::span<const uint8_t> file, PeLayout& layout, std::string* error) {
    return ReadPeLayout(file, file.size(), layout, error);
}

bool ReadPeLayout(std::span<const uint8_t> file, uint64_t fileSize, PeLayout& layout, std::string* error) {
    layout = PeLayout{};
    if (file.size() < kLfanewOffset + 4 || file[0] != 'M' || file[1] != 'Z') return true;
    uint64_t pe = Load32(file, kLfanewOffset);
    if (pe + 4 + kCoffHeaderBytes > file.size() || Load32(file, pe) != 0x00004550) return true;
    layout.isPe = true;

    uint64_t optional = pe + 4 + kCoffHeaderBytes;
    uint64_t optionalSize = Load16(file, pe + 4 + 16);
    if (optionalSize < 2 || optional + optionalSize > file.size())
        return Fail(error, "its PE optional header does not fit in the file");
    uint32_t magic = Load16(file, optional);
    if (magic != kPe32Magic && magic != kPe32PlusMagic)
        return Fail(error, "its PE optional header is of no known kind");
    uint64_t countField = optional + (magic == kPe32Magic ? 92 : 108);
    if (countField + 4 > optional + optionalSize) return Fail(error, "its PE optional header is cut short");
    layout.checksumOffset = (uint32_t)(optional + kChecksumField);

    uint64_t directories = countField + 4;
    uint64_t entry = directories + kSecurityDirectory * kDirectoryEntryBytes;
    if (Load32(file, countField) <= kSecurityDirectory || entry + kDirectoryEntryBytes > optional + optionalSize)
        return true;
    layout.securityEntryOffset = (uint32_t)entry;
    uint32_t offset = Load32(file, entry);
    uint32_t size = Load32(file, entry + 4);
    if (size == 0) return true;
    if (offset == 0 || (uint64_t)offset + size > fileSize)
        return Fail(error, "its certificate table lies outside the file");
    layout.certificateOffset = offset;
    layout.certificateSize = size;
    return true;
}

bool CoveredByAuthenticode(const PeLayout& layout, uint64_t begin, uint64_t end) {
    auto overlaps = [&](uint64_t at, uint64_t length) { return begin < at + length && at < end; };
    if (!layout.isPe) return false;
    if (overlaps(layout.checksumOffset, 4)) return false;
    if (layout.securityEntryOffset && overlaps(layout.securityEntryOffset, kDirectoryEntryBytes)) return false;
    return !layout.HasCertificateTable() || end <= layout.certificateOffset;
}

bool ReadPeLayoutOfFile(const std::string& path, PeLayout& layout, std::string* error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return Fail(error, "cannot read " + path);
    uint64_t size = (uint64_t)in.tellg();
    std::vector<uint8_t> head((size_t)std::min<uint64_t>(size, kHeadBytes));
    in.seekg(0);
    if (!in.read((char*)head.data(), (std::streamsize)head.size())) return Fail(error, "cannot read " + path);
    std::string why;
    if (!ReadPeLayout(head, size, layout, &why)) return Fail(error, path + ": " + why);
    return true;
}

void PeChecksumSum::Add(std::span<const uint8_t> piece) {
    for (uint64_t i = 0; i < piece.size(); i += 2) {
        uint64_t at = length_ + i;
        uint32_t word = piece[i] | (i + 1 < piece.size() ? (uint32_t)piece[i + 1] << 8 : 0);
        if (at >= checksumOffset_ && at < (uint64_t)checksumOffset_ + 4) word = 0;
        sum_ += word;
        sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
    }
    length_ += piece.size();
}

uint32_t PeChecksumSum::Value() const {
    uint64_t sum = (sum_ & 0xFFFF) + (sum_ >> 16);
    return (uint32_t)(sum + length_);
}

uint32_t PeChecksum(std::span<const uint8_t> file, uint32_t checksumOffset) {
    PeChecksumSum sum(checksumOffset);
    sum.Add(file);
    return sum.Value();
}

bool StripCertificateTable(std::vector<uint8_t>& file, std::string* error) {
    return StripCertificateTable(file, file.size(), error);
}

bool StripCertificateTable(std::vector<uint8_t>& head, uint64_t fileSize, std::string* error) {
    PeLayout layout;
    std::string why;
    if (!ReadPeLayout(head, fileSize, layout, &why)) return Fail(error, why);
    if (!layout.isPe) return Fail(error, "not a PE file, so it carries no certificate table");
    if (!layout.HasCertificateTable()) return true;
    // The table is 8-byte aligned and pads itself to a multiple of 8; what
    // follows its padded end was added after signing.
    uint64_t paddedEnd = ((uint64_t)layout.certificateOffset + layout.certificateSize + 7) / 8 * 8;
    if (paddedEnd < fileSize)
        return Fail(error,
                    "bytes follow its certificate table (the file was changed after signing); "
                    "removing the table would cut them off");
    head.resize(std::min<uint64_t>(head.size(), layout.certificateOffset));
    if ((uint64_t)layout.securityEntryOffset + kDirectoryEntryBytes > head.size())
        return Fail(error, "its headers lie past the part of it that is kept");
    Store32(head, layout.securityEntryOffset, 0);
    Store32(head, layout.securityEntryOffset + 4, 0);
    RefreshPeChecksum(head);
    return true;
}

void RefreshPeChecksum(std::vector<uint8_t>& file) {
    PeLayout layout;
    if (!ReadPeLayout(file, layout) || !layout.isPe || Load32(file, layout.checksumOffset) == 0) return;
    Store32(file, layout.checksumOffset, PeChecksum(file, layout.checksumOffset));
}

std::string AuthenticodeRefusal(const std::string& path) {
    return path +
           " carries an Authenticode signature, which covers the archive: changing the archive would break it. "
           "Work on the unsigned program and sign it with Authenticode last, or remove the signature first with "
           "--strip-authenticode.";
}

}  // namespace kxa
