// Helpers of the runner's tests: patches built by the archive writer and
// signed with the test key, appended to a copy of the runner, and run as a
// real process against a fresh install directory.
#pragma once

#include "ArchiveWriter.h"
#include "Support/TestSupport.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace runner {

namespace fs = std::filesystem;

struct ArchivedFile {
    std::string name;
    std::string data;
    kxa::FileOptions options;
};

struct Patch {
    std::optional<std::string> script;  // "forerun.lst"; none: the archive lacks it
    std::vector<ArchivedFile> files;
    bool sign = true;
    kxa::FileOptions scriptOptions;
    // Changes the tables before they are written (the signature covers them).
    std::function<void(kxa::Tables&)> tamper;
};

// Storage forms worth covering: the bytes as they are, compressed sector by
// sector, imploded, enciphered (and compressed).
kxa::FileOptions Stored();
kxa::FileOptions Compressed();
kxa::FileOptions Imploded();
kxa::FileOptions Enciphered();

// The runner's exit code when it could not be run or did not end in time.
constexpr int kNotRun = -1;

class Install {
public:
    Install();

    const fs::path& root() const { return temp_.path(); }
    fs::path dir() const { return temp_ / "inst"; }
    // The install directory as the registry holds it: the platform's own form.
    std::string dirText() const;
    // The install directory joined with a script argument, as the runner
    // prints it.
    std::string Joined(const std::string& argument) const;

    void Put(const std::string& name, const std::string& content);
    std::optional<std::string> Get(const std::string& name) const;
    // Copies the probe into the install directory under `name`.
    void PutProbe(const std::string& name);

    // The runner with the patch appended, at bin/Forerun(.exe). False with a
    // message when the patch cannot be built.
    bool MakeRunner(const Patch& patch, std::string* error);
    fs::path runnerPath() const;
    // Signs the patch appended to the runner with the test key.
    bool SignRunner(std::string* error);
    // Changes the middle byte of the last place where `content` is stored.
    void FlipByteIn(const std::string& content);

    // Starts the runner with the registry's "InstallPath" set to this
    // directory (unless setInstallPath is false), waits for it, and returns
    // its exit code. Its current directory is elsewhere, so that the log's
    // place beside the executable is seen.
    int Run(bool setInstallPath = true);

    // "forerun.log" beside the runner, or none.
    std::optional<std::string> Log() const;
    // The lines the probes wrote.
    std::vector<std::string> ProbeLines() const;

private:
    test::TempDir temp_;
};

// Starts a program (its full path) with `directory` as its current directory
// and the given arguments; returns the process handle, or null.
void* StartProgram(const fs::path& program, const fs::path& directory, const std::vector<std::string>& args = {});
// Waits up to `milliseconds`, then returns the exit code, or kNotRun after
// ending a program that is still running.
int FinishProgram(void* process, unsigned milliseconds);

// Registry: an empty one for the product and the patch key.
void ClearRegistry();
void SetInstallPath(const std::string& value);
// A value under the online service's "Patch" key (strings as they are,
// multi-strings with their NULs, numbers in decimal), or none.
std::optional<std::string> PatchValue(const std::string& name);

// The log's fixed start, with the time-stamp line matched by its form, and the
// body after it: empty when the log does not start as a run's log does.
std::optional<std::string> LogBody(const std::string& log);

// LF line ends as the log stores them: CR LF.
std::string CrLf(const std::string& text);
// "@" becomes the install directory, "{n}" the system's text for error n
// (Wine's texts differ from Windows' own; the runner shows the system's).
std::string Expand(const std::string& text, const Install& install);
// The body of the log after the run, or a text that says why there is none.
std::string BodyOf(const Install& install);

}  // namespace runner
