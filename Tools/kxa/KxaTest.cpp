// kxa test: every named file read as extract would and checked, then the signature.
#include "KxaTool.h"

#include "KxaFormat.h"
#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace kxa {

namespace fs = std::filesystem;

namespace {}  // namespace

// Reads every file as extract would and checks it, then the signature.
const char kTestHelp[] =
    "test ARCHIVE [NAME...] [-l LISTFILE] [--key PUBLIC.blob]\n"
    "    reads every named (or listed) file, checks its CRC-32, then the\n"
    "    signature against the built-in key or the one given; writes nothing\n";

int TestCommand(const Options& args) {
    if (args.positional.empty()) return Usage(args.command, "no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    if (!CollectNames(archive, args, names)) return kFailed;
    if (names.empty()) {
        std::fprintf(stderr, "kxa: test: no names given, and the archive has no \"%s\"\n", kListFileName);
        return kFailed;
    }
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
    std::printf("%s: %zu of %zu files read whole (%" PRIu64 " bytes)%s\n", archive.path().c_str(), good, names.size(),
                bytes, result == kOk ? ", CRC-32s as recorded" : "");

    // An unsigned archive passes (its room is all zeros); a signature that
    // does not match fails.
    const char* signature = "no signature room";
    if (archive.Holds(KXA_SIGNATURE_NAME)) {
        std::vector<uint8_t> room;
        if (!LoadNamed(archive, KXA_SIGNATURE_NAME, room)) {
            result = kFailed;
            signature = "the signature cannot be read";
        } else if (std::all_of(room.begin(), room.end(), [](uint8_t b) { return b == 0; })) {
            signature = "not signed (room left for a signature)";
        } else if (!args.key.empty()) {
            return kxa::VerifyWithKey(archive.path(), args.key) == kOk ? result : kFailed;
        } else {
            uint32_t code = QFILE_AUTH_NOT_CHECKED;
            if (QFileAuthenticateArchive(archive.get(), &code)) {
                signature = "the signature matches the built-in key";
            } else {
                signature = code == QFILE_AUTH_BAD_SIGNATURE
                                ? "the signature does not match the built-in key (signed with another? give --key "
                                  "PUBLIC.blob)"
                                : kxa::AuthResultText(code);
                result = kFailed;
            }
        }
    }
    std::printf("%s: %s\n", archive.path().c_str(), signature);
    return result;
}

}  // namespace kxa
