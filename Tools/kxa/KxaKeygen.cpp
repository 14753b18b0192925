// kxa keygen: a new RSA key pair and the public key blob a build carries.
#include "KxaTool.h"

#include "Signing.h"

#include <cstdio>
#include <filesystem>

namespace kxa {

const char kKeygenHelp[] =
    "keygen PRIVATE.pem PUBLIC.blob [--bits N]\n"
    "    makes an RSA key pair (default 2048 bits) and its public key blob, the file\n"
    "    a build names with -DQUARRY_PUBLIC_KEY; existing files are not overwritten\n";

int KeygenCommand(const Options& args) {
    const std::vector<std::string>& files = args.positional;
    if (files.size() != 2) return Usage(args.command, "give PRIVATE.pem and PUBLIC.blob");
    const uint32_t bits = args.bits ? args.bits : kDefaultKeyBits;
    std::error_code ec;
    for (const std::string& file : files)
        if (std::filesystem::exists(file, ec)) return Failed(file + " exists; keygen does not overwrite it");
    SigningKey key;
    Bytes blob;
    std::string error;
    if (!GenerateKey(bits, key, &error) || !PublicKeyBlob(key, blob, &error) ||
        !WritePrivateKeyPem(key, files[0], &error))
        return Failed(error);
    // The public blob is written only once the private key is safely stored.
    if (!WriteFileAtomic(files[1], blob, &error)) {
        std::filesystem::remove(files[0], ec);
        return Failed(error);
    }
    if (!args.quiet)
        std::printf("%s: private key (%u bits), keep it secret\n%s: public key blob\n", files[0].c_str(),
                    (unsigned)bits, files[1].c_str());
    return kOk;
}

}  // namespace kxa
