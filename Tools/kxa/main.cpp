// kxa: builds and checks KXA archives, for people who make patches.
//
//   kxa list ARCHIVE [NAME...] [-l LISTFILE] [-H] [--tsv]
//   kxa extract ARCHIVE [NAME...] [-l LISTFILE] [-C DIR]
//   kxa test ARCHIVE [NAME...] [-l LISTFILE] [--key PUBLIC.blob]
//   kxa info ARCHIVE
//   kxa create ARCHIVE FILE... [options]
//   kxa sign ARCHIVE --key KEY.pem / kxa verify ARCHIVE [--key PUBLIC.blob] /
//   kxa keygen (Tools/Signing)
//
// Reading goes through the library's own file system, so what kxa lists and
// extracts is exactly what the runner would read. Writing goes through the
// archive writer.
#include "ArchiveWriter.h"
#include "KxaCommands.h"
#include "KxaPlan.h"
#include "KxaDiff.h"
#include "KxaFormat.h"
#include "KxaNames.h"
#include "Platform.h"
#include "Quarry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>  // isatty: POSIX's, and the C run-time's on Windows

#ifndef QUARRY_VERSION_TEXT
#define QUARRY_VERSION_TEXT "unknown"
#endif

namespace {

namespace fs = std::filesystem;

// Exit codes.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // the archive or one of the named files could not be used
constexpr int kUsage = 2;   // the command line is wrong

// The name under which "kxa create" stores the names it was given, one a line.
constexpr const char* kListFileName = "(listfile)";
// The runner's patch script.
constexpr const char* kScriptName = "forerun.lst";

const char kUsageText[] =
    "usage: kxa COMMAND ARCHIVE [ARGUMENTS]\n"
    "\n"
    "commands:\n"
    "  list ARCHIVE [NAME...] [-l LISTFILE] [-H] [--tsv]\n"
    "      names, sizes, stored sizes, flags and CRC-32 of the named files; with no\n"
    "      names, those of LISTFILE or of the archive's \"(listfile)\"; with neither,\n"
    "      every block-table entry by number; then the totals. -H: sizes in K, M\n"
    "      and G; --tsv: one record a line, name, size, stored, flags and CRC-32\n"
    "      separated by tabs, no heading and no totals. Flags: C multi-method,\n"
    "      I imploded, L lossy (ADPCM: sound that comes back close, not equal),\n"
    "      E enciphered, K key adjusted, - not present\n"
    "  extract ARCHIVE [NAME...] [-l LISTFILE] [-C DIR]\n"
    "      writes the named files (or all listed ones) under DIR (default: .),\n"
    "      their backslashes taken as directory separators; each file is replaced\n"
    "      whole, and all of them are on disk when kxa ends\n"
    "  test ARCHIVE [NAME...] [-l LISTFILE] [--key PUBLIC.blob]\n"
    "      reads every named (or listed) file, checks its CRC-32, then the\n"
    "      signature against the built-in key or the one given; writes nothing\n"
    "  info ARCHIVE\n"
    "      the header, the archive's offset in its host file, the table sizes\n"
    "  create ARCHIVE FILE... [options]\n"
    "      FILE is a path, stored under that relative path with backslashes, or\n"
    "      PATH=NAME to store PATH as NAME; a directory adds the files below it.\n"
    "      Names are relative and never hold \"..\"; a leading / or drive is dropped\n"
    "      -s, --sector-shift N   sector size 512 << N, N from 0 to 15 (default 3: 4096)\n"
    "      -c, --compress M       none (default), implode (the smallest, and fast),\n"
    "                             huffman, huffman+implode, pkware (PKWARE-only\n"
    "                             files), adpcm, adpcm-mono, adpcm-stereo, or a\n"
    "                             method byte such as 0x09. ADPCM is lossy: it is\n"
    "                             used only for the samples of 16-bit PCM WAVE files\n"
    "                             (adpcm-mono: mono ones, adpcm-stereo: stereo ones,\n"
    "                             adpcm: both); every other file and byte is imploded\n"
    "      -e, --encrypt          encipher the files with keys from their names\n"
    "      -k, --key-adjusted     encipher with keys moved by position and size\n"
    "      -a, --attributes       add \"(attributes)\" with the files' CRC-32s\n"
    "      --hash-table N         hash table entries, a power of two\n"
    "      --host FILE            append the archive to a copy of FILE (an executable);\n"
    "                             an archive FILE already carries is left out\n"
    "      --no-listfile          do not store \"(listfile)\"\n"
    "      --sign KEY.pem         sign the archive with the private key in KEY.pem\n"
    "      --signature-room BITS  room for the signature of a BITS-bit key (default\n"
    "                             2048, the size kxa keygen makes), to sign later\n"
    "      --no-signature-room    no room: the archive can never be signed\n"
    "  diff OLD_DIR NEW_DIR -o OUTPUT [--host RUNNER.exe] [--execute PROG]...\n"
    "       [--keep PATTERN]... [create's options]\n"
    "      the patch from one build of an install tree to another: an archive (with\n"
    "      --host, a runner) holding every added or changed file (compared by\n"
    "      content) and \"forerun.lst\": Delete for each removed file (unless a\n"
    "      --keep PATTERN matches it: * any characters, ? one), Extract for each\n"
    "      added or changed one, then Execute PROG for each --execute. A file the\n"
    "      script cannot name (a blank, tab, ':' or \"..\" in it, over 259\n"
    "      characters) or one in a directory the old build lacks (the runner makes\n"
    "      none) is refused, and nothing is written. Prints what the patch will do\n"
    "  sign ARCHIVE --key KEY.pem\n"
    "      signs the archive (its \"(signature)\" file) with the private key in KEY.pem\n"
    "  verify ARCHIVE [--key PUBLIC.blob]\n"
    "      checks the signature with this program's built-in key, or with the\n"
    "      public key blob given, and prints the result\n"
    "      code: 5 valid, 0 not checked, 1 no signature, 2 bad signature, 3 unknown key\n"
    "  keygen PRIVATE.pem PUBLIC.blob [--bits N]\n"
    "      makes an RSA key pair (default 2048 bits) and its public key blob, the file\n"
    "      a build names with -DQUARRY_PUBLIC_KEY; existing files are not overwritten\n"
    "\n"
    "-- ends the options: later arguments are names even when they start with -.\n"
    "exit codes: 0 done (verify, test: a valid signature), 1 an archive or file could\n"
    "not be used, 2 wrong usage\n";

// A usage error is one line and a hint; the whole text is for kxa help.
int Usage(const std::string& message) {
    std::fprintf(stderr, "kxa: %s\nTry 'kxa help' for the usage.\n", message.c_str());
    return kUsage;
}

// A code in kxa's words; a refusal of damaged data says why, in the library's.
std::string ErrorText(uint32_t code) {
    std::string damaged = code == QUARRY_ERROR_FILE_CORRUPT ? kxa::DamagedText() : std::string();
    return damaged.empty() ? kxa::ErrorText(code) : damaged;
}

bool StderrIsTerminal() { return isatty(2) != 0; }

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

// Why a file cannot be opened for reading, as a sentence.
std::string CannotRead(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path.string() + ": is a directory, not a file";
    return path.string() + ": " + std::strerror(errno);
}

bool ReadWholeFile(const fs::path& path, std::vector<uint8_t>& out, std::string* error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        *error = CannotRead(path);
        return false;
    }
    FILE* file = std::fopen(path.string().c_str(), "rb");
    if (!file) {
        *error = CannotRead(path);
        return false;
    }
    out.clear();
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) out.insert(out.end(), chunk, chunk + n);
    bool ok = !std::ferror(file);
    int saved = errno;
    std::fclose(file);
    if (!ok) *error = path.string() + ": " + std::strerror(saved);
    return ok;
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
void Progress(const char* verb, size_t done, size_t total, const std::string& name) {
    std::fprintf(stderr, "\r\033[K%s %zu/%zu %s", verb, done, total, name.c_str());
    std::fflush(stderr);
    g_progressShown = true;
}
// The library's critical-error reports (damaged data) as kxa's messages; the
// command goes on with the next file.
int AnswerReport(const char* text, const char*, uint32_t, void*) {
    ClearProgress();
    std::fprintf(stderr, "kxa: %s\n", kxa::ReportLine(text).c_str());
    g_reported = true;
    return QERR_ANSWER_KEEP_RUNNING;
}

