// One judgement of an archive's signature, the runner's: verify, test and
// plan all say with it whether the runner will accept the archive, and why.
//
// The runner accepts an archive only when its signature matches the runner's
// own key (its "CORVANEKEY" resource); an archive with no "(signature)", an
// empty signature room, a signature of another key or a damaged archive is
// refused with "unable to authenticate archive" before its script runs.
#pragma once

#include "ArchiveWriter.h"
#include "Signing.h"

#include <cstdint>
#include <string>

namespace kxa {

// The key a judgement is made with.
struct JudgingKey {
    enum class Source {
        Given,    // --key PUBLIC.blob
        Host,     // the "CORVANEKEY" resource of the Windows program carrying the archive
        BuiltIn,  // this kxa's own, the key of the build it came from
        Unknown,  // none that is known to be the runner's
    };
    Source source = Source::Unknown;
    Bytes blob;        // Given and Host
    std::string name;  // in a sentence: "the key in studio.blob"
};

// The key the runner will use for the archive in `path`: the one given, else
// the "CORVANEKEY" of `path` when it is a Windows program (PE file), else this
// kxa's built-in key when `builtIn` allows it, else Unknown. False with the
// message in *error when the given key cannot be read or the program's
// resource is no key.
bool ChooseKey(const std::string& path, const std::string& keyFile, bool builtIn, JudgingKey& key, std::string* error);

struct SignatureVerdict {
    uint32_t code = 0;   // a QFILE_AUTH_ code; QFILE_AUTH_NOT_CHECKED for an Unknown key
    bool known = false;  // judged with a key
    bool accepted() const { return known && code >= 5; }
    // "<archive>: signed, and the signature matches the key in studio.blob:
    // the runner will accept it", or what is wrong and what to do.
    std::string sentence;
};

SignatureVerdict JudgeSignature(const std::string& path, const JudgingKey& key);

// The "CORVANEKEY" resource (type 256) of a PE file, read a few bytes at a
// time: true with its bytes in *blob; false when the file is not a PE file
// (*isProgram false) or has no such resource, or its resource tables lie
// outside the file.
bool FindKeyResource(HostReader& file, Bytes* blob, bool* isProgram);

}  // namespace kxa
