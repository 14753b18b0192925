// The manifest and the version resource of the built programs, read back as
// Windows reads them: the module loaded as a data file for RT_MANIFEST, and
// the version library for VERSIONINFO (what Explorer's Properties show).
#include "Authenticode.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

struct Program {
    std::string path;
    std::string level;
    std::string internalName;
};

std::vector<Program> Programs() {
    std::vector<Program> programs = {{SHIPPING_FORERUN, SHIPPING_FORERUN_LEVEL, "Forerun"},
                                     {SHIPPING_KXA, "asInvoker", "kxa"}};
    // "level=path|" for each execution level's small program.
    std::string list = SHIPPING_LEVEL_PROGRAMS;
    for (size_t at = 0; at < list.size();) {
        size_t equals = list.find('=', at);
        size_t end = list.find('|', at);
        std::string path = list.substr(equals + 1, end - equals - 1);
        std::string name = path.substr(path.find_last_of("/\\") + 1);
        programs.push_back({path, list.substr(at, equals - at), name.substr(0, name.size() - 4)});
        at = end + 1;
    }
    return programs;
}

std::string ManifestOf(const std::string& path) {
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return "";
    std::string text;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    if (HGLOBAL loaded = found ? LoadResource(module, found) : nullptr)
        text.assign((const char*)LockResource(loaded), SizeofResource(module, found));
    FreeLibrary(module);
    return text;
}

// Whether text is well-formed XML of the small kind a manifest is: a
// declaration, comments, elements with quoted attributes and text, every
// element closed in order, one root. No DTD, entities or CDATA.
bool WellFormed(const std::string& text, std::string& why) {
    auto nameChar = [](char c) { return isalnum((unsigned char)c) || c == ':' || c == '_' || c == '-' || c == '.'; };
    std::vector<std::string> open;
    int roots = 0;
    size_t at = 0;
    if (text.rfind("<?xml ", 0) == 0) at = text.find("?>") + 2;
    while (at < text.size()) {
        size_t lt = text.find('<', at);
        std::string between = text.substr(at, lt == std::string::npos ? std::string::npos : lt - at);
        if (between.find_first_of(">&") != std::string::npos) return why = "stray '>' or '&'", false;
        if (open.empty() && between.find_first_not_of(" \t\r\n") != std::string::npos)
            return why = "text outside the root", false;
        if (lt == std::string::npos) break;
        if (text.compare(lt, 4, "<!--") == 0) {
            size_t end = text.find("-->", lt + 4);
            if (end == std::string::npos || text.substr(lt + 4, end - lt - 4).find("--") != std::string::npos)
                return why = "a bad comment", false;
            at = end + 3;
            continue;
        }
        bool closing = text[lt + 1] == '/';
        size_t p = lt + (closing ? 2 : 1);
        size_t nameStart = p;
        while (p < text.size() && nameChar(text[p])) p++;
        std::string name = text.substr(nameStart, p - nameStart);
        if (name.empty()) return why = "a tag without a name", false;
        if (closing) {
            if (open.empty() || open.back() != name) return why = "</" + name + "> closes nothing open", false;
            open.pop_back();
            if (text[p] != '>') return why = "a bad closing tag", false;
            at = p + 1;
            continue;
        }
        if (open.empty() && roots++) return why = "a second root", false;
        // Attributes: name="value", blanks between.
        for (;;) {
            while (p < text.size() && isspace((unsigned char)text[p])) p++;
            if (p >= text.size()) return why = "a tag left open", false;
            if (text[p] == '>' || text.compare(p, 2, "/>") == 0) break;
            size_t attrStart = p;
            while (p < text.size() && nameChar(text[p])) p++;
            if (p == attrStart || text[p] != '=' || text[p + 1] != '"')
                return why = "a bad attribute in <" + name, false;
            size_t close = text.find('"', p + 2);
            if (close == std::string::npos ||
                text.substr(p + 2, close - p - 2).find_first_of("<&") != std::string::npos)
                return why = "a bad attribute value in <" + name, false;
            p = close + 1;
        }
        if (text[p] == '>') open.push_back(name);
        at = p + (text[p] == '>' ? 1 : 2);
    }
    if (!open.empty()) return why = "<" + open.back() + "> is never closed", false;
    if (roots != 1) return why = "no root element", false;
    return true;
}

