// kxa create: an archive of the given files and directories, alone or behind a host program.
#include "KxaTool.h"

#include "Authenticode.h"

#include "KxaFormat.h"
#include "KxaNames.h"
#include <algorithm>
#include <cstdio>
#include <map>

namespace kxa {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t kLossyMethods = kxa::kMethodAdpcmMono | kxa::kMethodAdpcmStereo;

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

// False, with the message in *error, when a name is one of the archive's own
// files or two names are the same to the reader.
bool NamesAreUsable(const std::vector<InputFile>& inputs, std::string* error) {
    std::map<std::string, std::string> seen;  // folded name -> name as given
    for (const InputFile& input : inputs) {
        // The archive's special files: a file of such a name would stand in
        // for the list of names, the signature or the CRC-32s.
        for (const char* own : {kListFileName, KXA_SIGNATURE_NAME, KXA_ATTRIBUTES_NAME})
            if (FoldedName(input.name) == FoldedName(own)) {
                *error = input.source.string() + ": the name " + input.name +
                         " is kept for the archive's own file; give PATH=NAME to store it under another name";
                return false;
            }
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

void ReportLossy(const Options& options, const std::vector<std::string>& lossy, size_t fileCount) {
    std::string text = std::to_string(lossy.size()) + " of " + std::to_string(fileCount) +
                       " files stored lossy (ADPCM, 16-bit PCM WAVE)" + (lossy.empty() ? "" : ":");
    for (const std::string& n : lossy) text += " " + n;
    Note(options, text + "; the others losslessly");
}

}  // namespace

// Builds the archive of the inputs (and the texts, stored as they are under
// their names) and writes it to output, behind the host when there is one.
int WriteArchive(const Options& options, CreateJob job, const std::string& output, const std::vector<InputFile>& inputs,
                 const std::vector<std::pair<std::string, std::string>>& texts) {
    const uint32_t sectorSize = KXA_BASE_SECTOR_SIZE << job.options.sectorSizeShift;
    // The archive's own files are never sound: never lossy.
    kxa::FileOptions own = job.file;
    if (own.methods & kLossyMethods) ChooseLossy({}, 0, sectorSize, own);
    job.options.attributes.file = own;

    Progress checking(options, "checking", inputs.size()), adding(options, "adding", inputs.size());
    job.options.progress = [&](size_t index, size_t, const std::string& name) { adding.Show(index + 1, name); };
    kxa::ArchiveWriter writer(job.options);
    const bool wantLossy = job.file.storage == kxa::Storage::MultiMethod && (job.file.methods & kLossyMethods);
    std::vector<std::string> names;
    std::vector<std::string> lossy;
    std::string error;
    size_t done = 0;
    for (const InputFile& input : inputs) {
        checking.Show(++done, input.name);
        bool storedLossy = false;
        if (!AddInput(writer, input, job.file, wantLossy, sectorSize, &storedLossy, &error)) return Failed(error);
        if (storedLossy) lossy.push_back(input.name);
        names.push_back(input.name);
    }
    ClearProgress();
    AddOwnFiles(writer, job, own, texts, names);
    if (wantLossy) ReportLossy(options, lossy, names.size());

    uint64_t hostBytes = 0;
    std::vector<uint8_t> unsignedHost;
    bool hostWasSigned = false;
    if (!job.hostPath.empty() &&
        (!HostBytes(job.hostPath, &hostBytes, &error) ||
         !HostForWriting(job.hostPath, options.stripAuthenticode, hostBytes, unsignedHost, hostWasSigned, &error)))
        return Failed(error);
    if (!kxa::PrepareCreateSigning(job.signing, writer, &error)) return Failed(output + ": " + error);
    // A signed host goes in without its signature, and without an archive it
    // carried (its checksum, when it keeps one, made anew for what is left).
    const bool built = hostWasSigned ? writer.BuildFile(unsignedHost, job.hostPath, output, nullptr, &error)
                                     : writer.BuildFile(job.hostPath, hostBytes, output, nullptr, &error);
    if (!built || !kxa::FinishCreateSigningFile(job.signing, output, &error)) return Failed(output + ": " + error);
    ClearProgress();
    if (options.verbose)
        for (const std::string& name : names) std::printf("%s\n", name.c_str());
    // A patch for players must be signed: the runner refuses any other.
    if (job.signing.keyPath.empty() && (options.command == "diff" || !job.hostPath.empty()))
        Note(options, "warning: " + output +
                          " is not signed, and the runner will refuse it (\"unable to authenticate archive\"): sign "
                          "it with kxa sign " +
                          output + " --key PRIVATE.pem, or give --sign PRIVATE.pem");
    return kOk;
}

const char kCreateHelp[] =
    "create ARCHIVE FILE... [options]\n"
    "    FILE is a path, stored under that relative path with backslashes, or\n"
    "    PATH=NAME to store PATH as NAME; a directory adds the files below it.\n"
    "    Names are relative and never hold \"..\"; a leading / or drive is dropped\n"
    "    -s, --sector-shift N   sector size 512 << N, N from 0 to 15 (default 3: 4096)\n"
    "    -c, --compress M       none (default), implode (the smallest, and fast),\n"
    "                           huffman, huffman+implode, pkware (PKWARE-only\n"
    "                           files), adpcm, adpcm-mono, adpcm-stereo, or a\n"
    "                           method byte such as 0x09. ADPCM is lossy: it is\n"
    "                           used only for the samples of 16-bit PCM WAVE files\n"
    "                           (adpcm-mono: mono ones, adpcm-stereo: stereo ones,\n"
    "                           adpcm: both); every other file and byte is imploded\n"
    "    -e, --encrypt          encipher the files with keys from their names\n"
    "    -k, --key-adjusted     encipher with keys moved by position and size\n"
    "    -a, --attributes       add \"(attributes)\" with the files' CRC-32s\n"
    "    --hash-table N         hash table entries, a power of two\n"
    "    --host FILE            append the archive to a copy of FILE (an executable);\n"
    "                           an archive FILE already carries is left out; a FILE\n"
    "                           with an Authenticode signature is refused\n"
    "    --strip-authenticode   remove the host's Authenticode signature first (sign\n"
    "                           the result with Authenticode again, last)\n"
    "    --no-listfile          do not store \"(listfile)\"\n"
    "    --sign KEY.pem         sign the archive with the private key in KEY.pem\n"
    "    --signature-room BITS  room for the signature of a BITS-bit key (default\n"
    "                           2048, the size kxa keygen makes), to sign later\n"
    "    --no-signature-room    no room: the archive can never be signed\n";

int CreateCommand(const Options& args) {
    const std::vector<std::string>& positional = args.positional;
    if (positional.size() < 2) return Usage(args.command, "give the archive and at least one file");

    std::vector<InputFile> inputs;
    bool rooted = false;
    std::string error;
    for (size_t i = 1; i < positional.size(); ++i)
        if (!ExpandArgument(positional[i], inputs, &rooted, &error)) return Failed(error);
    if (rooted) Note(args, "names are stored without their leading / or drive");
    if (!NamesAreUsable(inputs, &error)) return Failed(error);
    return WriteArchive(args, args.create, positional[0], inputs);
}

}  // namespace kxa
