#include "KxaSignature.h"

#include "KxaCommands.h"
#include "Quarry.h"
#include "Signing.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kxa {

namespace {

// A host file's little-endian words by position, read a few bytes at a time:
// 0 past its end or where it cannot be read.
struct HostWords {
    HostReader& host;
    uint64_t size() const { return host.Size(); }
    uint32_t Load16(uint64_t at) const {
        uint8_t b[2];
        return host.ReadAt(at, b, sizeof b) ? (uint32_t)b[0] | ((uint32_t)b[1] << 8) : 0;
    }
    uint32_t Load32(uint64_t at) const {
        uint8_t b[4];
        return host.ReadAt(at, b, sizeof b)
                   ? (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24)
                   : 0;
    }
};

// The resource type and name the runner's key is stored under.
constexpr uint32_t kKeyType = 256;
constexpr const char* kKeyName = "CORVANEKEY";

// A PE file's sections, to turn the resource table's virtual addresses into
// file offsets.
struct Sections {
    const HostWords& file;
    uint64_t table = 0;  // of the section headers
    uint32_t count = 0;
    // The file offset of `size` bytes at `rva`, or 0 when they are not all in
    // one section's data.
    uint64_t Offset(uint32_t rva, uint32_t size) const {
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t at = table + (uint64_t)i * 40;
            uint32_t address = file.Load32(at + 12), raw = file.Load32(at + 16), data = file.Load32(at + 20);
            if (rva < address || (uint64_t)rva + size > (uint64_t)address + raw) continue;
            uint64_t offset = (uint64_t)data + (rva - address);
            return offset + size <= file.size() ? offset : 0;
        }
        return 0;
    }
};

// The entry of a resource directory (at `dir`, a file offset; `root` the
// table's) that matches the id, or the name compared without case; its
// OffsetToData, or 0.
uint32_t FindEntry(const HostWords& file, uint64_t root, uint64_t dir, uint32_t id, const char* name) {
    uint32_t named = file.Load16(dir + 12), ids = file.Load16(dir + 14);
    for (uint32_t i = 0; i < named + ids; ++i) {
        uint64_t entry = dir + 16 + (uint64_t)i * 8;
        if (entry + 8 > file.size()) return 0;
        uint32_t key = file.Load32(entry), target = file.Load32(entry + 4);
        if (!(key & 0x80000000u)) {
            if (!name && key == id) return target;
            continue;
        }
        if (!name) continue;
        uint64_t text = root + (key & 0x7FFFFFFFu);
        uint32_t length = file.Load16(text);
        if (length != std::strlen(name) || text + 2 + (uint64_t)length * 2 > file.size()) continue;
        bool same = true;
        for (uint32_t c = 0; c < length && same; ++c) {
            uint32_t ch = file.Load16(text + 2 + (uint64_t)c * 2);
            same = ch < 128 && std::toupper((int)ch) == std::toupper((unsigned char)name[c]);
        }
        if (same) return target;
    }
    return 0;
}

// Whether the size bytes at `at` are all zeros (an empty signature room),
// read a piece at a time.
bool AllZeros(HostReader& host, uint64_t at, uint64_t size) {
    uint8_t piece[4096];
    for (uint64_t end = at + size; at < end;) {
        size_t n = (size_t)std::min<uint64_t>(end - at, sizeof piece);
        if (!host.ReadAt(at, piece, n)) return false;
        if (std::any_of(piece, piece + n, [](uint8_t b) { return b != 0; })) return false;
        at += n;
    }
    return true;
}

const char kRefused[] = "the runner will refuse it (\"unable to authenticate archive\") and change nothing";

}  // namespace

bool FindKeyResource(HostReader& host, Bytes* blob, bool* isProgram) {
    *isProgram = false;
    const HostWords file{host};
    if (file.size() < 64 || file.Load16(0) != 0x5A4D) return false;  // "MZ"
    uint64_t pe = file.Load32(0x3C);
    if (file.Load32(pe) != 0x00004550u) return false;  // "PE\0\0"
    uint64_t optional = pe + 24;
    uint32_t magic = file.Load16(optional);
    if (magic != 0x10B && magic != 0x20B) return false;
    *isProgram = true;
    uint64_t directories = optional + (magic == 0x10B ? 96 : 112);
    uint32_t directoryCount = file.Load32(optional + (magic == 0x10B ? 92 : 108));
    Sections sections{file, optional + file.Load16(pe + 20), file.Load16(pe + 6)};
    if (directoryCount < 3) return false;
    uint32_t resourceRva = file.Load32(directories + 2 * 8), resourceSize = file.Load32(directories + 2 * 8 + 4);
    uint64_t root = resourceSize ? sections.Offset(resourceRva, 16) : 0;
    if (!root) return false;
    // Type, then name, then the first language; subdirectories have the top bit set.
    uint32_t type = FindEntry(file, root, root, kKeyType, nullptr);
    if (!(type & 0x80000000u)) return false;
    uint32_t named = FindEntry(file, root, root + (type & 0x7FFFFFFFu), 0, kKeyName);
    if (!(named & 0x80000000u)) return false;
    uint64_t languages = root + (named & 0x7FFFFFFFu);
    if (file.Load16(languages + 12) + file.Load16(languages + 14) == 0) return false;
    uint32_t data = file.Load32(languages + 16 + 4);
    if (data & 0x80000000u) return false;
    uint64_t entry = root + data;
    uint32_t rva = file.Load32(entry), size = file.Load32(entry + 4);
    uint64_t at = size ? sections.Offset(rva, size) : 0;
    if (!at) return false;
    // No key blob is longer than kMaxKeyBlobBytes, and no check reads past
    // that: a larger resource is read only that far.
    blob->resize(std::min<uint64_t>(size, kMaxKeyBlobBytes));
    return host.ReadAt(at, blob->data(), blob->size());
}

