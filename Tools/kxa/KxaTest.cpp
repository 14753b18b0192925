// kxa test: every named file read as extract would and checked, then the signature.
#include "KxaSignature.h"
#include "KxaTool.h"

#include "KxaFormat.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace kxa {

namespace fs = std::filesystem;

// Reads every file as extract would and checks it, then the signature.
const char kTestHelp[] =
    "test ARCHIVE [NAME...] [-l LISTFILE] [--key PUBLIC.blob]\n"
    "    reads every named (or listed) file, checks its CRC-32, then judges the\n"
    "    signature as verify does; writes nothing. Exit code 0 only when every file\n"
    "    is whole and the runner will accept the signature\n";

int TestCommand(const Options& args) {
    if (args.positional.empty()) return Usage(args.command, "no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    if (!CollectSomeNames(archive, args, names)) return kFailed;
    Progress progress(args, "testing", names.size());
    size_t good = 0, done = 0;
    uint64_t bytes = 0;
    for (const std::string& name : names) {
        progress.Show(++done, name);
        uint64_t size = 0;
        if (ReadNamed(archive, name, [&](std::span<const uint8_t> piece) {
                size += piece.size();
                return true;
            })) {
            ++good;
            bytes += size;
            if (args.verbose) std::printf("%s: read whole, %" PRIu64 " bytes\n", name.c_str(), size);
        }
    }
    ClearProgress();
    int result = good == names.size() ? kOk : kFailed;
    if (result == kOk)
        std::printf("%s: every file read whole, CRC-32s as recorded (%zu files, %" PRIu64 " bytes)\n",
                    archive.path().c_str(), good, bytes);
    else
        std::printf("%s: files read whole: %zu of %zu (%" PRIu64 " bytes)\n", archive.path().c_str(), good,
                    names.size(), bytes);

    // The runner refuses an archive whose signature it cannot confirm, so
    // test fails it too.
    JudgingKey key;
    std::string error;
    if (!ChooseKey(archive.path(), args.key, true, key, &error)) return Failed(error);
    SignatureVerdict verdict = JudgeSignature(archive.path(), key);
    std::printf("%s\n", verdict.sentence.c_str());
    if (!verdict.accepted()) result = kFailed;
    return result;
}

}  // namespace kxa
