/*
 * Compares two build trees and turns the difference into a runner script plus the files it needs.
 * DiffCommand hands the two directories to PlanDiff, which walks each into a Tree keyed by folded
 * name, then emits deletes, extracts and starts into one DiffPlan. Names bound for the script are
 * judged by ScriptArgumentProblem first, because ScriptText writes them without checking. Problems
 * are gathered rather than stopping at the first, and one is enough to keep the archive from being
 * written. Only a plan without problems reaches WriteArchive, and the listing printed afterwards
 * comes from that same plan.
 */
#include "KxaDiff.h"

#include "KxaTool.h"

#include "KxaNames.h"

#include "ForerunPlan.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace kxa {

namespace fs = std::filesystem;

namespace {

// The longest argument the runner keeps whole.
constexpr size_t kMaxArgument = FORERUN_PATH_SIZE - 1;

// What the studio can do about what the runner cannot.
const char kUpdaterAdvice[] =
    "the runner makes no directories and its script has no quoting: directory changes and names with blanks "
    "belong to the product's updater (the program the runner starts), and the rest of the build to this patch";

// The archive's own files, and the script: a build file of such a name would
// take their place.
bool ReservedName(const std::string& name) {
    // The whole relative name is compared, so "forerun.lst" is reserved at the top of the tree but
    // "data\forerun.lst" is not. The '(' test likewise looks only at the first character of the
    // full name.
    std::string folded = FoldedName(name);
    return folded == "FORERUN.LST" || (!folded.empty() && folded[0] == '(');
}

// One build as the runner would see it. The keys are folded so that lookups between two trees
// ignore case, while the name as spelled on disk is kept beside them for messages and script
// lines. Being sorted, the map also gives the script a stable order whatever order the directory
// listing had.
struct Tree {
    std::map<std::string, std::pair<std::string, fs::path>> files;  // folded -> name, path
    std::set<std::string> directories;                              // folded
};

// Fills tree from root. A bad or clashing name is recorded and the walk goes on, so that one run
// reports them all; a directory that cannot be read ends it. After false the tree may be partial
// and must not be compared.
bool Walk(const fs::path& root, Tree& tree, std::vector<std::string>& problems) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        problems.push_back(root.string() + ": is not a directory");
        return false;
    }
    bool ok = true;
    fs::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string relative = it->path().lexically_relative(root).generic_string(), name, why;
        bool rooted = false;
        if (!ArchiveName(relative, name, &rooted, &why)) {
            problems.push_back(it->path().string() + ": " + why);
            ok = false;
            continue;
        }
        if (it->is_directory(ec)) {
            // Directories at every depth get their own entry, which lets PlanDiff look up just a
            // file's immediate parent.
            tree.directories.insert(FoldedName(name));
            continue;
        }
        // Entries that are neither directories nor regular files are passed over without a
        // problem. The test follows links, so a link to a file counts as that file.
        if (!it->is_regular_file(ec)) continue;
        // emplace leaves the first file in place on a clash, so at still points to it and the
        // message can name both spellings, such as "Readme.txt" and "README.TXT".
        auto [at, added] = tree.files.emplace(FoldedName(name), std::make_pair(name, it->path()));
        if (!added) {
            problems.push_back(at->second.first + " and " + name + " in " + root.string() +
                               " are the same name for the runner (names are compared without case)");
            ok = false;
        }
    }
    // Reached with ec set when the root could not be opened or a step to the next entry failed;
    // both end the loop just as the normal end does, so they are told apart here.
    if (ec) {
        problems.push_back(root.string() + ": cannot read the directory: " + ec.message());
        return false;
    }
    return ok;
}

// True only when both files were read to the end and agree. A file that cannot be sized, opened or
// read counts as different, so doubt leads to an extract and not to a change being missed.
bool SameContent(const fs::path& a, const fs::path& b) {
    std::error_code ec1, ec2;
    // A failed file_size returns the largest value, so two failures would compare equal: the error
    // codes have to be tested as well.
    if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    char ba[1 << 16], bb[1 << 16];
    while (fa && fb) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        // The last read comes up short and sets eof, but its bytes still count, hence gcount. For
        // a file of exactly 65536 bytes a second round reads 0 bytes, compares nothing and sets
        // eof.
        if (fa.gcount() != fb.gcount() || std::memcmp(ba, bb, (size_t)fa.gcount())) return false;
    }
    // A stream that never opened skips the loop without reaching eof, so it fails here.
    return !fa.bad() && !fb.bad() && fa.eof() && fb.eof();
}

}  // namespace

