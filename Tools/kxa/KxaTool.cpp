#include "KxaTool.h"

#include "KxaFormat.h"
#include "KxaNames.h"
#include "Signing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>  // isatty: POSIX's, and the C run-time's on Windows

namespace kxa {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEveryCommand = ~0u;
constexpr uint32_t kWriting = kCreate | kDiff;

bool ParseNumber(const std::string& text, uint64_t max, uint32_t* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || *end || errno || v > max) return false;
    *out = (uint32_t)v;
    return true;
}

// A key size in bits: from 384 to 16384, in whole bytes.
bool ParseBits(const std::string& text, uint32_t* bits) {
    return ParseNumber(text, kMaxKeyBits, bits) && *bits >= kMinKeyBits && *bits % 8 == 0 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

struct CompressionChoice {
    const char* name;
    Storage storage;
    uint8_t methods;
};
const CompressionChoice kCompressions[] = {
    {"none", Storage::Stored, 0},
    {"huffman", Storage::MultiMethod, kMethodHuffman},
    {"implode", Storage::MultiMethod, kMethodImplode},
    {"huffman+implode", Storage::MultiMethod, kMethodHuffman | kMethodImplode},
    {"pkware", Storage::Imploded, 0},
    {"adpcm", Storage::MultiMethod, kMethodAdpcmMono | kMethodAdpcmStereo},
    {"adpcm-mono", Storage::MultiMethod, kMethodAdpcmMono},
    {"adpcm-stereo", Storage::MultiMethod, kMethodAdpcmStereo},
};

std::string SetCompression(Options& o, const std::string& v) {
    for (const CompressionChoice& c : kCompressions)
        if (v == c.name) {
            o.create.file.storage = c.storage;
            o.create.file.methods = c.methods;
            return {};
        }
    uint32_t mask;
    if (!ParseNumber(v, 0xFF, &mask)) return "unknown compression " + v;
    if (mask & ~0xC9u) return "method bits are 0x01, 0x08, 0x40 and 0x80";
    o.create.file.storage = mask ? Storage::MultiMethod : Storage::Stored;
    o.create.file.methods = (uint8_t)mask;
    return {};
}

// One option: its names, the name of its value (none for a switch), the
// commands that take it, and what it sets (an empty answer, or why the value
// is refused).
struct Option {
    const char* shortName;  // may be null
    const char* longName;
    const char* value;  // null: a switch
    uint32_t commands;
    std::string (*set)(Options&, const std::string& value);
};

const Option kOptions[] = {
    {"-q", "--quiet", nullptr, kEveryCommand,
     [](Options& o, const std::string&) {
         o.quiet = true;
         return std::string();
     }},
    {"-v", "--verbose", nullptr, kEveryCommand,
     [](Options& o, const std::string&) {
         o.verbose = true;
         return std::string();
     }},
    {"-l", "--list", "LISTFILE", kList | kExtract | kTest,
     [](Options& o, const std::string& v) {
         o.listFile = v;
         return std::string();
     }},
    {"-C", "--directory", "DIR", kExtract,
     [](Options& o, const std::string& v) {
         o.directory = v;
         return std::string();
     }},
    {"-H", "--human", nullptr, kList,
     [](Options& o, const std::string&) {
         o.human = true;
         return std::string();
     }},
    {nullptr, "--tsv", nullptr, kList | kDiff | kPlan,
     [](Options& o, const std::string&) {
         o.tsv = true;
         return std::string();
     }},
    {"-k", "--key", "KEY", kTest | kSign | kVerify | kPlan,
     [](Options& o, const std::string& v) {
         o.key = v;
         return std::string();
     }},
    {nullptr, "--ignore-signature", nullptr, kPlan,
     [](Options& o, const std::string&) {
         o.ignoreSignature = true;
         return std::string();
     }},
    {"-b", "--bits", "N", kKeygen,
     [](Options& o, const std::string& v) {
         if (!ParseBits(v, &o.bits) || o.bits < kMinNewKeyBits)
             return std::string("--bits from 512 to 16384, in steps of 8");
         return std::string();
     }},
    {"-o", "--output", "OUTPUT", kDiff,
     [](Options& o, const std::string& v) {
         o.output = v;
         return std::string();
     }},
    {nullptr, "--execute", "PROG", kDiff,
     [](Options& o, const std::string& v) {
         o.executes.push_back(v);
         return std::string();
     }},
    {nullptr, "--keep", "PATTERN", kDiff,
     [](Options& o, const std::string& v) {
         o.keeps.push_back(v);
         return std::string();
     }},
    {"-s", "--sector-shift", "N", kWriting,
     [](Options& o, const std::string& v) {
         uint32_t shift;
         if (!ParseNumber(v, KXA_MAX_SECTOR_SHIFT, &shift)) return std::string("the sector shift is from 0 to 15");
         o.create.options.sectorSizeShift = (uint16_t)shift;
         return std::string();
     }},
    {"-c", "--compress", "M", kWriting, &SetCompression},
    {"-e", "--encrypt", nullptr, kWriting,
     [](Options& o, const std::string&) {
         o.create.file.encrypted = true;
         return std::string();
     }},
    {"-k", "--key-adjusted", nullptr, kWriting,
     [](Options& o, const std::string&) {
         o.create.file.encrypted = true;
         o.create.file.keyAdjusted = true;
         return std::string();
     }},
    {"-a", "--attributes", nullptr, kWriting,
     [](Options& o, const std::string&) {
         o.create.options.attributes.write = true;
         return std::string();
     }},
    {nullptr, "--hash-table", "N", kWriting,
     [](Options& o, const std::string& v) {
         uint32_t n;
         if (!ParseNumber(v, 0x08000000, &n) || !n || (n & (n - 1)))
             return std::string("the hash table size is a power of two");
         o.create.options.hashTableCount = n;
         return std::string();
     }},
    {nullptr, "--host", "FILE", kWriting,
     [](Options& o, const std::string& v) {
         o.create.hostPath = v;
         return std::string();
     }},
    {nullptr, "--strip-authenticode", nullptr, kWriting | kSign,
     [](Options& o, const std::string&) {
         o.stripAuthenticode = true;
         return std::string();
     }},
    {nullptr, "--no-listfile", nullptr, kWriting,
     [](Options& o, const std::string&) {
         o.create.listFile = false;
         return std::string();
     }},
    {nullptr, "--sign", "KEY.pem", kWriting,
     [](Options& o, const std::string& v) {
         o.create.signing.keyPath = v;
         return std::string();
     }},
    {nullptr, "--signature-room", "BITS", kWriting,
     [](Options& o, const std::string& v) {
         if (!ParseBits(v, &o.create.signing.roomBits))
             return std::string("--signature-room from 384 to 16384 bits, in steps of 8");
         return std::string();
     }},
    {nullptr, "--no-signature-room", nullptr, kWriting,
     [](Options& o, const std::string&) {
         o.create.signing.room = false;
         return std::string();
     }},
};

const Option* FindOption(const Command& command, const std::string& word) {
    for (const Option& option : kOptions)
        if ((option.commands & command.bit) &&
            ((option.shortName && word == option.shortName) || word == option.longName))
            return &option;
    return nullptr;
}

}  // namespace