std::string VersionString(const std::vector<char>& info, const std::string& name) {
    void* value = nullptr;
    UINT length = 0;
    std::string key = "\\StringFileInfo\\040904B0\\" + name;
    if (!VerQueryValueA(info.data(), key.c_str(), &value, &length) || !length) return "<none>";
    return std::string((const char*)value, strnlen((const char*)value, length));
}

TEST(ShippingResources, TheXmlCheckRefusesWhatIsNotWellFormed) {
    const char* bad[] = {
        "<a><b></a></b>",         "<a>",      "<a x=1/>", "<a x=\"1/>", "<a/><b/>",
        "<a><!-- x -- y --></a>", "<a>&</a>", "text<a/>", "",
    };
    std::string why;
    for (const char* text : bad) EXPECT_FALSE(WellFormed(text, why)) << text;
    EXPECT_TRUE(WellFormed("<?xml version=\"1.0\"?>\n<!-- c --><a x=\"1\"><b/>t<c y=\"\"></c></a>\n", why)) << why;
}

TEST(ShippingResources, EachProgramCarriesItsManifest) {
    const char* supportedOs[] = {
        "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Vista
        "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // 7
        "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
        "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
    };
    for (const Program& program : Programs()) {
        SCOPED_TRACE(program.path);
        std::string manifest = ManifestOf(program.path);
        ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST 1";
        std::string why;
        EXPECT_TRUE(WellFormed(manifest, why)) << why;
        EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"" + program.level + "\" uiAccess=\"false\"/>"),
                  std::string::npos);
        for (const char* id : supportedOs)
            EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos) << id;
        EXPECT_NE(manifest.find(">system</dpiAwareness>"), std::string::npos);
        EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
        EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    }
}

TEST(ShippingResources, EachProgramCarriesTheConfiguredVersion) {
    for (const Program& program : Programs()) {
        SCOPED_TRACE(program.path);
        DWORD handle = 0;
        DWORD size = GetFileVersionInfoSizeA(program.path.c_str(), &handle);
        ASSERT_NE(size, 0u) << "no version resource";
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoA(program.path.c_str(), 0, size, info.data()));
        EXPECT_EQ(VersionString(info, "ProductName"), SHIPPING_PRODUCT_NAME);
        EXPECT_EQ(VersionString(info, "CompanyName"), SHIPPING_COMPANY_NAME);
        EXPECT_EQ(VersionString(info, "ProductVersion"), SHIPPING_PRODUCT_VERSION);
        EXPECT_EQ(VersionString(info, "FileVersion"), SHIPPING_FILE_VERSION);
        EXPECT_EQ(VersionString(info, "InternalName"), program.internalName);
        EXPECT_EQ(VersionString(info, "OriginalFilename"), program.internalName + ".exe");
        EXPECT_NE(VersionString(info, "FileDescription"), "<none>");

        // The fixed part holds the same file version as numbers.
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(info.data(), "\\", (void**)&fixed, &length));
        ASSERT_EQ(length, sizeof *fixed);
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
        std::string numbers =
            std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
            "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
        EXPECT_EQ(numbers, SHIPPING_FILE_VERSION);
        EXPECT_EQ(fixed->dwFileType, (DWORD)VFT_APP);
    }
}

TEST(ShippingResources, EveryLevelsProgramStarts) {
    // The loader reads the manifest before the program runs: one it refused
    // would fail the start with a side-by-side error.
    for (const Program& program : Programs()) {
        if (program.internalName.rfind("shipping_level_", 0) != 0) continue;
        SCOPED_TRACE(program.path);
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        std::string command = "\"" + program.path + "\"";
        ASSERT_TRUE(CreateProcessA(program.path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &process))
            << GetLastError();
        EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeProcess(process.hProcess, &code);
        EXPECT_EQ(code, 0u);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

TEST(ShippingResources, TheBuiltProgramsCarryNoCertificateTable) {
    for (const std::string& path : {std::string(SHIPPING_FORERUN), std::string(SHIPPING_KXA)}) {
        std::vector<unsigned char> bytes = test::ReadAll(path);
        kxa::PeLayout layout;
        std::string error;
        ASSERT_TRUE(kxa::ReadPeLayout(bytes, layout, &error)) << error;
        EXPECT_TRUE(layout.isPe);
        EXPECT_NE(layout.securityEntryOffset, 0u);
        EXPECT_FALSE(layout.HasCertificateTable());
    }
}

}  // namespace
