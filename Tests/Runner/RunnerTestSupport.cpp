#include "RunnerTestSupport.h"

#include "Forerun/Forerun.h"
#include "Platform.h"
#include "Quarry.h"
#include "Signing.h"
#include "Support/WineHost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <fstream>

namespace runner {

namespace {

// Every program that runs the runner gets a registry of its own (TestMain)
// and, on POSIX, a private directory for the named events, so that the
// runners started here never meet another program's guard; no terminal for
// a failure dialog to wait on.
class RunnerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
#if !defined(_WIN32)
        fs::path events = test::RegistryDir() / "runtime";
        fs::create_directories(events);
        fs::permissions(events, fs::perms::owner_all, fs::perm_options::replace);
        setenv("QUARRY_EVENT_DIR", events.c_str(), 1);
        if (!std::freopen("/dev/null", "r", stdin)) std::perror("/dev/null");
#endif
    }
};

const ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RunnerEnvironment);

constexpr uint32_t kTestKeyModulusBytes = 128;  // the 1024-bit test key
const char kProductKey[] = "Lanthorn II KWE";

#if defined(_WIN32)
const char kRunnerName[] = "Forerun.exe";
#else
const char kRunnerName[] = "Forerun";
#endif

// Keeps the bytes as they are, CR LF included, which LogBody and the tests compare exactly.
std::string ReadText(const fs::path& path) {
    std::vector<unsigned char> bytes = test::ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

// Fills the "(signature)" of the archive appended to the file at `path` with
// the test key's signature: over the MD5 digest of the archive from its header
// to its end, with the bytes of "(signature)" counted as zeros.
bool Sign(const fs::path& path, std::string* error) {
    // kxa's own signing: OpenSSL on POSIX, the CryptoAPI on Windows, reading
    // the host a piece at a time and writing only "(signature)".
    kxa::SigningKey key;
    return kxa::LoadPrivateKeyPem(RUNNER_KEY_PEM, key, error) && kxa::SignArchiveFile(path.string(), key, error);
}

}  // namespace

// FlipByteIn depends on these defaults: it looks for a file's content in the runner as plain
// bytes.
kxa::FileOptions Stored() { return {}; }

kxa::FileOptions Compressed() {
    kxa::FileOptions o;
    o.storage = kxa::Storage::MultiMethod;
    o.methods = kxa::kMethodHuffman | kxa::kMethodImplode;
    return o;
}

kxa::FileOptions Imploded() {
    kxa::FileOptions o;
    o.storage = kxa::Storage::Imploded;
    return o;
}

// Starts from Compressed, so the data goes through both compression and encryption.
kxa::FileOptions Enciphered() {
    kxa::FileOptions o = Compressed();
    o.encrypted = true;
    o.keyAdjusted = true;
    return o;
}

// PutProbe copies straight into this directory and does not create it.
Install::Install() { fs::create_directories(dir()); }

std::string Install::dirText() const {
#if defined(_WIN32)
    std::string s = dir().string();
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
#else
    return dir().string();
#endif
}

std::string Install::Joined(const std::string& argument) const {
    // Drops all leading separators: "\\old.txt" gives the directory, one backslash and "old.txt".
    // An argument made only of separators gives the directory and a backslash. The joining
    // character is a backslash on POSIX too, as the runner's messages show it.
    size_t skip = argument.find_first_not_of("\\/");
    return dirText() + "\\" + (skip == std::string::npos ? std::string() : argument.substr(skip));
}

void Install::Put(const std::string& name, const std::string& content) {
    fs::path path = dir() / name;
    fs::create_directories(path.parent_path());
    test::WriteAll(path, content);
}

// An empty file gives an empty string, while a missing one, or a directory of that name, gives
// nullopt.
std::optional<std::string> Install::Get(const std::string& name) const {
    std::error_code ec;
    fs::path path = dir() / name;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return ReadText(path);
}

void Install::PutProbe(const std::string& name) {
    fs::copy_file(RUNNER_PROBE, dir() / name, fs::copy_options::overwrite_existing);
}

fs::path Install::runnerPath() const { return root() / "bin" / kRunnerName; }

