// kxa verify: an archive's signature, checked as the runner checks it.
#include "KxaTool.h"

#include <cstdio>

namespace kxa {

const char kVerifyHelp[] =
    "verify ARCHIVE [--key PUBLIC.blob]\n"
    "    checks the signature with this program's built-in key, or with the\n"
    "    public key blob given, and prints the result\n"
    "    code: 5 valid, 0 not checked, 1 no signature, 2 bad signature, 3 unknown key;\n"
    "    then whether the file carries an Authenticode signature that covers the archive\n";

// With --key the check is made with that public key blob, in the same steps
// as the library's; without, by the library with the built-in key.
int VerifyCommand(const Options& args) {
    if (args.positional.size() != 1) return Usage(args.command, "give exactly one archive");
    const std::string& archivePath = args.positional[0];
    int result;
    if (!args.key.empty()) {
        result = VerifyWithKey(archivePath, args.key);
    } else {
        OpenedArchive archive(archivePath);
        if (!archive) return kFailed;
        uint32_t code = QFILE_AUTH_NOT_CHECKED;
        result = QFileAuthenticateArchive(archive.get(), &code) ? kOk : kFailed;
        std::printf("%s: %u %s\n", archivePath.c_str(), (unsigned)code, AuthResultText(code));
    }
    OpenedArchive archive(archivePath, true);
    if (archive) {
        const QFILEARCHIVEINFO& h = archive.info();
        std::printf("%s: Authenticode: %s\n", archivePath.c_str(),
                    AuthenticodeText(archivePath, h.archiveOffset, (uint64_t)h.archiveOffset + h.archiveSize).c_str());
    }
    return result;
}

}  // namespace kxa
