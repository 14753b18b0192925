// kxa info: the header of an archive and where it lies in its host file.
#include "KxaTool.h"

#include "KxaFormat.h"
#include <cinttypes>
#include <cstdio>

namespace kxa {

namespace fs = std::filesystem;

namespace {}  // namespace

const char kInfoHelp[] =
    "info ARCHIVE\n"
    "    the header, the archive's offset in its host file, the table sizes, and\n"
    "    whether the host's Authenticode signature covers the archive\n";

int InfoCommand(const Options& args) {
    if (args.positional.size() != 1) return Usage(args.command, "give exactly one archive");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    const QFILEARCHIVEINFO& h = archive.info();
    const uint32_t used = h.hashEntriesUsed, deleted = h.hashEntriesDeleted;
    uint32_t withCrc = 0;
    QFILEBLOCKINFO block;
    for (uint32_t i = 0; QFileGetBlockInfo(archive.get(), nullptr, i, &block); ++i)
        if (block.crc32) ++withCrc;
    std::printf("archive          %s\n", h.path);
    std::printf("host file size   %" PRIu64 "\n", h.hostSize);
    std::printf("archive offset   %u (0x%x)\n", (unsigned)h.archiveOffset, (unsigned)h.archiveOffset);
    std::printf("header size      %u\n", (unsigned)h.headerSize);
    std::printf("archive size     %u\n", (unsigned)h.archiveSize);
    std::printf("sector size      %u (shift %u)\n", (unsigned)h.sectorSize, (unsigned)h.sectorSizeShift);
    std::printf("hash table       %u entries at %u: %u used, %u deleted, %u free\n", (unsigned)h.hashTableCount,
                (unsigned)h.hashTableOffset, (unsigned)used, (unsigned)deleted,
                (unsigned)(h.hashTableCount - used - deleted));
    std::printf("block table      %u entries at %u\n", (unsigned)h.blockTableCount, (unsigned)h.blockTableOffset);
    std::printf("attributes       %s\n", archive.Holds(KXA_ATTRIBUTES_NAME) ? "yes" : "no");
    std::printf("files with CRC   %u\n", (unsigned)withCrc);
    std::printf("signature        %s\n", archive.Holds(KXA_SIGNATURE_NAME) ? "yes" : "no");
    std::printf("listfile         %s\n", archive.Holds(kListFileName) ? "yes" : "no");
    std::printf(
        "authenticode     %s\n",
        AuthenticodeText(args.positional[0], h.archiveOffset, (uint64_t)h.archiveOffset + h.archiveSize).c_str());
    return kOk;
}

}  // namespace kxa
