// Makes the signed fixtures of test_qfileauth on the build host, with the
// signing tools: both targets' tests check these same signatures, the Windows
// one with the real CryptoAPI, the POSIX one with the platform layer's.
//
//   qfileauth_fixtures OUTDIR KEY512.pem KEY2048.pem
//
// Archives (laid out here, stored and enciphered files only, so that this
// program needs nothing of the library):
//   plain.kxa      header, "readme.txt", "(signature)", "data\payload.bin"
//                  (enciphered, two sectors), hash table, block table, then 96
//                  bytes of padding inside archiveSize; 512-bit key
//   appended.exe   the same behind a 1500-byte executable image (header at
//                  1536), with 200 bytes after the archive's end; 512-bit key
//   sigend.kxa     tables first, "(signature)" last: it ends the archive
//   key2048.kxa    as plain.kxa, signed with the 2048-bit key
//   spanning.exe   "before.bin", "(signature)", "after.bin" (enciphered) behind
//                  a 70000-byte image, with 3000 bytes after the archive's end:
//                  the signed range spans seven 64 KB granules (the unit in
//                  which the check maps views of the host file), and the
//                  signature file starts 30 bytes before a granule border
// Messages for the CryptoAPI tests: msg-<name>.bin with msg-<name>-512.sig and
// msg-<name>-2048.sig, PKCS #1 v1.5 MD5 signatures least significant byte first.
#include "Signing.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kxa::Bytes;

constexpr uint32_t kSectorShift = 3;  // 4096-byte sectors
constexpr uint32_t kSectorSize = 512u << kSectorShift;
constexpr uint32_t kHashCount = 16;
constexpr uint32_t kGranule = 0x10000;

// `data` is the plain content; Build enciphers a copy when `encrypted` is set.
struct File {
    std::string name;
    Bytes data;
    bool encrypted = false;
};

// Build writes the host, zeros up to the header alignment, the archive and then the trailer. The
// archive size in the header covers neither host nor trailer.
struct Layout {
    Bytes host;
    std::vector<File> files;
    bool tablesFirst = false;
    uint32_t padding = 0;  // after the last part, inside archiveSize
    Bytes trailer;         // after the archive's end
};

// Least significant byte first on any host: 0x1000 becomes 00 10 00 00.
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

// A generator modulo 2^32 that gives the same bytes on every host for the same seed. Seed 7 steps
// to 3429651764, whose bits 16 to 23 give 0x6C as the first byte.
Bytes Pattern(size_t size, uint32_t seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        out[i] = (uint8_t)(seed >> 16);
    }
    return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Build(const Layout& layout) {
    uint32_t tableBytes = kHashCount * KXA_HASH_ENTRY_BYTES + (uint32_t)layout.files.size() * KXA_DISK_BLOCK_BYTES;
    Bytes archive(KXA_HEADER_SIZE, 0);
    uint32_t tablesAt = 0;
    if (layout.tablesFirst) {
        tablesAt = (uint32_t)archive.size();
        archive.resize(archive.size() + tableBytes);
    }
    std::vector<KXAHASHENTRY> hash(kHashCount);
    std::memset(hash.data(), 0xFF, hash.size() * sizeof hash[0]);
    std::vector<KXADISKBLOCK> blocks;
    for (const File& file : layout.files) {
        uint32_t flags = KXA_BLOCK_PRESENT | (file.encrypted ? KXA_BLOCK_ENCRYPTED : 0);
        uint32_t offset = (uint32_t)archive.size();
        Bytes stored = file.data;
        if (file.encrypted) {
            uint32_t key = kxa::FileKey(file.name, flags, offset, (uint32_t)stored.size());
            for (size_t at = 0, i = 0; at < stored.size(); at += kSectorSize, ++i)
                kxa::EncipherWords(stored.data() + at, std::min<size_t>(kSectorSize, stored.size() - at),
                                   key + (uint32_t)i);
        }
        archive.insert(archive.end(), stored.begin(), stored.end());
        uint32_t i = KxaProbeStart(kxa::NameHash(file.name, KXA_HASH_INDEX), kHashCount);
        while (hash[i].blockIndex != KXA_HASH_ENTRY_EMPTY) i = KxaProbeNext(i, kHashCount);
        hash[i] = {kxa::NameHash(file.name, KXA_HASH_CHECK_A),
                   kxa::NameHash(file.name, KXA_HASH_CHECK_B),
                   0,
                   0,
                   0,
                   (uint32_t)blocks.size()};
        blocks.push_back({offset, 0, (uint32_t)file.data.size(), flags});
    }
    if (!layout.tablesFirst) {
        tablesAt = (uint32_t)archive.size();
        archive.resize(archive.size() + tableBytes);
    }
    archive.resize(archive.size() + layout.padding, 0x5A);

    uint8_t* tables = archive.data() + tablesAt;
    std::memcpy(tables, hash.data(), kHashCount * KXA_HASH_ENTRY_BYTES);
    kxa::EncipherWords(tables, kHashCount * KXA_HASH_ENTRY_BYTES, kxa::NameHash(KXA_HASH_TABLE_KEY_NAME, KXA_HASH_KEY));
    tables += kHashCount * KXA_HASH_ENTRY_BYTES;
    std::memcpy(tables, blocks.data(), blocks.size() * KXA_DISK_BLOCK_BYTES);
    kxa::EncipherWords(tables, blocks.size() * KXA_DISK_BLOCK_BYTES,
                       kxa::NameHash(KXA_BLOCK_TABLE_KEY_NAME, KXA_HASH_KEY));

    uint8_t* h = archive.data();
    h[0] = KXA_MAGIC0;
    h[1] = KXA_MAGIC1;
    h[2] = KXA_MAGIC2;
    h[3] = KXA_MAGIC3;
    Put32(h + 4, KXA_HEADER_SIZE);
    Put32(h + 8, (uint32_t)archive.size());
    h[14] = (uint8_t)kSectorShift;
    Put32(h + 16, tablesAt);
    Put32(h + 20, tablesAt + kHashCount * KXA_HASH_ENTRY_BYTES);
    Put32(h + 24, kHashCount);
    Put32(h + 28, (uint32_t)blocks.size());

    Bytes out = layout.host;
    out.resize((out.size() + KXA_HEADER_ALIGN - 1) / KXA_HEADER_ALIGN * KXA_HEADER_ALIGN, 0);
    out.insert(out.end(), archive.begin(), archive.end());
    out.insert(out.end(), layout.trailer.begin(), layout.trailer.end());
    return out;
}

