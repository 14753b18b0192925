// kxa verify: an archive's signature, checked as the runner checks it.
#include "KxaTool.h"

#include <cstdio>

namespace kxa {

const char kVerifyHelp[] =
    "verify ARCHIVE [--key PUBLIC.blob]\n"
    "    checks the signature with this program's built-in key, or with the\n"
    "    public key blob given, and prints the result\n"
    "    code: 5 valid, 0 not checked, 1 no signature, 2 bad signature, 3 unknown key\n";

// With --key the check is made with that public key blob, in the same steps
// as the library's; without, by the library with the built-in key.
int VerifyCommand(const Options& args) {
    if (args.positional.size() != 1) return Usage(args.command, "give exactly one archive");
    const std::string& archivePath = args.positional[0];
    if (!args.key.empty()) return VerifyWithKey(archivePath, args.key);
    OpenedArchive archive(archivePath);
    if (!archive) return kFailed;
    uint32_t code = QFILE_AUTH_NOT_CHECKED;
    int valid = QFileAuthenticateArchive(archive.get(), &code);
    std::printf("%s: %u %s\n", archivePath.c_str(), (unsigned)code, AuthResultText(code));
    return valid ? kOk : kFailed;
}

}  // namespace kxa
