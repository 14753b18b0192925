// What kxa's commands share with the signing tools: the texts of codes and
// results, verify --key, and create's signing options.
#include "KxaCommands.h"

#include "Platform.h"
#include "Quarry.h"

#include "Signing.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kxa {

namespace {

// The codes kxa meets, in the words of its messages; the rest keep the
// system's own text.
struct CodeText {
    uint32_t code;
    const char* text;
};
// ErrorText searches this table from the top before it asks the system, so an entry here replaces
// the system's wording for that code.
const CodeText kCodeTexts[] = {
    {QUARRY_ERROR_NOT_ARCHIVE, "not a KXA archive: no archive header found"},
    {QUARRY_ERROR_NOT_IN_ARCHIVE, "not in the archive"},
    {QUARRY_ERROR_FILE_CORRUPT, "damaged: the data does not match its CRC-32 or cannot be decoded"},
    {QUARRY_ERROR_REQUIRES_CODEC, "stored with a compression method this program cannot decode"},
    {QUARRY_ERROR_BAD_ARGUMENT, "the library refused the request (a bad argument)"},
    {QUARRY_ERROR_NOT_INITIALIZED, "the archive file system is not running"},
    {ERROR_FILE_NOT_FOUND, "no such file"},
    {ERROR_PATH_NOT_FOUND, "no such file or directory"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_OUTOFMEMORY, "not enough memory"},
    {ERROR_HANDLE_EOF, "the file ends early: the archive is cut short"},
    {ERROR_SHARING_VIOLATION, "the file is in use by another program"},
    {ERROR_INVALID_PARAMETER, "a request the system refused as invalid"},
    {ERROR_DISK_FULL, "the disk is full"},
};

// The library's text of a code as a clause ("the file data is corrupt"), or ""
// when it has none that reads as a sentence.
std::string LibraryText(uint32_t code) {
    char text[256] = {};
    if (QErrGetErrorText(code, text, sizeof text) && text[0]) {
        std::string s(text);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
        // A bare code name is no sentence: the number says as much to whoever looks it up.
        if (s.find(' ') != std::string::npos) {
            if (!s.empty()) s[0] = (char)std::tolower((unsigned char)s[0]);
            return s;
        }
    }
    return {};
}

}  // namespace

std::string ErrorText(uint32_t code) {
    for (const CodeText& known : kCodeTexts)
        if (known.code == code) return known.text;
    std::string text = LibraryText(code);
    if (!text.empty()) return text;
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "error 0x%08x", (unsigned)code);
    return fallback;
}

std::string DamagedText() {
    const char* reason = QFileGetDamageReason();
    return reason[0] ? std::string("damaged: ") + reason : std::string();
}

std::string ReportLine(const char* text) {
    std::string what, subject;
    bool banner = true;
    const char* p = text ? text : "";
    while (*p) {
        const char* end = std::strchr(p, '\n');
        if (!end) end = p + std::strlen(p);
        std::string line(p, end);
        p = *end ? end + 1 : end;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (banner || line.empty() || line[0] == '\t') {
            banner = false;  // the first line says only that this is a report
            continue;
        }
        size_t label = line.find(":\t");
        if (label != std::string::npos && label < line.find(' ')) {
            if (subject.empty() && line.compare(0, label, "Program") != 0) subject = line.substr(label + 2);
        } else if (what.empty()) {
            what = line;
        }
    }
    while (!what.empty() && what.back() == '.') what.pop_back();
    if (!what.empty()) what[0] = (char)std::tolower((unsigned char)what[0]);
    // A report of damaged data follows the refusal that recorded its reason on
    // this thread; the reason says more than the code's text.
    std::string damaged = DamagedText();
    if (!damaged.empty() && what == LibraryText(QUARRY_ERROR_FILE_CORRUPT)) what = damaged;
    return subject.empty() ? what : subject + ": " + what;
}

namespace {

// The whole of a file known to be small, through the one file reader.
bool ReadSmallFile(FileHost& file, const std::string& path, Bytes& out, std::string* error) {
    if (file.Size() > (uint64_t)PTRDIFF_MAX) {
        *error = path + ": too large to be read whole";
        return false;
    }
    out.resize((size_t)file.Size());
    if (file.ReadAt(0, out.data(), out.size())) return true;
    *error = path + ": cannot be read";
    return false;
}

}  // namespace

bool ReadBytes(const std::string& path, Bytes& out, std::string* error) {
    FileHost file;
    return file.Open(path, false, error) && ReadSmallFile(file, path, out, error);
}

bool ReadKeyBlob(const std::string& path, Bytes& out, std::string* error) {
    FileHost file;
    if (!file.Open(path, false, error)) return false;
    if (file.Size() > kMaxKeyBlobBytes) {
        *error = path + ": not a public key blob (" + std::to_string(file.Size()) + " bytes; a blob has at most " +
                 std::to_string(kMaxKeyBlobBytes) + ")";
        return false;
    }
    return ReadSmallFile(file, path, out, error);
}

uint32_t VerifyWithBlob(HostReader& host, std::span<const uint8_t> blob, std::string* detail) {
    SigningKey key;
    std::string error;
    if (!LoadPublicKeyBlob(blob, key, &error)) {
        if (detail) *detail = "not a public key blob: " + error;
        return kAuthNotChecked;
    }
    return VerifyArchive(host, key, detail);
}

// Defined here so that the header needs no SigningKey. shared_ptr allows this because make_shared
// records how to destroy the object where the type is complete.
struct CreateSigning::State {
    SigningKey key;
};

// Settles the room's size in this order: the key's own size, then --signature-room, then the
// default if room is wanted. A key or an explicit size therefore outweighs --no-signature-room, in
// whatever order the options came.
bool PrepareCreateSigning(CreateSigning& signing, ArchiveWriter& writer, std::string* error) {
    if (!signing.keyPath.empty()) {
        // A non-null state is what later tells the Finish functions to sign.
        signing.state = std::make_shared<CreateSigning::State>();
        if (!LoadPrivateKeyPem(signing.keyPath, signing.state->key, error)) return false;
        uint32_t bits = signing.state->key.Bits();
        // The room must match the key exactly, because SignArchive refuses any other size. Asking
        // for 1024 bits with a 2048-bit key is thus stopped here, before the archive is built.
        if (signing.roomBits && signing.roomBits != bits) {
            if (error)
                *error = "--signature-room " + std::to_string(signing.roomBits) + " does not fit the " +
                         std::to_string(bits) + "-bit key " + signing.keyPath;
            return false;
        }
        signing.roomBits = bits;
    }
    if (!signing.roomBits && signing.room) signing.roomBits = kDefaultKeyBits;
    // The writer takes bytes: 2048 bits become a modulus of 256 bytes.
    if (signing.roomBits) AddSignatureRoom(writer, signing.roomBits / 8);
    return true;
}

// Without a key this succeeds and leaves `out` as built. It relies on PrepareCreateSigning having
// run on the same `signing` object.
bool FinishCreateSigning(CreateSigning& signing, Bytes& out, std::string* error) {
    return !signing.state || SignArchive(out, signing.state->key, error);
}

bool FinishCreateSigningFile(CreateSigning& signing, const std::string& path, std::string* error) {
    return !signing.state || SignArchiveFile(path, signing.state->key, error);
}

}  // namespace kxa