const char* ScriptWord(ScriptCommand command) {
    switch (command) {
        case ScriptCommand::Delete: return "Delete";
        case ScriptCommand::Extract: return "Extract";
        case ScriptCommand::Execute: return "Execute";
    }
    return "";
}

// The script's syntax and the runner's own path rule (JoinInstallPath),
// judged for an install directory of a short path; how long the directory's
// path may be is said apart (the join is cut at 259 characters).
std::string ScriptArgumentProblem(const std::string& name) {
    // The checks run from the plainest to the runner's own, and the first that fails gives the
    // reason.
    if (name.empty()) return "an empty name";
    // strchr also finds the terminating zero of the delimiter list, so a zero character would pass
    // for a delimiter without the test of c itself.
    for (char c : name)
        if (std::strchr(g_forerunDelimiters, c) && c)
            return c == ' ' ? "the name holds a blank, which ends a name in the runner's script (there is no quoting)"
                            : "the name holds a tab, line break or Ctrl-Z, which ends a name in the runner's script";
    if (name.size() > kMaxArgument)
        return "the name is " + std::to_string(name.size()) + " characters long; the runner keeps 259";
    char joined[FORERUN_PATH_SIZE];
    // The join only tells that the name is refused. The reason is worked out from the name's text
    // afterwards: a leading '/', then a ':', and what remains is put down to "..".
    if (!JoinInstallPath("C:\\Game", name.c_str(), joined, sizeof joined)) {
        if (name[0] == '/') return "the name is absolute; the runner's names are relative to the install directory";
        if (name.find(':') != std::string::npos)
            return "the name holds ':' (a drive or stream); the runner's names are relative";
        return "the name climbs out of the install directory with \"..\"";
    }
    return {};
}

std::string ScriptText(const std::vector<ScriptLine>& lines) {
    std::string text;
    // {Delete, "OLD.DAT"} becomes "Delete OLD.DAT" and CR LF. The argument goes in as it stands,
    // so a blank in it would split it into two tokens: lines must hold only names that
    // ScriptArgumentProblem accepted.
    for (const ScriptLine& line : lines) text += std::string(ScriptWord(line.command)) + " " + line.argument + "\r\n";
    return text;
}

bool KeepPatternMatches(const std::string& pattern, const std::string& name) {
    std::string p = FoldedName(pattern), n = FoldedName(name);
    // Iterative match with one backtrack point for the last '*'.
    size_t pi = 0, ni = 0, star = std::string::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
            ++pi, ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            // The star first takes no characters at all; star and mark remember where to come back
            // to if the rest does not fit.
            star = pi++;
            mark = ni;
        } else if (star != std::string::npos) {
            // Lets the last star swallow one more character and retries the pattern after it. With
            // "SAVE*.DAT" and "SAVE1.DAT.DAT" the star first takes "1", the pattern runs out at
            // the second ".DAT", and mark moves on until the star holds "1.DAT" and the rest fits.
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // With the name used up, whatever is left of the pattern may only be stars, which match
    // nothing.
    return pi == p.size();
}

