// kxa diff: the patch that turns one build of an install tree into another,
// as the runner's script "forerun.lst" and the files its Extract lines name.
//
// The script is the runner's: one command word and one argument token a line,
// CR LF line ends. Tokens are separated by space, tab, CR, LF and Ctrl-Z and
// there is no quoting, an argument keeps at most 259 characters, and names are
// joined to the install directory as they stand; the runner makes no
// directory. A file the script cannot name exactly (or an Extract into a
// directory the old build lacks) is refused here, never written as a line the
// runner would misread. The rules live in ScriptArgumentProblem and
// ScriptText alone, so that they can be checked against the runner's own
// script code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kxa {

enum class ScriptCommand { Delete, Extract, Execute };

struct ScriptLine {
    ScriptCommand command;
    std::string argument;  // relative to the install directory, with backslashes
};

// The command word of the runner's table.
const char* ScriptWord(ScriptCommand command);
// Why name cannot be a script argument (a blank or other separator in it,
// longer than 259 characters, absolute, a drive or ':', a ".." part), or
// empty when it can.
std::string ScriptArgumentProblem(const std::string& name);
// The script text: one line a command, CR LF after each.
std::string ScriptText(const std::vector<ScriptLine>& lines);

// Whether a relative name (backslashes) matches a --keep pattern: '*' any run
// of characters (separators included), '?' one character, letters compared
// without case, '/' and '\' alike.
bool KeepPatternMatches(const std::string& pattern, const std::string& name);

struct DiffFile {
    std::filesystem::path source;  // in the new build
    std::string name;
    uint64_t size = 0;
    bool added = false;  // else changed
};

struct DiffPlan {
    std::vector<ScriptLine> lines;  // Delete lines, then Extract, then Execute
    std::vector<DiffFile> extracts;
    std::vector<std::string> deletes;
    std::vector<std::string> kept;            // gone from the new build, kept by a pattern
    std::vector<std::string> unmatchedKeeps;  // --keep patterns that match no file of the old build
    size_t unchanged = 0;
};

// Compares the builds by content. False with every reason in problems (the
// plan is then not to be used).
bool PlanDiff(const std::filesystem::path& oldDir, const std::filesystem::path& newDir,
              const std::vector<std::string>& executes, const std::vector<std::string>& keeps, DiffPlan& plan,
              std::vector<std::string>& problems);

}  // namespace kxa
