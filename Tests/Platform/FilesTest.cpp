// Files and directories: the effects the archive open, the extract command, the
// run log, the error log and the read worker rely on.
#include "PlatformTest.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

using namespace platform_test;

namespace {

// Under Wine, whether the host user it runs as is root (Wine's user name is the
// host's).
bool WineRunsAsRoot() {
    // 257 bytes hold the longest Windows user name, 256 characters, and its NUL. The Wine check
    // stands first in the condition, so a user called root on real Windows does not count, and a
    // failed name query gives false.
    char name[257];
    DWORD size = sizeof name;
    return test::RunningUnderWine() && GetUserNameA(name, &size) && std::strcmp(name, "root") == 0;
}

// Leaves out the security attributes and the template file, which no test here needs. The flags
// argument also carries file attributes, because CreateFileA takes both in one value. The result
// is a raw handle: callers that expect success wrap it in a Handle, and failure cases compare it
// with INVALID_HANDLE_VALUE.
HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
}

// Runs each disposition against a missing file and an existing one of 5 bytes, and checks the
// open, the last error and the size left behind together. The code matters on success too:
// CREATE_ALWAYS and OPEN_ALWAYS report already-exists with a valid handle when the file was there,
// and 0 when they made it.
TEST(PlatformFiles, DispositionsAndTheirCodes) {
    struct Case {
        DWORD disposition;
        bool existsBefore;
        bool opens;
        DWORD error;
        int sizeAfter;  // -1: no file afterwards
    };
    const Case kCases[] = {
        {CREATE_NEW, false, true, 0, 0},
        {CREATE_NEW, true, false, kFileExists, 5},
        {CREATE_ALWAYS, false, true, 0, 0},
        {CREATE_ALWAYS, true, true, kAlreadyExists, 0},
        {OPEN_EXISTING, false, false, kFileNotFound, -1},
        {OPEN_EXISTING, true, true, 0, 5},
        {OPEN_ALWAYS, false, true, 0, 0},
        {OPEN_ALWAYS, true, true, kAlreadyExists, 5},
        {TRUNCATE_EXISTING, false, false, kFileNotFound, -1},
        {TRUNCATE_EXISTING, true, true, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.existsBefore ? " existing" : " new"));
        // A new directory for each case, so that a file made by one disposition is not found by
        // the next.
        test::TempDir dir;
        if (c.existsBefore) test::WriteAll(dir / "f.txt", "hello");
        // Set after the preparation, so that the code compared below is the one this open left.
        SetLastError(kUntouched);
        Handle file(Open(Join(dir, "f.txt"), GENERIC_WRITE, 0, c.disposition));
        EXPECT_EQ(c.opens, file.valid());
        EXPECT_EQ(c.error, (DWORD)GetLastError());
        // The handle shares nothing, so it is closed before the size is looked up.
        file.reset();
        // -1 has to be sorted out before the cast below, which would turn it into a huge unsigned
        // size.
        if (c.sizeAfter < 0)
            EXPECT_FALSE(std::filesystem::exists(dir / "f.txt"));
        else
            EXPECT_EQ((uintmax_t)c.sizeAfter, std::filesystem::file_size(dir / "f.txt"));
    }
}