// An archive opened through the library, closed (and the file system shut
// down) when the object goes.
class OpenedArchive {
public:
    explicit OpenedArchive(const std::string& path, bool quiet = false) : path_(path) {
        QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
        QErrSetReportHook(&AnswerReport, nullptr);
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            if (!quiet) std::fprintf(stderr, "kxa: %s: is a directory, not an archive\n", path.c_str());
            return;
        }
        if (!QFileOpenArchive(path.c_str(), 0, 0, &archive_)) {
            uint32_t code = GetLastError();
            if (!quiet) std::fprintf(stderr, "kxa: %s: %s\n", path.c_str(), ErrorText(code).c_str());
            return;
        }
        QFileGetArchiveInfo(archive_, &info_);
    }
    ~OpenedArchive() {
        if (archive_) QFileCloseArchive(archive_);
        QFileShutdown();
    }
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;

    explicit operator bool() const { return archive_ != nullptr; }
    HQARCHIVE get() const { return archive_; }
    const QFILEARCHIVEINFO& info() const { return info_; }
    const std::string& path() const { return path_; }
    // Whether the archive has an entry for the name.
    bool Holds(const char* name) const {
        QFILEBLOCKINFO block;
        return QFileGetBlockInfo(archive_, name, 0, &block) != 0;
    }

