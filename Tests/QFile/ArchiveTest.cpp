// Opening, searching and closing archives; the archive list; shutdown; the
// limits a damaged header or table breaks.
#include "QFileTestSupport.h"

#include <filesystem>
#include <functional>
#include <thread>

namespace qfiletest {
namespace {

namespace fs = std::filesystem;

// Builds small archives, opens them through the public calls and checks the open archive, the
// archive list and the last error afterwards. TwoFiles supplies the contents; its tag ends up in
// the text of "x", so the loaded bytes tell which archive answered. Damage goes in through the
// writer's tamper hook, which edits the tables while the archive is built. Several checks read
// state shared by the whole process, such as the archive count and the current directory, so
// handles and directories must be given back before the next test.
class ArchiveTest : public FileSystemTest {
protected:
    // A small archive with two files.
    kxa::ArchiveWriter TwoFiles(const std::string& tag = "a", kxa::ArchiveOptions options = {}) {
        kxa::ArchiveWriter writer(std::move(options));
        writer.Add("x", "x from " + tag);
        writer.Add("dir\\y.txt", TextData(10000, 3));
        return writer;
    }
};

// Changes the current directory for a scope.
class CurrentDirectory {
public:
    // The old path is saved in the initializer list, before the body changes the directory; read
    // any later, it would already be the new one.
    explicit CurrentDirectory(const fs::path& path) : old_(fs::current_path()) { fs::current_path(path); }
    ~CurrentDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// A file beside the test program, removed at the end of the scope.
class ProgramDirFile {
public:
    ProgramDirFile(const std::string& name, const Bytes& bytes) : path_(fs::path(ProgramDir()) / name) {
        test::WriteAll(path_, bytes.data(), bytes.size());
    }
    // The error_code form of remove does not throw for a file that is missing or locked; an
    // exception leaving a destructor would end the program.
    ~ProgramDirFile() {
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    fs::path path_;
};

// Builds the archive in memory, for tests that choose for themselves where the file goes. The
// check is an EXPECT because a fatal ASSERT cannot be used in a function that returns a value, so
// after a failed build the caller still gets whatever is in the buffer.
Bytes BuildBytes(const kxa::ArchiveWriter& writer, const Bytes& host = {}, kxa::Layout* layout = nullptr) {
    Bytes out;
    std::string error;
    EXPECT_TRUE(writer.Build(host, out, layout, &error)) << error;
    return out;
}

TEST_F(ArchiveTest, ArchiveAppendedToAnExecutableOpensAtItsOffset) {
    // 3000 bytes is deliberately no multiple of 512: the archive has to start at the next one, 6 *
    // 512 = 3072.
    Bytes host = RandomData(3000, 9);
    host[0] = 'M';
    host[1] = 'Z';
    kxa::ArchiveOptions options;
    options.tamper = [](kxa::Tables& tables) {
        // A block whose offset is 0 is never relocated.
        tables.blocks.push_back({0, 0, 0, KXA_BLOCK_PRESENT});
        // The header count must grow with the table, or the reader would not load the added entry
        // at index 2.
        tables.header.blockTableCount = (uint32_t)tables.blocks.size();
    };
    kxa::Layout layout;
    std::string path = Build("host.exe", TwoFiles("host", options), host, &layout);
    ASSERT_EQ(layout.archiveOffset, 3072u);

    HQARCHIVE archive = OpenArchive(path);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->archiveOffset, 3072u);
    // The header keeps its offsets relative to the archive's start, while the block entries below
    // are turned into offsets within the host file by adding 3072.
    EXPECT_EQ(archive->header->hashTableOffset, layout.header.hashTableOffset);
    EXPECT_EQ(archive->blockTable[0].offset, layout.files[0].dataOffset + 3072u);
    EXPECT_EQ(archive->blockTable[1].offset, layout.files[1].dataOffset + 3072u);
    EXPECT_EQ(archive->blockTable[2].offset, 0u);
    EXPECT_EQ(Load(archive, "x"), Bytes({'x', ' ', 'f', 'r', 'o', 'm', ' ', 'h', 'o', 's', 't'}));
    EXPECT_EQ(Load(archive, "dir\\y.txt"), TextData(10000, 3));
    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST_F(ArchiveTest, HeaderAtAFurtherMultipleOf512AndWithALargerHeaderSize) {
    kxa::ArchiveOptions options;
    // 12288 + 512 = 12800, which is 25 * 512. The host has only 100 bytes, so the search has to go
    // on far beyond the first candidates.
    options.archiveOffset = 4096 * 3 + 512;
    options.headerSize = 200;
    std::string path = Build("far.exe", TwoFiles("far", options), RandomData(100, 2));
    HQARCHIVE archive = OpenArchive(path);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(archive->archiveOffset, 4096u * 3 + 512);
    EXPECT_EQ(Load(archive, "dir\\y.txt"), TextData(10000, 3));
    QFileCloseArchive(archive);
}

// The higher priority wins whatever the order of opening, and on a tie the archive opened last
// wins: with 0 and 0 the answer comes from "b", with 7 and 3 from "a".
TEST_F(ArchiveTest, LookupsWithoutAnArchiveFollowThePriorities) {
    struct Case {
        int32_t first, second;
        const char* winner;
    } cases[] = {{0, 0, "b"}, {5, 0, "a"}, {-1, 0, "b"}, {3, 7, "b"}, {7, 3, "a"}};
    std::string a = Build("a.kxa", TwoFiles("a"));
    std::string b = Build("b.kxa", TwoFiles("b"));
    for (const Case& c : cases) {
        HQARCHIVE archiveA = OpenArchive(a, c.first);
        HQARCHIVE archiveB = OpenArchive(b, c.second);
        // The null archive asks for a search through the whole list, and the capital "X" has to
        // find the file added as "x".
        Bytes got = Load(nullptr, "X");
        EXPECT_EQ(std::string(got.begin(), got.end()), std::string("x from ") + c.winner)
            << c.first << " then " << c.second;
        QFileCloseArchive(archiveA);
        QFileCloseArchive(archiveB);
    }
}

TEST_F(ArchiveTest, TheSameHostOpenedTwiceGivesTwoArchives) {
    std::string path = Build("twice.kxa", TwoFiles());
    HQARCHIVE first = OpenArchive(path);
    HQARCHIVE second = OpenArchive(path);
    ASSERT_NE(first, second);
    EXPECT_EQ(ArchiveCount(), 2u);
    QFileCloseArchive(second);
    // The 8 bytes are "x from a": the first archive must still answer after the second one, made
    // from the same host file, has left the list.
    EXPECT_EQ(Load(nullptr, "x").size(), 8u);
    QFileCloseArchive(first);
    EXPECT_EQ(ArchiveCount(), 0u);
}

TEST_F(ArchiveTest, AnArchiveLivesUntilItsLastFileIsClosed) {
    std::string path = Build("refs.kxa", TwoFiles());
    HQARCHIVE archive = OpenArchive(path);
    HQFILE first = nullptr, second = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "dir\\y.txt", 0, &first));
    ASSERT_TRUE(QFileOpenFile(archive, "dir\\y.txt", 0, &second));
    EXPECT_NE(first, second);
    // One reference belongs to the open archive itself and one to each of the two open files.
    EXPECT_EQ(archive->refCount, 3u);

