// kxa sign: fills an archive's "(signature)" file in place.
#include "KxaTool.h"

#include "Signing.h"

#include <cstdio>

namespace kxa {

const char kSignHelp[] =
    "sign ARCHIVE --key KEY.pem [--strip-authenticode]\n"
    "    signs the archive (its \"(signature)\" file) with the private key in KEY.pem;\n"
    "    a file with an Authenticode signature is refused, unless --strip-authenticode\n"
    "    removes that signature first\n";

int SignCommand(const Options& args) {
    if (args.positional.size() != 1 || args.key.empty())
        return Usage(args.command, "give the archive and --key KEY.pem");
    const std::string& path = args.positional[0];
    SigningKey key;
    bool carriedSignature = false;
    std::string error;
    if (!HostSignature(path, args.stripAuthenticode, carriedSignature, &error)) return Failed(error);
    if (carriedSignature) {
        if (!LoadPrivateKeyPem(args.key, key, &error) || !SignStrippedFile(path, key, &error)) return Failed(error);
        return kOk;
    }
    if (!LoadPrivateKeyPem(args.key, key, &error) || !SignArchiveFile(path, key, &error)) {
        if (error.find("holds no \"(signature)\"") != std::string::npos)
            error += "; the archive was made with --no-signature-room: make it again without that option to sign it";
        return Failed(error);
    }
    return kOk;
}

}  // namespace kxa
