// The signing side of the kxa command: the bodies of `kxa sign`, `kxa verify`
// and `kxa keygen`, and the two signing options of `kxa create`.
//
//   kxa sign ARCHIVE --key KEY.pem
//       fills the archive's "(signature)" file; the archive is replaced whole
//   kxa verify ARCHIVE [--key PUBLIC.blob]
//       the library's signature check with this program's built-in key, or
//       the same check with the given public key blob (OpenSSL on POSIX,
//       CryptoAPI on Windows): prints the result code and its meaning; exit
//       code 0 only for code 5
//   kxa keygen PRIVATE.pem PUBLIC.blob [--bits N]
//       a new RSA key pair (default 2048 bits) and its PUBLICKEYBLOB; an
//       existing file is never overwritten
//   kxa create ... --sign KEY.pem | --signature-room BITS | --no-signature-room
//       leaves room for a signature of a key of that size (of KEY; by default
//       of a 2048-bit key), and with --sign signs the new archive
//
// Every command works alike on both targets: over OpenSSL on POSIX, over the
// CryptoAPI on Windows, with the same PEM key files.
#pragma once

#include "ArchiveWriter.h"

#include <memory>
#include <string>
#include <vector>

namespace kxa {

// `args` are the command's arguments without the command word. Exit codes as
// kxa's: 0 done, 1 an archive or file could not be used, 2 wrong usage.
int SignCommand(const std::vector<std::string>& args);
int VerifyCommand(const std::vector<std::string>& args);
int KeygenCommand(const std::vector<std::string>& args);

// The check of `kxa verify --key`: prints the result line; 0 for a valid
// signature, else 1.
int VerifyWithKey(const std::string& archivePath, const std::string& keyPath);

// The text of an error code for kxa's messages, without its line end.
std::string ErrorText(uint32_t code);

// "damaged: <why>" after the library refused damaged data on this thread
// (QFileGetDamageReason), "" when it has refused none.
std::string DamagedText();

// A critical-error report's text (what a report hook receives) as kxa's one
// line "<subject>: <what happened>": the subject from the report's kind line
// ("File:\tbad.txt"), the program line left out.
std::string ReportLine(const char* text);

// The meaning of a result code of QFileAuthenticateArchive.
const char* AuthResultText(uint32_t code);

// `kxa create`'s signing options.
struct CreateSigning {
    std::string keyPath;    // --sign
    uint32_t roomBits = 0;  // --signature-room, or the key's size
    // Room is left by default (for a key of the default size), so that an
    // archive can be signed later; --no-signature-room leaves none.
    bool room = true;
    struct State;
    std::shared_ptr<State> state;
};
// 1 when args[i] is a signing option (i then stands on its value), 0 when it
// is not one, -1 for a usage error (message printed).
int ParseCreateSigningOption(const std::vector<std::string>& args, size_t& i, CreateSigning& signing);
// Before Build: loads the key and adds the "(signature)" room.
bool PrepareCreateSigning(CreateSigning& signing, ArchiveWriter& writer, std::string* error);
// After Build: signs `out`, or the archive file written, when --sign was given.
bool FinishCreateSigning(CreateSigning& signing, Bytes& out, std::string* error);
bool FinishCreateSigningFile(CreateSigning& signing, const std::string& path, std::string* error);

}  // namespace kxa
