// kxa extract: the named files written under a directory, each replaced whole.
#include "KxaTool.h"

#include "KxaNames.h"

#include "ForerunPlan.h"
#include <cstdio>
#include <map>
#include <set>

namespace kxa {

namespace fs = std::filesystem;

namespace {

// The parts of a stored name as a relative path, or false with the reason in
// *why. The runner's own rule (JoinInstallPath) judges whether the name stays
// inside the target directory; beyond it, a part of dots and blanks alone
// ("...", ".. ") is refused: Windows takes it for "..", POSIX for a name.
bool ExtractParts(const std::string& name, std::vector<std::string>& parts, std::string* why) {
    parts.clear();
    std::vector<char> joined(name.size() + 16);
    if (JoinInstallPath("C:\\kxa", name.c_str(), joined.data(), (uint32_t)joined.size()) == FORERUN_JOIN_OUTSIDE) {
        *why = "refused: the runner takes it for a path outside the install directory";
        return false;
    }
    std::string part;
    for (char c : name + "\\") {
        if (c != '\\' && c != '/') {
            part += c;
            continue;
        }
        if (part.find_first_not_of(". ") == std::string::npos && part.find("..") != std::string::npos) {
            *why = "refused: its part \"" + part + "\" climbs out of its directory on Windows";
            return false;
        }
        if (part.find_first_not_of(". ") != std::string::npos) parts.push_back(part);
        part.clear();
    }
    if (parts.empty()) *why = "refused: the name is no file";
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

}  // namespace

const char kExtractHelp[] =
    "extract ARCHIVE [NAME...] [-l LISTFILE] [-C DIR]\n"
    "    writes the named files (or all listed ones) under DIR (default: .),\n"
    "    their backslashes taken as directory separators; each file is replaced\n"
    "    whole, and all of them are on disk when kxa ends\n";

int ExtractCommand(const Options& args) {
    if (args.positional.empty()) return Usage(args.command, "no archive given");
    OpenedArchive archive(args.positional[0]);
    if (!archive) return kFailed;
    std::vector<std::string> names;
    if (!CollectSomeNames(archive, args, names)) return kFailed;
    fs::path dir = args.directory.empty() ? fs::path(".") : fs::path(args.directory);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
        std::fprintf(stderr, "kxa: %s: cannot make the target directory\n", dir.string().c_str());
        return kFailed;
    }
    Progress progress(args, "extracting", names.size());
    const std::string archiveName = FoldedName(fs::path(archive.path()).filename().string());
    int result = kOk;
    size_t done = 0;
    kxa::StagedFiles staged;
    std::vector<std::string> written;          // for --verbose, once they are in place
    std::map<std::string, std::string> taken;  // folded target -> name
    std::set<std::string> checked;
    for (const std::string& name : names) {
        ++done;
        progress.Show(done, name);
        std::vector<std::string> parts;
        std::string why;
        if (!ExtractParts(name, parts, &why)) {
            result = Failed(name + ": " + why);
            continue;
        }
        std::string& first = taken[kxa::FoldedName(name)];
        if (!first.empty()) continue;  // listed twice: the archive holds one file for both
        first = name;
        fs::path target;
        std::string error;
        if (!PrepareDirectories(dir, parts, target, checked, &error)) {
            result = Failed(error);
            continue;
        }
        // The archive holds a file of its own name: replacing it would pull
        // the rest out from under the reading. (Only a file of its name can
        // be it: the others are spared the look.)
        if (FoldedName(target.filename().string()) == archiveName && fs::equivalent(target, archive.path(), ec)) {
            result = Failed(name + ": refused: it would replace " + archive.path() + ", the archive being read");
            continue;
        }
        if (!staged.Begin(target.string(), &error)) {
            result = Failed(error);
            continue;
        }
        bool stored = true;
        bool read = ReadNamed(archive, name,
                              [&](std::span<const uint8_t> piece) { return stored = staged.Write(piece, &error); });
        if (read && staged.Finish(&error)) {
            written.push_back(target.string());
            continue;
        }
        staged.Discard();
        result = kFailed;
        if (!stored || read) {
            ClearProgress();
            std::fprintf(stderr, "kxa: %s\n", error.c_str());
        }
    }
    ClearProgress();
    std::vector<std::string> errors;
    if (!staged.Commit(&errors)) {
        for (const std::string& e : errors) std::fprintf(stderr, "kxa: %s\n", e.c_str());
        result = kFailed;
    } else if (args.verbose) {
        for (const std::string& path : written) std::printf("%s\n", path.c_str());
    }
    return result;
}

}  // namespace kxa
