// kxa list: the named files of an archive, how each is stored, and the totals.
#include "KxaTool.h"

#include "KxaFormat.h"
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace kxa {

namespace fs = std::filesystem;

namespace {

std::string FlagText(uint32_t flags, bool lossy) {
    std::string s;
    if (flags & KXA_BLOCK_COMPRESSED) s += 'C';
    if (flags & KXA_BLOCK_IMPLODED) s += 'I';
    if ((flags & KXA_BLOCK_COMPRESSION_MASK) & ~(KXA_BLOCK_COMPRESSED | KXA_BLOCK_IMPLODED)) s += '?';
    if (lossy) s += 'L';
    if (flags & KXA_BLOCK_ENCRYPTED) s += 'E';
    if (flags & KXA_BLOCK_KEY_ADJUSTED) s += 'K';
    if (!(flags & KXA_BLOCK_PRESENT)) s += '-';
    return s.empty() ? "." : s;
}

struct StoredForm {
    uint64_t size = 0;   // bytes in the archive
    bool lossy = false;  // a sector is ADPCM-coded
};

// How a file is stored: its data, or for a multi-method file its sector
// offset table and sectors (the table's last entry), and whether any sector
// names a lossy method in its method byte (sectors as long as their data
// carry no method byte: they are stored raw).
StoredForm StoredFormOf(const OpenedArchive& archive, const QFILEBLOCKINFO& block, const std::string& name) {
    StoredForm form;
    form.size = block.fileSize;
    if (!(block.flags & KXA_BLOCK_COMPRESSION_MASK)) return form;
    uint32_t sectorSize = archive.info().sectorSize;
    uint64_t sectors = ((uint64_t)block.fileSize + sectorSize - 1) / sectorSize;
    std::ifstream in(fs::path(archive.info().path), std::ios::binary);
    in.seekg(block.offset);
    std::vector<uint8_t> table((size_t)(sectors + 1) * 4);
    if (!in.read(reinterpret_cast<char*>(table.data()), (std::streamsize)table.size())) return {0, false};
    bool encrypted = (block.flags & KXA_BLOCK_ENCRYPTED) != 0;
    uint32_t key = 0;
    if (encrypted) {
        key = kxa::FileKey(name, block.flags, block.offset - archive.info().archiveOffset, block.fileSize);
        kxa::DecipherWords(table.data(), table.size(), key - 1);
    }
    auto entry = [&](uint64_t i) {
        uint32_t v;
        std::memcpy(&v, table.data() + i * 4, 4);
        return v;
    };
    form.size = entry(sectors);
    if (!(block.flags & KXA_BLOCK_COMPRESSED)) return form;
    for (uint64_t i = 0; i < sectors && !form.lossy; ++i) {
        uint32_t stored = entry(i + 1) - entry(i);
        uint32_t plain = (uint32_t)std::min<uint64_t>(sectorSize, block.fileSize - i * sectorSize);
        if (stored >= plain || stored < 4) continue;
        uint8_t head[4];
        in.seekg(block.offset + entry(i));
        if (!in.read(reinterpret_cast<char*>(head), 4)) break;
        if (encrypted) kxa::DecipherWords(head, 4, key + (uint32_t)i);
        form.lossy = (head[0] & (kxa::kMethodAdpcmMono | kxa::kMethodAdpcmStereo)) != 0;
    }
    return form;
}

std::string SizeText(uint64_t size, bool human) {
    char text[32];
    if (!human || size < 1024) {
        std::snprintf(text, sizeof text, "%" PRIu64, size);
        return text;
    }
    const char* units = "KMGT";
    double v = (double)size;
    int unit = -1;
    while (v >= 1024 && unit < 3) {
        v /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, v < 10 ? "%.1f%c" : "%.0f%c", v, units[unit]);
    return text;
}

}  // namespace

const char kListHelp[] =
    "list ARCHIVE [NAME...] [-l LISTFILE] [-H] [--tsv]\n"
    "    names, sizes, stored sizes, flags and CRC-32 of the named files; with no\n"
    "    names, those of LISTFILE or of the archive's \"(listfile)\"; with neither,\n"
    "    every block-table entry by number; then the totals. -H: sizes in K, M\n"
    "    and G; --tsv: one record a line, name, size, stored, flags and CRC-32\n"
    "    separated by tabs, no heading and no totals. Flags: C multi-method,\n"
    "    I imploded, L lossy (ADPCM: sound that comes back close, not equal),\n"
    "    E enciphered, K key adjusted, - not present\n";

int ListCommand(const Options& args) {
    if (args.positional.empty()) return Usage(args.command, "no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    if (!CollectNames(archive, args, names)) return kFailed;

    if (!args.tsv) std::printf("%12s %12s  %-5s %-8s  %s\n", "size", "stored", "flags", "crc32", "name");
    uint64_t totalSize = 0, totalStored = 0;
    size_t count = 0, lossy = 0;
    bool storedKnown = true;
    auto row = [&](const QFILEBLOCKINFO& block, const std::string& name, const StoredForm* form) {
        char crc[12];
        std::snprintf(crc, sizeof crc, block.crc32 ? "%08x" : "-", (unsigned)block.crc32);
        std::string stored = form ? SizeText(form->size, args.human) : "?";
        std::string flags = FlagText(block.flags, form && form->lossy);
        if (args.tsv)
            std::printf("%s\t%" PRIu32 "\t%s\t%s\t%s\n", name.c_str(), block.fileSize, stored.c_str(), flags.c_str(),
                        crc);
        else
            std::printf("%12s %12s  %-5s %-8s  %s\n", SizeText(block.fileSize, args.human).c_str(), stored.c_str(),
                        flags.c_str(), crc, name.c_str());
        ++count;
        totalSize += block.fileSize;
        if (form) {
            totalStored += form->size;
            lossy += form->lossy;
        } else {
            storedKnown = false;
        }
    };
    int result = kOk;
    if (names.empty()) {
        // No names known: every block-table entry, by number.
        QFILEBLOCKINFO block;
        for (uint32_t i = 0; QFileGetBlockInfo(archive.get(), nullptr, i, &block); ++i) {
            char label[16];
            std::snprintf(label, sizeof label, "#%u", (unsigned)i);
            row(block, label, nullptr);
        }
    } else {
        for (const std::string& name : names) {
            QFILEBLOCKINFO block;
            if (!QFileGetBlockInfo(archive.get(), name.c_str(), 0, &block)) {
                Failed(name + ": not in the archive");
                result = kFailed;
                continue;
            }
            StoredForm form = StoredFormOf(archive, block, name);
            row(block, name, &form);
        }
    }
    if (!args.tsv) {
        std::printf("%12s %12s  %zu file%s", SizeText(totalSize, args.human).c_str(),
                    storedKnown ? SizeText(totalStored, args.human).c_str() : "?", count, count == 1 ? "" : "s");
        if (lossy) std::printf(", %zu stored lossy (L)", lossy);
        std::printf("\n");
    }
    return result;
}

}  // namespace kxa
