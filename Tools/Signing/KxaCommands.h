// What kxa's commands share with the signing tools (the commands themselves
// are under Tools/kxa): the texts of error codes, critical-error reports and
// signature results; the check of `kxa verify --key` (OpenSSL on POSIX,
// CryptoAPI on Windows); and `create`'s signing options, which leave room for
// a signature of a key of that size (of KEY; by default of a 2048-bit key)
// and with --sign sign the new archive.
//
// Every command works alike on both targets: over OpenSSL on POSIX, over the
// CryptoAPI on Windows, with the same PEM key files.
#pragma once

#include "ArchiveWriter.h"
#include "Signing.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kxa {

// The library's signature check of the archive in `host` (the whole host
// file, read a piece at a time) made with the PUBLICKEYBLOB given instead of
// the program's own key: one of the QFILE_AUTH_ codes, with what failed in
// *detail.
uint32_t VerifyWithBlob(HostReader& host, std::span<const uint8_t> blob, std::string* detail = nullptr);

// A whole file, for the small ones (a list of names); never a host or an
// archive, which are read a piece at a time (FileHost). False with a message
// naming it.
bool ReadBytes(const std::string& path, Bytes& out, std::string* error);
// A public key blob file: one longer than the largest blob is refused unread.
bool ReadKeyBlob(const std::string& path, Bytes& out, std::string* error);

// The text of an error code for kxa's messages, without its line end.
std::string ErrorText(uint32_t code);

// "damaged: <why>" after the library refused damaged data on this thread
// (QFileGetDamageReason), "" when it has refused none.
std::string DamagedText();

// A critical-error report's text (what a report hook receives) as kxa's one
// line "<subject>: <what happened>": the subject from the report's kind line
// ("File:\tbad.txt"), the program line left out.
std::string ReportLine(const char* text);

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
// Before Build: loads the key and adds the "(signature)" room.
bool PrepareCreateSigning(CreateSigning& signing, ArchiveWriter& writer, std::string* error);
// After Build: signs `out`, or the archive file written, when --sign was given.
bool FinishCreateSigning(CreateSigning& signing, Bytes& out, std::string* error);
bool FinishCreateSigningFile(CreateSigning& signing, const std::string& path, std::string* error);

}  // namespace kxa
