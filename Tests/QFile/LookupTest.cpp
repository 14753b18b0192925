// Finding a file by name and opening it: the hash-table rules, the lookup
// across archives, disk-first and raw-handle opens, sizes and closes.
#include "QFileTestSupport.h"

#include <filesystem>

namespace qfiletest {
namespace {

namespace fs = std::filesystem;

// Both helpers take a null archive to mean a search of every open archive, and both release what
// they open, so a test may call them any number of times without upsetting the open-file count
// that is checked between tests.
class LookupTest : public FileSystemTest {
protected:
    // Opens name (in archive, or in all) and returns the last error on failure, 0 on success.
    uint32_t OpenError(HQARCHIVE archive, const std::string& name, uint32_t flags = 0) {
        HQFILE file = nullptr;
        if (QFileOpenFile(archive, name.c_str(), flags, &file)) {
            QFileCloseFile(file);
            return 0;
        }
        // A failed open must leave no handle behind. The variable starts as null, so this only
        // catches a handle that was set on the way to failing; SizesAndArgumentErrors covers a
        // variable that starts as something else.
        EXPECT_EQ(file, nullptr);
        return GetLastError();
    }
    // Goes through Load, so a failed load is recorded as a test failure and also yields an empty
    // string for the caller's comparison.
    std::string Text(HQARCHIVE archive, const std::string& name, uint32_t flags = 0) {
        Bytes b = Load(archive, name, flags);
        return std::string(b.begin(), b.end());
    }
};

// Puts a text file beside the test executable for the life of the object, so it is removed even
// when an ASSERT leaves the test early. That directory outlasts the test, so names should come
// from UniqueName.
class ProgramDirFile {
public:
    ProgramDirFile(const std::string& name, const std::string& text) : path_(fs::path(ProgramDir()) / name) {
        test::WriteAll(path_, text);
    }
    ~ProgramDirFile() {
        // The error_code form of remove does not throw on a file system error, which matters
        // inside a destructor.
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    fs::path path_;
};

TEST_F(LookupTest, NamesAreCaseBlindForAsciiAndSlashIsNotBackslash) {
    kxa::ArchiveWriter writer;
    writer.Add("FORERUN.LST", "script");
    writer.Add("Data\\File.Txt", "data");
    writer.Add("caf\xC9", "upper e-acute");
    HQARCHIVE archive = OpenArchive(Build("names.kxa", writer));
    EXPECT_EQ(Text(archive, "forerun.lst"), "script");
    EXPECT_EQ(Text(archive, "ForeRun.Lst"), "script");
    EXPECT_EQ(Text(archive, "DATA\\FILE.TXT"), "data");
    // The letters match the stored name exactly, so the slash alone causes the miss.
    EXPECT_EQ(OpenError(archive, "Data/File.Txt"), 2u);
    EXPECT_EQ(OpenError(archive, "data/file.txt"), 2u);
    // 0xC9 and 0xE9 differ by 0x20, just as ASCII upper and lower case do, yet they must not be
    // folded together. The next lookup succeeds because only its ASCII letters change case.
    EXPECT_EQ(OpenError(archive, "caf\xE9"), 2u);
    EXPECT_EQ(Text(archive, "CAF\xC9"), "upper e-acute");
    QFileCloseArchive(archive);
}

TEST_F(LookupTest, HashTableEntriesThatDoNotMatch) {
    kxa::ArchiveOptions options;
    // Seven entries go into eight slots, so chains are likely to run into each other while one
    // slot stays empty to end a probe.
    options.hashTableCount = 8;
    kxa::ArchiveWriter writer(options);
    // A deleted entry of the name sits at the start of its chain, in front of
    // the real entry: the probe steps over it.
    writer.AddDeleted("deleted then added");
    writer.Add("deleted then added", "real");
    writer.AddDeleted("only deleted");
    kxa::FileOptions variant;
    variant.variant = 1;
    writer.Add("variant only", "v", variant);
    kxa::FileOptions subvariant;
    subvariant.subvariant = 2;
    writer.Add("subvariant only", "s", subvariant);
    writer.Add("both", "variant 3", [] {
        kxa::FileOptions o;
        o.variant = 3;
        return o;
    }());
    // The name is now present twice. The lookup has to pass over the variant 3 entry, though it
    // was added first, and settle on the default one.
    writer.Add("both", "default");
    kxa::Layout layout;
    HQARCHIVE archive = OpenArchive(Build("entries.kxa", writer, {}, &layout));

    // The probe starts at the hash masked with the table size less one, here 8 - 1 = 7, which
    // works because the size is a power of two.
    uint32_t start = kxa::NameHash("deleted then added", KXA_HASH_INDEX) & 7;
    // Layout entries follow the order of adding: 0 is the deleted entry, 1 the real one. Unless
    // the deleted entry holds the start slot, the lookups below would not prove that the probe
    // steps over it.
    EXPECT_EQ(layout.files[0].hashIndex, start);
    EXPECT_EQ(archive->hashTable[start].blockIndex, KXA_HASH_ENTRY_DELETED);
    EXPECT_EQ(Text(archive, "deleted then added"), "real");
    EXPECT_EQ(quarry::FindHashEntry(archive, "deleted then added"), (int32_t)layout.files[1].hashIndex);
    EXPECT_EQ(OpenError(archive, "only deleted"), 2u);
    EXPECT_EQ(OpenError(archive, "variant only"), 2u);
    EXPECT_EQ(OpenError(archive, "subvariant only"), 2u);
    EXPECT_EQ(Text(archive, "both"), "default");
    QFileCloseArchive(archive);
}

// A probe normally ends at an empty slot. With four names in four slots there is none, so a miss
// has to be noticed by having gone round once; otherwise the search for "five" would never return.
TEST_F(LookupTest, AFullHashTableReportsAMissingNameAfterOnePass) {
    kxa::ArchiveOptions options;
    options.hashTableCount = 4;
    kxa::ArchiveWriter writer(options);
    for (const char* name : {"one", "two", "three", "four"}) writer.Add(name, name);
    HQARCHIVE archive = OpenArchive(Build("full.kxa", writer));
    // Guards the premise: one empty slot would end the probe early and the test would prove
    // nothing.
    for (uint32_t i = 0; i < 4; ++i) ASSERT_NE(archive->hashTable[i].blockIndex, KXA_HASH_ENTRY_EMPTY);
    EXPECT_EQ(Text(archive, "three"), "three");
    EXPECT_EQ(quarry::FindHashEntry(archive, "five"), -1);
    EXPECT_EQ(OpenError(archive, "five"), 2u);
    QFileCloseArchive(archive);
}

// The name is found but its block is not usable, which gives 1006 rather than the 2 of an unknown
// name. The search over all archives stops there too: the archive of priority 1 hides the good
// copy at priority 0 until it is closed.
TEST_F(LookupTest, ABlockWithoutThePresentFlagHidesTheName) {
    kxa::ArchiveWriter top;
    kxa::FileOptions absent;
    absent.present = false;
    top.Add("x", "absent", absent);
    kxa::ArchiveWriter below;
    below.Add("x", "present");
    HQARCHIVE high = OpenArchive(Build("top.kxa", top), 1);
    HQARCHIVE low = OpenArchive(Build("below.kxa", below), 0);
    EXPECT_EQ(OpenError(nullptr, "x"), 1006u);
    EXPECT_EQ(OpenError(high, "x"), 1006u);
    EXPECT_EQ(Text(low, "x"), "present");
    QFileCloseArchive(high);
    EXPECT_EQ(Text(nullptr, "x"), "present");
    QFileCloseArchive(low);
    EXPECT_EQ(OpenError(nullptr, "x"), 2u);
}

TEST_F(LookupTest, EmptyFiles) {
    kxa::ArchiveWriter writer;
    writer.Add("empty", Bytes{});
    kxa::FileOptions compressed;
    compressed.storage = kxa::Storage::MultiMethod;
    writer.Add("empty compressed", Bytes{}, compressed);
    HQARCHIVE archive = OpenArchive(Build("empty.kxa", writer));
    for (const char* name : {"empty", "empty compressed"}) {
        HQFILE file = nullptr;
        ASSERT_TRUE(QFileOpenFile(archive, name, 0, &file));
        EXPECT_EQ(file->sectorCount, 0u);
        // Neither file has sectors, but the compressed one still gets an offset table, while the
        // plainly stored one has none.
        EXPECT_EQ(file->sectorOffsets != nullptr, std::string(name) == "empty compressed");
        // Both variables start with values the read should not produce, so the checks show that
        // the count was set to 0 and the buffer left alone.
        uint8_t byte = 0x77;
        uint32_t got = 1;
        // Asking for one byte of an empty file is a read past the end: it fails with 38, the
        // Windows end-of-file error.
        EXPECT_FALSE(QFileReadFile(file, &byte, 1, &got, nullptr));
        EXPECT_EQ(GetLastError(), 38u);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(byte, 0x77);
        QFileCloseFile(file);

        void* buffer = nullptr;
        uint32_t size = 5;
        // The fifth argument is 1 here, where Load passes 0. The reported size stays 0, yet the
        // buffer has a first byte that can be read and is zero. The caller owns the buffer and
        // frees it with QMemFree.
        ASSERT_TRUE(QFileLoadFile(archive, name, &buffer, &size, 1, 0, nullptr));
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(static_cast<uint8_t*>(buffer)[0], 0);
        QMemFree(buffer, "test", __LINE__, 0);
    }
    QFileCloseArchive(archive);
}

TEST_F(LookupTest, SizesAndArgumentErrors) {
    kxa::ArchiveWriter writer;
    // 70000 does not fit in 16 bits; a size cut to that width would come out as 4464.
    writer.Add("f", TextData(70000));
    HQARCHIVE archive = OpenArchive(Build("sizes.kxa", writer));
    HQFILE file = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "f", 0, &file));
    uint32_t high = 0xDEAD;
    EXPECT_EQ(QFileGetFileSize(file, &high), 70000u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(QFileGetFileSize(nullptr, &high), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), 87u);
    QFileCloseFile(file);