private:
    std::string path_;
    HQARCHIVE archive_ = nullptr;
    QFILEARCHIVEINFO info_ = {};
};

struct Arguments {
    std::vector<std::string> positional;
    std::string listFile;
    std::string directory;
    bool human = false;
    bool tsv = false;
    std::string key;  // test: the public key blob to check the signature with
};

// The names to work on: given ones, else those of the list file, else those
// of the archive's own "(listfile)". False when a list file cannot be read or
// the archive's is damaged: names from a damaged list are not to be trusted
// (one flipped bit makes another, existing name).
bool CollectNames(const OpenedArchive& archive, const Arguments& args, std::vector<std::string>& names) {
    names.clear();
    for (size_t i = 1; i < args.positional.size(); ++i) names.push_back(kxa::CommandLineName(args.positional[i]));
    if (!names.empty()) return true;
    if (!args.listFile.empty()) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ReadWholeFile(args.listFile, bytes, &error)) {
            std::fprintf(stderr, "kxa: cannot read the list file %s\n", error.c_str());
            return false;
        }
        for (const std::string& line : SplitLines(std::string(bytes.begin(), bytes.end())))
            names.push_back(kxa::CommandLineName(line));
        return true;
    }
    if (!archive.Holds(kListFileName)) return true;
    void* buffer = nullptr;
    uint32_t size = 0;
    g_reported = false;
    bool loaded = QFileLoadFile(archive.get(), kListFileName, &buffer, &size, 0, 0, nullptr) != 0;
    uint32_t code = loaded ? 0 : GetLastError();
    if (loaded && !g_reported) names = SplitLines(std::string(static_cast<char*>(buffer), size));
    if (loaded) QMemFree(buffer, "kxa", __LINE__, 0);
    if (!loaded || g_reported) {
        ClearProgress();
        std::fprintf(stderr,
                     "kxa: %s: its \"%s\" cannot be read%s%s; its names are not to be trusted: give the names on "
                     "the command line or with -l LISTFILE\n",
                     archive.path().c_str(), kListFileName, loaded ? "" : ": ", loaded ? "" : ErrorText(code).c_str());
        return false;
    }
    return true;
}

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