bool ChooseKey(const std::string& path, const std::string& keyFile, bool builtIn, JudgingKey& key, std::string* error) {
    key = JudgingKey();
    if (!keyFile.empty()) {
        key.source = JudgingKey::Source::Given;
        key.name = "the key in " + keyFile;
        return ReadKeyBlob(keyFile, key.blob, error);
    }
    FileHost file;
    bool isProgram = false;
    if (file.Open(path, false) && FindKeyResource(file, &key.blob, &isProgram)) {
        key.source = JudgingKey::Source::Host;
        key.name = "the runner's own key (its \"CORVANEKEY\" resource)";
        return true;
    }
    if (isProgram) {
        // A Windows program without the key: the runner checks against nothing.
        key.source = JudgingKey::Source::Host;
        key.name = "the runner's own key";
        return true;
    }
    if (builtIn) {
        key.source = JudgingKey::Source::BuiltIn;
        key.name = "this kxa's built-in key";
    }
    return true;
}

SignatureVerdict JudgeSignature(const std::string& path, const JudgingKey& key) {
    SignatureVerdict verdict;
    verdict.code = QFILE_AUTH_NOT_CHECKED;
    FileHost host;
    std::string detail;
    if (!host.Open(path, false, &detail)) {
        verdict.sentence = detail;
        return verdict;
    }
    // What the archive holds where a signature goes, whoever judges it.
    SignatureLocation where;
    uint32_t located = QFILE_AUTH_NOT_CHECKED;
    const bool found = LocateSignature(host, where, &located, &detail);
    const bool empty = found && AllZeros(host, where.fileOffset, where.fileSize);
    if (key.source == JudgingKey::Source::Unknown) {
        verdict.sentence = path +
                           ": kxa cannot know the runner's key (the runner is not a Windows program carrying a "
                           "\"CORVANEKEY\" resource): give --key PUBLIC.blob, the key the runner was built with";
        return verdict;
    }
    verdict.known = true;
    if (!found) {
        verdict.code = located;  // as the reader finds it: no key needed
    } else if (key.source == JudgingKey::Source::BuiltIn) {
        // The runner's own check, made with the key this kxa was built with.
        HQARCHIVE archive = nullptr;
        if (QFileOpenArchive(path.c_str(), 0, 0, &archive)) {
            QFileAuthenticateArchive(archive, &verdict.code);
            QFileCloseArchive(archive);
        }
    } else if (key.blob.empty()) {
        verdict.code = QFILE_AUTH_NOT_CHECKED;
        detail = "the runner carries no \"CORVANEKEY\" key, so it can confirm no signature";
    } else {
        verdict.code = VerifyWithBlob(host, key.blob, &detail);
    }
    const std::string& k = key.name;
    switch (verdict.code) {
        case QFILE_AUTH_VALID:
            verdict.sentence = path + ": signed, and the signature matches " + k + ": the runner will accept it";
            break;
        case QFILE_AUTH_NO_SIGNATURE:
            verdict.sentence =
                path + ": not signed, and there is no room for a signature (no \"(signature)\" file): " + kRefused +
                "; make it again without --no-signature-room, then kxa sign it";
            break;
        case QFILE_AUTH_UNKNOWN_KEY:
            verdict.sentence = path + ": the signature names a key other than " + k + " (" + detail + "): " + kRefused;
            break;
        case QFILE_AUTH_BAD_SIGNATURE:
            verdict.sentence = empty ? path + ": not signed (its signature room is empty): " + kRefused +
                                           "; sign it with kxa sign " + path + " --key PRIVATE.pem"
                                     : path + ": the signature does not match " + k +
                                           " (signed with another key, or changed since it was signed): " + kRefused;
            break;
        default:
            verdict.sentence = path + ": the signature cannot be checked with " + k +
                               (detail.empty() ? std::string() : " (" + detail + ")") + ": " + kRefused;
            break;
    }
    return verdict;
}

}  // namespace kxa
