// Modules: the program's own module and its path, libraries loaded by name,
// their entry points and reference counts.
#include "Platform.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include "Posix/Modules.h"

#include <dlfcn.h>
#include <unistd.h>
#endif

namespace {

// Checks what a module handle stands for: the path behind it, lookup and loading by name, entry
// points, and the balance of loads and frees. ModulePath turns a handle into a path, or into an
// empty string when the call fails, and the path tests compare its results. Loaded modules are
// state of the whole process, so the tests free what they load: the dbghelp test expects that
// module absent at its start, and the POSIX tests expect a loaded count of 0.
std::string ModulePath(HMODULE module) {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(module, path, sizeof path);
    return n ? std::string(path, n) : std::string();
}

}  // namespace

TEST(GetModuleFileName, ProgramPathIsAbsoluteAndExists) {
    const std::string path = ModulePath(nullptr);
    ASSERT_FALSE(path.empty()) << GetLastError();
    const std::filesystem::path p(path);
    EXPECT_TRUE(p.is_absolute()) << path;
    EXPECT_TRUE(std::filesystem::is_regular_file(p)) << path;
    EXPECT_NE(path.find("test_modules"), std::string::npos) << path;
    EXPECT_EQ(ModulePath(GetModuleHandleA(nullptr)), path);
#if !defined(_WIN32)
    char native[4096];
    // readlink adds no terminating NUL and returns the number of bytes, so the string is built
    // from exactly n of them.
    const ssize_t n = readlink("/proc/self/exe", native, sizeof native);
    ASSERT_GT(n, 0);
    EXPECT_EQ(path, std::string(native, size_t(n)));
#endif
}

TEST(GetModuleFileName, ShortBufferReturnsItsSizeWithInsufficientBuffer) {
    const std::string path = ModulePath(nullptr);
    ASSERT_GT(path.size(), 5u);
    char small[5];
    SetLastError(0);
    // On a cut path the call returns the whole buffer size, 5, so the last error is what tells
    // this from a complete result.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), 5u);
    EXPECT_EQ(GetLastError(), 122u);
    // Cut and terminated, as Windows does since Vista (XP left it unterminated).
    EXPECT_WINDOWS_OR_WINE(std::string(small, sizeof small), path.substr(0, 4) + '\0', path.substr(0, 5),
                           "Wine cuts the path to the buffer and leaves it unterminated, as Windows XP did");
}

TEST(LoadLibrary, MissingLibraryFailsWithModNotFound) {
    for (const char* name : {"nosuchlibrary.dll", "NOSUCH", ""}) {
        // Cleared on each pass, so that 126 must come from this name and not from the one before.
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
        EXPECT_EQ(GetLastError(), 126u) << name;
    }
}

TEST(LoadLibrary, DebugHelpLoadsByAnyCaseAndIsCounted) {
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("dbghelp.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);

    HMODULE first = LoadLibraryA("dbghelp.dll");
    ASSERT_NE(first, nullptr) << GetLastError();
    // The name without an extension and in another case is the same module.
    HMODULE second = LoadLibraryA("DbgHelp");
    EXPECT_EQ(second, first);
    EXPECT_EQ(GetModuleHandleA("DBGHELP.DLL"), first);
#if !defined(_WIN32)
    EXPECT_EQ(PosixModuleLoadCount("dbghelp.dll"), 2u);
#endif

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(first, "NoSuchEntryPoint"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);

    // Both variables hold the same handle, so the order of the two frees does not matter: the
    // count goes from 2 to 1 to 0.
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ(GetModuleHandleA("dbghelp.dll"), first);  // one reference left
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleA("dbghelp.dll"), nullptr);
#if !defined(_WIN32)
    EXPECT_EQ(PosixModuleLoadCount("dbghelp.dll"), 0u);
    EXPECT_EQ(PosixLoadedModuleCount(), 0u);
#endif
}

TEST(LoadLibrary, KernelIsAlwaysLoaded) {
    HMODULE kernel = GetModuleHandleA("KERNEL32.DLL");
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(GetModuleHandleA("kernel32"), kernel);
    EXPECT_NE(GetProcAddress(kernel, "IsDebuggerPresent"), nullptr);
    HMODULE loaded = LoadLibraryA("kernel32.dll");
    EXPECT_EQ(loaded, kernel);
    // A load of a module that is always there is still paired with a free, and that free must not
    // unload it.
    EXPECT_TRUE(FreeLibrary(loaded));
    EXPECT_EQ(GetModuleHandleA("KERNEL32.DLL"), kernel);
}

