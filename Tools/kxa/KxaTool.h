// What kxa's commands share: their options (one table, one parser), their
// messages and exit codes, and the archive as the library opens and reads it.
// Each command lives in a file of its own (KxaList.cpp, KxaCreate.cpp, ...);
// main.cpp holds the table of commands.
#pragma once

#include "ArchiveWriter.h"
#include "KxaCommands.h"
#include "Platform.h"
#include "Quarry.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kxa {

// Exit codes.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // the archive or one of the named files could not be used
constexpr int kUsage = 2;   // the command line is wrong

// The name under which "kxa create" stores the names it was given, one a line.
constexpr const char* kListFileName = "(listfile)";
// The runner's patch script.
constexpr const char* kScriptName = "forerun.lst";

// The commands, as bits: an option names the commands that take it.
enum CommandBit : uint32_t {
    kList = 1u << 0,
    kExtract = 1u << 1,
    kTest = 1u << 2,
    kInfo = 1u << 3,
    kCreate = 1u << 4,
    kDiff = 1u << 5,
    kPlan = 1u << 6,
    kSign = 1u << 7,
    kVerify = 1u << 8,
    kKeygen = 1u << 9,
};

// What create (and diff, which writes through create's steps) writes, and how.
struct CreateJob {
    ArchiveOptions options;
    FileOptions file;
    std::string hostPath;
    bool listFile = true;
    CreateSigning signing;
};

// Every command's options; each command reads the ones it takes.
struct Options {
    std::string command;                  // the command word, for messages
    std::vector<std::string> positional;  // the arguments that are not options
    bool quiet = false;                   // errors only: no notes, no progress
    bool verbose = false;                 // a line for each file handled
    bool human = false;                   // list -H
    bool tsv = false;                     // one record a line, tab-separated
    bool ignoreSignature = false;         // plan: a runner whose key is not known
    std::string listFile;                 // -l
    std::string directory;                // extract -C
    std::string key;                      // --key: a public key blob, or for sign the private key
    std::string output;                   // diff -o
    std::vector<std::string> executes;    // diff --execute
    std::vector<std::string> keeps;       // diff --keep
    uint32_t bits = 0;                    // keygen --bits (0: the default)
    bool stripAuthenticode = false;       // create, diff, sign: remove a host's Authenticode signature
    CreateJob create;                     // create's and diff's
};

struct Command {
    const char* name;
    uint32_t bit;
    int (*run)(const Options&);
    const char* help;  // its usage, as kxa help shows it
};

// Fills options from a command's arguments (the command word left out).
// kOk, or kUsage with the message printed.
int ParseOptions(const Command& command, const std::vector<std::string>& args, Options& options);
// The usage of one command: its lines of kxa help, and the options every
// command takes.
void PrintCommandHelp(const Command& command);

// A usage error: one line and where to look, the same for every command.
int Usage(const std::string& command, const std::string& message);
// A failure: "kxa: message" on standard error; kFailed.
int Failed(const std::string& message);
// A note (not an error): left out with --quiet.
void Note(const Options& options, const std::string& message);

// A code in kxa's words; a refusal of damaged data says why, in the library's.
std::string CodeText(uint32_t code);

// A progress line on standard error for work that takes more than about a
// second: on a terminal only, never with --quiet or --tsv, drawn a few times
// a second; any message first clears it.
class Progress {
public:
    Progress(const Options& options, const char* verb, size_t total);
    ~Progress();
    void Show(size_t done, const std::string& name);

private:
    const char* verb_;
    size_t total_;
    bool enabled_;
    std::chrono::steady_clock::time_point next_;  // the next time a line may be drawn
};
void ClearProgress();

std::vector<std::string> SplitLines(const std::string& text);
// Why a file cannot be opened for reading, as a sentence.
std::string CannotRead(const std::filesystem::path& path);

// An archive opened through the library, closed (and the file system shut
// down) when the object goes. Damage the library reports while reading
// becomes kxa's messages; the file concerned is not used.
class OpenedArchive {
public:
    explicit OpenedArchive(const std::string& path, bool quiet = false);
    ~OpenedArchive();
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;

    explicit operator bool() const { return archive_ != nullptr; }
    HQARCHIVE get() const { return archive_; }
    const QFILEARCHIVEINFO& info() const { return info_; }
    const std::string& path() const { return path_; }
    // Whether the archive has an entry for the name.
    bool Holds(const char* name) const;

private:
    std::string path_;
    HQARCHIVE archive_ = nullptr;
    HQFILE warm_ = nullptr;
    QFILEARCHIVEINFO info_ = {};
};

// The names to work on: given ones, else those of the list file, else those
// of the archive's own "(listfile)". False (message printed) when a list file
// cannot be read or the archive's is damaged.
bool CollectNames(const OpenedArchive& archive, const Options& options, std::vector<std::string>& names);
// The same for a command that needs at least one name: false, with the
// message printed, also when there is none to work on.
bool CollectSomeNames(const OpenedArchive& archive, const Options& options, std::vector<std::string>& names);

// Reads a named file through the library a piece at a time, handing each to
// take (which may refuse it); false with the message printed, or when a piece
// was refused. The file's CRC-32 is checked as its last piece is read.
bool ReadNamed(const OpenedArchive& archive, const std::string& name,
               const std::function<bool(std::span<const uint8_t>)>& take);
bool LoadNamed(const OpenedArchive& archive, const std::string& name, std::vector<uint8_t>& data);

// A host file that is to be written into (create --host, diff --host, sign).
// One with an Authenticode signature is refused (the sentence in *error),
// unless strip: then carriedSignature is set (KxaAuthenticode.cpp).
bool HostSignature(const std::string& path, bool strip, bool& carriedSignature, std::string* error);
// The same, and for a signed host that may be stripped, `stripped` holds its
// first `keep` bytes (at most: none of the table) without its certificate
// table, read a piece at a time. False for a refusal, or a signed file that
// cannot be read or stripped.
bool HostForWriting(const std::string& path, bool strip, uint64_t keep, std::vector<uint8_t>& stripped,
                    bool& carriedSignature, std::string* error);
// sign --strip-authenticode on a signed host: the file replaced whole (or
// left as it was) by itself without its certificate table and with its
// archive signed with key, copied a piece at a time.
bool SignStrippedFile(const std::string& path, const SigningKey& key, std::string* error);
// What info and verify say of a file's Authenticode signature: "none", or its
// certificate table and whether the archive lies inside what it covers.
std::string AuthenticodeText(const std::string& path, uint64_t archiveOffset, uint64_t archiveEnd);

// The commands.
int ListCommand(const Options& options);
int ExtractCommand(const Options& options);
int TestCommand(const Options& options);
int InfoCommand(const Options& options);
int CreateCommand(const Options& options);
int DiffCommand(const Options& options);
int PlanCommand(const Options& options);
int SignCommand(const Options& options);
int VerifyCommand(const Options& options);
int KeygenCommand(const Options& options);

extern const char kListHelp[], kExtractHelp[], kTestHelp[], kInfoHelp[], kCreateHelp[], kDiffHelp[], kPlanHelp[],
    kSignHelp[], kVerifyHelp[], kKeygenHelp[];

// create's steps, which diff writes through.
struct InputFile {
    std::filesystem::path source;
    std::string name;
};
// Builds the archive of the inputs (and the texts, stored as they are under
// their names) and writes it to output, behind the host when there is one.
int WriteArchive(const Options& options, CreateJob job, const std::string& output, const std::vector<InputFile>& inputs,
                 const std::vector<std::pair<std::string, std::string>>& texts = {});

}  // namespace kxa