    EXPECT_FALSE(QFileCloseFile(nullptr));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_FALSE(QFileOpenFile(archive, "f", 0, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
    // Starts from a non-null value so that the check below proves a failed open clears the
    // caller's handle.
    file = reinterpret_cast<HQFILE>(1);
    EXPECT_FALSE(QFileOpenFile(archive, "", 0, &file));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(file, nullptr);
    QFileCloseArchive(archive);
    // With no archive open at all, nothing is found.
    EXPECT_EQ(OpenError(nullptr, "f"), 2u);
}

TEST_F(LookupTest, DiskFilesTakeThePlaceOfArchivedOnesOnRequest) {
    std::string base = UniqueName("base.txt");
    std::string rel = UniqueName("rel.txt");
    kxa::ArchiveWriter writer;
    writer.Add("sub\\" + base, "archived base");
    writer.Add(rel, "archived rel");
    writer.Add("cwd-only.txt", "archived cwd");
    HQARCHIVE archive = OpenArchive(Build("disk.kxa", writer));
    ProgramDirFile baseOnDisk(base, "disk base");
    ProgramDirFile relOnDisk(rel, "disk rel");
    test::WriteAll(dir_ / "cwd-only.txt", "disk cwd");
    std::string anchored = PathOf("cwd-only.txt");

    // BASENAME drops the directory part before looking in the program directory, so "sub\" plus
    // base finds the disk file; DISK_FIRST keeps the name whole and falls back to the archive. A
    // full path is opened as it stands.
    struct Case {
        std::string name;
        uint32_t flags;
        const char* expected;
    } cases[] = {
        {"sub\\" + base, 0, "archived base"},
        {"sub\\" + base, QFILE_OPEN_DISK_BASENAME, "disk base"},
        {"sub\\" + base, QFILE_OPEN_DISK_FIRST, "archived base"},  // not in the program dir under sub\ .
        {rel, QFILE_OPEN_DISK_FIRST, "disk rel"},
        {rel, QFILE_OPEN_DISK_BASENAME, "disk rel"},
        {"cwd-only.txt", QFILE_OPEN_DISK_FIRST, "archived cwd"},  // the current directory is not searched
        {anchored, QFILE_OPEN_DISK_FIRST, "disk cwd"},
    };
    fs::path old = fs::current_path();
    // The disk copy of cwd-only.txt now really lies in the current directory, so getting the
    // archived text for the bare name shows that this directory was passed over.
    fs::current_path(dir_.path());
    for (const Case& c : cases) EXPECT_EQ(Text(archive, c.name, c.flags), c.expected) << c.name << " flags " << c.flags;

    // A disk file is a FILEREC without an archive; it reads like any other.
    HQFILE file = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, rel.c_str(), QFILE_OPEN_DISK_FIRST, &file));
    EXPECT_EQ(file->archive, nullptr);
    EXPECT_NE(file->diskHandle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(QFileGetFileSize(file, nullptr), 8u);
    char text[16] = {};
    uint32_t got = 0;
    EXPECT_TRUE(QFileReadFile(file, text, 3, &got, nullptr));
    EXPECT_EQ(got, 3u);
    // "disk rel" has 8 bytes. After 3 are read, a request for 10 delivers the remaining 5 and
    // still returns false, so callers must look at the count as well as the result.
    EXPECT_FALSE(QFileReadFile(file, text + 3, 10, &got, nullptr));
    EXPECT_EQ(got, 5u);
    EXPECT_STREQ(text, "disk rel");
    // The archive was passed to the open, but a file found on disk takes no reference on it.
    EXPECT_EQ(archive->refCount, 1u);
    QFileCloseFile(file);
    fs::current_path(old);
    QFileCloseArchive(archive);
}

TEST_F(LookupTest, RawHandles) {
    Bytes data = TextData(9000, 4);
    kxa::ArchiveWriter writer;
    writer.Add("stored", data);
    kxa::FileOptions enciphered;
    enciphered.encrypted = true;
    writer.Add("enciphered", data, enciphered);
    kxa::FileOptions compressed;
    compressed.storage = kxa::Storage::MultiMethod;
    writer.Add("compressed", data, compressed);
    kxa::FileOptions imploded;
    imploded.storage = kxa::Storage::Imploded;
    writer.Add("imploded", data, imploded);
    HQARCHIVE archive = OpenArchive(Build("raw.kxa", writer, RandomData(700, 1)));

    HQFILE raw = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "stored", QFILE_OPEN_RAW_HANDLE, &raw));
    // With this flag the out parameter carries a system handle in the guise of an HQFILE. It must
    // go to ReadFile and CloseHandle, never to the QFile functions.
    HANDLE handle = reinterpret_cast<HANDLE>(raw);
    Bytes got(data.size());
    DWORD n = 0;
    // No seek comes first: the handle arrives already positioned at the file's data.
    ASSERT_TRUE(ReadFile(handle, got.data(), (DWORD)got.size(), &n, nullptr));
    EXPECT_EQ(n, data.size());
    EXPECT_EQ(got, data);
    CloseHandle(handle);
    // A raw open leaves no entry in the open-file list and no reference on the archive, so closing
    // the handle is all the cleanup needed.
    EXPECT_EQ(OpenFileCount(), 0u);
    EXPECT_EQ(archive->refCount, 1u);

