// The room the writer leaves for a signature, and finding the "(signature)"
// file as the library's reader finds it: no cryptography involved, so it is
// built on every target.
#include "Signing.h"

#include <cstring>

namespace kxa {

namespace {

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

uint32_t Load32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The writer's on-disk header and the reader's checks of it.
struct Archive {
    uint32_t offset = 0;
    KXAHEADER header{};
};

bool FindHeader(std::span<const uint8_t> host, Archive& archive) {
    for (uint64_t at = 0; at + KXA_HEADER_SIZE <= host.size(); at += KXA_HEADER_ALIGN) {
        const uint8_t* p = host.data() + at;
        if (p[0] == KXA_MAGIC0 && p[1] == KXA_MAGIC1 && p[2] == KXA_MAGIC2 && p[3] == KXA_MAGIC3 &&
            Load32(p + 4) >= KXA_HEADER_SIZE) {
            if (at > 0xFFFFFFFFu) return false;
            archive.offset = (uint32_t)at;
            std::memcpy(&archive.header, p, sizeof archive.header);
            return true;
        }
    }
    return false;
}

}  // namespace

bool LocateSignature(std::span<const uint8_t> host, SignatureLocation& where, uint32_t* code, std::string* error) {
    auto fail = [&](uint32_t result, const std::string& message) {
        if (code) *code = result;
        return Fail(error, message);
    };
    Archive archive;
    if (!FindHeader(host, archive)) return fail(kAuthNotChecked, "not a KXA archive");
    const KXAHEADER& h = archive.header;
    // The reader's checks of the header: an archive it refuses is not signed.
    KxaDamage damage = KxaCheckHeader(h, archive.offset, host.size());
    if (damage != KXA_DAMAGE_NONE) return fail(kAuthNotChecked, std::string("damaged: ") + KxaDamageText(damage));
    uint64_t hashAt = (uint64_t)archive.offset + h.hashTableOffset;
    uint64_t blockAt = (uint64_t)archive.offset + h.blockTableOffset;

    std::vector<KXAHASHENTRY> hash(h.hashTableCount);
    std::memcpy(hash.data(), host.data() + hashAt, hash.size() * KXA_HASH_ENTRY_BYTES);
    DecipherWords(reinterpret_cast<uint8_t*>(hash.data()), hash.size() * KXA_HASH_ENTRY_BYTES,
                  NameHash(KXA_HASH_TABLE_KEY_NAME, KXA_HASH_KEY));
    std::vector<KXADISKBLOCK> blocks(h.blockTableCount);
    if (!blocks.empty()) {
        std::memcpy(blocks.data(), host.data() + blockAt, blocks.size() * KXA_DISK_BLOCK_BYTES);
        DecipherWords(reinterpret_cast<uint8_t*>(blocks.data()), blocks.size() * KXA_DISK_BLOCK_BYTES,
                      NameHash(KXA_BLOCK_TABLE_KEY_NAME, KXA_HASH_KEY));
    }

    // The reader's probe: the default entry (variant 0, subvariant 0).
    int32_t found = KxaFindHashEntry(hash.data(), h.hashTableCount, NameHash(KXA_SIGNATURE_NAME, KXA_HASH_INDEX),
                                     NameHash(KXA_SIGNATURE_NAME, KXA_HASH_CHECK_A),
                                     NameHash(KXA_SIGNATURE_NAME, KXA_HASH_CHECK_B));
    if (found < 0) return fail(kAuthNoSignature, "the archive holds no \"(signature)\" file");
    uint32_t blockIndex = hash[found].blockIndex;
    if (blockIndex >= blocks.size())
        return fail(kAuthNotChecked, std::string("damaged: ") + KxaDamageText(KXA_DAMAGE_BLOCK_INDEX));

    const KXADISKBLOCK& block = blocks[blockIndex];
    // In memory the reader makes a non-zero offset a host-file position, in
    // 32-bit arithmetic.
    uint32_t offset = block.offset ? block.offset + archive.offset : 0;
    where.archiveOffset = archive.offset;
    where.archiveEnd = (uint64_t)archive.offset + h.archiveSize;
    where.fileOffset = offset;
    where.fileSize = block.fileSize;
    if (block.flags & KXA_BLOCK_NOT_RAW)
        return fail(kAuthBadSignature, "\"(signature)\" is stored compressed or enciphered");
    if (block.fileSize <= kSignatureHeaderBytes)
        return fail(kAuthBadSignature, "\"(signature)\" is 8 bytes or shorter");
    if (offset == 0) return fail(kAuthBadSignature, "\"(signature)\" lies at offset 0");
    if (offset < archive.offset || where.fileOffset + where.fileSize > host.size() || where.archiveEnd > host.size())
        return fail(kAuthBadSignature, "\"(signature)\" or the archive's end lies outside the file");
    if (code) *code = kAuthValid;
    return true;
}

Bytes SignatureRoom(uint32_t modulusBytes) { return Bytes(kSignatureHeaderBytes + modulusBytes, 0); }

FileOptions SignatureRoomOptions() {
    FileOptions options;
    options.crc = 0;  // no CRC-32 in "(attributes)": the bytes change when the archive is signed
    return options;
}

}  // namespace kxa
