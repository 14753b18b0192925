#include "KxaSignature.h"

#include "KxaCommands.h"
#include "Quarry.h"
#include "Signing.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kxa {

namespace {

uint32_t Load16(std::span<const uint8_t> b, uint64_t at) {
    return at + 2 <= b.size() ? (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) : 0;
}
uint32_t Load32(std::span<const uint8_t> b, uint64_t at) {
    return at + 4 <= b.size() ? Load16(b, at) | (Load16(b, at + 2) << 16) : 0;
}

// The resource type and name the runner's key is stored under.
constexpr uint32_t kKeyType = 256;
constexpr const char* kKeyName = "CORVANEKEY";

// A PE file's sections, to turn the resource table's virtual addresses into
// file offsets.
struct Sections {
    std::span<const uint8_t> file;
    uint64_t table = 0;  // of the section headers
    uint32_t count = 0;
    // The file offset of `size` bytes at `rva`, or 0 when they are not all in
    // one section's data.
    uint64_t Offset(uint32_t rva, uint32_t size) const {
        for (uint32_t i = 0; i < count; ++i) {
            uint64_t at = table + (uint64_t)i * 40;
            uint32_t address = Load32(file, at + 12), raw = Load32(file, at + 16), data = Load32(file, at + 20);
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
uint32_t FindEntry(std::span<const uint8_t> file, uint64_t root, uint64_t dir, uint32_t id, const char* name) {
    uint32_t named = Load16(file, dir + 12), ids = Load16(file, dir + 14);
    for (uint32_t i = 0; i < named + ids; ++i) {
        uint64_t entry = dir + 16 + (uint64_t)i * 8;
        if (entry + 8 > file.size()) return 0;
        uint32_t key = Load32(file, entry), target = Load32(file, entry + 4);
        if (!(key & 0x80000000u)) {
            if (!name && key == id) return target;
            continue;
        }
        if (!name) continue;
        uint64_t text = root + (key & 0x7FFFFFFFu);
        uint32_t length = Load16(file, text);
        if (length != std::strlen(name) || text + 2 + (uint64_t)length * 2 > file.size()) continue;
        bool same = true;
        for (uint32_t c = 0; c < length && same; ++c) {
            uint32_t ch = Load16(file, text + 2 + (uint64_t)c * 2);
            same = ch < 128 && std::toupper((int)ch) == std::toupper((unsigned char)name[c]);
        }
        if (same) return target;
    }
    return 0;
}

const char kRefused[] = "the runner will refuse it (\"unable to authenticate archive\") and change nothing";

}  // namespace

bool FindKeyResource(std::span<const uint8_t> file, Bytes* blob, bool* isProgram) {
    *isProgram = false;
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return false;
    uint64_t pe = Load32(file, 0x3C);
    if (Load32(file, pe) != 0x00004550u) return false;  // "PE\0\0"
    uint64_t optional = pe + 24;
    uint32_t magic = Load16(file, optional);
    if (magic != 0x10B && magic != 0x20B) return false;
    *isProgram = true;
    uint64_t directories = optional + (magic == 0x10B ? 96 : 112);
    uint32_t directoryCount = Load32(file, optional + (magic == 0x10B ? 92 : 108));
    Sections sections{file, optional + Load16(file, pe + 20), Load16(file, pe + 6)};
    if (directoryCount < 3) return false;
    uint32_t resourceRva = Load32(file, directories + 2 * 8), resourceSize = Load32(file, directories + 2 * 8 + 4);
    uint64_t root = resourceSize ? sections.Offset(resourceRva, 16) : 0;
    if (!root) return false;
    // Type, then name, then the first language; subdirectories have the top bit set.
    uint32_t type = FindEntry(file, root, root, kKeyType, nullptr);
    if (!(type & 0x80000000u)) return false;
    uint32_t named = FindEntry(file, root, root + (type & 0x7FFFFFFFu), 0, kKeyName);
    if (!(named & 0x80000000u)) return false;
    uint64_t languages = root + (named & 0x7FFFFFFFu);
    if (Load16(file, languages + 12) + Load16(file, languages + 14) == 0) return false;
    uint32_t data = Load32(file, languages + 16 + 4);
    if (data & 0x80000000u) return false;
    uint64_t entry = root + data;
    uint32_t rva = Load32(file, entry), size = Load32(file, entry + 4);
    uint64_t at = size ? sections.Offset(rva, size) : 0;
    if (!at) return false;
    blob->assign(file.begin() + at, file.begin() + at + size);
    return true;
}

bool ChooseKey(const std::string& path, const std::string& keyFile, bool builtIn, JudgingKey& key, std::string* error) {
    key = JudgingKey();
    if (!keyFile.empty()) {
        key.source = JudgingKey::Source::Given;
        key.name = "the key in " + keyFile;
        return ReadBytes(keyFile, key.blob, error);
    }
    Bytes file;
    bool isProgram = false;
    if (ReadBytes(path, file, nullptr) && FindKeyResource(file, &key.blob, &isProgram)) {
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
    Bytes host;
    std::string detail;
    if (!ReadBytes(path, host, &detail)) {
        verdict.sentence = detail;
        return verdict;
    }
    // What the archive holds where a signature goes, whoever judges it.
    SignatureLocation where;
    uint32_t located = QFILE_AUTH_NOT_CHECKED;
    const bool found = LocateSignature(host, where, &located, &detail);
    const bool empty = found && std::all_of(host.begin() + (ptrdiff_t)where.fileOffset,
                                            host.begin() + (ptrdiff_t)(where.fileOffset + where.fileSize),
                                            [](uint8_t b) { return b == 0; });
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