int List(const Arguments& args) {
    if (args.positional.empty()) return Usage("list: no archive given");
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
                std::fprintf(stderr, "kxa: %s: not in the archive\n", name.c_str());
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

// The parts of a stored name as a relative path, or false for a name that
// would leave the target directory (an absolute path, a drive, a "..").
bool ExtractParts(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    if (name.empty() || name[0] == '\\' || name[0] == '/' || name.find(':') != std::string::npos) return false;
    std::string part;
    for (char c : name + "\\") {
        if (c == '\\' || c == '/') {
            if (part == "..") return false;
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return !parts.empty();
}

// The directories between dir and the file must not be links: a link placed
// inside the target directory (by an earlier archive, or anyone) would carry
// the file outside it. The file itself may be a link: the rename replaces the
// link, never what it points to.
// checked holds the directories already found sound in this run.
bool PrepareDirectories(const fs::path& dir, const std::vector<std::string>& parts, fs::path& target,
                        std::set<std::string>& checked, std::string* error) {
    fs::path at = dir;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        at /= parts[i];
        if (checked.count(at.string())) continue;
        std::error_code ec;
        fs::file_status status = fs::symlink_status(at, ec);
        if (fs::is_symlink(status)) {
            *error = at.string() + ": is a symbolic link; kxa does not write through links inside the target directory";
            return false;
        }
        if (!fs::exists(status)) {
            fs::create_directory(at, ec);
            if (ec) {
                *error = at.string() + ": cannot make the directory: " + ec.message();
                return false;
            }
        } else if (!fs::is_directory(status)) {
            *error = at.string() + ": is a file where a directory is needed";
            return false;
        }
        checked.insert(at.string());
    }
    target = at / parts.back();
    return true;
}

// Reads a named file through the library a piece at a time, handing each to
// take (which may refuse it); false with the message printed, or when a piece
// was refused. The file's CRC-32 is checked as its last piece is read.
bool ReadNamed(const OpenedArchive& archive, const std::string& name,
               const std::function<bool(std::span<const uint8_t>)>& take) {
    constexpr uint32_t kPiece = 1u << 20;
    static std::vector<uint8_t> buffer(kPiece);
    HQFILE file = nullptr;
    g_reported = false;
    bool read = QFileOpenFile(archive.get(), name.c_str(), 0, &file) != 0;
    bool taken = true;
    uint32_t size = read ? QFileGetFileSize(file, nullptr) : 0;
    for (uint32_t at = 0; read && taken && at < size;) {
        uint32_t piece = std::min(kPiece, size - at);
        read = QFileReadFile(file, buffer.data(), piece, nullptr, nullptr) != 0;
        if (read && !g_reported) taken = take(std::span<const uint8_t>(buffer.data(), piece));
        at += piece;
    }
    uint32_t code = read ? 0 : GetLastError();
    if (file) QFileCloseFile(file);
    if (!read) {
        ClearProgress();
        std::fprintf(stderr, "kxa: %s: %s\n", name.c_str(), ErrorText(code).c_str());
        return false;
    }
    return taken && !g_reported;
}

bool LoadNamed(const OpenedArchive& archive, const std::string& name, std::vector<uint8_t>& data) {
    data.clear();
    return ReadNamed(archive, name, [&](std::span<const uint8_t> piece) {
        data.insert(data.end(), piece.begin(), piece.end());
        return true;
    });
}

int Extract(const Arguments& args) {
    if (args.positional.empty()) return Usage("extract: no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    if (!CollectNames(archive, args, names)) return kFailed;
    if (names.empty()) {
        std::fprintf(stderr, "kxa: extract: no names given, and the archive has no \"%s\"\n", kListFileName);
        return kFailed;
    }
    fs::path dir = args.directory.empty() ? fs::path(".") : fs::path(args.directory);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "kxa: %s: cannot make the target directory\n", dir.string().c_str());
        return kFailed;
    }
    bool progress = StderrIsTerminal() && names.size() > 1;
    int result = kOk;
    size_t done = 0;
    kxa::StagedFiles staged;
    std::map<std::string, std::string> taken;  // folded target -> name
    std::set<std::string> checked;
    for (const std::string& name : names) {
        ++done;
        if (progress) Progress("extracting", done, names.size(), name);
        std::vector<std::string> parts;
        if (!ExtractParts(name, parts)) {
            ClearProgress();
            std::fprintf(stderr, "kxa: %s: refused, the name leaves the target directory\n", name.c_str());
            result = kFailed;
            continue;
        }
        std::string& first = taken[kxa::FoldedName(name)];
        if (!first.empty()) continue;  // listed twice: the archive holds one file for both
        first = name;
        fs::path target;
        std::string error;
        if (!PrepareDirectories(dir, parts, target, checked, &error) || !staged.Begin(target.string(), &error)) {
            ClearProgress();
            std::fprintf(stderr, "kxa: %s\n", error.c_str());
            result = kFailed;
            continue;
        }
        bool written = true;
        bool read = ReadNamed(archive, name,
                              [&](std::span<const uint8_t> piece) { return written = staged.Write(piece, &error); });
        if (read && staged.Finish(&error)) continue;
        staged.Discard();
        result = kFailed;
        if (!written || read) {
            ClearProgress();
            std::fprintf(stderr, "kxa: %s\n", error.c_str());
        }
    }
    ClearProgress();
    std::vector<std::string> errors;
    if (!staged.Commit(&errors)) {
        for (const std::string& e : errors) std::fprintf(stderr, "kxa: %s\n", e.c_str());
        result = kFailed;
    }
    return result;
}

// Reads every file as extract would and checks it, then the signature.
int Test(const Arguments& args) {
    if (args.positional.empty()) return Usage("test: no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    if (!CollectNames(archive, args, names)) return kFailed;
    if (names.empty()) {
        std::fprintf(stderr, "kxa: test: no names given, and the archive has no \"%s\"\n", kListFileName);
        return kFailed;
    }
    bool progress = StderrIsTerminal() && names.size() > 1;
    size_t good = 0, done = 0;
    uint64_t bytes = 0;
    for (const std::string& name : names) {
        if (progress) Progress("testing", ++done, names.size(), name);
        uint64_t size = 0;
        if (ReadNamed(archive, name, [&](std::span<const uint8_t> piece) {
                size += piece.size();
                return true;
            })) {
            ++good;
            bytes += size;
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

int Info(const Arguments& args) {
    if (args.positional.size() != 1) return Usage("info: give exactly one archive");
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
    {"adpcm", kxa::Storage::MultiMethod, kxa::kMethodAdpcmMono | kxa::kMethodAdpcmStereo},
    {"adpcm-mono", kxa::Storage::MultiMethod, kxa::kMethodAdpcmMono},
    {"adpcm-stereo", kxa::Storage::MultiMethod, kxa::kMethodAdpcmStereo},
};

constexpr uint8_t kLossyMethods = kxa::kMethodAdpcmMono | kxa::kMethodAdpcmStereo;

bool ParseNumber(const std::string& text, uint64_t max, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v > max) return false;
    *out = (uint32_t)v;
    return true;
}

// How one file is stored when the chosen methods include ADPCM, which is
// lossy and made for sound: only the sectors that hold nothing but whole
// sample frames of a 16-bit PCM WAVE file of the wanted channel count are
// ADPCM-coded; its header, its other chunks and every other file get the
// lossless part of the methods (implode when there is none). True when the
// file is stored lossy.
bool ChooseLossy(std::span<const uint8_t> head, uint64_t size, uint32_t sectorSize, kxa::FileOptions& options) {
    uint8_t lossless = options.methods & (uint8_t)~kLossyMethods;
    if (!lossless) lossless = kxa::kMethodImplode;
    kxa::WaveSamples wave = kxa::FindWaveSamples(head, size);
    uint8_t adpcm = wave.channels == 1 ? kxa::kMethodAdpcmMono : wave.channels == 2 ? kxa::kMethodAdpcmStereo : 0;
    if (!(options.methods & adpcm)) {
        options.methods = lossless;
        return false;
    }
    uint8_t coded = (uint8_t)((options.methods & ~kLossyMethods) | adpcm);
    options.sectorMethods = [=](uint32_t sector) -> uint8_t {
        uint64_t begin = (uint64_t)sector * sectorSize, end = std::min<uint64_t>(begin + sectorSize, size);
        bool samples = begin >= wave.begin && end <= wave.end && (begin - wave.begin) % wave.frameBytes == 0 &&
                       (end - begin) % wave.frameBytes == 0;
        return samples ? coded : lossless;
    };
    return true;
}

struct InputFile {
    fs::path source;
    std::string name;
};

// Stops create with a message (diff too, which writes through create's steps).
int Failed(const std::string& message) {
    ClearProgress();
    std::fprintf(stderr, "kxa: %s\n", message.c_str());
    return kFailed;
}

// The files an argument of create stands for, with their archive names.
// False with the message in *error.
bool ExpandArgument(const std::string& argument, std::vector<InputFile>& files, bool* rooted, std::string* error) {
    std::string path = argument, given;
    std::error_code ec;
    // PATH=NAME, unless the whole argument names a file ("a=b.txt" is one).
    size_t eq = argument.find('=');
    if (eq != std::string::npos && !fs::exists(fs::symlink_status(argument, ec))) {
        path = argument.substr(0, eq);
        given = argument.substr(eq + 1);
    }
    std::string base, why;
    bool baseRooted = false;
    if (!kxa::ArchiveName(given.empty() ? path : given, base, &baseRooted, &why)) {
        // "." as a directory stands for its files under their own names.
        if (!given.empty() || !fs::is_directory(path, ec) || path.find("..") != std::string::npos) {
            *error = argument + ": " + why;
            return false;
        }
        base.clear();
    }
    *rooted = *rooted || (given.empty() && baseRooted);
    fs::file_status status = fs::status(path, ec);
    if (!fs::exists(status)) {
        *error = path + ": " +
                 (fs::is_symlink(fs::symlink_status(path, ec)) ? "a link to nothing" : "no such file or directory");
        return false;
    }
    if (!fs::is_directory(status)) {
        files.push_back({path, base});
        return true;
    }
    std::vector<InputFile> found;
    fs::recursive_directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // A link to a file is stored under the link's own name, with the
        // data it points to; links to directories are not followed.
        if (!it->is_regular_file(ec)) continue;
        std::string relative = it->path().lexically_relative(path).generic_string(), name;
        bool ignored = false;
        if (!kxa::ArchiveName(relative, name, &ignored, &why)) {
            *error = it->path().string() + ": " + why;
            return false;
        }
        found.push_back({it->path(), base.empty() ? name : base + "\\" + name});
    }
    if (ec) {
        *error = path + ": cannot read the directory: " + ec.message();
        return false;
    }
    // A stable order, whatever the directory's own.
    std::sort(found.begin(), found.end(), [](const InputFile& a, const InputFile& b) { return a.name < b.name; });
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

// How much of the host to copy: all of it, or what comes before an archive it
// already carries (readers find the first archive in a file, so a second one
// behind it would never be read).
// False with the message in *error.
bool HostBytes(const std::string& hostPath, uint64_t* bytes, std::string* error) {
    std::error_code ec;
    FILE* probe = fs::is_directory(hostPath, ec) ? nullptr : std::fopen(hostPath.c_str(), "rb");
    if (!probe) {
        *error = "cannot read the host file " + CannotRead(hostPath);
        return false;
    }
    std::fclose(probe);
    *bytes = fs::file_size(hostPath, ec);
    OpenedArchive carried(hostPath, true);
    if (carried) {
        uint32_t at = carried.info().archiveOffset;
        std::fprintf(stderr, "kxa: %s already carries an archive (at byte %u); the new one takes its place\n",
                     hostPath.c_str(), (unsigned)at);
        *bytes = std::min<uint64_t>(*bytes, at);
    }
    return true;
}

// What create and diff write, and how.
struct CreateJob {
    kxa::ArchiveOptions options;
    kxa::FileOptions file;
    std::string hostPath;
    bool listFile = true;
    kxa::CreateSigning signing;
};

// One option of create (diff takes them too) at argv[i]: 1 taken (i then
// stands on its last word), 0 not one of them, -1 a usage error (printed).
int ParseCreateOption(const std::vector<std::string>& argv, size_t& i, CreateJob& job) {
    const std::string& a = argv[i];
    auto value = [&](const char* what) -> const std::string* {
        if (i + 1 >= argv.size()) {
            Usage(std::string(what) + " needs a value");
            return nullptr;
        }
        return &argv[++i];
    };
    if (a == "-s" || a == "--sector-shift") {
        const std::string* v = value("--sector-shift");
        uint32_t shift;
        if (!v) return -1;
        if (!ParseNumber(*v, KXA_MAX_SECTOR_SHIFT, &shift)) return Usage("the sector shift is from 0 to 15"), -1;
        job.options.sectorSizeShift = (uint16_t)shift;
    } else if (a == "-c" || a == "--compress") {
        const std::string* v = value("--compress");
        if (!v) return -1;
        bool known = false;
        for (const CompressionChoice& c : kCompressions)
            if (*v == c.name) {
                job.file.storage = c.storage;
                job.file.methods = c.methods;
                known = true;
            }
        uint32_t mask;
        if (!known && ParseNumber(*v, 0xFF, &mask)) {
            if (mask & ~0xC9u) return Usage("method bits are 0x01, 0x08, 0x40 and 0x80"), -1;
            job.file.storage = mask ? kxa::Storage::MultiMethod : kxa::Storage::Stored;
            job.file.methods = (uint8_t)mask;
            known = true;
        }
        if (!known) return Usage("unknown compression " + *v), -1;
    } else if (a == "-e" || a == "--encrypt") {
        job.file.encrypted = true;
    } else if (a == "-k" || a == "--key-adjusted") {
        job.file.encrypted = true;
        job.file.keyAdjusted = true;
    } else if (a == "-a" || a == "--attributes") {
        job.options.attributes.write = true;
    } else if (a == "--hash-table") {
        const std::string* v = value("--hash-table");
        uint32_t n;
        if (!v) return -1;
        if (!ParseNumber(*v, 0x08000000, &n) || !n || (n & (n - 1)))
            return Usage("the hash table size is a power of two"), -1;
        job.options.hashTableCount = n;
    } else if (a == "--host") {
        const std::string* v = value("--host");
        if (!v) return -1;
        job.hostPath = *v;
    } else if (a == "--no-listfile") {
        job.listFile = false;
    } else {
        return kxa::ParseCreateSigningOption(argv, i, job.signing);
    }
    return 1;
}

// False, with the message in *error, when two names are the same to the
// reader.
bool NamesAreDistinct(const std::vector<InputFile>& inputs, std::string* error) {
    std::map<std::string, std::string> seen;  // folded name -> name as given
    for (const InputFile& input : inputs) {
        std::string& first = seen[kxa::FoldedName(input.name)];
        if (first.empty()) {
            first = input.name;
            continue;
        }
        *error = first == input.name ? input.name + " is given twice"
                                     : first + " and " + input.name +
                                           " are the same name in an archive (names are compared without case)";
        return false;
    }
    return true;
}

// Adds one input to the writer, which reads it a sector at a time as it
// builds: here it is only looked at, for its size and, when ADPCM may apply,
// the head that tells a sound file. *lossy tells whether it is stored lossy.
// False with the message in *error.
bool AddInput(kxa::ArchiveWriter& writer, const InputFile& input, const kxa::FileOptions& chosen, bool wantLossy,
              uint32_t sectorSize, bool* lossy, std::string* error) {
    std::error_code ec;
    FILE* file = fs::is_directory(input.source, ec) ? nullptr : std::fopen(input.source.string().c_str(), "rb");
    if (!file) {
        *error = "cannot read " + CannotRead(input.source);
        return false;
    }
    uint8_t head[1 << 16];
    size_t headSize = wantLossy ? std::fread(head, 1, sizeof head, file) : 0;
    std::fclose(file);
    uint64_t size = fs::file_size(input.source, ec);
    if (ec || size > 0xFFFFFFFFu) {
        *error = input.source.string() + ": " +
                 (ec ? ec.message() : "larger than 4 GB, the most a file in an archive can hold");
        return false;
    }
    kxa::FileOptions options = chosen;
    *lossy = wantLossy && ChooseLossy(std::span<const uint8_t>(head, headSize), size, sectorSize, options);
    writer.AddFile(input.name, input.source.string(), size, options);
    return true;
}

// The archive's own files after the inputs: the given texts, stored as they
// are, and the list of every name unless it is turned off.
void AddOwnFiles(kxa::ArchiveWriter& writer, const CreateJob& job, const kxa::FileOptions& own,
                 const std::vector<std::pair<std::string, std::string>>& texts, std::vector<std::string>& names) {
    for (const auto& [name, text] : texts) {
        writer.Add(name, text, own);
        names.push_back(name);
    }
    if (!job.listFile) return;
    std::string list;
    for (const std::string& n : names) list += n + "\r\n";
    writer.Add(kListFileName, list, own);
}

void ReportLossy(const std::vector<std::string>& lossy, size_t fileCount) {
    std::fprintf(stderr, "kxa: %zu of %zu files stored lossy (ADPCM, 16-bit PCM WAVE)%s", lossy.size(), fileCount,
                 lossy.empty() ? "" : ":");
    for (const std::string& n : lossy) std::fprintf(stderr, " %s", n.c_str());
    std::fprintf(stderr, "; the others losslessly\n");
}

// Builds the archive of the inputs (and the texts, stored as they are under
// their names) and writes it to output, behind the host when there is one.
int WriteArchive(CreateJob& job, const std::string& output, const std::vector<InputFile>& inputs,
                 const std::vector<std::pair<std::string, std::string>>& texts = {}) {
    const uint32_t sectorSize = KXA_BASE_SECTOR_SIZE << job.options.sectorSizeShift;
    // The archive's own files are never sound: never lossy.
    kxa::FileOptions own = job.file;
    if (own.methods & kLossyMethods) ChooseLossy({}, 0, sectorSize, own);
    job.options.attributes.file = own;

    const bool progress = StderrIsTerminal() && inputs.size() > 1;
    if (progress)
        job.options.progress = [](size_t index, size_t count, const std::string& name) {
            Progress("adding", index + 1, count, name);
        };
    kxa::ArchiveWriter writer(job.options);
    const bool wantLossy = job.file.storage == kxa::Storage::MultiMethod && (job.file.methods & kLossyMethods);
    std::vector<std::string> names;
    std::vector<std::string> lossy;
    std::string error;
    size_t done = 0;
    for (const InputFile& input : inputs) {
        if (progress) Progress("checking", ++done, inputs.size(), input.name);
        bool storedLossy = false;
        if (!AddInput(writer, input, job.file, wantLossy, sectorSize, &storedLossy, &error)) return Failed(error);
        if (storedLossy) lossy.push_back(input.name);
        names.push_back(input.name);
    }
    ClearProgress();
    AddOwnFiles(writer, job, own, texts, names);
    if (wantLossy) ReportLossy(lossy, names.size());

    uint64_t hostBytes = 0;
    if (!job.hostPath.empty() && !HostBytes(job.hostPath, &hostBytes, &error)) return Failed(error);
    if (!kxa::PrepareCreateSigning(job.signing, writer, &error) ||
        !writer.BuildFile(job.hostPath, hostBytes, output, nullptr, &error) ||
        !kxa::FinishCreateSigningFile(job.signing, output, &error))
        return Failed(output + ": " + error);
    ClearProgress();
    return kOk;
}

int Create(const std::vector<std::string>& argv) {
    CreateJob job;
    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
        } else if (a == "--") {
            optionsEnd = true;
        } else if (int taken = ParseCreateOption(argv, i, job)) {
            if (taken < 0) return kUsage;
        } else {
            return Usage("create: unknown option " + a);
        }
    }
    if (positional.size() < 2) return Usage("create: give the archive and at least one file");

    std::vector<InputFile> inputs;
    bool rooted = false;
    std::string error;
    for (size_t i = 1; i < positional.size(); ++i)
        if (!ExpandArgument(positional[i], inputs, &rooted, &error)) return Failed(error);
    if (rooted) std::fprintf(stderr, "kxa: names are stored without their leading / or drive\n");
    if (!NamesAreDistinct(inputs, &error)) return Failed(error);
    return WriteArchive(job, positional[0], inputs);
}

// kxa diff OLD_DIR NEW_DIR -o OUT [--host RUNNER.exe] [--execute PROG]...
// [--keep PATTERN]... [create's options]
int Diff(const std::vector<std::string>& argv) {
    CreateJob job;
    std::vector<std::string> positional, executes, keeps;
    std::string output;
    bool optionsEnd = false;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        bool takesValue = a == "-o" || a == "--output" || a == "--execute" || a == "--keep";
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            positional.push_back(a);
        } else if (a == "--") {
            optionsEnd = true;
        } else if (takesValue) {
            if (i + 1 >= argv.size()) return Usage("diff: " + a + " needs a value");
            const std::string& v = argv[++i];
            if (a == "--execute")
                executes.push_back(v);
            else if (a == "--keep")
                keeps.push_back(v);
            else
                output = v;
        } else if (int taken = ParseCreateOption(argv, i, job)) {
            if (taken < 0) return kUsage;
        } else {
            return Usage("diff: unknown option " + a);
        }
    }
    if (positional.size() != 2 || output.empty()) return Usage("diff: give OLD_DIR NEW_DIR -o OUTPUT");

    kxa::DiffPlan plan;
    std::vector<std::string> problems;
    if (!kxa::PlanDiff(positional[0], positional[1], executes, keeps, plan, problems)) {
        for (const std::string& p : problems) std::fprintf(stderr, "kxa: %s\n", p.c_str());
        std::fprintf(stderr, "kxa: diff: no patch written (%zu problem%s)\n", problems.size(),
                     problems.size() == 1 ? "" : "s");
        return kFailed;
    }
    std::vector<InputFile> inputs;
    uint64_t bytes = 0;
    for (const kxa::DiffFile& f : plan.extracts) {
        inputs.push_back({f.source, f.name});
        bytes += f.size;
    }
    std::string script = kxa::ScriptText(plan.lines);
    int result = WriteArchive(job, output, inputs, {{kScriptName, script}});
    if (result != kOk) return result;

    for (const kxa::DiffFile& f : plan.extracts)
        std::printf("extract  %-7s %12" PRIu64 "  %s\n", f.added ? "new" : "changed", f.size, f.name.c_str());
    for (const std::string& n : plan.deletes) std::printf("delete   %-7s %12s  %s\n", "", "", n.c_str());
    for (const std::string& n : plan.kept) std::printf("keep     %-7s %12s  %s\n", "", "", n.c_str());
    for (const kxa::ScriptLine& l : plan.lines)
        if (l.command == kxa::ScriptCommand::Execute)
            std::printf("execute  %-7s %12s  %s\n", "", "", l.argument.c_str());
    std::error_code ec;
    std::printf("%zu to extract (%" PRIu64 " bytes), %zu to delete, %zu kept, %zu unchanged; %s: %" PRIu64 " bytes\n",
                plan.extracts.size(), bytes, plan.deletes.size(), plan.kept.size(), plan.unchanged, output.c_str(),
                (uint64_t)fs::file_size(output, ec));
    // The runner joins each name to the install directory in 259 characters.
    size_t longest = 0;
    for (const kxa::ScriptLine& l : plan.lines) longest = std::max(longest, l.argument.size());
    if (longest)
        std::printf("longest name %zu characters: the install directory's path may take at most %zu\n", longest,
                    (size_t)258 - std::min<size_t>(longest, 258));
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command given");
    std::string command = args[0];
    args.erase(args.begin());
    if (command == "-h" || command == "--help" || command == "help") {
        std::printf("%s", kUsageText);
        return kOk;
    }
    if (command == "--version" || command == "version") {
        std::printf("kxa %s\n", QUARRY_VERSION_TEXT);
        return kOk;
    }
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "-h" || a == "--help") {
            std::printf("%s", kUsageText);
            return kOk;
        }
    }
    if (command == "create") return Create(args);
    if (command == "diff") return Diff(args);
    if (command == "plan") return kxa::PlanCommand(args);
    if (command == "sign") return kxa::SignCommand(args);
    if (command == "verify") return kxa::VerifyCommand(args);
    if (command == "keygen") return kxa::KeygenCommand(args);

    Arguments parsed;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            parsed.positional.push_back(a);
        } else if (a == "--") {
            optionsEnd = true;
        } else if (a == "-l" || a == "-C" || (a == "--key" && command == "test")) {
            if (i + 1 >= args.size()) return Usage(a + " needs a value");
            (a == "-l" ? parsed.listFile : a == "-C" ? parsed.directory : parsed.key) = args[++i];
        } else if (a == "-H" || a == "--human") {
            parsed.human = true;
        } else if (a == "--tsv") {
            parsed.tsv = true;
        } else {
            return Usage("unknown option " + a);
        }
    }
    if (command == "list") return List(parsed);
    if (command == "extract") return Extract(parsed);
    if (command == "test") return Test(parsed);
    if (command == "info") return Info(parsed);
    return Usage("unknown command " + command);
}
