#include "Support/WineHost.h"

#include "Support/WineDifference.h"

namespace test {

#if defined(_WIN32)
std::string WineUnixPath(const std::filesystem::path& path) {
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) return {};
    char* unix = toUnix(std::filesystem::absolute(path).wstring().c_str());
    std::string out = unix ? unix : "";
    if (unix) HeapFree(GetProcessHeap(), 0, unix);
    return out;
}

bool RunHostShell(const std::string& command, const std::filesystem::path& mark) {
    const std::string hostMark = WineUnixPath(mark);
    if (!RunningUnderWine() || hostMark.empty()) return false;
    std::string line = "/bin/sh -c \"" + command + " ; : > '" + hostMark + "'\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA("Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::error_code ec;
    for (int i = 0; i < 1000 && !std::filesystem::exists(mark, ec); ++i) Sleep(10);
    return std::filesystem::remove(mark, ec);
}
#else
std::string WineUnixPath(const std::filesystem::path&) { return {}; }
bool RunHostShell(const std::string&, const std::filesystem::path&) { return false; }
#endif

}  // namespace test
