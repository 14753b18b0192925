// File mapping: the signature check maps the whole host file read-only and
// hashes straight from the view.
#include "PlatformTest.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace platform_test;

namespace {

// The handle is opened with GENERIC_READ alone; MappingFailures relies on that when it expects a
// PAGE_READWRITE mapping to be refused with code 5. A failed open gives INVALID_HANDLE_VALUE,
// which `Handle::valid()` reports as false.
HANDLE OpenRead(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Seven times the index alone would repeat after 26 bytes, so `i / 251` shifts the sequence by one
// letter every 251 bytes. Byte 0 is 'a', while byte 65536 is (458752 + 261) % 26 = 9, a 'j'. A
// view that began at the wrong offset would therefore not compare equal.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return bytes;
}

TEST(PlatformMapping, WholeFileReadOnlyView) {
    test::TempDir dir;
    // 70000 is more than 65536, which leaves 4464 bytes for the view that starts at the 64 KB
    // offset below.
    const std::string bytes = Pattern(70000);
    test::WriteAll(dir / "archive.bin", bytes);
    Handle file(OpenRead(Join(dir, "archive.bin")));
    ASSERT_TRUE(file.valid());
    // The marker shows that a successful create writes the last error itself: the 0 expected below
    // cannot be a leftover.
    SetLastError(kUntouched);
    // Zero for both halves of the maximum size takes the current size of the file.
    Handle mapping(CreateFileMappingA(file.get(), nullptr, SEC_COMMIT | PAGE_READONLY, 0, 0, nullptr));
    ASSERT_NE(nullptr, mapping.get());
    EXPECT_EQ(0u, (DWORD)GetLastError());
    const char* view = static_cast<const char*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    EXPECT_EQ(0, std::memcmp(view, bytes.data(), bytes.size()));

    // A view from a 64 KB multiple, and one of a given length.
    const char* tail = static_cast<const char*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 65536, 0));
    ASSERT_NE(nullptr, tail);
    EXPECT_EQ(0, std::memcmp(tail, bytes.data() + 65536, bytes.size() - 65536));
    const char* head = static_cast<const char*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 100));
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(0, std::memcmp(head, bytes.data(), 100));

    // Views outlive the handles they came from.
    mapping.reset();
    file.reset();
    EXPECT_EQ(0, std::memcmp(view, bytes.data(), bytes.size()));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_TRUE(UnmapViewOfFile(tail));
    EXPECT_TRUE(UnmapViewOfFile(head));
    SetLastError(kUntouched);
    // The first unmap ended the view, so the same address no longer names one. The address of a
    // local variable, tried next, never did.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(kInvalidAddress, (DWORD)GetLastError());
    int local = 0;
    EXPECT_FALSE(UnmapViewOfFile(&local));
    EXPECT_EQ(kInvalidAddress, (DWORD)GetLastError());
}