int ParseOptions(const Command& command, const std::vector<std::string>& args, Options& options) {
    options.command = command.name;
    bool optionsEnd = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (optionsEnd || a.size() < 2 || a[0] != '-') {
            options.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnd = true;
            continue;
        }
        // --name=VALUE as well as --name VALUE.
        size_t eq = a.compare(0, 2, "--") == 0 ? a.find('=') : std::string::npos;
        const std::string word = a.substr(0, eq);
        const Option* option = FindOption(command, word);
        if (!option) return Usage(command.name, "unknown option " + a);
        std::string value;
        if (option->value) {
            if (eq != std::string::npos) {
                value = a.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return Usage(command.name, word + " needs a value (" + option->value + ")");
            }
        } else if (eq != std::string::npos) {
            return Usage(command.name, word + " takes no value");
        }
        std::string refused = option->set(options, value);
        if (!refused.empty()) return Usage(command.name, refused);
    }
    return kOk;
}

void PrintCommandHelp(const Command& command) {
    std::printf("usage: kxa %s\n-q, --quiet: errors only; -v, --verbose: a line for each file.\n", command.help);
}

int Usage(const std::string& command, const std::string& message) {
    ClearProgress();
    if (command.empty())
        std::fprintf(stderr, "kxa: %s\nTry 'kxa help' for the usage.\n", message.c_str());
    else
        std::fprintf(stderr, "kxa: %s: %s\nTry 'kxa help %s' for the usage.\n", command.c_str(), message.c_str(),
                     command.c_str());
    return kUsage;
}

