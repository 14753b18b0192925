// kxa: builds and checks KXA archives, for people who make patches.
//
//   kxa list ARCHIVE [NAME...] [-l LISTFILE]
//   kxa extract ARCHIVE [NAME...] [-l LISTFILE] [-C DIR]
//   kxa info ARCHIVE
//   kxa create ARCHIVE FILE... [options]
//   kxa sign ARCHIVE --key KEY.pem / kxa verify ARCHIVE / kxa keygen (Tools/Signing)
//
// Reading goes through the library's own file system, so what kxa lists and
// extracts is exactly what the runner would read. Writing goes through the
// archive writer.
#include "ArchiveWriter.h"
#include "KxaCommands.h"
#include "QFile/QFileInternal.h"
#include "Quarry.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#if defined(QUARRY_PLATFORM_POSIX)
#include <unistd.h>
#else
#include <io.h>
#endif

namespace {

namespace fs = std::filesystem;

// Exit codes.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // the archive or one of the named files could not be used
constexpr int kUsage = 2;   // the command line is wrong

// The name under which "kxa create" stores the names it was given, one a line.
constexpr const char* kListFileName = "(listfile)";

const char kUsageText[] =
    "usage: kxa COMMAND ARCHIVE [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  list ARCHIVE [NAME...] [-l LISTFILE]\n"
    "      names, sizes, stored sizes, flags and CRC-32 of the named files; with no\n"
    "      names, those of LISTFILE or of the archive's \"(listfile)\"; with neither,\n"
    "      every block-table entry by number\n"
    "  extract ARCHIVE [NAME...] [-l LISTFILE] [-C DIR]\n"
    "      writes the named files (or all listed ones) under DIR (default: .),\n"
    "      their backslashes taken as directory separators\n"
    "  info ARCHIVE\n"
    "      the header, the archive's offset in its host file, the table sizes\n"
    "  create ARCHIVE FILE... [options]\n"
    "      FILE is a path, stored under that relative path with backslashes, or\n"
    "      PATH=NAME to store PATH as NAME; a directory adds the files below it\n"
    "      -s, --sector-shift N   sector size 512 << N, N from 0 to 15 (default 3: 4096)\n"
    "      -c, --compress M       none (default), huffman, implode, huffman+implode,\n"
    "                             pkware (PKWARE-only files), adpcm-mono, adpcm-stereo,\n"
    "                             or a method byte such as 0x09\n"
    "      -e, --encrypt          encipher the files with keys from their names\n"
    "      -k, --key-adjusted     encipher with keys moved by position and size\n"
    "      -a, --attributes       add \"(attributes)\" with the files' CRC-32s\n"
    "      --hash-table N         hash table entries, a power of two\n"
    "      --host FILE            append the archive to a copy of FILE (an executable)\n"
    "      --no-listfile          do not store \"(listfile)\"\n"
    "      --sign KEY.pem         sign the archive with the private key in KEY.pem\n"
    "      --signature-room BITS  leave room for the signature of a BITS-bit key\n"
    "  sign ARCHIVE --key KEY.pem\n"
    "      signs the archive (its \"(signature)\" file) with the private key in KEY.pem\n"
    "  verify ARCHIVE\n"
    "      checks the signature with this program's built-in key and prints the result\n"
    "      code: 5 valid, 0 not checked, 1 no signature, 2 bad signature, 3 unknown key\n"
    "  keygen PRIVATE.pem PUBLIC.blob [--bits N]\n"
    "      makes an RSA key pair (default 2048 bits) and its public key blob, the file\n"
    "      a build names with -DQUARRY_PUBLIC_KEY; existing files are not overwritten\n"
    "\n"
    "exit codes: 0 done (verify: a valid signature), 1 an archive or file could not be\n"
    "used, 2 wrong usage\n";

int Usage(const char* message) {
    if (message) std::fprintf(stderr, "kxa: %s\n", message);
    std::fprintf(stderr, "%s", kUsageText);
    return kUsage;
}

using kxa::ErrorText;

bool StderrIsTerminal() {
#if defined(QUARRY_PLATFORM_POSIX)
    return isatty(2) != 0;
#else
    return _isatty(_fileno(stderr)) != 0;
#endif
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            if (!line.empty()) lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Reports the file system raises while kxa reads (corrupt data, a CRC-32
// that does not match) become messages; the file they concern is not written.
bool g_reported = false;
// A progress line on the terminal is cleared before any message.
bool g_progressShown = false;
void ClearProgress() {
    if (!g_progressShown) return;
    std::fputs("\r\033[K", stderr);
    g_progressShown = false;
}
int ReportAsMessage(uint32_t code, const char* name, int32_t, const char*, int, uint32_t) {
    ClearProgress();
    std::fprintf(stderr, "kxa: %s: %s\n", name ? name : "", ErrorText(code).c_str());
    g_reported = true;
    return 1;
}

// An archive opened through the library, closed (and the file system shut
// down) when the object goes.
class OpenedArchive {
public:
    explicit OpenedArchive(const std::string& path) : path_(path) {
        QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
        g_qfileReport = &ReportAsMessage;
        if (!QFileOpenArchive(path.c_str(), 0, 0, &archive_)) {
            uint32_t code = GetLastError();
            std::fprintf(stderr, "kxa: %s: %s\n", path.c_str(), ErrorText(code).c_str());
        }
    }
    ~OpenedArchive() {
        if (archive_) QFileCloseArchive(archive_);
        QFileShutdown();
    }
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;

    explicit operator bool() const { return archive_ != nullptr; }
    HQARCHIVE get() const { return archive_; }
    ARCHIVEREC* record() const { return archive_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    HQARCHIVE archive_ = nullptr;
};

struct Arguments {
    std::vector<std::string> positional;
    std::string listFile;
    std::string directory;
};

// The names to work on: given ones, else those of the list file, else those
// of the archive's own "(listfile)". False when a list file cannot be read.
bool CollectNames(const OpenedArchive& archive, const Arguments& args, std::vector<std::string>& names,
                  bool* fromArchive) {
    *fromArchive = false;
    names.assign(args.positional.begin() + 1, args.positional.end());
    if (!names.empty()) return true;
    if (!args.listFile.empty()) {
        std::vector<uint8_t> bytes;
        if (!ReadWholeFile(args.listFile, bytes)) {
            std::fprintf(stderr, "kxa: cannot read the list file %s\n", args.listFile.c_str());
            return false;
        }
        names = SplitLines(std::string(bytes.begin(), bytes.end()));
        return true;
    }
    void* buffer = nullptr;
    uint32_t size = 0;
    if (QFileLoadFile(archive.get(), kListFileName, &buffer, &size, 0, 0, nullptr)) {
        names = SplitLines(std::string(static_cast<char*>(buffer), size));
        QMemFree(buffer, "kxa", __LINE__, 0);
        *fromArchive = true;
    }
    return true;
}

std::string FlagText(uint32_t flags) {
    std::string s;
    if (flags & KXA_BLOCK_COMPRESSED) s += 'C';
    if (flags & KXA_BLOCK_IMPLODED) s += 'I';
    if ((flags & KXA_BLOCK_COMPRESSION_MASK) & ~(KXA_BLOCK_COMPRESSED | KXA_BLOCK_IMPLODED)) s += '?';
    if (flags & KXA_BLOCK_ENCRYPTED) s += 'E';
    if (flags & KXA_BLOCK_KEY_ADJUSTED) s += 'K';
    if (!(flags & KXA_BLOCK_PRESENT)) s += '-';
    return s.empty() ? "." : s;
}

// The bytes a file takes in the archive: its data, or for a compressed file
// its sector offset table and sectors (the table's last entry).
uint64_t StoredSize(const OpenedArchive& archive, const KXABLOCK& block, const std::string& name) {
    if (!(block.flags & KXA_BLOCK_COMPRESSION_MASK)) return block.fileSize;
    uint32_t sectorSize = archive.record()->sectorSize;
    uint64_t sectors = ((uint64_t)block.fileSize + sectorSize - 1) / sectorSize;
    std::ifstream in(fs::path(archive.record()->path), std::ios::binary);
    in.seekg(block.offset);
    std::vector<uint8_t> table((size_t)(sectors + 1) * 4);
    if (!in.read(reinterpret_cast<char*>(table.data()), (std::streamsize)table.size())) return 0;
    if (block.flags & KXA_BLOCK_ENCRYPTED) {
        uint32_t key = kxa::FileKey(name, block.flags, block.offset - archive.record()->archiveOffset, block.fileSize);
        kxa::DecipherWords(table.data(), table.size(), key - 1);
    }
    uint32_t last;
    std::memcpy(&last, table.data() + table.size() - 4, 4);
    return last;
}

int List(const Arguments& args) {
    if (args.positional.empty()) return Usage("list: no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    bool fromArchive = false;
    if (!CollectNames(archive, args, names, &fromArchive)) return kFailed;
    ARCHIVEREC* record = archive.record();
    (void)fromArchive;

    std::printf("%12s %12s  %-5s %-8s  %s\n", "size", "stored", "flags", "crc32", "name");
    int result = kOk;
    if (names.empty()) {
        // No names known: every block-table entry, by number.
        for (uint32_t i = 0; i < record->header->blockTableCount; ++i) {
            const KXABLOCK& block = record->blockTable[i];
            char crc[12];
            std::snprintf(crc, sizeof crc, block.crc32 ? "%08x" : "-", (unsigned)block.crc32);
            std::printf("%12" PRIu32 " %12s  %-5s %-8s  #%u\n", block.fileSize, "?", FlagText(block.flags).c_str(),
                        crc, (unsigned)i);
        }
        return kOk;
    }
    for (const std::string& name : names) {
        int32_t index = FindHashEntry(record, name.c_str());
        if (index < 0) {
            std::fprintf(stderr, "kxa: %s: not in the archive\n", name.c_str());
            result = kFailed;
            continue;
        }
        const KXABLOCK& block = record->blockTable[record->hashTable[index].blockIndex];
        char crc[12];
        std::snprintf(crc, sizeof crc, block.crc32 ? "%08x" : "-", (unsigned)block.crc32);
        std::printf("%12" PRIu32 " %12" PRIu64 "  %-5s %-8s  %s\n", block.fileSize, StoredSize(archive, block, name),
                    FlagText(block.flags).c_str(), crc, name.c_str());
    }
    return result;
}

// The path a name is written to under dir, or empty for a name that would
// leave it (an absolute path, a drive, a ".." component).
fs::path ExtractPath(const fs::path& dir, const std::string& name) {
    fs::path out = dir;
    std::string part;
    std::string normalized = name + "\\";
    if (name.empty() || name[0] == '\\' || name[0] == '/' || name.find(':') != std::string::npos) return {};
    for (char c : normalized) {
        if (c == '\\' || c == '/') {
            if (part == "..") return {};
            if (!part.empty() && part != ".") out /= part;
            part.clear();
        } else {
            part += c;
        }
    }
    return out;
}

int Extract(const Arguments& args) {
    if (args.positional.empty()) return Usage("extract: no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    bool fromArchive = false;
    if (!CollectNames(archive, args, names, &fromArchive)) return kFailed;
    if (names.empty()) {
        std::fprintf(stderr, "kxa: extract: no names given, and the archive has no \"%s\"\n", kListFileName);
        return kFailed;
    }
    fs::path dir = args.directory.empty() ? fs::path(".") : fs::path(args.directory);
    bool progress = StderrIsTerminal() && names.size() > 1;
    int result = kOk;
    size_t done = 0;
    for (const std::string& name : names) {
        ++done;
        if (progress) {
            std::fprintf(stderr, "\r\033[Kextracting %zu/%zu %s", done, names.size(), name.c_str());
            std::fflush(stderr);
            g_progressShown = true;
        }
        fs::path target = ExtractPath(dir, name);
        if (target.empty()) {
            ClearProgress();
            std::fprintf(stderr, "kxa: %s: refused, the name leaves the target directory\n", name.c_str());
            result = kFailed;
            continue;
        }
        void* buffer = nullptr;
        uint32_t size = 0;
        g_reported = false;
        if (!QFileLoadFile(archive.get(), name.c_str(), &buffer, &size, 0, 0, nullptr)) {
            uint32_t code = GetLastError();
            ClearProgress();
            std::fprintf(stderr, "kxa: %s: %s\n", name.c_str(), ErrorText(code).c_str());
            result = kFailed;
            continue;
        }
        if (g_reported) {
            QMemFree(buffer, "kxa", __LINE__, 0);
            result = kFailed;
            continue;
        }
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        std::string error;
        bool written =
            kxa::WriteFileAtomic(target.string(), std::span<const uint8_t>(static_cast<uint8_t*>(buffer), size), &error);
        QMemFree(buffer, "kxa", __LINE__, 0);
        if (!written) {
            ClearProgress();
            std::fprintf(stderr, "kxa: %s\n", error.c_str());
            result = kFailed;
        }
    }
    ClearProgress();
    return result;
}

int Info(const Arguments& args) {
    if (args.positional.size() != 1) return Usage("info: give exactly one archive");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    ARCHIVEREC* record = archive.record();
    const KXAHEADER& h = *record->header;
    uint32_t used = 0, deleted = 0;
    for (uint32_t i = 0; i < h.hashTableCount; ++i) {
        uint32_t index = record->hashTable[i].blockIndex;
        if (index == KXA_HASH_ENTRY_DELETED)
            ++deleted;
        else if (index != KXA_HASH_ENTRY_EMPTY)
            ++used;
    }
    uint32_t withCrc = 0;
    for (uint32_t i = 0; i < h.blockTableCount; ++i)
        if (record->blockTable[i].crc32) ++withCrc;
    std::printf("archive          %s\n", record->path);
    std::printf("host file size   %" PRIu64 "\n", record->hostSize);
    std::printf("archive offset   %u (0x%x)\n", (unsigned)record->archiveOffset, (unsigned)record->archiveOffset);
    std::printf("header size      %u\n", (unsigned)h.headerSize);
    std::printf("archive size     %u\n", (unsigned)h.archiveSize);
    std::printf("sector size      %u (shift %u)\n", (unsigned)record->sectorSize, (unsigned)h.sectorSizeShift);
    std::printf("hash table       %u entries at %u: %u used, %u deleted, %u free\n", (unsigned)h.hashTableCount,
                (unsigned)h.hashTableOffset, (unsigned)used, (unsigned)deleted,
                (unsigned)(h.hashTableCount - used - deleted));
    std::printf("block table      %u entries at %u\n", (unsigned)h.blockTableCount, (unsigned)h.blockTableOffset);
    std::printf("attributes       %s\n", FindHashEntry(record, KXA_ATTRIBUTES_NAME) >= 0 ? "yes" : "no");
    std::printf("files with CRC   %u\n", (unsigned)withCrc);
    std::printf("signature        %s\n", FindHashEntry(record, KXA_SIGNATURE_NAME) >= 0 ? "yes" : "no");
    std::printf("listfile         %s\n", FindHashEntry(record, kListFileName) >= 0 ? "yes" : "no");
    return kOk;
}

struct CompressionChoice {
    const char* name;
    kxa::Storage storage;
    uint8_t methods;
};
const CompressionChoice kCompressions[] = {
    {"none", kxa::Storage::Stored, 0},
    {"huffman", kxa::Storage::MultiMethod, kxa::kMethodHuffman},
    {"implode", kxa::Storage::MultiMethod, kxa::kMethodImplode},
    {"huffman+implode", kxa::Storage::MultiMethod, kxa::kMethodHuffman | kxa::kMethodImplode},
    {"pkware", kxa::Storage::Imploded, 0},
    {"adpcm-mono", kxa::Storage::MultiMethod, kxa::kMethodAdpcmMono},
    {"adpcm-stereo", kxa::Storage::MultiMethod, kxa::kMethodAdpcmStereo},
};

bool ParseNumber(const std::string& text, uint64_t max, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v > max) return false;
    *out = (uint32_t)v;
    return true;
}

// The name a file is stored under: its path as given, with backslashes and
// without leading "./".
std::string ArchiveName(const std::string& path) {
    std::string name = path;
    for (char& c : name)
        if (c == '/') c = '\\';
    while (name.rfind(".\\", 0) == 0) name.erase(0, 2);
    return name;
}

int Create(const std::vector<std::string>& argv) {
    kxa::ArchiveOptions options;
    kxa::FileOptions file;
    std::string hostPath;
    bool listFile = true;
    kxa::CreateSigning signing;
    std::vector<std::string> positional;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        auto value = [&](const char* what) -> const std::string* {
            if (i + 1 >= argv.size()) {
                Usage((std::string("create: ") + what + " needs a value").c_str());
                return nullptr;
            }
            return &argv[++i];
        };
        if (a == "-s" || a == "--sector-shift") {
            const std::string* v = value("--sector-shift");
            uint32_t shift;
            if (!v) return kUsage;
            if (!ParseNumber(*v, KXA_MAX_SECTOR_SHIFT, &shift)) return Usage("create: sector shift from 0 to 15");
            options.sectorSizeShift = (uint16_t)shift;
        } else if (a == "-c" || a == "--compress") {
            const std::string* v = value("--compress");
            if (!v) return kUsage;
            bool known = false;
            for (const CompressionChoice& c : kCompressions)
                if (*v == c.name) {
                    file.storage = c.storage;
                    file.methods = c.methods;
                    known = true;
                }
            uint32_t mask;
            if (!known && ParseNumber(*v, 0xFF, &mask)) {
                if (mask & ~0xC9u) return Usage("create: method bits are 0x01, 0x08, 0x40 and 0x80");
                file.storage = mask ? kxa::Storage::MultiMethod : kxa::Storage::Stored;
                file.methods = (uint8_t)mask;
                known = true;
            }
            if (!known) return Usage(("create: unknown compression " + *v).c_str());
        } else if (a == "-e" || a == "--encrypt") {
            file.encrypted = true;
        } else if (a == "-k" || a == "--key-adjusted") {
            file.encrypted = true;
            file.keyAdjusted = true;
        } else if (a == "-a" || a == "--attributes") {
            options.attributes.write = true;
        } else if (a == "--hash-table") {
            const std::string* v = value("--hash-table");
            uint32_t n;
            if (!v) return kUsage;
            if (!ParseNumber(*v, 0x08000000, &n) || !n || (n & (n - 1)))
                return Usage("create: the hash table size is a power of two");
            options.hashTableCount = n;
        } else if (a == "--host") {
            const std::string* v = value("--host");
            if (!v) return kUsage;
            hostPath = *v;
        } else if (a == "--no-listfile") {
            listFile = false;
        } else if (int taken = kxa::ParseCreateSigningOption(argv, i, signing)) {
            if (taken < 0) return kUsage;
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage(("create: unknown option " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < 2) return Usage("create: give the archive and at least one file");
    options.attributes.file = file;

    kxa::ArchiveWriter writer(options);
    std::vector<std::string> names;
    std::map<std::string, bool> seen;
    for (size_t i = 1; i < positional.size(); ++i) {
        std::string argument = positional[i];
        std::string path = argument, name;
        size_t eq = argument.find('=');
        if (eq != std::string::npos) {
            path = argument.substr(0, eq);
            name = argument.substr(eq + 1);
        }
        std::error_code ec;
        std::vector<std::pair<fs::path, std::string>> files;
        if (fs::is_directory(path, ec)) {
            for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (!it->is_regular_file()) continue;
                std::string relative = fs::relative(it->path(), path).generic_string();
                std::string base = name.empty() ? ArchiveName(path) : name;
                while (!base.empty() && base.back() == '\\') base.pop_back();
                files.emplace_back(it->path(), (base.empty() ? "" : base + "\\") + ArchiveName(relative));
            }
        } else {
            files.emplace_back(path, name.empty() ? ArchiveName(path) : name);
        }
        for (auto& [source, stored] : files) {
            std::vector<uint8_t> data;
            if (!ReadWholeFile(source, data)) {
                std::fprintf(stderr, "kxa: cannot read %s\n", source.string().c_str());
                return kFailed;
            }
            std::string key = stored;
            for (char& c : key) c = (char)std::toupper((unsigned char)c);
            if (seen[key]) {
                std::fprintf(stderr, "kxa: %s is given twice\n", stored.c_str());
                return kFailed;
            }
            seen[key] = true;
            if (data.size() > 0xFFFFFFFFu) {
                std::fprintf(stderr, "kxa: %s is larger than 4 GB\n", source.string().c_str());
                return kFailed;
            }
            writer.Add(stored, std::move(data), file);
            names.push_back(stored);
        }
    }
    if (listFile) {
        std::string list;
        for (const std::string& n : names) list += n + "\r\n";
        writer.Add(kListFileName, list, file);
    }

    std::vector<uint8_t> host;
    if (!hostPath.empty() && !ReadWholeFile(hostPath, host)) {
        std::fprintf(stderr, "kxa: cannot read the host file %s\n", hostPath.c_str());
        return kFailed;
    }
    kxa::Bytes out;
    std::string error;
    if (!kxa::PrepareCreateSigning(signing, writer, &error) || !writer.Build(host, out, nullptr, &error) ||
        !kxa::FinishCreateSigning(signing, out, &error) || !kxa::WriteFileAtomic(positional[0], out, &error, hostPath)) {
        std::fprintf(stderr, "kxa: %s: %s\n", positional[0].c_str(), error.c_str());
        return kFailed;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage(nullptr);
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "-h" || command == "--help" || command == "help") {
        std::printf("%s", kUsageText);
        return kOk;
    }
    for (const std::string& a : args)
        if (a == "-h" || a == "--help") {
            std::printf("%s", kUsageText);
            return kOk;
        }
    if (command == "create") return Create(args);
    if (command == "sign") return kxa::SignCommand(args);
    if (command == "verify") return kxa::VerifyCommand(args);
    if (command == "keygen") return kxa::KeygenCommand(args);

    Arguments parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "-l" || args[i] == "-C") {
            if (i + 1 >= args.size()) return Usage((args[i] + " needs a value").c_str());
            (args[i] == "-l" ? parsed.listFile : parsed.directory) = args[i + 1];
            ++i;
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return Usage(("unknown option " + args[i]).c_str());
        } else {
            parsed.positional.push_back(args[i]);
        }
    }
    if (command == "list") return List(parsed);
    if (command == "extract") return Extract(parsed);
    if (command == "info") return Info(parsed);
    return Usage(("unknown command " + command).c_str());
}