bool Install::MakeRunner(const Patch& patch, std::string* error) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    options.tamper = patch.tamper;
    kxa::ArchiveWriter writer(options);
    if (patch.script) writer.Add("forerun.lst", *patch.script, patch.scriptOptions);
    for (const ArchivedFile& file : patch.files) writer.Add(file.name, file.data, file.options);
    if (patch.sign) kxa::AddSignatureRoom(writer, kTestKeyModulusBytes);
    std::vector<unsigned char> host = test::ReadAll(RUNNER_PROGRAM);
    kxa::Bytes out;
    if (!writer.Build(host, out, nullptr, error)) return false;
    fs::create_directories(runnerPath().parent_path());
    test::WriteAll(runnerPath(), out.data(), out.size());
    fs::permissions(runnerPath(), fs::perms::owner_all, fs::perm_options::add);
    return !patch.sign || SignRunner(error);
}

bool Install::SignRunner(std::string* error) { return Sign(runnerPath(), error); }

void Install::FlipByteIn(const std::string& content) {
    std::vector<unsigned char> bytes = test::ReadAll(runnerPath());
    std::string text(bytes.begin(), bytes.end());
    // Searches from the end because the archive lies behind the program, which might hold the same
    // bytes. If the content is not found, the file stays as it is.
    size_t at = text.rfind(content);
    if (at == std::string::npos) return;
    // Changes one bit in the middle: for 2000 bytes of 'b' the byte at 1000 becomes 'c'. The size
    // stays the same, so only the content differs.
    bytes[at + content.size() / 2] ^= 0x01;
    test::WriteAll(runnerPath(), bytes.data(), bytes.size());
}

int Install::Run(bool setInstallPath) {
    if (setInstallPath) SetInstallPath(dirText());
    // The current directory is neither the runner's nor the install directory, so a file written
    // to a relative path would turn up here.
    fs::create_directories(root() / "elsewhere");
    void* process = StartProgram(runnerPath(), root() / "elsewhere");
    if (!process) return kNotRun;
    // Two minutes at most; a runner that hangs is killed and reported as kNotRun.
    return FinishProgram(process, 120000);
}

std::optional<std::string> Install::Log() const {
    std::error_code ec;
    fs::path path = runnerPath().parent_path() / "forerun.log";
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return ReadText(path);
}

std::vector<std::string> Install::ProbeLines() const {
    std::vector<std::string> lines;
    // If no probe has run, the file is missing, the stream fails to open and the result is empty.
    std::ifstream in(dir() / "probe.log");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Returns the process handle, or nullptr if the program could not be started. The caller owns the
// handle and gives it up by passing it to FinishProgram.
void* StartProgram(const fs::path& program, const fs::path& directory, const std::vector<std::string>& args) {
    std::string path = program.string();
    // The quotes keep a path with blanks in one piece as argv[0], from which the probe takes its
    // name.
    std::string commandLine = "\"" + path + "\"";
    // Arguments quoted: none of ours holds a quote or ends in a backslash.
    for (const std::string& arg : args) commandLine += " \"" + arg + "\"";
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    std::memset(&info, 0, sizeof info);
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.string().c_str(), &startup, &info))
        return nullptr;
    // Only the process handle is needed; closing the thread's does not stop the program.
    CloseHandle(info.hThread);
    return info.hProcess;
}

// Ends the use of the handle in every case, so it may be called once for each program started.
int FinishProgram(void* process, unsigned milliseconds) {
    HANDLE handle = static_cast<HANDLE>(process);
    int result = kNotRun;
    if (WaitForSingleObject(handle, milliseconds) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(handle, &code)) result = static_cast<int>(code);
    } else {
        // The exit code given here is not reported: result is still kNotRun, which tells the
        // caller that the time ran out.
        TerminateProcess(handle, 99);
        // TerminateProcess returns before the process is gone. The wait lets its files and named
        // objects be released before the test goes on.
        WaitForSingleObject(handle, 10000);
    }
    CloseHandle(handle);
    return result;
}

void ClearRegistry() {
#if defined(_WIN32)
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        RegDeleteTreeA(root, "Software\\Corvane Entertainment");
        RegDeleteTreeA(root, "Software\\Kingsway");
    }
