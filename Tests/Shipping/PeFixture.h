// PE files built for the tests: headers only, a body that stands for the image
// and an appended archive, and a certificate table laid out as signing tools
// lay it out (8-byte aligned, at the end of the file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pefixture {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kPeOffset = 0x40;

inline void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, v & 0xFFFF);
    Put16(b, at + 2, v >> 16);
}
inline uint32_t Get32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

struct PeShape {
    bool plus = false;  // PE32+ rather than PE32
    uint32_t directories = 16;
    uint32_t body = 3000;  // bytes after the headers
    uint32_t checksum = 0;
    uint32_t tableBytes = 0;  // 0: no certificate table
};

inline size_t OptionalHeader() { return kPeOffset + 4 + 20; }
inline size_t CountField(const PeShape& s) { return OptionalHeader() + (s.plus ? 108 : 92); }
inline size_t SecurityEntry(const PeShape& s) { return CountField(s) + 4 + 4 * 8; }

// Appends a certificate table of s.tableBytes as a signing tool does: the
// file padded to a multiple of 8, the table (a WIN_CERTIFICATE header and
// filler) at its end, and the security directory entry naming it.
inline void AppendCertificateTable(Bytes& b, const PeShape& s) {
    b.resize((b.size() + 7) / 8 * 8, 0);
    uint32_t at = (uint32_t)b.size();
    b.resize(b.size() + s.tableBytes, 0x5A);
    Put32(b, at, s.tableBytes);  // dwLength, wRevision 2.0, wCertificateType PKCS #7
    Put16(b, at + 4, 0x0200);
    Put16(b, at + 6, 0x0002);
    Put32(b, SecurityEntry(s), at);
    Put32(b, SecurityEntry(s) + 4, s.tableBytes);
}

inline Bytes MakePe(const PeShape& s) {
    size_t optionalSize = (s.plus ? 112 : 96) + 8 * s.directories;
    Bytes b(OptionalHeader() + optionalSize + s.body, 0);
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, kPeOffset);
    Put32(b, kPeOffset, 0x00004550);
    Put16(b, kPeOffset + 4, s.plus ? 0x8664 : 0x14C);
    Put16(b, kPeOffset + 4 + 16, (uint32_t)optionalSize);
    Put16(b, OptionalHeader(), s.plus ? 0x20B : 0x10B);
    Put32(b, OptionalHeader() + 64, s.checksum);
    Put32(b, CountField(s), s.directories);
    for (size_t i = OptionalHeader() + optionalSize; i < b.size(); i++) b[i] = (uint8_t)(i * 7 + 1);
    if (s.tableBytes) AppendCertificateTable(b, s);
    return b;
}

}  // namespace pefixture