int Failed(const std::string& message) {
    ClearProgress();
    std::fprintf(stderr, "kxa: %s\n", message.c_str());
    return kFailed;
}

void Note(const Options& options, const std::string& message) {
    if (options.quiet) return;
    ClearProgress();
    std::fprintf(stderr, "kxa: %s\n", message.c_str());
}

std::string CodeText(uint32_t code) {
    std::string damaged = code == QUARRY_ERROR_FILE_CORRUPT ? DamagedText() : std::string();
    return damaged.empty() ? ErrorText(code) : damaged;
}

namespace {
bool g_progressShown = false;
// Set when the library reported damage while kxa read.
bool g_reported = false;

// The library's critical-error reports (damaged data) as kxa's messages; the
// command goes on with the next file.
int AnswerReport(const char* text, const char*, uint32_t, void*) {
    ClearProgress();
    std::fprintf(stderr, "kxa: %s\n", ReportLine(text).c_str());
    g_reported = true;
    return QERR_ANSWER_KEEP_RUNNING;
}
}  // namespace

void ClearProgress() {
    if (!g_progressShown) return;
    std::fputs("\r\033[K", stderr);
    g_progressShown = false;
}

Progress::Progress(const Options& options, const char* verb, size_t total)
    : verb_(verb),
      total_(total),
      enabled_(!options.quiet && !options.tsv && total > 1 && isatty(2) != 0),
      next_(std::chrono::steady_clock::now() + std::chrono::seconds(1)) {}

Progress::~Progress() { ClearProgress(); }

void Progress::Show(size_t done, const std::string& name) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::milliseconds(100);
    std::fprintf(stderr, "\r\033[K%s %zu/%zu %s", verb_, done, total_, name.c_str());
    std::fflush(stderr);
    g_progressShown = true;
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

std::string CannotRead(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path.string() + ": is a directory, not a file";
    return path.string() + ": " + std::strerror(errno);
}

OpenedArchive::OpenedArchive(const std::string& path, bool quiet) : path_(path) {
    QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
    QErrSetReportHook(&AnswerReport, nullptr);
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        if (!quiet) Failed(path + ": is a directory, not an archive");
        return;
    }
    if (!QFileOpenArchive(path.c_str(), 0, 0, &archive_)) {
        uint32_t code = GetLastError();
        if (!quiet) Failed(path + ": " + CodeText(code));
        return;
    }
    QFileGetArchiveInfo(archive_, &info_);
    // One file held open for as long as the archive is: the library's heaps
    // of a file's records then outlive each file read, where they would be
    // made and released again for every one.
    for (const char* name : {kListFileName, kScriptName})
        if (!warm_ && Holds(name)) QFileOpenFile(archive_, name, 0, &warm_);
}

OpenedArchive::~OpenedArchive() {
    if (warm_) QFileCloseFile(warm_);
    if (archive_) QFileCloseArchive(archive_);
    QFileShutdown();
}

bool OpenedArchive::Holds(const char* name) const {
    QFILEBLOCKINFO block;
    return QFileGetBlockInfo(archive_, name, 0, &block) != 0;
}

// Names from a damaged list are not to be trusted (one flipped bit makes
// another, existing name).
bool CollectNames(const OpenedArchive& archive, const Options& options, std::vector<std::string>& names) {
    names.clear();
    for (size_t i = 1; i < options.positional.size(); ++i) names.push_back(CommandLineName(options.positional[i]));
    if (!names.empty()) return true;
    if (!options.listFile.empty()) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ReadBytes(options.listFile, bytes, &error)) {
            Failed("the list file: " + error);
            return false;
        }
        for (const std::string& line : SplitLines(std::string(bytes.begin(), bytes.end())))
            names.push_back(CommandLineName(line));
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
        Failed(archive.path() + ": its \"" + kListFileName + "\" cannot be read" +
               (loaded ? std::string() : ": " + CodeText(code)) +
               "; its names are not to be trusted: give the names on the command line or with -l LISTFILE");
        return false;
    }
    return true;
}

bool CollectSomeNames(const OpenedArchive& archive, const Options& options, std::vector<std::string>& names) {
    if (!CollectNames(archive, options, names)) return false;
    if (!names.empty()) return true;
    std::fprintf(stderr, "kxa: %s: no names given, and the archive has no \"%s\"\n", options.command.c_str(),
                 kListFileName);
    return false;
}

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
        Failed(name + ": " + CodeText(code));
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

}  // namespace kxa