    // The bytes these hold in the archive are not the file's own, so a raw handle could not
    // deliver the contents and the open is refused.
    for (const char* name : {"enciphered", "compressed", "imploded"})
        EXPECT_EQ(OpenError(archive, name, QFILE_OPEN_RAW_HANDLE), 1006u) << name;

    // With a disk file found first, the raw handle is the disk file's.
    std::string base = UniqueName("raw.txt");
    ProgramDirFile onDisk(base, "on disk");
    ASSERT_TRUE(QFileOpenFile(archive, ("x\\" + base).c_str(), QFILE_OPEN_RAW_HANDLE | QFILE_OPEN_DISK_BASENAME, &raw));
    // Seven characters are read into eight zeroed bytes, which leaves the terminator for the
    // string comparison.
    char text[8] = {};
    ASSERT_TRUE(ReadFile(reinterpret_cast<HANDLE>(raw), text, 7, &n, nullptr));
    EXPECT_STREQ(text, "on disk");
    CloseHandle(reinterpret_cast<HANDLE>(raw));

    // A raw handle is no HQFILE to load from.
    void* buffer = nullptr;
    EXPECT_FALSE(QFileLoadFile(archive, "stored", &buffer, nullptr, 0, QFILE_OPEN_RAW_HANDLE, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(buffer, nullptr);
    QFileCloseArchive(archive);
}

}  // namespace
}  // namespace qfiletest