TEST(PlatformMapping, MappingFailures) {
    test::TempDir dir;
    test::WriteAll(dir / "empty.bin", "");
    test::WriteAll(dir / "ten.bin", "0123456789");
    {
        // An empty file cannot be mapped by its size.
        Handle file(OpenRead(Join(dir, "empty.bin")));
        SetLastError(kUntouched);
        EXPECT_EQ(nullptr, CreateFileMappingA(file.get(), nullptr, SEC_COMMIT | PAGE_READONLY, 0, 0, nullptr));
        EXPECT_EQ(kFileInvalid, (DWORD)GetLastError());
    }
    Handle file(OpenRead(Join(dir, "ten.bin")));
    struct Case {
        DWORD protect;
        DWORD size;
        DWORD error;
    };
    // The file has 10 bytes. A mapping of 100 would have to extend it, which a read-only
    // protection does not allow; size 0 means the file's own size, so the second case fails on
    // access alone.
    const Case kCases[] = {
        {PAGE_READONLY, 100, kNotEnoughMemory},  // larger than a file it may not grow
        {PAGE_READWRITE, 0, kAccessDenied},      // the handle cannot write
        {0, 0, kInvalidParameter},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "protect " << c.protect << " size " << c.size);
        SetLastError(kUntouched);
        EXPECT_EQ(nullptr, CreateFileMappingA(file.get(), nullptr, c.protect, 0, c.size, nullptr));
        EXPECT_EQ(c.error, (DWORD)GetLastError());
    }

    Handle mapping(CreateFileMappingA(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    ASSERT_NE(nullptr, mapping.get());
    struct View {
        DWORD access;
        DWORD offset;
        SIZE_T bytes;
        DWORD error;
    };
    // The mapping covers 10 bytes, so 11 is one too many. Offset 4096 is a page boundary but no
    // multiple of 64 KB; 65536 meets the alignment rule and fails because it lies past the end.
    const View kViews[] = {
        {FILE_MAP_WRITE, 0, 0, kAccessDenied},
        {FILE_MAP_READ, 0, 11, kAccessDenied},  // past the end of the mapping
        {FILE_MAP_READ, 4096, 0, kMappedAlignment},
        {FILE_MAP_READ, 65536, 0, kInvalidParameter},
    };
    for (const View& v : kViews) {
        SCOPED_TRACE(testing::Message() << "access " << v.access << " offset " << v.offset << " bytes " << v.bytes);
        SetLastError(kUntouched);
        EXPECT_EQ(nullptr, MapViewOfFile(mapping.get(), v.access, 0, v.offset, v.bytes));
        EXPECT_EQ(v.error, (DWORD)GetLastError());
    }
    // A file handle is no mapping.
    EXPECT_EQ(nullptr, MapViewOfFile(file.get(), FILE_MAP_READ, 0, 0, 0));
    // The marker is not set again here, but the last case above left 87, so a 6 can only come from
    // this call.
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
}

TEST(PlatformMapping, WritableMappingGrowsAndWritesTheFile) {
    test::TempDir dir;
    test::WriteAll(dir / "f.bin", "0123456789");
    Handle file(
        CreateFileA(Join(dir, "f.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    Handle mapping(CreateFileMappingA(file.get(), nullptr, PAGE_READWRITE, 0, 20, nullptr));
    ASSERT_NE(nullptr, mapping.get());
    // The file grows from 10 to 20 bytes when the mapping is created, before a view exists or a
    // byte is written.
    EXPECT_EQ(20u, GetFileSize(file.get(), nullptr));
    char* view = static_cast<char*>(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    // Index 15 lies in the added range 10 to 19, which reads as zero.
    EXPECT_EQ(0, view[15]);
    view[15] = 'W';
    view[0] = 'A';
    EXPECT_TRUE(UnmapViewOfFile(view));
    // The file was opened with share mode 0, so the handles are closed before ReadText opens it by
    // path.
    mapping.reset();
    file.reset();
    std::string text = ReadText(dir / "f.bin");
    ASSERT_EQ(20u, text.size());
    EXPECT_EQ('A', text[0]);
    EXPECT_EQ('W', text[15]);
}

TEST(PlatformMapping, MemoryMappingSharedByItsViews) {
    SetLastError(kUntouched);
    // INVALID_HANDLE_VALUE asks for memory without a file behind it. There is no file size to fall
    // back on, so size 0 is refused.
    EXPECT_EQ(nullptr, CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    EXPECT_EQ(kInvalidParameter, (DWORD)GetLastError());
    Handle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
    ASSERT_NE(nullptr, mapping.get());
    char* a = static_cast<char*>(MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0));
    char* b = static_cast<char*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // Two different addresses make the check of `b[100]` meaningful: the 'x' written through one
    // view has to arrive through shared memory.
    EXPECT_NE(a, b);
    EXPECT_EQ(0, b[100]);
    a[100] = 'x';
    EXPECT_EQ('x', b[100]);
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
}

}  // namespace
