// Resources of the program's module: finding them by integer id, "#n" string
// or name, loading and sizing them, and string tables.
#include "Platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#if !defined(_WIN32)
#include "Posix/Resources.h"
#endif

TEST(FindResource, MessageTableByIntegerAndByNumberString) {
    HRSRC byId = FindResourceA(nullptr, MAKEINTRESOURCEA(1), RT_MESSAGETABLE);
    ASSERT_NE(byId, nullptr) << GetLastError();
    // "#1" and "#11" are the numbers 1 and 11 written as strings, and 11 is RT_MESSAGETABLE. Both
    // spellings must lead to the same resource handle.
    HRSRC byString = FindResourceA(GetModuleHandleA(nullptr), "#1", "#11");
    EXPECT_EQ(byString, byId);
    const DWORD size = SizeofResource(nullptr, byId);
    // More than the 4 bytes of the block count, so the two bytes read below are inside the data.
    EXPECT_GT(size, 4u);
    HGLOBAL loaded = LoadResource(nullptr, byId);
    ASSERT_NE(loaded, nullptr);
    const unsigned char* data = static_cast<const unsigned char*>(LockResource(loaded));
    ASSERT_NE(data, nullptr);
    // 75 is 3 + 62 + 10, the blocks that MessageTableTest.cpp counts by facility. Only the low 16
    // bits are read.
    EXPECT_EQ(data[0] | data[1] << 8, 75);  // the table's block count
    // FreeResource returns FALSE when it succeeds.
    EXPECT_FALSE(FreeResource(loaded));
}

TEST(FindResource, MissingTypeAndMissingName) {
    SetLastError(0);
    // The type is looked up before the name: with both missing, the error is the one for the type.
    EXPECT_EQ(FindResourceA(nullptr, "NOSUCHRESOURCE", "#300"), nullptr);
    EXPECT_EQ(GetLastError(), 1813u);  // ERROR_RESOURCE_TYPE_NOT_FOUND
    SetLastError(0);
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(1), "NOSUCHTYPE"), nullptr);
    EXPECT_EQ(GetLastError(), 1813u);
    SetLastError(0);
    // The type exists here, so only the name is missing and the error changes to 1814.
    EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(2), RT_MESSAGETABLE), nullptr);
    EXPECT_EQ(GetLastError(), 1814u);  // ERROR_RESOURCE_NAME_NOT_FOUND
    SetLastError(0);
    EXPECT_EQ(FindResourceA(nullptr, "MESSAGES", RT_MESSAGETABLE), nullptr);
    EXPECT_EQ(GetLastError(), 1814u);
    EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
    EXPECT_EQ(LoadResource(nullptr, nullptr), nullptr);
}

TEST(LoadString, NoStringTableGivesZeroAndAnEmptyBuffer) {
    char buffer[64];
    // Filled with 'x' so that the NUL at the front must come from the call.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), 0x5100, buffer, sizeof buffer), 0);
    EXPECT_EQ(buffer[0], '\0');
}

#if !defined(_WIN32)

namespace {
// The two blocks differ in size, 8 bytes and 3, so the size alone shows which resource was found.
const unsigned char kKey[] = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00};
const unsigned char kOther[] = {1, 2, 3};
}  // namespace

TEST(PosixResources, RegisteredResourcesByNameAndNumberedType) {
    // A type or a name is given either as a string or, with a null string, by its number.
    const PosixResource resources[] = {
        {nullptr, 256, "CORVANEKEY", 0, kKey, sizeof kKey},
        {"DATA", 0, nullptr, 7, kOther, sizeof kOther},
    };
    {
        // The registration ends with the enclosing block; the array is declared outside it and so
        // outlives the registration.
        PosixScopedResources scope(resources, 2);
        // The same type as a "#" string and as an integer in a pointer.
        for (const char* type : {"#256", static_cast<const char*>(MAKEINTRESOURCEA(256))}) {
            // Names compare without regard to case, as Windows compares them.
            for (const char* name : {"CORVANEKEY", "corvaneKey"}) {
                HRSRC r = FindResourceA(nullptr, name, type);
                ASSERT_NE(r, nullptr) << name;
                EXPECT_EQ(SizeofResource(nullptr, r), sizeof kKey);
                EXPECT_EQ(std::memcmp(LockResource(LoadResource(nullptr, r)), kKey, sizeof kKey), 0);
            }
        }
        HRSRC other = FindResourceA(nullptr, "#7", "data");
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(SizeofResource(nullptr, other), sizeof kOther);
        // "#7" is the number 7, not the name "#7"; a name is not a number.
        EXPECT_EQ(FindResourceA(nullptr, "7x", "DATA"), nullptr);
        // 1814 and not 1813: the type DATA was found, although it was asked for in other ways
        // above, and only the name failed.
        EXPECT_EQ(GetLastError(), 1814u);

        // A later registration is found first.
        const PosixResource newer[] = {{nullptr, 256, "CORVANEKEY", 0, kOther, sizeof kOther}};
        PosixScopedResources override(newer, 1);
        // The size is 3 and no longer 8, so the newer entry hides the older one of the same type
        // and name.
        EXPECT_EQ(SizeofResource(nullptr, FindResourceA(nullptr, "CORVANEKEY", "#256")), sizeof kOther);
    }
    SetLastError(0);
    EXPECT_EQ(FindResourceA(nullptr, "#7", "DATA"), nullptr);
    // Type DATA came only from the registration, so after the block the type itself is missing and
    // not just the name.
    EXPECT_EQ(GetLastError(), 1813u);
    // The program's own message table is still there.
    EXPECT_NE(FindResourceA(nullptr, MAKEINTRESOURCEA(1), RT_MESSAGETABLE), nullptr);
}

TEST(PosixResources, BuiltinModulesHoldNoResources) {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    SetLastError(0);
    EXPECT_EQ(FindResourceA(kernel, MAKEINTRESOURCEA(1), RT_MESSAGETABLE), nullptr);
    // A module with no resources at all has its own error, distinct from a missing type (1813) or
    // name (1814).
    EXPECT_EQ(GetLastError(), 1812u);  // ERROR_RESOURCE_DATA_NOT_FOUND
    char text[64];
    // The id is in the program's table, but naming another module must not fall back to it.
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, kernel, 0x8510006C, 0, text, sizeof text, nullptr), 0u);
}

TEST(PosixResources, CorruptMessageTableGivesNoText) {
    // Block 0x1234 claims entries far beyond the data.
    const unsigned char table[] = {1, 0, 0, 0, 0x34, 0x12, 0, 0, 0x34, 0x12, 0, 0, 0xF0, 0, 0, 0};
    // Type 11 with name 1 takes the place of the program's own table while it is registered. Its
    // 16 bytes are a count of 1 and one block record: ids 0x1234 to 0x1234, entries at offset
    // 0xF0, which is 240.
    const PosixResource resources[] = {{nullptr, 11, nullptr, 1, table, sizeof table}};
    PosixScopedResources scope(resources, 1);
    char text[64];
    SetLastError(0);
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 0x1234, 0, text, sizeof text, nullptr), 0u);
    // The lookup must check the offset against the size before it reads, and then reports the same
    // error as for an unknown id.
    EXPECT_EQ(GetLastError(), 317u);
}

#endif
