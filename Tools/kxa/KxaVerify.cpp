// kxa verify: an archive's signature, judged as the runner will judge it.
#include "KxaSignature.h"
#include "KxaTool.h"

#include <cstdio>

namespace kxa {

const char kVerifyHelp[] =
    "verify ARCHIVE [--key PUBLIC.blob]\n"
    "    whether the runner will accept the archive's signature, and why: checked\n"
    "    with the public key blob given, else with the \"CORVANEKEY\" key of the\n"
    "    Windows program that carries the archive, else with this kxa's built-in\n"
    "    key; the line ends with the check's result code (5 valid, 0 not checked,\n"
    "    1 no signature, 2 bad or empty signature, 3 unknown key). Exit code 0\n"
    "    only when the runner will accept it; then whether the file carries an\n"
    "    Authenticode signature that covers the archive\n";

int VerifyCommand(const Options& args) {
    if (args.positional.size() != 1) return Usage(args.command, "give exactly one archive");
    const std::string& path = args.positional[0];
    JudgingKey key;
    std::string error;
    if (!ChooseKey(path, args.key, true, key, &error)) return Failed(error);
    SignatureVerdict verdict = JudgeSignature(path, key);
    if (!args.quiet) {
        std::printf("%s (result code %u)\n", verdict.sentence.c_str(), (unsigned)verdict.code);
        OpenedArchive archive(path, true);
        if (archive) {
            const QFILEARCHIVEINFO& h = archive.info();
            std::printf("%s: Authenticode: %s\n", path.c_str(),
                        AuthenticodeText(path, h.archiveOffset, (uint64_t)h.archiveOffset + h.archiveSize).c_str());
        }
    }
    return verdict.accepted() ? kOk : kFailed;
}

}  // namespace kxa
