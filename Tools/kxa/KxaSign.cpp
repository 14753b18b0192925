// kxa sign: fills an archive's "(signature)" file; the archive is replaced whole.
#include "KxaTool.h"

#include "Signing.h"

#include <cstdio>

namespace kxa {

const char kSignHelp[] =
    "sign ARCHIVE --key KEY.pem\n"
    "    signs the archive (its \"(signature)\" file) with the private key in KEY.pem\n";

int SignCommand(const Options& args) {
    if (args.positional.size() != 1 || args.key.empty()) return Usage(args.command, "give the archive and --key KEY.pem");
    SigningKey key;
    std::string error;
    if (!LoadPrivateKeyPem(args.key, key, &error) || !SignArchiveFile(args.positional[0], key, &error)) {
        if (error.find("holds no \"(signature)\"") != std::string::npos)
            error += "; the archive was made with --no-signature-room: make it again without that option to sign it";
        return Failed(error);
    }
    return kOk;
}

}  // namespace kxa