TEST(LoadLibrary, ProgramModuleExportsNothingAndCannotBeFreed) {
    HMODULE program = GetModuleHandleA(nullptr);
    ASSERT_NE(program, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(program, "main"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    EXPECT_EQ(GetProcAddress(nullptr, "main"), nullptr);
    // Freeing the program's module reports success but changes nothing, while a null handle below
    // fails with 6.
    EXPECT_TRUE(FreeLibrary(program));
    EXPECT_EQ(GetModuleHandleA(nullptr), program);
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(nullptr));
    EXPECT_EQ(GetLastError(), 6u);
}

#if !defined(_WIN32)

TEST(PosixModules, MissingModuleAndEntryPointSeams) {
    // Set under one spelling and cleared under another, so the seam has to match names without
    // regard to case. It must be cleared again, or the load that follows would fail.
    PosixSetModuleMissing("DBGHELP.DLL", true);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("dbghelp.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
    PosixSetModuleMissing("dbghelp.dll", false);
    HMODULE debugHelp = LoadLibraryA("dbghelp.dll");
    EXPECT_NE(debugHelp, nullptr);
    EXPECT_TRUE(FreeLibrary(debugHelp));

    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    PosixSetProcMissing("kernel32", "IsDebuggerPresent", true);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel, "IsDebuggerPresent"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    PosixSetProcMissing("kernel32", "IsDebuggerPresent", false);
    // Compares addresses, so that clearing the seam has to bring back the real function and not
    // just some non-null pointer.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel, "IsDebuggerPresent")),
              reinterpret_cast<void*>(&IsDebuggerPresent));

    PosixSetModuleMissing("kernel32.dll", true);
    EXPECT_EQ(GetModuleHandleA("kernel32.dll"), nullptr);
    PosixSetModuleMissing("kernel32.dll", false);
    EXPECT_EQ(GetModuleHandleA("kernel32.dll"), kernel);
    // kernel32 was found just above, yet the count is 0: a module present without a load is not
    // counted.
    EXPECT_EQ(PosixLoadedModuleCount(), 0u);
}

TEST(PosixModules, EveryBuiltinEntryPointIsReachable) {
    // The loop walks the modules' own tables, so an entry added to one is covered without a change
    // here. A new module has to be added to this list.
    for (const PosixBuiltinModule* module : {&g_posixAdvapi32Module, &g_posixDbghelpModule, &g_posixKernel32Module}) {
        HMODULE handle = LoadLibraryA(module->name);
        ASSERT_NE(handle, nullptr) << module->name;
        for (size_t i = 0; i < module->procCount; ++i)
            EXPECT_EQ(GetProcAddress(handle, module->procs[i].name), module->procs[i].proc)
                << module->name << " " << module->procs[i].name;
        // Entry points are found by name only, and names are case-sensitive.
        EXPECT_EQ(GetProcAddress(handle, MAKEINTRESOURCEA(1)), nullptr);
        EXPECT_TRUE(FreeLibrary(handle));
    }
    EXPECT_EQ(PosixLoadedModuleCount(), 0u);
    // A freed module's handle is no longer valid.
    HMODULE debugHelp = LoadLibraryA("dbghelp.dll");
    ASSERT_TRUE(FreeLibrary(debugHelp));
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(debugHelp));
    EXPECT_EQ(GetLastError(), 126u);
    EXPECT_EQ(GetProcAddress(debugHelp, "StackWalk"), nullptr);
}

TEST(PosixModules, FileNamesOfBuiltinAndSharedModules) {
    const std::string program = ModulePath(nullptr);
    HMODULE debugHelp = LoadLibraryA("dbghelp.dll");
    EXPECT_EQ(ModulePath(debugHelp), program);  // built-in code lives in the program
    FreeLibrary(debugHelp);

    // A shared object's base address names that object, as a DLL's image base does.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&dlsym), &info), 0);
    const std::string shared = ModulePath(static_cast<HMODULE>(info.dli_fbase));
    EXPECT_TRUE(std::filesystem::path(shared).is_absolute()) << shared;
    // Compares the files and not the spellings, so a path that goes through a symbolic link still
    // counts as the same object.
    EXPECT_TRUE(std::filesystem::equivalent(shared, info.dli_fname)) << shared << " vs " << info.dli_fname;

    SetLastError(0);
    // Only the base address itself is a handle: 16 bytes further on, in the same object, the
    // lookup fails and ModulePath returns an empty string.
    EXPECT_EQ(ModulePath(reinterpret_cast<HMODULE>(static_cast<char*>(info.dli_fbase) + 16)), "");
    EXPECT_EQ(GetLastError(), 126u);
}

#endif
