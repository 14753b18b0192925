// The room the writer leaves for a signature, finding the "(signature)" file
// as the library's reader finds it, and the signed bytes a piece at a time: no
// cryptography involved, so it is built on every target.
#include "Signing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kxa {

namespace {

// Returns false so that a caller can set the message and leave in one statement. A null `error`
// means that no text is wanted.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Built byte by byte, so it needs no alignment and does not depend on the machine's byte order: 00
// 01 00 00 gives 256.
uint32_t Load32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The writer's on-disk header and the reader's checks of it.
struct Archive {
    uint32_t offset = 0;
    KXAHEADER header{};
};

// The reader's search: the first 512-byte position whose 32 bytes start with
// the magic and a header size of at least 32. The host is read in windows of
// 64 KB; a window is a whole number of 512-byte steps long, so a candidate's
// 32 bytes never straddle two of them.
bool FindHeader(HostReader& host, Archive& archive) {
    constexpr size_t kWindow = 1u << 16;
    std::vector<uint8_t> window(kWindow);
    for (uint64_t start = 0; start + KXA_HEADER_SIZE <= host.Size(); start += kWindow) {
        size_t length = (size_t)std::min<uint64_t>(kWindow, host.Size() - start);
        if (!host.ReadAt(start, window.data(), length)) return false;
        for (size_t at = 0; at + KXA_HEADER_SIZE <= length; at += KXA_HEADER_ALIGN) {
            const uint8_t* p = window.data() + at;
            if (p[0] != KXA_MAGIC0 || p[1] != KXA_MAGIC1 || p[2] != KXA_MAGIC2 || p[3] != KXA_MAGIC3 ||
                Load32(p + 4) < KXA_HEADER_SIZE)
                continue;
            if (start + at > 0xFFFFFFFFu) return false;
            archive.offset = (uint32_t)(start + at);
            std::memcpy(&archive.header, p, sizeof archive.header);
            return true;
        }
    }
    return false;
}

// A table of count records at host position at, deciphered with the key of
// its fixed name.
template <typename Record>
bool ReadTable(HostReader& host, uint64_t at, uint32_t count, const char* keyName, std::vector<Record>& table) {
    table.resize(count);
    uint8_t* bytes = reinterpret_cast<uint8_t*>(table.data());
    size_t size = table.size() * sizeof(Record);
    if (count && !host.ReadAt(at, bytes, size)) return false;
    DecipherWords(bytes, size, NameHash(keyName, KXA_HASH_KEY));
    return true;
}

}  // namespace

bool MemoryHost::ReadAt(uint64_t at, uint8_t* data, size_t size) {
    if (at > bytes_.size() || size > bytes_.size() - at) return false;
    std::memcpy(data, bytes_.data() + at, size);
    return true;
}

FileHost::~FileHost() {
    if (file_) std::fclose(file_);
}

bool FileHost::Open(const std::string& path, bool writable, std::string* error) {
    path_ = path;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return Fail(error, path + ": is a directory");
    file_ = std::fopen(path.c_str(), writable ? "r+b" : "rb");
    if (!file_)
        return Fail(error,
                    std::string(writable ? "cannot write " : "cannot read ") + path + ": " + std::strerror(errno));
    size_ = std::filesystem::file_size(path, ec);
    return !ec || Fail(error, "cannot read " + path + ": " + ec.message());
}

bool FileHost::ReadAt(uint64_t at, uint8_t* data, size_t size) {
    if (at > size_ || size > size_ - at) return false;
    return SeekFile(file_, at) && std::fread(data, 1, size, file_) == size;
}

bool FileHost::WriteAt(uint64_t at, const uint8_t* data, size_t size) {
    return SeekFile(file_, at) && std::fwrite(data, 1, size, file_) == size;
}

bool FileHost::Close(std::string* error) {
    FILE* file = file_;
    file_ = nullptr;
    if (!file) return true;
    bool written = std::fflush(file) == 0;
#ifdef _WIN32
    written = written && _commit(_fileno(file)) == 0;
#else
    written = written && fsync(fileno(file)) == 0;
#endif
    int saved = errno;
    written = std::fclose(file) == 0 && written;
    return written || Fail(error, "cannot write " + path_ + ": " + std::strerror(saved ? saved : errno));
}

bool LocateSignature(HostReader& host, SignatureLocation& where, uint32_t* code, std::string* error) {
    auto fail = [&](uint32_t result, const std::string& message) {
        if (code) *code = result;
        return Fail(error, message);
    };
    Archive archive;
    if (!FindHeader(host, archive)) return fail(kAuthNotChecked, "not a KXA archive");
    const KXAHEADER& h = archive.header;
    // The reader's checks of the header: an archive it refuses is not signed.
    KxaDamage damage = KxaCheckHeader(h, archive.offset, host.Size());
    if (damage != KXA_DAMAGE_NONE) return fail(kAuthNotChecked, std::string("damaged: ") + KxaDamageText(damage));
    std::vector<KXAHASHENTRY> hash;
    std::vector<KXADISKBLOCK> blocks;
    if (!ReadTable(host, (uint64_t)archive.offset + h.hashTableOffset, h.hashTableCount, KXA_HASH_TABLE_KEY_NAME,
                   hash) ||
        !ReadTable(host, (uint64_t)archive.offset + h.blockTableOffset, h.blockTableCount, KXA_BLOCK_TABLE_KEY_NAME,
                   blocks))
        return fail(kAuthNotChecked, "the archive's tables cannot be read");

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
    if (offset < archive.offset || where.fileOffset + where.fileSize > host.Size() || where.archiveEnd > host.Size())
        return fail(kAuthBadSignature, "\"(signature)\" or the archive's end lies outside the file");
    if (code) *code = kAuthValid;
    return true;
}

bool ReadSignedRange(HostReader& host, const SignatureLocation& where,
                     const std::function<bool(const uint8_t* data, size_t size)>& hash) {
    std::vector<uint8_t> piece(kSignedPieceBytes);
    auto hashBytes = [&](uint64_t from, uint64_t to) {
        for (uint64_t at = from; at < to;) {
            size_t n = (size_t)std::min<uint64_t>(to - at, piece.size());
            if (!host.ReadAt(at, piece.data(), n) || !hash(piece.data(), n)) return false;
            at += n;
        }
        return true;
    };
    if (!hashBytes(where.archiveOffset, where.fileOffset)) return false;
    std::fill(piece.begin(), piece.end(), 0);
    for (uint64_t left = where.fileSize; left;) {
        size_t n = (size_t)std::min<uint64_t>(left, piece.size());
        if (!hash(piece.data(), n)) return false;
        left -= n;
    }
    return hashBytes(where.fileOffset + where.fileSize, where.archiveEnd);
}

// Header and signature start as zeros. A 2048-bit key has a modulus of 256 bytes and so gets 264
// bytes.
Bytes SignatureRoom(uint32_t modulusBytes) { return Bytes(kSignatureHeaderBytes + modulusBytes, 0); }

FileOptions SignatureRoomOptions() {
    FileOptions options;
    options.crc = 0;  // no CRC-32 in "(attributes)": the bytes change when the archive is signed
    return options;
}

}  // namespace kxa