// The result is problems.empty(), so the caller must pass an empty vector: an entry left from
// before would fail a good plan. When a tree cannot be walked, plan is left as it was given.
bool PlanDiff(const fs::path& oldDir, const fs::path& newDir, const std::vector<std::string>& executes,
              const std::vector<std::string>& keeps, DiffPlan& plan, std::vector<std::string>& problems) {
    Tree before, after;
    bool ok = Walk(oldDir, before, problems);
    // Walk stands before ok so that the new build is walked, and its problems listed, even when
    // the old one failed.
    ok = Walk(newDir, after, problems) && ok;
    if (!ok) return false;
    plan = {};

    bool updaterWork = false;  // a file only the product's updater can handle
    // Gate for names going into the script: on refusal it records the problem, and what completes
    // the sentence ("deleted", "extracted", "started").
    auto scriptable = [&](const std::string& name, const char* what) {
        std::string why = ScriptArgumentProblem(name);
        if (why.empty()) return true;
        problems.push_back(name + ": cannot be " + what + " by the runner: " + why);
        // A blank is singled out because the closing advice speaks of such names; other refusals,
        // such as a ':', do not call for it.
        updaterWork = updaterWork || name.find(' ') != std::string::npos;
        return false;
    };

    // Patterns are tried against every file of the old build, not just the removed ones, so a
    // pattern that matches only a file still present in the new build gives no warning.
    for (const std::string& pattern : keeps)
        if (std::none_of(before.files.begin(), before.files.end(),
                         [&](const auto& file) { return KeepPatternMatches(pattern, file.second.first); }))
            plan.unmatchedKeeps.push_back(pattern);
    for (const auto& [folded, entry] : before.files) {
        // Presence is judged by folded name, so a file whose name changed only in case is not
        // deleted; with equal content it then counts as unchanged and keeps its old spelling.
        if (after.files.count(folded)) continue;
        const std::string& name = entry.first;
        // Asked before scriptable: a kept file needs no script line, so a removed "My Save.dat" is
        // no problem once a pattern covers it.
        if (std::any_of(keeps.begin(), keeps.end(),
                        [&](const std::string& k) { return KeepPatternMatches(k, name); })) {
            plan.kept.push_back(name);
            continue;
        }
        if (!scriptable(name, "deleted")) continue;
        plan.deletes.push_back(name);
        plan.lines.push_back({ScriptCommand::Delete, name});
    }
    for (const auto& [folded, entry] : after.files) {
        const auto& [name, source] = entry;
        auto old = before.files.find(folded);
        if (old != before.files.end() && SameContent(old->second.second, source)) {
            ++plan.unchanged;
            continue;
        }
        // Comes after the content check, so a file of a reserved name that did not change is let
        // through: it needs no place in the archive.
        if (ReservedName(name)) {
            problems.push_back(name + ": the name is the archive's own (the script or a special file)");
            continue;
        }
        if (!scriptable(name, "extracted")) continue;
        if (before.directories.count(folded)) {
            problems.push_back(name + ": is a directory in the old build; the runner cannot put a file in its place");
            continue;
        }
        // The runner makes no directory: each one on the way must be there.
        size_t cut = folded.rfind('\\');
        // For "DATA\MAPS\A.BIN" cut is 9 and "DATA\MAPS" is looked up. A name without a backslash
        // lies in the install directory itself and needs no lookup. A directory that replaces an
        // old file of the same name is caught here too, through the files in it.
        if (cut != std::string::npos && !before.directories.count(folded.substr(0, cut))) {
            problems.push_back(name + ": needs the directory " + name.substr(0, cut) +
                               ", which the old build lacks, and the runner makes no directories");
            updaterWork = true;
            continue;
        }
        std::error_code ec;
        uint64_t size = fs::file_size(source, ec);
        plan.extracts.push_back({source, name, size, old == before.files.end()});
        plan.lines.push_back({ScriptCommand::Extract, name});
    }
    // The runner starts what the script names, or its default program: either
    // must be in the new build, or every file is applied and the run fails.
    for (const std::string& program : executes) {
        // Programs keep the order they were given in, and one given twice is started twice.
        std::string name = CommandLineName(program);
        if (!scriptable(name, "started")) continue;
        if (!after.files.count(FoldedName(name)))
            problems.push_back(name +
                               ": the new build holds no such program; the runner would apply the patch, "
                               "then fail to start it");
        plan.lines.push_back({ScriptCommand::Execute, name});
    }
    if (executes.empty() && !after.files.count(FoldedName(g_forerunDefaultProgram)))
        problems.push_back(std::string("with no --execute the runner starts its default program \"") +
                           g_forerunDefaultProgram +
                           "\", which the new build does not hold: give --execute PROGRAM, the program to start "
                           "after the patch");
    // Added once, after the individual problems it explains.
    if (updaterWork) problems.push_back(kUpdaterAdvice);
    return problems.empty();
}

