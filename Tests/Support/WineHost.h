// The host beneath Wine, for the win32 suites that must make what a Windows
// program cannot, such as a Unix symbolic link. Outside Wine (on the native
// target, or on Windows) there is no such host: the path is empty and no
// command runs.
#pragma once

#include <filesystem>
#include <string>

namespace test {

// The host's (Unix) path of a Windows path, as Wine maps it; empty outside Wine.
std::string WineUnixPath(const std::filesystem::path& path);

// Runs `command` in the host's shell and waits until it is done. Wine starts a
// Unix program without a handle to wait on, so the command leaves the file
// `mark` when it ends, and the mark is removed again. False when the command
// did not end within ten seconds, or outside Wine.
bool RunHostShell(const std::string& command, const std::filesystem::path& mark);

}  // namespace test