    EXPECT_TRUE(QFileCloseArchive(archive));
    // Closing takes the archive off the list at once, although its memory stays valid while files
    // refer to it. That is why refCount may still be read below.
    EXPECT_EQ(ArchiveCount(), 0u);
    // Its files are no longer found at once ...
    HQFILE none = nullptr;
    EXPECT_FALSE(QFileOpenFile(nullptr, "x", 0, &none));
    EXPECT_EQ(GetLastError(), 2u);
    // ... but the open ones still read, each from its own position.
    EXPECT_EQ(ReadInPieces(first, {100, 3000}), TextData(10000, 3));
    EXPECT_EQ(ReadWhole(second), TextData(10000, 3));
    EXPECT_EQ(archive->refCount, 2u);
    EXPECT_TRUE(QFileCloseFile(first));
    // One file is still open here, so the host must be too; only the next close drops the last
    // reference.
    EXPECT_TRUE(IsOpenHere(path));
    EXPECT_TRUE(QFileCloseFile(second));
    // The last close released the archive and its host file.
    EXPECT_FALSE(IsOpenHere(path));
}

TEST_F(ArchiveTest, ShutdownReportsAndReleasesWhatWasLeftOpen) {
    std::string path = Build("leak.kxa", TwoFiles());
    HQARCHIVE archive = OpenArchive(path);
    HQFILE file = nullptr;
    // Neither this file nor its archive is closed before the shutdown, which has to report and
    // release both.
    ASSERT_TRUE(QFileOpenFile(archive, "dir\\y.txt", 0, &file));
    uint8_t some[10];
    ASSERT_TRUE(QFileReadFile(file, some, sizeof some, nullptr, nullptr));

    EXPECT_TRUE(QFileShutdown());
    ASSERT_EQ(leaks_.size(), 2u);
    // The file is reported before the archive it belongs to. A file is described by its name in
    // the archive, an archive by its path.
    EXPECT_EQ(leaks_[0].typeName, "HQFILE");
    EXPECT_EQ(leaks_[0].detail, "dir\\y.txt");
    EXPECT_EQ(leaks_[1].typeName, "HQARCHIVE");
    EXPECT_EQ(leaks_[1].detail, path);
    EXPECT_EQ(ArchiveCount(), 0u);
    EXPECT_EQ(OpenFileCount(), 0u);
    // Shutdown frees the cipher table as well, so the open below only works if it builds the table
    // again.
    EXPECT_EQ(quarry::CipherTable(), nullptr);
    EXPECT_FALSE(IsOpenHere(path));

    // The file system works again afterwards.
    archive = OpenArchive(path);
    EXPECT_EQ(Load(archive, "x").size(), 8u);
    QFileCloseArchive(archive);
}

TEST_F(ArchiveTest, AFailedOpenLeavesNothingBehind) {
    std::string good = Build("good.kxa", TwoFiles());
    // One archive stays open throughout, so the expected count of 1 shows that a failed open
    // neither adds an entry nor removes somebody else's.
    HQARCHIVE keep = OpenArchive(good);
    std::string notArchive = WriteBytes("plain.bin", TextData(5000));
    struct Case {
        std::string path;
        uint32_t error;
    } cases[] = {
        {PathOf("missing.kxa"), 2},
        {notArchive, QUARRY_ERROR_NOT_ARCHIVE},
    };
    for (const Case& c : cases) {
        // The handle starts as a non-null dummy, so that the null check below proves the failed
        // call wrote to it. It is never dereferenced.
        HQARCHIVE archive = reinterpret_cast<HQARCHIVE>(1);
        EXPECT_FALSE(QFileOpenArchive(c.path.c_str(), 0, 0, &archive)) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
        EXPECT_EQ(archive, nullptr);
        EXPECT_EQ(ArchiveCount(), 1u);
        EXPECT_FALSE(IsOpenHere(c.path)) << c.path;
    }
    QFileCloseArchive(keep);
}

TEST_F(ArchiveTest, ArgumentErrors) {
    HQARCHIVE archive = reinterpret_cast<HQARCHIVE>(1);
    EXPECT_FALSE(QFileOpenArchive("", 0, 0, &archive));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(archive, nullptr);
    // An empty name and a null one get the same error, 87, which is ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(QFileOpenArchive(nullptr, 0, 0, &archive));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_FALSE(QFileOpenArchive("x.kxa", 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_FALSE(QFileCloseArchive(nullptr));
    EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(ArchiveTest, RelativeNamesFallBackToTheProgramDirectory) {
    Bytes bytes = BuildBytes(TwoFiles("program"));
    std::string unique = UniqueName("rel.kxa");
    ProgramDirFile beside(unique, bytes);
    // Declared after the program directory file and therefore destroyed first: the old directory
    // is back before that file is removed.
    CurrentDirectory cwd(dir_.path());

    // Not in the current directory: taken from the program directory, also
    // through "." and ".." components, which the resolved path no longer has.
    for (std::string name : {unique, "sub\\..\\" + unique, ".\\" + unique}) {
        HQARCHIVE archive = OpenArchive(name);
        ASSERT_NE(archive, nullptr) << name;
        EXPECT_EQ(std::string(archive->path), ProgramDir() + unique) << name;
        QFileCloseArchive(archive);
    }

    // In the current directory: opened there.
    Bytes here = BuildBytes(TwoFiles("cwd"));
    // The same name now exists in both places, with different text in "x", so the load below tells
    // which one was opened.
    test::WriteAll(dir_ / unique, here.data(), here.size());
    HQARCHIVE archive = OpenArchive(unique);
    ASSERT_NE(archive, nullptr);
    // A name found in the current directory is kept as given, not expanded to a full path.
    EXPECT_EQ(std::string(archive->path), unique);
    Bytes x = Load(archive, "x");
    EXPECT_EQ(std::string(x.begin(), x.end()), "x from cwd");
    QFileCloseArchive(archive);
    // The file has to go before a directory can take its name, and the archive had to be closed
    // before the file could go.
    fs::remove(dir_ / unique);

    // A directory of that name in the current directory is passed over.
    fs::create_directory(dir_ / unique);
    archive = OpenArchive(unique);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(std::string(archive->path), ProgramDir() + unique);
    QFileCloseArchive(archive);
    // Nothing of this name lies beside the program, so passing over the directory leaves nothing
    // to open.
    fs::create_directory(dir_ / "only-a-dir.kxa");
    HQARCHIVE none = nullptr;
    EXPECT_FALSE(QFileOpenArchive("only-a-dir.kxa", 0, 0, &none));
}

TEST_F(ArchiveTest, AnchoredNamesAreNeverRedirected) {
    std::string unique = UniqueName("anchored.kxa");
    // The archive really exists beside the program. A wrong redirection would therefore succeed
    // and be noticed, instead of failing for lack of a file.
    ProgramDirFile beside(unique, BuildBytes(TwoFiles()));
    CurrentDirectory cwd(dir_.path());
    // Three forms count as anchored: a leading backslash, a drive, and a double backslash further
    // inside the name.
    for (std::string name : {"\\" + unique, "Q:\\" + unique, "sub\\\\" + unique}) {
        HQARCHIVE archive = nullptr;
        EXPECT_FALSE(QFileOpenArchive(name.c_str(), 0, 0, &archive)) << name;
        EXPECT_EQ(archive, nullptr);
    }
}

TEST_F(ArchiveTest, AnOverlongProgramRelativeNameIsRefusedNotCut) {
    // With its terminator the name takes 251 of the MAX_PATH (260) characters, which leaves room
    // for a program directory of at most 9.
    std::string name(250, 'n');
    HQARCHIVE archive = nullptr;
    EXPECT_FALSE(QFileOpenArchive(name.c_str(), 0, 0, &archive));
    EXPECT_EQ(GetLastError(), 206u);  // ERROR_FILENAME_EXCED_RANGE
    char out[MAX_PATH];
    EXPECT_FALSE(quarry::ProgramRelativePath(name.c_str(), out, false));
    // On refusal the buffer holds an empty string, not the part of the path that would have
    // fitted.
    EXPECT_STREQ(out, "");
    // With true as the last argument the directories "a\b\" are dropped and only the final
    // component is joined to the program directory.
    EXPECT_TRUE(quarry::ProgramRelativePath(("a\\b\\" + std::string(20, 'n')).c_str(), out, true));
    EXPECT_EQ(std::string(out), ProgramDir() + std::string(20, 'n'));
}

// Each limit that a header or a table may break, with the rule chosen for it.
struct LimitCase {
    const char* what;
    // Runs as the writer's tamper hook, so it changes the tables of an otherwise sound archive.
    std::function<void(kxa::Tables&)> damage;
    bool opens;
    uint32_t sectorSize;  // when it opens
    KxaDamage reason;     // when it is refused
};

TEST_F(ArchiveTest, DamagedHeadersAndTablesFailCleanly) {
    // Sector size is 512 shifted by the low 5 bits of the shift: 0x23 gives 3 and so 4096, and 23
    // would give 2^32. A hash entry takes 16 bytes, so 0x10000000 of them also make 2^32. At 28
    // bytes in memory, the chosen block count comes to 2^32 + 24. The archive starts at 1024, so
    // the hash table offset 0xFFFFFF00 would wrap to 768, a place inside the file.
    const LimitCase cases[] = {
        {"sector shift 15 (16 MB sectors)", [](kxa::Tables& t) { t.header.sectorSizeShift = 15; }, true, 512u << 15,
         KXA_DAMAGE_NONE},
        {"sector shift 16: too large to allocate", [](kxa::Tables& t) { t.header.sectorSizeShift = 16; }, false, 0,
         KXA_DAMAGE_SECTOR_SHIFT},
        {"sector shift 23: does not fit 32 bits", [](kxa::Tables& t) { t.header.sectorSizeShift = 23; }, false, 0,
         KXA_DAMAGE_SECTOR_SHIFT},
        {"only the low byte of the shift counts", [](kxa::Tables& t) { t.header.sectorSizeShift = 0x1F03; }, true, 4096,
         KXA_DAMAGE_NONE},
        {"the low byte is masked to 5 bits", [](kxa::Tables& t) { t.header.sectorSizeShift = 0x23; }, true, 4096,
         KXA_DAMAGE_NONE},
        {"hash table count 0", [](kxa::Tables& t) { t.header.hashTableCount = 0; }, false, 0, KXA_DAMAGE_HASH_COUNT},
        {"hash table count not a power of two", [](kxa::Tables& t) { t.header.hashTableCount = 12; }, false, 0,
         KXA_DAMAGE_HASH_COUNT},
        {"hash table size overflows", [](kxa::Tables& t) { t.header.hashTableCount = 0x10000000; }, false, 0,
         KXA_DAMAGE_HASH_TABLE_TOO_LARGE},
        {"block table size in memory overflows",
         [](kxa::Tables& t) { t.header.blockTableCount = 0xFFFFFFFFu / 28 + 1; }, false, 0,
         KXA_DAMAGE_BLOCK_TABLE_TOO_LARGE},
        {"hash table beyond the host file", [](kxa::Tables& t) { t.header.hashTableOffset = 0x00100000; }, false, 0,
         KXA_DAMAGE_HASH_TABLE_OUTSIDE},
        {"hash table crossing the end of the file",
         [](kxa::Tables& t) { t.header.hashTableOffset = t.header.archiveSize - 16 * t.header.hashTableCount + 1; },
         false, 0, KXA_DAMAGE_HASH_TABLE_OUTSIDE},
        {"hash table offset wrapping past 4 GB", [](kxa::Tables& t) { t.header.hashTableOffset = 0xFFFFFF00u; }, false,
         0, KXA_DAMAGE_HASH_TABLE_OUTSIDE},
        {"block table beyond the host file", [](kxa::Tables& t) { t.header.blockTableOffset = 0x7FFFFFF0; }, false, 0,
         KXA_DAMAGE_BLOCK_TABLE_OUTSIDE},
        {"block table count beyond the file", [](kxa::Tables& t) { t.header.blockTableCount = 100000; }, false, 0,
         KXA_DAMAGE_BLOCK_TABLE_OUTSIDE},
        {"block index at the block count",
         [](kxa::Tables& t) {
             // There are two blocks, so index 1 becomes 2, the first value out of range.
             for (auto& e : t.hash)
                 if (e.blockIndex == 1) e.blockIndex = (uint32_t)t.blocks.size();
         },
         false, 0, KXA_DAMAGE_BLOCK_INDEX},
        {"block index just below the markers",
         [](kxa::Tables& t) {
             for (auto& e : t.hash)
                 if (e.blockIndex == 0) e.blockIndex = 0xFFFFFFFDu;
         },
         false, 0, KXA_DAMAGE_BLOCK_INDEX},
        {"an empty block table",
         [](kxa::Tables& t) {
             t.blocks.clear();
             t.header.blockTableCount = 0;
             // Without this the entries would still point at blocks 0 and 1, and the open would be
             // refused for its block index instead.
             for (auto& e : t.hash) e.blockIndex = KXA_HASH_ENTRY_EMPTY;
         },
         true, 4096, KXA_DAMAGE_NONE},
    };
    for (const LimitCase& c : cases) {
        kxa::ArchiveOptions options;
        options.tamper = c.damage;
        std::string path = Build("damaged.kxa", TwoFiles("d", options), RandomData(1000, 5));
        HQARCHIVE archive = reinterpret_cast<HQARCHIVE>(1);
        // The reason outlasts a call, so it is cleared first; otherwise the previous case's reason
        // could pass for this one's.
        quarry::RecordDamage(KXA_DAMAGE_NONE);
        BOOL opened = QFileOpenArchive(path.c_str(), 0, 0, &archive);
        EXPECT_EQ(!!opened, c.opens) << c.what;
        if (opened) {
            EXPECT_EQ(archive->sectorSize, c.sectorSize) << c.what;
            QFileCloseArchive(archive);
        } else {
            // Every refusal gives this same error code; only the recorded reason tells the cases
            // apart.
            EXPECT_EQ(GetLastError(), QUARRY_ERROR_FILE_CORRUPT) << c.what;
            EXPECT_EQ(quarry::LastDamage(), c.reason) << c.what;
            EXPECT_STREQ(QFileGetDamageReason(), KxaDamageText(c.reason)) << c.what;
            EXPECT_EQ(archive, nullptr) << c.what;
        }
        EXPECT_EQ(ArchiveCount(), 0u) << c.what;
        // The next case builds its archive under the same name, so a host file left open would
        // also get in its way.
        EXPECT_FALSE(IsOpenHere(path)) << c.what;
    }
}

// The reason is the calling thread's, like its last error: another thread
// sees none, and a failure of another kind leaves it as it was.
TEST_F(ArchiveTest, TheDamageReasonBelongsToTheThreadThatMetIt) {
    kxa::ArchiveOptions options;
    options.tamper = [](kxa::Tables& t) { t.header.hashTableOffset = 0x00100000; };
    std::string path = Build("damaged.kxa", TwoFiles("d", options));
    HQARCHIVE archive = nullptr;
    ASSERT_FALSE(QFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_STREQ(QFileGetDamageReason(), "hash table not within the file");
    // Starts with a text the call would not return, so that the empty string below must have come
    // from the other thread.
    std::string seenElsewhere = "not run";
    // Joined at once, so the captured string is alive and completely written when it is compared.
    std::thread([&] { seenElsewhere = QFileGetDamageReason(); }).join();
    EXPECT_EQ(seenElsewhere, "");
    EXPECT_FALSE(QFileOpenArchive(PathOf("missing.kxa").c_str(), 0, 0, &archive));
    EXPECT_NE(GetLastError(), QUARRY_ERROR_FILE_CORRUPT);
    EXPECT_STREQ(QFileGetDamageReason(), "hash table not within the file");
}

}  // namespace
}  // namespace qfiletest