#else
    // A fresh pair of hives for this process and the runners it starts.
    static int generation = 0;
    // The counter gives each call a new directory, "run1", "run2" and so on, so nothing has to be
    // deleted and earlier values cannot be seen.
    fs::path dir = test::RegistryDir() / ("run" + std::to_string(++generation));
    fs::create_directories(dir);
    setenv("QUARRY_REGISTRY_DIR", dir.c_str(), 1);
#endif
}

void SetInstallPath(const std::string& value) { QRegWriteString(kProductKey, "InstallPath", 0, value.c_str()); }

std::optional<std::string> PatchValue(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Kingsway\\Patch", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    BYTE data[4096];
    DWORD size = sizeof data;
    // A value of more than 4096 bytes makes the query fail, and the result is then nullopt, as for
    // a missing value.
    LONG status = RegQueryValueExA(key, name.c_str(), nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    if (type == REG_DWORD && size == 4) {
        DWORD value;
        std::memcpy(&value, data, 4);
        return std::to_string(value);
    }
    // Built from the stored size and not up to the first NUL, so that a multi-string comes through
    // whole.
    std::string text(reinterpret_cast<char*>(data), size);
    // A string's stored NUL is not part of it; a multi-string keeps its NULs.
    if (type == REG_SZ && !text.empty() && text.back() == 0) text.pop_back();
    return text;
}

std::optional<std::string> LogBody(const std::string& log) {
    // The fixed start; in the time stamp '#' stands for a digit, '_' for a
    // digit or the blank that pads the hour, '*' for 'a' or 'p'.
    static const std::string form =
        "Corvane Forerun v2.23 compiled on May 16 2001\r\n"
        "This program patches Lanthorn 2\r\n\r\n"
        "Log created at _#:## *m on ##/##/####\r\n\r\n";
    // A shorter log cannot hold the whole start, and the loop below would read past its end.
    if (log.size() < form.size()) return std::nullopt;
    for (size_t i = 0; i < form.size(); ++i) {
        const char c = log[i];
        const bool digit = c >= '0' && c <= '9';
        // The literal comparison is the default and the placeholders override it. For the time,
        // both " 9:05 pm" and "12:30 am" fit "_#:## *m".
        bool fits = c == form[i];
        if (form[i] == '#') fits = digit;
        if (form[i] == '_') fits = digit || c == ' ';
        if (form[i] == '*') fits = c == 'a' || c == 'p';
        if (!fits) return std::nullopt;
    }
    // Empty if nothing follows the fixed start, which is not the same as the nullopt for a log
    // that does not begin as expected.
    return log.substr(form.size());
}

std::string CrLf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

std::string Expand(const std::string& text, const Install& install) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '@') {
            out += install.dirText();
        } else if (text[i] == '{') {
            size_t end = text.find('}', i);
            out += GetErrorText(static_cast<uint32_t>(std::stoul(text.substr(i + 1, end - i - 1), nullptr, 0)));
            i = end;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string BodyOf(const Install& install) {
    std::optional<std::string> log = install.Log();
    if (!log) return "(no forerun.log)";
    std::optional<std::string> body = LogBody(*log);
    return body ? *body : "(not a run's log) " + *log;
}

void MakeLink(const std::string& target, const fs::path& link, bool absolute) {
#if defined(_WIN32)
    const std::string command =
        "ln -s '" + (absolute ? test::WineUnixPath(target) : target) + "' '" + test::WineUnixPath(link) + "'";
    ASSERT_TRUE(test::RunHostShell(command, link.string() + ".made")) << command;
#else
    (void)absolute;  // the host takes the text as it is
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    ASSERT_FALSE(ec) << link << ": " << ec.message();
#endif
}

void RemoveLinks(const fs::path& root) {
#if defined(_WIN32)
    const std::string command = "find '" + test::WineUnixPath(root) + "' -type l -delete";
    ASSERT_TRUE(test::RunHostShell(command, root.string() + ".cleaned")) << command;
#else
    (void)root;
#endif
}

}  // namespace runner