// The default program's name is spelled out in this text, while the code takes it from
// g_forerunDefaultProgram: the two have to be changed together.
const char kDiffHelp[] =
    "diff OLD_DIR NEW_DIR -o OUTPUT [--host RUNNER.exe] [--execute PROG]...\n"
    "     [--keep PATTERN]... [--tsv] [create's options]\n"
    "    the patch from one build of an install tree to another: an archive (with\n"
    "    --host, a runner) holding every added or changed file (compared by\n"
    "    content) and \"forerun.lst\": Delete for each removed file (unless a\n"
    "    --keep PATTERN matches it: * any characters, ? one), Extract for each\n"
    "    added or changed one, then Execute PROG for each --execute (a program\n"
    "    of the new build; with none the runner starts its default, \"DADAZARE.EXE\",\n"
    "    which the new build must then hold: a script cannot start nothing). A file\n"
    "    the script cannot name (a blank, tab, ':' or \"..\" in it, over 259\n"
    "    characters) or one in a directory the old build lacks (the runner makes\n"
    "    none) is refused, every one listed, and nothing is written: such changes\n"
    "    belong to the product's updater. Prints what the patch will do; --tsv:\n"
    "    one tab-separated record a line, action (extract, delete, keep, execute),\n"
    "    change (new or changed for extract, default for the default program),\n"
    "    size (extract) and name, with no totals\n";

int DiffCommand(const Options& args) {
    const std::vector<std::string>& positional = args.positional;
    const std::string& output = args.output;
    if (positional.size() != 2 || output.empty()) return Usage(args.command, "give OLD_DIR NEW_DIR -o OUTPUT");

    kxa::DiffPlan plan;
    std::vector<std::string> problems;
    const bool planned = kxa::PlanDiff(positional[0], positional[1], args.executes, args.keeps, plan, problems);
    // Printed before planned is looked at, so that the warnings appear whether or not the patch
    // can be made.
    for (const std::string& pattern : plan.unmatchedKeeps)
        Note(args, "warning: --keep " + pattern + " matches no file of " + positional[0] + ", and keeps nothing");
    if (!planned) {
        for (const std::string& p : problems) Failed(p);
        return Failed("diff: no patch written; every problem is listed above");
    }
    std::vector<InputFile> inputs;
    uint64_t bytes = 0;
    for (const kxa::DiffFile& f : plan.extracts) {
        inputs.push_back({f.source, f.name});
        bytes += f.size;
    }
    std::string script = kxa::ScriptText(plan.lines);
    // The script is passed as text beside the input files, so it never exists as a file on disk.
    int result = WriteArchive(args, args.create, output, inputs, {{kScriptName, script}});
    if (result != kOk || args.quiet) return result;

    // One record a line, the same fields for each: what, new or changed, size, name.
    const char* format = args.tsv ? "%s\t%s\t%s\t%s\n" : "%-8s %-7s %12s  %s\n";
    for (const kxa::DiffFile& f : plan.extracts)
        std::printf(format, "extract", f.added ? "new" : "changed", std::to_string(f.size).c_str(), f.name.c_str());
    for (const std::string& n : plan.deletes) std::printf(format, "delete", "", "", n.c_str());
    for (const std::string& n : plan.kept) std::printf(format, "keep", "", "", n.c_str());
    // Taken from the script lines, since the plan has no separate list of programs.
    for (const kxa::ScriptLine& l : plan.lines)
        if (l.command == kxa::ScriptCommand::Execute) std::printf(format, "execute", "", "", l.argument.c_str());
    if (args.executes.empty()) {
        if (args.tsv)
            std::printf(format, "execute", "default", "", g_forerunDefaultProgram);
        else
            std::printf("execute  %-7s %12s  %s (the runner's default program: no --execute was given)\n", "", "",
                        g_forerunDefaultProgram);
    }
    // Totals would break the one-record-a-line form, so tab-separated output ends here.
    if (args.tsv) return kOk;
    std::error_code ec;
    std::printf("%s written, %" PRIu64 " bytes: %zu to extract (%" PRIu64
                " bytes), %zu to delete, %zu kept, %zu unchanged\n",
                output.c_str(), (uint64_t)fs::file_size(output, ec), plan.extracts.size(), bytes, plan.deletes.size(),
                plan.kept.size(), plan.unchanged);
    // The runner joins each name to the install directory in 259 characters.
    size_t longest = 0;
    // Delete and Execute names count too, as the runner joins them in the same way.
    for (const kxa::ScriptLine& l : plan.lines) longest = std::max(longest, l.argument.size());
    // The 258 leaves one character for the separator: a longest name of 30 allows a directory path
    // of 228, and 228 + 1 + 30 is 259. The min keeps a name of 259 from wrapping the unsigned
    // subtraction, giving 0.
    if (longest)
        std::printf("longest name %zu characters: the install directory's path may take at most %zu\n", longest,
                    (size_t)258 - std::min<size_t>(longest, 258));
    return kOk;
}

}  // namespace kxa