TEST(PlatformFiles, OpenFailures) {
    test::TempDir dir;
    test::WriteAll(dir / "file.txt", "x");
    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string path;
        DWORD access;
        DWORD disposition;
        DWORD flags;
        DWORD error;
    };
    // A missing directory, or a file standing where a directory should be, gives path-not-found
    // for reading and creating alike. A directory as the target itself gives access-denied.
    // Dispositions run from 1 to 5, so 0 and 6 are refused as parameters although the file exists.
    const Case kCases[] = {
        {Join(dir, "missing\\a.txt"), GENERIC_WRITE, CREATE_ALWAYS, 0, kPathNotFound},
        {Join(dir, "missing\\a.txt"), GENERIC_READ, OPEN_EXISTING, 0, kPathNotFound},
        {Join(dir, "file.txt\\a.txt"), GENERIC_READ, OPEN_EXISTING, 0, kPathNotFound},
        {Join(dir, "sub"), GENERIC_READ, OPEN_EXISTING, 0, kAccessDenied},
        {Join(dir, "sub"), GENERIC_WRITE, CREATE_ALWAYS, 0, kAccessDenied},
        {Join(dir, "file.txt"), GENERIC_READ, 0, 0, kInvalidParameter},
        {Join(dir, "file.txt"), GENERIC_READ, 6, 0, kInvalidParameter},
        {"", GENERIC_READ, OPEN_EXISTING, 0, kPathNotFound},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        SetLastError(kUntouched);
        HANDLE file = Open(c.path, c.access, 0, c.disposition, c.flags);
        EXPECT_EQ(INVALID_HANDLE_VALUE, file);
        EXPECT_EQ(c.error, (DWORD)GetLastError());
    }
    // A directory opens for its handle alone with backup semantics.
    Handle sub(Open(Join(dir, "sub"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    EXPECT_TRUE(sub.valid());
}

// The sharing rules between handles of one process: what the archive open
// (read, shared for reading), the extract command (write, exclusive) and the
// error log (write, shared for reading and writing) meet.
TEST(PlatformFiles, SharingBetweenHandles) {
    const DWORD R = GENERIC_READ, W = GENERIC_WRITE;
    const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
    struct Case {
        DWORD firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    };
    // The check runs both ways: each handle's share mode must cover the other's access. In {W, SR
    // | SW, R, SR} the first handle lets others read, but the second does not allow the writing
    // already going on, so it is refused. With SW added to the second share mode, as in the next
    // case, both directions hold.
    const Case kCases[] = {
        {R, SR, R, SR, true},   // two archive opens of one file
        {R, SR, W, SR, false},  // the others share reading only
        {R, SR, W, SR | SW, false},
        {R, SR, R, 0, false},        // the newcomer must share what the others do
        {R, SR, 0, 0, true},         // no data access takes no part
        {W, SR | SW, R, SR, false},  // the error log writes: readers must share writing
        {W, SR | SW, R, SR | SW, true},
        {W, 0, R, SR | SW | SD, false},  // an exclusive writer
        {R | W, SR | SW | SD, R | W, SR | SW | SD, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.firstAccess << "/" << c.firstShare << " then "
                                        << c.secondAccess << "/" << c.secondShare);
        test::TempDir dir;
        test::WriteAll(dir / "f.txt", "hello");
        // This handle has to stay open while the second one is tried. Both are declared after the
        // directory object, so they close before it goes.
        Handle first(Open(Join(dir, "f.txt"), c.firstAccess, c.firstShare, OPEN_EXISTING));
        ASSERT_TRUE(first.valid());
        SetLastError(kUntouched);
        Handle second(Open(Join(dir, "f.txt"), c.secondAccess, c.secondShare, OPEN_EXISTING));
        EXPECT_EQ(c.secondOpens, second.valid());
        EXPECT_EQ(c.secondOpens ? 0u : kSharingViolation, (DWORD)GetLastError());
    }
}

// A refused call must not have done part of its work. CREATE_ALWAYS would cut the file to 0 bytes,
// so the size of 5 shows that sharing is checked before the truncation. Deleting, renaming and
// replacing are tried against the same open reader.
TEST(PlatformFiles, SharingViolationLeavesTheFileAlone) {
    test::TempDir dir;
    test::WriteAll(dir / "f.txt", "hello");
    Handle reader(Open(Join(dir, "f.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(reader.valid());
    // The extract command's create over a file that is open for reading.
    SetLastError(kUntouched);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(Join(dir, "f.txt"), GENERIC_WRITE, 0, CREATE_ALWAYS));
    EXPECT_EQ(kSharingViolation, (DWORD)GetLastError());
    EXPECT_EQ(5u, std::filesystem::file_size(dir / "f.txt"));

    SetLastError(kUntouched);
    // The reader shares reading but not deleting, and removing a name and renaming it both need
    // that share.
    EXPECT_FALSE(DeleteFileA(Join(dir, "f.txt").c_str()));
    EXPECT_EQ(kSharingViolation, (DWORD)GetLastError());
    EXPECT_FALSE(MoveFileExA(Join(dir, "f.txt").c_str(), Join(dir, "g.txt").c_str(), 0));
    EXPECT_EQ(kSharingViolation, (DWORD)GetLastError());
    EXPECT_TRUE(std::filesystem::exists(dir / "f.txt"));

    // Replacing a file that is open fails too.
    test::WriteAll(dir / "new.txt", "new");
    // Here the open file is the target of the move and not its source, and the code differs:
    // access-denied, not a sharing violation.
    EXPECT_FALSE(MoveFileExA(Join(dir, "new.txt").c_str(), Join(dir, "f.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
    EXPECT_EQ("hello", ReadText(dir / "f.txt"));

    // Once the reader is closed the same delete succeeds, so the open handle was all that stood in
    // the way.
    reader.reset();
    EXPECT_TRUE(DeleteFileA(Join(dir, "f.txt").c_str()));
}

// Sharing for deletion lets DeleteFileA succeed at once while the reader goes on: all 5 bytes can
// still be read afterwards. What becomes of the name until the last handle closes differs between
// the platforms and is checked apart. After the last close it must be gone on all of them.
TEST(PlatformFiles, DeleteWhileOpenSharedForDeleting) {
    test::TempDir dir;
    test::WriteAll(dir / "f.txt", "hello");
    Handle reader(Open(Join(dir, "f.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
    ASSERT_TRUE(reader.valid());
    EXPECT_TRUE(DeleteFileA(Join(dir, "f.txt").c_str()));
    char buffer[8] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(reader.get(), buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(5u, read);
    // While the delete is pending the name is not free: Windows refuses to open
    // it with 5; the layer has removed the name already (2).
    {
        SetLastError(kUntouched);
        Handle again(Open(Join(dir, "f.txt"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING));
        // 0 stands for an open that went through. The block closes that handle at its end, since
        // it would otherwise keep the file alive past the reader's reset below.
        const DWORD error = again.valid() ? 0 : (DWORD)GetLastError();
#if defined(_WIN32)
        EXPECT_WINDOWS_OR_WINE(error, kAccessDenied, 0u, "Wine keeps the name until the last handle goes and opens it");
#else
        EXPECT_EQ(kFileNotFound, error);
#endif
    }
    reader.reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "f.txt"));
}

// The file lives as long as its handle: it is there after the write and gone after reset, without
// a delete call. The second open asks only for reading, which the first handle shares, and itself
// shares reading and writing. The missing share for deleting is therefore the one thing that
// refuses it.
TEST(PlatformFiles, DeleteOnClose) {
    test::TempDir dir;
    const std::string path = Join(dir, "scratch.tmp");
    Handle file(Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
                     FILE_FLAG_DELETE_ON_CLOSE));
    ASSERT_TRUE(file.valid());
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.get(), "x", 1, &written, nullptr));
    // Others must share deleting with it.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    EXPECT_EQ(kSharingViolation, (DWORD)GetLastError());
    EXPECT_TRUE(std::filesystem::exists(dir / "scratch.tmp"));
    file.reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "scratch.tmp"));
}

// Follows one handle through a chain of calls, where each step starts from the pointer the last
// one left, so steps cannot be moved or dropped alone. The file holds the ten digits in order, so
// the digit at an offset equals the offset.
TEST(PlatformFiles, ReadWriteAndFilePointer) {
    test::TempDir dir;
    const std::string path = Join(dir, "f.bin");
    Handle file(Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.get(), "0123456789", 10, &done, nullptr));
    EXPECT_EQ(10u, done);
    // Writing nothing succeeds, sets the count from 10 back to 0 and leaves the pointer at 10.
    EXPECT_TRUE(WriteFile(file.get(), "", 0, &done, nullptr));
    EXPECT_EQ(0u, done);

    EXPECT_EQ(10u, SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT));
    EXPECT_EQ(2u, SetFilePointer(file.get(), 2, nullptr, FILE_BEGIN));
    char buffer[16] = {};
    // Three bytes from offset 2 are "234" and leave the pointer at 5. One back from there is 4,
    // and three before the end of 10 is 7.
    ASSERT_TRUE(ReadFile(file.get(), buffer, 3, &done, nullptr));
    EXPECT_EQ(3u, done);
    EXPECT_EQ(0, std::memcmp(buffer, "234", 3));
    EXPECT_EQ(4u, SetFilePointer(file.get(), -1, nullptr, FILE_CURRENT));
    EXPECT_EQ(7u, SetFilePointer(file.get(), -3, nullptr, FILE_END));
    // A read at the end is no error: it delivers what is there, then nothing.
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(3u, done);
    // The 3 bytes just read moved the pointer from 7 to 10, the end. A plain read there succeeds
    // with a count of 0, while a read with a request record fails at the end, as
    // OverlappedReadAtOffset shows.
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(0u, done);

    // Moving before the start, and an unknown method.
    SetLastError(kUntouched);
    // From 10, a move by -20 would end at -10.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(file.get(), -20, nullptr, FILE_CURRENT));
    EXPECT_EQ(kNegativeSeek, (DWORD)GetLastError());
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(file.get(), -1, nullptr, FILE_BEGIN));
    EXPECT_EQ(kNegativeSeek, (DWORD)GetLastError());
    // The methods are 0 to 2, so 3 is the first unknown one.
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(file.get(), 0, nullptr, 3));
    EXPECT_EQ(kInvalidParameter, (DWORD)GetLastError());
    // None of the three failed moves may have shifted the pointer.
    EXPECT_EQ(10u, SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT));

    // Writing past the end extends the file; SetEndOfFile cuts it.
    EXPECT_EQ(12u, SetFilePointer(file.get(), 12, nullptr, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(file.get(), "Z", 1, &done, nullptr));
    // The byte written at offset 12 makes the size 13. Offsets 10 and 11 become part of the file
    // without having been written.
    EXPECT_EQ(13u, GetFileSize(file.get(), nullptr));
    EXPECT_EQ(4u, SetFilePointer(file.get(), 4, nullptr, FILE_BEGIN));
    // The cut is made at the file pointer, which is why it is moved to 4 first: the 13 bytes
    // shrink to "0123".
    EXPECT_TRUE(SetEndOfFile(file.get()));
    EXPECT_TRUE(FlushFileBuffers(file.get()));
    file.reset();
    EXPECT_EQ("0123", ReadText(dir / "f.bin"));
}

// A call that the handle's access does not cover fails, and the file keeps its text. Flushing
// counts as writing here, so a handle opened for reading is refused that too.
TEST(PlatformFiles, AccessIsChecked) {
    test::TempDir dir;
    test::WriteAll(dir / "f.txt", "hello");
    DWORD done = 0;
    char buffer[4];
    {
        Handle reader(Open(Join(dir, "f.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
        SetLastError(kUntouched);
        EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &done, nullptr));
        EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
        EXPECT_FALSE(FlushFileBuffers(reader.get()));
        EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
        // Set again, because the failed flush left access-denied behind, which would otherwise
        // pass for the code of SetEndOfFile.
        SetLastError(kUntouched);
        EXPECT_FALSE(SetEndOfFile(reader.get()));
        EXPECT_WINDOWS_OR_WINE((DWORD)GetLastError(), kAccessDenied, kInvalidParameter,
                               "Wine's SetEndOfFile passes the host's EINVAL on a descriptor open for reading");
    }
    {
        // This open shares nothing, so it needs the reader closed, which the end of the block
        // above sees to.
        Handle writer(Open(Join(dir, "f.txt"), GENERIC_WRITE, 0, OPEN_EXISTING));
        SetLastError(kUntouched);
        EXPECT_FALSE(ReadFile(writer.get(), buffer, 1, &done, nullptr));
        EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
    }
    EXPECT_EQ("hello", ReadText(dir / "f.txt"));
}

// The read worker's form: a read at the record's offset that signals the
// record's event, on a handle opened without FILE_FLAG_OVERLAPPED.
TEST(PlatformFiles, OverlappedReadAtOffset) {
    test::TempDir dir;
    test::WriteAll(dir / "f.bin", "hello");
    Handle file(Open(Join(dir, "f.bin"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(file.valid());
    // A manual-reset event, at first not signalled. A wait does not reset it, so the loop does
    // that itself before each read; otherwise the signal of one case would satisfy the next.
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED request;
    std::memset(&request, 0, sizeof request);
    request.hEvent = event.get();

    struct Case {
        DWORD offset, toRead;
        BOOL result;
        DWORD read;
        DWORD error;
        DWORD pointerAfter;
        const char* bytes;
    };
    // The file has 5 bytes. From offset 4 only one is left, so asking for 3 is a success with 1
    // byte and the pointer at 5. At offset 5 and beyond the read fails with the end-of-file code,
    // and the pointer still takes the request's offset, even 50. A length of 0 succeeds and moves
    // the pointer to 2.
    const Case kCases[] = {
        {1, 3, TRUE, 3, kUntouched, 4, "ell"}, {4, 3, TRUE, 1, kUntouched, 5, "o"},
        {5, 3, FALSE, 0, kHandleEof, 5, ""},  // at the end
        {50, 3, FALSE, 0, kHandleEof, 50, ""}, {2, 0, TRUE, 0, kUntouched, 2, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.toRead);
        ASSERT_TRUE(ResetEvent(event.get()));
        // The record's offset decides where the read starts, not the pointer left by the last
        // case. The high word stays 0 from the memset.
        request.Offset = c.offset;
        char buffer[8] = {};
        // No case expects 99, so a count of 0 must have been stored by the call, also when it
        // fails.
        DWORD read = 99;
        SetLastError(kUntouched);
        EXPECT_EQ(c.result, ReadFile(file.get(), buffer, c.toRead, &read, &request));
        EXPECT_EQ(c.error, (DWORD)GetLastError());
        EXPECT_EQ(c.read, read);
        // The record's InternalHigh carries the number of bytes transferred and must agree with
        // the count returned directly.
        EXPECT_EQ(c.read, (DWORD)request.InternalHigh);
        // The buffer starts zeroed and is longer than the longest read, so the text is terminated
        // and stray bytes after it would show.
        EXPECT_EQ(std::string(c.bytes), std::string(buffer));
        // The event is signalled when the read is done, also at the end.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event.get(), 0));
        EXPECT_EQ(c.pointerAfter, SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT));
    }
    // A request record without an event, and the record's result.
    request.hEvent = nullptr;
    // The last case left the offset at 2.
    request.Offset = 0;
    char buffer[8] = {};
    DWORD read = 0;
    EXPECT_TRUE(ReadFile(file.get(), buffer, 2, &read, &request));
    DWORD transferred = 0;
    // FALSE asks for the result without waiting. The handle was opened without
    // FILE_FLAG_OVERLAPPED, so the read was finished when ReadFile returned.
    EXPECT_TRUE(GetOverlappedResult(file.get(), &request, &transferred, FALSE));
    EXPECT_EQ(2u, transferred);
}

// Three bytes written at offset 3 of an empty file make it 6 bytes long. The gap before them reads
// as zeros, and the file pointer ends behind the written bytes although the offset came from the
// record.
TEST(PlatformFiles, OverlappedWriteAtOffset) {
    test::TempDir dir;
    Handle file(Open(Join(dir, "f.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    Handle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED request;
    std::memset(&request, 0, sizeof request);
    request.hEvent = event.get();
    request.Offset = 3;
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file.get(), "abc", 3, &written, &request));
    EXPECT_EQ(3u, written);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event.get(), 0));
    EXPECT_EQ(6u, GetFileSize(file.get(), nullptr));
    EXPECT_EQ(6u, SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT));
    file.reset();
    std::string text = ReadText(dir / "f.bin");
    // The length is given because the text starts with a NUL: without it the expected string would
    // be empty.
    EXPECT_EQ(std::string("\0\0\0abc", 6), text);
}

// A record offset of 2^63 or more is no file position: the call fails with 87
// and moves nothing, neither the bytes nor the file pointer (not a transfer at
// the pointer). The two such offsets Windows gives a meaning are left out.
TEST(PlatformFiles, OverlappedOffsetBeyondEveryFile) {
    test::TempDir dir;
    test::WriteAll(dir / "f.bin", "hello");
    Handle file(Open(Join(dir, "f.bin"), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING));
    ASSERT_TRUE(file.valid());
    // The pointer stands at 1, so that both a transfer at the pointer and a pointer set back to 0
    // would be noticed.
    ASSERT_EQ(1u, SetFilePointer(file.get(), 1, nullptr, FILE_BEGIN));
    // High word 0x80000000 with low word 0 is exactly 2^63, the lowest refused offset. The second
    // pair lies close to the top of the 64-bit range.
    const DWORD kOffsets[][2] = {{0, 0x80000000u}, {5, 0xFFFFFFFFu}};  // low, high
    for (const auto& offset : kOffsets) {
        for (bool write : {false, true}) {
            // A length of 0 is tried too: the offset has to be refused even when there is nothing
            // to transfer.
            for (DWORD size : {3u, 0u}) {
                SCOPED_TRACE(testing::Message() << std::hex << offset[1] << ":" << offset[0] << std::dec
                                                << (write ? " write " : " read ") << size);
                OVERLAPPED request;
                std::memset(&request, 0, sizeof request);
                request.Offset = offset[0];
                request.OffsetHigh = offset[1];
                // The three letters and their NUL fill the buffer. They serve as the data to write
                // and as the pattern a refused read must leave alone.
                char buffer[4] = "abc";
                DWORD done = 99;
                SetLastError(kUntouched);
                EXPECT_FALSE(write ? WriteFile(file.get(), buffer, size, &done, &request)
                                   : ReadFile(file.get(), buffer, size, &done, &request));
                EXPECT_EQ(kInvalidParameter, (DWORD)GetLastError());
                EXPECT_EQ(0u, done);
                EXPECT_STREQ("abc", buffer);
                EXPECT_EQ(1u, SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT));
            }
        }
    }
    file.reset();
    EXPECT_EQ("hello", ReadText(dir / "f.bin"));
}

// Sizes and positions beyond 4 GB go through the high words; a low word of
// 0xFFFFFFFF is told from failure by last error 0.
TEST(PlatformFiles, HighWordsAndTheAllOnesRule) {
    test::TempDir dir;
    Handle file(Open(Join(dir, "big.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    // The high word goes in as part of the distance and comes back as part of the new position, so
    // it is set again before each move. High 1 and low 0x100 make 4 GB + 256.
    LONG high = 1;
    EXPECT_EQ(0x100u, SetFilePointer(file.get(), 0x100, &high, FILE_BEGIN));
    EXPECT_EQ(1, high);
    ASSERT_TRUE(SetEndOfFile(file.get()));  // sparse: 4 GB + 256 bytes
    DWORD sizeHigh = 0;
    EXPECT_EQ(0x100u, GetFileSize(file.get(), &sizeHigh));
    EXPECT_EQ(1u, sizeHigh);
    // With a high word the distance is one signed 64-bit number, so a move backwards needs -1 here
    // to carry the sign. 0x100000100 - 0x200 is 0xFFFFFF00, which fits the low word, so the high
    // word comes back as 0.
    high = -1;
    EXPECT_EQ(0xFFFFFF00u, SetFilePointer(file.get(), -0x200, &high, FILE_END));
    EXPECT_EQ(0, high);
    high = 0;
    EXPECT_EQ(0xFFFFFF01u, SetFilePointer(file.get(), 1, &high, FILE_CURRENT));
    EXPECT_EQ(0, high);

    high = 0;
    SetLastError(kUntouched);
    // With a high word of 0 the distance is 4 GB - 1 forwards, although the low word alone is a
    // negative LONG. The returned low word equals INVALID_SET_FILE_POINTER, so only the last error
    // shows that the move succeeded.
    EXPECT_EQ(0xFFFFFFFFu, SetFilePointer(file.get(), (LONG)0xFFFFFFFFu, &high, FILE_BEGIN));
    EXPECT_EQ(0u, (DWORD)GetLastError());
    EXPECT_EQ(0, high);
    // Cuts the file to 4 GB - 1 bytes, so that GetFileSize meets the same ambiguous low word.
    ASSERT_TRUE(SetEndOfFile(file.get()));
    SetLastError(kUntouched);
    // Any value but 0 would do: the 0 expected below must be written by the call.
    sizeHigh = 7;
    EXPECT_EQ(0xFFFFFFFFu, GetFileSize(file.get(), &sizeHigh));
    EXPECT_EQ(0u, (DWORD)GetLastError());
    EXPECT_EQ(0u, sizeHigh);
    // A real failure keeps its code.
    SetLastError(kUntouched);
    EXPECT_EQ(INVALID_FILE_SIZE, GetFileSize(nullptr, &sizeHigh));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
}

// Follows the read-only attribute through deleting, writing, reading and creating. It keeps
// DeleteFileA from removing a file, so each file that gets it is set back to normal before the
// test ends.
TEST(PlatformFiles, AttributesAndReadOnlyFiles) {
    test::TempDir dir;
    test::WriteAll(dir / "f.txt", "hello");
    std::filesystem::create_directory(dir / "sub");
    const std::string file = Join(dir, "f.txt");

    DWORD attributes = GetFileAttributesA(file.c_str());
    // Files are tested bit by bit, while the directories below must have the directory bit and no
    // other. A trailing backslash still names the same directory.
    EXPECT_NE(0u, attributes & FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(0u, attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA(Join(dir, "sub").c_str()));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA((Join(dir, "sub") + "\\").c_str()));
    SetLastError(kUntouched);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Join(dir, "none.txt").c_str()));
    EXPECT_EQ(kFileNotFound, (DWORD)GetLastError());
    // Here the directory is missing and not just the last name, and the code changes from
    // file-not-found to path-not-found.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Join(dir, "none\\none.txt").c_str()));
    EXPECT_EQ(kPathNotFound, (DWORD)GetLastError());

    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_NE(0u, GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_READONLY);
    SetLastError(kUntouched);
    EXPECT_FALSE(DeleteFileA(file.c_str()));
    EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
    // Windows refuses to write a read-only file also to an administrator; Wine
    // run as root lets the host decide, and the host's root may: it opens the
    // file, and CREATE_ALWAYS truncates it (tried on a copy, so that "f.txt"
    // keeps its text).
    test::WriteAll(dir / "copy.txt", "hello");
    const std::string copy = Join(dir, "copy.txt");
    ASSERT_TRUE(SetFileAttributesA(copy.c_str(), FILE_ATTRIBUTE_READONLY));
    const bool wineOpens = WineRunsAsRoot();
    const char* const kWineAsRoot =
        "Wine run as root leaves the read-only attribute to the host, which lets root write";
    for (const std::string& path : {file, copy}) {
        const DWORD disposition = path == file ? OPEN_EXISTING : CREATE_ALWAYS;
        SCOPED_TRACE(disposition == OPEN_EXISTING ? "OPEN_EXISTING" : "CREATE_ALWAYS");
        SetLastError(kUntouched);
        Handle writer(Open(path, GENERIC_WRITE, 0, disposition));
        EXPECT_WINDOWS_OR_WINE(writer.valid(), false, wineOpens, kWineAsRoot);
        // Under Wine run as root the open may succeed, and then there is no error code to compare.
        if (!writer.valid()) {
            EXPECT_EQ(kAccessDenied, (DWORD)GetLastError());
        }
    }
    EXPECT_WINDOWS_OR_WINE(ReadText(dir / "copy.txt"), "hello", wineOpens ? "" : "hello", kWineAsRoot);
    SetFileAttributesA(copy.c_str(), FILE_ATTRIBUTE_NORMAL);
    {
        // The read-only attribute does not hinder an open for reading.
        Handle reader(Open(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
        EXPECT_TRUE(reader.valid());
    }
    ASSERT_TRUE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(0u, GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ("hello", ReadText(dir / "f.txt"));

    // A file created read-only is writable through the handle that made it.
    const std::string made = Join(dir, "made.txt");
    {
        Handle writer(Open(made, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY));
        ASSERT_TRUE(writer.valid());
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(writer.get(), "ro", 2, &written, nullptr));
    }
    EXPECT_NE(0u, GetFileAttributesA(made.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ("ro", ReadText(dir / "made.txt"));
    SetFileAttributesA(made.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Tells apart the codes for names that are taken, missing or of the wrong kind. Creating a
// directory fails with already-exists whether a directory or a file has the name. DeleteFileA
// refuses a directory with access-denied, and RemoveDirectoryA refuses a file with a code of its
// own.
TEST(PlatformFiles, DirectoriesAndDeletion) {
    test::TempDir dir;
    test::WriteAll(dir / "f.txt", "x");
    const std::string errors = Join(dir, "Errors");
    EXPECT_TRUE(CreateDirectoryA(errors.c_str(), nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Errors"));

    struct Case {
        std::string path;
        DWORD error;
    };
    const Case kCreate[] = {
        {errors, kAlreadyExists},              // the error log's "Errors" directory, made once
        {Join(dir, "f.txt"), kAlreadyExists},  // a file of that name
        {Join(dir, "none\\Errors"), kPathNotFound},
    };
    for (const Case& c : kCreate) {
        SCOPED_TRACE(c.path);
        SetLastError(kUntouched);
        EXPECT_FALSE(CreateDirectoryA(c.path.c_str(), nullptr));
        EXPECT_EQ(c.error, (DWORD)GetLastError());
    }
    const Case kDelete[] = {
        {Join(dir, "none.txt"), kFileNotFound},
        {Join(dir, "none\\none.txt"), kPathNotFound},
        {errors, kAccessDenied},
    };
    for (const Case& c : kDelete) {
        SCOPED_TRACE(c.path);
        SetLastError(kUntouched);
        EXPECT_FALSE(DeleteFileA(c.path.c_str()));
        EXPECT_EQ(c.error, (DWORD)GetLastError());
    }
    // Comes after the creation cases, which need "f.txt" to occupy its name.
    EXPECT_TRUE(DeleteFileA(Join(dir, "f.txt").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "f.txt"));

    // The entry makes the first removal fail. Once it is deleted, the same call succeeds.
    test::WriteAll(dir / "Errors" / "log.txt", "x");
    EXPECT_FALSE(RemoveDirectoryA(errors.c_str()));
    EXPECT_EQ(kDirNotEmpty, (DWORD)GetLastError());
    EXPECT_FALSE(RemoveDirectoryA((errors + "\\log.txt").c_str()));
    EXPECT_EQ(kDirectory, (DWORD)GetLastError());
    EXPECT_TRUE(DeleteFileA((errors + "\\log.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryA(errors.c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "Errors"));
}

// Collects the names a pattern matches in the order they are delivered, and the whole records when
// data is given. The error output gets the code of a failed first call, or the code that ended the
// listing. It is read before the extra FindNextFileA call, which sets the last error again. When
// FindFirstFileA fails there is no handle to close.
std::vector<std::string> FindAll(const std::string& pattern, DWORD* error,
                                 std::vector<WIN32_FIND_DATAA>* data = nullptr) {
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    SetLastError(kUntouched);
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return names;
    }
    // FindFirstFileA has already filled in the first entry, so it is stored before FindNextFileA
    // is asked for another.
    do {
        names.push_back(entry.cFileName);
        if (data) data->push_back(entry);
    } while (FindNextFileA(find, &entry));
    *error = GetLastError();
    // At the end it stays at the end.
    EXPECT_FALSE(FindNextFileA(find, &entry));
    EXPECT_EQ(kNoMoreFiles, (DWORD)GetLastError());
    EXPECT_TRUE(FindClose(find));
    return names;
}

// Compares sets where several entries match, since their order is not part of the check, and exact
// lists where a single entry is expected.
TEST(PlatformFiles, FindFirstFile) {
    test::TempDir dir;
    test::WriteAll(dir / "Alpha.txt", "hello");
    test::WriteAll(dir / "beta.TXT", "");
    test::WriteAll(dir / "gamma.dat", "");
    std::filesystem::create_directory(dir / "Sub");
    DWORD error = 0;

    std::vector<WIN32_FIND_DATAA> data;
    std::vector<std::string> all = FindAll(Join(dir, "*"), &error, &data);
    EXPECT_EQ(kNoMoreFiles, error);
    EXPECT_EQ((std::set<std::string>{".", "..", "Alpha.txt", "beta.TXT", "gamma.dat", "Sub"}),
              std::set<std::string>(all.begin(), all.end()));
    // A set would hide a name delivered twice, and the count rules that out.
    ASSERT_EQ(6u, all.size());
    EXPECT_EQ(".", all[0]);
    EXPECT_EQ("..", all[1]);
    for (const WIN32_FIND_DATAA& entry : data) {
        SCOPED_TRACE(entry.cFileName);
        // No other entry made by this test starts with a dot, so the first character is enough to
        // recognise "." and "..".
        bool directory = std::string(entry.cFileName) == "Sub" || entry.cFileName[0] == '.';
        EXPECT_EQ(directory, (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
        EXPECT_EQ(std::string(entry.cFileName) == "Alpha.txt" ? 5u : 0u, entry.nFileSizeLow);
        // File times count units of 100 ns from 1601. A high word of 0 would mean a time within
        // the first 2^32 units, about 429 seconds, so any real time has a higher one.
        EXPECT_NE(0u, entry.ftLastWriteTime.dwHighDateTime);
    }

    std::vector<std::string> texts = FindAll(Join(dir, "*.txt"), &error);
    EXPECT_EQ((std::set<std::string>{"Alpha.txt", "beta.TXT"}), std::set<std::string>(texts.begin(), texts.end()));
    // The question mark stands for the one letter "A", and the rest matches in another case.
    EXPECT_EQ((std::vector<std::string>{"Alpha.txt"}), FindAll(Join(dir, "?LPHA.*"), &error));

    // A plain name, in any case: the entry with the name the file system keeps
    // (the error report's caption is taken from it).
    EXPECT_EQ((std::vector<std::string>{"Alpha.txt"}), FindAll(Join(dir, "ALPHA.TXT"), &error));
    EXPECT_EQ((std::vector<std::string>{"Sub"}), FindAll(Join(dir, "sub"), &error));

    struct Case {
        std::string pattern;
        DWORD error;
    };
    // With an existing directory, a wildcard and a plain name that match nothing give the same
    // code. A missing directory gives path-not-found.
    const Case kMisses[] = {
        {Join(dir, "zz*"), kFileNotFound},
        {Join(dir, "none.txt"), kFileNotFound},
        {Join(dir, "none\\*"), kPathNotFound},
        {Join(dir, ""), kFileNotFound},  // a trailing backslash
    };
    for (const Case& c : kMisses) {
        SCOPED_TRACE(c.pattern);
        EXPECT_TRUE(FindAll(c.pattern, &error).empty());
        EXPECT_EQ(c.error, error);
    }
}

// The extract command's safe form: write a temporary, then put it in place.
TEST(PlatformFiles, MoveFileReplacesWhole) {
    test::TempDir dir;
    test::WriteAll(dir / "target.txt", "old contents");
    test::WriteAll(dir / "target.tmp", "new");
    const std::string target = Join(dir, "target.txt"), temporary = Join(dir, "target.tmp");

    SetLastError(kUntouched);
    // Without the replace flag an existing target stops the move, and its contents stay.
    EXPECT_FALSE(MoveFileExA(temporary.c_str(), target.c_str(), 0));
    EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    EXPECT_EQ("old contents", ReadText(dir / "target.txt"));

    // The new text is shorter than the old one, so reading back exactly "new" shows that no tail
    // of the old contents is left.
    EXPECT_TRUE(MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    EXPECT_EQ("new", ReadText(dir / "target.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "target.tmp"));

    EXPECT_TRUE(MoveFileExA(target.c_str(), Join(dir, "moved.txt").c_str(), 0));
    EXPECT_EQ("new", ReadText(dir / "moved.txt"));

    std::filesystem::create_directory(dir / "sub");
    struct Case {
        std::string from, to;
        DWORD error;
    };
    // The temporary was used up by the replacing move above, so it is now a missing source. The
    // replace flag helps neither with a missing target directory nor with a directory standing at
    // the target name.
    const Case kCases[] = {
        {temporary, target, kFileNotFound},
        {Join(dir, "moved.txt"), Join(dir, "none\\moved.txt"), kPathNotFound},
        {Join(dir, "moved.txt"), Join(dir, "sub"), kAccessDenied},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        SetLastError(kUntouched);
        EXPECT_FALSE(MoveFileExA(c.from.c_str(), c.to.c_str(), MOVEFILE_REPLACE_EXISTING));
        EXPECT_EQ(c.error, (DWORD)GetLastError());
    }
    // This file was the source of two refused moves and must have come through them whole.
    EXPECT_EQ("new", ReadText(dir / "moved.txt"));
}

TEST(PlatformFiles, BadHandles) {
    DWORD done = 0;
    char buffer[4];
    SetLastError(kUntouched);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
    EXPECT_FALSE(ReadFile(nullptr, buffer, 1, &done, nullptr));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(nullptr, 0, nullptr, FILE_BEGIN));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());

    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    SetLastError(kUntouched);
    // Uses the old handle value on purpose. No handle may be created between the two closes, since
    // it could be given the same value and the second close would then succeed.
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());

    // The pseudo handles need no closing.
    SetLastError(kUntouched);
    // INVALID_HANDLE_VALUE has the value -1, the same as the pseudo handle of the current process,
    // so closing it succeeds.
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
    // The successful closes must leave the last error as it was.
    EXPECT_EQ(kUntouched, (DWORD)GetLastError());

    // A handle of another kind is not a file, and a find handle is closed by
    // FindClose only.
    test::TempDir dir;
    Handle other(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    EXPECT_FALSE(ReadFile(other.get(), buffer, 1, &done, nullptr));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(Join(dir, "*").c_str(), &entry);
    ASSERT_NE(INVALID_HANDLE_VALUE, find);
    EXPECT_FALSE(CloseHandle(find));
    EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
    // The refused CloseHandle must not have used up the search: FindClose still succeeds.
    EXPECT_TRUE(FindClose(find));
    // Closed, it is no handle.
    SetLastError(kUntouched);
    const BOOL closedAgain = FindClose(find);
    EXPECT_WINDOWS_OR_WINE(closedAgain, FALSE, TRUE, "Wine's FindClose does not check the handle it frees");
    if (!closedAgain) {
        EXPECT_EQ(kInvalidHandle, (DWORD)GetLastError());
    }
    // A file handle is signalled for waits.
    test::WriteAll(dir / "f.txt", "x");
    Handle file(Open(Join(dir, "f.txt"), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    // With a timeout of 0 the wait only asks for the state, so the handle must be signalled
    // already.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(file.get(), 0));
}

// Paths as a script written for a Windows install spells them: backslashes,
// and any case for names that exist. Windows file systems do this themselves;
// on POSIX the layer resolves each existing component without regard to case.
TEST(PlatformFiles, CaseBlindPathsAndBackslashes) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "Data");
    test::WriteAll(dir / "Data" / "File.txt", "hello");

    // The third path comes from std::filesystem with the platform's own separators and the exact
    // case, so native spellings have to work beside the script's.
    for (const std::string& path :
         {Join(dir, "DATA\\file.TXT"), Join(dir, "data\\FILE.txt"), (dir.path() / "Data" / "File.txt").string()}) {
        SCOPED_TRACE(path);
        Handle file(Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
        ASSERT_TRUE(file.valid());
        char buffer[8] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(file.get(), buffer, 5, &read, nullptr));
        EXPECT_EQ("hello", std::string(buffer));
        EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA(Join(dir, "dATA").c_str()));
    }

    // A new file in a directory found without regard to case goes into that
    // directory, under the name as given.
    {
        Handle file(Open(Join(dir, "DATA\\New.txt"), GENERIC_WRITE, 0, CREATE_NEW));
        ASSERT_TRUE(file.valid());
    }
    // A second directory "DATA" beside "Data" would appear in this list.
    EXPECT_EQ((std::vector<std::string>{"Data"}), Listing(dir.path()));
    std::vector<std::string> inside = Listing(dir / "Data");
    // Sorted first, so that the comparison does not depend on the order of the listing.
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ((std::vector<std::string>{"File.txt", "New.txt"}), inside);

    // Replacing a file in another case keeps one file.
    {
        Handle file(Open(Join(dir, "data\\FILE.TXT"), GENERIC_WRITE, 0, CREATE_ALWAYS));
        EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    }
    // Still "File.txt" and "New.txt": a third entry would mean that the create had missed the
    // existing file.
    EXPECT_EQ(2u, Listing(dir / "Data").size());

    SetLastError(kUntouched);
    EXPECT_FALSE(CreateDirectoryA(Join(dir, "DATA").c_str(), nullptr));
    EXPECT_EQ(kAlreadyExists, (DWORD)GetLastError());
    EXPECT_TRUE(DeleteFileA(Join(dir, "data\\new.TXT").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir / "Data" / "New.txt"));
    // The two paths spell the directory differently and both must lead to "Data". The new name is
    // kept as given.
    EXPECT_TRUE(MoveFileExA(Join(dir, "DATA\\file.txt").c_str(), Join(dir, "data\\Renamed.txt").c_str(), 0));
    EXPECT_EQ((std::vector<std::string>{"Renamed.txt"}), Listing(dir / "Data"));
    // A change of case alone is a rename too.
    EXPECT_TRUE(MoveFileExA(Join(dir, "Data\\Renamed.txt").c_str(), Join(dir, "Data\\RENAMED.TXT").c_str(), 0));
    EXPECT_WINDOWS_OR_WINE(Listing(dir / "Data"), std::vector<std::string>{"RENAMED.TXT"},
                           std::vector<std::string>{"Renamed.txt"},
                           "Wine finds the target name already there, as the same file, and keeps its spelling");

    SetLastError(kUntouched);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(Join(dir, "Missing\\File.txt"), GENERIC_READ, 0, OPEN_EXISTING));
    EXPECT_EQ(kPathNotFound, (DWORD)GetLastError());
}

#if !defined(_WIN32)
// Only a case-sensitive file system can hold two names that differ in case:
// the exact one wins, else the first in byte order.
TEST(PlatformFiles, CaseBlindChoiceAmongSeveral) {
    test::TempDir dir;
    test::WriteAll(dir / "mixed.txt", "lower");
    test::WriteAll(dir / "Mixed.txt", "upper");
    struct Case {
        const char* name;
        const char* contents;
    };
    // The first two names match an entry exactly. The other two match neither, and "M" (0x4D)
    // comes before "m" (0x6D) in byte order, so both get "Mixed.txt" with the text "upper".
    const Case kCases[] = {
        {"mixed.txt", "lower"}, {"Mixed.txt", "upper"}, {"MIXED.TXT", "upper"}, {"mIxed.txt", "upper"}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Handle file(Open(Join(dir, c.name), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
        ASSERT_TRUE(file.valid());
        char buffer[8] = {};
        DWORD read = 0;
        // The result needs no check of its own: a failed read leaves the zeroed buffer empty, and
        // the comparison below fails.
        ReadFile(file.get(), buffer, 5, &read, nullptr);
        EXPECT_EQ(std::string(c.contents), std::string(buffer));
    }
}
#endif

}  // namespace
