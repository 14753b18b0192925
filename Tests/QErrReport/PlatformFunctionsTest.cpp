// The platform function behind the logical addresses of the diagnostics block,
// on both targets: a logical address is given only for an image the loader
// mapped, never read out of bytes that merely look like the start of one.
// (The addresses it gives are checked against the image's own section table by
// QErrDiagnostics.LogicalAddresses.)
#include "Quarry.h"
#include "PlatformFunctions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A 4 KB buffer, word-aligned, that starts with `magic` and holds `newHeader`
// where a PE image keeps the offset of its NT headers.
std::vector<uint32_t> ImageLookalike(const char* magic, uint32_t newHeader, const char* atNewHeader) {
    std::vector<uint32_t> words(1024, 0);
    char* bytes = reinterpret_cast<char*>(words.data());
    std::memcpy(bytes, magic, std::strlen(magic));
    std::memcpy(bytes + 0x3C, &newHeader, sizeof newHeader);
    if (atNewHeader && newHeader + 4 <= words.size() * 4) std::memcpy(bytes + newHeader, atNewHeader, 4);
    return words;
}

}  // namespace

TEST(PlatformGetLogicalAddress, RefusesBytesThatAreNoLoadedImage) {
    struct Case {
        const char* what;
        std::vector<uint32_t> bytes;
    };
    const Case cases[] = {
        {"zeros", ImageLookalike("", 0, nullptr)},
        {"an MZ header without NT headers", ImageLookalike("MZ", 0, nullptr)},
        {"an MZ header whose NT headers lie far outside", ImageLookalike("MZ", 0x7FFFFF00u, nullptr)},
        {"an MZ header with a wrong NT signature", ImageLookalike("MZ", 0x80, "NE\0\0")},
        // A PE signature with a section count of 0: no section holds anything.
        {"a PE header with no sections", ImageLookalike("MZ", 0x80, "PE\0\0")},
        {"an ELF header in a buffer", ImageLookalike("\x7F"
                                                     "ELF",
                                                     0, nullptr)},
    };
    char program[MAX_PATH];
    ASSERT_NE(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HMODULE module = reinterpret_cast<HMODULE>(const_cast<uint32_t*>(c.bytes.data()));
        uint32_t section = 77;
        uintptr_t offset = 77;
        const void* inside = reinterpret_cast<const char*>(c.bytes.data()) + 0x200;
        EXPECT_FALSE(PlatformGetLogicalAddress(module, program, inside, &section, &offset));
        EXPECT_EQ(section, 77u);
        EXPECT_EQ(offset, 77u);
    }
    // This program's own image, but an address below its first byte: no
    // section holds it (the offset from the image would wrap around).
    HMODULE own = GetModuleHandleA(nullptr);
    uint32_t section = 77;
    uintptr_t offset = 77;
    const void* before = reinterpret_cast<const char*>(own) - 0x1000;
    EXPECT_FALSE(PlatformGetLogicalAddress(own, program, before, &section, &offset));
    EXPECT_EQ(section, 77u);
}