bool Write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), (std::streamsize)bytes.size());
    // Closing flushes, so the test below also catches errors that show up only then.
    out.close();
    if (!out) std::fprintf(stderr, "qfileauth_fixtures: cannot write %s\n", path.c_str());
    return (bool)out;
}

// Signs the finished bytes, host and trailer included, in place; if that fails, no file is
// written.
bool MakeArchive(const std::string& path, const Layout& layout, const kxa::SigningKey& key) {
    Bytes bytes = Build(layout);
    std::string error;
    if (!kxa::SignArchive(bytes, key, &error)) {
        std::fprintf(stderr, "qfileauth_fixtures: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return Write(path, bytes);
}

bool SignMessage(const std::string& path, const Bytes& message, const kxa::SigningKey& key) {
    Bytes signature;
    std::string error;
    if (!kxa::SignMessage(message, key, signature, &error)) {
        std::fprintf(stderr, "qfileauth_fixtures: %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return Write(path, signature);
}

// The room for the signature depends on the key size, so the list must be built for the key that
// will sign it.
std::vector<File> Files(uint32_t modulusBytes, bool signatureLast) {
    std::vector<File> files;
    files.push_back({"readme.txt", Text("Signed by the build host for test_qfileauth.\r\n"), false});
    File signature{KXA_SIGNATURE_NAME, kxa::SignatureRoom(modulusBytes), false};
    if (!signatureLast) files.push_back(signature);
    files.push_back({"data\\payload.bin", Pattern(5000, 7), true});
    if (signatureLast) files.push_back(signature);
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qfileauth_fixtures OUTDIR KEY512.pem KEY2048.pem\n");
        return 2;
    }
    std::string dir = argv[1];
    kxa::SigningKey key512, key2048;
    std::string error;
    if (!kxa::LoadPrivateKeyPem(argv[2], key512, &error) || !kxa::LoadPrivateKeyPem(argv[3], key2048, &error)) {
        std::fprintf(stderr, "qfileauth_fixtures: %s\n", error.c_str());
        return 1;
    }

    Layout plain;
    plain.files = Files(key512.ModulusBytes(), false);
    plain.padding = 96;

    Layout appended = plain;
    appended.host = Text("MZ");
    Bytes image = Pattern(1498, 3);
    appended.host.insert(appended.host.end(), image.begin(), image.end());
    appended.trailer.assign(200, 0xEE);

    Layout sigend;
    sigend.files = Files(key512.ModulusBytes(), true);
    sigend.tablesFirst = true;

    Layout wide = plain;
    wide.files = Files(key2048.ModulusBytes(), false);

    Layout spanning;
    spanning.host = Text("MZ");
    Bytes bigImage = Pattern(69998, 5);
    spanning.host.insert(spanning.host.end(), bigImage.begin(), bigImage.end());
    const uint32_t archiveOffset = (70000 + KXA_HEADER_ALIGN - 1) / KXA_HEADER_ALIGN * KXA_HEADER_ALIGN;
    const uint32_t signatureAt = 5 * kGranule - 30;
    spanning.files = {{"before.bin", Pattern(signatureAt - archiveOffset - KXA_HEADER_SIZE, 9), false},
                      {KXA_SIGNATURE_NAME, kxa::SignatureRoom(key512.ModulusBytes()), false},
                      {"after.bin", Pattern(150000, 13), true}};
    spanning.padding = 96;
    spanning.trailer.assign(3000, 0xC3);

    bool ok = MakeArchive(dir + "/plain.kxa", plain, key512) && MakeArchive(dir + "/appended.exe", appended, key512) &&
              MakeArchive(dir + "/sigend.kxa", sigend, key512) && MakeArchive(dir + "/key2048.kxa", wide, key2048) &&
              MakeArchive(dir + "/spanning.exe", spanning, key512);

    struct Message {
        const char* name;
        Bytes bytes;
    };
    const Message messages[] = {{"empty", {}}, {"abc", Text("abc")}, {"large", Pattern(100000, 11)}};
    for (const Message& m : messages) {
        std::string base = dir + "/msg-" + m.name;
        ok = ok && Write(base + ".bin", m.bytes) && SignMessage(base + "-512.sig", m.bytes, key512) &&
             SignMessage(base + "-2048.sig", m.bytes, key2048);
    }
    return ok && Write(dir + "/fixtures.stamp", Text("done\n")) ? 0 : 1;
}
